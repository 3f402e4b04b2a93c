// The datagram socket against UDP peers that the tests start on 127.0.0.1.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>

#include <chrono>
#include <mutex>
#include <sstream>

#include "Utilities/TcpMockClient.h"
#include "Utilities/Time.h"
#include "Utilities/UDPSocket.h"
#include "mockserver/MockServer.h"
#include "support/UdpPeer.h"

namespace {
namespace udp_socket_test {

using namespace zelkor;
using namespace zelkor::utilities::socket_library;
using std::chrono::milliseconds;
using zelkor::test::UdpPeer;

// The waits return as soon as the datagram is there, so this generous bound costs time only when a
// test is about to fail.
constexpr milliseconds kBound{10000};
// The whole datagram that Probe is expected to send. The probe tests compare it byte for byte,
// once per try.
const Bytes kProbe{0xCC, 0x00, 0x01, 0x00, 0x10, 0x00};

// Move assignment replaces the whole buffer, so the message ends up exactly as long as `bytes`,
// even when that is empty.
SocketMessagePtr Message(std::int32_t id, Bytes bytes) {
    auto m = MakeSocketMessage(id, 0);
    *m->data = std::move(bytes);
    return m;
}

// Gives 0 as long as the system has not assigned a port, so an unbound socket must have sent
// something first. Reading the address as sockaddr_in relies on the socket being IPv4.
int LocalPort(const UDPSocket& socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    getsockname(socket.Socket(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
}

// The local port of an unbound socket, which it has once it sent something: an empty datagram
// to the device makes sure of that. Answered here so that no peer thread reads the socket.
int SentPort(UDPSocket& socket, const UdpPeer& device) {
    // The peer records this empty datagram like any other, so tests that call SentPort find it as
    // the first entry of Received().
    socket.SendTo(MakeSocketMessage(0, 0), &socket.serverAddress, socket.serverAddressLength);
    EXPECT_TRUE(device.WaitForReceived(1, kBound));
    return LocalPort(socket);
}

// Waits until a datagram is waiting on the socket.
bool Pending(const UDPSocket& socket) {
    pollfd entry{socket.Socket(), POLLIN, 0};
    // poll leaves the datagram queued for the next Receive. A timeout (0) and an error (-1) both
    // come out as false.
    return poll(&entry, 1, static_cast<int>(kBound.count())) == 1;
}

TEST(UdpSocket, RequestAnswersTheServersReply) {
    // The answer carries the first request byte, which ties it to the request: 0x42 0x43 gives
    // 0xCC 0x42.
    UdpPeer device([](const Bytes& d) { return std::vector<Bytes>{Bytes{0xCC, d[0]}}; });
    UDPSocket socket(false, "127.0.0.1", device.Port(), false);
    ASSERT_TRUE(socket.IsOpen());
    EXPECT_EQ(socket.maxDatagramSize, 1472);
    EXPECT_EQ(socket.readSize, 1460);
    const SocketMessagePtr reply = socket.Request(Message(7, {0x42, 0x43}));
    ASSERT_TRUE(reply);
    // The id is not in the datagram, so the reply must take it from the request message.
    EXPECT_EQ(reply->id, 7);
    EXPECT_EQ(*reply->data, (Bytes{0xCC, 0x42}));
    EXPECT_EQ(device.Received(), std::vector<Bytes>{(Bytes{0x42, 0x43})});

    socket.readSize = 1;  // a longer datagram is cut to the read size
    const SocketMessagePtr cut = socket.Request(Message(8, {0x44}));
    ASSERT_TRUE(cut);
    // The device answers 0xCC 0x44, and with a read size of 1 only the 0xCC is left.
    EXPECT_EQ(*cut->data, Bytes{0xCC});
}

TEST(UdpSocket, RequestWithoutAnswerIsEmptyAndSilent) {
    utilities::timing::ScopedScale fast(0.2);
    UdpPeer device;
    UDPSocket socket(false, "127.0.0.1", device.Port(), false);
    std::ostringstream log;
    socket.SetOutputStream(log, true);
    // The peer has no responder, so the request runs into its timeout. That is an ordinary
    // outcome: the socket stays open and nothing is logged, even with output switched on.
    EXPECT_FALSE(socket.Request(Message(1, {1})));
    EXPECT_TRUE(socket.IsOpen());
    EXPECT_EQ(log.str(), "");
}

TEST(UdpSocket, StraySendersAreIgnored) {
    UdpPeer stray;
    UdpPeer device;
    UDPSocket socket(false, "127.0.0.1", device.Port(), false);
    // The port has to be known before the responder is set, because the stray peer needs a target.
    // The empty datagram also goes out while the device still has no responder, so no answer to it
    // is left in the queue.
    const int port = SentPort(socket, device);
    device.SetResponder([&stray, port](const Bytes&) {
        // The stray datagram is sent before the device's own answer, so Request has to pass over
        // it and keep waiting instead of taking whatever comes first.
        stray.SendTo(port, Bytes{0xBA, 0xD0});
        return std::vector<Bytes>{Bytes{0x600D & 0xFF}};
    });
    const SocketMessagePtr reply = socket.Request(Message(1, {1}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply->data, Bytes{0x0D});
    EXPECT_TRUE(detail::SameEndpoint(socket.serverAddress, socket.serverAddressLength,
                                     socket.serverAddress, socket.serverAddressLength));
    EXPECT_EQ(detail::PortNumber(socket.serverAddress), device.PortNumber());

    // Only a stray answer: nothing, and the server address stays the device's.
    utilities::timing::ScopedScale fast(0.2);
    device.SetResponder([&stray, port](const Bytes&) {
        // These bytes would count as a good answer to a probe, so only the sender's address can
        // rule them out.
        stray.SendTo(port, Bytes{0xCC, 0, 0, 0, 0x80});
        return std::vector<Bytes>{};
    });
    std::ostringstream log;
    socket.SetOutputStream(log, true);
    EXPECT_FALSE(socket.Request(Message(2, {2})));
    // Comparing the complete log shows that the datagram was reported once and that the timeout
    // after it added no line.
    EXPECT_EQ(log.str(), "Ignored a datagram from 127.0.0.1:" + stray.Port() + "\n");
    EXPECT_EQ(detail::PortNumber(socket.serverAddress), device.PortNumber());
    // A receive-only exchange on the server address filters the same way.
    stray.SendTo(port, Bytes{1});
    // The datagram must already be queued here. Otherwise the false from Receive could just mean
    // that it had not arrived yet, and would prove nothing about the filter.
    ASSERT_TRUE(Pending(socket));
    EXPECT_FALSE(socket.Receive(3, 300, &socket.serverAddress, &socket.serverAddressLength));
    device.SendTo(port, Bytes{2});
    ASSERT_TRUE(Pending(socket));
    const SocketMessagePtr pushed =
        socket.Receive(4, 300, &socket.serverAddress, &socket.serverAddressLength);
    ASSERT_TRUE(pushed);
    EXPECT_EQ(*pushed->data, Bytes{2});
    // With no request to copy from, the id is the first argument of Receive.
    EXPECT_EQ(pushed->id, 4);
}

TEST(UdpSocket, EmptyDatagramIsNotAHangUp) {
    // Two datagrams come back for one request. On a TCP stream a read of zero bytes means the peer
    // has closed, but on UDP it is a valid empty datagram, so Request must go on to the 9.
    UdpPeer device([](const Bytes&) { return std::vector<Bytes>{Bytes{}, Bytes{9}}; });
    UDPSocket socket(false, "127.0.0.1", device.Port(), false);
    std::ostringstream log;
    socket.SetOutputStream(log, true);
    const SocketMessagePtr reply = socket.Request(Message(1, {1}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply->data, Bytes{9});
    EXPECT_TRUE(socket.IsOpen());
    EXPECT_EQ(log.str().find("hung up"), std::string::npos) << log.str();
}

TEST(UdpSocket, LateReplyIsNotTakenForTheNextOne) {
    UdpPeer device;
    UDPSocket socket(false, "127.0.0.1", device.Port(), false);
    {
        utilities::timing::ScopedScale fast(0.2);
        // The first request times out but still gives the socket its local port, which the late
        // answer needs. Leaving the block restores the normal time scale for the second request.
        EXPECT_FALSE(socket.Request(Message(1, {1})));
    }
    device.SendTo(LocalPort(socket), Bytes{0x01, 0xDD});  // the answer to request 1, too late
    // The late answer has to be in the queue before the second request starts, or the test would
    // not exercise the stale datagram at all.
    ASSERT_TRUE(Pending(socket));
    // Echoing the first byte tells the answers apart: request 2 must yield 0x02 0xAA, while the
    // leftover would show up as 0x01 0xDD.
    device.SetResponder([](const Bytes& d) { return std::vector<Bytes>{Bytes{d[0], 0xAA}}; });
    const SocketMessagePtr reply = socket.Request(Message(2, {2}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply->data, (Bytes{0x02, 0xAA}));
}

TEST(UdpSocket, ProbeAnswers) {
    struct Case {
        const char* what;
        Bytes answer;
        bool present;
    };
    // An answer counts when it has at least five bytes, starts with 0xCC and has bit 7 set in the
    // fifth. Each failing row breaks one of these: 0x7F, for example, has every bit but bit 7.
    const Case cases[] = {
        {"five bytes", {0xCC, 0x00, 0x00, 0x00, 0x80}, true},
        {"longer", {0xCC, 0x01, 0x02, 0x03, 0xFF, 0x05}, true},
        {"four bytes", {0xCC, 0x00, 0x00, 0x80}, false},
        {"bit 7 clear", {0xCC, 0x00, 0x00, 0x00, 0x7F}, false},
        {"not a PJP packet", {0xCD, 0x00, 0x00, 0x00, 0x80}, false},
        {"nothing", {}, false},
    };
    for (const Case& c : cases) {
        UdpPeer device([&](const Bytes&) {
            // An empty answer here means that no datagram is sent, not that an empty one is.
            return c.answer.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{c.answer};
        });
        UDPSocket socket(false, "127.0.0.1", device.Port(), false);
        // Full time for the answered probes; the unanswered ones run shortened.
        utilities::timing::ScopedScale fast(c.present ? 1.0 : 0.1);
        std::mutex sleepsLock;
        std::vector<utilities::timing::Duration> sleeps;
        utilities::timing::SetSleepObserver([&](utilities::timing::Duration d) {
            std::lock_guard<std::mutex> guard(sleepsLock);
            sleeps.push_back(d);
        });
        EXPECT_EQ(socket.Probe(socket.Socket()), c.present) << c.what;
        // The observer refers to locals of this iteration, so it is removed before they go away,
        // and before the ASSERT below can leave the test early.
        utilities::timing::SetSleepObserver({});
        // An answer ends the probe after the first try. Without a good one it sends three times.
        const std::size_t tries = c.present ? 1 : 3;
        ASSERT_TRUE(device.WaitForReceived(tries, kBound)) << c.what;
        EXPECT_EQ(device.Received(), std::vector<Bytes>(tries, kProbe)) << c.what;
        std::lock_guard<std::mutex> guard(sleepsLock);
        // An answered probe sleeps once and a failed try twice, so three failed tries make 3 * 2 =
        // 6 sleeps. The observer sees the unscaled 150 ms even when the scale is 0.1.
        EXPECT_EQ(sleeps,
                  std::vector<utilities::timing::Duration>(c.present ? 1 : 6, milliseconds(150)))
            << c.what;
    }
}

TEST(UdpSocket, ProbeIgnoresAStrayAnswerAndAnInvalidSocket) {
    utilities::timing::ScopedScale fast(0.1);
    UdpPeer stray;
    UdpPeer device;
    UDPSocket socket(false, "127.0.0.1", device.Port(), false);
    const int port = SentPort(socket, device);
    device.SetResponder([&stray, port](const Bytes&) {
        stray.SendTo(port, Bytes{0xCC, 0, 0, 0, 0x80});
        return std::vector<Bytes>{};
    });
    std::ostringstream log;
    socket.SetOutputStream(log, true);
    EXPECT_FALSE(socket.Probe(socket.Socket()));
    // Four datagrams: the empty one from SentPort and three probes, since the stray answer does
    // not end the tries.
    ASSERT_TRUE(device.WaitForReceived(4, kBound));
    EXPECT_EQ(device.Received(), (std::vector<Bytes>{Bytes{}, kProbe, kProbe, kProbe}));
    EXPECT_NE(log.str().find("Ignored a datagram from 127.0.0.1:" + stray.Port()),
              std::string::npos);
    EXPECT_FALSE(socket.Probe(kInvalidSocket));
}

TEST(UdpSocket, BoundSocketReceivesFromAnySenderAndResolvesItsPeer) {
    // Port "0" lets the system pick a free port. Binding assigns it at once, so LocalPort works
    // here without sending first.
    UDPSocket socket(true, "127.0.0.1", "0", true);
    ASSERT_TRUE(socket.IsOpen());
    const int port = LocalPort(socket);
    UdpPeer device;
    device.SendTo(port, Bytes{0xCC, 1});
    // Passing the peer address accepts any sender and stores where the datagram came from, unlike
    // the server address, which filters.
    const SocketMessagePtr pushed =
        socket.Receive(0, 1000, &socket.peerAddress, &socket.peerAddressLength);
    ASSERT_TRUE(pushed);
    EXPECT_EQ(*pushed->data, (Bytes{0xCC, 1}));
    EXPECT_EQ(detail::PortNumber(socket.peerAddress), device.PortNumber());

    std::ostringstream log;
    socket.SetOutputStream(log, true);
    ASSERT_TRUE(socket.ResolvePeer("127.0.0.1", device.Port()));
    ASSERT_TRUE(device.WaitForReceived(1, kBound));
    // Resolving also sends an empty datagram to the peer. It must leave from the bound port, so
    // that the peer sees the port it has to answer to.
    EXPECT_EQ(device.Received(), std::vector<Bytes>{Bytes{}});
    EXPECT_EQ(device.LastSenderPort(), port);
    EXPECT_EQ(log.str(),
              "IP address for " + device.Port() + "  IPv4: 127.0.0.1:" + device.Port() + "\n");
    EXPECT_FALSE(socket.ResolvePeer("127.0.0.1", "no-such-service"));
}

TEST(UdpSocket, BindFailureLeavesTheSocketClosedUntilOpenSucceeds) {
    std::string port;
    // The peer occupies the port so that binding to it fails. It is held by pointer so that the
    // port can be released in the middle of the test.
    auto holder = std::make_unique<UdpPeer>();
    port = holder->Port();
    UDPSocket socket(true, "127.0.0.1", port, false);
    EXPECT_FALSE(socket.IsOpen());
    EXPECT_FALSE(socket.Receive(0, 1000, nullptr, nullptr));
    std::ostringstream log;
    socket.SetOutputStream(log, true);
    // The constructor failed before a log was attached, so the failure is repeated here to check
    // its messages.
    EXPECT_FALSE(socket.Open());
    EXPECT_NE(log.str().find("Couldn't connect socket. Err: "), std::string::npos) << log.str();
    EXPECT_NE(log.str().find("Failure to create the udp socket on:" + port + "\n"),
              std::string::npos);
    holder.reset();
    EXPECT_TRUE(socket.Open());
    EXPECT_NE(log.str().find("UDP socket created on:" + port + " with socket: "),
              std::string::npos);
}

TEST(UdpSocket, StopAndReopenOnSend) {
    UdpPeer device;
    UDPSocket socket(false, "127.0.0.1", device.Port(), false);
    std::ostringstream log;
    socket.SetOutputStream(log, true);
    socket.Stop();
    // Stopping twice is allowed. The second call does nothing, so the log holds a single pair of
    // lines.
    socket.Stop();
    EXPECT_EQ(log.str(), "Stopping UDP socket...\nUDP socket stopped.\n");
    EXPECT_FALSE(socket.Receive(0, 1000, nullptr, nullptr));
    // Clearing the log lets the checks below see only what reopening writes, starting at position
    // 0.
    log.str("");
    ASSERT_TRUE(socket.SendTo(Message(0, {5}), &socket.serverAddress, socket.serverAddressLength));
    ASSERT_TRUE(device.WaitForReceived(1, kBound));
    EXPECT_EQ(device.Received(), std::vector<Bytes>{Bytes{5}});
    const std::string text = log.str();
    EXPECT_EQ(text.find("IP address for " + device.Port() + "  IPv4: 127.0.0.1:"), 0u) << text;
    EXPECT_NE(text.find("Receive buffer size: "), std::string::npos);
    EXPECT_NE(text.find("UDP socket created on:" + device.Port() + " with socket: "),
              std::string::npos);

    socket.SetOutputStream(log, false);
    log.str("");
    // SendTo has reopened the socket, so there is something to stop again, this time with output
    // switched off.
    socket.Stop();
    EXPECT_EQ(log.str(), "");
}

TEST(SocketObjects, CountCoversEverySocketObject) {
    // The server starts before the count is taken, so socket objects it already holds are part of
    // `before` and do not disturb the difference of three.
    zelkor::test::MockServer server;
    const std::int32_t before = SocketObjectCount();
    {
        UDPSocket a(false, "127.0.0.1", "9", false);
        UDPSocket b(true, "127.0.0.1", "0", false);
        TcpMockClient client(server.Host(), server.Port(), 1);
        EXPECT_EQ(SocketObjectCount(), before + 3);
    }
    EXPECT_EQ(SocketObjectCount(), before);
}

}  // namespace udp_socket_test
}  // namespace
