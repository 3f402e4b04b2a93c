// The push-event channel of a UDP device: create and close in the connection facade's map and
// the connection's channel list, and the reads, which take datagrams from the device only.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "Utilities/Logging.h"
#include "Utilities/MockSession.h"
#include "Utilities/TcpMockClient.h"
#include "Utilities/Time.h"
#include "Utilities/UDPSocket.h"
#include "network/SocketMockDeviceConnection.h"
#include "network/UdpDevice.h"
#include "network/UdpEventChannel.h"
#include "protocol/MockConnectionFacades.h"
#include "protocol/PjpPacket.h"
#include "protocol/PushEventChannel.h"
#include "protocol/SpiUdpConnectionFacades.h"
#include "support/UdpPeer.h"

namespace {

using namespace zelkor;
using namespace zelkor::protocol::connection;
using network::physical::UDPSocketDeviceConnection;
using network::transport::UDPEventChannel;
using network::transport::UDPSocketChannel;
using protocol::channel::UDPEventChannelFacade;
using std::chrono::milliseconds;
using zelkor::test::UdpPeer;

// A UDP port that is free at the moment of the call.
std::uint16_t FreePort() {
    // Binding with port 0 lets the system pick an unused port, and getsockname reads it back. The
    // socket is closed before the return, so nothing holds the port until the caller binds it.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Sends one datagram from `sourceAddress` (any port) to 127.0.0.1:port.
bool SendFrom(const char* sourceAddress, std::uint16_t port, const Bytes& datagram) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, sourceAddress, &source.sin_addr);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
    // The send counts only when it reports the full size. For an empty datagram that size is 0, so
    // sending nothing but the header is still a success.
    const bool sent =
        ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof(source)) == 0 &&
        ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&target),
                 sizeof(target)) == static_cast<ssize_t>(datagram.size());
    ::close(fd);
    return sent;
}

// The bytes after the leading 0xCC are all 0x11, so the tests tell events apart by their size.
// `size` must be at least 1, since the first byte is written without a check.
Bytes Event(std::size_t size) {
    Bytes bytes(size, 0x11);
    bytes[0] = 0xCC;
    return bytes;
}

// A UDP device at 127.0.0.1 with its connection facade.
struct PushEventFixture : testing::Test {
    // These members are initialized in the order they are declared, and each needs the one before
    // it: the connection lists the channel, and the facade wraps the connection. The channel has
    // no socket, because the tests use it only as an entry that is already in the list.
    std::shared_ptr<UDPSocketChannel> channel =
        std::make_shared<UDPSocketChannel>(L"udp0", nullptr);
    std::shared_ptr<UDPSocketDeviceConnection> connection =
        std::make_shared<UDPSocketDeviceConnection>(L"udp-device", "127.0.0.1",
                                                    network::physical::UdpDeviceRecord{},
                                                    network::transport::ChannelList{channel});
    UDPSockConnectionFacade facade{connection};
    std::uint16_t port = FreePort();
};

TEST_F(PushEventFixture, CreateStoresTheFacadeOverANamedEventChannel) {
    // `before` is a copy, so the create below cannot change it. The size check then shows that an
    // entry was added and not replaced.
    const ChannelMap before = facade.Channels();
    const auto events = CreateUdpPushEventChannel(facade, port);
    ASSERT_TRUE(events);
    const std::string kind = "push-event" + std::to_string(port);
    const ChannelMap after = facade.Channels();
    ASSERT_EQ(after.size(), before.size() + 1);
    EXPECT_EQ(after.at(kind), events);
    // The map key does not become the protocol. That stays empty until someone calls SetProtocol,
    // as the read test does.
    EXPECT_TRUE(events->Protocol().empty());
    EXPECT_EQ(events->WaitMs(), 1000);

    const auto& event = events->EventChannel();
    EXPECT_EQ(event->Name(), std::to_wstring(port));
    EXPECT_EQ(event->GetChannelType(), network::transport::kChannelUdpEvent);
    EXPECT_EQ(event->Host(), "127.0.0.1");  // a device on this host: heard on loopback only
    EXPECT_EQ(connection->Channels().back(), event);
    // The fixture's own channel plus the new event channel, which was appended at the end.
    EXPECT_EQ(connection->Channels().size(), 2u);
    // A UDP read into a buffer that is too small cuts the datagram short, so the read size has to
    // match the largest datagram the socket allows.
    EXPECT_EQ(event->MaxReadSize(), static_cast<std::size_t>(event->Socket()->maxDatagramSize));
    EXPECT_EQ(event->MaxWriteSize(), event->MaxReadSize());
    EXPECT_EQ(event->Socket()->readSize, event->Socket()->maxDatagramSize);

    // A second create on the same port leaves the first in place.
    EXPECT_EQ(CreateUdpPushEventChannel(facade, port), nullptr);
    EXPECT_EQ(facade.Channels().at(kind), events);
    EXPECT_EQ(connection->Channels().size(), 2u);

    // The channel only receives, so even a packet with content is refused.
    EXPECT_FALSE(events->Write(protocol::pjp::Packet::FromBytes(MakeSharedBytes(Event(8)))));
}

