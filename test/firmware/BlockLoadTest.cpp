/*
 * Checks how the agent turns an image into erase, data and block-write requests, and how it
 * reports progress, retries, failures and cancels. The helpers at the top build the expected wire
 * bytes by hand, so whole request lists are compared byte for byte with what a simulated device
 * recorded. Most scenarios script that device's status replies or make it refuse one kind of
 * request, run a load, then read the result, the published events and the recorded requests. Loads
 * enter either through RecognizeImage, which also publishes events and cancels after a failure, or
 * directly through LoadBlocks.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware/FirmwareTestSupport.h"
#include "firmware/LoadAgent.h"
#include "network/Channel.h"
#include "protocol/FirmwarePackets.h"
#include "support/FirmwareLoadDevice.h"
#include "support/ScriptedFacade.h"
#include "support/UsbSimFixture.h"

namespace {

using zelkor::Bytes;
using zelkor::MakeSharedBytes;
using zelkor::SharedBytes;
using zelkor::device::firmware::LoadAgent;
using zelkor::test::EventLog;
using zelkor::test::FirmwareLoadDevice;
using zelkor::test::Image;
using zelkor::test::ScriptedFacade;
using zelkor::test::SleepLog;
using Request = FirmwareLoadDevice::Request;

// Lo and Hi split a number into the low-byte-first pair used in the requests: 1170 is 0x0492,
// which gives 0x92 and 0x04. Bits above the sixteenth are dropped.
std::uint8_t Lo(std::size_t v) {
    return static_cast<std::uint8_t>(v & 0xFF);
}
std::uint8_t Hi(std::size_t v) {
    return static_cast<std::uint8_t>((v >> 8) & 0xFF);
}

// An erase command is seven bytes: a leading 1, command byte 0, then the block number and a value,
// both low byte first. Erase(0x84, 3) gives {1, 0, 0, 0x84, 0, 3, 0}.
Bytes Erase(std::size_t block, std::size_t value) {
    return {1, 0, 0, Lo(block), Hi(block), Lo(value), Hi(value)};
}
// Same layout as the erase command, but command byte 1 and a value of zero.
Bytes BlockWrite(std::size_t block) {
    return {1, 1, 0, Lo(block), Hi(block), 0, 0};
}
// A data frame starts with 0 instead of 1, which tells it from a command. The index counts frames
// within the block, the length sits in the single byte 5, and the payload follows the seven header
// bytes. The caller must keep from + length inside the image.
Bytes Data(std::size_t index, const Bytes& image, std::size_t from, std::size_t length) {
    Bytes b(7 + length, 0);
    b[3] = Lo(index);
    b[4] = Hi(index);
    b[5] = static_cast<std::uint8_t>(length);
    std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(from), length, b.begin() + 7);
    return b;
}
// These two are eight bytes long, one more than the other commands; the comparisons are exact, so
// the length matters as well as the content.
const Bytes kCancel{1, 4, 0, 0, 0, 0, 0, 0};
const Bytes kCancelStatus{1, 5, 0, 0, 0, 0, 0, 0};

// Every request a block load of `image` sends, with the given erase requests in front of the
// blocks they precede.
std::vector<Bytes> ExpectedLoad(const Bytes& image, const std::vector<Bytes>& erases,
                                bool eraseEveryBlock) {
    std::vector<Bytes> requests;
    // Rounds up, so a partly filled last block counts: 65536 bytes make one block, 65537 make two.
    const std::size_t blocks = (image.size() + 65535) / 65536;
    for (std::size_t b = 0; b < blocks; ++b) {
        if (b == 0 || eraseEveryBlock) {
            // With an erase for every block, `erases` needs at least one entry per block;
            // otherwise just its first entry is used, before block 0.
            requests.push_back(erases[eraseEveryBlock ? b : 0]);
        }
        const std::size_t start = b * 65536;
        const std::size_t end = std::min(image.size(), start + 65536);
        // The frame index restarts at 0 in each block, and no frame crosses a block boundary: the
        // last one is cut to what is left of the block.
        for (std::size_t at = start, i = 0; at < end; at += 56, ++i) {
            requests.push_back(Data(i, image, at, std::min<std::size_t>(56, end - at)));
        }
        // Device block numbers start at 132, the same 0x84 that the erase requests carry, so image
        // block 2 is written as 0x86.
        requests.push_back(BlockWrite(132 + b));
    }
    return requests;
}

// Fixture that pairs a fresh simulated device with each test. Tests that loop over cases replace
// the device themselves, because its request record and scripted replies must not carry over.
class BlockLoadTest : public zelkor::test::UsbSimTest {
  protected:
    // An agent of the kind with the simulated device's channel.
    std::unique_ptr<LoadAgent> Agent(int kind) {
        auto agent = std::make_unique<LoadAgent>(kind, L"bar");
        auto channel = device_->OpenChannel();
        EXPECT_NE(channel, nullptr);
        agent->AddChannel("hid", channel);
        return agent;
    }

    void SetUp() override {
        // The simulator is set up before the device is created, and TearDown releases the device
        // first, so the device exists only while the simulator fixture is in place.
        UsbSimTest::SetUp();
        device_ = std::make_unique<FirmwareLoadDevice>();
    }
    void TearDown() override {
        device_.reset();
        UsbSimTest::TearDown();
    }

    // Keeps collecting for the whole test, so a test with several cases has to remember where its
    // own pauses begin.
    SleepLog sleeps_;
    std::unique_ptr<FirmwareLoadDevice> device_;
};

// Exact requests and progress of whole loads, by kind, size and erase form.
TEST_F(BlockLoadTest, RequestsAndProgressOfWholeLoads) {
    const std::size_t threeBlocks = 2 * 65536 + 100;
    struct Case {
        const char* what;
        int kind;
        std::size_t size;
        bool sizedErase;
        std::vector<Bytes> erases;
        bool eraseEveryBlock;
        std::vector<int> progress;
    };
    // Progress is the finished share of a ceiling that depends on the kind, rounded down: 99 for
    // kind 0, 40 for kind 1, 80 for kinds 2 and 5. After one of three blocks, kind 2 shows 80 * 1
    // / 3 = 26. The erase value is the block count, except for kind 0 without a sized erase, where
    // it is 0.
    const Case cases[] = {
        {"kind 0, three blocks", 0, threeBlocks, false, {Erase(0x84, 0)}, false, {33, 66, 99}},
        {"kind 0, sized erase", 0, threeBlocks, true, {Erase(0x84, 3)}, false, {33, 66, 99}},
        {"kind 0, 65537 bytes", 0, 65537, false, {Erase(0x84, 0)}, false, {49, 99}},
        {"kind 1 erases every block",
         1,
         threeBlocks,
         false,
         {Erase(0x84, 3), Erase(0x85, 3), Erase(0x86, 3)},
         true,
         {13, 26, 40}},
        {"kind 2", 2, threeBlocks, false, {Erase(0x84, 3)}, false, {26, 53, 80}},
        {"kind 5", 5, 65536, true, {Erase(0x84, 1)}, false, {80}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zelkor::platform::sim::Reset();
        device_ = std::make_unique<FirmwareLoadDevice>();
        auto agent = Agent(c.kind);
        EventLog log(*agent);
        const SharedBytes image = Image(c.kind, c.size);

        const auto result = agent->RecognizeImage(image, c.sizedErase);

        EXPECT_TRUE(result.success) << result.message;
        EXPECT_EQ(result.message, LoadAgent::ReadImageVersion(image));
        EXPECT_EQ(device_->Requests(), ExpectedLoad(*image, c.erases, c.eraseEveryBlock));
        EXPECT_EQ(log.Phases().front(), "starting");
        // The phase opens at 0, then one event per block.
        std::vector<int> progress{0};
        progress.insert(progress.end(), c.progress.begin(), c.progress.end());
        EXPECT_EQ(log.Progress("loading blocks"), progress);
        // The index ends one past the last block, which equals the rounded-up block count.
        EXPECT_EQ(agent->BlockIndex(), (c.size + 65535) / 65536);
    }
}

// The last frame of a block carries its own length; 65,537 bytes end in a one-byte frame.
TEST_F(BlockLoadTest, ShortLastFramesCarryTheirLength) {
    auto agent = Agent(0);
    const SharedBytes image = Image(0, 65537);
    ASSERT_TRUE(agent->RecognizeImage(image, false).success);
    const auto requests = device_->Requests();
    // Block 0: 1170 full frames and one of 16 bytes; block 1: one frame of 1 byte.
    EXPECT_EQ(requests[1171], Data(1170, *image, 1170 * 56, 16));
    EXPECT_EQ(requests[1171][5], 16);
    // Request 0 is the erase, 1 to 1171 are the frames of block 0 and 1172 is its block write, so
    // 1173 is the first frame of block 1.
    EXPECT_EQ(requests[1173], Data(0, *image, 65536, 1));
    // Spells the header out in raw bytes, so this check does not depend on the Data helper.
    EXPECT_EQ(Bytes(requests[1173].begin(), requests[1173].begin() + 7),
              (Bytes{0, 0, 0, 0, 0, 1, 0}));
}

// A failed erase of kinds 0 and 2 is cancelled and tried once more with the block count; kinds 1
// and 5 fail at once. A status that never confirms counts as failure.
TEST_F(BlockLoadTest, EraseFailuresAndRetry) {
    // Exactly two blocks, so an erase carrying the count (2) can be told from one carrying 0.
    const std::size_t size = 2 * 65536;
    struct Case {
        const char* what;
        int kind;
        std::uint8_t status;
        std::vector<Bytes> requests;
        std::string message;
    };
    // The number in each message matches the value field of the first erase request, not a block
    // position: 2 where the count was sent, 0 for kind 0.
    const Case cases[] = {
        {"kind 2 refused twice", 2, 0,
         {Erase(0x84, 2), kCancel, kCancelStatus, Erase(0x84, 2)}, "Failed to erase block 2. "},
        {"kind 0 never confirmed", 0, 5,
         {Erase(0x84, 0), kCancel, kCancelStatus, Erase(0x84, 2)}, "Failed to erase block 0. "},
        {"kind 1 at once", 1, 0, {Erase(0x84, 2)}, "Failed to erase block 2. "},
        {"kind 5 at once", 5, 0, {Erase(0x84, 2)}, "Failed to erase block 2. "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zelkor::platform::sim::Reset();
        device_ = std::make_unique<FirmwareLoadDevice>();
        // The single scripted status has to serve all six reads of an attempt, and those of the
        // retry too.
        device_->Script(Request::kErase, {c.status});
        auto agent = Agent(c.kind);
        const auto before = sleeps_.Sleeps().size();

        const auto result = agent->LoadBlocks(Image(c.kind, size), 0, false);

        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.message, c.message);
        // The device took every request and merely did not confirm, which does not count as a
        // channel failure.
        EXPECT_FALSE(result.channelFailure);
        EXPECT_EQ(device_->Requests(), c.requests);
        // A lone erase means one attempt; the four-request list holds two, with the cancel pair
        // between them.
        const auto attempts = c.requests.size() == 1 ? 1 : 2;
        // Six reads per erase attempt, 100 ms apart, and 100 ms between the attempts.
        const auto sleeps = sleeps_.Sleeps();
        const std::vector<long long> ours(sleeps.begin() + static_cast<std::ptrdiff_t>(before),
                                          sleeps.end());
        // Six reads have five gaps, so one attempt sleeps 5 times and two sleep 5 + 5 + 1 = 11
        // times.
        EXPECT_EQ(ours, std::vector<long long>(static_cast<std::size_t>(attempts * 5 +
                                                                        (attempts - 1)),
                                               100));
        // One attempt gives 6 status reads and two give 13; the extra read belongs to the cancel
        // between them.
        EXPECT_EQ(device_->StatusReads(), attempts * 6 + (attempts - 1));
    }
}

TEST_F(BlockLoadTest, UnconfirmedBlockWriteAndRefusalsEndTheLoad) {
    struct Case {
        const char* what;
        Request refuse;
        std::vector<std::uint8_t> blockWrite;
        std::string message;
        bool channelFailure;
    };
    // Rows that refuse kCancel leave erase, data and block write accepted, so their outcome
    // depends on the scripted statuses alone. Status 2 confirms a block write and 7 keeps the
    // agent polling. Rows that refuse another request script a 2, which leaves the refusal as the
    // only cause of failure, and only those expect channelFailure.
    const Case cases[] = {
        {"block write never confirmed", Request::kCancel, {0}, "Failed to write block 0. ",
         false},
        {"busy block write", Request::kCancel, {7, 7, 7, 7, 7, 7}, "Failed to write block 0. ",
         false},
        {"busy, then done", Request::kCancel, {7, 7, 2}, "", false},
        {"data refused", Request::kData, {2},
         "The data channel rejected packet write on block 0 at packet 0.", true},
        {"erase refused", Request::kErase, {2},
         "Failed to erase block 0. Failed to write erase block packet to channel.", true},
        {"block write refused", Request::kBlockWrite, {2},
         "Failed to write block 0. Failed to write erase block packet to the channel.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zelkor::platform::sim::Reset();
        device_ = std::make_unique<FirmwareLoadDevice>();
        device_->Script(Request::kBlockWrite, c.blockWrite);
        device_->Refuse(c.refuse);
        auto agent = Agent(0);
        const auto result = agent->LoadBlocks(Image(0, 300), 0, false);
        // An empty message in the table stands for a load that succeeds.
        EXPECT_EQ(result.success, c.message.empty());
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(result.channelFailure, c.channelFailure);
    }
}

TEST_F(BlockLoadTest, CancelBeforeTheFirstBlockSendsNothing) {
    auto agent = Agent(0);
    EXPECT_FALSE(agent->RequestCancel());  // not loading: dropped
    EXPECT_FALSE(agent->IsCancelRequested());
    // After this call the agent counts as loading, despite the method's name, so the next cancel
    // request is accepted and stays pending until LoadBlocks starts.
    agent->SetIdle();
    EXPECT_TRUE(agent->IsLoading());
    EXPECT_TRUE(agent->RequestCancel());

    const auto result = agent->LoadBlocks(Image(0, 1000), 0, false);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Firmware update canceled by external actor.");
    EXPECT_FALSE(result.channelFailure);
    // The pending cancel is honoured before the first erase, so the device's flash is left
    // untouched.
    EXPECT_TRUE(device_->Requests().empty());
}

// A load whose channel fails reports it without cancelling; one refused otherwise is cancelled.
TEST_F(BlockLoadTest, FailedLoadIsPublishedAndCancelledUnlessTheChannelFailed) {
    for (const bool channelFails : {true, false}) {
        SCOPED_TRACE(channelFails);
        zelkor::platform::sim::Reset();
        device_ = std::make_unique<FirmwareLoadDevice>();
        if (channelFails) {
            device_->Refuse(Request::kData);
        } else {
            // A block write that is accepted but never confirmed fails the load while the channel
            // still works, so a cancel can be sent.
            device_->Script(Request::kBlockWrite, {0});
        }
        auto agent = Agent(2);
        EventLog log(*agent);
        const auto result = agent->RecognizeImage(Image(2, 500), false);
        EXPECT_FALSE(result.success);
        const auto events = log.Events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().phase, "failure");
        EXPECT_EQ(events.back().message, result.message);
        EXPECT_EQ(events.back().channelFailure, channelFails ? 1 : 0);
        const auto requests = device_->Requests();
        // Looks for the cancel pair at the very end, since an erase retry sends the same pair with
        // another erase after it. The size check keeps the subtraction from wrapping on a short
        // list.
        const bool cancelled = requests.size() >= 2 && requests[requests.size() - 2] == kCancel &&
                               requests.back() == kCancelStatus;
        EXPECT_EQ(cancelled, !channelFails);
    }
}

// While the device is lost nothing is published; the next block ends the load and a lost device
// gets no failure event and no cancel.
TEST_F(BlockLoadTest, NoProgressWhileTheDeviceIsLost) {
    LoadAgent agent(0, L"bar");
    auto channel = std::make_shared<ScriptedFacade>(zelkor::network::transport::kChannelHid,
                                                    "fw-load");
    channel->SetResponder([](const zelkor::protocol::Packet& request) {
        const Bytes& b = *request.WireBytes();
        // Answers 1 to an erase and 2 to a block write, the statuses that confirm them. Data
        // frames also have 0 in byte 1 and would get 1.
        const std::uint8_t status = b[1] == 0 ? 1 : b[1] == 1 ? 2 : 0;
        return ScriptedFacade::ReplyFromBytes("fw-load", Bytes{status});
    });
    // The hook runs as the packet is written, so the loss falls inside block 0, after its data and
    // before its write is confirmed.
    channel->SetWriteHook([&agent](const zelkor::protocol::Packet& packet) {
        const Bytes& b = *packet.WireBytes();
        if (b[0] == 1 && b[1] == 1) {
            agent.SetDeviceLost(true);  // the connection vanishes during the first block
        }
        return true;
    });
    agent.AddChannel("hid", channel);
    EventLog log(agent);

    // Three blocks leave a next block at which the loss can be noticed.
    const auto result = agent.RecognizeImage(Image(0, 3 * 65536), false);

    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Device disconnected during update.");
    EXPECT_EQ(log.Phases(), (std::vector<std::string>{"starting", "loading blocks"}));
    // Block 0 still completes and moves the index to 1, although no progress event is published
    // for it.
    EXPECT_EQ(agent.BlockIndex(), 1u);
    for (const auto& written : channel->Writes()) {
        EXPECT_NE(written.bytes[1], 4) << "no cancel";
    }
    // Each lock must be matched by an unlock even when the load ends early, or the channel would
    // stay locked.
    EXPECT_EQ(channel->LockCount(), channel->UnlockCount());
}

TEST_F(BlockLoadTest, KindsWithoutABlockPathThrowTheGenericFailure) {
    for (const int kind : {4, 6, 7, 8}) {
        auto agent = Agent(kind);
        EventLog log(*agent);
        // The failure is thrown as a plain int, not as an exception class, so a handler for
        // std::exception would miss it.
        EXPECT_THROW(agent->LoadBlocks(Image(kind, 1000), 0, false), int);
        EXPECT_THROW(agent->BlockSize(), int);
        EXPECT_TRUE(log.Events().empty());
    }
    // All four kinds share one device, so this single check after the loop covers every one of
    // them.
    EXPECT_TRUE(device_->Requests().empty());
}

}  // namespace
