// A device that a mock server serves is set up from a few requests to its server: its selection,
// its firmware version, and the commands that version has. A table of cases: the served products
// (kbr7, kbr8, kbr5, rk47, a QMX hub, side by side in one session) x what the server does wrong
// (spoiled replies: garbage, a hang-up, a short reply; no reply at all; a server that stands still,
// as a stopped process does; death and revival) x the moment it does it (devices that arrive; devices
// at rest whose server went away, as it comes back; a restart's return; a firmware load's return).
//
// Whatever the fault, once the server answers well again:
//   - every served device is listed again, as the object it was, within the bound of a look again,
//     answers a get, and reports the firmware its document holds with every command it had;
//   - nothing said the device was there while it could not answer: at each "connected" and
//     "reconnected", at a restart's "success" and at a load's "complete", the device is listed
//     with a source and reports its firmware and commands, and a get asked on the answer is taken;
//     a "disconnected" finds it out of the list;
//   - the restart or load ends "success" or "complete" (its device is back, its fault over within
//     the bound of its set-up), and the record that the server lists but refuses to select is said
//     once ("unable to initialize device"), whatever the fault.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/MockSession.h"
#include "Utilities/Text.h"
#include "operations/Sources.h"
#include "support/AudioSim.h"
#include "support/StdoutCapture.h"

namespace zelkor::test::operations {
namespace {
namespace served_set_up_test {

using device::command::Response;
using nlohmann::json;
using Clock = timing::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace status = device::connection;

// The scale the cases run at: a restart's 5 s away take 1 s.
constexpr double kScale = 0.2;

const RestartingProduct kKbr8{"kbr8", 2, "room", 1, 2, 0, true};
constexpr const char* kKbr8Id = "MK105K07A123460";
// A kbr7 that the server serves only from the arrival of the case on: a new device.
constexpr const char* kLateId = "MK106K07A123461";
// A record the server lists and refuses to select.
const Guid kUnselectable{0xC0000099, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};

// The session's documents by name: the bundled kbr5, kbr7 (at 1.2.0, which restarts), rk47 and
// QMX hub, and a kbr8 at 1.2.0.
std::map<std::string, std::string> Documents() {
    auto documents = BundledDocuments({"kbr5", "kbr7", "rk47", "qmx-hub"});
    documents["kbr8"] = SeedWithId(kKbr8, kKbr8Id);
    return documents;
}

enum class Moment { kArrival, kOutage, kRestartReturn, kLoadReturn };
const char* Name(Moment moment) {
    switch (moment) {
        case Moment::kArrival:
            return "arrival";
        case Moment::kOutage:
            return "outage";
        case Moment::kRestartReturn:
            return "restart";
        default:
            return "load";
    }
}

struct Cell {
    Moment moment;
    ServerFault fault;
    const char* product;  // the device that restarts or loads; "" for the other moments
};

std::string CellName(const testing::TestParamInfo<Cell>& info) {
    std::string product = info.param.product;
    product.erase(std::remove(product.begin(), product.end(), '-'), product.end());
    return std::string(Name(info.param.moment)) + "_" + Name(info.param.fault) + (product.empty() ? "" : "_" + product);
}

double Ms(timing::Duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

// One served device of the case, with what it had once it was set up at the start.
struct Served {
    std::string name;
    std::string id;
    std::shared_ptr<Device> device;
    std::string property;  // a readable property, which a get asks for
    std::size_t commands = 0;
    std::string version;
};

// What the case saw, with its time, and every breach of what must hold at an event.
class Watch {
  public:
    Watch(Source& source, std::vector<Served> served) : source_(source), served_(std::move(served)) {
        for (const auto& entry : served_) {
            auto& events = entry.device->ConnectionEvents();
            tokens_.push_back(std::make_unique<utilities::event::Subscription>(
                events, events.Subscribe([this, entry](void*, const auto& args) {
                    if (args.payload.deviceId == utilities::Utf8ToUtf16(entry.id)) {
                        OnPresence(entry, args.payload.status);
                    }
                })));
        }
    }
    ~Watch() { tokens_.clear(); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    const std::vector<Served>& served() const { return served_; }
    const Served& Of(const std::string& name) const {
        return *std::find_if(served_.begin(), served_.end(), [&](const Served& s) { return s.name == name; });
    }
    // What is wrong with what a program sees of the device now, as one that is there: listed with
    // a source (as the list is now, without waiting for a change under way), reporting the firmware
    // its document holds and every command it had at that firmware. Empty when nothing is.
    std::string NotWhole(const Served& entry) const {
        const auto listed = source_.Manager().ListedNow();
        if (std::find(listed.begin(), listed.end(), entry.device) == listed.end()) {
            return "not listed";
        }
        if (!entry.device->HasConnections()) {
            return "listed without a source";
        }
        const json state = source_.Document(entry.name).value("state", json::object());
        const std::string version = state.is_object() ? state.value("firmwareVersion", "0.0.0") : "?";
        const std::string reported = entry.device->FirmwareVersionText();
        if (reported != version) {
            return "reports firmware " + reported + ", its document holds " + version;
        }
        const std::size_t commands = entry.device->GetPropertyList().size();
        if (version == entry.version ? commands != entry.commands : !entry.device->HasCommand(entry.property)) {
            return "has " + std::to_string(commands) + " commands, had " + std::to_string(entry.commands);
        }
        return {};
    }

    void Line(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        LineLocked(text);
    }
    void Breach(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        LineLocked("BREACH " + text);
        breaches_.push_back(text);
    }
    std::vector<std::string> Breaches() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return breaches_;
    }
    // The last presence event of the device, if it had one.
    std::optional<std::int32_t> LastPresence(const std::string& name) const {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = last_.find(name);
        return found == last_.end() ? std::nullopt : std::optional<std::int32_t>(found->second);
    }
    std::string Report() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string text = "timeline:\n";
        for (const auto& line : lines_) {
            text += line + "\n";
        }
        return text;
    }

    // The end of a restart or a load (its answer, its final event): a "success" must find its device
    // whole.
    void OnEnd(const Served& entry, bool success, const std::string& text) {
        const std::string wrong = success ? NotWhole(entry) : "";
        Line(entry.name + " answered " + (success ? "success" : "failure") + " \"" + text + "\"" +
             (wrong.empty() ? "" : " (" + wrong + ")"));
        if (!wrong.empty()) {
            Breach(entry.name + ": \"success\" while the device " + wrong);
        }
    }

  private:
    void OnPresence(const Served& entry, std::int32_t value) {
        if (value == status::kResetting) {
            Line(entry.name + " resetting");
            return;
        }
        const std::string wrong = NotWhole(entry);
        Line(entry.name + " " + PresenceName(value) + (wrong.empty() ? "" : " (" + wrong + ")"));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            last_[entry.name] = value;
        }
        if (value == status::kDisconnected) {
            const auto listed = source_.Manager().ListedNow();
            if (std::find(listed.begin(), listed.end(), entry.device) != listed.end()) {
                Breach(entry.name + " is listed as it is announced \"disconnected\"");
            }
        } else if (!wrong.empty()) {
            Breach(entry.name + " announced \"" + PresenceName(value) + "\" while it " + wrong);
        }
    }

