#include "operations/Sources.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "Utilities/Checksum.h"
#include "Utilities/MockSession.h"
#include "firmware/FirmwareTestSupport.h"
#include "support/StdoutCapture.h"
#include "support/WritersLock.h"

namespace zelkor::test::operations {

namespace fs = std::filesystem;
namespace sl = utilities::socket_library;
using json = nlohmann::json;

namespace {

std::string ReadText(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::unique_ptr<DeviceManager> NewManager(bool files) {
    return std::make_unique<DeviceManager>(std::promise<void>(), false, files, false, false, 1, 0,
                                           false, 0);
}

// ---- A watched folder
// ----------------------------------------------------------------------------

class FolderSource : public Source {
  public:
    explicit FolderSource(const std::map<std::string, std::string>& documents) {
        for (const auto& [name, text] : documents) {
            folder_.Write(name + ".json", text);
        }
        fs::create_directories(Away());
        manager_ = NewManager(true);
        EXPECT_TRUE(manager_->AddMockDirectory(folder_.Path().wstring()));
    }
    ~FolderSource() override {
        manager_.reset();  // stops watching before the folder goes
    }

    std::string Name() const override { return "folder"; }

    bool TakeAway(const std::string& name) override {
        // Also a document aside for a restart: it does not come back with the restart then.
        for (const fs::path& path : {Path(name), fs::path(Path(name).string() + ".power-cycle")}) {
            std::error_code error;
            fs::rename(path, Away() / (name + ".json"), error);
            if (!error) {
                return true;
            }
        }
        return false;
    }

    // A document that its device wrote again meanwhile (a write that found it gone makes it
    // anew) is newer than the one taken away, which then goes.
    void PutBack(const std::string& name) override {
        std::error_code error;
        if (replaced_.erase(name) > 0) {
            // Renamed over the other document in one step, as a program puts a document back:
            // no moment without a file at the name, which the other device could write anew.
            fs::rename(Away() / (name + ".json"), Path(name), error);
            return;
        }
        Return(Away() / (name + ".json"), Path(name));
    }

    void Add(const std::string& name, const std::string& document) override {
        const fs::path written = Path(name).string() + ".adding";
        std::ofstream(written) << document;
        std::error_code error;
        fs::rename(written, Path(name), error);
    }

    void Replace(const std::string& name, const std::string& other) override {
        TakeAway(name);
        const fs::path written = Path(name).string() + ".replacing";
        std::ofstream(written) << other;
        std::error_code error;
        fs::rename(written, Path(name), error);
        replaced_.insert(name);
    }

    void Die() override {
        std::error_code error;
        fs::rename(folder_.Path(), Gone(), error);
    }

    void Revive() override {
        std::error_code error;
        fs::rename(Gone(), folder_.Path(), error);
    }

    void Kill() override {
        // The folder goes in one step, wherever it is (a folder that went for a while too), and
        // is kept aside for the checks that follow: a request that was writing a document as it
        // went ends in that document, which the checks read once every operation has ended.
        std::error_code error;
        fs::rename(folder_.Path(), Killed(), error);
        if (error) {
            fs::rename(Gone(), Killed(), error);
        }
        killed_ = true;
    }

    void Restore() override {
        Revive();
        if (!fs::exists(folder_.Path())) {
            return;  // killed
        }
        for (const auto& name : std::set<std::string>(replaced_)) {
            PutBack(name);
        }
        for (const auto& entry : fs::directory_iterator(Away())) {
            Return(entry.path(), folder_.Path() / entry.path().filename());
        }
        // A restart that met a removed folder left its document aside.
        for (const auto& entry : fs::directory_iterator(folder_.Path())) {
            const std::string file = entry.path().filename().string();
            const std::string suffix = ".power-cycle";
            if (file.size() > suffix.size() && file.ends_with(suffix)) {
                Return(entry.path(), folder_.Path() / file.substr(0, file.size() - suffix.size()));
            }
        }
    }

    fs::path Folder() const override { return folder_.Path(); }

    bool Restarting(const std::string& name) const override {
        return fs::exists(Path(name).string() + ".power-cycle");
    }

    // The manager goes to another source that watches this folder too.
    std::unique_ptr<DeviceManager> HandOverManager() { return std::move(manager_); }

    json Document(const std::string& name) const override {
        const fs::path place = (killed_ ? Killed() : folder_.Path()) / (name + ".json");
        for (const fs::path& path :
             {place, Away() / (name + ".json"), fs::path(place.string() + ".power-cycle")}) {
            if (fs::exists(path)) {
                return json::parse(ReadText(path), nullptr, false);
            }
        }
        return json();
    }

  private:
    // Moves a document back to its place, unless its device made it anew there meanwhile.
    static void Return(const fs::path& from, const fs::path& to) {
        std::error_code error;
        if (fs::exists(to, error)) {
            fs::remove(from, error);
            return;
        }
        fs::rename(from, to, error);
    }
    fs::path Path(const std::string& name) const { return folder_.Path() / (name + ".json"); }
    fs::path Away() const { return outside_.Path() / "away"; }
    fs::path Gone() const { return outside_.Path() / "gone"; }
    fs::path Killed() const { return outside_.Path() / "killed"; }

    TempDir outside_;
    TempDir folder_;
    bool killed_ = false;
    std::set<std::string> replaced_;
};

// ---- A mock server session
// -----------------------------------------------------------------------

// The server restarts a device that a client power-cycles, as the mock_server program does: the
// device leaves the session with the answer to the request and is served again 5 s (scaled) later. The server's handler
// must not call the server: each restart runs on a thread of its own.
// A device taken away meanwhile stays away.
class Restarts {
  public:
    static constexpr std::chrono::seconds kDowntime{5};
    using Step = std::function<void(const Guid&)>;
    // `left` runs once the device left the session (with the answer to its restart request),
    // `back` when it is due back.
    Restarts(Step left, Step back) : left_(std::move(left)), back_(std::move(back)) {}
    ~Restarts() { Join(); }

    // The device asked for restarted, out of the session already: on a thread of its own, as the
    // server thread that asks must not call the server.
    void Ask(const Guid& id) {
        std::lock_guard<std::mutex> lock(mutex_);
        threads_.emplace_back([this, id] {
            left_(id);
            timing::SleepFor(kDowntime);
            back_(id);
        });
    }

    void Join() {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }

  private:
    Step left_;
    Step back_;
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

class ServerSource : public Source {
  public:
    // With `join`, the session is opened by that manager (which another source owns) and this
    // source has none of its own.
    explicit ServerSource(const std::map<std::string, std::string>& documents, DeviceManager* join = nullptr)
        : server_(std::make_unique<MockServer>()),
          restarts_(std::make_unique<Restarts>(
              [this](const Guid& id) {
                  Keep(id);
                  std::lock_guard<std::mutex> lock(mutex_);
                  restarting_.insert(id);
              },
              [this](const Guid& id) { Back(id); })) {
        server_->SetCommandHandler(
            40, [restarts = restarts_.get()](const Guid& device, std::uint8_t, const std::string&,
                                             const Bytes&) {
                restarts->Ask(device);
                return std::pair<std::uint8_t, Bytes>{0, {}};
            });
        server_->SetLeavingCommand(40);
        for (const auto& [name, text] : documents) {
            Add(name, text);
        }
        if (join == nullptr) {
            manager_ = NewManager(false);
        }
        DeviceManager& manager = join != nullptr ? *join : *manager_;
        std::ostringstream out;
        // The session is set up in real time, whatever the scale its cases run at: its replies
        // keep their time-outs on a busy machine. A set-up whose reply came too late there is tried
        // again by the session's monitor until it opens (its devices are then listed, which the
        // cases wait for): only a session that is not even installed is a failure.
        const timing::ScopedScale real{1.0};
        if (!manager.ConnectMockServer(out, server_->Host(), server_->Port(), kSessionTokenText)) {
            EXPECT_EQ(out.str().find("A mock client connection already exists."), std::string::npos) << out.str();
        }
    }
    ~ServerSource() override {
        manager_.reset();
        if (restarts_) {
            restarts_->Join();
        }
    }

    std::string Name() const override { return "server"; }

    void Add(const std::string& name, const std::string& text) override {
        std::uint8_t digest[16] = {};
        utilities::Md5(reinterpret_cast<const std::uint8_t*>(name.data()), static_cast<std::uint32_t>(name.size()),
                       digest);
        const Guid id = sl::ReadGuidBytes(digest);
        const json document = json::parse(text);
        std::lock_guard<std::mutex> lock(mutex_);
        server_->AddDevice(sl::MockDeviceRecord::Make(id, 0, document.value("type", ""),
                                                      document.value("buildType", ""), 0, 0),
                           document.dump(), "");
        ids_[name] = id;
    }

    bool TakeAway(const std::string& name) override {
        Keep(ids_.at(name));
        std::lock_guard<std::mutex> lock(mutex_);
        if (!server_ || away_.contains(name)) {
            return false;
        }
        // Also a device out of the session for a restart: it does not come back with it then.
        server_->WithdrawDevice(ids_.at(name));
        away_.insert(name);
        return true;
    }

    void PutBack(const std::string& name) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (server_ && replaced_.erase(name) > 0) {
            server_->RemoveDevice(OtherId(name));
        }
        if (server_ && away_.erase(name) > 0) {
            server_->RestoreDevice(ids_.at(name));
        }
    }

    // The other document is served by a device of its own (another id in the session).
    void Replace(const std::string& name, const std::string& other) override {
        TakeAway(name);
        std::lock_guard<std::mutex> lock(mutex_);
        if (!server_) {
            return;
        }
        const json document = json::parse(other);
        server_->AddDevice(sl::MockDeviceRecord::Make(OtherId(name), 0, document.value("type", ""),
                                                      document.value("buildType", ""), 0, 0),
                           document.dump(), "");
        replaced_.insert(name);
    }

    void Die() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (server_) {
            server_->Die();
        }
    }

    void Revive() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (server_) {
            server_->Revive();
        }
    }

