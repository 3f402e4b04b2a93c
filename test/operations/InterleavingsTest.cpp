// Seeded random interleavings of every long operation of a device and of what makes devices go:
// firmware loads (taken, empty and cut images, with and without the restart at their end),
// cancels, restarts, configuration resets, calibrations, test tones, file writes, documents
// taken away and put back, and the source itself going (for a while, or for good), on a watched
// folder and on a mock server session, and another writer of a watched folder holding its writers'
// lock for a while. Each round checks that every operation ended exactly once (one final event and
// nothing after it, one answer), that every success happened (a restart that was answered
// "success" restarted the device; a camera's completed load left its version; a written
// registration is in the document), that every device ends free, and that what each device
// announced of its presence agrees with the list: never "disconnected" twice in a row, and in the
// end announced gone (the list without it announced after) exactly when it is no longer listed.
//
// ZELKOR_INTERLEAVING_ROUNDS sets the rounds per source (a few by default),
// ZELKOR_INTERLEAVING_ACTIONS the actions of a round (16) and ZELKOR_INTERLEAVING_SEED the seed of
// the first round; a failure names its round's seed and the actions it took
// (ZELKOR_INTERLEAVING_VERBOSE=1 prints them for every round, with what each request got).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "firmware/FirmwareTestSupport.h"
#include "operations/Sources.h"
#include "support/AudioSim.h"
#include "support/WritersLock.h"

namespace zelkor::test::operations {
namespace {
namespace interleavings_test {

using device::command::Response;

constexpr const char* kNoReturn = "The device did not return after its reset.";
constexpr const char* kNotReached =
    "The device was not restarted: its restart request did not reach it.";

int EnvironmentNumber(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

// The answers one request got through its callback.
class Answers : public std::enable_shared_from_this<Answers> {
  public:
    // It keeps the record alive: an answer may come after the round gave up on it.
    Device::ResponseCallback Callback() {
        return [self = shared_from_this()](std::shared_ptr<Response> response) {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->codes_.push_back(response ? response->code : -1);
            self->messages_.push_back(response ? response->message : std::string());
        };
    }
    std::vector<int> Codes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return codes_;
    }
    std::vector<std::string> Messages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<int> codes_;
    std::vector<std::string> messages_;
};

// One request of a round.
struct Asked {
    enum class Kind { kLoad, kRestart, kReset, kCalibration, kTone, kWrite };
    Kind kind = Kind::kLoad;
    std::string device;
    std::string what;
    std::uint64_t operation = 0;  // a load taken, a calibration, a tone
    std::shared_ptr<Answers> answers = std::make_shared<Answers>();
    std::shared_ptr<std::atomic<bool>> returned = std::make_shared<std::atomic<bool>>(true);
    std::string version;       // a camera image's
    bool reset = true;         // a load's restart when done
    std::string registration;  // a write's device id
};

class Round {
  public:
    Round(Source& source, std::uint32_t seed, const std::map<std::string, std::string>& documents)
        : source_(source), random_(seed), changes_(source.Manager()) {
        for (const auto& [name, document] : documents) {
            names_.push_back(name);
            ids_[name] = IdOf(document);
        }
    }

    ~Round() {
        for (auto& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

    std::string Log() const {
        std::ostringstream out;
        for (const auto& line : log_) {
            out << "  " << line << "\n";
        }
        return out.str();
    }

    bool Start() {
        std::vector<std::string> ids;
        for (const auto& [name, id] : ids_) {
            ids.push_back(id);
        }
        // A device listed a moment may leave again before it is taken (a served session whose
        // rescans a busy machine made fail): the round starts once every one of them is taken.
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!source_.WaitForListed(ids)) {
                return false;
            }
            bool all = true;
            for (const auto& name : names_) {
                devices_[name] = source_.Find(ids_[name]);
                all = all && devices_[name] != nullptr;
            }
            if (all) {
                for (const auto& name : names_) {
                    records_[name] = std::make_unique<DeviceRecord>(*devices_[name]);
                }
                return true;
            }
        }
        return false;
    }

