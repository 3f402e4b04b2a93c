// The devices of one mock-server session serve independently: whatever one device does (a long
// operation that holds its channel, a request stopped half-way with the device selected, request
// after request), another device's requests and the session's rescans go on at once, and every
// request is answered from its own device's document.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Recorder.h"
#include "Utilities/MockSession.h"
#include "Utilities/Time.h"
#include "mock/MockChannel.h"
#include "mockserver/MockServer.h"
#include "network/SocketChannel.h"
#include "network/SocketConnectionMonitor.h"
#include "protocol/MockChannelFacades.h"
#include "support/Wait.h"

namespace {
namespace served_devices_test {

using namespace zelkor;
using namespace zelkor::test;
using std::chrono::milliseconds;
using protocol::channel::SockChannelFacade;
namespace sl = zelkor::utilities::socket_library;

// How long a device holds its channel at most, waiting for the others to go on: a request that
// waits for another device's hold shows as a hold that ran out this bound, which no request takes
// on any machine (a test that goes wrong ends all the same).
constexpr milliseconds kHoldBound{60000};

// A session of `count` served devices, device i with state\testVolume i + 1, and one mock
// channel per device over the session's client, as a device's agents use it.
struct ServedDevices {
    explicit ServedDevices(std::size_t count) {
        for (std::uint32_t i = 0; i < count; ++i) {
            ids.push_back(Guid{0xB0000001 + i, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}});
            server.AddDevice(sl::MockDeviceRecord::Make(ids.back(), 0, "kbr7", "release", 0x095D, static_cast<std::uint16_t>(i + 1)),
                             R"({"type":"kbr7","state":{"testVolume":")" + Value(i) + R"("}})", "");
        }
        std::ostringstream log;
        connected = monitor.ConnectMockServer({server.Host(), server.Port(), kSessionTokenText}, log);
        for (const Guid& id : ids) {
            channels.push_back(std::make_shared<SockChannelFacade>(
                std::make_shared<network::transport::SocketChannel>(monitor.Client(), sl::GuidToString(id))));
        }
    }

    static std::string Value(std::size_t i) { return std::to_string(i + 1); }

    // One request of device i as its agent makes it: the channel held, the device opened, a get
    // of its value, closed. Answers the value.
    std::string Get(std::size_t i) {
        SockChannelFacade& channel = *channels[i];
        protocol::channel::FacadeLock lock(channel);
        protocol::channel::MockAutoClose open(&channel);
        return channel.GetString({"state", "testVolume"});
    }

    // The same with a set of state\writer to `value`.
    bool Set(std::size_t i, const std::string& value) {
        SockChannelFacade& channel = *channels[i];
        protocol::channel::FacadeLock lock(channel);
        protocol::channel::MockAutoClose open(&channel, true);
        return channel.SetString({"state", "writer"}, value);
    }

