// A get and a set through the configuration agent over a mock file channel.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "command/TestCommands.h"
#include "Utilities/Text.h"
#include "support/TempDir.h"
#include "network/FileChannel.h"
#include "protocol/MockChannelFacades.h"

namespace zelkor::test {
namespace {

TEST(MockAgentTest, GetAndSetOverAMockFile) {
    TempDir dir;
    const auto path = dir.Write("device.json", R"({"type": "kbr7", "buildType": "release", "serialNumber": "S1",
                                                   "state": {"testVolume": "9"}})");
    auto channel = std::make_shared<protocol::channel::File>(
        std::make_shared<network::transport::FileChannel>(utilities::Utf8ToUtf16(path.string())));
    channel->SetProtocol("config");
    TestAgent agent;
    agent.AddChannel("hid", channel);

    const auto call = [&](auto&& start) {
        auto answer = std::make_shared<std::promise<std::shared_ptr<Response>>>();
        auto future = answer->get_future();
        start([answer](std::shared_ptr<Response> r) { answer->set_value(std::move(r)); });
        EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return future.get();
    };
    const auto got = call([&](auto cb) { agent.Get("test_volume", cb); });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->code, 200);
    EXPECT_EQ(got->value, 9);

    const auto set = call([&](auto cb) { agent.Execute("test_volume", {1}, cb); });
    ASSERT_TRUE(set);
    EXPECT_EQ(set->code, 200);
    // The value's label is stored.
    EXPECT_EQ(nlohmann::json::parse(std::ifstream(path))["state"]["testVolume"], "on");
    EXPECT_EQ(call([&](auto cb) { agent.Get("test_volume", cb); })->value, 1);
}

// A request on a document that cannot be used fails with a message that says what failed.
TEST(MockAgentTest, FailuresOnAnUnusableDocumentSayWhatFailed) {
    const struct {
        const char* text;
        const char* says;
    } cases[] = {
        {"{{{{", "device.json"},
        {"", "device.json"},
        {"[1]", "not a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TempDir dir;
        const auto path = dir.Write("device.json", c.text);
        auto channel = std::make_shared<protocol::channel::File>(
            std::make_shared<network::transport::FileChannel>(utilities::Utf8ToUtf16(path.string())));
        channel->SetProtocol("config");
        TestAgent agent;
        agent.AddChannel("hid", channel);
        for (const bool set : {false, true}) {
            auto answer = std::make_shared<std::promise<std::shared_ptr<Response>>>();
            auto future = answer->get_future();
            auto callback = [answer](std::shared_ptr<Response> r) { answer->set_value(std::move(r)); };
            if (set) {
                agent.Execute("test_volume", {1}, callback);
            } else {
                agent.Get("test_volume", callback);
            }
            ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            const auto response = future.get();
            ASSERT_TRUE(response);
            EXPECT_NE(response->code, 200);
            EXPECT_NE(response->message.find(c.says), std::string::npos) << response->message;
        }
    }
}

}  // namespace
}  // namespace zelkor::test