    // `count` actions with random pauses between them.
    void Act(int count) {
        const std::vector<std::pair<int, std::function<void()>>> actions{
            {4, [this] { Load(); }},  {1, [this] { Cancel(); }},    {3, [this] { Restart(); }},
            {2, [this] { Reset(); }}, {2, [this] { Calibrate(); }}, {1, [this] { Tone(); }},
            {3, [this] { Write(); }}, {2, [this] { TakeAway(); }},  {2, [this] { PutBack(); }},
            {1, [this] { Die(); }},   {1, [this] { Revive(); }},    {3, [this] { Pause(); }},
            {2, [this] { HoldWriters(); }},
        };
        int total = 0;
        for (const auto& [weight, action] : actions) {
            total += weight;
        }
        for (int i = 0; i < count; ++i) {
            int pick = Draw(0, total - 1);
            for (const auto& [weight, action] : actions) {
                if (pick < weight) {
                    action();
                    break;
                }
                pick -= weight;
            }
        }
        // Now and then the source goes for good.
        if (Draw(0, 9) == 0) {
            Note("the source goes for good");
            source_.Kill();
            killed_ = true;
        }
    }

    // Everything back in its place, then every operation ends (within the bound of a restart
    // that meets a device that does not come back, and the operations around it).
    bool End() {
        Note("everything back");
        source_.Restore();
        const auto bound =
            std::chrono::duration_cast<std::chrono::milliseconds>(timing::Scaled(
                std::chrono::duration_cast<timing::Duration>(Device::kReturnBound * 3))) +
            std::chrono::seconds(20);
        const bool ended = WaitUntil([this] { return AllEnded(); }, bound);
        source_.Restore();  // what a restart left aside meanwhile
        if (!killed_) {
            // Every device back in its source: its document is there to be checked.
            std::vector<std::string> ids;
            for (const auto& [name, id] : ids_) {
                ids.push_back(id);
            }
            EXPECT_TRUE(source_.WaitForListed(ids))
                << "the devices did not come back:\n"
                << Log() << Listing() << "what each request got:\n"
                << Summary() << "presence and list changes (ms):\n"
                << Timeline() << "files:"
                << (source_.Folder().empty() ? std::string(" (no folder)")
                                             : FilesOf(source_.Folder()))
                << "\n";
        } else {
            // The source went for good: every device is announced gone in its time (a served one
            // after its session's failed rescans), one after another; the checks look once all are.
            WaitUntil([this] {
                return std::all_of(names_.begin(), names_.end(), [this](const std::string& name) {
                    const auto connection = records_.at(name)->Connection();
                    return !connection.empty() &&
                           connection.back() == device::connection::kDisconnected &&
                           !Lists(source_.Manager(), *devices_.at(name));
                });
            });
        }
        // A monitor on a busy machine may hear of a departure and return late (a source that
        // went and came back while a device restarted): its presence is checked once it agrees
        // with the list, or once that has had its time.
        // It is taken to agree once it has for a while (a late departure may follow a return).
        const auto agrees = [this] {
            std::vector<std::string> breaches;
            for (const auto& name : names_) {
                CheckPresence(name, breaches);
            }
            return breaches.empty();
        };
        const auto settleBound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < settleBound) {
            if (!WaitUntil(agrees) || !WaitUntil([&] { return !agrees(); }, std::chrono::milliseconds(300))) {
                break;
            }
        }
        return ended;
    }

    // Where each device is: listed with a connection, listed without one, or not listed.
    std::string Listing() const {
        std::ostringstream out;
        for (const auto& [name, id] : ids_) {
            const auto listed = source_.Find(id);
            out << "  " << name
                << (listed ? (listed->HasConnections() ? " listed" : " listed, gone")
                           : " not listed")
                << (listed && listed != devices_.at(name) ? " (another device)" : "")
                << (devices_.at(name)->IsUpdatingFirmware() ? ", held" : "") << "\n";
        }
        return out.str();
    }

