// SPI and UDP channel facades: framing, reply building and the process-wide exchange locks.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "Utilities/Time.h"
#include "Utilities/UDPSocket.h"
#include "network/SpiChannel.h"
#include "network/UdpDevice.h"
#include "protocol/ChannelFacade.h"
#include "protocol/ConfigurationPacket.h"
#include "protocol/FirmwarePackets.h"
#include "protocol/PjpPacket.h"
#include "protocol/SpiUdpChannelFacades.h"
#include "support/UdpPeer.h"

namespace {
namespace spi_udp_facade_test {

using namespace zelkor;
using network::transport::SPIChannel;
using network::transport::UDPSocketChannel;
using protocol::channel::SPI;
using protocol::channel::UDPSockChannelFacade;
using std::chrono::milliseconds;
using utilities::socket_library::UDPSocket;
using zelkor::test::UdpPeer;

// The bound for things that must happen, so a passing test does not use it up. The waits of 100 ms
// further down are the opposite: they show that something does not happen.
constexpr milliseconds kBound{10000};

// A packet whose wire bytes are exactly `bytes`, not framed.
std::shared_ptr<protocol::Packet> PacketOf(Bytes bytes) {
    return protocol::pjp::Packet::FromBytes(MakeSharedBytes(std::move(bytes)));
}

// Neighbouring bytes differ, so a frame that was shifted, cut or reordered fails the comparison.
// The cast wraps past 0xFF to 0; Sequence(20, 0xCC) stays below that and ends at 0xDF.
Bytes Sequence(std::size_t count, std::uint8_t first = 1) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<std::uint8_t>(first + i);
    }
    return bytes;
}

// An SPI bus that records every write and answers reads from a script.
class RecordingSpi : public SPIChannel {
  public:
    // `mode` goes to the base class and sets how a read polls. `accept` is the answer that Write
    // gives, whatever the frame.
    explicit RecordingSpi(std::int32_t mode = 0, bool accept = true)
        : SPIChannel(L"spi0", mode), accept_(accept) {}
    bool Write(SharedBytes frame) override {
        std::lock_guard<std::mutex> guard(lock_);
        // A null frame is kept as an empty entry and still counts as a write. The read test
        // recognises polls by such empty entries.
        writes.push_back(frame ? *frame : Bytes{});
        return accept_;
    }
    SharedBytes Read() override {
        ++reads;
        // Each read gets a copy of its own, so a facade that changes the bytes cannot spoil the
        // script. With no reply set, the answer is null.
        return reply ? MakeSharedBytes(*reply) : nullptr;
    }
    std::vector<Bytes> writes;
    std::shared_ptr<Bytes> reply;
    int reads = 0;

  private:
    std::mutex lock_;
    bool accept_;
};

TEST(SpiFacade, FramesWithTheOutReportIdAndPadsTo64) {
    struct Case {
        const char* kind;
        std::uint8_t reportId;
    };
    // "pjp" sets no report id and still gets one in front (zero).
    for (const Case c : {Case{"config", 0x6A}, Case{"fw-load", 0x66}, Case{"fw-version", 0x67},
                         Case{"file-transfer", 0x6C}, Case{"pjp", 0x00}}) {
        SCOPED_TRACE(c.kind);
        auto bus = std::make_shared<RecordingSpi>();
        SPI facade(bus);
        facade.SetProtocol(c.kind);
        auto packet = PacketOf(Sequence(12));
        EXPECT_TRUE(facade.Write(packet));
        EXPECT_TRUE(facade.Write(packet));  // a resent packet keeps its one report id
        Bytes expected{c.reportId};
        const Bytes body = Sequence(12);
        expected.insert(expected.end(), body.begin(), body.end());
        // One id byte and 12 body bytes make 13, and zeros fill the other 51.
        expected.resize(64, 0);
        ASSERT_EQ(bus->writes.size(), 2u);
        EXPECT_EQ(bus->writes[0], expected);
        EXPECT_EQ(bus->writes[1], expected);
        // PacketOf makes the packet unframed, so it was Write that set this flag on the caller's
        // object.
        EXPECT_TRUE(packet->IsFramed());
    }
}

