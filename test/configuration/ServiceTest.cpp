// Service commands of the room system: discovery text, ping, UDP information, published opcodes,
// block-transfer capabilities and the firmware updater's action and status.

#include "PropertySupport.h"

namespace zelkor::test::property {
namespace {

constexpr Version kServiceVersion{1, 0, 0};


TEST(ServiceCommands, DiscoveryText) {
    Bytes reply{0x02, 0x01};
    const std::string version = "1.2.3 build 456";
    ASSERT_EQ(version.size(), 15u);
    for (char c : version) {
        reply.push_back(static_cast<std::uint8_t>(c));
    }
    EXPECT_EQ(Decode("pjp_discover", bar, rel, kServiceVersion, reply)->valueText,
              "QMX_AudioBar-Release: " + version);
    Bytes mfgReply = reply;
    mfgReply[0] = 0x03;
    mfgReply[1] = 0x02;
    EXPECT_EQ(Decode("pjp_discover", pod, mfg, kServiceVersion, mfgReply)->valueText,
              "QMX_MicPod-Manufacturing: " + version);
    Bytes shortReply(reply.begin(), reply.end() - 1);
    Bytes badComponent = reply;
    badComponent[0] = 4;
    Bytes badBuild = reply;
    badBuild[1] = 0;
    for (const Bytes& bad : {shortReply, badComponent, badBuild}) {
        EXPECT_EQ(Decode("pjp_discover", hub, rel, kServiceVersion, bad)->valueText, "failed to get string");
    }
}

TEST(ServiceCommands, RequestTypesAndPayloads) {
    struct Case {
        std::string name;
        std::vector<int> values;
        char type;
        Bytes payload;
    };
    const Case cases[] = {
        {"udp_info", {0x1234}, '?', {0x12, 0x34}},
        {"udp_info", {1, 2, 258}, '=', {0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x01, 0x02}},
        {"udp_info", {1, 2}, '=', {0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00}},
        {"publish_opcode", {}, 0x00, {}},
        {"publish_opcode", {0x0102}, '?', {0x02, 0x01}},
        {"publish_opcode", {0x0102, 5}, '=', {0x02, 0x01, 0x05}},
        {"pjp_ping", {}, '=', {}},
        {"pjp_ping", {7}, '=', {}},
        {"zfwup", {3, 0x0102}, '=', {0x03, 0x02, 0x01}},
        {"zfwup", {3, 0xFFFF}, '=', {0x03, 0xFF, 0xFF}},
        {"zfwup_stat", {0}, '?', {0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " with " + std::to_string(c.values.size()) + " values");
        auto made = Create(c.name, Record(hub, rel, kServiceVersion), std::make_shared<ScriptedFacade>(0),
                           c.values);
        ASSERT_TRUE(made.command) << made.refusal;
        EXPECT_EQ(made.command->RequestType(), static_cast<std::uint8_t>(c.type));
        EXPECT_EQ(*made.command->Payload(), c.payload);
    }
}

// A read that carries parameters (an entry, a port, a register's address) is sent as a get over a
// configuration channel as over PJP; a set stays a set.
TEST(ServiceCommands, ReadsWithParametersAreGetsOverEveryProtocol) {
    struct Case {
        std::string name;
        int build;
        std::vector<int> values;
        char type;
        Bytes payload;
    };
    const Case cases[] = {
        {"udp_info", rel, {0x1234}, '?', {0x12, 0x34}},
        {"udp_info", rel, {1, 2, 258}, '=', {0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x01, 0x02}},
        {"zfwup_stat", rel, {0}, '?', {0x00}},
        {"poe_status_3", mfg, {}, '?', {0x03}},
        {"audio_codec_register", mfg, {1, 5}, '?', {0x01, 0x05}},
        {"audio_codec_register", mfg, {1, 5, 7}, '=', {0x01, 0x05, 0x07}},
        {"tape_loop_mode", rel, {7}, '=', {0x07}},
        {"tape_loop_mode", rel, {}, '?', {}},
    };
    for (const bool pjp : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + (pjp ? " pjp " : " config ") + std::to_string(c.values.size()) + " values");
            AgentRig rig(hub, c.build, kServiceVersion, 0, pjp);
            rig.reply = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
            ASSERT_TRUE(rig.Run(c.name, c.values));
            const auto sent = rig.LastSent();
            ASSERT_TRUE(sent);
            EXPECT_EQ(sent->getSet, c.type);
            EXPECT_EQ(sent->payload, c.payload);
        }
    }
}

TEST(ServiceCommands, Refusals) {
    const auto zfwupTakes = [](const std::string& what) {
        return "ValueFormException: zfwup takes two whole numbers: the action 3 (\"StartParse\") and "
               "its argument (0 to 65535), not " + what + ".";
    };
    struct Case {
        std::string name;
        int kind;
        int build;
        Version version;
        std::vector<int> values;
        std::string text;
    };
    const Case cases[] = {
        {"zfwup", hub, rel, kServiceVersion, {3}, zfwupTakes("one value")},
        {"zfwup", hub, rel, kServiceVersion, {3, 1, 2}, zfwupTakes("a list of 3 values")},
        {"zfwup", hub, rel, kServiceVersion, {1, 5}, "UnsupportedCommandException: not implemented. "},
        {"zfwup", hub, rel, kServiceVersion, {4, 5}, "UnsupportedCommandException: invalid action type. "},
        // An action is its own number, not a number whose low byte is one; the 16-bit value is
        // refused past its range rather than cut.
        {"zfwup", hub, rel, kServiceVersion, {259, 5}, "UnsupportedCommandException: invalid action type. "},
        {"zfwup", hub, rel, kServiceVersion, {-253, 5}, "UnsupportedCommandException: invalid action type. "},
        {"zfwup", hub, rel, kServiceVersion, {3, 0x10000}, "BoundedValueException: !(0<=65536<=65535)"},
        {"zfwup", hub, rel, kServiceVersion, {}, kWriteOnly},
        {"zfwup", bar, rel, kServiceVersion, {3, 1}, kFirmwareText},
        {"zfwup_stat", hub, rel, kServiceVersion, {0, 1}, kReadOnly},
        {"pjp_discover", hub, rel, kServiceVersion, {1}, kReadOnly},
        {"block_transfer_info", bar, rel, kServiceVersion, {1}, kReadOnly},
        {"pjp_ping", kbr78, rel, kServiceVersion, {}, kFirmwareText},
        {"udp_info", hub, rel, {0, 4, 9}, {}, kFirmwareText},
        {"udp_info", hub, mfg, kServiceVersion, {}, kFirmwareText},
        {"udp_info", bar, rel, kServiceVersion, {}, kFirmwareText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto made = Create(c.name, Record(c.kind, c.build, c.version),
                           std::make_shared<ScriptedFacade>(0), c.values);
        EXPECT_FALSE(made.command);
        EXPECT_EQ(made.refusal, c.text);
    }
    EXPECT_TRUE(Create("udp_info", Record(hub, dev, {0, 5, 0}), std::make_shared<ScriptedFacade>(0))
                    .command);
}

TEST(ServiceCommands, IdsAndListing) {
    auto channel = std::make_shared<ScriptedFacade>(0);
    auto inMfg = Create("block_transfer_info", Record(pod, mfg, kServiceVersion), channel).command;
    auto inRel = Create("block_transfer_info", Record(pod, rel, kServiceVersion), channel).command;
    ASSERT_TRUE(inMfg && inRel);
    EXPECT_FALSE(inMfg->IsHidden());
    EXPECT_TRUE(inRel->IsHidden());
    EXPECT_EQ(inMfg->Destination(), 0x07);
    EXPECT_EQ(inRel->Destination(), 0x08);
    EXPECT_EQ(inRel->Category(), 0x04);
    auto opcode = Create("publish_opcode", Record(hub, mfg, kServiceVersion), channel).command;
    ASSERT_TRUE(opcode);
    EXPECT_EQ(opcode->Destination(), 0x07);
    EXPECT_EQ(opcode->Function(), 0x03);
    auto stat = Create("zfwup_stat", Record(hub, rel, kServiceVersion), channel).command;
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->Function(), 0x0B);
}

TEST(ServiceCommands, ReplyRecords) {
    auto udp = Decode("udp_info", hub, rel, kServiceVersion, {0x00, 0x01, 0xC3, 0x50, 0x00, 0x00, 0x01, 0x02});
    EXPECT_EQ(udp->payloadKind, device::command::kPayloadUdpInfo);
    EXPECT_EQ(udp->udpInfo.first, 1);
    EXPECT_EQ(udp->udpInfo.second, 50000);
    EXPECT_EQ(udp->udpInfo.third, 258u);
    EXPECT_EQ(Decode("udp_info", hub, rel, kServiceVersion, {1, 2, 3, 4, 5, 6, 7})->value, -1);

    EXPECT_EQ(Decode("publish_opcode", hub, rel, kServiceVersion, {0x2A, 0x00, 0x03})->valueText,
              "Token: 0x2a State: 3\n");
    EXPECT_EQ(Decode("publish_opcode", hub, rel, kServiceVersion, {0x2A, 0x00})->valueText,
              "failed to get publish opcode");

    auto bt = Decode("block_transfer_info", hub, mfg, kServiceVersion, {0x01, 0x02, 0x80, 0x00, 0x00, 0x00, 0x10, 0x00});
    EXPECT_EQ(bt->payloadKind, device::command::kPayloadBlockTransferInfo);
    EXPECT_EQ(bt->blockTransferInfo.first, 1);
    EXPECT_EQ(bt->blockTransferInfo.second, 2);
    EXPECT_EQ(bt->blockTransferInfo.third, 1024);
    EXPECT_EQ(bt->blockTransferInfo.fourth, 1048576u);
    EXPECT_EQ(Decode("block_transfer_info", hub, mfg, kServiceVersion, {1, 2, 3, 4, 5, 6, 7})->valueText,
              "failed to get block transfer info");

    auto status = Decode("zfwup_stat", hub, rel, kServiceVersion, {0x00, 0x80, 0x02, 0x05, 0x40});
    EXPECT_EQ(status->payloadKind, device::command::kPayloadZfwupStatus);
    EXPECT_EQ(status->zfwupStatus.gstat, 0);
    EXPECT_EQ(status->zfwupStatus.fwProg, 128);
    EXPECT_EQ(status->zfwupStatus.comp, 2);
    EXPECT_EQ(status->zfwupStatus.state, 5);
    EXPECT_EQ(status->zfwupStatus.stProg, 64);
    auto shortStatus = Decode("zfwup_stat", hub, rel, kServiceVersion, {0, 1, 2, 3});
    EXPECT_EQ(shortStatus->payloadKind, device::command::kPayloadNumber);
    EXPECT_EQ(shortStatus->value, -1);
}

}  // namespace
}  // namespace zelkor::test::property