    // Logs an action with when it was taken, in ms from the round's start.
    void Note(const std::string& what) {
        log_.push_back(what + " @" +
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(timing::Clock::now() - started_)
                                          .count()));
    }

    // When each device announced its presence and the list changed, in ms from the round's start.
    std::string Timeline() const {
        std::ostringstream out;
        const auto ms = [this](timing::Clock::time_point at) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(at - started_).count();
        };
        for (const auto& [name, record] : records_) {
            out << "  " << name << ":";
            for (const auto& [status, at] : record->ConnectionTimeline()) {
                out << " " << status << "@" << ms(at);
            }
            out << "\n";
        }
        out << "  list:";
        for (const auto& [text, at] : changes_.Timeline()) {
            out << " " << text << "@" << ms(at);
        }
        out << "\n";
        return out.str();
    }

    // What each request got: its answers and its final event.
    std::string Summary() const {
        std::ostringstream out;
        for (const auto& asked : asked_) {
            out << "  " << asked.what << ":";
            const auto codes = asked.answers->Codes();
            const auto messages = asked.answers->Messages();
            for (std::size_t i = 0; i < codes.size(); ++i) {
                out << " " << codes[i];
                if (codes[i] != 200 && i < messages.size() && !messages[i].empty()) {
                    out << " \"" << messages[i] << "\"";
                }
            }
            const auto loads = records_.at(asked.device)->LoadsByOperation();
            if (asked.kind == Asked::Kind::kLoad && loads.contains(asked.operation)) {
                const auto& last = loads.at(asked.operation).back().event;
                out << " " << last.phase << " (" << last.message << ")";
            }
            const auto playback = records_.at(asked.device)->PlaybackByOperation();
            if (playback.contains(asked.operation) && asked.kind != Asked::Kind::kLoad) {
                const auto& last = playback.at(asked.operation).back();
                out << " " << last.status << " (" << last.message << ")";
            }
            out << "\n";
        }
        return out.str();
    }

