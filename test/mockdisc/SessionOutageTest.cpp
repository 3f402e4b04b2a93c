// A mock server that goes away and comes back: whatever the session was doing when it went, the
// monitor lists its devices again once it answers, and their channels serve again.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Recorder.h"
#include "Utilities/MockSession.h"
#include "Utilities/TcpMockClient.h"
#include "Utilities/Text.h"
#include "network/SocketChannel.h"
#include "network/SocketConnectionMonitor.h"
#include "network/SocketMockDeviceConnection.h"
#include "mockserver/MockServer.h"
#include "support/Threads.h"
#include "support/Wait.h"

namespace {
namespace session_outage_test {

using namespace zelkor;
using namespace zelkor::network;
using namespace zelkor::network::physical;
using namespace zelkor::utilities::socket_library;
using namespace zelkor::test;

const Guid kKbr5{0xC0000005, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
const Guid kKbr7{0xC0000007, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
const Guid kRk47{0xC0000047, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};

// The value each device's document holds under state\name.
std::string ValueOf(const std::wstring& name) {
    return name == ListedName(kKbr5) ? "five" : name == ListedName(kKbr7) ? "seven" : "camera";
}

std::shared_ptr<transport::SocketChannel> ChannelOf(const std::shared_ptr<Connection>& connection) {
    return std::dynamic_pointer_cast<transport::SocketChannel>(connection->Channels().at(0));
}

class SessionOutageTest : public ::testing::Test {
  protected:
    SessionOutageTest() {
        server.AddDevice(MockDeviceRecord::Make(kKbr5, 0, "kbr5", "release", 0x5E9B, 2),
                         R"({"type":"kbr5","state":{"name":"five"}})");
        server.AddDevice(MockDeviceRecord::Make(kKbr7, 0, "kbr7", "release", 0x5E9B, 3),
                         R"({"type":"kbr7","state":{"name":"seven"}})");
        server.AddDevice(MockDeviceRecord::Make(kRk47, 0, "rk47", "release", 0x5E9B, 0x11),
                         R"({"type":"rk47","state":{"name":"camera"}})");
    }

    bool Connect(SocketConnectionMonitor& target) {
        std::ostringstream out;
        return target.ConnectMockServer({server.Host(), server.Port(), kSessionTokenText}, out);
    }

    // One request as a device's agent makes it: select, a get, release, under the session's lock.
    // True when every step succeeded and the get answered the device's own value.
    static bool Request(transport::SocketChannel& channel, const std::string& expected) {
        std::lock_guard<std::mutex> hold(MockServerMutex());
        const bool selected = channel.Select();
        Bytes value;
        const bool answered = selected &&
                              channel.Get(4, "state\\name", value) == kMockStatusSuccess &&
                              std::string(value.begin(), value.end()) == expected;
        const bool released = channel.Release();
        return answered && released;
    }

    MockServer server;
};

// The server dies at each step of a request (its reply never comes, and the rest of the request
// meets no server), or between requests; it comes back with the sessions it had or, started anew,
// without them; it was away for one rescan (the devices stay known) or for three (they are
// reported gone). Within three rescans after it is back, every device is listed again, and the
// channel of the interrupted request serves again.
TEST_F(SessionOutageTest, DevicesComeBackWhateverTheSessionDidWhenTheServerDied) {
    enum Step { kAtSelect, kAtCommand, kAtRelease, kBetweenRequests };
    const char* const stepNames[] = {"select", "command", "release", "between requests"};
    MockReplyScript hangUp;
    hangUp.hangUp = true;
    for (const Step step : {kAtSelect, kAtCommand, kAtRelease, kBetweenRequests}) {
        for (const bool forgets : {false, true}) {
            for (const int outageRescans : {1, 3}) {
                SCOPED_TRACE(std::string("died at ") + stepNames[step] +
                             (forgets ? ", restarted" : ", revived") + ", away for " +
                             std::to_string(outageRescans) + " rescans");
                SocketConnectionMonitor monitor{{}};
                ASSERT_TRUE(Connect(monitor));
                monitor.SetKnownConnections(monitor.GetConnections());
                ASSERT_EQ(monitor.KnownConnections().size(), 3u);
                EventRecorder events(monitor);
                const auto channel = ChannelOf(monitor.KnownConnections().at(1));
                ASSERT_TRUE(Request(*channel, "seven"));

                // The request, with the server gone from the step on: the reply to that step
                // never comes, and the steps after it reach no server.
                const auto dieAt = [&](Step now) {
                    if (now == step) {
                        server.ScriptNextReply(hangUp);
                    }
                };
                const auto diedAfter = [&](Step now) {
                    if (now == step) {
                        server.Die();
                    }
                };
                if (step == kBetweenRequests) {
                    server.Die();
                } else {
                    std::lock_guard<std::mutex> hold(MockServerMutex());
                    dieAt(kAtSelect);
                    const bool selected = channel->Select();
                    diedAfter(kAtSelect);
                    Bytes value;
                    if (selected) {
                        dieAt(kAtCommand);
                        const std::uint8_t status = channel->Get(4, "state\\name", value);
                        if (step == kAtCommand) {
                            EXPECT_EQ(status, kMockStatusServerError);
                        }
                        diedAfter(kAtCommand);
                    }
                    dieAt(kAtRelease);
                    channel->Release();
                    diedAfter(kAtRelease);
                }
                if (forgets) {
                    server.ForgetClients();
                }
                for (int i = 0; i < outageRescans; ++i) {
                    monitor.Refresh();
                }
                const std::size_t lost =
                    outageRescans >= SocketConnectionMonitor::kFailedListsBeforeLoss ? 1 : 0;
                EXPECT_EQ(events.Count(ListedName(kKbr7), false), lost);

                ASSERT_TRUE(server.Revive());
                // Back within three rescans: every device listed, and every channel, the
                // interrupted one too, answering its device's requests.
                int rescans = 0;
                bool back = false;
                while (!back && rescans < 3) {
                    monitor.Refresh();
                    ++rescans;
                    const ConnectionList known = monitor.KnownConnections();
                    back = known.size() == 3 && Request(*channel, "seven");
                    for (const auto& connection : known) {
                        back = back &&
                               Request(*ChannelOf(connection), ValueOf(connection->IdentityName()));
                    }
                }
                EXPECT_TRUE(back) << monitor.KnownConnections().size() << " devices listed";
                for (const Guid& id : {kKbr5, kKbr7, kRk47}) {
                    EXPECT_EQ(events.Count(ListedName(id), true), lost) << GuidToString(id);
                }
            }
        }
    }
}

// The monitor rescans every 100 ms on its own thread while a worker makes requests to every
// listed device, one after another, as the devices' agents do; the server dies thirty times,
// with a request in flight or between two, for a moment or until its devices are reported gone,
// and comes back with its sessions or without them. Each time, every device is listed again and
// answers requests again.
TEST_F(SessionOutageTest, ThirtyOutagesWithRequestsInFlight) {
    class FastMonitor : public SocketConnectionMonitor {
      public:
        FastMonitor() : SocketConnectionMonitor({}) {
            SetRescanInterval(std::chrono::milliseconds(100));
        }
        ~FastMonitor() override { Stop(); }
    } monitor;
    ASSERT_TRUE(Connect(monitor));
    monitor.SetKnownConnections(monitor.GetConnections());
    monitor.Start();

    std::mutex mutex;
    std::map<std::wstring, std::size_t> answered;  // requests answered, by device
    std::size_t failed = 0;
    const auto answeredSnapshot = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return answered;
    };
    const auto failedCount = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return failed;
    };
    std::atomic<bool> done{false};
    // Ended and joined however the test ends.
    zelkor::test::JoinedThread worker([&] {
        while (!done) {
            bool any = false;
            for (const auto& connection : monitor.KnownConnections()) {
                const bool ok =
                    Request(*ChannelOf(connection), ValueOf(connection->IdentityName()));
                any = any || ok;
                std::lock_guard<std::mutex> lock(mutex);
                ok ? ++answered[connection->IdentityName()] : ++failed;
            }
            if (!any) {
                // Requests fail at once while the server is away: the worker's pace, as an
                // application's, not a wait for anything.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }, [&] { done = true; });

    MockReplyScript slowCommand;  // a command waits a moment for its reply: the server dies then
    slowCommand.delay = std::chrono::milliseconds(20);
    constexpr int kOutages = 30;
    int recovered = 0;
    for (int outage = 0; outage < kOutages; ++outage) {
        SCOPED_TRACE("outage " + std::to_string(outage));
        const std::size_t failedBefore = failedCount();
        switch (outage % 3) {
            case 0: {  // while a command waits for its reply
                const std::size_t commands = server.Commands().size();
                server.SetCommandScript(slowCommand);
                EXPECT_TRUE(WaitUntil([&] { return server.Commands().size() > commands; }));
                server.Die();
                server.ClearCommandScript();
                break;
            }
            case 1: {  // as a request arrives (a select, a command or a release)
                const std::size_t requests = server.RequestCount();
                EXPECT_TRUE(
                    WaitUntil([&] { return server.RequestCount() > requests + outage % 4; }));
                server.Die();
                break;
            }
            default:
                server.Die();
                break;
        }
        // A request meets the outage; now and then the outage lasts until the devices are gone.
        EXPECT_TRUE(WaitUntil([&] { return failedCount() > failedBefore; }));
        if (outage % 5 == 4) {
            EXPECT_TRUE(WaitUntil([&] { return monitor.KnownConnections().empty(); }));
        }
        if (outage % 2 == 1) {
            server.ForgetClients();
        }
        const auto revived = answeredSnapshot();
        ASSERT_TRUE(server.Revive());
        const bool back = WaitUntil(
            [&] {
                const auto now = answeredSnapshot();
                for (const Guid& id : {kKbr5, kKbr7, kRk47}) {
                    const auto before = revived.find(ListedName(id));
                    const auto after = now.find(ListedName(id));
                    if (after == now.end() ||
                        (before != revived.end() && after->second <= before->second)) {
                        return false;
                    }
                }
                return monitor.KnownConnections().size() == 3;
            },
            std::chrono::seconds(30));  // a rescan or two, on a busy machine
        EXPECT_TRUE(back) << monitor.KnownConnections().size() << " devices listed";
        if (!back) {
            break;  // a session that did not come back stays away: the outages after it tell
                    // nothing
        }
        ++recovered;
    }
    done = true;
    worker.join();
    EXPECT_EQ(recovered, kOutages);
}

}  // namespace session_outage_test
}  // namespace