    void LineLocked(const std::string& text) {
        std::ostringstream out;
        out.setf(std::ios::fixed);
        out.precision(1);
        out << "  " << Ms(Clock::now() - start_) << " ms  " << text;
        lines_.push_back(out.str());
    }

    Source& source_;
    const std::vector<Served> served_;
    const Clock::time_point start_ = Clock::now();
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::string> breaches_;
    std::map<std::string, std::int32_t> last_;
    std::vector<std::unique_ptr<utilities::event::Subscription>> tokens_;
};

// The get of the property, once answered (a code of -1 when it was not answered within `bound`).
std::pair<int, std::string> Get(Device& device, const std::string& property, milliseconds bound) {
    auto answer = std::make_shared<std::promise<std::pair<int, std::string>>>();
    auto future = answer->get_future();
    device.GetProperty(property, [answer](std::shared_ptr<Response> response) {
        answer->set_value(response ? std::make_pair(static_cast<int>(response->code), response->message)
                                   : std::make_pair(-1, std::string("(no response)")));
    });
    if (future.wait_for(bound) != std::future_status::ready) {
        return {-1, "(not answered)"};
    }
    return future.get();
}

// A session serving the documents, its devices set up whole at the start, and what each had then;
// a restart or load of one of them and its answer; the wait for every device back.
class ServedSessionTest : public AudioSimTest {
  protected:
    void TearDown() override {
        Close();
        AudioSimTest::TearDown();
    }