TEST(SpiFacade, RefusesAFrameLongerThanOneReport) {
    auto bus = std::make_shared<RecordingSpi>();
    SPI facade(bus);
    facade.SetProtocol("config");
    // The report id takes one of the 64 bytes. A body of 64 would need 65 and is refused whole,
    // while the body of 63 below just fits.
    EXPECT_FALSE(facade.Write(PacketOf(Sequence(64))));
    EXPECT_FALSE(facade.Write(nullptr));
    // Checked before the write that succeeds, to show that neither refused call reached the bus.
    EXPECT_TRUE(bus->writes.empty());
    EXPECT_TRUE(facade.Write(PacketOf(Sequence(63))));
}

TEST(SpiFacade, ReadWithTheBuslessChannelBuildsAReplyFrom63ZeroBytes) {
    auto bus = std::make_shared<SPIChannel>(L"spi0");
    SPI facade(bus);
    facade.SetProtocol("config");
    EXPECT_FALSE(facade.Write(PacketOf(Sequence(12))));  // this system's channel has no bus
    // The caller gets a packet and not null, although no bus answered. IsVoid below is what marks
    // it as carrying no reply.
    const auto reply = facade.Read();
    auto config = std::dynamic_pointer_cast<protocol::configuration::Packet>(reply);
    ASSERT_TRUE(config);
    EXPECT_EQ(*config->WireBytes(), Bytes(63, 0));
    EXPECT_TRUE(config->IsVoid());
}

TEST(SpiFacade, ReadPollsThenBuildsTheReplyOfTheKind) {
    // Poll count by mode, and which bytes reach the reply class.
    {
        auto bus = std::make_shared<RecordingSpi>(SPIChannel::kDoublePollMode);
        // The bytes run from 0x10 to 0x4F, so a reply that lost its first byte is easy to tell: it
        // starts at 0x11.
        bus->reply = std::make_shared<Bytes>(Sequence(64, 0x10));
        SPI facade(bus);
        facade.SetProtocol("fw-version");
        const auto reply = facade.Read();
        // In this mode two empty frames go out before the reply is taken. In mode 0, used in the
        // next block, there is one.
        EXPECT_EQ(bus->writes, (std::vector<Bytes>{Bytes{}, Bytes{}}));
        auto version = std::dynamic_pointer_cast<protocol::firmware_version::Packet>(reply);
        ASSERT_TRUE(version);
        ASSERT_TRUE(version->Received());
        EXPECT_EQ(*version->Received(), Sequence(63, 0x11));  // without the first byte
    }
    {
        auto bus = std::make_shared<RecordingSpi>();
        bus->reply = std::make_shared<Bytes>(Sequence(64, 0x10));
        SPI facade(bus);
        facade.SetProtocol("fw-load");
        const auto reply = facade.Read();
        EXPECT_EQ(bus->writes.size(), 1u);
        ASSERT_TRUE(std::dynamic_pointer_cast<protocol::firmware_load::ReplyPacket>(reply));
        EXPECT_EQ(*reply->WireBytes(), Sequence(64, 0x10));  // all bytes
    }
    {
        // A poll that succeeds but brings nothing reads as 64 zero bytes.
        auto bus = std::make_shared<RecordingSpi>();
        SPI facade(bus);
        facade.SetProtocol("pjp");
        const auto reply = facade.Read();
        ASSERT_TRUE(std::dynamic_pointer_cast<protocol::pjp::Packet>(reply));
        // A PJP reply loses its first byte as well: 64 - 1 = 63.
        EXPECT_EQ(*reply->WireBytes(), Bytes(63, 0));
    }
}

