/*
 * Builds the power-over-Ethernet commands for the hub's six ports and for the two channels of a
 * kKbr78, and turns their binary replies into text. Two helpers produce the rows, so a property
 * states just its ids, firmware and bounds. The eighteen per-port names share one class, whose
 * port and kind settle the name, the function id, the selector byte sent and the way the reply is
 * read. The decoders use only the reply bytes, and each checks the length before it indexes them.
 */
#include "configuration/PowerOverEthernet.h"

#include <cstdio>
#include <stdexcept>
#include <string>

#include "configuration/Codecs.h"

namespace zelkor::device::configuration {

namespace {

constexpr const char* kLedTestArguments =
    "UnsupportedCommandException: this function requires the enable/disable argument plus the "
    "list of Leds (0 to 11) in case of enabling.";

const char* YesNo(std::uint8_t byte) { return byte != 0 ? "Y" : "N"; }

// Low byte first: 0x10, 0x27 gives 16 + 256 * 39 = 10000. The caller must have checked that at + 1
// is inside the reply.
unsigned Word(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<unsigned>(bytes[at]) + 256u * static_cast<unsigned>(bytes[at + 1]);
}

// The position in each list is the port number. These lists must stay above PoEStatusBase::kRow,
// which copies kStatusNames during static initialisation, in order of definition.
const std::vector<std::string> kStatusNames{"poe_status_0", "poe_status_1", "poe_status_2",
                                            "poe_status_3", "poe_status_4", "poe_status_5"};
const std::vector<std::string> kVoltageNames{"poe_voltage_0", "poe_voltage_1", "poe_voltage_2",
                                             "poe_voltage_3", "poe_voltage_4", "poe_voltage_5"};
const std::vector<std::string> kCurrentNames{"poe_current_0", "poe_current_1", "poe_current_2",
                                             "poe_current_3", "poe_current_4", "poe_current_5"};

// Hub rows: manufacturing builds, PJP with the token from the channel.
Row HubRow(std::vector<std::string> names, Access access, std::uint8_t category,
           std::uint8_t function, VersionRange firmware = kAnyVersion, Bounds bounds = {}) {
    // Fields not set here keep Row's defaults: the base decoder and the kFirstValue rule. A
    // property that needs others changes the returned copy before it becomes its kRow.
    return Row{.names = std::move(names),
               .access = access,
               .token = true,
               .products = {kQmxHub},
               .builds = kMfgOnly,
               .bounds = bounds,
               .cells = {On({kQmxHub}, firmware, {0x07, category, function})}};
}

Row BarRow(std::string name, std::uint8_t function, Decoder decoder) {
    return Row{.names = {std::move(name)},
               .access = Access::kRead,
               .decoder = decoder,
               .products = {kKbr78},
               .builds = kMfgOnly,
               .cells = {On({kKbr78}, kAnyVersion, {0x07, 0x07, function})}};
}

}  // namespace

namespace codec {

void DecodePoEPortStatus(Response& response, int kind) {
    const auto& b = response.replyPayload;
    // An empty reply becomes the number -1, while one that has bytes but too few of them throws
    // below.
    if (b.empty()) {
        response.payloadKind = command::kPayloadNumber;
        response.value = -1;
        return;
    }
    response.payloadKind = command::kPayloadText;
    if (kind == 0) {
        // The text reads up to b[9], so ten bytes are the least. Byte 0 is not shown.
        if (b.size() < 10) {
            throw std::runtime_error("power port status reply too short");
        }
        response.valueText = std::string("Is Fault: ") + YesNo(b[1]) +
                              ", Detect Discovery: " + std::to_string(b[2]) +
                              ", Detect Good Status: " + YesNo(b[3]) +
                              ", Classify Discovery: " + std::to_string(b[4]) +
                              ", A/P Classification: " + std::to_string(b[5] >> 4) +
                              ", Class Good Status: " + YesNo(b[6]) +
                              ", Power Enabled Status: " + YesNo(b[7]) +
                              ", Power Good Status: " + YesNo(b[8]) +
                              ", Power Valid Flag: " + YesNo(b[9]);
        return;
    }
    if (b.size() < 3) {
        throw std::runtime_error("power port measurement reply too short");
    }
    // With b[1] = 0x80 and b[2] = 0xBB the voltage is 128 + 256 * 187 = 48000. Any kind other than
    // 0 and 1 is labelled as current.
    response.valueText = std::string(kind == 1 ? "PoE Port Voltage(mV): " : "PoE Port Current(mA): ") +
                          std::to_string(Word(b, 1));
}

void DecodePoEGlobalStatus(Response& response, const ReplyContext&) {
    const auto& b = response.replyPayload;
    // The last word covers bytes 5 and 6, hence seven. Unlike the port decoder, this one answers a
    // short reply with -1 and does not throw.
    if (b.size() < 7) {
        response.payloadKind = command::kPayloadNumber;
        response.value = -1;
        return;
    }
    char mask[8];
    std::snprintf(mask, sizeof mask, "%x", static_cast<unsigned>(b[0]));
    response.payloadKind = command::kPayloadText;
    response.valueText = std::string("Fault mask: 0x") + mask +
                          ", PoE Temperature: " + std::to_string(Word(b, 1)) +
                          ", PoE Main Voltage(mV): " + std::to_string(Word(b, 3)) +
                          ", PoE Total Power(mW): " + std::to_string(Word(b, 5));
}

void DecodePoERunControl(Response& response, const ReplyContext&) {
    const auto& b = response.replyPayload;
    if (b.empty()) {
        response.payloadKind = command::kPayloadNumber;
        response.value = -1;
        return;
    }
    response.payloadKind = command::kPayloadText;
    response.valueText = b[0] == 1   ? "PoE Run Control: active"
                         : b[0] == 0 ? "PoE Run Control: not active"
                                     : "PoE Run Control: undefined";
}

void DecodePoEChannelStatus(Response& response, const ReplyContext&) {
    const auto& b = response.replyPayload;
    const std::size_t n = b.size();
    response.payloadKind = command::kPayloadText;
    if (n == 0) {
        response.valueText = kFailedToGetString;
        return;
    }
    std::string text;
    for (std::size_t i = 0; i < 3 && i < n; ++i) {
        text += std::to_string(b[i]) + ", ";
    }
    // From byte 3 on: 16-bit big-endian pairs in a long reply, single bytes in a short one.
    const std::size_t width = n >= 10 ? 2 : 1;
    // Counts the numbers from byte 3 on: an even one is followed by a point, an odd one by a unit.
    // The nine bytes 1, 0, 2, 120, 5, 48, 2, 5, 7 give "1, 0, 2, 120.5mA, 48.2V, 5.7W".
    std::size_t c = 0;
    // A byte left over after the last full pair is dropped: ten bytes hold three pairs from byte
    // 3, and the tenth byte is not read.
    for (std::size_t at = 3; at + width <= n; at += width, ++c) {
        const unsigned number = width == 2 ? (static_cast<unsigned>(b[at]) << 8) | b[at + 1]
                                           : static_cast<unsigned>(b[at]);
        // Tested before the fixed positions below, so an odd number that ends the reply gets "W"
        // even at position 1 or 3.
        const bool endsAtLast = at + width == n;
        text += std::to_string(number);
        if (c % 2 == 0) {
            text += ".";
        } else if (endsAtLast) {
            text += "W";
        } else if (c == 1) {
            text += "mA, ";
        } else if (c == 3) {
            text += "V, ";
        } else {
            text += ", ";
        }
    }
    response.valueText = text;
}

}  // namespace codec

const Row PoEStatusBase::kRow = HubRow(kStatusNames, Access::kRead, 0x05, 0x0C);

// The base constructor names the command from the status list, with the port as index. The body
// then replaces the name and function id according to kind, and must do so before Validate().
PoEStatusBase::PoEStatusBase(int port, int kind, std::vector<std::any> arguments,
                             const command::ResponseCallback& callback)
    : Described(kRow, std::move(arguments), callback, port), port_(port), kind_(kind) {
    const auto& names = kind == 1 ? kVoltageNames : kind == 2 ? kCurrentNames : kStatusNames;
    name_ = port >= 0 && port < static_cast<int>(names.size())
                ? names[static_cast<std::size_t>(port)]
                : std::string();
    // Voltage and current follow status in the function ids: 0x0C, 0x0D, 0x0E for kinds 0, 1 and
    // 2. Other products have no cell in the row, so their id is left alone.
    if (Kind() == kQmxHub) {
        function_ = static_cast<std::uint8_t>(0x0C + kind);
    }
    Validate();
}

void PoEStatusBase::SetValue(int mode) {
    // For port 3, mode 0 sends 3 and any other mode sends 1 << 3 = 8.
    payload_->push_back(static_cast<std::uint8_t>(mode == 0 ? port_ : (1 << port_)));
}

// Overrides the row's decoder lookup, because a Decoder is not given the kind, which decides how
// the bytes are read.
void PoEStatusBase::DecodeReply(std::shared_ptr<Response> response) {
    codec::DecodePoEPortStatus(*response, kind_);
}

const Row PoEGlobalStatus::kRow = [] {
    Row row = HubRow({"poe_global_status"}, Access::kRead, 0x05, 0x0B);
    row.decoder = codec::DecodePoEGlobalStatus;
    return row;
}();
ZELKOR_PLAIN_CONSTRUCTOR(PoEGlobalStatus)

const Row PoERunCtrl::kRow = [] {
    Row row = HubRow({"poe_runctrl"}, Access::kReadWrite, 0x07, 0x08, kAnyVersion, Range(0, 1));
    row.decoder = codec::DecodePoERunControl;
    return row;
}();
ZELKOR_PLAIN_CONSTRUCTOR(PoERunCtrl)

const Row PoEReset::kRow =
    HubRow({"poe_reset"}, Access::kWrite, 0x01, 0x04, From(0, 3, 0), Range(0, 1));
ZELKOR_PLAIN_CONSTRUCTOR(PoEReset)

const Row PoELedTest::kRow = [] {
    Row row = HubRow({"poe_led_test"}, Access::kWrite, 0x07, 0x09, From(0, 3, 0));
    row.factory = {.apply = Apply::kAllValues};
    row.takes = "a flag (0: off), then up to 16 LED numbers (0 to 15)";
    row.counts = {1, 17};
    return row;
}();
ZELKOR_PLAIN_CONSTRUCTOR(PoELedTest)

void PoELedTest::SetValues(const std::vector<std::uint32_t>& values) {
    if (values.empty()) {
        throw command::UnsupportedCommandException(kLedTestArguments);
    }
    // LED numbers 0 to 15 light the bits of a 16-bit mask; another number lights none and is
    // refused.
    std::uint32_t mask = 0;
    for (std::size_t i = 1; i < values.size(); ++i) {
        // This also keeps the shift below within the mask's width. A negative number arrives as a
        // large unsigned one, -1 as 4294967295, and is refused here too.
        if (values[i] > 15) {
            utilities::ThrowBoundedValue(0, 15, static_cast<int>(values[i]));
        }
        mask |= 1u << values[i];
    }
    // The mask follows the flag low byte first: values 1, 0, 9 give mask 0x0201 and the payload 1,
    // 0x01, 0x02. A LED named twice sets the same bit once.
    payload_->push_back(values[0] != 0 ? 1 : 0);
    payload_->push_back(static_cast<std::uint8_t>(mask & 0xFF));
    payload_->push_back(static_cast<std::uint8_t>((mask >> 8) & 0xFF));
}

void PoELedTest::SetValue(int) {
    throw command::UnsupportedCommandException(kLedTestArguments);
}

const Row PoeDataTest::kRow =
    HubRow({"poe_data_test"}, Access::kWrite, 0x07, 0x0B, kAnyVersion, Range(0, 1));
ZELKOR_PLAIN_CONSTRUCTOR(PoeDataTest)

const Row PoE0Status::kRow = BarRow("poe0_status", 0xB0, codec::DecodePoEChannelStatus);
ZELKOR_PLAIN_CONSTRUCTOR(PoE0Status)

const Row PoE1Status::kRow = BarRow("poe1_status", 0xB1, codec::DecodePoEChannelStatus);
ZELKOR_PLAIN_CONSTRUCTOR(PoE1Status)

const Row PoEInterrupt::kRow = BarRow("poe_interrupt", 0x24, nullptr);
ZELKOR_PLAIN_CONSTRUCTOR(PoEInterrupt)

void PowerOverEthernetFamily(FamilyLists& lists) {
    // The fixed value is the mode passed to PoEStatusBase::SetValue: the port number for status,
    // the port's bit for voltage and current. kFixedValue runs the setter even without caller
    // values, so the request always names its port. Add would not do here, since it takes the name
    // and rule from the one shared row.
    for (int port = 0; port < 6; ++port) {
        lists.AddNamed<PoEStatusBase>(kStatusNames[static_cast<std::size_t>(port)],
                                      {.apply = Apply::kFixedValue, .fixed = 0}, port, 0);
        lists.AddNamed<PoEStatusBase>(kVoltageNames[static_cast<std::size_t>(port)],
                                      {.apply = Apply::kFixedValue, .fixed = 1}, port, 1);
        lists.AddNamed<PoEStatusBase>(kCurrentNames[static_cast<std::size_t>(port)],
                                      {.apply = Apply::kFixedValue, .fixed = 1}, port, 2);
    }
    lists.Add<PoEGlobalStatus>();
    lists.Add<PoERunCtrl>();
    lists.Add<PoEReset>();
    lists.Add<PoELedTest>();
    lists.Add<PoeDataTest>();
    lists.Add<PoE0Status>();
    lists.Add<PoE1Status>();
    lists.Add<PoEInterrupt>();
}

}  // namespace zelkor::device::configuration
