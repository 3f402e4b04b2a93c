// The status block as a sequence of blocks: which events each change gives, in which order, and
// the side effects of the reset bits.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "DeviceTestSupport.h"
#include "support/Threads.h"

namespace zelkor::test {
namespace {

using Log = RecordingServices::Log;

// Feeds hand-made status blocks to a device and checks what it makes of them: the events raised,
// the transfer flag, the waking of waiters and the suspension of polling. Each block starts zeroed
// with byte 0 set to 1, and the given index and value pairs are written over that. Since events
// come from the difference between consecutive blocks, a test must deliver a first block before a
// change can show.
Device::StatusBlock Block(std::initializer_list<std::pair<int, std::uint8_t>> bytes) {
    Device::StatusBlock block{};
    block[0] = 0x01;  // never an all-zero block
    for (const auto& [index, value] : bytes) {
        block[static_cast<std::size_t>(index)] = value;
    }
    return block;
}

TEST(StatusBlock, SequencesOfBlocksGiveTheirEvents) {
    timing::ScopedScale fast(0.01);
    TempDir dir;
    struct Case {
        const char* name;
        std::vector<Device::StatusBlock> blocks;
        std::vector<std::string> events;
    };
    // Only newly set bits give events. Byte 10 going from 0x01 to 0x03 reports just the added bit,
    // and 0x3F in byte 15 gives six events while clearing it gives none. 0x12 in byte 8 is 0x02
    // for the transfer plus 0x10 for the soft reset.
    const Case cases[] = {
        {"first block is silent", {Block({{8, 0x12}, {15, 0x3F}})}, {}},
        {"same block again", {Block({{12, 0x01}}), Block({{12, 0x01}})}, {}},
        {"transfer then soft reset",
         {Block({}), Block({{8, 0x12}})},
         {"status TransferInProgress 0", "connection 2 ", "status SoftResetInProgress 0"}},
        {"errors only when set",
         {Block({}), Block({{15, 0x3F}}), Block({})},
         {"status HighTemperatureErrorChip0 0", "status HighTemperatureErrorChip1 0",
          "status MicrophoneError 0", "status TemperatureWarningRpi 0",
          "status TemperatureWarningChip0 0", "status TemperatureWarningChip1 0"}},
        {"bar and usb bits",
         {Block({{10, 0x01}}), Block({{10, 0x03}, {11, 0x01}})},
         {"status Bar1Connected 0", "status USBConnected 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = StoppedWhenReleased(MakeDevice(std::make_shared<Log>()));
        device->AddConnection(MockFile(dir, "kbr7.json", Document("kbr7")).Connect());
        device->Initialize(1);
        device->StopStatusPolling();  // the blocks come from the test only
        // Attached after Initialize, so events raised by the connection and initialisation stay
        // out of the comparison.
        EventLog events(*device);
        for (const auto& block : c.blocks) {
            device->OnDeviceStatus(block);
        }
        EXPECT_EQ(events.Lines(), c.events);
        EXPECT_EQ(device->GetStatusBlock(), c.blocks.back());
    }
}

TEST(StatusBlock, TransferFlagFollowsTheBlockAndWakesWaiters) {
    auto device = MakeDevice(std::make_shared<Log>());
    device->OnDeviceStatus(Block({{8, 0x02}}));
    EXPECT_TRUE(device->IsTransferInProgress());
    // A poll thread that keeps delivering blocks until the waiter has seen one.
    std::atomic<bool> seen{false};
    // The block is sent repeatedly because a single one could be handled before the main thread
    // starts to wait, and would then wake nobody.
    std::thread poller([&] {
        while (!seen.load()) {
            device->OnDeviceStatus(Block({}));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_TRUE(device->WaitForNextStatusBlock(std::chrono::seconds(20)));
    // Set whether or not the wait succeeded, so the poller always ends and the join returns.
    seen.store(true);
    poller.join();
    EXPECT_FALSE(device->IsTransferInProgress());
    EXPECT_FALSE(device->IsStatusPollingSuspended());
}

TEST(StatusBlock, ResetBitsSuspendPolling) {
    for (const std::uint8_t bits : {0x10, 0x20, 0x80}) {
        // A fresh device for each bit, as polling suspended by one would hide that the next has no
        // effect.
        auto device = StoppedWhenReleased(MakeDevice(std::make_shared<Log>()));
        device->OnDeviceStatus(Block({}));
        device->OnDeviceStatus(Block({{8, bits}}));
        EXPECT_TRUE(device->IsStatusPollingSuspended()) << static_cast<int>(bits);
    }
}

}  // namespace
}  // namespace zelkor::test