    // The session, with a record its server lists and will not select, said once it is listed.
    void Open() {
        printedFrom_ = printed_.Text().size();
        source_ = MakeServerSource(Documents());
        server().AddListedOnly(utilities::socket_library::MockDeviceRecord::Make(kUnselectable, 0, "kbr7", "release", 0, 0));
        std::vector<std::string> ids;
        for (const auto& [name, text] : Documents()) {
            ids.push_back(IdOf(text));
        }
        ASSERT_TRUE(source_->WaitForListed(ids)) << printed_.Text();
        ASSERT_TRUE(WaitedFor("the record the server will not select was said", [&] { return Unselectable() > 0; }));
        std::vector<Served> served;
        for (const auto& [name, text] : Documents()) {
            Served entry{name, IdOf(text), source_->Find(IdOf(text)), "", 0, ""};
            ASSERT_TRUE(entry.device) << name;
            const auto list = entry.device->GetPropertyList();
            for (const char* candidate : {"speaker_bass_level", "camera_brightness", "microphone_mute", "firmware_version"}) {
                if (entry.property.empty() &&
                    std::any_of(list.begin(), list.end(), [&](const auto& d) { return d.name == candidate && d.readable; })) {
                    entry.property = candidate;
                }
            }
            entry.commands = list.size();
            entry.version = entry.device->FirmwareVersionText();
            ASSERT_FALSE(entry.property.empty()) << name;
            ASSERT_EQ(entry.version, json::parse(text)["state"].value("firmwareVersion", "0.0.0")) << name;
            served.push_back(std::move(entry));
        }
        watch_ = std::make_unique<Watch>(*source_, std::move(served));
    }

    // Runs a case (`missed`: its restart or load ended before its device went away for it, a
    // request of it having timed out on a busy machine at the case's scale, so that its moment
    // never came) until it meets its moment, three times at most.
    void MadeUntilItMeetsItsMoment(const std::function<void(bool& missed)>& runCase) {
        for (int attempt = 1; attempt <= 3; ++attempt) {
            bool missed = false;
            runCase(missed);
            if (HasFatalFailure() || !missed) {
                return;
            }
            Close();
        }
        ADD_FAILURE() << "the restart or load ended before its device went away for it, three times";
    }

    // The session goes, with what its case started.
    void Close() {
        if (loading_.joinable()) {
            loading_.join();
        }
        loadToken_.reset();
        watch_.reset();
        source_.reset();
        std::lock_guard<std::mutex> lock(answerMutex_);
        answer_.reset();
    }

    MockServer& server() { return *source_->Server(); }
    Watch& watch() { return *watch_; }

    // The restart (a kbr7 as set('devadmin_reset', 1) asks it, a kbr8 as powerCycle() does) or the
    // firmware load that restarts the device (a kbr5, an rk47); its answer is checked by the watch.
    void StartOperation(const std::string& product, bool restart) {
        const Served& entry = watch().Of(product);
        const auto device = entry.device;
        Watch& seen = watch();
        const auto answer = [this, &entry, &seen](bool success, const std::string& text) {
            seen.OnEnd(entry, success, text);
            std::lock_guard<std::mutex> lock(answerMutex_);
            answer_ = std::make_pair(success, text);
        };
        if (restart) {
            const auto callback = [answer, device, &entry, &seen](std::shared_ptr<Response> response) {
                const bool success = response && response->code == 200;
                answer(success, response ? response->message : "(no response)");
                if (success) {
                    // A get asked on the answer is taken.
                    device->GetProperty(entry.property, [&seen, &entry](std::shared_ptr<Response> got) {
                        const int code = got ? got->code : -1;
                        seen.Line(entry.name + " get on the answer: " + std::to_string(code));
                        if (code != 200) {
                            seen.Breach(entry.name + ": a get asked on \"success\" got " + std::to_string(code) + " " +
                                        (got ? got->message : ""));
                        }
                    });
                }
            };
            if (product == "kbr8") {
                device->SetProperty("devadmin_reset", "hard", callback);
            } else {
                device->SetPropertyValue("devadmin_reset", 1, callback);
            }
            return;
        }
        const std::uint64_t load = device->BeginFirmwareUpdate();
        ASSERT_NE(load, 0u);
        auto& events = device->LoadEvents();
        loadToken_ = std::make_unique<utilities::event::Subscription>(
            events, events.Subscribe([answer, load](void*, const auto& args) {
                if (args.payload.operation == load && IsFinalLoad(args.payload)) {
                    answer(args.payload.phase == "complete", args.payload.phase + ": " + args.payload.message);
                }
            }));
        const SharedBytes image = RestartingLoadImage(product == "rk47" ? RestartingProduct{"rk47", 3, "rk47", 9, 1, 78, false}
                                                                        : RestartingProduct{"kbr5", 0, "kbr5", 1, 4, 67187, false});
        loading_ = std::jthread([device, load, image] { device->RunFirmwareUpdate(load, image, true, true, true); });
    }

