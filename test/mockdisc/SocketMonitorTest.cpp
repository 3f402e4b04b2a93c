// The mock-server monitor, its connections and the socket channel against the scripted
// mock-device server on 127.0.0.1.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "Recorder.h"
#include "Utilities/MockSession.h"
#include "Utilities/TcpMockClient.h"
#include "Utilities/Text.h"
#include "Utilities/Time.h"
#include "network/SocketChannel.h"
#include "network/SocketConnectionMonitor.h"
#include "network/SocketMockDeviceConnection.h"
#include "mockserver/MockServer.h"
#include "support/Wait.h"

namespace {

using namespace zelkor;
using namespace zelkor::network;
using namespace zelkor::network::physical;
using namespace zelkor::utilities::socket_library;
using namespace zelkor::test;
namespace timing = zelkor::utilities::timing;

// The three ids differ in their first field alone, so each device gets its own listed name. The
// tests tell arrivals and departures apart by that name.
const Guid kBar{0xDE000001, 0x0002, 0x0003, {4, 5, 6, 7, 8, 9, 10, 11}};
const Guid kPod{0xDE000002, 0x0002, 0x0003, {4, 5, 6, 7, 8, 9, 10, 11}};
const Guid kCam{0xDE000003, 0x0002, 0x0003, {4, 5, 6, 7, 8, 9, 10, 11}};


// A monitor that rescans every 100 ms; the client's reply time-outs keep their real length.
class FastMonitor : public SocketConnectionMonitor {
  public:
    // The interval is set during construction, so it is in place before a test calls Start.
    explicit FastMonitor(std::vector<DeviceIdPair> ids) : SocketConnectionMonitor(std::move(ids)) {
        SetRescanInterval(std::chrono::milliseconds(100));
    }
    // Stops the rescans while this object is still whole, also when a failed ASSERT leaves the
    // test early. Tests that call Stop themselves reach it a second time here.
    ~FastMonitor() override { Stop(); }
};

// A server with three devices and a monitor that is neither connected nor started. Each test
// connects for itself and then rescans by hand through Refresh, or uses a FastMonitor when it
// needs the rescan thread.
class SocketMonitorTest : public ::testing::Test {
  protected:
    SocketMonitorTest() {
        // Sessions open only with a token the server accepts. The refusal test relies on this with
        // a well-formed token that was not registered here.
        server.AcceptToken(kSessionToken);
        // The one device whose document has a value under state\name. The channel test reads "bar"
        // from it and then overwrites it.
        server.AddDevice(MockDeviceRecord::Make(kBar, 0, "kbr6", "release", 0x5E9B, 1),
                         R"({"state":{"name":"bar"}})");
        server.AddDevice(MockDeviceRecord::Make(kPod, 1, "QMX_MicPod", "development", 0x5E9B, 4),
                         "{}");
        // The camera's id pair is not among those the fixture's monitor starts with, so it stays
        // unlisted until a test adds the pair.
        server.AddDevice(MockDeviceRecord::Make(kCam, 0, "generic-uvc", "release", 0x046D, 0x0825),
                         "{}");
    }

    // The default is the accepted token. The refusal tests pass others to the same host and port,
    // so that the token alone makes the difference.
    MockServerSessionInfo Session(const std::string& token = kSessionTokenText) const {
        return MockServerSessionInfo{server.Host(), server.Port(), token};
    }

    // For tests that need a session but not its log: the lines written while connecting are
    // dropped.
    bool Connect(SocketConnectionMonitor& target) {
        std::ostringstream out;
        return target.ConnectMockServer(Session(), out);
    }

