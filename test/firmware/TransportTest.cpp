#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "firmware/FirmwareTestSupport.h"
#include "firmware/LoadAgent.h"
#include "network/SpiChannel.h"
#include "network/UvcChannel.h"
#include "platform/sim/SimVideoCapture.h"
#include "protocol/SpiUdpChannelFacades.h"
#include "protocol/UvcChannelFacade.h"

namespace {
namespace transport_test {

namespace sim = zelkor::platform::sim;
using zelkor::Bytes;
using zelkor::Guid;
using zelkor::MakeSharedBytes;
using zelkor::SharedBytes;
using zelkor::device::firmware::LoadAgent;
using zelkor::test::EventLog;
using zelkor::test::Image;
using zelkor::test::Pattern;
using zelkor::test::SleepLog;

// An SPI bus with a firmware loader behind it: it records every frame written and answers each
// read with the status that acknowledges the last request.
class LoaderSpi : public zelkor::network::transport::SPIChannel {
  public:
    LoaderSpi() : SPIChannel(L"spi0") {}
    bool Write(SharedBytes frame) override {
        std::lock_guard<std::mutex> guard(lock_);
        const Bytes bytes = frame ? *frame : Bytes{};
        writes_.push_back(bytes);
        if (bytes.size() > 2 && bytes[0] == 0x66 && bytes[1] == 1) {
            static const std::map<std::uint8_t, std::uint8_t> acks = {
                {0, 1}, {1, 2}, {2, 3}, {5, 1}};
            const auto ack = acks.find(bytes[2]);
            status_ = ack == acks.end() ? 0 : ack->second;
        }
        return true;
    }
    SharedBytes Read() override {
        std::lock_guard<std::mutex> guard(lock_);
        Bytes reply(64, 0);
        reply[0] = status_;
        return MakeSharedBytes(reply);
    }
    // What was written, each frame by its first byte: 0x66 requests by their command byte ("E"
    // erase, "D" data, "W" block write, "C" copy), "p" the 0x68 prompt, "." an empty poll.
    std::string Trace() const {
        std::lock_guard<std::mutex> guard(lock_);
        std::string trace;
        for (const Bytes& w : writes_) {
            if (w.empty()) {
                trace += '.';
            } else if (w.size() == 1 && w[0] == 0x68) {
                trace += 'p';
            } else if (w[1] == 0) {
                trace += 'D';
            } else {
                trace += "EWC"[w[2]];
            }
        }
        return trace;
    }

  private:
    mutable std::mutex lock_;
    std::vector<Bytes> writes_;
    std::uint8_t status_ = 0;
};

// On SPI every status read of an erase, block write or copy is prompted with 0x68 first.
TEST(FirmwareTransports, SpiStatusReadsArePrompted) {
    SleepLog sleeps;
    auto bus = std::make_shared<LoaderSpi>();
    auto facade = std::make_shared<zelkor::protocol::channel::SPI>(bus);
    facade->SetProtocol("fw-load");
    LoadAgent agent(0, L"spi-bar");
    agent.AddChannel("spi", facade);

    ASSERT_TRUE(agent.LoadBlocks(Image(0, 100), 0, false).success);
    ASSERT_TRUE(agent.CopyBlocksToPrimary(1).success);

    EXPECT_EQ(bus->Trace(), "Ep.DDWp.Cp.");
}

const Guid kContainer{0x0C0C0C0C, 0x1111, 0x2222, {9, 8, 7, 6, 5, 4, 3, 2}};

// A camera whose transfer unit has a data control of `controlLength` bytes (none when 0).
std::shared_ptr<zelkor::protocol::channel::Uvc> CameraChannel(std::size_t controlLength) {
    auto camera = sim::SimCamera::Make(L"USB\\VID_5E9B&PID_0011&MI_00\\C", kContainer, L"Cam");
    if (controlLength > 0) {
        sim::SimTopologyNode node;
        Guid unit{};
        for (const auto& u : zelkor::protocol::channel::Uvc::kExtensionUnits) {
            if (u.id == zelkor::protocol::channel::Uvc::kTransferUnit) {
                unit = u.propertySet;
            }
        }
        node.unit = sim::SimExtensionUnit{
            unit, {{6, Bytes(controlLength)}}, zelkor::platform::kResultOk};
        camera->nodes = {node};
    }
    sim::VideoCaptureSimulator().AddCamera(camera);
    auto channels = zelkor::network::transport::GetContainerUvcChannelList(kContainer);
    if (channels.size() != 1) {
        return nullptr;
    }
    auto facade = std::make_shared<zelkor::protocol::channel::Uvc>(
        std::dynamic_pointer_cast<zelkor::network::transport::UvcChannel>(channels[0]));
    facade->SetProtocol("fw-load");
    return facade;
}

// Camera frames fill the data control after its 13-byte header, at most 3072 bytes; a control
// without room for data ends the load before any frame.
TEST(FirmwareTransports, CameraFrameSizeFollowsTheDataControl) {
    const std::pair<std::size_t, std::uint32_t> cases[] = {
        {0, 0}, {13, 0}, {14, 1}, {64, 51}, {3085, 3072}, {5000, 3072}};
    for (const auto& [controlLength, frameSize] : cases) {
        SCOPED_TRACE(controlLength);
        sim::VideoCaptureSimulator().Reset();
        auto channel = CameraChannel(controlLength);
        ASSERT_NE(channel, nullptr);
        LoadAgent agent(3, L"cam");
        agent.AddChannel("uvc", channel);
        EXPECT_EQ(agent.FrameSize(), frameSize);
        if (frameSize == 0) {
            EventLog log(agent);
            const auto result = agent.LoadBlocks(MakeSharedBytes(Pattern(5000)), 0, false);
            EXPECT_FALSE(result.success);
            EXPECT_EQ(result.message, "The camera channel has no room for firmware data.");
            EXPECT_TRUE(result.channelFailure);
            EXPECT_TRUE(log.Events().empty());
        }
    }
    sim::VideoCaptureSimulator().Reset();
}

}  // namespace transport_test
}  // namespace