    // The answer of the restart or load once it came: whether it said "success" ("complete"), and
    // its text.
    std::optional<std::pair<bool, std::string>> Answer() {
        std::lock_guard<std::mutex> lock(answerMutex_);
        return answer_;
    }
    bool WaitForAnswer() {
        const bool ended = WaitUntil([&] { return Answer().has_value(); }, seconds(60));
        if (loading_.joinable()) {
            loading_.join();
        }
        return ended;
    }

    // Waits, within the bound of a look again (its next look comes after a pause of at most 8 s,
    // then a rescan and its set-up), until every served device (with `late`, a device new to the
    // session that is set up as the kbr7 it copies) is listed again, as the object it was,
    // whole, and answers a get. What is still wrong when the bound is over.
    std::string WaitForEveryDevice(const std::string& late = "") {
        std::map<std::string, std::string> wrong;
        const auto bound = timing::Scaled(seconds(12)) + seconds(5);
        WaitUntil(
            [&] {
                wrong.clear();
                auto expected = watch().served();
                if (!late.empty()) {
                    Served copy = watch().Of("kbr7");
                    copy.name = "late";
                    copy.id = late;
                    copy.device = source_->Find(late);
                    if (copy.device) {
                        expected.push_back(copy);
                    } else {
                        wrong["late"] = "not listed";
                    }
                }
                for (const auto& entry : expected) {
                    if (const auto found = source_->Find(entry.id); found != entry.device) {
                        wrong[entry.name] = found ? "another device object is listed under its id" : "not listed";
                    } else if (std::string whole = watch().NotWhole(entry); !whole.empty()) {
                        wrong[entry.name] = whole;
                    } else if (const auto [code, message] = Get(*entry.device, entry.property, seconds(5)); code != 200) {
                        wrong[entry.name] = "a get of " + entry.property + " got " + std::to_string(code) + " " + message;
                    }
                }
                return wrong.empty();
            },
            std::chrono::duration_cast<milliseconds>(bound));
        std::string report;
        for (const auto& [name, what] : wrong) {
            report += "  - " + name + ": " + what + "\n";
        }
        return report;
    }

    // What a program may see once things settled: what was announced last says where each device
    // is, every device is free, and no event found a device otherwise than it said.
    void CheckSettled() {
        for (const auto& entry : watch().served()) {
            // (A device listed again is announced a moment after it is listed.)
            EXPECT_TRUE(WaitUntil([&] { return watch().LastPresence(entry.name) != status::kDisconnected; }, seconds(5)))
                << entry.name << ": its last presence event is \"disconnected\"\n" << watch().Report();
            EXPECT_TRUE(WaitUntil([&] { return IsFree(*entry.device); }, seconds(10))) << entry.name << " is still held";
        }
        EXPECT_EQ(watch().Breaches(), std::vector<std::string>{}) << watch().Report() << "printed:\n" << printed_.Text();
    }

    // How many times the record the server will not select was said since the session opened.
    std::size_t Unselectable() const {
        const std::string text = printed_.Text().substr(printedFrom_);
        std::size_t said = 0;
        for (std::size_t at = text.find("unable to initialize device"); at != std::string::npos;
             at = text.find("unable to initialize device", at + 1)) {
            ++said;
        }
        return said;
    }

