// Power-over-Ethernet and audio-stream properties: creation per product and build, the payloads
// their setters build, and the texts and records their decoders make of replies.

#include "PropertySupport.h"

namespace zelkor::test::property {
namespace {

// Checks what power and audio-stream properties send and what they make of replies, at three
// depths. Creation and payload checks stop at the command, decoder checks hand raw bytes to
// DecodeReply, and the rig tests run an agent so that the packet's get or set mark, category and
// function can be read from the recorded write. Source address matters for the audio
// subscriptions: with the helpers' default of 1 a value turns them into refused sets, so
// SourceZeroPayload creates them with 0 to reach their payloads.
constexpr Version kPowerVersion{1, 0, 0};

// Creates the property without values on an mfg build, so it suits readable properties only. The
// kind is a parameter because the poe0_status family belongs to kbr78 and the port properties to
// hub.
std::string PowerText(const std::string& name, int kind, const Bytes& reply) {
    return Decode(name, kind, mfg, kPowerVersion, reply)->valueText;
}

TEST(PowerOverEthernet, PortRequestsCarryThePortOrItsBit) {
    struct Row {
        std::string name;
        Bytes payload;
        std::uint8_t function;
    };
    // A read of a port, over the PJP protocol and over a configuration channel alike: a get that
    // carries its port.
    for (const bool pjp : {true, false}) {
    // Status requests carry the port number itself, voltage and current requests a mask of 1
    // shifted left by the port: port 4 is sent as 4 for status but as 0x10 for voltage, and port 5
    // as 0x20 for current.
    for (const Row& row : {Row{"poe_status_4", {4}, 0x0C}, Row{"poe_voltage_4", {0x10}, 0x0D},
                           Row{"poe_current_4", {0x10}, 0x0E}, Row{"poe_status_0", {0}, 0x0C},
                           Row{"poe_current_5", {0x20}, 0x0E}}) {
        SCOPED_TRACE(row.name + (pjp ? " pjp" : " config"));
        AgentRig rig(hub, mfg, kPowerVersion, 0, pjp);
        // The responder uses this field only for requests with an empty payload. These carry one
        // byte, which is echoed, so the test asks only that a response arrives and then looks at
        // the request.
        rig.reply = {};
        auto response = rig.Run(row.name);
        ASSERT_TRUE(response);
        auto sent = rig.LastSent();
        ASSERT_TRUE(sent);
        // A payload does not turn the request into a set; it has to keep the get mark.
        EXPECT_EQ(sent->getSet, '?');
        EXPECT_EQ(sent->payload, row.payload);
        EXPECT_EQ(sent->category, 0x05);
        EXPECT_EQ(sent->function, row.function);
    }
    }
}

TEST(PowerOverEthernet, CreationFollowsProductBuildAndAccess) {
    const auto record = [](int kind, int build) { return Record(kind, build, kPowerVersion); };
    auto channel = std::make_shared<ScriptedFacade>(0);
    // The value 1 makes this a set, hence the read-only text; the next two lines pass no value and
    // are refused for the build and for the product.
    EXPECT_EQ(Create("poe_status_2", record(hub, mfg), channel, {1}).refusal, kReadOnly);
    EXPECT_EQ(Create("poe_status_2", record(hub, rel), channel).refusal, kFirmwareText);
    EXPECT_EQ(Create("poe_status_2", record(kbr78, mfg), channel).refusal, kFirmwareText);
    EXPECT_EQ(Create("poe_led_test", record(hub, mfg), channel).refusal, kWriteOnly);
    // The two poe_reset lines differ only in version, which places the first supporting firmware
    // above 0.2.9 and no later than 0.3.0.
    EXPECT_EQ(Create("poe_reset", Record(hub, mfg, {0, 2, 9}), channel, {1}).refusal, kFirmwareText);
    EXPECT_TRUE(Create("poe_reset", Record(hub, mfg, {0, 3, 0}), channel, {1}).command);
    EXPECT_TRUE(Create("poe0_status", record(kbr78, mfg), channel).command);
    EXPECT_EQ(Create("poe_interrupt", record(hub, mfg), channel).refusal, kFirmwareText);
    EXPECT_EQ(Create("poe_runctrl", record(hub, mfg), channel, {2}).refusal,
              "BoundedValueException: !(0<=2<=1)");
}

// The first value is a switch, any tested non-zero number being sent as 1, and the rest are LED
// numbers gathered into a 16-bit mask, low byte first. For 1, 0, 3, 11 the bits add up to 0x0001 +
// 0x0008 + 0x0800 = 0x0809, sent as 09 08 after the switch byte.
TEST(PowerOverEthernet, LedTestMask) {
    EXPECT_EQ(std::get<Bytes>(SetPayload("poe_led_test", hub, mfg, kPowerVersion, {1, 0, 3, 11})),
              (Bytes{0x01, 0x09, 0x08}));
    EXPECT_EQ(std::get<Bytes>(SetPayload("poe_led_test", hub, mfg, kPowerVersion, {0})),
              (Bytes{0x00, 0x00, 0x00}));
    // The LEDs are 0 to 15, the bits of the mask: another number is refused, not taken modulo 32.
    EXPECT_EQ(std::get<Bytes>(SetPayload("poe_led_test", hub, mfg, kPowerVersion, {7, 15})),
              (Bytes{0x01, 0x00, 0x80}));
    EXPECT_EQ(std::get<std::string>(SetPayload("poe_led_test", hub, mfg, kPowerVersion, {7, 33, 20})),
              "BoundedValueException: !(0<=33<=15)");
    EXPECT_EQ(std::get<std::string>(SetPayload("poe_led_test", hub, mfg, kPowerVersion, {1, 16})),
              "BoundedValueException: !(0<=16<=15)");
}

TEST(PowerOverEthernet, DecoderTexts) {
    // The number is read low byte first from the second and third bytes, 0x03E8 being 1000; the
    // leading byte does not show in the text.
    EXPECT_EQ(PowerText("poe_voltage_0", hub, {0x00, 0xE8, 0x03}), "PoE Port Voltage(mV): 1000");
    EXPECT_EQ(PowerText("poe_current_3", hub, {0x00, 0x10, 0x00}), "PoE Port Current(mA): 16");
    // The text starts from the second byte, and the flags print as Y or N. The classification byte
    // 0x35 prints as 3, the value of its upper four bits.
    EXPECT_EQ(PowerText("poe_status_1", hub, {0x01, 0x01, 0x02, 0x00, 0x03, 0x35, 0x01, 0x01, 0x00, 0x01}),
              "Is Fault: Y, Detect Discovery: 2, Detect Good Status: N, Classify Discovery: 3, "
              "A/P Classification: 3, Class Good Status: Y, Power Enabled Status: Y, Power Good "
              "Status: N, Power Valid Flag: Y");
    EXPECT_EQ(PowerText("poe_global_status", hub, {0x1A, 0x28, 0x00, 0xB8, 0x0B, 0x10, 0x27}),
              "Fault mask: 0x1a, PoE Temperature: 40, PoE Main Voltage(mV): 3000, PoE Total "
              "Power(mW): 10000");
    EXPECT_EQ(PowerText("poe_runctrl", hub, {1}), "PoE Run Control: active");
    EXPECT_EQ(PowerText("poe_runctrl", hub, {0}), "PoE Run Control: not active");
    EXPECT_EQ(PowerText("poe_runctrl", hub, {9}), "PoE Run Control: undefined");
    // Three plain numbers are followed by whole and fractional parts. In the nine-byte reply each
    // part is one byte, so 4 and 5 make 4.5mA; in the fifteen-byte reply of poe1_status each part
    // is two bytes, high byte first, so 0, 12, 0, 5 make 12.5mA.
    EXPECT_EQ(PowerText("poe0_status", kbr78, {1, 2, 3, 4, 5, 6, 7, 8, 9}), "1, 2, 3, 4.5mA, 6.7V, 8.9W");
    EXPECT_EQ(PowerText("poe1_status", kbr78, {1, 2, 3, 0, 12, 0, 5, 0, 24, 0, 1, 0, 3, 0, 7}),
              "1, 2, 3, 12.5mA, 24.1V, 3.7W");
    EXPECT_EQ(PowerText("poe0_status", kbr78, {}), "failed to get string");
    // A reply that ends early keeps the fields it had, including the trailing separator; only the
    // empty reply gives the failure text.
    EXPECT_EQ(PowerText("poe0_status", kbr78, {1, 2}), "1, 2, ");

    // Missing replies give the number -1.
    for (const char* name : {"poe_status_0", "poe_voltage_1", "poe_runctrl"}) {
        auto response = Decode(name, hub, mfg, kPowerVersion, {});
        EXPECT_EQ(response->payloadKind, device::command::kPayloadNumber) << name;
        EXPECT_EQ(response->value, -1) << name;
    }
    // Six bytes are one short of the full reply decoded above, and no partial text is made of
    // them.
    EXPECT_EQ(Decode("poe_global_status", hub, mfg, kPowerVersion, {1, 2, 3, 4, 5, 6})->value, -1);
}

// Through the agent a reply that is too short becomes a transport error in the status, whereas a
// decoder called directly, as in the test above, reports a missing reply as the value -1.
TEST(PowerOverEthernet, ShortPortReplyFailsTheExchange) {
    AgentRig rig(hub, mfg, kPowerVersion, 0, true);
    rig.reply = {0x00, 0x10};  // a voltage needs three bytes
    auto response = rig.Run("poe_voltage_2");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusName, "ErrorTransport");
}

// Commands created with source address 0 take their values through the setters directly.
std::variant<Bytes, std::string> SourceZeroPayload(const std::string& name, std::vector<int> values,
                                                   std::int32_t transport = 0) {
    // The try block covers Payload() as well as creation, so a refusal is returned as text
    // whichever of the two throws it.
    try {
        // Calls the registry directly because the Create helper has no source parameter and would
        // leave the address at 1.
        auto made = Registry().Create(
            name,
            Arguments(Record(hub, rel, kPowerVersion), std::make_shared<ScriptedFacade>(transport), values, 0),
            [](std::shared_ptr<Response>) {});
        auto command = std::dynamic_pointer_cast<device::configuration::Command>(made);
        return *command->Payload();
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

TEST(AudioStream, ParametersOfTheGets) {
    // The count is sent as four bytes, low byte first: 4096 is 0x1000, hence 00 10 00 00. The -1
    // below goes out in two's complement as four FF bytes.
    EXPECT_EQ(std::get<Bytes>(SetPayload("audio_stream_frames", hub, rel, kPowerVersion, {4096})),
              (Bytes{0x00, 0x10, 0x00, 0x00}));
    EXPECT_EQ(std::get<Bytes>(SetPayload("audio_stream_unsubscribe", pod, dev, kPowerVersion, {-1})),
              (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(std::get<std::string>(SourceZeroPayload("input_audio_stream_subscribe", {1, 2, 3})),
              "ValueFormException: input_audio_stream_subscribe takes pairs of whole numbers from 0 to "
              "255, not a list of 3 values.");
    EXPECT_EQ(std::get<Bytes>(SourceZeroPayload("input_audio_stream_subscribe", {1, 2})),
              (Bytes{1, 2}));
    EXPECT_EQ(std::get<Bytes>(SourceZeroPayload("input_audio_stream_subscribe", {1, 2}, 5)), Bytes{});
    EXPECT_EQ(std::get<std::string>(SourceZeroPayload("output_audio_stream_subscribe", {1, 2, 3})),
              "ValueFormException: output_audio_stream_subscribe takes four whole numbers: the stream (0 "
              "to 255) and three 32-bit settings, not a list of 3 values.");
    // One byte for the stream, then three settings of four bytes each, low byte first, 13 bytes in
    // all: 256 becomes 00 01 00 00 and 65536 becomes 00 00 01 00.
    EXPECT_EQ(std::get<Bytes>(SourceZeroPayload("output_audio_stream_subscribe", {1, 256, 0, 65536})),
              (Bytes{0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}));
    // On transport 5 the payload is empty and the number of values is not checked: a single value
    // passes here, though transport 0 insists on four.
    EXPECT_EQ(std::get<Bytes>(SourceZeroPayload("output_audio_stream_subscribe", {1}, 5)), Bytes{});
    // Through the agent a value makes the subscriptions sets of read-only properties.
    auto channel = std::make_shared<ScriptedFacade>(0);
    EXPECT_EQ(Create("input_audio_stream_subscribe", Record(bar, rel, kPowerVersion), channel, {1, 2}).refusal,
              kReadOnly);
    EXPECT_EQ(Create("audio_stream_frames", Record(kbr78, rel, kPowerVersion), channel, {1}).refusal,
              kFirmwareText);
}

TEST(AudioStream, FramesGoOutAsAGetWithoutPauses) {
    // Uses a configuration channel because LastSent fills in the destination only for
    // configuration packets; over PJP it would stay 0.
    AgentRig rig(hub, rel, kPowerVersion, 0, false);
    auto response = rig.Run("audio_stream_frames", {4096});
    ASSERT_TRUE(response);
    auto sent = rig.LastSent();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->getSet, '?');
    EXPECT_EQ(sent->payload, (Bytes{0x00, 0x10, 0x00, 0x00}));
    EXPECT_EQ(sent->destination, 0xFE);
    EXPECT_EQ(response->payloadKind, device::command::kPayloadAudioFrames);
    // The rig echoes a request's payload, so the reply holds the same four bytes that were sent.
    EXPECT_EQ(response->replyPayload, (Bytes{0x00, 0x10, 0x00, 0x00}));
}

TEST(AudioStream, StreamFormatReplies) {
    // The numbers are low byte first: 80 BB 00 00 is 0xBB80 = 48000, and the last two bytes, C0
    // 01, are 0x01C0 = 448. The fifth byte is the channel count and the sixth the format.
    const Bytes format{0x80, 0xBB, 0x00, 0x00, 0x02, 0x02, 0x00, 0xC0, 0x01};
    for (const char* name : {"input_audio_stream_subscribe", "output_audio_stream_subscribe"}) {
        auto r = Decode(name, hub, rel, kPowerVersion, format);
        EXPECT_EQ(r->payloadKind, device::command::kPayloadAudioStreamingInfo) << name;
        EXPECT_EQ(r->audioStreamingInfo.first, 48000u);
        EXPECT_EQ(r->audioStreamingInfo.channels, 2u);
        EXPECT_EQ(r->audioStreamingInfo.format, 2u);
        EXPECT_EQ(r->audioStreamingExtra, 448);
    }
    // Changes only the format byte; the unknown code 5 is reported as format 0 and not passed
    // through.
    Bytes odd = format;
    odd[5] = 0x05;
    EXPECT_EQ(Decode("input_audio_stream_subscribe", hub, rel, kPowerVersion, odd)->audioStreamingInfo.format,
              0u);
    // Replies too short for a format are treated differently by the two directions. Output reads
    // four bytes as a number and gives the number 0 for three, while input leaves the payload kind
    // as a fresh response has it.
    auto number = Decode("output_audio_stream_subscribe", hub, rel, kPowerVersion, {1, 0, 0, 0});
    EXPECT_EQ(number->payloadKind, device::command::kPayloadNumber);
    EXPECT_EQ(number->value, 1);
    auto shortOut = Decode("output_audio_stream_subscribe", hub, rel, kPowerVersion, {1, 0, 0});
    EXPECT_EQ(shortOut->payloadKind, device::command::kPayloadNumber);
    EXPECT_EQ(shortOut->value, 0);
    auto shortIn = Decode("input_audio_stream_subscribe", hub, rel, kPowerVersion, {1, 0, 0});
    EXPECT_EQ(shortIn->payloadKind, device::command::MakeResponse("Success")->payloadKind);
}

}  // namespace
}  // namespace zelkor::test::property