    // Declared before the monitor, so it is destroyed after it: the monitor's client still has its
    // server while it shuts down.
    MockServer server;
    SocketConnectionMonitor monitor{{{0x5E9B, 1}}};
};

TEST_F(SocketMonitorTest, ConnectOpensTheSessionAndReportsIt) {
    EXPECT_FALSE(monitor.IsMockServerConnected());
    std::ostringstream out;
    ASSERT_TRUE(monitor.ConnectMockServer(Session(), out));
    // The whole text is compared, so any extra line in the log fails here too.
    EXPECT_EQ(out.str(),
              "Connection to server started and initialized.\n"
              "Session opened.\n");
    // The token never reaches the log, in any spelling.
    EXPECT_EQ(out.str().find("a1a2a3a4"), std::string::npos);
    EXPECT_EQ(out.str().find("A1A2A3A4"), std::string::npos);
    EXPECT_TRUE(monitor.IsMockServerConnected());
}

// The first two tokens fail on their form, the second because it lacks the braces. The third is
// well formed, but the server does not know it, so the refusal carries the server's own error
// text.
TEST_F(SocketMonitorTest, RefusedSessionsAnswerFalseAndKeepThePreviousClient) {
    const struct {
        const char* token;
        std::string expected;
    } cases[] = {
        {"not-a-guid", "Invalid session token.\n"},
        {"A1A2A3A4-B1B2-C1C2-D0D1-D2D3D4D5D6D7", "Invalid session token.\n"},
        {"{00000000-0000-0000-0000-000000000001}",
         "Open session failed. " + MockErrorText(kMockErrorTokenNotFound) + "\n"},
    };
    for (const auto& c : cases) {
        // A new monitor for each case: with no earlier client to fall back on, a refusal has to
        // leave it unconnected and without connections.
        SocketConnectionMonitor fresh({});
        std::ostringstream out;
        EXPECT_FALSE(fresh.ConnectMockServer(Session(c.token), out)) << c.token;
        // The dropped client's own farewell lines may follow.
        const std::string expected = "Connection to server started and initialized.\n" + c.expected;
        EXPECT_EQ(out.str().substr(0, expected.size()), expected);
        EXPECT_FALSE(fresh.IsMockServerConnected());
        EXPECT_TRUE(fresh.GetConnections().empty());
    }

    // The other half: a monitor with an open session keeps that very client when a later attempt
    // is refused.
    ASSERT_TRUE(Connect(monitor));
    const auto installed = monitor.Client();
    std::ostringstream out;
    EXPECT_FALSE(monitor.ConnectMockServer(Session("bad"), out));
    EXPECT_EQ(monitor.Client(), installed);
    EXPECT_TRUE(monitor.IsMockServerConnected());
}

TEST_F(SocketMonitorTest, UnreachableServerAnswersFalse) {
    std::string port;
    {
        // This server lives only to the end of the block. Its port is copied out first, which
        // leaves a plausible port number with no server behind it.
        MockServer gone;
        port = gone.Port();
    }
    std::ostringstream out;
    EXPECT_FALSE(monitor.ConnectMockServer({"127.0.0.1", port, kSessionTokenText}, out));
    EXPECT_FALSE(monitor.IsMockServerConnected());
}

// A set-up that failed is tried again by the rescans, and is no open session: a session that
// opens meanwhile takes its place, and from then on the first server hears nothing more from this
// monitor, also when it answers again.
TEST_F(SocketMonitorTest, APendingSetUpGivesWayToANewSession) {
    FastMonitor fast{{{0x5E9B, 1}}};
    MockServer first;
    first.Die();
    std::ostringstream out;
    EXPECT_FALSE(fast.ConnectMockServer({first.Host(), first.Port(), kSessionTokenText}, out));
    EXPECT_FALSE(fast.IsMockServerConnected());
    // Attached before Start, so the first arrival cannot slip past the recorder.
    EventRecorder events(fast);
    fast.Start();
    ASSERT_TRUE(Connect(fast));
    EXPECT_TRUE(fast.IsMockServerConnected());
    // The first server is still down, so this arrival can only come from the list of the second
    // one.
    ASSERT_TRUE(events.WaitFor(ListedName(kBar), true));
    ASSERT_TRUE(first.Revive());
    // Five more requests to the second server show that the monitor went on working after the
    // first came back. A set-up still pending would have had that time to reach the first server,
    // and its count of accepted connections would no longer be zero.
    const std::size_t lists = server.RequestCount();
    ASSERT_TRUE(WaitUntil([&] { return server.RequestCount() >= lists + 5; }, std::chrono::seconds(10)));
    EXPECT_EQ(first.ConnectionsAccepted(), 0u);
    fast.Stop();
}

TEST_F(SocketMonitorTest, ListedDevicesBecomeConnectionsAndManagedCamerasJoinAtOnce) {
    EXPECT_TRUE(monitor.GetConnections().empty());  // no client yet
    ASSERT_TRUE(Connect(monitor));
    const ConnectionList connections = monitor.GetConnections();
    // The pod is listed although the monitor was given only the pair {0x5E9B, 1}; the camera is
    // left out. The order is that in which the devices were added to the server.
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(connections[0]->IdentityName(), ListedName(kBar));
    EXPECT_EQ(connections[1]->IdentityName(), ListedName(kPod));
    const auto bar = std::dynamic_pointer_cast<SocketMockDeviceConnection>(connections[0]);
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->GetConnectionType(), kConnectionMockSocket);
    EXPECT_EQ(bar->GuidText(), GuidToString(kBar));
    EXPECT_EQ(bar->Record().ProductType(), "kbr6");
    EXPECT_EQ(bar->Client(), monitor.Client());
    ASSERT_EQ(bar->Channels().size(), 1u);
    const auto channel = std::dynamic_pointer_cast<transport::SocketChannel>(bar->Channels()[0]);
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->Name(), ListedName(kBar));
    EXPECT_EQ(channel->GetChannelType(), transport::kChannelMockSocket);
    EXPECT_EQ(channel->MaxReadSize(), 1460u);
    EXPECT_TRUE(channel->IsReleased());

    // The two listed devices become the known ones before the recorder is attached. The next
    // rescan therefore reports the camera alone, and the total of two events below holds.
    monitor.SetKnownConnections(connections);
    EventRecorder events(monitor);
    // Since the rescan is done when the call returns, the event can be counted at once, without
    // WaitFor.
    monitor.AddDeviceId({0x046D, 0x0825});  // rescans on this thread
    EXPECT_EQ(events.Count(ListedName(kCam), true), 1u);
    monitor.RemoveDeviceId({0x046D, 0x0825});
    EXPECT_EQ(events.Count(ListedName(kCam), false), 1u);
    EXPECT_EQ(events.Events().size(), 2u);
}

