// The mock-server mock channel: every document operation as one numbered request to the scripted
// mock server, and the results it decodes from the replies.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/Guid.h"
#include "Utilities/MockSession.h"
#include "Utilities/TcpMockClient.h"
#include "network/SocketChannel.h"
#include "protocol/MockChannelFacades.h"
#include "support/MockServer.h"

namespace zelkor::test {
namespace {

using protocol::channel::Mock;
using protocol::channel::SockChannelFacade;
using utilities::socket_library::MockDeviceRecord;
using utilities::socket_library::TcpMockClient;

const Guid kDevice{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

class MockServerChannelTest : public ::testing::Test {
  protected:
    MockServerChannelTest() {
        server.AddDevice(MockDeviceRecord::Make(kDevice, 0, "kbr7", "release", 0x095D, 0x0001),
                         R"({"type":"kbr7","state":{"speakerVolume":"13","n":-5}})",
                         R"({"type":"kbr7","state":{"speakerVolume":"10","usbSpeed":3}})");
        client = std::make_shared<TcpMockClient>(server.Host(), server.Port(), 1);
        EXPECT_EQ(client->SendInitMessage(), 0);
        EXPECT_EQ(client->OpenSession(Guid{}), 0);
        socket = std::make_shared<network::transport::SocketChannel>(client, utilities::socket_library::GuidToString(kDevice));
        facade = std::make_shared<SockChannelFacade>(socket);
    }

    MockServer::CommandRecord Last() const {
        const auto commands = server.Commands();
        return commands.empty() ? MockServer::CommandRecord{} : commands.back();
    }

    MockServer server;
    std::shared_ptr<TcpMockClient> client;
    std::shared_ptr<network::transport::SocketChannel> socket;
    std::shared_ptr<SockChannelFacade> facade;
};

TEST_F(MockServerChannelTest, EveryOperationIsOneRequest) {
    facade->Lock();
    ASSERT_TRUE(facade->Open());
    struct Case {
        const char* what;
        std::function<void(Mock&)> run;
        std::uint8_t code;
        std::string name;
        Bytes value;
    };
    const Case cases[] = {
        {"set string", [](Mock& m) { EXPECT_TRUE(m.SetString({"state", "speakerVolume"}, "12")); }, 35, "state\\speakerVolume", {'1', '2'}},
        {"set int", [](Mock& m) { EXPECT_TRUE(m.SetInt({"state", "", "n"}, -2)); }, 36, "state\\n", {0xFE, 0xFF, 0xFF, 0xFF}},
        {"set int64", [](Mock& m) { EXPECT_TRUE(m.SetInt64({"state", "big"}, 0x0102030405060708)); }, 37, "state\\big",
         {8, 7, 6, 5, 4, 3, 2, 1}},
        {"reset", [](Mock& m) { m.ResetToDefault({}); }, 34, "", {}},
        {"reset path", [](Mock& m) { EXPECT_TRUE(m.ResetToDefault({"state", "usbSpeed"})); }, 34, "state\\usbSpeed", {}},
        {"reset matching", [](Mock& m) { EXPECT_TRUE(m.ResetMatchingToDefaults({"state"}, "speaker")); }, 38, "state",
         {'s', 'p', 'e', 'a', 'k', 'e', 'r'}},
        {"array element", [](Mock& m) { m.SetArrayElementString({"state"}, "hardwareComponents", 0, {"serialNumber"}, "S"); },
         39, "state\\hardwareComponents[0]\\serialNumber", {'S'}},
        {"array element, empty outer path", [](Mock& m) { m.SetArrayElementString({}, "list", -1, {}, "v"); }, 39,
         "\\list[-1]", {'v'}},
        {"restore", [](Mock& m) { m.RestoreDefaults(); }, 33, "", {}},
        {"get string", [](Mock& m) { EXPECT_EQ(m.GetString({"state", "speakerVolume"}), "10"); }, 4, "state\\speakerVolume", {}},
        {"get int", [](Mock& m) { EXPECT_EQ(m.GetInt({"state", "usbSpeed"}), 3); }, 5, "state\\usbSpeed", {}},
        {"get int64", [](Mock& m) { EXPECT_EQ(m.GetInt64({"state", "usbSpeed"}), 3); }, 6, "state\\usbSpeed", {}},
        {"exists", [](Mock& m) { EXPECT_EQ(m.Exists({"state", "speakerVolume"}), 3); }, 7, "state\\speakerVolume", {}},
        {"exists in defaults", [](Mock& m) { EXPECT_EQ(m.ExistsInDefaults({"state"}), 1); }, 8, "state", {}},
        {"input stream", [](Mock& m) { m.InputAudioStreamSubscribe(std::make_shared<Bytes>(Bytes{1, 10, 255})); }, 9,
         "1 10 255 ", {}},
        {"output stream", [](Mock& m) { m.OutputAudioStreamSubscribe(7, {1, 2, -5}); }, 10, "7/1/2/-5", {}},
        {"frames", [](Mock& m) { EXPECT_EQ(m.AudioStreamFrames(65535), nullptr); }, 11, "65535", {}},
        {"unsubscribe", [](Mock& m) { EXPECT_TRUE(m.AudioStreamUnsubscribe(4)); }, 41, "4", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.run(*facade);
        const auto record = Last();
        EXPECT_EQ(record.code, c.code);
        EXPECT_EQ(record.name, c.name);
        EXPECT_EQ(record.value, c.value);
    }
    // A query with an empty name is refused without traffic.
    const auto before = server.RequestCount();
    EXPECT_EQ(facade->GetString({"", ""}), "");
    EXPECT_EQ(server.RequestCount(), before);
    EXPECT_TRUE(facade->Close(false));
    facade->Unlock();
}

TEST_F(MockServerChannelTest, RepliesDecodeByLength) {
    std::vector<Bytes> answers;
    std::uint8_t status = 0;
    server.SetCommandHandler(5, [&](const Guid&, std::uint8_t, const std::string&, const Bytes&) {
        return std::make_pair(status, answers.back());
    });
    struct Case {
        std::uint8_t status;
        Bytes reply;
        std::int32_t value;
    };
    const Case cases[] = {
        {0, {0x2A, 0, 0, 0}, 42}, {0, {0x2A, 0, 0}, 0}, {0, {0x2A, 0, 0, 0, 9, 9, 9, 9}, 42}, {0x86, {0x2A, 0, 0, 0}, 0}, {0, {}, 0},
    };
    facade->Lock();
    ASSERT_TRUE(facade->Open());
    for (const auto& c : cases) {
        answers.push_back(c.reply);
        status = c.status;
        EXPECT_EQ(facade->GetInt({"state", "x"}), c.value);
    }
    // Open, Open, Close: the one Close releases the device and queries fail.
    const auto other = std::make_shared<SockChannelFacade>(socket);
    ASSERT_TRUE(other->Open());
    ASSERT_TRUE(facade->Close(false));
    EXPECT_EQ(facade->GetString({"state", "speakerVolume"}), "");
    facade->Unlock();

    // A device that cannot be selected is not power-cycled.
    server.RemoveDevice(kDevice);
    const auto before = server.RequestCount();
    facade->PowerCycle();
    EXPECT_EQ(server.RequestCount(), before + 1);  // the refused select only
    EXPECT_NE(Last().code, 40);
}

}  // namespace
}  // namespace zelkor::test