    void Kill() override {
        std::unique_ptr<MockServer> killed;
        std::unique_ptr<Restarts> restarts;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!server_) {
                return;
            }
            // It stops serving first, so that the documents kept are what it answered: a change
            // answered as the server went is in them.
            server_->Die();
            for (const auto& [name, id] : ids_) {
                const std::string document = server_->Document(id);
                if (!document.empty()) {
                    last_[name] = document;
                }
            }
            restarts = std::move(restarts_);
            killed = std::move(server_);
        }
        // Its pending restarts end before it goes: they call the server.
        restarts->Join();
        killed.reset();
    }

    void Restore() override {
        Revive();
        std::vector<std::string> names;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            names.assign(away_.begin(), away_.end());
        }
        for (const auto& name : names) {
            PutBack(name);
        }
    }

    bool Restarting(const std::string& name) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return restarting_.contains(ids_.at(name));
    }

    MockServer* Server() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return server_.get();
    }

    // A device out of the session (taken away, restarting, or its server killed) gives its
    // document as it was when it left.
    json Document(const std::string& name) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string document = server_ ? server_->Document(ids_.at(name)) : std::string();
        if (!document.empty()) {
            return json::parse(document, nullptr, false);
        }
        const auto kept = last_.find(name);
        return kept == last_.end() ? json() : json::parse(kept->second, nullptr, false);
    }

    void WhenServedAgain(std::function<void()> step) override {
        std::lock_guard<std::mutex> lock(mutex_);
        servedAgain_ = std::move(step);
    }

  private:
    // The id of the device that serves another document in the place of the named one.
    static Guid OtherId(const std::string& name) {
        const std::string text = name + " replaced";
        std::uint8_t digest[16] = {};
        utilities::Md5(reinterpret_cast<const std::uint8_t*>(text.data()),
                       static_cast<std::uint32_t>(text.size()), digest);
        return sl::ReadGuidBytes(digest);
    }

    // Keeps the device's document as it is, for when it is out of the session.
    void Keep(const Guid& id) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [name, served] : ids_) {
            if (served == id && server_) {
                const std::string document = server_->Document(id);
                if (!document.empty()) {
                    last_[name] = document;
                }
            }
        }
    }

    // The end of a restart: the device is served again unless it was taken away meanwhile; then
    // what is to happen at that moment.
    void Back(const Guid& id) {
        std::function<void()> then;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            restarting_.erase(id);
            for (const auto& [name, served] : ids_) {
                if (served == id && !away_.contains(name) && server_) {
                    server_->RestoreDevice(id);
                }
            }
            then = std::exchange(servedAgain_, nullptr);
        }
        if (then) {
            then();
        }
    }

    mutable std::mutex mutex_;
    std::unique_ptr<MockServer> server_;
    std::unique_ptr<Restarts> restarts_;
    std::map<std::string, Guid> ids_;
    std::set<std::string> away_;
    std::set<std::string> replaced_;
    std::set<Guid> restarting_;  // out of the session for a restart
    std::function<void()> servedAgain_;  // run once as a device is served again
    std::map<std::string, std::string> last_;
};

