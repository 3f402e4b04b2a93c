// The push-event listener of a QMX hub reached over UDP. These tests bind the event port, so they
// run one at a time (a ctest resource lock on this folder).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../device/DeviceTestSupport.h"
#include "command/ConfigurationAgent.h"
#include "firmware/Firmware.h"
#include "network/UdpDevice.h"
#include "support/UdpPeer.h"

namespace zelkor::test {
namespace {

using network::physical::UdpDeviceRecord;
using network::physical::UDPSocketDeviceConnection;
using Log = RecordingServices::Log;

class HubPushEventTest : public ::testing::Test {
  public:
    std::shared_ptr<Device> Ready(const Device::ConnectionPtr& connection) {
        auto device = MakeDevice(log_);
        device->AddConnection(connection);
        device->Initialize(1);
        events_ = std::make_unique<EventLog>(*device);
        return device;
    }

    timing::ScopedScale fast_{0.01};
    std::shared_ptr<Log> log_ = std::make_shared<Log>();
    std::unique_ptr<EventLog> events_;
};

std::shared_ptr<UDPSocketDeviceConnection> UdpHub(std::uint8_t buildType) {
    UdpDeviceRecord record;
    record.vendorId = 0x5E9B;
    record.productId = 0x0004;
    record.buildType = buildType;
    const std::string identity = "HUB-1";
    std::copy(identity.begin(), identity.end(), record.identity.begin());
    auto channel = std::make_shared<network::transport::UDPSocketChannel>(L"udp0", nullptr);
    return std::make_shared<UDPSocketDeviceConnection>(L"udp-hub", "127.0.0.1", record,
                                                       network::transport::ChannelList{channel});
}

TEST_F(HubPushEventTest, UdpHubGetsThePushListenerUnlessManufacturing) {
    for (const std::uint8_t build : {1, 2}) {
        SCOPED_TRACE(static_cast<int>(build));
        const bool listens = build != 2;
        auto device = Ready(UdpHub(build));
        // Initialize does not wait for the listener to report.
        auto running = [&] {
            return listens ? WaitUntil([&] { return device->IsPushListenerRunning(); })
                           : device->IsPushListenerRunning();
        };
        EXPECT_EQ(running(), listens);
        EXPECT_EQ(device->ConfigurationAgent()->ChannelKinds(),
                  (listens ? std::vector<std::string>{"udp-event", "udp-pjp"}
                           : std::vector<std::string>{"udp-pjp"}));
        EXPECT_FALSE(device->IsStatusPollingStarted());
        EXPECT_EQ(device->GetDeviceId(), L"HUB-1");
        EXPECT_FALSE(device->IsUsbConnected());
        // Initialised again, the hub has one listener on a fresh channel.
        device->Initialize(1);
        EXPECT_EQ(running(), listens);
        device->RemoveConnection(UdpHub(build));
        EXPECT_FALSE(device->IsPushListenerRunning());
    }
}

// A device destroyed while its listener runs stops and joins it: the event port is free again
// for the next hub.
TEST_F(HubPushEventTest, DestroyingTheDeviceStopsItsRunningListener) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto device = MakeDevice(log_);
        device->AddConnection(UdpHub(1));
        device->Initialize(1);
        ASSERT_TRUE(WaitUntil([&] { return device->IsPushListenerRunning(); }));
        device.reset();
    }
}

// A message the hub pushes: one tagged reply with the given ids and payload.
Bytes Pushed(std::uint8_t category, std::uint8_t function, const Bytes& payload) {
    Bytes bytes{0xCC, 0x00, 0x00, 0x00, 0x01, static_cast<std::uint8_t>(payload.size() + 5),
                0x01, 0x80, static_cast<std::uint8_t>(payload.size()), category, function};
    for (const std::uint8_t byte : payload) {
        bytes.push_back(byte);
    }
    return bytes;
}

// Sends one datagram from the given local address to the event port.
bool SendFrom(const char* sourceAddress, const Bytes& datagram) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, sourceAddress, &source.sin_addr);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(Device::kPushEventPort);
    ::inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
    const bool sent =
        ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof(source)) == 0 &&
        ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&target),
                 sizeof(target)) == static_cast<ssize_t>(datagram.size());
    ::close(fd);
    return sent;
}

// Gives the hub a development firmware record of a recent version instead of probing one.
class RecentHubServices : public RecordingServices {
  public:
    RecentHubServices() : RecordingServices(std::make_shared<Log>()) {}
    void ProbeFirmwareVersion(Device& device) override {
        device.SetFirmwareRecord(
            device::firmware::MakeFirmware(device.GetProductKind(), {9, 9, 9}, 1));
    }
};

TEST_F(HubPushEventTest, PushedUsbStatusBecomesAStatusEvent) {
    auto device = std::make_shared<Device>(std::make_unique<RecentHubServices>());
    device->AddConnection(UdpHub(1));
    device->Initialize(1);
    events_ = std::make_unique<EventLog>(*device);
    ASSERT_TRUE(WaitUntil([&] { return device->IsPushListenerRunning(); }));
    // A second start replaces the listener: still one, so every event comes once.
    device->StartPushEventThread();
    ASSERT_TRUE(WaitUntil([&] { return device->IsPushListenerRunning(); }));

    UdpPeer hub;
    // Ignored: a message of ids no command answers, and the right message from another sender.
    ASSERT_TRUE(hub.SendTo(Device::kPushEventPort, Pushed(0x7E, 0x7E, {0x01})));
    ASSERT_TRUE(SendFrom("127.0.0.2", Pushed(0x05, 0x15, {0x01})));
    ASSERT_TRUE(hub.SendTo(Device::kPushEventPort, Pushed(0x05, 0x15, {0x01})));
    ASSERT_TRUE(events_->WaitForCount(1));
    // Whatever else would have come has come by the time a later message is through.
    ASSERT_TRUE(hub.SendTo(Device::kPushEventPort, Pushed(0x05, 0x15, {0x00})));
    ASSERT_TRUE(events_->WaitForCount(2));
    const auto lines = events_->Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "status USB status: connected 0");
    EXPECT_EQ(lines[1], "status USB status: disconnected 0");
    device->RemoveConnection(UdpHub(1));
    EXPECT_FALSE(device->IsPushListenerRunning());
}

}  // namespace
}  // namespace zelkor::test
