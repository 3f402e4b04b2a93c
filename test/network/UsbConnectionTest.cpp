/*
 * Checks how a connection builds and refreshes its channel list, using simulated USB devices and
 * cameras. The fixture attaches devices tagged with a container id, and a UsbConnection made with
 * that id is expected to gather the matching channels. ScriptedConnection swaps enumeration for a
 * prepared list and a hook, which isolates what RefreshChannels does around GetChannels: releasing
 * old channels, dropping repeats and surviving an exception. Several tests compare channel
 * pointers, so how long each shared_ptr lives is part of what they check.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "network/BulkChannel.h"
#include "network/HidChannel.h"
#include "network/UsbConnection.h"
#include "network/UvcChannel.h"
#include "platform/sim/SimVideoCapture.h"
#include "support/UsbSimFixture.h"

namespace {

namespace sim = zelkor::platform::sim;
using zelkor::Guid;
using zelkor::network::physical::Connection;
using zelkor::network::physical::UsbConnection;
using zelkor::network::transport::Channel;
using zelkor::network::transport::ChannelList;
using zelkor::network::transport::ChannelPtr;
using zelkor::test::BulkFunction;
using zelkor::test::ContainerId;
using zelkor::test::HidCollection;

class UsbConnectionTest : public zelkor::test::UsbSimTest {
  protected:
    // Cameras are held by a simulator of their own, so it is emptied before and after each test;
    // otherwise a camera left by one test could add a channel to the next.
    void SetUp() override {
        UsbSimTest::SetUp();
        sim::VideoCaptureSimulator().Reset();
    }
    void TearDown() override {
        sim::VideoCaptureSimulator().Reset();
        UsbSimTest::TearDown();
    }

    // A device of container `n` with two HID collections, a camera and a WinUSB function.
    sim::DeviceId AttachFullDevice(std::uint32_t n) {
        sim::UsbDeviceSpec device;
        device.containerId = ContainerId(n);
        device.hidInterfaces = {HidCollection(0xFFCC, 1), HidCollection(0xFF00, 2)};
        device.winUsbFunctions = {BulkFunction()};
        // The camera is tied to the device only by the container id. Removing the returned
        // DeviceId therefore leaves the camera in place, which RefreshFollowsTheDevice relies on.
        sim::VideoCaptureSimulator().AddCamera(sim::SimCamera::Make(
            L"USB\\VID_1234&PID_0001&MI_02\\CAM" + std::to_wstring(n), ContainerId(n), L"Camera"));
        return sim::Attach(device);
    }
};

// A connection whose enumeration is scripted by the test.
class ScriptedConnection : public Connection {
  public:
    ScriptedConnection() : Connection(L"scripted", 2) {}
    ChannelList GetChannels() override {
        // The hook runs before the list is copied out, so a hook that throws yields no channels.
        // The copy leaves `next` holding its own references.
        if (onEnumerate) {
            onEnumerate();
        }
        return next;
    }
    ChannelList next;
    std::function<void()> onEnumerate;
};

class FakeChannel : public Channel {
  public:
    FakeChannel() : Channel(L"fake", 3) {}
    std::size_t MaxWriteSize() const override { return 64; }
    std::size_t MaxReadSize() const override { return 64; }
};

TEST_F(UsbConnectionTest, OrdersHidThenCameraThenBulkChannels) {
    AttachFullDevice(1);
    AttachFullDevice(2);  // another device's channels stay out

    UsbConnection<Guid> connection(ContainerId(1), 0x1234, 0x0001, L"A1B2C3", 3);
    EXPECT_EQ(connection.GetConnectionType(), 0);
    EXPECT_EQ(connection.IdentityName(), L"{c0de0001-1234-abcd-8001-020304050601}");
    EXPECT_EQ(connection.VendorId(), 0x1234);
    EXPECT_EQ(connection.ProductId(), 0x0001);
    EXPECT_EQ(connection.Serial(), L"A1B2C3");
    EXPECT_EQ(connection.Speed(), 3);

    // Two HID collections, one camera and one bulk function make 4; counting the second device too
    // would give 8. The assertion also guards the indexing below.
    ASSERT_EQ(connection.ChannelCount(), 4u);
    const ChannelList& channels = connection.Channels();
    EXPECT_EQ(channels[0]->GetChannelType(), 0);
    EXPECT_EQ(
        std::static_pointer_cast<zelkor::network::transport::HidChannel>(channels[0])->Usage(), 1);
    EXPECT_EQ(channels[1]->GetChannelType(), 0);
    EXPECT_EQ(
        std::static_pointer_cast<zelkor::network::transport::HidChannel>(channels[1])->Usage(), 2);
    EXPECT_EQ(channels[2]->GetChannelType(), 1);
    EXPECT_EQ(channels[3]->GetChannelType(), 6);
}

TEST_F(UsbConnectionTest, TwoScansGiveEqualNamesAndDistinctChannels) {
    AttachFullDevice(1);
    UsbConnection<Guid> first(ContainerId(1), 0x1234, 0x0001, L"", 0);
    UsbConnection<Guid> second(ContainerId(1), 0x1234, 0x0001, L"", 0);
    EXPECT_EQ(first.IdentityName(), second.IdentityName());
    ASSERT_EQ(first.ChannelCount(), second.ChannelCount());
    for (std::size_t i = 0; i < first.Channels().size(); ++i) {
        // Both connections are alive here, so different addresses do prove different objects.
        EXPECT_NE(first.Channels()[i], second.Channels()[i]);
    }
}

TEST_F(UsbConnectionTest, RefreshFollowsTheDevice) {
    const sim::DeviceId device = AttachFullDevice(1);
    UsbConnection<Guid> connection(ContainerId(1), 0x1234, 0x0001, L"", 0);
    ASSERT_EQ(connection.ChannelCount(), 4u);
    // Holding this reference keeps the old object's address from being reused, so the later
    // inequality is meaningful.
    const ChannelPtr before = connection.Channels()[0];

    // The device loses its USB interfaces (the camera stays): only the camera channel remains.
    sim::Remove(device);
    connection.RefreshChannels();
    ASSERT_EQ(connection.ChannelCount(), 1u);
    EXPECT_EQ(connection.Channels()[0]->GetChannelType(), 1);

    // Back again: new channel objects.
    sim::UsbDeviceSpec desc;
    desc.containerId = ContainerId(1);
    desc.hidInterfaces = {HidCollection(0xFFCC, 1)};
    sim::Attach(desc);
    connection.RefreshChannels();
    // One new HID channel plus the camera that stayed.
    ASSERT_EQ(connection.ChannelCount(), 2u);
    EXPECT_NE(connection.Channels()[0], before);

    sim::VideoCaptureSimulator().Reset();
    sim::Reset();
    connection.RefreshChannels();
    EXPECT_EQ(connection.ChannelCount(), 0u);
}

TEST_F(UsbConnectionTest, RefreshKeepsEachChannelObjectOnce) {
    ScriptedConnection connection;
    auto a = std::make_shared<FakeChannel>();
    auto b = std::make_shared<FakeChannel>();
    // Both fakes are built with identical arguments, so only pointer identity tells them apart.
    // The first occurrence sets the order: a, b, a, b, a becomes a, b.
    connection.next = {a, b, a, b, a};
    connection.RefreshChannels();
    ASSERT_EQ(connection.ChannelCount(), 2u);
    EXPECT_EQ(connection.Channels()[0], a);
    EXPECT_EQ(connection.Channels()[1], b);
}

TEST_F(UsbConnectionTest, RefreshReleasesTheOldChannelsBeforeEnumerating) {
    ScriptedConnection connection;
    std::weak_ptr<Channel> old;
    {
        auto channel = std::make_shared<FakeChannel>();
        old = channel;
        connection.next = {channel};
        connection.RefreshChannels();
        // With the local pointer about to leave scope and the script's copy gone, the connection's
        // own list is the last owner.
        connection.next.clear();
    }
    bool releasedFirst = false;
    // Runs inside RefreshChannels, so an expired pointer here means the old list was dropped
    // before enumeration began.
    connection.onEnumerate = [&] { releasedFirst = old.expired(); };
    connection.RefreshChannels();
    EXPECT_TRUE(releasedFirst);
    EXPECT_EQ(connection.ChannelCount(), 0u);
}

TEST_F(UsbConnectionTest, EnumerationThatThrowsLeavesAnEmptyList) {
    ScriptedConnection connection;
    connection.next = {std::make_shared<FakeChannel>()};
    // Fills the list first, so that the final zero shows the old channel was discarded and not
    // merely never added.
    connection.RefreshChannels();
    connection.onEnumerate = [] { throw std::runtime_error("enumeration failed"); };
    EXPECT_THROW(connection.RefreshChannels(), std::runtime_error);
    EXPECT_EQ(connection.ChannelCount(), 0u);
}

}  // namespace
