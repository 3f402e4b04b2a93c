// Serves a folder of mock device documents as the devices of one mock-server session:
//
//   mock_server [--unselectable N] [--random N] [--seed S] [--no-accept] FOLDER
//
// Every file of FOLDER whose name ends in ".json" becomes one device, listed in name order: its
// record carries the document's "type" and "buildType" (and its state "vid" and "pid"), its
// defaults are built from its identity as a local mock file builds them, and its id is a GUID
// drawn from the file name, so it is the same at every start. A file that is not valid JSON, is
// nested deeper than the server takes or is larger than 16 MiB is skipped with a message on
// standard error, and so is a generic camera ("generic-uvc"): a client takes a served device by
// the id it reads from it, and has no way to read one from a generic camera of a session (over
// USB it takes the camera's serial, in a watched folder the document's), so such a camera could
// never become a device. The server listens on 127.0.0.1 (a free port) and prints one line of
// JSON, {"address", "port", "session"}, which a client can use as its session file.
//
// Faults, for tests and measurements: --unselectable N lists N more records (of kbr7 release
// devices) that the server refuses to select; --random N lists N more records of random bytes
// (drawn from the seed S, default 1); --no-accept answers with a server that listens but never
// accepts a connection (its accept queue is full), and serves nothing.
//
// Each line of standard input is a command:
//
//   remove NAME    the device leaves the session (its document is kept)
//   restore NAME   the device returns with its document
//   fault KIND     every later device command reply is: "garbage" (a reply of no valid kind),
//                  "oversize" (announcing more than any reply may hold), "short" (one byte
//                  shorter than its own layout says), "hangup" (the connection is closed
//                  instead), "slow" (sent 500 ms late; a server that dies meanwhile never sends
//                  it); or "stall": no reply of any kind is sent any more; or "none": as normal
//                  again
//   die            the server stops listening and drops every connection
//   revive         the server listens again on the same port
//
// A client's power cycle of a device (request 40, sent when a bar restarts, for one after a
// firmware load) takes the device out of the session and serves it again 5 s later, as a local
// mock file is moved aside and back, so that the client sees the device restart.
//
// NAME is the file name, with or without ".json". Each command is answered by one line:
// "removed NAME", "restored NAME", "fault KIND", "died", "revived", or "unknown NAME" (the name
// or kind alone) for a line it cannot carry out. The server exits when standard input closes.
// The documents live in memory; the files are not written. A start puts back, first, what a
// restart cut short (its program killed) left aside in FOLDER, as a watched folder's next monitor
// does: NAME.json.power-cycle goes back to NAME.json by a rename (or beside it as NAME.json.kept
// when that is taken), with a line on standard error; one that a restart under way in another
// program still holds stays where it is and is served as NAME while NAME.json is free. What
// clients can make the server keep (connections, buffered requests and replies, clients, key
// paths) is bounded, as MockServer.h describes, and no record of their requests is kept.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <filesystem>
#include <stdexcept>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Utilities/Checksum.h"
#include "Utilities/MockSession.h"
#include "Utilities/Time.h"
#include "network/DeviceIdentity.h"
#include "network/DocumentAside.h"
#include "network/FileChannel.h"
#include "mockserver/MockServer.h"

