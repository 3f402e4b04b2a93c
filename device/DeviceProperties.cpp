#include <charconv>
#include <future>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "command/Command.h"
#include "command/ConfigurationAgent.h"
#include "command/ConfigurationCommand.h"
#include "command/Exceptions.h"
#include "configuration/ValueForms.h"
#include "device/Device.h"
#include "mock/MockChannel.h"
#include "network/Channel.h"

namespace zelkor {

namespace pconn = protocol::connection;
namespace timing = utilities::timing;
namespace transport = network::transport;
using device::command::MakeResponse;
using device::command::Response;

namespace {

constexpr const char* kNoConnectionMessage = "The current device has no active connection.";
constexpr const char* kTenValuesMessage =
    "UnsupportedCommandException: this function requires 10 integers as its arguments. ";
constexpr std::size_t kRoomValues = 10;

void Answer(const Device::ResponseCallback& callback, std::shared_ptr<Response> response) {
    if (callback) {
        callback(std::move(response));
    }
}

// Runs a command through the agent, hands its response to the caller and tells whether it
// succeeded, so that the caller can follow a successful write with its side effects.
template <class AgentPtr>
bool ExecuteAndAnswer(const AgentPtr& agent, const std::string& name,
                      std::vector<std::int32_t> values, const Device::ResponseCallback& callback) {
    bool succeeded = false;
    agent->Execute(name, std::move(values), [&](std::shared_ptr<Response> response) {
        succeeded = response && response->code == 200;
        Answer(callback, std::move(response));
    });
    return succeeded;
}

std::shared_ptr<Response> Refusal(const std::string& status, const std::string& message) {
    auto response = MakeResponse(status);
    response->message = message;
    return response;
}

// The refusal of a request to a device: for what holds it (`holder`, null when nothing does) first,
// then for its lack of a connection; null when the request may go on.
std::shared_ptr<Response> HolderOrConnectionRefusal(std::shared_ptr<Response> holder,
                                                    bool connected) {
    if (holder || connected) {
        return holder;
    }
    return Refusal("ErrorNoActiveConnection", kNoConnectionMessage);
}

// The refusal of any set of a read-only property.
std::shared_ptr<Response> ReadOnlyRefusal(const std::string& name) {
    auto refusal = Refusal("ErrorUnsupportedCommand", device::configuration::kReadOnlyAccessText);
    refusal->detail = "Command: " + name;
    return refusal;
}

bool IsMock(std::int32_t type) {
    return type == transport::kChannelFile || type == transport::kChannelMockSocket;
}

bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// The number of bytes of a box address.
constexpr std::size_t kAddressBytes = 6;

bool IsAddressSeparator(char c) {
    return c == ',' || c == ';' || c == ':' || c == '.' || c == '|';
}

// A piece of hexadecimal digits as a number; nothing for an empty piece, any other character or
// a number past 32 bits.
std::optional<std::int32_t> HexPiece(std::string_view piece) {
    std::uint32_t value = 0;
    const char* end = piece.data() + piece.size();
    const auto [stop, error] = std::from_chars(piece.data(), end, value, 16);
    if (piece.empty() || error != std::errc() || stop != end ||
        value > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

// The values of a box address text: the pieces between separators (a run of separators counts as
// one, one at the end adds no piece) as hexadecimal numbers, or a single piece of twelve digits
// taken two at a time. Nothing when a piece is no hexadecimal number (an empty first piece
// included), when a single piece is not twelve digits long, or when the text holds more pieces
// than an address has bytes: it is no address.
std::optional<std::vector<std::int32_t>> AddressValues(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = at;
        while (end < text.size() && !IsAddressSeparator(text[end])) {
            ++end;
        }
        pieces.push_back(text.substr(at, end - at));
        if (pieces.size() > kAddressBytes) {
            return std::nullopt;
        }
        at = end;
        while (at < text.size() && IsAddressSeparator(text[at])) {
            ++at;
        }
    }
    if (pieces.size() == 1) {
        // Without separators, the address is its six pairs of digits: a text of another length
        // is none (eleven digits would leave a last byte of one digit, as if a 0 stood before it).
        const std::string_view whole = pieces.front();
        if (whole.size() != 2 * kAddressBytes) {
            return std::nullopt;
        }
        pieces.clear();
        for (std::size_t pair = 0; pair < whole.size(); pair += 2) {
            pieces.push_back(whole.substr(pair, 2));
        }
    }
    std::vector<std::int32_t> values;
    for (const auto piece : pieces) {
        const auto value = HexPiece(piece);
        if (!value) {
            return std::nullopt;
        }
        values.push_back(*value);
    }
    return values;
}

// The identity properties take a text as it is: serial numbers and addresses.
bool TakesText(const std::string& name) {
    return Contains(name, "serial_number") || Contains(name, "address");
}

// A serial number is printable ASCII without spaces: a read of it drops every space, and a
// control character or a byte of another alphabet would make a device id that reads as none.
bool IsSerialText(std::string_view text) {
    for (const char c : text) {
        if (c < '!' || c > '~') {
            return false;
        }
    }
    return true;
}

// A whole number in decimal: its sign and its digits, without leading zeros ("0" for zero).
struct DecimalNumber {
    bool negative = false;
    std::string_view digits;
};

// The whole number a text holds in decimal, with an optional sign ("+" or "-") and nothing else,
// of any size. Read in one pass whatever the length of the text (leading zeros included).
std::optional<DecimalNumber> WholeNumber(std::string_view text) {
    DecimalNumber number;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        number.negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    const auto first = text.find_first_not_of('0');
    number.digits = first == std::string_view::npos ? text.substr(text.size() - 1) : text.substr(first);
    return number;
}

}  // namespace

// ---- Reads -------------------------------------------------------------------------------------

void Device::GetProperty(const std::string& name, ResponseCallback callback) {
    ExecuteCommand(name, {}, std::move(callback));
}

void Device::ExecuteCommand(const std::string& name, std::vector<std::int32_t> values,
                            ResponseCallback callback) {
    if (auto refusal = HolderOrConnectionRefusal(UpdateRefusal(), HasConnections())) {
        Answer(callback, std::move(refusal));
        return;
    }
    if (Contains(name, "audio_stream")) {
        // Audio stream reads have a path of their own; this one answers at once.
        Answer(callback, MakeResponse("ErrorUnsupportedCommand"));
        return;
    }
    auto agent = ConfigurationAgent();
    if (!agent) {
        throw device::command::kMissingChannelOrArgument;
    }
    const bool roomView = name == "room_dimensions" || name == "second_bar_info";
    agent->Submit(roomView ? "room_dimensions_internal" : name, std::move(values),
                  std::move(callback));
}

// ---- Writes ------------------------------------------------------------------------------------

// A text is taken as one of the property's value labels or as a whole number in decimal; the
// identity properties (serial numbers, addresses) take their text itself. Any other text is
// refused: it is never sent as the codes of its characters.
void Device::SetProperty(const std::string& name, const std::string& valueText,
                         ResponseCallback callback, HeldClaim held) {
    for (const auto& descriptor : GetPropertyList()) {
        if (descriptor.name != name) {
            continue;
        }
        if (!descriptor.writable) {
            RefuseSetValue(name, "the text \"" + valueText + "\"", std::move(callback));
            return;
        }
        for (const auto& [value, label] : descriptor.valueLabels) {
            if (label == valueText) {
                SetPropertyValue(name, value, std::move(callback), std::move(held));
                return;
            }
        }
        if (TakesText(name) && !valueText.empty()) {
            std::vector<std::int32_t> values;
            if (Contains(name, "address")) {
                // An address is its six bytes, whichever address it is (a part's MAC address on
                // manufacturing firmware, a new box address).
                auto address = AddressValues(valueText);
                if (!address || address->size() != kAddressBytes) {
                    RefuseSetValue(name, "the text \"" + valueText + "\"", std::move(callback));
                    return;
                }
                values = std::move(*address);
            } else if (Contains(name, "serial_number") && !IsSerialText(valueText)) {
                RefuseSetValue(name, "the text \"" + valueText + "\"", std::move(callback));
                return;
            } else {
                for (const char byte : valueText) {
                    values.push_back(static_cast<signed char>(byte));
                }
            }
            SetPropertyValues(name, std::move(values), std::move(callback), std::move(held));
            return;
        }
        if (const auto number = WholeNumber(valueText)) {
            // The number itself, as a Number or a BigInt of that value is taken: within 32 bits as
            // such, beyond them by a property of 64 bits (a zone flag set), and otherwise refused
            // with the property's bounds.
            std::uint64_t magnitude = 0;
            const char* end = number->digits.data() + number->digits.size();
            if (std::from_chars(number->digits.data(), end, magnitude, 10).ec == std::errc()) {
                SetPropertyWide(name, number->negative, magnitude, std::move(callback), std::move(held));
            } else {
                RefuseSetNumber(name, (number->negative ? "-" : "") + std::string(number->digits), std::move(callback));
            }
            return;
        }
        RefuseSetValue(name, "the text \"" + valueText + "\"", std::move(callback));
        return;
    }
    Answer(callback, MakeResponse("ErrorUnknownArgument"));
}

void Device::SetPropertyValue(const std::string& name, std::int32_t value,
                              ResponseCallback callback, HeldClaim held) {
    if (TakesText(name)) {
        // A serial number or an address is a text (or the list of its codes): one number is none.
        RefuseSetValue(name, "the number " + std::to_string(value), std::move(callback));
        return;
    }
    SetPropertyValues(name, {value}, std::move(callback), std::move(held));
}

void Device::SetPropertyWide(const std::string& name, bool negative, std::uint64_t magnitude,
                             ResponseCallback callback, HeldClaim held) {
    constexpr std::uint64_t kMostPositive = std::numeric_limits<std::int32_t>::max();
    if (magnitude <= kMostPositive || (negative && magnitude == kMostPositive + 1)) {
        const auto value = negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                                    : static_cast<std::int32_t>(magnitude);
        SetPropertyValue(name, value, std::move(callback), std::move(held));
        return;
    }
    bool unsigned64 = false;
    {
        std::lock_guard<std::mutex> lock(propertiesLock_);
        const PropertyDescriptor* descriptor = FindProperty(properties_, name);
        unsigned64 = descriptor != nullptr && descriptor->writable && descriptor->unsigned64;
    }
    if (unsigned64 && !negative) {
        // Its bytes, most significant first, without the leading zero bytes: at least four,
        // since 32 bits do not hold it.
        std::vector<std::int32_t> bytes;
        for (int shift = 56; shift >= 0; shift -= 8) {
            const auto byte = static_cast<std::int32_t>((magnitude >> shift) & 0xFF);
            if (!bytes.empty() || byte != 0) {
                bytes.push_back(byte);
            }
        }
        SetPropertyValues(name, std::move(bytes), std::move(callback), std::move(held));
        return;
    }
    RefuseSetNumber(name, (negative ? "-" : "") + std::to_string(magnitude), std::move(callback));
}

std::shared_ptr<Response> Device::RefusalOfAnySet(const std::string& name) const {
    if (name != "devadmin_reset") {
        if (auto refusal = UpdateRefusal()) {
            return refusal;
        }
    }
    if (IsReadOnlyProperty(name)) {
        return ReadOnlyRefusal(name);
    }
    return nullptr;
}

void Device::RefuseSetValue(const std::string& name, const std::string& what,
                            ResponseCallback callback) {
    if (auto refusal = RefusalOfAnySet(name)) {
        Answer(callback, std::move(refusal));
        return;
    }
    auto agent = ConfigurationAgent();
    if (!agent || !HasConnections()) {
        Answer(callback, Refusal("ErrorNoActiveConnection", kNoConnectionMessage));
        return;
    }
    // The command as a description of the property: made without values, so that it sends
    // nothing and checks no access.
    const std::vector<std::any> arguments{
        FirmwareRecord(), agent->GetChannel("pjp", "config"), std::uint8_t{255}, std::uint8_t{1},
        std::uint8_t{0}, std::vector<int>{},
    };
    std::shared_ptr<device::command::Command> command;
    try {
        command = agent->Registry().Create(name, arguments, [](std::shared_ptr<Response>) {});
    } catch (...) {
        command.reset();
    }
    if (command && !command->IsWritable()) {
        Answer(callback, ReadOnlyRefusal(name));  // a read-only property that is not listed
        return;
    }
    if (!command) {
        // No command of that name is made for this device without a value (an unknown name, none
        // on this firmware): the agent's own refusal of it, with no value made up to be sent.
        auto refusal = agent->RefusalBeforeSending(name, {});
        if (!refusal) {
            refusal = Refusal("ErrorUnsupportedCommand", device::command::kPropertyNotSupportedText);
            refusal->detail = "Command: " + name;
        }
        Answer(callback, std::move(refusal));
        return;
    }
    // The text the command's own refusal of such a value has.
    const device::configuration::ValueFormException form(
        device::configuration::ValueFormText(*command, what));
    auto refusal = Refusal("ErrorUnknownArgument", form.what());
    refusal->detail = "Command: " + name;
    Answer(callback, std::move(refusal));
}

void Device::RefuseSetNumber(const std::string& name, const std::string& number,
                             ResponseCallback callback) {
    if (auto refusal = RefusalOfAnySet(name)) {
        Answer(callback, std::move(refusal));
        return;
    }
    std::string minimum = std::to_string(std::numeric_limits<std::int32_t>::min());
    std::string maximum = std::to_string(std::numeric_limits<std::int32_t>::max());
    {
        std::lock_guard<std::mutex> lock(propertiesLock_);
        const PropertyDescriptor* descriptor = FindProperty(properties_, name);
        if (descriptor != nullptr && descriptor->writable) {
            minimum = std::to_string(descriptor->minimum);
            maximum = descriptor->unsigned64
                          ? std::to_string(std::numeric_limits<std::uint64_t>::max())
                          : std::to_string(descriptor->maximum);
        }
    }
    auto refusal = Refusal("ErrorUnknownArgument",
                           "BoundedValueException: !(" + minimum + "<=" + number + "<=" + maximum + ")");
    refusal->detail = "Command: " + name;
    Answer(callback, std::move(refusal));
}

void Device::SetPropertyValues(const std::string& name, std::vector<std::int32_t> values,
                               ResponseCallback callback, HeldClaim held) {
    // A read-only property is refused here, whatever the values: one whose read takes a parameter
    // would take them for one and answer a read.
    if (auto refusal = RefusalOfAnySet(name)) {
        Answer(callback, std::move(refusal));
        return;
    }
    if (values.empty()) {
        // No values would make a read of it: a set always has a value.
        RefuseSetValue(name, device::configuration::ListText(0), std::move(callback));
        return;
    }
    if (name == "devadmin_reset") {
        // A reset that the device's command refuses (none on this product or firmware, a kind of
        // reset it does not have) starts nothing: no pause of the status poll, no announcement,
        // and no reset of a mock, which has no command of its own to refuse it.
        if (auto agent = ConfigurationAgent(); agent && HasConnections()) {
            if (auto refusal = agent->RefusalBeforeSending(name, values)) {
                Answer(callback, std::move(refusal));
                return;
            }
        }
        // Nor does one asked while anything holds the device (also while a restart or a load
        // waits for the device's return: it is refused for what holds it), or of a device that
        // has no connection. A mock's restart, which its reset wait carries out, holds the device
        // from here; a device's own restart only is refused.
        if (auto refusal = HolderOrConnectionRefusal(RestartRefusal(), HasConnections())) {
            Answer(callback, std::move(refusal));
            return;
        }
        std::shared_ptr<RestartRequest> restart;
        if (IsMock(AgentTransportType())) {
            // The restart begins here: it holds the device, and it alone answers the call.
            restart = std::make_shared<RestartRequest>(callback);
            if (auto refusal = ClaimRestart(restart)) {
                Answer(callback, std::move(refusal));
                return;
            }
        } else {
            // A device on a bus restarts by itself once it has the request: its restart ends with
            // its return (or its bound), and ends at once when the device refuses the request.
            const auto own = BeginRestart(Restart::Cause::kOwn, NewOperation(), false);
            WatchRestart(own);
            callback = [weak = weak_from_this(), own, callback = std::move(callback)](
                           std::shared_ptr<device::command::Response> response) {
                if (!response || response->code != 200) {
                    if (const auto device = weak.lock()) {
                        device->PostRestartEnd(own, Restart::End::kNotReached);
                    }
                }
                callback(std::move(response));
            };
        }
        SuspendStatusPolling();
        Announce(device::connection::kResetting);
        SendProperty(name, std::move(values), std::move(callback), std::move(held), std::move(restart));
        return;
    }
    SendProperty(name, std::move(values), std::move(callback), std::move(held));
}

void Device::SendProperty(const std::string& name, std::vector<std::int32_t> values,
                          ResponseCallback callback, HeldClaim held,
                          std::shared_ptr<RestartRequest> restart) {
    // A restart that goes no further than this ends: it did not reach the device. Its end answers
    // its caller (unless `answeredOtherwise`: by the caller of this call, which throws).
    const auto unlessRestarting = [&](bool answeredOtherwise) {
        if (name == "devadmin_reset") {
            if (!AbandonRestart(restart, answeredOtherwise)) {
                if (const auto own = RunningRestart(); own && own->GetCause() == Restart::Cause::kOwn) {
                    PostRestartEnd(own, Restart::End::kNotReached);
                }
            }
        }
    };
    auto agent = ConfigurationAgent();
    if (!agent) {
        unlessRestarting(true);
        throw device::command::kMissingChannelOrArgument;
    }
    const auto channel = agent->GetChannel("pjp", "config");
    const std::int32_t type =
        channel->TransportChannel() ? channel->TransportChannel()->GetChannelType() : -1;
    const bool mock = IsMock(type);
    if (!HasConnections()) {
        if (restart) {
            unlessRestarting(false);
            return;
        }
        unlessRestarting(true);
        Answer(callback, Refusal("ErrorNoActiveConnection", kNoConnectionMessage));
        return;
    }

    if (name == "usb_speed_mode") {
        if (ExecuteAndAnswer(agent, name, std::move(values), callback)) {
            {
                std::lock_guard<std::mutex> lock(resetLock_);
                usbSpeedReset_ = true;
            }
            AnnounceStatus("usb-speed-reset-started");
            timing::SleepFor(productKind_.load() == pconn::kProductKbr5 ? std::chrono::seconds(5)
                                                                        : std::chrono::seconds(12));
            StartOwnThread([](std::shared_ptr<Device> device) { RunResetWait(std::move(device), nullptr); });
        }
        return;
    }
    if (name == "devadmin_reset" && mock) {
        std::cout << "devadmin_reset resettting" << std::endl;
        Announce(device::connection::kResetting);
        // The restart holds the device from its call (SetPropertyValues claimed it), not only
        // once its wait has started on its thread: nothing asked after that call (a calibration,
        // a reset, a write) runs across it. A restart whose wait does not start (the device is
        // stopping) is none: it holds the device no longer and is not reported done.
        // It is answered by its reset wait, once the device is back (or with why it is not).
        if (!restart) {
            // Asked without a claim of its own (not through SetPropertyValues): claimed now.
            restart = std::make_shared<RestartRequest>(callback);
            if (auto refusal = ClaimRestart(restart)) {
                Answer(callback, std::move(refusal));
                return;
            }
        }
        bool started = false;
        try {
            started = StartOwnThread(
                [restart](std::shared_ptr<Device> device) { RunResetWait(std::move(device), restart); });
        } catch (...) {
            AbandonRestart(restart, true);
            throw;
        }
        if (!started) {
            AbandonRestart(restart, false);
        }
        return;
    }
    if (name == "reset_configuration") {
        // The reset and its clean-up hold the device as one configuration reset, from the call
        // that asked for it when it was taken then.
        held = TakeUnlessHeld(std::move(held), Claim::kConfigurationReset);
        if (!held.Taken()) {
            Answer(callback, held.Refusal());
            return;
        }
        std::shared_ptr<Response> result;
        {
            result = RunAndWait(name, std::move(values), false);
            if (result->code == 200) {
                WriteDefaults(true);  // its results are not reported
                // The reset may have given the parts new addresses (a kbr6's bars take new ones):
                // the component list is what the device now reads.
                ReadComponents();
            }
            held.Release();
        }
        Answer(callback, std::move(result));
        return;
    }
    if (name == "new_serial_number") {
        if (ExecuteAndAnswer(agent, name, std::move(values), callback)) {
            ReadComponents();
        }
        return;
    }
    if (name == "room_dimensions" || name == "second_bar_info") {
        if (mock) {
            agent->Submit("room_dimensions_internal", std::move(values), std::move(callback));
            return;
        }
        if (values.size() != kRoomValues) {
            Answer(callback, Refusal("ErrorUnsupportedCommand", kTenValuesMessage));
            return;
        }
        auto current = RunAndWait("room_dimensions_internal", {}, true);
        if (current->code != 200) {
            Answer(callback, std::move(current));
            return;
        }
        const auto& room = current->roomDimensions;
        const std::vector<std::int32_t> read{room.x_limit_left, room.x_limit_right,
                                             room.y_limit_near, room.y_limit_far,
                                             room.z_limit_down, room.z_limit_up,
                                             room.bar1_x,       room.bar1_y,
                                             room.bar1_z,       room.bar1_to_bar0_orientation};
        std::vector<std::int32_t> merged(kRoomValues);
        const bool room_part = name == "room_dimensions";
        for (std::size_t i = 0; i < kRoomValues; ++i) {
            merged[i] = (i < 6) == room_part ? values[i] : read[i];
        }
        agent->Execute("room_dimensions_internal", std::move(merged), std::move(callback));
        return;
    }
    if (Contains(name, "identify_") && !Contains(name, "led") && !name.empty()) {
        const int wanted = name.back() - '0';
        // Bars count the audio bars, pods the microphone pods; the hub itself is neither.
        const std::int32_t kind =
            Contains(name, "bar") ? pconn::kProductQmxAudioBar : pconn::kProductQmxMicPod;
        int index = 0;
        bool present = false;
        for (const auto& entry : GetComponents()) {
            if (entry.kind != kind) {
                continue;
            }
            if (index == wanted) {
                present = true;
                break;
            }
            ++index;
        }
        if (!present) {
            Answer(callback,
                   Refusal("ErrorOutOfRange",
                           "The current device does not have the desired component connected."));
            return;
        }
    }
    agent->Submit(name, std::move(values), std::move(callback));
}

// ---- Property list -----------------------------------------------------------------------------

std::vector<PropertyDescriptor> Device::BuildPropertyList(
    device::configuration::Agent& agent, const std::shared_ptr<protocol::channel::Facade>& channel,
    const std::shared_ptr<device::firmware::Firmware>& firmware, const std::atomic<bool>* stop) {
    const std::vector<std::any> arguments{
        firmware, channel, std::uint8_t{255}, std::uint8_t{1}, std::uint8_t{0}, std::vector<int>{},
    };
    std::vector<PropertyDescriptor> list;
    for (const auto& name : agent.Registry().Names()) {
        if (stop != nullptr && stop->load()) {
            return {};  // a device told to stop is set up no further
        }
        std::shared_ptr<device::command::Command> created;
        try {
            created = agent.Registry().Create(name, arguments, [](std::shared_ptr<Response>) {});
        } catch (const std::exception&) {
            continue;  // not supported by this product, build or firmware
        }
        const auto& command = created;
        if (!command || command->IsHidden()) {
            continue;
        }
        PropertyDescriptor descriptor;
        descriptor.name = name;
        descriptor.readable = command->IsReadable() ? 1 : 0;
        descriptor.writable = command->IsWritable() ? 1 : 0;
        if (!descriptor.readable && !descriptor.writable) {
            continue;
        }
        if (descriptor.writable && command->TakesUnsigned64()) {
            descriptor.unsigned64 = true;
            descriptor.maximum = std::numeric_limits<std::int32_t>::max();
            descriptor.step = 1;
        } else if (descriptor.writable) {
            descriptor.minimum = static_cast<std::int32_t>(command->Minimum());
            descriptor.maximum = static_cast<std::int32_t>(command->Maximum());
            descriptor.step = static_cast<std::int32_t>(command->Step());
        }
        for (const auto& [value, label] : command->ValueLabels()) {
            descriptor.valueLabels.emplace(static_cast<std::uint8_t>(value), label);
        }
        list.push_back(std::move(descriptor));
    }
    return list;
}

void Device::ReadAllProperties() {
    auto agent = ConfigurationAgent();
    if (!agent) {
        throw device::command::kMissingChannelOrArgument;
    }
    const auto channel = agent->GetChannel("pjp", "config");
    auto list = BuildPropertyList(*agent, channel, FirmwareRecord(), &stopping_);
    if (stopping_.load()) {
        return;  // (its list is not whole)
    }
    {
        std::lock_guard<std::mutex> lock(propertiesLock_);
        properties_ = list;
    }
    // A mock device file or mock-server device keeps its own copy: its write path looks names up
    // in it.
    if (auto mock = std::dynamic_pointer_cast<protocol::channel::Mock>(channel)) {
        mock->SetPropertyList(list);
    }
    for (const auto& descriptor : list) {
        if (stopping_.load()) {
            return;  // a device told to stop reads no more
        }
        if (!agent->IsContextProperty(descriptor.name)) {
            continue;
        }
        std::promise<void> read;
        GetProperty(descriptor.name, [&read](std::shared_ptr<Response>) { read.set_value(); });
        read.get_future().wait();
    }
}

void Device::ShareKnownPropertyList() {
    auto agent = ConfigurationAgent();
    std::vector<PropertyDescriptor> known = GetPropertyList();
    if (!agent || known.empty()) {
        return;
    }
    if (auto mock = std::dynamic_pointer_cast<protocol::channel::Mock>(agent->GetChannel("pjp", "config"))) {
        mock->SetPropertyList(std::move(known));
    }
}

std::vector<PropertyDescriptor> Device::GetPropertyList() const {
    std::lock_guard<std::mutex> lock(propertiesLock_);
    return properties_;
}

bool Device::IsReadOnlyProperty(const std::string& name) const {
    std::lock_guard<std::mutex> lock(propertiesLock_);
    const PropertyDescriptor* descriptor = FindProperty(properties_, name);
    return descriptor != nullptr && descriptor->readable && !descriptor->writable;
}

bool Device::HasCommand(const std::string& name) const {
    std::lock_guard<std::mutex> lock(propertiesLock_);
    return FindProperty(properties_, name) != nullptr;
}

// ---- Default lists -----------------------------------------------------------------------------

void Device::ResetAudioSettings(ResponseCallback callback, HeldClaim held) {
    RunConfigurationReset(false, std::move(callback), std::move(held));
}

void Device::PostConfigResetSettingsCleanUp(ResponseCallback callback, HeldClaim held) {
    RunConfigurationReset(true, std::move(callback), std::move(held));
}

void Device::RunConfigurationReset(bool cleanUp, ResponseCallback callback, HeldClaim held) {
    held = TakeUnlessHeld(std::move(held), Claim::kConfigurationReset);
    if (!held.Taken()) {
        Answer(callback, held.Refusal());
        return;
    }
    auto response = WriteDefaults(cleanUp);
    // Given up before the answer: a caller that goes on at once finds the device free.
    held.Release();
    Answer(callback, std::move(response));
}

void Device::CleanUpFactoryReset() {
    if (TakeClaim(Claim::kConfigurationReset) == nullptr) {
        HeldClaim held(*this, Claim::kConfigurationReset);
        WriteDefaults(true);
        return;
    }
    if (UpdateRefusal()) {
        return;
    }
    WriteDefaults(true);  // each write still stops should an update begin meanwhile
}

std::shared_ptr<Response> Device::WriteDefaults(bool cleanUp) {
    const std::int32_t kind = productKind_.load();
    std::map<std::string, std::int32_t> list{{"microphonic_pickup", 0},
                                             {"microphone_gain", 6},
                                             {"echo_reduction_level", 1},
                                             {"noise_reduction_level", 1},
                                             {"speaker_treble_level", 90}};
    if (kind == pconn::kProductKbr5) {
        list["speaker_bass_level"] = 25;
    } else if (kind == pconn::kProductKbr6) {
        list.insert({{"speaker_bass_level", 13},
                     {"auxiliary_output_state", 0},
                     {"voice_amplification_level", 25},
                     {"voice_amplification_aux_in", 0}});
        if (cleanUp) {
            list["voice_amplification"] = 0;
        } else {
            list.insert({{"maximum_bubble_distance_x", 100},
                         {"maximum_bubble_distance_y", 100},
                         {"presenter_bar_id", 0},
                         {"presentation_mode", 0},
                         {"presentation_mode_enabled_state", 0}});
        }
    } else if (kind == pconn::kProductKbr7) {
        list.insert({{"speaker_bass_level", 16},
                     {"auxiliary_output_state", 0},
                     {"voice_amplification_level", 25},
                     {"voice_amplification_aux_in", 0},
                     {"microphone_ducking_enabled", 0},
                     {"dynamic_boost_enabled", 0}});
        if (cleanUp) {
            list["voice_amplification"] = 0;
        } else {
            list.insert({{"voice_amp_mic_gain", 10},
                         {"microphone_threshold", 64},
                         {"microphone_eq", 0}});
        }
    }

    auto agent = ConfigurationAgent();
    if (!agent) {
        throw device::command::kMissingChannelOrArgument;
    }
    nlohmann::json results = nlohmann::json::array();
    auto write = [this, &agent, &results](const std::string& name, std::vector<std::int32_t> values,
                                          nlohmann::json value) {
        nlohmann::json entry{{"name", name},
                             {"value", std::move(value)},
                             {"code", 200},
                             {"success", true},
                             {"message", "Success"}};
        // A reset of the device that began meanwhile holds it as an update does: what is left
        // of the list is not sent.
        if (auto refusal = UpdateRefusal()) {
            entry["code"] = refusal->code;
            entry["success"] = false;
            entry["message"] = refusal->message;
            results.push_back(std::move(entry));
            return;
        }
        std::promise<std::shared_ptr<Response>> written;
        agent->Execute(name, std::move(values), [&written](std::shared_ptr<Response> response) {
            timing::SleepFor(std::chrono::milliseconds(100));
            written.set_value(std::move(response));
        });
        auto response = written.get_future().get();
        if (!response || response->code != 200) {
            entry["code"] = response ? response->code : 499;
            entry["success"] = false;
            entry["message"] = response ? response->message : std::string();
        }
        results.push_back(std::move(entry));
    };
    for (const auto& [name, value] : list) {
        write(name, name == "microphone_eq" ? std::vector<std::int32_t>{0, 0, 0}
                                            : std::vector<std::int32_t>{value},
              value);
    }
    if (cleanUp && kind == pconn::kProductKbr7) {
        timing::SleepFor(std::chrono::milliseconds(2000));
        write("room_dimensions_internal", std::vector<std::int32_t>(kRoomValues, 0), "0");
    }
    auto response = MakeResponse("Success");
    response->payloadKind = device::command::kPayloadText;
    response->valueText = results.dump();
    return response;
}

}  // namespace zelkor