// ---- A watched folder and a mock server session of one manager
// ----------------------------------------------------------

class FolderAndServerSource : public Source {
  public:
    FolderAndServerSource(const std::map<std::string, std::string>& documents,
                          const std::vector<std::string>& served)
        : folder_(documents) {
        manager_ = folder_.HandOverManager();
        // The folder's devices are set up first: each then talks through its document, and
        // the session's copy stands by.
        EXPECT_TRUE(WaitUntil([&] { return manager_->GetDevices().size() >= documents.size(); }));
        std::map<std::string, std::string> copies;
        for (const auto& name : served) {
            copies[name] = documents.at(name);
        }
        server_ = std::make_unique<ServerSource>(copies, manager_.get());
    }
    ~FolderAndServerSource() override {
        manager_.reset();  // stops before the server and the folder go
    }

    std::string Name() const override { return "folder and server"; }
    bool TakeAway(const std::string& name) override { return folder_.TakeAway(name); }
    void Add(const std::string& name, const std::string& document) override { folder_.Add(name, document); }
    void PutBack(const std::string& name) override { folder_.PutBack(name); }
    void Replace(const std::string& name, const std::string& other) override { folder_.Replace(name, other); }
    void Die() override { folder_.Die(); }
    void Revive() override { folder_.Revive(); }
    void Kill() override { folder_.Kill(); }
    void Restore() override {
        folder_.Restore();
        server_->Restore();
    }
    json Document(const std::string& name) const override { return folder_.Document(name); }
    bool Restarting(const std::string& name) const override { return folder_.Restarting(name); }
    fs::path Folder() const override { return folder_.Folder(); }
    MockServer* Server() override { return server_->Server(); }