    const timing::ScopedScale scale_{kScale};
    const StdoutCapture printed_;
    std::size_t printedFrom_ = 0;
    std::unique_ptr<Source> source_;
    std::unique_ptr<Watch> watch_;
    std::mutex answerMutex_;
    std::optional<std::pair<bool, std::string>> answer_;
    std::jthread loading_;
    std::unique_ptr<utilities::event::Subscription> loadToken_;
};

void After(Clock::time_point at) {
    WaitUntil([at] { return Clock::now() >= at; }, seconds(60));
}

class ServedSetUpTest : public ServedSessionTest, public testing::WithParamInterface<Cell> {
  protected:
    // One case; `missed`: see MadeUntilItMeetsItsMoment.
    void RunCase(const Cell& cell, bool& missed);
};

TEST_P(ServedSetUpTest, EveryServedDeviceIsSetUpWholeOnceItsServerAnswersWell) {
    MadeUntilItMeetsItsMoment([this](bool& missed) { RunCase(GetParam(), missed); });
}

void ServedSetUpTest::RunCase(const Cell& cell, bool& missed) {
    ASSERT_NO_FATAL_FAILURE(Open());
    MockServer& server = this->server();
    Watch& watch = this->watch();
    // The server spoils its replies (stands still, is dead) for about as long as a user watched it
    // do so.
    const timing::Duration faultTime = timing::Scaled(seconds(4));
    if (cell.moment == Moment::kRestartReturn || cell.moment == Moment::kLoadReturn) {
        ASSERT_NO_FATAL_FAILURE(StartOperation(cell.product, cell.moment == Moment::kRestartReturn));
    }

    // The moment, the fault, and the server answering well again.
    Clock::time_point wellAgain;
    switch (cell.moment) {
        case Moment::kArrival: {
            // The devices leave the session; they come back with a device new to the session, and
            // the fault begins as their set-ups run side by side: as the first reads its firmware,
            // the others are somewhere between their id and their firmware.
            for (const auto& entry : watch.served()) {
                ASSERT_TRUE(source_->TakeAway(entry.name));
            }
            ASSERT_TRUE(WaitedFor("the devices left the list", [&] { return source_->Manager().ListedNow().empty(); }));
            watch.Line("the devices left the session");
            const std::size_t commands = server.Commands().size();
            json late = json::parse(Documents().at("kbr7"));
            late["serialNumber"] = kLateId;
            source_->Add("late", late.dump());
            for (const auto& entry : watch.served()) {
                source_->PutBack(entry.name);
            }
            ASSERT_TRUE(WaitUntil([&] {
                const auto all = server.Commands();
                return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(std::min(commands, all.size())), all.end(),
                                   [](const auto& command) { return command.name == "state\\firmwareVersion"; });
            }, seconds(20)));
            BeginFault(server, cell.fault);
            watch.Line(std::string("fault ") + Name(cell.fault));
            After(Clock::now() + faultTime);
            break;
        }
        case Moment::kOutage: {
            // The server dies while its devices are at rest; they leave the list. It comes back
            // with its fault: spoiling its replies from the start, or standing still (answering
            // nothing) as the first device comes back and asks its first request.
            server.Die();
            watch.Line("the server died");
            ASSERT_TRUE(WaitedFor("the devices left the list", [&] { return source_->Manager().ListedNow().empty(); }));
            const bool atOnce = cell.fault != ServerFault::kStall && cell.fault != ServerFault::kFreeze;
            if (atOnce && cell.fault != ServerFault::kDeath) {
                BeginFault(server, cell.fault);
            }
            const std::size_t commands = server.Commands().size();
            ASSERT_TRUE(server.Revive());
            watch.Line("the server answers again");
            if (!atOnce) {
                ASSERT_TRUE(WaitUntil([&] { return server.Commands().size() > commands; }, seconds(20)));
                BeginFault(server, cell.fault);
            }
            watch.Line(std::string("fault ") + Name(cell.fault));
            After(Clock::now() + (cell.fault == ServerFault::kDeath ? timing::Duration{} : faultTime));
            break;
        }
        default: {
            // The device is away for its restart (out of the session). A server that spoils its
            // replies begins to 3.5 s after the device left; one that answers nothing (or dies)
            // as the device is served again, in the middle of its return. Either lasts until a
            // while after the device is served again.
            const bool spoils = cell.fault == ServerFault::kGarbage || cell.fault == ServerFault::kHangUp ||
                                cell.fault == ServerFault::kShort;
            // One that answers nothing begins the moment its device is served again, before the
            // device's set-up can have asked it anything (asked for before the device leaves, so
            // that no return comes first).
            const auto begun = std::make_shared<std::promise<void>>();
            auto faultBegun = begun->get_future();
            if (!spoils) {
                source_->WhenServedAgain([&server, begun, fault = cell.fault] {
                    BeginFault(server, fault);
                    begun->set_value();
                });
            }
            ASSERT_TRUE(WaitUntil([&] { return source_->Restarting(cell.product) || Answer(); }, seconds(60)))
                << watch.Report();
            if (!source_->Restarting(cell.product)) {
                missed = true;
                std::fprintf(stderr, "the %s of the %s ended before its device went away: made again\n%s",
                             Name(cell.moment), cell.product, watch.Report().c_str());
                return;
            }
            const auto leftAt = Clock::now();
            watch.Line(std::string(cell.product) + " is out of its session for its restart");
            if (spoils) {
                After(leftAt + timing::Scaled(milliseconds(3500)));
                BeginFault(server, cell.fault);
                watch.Line(std::string("fault ") + Name(cell.fault));
            }
            const auto faultAt = Clock::now();
            ASSERT_TRUE(WaitUntil([&] { return !source_->Restarting(cell.product); }, seconds(60))) << watch.Report();
            watch.Line(std::string(cell.product) + " is served again");
            if (!spoils) {
                ASSERT_EQ(faultBegun.wait_for(seconds(20)), std::future_status::ready);
                watch.Line(std::string("fault ") + Name(cell.fault));
            }
            After(std::max(Clock::now() + timing::Scaled(seconds(2)), faultAt + faultTime));
            break;
        }
    }
    if (cell.fault != ServerFault::kDeath || cell.moment != Moment::kOutage) {
        EndFault(server, cell.fault);
    }
    wellAgain = Clock::now();
    watch.Line("the server answers well again");