TEST(SpiFacade, UnknownKindThrows42BeforeAnyIo) {
    auto bus = std::make_shared<RecordingSpi>();
    SPI facade(bus);
    // Setting an unknown kind raises nothing; the Read below is what refuses it.
    facade.SetProtocol("loopback");
    // EXPECT_THROW checks only the type of what is thrown. The inner catch therefore checks the
    // value and throws it on for the outer check.
    EXPECT_THROW(
        {
            try {
                facade.Read();
            } catch (int code) {
                EXPECT_EQ(code, 42);
                throw;
            }
        },
        int);
    // Not even a poll may go out for a kind whose reply could not be built.
    EXPECT_TRUE(bus->writes.empty());
}

TEST(SpiFacade, ReplyRequestsWriteOneByte) {
    auto bus = std::make_shared<RecordingSpi>();
    SPI facade(bus);
    facade.SetProtocol("file-transfer");
    EXPECT_TRUE(facade.RequestReply());
    EXPECT_TRUE(facade.RequestFirmwareLoadReply());
    // Both requests are a single byte, without the padding that Write adds. The first carries the
    // id of "file-transfer", the kind set above. The second is 0x68, which is neither that id nor
    // the 0x66 that frames "fw-load".
    EXPECT_EQ(bus->writes, (std::vector<Bytes>{Bytes{0x6C}, Bytes{0x68}}));
}

TEST(SpiFacade, LockSerialisesExchangesOverAllSpiFacades) {
    // Each facade has a bus of its own, so a lock kept per bus would let the second one through.
    SPI first(std::make_shared<RecordingSpi>());
    SPI second(std::make_shared<RecordingSpi>());
    first.Lock();
    // The failed call must not count as a second hold, since the single Unlock further down has to
    // free the lock.
    EXPECT_THROW(first.Lock(), std::system_error);  // a second Lock on the holding thread
    // Signals that the other thread has started and is about to call Lock. Without it the 100 ms
    // could pass before the thread ran at all, and the timeout would prove nothing.
    std::promise<void> attempting;
    auto locked = std::async(std::launch::async, [&] {
        second.Unlock();  // holds nothing: ignored, the first facade's lock stays
        attempting.set_value();
        second.Lock();
        second.Unlock();
    });
    attempting.get_future().wait();
    EXPECT_EQ(locked.wait_for(milliseconds(100)), std::future_status::timeout);
    first.Unlock();
    EXPECT_EQ(locked.wait_for(kBound), std::future_status::ready);
    // Hands on any exception the other thread threw, which would otherwise go unnoticed.
    locked.get();
    // Free again for this thread.
    EXPECT_TRUE(protocol::channel::SpiMutex().try_lock());
    // The try_lock above took the mutex, so it has to be given back or later SPI tests would
    // block.
    protocol::channel::SpiMutex().unlock();
}

// ---- UDP
// ------------------------------------------------------------------------------------------

struct UdpFixture {
    // The order of the members matters: the client connects to the port of `device`, the channel
    // takes the client, and the facade takes the channel.
    UdpPeer device;
    std::shared_ptr<UDPSocket> client =
        std::make_shared<UDPSocket>(false, "127.0.0.1", device.Port(), false);
    std::shared_ptr<UDPSocketChannel> channel = std::make_shared<UDPSocketChannel>(L"udp0", client);
    UDPSockChannelFacade facade{channel};
};

TEST(UdpFacade, SendsUnpaddedDatagramsWithOneReportId) {
    struct Case {
        const char* kind;
        Bytes prefix;
    };
    // "pjp" goes out with nothing in front, whereas over SPI it gets a zero byte. The datagrams
    // are therefore 21 bytes long for the other kinds and 20 for "pjp".
    for (const Case& c : {Case{"config", {0x6A}}, Case{"fw-load", {0x66}},
                          Case{"file-transfer", {0x6C}}, Case{"pjp", {}}}) {
        SCOPED_TRACE(c.kind);
        // A new fixture for each kind, so the device's list of received datagrams starts empty.
        UdpFixture f;
        ASSERT_TRUE(f.client->IsOpen());
        f.facade.SetProtocol(c.kind);
        auto packet = PacketOf(Sequence(20, 0xCC));
        EXPECT_TRUE(f.facade.Write(packet));
        EXPECT_TRUE(f.facade.Write(packet));
        // The datagrams arrive on their own time, so both have to be in before the lists are
        // compared.
        ASSERT_TRUE(f.device.WaitForReceived(2, kBound));
        Bytes expected = c.prefix;
        const Bytes body = Sequence(20, 0xCC);
        expected.insert(expected.end(), body.begin(), body.end());
        EXPECT_EQ(f.device.Received(), (std::vector<Bytes>{expected, expected}));
    }
}