  private:
    FolderSource folder_;
    std::unique_ptr<ServerSource> server_;
};

}  // namespace

std::map<std::string, std::string> BundledDocuments(const std::vector<std::string>& names) {
    std::map<std::string, std::string> documents;
    for (const auto& name : names) {
        const fs::path bundled = fs::path(__FILE__).parent_path().parent_path().parent_path() /
                                 "mock-devices" / (name + ".json");
        json document = json::parse(ReadText(bundled));
        if (name == "kbr7") {
            document["state"]["firmwareVersion"] = "1.2.0";
        }
        documents[name] = document.dump(2);
    }
    return documents;
}

std::string IdOf(const std::string& document) {
    return json::parse(document).value("serialNumber", "");
}

std::string GeneratedSeed(const RestartingProduct& product) {
    static std::mutex mutex;
    static std::map<std::string, std::string> seeds;
    std::lock_guard<std::mutex> lock(mutex);
    auto& seed = seeds[product.name];
    if (seed.empty()) {
        TempDir dir;
        DeviceManager generator(std::promise<void>(), false, false, false, false, 1, 0, false, 0);
        const fs::path path = dir.Path() / (std::string(product.stem) + ".json");
        const StdoutCapture quiet;
        EXPECT_TRUE(generator.GenerateMockDeviceFile(product.kind, product.major, product.minor, product.build, 0,
                                                     path.wstring(), 0));
        seed = ReadText(path);
    }
    return seed;
}

