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

}  // namespace
}  // namespace zelkor::test