TEST_F(SocketMonitorTest, PeriodicRescansPublishArrivalsAndDepartures) {
    FastMonitor fast{{{0x5E9B, 1}}};
    ASSERT_TRUE(Connect(fast));
    EventRecorder events(fast);
    fast.Start();
    ASSERT_TRUE(events.WaitFor(ListedName(kBar), true));
    ASSERT_TRUE(events.WaitFor(ListedName(kPod), true));

    server.RemoveDevice(kPod);
    ASSERT_TRUE(events.WaitFor(ListedName(kPod), false));
    server.AddDevice(MockDeviceRecord::Make(kPod, 1, "QMX_MicPod", "development", 0x5E9B, 4), "{}");
    // The pod's first arrival is already recorded, so waiting for one would succeed at once. The 2
    // asks for the second arrival.
    ASSERT_TRUE(events.WaitFor(ListedName(kPod), true, 2));
    EXPECT_EQ(events.Count(ListedName(kBar), false), 0u);
    fast.Stop();
}

TEST_F(SocketMonitorTest, FailedListKeepsTheKnownConnections) {
    ASSERT_TRUE(Connect(monitor));
    monitor.SetKnownConnections(monitor.GetConnections());
    ASSERT_EQ(monitor.KnownConnections().size(), 2u);
    EventRecorder events(monitor);

    test::MockReplyScript dropped;
    dropped.drop = true;
    test::MockReplyScript hungUp;
    hungUp.hangUp = true;
    test::MockReplyScript corrupt;
    // Flipping all bits of the first byte changes it whatever it was: 0x01 would become 0xFE.
    corrupt.edit = [](Bytes& b) { b[0] ^= 0xFF; };
    test::MockReplyScript serverError;
    // The reply arrives, but carries an error code in place of a good result. That must not be
    // taken for an empty list, which would remove both devices.
    serverError.edit = [](Bytes& b) { b[24] = kMockErrorInvalidSession; };
    const struct {
        const char* what;
        test::MockReplyScript script;
    } failures[] = {
        {"no reply", dropped},
        {"server hung up", hungUp},
        {"corrupt reply", corrupt},
        {"server error", serverError},
    };
    for (const auto& failure : failures) {
        // The script covers one reply only, so the second Refresh below gets a good list. The
        // failures are thus never consecutive and stay short of the three that lose the devices.
        server.ScriptNextReply(failure.script);
        monitor.Refresh();
        EXPECT_TRUE(events.Events().empty()) << failure.what;
        EXPECT_EQ(monitor.KnownConnections().size(), 2u) << failure.what;
        // The next good list changes nothing either.
        monitor.Refresh();
        EXPECT_TRUE(events.Events().empty()) << failure.what;
    }

    // Only a list the server answered removes a device.
    server.RemoveDevice(kPod);
    monitor.Refresh();
    EXPECT_EQ(events.Count(ListedName(kPod), false), 1u);
    EXPECT_EQ(events.Events().size(), 1u);
}