TEST_F(PushEventFixture, PortZeroAndAPortInUseCreateNothing) {
    EXPECT_EQ(CreateUdpPushEventChannel(facade, 0), nullptr);
    EXPECT_FALSE(CloseUdpPushEventChannel(facade, 0));

    // Another device's open channel holds the port.
    auto otherConnection = std::make_shared<UDPSocketDeviceConnection>(
        L"other", "127.0.0.1", network::physical::UdpDeviceRecord{},
        network::transport::ChannelList{});
    // This facade and its connection live to the end of the test. They keep the port bound while
    // the fixture's facade asks for the same number.
    UDPSockConnectionFacade other(otherConnection);
    ASSERT_TRUE(CreateUdpPushEventChannel(other, port));
    const ChannelMap before = facade.Channels();
    // A failed create leaves nothing behind: the map equals its earlier copy, and the connection
    // still lists just the fixture's one channel.
    EXPECT_EQ(CreateUdpPushEventChannel(facade, port), nullptr);
    EXPECT_EQ(facade.Channels(), before);
    EXPECT_EQ(connection->Channels().size(), 1u);

    // A device whose host cannot be resolved.
    auto lost = std::make_shared<UDPSocketDeviceConnection>(L"lost", "no-such-host.invalid",
                                                            network::physical::UdpDeviceRecord{},
                                                            network::transport::ChannelList{});
    // Names under .invalid are reserved and never resolve, so the host is what makes this create
    // fail. The port is a fresh one, to rule out a clash with the one that `other` holds.
    UDPSockConnectionFacade lostFacade(lost);
    EXPECT_EQ(CreateUdpPushEventChannel(lostFacade, FreePort()), nullptr);
    EXPECT_TRUE(lost->EventChannels().empty());
}

TEST_F(PushEventFixture, CloseRestoresTheMapAndClosesTheSocket) {
    const ChannelMap before = facade.Channels();
    auto events = CreateUdpPushEventChannel(facade, port);
    ASSERT_TRUE(events);
    // A weak pointer watches the socket without keeping it alive. `events` is dropped before the
    // close because a facade still held here could keep the channel and its socket, and the
    // expired() check would then fail.
    std::weak_ptr<utilities::socket_library::UDPSocket> socket = events->EventChannel()->Socket();
    events.reset();
    EXPECT_TRUE(CloseUdpPushEventChannel(facade, port));
    EXPECT_EQ(facade.Channels(), before);
    EXPECT_EQ(connection->Channels(), network::transport::ChannelList{channel});
    EXPECT_TRUE(connection->EventChannels().empty());
    EXPECT_TRUE(socket.expired());
    // The first close removed the entry, so a second one finds nothing to close and answers false.
    EXPECT_FALSE(CloseUdpPushEventChannel(facade, port));
    // The port is free again.
    EXPECT_TRUE(CreateUdpPushEventChannel(facade, port));
}

