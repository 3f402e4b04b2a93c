// GPIO state texts and the hub's direct register access: read and set forms, range texts and the
// reply layouts of each register space.

#include "PropertySupport.h"

namespace zelkor::test::property {
namespace {

// Checks how the register commands turn integer arguments into request bytes and reply bytes back
// into a value. A table drives creation, and each row ends either in a request type with its
// payload or in an exact refusal text. The reply test skips the request and hands made-up payloads
// straight to the decoder, so byte order and short replies can be tested one by one. The GPIO test
// does the same for state texts.
constexpr Version kRegisterVersion{1, 0, 0};

TEST(Registers, RequestForms) {
    struct Case {
        std::string name;
        std::vector<int> values;
        // '?' marks a read and '=' a set. Refusal rows carry 0, which the loop doesn't look at.
        char type;
        // The alternative held decides the path: Bytes is the payload of a created command, a
        // string is the refusal.
        std::variant<Bytes, std::string> outcome;
    };
    const std::string twoThree =
        "UnsupportedCommandException: this function requires 2 (two) integer arguments for \"Get\" "
        "and 3 (three) for \"Set\". ";
    // Byte order differs by register space. emac_direct_register sends the address low byte first,
    // then a size, then that many value bytes: 0x1234, 2, 0xAABBCCDD gives 34 12 02 DD CC. A size
    // of 9 is sent as 4, and 0 sends no value. The physical and mmd forms send the value high byte
    // first, so 0x0405 gives 04 05.
    const Case cases[] = {
        {"audio_codec_register", {1, 20}, '?', Bytes{0x01, 0x14}},
        {"audio_codec_register", {1, 20, 255}, '=', Bytes{0x01, 0x14, 0xFF}},
        {"audio_codec_register", {2, 20}, 0,
         std::string("InvalidCommandArgument: the first argument of this command should be either 0 "
                     "(Codec A) or 1 (Codec B). ")},
        {"audio_codec_register", {0, 110}, 0,
         std::string("InvalidCommandArgument: the second argument of this command (Register#) should "
                     "be between: 0 and 109. ")},
        {"audio_codec_register", {0, 5, 256}, 0,
         std::string("InvalidCommandArgument: the third argument of this command (Register value) "
                     "should be between: 0 and 255. ")},
        {"poe_direct_register", {0, 3, 0x1234}, '=', Bytes{0x00, 0x03, 0x34, 0x12}},
        {"poe_direct_register", {2, 3}, 0,
         std::string("InvalidCommandArgument: the first argument of this command should be either 0 "
                     "(Sel A) or 1 (Sel B). ")},
        {"emac_direct_register", {0x1234, 2, static_cast<int>(0xAABBCCDD)}, '=',
         Bytes{0x34, 0x12, 0x02, 0xDD, 0xCC}},
        {"emac_direct_register", {0x1234, 9, static_cast<int>(0xAABBCCDD)}, '=',
         Bytes{0x34, 0x12, 0x04, 0xDD, 0xCC, 0xBB, 0xAA}},
        {"emac_direct_register", {0x1234, 0, static_cast<int>(0xAABBCCDD)}, '=', Bytes{0x34, 0x12, 0x00}},
        {"emac_physical_direct_register", {1, 0x0203, 0x0405}, '=', Bytes{0x01, 0x03, 0x02, 0x04, 0x05}},
        {"emac_direct_mmd_register", {1, 2, 3}, '?', Bytes{0x01, 0x02, 0x03}},
        {"emac_direct_mmd_register", {1, 2, 3, 0x0A0B}, '=', Bytes{0x01, 0x02, 0x03, 0x0A, 0x0B}},
        {"emac_direct_mmd_register", {1, 2}, 0,
         std::string("ValueFormException: emac_direct_mmd_register takes three whole numbers that address "
                     "the register and, to write it, a fourth: its value, not a list of 2 values.")},
        {"poe_direct_register", {0, 3, 5, 7}, 0,
         std::string("ValueFormException: poe_direct_register takes two whole numbers that address the "
                     "register and, to write it, a third: its value, not a list of 4 values.")},
        {"poe_direct_register", {}, 0, twoThree},
        // A value past what its field travels as addresses another register: it is refused, not cut.
        {"emac_direct_register", {0x11234, 2, 1}, 0, Bounded(0, 0x11234, 0xFFFF)},
        {"emac_direct_register", {0x1234, 260, 1}, 0, Bounded(0, 260, 0xFF)},
        {"emac_physical_direct_register", {0x101, 0x0203, 0x0405}, 0, Bounded(0, 0x101, 0xFF)},
        {"emac_physical_direct_register", {1, 0x10203, 0x0405}, 0, Bounded(0, 0x10203, 0xFFFF)},
        {"emac_physical_direct_register", {1, 0x0203, 0x10405}, 0, Bounded(0, 0x10405, 0xFFFF)},
        {"emac_direct_mmd_register", {1, 2, 0x103}, 0, Bounded(0, 0x103, 0xFF)},
        {"emac_direct_mmd_register", {1, 2, 3, 0x10A0B}, 0, Bounded(0, 0x10A0B, 0xFFFF)},
        {"zfwup_stat", {0x101}, 0, Bounded(0, 0x101, 0xFF)},
        {"zfwup_stat", {1}, '?', Bytes{0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " with " + std::to_string(c.values.size()) + " values");
        auto made = Create(c.name, Record(hub, mfg, kRegisterVersion), std::make_shared<ScriptedFacade>(0),
                           c.values);
        if (const auto* text = std::get_if<std::string>(&c.outcome)) {
            EXPECT_FALSE(made.command);
            EXPECT_EQ(made.refusal, *text);
            continue;
        }
        // Leaves the test here, as the lines below dereference the command.
        ASSERT_TRUE(made.command) << made.refusal;
        EXPECT_EQ(made.command->RequestType(), static_cast<std::uint8_t>(c.type));
        EXPECT_EQ(*made.command->Payload(), std::get<Bytes>(c.outcome));
    }
    // Codec 1 and register 2 are both in range, so the refusal comes from the rel build and not
    // from the arguments.
    EXPECT_EQ(Create("audio_codec_register", Record(hub, rel, kRegisterVersion),
                     std::make_shared<ScriptedFacade>(0), {1, 2})
                  .refusal,
              kFirmwareText);
}

TEST(Registers, ReplyLayouts) {
    const auto value = [](const std::string& name, const Bytes& reply) {
        // These three values suit all the names used below: they make a set for most, but a read
        // for emac_direct_mmd_register, which needs three values for its address alone.
        auto made = Create(name, Record(hub, mfg, kRegisterVersion), std::make_shared<ScriptedFacade>(0),
                           {0, 1, 2});
        EXPECT_TRUE(made.command) << made.refusal;
        auto response = device::command::MakeResponse("Success");
        response->replyPayload = reply;
        made.command->DecodeReply(response);
        return response;
    };
    EXPECT_EQ(value("poe_direct_register", {0x00, 0x00, 0x7F})->value, 127);
    // The value starts after two leading bytes, low byte first: 34 12 is 0x1234, or 4660. A single
    // value byte, as above, is also accepted.
    EXPECT_EQ(value("poe_direct_register", {0x00, 0x00, 0x34, 0x12})->value, 4660);
    EXPECT_EQ(value("poe_direct_register", {0x00, 0x00})->valueText, "Invalid response data size (2).");
    // The codec value is one byte, so the trailing 0x12 is ignored.
    EXPECT_EQ(value("audio_codec_register", {0x00, 0x00, 0x34, 0x12})->value, 0x34);
    EXPECT_EQ(value("audio_codec_register", {})->value, -1);
    EXPECT_EQ(value("emac_direct_register", {0xDD, 0xCC})->value, 0xCCDD);
    // This reply has no leading bytes, and at most four bytes count: 05 and 06 are dropped.
    EXPECT_EQ(value("emac_direct_register", {0x01, 0x02, 0x03, 0x04, 0x05, 0x06})->value, 0x04030201);
    // Three bytes come before the value, which is low byte first here although the request sends
    // it high byte first.
    EXPECT_EQ(value("emac_physical_direct_register", {0, 0, 0, 0x05, 0x04})->value, 0x0405);
    EXPECT_EQ(value("emac_physical_direct_register", {0, 0, 0, 0x05})->value, -1);
    EXPECT_EQ(value("emac_direct_mmd_register", {0x0B, 0x0A})->value, 0x0A0B);
    // One byte is too short for this 16-bit value, so the result is -1 and not 0x0B.
    EXPECT_EQ(value("emac_direct_mmd_register", {0x0B})->value, -1);
}

TEST(Registers, GpioStateTexts) {
    // A state byte other than 0 or 1 still decodes, to its own text.
    EXPECT_EQ(Decode("gpio_status", kbr78, mfg, kRegisterVersion, {2})->valueText, "GPIO status: undefined");
    EXPECT_EQ(Decode("gpio_status", kbr78, mfg, kRegisterVersion, {1})->valueText, "GPIO status: active");
    EXPECT_EQ(Decode("gpio_calib_button", hub, mfg, kRegisterVersion, {0})->valueText, "status: not active");
    EXPECT_EQ(Decode("gpio_calib_button", hub, mfg, kRegisterVersion, {})->value, -1);
    // Passing a value asks for a set, which this property refuses.
    EXPECT_EQ(Create("gpio_status", Record(kbr78, mfg, kRegisterVersion), std::make_shared<ScriptedFacade>(0),
                     {1})
                  .refusal,
              kReadOnly);
}

}  // namespace
}  // namespace zelkor::test::property
