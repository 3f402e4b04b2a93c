/*
 * Runs bulk USB channels against a simulated USB platform and checks which pipe pair the search
 * settles on, what reads and writes answer, and which functions make it into a container's list. A
 * test describes a device, attaches it, fetches channels with GetBulkChannelList and then compares
 * the channel's answers with the simulator's own record of calls, open handles and pending
 * transfers. The simulator's state outlives a single channel, so tests that go through several
 * devices call sim::Reset in between. Failures have to be armed with sim::FailCall before the call
 * they are meant to hit, which for the pipe search means before OpenOne.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "Utilities/Time.h"
#include "network/BulkChannel.h"
#include "support/UsbSimFixture.h"

namespace {

namespace sim = zelkor::platform::sim;
using zelkor::Bytes;
using zelkor::MakeSharedBytes;
using zelkor::network::transport::BulkChannel;
using zelkor::network::transport::ChannelList;
using zelkor::network::transport::GetBulkChannelList;
using zelkor::platform::Error;
using zelkor::platform::UsbPipeType;
using zelkor::test::BulkFunction;
using zelkor::test::ContainerId;
using zelkor::utilities::timing::ScopedScale;
using Clock = std::chrono::steady_clock;

constexpr auto kBulk = UsbPipeType::kBulk;
constexpr auto kInterrupt = UsbPipeType::kInterrupt;

class BulkChannelTest : public zelkor::test::UsbSimTest {
  protected:
    // Attaches a device of container 1 with one function and answers its one channel.
    std::shared_ptr<BulkChannel> OpenOne(sim::WinUsbFunctionSpec function) {
        sim::UsbDeviceSpec device;
        device.containerId = ContainerId(1);
        device.winUsbFunctions = {std::move(function)};
        // Attach first, since the list is built from the devices present at the time of the call.
        id_ = sim::Attach(device);
        ChannelList channels = GetBulkChannelList(ContainerId(1));
        // A fatal ASSERT cannot be used in a function that returns a value, so a wrong count is
        // only recorded here and the caller stops on the null pointer with ASSERT_TRUE(channel).
        EXPECT_EQ(channels.size(), 1u);
        return channels.empty() ? nullptr : std::dynamic_pointer_cast<BulkChannel>(channels[0]);
    }

    // Set by OpenOne; tests need it to push data, set responders, read the write log or remove the
    // device.
    sim::DeviceId id_ = 0;
};

// One layout of a function and the result expected from the search. The rows are filled by
// position, so the order of the fields matters; without a pair, all the numbers after found are
// expected to be 0.
struct PipeCase {
    const char* name;
    // Each entry is an interface number with its alternate settings, and each setting is a number
    // with its pipes as type, address and packet size. Bit 0x80 of an address marks the IN
    // direction: 0x81 is IN pipe 1, 0x02 is OUT pipe 2.
    std::vector<sim::UsbInterfaceSpec> interfaces;
    bool found;
    std::uint8_t interfaceNumber;
    std::uint8_t alternateSetting;
    std::uint8_t inPipe;
    std::uint16_t inSize;
    std::uint8_t outPipe;
    std::uint16_t outSize;
};

TEST_F(BulkChannelTest, PipeSearchFindsTheFirstSettingWithABulkPair) {
    // Both directions have to come from the same setting of the same interface. In the last row
    // the IN pipe 0x81 is on interface 0 and the OUT pipe 0x02 on interface 1, so nothing is
    // found. In the replacement row 0x85 comes after 0x81 in one setting, so the result is 0x85
    // with 512 bytes, while the OUT pipe stays 0x02 with 64.
    const PipeCase cases[] = {
        {"interface 0, setting 0",
         {{0, {{0, {{kBulk, 0x81, 512}, {kBulk, 0x02, 512}}}}}},
         true,
         0,
         0,
         0x81,
         512,
         0x02,
         512},
        {"only in setting 1",
         {{0, {{0, {}}, {1, {{kBulk, 0x82, 64}, {kBulk, 0x01, 64}}}}}},
         true,
         0,
         1,
         0x82,
         64,
         0x01,
         64},
        {"interrupt pipe ignored, IN-only setting passed over",
         {{0,
           {{0, {{kBulk, 0x81, 512}, {kInterrupt, 0x03, 64}}},
            {1, {{kInterrupt, 0x83, 64}, {kBulk, 0x84, 256}, {kBulk, 0x04, 128}}}}}},
         true,
         0,
         1,
         0x84,
         256,
         0x04,
         128},
        {"later pipe of one direction replaces the earlier",
         {{0, {{0, {{kBulk, 0x81, 64}, {kBulk, 0x02, 64}, {kBulk, 0x85, 512}}}}}},
         true,
         0,
         0,
         0x85,
         512,
         0x02,
         64},
        {"pair on an associated interface",
         {{0, {{0, {{kInterrupt, 0x81, 64}}}}},
          {1, {{0, {{kBulk, 0x83, 512}}}}},
          {2, {{0, {}}, {1, {{kBulk, 0x86, 1024}, {kBulk, 0x06, 1024}}}}}},
         true,
         2,
         1,
         0x86,
         1024,
         0x06,
         1024},
        {"no pair anywhere",
         {{0, {{0, {{kBulk, 0x81, 512}}}}}, {1, {{0, {{kBulk, 0x02, 512}}}}}},
         false,
         0,
         0,
         0,
         0,
         0,
         0},
    };
    for (const PipeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row attaches to container 1, so a device left from the row before would give
        // OpenOne a second channel.
        sim::Reset();
        sim::WinUsbFunctionSpec function;
        function.interfaces = c.interfaces;
        auto channel = OpenOne(function);
        ASSERT_TRUE(channel);
        EXPECT_EQ(channel->GetChannelType(), 6);
        EXPECT_EQ(channel->PipesFound(), c.found);
        EXPECT_EQ(channel->InterfaceNumber(), c.interfaceNumber);
        EXPECT_EQ(channel->AlternateSetting(), c.alternateSetting);
        EXPECT_EQ(channel->InPipeId(), c.inPipe);
        EXPECT_EQ(channel->MaxReadSize(), c.inSize);
        EXPECT_EQ(channel->OutPipeId(), c.outPipe);
        EXPECT_EQ(channel->MaxWriteSize(), c.outSize);
        if (c.found) {
            // The recorded pipes are used as they are, without selecting the setting.
            sim::SetPipeResponder(id_, 0, [](std::uint8_t, const Bytes& data) {
                return sim::Reply::Answer({Bytes(data.rbegin(), data.rend())});
            });
            // The responder sends the bytes back reversed, so 3, 2, 1 can only come from a write
            // that reached the device and a read of its reply, not from an echo of the buffer.
            ASSERT_TRUE(channel->Write(MakeSharedBytes(Bytes{1, 2, 3})));
            EXPECT_EQ(*channel->Read(0), (Bytes{3, 2, 1}));
        } else {
            // A channel without pipes still exists and can be called: writes are refused and a
            // read gives the same single 0xFF as a time-out.
            EXPECT_FALSE(channel->Write(MakeSharedBytes(Bytes{1})));
            EXPECT_EQ(*channel->Read(0), Bytes{0xFF});
        }
        // OpenOne's list is already gone, so this drops the last reference and the handles are
        // released before they are counted.
        channel.reset();
        EXPECT_EQ(sim::OpenHandleCount(), 0u) << "every interface handle and the file are freed";
    }
}

TEST_F(BulkChannelTest, PipeSearchSurvivesFailingQueries) {
    sim::WinUsbFunctionSpec function;
    function.interfaces = {{0,
                            {{0, {{kBulk, 0x81, 512}, {kBulk, 0x02, 512}}},
                             {1, {{kBulk, 0x82, 64}, {kBulk, 0x03, 64}}}}}};

    // Setting 0 cannot be queried: the search goes on with setting 1.
    sim::FailCall(sim::Call::kUsbQueryInterfaceSettings, Error::kFailed, 1);
    auto channel = OpenOne(function);
    ASSERT_TRUE(channel);
    EXPECT_TRUE(channel->PipesFound());
    // Setting 0 also holds a complete pair, so getting 1 shows that the failed setting was passed
    // over and not retried.
    EXPECT_EQ(channel->AlternateSetting(), 1);

    // No setting can ever be queried: the walk stops after the 256 setting numbers.
    sim::Reset();
    // Without a count the failure stays armed for every later call, unlike the single failure
    // above.
    sim::FailCall(sim::Call::kUsbQueryInterfaceSettings, Error::kFailed);
    channel = OpenOne(function);
    ASSERT_TRUE(channel);
    EXPECT_FALSE(channel->PipesFound());
    // Setting numbers fit in one byte, 0 to 255, which makes 256 queries for the one interface.
    // The exact count relies on Reset having cleared the two queries of the first part.
    EXPECT_EQ(sim::CallCount(sim::Call::kUsbQueryInterfaceSettings), 256);

    // The configuration descriptor cannot be read: no pipes, still a channel.
    sim::Reset();
    // The arguments after the error are how many calls fail and how many pass first: the first
    // descriptor read succeeds and the second one fails.
    sim::FailCall(sim::Call::kUsbGetDescriptor, Error::kFailed, 1, 1);
    channel = OpenOne(function);
    ASSERT_TRUE(channel);
    EXPECT_FALSE(channel->PipesFound());
    EXPECT_EQ(channel->MaxReadSize(), 0u);
    EXPECT_EQ(channel->MaxWriteSize(), 0u);
}

TEST_F(BulkChannelTest, ReadsTheDeviceDescriptor) {
    sim::WinUsbFunctionSpec function = BulkFunction();
    auto channel = OpenOne(function);
    ASSERT_TRUE(channel);
    // A USB device descriptor starts with its own length, which is 18 bytes.
    EXPECT_EQ(channel->DeviceDescriptor()[0], 18);
    EXPECT_EQ(channel->DescriptorProductId(), 0x0001);
    // The name is the decimal value of the first interface's handle.
    ASSERT_FALSE(channel->Name().empty());
    // The handle's value is not predictable, so the check is just that the name consists of
    // digits.
    EXPECT_EQ(channel->Name().find_first_not_of(L"0123456789"), std::wstring::npos);
}

TEST_F(BulkChannelTest, ReadReturnsWhatCameOrOneByteFFAfterTheTimeOut) {
    auto channel = OpenOne(BulkFunction());
    ASSERT_TRUE(channel);

    const Bytes thirteen{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    sim::PushPipeData(id_, 0, 0x81, thirteen);
    // The answer is as long as the data that came, not padded to the packet size, and the argument
    // 0x42 shows up neither here nor in the time-out answer.
    EXPECT_EQ(*channel->Read(0x42), thirteen);

    ScopedScale fast(0.05);  // 1000 ms becomes 50 ms
    const auto start = Clock::now();
    EXPECT_EQ(*channel->Read(0x42), Bytes{0xFF});
    const auto elapsed = Clock::now() - start;
    // The limit is a little under the nominal 50 ms to allow for timer granularity; the upper
    // limit is wide so that a busy machine does not fail the test.
    EXPECT_GE(elapsed, std::chrono::milliseconds(45));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    // The one abort belongs to the read that timed out. Nothing may stay pending, because the
    // transfer would outlast the call that started it.
    EXPECT_EQ(sim::CallCount(sim::Call::kUsbAbortPipe), 1);
    EXPECT_EQ(sim::PendingTransferCount(), 0u);

    // A read the platform refuses, and a device that goes away during the read.
    sim::FailCall(sim::Call::kUsbStartReadPipe, Error::kFailed, 1);
    EXPECT_EQ(*channel->Read(0), Bytes{0xFF});
    sim::Remove(id_);
    // Refusal, removal and time-out all give one 0xFF byte, so a caller cannot tell them apart by
    // the answer.
    EXPECT_EQ(*channel->Read(0), Bytes{0xFF});
}

TEST_F(BulkChannelTest, WriteTakesOnePacketOfAtMostTheMaximumSize) {
    auto channel = OpenOne(BulkFunction(64));
    ASSERT_TRUE(channel);

    EXPECT_TRUE(channel->Write(MakeSharedBytes(Bytes(64, 0x11))));
    // One byte over the limit refuses the whole write; it is neither cut to 64 bytes nor split
    // into 64 and 1.
    EXPECT_FALSE(channel->Write(MakeSharedBytes(Bytes(65, 0x22))));
    EXPECT_FALSE(channel->Write(MakeSharedBytes(Bytes{})));
    EXPECT_FALSE(channel->Write(nullptr));
    const auto written = sim::PipeWrites(id_, 0, 0x02);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], Bytes(64, 0x11));

    ScopedScale fast(0.05);
    sim::SetPipeResponder(id_, 0, [](std::uint8_t, const Bytes&) { return sim::Reply::Fail(); });
    EXPECT_FALSE(channel->Write(MakeSharedBytes(Bytes{1})));
    sim::SetPipeResponder(id_, 0, [](std::uint8_t, const Bytes&) { return sim::Reply::Hang(); });
    EXPECT_FALSE(channel->Write(MakeSharedBytes(Bytes{1})));
    // A transfer the device fails is complete by itself; just the hanging one has to be aborted
    // after its time-out, hence 1 and not 2.
    EXPECT_EQ(sim::CallCount(sim::Call::kUsbAbortPipe), 1);
    EXPECT_EQ(sim::PendingTransferCount(), 0u);

    // The wait itself fails while the device stalls: the transfer is given up, not waited for.
    sim::FailCall(sim::Call::kTransferWait, Error::kFailed);
    EXPECT_FALSE(channel->Write(MakeSharedBytes(Bytes{1})));
    EXPECT_EQ(*channel->Read(0), Bytes{0xFF});
    EXPECT_EQ(sim::PendingTransferCount(), 0u);
}

TEST_F(BulkChannelTest, ListSelectsByContainerAndSkipsWhatCannotBeOpened) {
    sim::UsbDeviceSpec other;
    other.containerId = ContainerId(2);
    other.winUsbFunctions = {BulkFunction()};
    sim::Attach(other);

    sim::UsbDeviceSpec unreadable;
    unreadable.containerId = ContainerId(1);
    // A function whose container cannot be read is left out here, whereas GetHidChannelList keeps
    // such a collection.
    unreadable.containerIdReadable = false;
    unreadable.winUsbFunctions = {BulkFunction()};
    sim::Attach(unreadable);

    sim::UsbDeviceSpec wanted;
    wanted.containerId = ContainerId(1);
    wanted.winUsbFunctions = {BulkFunction(64), BulkFunction(128), BulkFunction(256),
                              BulkFunction(512)};
    // Function 1 fails when its file is opened and function 2 one step later, when a file is
    // already open and has to be closed again. Function 3 opens normally and stays in the list
    // although it has no pair, so two of the four remain.
    wanted.winUsbFunctions[1].openError = Error::kAccessDenied;
    wanted.winUsbFunctions[2].initializeError = Error::kFailed;
    wanted.winUsbFunctions[3].interfaces = {{0, {{0, {{kBulk, 0x81, 512}}}}}};  // no pair
    sim::Attach(wanted);

    ChannelList channels = GetBulkChannelList(ContainerId(1));
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0]->MaxWriteSize(), 64u);
    EXPECT_FALSE(std::static_pointer_cast<BulkChannel>(channels[1])->PipesFound());
    EXPECT_EQ(sim::OpenHandleCount(), 4u) << "two channels, each a file and one interface";
    EXPECT_EQ(sim::OpenInterfaceSetCount(), 0u);

    channels.clear();
    EXPECT_EQ(sim::OpenHandleCount(), 0u);
    sim::FailCall(sim::Call::kOpenInterfaceSet, Error::kFailed);
    // The wanted device is still attached, so the empty list comes from the failing interface set
    // alone.
    EXPECT_TRUE(GetBulkChannelList(ContainerId(1)).empty());
}

}  // namespace