std::string SeedWithId(const RestartingProduct& product, const std::string& id) {
    json document = json::parse(GeneratedSeed(product));
    document["serialNumber"] = id;
    return document.dump(2);
}

SharedBytes RestartingLoadImage(const RestartingProduct& product) {
    if (std::string(product.name) == "rk47") {
        return CameraImage(7000);
    }
    return Image(product.kind, 3000);
}

bool RenameAsAnEditor(const fs::path& folder, const fs::path& from, const fs::path& to, bool intoFree) {
    const HeldWritersLock held(folder);
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), intoFree ? RENAME_NOREPLACE : 0) == 0;
}

bool EditAsAnEditor(const fs::path& folder, const std::vector<fs::path>& from, const fs::path& place,
                    const std::function<std::string(const std::string&)>& edit, bool link, bool intoFree) {
    const HeldWritersLock held(folder);
    // A restart moves the document between its names without the writers' lock: one look may
    // find it under none of them (gone from the first before it looks, back at the first by the
    // time it looks at the second); it is looked for again until it is found, 2 s at most.
    std::optional<std::string> text;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!text && std::chrono::steady_clock::now() < until) {
        for (const fs::path& path : from) {
            if (std::ifstream in(path); in) {
                text.emplace(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                break;
            }
        }
        if (!text) {
            std::this_thread::yield();
        }
    }
    if (!text) {
        return false;
    }
    fs::path written = place.string() + ".new";
    if (link) {
        const fs::path target = place.parent_path() / (place.stem().string() + ".data");
        std::ofstream(target) << edit(*text);
        written = place.string() + ".link";
        fs::create_symlink(target.filename(), written);
    } else {
        std::ofstream(written) << edit(*text);
    }
    if (::renameat2(AT_FDCWD, written.c_str(), AT_FDCWD, place.c_str(), intoFree ? RENAME_NOREPLACE : 0) == 0) {
        return true;
    }
    std::error_code error;
    fs::remove(written, error);
    return false;
}

bool RenameIn(const fs::path& folder, const fs::path& place, const std::string& text, bool intoFree) {
    const fs::path written = place.string() + ".new";
    std::ofstream(written) << text;
    if (RenameAsAnEditor(folder, written, place, intoFree)) {
        return true;
    }
    std::error_code error;
    fs::remove(written, error);
    return false;
}

SharedBytes CameraImage(std::size_t size) {
    auto image = std::make_shared<Bytes>(size, 1);
    (*image)[112] = 0;
    (*image)[12] = 9;
    (*image)[13] = 2;
    (*image)[14] = 5;
    return image;
}

Source::~Source() = default;

std::shared_ptr<Device> Source::Find(const std::string& id) const {
    for (const auto& device : manager_->GetDevices()) {
        if (utilities::Utf16ToUtf8(device->GetDeviceId()) == id) {
            return device;
        }
    }
    return nullptr;
}

std::string FilesOf(const fs::path& folder) {
    std::error_code error;
    std::vector<std::string> names;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto& name : names) {
        text += " " + name;
    }
    return error ? " (no folder)" : text;
}

bool Source::WaitForListed(const std::vector<std::string>& ids,
                           std::chrono::milliseconds bound) const {
    return WaitUntil(
        [&] {
            for (const auto& id : ids) {
                const auto device = Find(id);
                if (!device || !device->HasConnections()) {
                    return false;
                }
            }
            return true;
        },
        bound);
}

std::unique_ptr<Source> MakeFolderSource(const std::map<std::string, std::string>& documents) {
    return std::make_unique<FolderSource>(documents);
}

std::unique_ptr<Source> MakeServerSource(const std::map<std::string, std::string>& documents) {
    return std::make_unique<ServerSource>(documents);
}