    // Every breach of the invariants, as text.
    std::vector<std::string> Breaches() const {
        std::vector<std::string> breaches;
        // The restarts of each device by their answer: "success" (back), did not return, did not
        // reach it.
        std::map<std::string, int> restartSuccesses;
        std::map<std::string, int> restartsNotBack;
        std::map<std::string, int> restartsNotReached;
        std::map<std::string, std::set<std::uint64_t>> loads;
        for (const auto& asked : asked_) {
            const auto codes = asked.answers->Codes();
            const auto& record = *records_.at(asked.device);
            switch (asked.kind) {
                case Asked::Kind::kLoad:
                    if (asked.operation != 0) {
                        loads[asked.device].insert(asked.operation);
                        if (!record.LoadEnded(asked.operation)) {
                            breaches.push_back(asked.what + ": no final event");
                        }
                    }
                    break;
                case Asked::Kind::kCalibration:
                case Asked::Kind::kTone:
                    if (!record.PlaybackEnded(asked.operation)) {
                        breaches.push_back(asked.what + ": no final event");
                    }
                    [[fallthrough]];
                default:
                    if (codes.size() != 1) {
                        breaches.push_back(asked.what + ": " + std::to_string(codes.size()) +
                                           " answers");
                    }
                    if (asked.kind == Asked::Kind::kRestart && !codes.empty() && codes[0] == 200) {
                        ++restartSuccesses[asked.device];
                    }
                    if (asked.kind == Asked::Kind::kRestart && !codes.empty() &&
                        asked.answers->Messages()[0] == kNotReached) {
                        ++restartsNotReached[asked.device];
                    }
                    if (asked.kind == Asked::Kind::kRestart && !codes.empty() &&
                        asked.answers->Messages()[0] == kNoReturn) {
                        ++restartsNotBack[asked.device];
                    }
            }
        }
        for (const auto& [name, record] : records_) {
            for (const auto& breach : record->Breaches()) {
                breaches.push_back(name + ": " + breach);
            }
            // Every restart is answered as its own operation ended: "success" once the device is
            // back (the operation completed), "did not return" when it restarted and did not come
            // back, "did not reach it" when its request did not reach the device (its operation
            // ended so at once).
            int restarts = 0;
            int notBack = 0;
            int notReached = 0;
            for (const auto& [operation, events] : record->LoadsByOperation()) {
                if (loads[name].contains(operation)) {
                    continue;
                }
                const auto& last = events.back().event;
                if (last.message == kNotReached) {
                    ++notReached;
                    continue;
                }
                if (last.message == kNoReturn) {
                    ++notBack;
                    continue;
                }
                ++restarts;
                if (last.phase != "complete") {
                    breaches.push_back(name + ": restart operation " + std::to_string(operation) +
                                       " ended " + last.phase + " (" + last.message + ")");
                }
            }
            if (restarts != restartSuccesses[name] || notBack != restartsNotBack[name] ||
                notReached != restartsNotReached[name]) {
                breaches.push_back(name + ": " + std::to_string(restartSuccesses[name]) +
                                   " restarts answered success, " + std::to_string(restarts) +
                                   " came back; " + std::to_string(restartsNotBack[name]) +
                                   " answered that it did not return, " + std::to_string(notBack) +
                                   " did not; " + std::to_string(restartsNotReached[name]) +
                                   " answered that they did not reach it, " +
                                   std::to_string(notReached) + " did not");
            }
            if (!IsFree(*devices_.at(name))) {
                breaches.push_back(name + ": still held");
            }
            CheckPresence(name, breaches);
        }
        CheckCameraVersion(breaches);
        CheckRegistrations(breaches);
        return breaches;
    }