    const std::string wrong = WaitForEveryDevice(cell.moment == Moment::kArrival ? kLateId : "");
    EXPECT_EQ(wrong, "") << "not back " << Ms(Clock::now() - wellAgain) << " ms after the server answered well again\n"
                         << watch.Report() << "printed:\n" << printed_.Text();
    // The restart or load ended, with its device back.
    if (cell.moment == Moment::kRestartReturn || cell.moment == Moment::kLoadReturn) {
        ASSERT_TRUE(WaitForAnswer()) << "the " << Name(cell.moment) << " did not end\n" << watch.Report();
        EXPECT_TRUE(Answer()->first) << "the " << Name(cell.moment) << " of the " << cell.product << " failed\n"
                                     << watch.Report();
    }
    CheckSettled();
    // The record the server will not select is said once each time it is listed anew: at the start,
    // and after the outage that the session lost its devices in (the server's death, or a fault
    // that lasts three rescans of the session, which an answer that never comes may take).
    const bool losesAll = cell.fault == ServerFault::kStall || cell.fault == ServerFault::kFreeze ||
                          cell.fault == ServerFault::kDeath;
    const std::size_t least = cell.moment == Moment::kOutage ? 2 : 1;
    EXPECT_TRUE(WaitUntil([&] { return Unselectable() >= least; }, seconds(5))) << printed_.Text();
    EXPECT_LE(Unselectable(), 1u + (cell.moment == Moment::kOutage ? 1u : 0u) + (losesAll ? 1u : 0u)) << printed_.Text();
}

// A restart or load whose device is back while its server goes on spoiling its replies past the
// bound of its set-up ends with a failure that says why, and the device leaves the list with a
// "disconnected" (it is not there while it cannot answer); once the server answers well again it
// is listed again, as the object it was, announced "connected", and whole.
class ServedSetUpBoundTest : public ServedSessionTest, public testing::WithParamInterface<const char*> {
  protected:
    // One case; `missed`: see MadeUntilItMeetsItsMoment.
    void RunCase(const std::string& product, bool& missed);
};

TEST_P(ServedSetUpBoundTest, ARestartOrLoadWhoseDeviceCannotBeSetUpEndsWithAFailureThatSaysWhy) {
    MadeUntilItMeetsItsMoment([this](bool& missed) { RunCase(GetParam(), missed); });
}

void ServedSetUpBoundTest::RunCase(const std::string& product, bool& missed) {
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_NO_FATAL_FAILURE(StartOperation(product, product == "kbr7"));
    ASSERT_TRUE(WaitUntil([&] { return source_->Restarting(product) || Answer(); }, seconds(60))) << watch().Report();
    if (!source_->Restarting(product)) {
        missed = true;
        return;
    }
    BeginFault(server(), ServerFault::kGarbage);
    watch().Line("fault garbage");
    ASSERT_TRUE(WaitForAnswer()) << watch().Report();
    const auto [success, text] = *Answer();
    EXPECT_FALSE(success) << text << "\n" << watch().Report();
    EXPECT_NE(text.find("The device came back from its reset but could not be set up: its firmware version could not "
                        "be read: The mock server's reply to request 4 (\"state\\firmwareVersion\") could not be used"),
              std::string::npos)
        << text;
    const Served& entry = watch().Of(product);
    EXPECT_EQ(watch().LastPresence(product), std::optional<std::int32_t>(status::kDisconnected)) << watch().Report();
    EXPECT_FALSE(Lists(source_->Manager(), *entry.device)) << watch().Report();
    EndFault(server(), ServerFault::kGarbage);
    watch().Line("the server answers well again");
    EXPECT_EQ(WaitForEveryDevice(), "") << watch().Report() << "printed:\n" << printed_.Text();
    EXPECT_EQ(watch().LastPresence(product), std::optional<std::int32_t>(status::kConnected)) << watch().Report();
    CheckSettled();
}

INSTANTIATE_TEST_SUITE_P(Products, ServedSetUpBoundTest, testing::Values("kbr7", "rk47"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "kbr7" ? "restart_kbr7" : "load_rk47";
                         });

// A server that answers, with a document that cannot give what the set-up reads (a hub's serial
// number that is no text, a firmware version that is no version), leaves nothing unanswered: its
// devices are listed as the same documents in a watched folder are (the hub under its record's
// name, the bar with the firmware it could not tell), not looked at again as if its replies had
// been lost.
TEST(ServedSetUpAnsweredTest, DocumentsThatCannotGiveWhatTheSetUpReadsAreListedAsInAFolder) {
    const timing::ScopedScale scale{kScale};
    const StdoutCapture printed;
    json hub = json::parse(Documents().at("qmx-hub"));
    hub["serialNumber"] = 12345;
    json bar = json::parse(Documents().at("kbr5"));
    bar["state"]["firmwareVersion"] = "one.two";
    const auto source = MakeServerSource({{"hub", hub.dump()}, {"bar", bar.dump()}});
    EXPECT_TRUE(WaitedFor("both devices listed", [&] { return source->Manager().GetDevices().size() == 2; }))
        << printed.Text();
    EXPECT_TRUE(source->Find("MK101K07A123456")) << printed.Text();
}

// Every fault meets arrivals and a server coming back from an outage, with every product; the
// returns of restarts and loads meet each fault twice, spread over the products.
const Cell kCells[] = {
    {Moment::kArrival, ServerFault::kGarbage, ""},
    {Moment::kArrival, ServerFault::kHangUp, ""},
    {Moment::kArrival, ServerFault::kShort, ""},
    {Moment::kArrival, ServerFault::kStall, ""},
    {Moment::kArrival, ServerFault::kFreeze, ""},
    {Moment::kArrival, ServerFault::kDeath, ""},
    {Moment::kOutage, ServerFault::kGarbage, ""},
    {Moment::kOutage, ServerFault::kHangUp, ""},
    {Moment::kOutage, ServerFault::kShort, ""},
    {Moment::kOutage, ServerFault::kStall, ""},
    {Moment::kOutage, ServerFault::kFreeze, ""},
    {Moment::kOutage, ServerFault::kDeath, ""},
    {Moment::kRestartReturn, ServerFault::kGarbage, "kbr7"},
    {Moment::kRestartReturn, ServerFault::kStall, "kbr7"},
    {Moment::kRestartReturn, ServerFault::kFreeze, "kbr7"},
    {Moment::kRestartReturn, ServerFault::kHangUp, "kbr8"},
    {Moment::kRestartReturn, ServerFault::kShort, "kbr8"},
    {Moment::kRestartReturn, ServerFault::kDeath, "kbr8"},
    {Moment::kLoadReturn, ServerFault::kGarbage, "kbr5"},
    {Moment::kLoadReturn, ServerFault::kHangUp, "kbr5"},
    {Moment::kLoadReturn, ServerFault::kFreeze, "kbr5"},
    {Moment::kLoadReturn, ServerFault::kShort, "rk47"},
    {Moment::kLoadReturn, ServerFault::kStall, "rk47"},
    {Moment::kLoadReturn, ServerFault::kDeath, "rk47"},
};

INSTANTIATE_TEST_SUITE_P(Cells, ServedSetUpTest, testing::ValuesIn(kCells), CellName);

}  // namespace served_set_up_test
}  // namespace
}  // namespace zelkor::test::operations
