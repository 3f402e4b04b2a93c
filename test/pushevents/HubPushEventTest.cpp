// The push-event listener of a QMX hub reached over UDP. These tests bind the event port, so they
// run one at a time (a ctest resource lock on this folder).

#include <gtest/gtest.h>

#include "../device/DeviceTestSupport.h"
#include "command/ConfigurationAgent.h"
#include "network/UdpDevice.h"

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

}  // namespace
}  // namespace zelkor::test