TEST(UdpFacade, ReadBuildsTheReplyFromTheDevicesDatagram) {
    UdpFixture f;
    f.device.SetResponder([](const Bytes&) { return std::vector<Bytes>{Sequence(20, 0xCC)}; });
    f.facade.SetProtocol("pjp");
    EXPECT_TRUE(f.facade.IsPjp());
    // The lock covers the request and its reply together, because another exchange in between
    // could take the wrong answer.
    f.facade.Lock();
    ASSERT_TRUE(f.facade.Write(PacketOf(Bytes{0xCC, 0x01})));
    const auto reply = f.facade.Read();
    f.facade.Unlock();
    ASSERT_TRUE(std::dynamic_pointer_cast<protocol::pjp::Packet>(reply));
    // Over UDP a PJP reply keeps all its bytes, while the SPI facade drops the first one.
    EXPECT_EQ(*reply->WireBytes(), Sequence(20, 0xCC));
}

TEST(UdpFacade, ReadIgnoresOtherSendersAndAnswersEmptyAfterTheWait) {
    utilities::timing::ScopedScale fast(0.1);
    UdpFixture f;
    f.facade.SetProtocol("config");
    UdpPeer stranger;
    // The client's local port, learnt from the datagram it sends.
    ASSERT_TRUE(f.facade.Write(PacketOf(Bytes{0x01})));
    ASSERT_TRUE(f.device.WaitForReceived(1, kBound));
    const int clientPort = f.device.LastSenderPort();
    // The stranger sends to the right port, so the sender is all that gives the datagram away. The
    // read has to drop it and run out its wait.
    ASSERT_TRUE(stranger.SendTo(clientPort, Sequence(12)));
    EXPECT_EQ(f.facade.Read(), nullptr);
    // "config" drops the report id in front.
    const auto request = protocol::configuration::Packet::MakeRequest(
        1, 2, 3, 4, 5, 6, MakeSharedBytes(Bytes{7}), "property", {});
    Bytes datagram = *request->WireBytes();
    // The id that the facade puts in front when it writes is added by hand here. The reply must
    // equal the request without it.
    datagram.insert(datagram.begin(), std::uint8_t{0x6A});
    ASSERT_TRUE(f.device.SendTo(clientPort, datagram));
    const auto reply = f.facade.Read();
    ASSERT_TRUE(std::dynamic_pointer_cast<protocol::configuration::Packet>(reply));
    EXPECT_EQ(*reply->WireBytes(), *request->WireBytes());
}

TEST(UdpFacade, LockIsSharedWithTheDeviceClient) {
    UdpFixture f;
    f.facade.Lock();
    // The probe runs on a thread of its own because it has to block while this thread holds the
    // lock. The timeout below shows that it does.
    auto probed = std::async(std::launch::async, [] {
        network::physical::UDPSocketConnectionMonitor monitor;
        return monitor.IsUdpClientConnected();  // takes the same lock
    });
    EXPECT_EQ(probed.wait_for(milliseconds(100)), std::future_status::timeout);
    f.facade.Unlock();
    ASSERT_EQ(probed.wait_for(kBound), std::future_status::ready);
    // The fixture has a client of its own, yet the monitor answers false: the two share the lock,
    // not the connection.
    EXPECT_FALSE(probed.get());
}

}  // namespace spi_udp_facade_test
}  // namespace