    MockServer server;
    std::vector<Guid> ids;
    network::physical::SocketConnectionMonitor monitor{{}};
    bool connected = false;
    std::vector<std::shared_ptr<SockChannelFacade>> channels;
};

// Runs `other` (device 1's doing) on a thread of its own until the test is done with device 0:
// `began` once it is under way, `done()` answers whether the test is done (or kHoldBound passed,
// which RanOut tells).
class OtherDevice {
  public:
    using Doing = std::function<void(const std::function<void()>& began, const std::function<bool()>& done)>;
    explicit OtherDevice(const Doing& doing) {
        const auto end = std::chrono::steady_clock::now() + kHoldBound;
        thread_ = std::thread([this, doing, end] {
            doing([this] { began_.set_value(); },
                  [this, end] {
                      if (stop_.load()) {
                          return true;
                      }
                      if (std::chrono::steady_clock::now() > end) {
                          ranOut_ = true;
                          return true;
                      }
                      return false;
                  });
        });
    }
    ~OtherDevice() { Stop(); }
    bool Began() { return began_.get_future().wait_for(kHoldBound) == std::future_status::ready; }
    // Whether the doing ended because its bound passed, not because the test was done.
    bool RanOut() const { return ranOut_.load(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    std::promise<void> began_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ranOut_{false};
    std::thread thread_;
};

void WaitUntilDone(const std::function<bool()>& done) { WaitUntil(done, kHoldBound + milliseconds(100)); }

TEST(ServedDevicesTest, ADeviceAnswersAtOnceWhateverAnotherDeviceOfItsSessionDoes) {
    const struct {
        const char* name;
        std::function<void(ServedDevices&, const std::function<void()>&, const std::function<bool()>&)> doing;
    } cases[] = {
        {"holds its channel, as a firmware load does between its blocks",
         [](ServedDevices& d, const auto& began, const auto& done) {
             protocol::channel::FacadeLock lock(*d.channels[1]);
             began();
             WaitUntilDone(done);
         }},
        {"stops half-way through a request, its device selected",
         [](ServedDevices& d, const auto& began, const auto& done) {
             SockChannelFacade& channel = *d.channels[1];
             protocol::channel::FacadeLock lock(channel);
             protocol::channel::MockAutoClose open(&channel);
             EXPECT_EQ(channel.GetString({"state", "testVolume"}), "2");
             began();
             WaitUntilDone(done);
             // The request goes on with its own device.
             EXPECT_EQ(channel.GetString({"state", "testVolume"}), "2");
             EXPECT_TRUE(channel.SetString({"state", "writer"}, "2"));
         }},
        {"makes request after request",
         [](ServedDevices& d, const auto& began, const auto& done) {
             bool first = true;
             while (!done()) {
                 EXPECT_EQ(d.Get(1), "2");
                 EXPECT_TRUE(d.Set(1, "2"));
                 if (std::exchange(first, false)) {
                     began();
                 }
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServedDevices d(2);
        ASSERT_TRUE(d.connected);
        OtherDevice other([&](const auto& began, const auto& done) { c.doing(d, began, done); });
        ASSERT_TRUE(other.Began());
        // The other device goes on until these requests are done: they never wait for it.
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(d.Get(0), "1");
            EXPECT_TRUE(d.Set(0, "1"));
        }
        other.Stop();
        EXPECT_FALSE(other.RanOut()) << "requests that waited for the other device";
        // Each device's change went to its own document.
        EXPECT_EQ(d.server.Document(d.ids[0]), R"({"state":{"testVolume":"1","writer":"1"},"type":"kbr7"})");
        if (d.server.Document(d.ids[1]).find("writer") != std::string::npos) {
            EXPECT_EQ(d.server.Document(d.ids[1]), R"({"state":{"testVolume":"2","writer":"2"},"type":"kbr7"})");
        }
    }
}

// A device that leaves the session and comes back while another device holds its channel (as a
// firmware load does for its whole length) is seen to go and to come back: the rescans never wait
// for the other device.
TEST(ServedDevicesTest, RescansSeeADeviceGoAndComeBackWhileAnotherHoldsItsChannel) {
    ServedDevices d(2);
    ASSERT_TRUE(d.connected);
    d.monitor.SetKnownConnections(d.monitor.GetConnections());
    EventRecorder events(d.monitor);
    OtherDevice other([&](const auto& began, const auto& done) {
        protocol::channel::FacadeLock lock(*d.channels[1]);
        began();
        WaitUntilDone(done);
    });
    ASSERT_TRUE(other.Began());
    // The other device holds its channel until the rescans are done: a rescan that waited for
    // it would return only once the hold ran out its bound.
    ASSERT_TRUE(d.server.WithdrawDevice(d.ids[0]));
    d.monitor.Refresh();
    EXPECT_EQ(events.Count(ListedName(d.ids[0]), false), 1u);
    ASSERT_TRUE(d.server.RestoreDevice(d.ids[0]));
    d.monitor.Refresh();
    EXPECT_EQ(events.Count(ListedName(d.ids[0]), true), 1u);
    other.Stop();
    EXPECT_FALSE(other.RanOut()) << "rescans that waited for the other device";
}

// Seeded random interleavings of the devices' requests, of requests stopped half-way, of channels
// held without a request, and of the session's rescans: every request answers from its own
// device, none waits for another device (a device stopped half-way or holding its channel waits
// there until every other device has answered a request since, or has nothing more to do), and
// every change lands in its own device's document. ZELKOR_SOAK_ROUNDS runs more rounds.
TEST(ServedDevicesTest, RandomInterleavingsKeepEveryDeviceToItself) {
    const char* soak = std::getenv("ZELKOR_SOAK_ROUNDS");
    const int rounds = soak != nullptr ? std::max(1, std::atoi(soak)) : 2;
    constexpr std::size_t kDevices = 3;
    for (int round = 0; round < rounds; ++round) {
        const std::uint32_t seed = 6600 + static_cast<std::uint32_t>(round);
        SCOPED_TRACE("seed " + std::to_string(seed));
        ServedDevices d(kDevices);
        ASSERT_TRUE(d.connected);
        std::atomic<bool> rescanning{true};
        std::thread rescans([&] {
            while (rescanning.load()) {
                d.monitor.Refresh();
            }
        });
        std::atomic<int> wrong{0};
        std::atomic<int> waited{0};
        // Per device: the requests it has answered, whether it is waiting in a hold itself, and
        // whether it is done with its steps.
        std::array<std::atomic<int>, kDevices> answered{};
        std::array<std::atomic<bool>, kDevices> holding{};
        std::array<std::atomic<bool>, kDevices> finished{};
        // Device i, holding its channel, waits until every other device has answered a request
        // since (or holds, or is done): a request that waits for device i never answers, and the
        // hold runs out its bound.
        const auto holdUntilTheOthersGoOn = [&](std::size_t i) {
            std::array<int, kDevices> before{};
            for (std::size_t j = 0; j < kDevices; ++j) {
                before[j] = answered[j].load();
            }
            holding[i] = true;
            const bool wentOn = WaitUntil(
                [&] {
                    for (std::size_t j = 0; j < kDevices; ++j) {
                        if (j != i && answered[j].load() == before[j] && !holding[j].load() &&
                            !finished[j].load()) {
                            return false;
                        }
                    }
                    return true;
                },
                kHoldBound);
            holding[i] = false;
            waited += wentOn ? 0 : 1;
        };
        std::vector<std::thread> devices;
        for (std::size_t i = 0; i < kDevices; ++i) {
            devices.emplace_back([&, i] {
                std::mt19937 random(seed * 31 + static_cast<std::uint32_t>(i));
                SockChannelFacade& channel = *d.channels[i];
                const std::string own = ServedDevices::Value(i);
                for (int step = 0; step < 60; ++step) {
                    switch (random() % 4) {
                        case 0:
                            wrong += d.Get(i) != own ? 1 : 0;
                            ++answered[i];
                            break;
                        case 1:
                            wrong += d.Set(i, own) ? 0 : 1;
                            ++answered[i];
                            break;
                        case 2: {
                            // Half-way through a request: its device selected while the others go on.
                            protocol::channel::FacadeLock lock(channel);
                            protocol::channel::MockAutoClose open(&channel, true);
                            wrong += channel.GetString({"state", "testVolume"}) != own ? 1 : 0;
                            holdUntilTheOthersGoOn(i);
                            wrong += channel.SetString({"state", "writer"}, own) ? 0 : 1;
                            ++answered[i];
                            break;
                        }
                        default: {
                            // The channel held without a request, as a long operation does.
                            protocol::channel::FacadeLock lock(channel);
                            holdUntilTheOthersGoOn(i);
                            break;
                        }
                    }
                }
                finished[i] = true;
            });
        }
        for (auto& device : devices) {
            device.join();
        }
        rescanning = false;
        rescans.join();
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_EQ(waited.load(), 0) << "holds that a request of another device waited for";
        for (std::size_t i = 0; i < kDevices; ++i) {
            const std::string own = ServedDevices::Value(i);
            EXPECT_EQ(d.server.Document(d.ids[i]), R"({"state":{"testVolume":")" + own + R"(","writer":")" + own + R"("},"type":"kbr7"})");
        }
    }
}

}  // namespace served_devices_test
}  // namespace
