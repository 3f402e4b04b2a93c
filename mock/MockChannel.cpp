/*
 * Holds the parts of a simulated device's channel that do not depend on where its document is
 * kept: the notes and hooks behind sharedLock_, the guard that pairs an open with a close, and the
 * reads of firmware version and USB speed. The accessors hold sharedLock_ just long enough to copy
 * or replace a value. The document reads take the channel's lock first, then open a guard, so the
 * document is closed again before that lock is let go.
 */
#include "mock/MockChannel.h"

#include <algorithm>
#include <utility>

#include "Utilities/TextToInt.h"
#include "network/Channel.h"

namespace zelkor::protocol::channel {

// The base is initialised before the members, so it gets its copy of the pointer first; moving it
// into the base would leave mockTransport_ null.
Mock::Mock(std::shared_ptr<network::transport::Channel> transport)
    : Facade(transport), mockTransport_(std::move(transport)) {}

Mock::~Mock() = default;

void Mock::SetProtocol(const std::string& protocol) { StoreProtocol(protocol); }

bool Mock::GetPropertyRange(std::int32_t, std::array<std::int64_t, 3>&, bool, std::int32_t) { return false; }

std::vector<PropertyDescriptor> Mock::CopyPropertyList() const {
    std::lock_guard lock(sharedLock_);
    return properties_;
}

void Mock::SetPropertyList(std::vector<PropertyDescriptor> properties) {
    std::lock_guard lock(sharedLock_);
    properties_ = std::move(properties);
}

std::string Mock::FirmwareVersion() const {
    std::lock_guard lock(sharedLock_);
    return firmwareVersion_;
}

void Mock::SetRestartHooks(RestartHooks hooks) {
    std::lock_guard<std::mutex> lock(sharedLock_);
    restartHooks_ = std::move(hooks);
}

// The hook is copied under the mutex and called after its release. sharedLock_ is not recursive,
// so a hook that came back to this channel, say for FirmwareVersion, would deadlock if it were
// still held.
void Mock::ReportRestartAway() {
    std::function<void()> away;
    {
        std::lock_guard<std::mutex> lock(sharedLock_);
        away = restartHooks_.away;
    }
    if (away) {
        away();
    }
}

void Mock::ReportRestartEnd(RestartEnd end) {
    std::function<void(RestartEnd)> ended;
    {
        std::lock_guard<std::mutex> lock(sharedLock_);
        ended = restartHooks_.ended;
    }
    if (ended) {
        ended(end);
    }
}

std::string Mock::RestartDeviceId() const {
    std::function<std::string()> id;
    {
        std::lock_guard<std::mutex> lock(sharedLock_);
        id = restartHooks_.deviceId;
    }
    return id ? id() : std::string();
}

std::string Mock::RestartProduct() const {
    std::lock_guard<std::mutex> lock(sharedLock_);
    return restartHooks_.product;
}

// Without a hook the wait runs its full length and the answer is true: only a hook can cut it
// short.
bool Mock::RestartPause(utilities::timing::Duration wait) const {
    std::function<bool(utilities::timing::Duration)> pause;
    {
        std::lock_guard<std::mutex> lock(sharedLock_);
        pause = restartHooks_.pause;
    }
    if (pause) {
        return pause(wait);
    }
    utilities::timing::SleepFor(wait);
    return true;
}

void Mock::SetFirmwareVersion(std::string version) {
    std::lock_guard lock(sharedLock_);
    firmwareVersion_ = std::move(version);
}

std::string Mock::FailureText() const {
    std::lock_guard lock(sharedLock_);
    return failure_;
}

void Mock::SetFailure(std::string text) {
    std::lock_guard lock(sharedLock_);
    failure_ = std::move(text);
}

std::string Mock::UnsaidFault() const {
    std::lock_guard lock(sharedLock_);
    return unsaidFault_;
}

// Exists runs before the mutex is taken, as it is a virtual call into the concrete channel. With
// the path {"state", "id"} and a number there, the note reads: "state"."id" is a number, not a
// text.
void Mock::NoteNoText(const KeyPath& path) {
    if (!FaultsUnsaid()) {
        return;
    }
    const char* kind = nullptr;
    switch (Exists(path)) {
        case 1: kind = "an object"; break;
        case 2: kind = "a list"; break;
        case 4: kind = "a boolean"; break;
        case 5:
        case 6:
        case 7: kind = "a number"; break;
        default: return;  // missing, or a text
    }
    std::string name;
    for (const std::string& key : path) {
        name += (name.empty() ? "\"" : ".\"") + key + "\"";
    }
    std::lock_guard lock(sharedLock_);
    unsaidFault_ = name + " is " + kind + ", not a text";
}

void Mock::DocumentUnusable(const std::string& request, const std::string& fault) {
    // SetFailure takes sharedLock_ itself, so it has to come before the lock below.
    SetFailure(DocumentNamed() + " could not take \"" + request + "\": " + fault);
    if (FaultsUnsaid()) {
        std::lock_guard lock(sharedLock_);
        unsaidFault_ = fault;
        return;
    }
    SayFault(DocumentNamed() + " cannot be used: " + fault);
}

MockAutoClose::MockAutoClose(Mock* mock, bool persist, bool reopen) : mock_(mock), persist_(persist) {
    if (mock_ != nullptr && !(reopen ? mock_->Reopen() : mock_->Open())) {
        // A failed open leaves the guard empty, so its destructor does not close a document that
        // was never opened.
        mock_ = nullptr;
    }
}

MockAutoClose::~MockAutoClose() {
    // Closing is best effort here: nothing leaves a destructor.
    Close();
}

bool MockAutoClose::Close() {
    // The guard is emptied before the close is tried, so the destructor does not repeat a Close
    // already made, even one that raised.
    Mock* const mock = std::exchange(mock_, nullptr);
    if (mock == nullptr) {
        return true;
    }
    try {
        return mock->Close(persist_);
    } catch (...) {
        return false;
    }
}

const char* LedDesignator(int index) {
    static const char* names[] = {"D30", "D31", "D32", "D33", "D26", "D23", "D24", "D25"};
    return index >= 0 && index < 8 ? names[index] : nullptr;
}

std::array<std::int32_t, 3> VersionParts(const std::string& text) {
    std::array<std::int32_t, 3> parts{};
    std::size_t start = 0;
    for (auto& part : parts) {
        const auto dot = text.find('.', start);
        part = utilities::TextToInt(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start), 10);
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    return parts;
}

std::optional<std::array<std::uint32_t, 3>> MockFirmwareVersion(Mock& mock) {
    FacadeLock lock(mock);
    MockAutoClose guard(&mock);
    if (!guard.IsOpen()) {
        return std::nullopt;
    }
    try {
        std::string text = mock.GetString({"state", "firmwareVersion"});
        // An empty text has no digits and would raise in VersionParts, hence the replacement.
        const auto parts = VersionParts(text.empty() ? "0.0.0" : text);
        // A read its store did not answer tells no version ("0.0.0" is a document's without one).
        if (!mock.StoreFailure().empty() || std::any_of(parts.begin(), parts.end(), [](std::int32_t p) { return p < 0; })) {
            return std::nullopt;
        }
        return std::array<std::uint32_t, 3>{static_cast<std::uint32_t>(parts[0]), static_cast<std::uint32_t>(parts[1]),
                                            static_cast<std::uint32_t>(parts[2])};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string StoreFailureOf(const std::shared_ptr<Facade>& channel) {
    // The cast yields null both for a null channel and for one that is no mock.
    const auto mock = std::dynamic_pointer_cast<Mock>(channel);
    if (!mock) {
        return {};
    }
    FacadeLock lock(*mock);
    return mock->StoreFailure();
}

void CheckVersionRecord(const std::string& type, const std::string& text, const std::array<std::int32_t, 3>& parts) {
    const bool everyPart = type == "kbr6" || type == "dual-kbr" || type == "rk47";
    const std::size_t bytes = everyPart ? 3 : 2;
    // The last part of a two-byte record travels as 32 bits: it can be no negative number.
    if (parts[2] < 0) {
        throw ChannelFailure("The firmware version \"" + text + "\" of the mock document cannot be reported: " +
                             "its parts are numbers from 0");
    }
    // For a kbr6, "1.300.0" is refused because 300 exceeds 255. For a two-byte product "1.2.70000"
    // passes, since the loop stops before the third part.
    for (std::size_t i = 0; i < bytes; ++i) {
        if (parts[i] < 0 || parts[i] > 0xFF) {
            throw ChannelFailure("The firmware version \"" + text + "\" of the mock document cannot be reported: a " +
                                 type + (everyPart ? " reports each part of its version" : " reports the major and the minor part of its version") +
                                 " as one byte (0 to 255)");
        }
    }
}

std::int32_t GetMockUsbSpeed(Mock& mock) {
    FacadeLock lock(mock);
    const Mock::FillInSpan fillIn(mock);
    // Declared after the span so that it is destroyed first: the persisting Close must still see
    // FillingIn as true, or it would count as a change that was asked for.
    MockAutoCloseHolder guard(&mock, false);
    if (mock.Exists({"state", "usbSpeed"}) == 0) {
        // The first guard does not persist, so it is swapped for one that does before anything
        // changes. Only "usbSpeed" is tested; "usbSpeedMode" is reset with it, even when the
        // document has one. The write happens when the guard is destroyed, after the value below
        // is read.
        guard.Replace(true);
        mock.ResetToDefault({"state", "usbSpeed"});
        mock.ResetToDefault({"state", "usbSpeedMode"});
    }
    return mock.GetInt({"state", "usbSpeed"});
}

}  // namespace zelkor::protocol::channel
