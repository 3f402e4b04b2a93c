// What a program sees of a device while it restarts: a bar restarted by "devadmin_reset", or a bar
// or camera restarted at the end of its firmware load, in a watched folder, in a mock server
// session, or with two sources (two documents of one id in the folder, or the folder and a
// session of the same manager), while its document (or its folder, or its server) is changed at
// each phase of the restart: asked but not yet aside, at once after it went aside, in the middle
// of the wait, just after it was put back, and after the answer.
//
// A recorder checks at the moment of every event (a connection event of any device of the case,
// a list notice) what must hold then:
//   - from the first "resetting" until the restart ends, the device is listed;
//   - a device announced "disconnected" is not listed, one announced "connected" or
//     "reconnected" is listed with a connection;
//   - the answer ("success", a load's "complete") finds the device listed, connected, not
//     updating, and a get asked from the answer is taken; a "did not return" or "not restarted"
//     finds it gone, or, when another source of it remains, listed and answering.
// Once the case has ended it checks the rest: one answer, one closing "reconnected" or
// "disconnected" for the restart, given when the restart ends (not before its wait is over), the
// end within about a second of the wait from what the device's place held then, the list as the
// last notice gave it, and the device free. A restart sets aside its own document only.
//
// ZELKOR_RESTART_ROUNDS=N runs each case at N moments of its phase: the first at the middle of
// the phase, the others drawn (seed from ZELKOR_RESTART_SEED, or from the clock; printed with a
// failure). ZELKOR_RESTART_ONLY=TEXT runs only the cases whose name contains TEXT, and
// ZELKOR_RESTART_VERBOSE=1 prints the timeline of every case, also of one that holds.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Utilities/Text.h"
#include "firmware/FirmwareTestSupport.h"
#include "operations/Sources.h"
#include "support/AudioSim.h"
#include "support/StdoutCapture.h"
#include "support/TempDir.h"
#include "support/WritersLock.h"