// One failed list keeps the devices; a session that cannot be restored for three rescans in a
// row loses them, and they come back when the server answers again.
TEST_F(SocketMonitorTest, ThreeFailedRescansInARowLoseTheDevicesUntilTheServerAnswers) {
    ASSERT_TRUE(Connect(monitor));
    monitor.SetKnownConnections(monitor.GetConnections());
    ASSERT_EQ(monitor.KnownConnections().size(), 2u);
    EventRecorder events(monitor);

    // Two failures, then an answer: the count starts again.
    server.Die();
    monitor.Refresh();
    monitor.Refresh();
    ASSERT_TRUE(server.Revive());
    monitor.Refresh();
    EXPECT_TRUE(events.Events().empty());

    // Two more failures make four in all, but only two in a row since the good list, so nothing is
    // reported yet. The third Refresh after this Die reports both departures.
    server.Die();
    monitor.Refresh();
    monitor.Refresh();
    EXPECT_TRUE(events.Events().empty());
    EXPECT_EQ(monitor.KnownConnections().size(), 2u);
    monitor.Refresh();
    EXPECT_EQ(events.Count(ListedName(kBar), false), 1u);
    EXPECT_EQ(events.Count(ListedName(kPod), false), 1u);
    EXPECT_TRUE(monitor.KnownConnections().empty());
    // A fourth failure finds no known devices left and must not report the departures again: the
    // total stays at two.
    monitor.Refresh();
    EXPECT_EQ(events.Events().size(), 2u);

    ASSERT_TRUE(server.Revive());
    // A single rescan both restores the session and lists the devices, which makes two arrivals on
    // top of the two departures.
    monitor.Refresh();
    EXPECT_EQ(events.Count(ListedName(kBar), true), 1u);
    EXPECT_EQ(events.Count(ListedName(kPod), true), 1u);
    EXPECT_EQ(events.Events().size(), 4u);
}

TEST_F(SocketMonitorTest, ChannelSelectsExchangesAndReleases) {
    ASSERT_TRUE(Connect(monitor));
    const auto connection =
        std::dynamic_pointer_cast<SocketMockDeviceConnection>(monitor.GetConnections().at(0));
    const auto channel =
        std::dynamic_pointer_cast<transport::SocketChannel>(connection->Channels().at(0));
    ASSERT_TRUE(channel);
    // Held for the whole exchange, because a selection and the commands after it belong together
    // on the shared session. The mutex is not recursive, so the channel calls below must not lock
    // it themselves.
    std::lock_guard<std::mutex> hold(MockServerMutex());

    // Without a selection the server refuses the command.
    Bytes value;
    EXPECT_EQ(channel->Get(4, "state\\name", value), kMockStatusServerError);

    ASSERT_TRUE(channel->Select());
    EXPECT_FALSE(channel->IsReleased());
    EXPECT_EQ(channel->Get(4, "state\\name", value), kMockStatusSuccess);
    EXPECT_EQ(std::string(value.begin(), value.end()), "bar");
    EXPECT_EQ(channel->Set(35, "state\\name", Bytes{'n', 'e', 'w'}), kMockStatusSuccess);
    // The value is checked in the server's own document, not read back through the channel.
    EXPECT_EQ(server.Document(kBar), R"({"state":{"name":"new"}})");
    EXPECT_EQ(channel->Get(4, "state\\missing", value), kMockStatusMockGetError);

    // An empty name goes nowhere.
    const std::size_t before = server.RequestCount();
    EXPECT_EQ(channel->Get(4, "", value), kMockStatusInvalidProperty);
    EXPECT_EQ(server.RequestCount(), before);

    // Selecting again releases first; releasing twice sends one request.
    ASSERT_TRUE(channel->Select());
    // Counted from before: selecting again sends a release and a select (+2), the first Release
    // sends one more (+3), and the second sends nothing. With 7 requests before, the count goes to
    // 9, then 10, and stays at 10.
    EXPECT_EQ(server.RequestCount(), before + 2);
    ASSERT_TRUE(channel->Release());
    ASSERT_TRUE(channel->Release());
    EXPECT_EQ(server.RequestCount(), before + 3);
    EXPECT_TRUE(channel->IsReleased());

    // A device the session does not know cannot be selected.
    transport::SocketChannel unknown(channel->Client(), "{00000000-0000-0000-0000-0000000000ff}");
    EXPECT_FALSE(unknown.Select());
    // A failed Select leaves the channel released, so the caller has no selection to give back.
    EXPECT_TRUE(unknown.IsReleased());
    transport::SocketChannel malformed(channel->Client(), "no guid");
    EXPECT_FALSE(malformed.Select());
}

TEST_F(SocketMonitorTest, ChannelCountIgnoresEventChannels) {
    ASSERT_TRUE(Connect(monitor));
    const auto connection =
        std::dynamic_pointer_cast<SocketMockDeviceConnection>(monitor.GetConnections().at(0));
    connection->AddEventChannel(
        std::make_shared<transport::SocketChannel>(connection->Client(), "50024"));
    // The event channel is added to the connection's own list first, and the refresh then brings
    // it into Channels(), after the device's channel.
    connection->RefreshChannels();
    EXPECT_EQ(connection->Channels().size(), 2u);
    EXPECT_EQ(connection->Channels()[1], connection->EventChannels()[0]);
    // Channels() holds two entries here but the count is one, so ChannelCount is not the size of
    // that list and must not be used as its bound.
    EXPECT_EQ(connection->ChannelCount(), 1u);
}

}  // namespace
