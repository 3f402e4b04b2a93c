/*
 * Exercises the simulated USB platform through the registry and HID interfaces. Each test sets up
 * devices with sim::Attach, opens them through GetDeviceRegistry or GetHidDevice, and compares the
 * returned error codes and data with what was attached. The simulator also counts open sets, open
 * handles and running transfers, and the tests read those counters to show that closing or
 * destroying an object releases it.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/DeviceRegistry.h"
#include "platform/HidDevice.h"
#include "platform/WinUsbDevice.h"
#include "support/UsbSimFixture.h"

namespace {

namespace sim = zelkor::platform::sim;
using zelkor::Bytes;
using zelkor::Guid;
using zelkor::platform::DeviceHandle;
using zelkor::platform::DeviceInterfaceSet;
using zelkor::platform::Error;
using zelkor::platform::GetDeviceRegistry;
using zelkor::platform::GetHidDevice;
using zelkor::platform::PendingTransfer;
using zelkor::test::ContainerId;
using zelkor::test::HidCollection;

class UsbSimulatorTest : public zelkor::test::UsbSimTest {};

// Uses EXPECT because the ASSERT macros of gtest need a function returning void. A failed open is
// therefore reported here, but the calling test still goes on with the returned pointer.
std::unique_ptr<DeviceInterfaceSet> OpenSet(const Guid& interfaceClass) {
    std::unique_ptr<DeviceInterfaceSet> set;
    EXPECT_EQ(GetDeviceRegistry().OpenInterfaceSet(interfaceClass, set), Error::kNone);
    return set;
}

TEST_F(UsbSimulatorTest, UsbDeviceSetGivesPathsContainerAndInstanceIds) {
    sim::UsbDeviceSpec readable;
    readable.vendorId = 0x1234;
    readable.productId = 0x00AB;
    readable.serial = L"A1B2C3";
    readable.containerId = ContainerId(1);
    const sim::DeviceId first = sim::Attach(readable);

    // Becomes index 1 of the set. Its container id and instance id are made unreadable, which the
    // kNotFound checks below rely on.
    sim::UsbDeviceSpec unreadable;
    unreadable.containerIdReadable = false;
    unreadable.instanceIdReadable = false;
    sim::Attach(unreadable);

    auto set = OpenSet(zelkor::platform::kUsbDeviceInterfaceClass);
    sim::Attach(readable);  // not in the snapshot

    std::wstring path;
    ASSERT_EQ(set->GetInterfacePath(0, path), Error::kNone);
    EXPECT_EQ(path, sim::UsbDevicePath(first));
    // The path writes the ids as four lower-case hex digits with leading zeros, so 0x00AB appears
    // as 00ab. The instance id below uses upper case.
    EXPECT_NE(path.find(L"vid_1234&pid_00ab"), std::wstring::npos);

    Bytes property;
    ASSERT_EQ(set->ReadContainerId(0, property), Error::kNone);
    ASSERT_EQ(property.size(), 16u);
    const Guid expected = ContainerId(1);
    // The property is the raw 16 bytes of the Guid as it lies in memory, so it is compared
    // bytewise.
    EXPECT_EQ(std::memcmp(property.data(), &expected, 16), 0);

    std::wstring instanceId;
    ASSERT_EQ(set->ReadInstanceId(0, 127, instanceId), Error::kNone);
    EXPECT_EQ(instanceId, L"USB\\VID_1234&PID_00AB\\A1B2C3");
    // The instance id has 28 characters, which fits the limit of 127 above but not a limit of 10.
    EXPECT_EQ(set->ReadInstanceId(0, 10, instanceId), Error::kInsufficientBuffer);

    EXPECT_EQ(set->ReadContainerId(1, property), Error::kNotFound);
    EXPECT_EQ(set->ReadInstanceId(1, 127, instanceId), Error::kNotFound);

    // Three devices are attached by now, but the set was opened when there were two, so indexes 0
    // and 1 exist and 2 is the end.
    EXPECT_EQ(set->EnumDevice(2), Error::kNoMoreItems);
    EXPECT_EQ(set->EnumInterface(2), Error::kNoMoreItems);
    EXPECT_EQ(sim::OpenInterfaceSetCount(), 1u);
    EXPECT_EQ(set->Close(), Error::kNone);
    EXPECT_EQ(sim::OpenInterfaceSetCount(), 0u);
}

TEST_F(UsbSimulatorTest, InjectedFailuresSkipThenFailACountedNumberOfCalls) {
    sim::Attach(sim::UsbDeviceSpec{});
    auto set = OpenSet(zelkor::platform::kUsbDeviceInterfaceClass);
    // The arguments 2 and 1 mean two failures after one call that passes. The four calls below
    // therefore give success, failure, failure, success, and the call counter includes the failed
    // ones.
    sim::FailCall(sim::Call::kEnumDevice, Error::kFailed, 2, 1);
    EXPECT_EQ(set->EnumDevice(0), Error::kNone);
    EXPECT_EQ(set->EnumDevice(0), Error::kFailed);
    EXPECT_EQ(set->EnumDevice(0), Error::kFailed);
    EXPECT_EQ(set->EnumDevice(0), Error::kNone);
    EXPECT_EQ(sim::CallCount(sim::Call::kEnumDevice), 4);

    sim::FailCall(sim::Call::kOpenInterfaceSet, Error::kOutOfResources);
    std::unique_ptr<DeviceInterfaceSet> failed;
    EXPECT_EQ(GetDeviceRegistry().OpenInterfaceSet(zelkor::platform::kHidInterfaceClass, failed),
              Error::kOutOfResources);
    // A failed open leaves the output pointer empty.
    EXPECT_FALSE(failed);
}

TEST_F(UsbSimulatorTest, TransfersEndByDataCancelDestructionOrRemoval) {
    sim::UsbDeviceSpec device;
    device.hidInterfaces = {HidCollection(0xFFCC)};
    const sim::DeviceId id = sim::Attach(device);
    DeviceHandle handle = zelkor::platform::kInvalidHandle;
    ASSERT_EQ(GetHidDevice().Open(sim::HidPath(id, 0), handle), Error::kNone);

    std::uint8_t buffer[64] = {};
    std::size_t count = 0;
    std::unique_ptr<PendingTransfer> pending;
    ASSERT_EQ(GetHidDevice().StartRead(handle, buffer, sizeof(buffer), pending, count),
              Error::kIoPending);
    // Passing false polls. With no report queued it returns kIoPending and leaves the transfer
    // running, so the same object can still complete below.
    EXPECT_EQ(pending->Finish(false, count), Error::kIoPending);
    // The report is pushed before the wait, so one thread is enough and the five seconds are just
    // an upper limit.
    sim::PushHidInputReport(id, 0, Bytes{0x01, 0x02});
    EXPECT_EQ(pending->Wait(std::chrono::seconds(5)), zelkor::platform::WaitOutcome::kCompleted);
    EXPECT_EQ(pending->Finish(false, count), Error::kNone);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(buffer[1], 0x02);

    ASSERT_EQ(GetHidDevice().StartRead(handle, buffer, sizeof(buffer), pending, count),
              Error::kIoPending);
    pending->Cancel();
    EXPECT_EQ(pending->Finish(true, count), Error::kCancelled);

    ASSERT_EQ(GetHidDevice().StartRead(handle, buffer, sizeof(buffer), pending, count),
              Error::kIoPending);
    EXPECT_EQ(sim::PendingTransferCount(), 1u);
    pending.reset();
    EXPECT_EQ(sim::PendingTransferCount(), 0u) << "destroying a running transfer cancels it";

    ASSERT_EQ(GetHidDevice().StartRead(handle, buffer, sizeof(buffer), pending, count),
              Error::kIoPending);
    // Removal ends the running read and makes later calls on the handle fail with kDeviceGone. The
    // handle still counts as open until Close, which succeeds even though the device has gone.
    EXPECT_TRUE(sim::Remove(id));
    EXPECT_EQ(pending->Finish(true, count), Error::kDeviceGone);
    zelkor::platform::HidAttributes attributes;
    EXPECT_EQ(GetHidDevice().GetAttributes(handle, attributes), Error::kDeviceGone);
    EXPECT_EQ(GetHidDevice().Close(handle), Error::kNone);
    EXPECT_EQ(sim::OpenHandleCount(), 0u);
}

}  // namespace