  private:
    int Draw(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    const std::string& AnyDevice() { return names_[Draw(0, static_cast<int>(names_.size()) - 1)]; }
    Device& DeviceNamed(const std::string& name) { return *devices_.at(name); }

    Asked& Ask(Asked::Kind kind, const std::string& device, const std::string& what) {
        Asked asked;
        asked.kind = kind;
        asked.device = device;
        asked.what = device + " " + what + " #" + std::to_string(asked_.size());
        asked_.push_back(std::move(asked));
        Note(asked_.back().what);
        return asked_.back();
    }

    void Load() {
        const std::string& name = AnyDevice();
        const int variant = Draw(0, 5);  // mostly an image that is taken
        const bool reset = Draw(0, 4) != 0;
        SharedBytes image;
        std::string version;
        const char* form = "an image";
        if (variant == 0) {
            image = MakeSharedBytes();
            form = "no bytes";
        } else if (variant == 1) {
            form = "a cut image";
            image = name == "rk47" ? MakeSharedBytes(Bytes{0x78, 0x9C})
                                   : Image(name == "kbr7" ? 2 : 0, 100);
        } else if (name == "rk47") {
            auto bytes = std::make_shared<Bytes>(3000, 3);
            (*bytes)[12] = 9;
            (*bytes)[13] = 2;
            (*bytes)[14] = static_cast<std::uint8_t>(Draw(1, 250));
            version = "9.2." + std::to_string((*bytes)[14]);
            image = bytes;
        } else {
            image = Image(name == "kbr7" ? 2 : 0, name == "kbr7" ? 300 : 3000);
        }
        Asked& asked = Ask(Asked::Kind::kLoad, name,
                           std::string("load of ") + form + (reset ? "" : " without restart"));
        asked.version = version;
        asked.reset = reset;
        auto device = devices_.at(name);
        asked.operation = device->BeginFirmwareUpdate();
        if (asked.operation == 0) {
            asked.what += " (refused)";
            return;
        }
        asked.returned->store(false);
        threads_.emplace_back(
            [device, operation = asked.operation, image, reset, returned = asked.returned] {
                device->RunFirmwareUpdate(operation, image, reset, true, true);
                returned->store(true);
            });
    }

    void Cancel() {
        std::vector<const Asked*> running;
        for (const auto& asked : asked_) {
            if (asked.kind == Asked::Kind::kLoad && asked.operation != 0 &&
                !asked.returned->load()) {
                running.push_back(&asked);
            }
        }
        if (running.empty()) {
            return;
        }
        const Asked& load = *running[Draw(0, static_cast<int>(running.size()) - 1)];
        Note("cancel of " + load.what);
        devices_.at(load.device)->CancelFirmwareUpdate(load.operation);
    }

    void Restart() {
        Asked& asked = Ask(Asked::Kind::kRestart, "kbr7", "restart");
        DeviceNamed("kbr7").SetPropertyValue("devadmin_reset", 1, asked.answers->Callback());
    }

    void Reset() {
        const std::string& name = AnyDevice();
        const int form = Draw(0, 2);
        Asked& asked = Ask(Asked::Kind::kReset, name,
                           form == 0   ? "audio settings reset"
                           : form == 1 ? "clean-up"
                                       : "configuration reset");
        auto device = devices_.at(name);
        // Taken at the call, as a request of a device object takes it.
        auto held =
            std::make_shared<Device::HeldClaim>(device->Take(Device::Claim::kConfigurationReset));
        if (!held->Taken()) {
            asked.answers->Callback()(held->Refusal());
            return;
        }
        threads_.emplace_back([device, held, form, callback = asked.answers->Callback()] {
            if (form == 0) {
                device->ResetAudioSettings(callback, std::move(*held));
            } else if (form == 1) {
                device->PostConfigResetSettingsCleanUp(callback, std::move(*held));
            } else {
                device->SetPropertyValue("reset_configuration", 1, callback, std::move(*held));
            }
        });
    }

    void Calibrate() {
        const std::string& name = AnyDevice();
        Asked& asked = Ask(Asked::Kind::kCalibration, name, "calibration");
        asked.operation = DeviceNamed(name).FastCalibrate(asked.answers->Callback());
    }

    void Tone() {
        const std::string& name = AnyDevice();
        Asked& asked = Ask(Asked::Kind::kTone, name, "test tone");
        asked.operation = DeviceNamed(name).PlayTestToneWithCallback(asked.answers->Callback());
    }

    void Write() {
        const std::string& name = AnyDevice();
        Asked& asked = Ask(Asked::Kind::kWrite, name, "registration write");
        asked.registration = "device-" + std::to_string(asked_.size());
        auto& device = DeviceNamed(name);
        auto held = device.Take(Device::Claim::kFileWrite);
        if (!held.Taken()) {
            asked.answers->Callback()(held.Refusal());
            return;
        }
        device.WriteFile("Data", "IotCredentials",
                         R"({"deviceId":")" + asked.registration + R"(","accessKey":"key"})",
                         asked.answers->Callback(), std::move(held));
    }

    void TakeAway() {
        const std::string& name = AnyDevice();
        if (source_.TakeAway(name)) {
            Note(name + " taken away");
        }
    }

    void PutBack() {
        const std::string& name = AnyDevice();
        Note(name + " put back");
        source_.PutBack(name);
    }

    void Die() {
        Note("the source goes");
        source_.Die();
    }

    void Revive() {
        Note("the source comes back");
        source_.Revive();
    }

    void Pause() {
        const int ms = Draw(0, 3000);
        Note("pause " + std::to_string(ms) + " ms");
        timing::SleepFor(std::chrono::milliseconds(ms));
    }

    // Another writer of the folder holds its writers' lock for a while: less or more than the turn
    // a write waits for.
    void HoldWriters() {
        const std::filesystem::path folder = source_.Folder();
        if (folder.empty()) {
            return;
        }
        const int ms = Draw(0, 8000);
        Note("another writer holds the folder's lock " + std::to_string(ms) + " ms");
        threads_.emplace_back([folder, ms] {
            const HeldWritersLock held(folder);
            timing::SleepFor(std::chrono::milliseconds(ms));
        });
    }

    // What the device announced of its presence agrees with the list: never gone twice in a row,
    // and in the end gone exactly when it is not listed (its source killed), the list without it
    // announced after.
    void CheckPresence(const std::string& name, std::vector<std::string>& breaches) const {
        const auto& record = *records_.at(name);
        std::vector<std::int32_t> presence;
        for (const std::int32_t status : record.Connection()) {
            if (status != device::connection::kResetting) {
                presence.push_back(status);
            }
        }
        for (std::size_t i = 1; i < presence.size(); ++i) {
            if (presence[i] == device::connection::kDisconnected &&
                presence[i - 1] == device::connection::kDisconnected) {
                breaches.push_back(name + ": announced \"disconnected\" twice in a row");
            }
        }
        const auto listed = source_.Find(ids_.at(name));
        const bool present = listed == devices_.at(name) && listed->HasConnections() &&
                             Lists(source_.Manager(), *listed);
        const bool gone = !presence.empty() && presence.back() == device::connection::kDisconnected;
        if (present == gone) {
            breaches.push_back(name + (present ? ": listed, but last announced gone"
                                               : ": not listed, but not announced gone"));
        }
        const auto left = record.LastConnection(device::connection::kDisconnected);
        if (gone && left && changes_.Count("device-removed", *left) == 0) {
            breaches.push_back(name + ": announced gone, and no list without it announced after");
        }
    }

    bool AllEnded() const {
        for (const auto& asked : asked_) {
            const auto& record = *records_.at(asked.device);
            if (!asked.returned->load()) {
                return false;
            }
            switch (asked.kind) {
                case Asked::Kind::kLoad:
                    if (asked.operation != 0 && !record.LoadEnded(asked.operation)) {
                        return false;
                    }
                    break;
                case Asked::Kind::kCalibration:
                case Asked::Kind::kTone:
                    if (!record.PlaybackEnded(asked.operation) || asked.answers->Codes().empty()) {
                        return false;
                    }
                    break;
                default:
                    if (asked.answers->Codes().empty()) {
                        return false;
                    }
            }
        }
        // And every restart that was taken.
        for (const auto& [name, device] : devices_) {
            if (device->IsUpdatingFirmware()) {
                return false;
            }
        }
        return true;
    }

    // The camera's last load that reached its restart, when it completed after that restart,
    // left its version.
    void CheckCameraVersion(std::vector<std::string>& breaches) const {
        if (!records_.contains("rk47")) {
            return;
        }
        const auto loads = records_.at("rk47")->LoadsByOperation();
        const Asked* last = nullptr;
        for (const auto& asked : asked_) {
            if (asked.kind != Asked::Kind::kLoad || asked.device != "rk47" ||
                asked.operation == 0 || !loads.contains(asked.operation)) {
                continue;
            }
            const auto& events = loads.at(asked.operation);
            if (std::any_of(events.begin(), events.end(),
                            [](const auto& l) { return l.event.code == 1; })) {
                last = &asked;
            }
        }
        if (last == nullptr || !last->reset ||
            loads.at(last->operation).back().event.phase != "complete") {
            return;
        }
        const auto document = source_.Document("rk47");
        const std::string version =
            document.contains("state") ? document["state"].value("firmwareVersion", "") : "";
        if (version != last->version) {
            breaches.push_back(last->what + ": completed, but the camera's document gives " +
                               version + " for the image's " + last->version);
        }
    }

    // The registration written last with success is in the device's document, or one written
    // after it whose request failed (a device that went as it answered may have taken it).
    void CheckRegistrations(std::vector<std::string>& breaches) const {
        std::map<std::string, std::vector<const Asked*>> candidates;
        for (const auto& asked : asked_) {
            const auto codes = asked.answers->Codes();
            if (asked.kind != Asked::Kind::kWrite || codes.size() != 1) {
                continue;
            }
            auto& written = candidates[asked.device];
            if (codes[0] == 200) {
                written.assign(1, &asked);
            } else if (!written.empty()) {
                written.push_back(&asked);
            }
        }
        for (const auto& [name, written] : candidates) {
            if (written.empty()) {
                continue;
            }
            const auto document = source_.Document(name);
            const auto state =
                document.contains("state") ? document["state"] : nlohmann::json::object();
            const std::string stored =
                name == "kbr7" ? state.value("iotBlock", "") : state.value("deviceId", "");
            if (std::none_of(written.begin(), written.end(), [&stored](const Asked* asked) {
                    return stored.find(asked->registration) != std::string::npos;
                })) {
                breaches.push_back(written.front()->what +
                                   ": written with success, but the document holds \"" + stored +
                                   "\"");
            }
        }
    }

    Source& source_;
    std::mt19937 random_;
    std::vector<std::string> names_;
    std::map<std::string, std::string> ids_;
    std::map<std::string, std::shared_ptr<Device>> devices_;
    std::map<std::string, std::unique_ptr<DeviceRecord>> records_;
    std::deque<Asked> asked_;
    std::vector<std::thread> threads_;
    std::vector<std::string> log_;
    bool killed_ = false;
    ListChanges changes_;
    timing::Clock::time_point started_ = timing::Clock::now();
};

class InterleavingsTest : public AudioSimTest {
  protected:
    void RunRounds(MakeSource make) {
        const int rounds = EnvironmentNumber("ZELKOR_INTERLEAVING_ROUNDS", 2);
        const int first = EnvironmentNumber("ZELKOR_INTERLEAVING_SEED", 65);
        const auto documents = BundledDocuments({"kbr5", "kbr7", "rk47"});
        for (int round = 0; round < rounds; ++round) {
            const auto seed = static_cast<std::uint32_t>(first + round);
            SCOPED_TRACE("seed " + std::to_string(seed));
            auto source = make(documents);
            Round play(*source, seed, documents);
            ASSERT_TRUE(play.Start()) << "the devices were not listed";
            testing::internal::CaptureStdout();  // the motif's and the restarts' lines
            play.Act(EnvironmentNumber("ZELKOR_INTERLEAVING_ACTIONS", 16));
            const bool ended = play.End();
            const std::string printed = testing::internal::GetCapturedStdout();
            if (HasFailure()) {
                std::cout << printed;  // a failure's own report among the lines
            }
            EXPECT_TRUE(ended) << "not every operation ended:\n" << play.Log();
            const auto breaches = play.Breaches();
            EXPECT_TRUE(breaches.empty()) << ::testing::PrintToString(breaches) << "\n"
                                          << play.Log() << "what each request got:\n"
                                          << play.Summary() << "presence and list changes (ms):\n"
                                          << play.Timeline() << "in the end:\n"
                                          << play.Listing();
            if (EnvironmentNumber("ZELKOR_INTERLEAVING_VERBOSE", 0) != 0) {
                std::cout << "seed " << seed << ":\n" << play.Log() << play.Summary();
            }
            if (HasFailure()) {
                return;
            }
        }
    }

    timing::ScopedScale scale_{0.02};
};

TEST_F(InterleavingsTest, EveryOperationOfAWatchedFolderEndsOnceAndLeavesItsDeviceFree) {
    RunRounds(MakeFolderSource);
}

TEST_F(InterleavingsTest, EveryOperationOfAMockServerSessionEndsOnceAndLeavesItsDeviceFree) {
    RunRounds(MakeServerSource);
}

}  // namespace interleavings_test
}  // namespace
}  // namespace zelkor::test::operations