namespace {

namespace fs = std::filesystem;
namespace sl = zelkor::utilities::socket_library;
using nlohmann::json;
using zelkor::Guid;

std::string TextMember(const json& object, const char* name, const char* fallback) {
    if (object.is_object() && object.contains(name) && object[name].is_string()) {
        return object[name].get<std::string>();
    }
    return fallback;
}

// A 16-bit id from a number or a numeric text (decimal, or hexadecimal with 0x); 0 otherwise.
std::uint16_t IdMember(const json& state, const char* name) {
    if (!state.is_object() || !state.contains(name)) {
        return 0;
    }
    const json& value = state[name];
    if (value.is_number_integer()) {
        return static_cast<std::uint16_t>(value.get<std::int64_t>());
    }
    if (value.is_string()) {
        try {
            return static_cast<std::uint16_t>(std::stoul(value.get<std::string>(), nullptr, 0));
        } catch (const std::exception&) {
            return 0;
        }
    }
    return 0;
}

// The device id of a file name: the MD5 digest of the name, as a GUID.
Guid IdOfName(const std::string& name) {
    std::uint8_t digest[16] = {};
    zelkor::utilities::Md5(reinterpret_cast<const std::uint8_t*>(name.data()),
                           static_cast<std::uint32_t>(name.size()), digest);
    return sl::ReadGuidBytes(digest);
}

// The power cycles that clients ask for: each device leaves the session with the answer to the
// request (the server takes it out) and is served again kDowntime later, on a thread of its own
// (a command handler runs with the server's lock held and must not call the server). It
// outlives the server, whose handler may still ask while the server stops; Stop ends the thread
// before the server goes.
class PowerCycles {
  public:
    static constexpr std::chrono::seconds kDowntime{5};

    PowerCycles() = default;
    ~PowerCycles() { Stop(); }
    PowerCycles(const PowerCycles&) = delete;
    PowerCycles& operator=(const PowerCycles&) = delete;

    void Start(zelkor::test::MockServer& server) {
        server_ = &server;
        thread_ = std::thread([this] { Run(); });
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // The device left the session: it comes back kDowntime from now.
    void Ask(const Guid& id) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            steps_.push_back(Step{zelkor::utilities::timing::Deadline(kDowntime), id});
        }
        wake_.notify_all();
    }

    // A device out of the session for a restart stays out: its return is called off (one under
    // way is undone once it is made). False when none was due.
    bool CallOff(const Guid& id) {
        std::lock_guard<std::mutex> guard(lock_);
        if (returning_ == id) {
            calledOff_ = true;
            return true;
        }
        return std::erase_if(steps_, [&id](const Step& step) { return step.id == id; }) > 0;
    }

  private:
    // A device due to be served again.
    struct Step {
        zelkor::utilities::timing::Clock::time_point due;
        Guid id;
    };

    void Run() {
        std::unique_lock<std::mutex> lock(lock_);
        while (!stopping_) {
            if (steps_.empty()) {
                wake_.wait(lock);
                continue;
            }
            const auto next = std::min_element(steps_.begin(), steps_.end(),
                                               [](const Step& a, const Step& b) { return a.due < b.due; });
            if (next->due > zelkor::utilities::timing::Clock::now()) {
                wake_.wait_until(lock, next->due);
                continue;
            }
            const Step step = *next;
            steps_.erase(next);
            returning_ = step.id;
            calledOff_ = false;
            lock.unlock();
            server_->RestoreDevice(step.id);
            lock.lock();
            returning_.reset();
            if (calledOff_) {
                lock.unlock();
                server_->WithdrawDevice(step.id);
                lock.lock();
            }
        }
    }

    zelkor::test::MockServer* server_ = nullptr;
    std::mutex lock_;
    std::condition_variable wake_;
    std::vector<Step> steps_;
    std::optional<Guid> returning_;  // the device being served again now
    bool calledOff_ = false;         // its return was called off meanwhile
    bool stopping_ = false;
    std::thread thread_;
};

// A document of the folder to serve: the device's file name (NAME.json), and the file its document
// is read from, which is that one but for a document set aside that a restart under way holds.
struct Source {
    std::string name;
    fs::path file;
};