namespace zelkor::test::operations {
namespace {
namespace restart_presence_test {

namespace fs = std::filesystem;
using device::command::Response;
using nlohmann::json;
using Clock = timing::Clock;
using std::chrono::milliseconds;
namespace status = device::connection;

constexpr const char* kNoReturn = kNoReturnMessage;
constexpr const char* kNotReached = kNotReachedMessage;

// The ids the documents of a case carry: a serial number, or for a kbr6 its box address, which its
// documents write with colons in lower case ("00:11:22:33:51:a5"), and its device's id is the same
// address in hexadecimal digits.
constexpr const char* kDeviceSerial = "MK201K07A790001";
constexpr const char* kBystanderId = "MK202K07A790002";
constexpr const char* kOtherSerialNumber = "MK201K07A790009";
constexpr const char* kDeviceAddress = "0011223351A5";
constexpr const char* kOtherAddress = "0011223351B9";

using Product = RestartingProduct;

const Product kKbr5{"kbr5", 0, "kbr5", 1, 4, 67187, false};
const Product kRk47{"rk47", 3, "rk47", 9, 1, 78, false};
const Product kProducts[] = {
    {"kbr7", 2, "kbr7-room", 1, 2, 0, true},
    {"kbr8", 2, "room", 1, 2, 0, true},
    kKbr5,
    kRk47,
    // Restarted at the end of a load, in a watched folder only (its restart is a kbr5's there).
    {"kbr6", 1, "room", 3, 1, 79, false},
    {"dual-kbr", 1, "dual-room", 3, 1, 79, false},
};

bool KnownByAddress(const Product& product) {
    return std::string(product.name) == "kbr6" || std::string(product.name) == "dual-kbr";
}
// The id of the restarting device, and of a document of its product that takes its place.
std::string DeviceId(const Product& product) { return KnownByAddress(product) ? kDeviceAddress : kDeviceSerial; }
std::string OtherId(const Product& product) {
    return KnownByAddress(product) ? kOtherAddress : kOtherSerialNumber;
}
// An address id as the documents write it.
std::string Written(const std::string& address) {
    std::string text;
    for (std::size_t i = 0; i < address.size(); i += 2) {
        text += (text.empty() ? "" : ":") + address.substr(i, 2);
    }
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Another product: the bystander beside the device, and the product of a document that takes
// the device's id.
const Product& OtherProduct(const Product& product) {
    return std::string(product.name) == "kbr5" ? kRk47 : kKbr5;
}

enum class Layout { kFolder, kServer, kTwin, kFolderAndServer };
const char* const kLayoutNames[] = {"folder", "server", "twin", "folder_server"};

enum class Phase { kNone, kAsked, kAsideEarly, kMidWait, kAfterPutBack, kAfterAnswer };
const char* Name(Phase phase) {
    switch (phase) {
        case Phase::kNone:
            return "(no phase)";
        case Phase::kAsked:
            return "asked, not yet aside";
        case Phase::kAsideEarly:
            return "aside, first 500 ms";
        case Phase::kMidWait:
            return "in the middle of the wait";
        case Phase::kAfterPutBack:
            return "0-900 ms after the put-back";
        default:
            return "after the answer";
    }
}

enum class Happening {
    kNothing,
    kRename,
    kCopy,
    kOtherProduct,
    kOtherSerial,
    kUnreadable,
    kRemoval,
    kFolderRemoval,
    kLink,
    kEdit,
    kSet,
    kSecondRestart,
    kStop,
    kStall,
    kGarbage,
    kHangUp,
    kDieRevive,
    kServerRemove,
};
const char* Name(Happening happening) {
    switch (happening) {
        case Happening::kNothing:
            return "a plain restart";
        case Happening::kRename:
            return "its document renamed within the folder";
        case Happening::kCopy:
            return "a copy of its document beside it";
        case Happening::kOtherProduct:
            return "another product's document with its id renamed into its place";
        case Happening::kOtherSerial:
            return "a document of its product with another id (members beside it still naming the device) renamed "
                   "into its place";
        case Happening::kUnreadable:
            return "text that is not JSON renamed into its place";
        case Happening::kRemoval:
            return "its document removed";
        case Happening::kFolderRemoval:
            return "its folder removed";
        case Happening::kLink:
            return "a link to an edit renamed into its place";
        case Happening::kEdit:
            return "an edit renamed into its place";
        case Happening::kSet:
            return "a set from another program";
        case Happening::kSecondRestart:
            return "a restart from another program";
        case Happening::kStop:
            return "its manager stopped";
        case Happening::kStall:
            return "its server holds its replies";
        case Happening::kGarbage:
            return "its server spoils its replies";
        case Happening::kHangUp:
            return "its server hangs up instead of replying";
        case Happening::kDieRevive:
            return "its server dies and answers again 8 s later";
        default:
            return "its server removes it";
    }
}

bool OnServer(Happening h) {
    return h == Happening::kStall || h == Happening::kGarbage || h == Happening::kHangUp ||
           h == Happening::kDieRevive || h == Happening::kServerRemove;
}
// Whether the device's place becomes no document of it (or its source goes) by the happening.
bool Departs(Happening h) {
    return h == Happening::kOtherProduct || h == Happening::kOtherSerial || h == Happening::kRemoval ||
           h == Happening::kFolderRemoval;
}

// The phases a happening is met at; none where it makes no sense.
std::vector<Phase> PhasesOf(const Product& product, Layout layout, Happening h) {
    using P = Phase;
    const bool folder = layout != Layout::kServer;
    if (KnownByAddress(product) &&
        (layout != Layout::kFolder || (h != Happening::kNothing && h != Happening::kRename && h != Happening::kCopy &&
                                       h != Happening::kOtherProduct && h != Happening::kOtherSerial))) {
        return {};  // its restart is a kbr5's: what is met is its identity, in a watched folder
    }
    if (h == Happening::kNothing) {
        return {P::kNone};
    }
    if (h == Happening::kStop) {
        return {P::kAsked, P::kAsideEarly, P::kMidWait, P::kAfterPutBack};
    }
    if (OnServer(h)) {
        if (layout != Layout::kServer) {
            return {};
        }
        if (h == Happening::kDieRevive || h == Happening::kServerRemove) {
            return {P::kAsked, P::kAsideEarly, P::kMidWait};
        }
        return {P::kAsked};
    }
    if (!folder) {
        return {};
    }
    switch (h) {
        case Happening::kRename:
            // While the document is aside its place is empty: nothing to rename.
            return {P::kAsked, P::kAfterPutBack, P::kAfterAnswer};
        case Happening::kCopy:
            if (layout != Layout::kFolder) {
                return {};  // the layout has its second source already
            }
            return {P::kAsked, P::kAsideEarly, P::kMidWait, P::kAfterPutBack};
        case Happening::kSecondRestart:
            // The other program must find the same document as the device's own.
            if (!product.restart || layout != Layout::kFolder) {
                return {};
            }
            return {P::kAsked, P::kAsideEarly, P::kMidWait};
        case Happening::kOtherProduct:
        case Happening::kRemoval:
            return {P::kAsked, P::kAsideEarly, P::kMidWait, P::kAfterPutBack, P::kAfterAnswer};
        default:
            return {P::kAsked, P::kAsideEarly, P::kMidWait, P::kAfterPutBack};
    }
}

// How the restart must end, from what its place holds once its wait is over.
enum class Answer { kSuccess, kNoReturn, kNotReached, kGone /* either of the two */, kLoadFailure, kAny };
struct Expectation {
    Answer answer = Answer::kSuccess;
    bool remains = false;        // another source of the device stays through the happening
    bool listedAtEnd = true;     // once things settle
    bool ordinaryAfter = false;  // presence events may follow the closing one (a later change)
    bool readable = true;        // its document is JSON at the end: a get answers
    bool longBound = false;      // a served device out of its session: ends at the bound of a return
    bool eitherClosing = false;  // the closing event may be either (its source may be away then)
    // The restart may go through another source of the device than the watched document (its
    // request follows the device to a source that remains): it may succeed without that
    // document going aside.
    bool otherSource = false;
    // A camera's load may fail at its restart itself (the camera takes nothing, or the server fails
    // the request that hands it its version): "Firmware load failure." with the device there.
    bool loadMayFail = false;
};

Expectation Expect(const Product& product, Layout layout, Happening h, Phase phase) {
    Expectation e;
    const bool camera = std::string(product.name) == "rk47";
    const bool ordinaryPhase = phase == Phase::kAfterPutBack || phase == Phase::kAfterAnswer;
    if (Departs(h)) {
        e.remains = (layout == Layout::kTwin && h != Happening::kFolderRemoval) || layout == Layout::kFolderAndServer;
        e.listedAtEnd = e.remains;
        if (phase == Phase::kAfterPutBack && KnownByAddress(product)) {
            // A kbr6 back in its place pauses a few seconds before it says so: its end judges
            // what its place holds once the pause is over.
            e.answer = Answer::kNoReturn;
        } else if (ordinaryPhase) {
            // The restart ended with the device's document back; the change after it is an
            // ordinary one. A document of its product with another id renamed over it then is
            // another device, as another product's is: the device goes, and that one comes.
            e.ordinaryAfter = !e.remains;
            // A camera set up again only once its document went (a busy machine) cannot read the
            // version it was handed there (nor through its server's copy, which never took the
            // image): its load fails, as the camera's document goes.
            e.loadMayFail = camera && phase == Phase::kAfterPutBack;
        } else if (phase == Phase::kAsked && e.remains) {
            // Its request follows the device to the source that remains: restarted through it, or
            // (the request went out first) not restarted.
            e.answer = Answer::kAny;
            e.otherSource = true;
            e.loadMayFail = camera;
        } else {
            e.answer = phase == Phase::kAsked ? Answer::kGone : Answer::kNoReturn;
            e.loadMayFail = camera && phase == Phase::kAsked;
        }
        return e;
    }
    switch (h) {
        case Happening::kRename:
            // Its request follows the document to its new name, also when it finds its place empty
            // before the folder's monitor has seen the rename: the restart is the renamed
            // document's, and ends with "reconnected". The document under its new name is a source
            // of the device that remains.
            e.otherSource = true;
            e.remains = true;
            if (phase == Phase::kAsked && !product.restart) {
                // A load's restart request that finds no document of its device ends the load at
                // once ("did not return"), its device there through its new name or not yet.
                e.answer = Answer::kAny;
                e.eitherClosing = true;
                e.ordinaryAfter = true;
            }
            // A camera set up again as its document is renamed may not read the version it was
            // handed: its load fails, the camera there.
            e.loadMayFail = camera && phase == Phase::kAfterPutBack;
            if (phase == Phase::kAfterPutBack && KnownByAddress(product)) {
                // A kbr6 pausing before it says it is back finds its place empty once the pause
                // is over: it did not return, and comes as it is under its new name.
                e.answer = Answer::kNoReturn;
                e.ordinaryAfter = true;
                e.remains = false;
            }
            break;
        case Happening::kUnreadable:
            e.readable = false;
            // A camera takes no version from text that is no document: its load fails, the
            // camera back. Put in its place while its document is aside, the text is what the
            // camera comes back with: it cannot have the version it was handed.
            if (camera && (phase == Phase::kAsideEarly || phase == Phase::kMidWait)) {
                e.answer = Answer::kLoadFailure;
            } else {
                e.loadMayFail = camera && phase != Phase::kAfterAnswer;
            }
            break;
        case Happening::kSecondRestart:
            e.answer = Answer::kAny;
            e.ordinaryAfter = true;  // the other program's restart takes the document away too
            e.eitherClosing = true;
            break;
        case Happening::kStop:
            e.answer = Answer::kAny;
            break;
        case Happening::kStall:
        case Happening::kGarbage:
        case Happening::kHangUp:
            // Its request did not come back; the server restarts the device all the same, which
            // is an ordinary departure and return after the restart's end.
            e.answer = Answer::kNotReached;
            e.ordinaryAfter = true;
            e.eitherClosing = true;
            e.loadMayFail = camera;
            break;
        case Happening::kDieRevive:
            if (phase == Phase::kAsked) {
                e.answer = Answer::kNotReached;
                e.ordinaryAfter = true;
                e.eitherClosing = true;
                e.loadMayFail = camera;
            }
            break;
        case Happening::kServerRemove:
            // Asked: its request finds it not served (a load's restart says that its device did
            // not return; a camera may fail to take its version first).
            e.answer = phase == Phase::kAsked ? Answer::kGone : Answer::kNoReturn;
            e.listedAtEnd = false;
            e.longBound = phase != Phase::kAsked;
            e.loadMayFail = camera && phase == Phase::kAsked;
            break;
        default:
            break;
    }
    return e;
}

const char* Name(Answer answer) {
    switch (answer) {
        case Answer::kSuccess:
            return "success";
        case Answer::kNoReturn:
            return "did not return";
        case Answer::kNotReached:
            return "not restarted";
        case Answer::kGone:
            return "did not return or not restarted";
        case Answer::kLoadFailure:
            return "a load failure";
        default:
            return "any";
    }
}

// The wait of a restarting device, and other figures, at the case's scale.
timing::Duration Scaled(milliseconds requested) { return timing::Scaled(requested); }
timing::Duration Wait() { return Scaled(std::chrono::seconds(5)); }

std::string DocumentOf(const Product& product, const std::string& id) {
    json document = json::parse(GeneratedSeed(product));
    if (KnownByAddress(product)) {
        document["boxAddress"] = Written(id);
        document["state"]["boxAddress"] = Written(id);
    } else {
        document["serialNumber"] = id;
    }
    return document.dump(2);
}

// A document of the product with the other id whose other members still name the device, as a
// copy of its document whose id was changed in one member only: the device's serial number in
// "state" and a stray "boxAddress", or a kbr6's address at the top and its serial number.
std::string OtherIdDocument(const Product& product) {
    json document = json::parse(DocumentOf(product, OtherId(product)));
    if (KnownByAddress(product)) {
        document["boxAddress"] = kDeviceAddress;
        document["serialNumber"] = kDeviceAddress;
    } else {
        document["state"]["serialNumber"] = kDeviceSerial;
        document["boxAddress"] = kDeviceSerial;
    }
    return document.dump(2);
}

// The id of the device a document of the product is (its serial number, or a kbr6's address in
// "state" in hexadecimal digits); empty when it is no document of the product.
std::string IdIn(const json& document, const Product& product) {
    if (!document.is_object() || document.value("type", "") != product.name) {
        return {};
    }
    if (!KnownByAddress(product)) {
        return document.value("serialNumber", "");
    }
    std::string id;
    for (const char c : document["state"].value("boxAddress", "")) {
        if (c != ':') {
            id.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        }
    }
    return id;
}

std::string ReadText(const fs::path& path) {
    std::ifstream in(path);
    return in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string();
}

double Ms(timing::Duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// ---- The recorder ---------------------------------------------------------------------------

// Everything the case saw, with its time, and every breach of what must hold at an event.
class Recorder {
  public:
    struct Data {
        std::mutex mutex;
        Clock::time_point start = Clock::now();
        DeviceManager* manager = nullptr;  // null once the manager goes
        std::weak_ptr<Device> watched;
        std::weak_ptr<Device> bystander;
        std::vector<std::wstring> ids;  // every id a device of the case is listed under
        std::vector<std::string> lines;
        std::vector<std::string> breaches;
        // The restart of the watched device.
        bool open = false;  // from its first "resetting" to its closing event or its answer
        int resettings = 0;
        std::optional<Clock::time_point> resetAt, answerAt, asideAt, backAt, actAt, reviveAt;
        std::vector<std::pair<std::int32_t, Clock::time_point>> presence;  // after the first resetting
        std::vector<int> codes;
        std::vector<std::string> messages;
        std::vector<int> getCodes;
        std::vector<std::string> getMessages;
        std::string atLastNotice;
        std::string membersAtLastNotice;
        int notices = 0;
        // The restarting device's last presence event: what a program polling it between events
        // must see (listed unless "disconnected", connected after "connected" or "reconnected").
        std::int32_t lastOwn = status::kConnected;
        std::string property;  // what a get asks for
        std::uint64_t load = 0;  // the firmware load that restarts the device, if one does
        // What a program's listener does once a load's final event reached it, in turn.
        std::deque<std::function<void()>> queue;
        std::condition_variable_any wake;
        bool getOnAnswer = false;
        bool remains = false;  // another source of the device stays through the case
        void Line(const std::string& text) {
            std::ostringstream out;
            out.setf(std::ios::fixed);
            out.precision(1);
            out << "  " << Ms(Clock::now() - start) << " ms  " << text;
            lines.push_back(out.str());
        }
        void Breach(const std::string& text) {
            Line("BREACH " + text);
            std::ostringstream out;
            out.setf(std::ios::fixed);
            out.precision(1);
            out << Ms(Clock::now() - start) << " ms: " << text;
            breaches.push_back(out.str());
        }
    };

    // What the list holds now, without waiting for a change under way (a handler runs on the
    // thread that carries the change): each id's listed device, as GetDevices gives it.
    struct Snapshot {
        bool watchedListed = false, watchedConnected = false;
        bool bystanderListed = false, bystanderConnected = false;
        std::string list;
        // The devices listed, without whether each has a connection now: what a list notice
        // gives (a device away for its restart is in it without one).
        std::string members;
    };
    // `read`: the list as a program read it (GetDevices); otherwise the list now.
    static Snapshot Take(Data& data, const std::vector<std::shared_ptr<Device>>* read = nullptr) {
        Snapshot snapshot;
        if (data.manager == nullptr) {
            snapshot.list = "(no manager)";
            return snapshot;
        }
        const auto watched = data.watched.lock();
        const auto bystander = data.bystander.lock();
        std::vector<std::string> entries;
        const auto listed = read != nullptr ? *read : data.manager->ListedNow();
        for (const auto& id : data.ids) {
            const auto device = data.manager->FindDevice(id);
            if (!device || std::find(listed.begin(), listed.end(), device) == listed.end()) {
                continue;
            }
            const bool connected = device->IsConnected();
            // The restarting device's object is marked: it may be found under another id.
            entries.push_back(device->GetProductTypeName() + "/" + utilities::Utf16ToUtf8(id) +
                              (device == watched ? "*" : "") + (connected ? "" : "(no source)"));
            if (device == watched) {
                snapshot.watchedListed = true;
                snapshot.watchedConnected = connected;
            }
            if (device == bystander) {
                snapshot.bystanderListed = true;
                snapshot.bystanderConnected = connected;
            }
        }
        std::sort(entries.begin(), entries.end());
        std::vector<std::string> members;
        for (const auto& entry : entries) {
            snapshot.list += (snapshot.list.empty() ? "" : " ") + entry;
            // The restarting device's object, under whatever id it has now (a document renamed
            // over its own may give it another).
            std::string member = entry.substr(0, entry.find("(no source)"));
            if (member.ends_with("*")) {
                member = "(the restarting device)";
            }
            members.push_back(member);
        }
        std::sort(members.begin(), members.end());
        for (const auto& member : members) {
            snapshot.members += (snapshot.members.empty() ? "" : " ") + member;
        }
        snapshot.list = "[" + snapshot.list + "]";
        snapshot.members = "[" + snapshot.members + "]";
        return snapshot;
    }

    Recorder(DeviceManager& manager, const std::shared_ptr<Device>& watched, const std::shared_ptr<Device>& bystander,
             std::vector<std::wstring> ids, std::string property) {
        {
            std::lock_guard<std::mutex> lock(data_->mutex);
            data_->manager = &manager;
            data_->watched = watched;
            data_->bystander = bystander;
            data_->ids = std::move(ids);
            data_->property = std::move(property);
            const Snapshot first = Take(*data_);
            data_->atLastNotice = first.list;
            data_->membersAtLastNotice = first.members;
            data_->Line("list at the start " + data_->atLastNotice);
        }
        for (const auto& device : {watched, bystander}) {
            auto& events = device->ConnectionEvents();
            const bool own = device == watched;
            const std::string who = device->GetProductTypeName() + (own ? " (restarting)" : " (bystander)");
            tokens_.push_back(std::make_unique<utilities::event::Subscription>(
                events, events.Subscribe([data = data_, own, who](void*, const auto& args) {
                    OnPresence(*data, own, who, args.payload.status);
                })));
        }
        auto& loads = watched->LoadEvents();
        tokens_.push_back(std::make_unique<utilities::event::Subscription>(
            loads, loads.Subscribe([data = data_, weak = std::weak_ptr<Device>(watched)](void*, const auto& args) {
                OnLoad(data, weak, args.payload);
            })));
        listener_ = std::jthread([data = data_](std::stop_token stop) {
            std::unique_lock<std::mutex> lock(data->mutex);
            while (true) {
                data->wake.wait(lock, stop, [&] { return !data->queue.empty(); });
                if (data->queue.empty()) {
                    return;  // stopped
                }
                auto task = std::move(data->queue.front());
                data->queue.pop_front();
                lock.unlock();
                task();
                lock.lock();
            }
        });
        auto& texts = manager.TextEvents();
        noticeToken_ = std::make_unique<utilities::event::Subscription>(
            texts, texts.Subscribe([data = data_](void*, const auto& args) { OnNotice(*data, args.payload); }));
        poller_ = std::jthread([data = data_](std::stop_token stop) { Poll(*data, stop); });
    }
    ~Recorder() {
        Detach();
        tokens_.clear();
        listener_.request_stop();
        if (listener_.joinable()) {
            listener_.join();
        }
    }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // The manager is about to go: events from here on are recorded, not checked.
    void Detach() {
        poller_.request_stop();
        if (poller_.joinable()) {
            poller_.join();  // it reads the manager
        }
        noticeToken_.reset();  // while the manager is there
        std::lock_guard<std::mutex> lock(data_->mutex);
        if (data_->manager != nullptr) {
            data_->Line("the manager stops");
        }
        data_->manager = nullptr;
        data_->open = false;
    }

    std::shared_ptr<Data> data() const { return data_; }

    // The answer to the restart request.
    Device::ResponseCallback AnswerCallback(const std::shared_ptr<Device>& device) {
        return [data = data_, weak = std::weak_ptr<Device>(device)](std::shared_ptr<Response> response) {
            OnAnswer(data, weak, response ? response->code : -1, response ? response->message : "(no response)");
        };
    }

    void Line(const std::string& text) {
        std::lock_guard<std::mutex> lock(data_->mutex);
        data_->Line(text);
    }
    void Breach(const std::string& text) {
        std::lock_guard<std::mutex> lock(data_->mutex);
        data_->Breach(text);
    }

    std::string Report() const {
        std::lock_guard<std::mutex> lock(data_->mutex);
        std::string text = "timeline:\n";
        for (const auto& line : data_->lines) {
            text += line + "\n";
        }
        return text;
    }

  private:
    static void OnPresence(Data& data, bool own, const std::string& who, std::int32_t value) {
        std::lock_guard<std::mutex> lock(data.mutex);
        const auto now = Clock::now();
        const Snapshot snapshot = Take(data);
        data.Line(who + " " + PresenceName(value) + "  list " + snapshot.list);
        if (data.manager == nullptr) {
            return;
        }
        const bool closing = own && value != status::kResetting && data.open;
        if (data.open && !closing && !snapshot.watchedListed) {
            data.Breach(std::string("the restarting device is not listed at the ") + PresenceName(value) + " of the " +
                        who);
        }
        const bool listed = own ? snapshot.watchedListed : snapshot.bystanderListed;
        const bool connected = own ? snapshot.watchedConnected : snapshot.bystanderConnected;
        if (value == status::kDisconnected && listed) {
            data.Breach("the " + who + " is listed as it is announced \"disconnected\"");
        }
        if ((value == status::kConnected || value == status::kReconnected) && !(listed && connected)) {
            data.Breach("the " + who + " is " + (listed ? "listed without a connection" : "not listed") +
                        " as it is announced \"" + PresenceName(value) + "\"");
        }
        if (!own) {
            return;
        }
        data.lastOwn = value;
        if (value == status::kResetting) {
            ++data.resettings;
            if (!data.resetAt) {
                data.resetAt = now;
                data.open = true;
            }
            return;
        }
        if (data.resetAt) {
            data.presence.emplace_back(value, now);
        }
        if (closing) {
            data.open = false;
        }
    }

    // Every 10 ms between events, what a program reads (the list as GetDevices answers it, the
    // restarting device's IsConnected) must agree with the last events it was given: the device's
    // last presence event and the last list notice. A view changes a moment before the event that
    // says so is recorded: a difference is a breach when it stays through two polls with nothing
    // recorded in between; one of the device's connection, which its event follows from another
    // thread, when it also stays 100 ms (what a busy machine may take between the two).
    static void Poll(Data& data, const std::stop_token& stop) {
        std::string pending;
        std::size_t pendingAt = 0;
        Clock::time_point pendingSince;
        bool ofConnection = false;
        std::set<std::string> said;
        while (!stop.stop_requested()) {
            std::this_thread::sleep_for(milliseconds(10));
            DeviceManager* manager = nullptr;
            {
                std::lock_guard<std::mutex> lock(data.mutex);
                manager = data.manager;
            }
            if (manager == nullptr) {
                continue;
            }
            const auto read = manager->GetDevices();
            std::lock_guard<std::mutex> lock(data.mutex);
            if (data.manager == nullptr) {
                continue;
            }
            const Snapshot now = Take(data, &read);
            const bool listed = data.lastOwn != status::kDisconnected;
            const bool connected = data.lastOwn == status::kConnected || data.lastOwn == status::kReconnected;
            std::string differs;
            ofConnection = now.watchedListed == listed && listed && now.watchedConnected != connected;
            if (now.watchedListed != listed || (listed && now.watchedConnected != connected)) {
                differs = std::string("after its \"") + PresenceName(data.lastOwn) + "\" the restarting device is " +
                          (now.watchedListed ? "listed" : "not listed") +
                          (now.watchedListed ? (now.watchedConnected ? " and connected" : " and not connected") : "");
            } else if (now.members != data.membersAtLastNotice) {
                differs = "the list read " + now.members + " is not the last notice's " + data.membersAtLastNotice;
            }
            if (differs.empty()) {
                pending.clear();
                continue;
            }
            if (differs == pending && pendingAt == data.lines.size()) {
                if ((!ofConnection || Clock::now() - pendingSince >= milliseconds(100)) &&
                    said.insert(differs).second) {
                    data.Breach("between events: " + differs);
                }
                continue;
            }
            pending = differs;
            pendingAt = data.lines.size();
            pendingSince = Clock::now();
        }
    }

    static void OnNotice(Data& data, const std::string& text) {
        std::lock_guard<std::mutex> lock(data.mutex);
        const Snapshot snapshot = Take(data);
        data.Line("notice " + text + "  list " + snapshot.list);
        if (data.manager == nullptr) {
            return;
        }
        ++data.notices;
        data.atLastNotice = snapshot.list;
        data.membersAtLastNotice = snapshot.members;
        if (data.open && !snapshot.watchedListed) {
            data.Breach("the restarting device is not listed at the notice " + text);
        }
    }

    // The end of the restart (an answer, a load's final event): what it says must be what a
    // program sees then.
    // The end of the restart (an answer, a load's final event): what it says must be what a
    // program sees then. A restart's answer is given to its callback when the restart has ended;
    // a load's final event goes out as its last step, and a program's listener gets it from a
    // queue: whether the device is free, and a get, are asked from there (`queued`).
    static void OnEnd(const std::shared_ptr<Data>& data, const std::weak_ptr<Device>& weak, int code,
                      const std::string& message, bool queued) {
        const auto device = weak.lock();
        bool ask = false;
        {
            std::lock_guard<std::mutex> lock(data->mutex);
            const Snapshot snapshot = Take(*data);
            data->Line("answer " + std::to_string(code) + " \"" + message + "\"  list " + snapshot.list +
                       (device && device->IsUpdatingFirmware() ? " updating" : ""));
            data->codes.push_back(code);
            data->messages.push_back(message);
            if (!data->answerAt) {
                data->answerAt = Clock::now();
            }
            data->open = false;
            if (data->manager == nullptr || !device) {
                return;
            }
            if (code == 200) {
                if (!snapshot.watchedListed || !snapshot.watchedConnected) {
                    data->Breach(std::string("\"success\" while the device is ") +
                                 (!snapshot.watchedListed ? "not listed" : "without a connection"));
                }
                ask = true;
            } else if (snapshot.watchedListed) {
                // Gone from its place, but another source remains: it answers through that one.
                // A device that did not return and has no source left is gone by then.
                if (!snapshot.watchedConnected) {
                    data->Breach("\"" + message + "\" while the device is listed without a connection");
                } else if (!data->remains && message.find(kNoReturn) != std::string::npos) {
                    data->Breach("\"" + message + "\" while the device is still listed (no source of it remains)");
                }
                ask = data->remains || message.find(kNoReturn) == std::string::npos;
            }
            data->getOnAnswer = ask;
        }
        if (!ask) {
            return;
        }
        auto check = [data, weak, success = code == 200] {
            const auto device = weak.lock();
            if (!device) {
                return;
            }
            if (success && !WaitUntil([&] { return !device->IsUpdatingFirmware(); }, milliseconds(100))) {
                std::lock_guard<std::mutex> lock(data->mutex);
                data->Breach("\"success\" while the device is still updating");
            }
            std::string property;
            {
                std::lock_guard<std::mutex> lock(data->mutex);
                property = data->property;
            }
            device->GetProperty(property, [data](std::shared_ptr<Response> response) {
                std::lock_guard<std::mutex> lock(data->mutex);
                const int got = response ? response->code : -1;
                const std::string text = response ? response->message : "";
                data->Line("get on the answer: " + std::to_string(got) + " " + text);
                data->getCodes.push_back(got);
                data->getMessages.push_back(text);
            });
        };
        if (!queued) {
            check();
            return;
        }
        std::lock_guard<std::mutex> lock(data->mutex);
        data->queue.push_back(std::move(check));
        data->wake.notify_all();
    }

    static void OnAnswer(const std::shared_ptr<Data>& data, const std::weak_ptr<Device>& weak, int code,
                         const std::string& message) {
        OnEnd(data, weak, code, message, false);
    }

    static void OnLoad(const std::shared_ptr<Data>& data, const std::weak_ptr<Device>& weak,
                       const device::firmware::LoadEvent& event) {
        bool ours = false;
        {
            std::lock_guard<std::mutex> lock(data->mutex);
            ours = data->load != 0 && event.operation == data->load;
        }
        if (IsFinalLoad(event) && ours) {
            OnEnd(data, weak, event.phase == "complete" ? 200 : 499, event.phase + ": " + event.message, true);
            return;
        }
        Data& d = *data;
        std::lock_guard<std::mutex> lock(d.mutex);
        const std::string line = "load " + std::to_string(event.operation) + " " + event.phase +
                                 (IsFinalLoad(event) ? ": " + event.message : "");
        if (d.lines.empty() || d.lines.back().find(line) == std::string::npos) {
            d.Line(line);  // one line per phase, not per progress step
        }
    }

    std::shared_ptr<Data> data_ = std::make_shared<Data>();
    std::vector<std::unique_ptr<utilities::event::Subscription>> tokens_;
    std::unique_ptr<utilities::event::Subscription> noticeToken_;
    std::jthread listener_;
    std::jthread poller_;
};

// Follows the device's place from a thread of its own: when its document goes aside and when it
// is back (a served device: out of its session and back), and what a restart sets aside.
class Watcher {
  public:
    Watcher(Source& source, const std::string& name, const Product& product, std::shared_ptr<Recorder::Data> data)
        : thread_([&source, name, &product, data](std::stop_token stop) {
              const fs::path folder = source.Folder();
              bool aside = false;
              std::set<std::string> seen;
              while (!stop.stop_requested()) {
                  bool now = false;
                  std::string names;
                  if (folder.empty()) {
                      now = source.Restarting(name);
                  } else {
                      std::error_code error;
                      fs::directory_iterator it(folder, error);
                      if (error) {
                          std::this_thread::sleep_for(milliseconds(1));
                          continue;  // the folder is away: nothing to tell
                      }
                      for (fs::directory_iterator end; !error && it != end; it.increment(error)) {
                          const std::string file = it->path().filename().string();
                          if (!file.ends_with(".power-cycle")) {
                              continue;
                          }
                          now = true;
                          names += " " + file;
                          if (seen.insert(file).second) {
                              // A restart sets aside its own document only.
                              const json held = json::parse(ReadText(it->path()), nullptr, false);
                              if (held.is_object() && IdIn(held, product) != DeviceId(product)) {
                                  std::lock_guard<std::mutex> lock(data->mutex);
                                  data->Breach("a restart set aside " + file + ", a " + held.value("type", "?") +
                                               " of id " + IdIn(held, product));
                              }
                          }
                      }
                  }
                  if (now != aside) {
                      aside = now;
                      std::lock_guard<std::mutex> lock(data->mutex);
                      if (now && !data->asideAt) {
                          data->asideAt = Clock::now();
                      }
                      if (!now && data->asideAt && !data->backAt) {
                          data->backAt = Clock::now();
                      }
                      data->Line(now ? "aside:" + (names.empty() ? " (out of the session)" : names) : "aside no more (put back, or taken)");
                  }
                  std::this_thread::sleep_for(milliseconds(1));
              }
          }) {}

  private:
    std::jthread thread_;
};

// ---- The table ------------------------------------------------------------------------------

struct Rounds {
    int count = 1;
    std::uint32_t seed = 0;
    std::string only;
    Rounds() {
        if (const char* text = std::getenv("ZELKOR_RESTART_ROUNDS")) {
            count = std::max(1, std::atoi(text));
        }
        if (const char* text = std::getenv("ZELKOR_RESTART_SEED")) {
            seed = static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
        } else {
            seed = static_cast<std::uint32_t>(Clock::now().time_since_epoch().count());
        }
        if (const char* text = std::getenv("ZELKOR_RESTART_ONLY")) {
            only = text;
        }
    }
};

enum class Outcome { kDone, kMissed };

// The happenings in parts, so that each part of a product and layout runs on its own, well
// within a test's time limit also while cases run into the bound of a return.
const char* const kPartNames[] = {"kept", "edited", "programs", "replaced", "unreadable",
                                  "removed", "folder", "served", "outage"};
int PartOf(Happening h) {
    switch (h) {
        case Happening::kNothing:
        case Happening::kRename:
        case Happening::kCopy:
            return 0;
        case Happening::kEdit:
        case Happening::kLink:
        case Happening::kSet:
            return 1;
        case Happening::kSecondRestart:
        case Happening::kStop:
            return 2;
        case Happening::kOtherProduct:
        case Happening::kOtherSerial:
            return 3;
        case Happening::kUnreadable:
            return 4;
        case Happening::kRemoval:
            return 5;
        case Happening::kFolderRemoval:
            return 6;
        case Happening::kStall:
        case Happening::kGarbage:
        case Happening::kHangUp:
        case Happening::kServerRemove:
            return 7;
        default:
            return 8;
    }
}

class RestartPresenceTest : public AudioSimTest, public testing::WithParamInterface<std::tuple<int, int, int>> {
  protected:
    const Product& product() const { return kProducts[std::get<0>(GetParam())]; }
    Layout layout() const { return static_cast<Layout>(std::get<1>(GetParam())); }
    int part() const { return std::get<2>(GetParam()); }
    bool InFolder() const { return layout() != Layout::kServer; }

    Outcome RunCase(Happening happening, Phase phase, double fraction);
};


Outcome RestartPresenceTest::RunCase(Happening happening, Phase phase, double fraction) {
    const Product& p = product();
    const std::string name = p.name;
    const Expectation expect = Expect(product(), layout(), happening, phase);
    // A stop must be seen to end the wait: its cases run with a longer wait.
    const timing::ScopedScale scale{happening == Happening::kStop || happening == Happening::kDieRevive ? 0.2 : 0.05};
    const StdoutCapture printed;

    const Product& other = OtherProduct(p);
    const std::string deviceId = DeviceId(p);
    const std::string otherId = OtherId(p);
    const std::string own = DocumentOf(p, deviceId);
    std::map<std::string, std::string> documents{{name, own}, {"bystander", DocumentOf(other, kBystanderId)}};
    std::unique_ptr<Source> source;
    switch (layout()) {
        case Layout::kFolder:
        case Layout::kTwin:
            source = MakeFolderSource(documents);
            break;
        case Layout::kServer:
            source = MakeServerSource(documents);
            break;
        case Layout::kFolderAndServer:
            source = MakeFolderAndServerSource(documents, {name});
            break;
    }
    if (!source->WaitForListed({deviceId, kBystanderId})) {
        ADD_FAILURE() << "the devices were not listed: " << printed.Text();
        return Outcome::kDone;
    }
    const auto device = source->Find(deviceId);
    const auto bystander = source->Find(kBystanderId);
    const fs::path folder = source->Folder();
    const fs::path place = InFolder() ? folder / (name + ".json") : fs::path();
    const fs::path asidePath = place.string() + ".power-cycle";
    if (layout() == Layout::kTwin) {
        // A second document of the device, written once the device talks through its own.
        std::ofstream(folder / (name + ".twin-new")) << own;
        fs::rename(folder / (name + ".twin-new"), folder / (name + "-twin.json"));
    }
    if (layout() == Layout::kTwin || layout() == Layout::kFolderAndServer) {
        // The second source stands by before the restart begins (one that comes during it is a
        // case of its own).
        if (!WaitUntil([&] { return device->GetConnectionIds().size() == 2; })) {
            ADD_FAILURE() << "the device's second source was not taken up";
            return Outcome::kDone;
        }
    }

    // What a get asks for, and a value a set may write.
    std::string property;
    std::int32_t value = 0;
    for (const auto& descriptor : device->GetPropertyList()) {
        if ((descriptor.name == "microphone_mute" || descriptor.name == "camera_brightness") && descriptor.readable &&
            descriptor.writable) {
            property = descriptor.name;
            value = descriptor.minimum;
        }
    }
    EXPECT_FALSE(property.empty());

    // A second program on the folder.
    std::unique_ptr<DeviceManager> second;
    std::shared_ptr<Device> secondDevice;
    if (happening == Happening::kSet || happening == Happening::kSecondRestart) {
        second = std::make_unique<DeviceManager>(std::promise<void>(), false, true, false, false, 1, 0, false, 0);
        EXPECT_TRUE(second->AddMockDirectory(folder.wstring()));
        EXPECT_TRUE(WaitUntil([&] {
            secondDevice = second->FindDevice(utilities::Utf8ToUtf16(deviceId));
            return secondDevice && secondDevice->HasConnections();
        }));
    }

    Recorder recorder(source->Manager(), device, bystander,
                      {utilities::Utf8ToUtf16(deviceId), utilities::Utf8ToUtf16(kBystanderId),
                       utilities::Utf8ToUtf16(otherId)},
                      property);
    const auto data = recorder.data();
    {
        std::lock_guard<std::mutex> lock(data->mutex);
        data->remains = expect.remains;
    }
    const Watcher watcher(*source, name, p, data);
    const auto at = [&](auto member) {
        std::lock_guard<std::mutex> lock(data->mutex);
        return (*data).*member;
    };

    // The restart.
    std::uint64_t load = 0;
    std::jthread loading;
    if (p.restart) {
        recorder.Line("restart asked");
        device->SetPropertyValue("devadmin_reset", 1, recorder.AnswerCallback(device));
    } else {
        load = device->BeginFirmwareUpdate();
        if (load == 0) {
            ADD_FAILURE() << "the load was refused";
            return Outcome::kDone;
        }
        {
            std::lock_guard<std::mutex> lock(data->mutex);
            data->load = load;
            data->Line("load asked");
        }
        const SharedBytes image = RestartingLoadImage(p);
        loading = std::jthread([device, load, image] { device->RunFirmwareUpdate(load, image, true, true, true); });
    }
    const auto answered = [&] {
        std::lock_guard<std::mutex> lock(data->mutex);
        return !data->codes.empty();
    };
    const auto bound = std::chrono::duration_cast<milliseconds>(
                           timing::Scaled(std::chrono::duration_cast<timing::Duration>(Device::kReturnBound))) +
                       std::chrono::seconds(30);

    // The moment of the case.
    std::optional<Clock::time_point> moment;
    switch (phase) {
        case Phase::kNone:
            break;
        case Phase::kAsked:
            if (WaitUntil([&] { return at(&Recorder::Data::resetAt).has_value() || answered(); }, bound)) {
                if (const auto reset = at(&Recorder::Data::resetAt)) {
                    moment = *reset + Scaled(milliseconds(static_cast<int>(400 * fraction)));
                }
            }
            break;
        case Phase::kAsideEarly:
        case Phase::kMidWait:
            if (WaitUntil([&] { return at(&Recorder::Data::asideAt).has_value() || answered(); }, bound)) {
                if (const auto aside = at(&Recorder::Data::asideAt)) {
                    moment = phase == Phase::kAsideEarly
                                 ? *aside + Scaled(milliseconds(static_cast<int>(500 * fraction)))
                                 : *aside + Scaled(milliseconds(static_cast<int>(1500 + 2000 * fraction)));
                }
            }
            break;
        case Phase::kAfterPutBack:
            if (WaitUntil([&] { return at(&Recorder::Data::backAt).has_value() || answered(); }, bound)) {
                if (const auto back = at(&Recorder::Data::backAt)) {
                    moment = *back + Scaled(milliseconds(static_cast<int>(900 * fraction)));
                }
            }
            break;
        case Phase::kAfterAnswer:
            if (WaitUntil(answered, bound)) {
                moment = *at(&Recorder::Data::answerAt) + Scaled(milliseconds(static_cast<int>(500 * fraction)));
            }
            break;
    }
    if (phase != Phase::kNone && !moment) {
        // A load that ended before its restart (an exchange timed out on a busy machine) never
        // came to the moment: the case is made again.
        recorder.Line("the restart never came to the moment of the case");
        return Outcome::kMissed;
    }
    if (moment) {
        WaitUntil([&] { return Clock::now() >= *moment; }, bound);
    }

    // What happens.
    bool done = true;
    std::jthread reviving;
    const bool asideNow = InFolder() && fs::exists(asidePath);
    const fs::path current = asideNow ? asidePath : place;
    {
        std::lock_guard<std::mutex> lock(data->mutex);
        data->actAt = Clock::now();
        data->Line(std::string("act: ") + Name(happening));
    }
    const bool intoFree = phase == Phase::kAsideEarly || phase == Phase::kMidWait;
    const auto edited = [&](const std::string& text) {
        json edit = json::parse(text, nullptr, false);
        if (!edit.is_object()) {
            edit = json::parse(own);
        }
        edit["note"] = "edited";
        return edit.dump(2);
    };
    std::optional<Clock::time_point> stopped, ended;
    switch (happening) {
        case Happening::kNothing:
            break;
        case Happening::kRename:
            done = RenameAsAnEditor(folder, place, folder / (name + "-moved.json"));
            break;
        case Happening::kCopy: {
            const std::string text = ReadText(current);
            done = !text.empty() && RenameIn(folder, folder / (name + "-copy.json"), text, true);
            break;
        }
        case Happening::kOtherProduct:
            done = RenameIn(folder, place, DocumentOf(other, deviceId), intoFree);
            break;
        case Happening::kOtherSerial:
            done = RenameIn(folder, place, OtherIdDocument(p), intoFree);
            break;
        case Happening::kUnreadable:
            done = RenameIn(folder, place, "{\"type\": \"" + name + "\", not JSON", intoFree);
            break;
        case Happening::kRemoval: {
            std::error_code error;
            done = fs::remove(intoFree ? asidePath : place, error);
            break;
        }
        case Happening::kFolderRemoval:
            source->Die();
            done = !fs::exists(folder);
            break;
        case Happening::kLink:
        case Happening::kEdit:
            done = EditAsAnEditor(folder, {current}, place, edited, happening == Happening::kLink, intoFree);
            break;
        case Happening::kSet:
            secondDevice->SetPropertyValue(property, value, [data](std::shared_ptr<Response> response) {
                std::lock_guard<std::mutex> lock(data->mutex);
                data->Line("the other program's set: " + std::to_string(response ? response->code : -1) + " " +
                           (response ? response->message : ""));
            });
            break;
        case Happening::kSecondRestart:
            secondDevice->SetPropertyValue("devadmin_reset", 1, [data](std::shared_ptr<Response> response) {
                std::lock_guard<std::mutex> lock(data->mutex);
                data->Line("the other program's restart: " + std::to_string(response ? response->code : -1) + " " +
                           (response ? response->message : ""));
            });
            break;
        case Happening::kStop: {
            recorder.Detach();
            const auto from = Clock::now();
            source->Manager().Stop();
            stopped = Clock::now();
            source->EndManager();
            ended = Clock::now();
            recorder.Line("Stop took " + std::to_string(Ms(*stopped - from)) + " ms, the destructor " +
                          std::to_string(Ms(*ended - *stopped)) + " ms");
            const timing::Duration stopBound = std::max<timing::Duration>(Wait() / 4, milliseconds(50));
            EXPECT_LE(*stopped - from, stopBound) << "Stop waited for the restart\n" << recorder.Report();
            EXPECT_LE(*ended - *stopped, Wait() / 2) << "the manager's destructor waited for the restart\n"
                                                     << recorder.Report();
            break;
        }
        case Happening::kStall:
        case Happening::kGarbage:
        case Happening::kHangUp: {
            MockReplyScript script;
            if (happening == Happening::kStall) {
                script.drop = true;
            } else if (happening == Happening::kGarbage) {
                script.edit = [](Bytes& bytes) {
                    for (std::size_t i = 0; i < bytes.size(); ++i) {
                        bytes[i] = static_cast<std::uint8_t>(0x5A + 31 * i);
                    }
                };
            } else {
                script.hangUp = true;
            }
            source->Server()->SetCommandScript(script);
            break;
        }
        case Happening::kDieRevive:
            source->Die();
            // Out for 8 s of real time: long enough for the session to find its server gone
            // (which takes real exchanges), well within the bound of a return at this scale.
            reviving = std::jthread([&source, data, due = Clock::now() + std::chrono::seconds(8)] {
                WaitUntil([&] { return Clock::now() >= due; }, std::chrono::minutes(1));
                source->Revive();
                std::lock_guard<std::mutex> lock(data->mutex);
                data->reviveAt = Clock::now();
                data->Line("the server answers again");
            });
            break;
        case Happening::kServerRemove:
            done = source->TakeAway(name);
            break;
    }
    // The case met its phase: before the document went aside, while it was aside, after it came
    // back; otherwise it is made again.
    bool missed = !done;
    {
        std::lock_guard<std::mutex> lock(data->mutex);
        const auto act = *data->actAt;
        const bool asideBefore = data->asideAt && *data->asideAt <= act;
        const bool backBefore = data->backAt && *data->backAt <= act;
        const bool answeredBefore = data->answerAt && *data->answerAt <= act;
        if (phase == Phase::kAsked) {
            missed = missed || asideBefore || answeredBefore;
        }
        if (phase == Phase::kAsideEarly || phase == Phase::kMidWait) {
            missed = missed || backBefore || answeredBefore || (InFolder() && !asideNow);
        }
        if (missed) {
            data->Line("the act missed its phase: the case is made again");
            if (std::getenv("ZELKOR_RESTART_VERBOSE") != nullptr) {
                std::fprintf(stderr, "missed:\n");
                for (const auto& line : data->lines) {
                    std::fprintf(stderr, "%s\n", line.c_str());
                }
            }
        }
    }

    // The restart ends (a stopped manager's load ends with it).
    const bool stoppedCase = happening == Happening::kStop;
    const bool ends = WaitUntil([&] { return answered(); }, stoppedCase ? milliseconds(20000) : bound);
    if (OnServer(happening) && happening != Happening::kDieRevive && happening != Happening::kServerRemove &&
        source->Server()) {
        source->Server()->ClearCommandScript();
        recorder.Line("the server replies again");
    }
    if (reviving.joinable()) {
        reviving.join();
    }
    if (missed) {
        if (happening == Happening::kFolderRemoval) {
            source->Revive();
        }
        return Outcome::kMissed;
    }
    const auto trace = [&] {
        return recorder.Report() + "files at the end:" + (InFolder() ? FilesOf(folder) : "") + "\nprinted:\n" +
               printed.Text();
    };
    if (stoppedCase) {
        // The manager went: its restart may have been answered once, its load ends with one final event.
        const std::size_t answers = [&] {
            std::lock_guard<std::mutex> lock(data->mutex);
            return data->codes.size();
        }();
        EXPECT_LE(answers, 1u);
        if (load != 0) {
            EXPECT_TRUE(ends) << "the load had no final event once its manager stopped\n" << trace();
        }
        if (InFolder()) {
            // Its document is back in its place, whatever phase the restart was in.
            const json there = json::parse(ReadText(place), nullptr, false);
            EXPECT_TRUE(IdIn(there, p) == deviceId)
                << "the document is not back in its place once the manager went\n"
                << trace();
            EXPECT_FALSE(fs::exists(asidePath)) << trace();
        }
        const auto breaches = [&] {
            std::lock_guard<std::mutex> lock(data->mutex);
            return data->breaches;
        }();
        EXPECT_EQ(breaches, std::vector<std::string>{}) << trace();
        return Outcome::kDone;
    }
    if (!ends) {
        ADD_FAILURE() << "the restart did not end within the bound of a return\n" << trace();
        return Outcome::kDone;
    }
    if (loading.joinable()) {
        loading.join();
    }

    // Things settle: the closing event, the final state, and a while for what may still follow.
    // A device that remains once its place went no longer has that place among its sources (its
    // monitor has looked).
    const auto placeLetGo = [&] {
        if (!Departs(happening) || !expect.remains || place.empty()) {
            return true;
        }
        const auto ids = device->GetConnectionIds();
        return std::find(ids.begin(), ids.end(), utilities::Utf8ToUtf16(place.string())) == ids.end();
    };
    const auto settled = [&] {
        const bool listed = Lists(source->Manager(), *device) && device->HasConnections() && placeLetGo();
        std::lock_guard<std::mutex> lock(data->mutex);
        const bool last = !data->presence.empty() &&
                          (data->presence.back().first == status::kDisconnected) != expect.listedAtEnd;
        return listed == expect.listedAtEnd && last;
    };
    // (Bounds for a device that never gets there: the rest of the case tells what it did.)
    WaitUntil(settled, std::chrono::seconds(6));
    // A while for what may still follow (an event that comes a moment after the closing one, a
    // monitor's next look): half a second, and a second of the case's scale.
    const auto quietFrom = Clock::now();
    WaitUntil([&] { return Clock::now() >= quietFrom + milliseconds(500) + Scaled(std::chrono::seconds(1)); },
              std::chrono::seconds(10));
    WaitUntil(settled, std::chrono::seconds(4));
    WaitUntil([&] { return IsFree(*device); }, std::chrono::seconds(4));

    // A document of another id that took the place is a device of its own, listed once the
    // restart has ended (and once its monitor has seen it), under its id. Things have settled
    // only once it is, and its list notice is out (its arrival and the device's loss of that place
    // are one change): until then the device's own requests may still meet it there.
    const bool otherListed = happening != Happening::kOtherSerial || WaitUntil([&] {
        const auto other = source->Find(otherId);
        return other && other != device && Lists(source->Manager(), *other);
    }, std::chrono::seconds(10));
    // The list as the last notice gave it.
    WaitUntil([&] {
        std::lock_guard<std::mutex> lock(data->mutex);
        return data->membersAtLastNotice == Recorder::Take(*data).members;
    }, std::chrono::seconds(5));
    // A get once things settled: a device listed answers.
    std::optional<int> lastGet;
    std::string lastGetMessage;
    if (expect.listedAtEnd && Lists(source->Manager(), *device)) {
        std::promise<std::pair<int, std::string>> got;
        auto future = got.get_future();
        device->GetProperty(property, [got = std::make_shared<std::promise<std::pair<int, std::string>>>(
                                           std::move(got))](std::shared_ptr<Response> response) mutable {
            got->set_value(response ? std::make_pair(static_cast<int>(response->code), response->message)
                                    : std::make_pair(-1, std::string()));
        });
        if (future.wait_for(std::chrono::seconds(20)) == std::future_status::ready) {
            std::tie(lastGet, lastGetMessage) = future.get();
        }
    }
    WaitUntil([&] {
        std::lock_guard<std::mutex> lock(data->mutex);
        return !data->getOnAnswer || !data->getCodes.empty();
    }, std::chrono::seconds(20));

    std::unique_lock<std::mutex> lock(data->mutex);
    const Recorder::Snapshot now = Recorder::Take(*data);
    std::ostringstream found;
    const auto fail = [&](const std::string& what) { found << "  - " << what << "\n"; };

    // I1 and I3 at each event, I6.
    for (const auto& breach : data->breaches) {
        fail(breach);
    }
    // I8: one answer, one final event, free.
    if (data->codes.size() != 1) {
        fail(std::to_string(data->codes.size()) + " answers");
    }
    if (!IsFree(*device)) {
        fail("the device is still held");
    }
    const int code = data->codes.empty() ? -1 : data->codes.front();
    const std::string message = data->messages.empty() ? "" : data->messages.front();
    const bool noReturn = message.find(kNoReturn) != std::string::npos;
    const bool notReached = message.find(kNotReached) != std::string::npos;
    const bool loadFailure = expect.loadMayFail && code != 200 && message.find("Firmware load failure") != std::string::npos;
    // I4, I5: the answer agrees with what the place held.
    const bool answerRight = [&] {
        switch (expect.answer) {
            case Answer::kSuccess:
                return code == 200;
            case Answer::kNoReturn:
                return code != 200 && noReturn;
            case Answer::kNotReached:
                return code != 200 && notReached;
            case Answer::kGone:
                return code != 200 && (noReturn || notReached);
            case Answer::kLoadFailure:
                return code != 200 && message.find("Firmware load failure") != std::string::npos;
            default:
                return true;
        }
    }();
    if (!answerRight && !loadFailure) {
        fail(std::string("answered ") + std::to_string(code) + " \"" + message + "\", expected " + Name(expect.answer));
    }
    // I2: one closing event, at the restart's end.
    if (data->resettings < 1) {
        fail("no \"resetting\"");
    }
    // Closed by "disconnected": a device whose other source was not taken in yet (a renamed
    // document, when the restart's request went out first) comes back as a new arrival.
    const bool closedGone =
        expect.eitherClosing && !data->presence.empty() && data->presence.front().first == status::kDisconnected;
    if (data->presence.empty()) {
        fail("no \"reconnected\" or \"disconnected\" closed the restart");
    } else {
        const auto [closing, closeAt] = data->presence.front();
        const bool back = code == 200 || expect.remains || expect.answer == Answer::kLoadFailure ||
                          (notReached && !expect.eitherClosing && expect.listedAtEnd);
        if (!expect.eitherClosing && !loadFailure && closing != (back ? status::kReconnected : status::kDisconnected)) {
            fail(std::string("closed by ") + (closing == status::kDisconnected ? "\"disconnected\"" : closing == status::kConnected ? "\"connected\"" : "\"reconnected\"") +
                 ", expected " + (back ? "\"reconnected\"" : "\"disconnected\""));
        }
        if (closing == status::kConnected) {
            fail("closed by \"connected\"");
        }
        if (!expect.ordinaryAfter && data->presence.size() != 1) {
            fail(std::to_string(data->presence.size()) + " presence events after \"resetting\"");
        }
        const auto answerAt = *data->answerAt;
        const auto slack = std::chrono::seconds(1) + Scaled(std::chrono::seconds(1));
        if (closeAt > answerAt + slack || answerAt > closeAt + slack) {
            fail("the closing event came " + std::to_string(Ms(closeAt - answerAt)) + " ms after the answer");
        }
        // (The document is seen aside by a watcher's look, which a busy machine may make late.)
        if (data->asideAt && !notReached && !loadFailure && closeAt < *data->asideAt + Wait() / 2) {
            fail("the closing event came " + std::to_string(Ms(closeAt - *data->asideAt)) +
                 " ms from when the document went aside, before the wait was over");
        }
    }
    // A success is a restart that went aside and waited (the watched document, unless the request
    // went through another source).
    if (code == 200 && !expect.otherSource) {
        if (!data->asideAt) {
            fail("\"success\" though the device never went aside");
        } else if (*data->answerAt < *data->asideAt + Wait() / 2) {
            fail("\"success\" " + std::to_string(Ms(*data->answerAt - *data->asideAt)) +
                 " ms from when the document went aside, before the wait was over");
        }
    }
    // I5: the end comes from what the place holds at the end of the wait, not from the bound of
    // a return: on an idle machine some milliseconds after the put-back, within a second. The
    // steps after the wait (the device set up again) take what the machine gives them, several
    // times a second on a machine busy with a sanitizer's build of many tests at once; half the
    // bound of a return still tells an end that waited for the bound.
    if (data->answerAt) {
        Clock::time_point base = *data->resetAt + Scaled(std::chrono::seconds(1));
        if (data->asideAt) {
            base = *data->asideAt + Wait();
        }
        if (expect.longBound && data->asideAt) {
            base = *data->asideAt + timing::Scaled(std::chrono::duration_cast<timing::Duration>(Device::kReturnBound));
        }
        if (data->reviveAt) {
            base = std::max(base, *data->reviveAt);
        }
        const auto deadline =
            base + std::max<timing::Duration>(std::chrono::seconds(1) + Wait(),
                                              timing::Scaled(std::chrono::duration_cast<timing::Duration>(
                                                  Device::kReturnBound)) / 2);
        if (*data->answerAt > deadline) {
            fail("the restart ended " + std::to_string(Ms(*data->answerAt - base)) + " ms after its wait");
        }
    }
    // I4: a get asked on the answer is taken.
    if (data->getOnAnswer) {
        const int got = data->getCodes.empty() ? -1 : data->getCodes.front();
        // A change made after the put-back is an ordinary one, which may come between the end and
        // the get: the get then answers as any request between a source's going and its monitor's
        // look does (421, with the reason of the source that went).
        const bool changedAfter = phase == Phase::kAfterPutBack || phase == Phase::kAfterAnswer;
        // (421 while its monitor has yet to look, 499 once the last source went.)
        const bool ordinaryFailure = changedAfter && (got == 421 || got == 499);
        const bool required200 = expect.readable && !expect.ordinaryAfter && !ordinaryFailure;
        if (got == 419 || (got == 499 && !ordinaryFailure) || got == -1 || (required200 && got != 200)) {
            fail("a get asked on the answer got " + std::to_string(got) + " " +
                 (data->getMessages.empty() ? "(no answer)" : data->getMessages.front()));
        }
    } else if (code == 200 || (expect.remains && !closedGone)) {
        fail("no get could be asked on the answer");
    }
    // The end state, and the list as its last notice gave it.
    if (now.watchedListed != expect.listedAtEnd || (expect.listedAtEnd && !now.watchedConnected)) {
        fail(std::string("at the end the device is ") + (now.watchedListed ? "listed" : "not listed") +
             (now.watchedListed && !now.watchedConnected ? " without a connection" : "") + ", expected " +
             (expect.listedAtEnd ? "listed" : "not listed"));
    }
    if (!data->presence.empty() && (data->presence.back().first == status::kDisconnected) == expect.listedAtEnd) {
        fail("the last presence event does not say where the device is");
    }
    if (data->membersAtLastNotice != now.members) {
        fail("the last list notice gave " + data->atLastNotice + ", the list is " + now.list);
    }
    if (lastGet && expect.readable && *lastGet != 200) {
        std::string firmware;
        if (const auto record = device->FirmwareRecord()) {
            firmware = " (the device's firmware: product " + std::to_string(record->productKind) + ", build type " +
                       std::to_string(record->buildType) + ", version " + std::to_string(record->major) + "." +
                       std::to_string(record->minor) + "." + std::to_string(record->build) + ")";
        }
        fail("a get once things settled got " + std::to_string(*lastGet) + " " + lastGetMessage + firmware);
    }
    if (!otherListed) {
        fail("the document of id " + otherId + " in the device's place is not listed as a device of its own");
    }
    lock.unlock();
    if (happening == Happening::kEdit || happening == Happening::kLink) {
        if (source->Document(name).value("note", "") != "edited") {
            fail("the edit is not in the document");
        }
    }
    if (!found.str().empty()) {
        ADD_FAILURE() << "broke:\n" << found.str() << trace();
    } else if (std::getenv("ZELKOR_RESTART_VERBOSE") != nullptr) {
        std::fprintf(stderr, "%s\n", trace().c_str());  // (the standard output is captured)
    }
    return Outcome::kDone;
}

TEST_P(RestartPresenceTest, WhatAProgramSeesOfARestartingDevice) {
    static const Rounds rounds;
    std::mt19937 draw(rounds.seed);
    const Happening all[] = {Happening::kNothing,     Happening::kRename,       Happening::kCopy,
                             Happening::kOtherProduct, Happening::kOtherSerial, Happening::kUnreadable,
                             Happening::kRemoval,     Happening::kFolderRemoval, Happening::kLink,
                             Happening::kEdit,        Happening::kSet,          Happening::kSecondRestart,
                             Happening::kStop,        Happening::kStall,        Happening::kGarbage,
                             Happening::kHangUp,      Happening::kDieRevive,    Happening::kServerRemove};
    const bool any = std::any_of(std::begin(all), std::end(all), [&](Happening h) {
        return PartOf(h) == part() && !PhasesOf(product(), layout(), h).empty();
    });
    if (!any) {
        GTEST_SKIP() << "nothing of this part happens to a device of this layout";
    }
    for (int round = 0; round < rounds.count; ++round) {
        for (const Happening happening : all) {
            if (PartOf(happening) != part()) {
                continue;
            }
            for (const Phase phase : PhasesOf(product(), layout(), happening)) {
                const double fraction =
                    round == 0 ? 0.5 : std::uniform_real_distribution<double>(0.0, 1.0)(draw);
                const std::string title = std::string(product().name) + " (" + kLayoutNames[std::get<1>(GetParam())] +
                                          "): " + Name(happening) + ", " + Name(phase);
                if (!rounds.only.empty() && title.find(rounds.only) == std::string::npos) {
                    continue;
                }
                SCOPED_TRACE(title + " at " + std::to_string(fraction) + " of the phase" +
                             (rounds.count > 1 ? ", seed " + std::to_string(rounds.seed) : ""));
                Outcome outcome = Outcome::kMissed;
                for (int attempt = 0; attempt < 5 && outcome == Outcome::kMissed; ++attempt) {
                    outcome = RunCase(happening, phase, attempt == 0 ? fraction : fraction / (attempt + 1));
                }
                if (outcome == Outcome::kMissed) {
                    ADD_FAILURE() << "the case's moment was missed five times";
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryProductAndLayout, RestartPresenceTest,
                         testing::Combine(testing::Range(0, static_cast<int>(std::size(kProducts))),
                                          testing::Range(0, static_cast<int>(std::size(kLayoutNames))),
                                          testing::Range(0, static_cast<int>(std::size(kPartNames)))),
                         [](const testing::TestParamInfo<std::tuple<int, int, int>>& info) {
                             std::string name = kProducts[std::get<0>(info.param)].name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name + "_" + kLayoutNames[std::get<1>(info.param)] + "_" +
                                    kPartNames[std::get<2>(info.param)];
                         });

}  // namespace restart_presence_test
}  // namespace
}  // namespace zelkor::test::operations