TEST_F(PushEventFixture, ReadTakesDatagramsFromTheDeviceOnly) {
    // Scaled waits take a tenth of their length, so a read that finds nothing gives up after about
    // 100 ms instead of 1000.
    utilities::timing::ScopedScale fast(0.1);
    auto events = CreateUdpPushEventChannel(facade, port);
    ASSERT_TRUE(events);
    // The create leaves the protocol empty, so the test sets it before the first read, here to the
    // same text as the map key.
    events->SetProtocol("push-event" + std::to_string(port));

    // Tracing starts before the datagrams go out, so that the "Reply:" line of the read below
    // lands in the dump.
    utilities::logging::GlobalTraceAgent().Initialize(64, false);
    // All three datagrams are queued before the single Read, which has to pass over two of them
    // and return the third. Their sizes, 12, 0 and 20, show which one came back.
    ASSERT_TRUE(SendFrom("127.0.0.2", port, Event(12)));  // another host: dropped
    ASSERT_TRUE(SendFrom("127.0.0.1", port, Bytes{}));    // empty: ignored, the socket stays open
    ASSERT_TRUE(SendFrom("127.0.0.1", port, Event(20)));
    const auto packet = events->Read();
    ASSERT_TRUE(std::dynamic_pointer_cast<protocol::pjp::Packet>(packet));
    // All 20 bytes come back, the leading 0xCC included: the event channel strips nothing from the
    // front.
    EXPECT_EQ(*packet->WireBytes(), Event(20));
    std::ostringstream trace;
    utilities::logging::GlobalTraceAgent().Dump(trace, 64);
    utilities::logging::GlobalTraceAgent().Initialize(0, false);
    EXPECT_NE(trace.str().find("Reply:"), std::string::npos);

    EXPECT_TRUE(events->EventChannel()->IsOpen());
    // This time the foreign datagram is the only one queued, so the read has to run out its wait
    // and answer null instead of handing over the 12 bytes.
    ASSERT_TRUE(SendFrom("127.0.0.2", port, Event(12)));
    EXPECT_EQ(events->Read(), nullptr);  // after the wait

    // The device's datagrams still arrive, one per read, in order.
    UdpPeer device;
    // The create call was given the port to listen on but no source port. This peer sends from a
    // socket of its own and is still heard, so the channel goes by the sender's host and not by
    // its port.
    ASSERT_TRUE(device.SendTo(port, Event(5)));
    ASSERT_TRUE(device.SendTo(port, Event(6)));
    // Both datagrams are already queued, and the sizes 5 and 6 show that a read neither joins them
    // nor swaps their order.
    const auto first = events->Read();
    const auto second = events->Read();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->WireBytes()->size(), 5u);
    EXPECT_EQ(second->WireBytes()->size(), 6u);
}

TEST_F(PushEventFixture, AClosedChannelWaitsBeforeAnsweringEmpty) {
    utilities::timing::ScopedScale fast(0.1);
    auto events = CreateUdpPushEventChannel(facade, port);
    ASSERT_TRUE(events);
    // The socket is stopped beneath the facade, which stays in the map, so the next Read meets a
    // channel that is closed but still registered.
    events->EventChannel()->Socket()->Stop();
    // The scaled wait is 1000 × 0.1 = 100 ms, and the check below asks for 90, which leaves 10 ms
    // of slack. The steady clock does not jump when the system time is set.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(events->Read(), nullptr);
    // 1000 ms at a tenth of the time; the loop of a reader does not spin.
    EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(90));
}

// The mock variant keeps the same rules for create, read and close as the UDP device. The
// difference is whom it listens to: the host of the server that the client was made for.
TEST(MockPushEvent, TakesEventsFromTheMockServerHostOnly) {
    utilities::timing::ScopedScale fast(0.1);
    namespace sock = utilities::socket_library;
    const Guid device{0xDE000001, 0x0002, 0x0003, {4, 5, 6, 7, 8, 9, 10, 11}};
    const auto record =
        sock::MockDeviceRecord::Make(device, 0, "QMX_SystemHub", "release", 0x5E9B, 4);
    // A client of a server on this host; nothing needs to answer for the event channel.
    auto client = std::make_shared<sock::TcpMockClient>("127.0.0.1", std::to_string(FreePort()), 0);
    auto connection =
        std::make_shared<network::physical::SocketMockDeviceConnection>(client, record);
    SockConnectionFacade facade(connection);
    const ChannelMap before = facade.Channels();
    // No channel list was passed to this connection, so the test notes the length it starts with
    // and compares against it after the close.
    const std::size_t channelsBefore = connection->Channels().size();
    const std::uint16_t port = FreePort();

    auto events = CreateMockPushEventChannel(facade, port);
    ASSERT_TRUE(events);
    EXPECT_EQ(facade.Channels().at("push-event" + std::to_string(port)), events);
    EXPECT_EQ(connection->Channels().back(), events->EventChannel());
    EXPECT_EQ(CreateMockPushEventChannel(facade, port), nullptr);

    // The foreign datagram goes first, so a read that took whatever arrived first would return 12
    // bytes and not the expected 9.
    ASSERT_TRUE(SendFrom("127.0.0.2", port, Event(12)));
    ASSERT_TRUE(SendFrom("127.0.0.1", port, Event(9)));
    const auto packet = events->Read();
    ASSERT_TRUE(packet);
    EXPECT_EQ(*packet->WireBytes(), Event(9));

    // Here the channel itself is watched, not its socket. Once it is closed, neither the facade's
    // map nor the connection's list may still own it, and the test has given up its own reference.
    std::weak_ptr<network::transport::UDPEventChannel> channel = events->EventChannel();
    events.reset();
    EXPECT_TRUE(CloseMockPushEventChannel(facade, port));
    EXPECT_EQ(facade.Channels(), before);
    EXPECT_EQ(connection->Channels().size(), channelsBefore);
    EXPECT_TRUE(channel.expired());
    EXPECT_FALSE(CloseMockPushEventChannel(facade, port));
    EXPECT_EQ(CreateMockPushEventChannel(facade, 0), nullptr);

    // A connection without a server client has no host to hear.
    SockConnectionFacade orphan(
        std::make_shared<network::physical::SocketMockDeviceConnection>(nullptr, record));
    EXPECT_EQ(CreateMockPushEventChannel(orphan, FreePort()), nullptr);
}