std::unique_ptr<Source> MakeFolderAndServerSource(const std::map<std::string, std::string>& documents,
                                                  const std::vector<std::string>& served) {
    return std::make_unique<FolderAndServerSource>(documents, served);
}

// ---- The record of a device
// ----------------------------------------------------------------------

const char* PresenceName(std::int32_t status) {
    switch (status) {
        case device::connection::kConnected:
            return "connected";
        case device::connection::kDisconnected:
            return "disconnected";
        case device::connection::kResetting:
            return "resetting";
        default:
            return "reconnected";
    }
}

bool IsFinalLoad(const device::firmware::LoadEvent& event) {
    return event.phase == "complete" || event.phase == "failure";
}

bool IsFinalPlayback(const device::audio::PlaybackEvent& event) {
    return event.status == "complete" || event.status == "failure" || event.status == "canceled";
}

DeviceRecord::DeviceRecord(Device& device) {
    auto& loads = device.LoadEvents();
    loadToken_ = std::make_unique<utilities::event::Subscription>(
        loads, loads.Subscribe([data = data_](void*, const auto& args) {
            std::lock_guard<std::mutex> lock(data->mutex);
            data->loads[args.payload.operation].push_back(Load{args.payload, timing::Clock::now()});
        }));
    auto& playback = device.PlaybackEvents();
    playbackToken_ = std::make_unique<utilities::event::Subscription>(
        playback, playback.Subscribe([data = data_](void*, const auto& args) {
            std::lock_guard<std::mutex> lock(data->mutex);
            data->playback[args.payload.operation].push_back(args.payload);
        }));
    auto& connection = device.ConnectionEvents();
    connectionToken_ = std::make_unique<utilities::event::Subscription>(
        connection, connection.Subscribe([data = data_](void*, const auto& args) {
            std::lock_guard<std::mutex> lock(data->mutex);
            data->connection.push_back(args.payload.status);
            data->connectionIds.push_back(args.payload.deviceId);
            data->connectionAt.push_back(timing::Clock::now());
        }));
}

DeviceRecord::~DeviceRecord() = default;

std::map<std::uint64_t, std::vector<DeviceRecord::Load>> DeviceRecord::LoadsByOperation() const {
    std::lock_guard<std::mutex> lock(data_->mutex);
    return data_->loads;
}

std::map<std::uint64_t, std::vector<device::audio::PlaybackEvent>>
DeviceRecord::PlaybackByOperation() const {
    std::lock_guard<std::mutex> lock(data_->mutex);
    return data_->playback;
}

std::vector<std::int32_t> DeviceRecord::Connection() const {
    std::lock_guard<std::mutex> lock(data_->mutex);
    return data_->connection;
}

std::vector<std::int32_t> DeviceRecord::ConnectionOf(const std::wstring& id) const {
    std::lock_guard<std::mutex> lock(data_->mutex);
    std::vector<std::int32_t> statuses;
    for (std::size_t i = 0; i < data_->connection.size(); ++i) {
        if (data_->connectionIds[i] == id) {
            statuses.push_back(data_->connection[i]);
        }
    }
    return statuses;
}

bool DeviceRecord::LoadEnded(std::uint64_t operation) const {
    std::lock_guard<std::mutex> lock(data_->mutex);
    const auto found = data_->loads.find(operation);
    return found != data_->loads.end() &&
           std::any_of(found->second.begin(), found->second.end(),
                       [](const Load& load) { return IsFinalLoad(load.event); });
}

bool DeviceRecord::PlaybackEnded(std::uint64_t operation) const {
    std::lock_guard<std::mutex> lock(data_->mutex);
    const auto found = data_->playback.find(operation);
    return found != data_->playback.end() &&
           std::any_of(found->second.begin(), found->second.end(), IsFinalPlayback);
}

