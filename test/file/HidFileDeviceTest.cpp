// The file agent over a real HID channel facade, talking to the simulated file-transfer device as
// a HID collection of the USB simulator (reports with the id 0x6C).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "Utilities/Time.h"
#include "file/TransferAgent.h"
#include "firmware/Firmware.h"
#include "network/HidChannel.h"
#include "protocol/UsbChannelFacades.h"
#include "support/FileTransferDevice.h"
#include "support/UsbSimFixture.h"

namespace hid_file_device_test {
namespace {

namespace sim = zelkor::platform::sim;
using zelkor::Bytes;
using zelkor::device::command::Response;
using zelkor::device::file::TransferAgent;
using zelkor::device::firmware::MakeFirmware;
using zelkor::test::FileTransferDevice;
namespace ft = zelkor::protocol::file_transfer;

class HidFileDeviceTest : public zelkor::test::UsbSimTest {
  protected:
    // The agent's "hid" channel: the interrupt collection of a simulated device.
    void Attach() {
        sim::UsbDeviceSpec desc;
        desc.vendorId = 0x5E9B;
        desc.productId = 3;
        desc.containerId = zelkor::test::ContainerId(7);
        auto collection = zelkor::test::HidCollection(0xFFCC);
        collection.responder = device_->HidResponder();
        desc.hidInterfaces = {collection};
        id_ = sim::Attach(desc);
        auto channels = zelkor::network::transport::GetHidChannelList(desc.containerId);
        ASSERT_EQ(channels.size(), 1u);
        auto facade = std::make_shared<zelkor::protocol::channel::Hid>(
            std::dynamic_pointer_cast<zelkor::network::transport::HidChannel>(channels[0]));
        facade->SetProtocol("file-transfer");
        agent_.SetFirmware(MakeFirmware(0, {1, 0, 0}, 0));
        agent_.AddChannel("hid", facade);
        agent_.SetCompletionCallback([this](std::shared_ptr<Response> r) { finished_.push_back(r); });
    }

    std::shared_ptr<FileTransferDevice> device_ = std::make_shared<FileTransferDevice>();
    TransferAgent agent_{0};
    sim::DeviceId id_ = 0;
    std::vector<std::shared_ptr<Response>> finished_;
};

TEST_F(HidFileDeviceTest, WriteAndReadBackThroughReports) {
    zelkor::utilities::timing::ScopedScale fast(0.05);
    Attach();
    auto data = std::make_shared<std::vector<std::uint8_t>>(200);
    for (std::size_t i = 0; i < data->size(); ++i) {
        (*data)[i] = static_cast<std::uint8_t>(i * 3 + 1);
    }
    agent_.SetTransferContext(0x0300, data->size(), {0, 2, 96, 2});
    agent_.WriteFile(data);
    ASSERT_EQ(finished_.size(), 1u);
    EXPECT_EQ(finished_[0]->code, 200);
    EXPECT_EQ(device_->File(0x0300), *data);

    // Every report the host sent is a 64-byte output report with the id 0x6C.
    const auto reports = sim::HidRequests(id_, 0);
    ASSERT_FALSE(reports.empty());
    for (const auto& report : reports) {
        EXPECT_EQ(report.data.size(), 64u);
        EXPECT_EQ(report.data[0], 0x6C);
    }
    // Four 56-byte frames carry 200 bytes.
    EXPECT_EQ(device_->CountOf(ft::kDataFrame, 0), 4u);

    agent_.SetTransferContext(0x0300, 0, {0, 2, 96, 2});
    std::vector<std::uint8_t> read;
    ASSERT_TRUE(agent_.OpenFileForRead());
    ASSERT_TRUE(agent_.ReadPayload(read, 0));
    EXPECT_TRUE(agent_.CloseFile());
    EXPECT_EQ(read, *data);
}

TEST_F(HidFileDeviceTest, PacedCollectionTakesOneOutputReportPerMillisecond) {
    device_->SetPaced(true);
    Attach();
    auto data = std::make_shared<std::vector<std::uint8_t>>(56 * 40, 0x11);
    agent_.SetTransferContext(0x0300, data->size(), {0, 2, 96, 2});
    agent_.WriteFile(data);
    ASSERT_EQ(finished_.size(), 1u);
    EXPECT_EQ(finished_[0]->code, 200);
    const auto requests = device_->Requests();
    ASSERT_GT(requests.size(), 40u);
    // Each report waits for its own slot, a millisecond after the last one's.
    EXPECT_GE(requests.back().at - requests.front().at,
              std::chrono::milliseconds(requests.size() - 1));
}

}  // namespace
}  // namespace hid_file_device_test