TEST(EventChannel, AcceptsNothingWithoutAnExpectedPeer) {
    utilities::timing::ScopedScale fast(0.1);
    const std::uint16_t port = FreePort();
    // The channel is built directly and not through a create function, so nothing has named a peer
    // for it yet.
    UDPEventChannel channel("0.0.0.0", std::to_string(port));
    ASSERT_TRUE(channel.IsOpen());
    EXPECT_FALSE(channel.HasExpectedPeer());
    ASSERT_TRUE(SendFrom("127.0.0.1", port, Event(4)));
    // The socket is open and the datagram was sent to its port, but without a peer to compare with
    // the channel drops it and answers null.
    EXPECT_EQ(channel.ReceiveFromPeer(milliseconds(200)), nullptr);
    // A host that cannot be resolved is refused, and the same channel can still be given a good
    // one afterwards.
    EXPECT_FALSE(channel.ExpectPeer("no-such-host.invalid"));
    ASSERT_TRUE(channel.ExpectPeer("127.0.0.1"));
    // A second datagram is needed, because the receive above has already passed over the first.
    // Naming a peer does not bring it back.
    ASSERT_TRUE(SendFrom("127.0.0.1", port, Event(4)));
    const SharedBytes received = channel.ReceiveFromPeer(milliseconds(1000));
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, Event(4));
}

// The address a socket is bound to, and whether it may send broadcasts.
std::pair<std::string, int> BoundAddress(const UDPEventChannel& channel) {
    // sockaddr_storage has room for an IPv4 or an IPv6 address, so the call works for either kind
    // of socket.
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    ::getsockname(channel.Socket()->Socket(), reinterpret_cast<sockaddr*>(&address), &length);
    // The option reads as 0 when broadcast is off and as some other value when it is on, so the
    // caller should compare it with 0 and not with 1.
    int broadcast = -1;
    socklen_t size = sizeof(broadcast);
    ::getsockopt(channel.Socket()->Socket(), SOL_SOCKET, SO_BROADCAST, &broadcast, &size);
    return {utilities::socket_library::detail::NumericAddress(address), broadcast};
}

// A peer on the loopback address is heard on the loopback address alone; a peer on the network
// through every local address, with broadcast on.
TEST(EventChannel, BindsTheLoopbackAddressForALoopbackPeer) {
    const struct {
        const char* peer;
        const char* bind;
        bool broadcast;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", false},
        {"localhost", "127.0.0.1", false},
        {"127.1.2.3", "127.1.2.3", false},
        {"192.0.2.10", "0.0.0.0", true},
        {"", "0.0.0.0", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(network::transport::EventBindAddress(c.peer), c.bind) << c.peer;
        // The constructor gets an address and a port but no word on broadcast, so that setting has
        // to follow from the address. Opening a real socket shows what the system was told, beyond
        // the text that EventBindAddress returns.
        UDPEventChannel channel(network::transport::EventBindAddress(c.peer),
                                std::to_string(FreePort()));
        ASSERT_TRUE(channel.IsOpen()) << c.peer;
        const auto [bound, broadcast] = BoundAddress(channel);
        EXPECT_EQ(bound, c.bind) << c.peer;
        EXPECT_EQ(broadcast != 0, c.broadcast) << c.peer;
    }

    // The push-event channel of a mock-server device on this host.
    namespace sock = utilities::socket_library;
    const auto record = sock::MockDeviceRecord::Make(
        Guid{0xDE000001, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}, 0, "QMX_SystemHub", "release", 1, 4);
    auto client = std::make_shared<sock::TcpMockClient>("127.0.0.1", std::to_string(FreePort()), 0);
    // This goes through the create function to show that it applies the same rule, with the
    // client's server host as the peer.
    SockConnectionFacade facade(
        std::make_shared<network::physical::SocketMockDeviceConnection>(client, record));
    const auto events = CreateMockPushEventChannel(facade, FreePort());
    ASSERT_TRUE(events);
    // The address is read from the socket, so the check holds whatever the channel itself reports
    // as its host.
    EXPECT_EQ(BoundAddress(*events->EventChannel()).first, "127.0.0.1");
}

}  // namespace
