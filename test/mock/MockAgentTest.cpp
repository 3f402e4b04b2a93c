// A get and a set through the configuration agent over a mock file channel.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/TestCommands.h"
#include "Utilities/Text.h"
#include "Utilities/Time.h"
#include "support/TempDir.h"
#include "support/WritersLock.h"
#include "network/FileChannel.h"
#include "protocol/MockChannelFacades.h"

namespace zelkor::test {
namespace {

namespace fs = std::filesystem;
namespace timing = utilities::timing;

constexpr const char* kDocument = R"({"type": "kbr7", "buildType": "release", "serialNumber": "S1",
                                      "state": {"testVolume": "9"}})";

// A configuration agent whose channel is a mock file holding `text`, in a folder of its own.
struct AgentOverFile {
    explicit AgentOverFile(const std::string& text)
        : path(dir.Write("device.json", text)),
          channel(std::make_shared<protocol::channel::File>(
              std::make_shared<network::transport::FileChannel>(utilities::Utf8ToUtf16(path.string())))) {
        channel->SetProtocol("config");
        agent.AddChannel("hid", channel);
    }

    TempDir dir;
    fs::path path;
    std::shared_ptr<protocol::channel::File> channel;
    TestAgent agent;
};

TEST(MockAgentTest, GetAndSetOverAMockFile) {
    AgentOverFile file(kDocument);
    const auto& path = file.path;
    auto& agent = file.agent;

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
        AgentOverFile file(c.text);
        auto& agent = file.agent;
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

// While another writer holds the folder's writers' lock, requests asked together each wait for
// their turn from their own call, not one after another: six sets fail within one turn (5 s) all
// told, saying that the folder's lock was held, and a get asked with them answers. A set asked
// later waits its own turn and goes through once the other writer is done.
TEST(MockAgentTest, WhileAnotherWriterHoldsTheFolderSetsFailWithinOneTurnFromTheirCall) {
    timing::ScopedScale scale{0.05};
    AgentOverFile file(kDocument);
    const auto& path = file.path;
    auto& agent = file.agent;

    // Every wait the agent makes, unscaled; and a hook run on the waiting thread.
    std::mutex mutex;
    timing::Duration waited{0};
    std::function<void()> onWait;
    timing::SetSleepObserver([&](timing::Duration requested) {
        std::lock_guard<std::mutex> lock(mutex);
        waited += requested;
        if (onWait) {
            onWait();
        }
    });
    struct Reset {
        ~Reset() { timing::SetSleepObserver({}); }
    } reset;

    HeldWritersLock peer(file.dir.Path());
    ASSERT_TRUE(peer.Held()) << peer.Why();
    const auto ask = [&](auto&& start) {
        auto answer = std::make_shared<std::promise<std::shared_ptr<Response>>>();
        start([answer](std::shared_ptr<Response> r) { answer->set_value(std::move(r)); });
        return answer->get_future();
    };
    std::vector<std::future<std::shared_ptr<Response>>> sets;
    for (int i = 0; i < 6; ++i) {
        sets.push_back(ask([&](auto cb) { agent.Submit("test_volume", {i % 2}, cb); }));
    }
    auto get = ask([&](auto cb) { agent.Submit("test_volume", {}, cb); });
    for (auto& set : sets) {
        ASSERT_EQ(set.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const auto response = set.get();
        EXPECT_EQ(response->code, 421);
        const fs::path lock = fs::canonical(file.dir.Path()) / network::transport::kWritersLockName;
        EXPECT_NE(response->message.find("another writer held the lock of its folder, \"" + lock.string() + "\""),
                  std::string::npos)
            << response->message;
    }
    ASSERT_EQ(get.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto got = get.get();
    EXPECT_EQ(got->code, 200);
    EXPECT_EQ(got->value, 9);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // One turn, and the get's wait before its reply is read.
        EXPECT_LE(waited, std::chrono::milliseconds(5100));
        waited = timing::Duration{0};
        onWait = [&] { peer.Release(); };
    }
    auto later = ask([&](auto cb) { agent.Submit("test_volume", {1}, cb); });
    ASSERT_EQ(later.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(later.get()->code, 200);
    EXPECT_EQ(nlohmann::json::parse(std::ifstream(path))["state"]["testVolume"], "on");
}

}  // namespace
}  // namespace zelkor::test