// Clears what restarts cut short left aside in the folder, as a watched folder's next monitor
// does: a document at NAME.json.power-cycle that no process holds goes back to its place NAME.json
// (by a rename), or beside it as NAME.json.kept when that is taken; nothing is replaced, and no
// content is written. One that a restart under way in another program holds stays where it is,
// for that program puts it back: the answer lists those, by the name of their place.
std::map<std::string, fs::path> RecoverSetAsideDocuments(const char* folder) {
    namespace transport = zelkor::network::transport;
    std::vector<fs::path> aside;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (transport::IsSetAsideName(entry.path().filename().string())) {
            aside.push_back(entry.path());
        }
    }
    std::sort(aside.begin(), aside.end());
    std::map<std::string, fs::path> held;
    for (const fs::path& path : aside) {
        // NAME.json, and after it the aside suffix.
        const std::string name = path.filename().string();
        const std::string place = name.substr(0, name.rfind(".json") + 5);
        fs::path back;
        switch (transport::RecoverSetAside(path, &back)) {
            case transport::SetAsideRecovery::kPutBack:
                std::cerr << "mock_server: put back " << place << ", left aside by an interrupted restart\n";
                break;
            case transport::SetAsideRecovery::kKept:
                std::cerr << "mock_server: kept " << back.filename().string() << " beside " << place
                          << ", left aside by an interrupted restart (its place is taken)\n";
                break;
            case transport::SetAsideRecovery::kHeld:
                held[place] = path;
                break;
            case transport::SetAsideRecovery::kLeft:
                break;
        }
    }
    return held;
}

