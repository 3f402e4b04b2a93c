// The UDP device client: connect, connection test and disconnect of the monitor, and the
// channel's datagram exchanges, against UDP peers on 127.0.0.1.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>

#include "Utilities/Time.h"
#include "Utilities/UDPSocket.h"
#include "network/UdpDevice.h"
#include "support/UdpPeer.h"

namespace {
namespace udp_device_client_test {

using namespace zelkor;
using network::physical::UdpDeviceRecord;
using network::physical::UDPSocketConnectionMonitor;
using network::transport::UDPSocketChannel;
using std::chrono::milliseconds;
using utilities::socket_library::UDPSocket;
using zelkor::test::UdpPeer;

// Passed to WaitForReceived as the longest time a test waits for datagrams to reach a peer.
constexpr milliseconds kBound{10000};
// AnswerProbe compares whole datagrams with this, so one byte more, less or different leaves the
// datagram unanswered.
const Bytes kProbe{0xCC, 0x00, 0x01, 0x00, 0x10, 0x00};

// A device that answers the presence probe.
std::vector<Bytes> AnswerProbe(const Bytes& datagram) {
    // The returned list holds the datagrams to send back. The empty list below makes the peer stay
    // quiet for anything but the probe.
    if (datagram == kProbe) {
        return {Bytes{0xCC, 0x00, 0x01, 0x00, 0x90}};
    }
    return {};
}

TEST(UdpDeviceClient, ConnectInstallsAClientThatAnswersTheProbe) {
    UdpPeer device(AnswerProbe);
    std::ostringstream out;
    UDPSocketConnectionMonitor monitor;
    EXPECT_FALSE(monitor.IsUdpClientConnected());  // no client, no traffic
    EXPECT_TRUE(device.Received().empty());
    ASSERT_TRUE(monitor.ConnectUdpClient({"127.0.0.1", device.Port()}, out));
    EXPECT_NE(out.str().find("UDP Socket connection initialized.\n"), std::string::npos);
    // Held through the failed connect further down, so that the pointer compared there cannot be a
    // new socket at a reused address.
    const auto client = monitor.Client();
    ASSERT_TRUE(client);
    EXPECT_TRUE(monitor.IsUdpClientConnected());

    // A failed connect keeps the installed client.
    utilities::timing::ScopedScale fast(0.05);
    // A peer built without an answer function receives but never replies, so the connect has to
    // run out of tries. The scale above shortens those waits.
    UdpPeer silent;
    std::ostringstream failed;
    EXPECT_FALSE(monitor.ConnectUdpClient({"127.0.0.1", silent.Port()}, failed));
    EXPECT_NE(failed.str().find("UDP Socket connection failed to initialize.\n"),
              std::string::npos);
    EXPECT_TRUE(silent.WaitForReceived(3, kBound));  // three probe tries
    EXPECT_EQ(monitor.Client(), client);

    // The installed client's log is muted.
    const std::string before = out.str();
    // This test of the connection talks to the device again after the connect has ended. The
    // stream given to that connect must not grow by it.
    EXPECT_TRUE(monitor.IsUdpClientConnected());
    EXPECT_EQ(out.str(), before);
}

// Counts the rescans it is asked for.
class CountingMonitor : public UDPSocketConnectionMonitor {
  public:
    // Replaces the base class's rescan, so a disconnect only raises the count. DisconnectUdpClient
    // reaches it through the virtual call.
    void Refresh() override { ++rescans; }
    std::atomic<int> rescans{0};
};

TEST(UdpDeviceClient, DisconnectDropsTheClientAndAlwaysAsksForARescan) {
    CountingMonitor monitor;
    auto& rescans = monitor.rescans;
    EXPECT_EQ(monitor.Kind(), network::physical::kConnectionUdp);
    std::ostringstream out;
    monitor.DisconnectUdpClient(out);  // without a client
    EXPECT_EQ(rescans.load(), 1);

    UdpPeer device(AnswerProbe);
    ASSERT_TRUE(monitor.ConnectUdpClient({"127.0.0.1", device.Port()}, out));
    // A weak pointer, because a shared one held here would keep the socket alive and expired()
    // below could not become true.
    std::weak_ptr<UDPSocket> client = monitor.Client();
    std::ostringstream closing;
    monitor.DisconnectUdpClient(closing);
    EXPECT_EQ(rescans.load(), 2);
    EXPECT_FALSE(monitor.Client());
    // The monitor held the last share, so dropping it destroyed the socket.
    EXPECT_TRUE(client.expired());
    EXPECT_NE(closing.str().find("UDP socket stopped."), std::string::npos);
    EXPECT_FALSE(monitor.IsUdpClientConnected());
}

TEST(UdpDeviceClient, ClientLivesOnWhileAChannelUsesIt) {
    UdpPeer device(AnswerProbe);
    std::ostringstream out;
    UDPSocketConnectionMonitor monitor;
    ASSERT_TRUE(monitor.ConnectUdpClient({"127.0.0.1", device.Port()}, out));
    // The channel takes its own share of the client. The disconnect on the next line drops only
    // the monitor's share, and the socket stays open for the send.
    UDPSocketChannel channel(L"udp0", monitor.Client());
    monitor.DisconnectUdpClient(out);
    EXPECT_TRUE(channel.UdpSend(MakeSharedBytes(Bytes{1, 2, 3}), true));
    ASSERT_TRUE(device.WaitForReceived(2, kBound));  // the probe, then the datagram
    EXPECT_EQ(device.Received().back(), (Bytes{1, 2, 3}));
}

TEST(UdpDeviceClient, ChannelExchanges) {
    // Each reply carries the first byte of its request, so a test can tell which datagram was
    // answered. The datagrams must not be empty, since d[0] is read.
    UdpPeer device([](const Bytes& d) { return std::vector<Bytes>{Bytes{0xCC, d[0]}}; });
    auto client = std::make_shared<UDPSocket>(false, "127.0.0.1", device.Port(), false);
    UDPSocketChannel channel(L"udp0", client);

    // Each datagram sent or waited for takes the next message id.
    const std::int32_t first = channel.NextMessageId();
    EXPECT_TRUE(channel.UdpSend(MakeSharedBytes(Bytes{0x42}), true));
    // Reading the id does not use it up: after one read and one send it stands at first + 1, not
    // first + 2.
    EXPECT_EQ(channel.NextMessageId(), first + 1);

    // Receive only: the device's answer to that datagram.
    const SharedBytes answer = channel.UdpTransact(0, 0, 1000, true);
    EXPECT_EQ(channel.NextMessageId(), first + 2);
    ASSERT_TRUE(answer);
    // The send of 0x42 did not wait, so its answer was still there for the receive-only call to
    // pick up.
    EXPECT_EQ(*answer, (Bytes{0xCC, 0x42}));

    EXPECT_TRUE(channel.UdpSend(MakeSharedBytes(Bytes{0x43}), false));  // waits for the reply
    // Sending and waiting for the reply in one call takes one id, not two.
    EXPECT_EQ(channel.NextMessageId(), first + 3);

    // Request form: two bytes out, the reply back.
    const SharedBytes reply = channel.UdpTransact(0x51, 0x52, 0, false);
    ASSERT_TRUE(reply);
    // 0x51 and not 0x43: the reply belongs to this request, not to the datagram sent before it.
    EXPECT_EQ(*reply, (Bytes{0xCC, 0x51}));
    ASSERT_TRUE(device.WaitForReceived(3, kBound));
    EXPECT_EQ(device.Received().back(), (Bytes{0x51, 0x52}));
}

TEST(UdpDeviceClient, ReceiveOnlyWithNothingArrivingAnswersEmpty) {
    // The scale turns the 500 ms wait below into about 50 ms. The check for at least 40 ms leaves
    // some slack and still shows that the call really waited.
    utilities::timing::ScopedScale fast(0.1);
    UdpPeer device;
    auto client = std::make_shared<UDPSocket>(false, "127.0.0.1", device.Port(), false);
    UDPSocketChannel channel(L"udp0", client);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(channel.UdpTransact(0, 0, 500, true), nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(40));
    EXPECT_FALSE(channel.UdpSend(nullptr, true));
    // A channel may be built without a client. Its calls then fail with null or false.
    UDPSocketChannel none(L"none", nullptr);
    EXPECT_EQ(none.UdpTransact(1, 2, 10, false), nullptr);
    EXPECT_FALSE(none.UdpSend(MakeSharedBytes(Bytes{1}), true));
}

TEST(UdpDeviceRecordTest, IdentityTextEndsAtItsZeroByteOrTheField) {
    UdpDeviceRecord record;
    const std::string text = "QMX-0042";
    // Copies eight characters and no terminator, so the end of the text depends on the zero bytes
    // of a fresh record.
    std::copy(text.begin(), text.end(), record.identity.begin());
    EXPECT_EQ(record.IdentityText(), text);
    // With all 33 bytes set, a search for the terminator has to stop at the field's size.
    record.identity.fill('x');  // no zero byte: cut at the field's end
    EXPECT_EQ(record.IdentityText(), std::string(33, 'x'));
}

}  // namespace udp_device_client_test
}  // namespace