std::vector<std::string> DeviceRecord::Breaches() const {
    std::vector<std::string> breaches;
    std::lock_guard<std::mutex> lock(data_->mutex);
    for (const auto& [operation, events] : data_->loads) {
        std::string phases;
        int finals = 0;
        bool after = false;
        for (const auto& load : events) {
            phases += load.event.phase + " (" + load.event.message + "); ";
            after = after || finals > 0;
            finals += IsFinalLoad(load.event) ? 1 : 0;
        }
        if (finals != 1 || after) {
            breaches.push_back("load operation " + std::to_string(operation) + ": " + phases);
        }
    }
    for (const auto& [operation, events] : data_->playback) {
        std::string phases;
        int finals = 0;
        bool after = false;
        for (const auto& event : events) {
            phases += event.status + " (" + event.message + "); ";
            after = after || finals > 0;
            finals += IsFinalPlayback(event) ? 1 : 0;
        }
        if (finals != 1 || after) {
            breaches.push_back("playback operation " + std::to_string(operation) + ": " + phases);
        }
    }
    return breaches;
}

std::optional<timing::Clock::time_point> DeviceRecord::LastConnection(std::int32_t status) const {
    std::lock_guard<std::mutex> lock(data_->mutex);
    for (std::size_t i = data_->connection.size(); i-- > 0;) {
        if (data_->connection[i] == status) {
            return data_->connectionAt[i];
        }
    }
    return std::nullopt;
}

ListChanges::ListChanges(DeviceManager& manager) {
    auto& texts = manager.TextEvents();
    token_ = std::make_unique<utilities::event::Subscription>(
        texts, texts.Subscribe([data = data_](void*, const auto& args) {
            std::lock_guard<std::mutex> lock(data->mutex);
            data->texts.emplace_back(args.payload, timing::Clock::now());
        }));
}

ListChanges::~ListChanges() = default;

std::vector<std::pair<std::string, timing::Clock::time_point>> ListChanges::Timeline() const {
    std::lock_guard<std::mutex> lock(data_->mutex);
    return data_->texts;
}

std::vector<std::pair<std::int32_t, timing::Clock::time_point>> DeviceRecord::ConnectionTimeline() const {
    std::lock_guard<std::mutex> lock(data_->mutex);
    std::vector<std::pair<std::int32_t, timing::Clock::time_point>> timeline;
    for (std::size_t i = 0; i < data_->connection.size(); ++i) {
        timeline.emplace_back(data_->connection[i], data_->connectionAt[i]);
    }
    return timeline;
}

std::size_t ListChanges::Count(const std::string& text, timing::Clock::time_point since) const {
    std::lock_guard<std::mutex> lock(data_->mutex);
    return static_cast<std::size_t>(std::count_if(data_->texts.begin(), data_->texts.end(), [&](const auto& entry) {
        return entry.first == text && entry.second >= since;
    }));
}

bool Lists(DeviceManager& manager, const Device& device) {
    const auto listed = manager.GetDevices();
    return std::any_of(listed.begin(), listed.end(), [&](const auto& d) { return d.get() == &device; });
}

const char* Name(ServerFault fault) {
    switch (fault) {
        case ServerFault::kGarbage:
            return "garbage";
        case ServerFault::kHangUp:
            return "hangup";
        case ServerFault::kShort:
            return "short";
        case ServerFault::kStall:
            return "stall";
        case ServerFault::kFreeze:
            return "freeze";
        default:
            return "death";
    }
}

void BeginFault(MockServer& server, ServerFault fault) {
    switch (fault) {
        case ServerFault::kFreeze:
            server.Freeze();
            break;
        case ServerFault::kDeath:
            server.Die();
            break;
        default:
            EXPECT_TRUE(server.SetFault(Name(fault)));
            break;
    }
}

void EndFault(MockServer& server, ServerFault fault) {
    switch (fault) {
        case ServerFault::kFreeze:
            server.Thaw();
            break;
        case ServerFault::kDeath:
            EXPECT_TRUE(server.Revive());
            break;
        default:
            EXPECT_TRUE(server.SetFault("none"));
            break;
    }
}

bool IsFree(Device& device) {
    const std::uint64_t update = device.BeginFirmwareUpdate();
    if (update == 0) {
        return false;
    }
    device.ReleaseFirmwareUpdate(update);
    return true;
}

}  // namespace zelkor::test::operations