std::string Stem(const std::string& name) {
    const std::string extension = ".json";
    if (name.size() > extension.size() && name.compare(name.size() - extension.size(), extension.size(), extension) == 0) {
        return name.substr(0, name.size() - extension.size());
    }
    return name;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t unselectable = 0;
    std::size_t random = 0;
    std::uint32_t seed = 1;
    bool noAccept = false;
    const char* folder = nullptr;
    bool usage = false;
    for (int i = 1; i < argc && !usage; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--unselectable" || arg == "--random" || arg == "--seed") && i + 1 < argc) {
            const unsigned long value = std::strtoul(argv[++i], nullptr, 10);
            if (arg == "--unselectable") {
                unselectable = value;
            } else if (arg == "--random") {
                random = value;
            } else {
                seed = static_cast<std::uint32_t>(value);
            }
        } else if (arg == "--no-accept") {
            noAccept = true;
        } else if (folder == nullptr && !arg.starts_with("--")) {
            folder = argv[i];
        } else {
            usage = true;
        }
    }
    if (usage || folder == nullptr) {
        std::cerr << "usage: mock_server [--unselectable N] [--random N] [--seed S] [--no-accept] FOLDER\n";
        return 2;
    }
    if (noAccept) {
        try {
            zelkor::test::UnacceptingServer server;
            std::cout << json{{"address", server.Host()}, {"port", server.Port()},
                              {"session", "{00000000-0000-0000-0000-000000000001}"}}.dump()
                      << std::endl;
            std::string line;
            while (std::getline(std::cin, line)) {
                std::cout << "unknown " << line << std::endl;
            }
        } catch (const std::exception& e) {
            std::cerr << "mock_server: " << e.what() << "\n";
            return 1;
        }
        return 0;
    }
    // A next start, as a watched folder's next monitor is: what a killed restart left aside is back
    // at its place before the folder is listed.
    const std::map<std::string, fs::path> held = RecoverSetAsideDocuments(folder);
    std::vector<Source> files;
    std::set<std::string> entries;  // every name of the folder
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        entries.insert(name);
        if (entry.is_regular_file(error) && name.size() > 5 && name.ends_with(".json")) {
            files.push_back(Source{name, entry.path()});
        }
    }
    if (error) {
        std::cerr << "mock_server: cannot read the folder " << folder << ": " << error.message() << "\n";
        return 1;
    }
    // A document that a restart of another program holds aside is its device's while its place is
    // free: served under that name, read where it waits.
    for (const auto& [place, aside] : held) {
        if (!entries.contains(place)) {
            files.push_back(Source{place, aside});
        }
    }
    std::sort(files.begin(), files.end(), [](const Source& a, const Source& b) { return a.name < b.name; });

    try {
        PowerCycles powerCycles;
        zelkor::test::MockServer server;
        // Its thread ends before the server goes (the handler only queues).
        struct StopFirst {
            PowerCycles& cycles;
            ~StopFirst() { cycles.Stop(); }
        } stopFirst{powerCycles};
        server.KeepRecords(false);  // it may serve for long: nothing asks for them
        Guid session;
        if (!sl::NewGuid(session)) {
            std::cerr << "mock_server: no session token\n";
            return 1;
        }
        server.AcceptToken(session);
        powerCycles.Start(server);
        server.SetCommandHandler(40, [&powerCycles](const Guid& device, std::uint8_t, const std::string&, const zelkor::Bytes&) {
            powerCycles.Ask(device);
            return std::pair<std::uint8_t, zelkor::Bytes>{0, {}};
        });
        server.SetLeavingCommand(40);

        std::map<std::string, Guid> devices;  // by file stem
        for (const Source& source : files) {
            const std::string stem = Stem(source.name);
            const Guid id = IdOfName(stem);
            fs::path file = source.file;
            try {
                // Read as a watched folder reads a document: a regular file of at most 16 MiB,
                // nothing nested deeper than the server takes built, let alone copied.
                auto read = zelkor::network::transport::DocumentStore(file).Load();
                std::error_code gone;
                if (!read.document && file.filename() != source.name &&
                    !fs::exists(fs::symlink_status(file, gone))) {
                    // Put back by its restart since the folder was listed: read at its place.
                    file = file.parent_path() / source.name;
                    read = zelkor::network::transport::DocumentStore(file).Load();
                }
                if (!read.document) {
                    throw std::runtime_error(read.failure);
                }
                const json& document = *read.document;
                // Its product as every program reads it; a client reads its id from it the same way.
                const std::string product = zelkor::network::transport::IdentityOf(document).product;
                if (product == "generic-uvc") {
                    throw std::runtime_error(
                        "a generic camera (\"generic-uvc\") is not served: a client could not take it as a device "
                        "of a session, as it has no id to read from one (watch its folder instead)");
                }
                static const json kNoState;
                const json& state = document.is_object() && document.contains("state") ? document["state"] : kNoState;
                server.AddDevice(sl::MockDeviceRecord::Make(id, 0, product.empty() ? "kbr6" : product,
                                                            TextMember(document, "buildType", "development"),
                                                            IdMember(state, "vid"), IdMember(state, "pid")),
                                 document.dump(), "");
            } catch (const std::exception& e) {
                std::cerr << "mock_server: skipping " << file.filename().string() << ": " << e.what() << "\n";
                continue;
            }
            devices[stem] = id;
        }
        for (std::size_t i = 0; i < unselectable; ++i) {
            const Guid id = IdOfName("unselectable-" + std::to_string(i));
            server.AddListedOnly(sl::MockDeviceRecord::Make(id, 0, "kbr7", "release", 0x5E9B, 3));
        }
        if (random > 0) {
            server.AddRandomRecords(random, seed);
        }

        std::cout << json{{"address", server.Host()}, {"port", server.Port()}, {"session", sl::GuidToString(session)}}.dump()
                  << std::endl;

        std::string line;
        while (std::getline(std::cin, line)) {
            std::istringstream words(line);
            std::string command;
            std::string name;
            words >> command;
            std::getline(words >> std::ws, name);
            while (!name.empty() && (name.back() == '\r' || name.back() == ' ')) {
                name.pop_back();
            }
            if (command.empty()) {
                continue;
            }
            if (command == "fault") {
                if (server.SetFault(name)) {
                    std::cout << "fault " << name << std::endl;
                } else {
                    std::cout << "unknown " << name << std::endl;
                }
                continue;
            }
            if (command == "die") {
                server.Die();
                std::cout << "died" << std::endl;
                continue;
            }
            if (command == "revive") {
                std::cout << (server.Revive() ? "revived" : "unknown revive") << std::endl;
                continue;
            }
            const auto found = devices.find(Stem(name));
            bool done = false;
            if (found != devices.end() && command == "remove") {
                // Also a device out of the session for a restart: it does not come back then. Both
                // steps are taken: a device restored early during its restart is served and due
                // back as well.
                const bool calledOff = powerCycles.CallOff(found->second);
                done = server.WithdrawDevice(found->second) || calledOff;
            } else if (found != devices.end() && command == "restore") {
                done = server.RestoreDevice(found->second);
            }
            if (done) {
                std::cout << (command == "remove" ? "removed " : "restored ") << name << std::endl;
            } else {
                std::cout << "unknown " << name << std::endl;
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "mock_server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
