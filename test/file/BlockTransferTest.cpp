// The PJP block transfer: the block-transfer commands' packets and exchanges, and the file
// agent's state machine against a simulated block-transfer device.

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/Time.h"
#include "Utilities/UDPSocket.h"
#include "command/CommandRegistry.h"
#include "file/BlockTransferCommands.h"
#include "file/TransferAgent.h"
#include "firmware/Firmware.h"
#include "network/Channel.h"
#include "network/UdpDevice.h"
#include "protocol/PjpPacket.h"
#include "protocol/SpiUdpChannelFacades.h"
#include "support/BlockTransferDevice.h"
#include "support/ScriptedFacade.h"
#include "support/UdpPeer.h"
#include "support/UsbSimFixture.h"

namespace block_transfer_test {
namespace {

using zelkor::Bytes;
using zelkor::device::command::CommandRegistry;
using zelkor::device::command::Response;
using zelkor::device::file::TransferAgent;
using zelkor::device::firmware::MakeFirmware;
using zelkor::protocol::pjp::_PjpFileTransferContext;
using zelkor::test::BlockTransferDevice;
using zelkor::test::ScriptedFacade;
using Action = BlockTransferDevice::Action;
namespace pjp = zelkor::protocol::pjp;
namespace timing = zelkor::utilities::timing;

// Opcodes as the simulated device reports them in its parsed requests; the tests count and order
// packets by them.
constexpr std::uint8_t kXfer = 0;
constexpr std::uint8_t kInit = 1;
constexpr std::uint8_t kExec = 2;
constexpr std::uint8_t kAbort = 3;
// One MiB equals the block size of the transfers here. It holds four windows of 256 KiB, and each
// window takes 256 frames of 1024 bytes.
constexpr std::size_t kMiB = 1 << 20;

// The i / 251 term breaks the 256-byte period that i * 13 alone would have: byte 0 is 0, byte 256
// is 1 and byte 1024 is 4. Frames of 1024 bytes therefore differ, and a swapped or repeated one is
// seen when the received bytes are compared.
std::shared_ptr<std::vector<std::uint8_t>> Buffer(std::size_t n) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(n);
    for (std::size_t i = 0; i < n; ++i) {
        (*bytes)[i] = static_cast<std::uint8_t>(i * 13 + i / 251);
    }
    return bytes;
}

// Built on the first call and then shared by the tests, which only create commands from it.
const CommandRegistry& Registry() {
    static const CommandRegistry registry = [] {
        CommandRegistry r;
        zelkor::device::command::BuildCommandRegistry(r);
        return r;
    }();
    return registry;
}

// The block-transfer section of written bytes: block header to the end.
Bytes BlockSection(const Bytes& wire) {
    auto packet = pjp::Packet::FromBytes(zelkor::MakeSharedBytes(wire));
    // The parsed packet tells where the block header begins, so the expected bytes in the tests
    // need not cover the outer framing.
    const std::size_t from = packet->BlockHeader().Offset();
    return Bytes(wire.begin() + static_cast<std::ptrdiff_t>(from), wire.end());
}

// ------------------------------------------------------------------------------------------------
// Commands

class BlockCommandTest : public ::testing::Test {
  protected:
    // The values are chosen to be recognisable on the wire. Header fields go out high byte first,
    // so transfer number 7 appears as 00 07, while the total size in the payload goes low byte
    // first: 5000000 is 0x4C4B40 and appears as 40 4B 4C 00.
    BlockCommandTest() {
        context_->fileId = 0x0500;
        context_->flags = 0x16;
        context_->transferClass = 0x0010;
        context_->kind = 3;
        context_->transferNumber = 7;
        context_->initWord = 0x8000;
        context_->windowSize = 0x40000;
        context_->blockSize = 0x100000;
        context_->totalSize = 5000000;
        context_->newBlock = true;
    }

    // The order is firmware, facade, header byte, sequence byte, context, then the command's own
    // integers. A std::any gives its value back only as the exact type stored, which is why the
    // facade is converted to its base pointer and the bytes are spelled as std::uint8_t.
    std::vector<std::any> Arguments(std::vector<int> values, std::uint8_t header = 0) {
        std::vector<std::any> arguments{MakeFirmware(5, {1, 0, 0}, 0),
                                        std::shared_ptr<zelkor::protocol::channel::Facade>(facade_),
                                        header, std::uint8_t{9}, context_};
        for (int v : values) {
            arguments.emplace_back(v);
        }
        return arguments;
    }

    // Runs a command; the one response it gave and the block section of its one packet.
    std::shared_ptr<Response> Run(const std::string& name, std::vector<int> values) {
        std::vector<std::shared_ptr<Response>> answers;
        // The callback fills a local list, so the answer must arrive within Execute; the check
        // below expects exactly one.
        auto command = Registry().Create(name, Arguments(std::move(values)),
                                         [&](std::shared_ptr<Response> r) { answers.push_back(r); });
        command->Execute();
        EXPECT_EQ(answers.size(), 1u);
        return answers.empty() ? nullptr : answers.front();
    }
    Bytes Sent(std::size_t index = 0) { return BlockSection(facade_->Writes().at(index).bytes); }

    // 1472 is the largest write the facade reports, well above what a 1024-byte frame needs.
    std::shared_ptr<ScriptedFacade> facade_ =
        std::make_shared<ScriptedFacade>(0, "pjp", 1472);
    BlockTransferDevice device_;
    // Shared with the commands, which read their fields from it and advance its block and window
    // indexes. A test that runs several commands sees those changes add up.
    std::shared_ptr<_PjpFileTransferContext> context_ = std::make_shared<_PjpFileTransferContext>();
};

TEST_F(BlockCommandTest, PacketsOfEachKindAreByteExact) {
    device_.Attach(*facade_);
    context_->data = Buffer(1000);
    // The frame command takes its data from this offset, so its three bytes are data[700] to
    // data[702].
    context_->bytesSent = 700;

    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string name;
        std::vector<int> values;
        Bytes section;
    };
    // The order matters, as the cases share one context. The new-block init moves the block index
    // from 0 to 1 and sends it as the payload 01 00; the next-window init then carries window
    // index 1 in its header. The third byte of each section is the payload length, such as 4 for
    // the large init and 3 for the frame.
    const std::vector<Case> cases{
        {"large init", [] {}, "bt_init", {1},
         {0x6A, 0xFB, 0x04, 0xAD, 0x2E, 0x00, 0x07, 0x80, 0x00, 0x00, 0x16, 0x05, 0x00, 0x00, 0x10,
          0x00, 0x00, 0x00, 0x10, 0x00, 0x8E, 0x40, 0x4B, 0x4C, 0x00}},
        {"new-block init", [this] { context_->newBlock = true; }, "bt_init", {0},
         {0x6A, 0xCB, 0x02, 0xAD, 0x2E, 0x00, 0x07, 0x80, 0x00, 0x00, 0x10, 0x00, 0x84, 0x01, 0x00}},
        {"next-window init", [this] { context_->newBlock = false; }, "bt_init", {0},
         {0x6A, 0x87, 0x00, 0xAD, 0x2E, 0x00, 0x07, 0x00, 0x01, 0x00, 0x84}},
        {"frame", [] {}, "bt_xfer", {3, 1024},
         {0x68, 0x83, 0x03, 0xAD, 0x2E, 0x00, 0x07, 0x7F, 0x05, (*context_->data)[700],
          (*context_->data)[701], (*context_->data)[702]}},
        {"exec", [] {}, "bt_exec", {0}, {0x6C, 0x83, 0x00, 0xAD, 0x2E, 0x00, 0x07, 0x00, 0x84}},
        {"large exec", [] {}, "bt_exec", {1}, {0x6C, 0x83, 0x00, 0xAD, 0x2E, 0x00, 0x07, 0x00, 0x94}},
        {"abort", [] {}, "bt_abort", {}, {0x66, 0xC1, 0x00, 0xAD, 0x2E, 0x00, 0x10, 0x00, 0x04}},
    };
    std::size_t index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        auto response = Run(c.name, c.values);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->code, 200);
        const Bytes wire = facade_->Writes().at(index).bytes;
        // The third byte is the sequence number 9 passed in by Arguments.
        EXPECT_EQ((Bytes{wire.begin(), wire.begin() + 5}), (Bytes{0xCC, 0x00, 0x09, 0x00, 0x02}));
        EXPECT_EQ(Sent(index), c.section);
        ++index;
    }
    // The inits moved the block index to 1 and the window index to 1.
    EXPECT_EQ(context_->blockIndex, 1);
    EXPECT_EQ(context_->windowIndex, 1);
    // The abort reads no reply; the other six read one each.
    EXPECT_EQ(facade_->ReadCount(), 6u);
    // The channel is locked once per command, the abort included, although that one waits for no
    // reply.
    EXPECT_EQ(facade_->LockCount(), 7);
    EXPECT_EQ(facade_->UnlockCount(), 7);
}

TEST_F(BlockCommandTest, LargeInitOfANamedFileCarriesTheName) {
    device_.Attach(*facade_);
    context_->fileId = 0xFFFF;
    context_->name = "pkg.bin";
    context_->totalSize = 300;
    Run("bt_init", {1});
    auto request = BlockTransferDevice::Parse(facade_->Writes().at(0).bytes);
    // A large init without a name carries 0x008E here; the name adds the bit 0x40.
    EXPECT_EQ(request.fields[7], 0x00CEu);
    // The flags 0x16 lie in the upper half and the file id in the lower half.
    EXPECT_EQ(request.fields[4], 0x0016FFFFu);
    // The total comes first, low byte first: 300 is 0x012C, so 2C 01 00 00. The name follows with
    // its length, 7, in front and no terminator.
    EXPECT_EQ(request.payload, (Bytes{0x2C, 0x01, 0x00, 0x00, 0x07, 'p', 'k', 'g', '.', 'b', 'i', 'n'}));
}

// The short write takes its operation and data directly from the arguments and needs no context.
// Its bytes 64 17 are the stream code of kind 0, and the 03 before them is the length of the data
// at the end.
TEST_F(BlockCommandTest, ShortWriteIsOnePacketAndOneReply) {
    device_.Attach(*facade_);
    std::vector<std::shared_ptr<Response>> answers;
    const std::vector<std::any> arguments{
        MakeFirmware(5, {1, 0, 0}, 0), std::shared_ptr<zelkor::protocol::channel::Facade>(facade_),
        std::uint8_t{0}, std::uint8_t{4}, pjp::kBlockTransferExec,
        std::make_shared<std::vector<std::uint8_t>>(Bytes{1, 2, 3})};
    auto command = Registry().Create("write_file_short", arguments,
                                     [&](std::shared_ptr<Response> r) { answers.push_back(r); });
    command->Execute();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]->code, 200);
    EXPECT_EQ(Sent(), (Bytes{0x0C, 0xE1, 0x03, 0x64, 0x17, 0x00, 0x00, 0x00, 0x03, 0x00, 0x02, 0x00,
                             0x06, 0x01, 0x02, 0x03}));
    EXPECT_EQ(facade_->ReadCount(), 1u);
}

// From 8 bytes up, the high byte is the limit divided by 8, less one, and the low byte is 05. So
// 1024 gives 128 - 1 = 0x7F, 936 gives 117 - 1 = 0x74, and 1023 rounds down to 127 and gives 0x7E.
// Limits below 8 give 0x0004.
TEST(BlockCommandDescriptor, FrameDescriptorOfLimits) {
    const std::vector<std::pair<std::uint16_t, std::uint16_t>> table{
        {1024, 0x7F05}, {936, 0x7405}, {5, 0x0004}, {7, 0x0004}, {8, 0x0005}, {64, 0x0705},
        {1023, 0x7E05}};
    for (const auto& [limit, descriptor] : table) {
        EXPECT_EQ(zelkor::device::file::FrameDescriptor(limit), descriptor) << limit;
    }
    EXPECT_EQ(zelkor::device::file::StreamCodeOfKind(0), 0x6417);
    EXPECT_EQ(zelkor::device::file::StreamCodeOfKind(1), 0x98B2);
    EXPECT_EQ(zelkor::device::file::StreamCodeOfKind(2), 0x8CCB);
    EXPECT_EQ(zelkor::device::file::StreamCodeOfKind(3), 0xAD2E);
    // An unknown kind yields 0, not an error.
    EXPECT_EQ(zelkor::device::file::StreamCodeOfKind(0xFF), 0);
}

// The percentage is the part sent, rounded down, so 99 holds until nothing remains. With 49999999
// of 50000000 bytes sent, the product with 100 is near 5 billion, more than 32 bits hold. In the
// last case 31458 of 3145728 bytes is the smallest amount that reaches 1 percent; one byte less
// would give 0.
TEST(BlockTransferPercent, SixtyFourBitArithmetic) {
    struct Case {
        std::uint32_t total;
        std::uint32_t remaining;
        int percent;
    };
    for (const auto& c : {Case{100, 100, 0}, Case{100, 1, 99}, Case{100, 0, 100},
                          Case{50000000, 25000000, 50}, Case{50000000, 1, 99},
                          Case{0xFFFFFFFEu, 0, 100}, Case{3 << 20, (3 << 20) - 31458, 1}}) {
        EXPECT_EQ(TransferAgent::BlockPercent(c.total, c.remaining), c.percent) << c.total;
    }
}

// Arguments are checked when the command is created, so a malformed call fails before anything
// goes on the wire. The kind of exception depends on the fault: an int for a missing value, a
// standard exception for a wrong type or an unknown header byte.
TEST_F(BlockCommandTest, ConstructionRefusals) {
    const auto noop = [](std::shared_ptr<Response>) {};
    // Too few values or arguments: the integer 42.
    for (const auto& [name, values] : std::vector<std::pair<std::string, std::vector<int>>>{
             {"bt_xfer", {3}}, {"bt_init", {}}, {"bt_exec", {}}}) {
        try {
            Registry().Create(name, Arguments(values), noop);
            ADD_FAILURE() << name;
        } catch (int code) {
            EXPECT_EQ(code, 42) << name;
        }
    }
    auto shortVector = Arguments({});
    // Four entries are left, which cuts off the context that the abort needs.
    shortVector.resize(4);
    EXPECT_THROW(Registry().Create("bt_abort", shortVector, noop), int);
    // Header byte 0xFF names no version.
    for (const char* name : {"bt_init", "bt_xfer", "bt_exec", "bt_abort"}) {
        try {
            // Two integers are supplied, enough for the greediest of these commands, so that the
            // header byte is the sole reason for the refusal.
            Registry().Create(name, Arguments({1, 1}, 0xFF), noop);
            ADD_FAILURE() << name;
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "command not enumerated") << name;
        }
    }
    // A mistyped argument.
    auto mistyped = Arguments({1});
    // The literal is an int where a std::uint8_t is expected. The value would fit, but std::any
    // does not convert.
    mistyped[3] = 9;
    EXPECT_THROW(Registry().Create("bt_init", mistyped, noop), std::exception);
    EXPECT_EQ(facade_->WriteCount(), 0u);
}

// A void reply makes the command read again without sending again, since a resend could make the
// device carry out the step twice. The write and read counts add up over the whole test.
TEST_F(BlockCommandTest, VoidRepliesAreReadAgainNeverResent) {
    timing::ScopedScale fast(0.01);
    zelkor::test::TraceCapture trace;
    device_.Attach(*facade_);
    // The first two answers are void and the third is good: one write, three reads, two retries
    // traced.
    device_.SetRule([](const BlockTransferDevice::Request&, std::size_t answer) {
        return answer < 2 ? Action::kVoid : Action::kAnswer;
    });
    auto good = Run("bt_exec", {0});
    EXPECT_EQ(good->code, 200);
    EXPECT_EQ(facade_->WriteCount(), 1u);
    EXPECT_EQ(facade_->ReadCount(), 3u);
    EXPECT_TRUE(trace.Contains("   Retry#1."));
    EXPECT_TRUE(trace.Contains("   Retry#2."));
    EXPECT_FALSE(trace.Contains("   Retry#3."));

    // With void replies throughout, the command gives up after five reads, one and four retries,
    // which takes the total from 3 to 8.
    device_.SetRule([](const BlockTransferDevice::Request&, std::size_t) { return Action::kVoid; });
    auto failed = Run("bt_exec", {0});
    EXPECT_EQ(failed->statusName, "ErrorVoidReply");
    EXPECT_EQ(failed->code, 424);
    EXPECT_EQ(facade_->WriteCount(), 2u);
    EXPECT_EQ(facade_->ReadCount(), 8u);

    // A NAK is a definite answer, so it is read once and not retried: 8 becomes 9.
    device_.SetRule([](const BlockTransferDevice::Request&, std::size_t) { return Action::kNak; });
    auto nak = Run("bt_xfer", {1, 1024});
    EXPECT_EQ(nak->statusName, "ErrorPJPBTNAKReply");
    EXPECT_EQ(nak->code, 474);
    EXPECT_EQ(nak->detail, "Block transfer NAK reply.");
    EXPECT_EQ(facade_->ReadCount(), 9u);

    // When the write fails there is no reply to wait for, so the read count stays at 9.
    facade_->SetWriteResult(false);
    auto unsent = Run("bt_exec", {1});
    EXPECT_EQ(unsent->statusName, "ErrorWrite");
    EXPECT_EQ(unsent->code, 407);
    EXPECT_EQ(facade_->ReadCount(), 9u);
    // The lock is released on the failing paths too; otherwise the next command on this channel
    // could not get through.
    EXPECT_EQ(facade_->LockCount(), facade_->UnlockCount());
}

// ------------------------------------------------------------------------------------------------
// The state machine

class BlockTransferTest : public ::testing::Test {
  protected:
    // Derived fixtures vary the firmware kind and the largest write. The facade has to be attached
    // to the device and added to the agent before a transfer starts.
    explicit BlockTransferTest(int kind = 5, std::size_t maxWrite = 1472) : agent_(kind) {
        agent_.SetFirmware(MakeFirmware(kind, {1, 0, 0}, 0));
        facade_ = std::make_shared<ScriptedFacade>(0, "pjp", maxWrite);
        device_.Attach(*facade_);
        agent_.AddChannel("hid-pjp", facade_);
        agent_.SetCompletionCallback([this](std::shared_ptr<Response> response) {
            std::lock_guard guard(lock_);
            finished_.push_back(std::move(response));
        });
        agent_.SetProgressCallback([this](std::uint8_t percent) {
            std::lock_guard guard(lock_);
            progress_.push_back(percent);
        });
    }

    // Relies on BlockTransfer to finish before it returns. The lock is taken only afterwards,
    // because the completion callback takes the same mutex, which is not recursive. Clearing the
    // list lets a test run several transfers and expect one response from each.
    std::shared_ptr<Response> Transfer(std::shared_ptr<std::vector<std::uint8_t>> data,
                                       std::uint16_t fileId = 0x0500) {
        agent_.BlockTransfer(fileId, std::move(data), "");
        std::lock_guard guard(lock_);
        EXPECT_EQ(finished_.size(), 1u);
        auto last = finished_.empty() ? nullptr : finished_.back();
        finished_.clear();
        return last;
    }
    // Transfer does not clear the progress list, so the reports of several transfers in one test
    // would add up.
    std::vector<int> Progress() {
        std::lock_guard guard(lock_);
        return progress_;
    }
    // The opcodes of the block-transfer requests in order, inits as 'I' (large 'L'), frames
    // collapsed into a count, execs 'E' (large 'X'), aborts 'A'.
    std::string Outline() {
        std::string outline;
        std::size_t frames = 0;
        for (const auto& r : device_.Requests()) {
            // Requests outside the block transfer are left out, so they neither appear in the
            // outline nor split a run of frames.
            if (!r.block) {
                continue;
            }
            if (r.opcode == kXfer) {
                ++frames;
                continue;
            }
            if (frames != 0) {
                outline += std::to_string(frames) + "f ";
                frames = 0;
            }
            if (r.opcode == kInit) {
                // Only the large init carries field 4, which holds the flags and the file id.
                outline += r.fields[4] ? "L " : "I ";
            } else if (r.opcode == kExec) {
                outline += r.fields[7] == 0x0094u ? "X " : "E ";
            } else {
                outline += "A ";
            }
        }
        // Writes out a run of frames that no other packet closed, which would be lost otherwise.
        if (frames != 0) {
            outline += std::to_string(frames) + "f ";
        }
        return outline;
    }

    TransferAgent agent_;
    BlockTransferDevice device_;
    std::shared_ptr<ScriptedFacade> facade_;
    std::mutex lock_;
    std::vector<std::shared_ptr<Response>> finished_;
    std::vector<int> progress_;
};

// A transfer opens with a large init and closes with a large exec. Between them, an init starts
// each further window, and a plain exec ends a block when another one follows.
TEST_F(BlockTransferTest, StatesInitsFramesAndExecsBySize) {
    struct Case {
        std::size_t size;
        std::string outline;
        std::vector<std::uint16_t> blockIndexes;  // payloads of the new-block inits
    };
    // Exactly 1 MiB fills four windows of 256 frames and needs no second block. One byte more
    // closes the first block with a plain exec and opens block 1 for a single frame. 300 KiB is
    // 300 frames, 256 in the first window and 44 in the second.
    const std::vector<Case> cases{
        {kMiB, "L 256f I 256f I 256f I 256f X ", {}},
        {kMiB + 1, "L 256f I 256f I 256f I 256f E I 1f X ", {1}},
        {300 * 1024, "L 256f I 44f X ", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // Clears the requests and bytes of the previous case, which would otherwise show up in
        // this outline. The facade is then attached again.
        device_.Reset();
        device_.Attach(*facade_);
        auto data = Buffer(c.size);
        auto result = Transfer(data);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->code, 200);
        EXPECT_EQ(result->statusName, "Success");
        EXPECT_EQ(Outline(), c.outline);
        EXPECT_EQ(device_.Received(), *data);
        std::vector<std::uint16_t> indexes;
        for (const auto& r : device_.Requests()) {
            // Picks the new-block inits: field 3 is set, while the missing field 4 rules out the
            // large init.
            if (r.opcode == kInit && r.fields[3] && !r.fields[4]) {
                // The block index is sent low byte first, as 01 00 for block 1.
                indexes.push_back(static_cast<std::uint16_t>(r.payload.at(0) | r.payload.at(1) << 8));
            }
        }
        EXPECT_EQ(indexes, c.blockIndexes);
        EXPECT_EQ(device_.InvalidCount(), 0u);
    }
    // The window inits of a block count its windows 1, 2, 3.
    std::vector<std::uint32_t> windows;
    device_.Reset();
    device_.Attach(*facade_);
    Transfer(Buffer(kMiB));
    for (const auto& r : device_.Requests()) {
        // The first window of the block is opened by the large init, which has no window index, so
        // four windows give three entries.
        if (r.opcode == kInit && r.fields[2]) {
            windows.push_back(*r.fields[2]);
        }
    }
    EXPECT_EQ(windows, (std::vector<std::uint32_t>{1, 2, 3}));
}

// Three blocks of four windows make 12 inits, and 3 MiB in frames of 1024 bytes make 3072 frames.
// With the three execs that is 3087 packets, enough for the sequence to wrap more than once.
TEST_F(BlockTransferTest, CountsSequenceAndProgressOfThreeMiB) {
    // Start near the wrap of the sequence.
    for (int i = 0; i < 200; ++i) {
        // Takes the sequence from its start at 2 to 202, so the first wrap comes early in the
        // transfer.
        agent_.NextSequence();
    }
    auto result = Transfer(Buffer(3 * kMiB));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, 200);
    EXPECT_EQ(device_.CountOf(kInit), 12u);
    EXPECT_EQ(device_.CountOf(kXfer), 3072u);
    EXPECT_EQ(device_.CountOf(kExec), 3u);
    EXPECT_EQ(device_.CountOf(kAbort), 0u);
    const auto progress = Progress();
    // A report is made when the percentage changes, not per frame. One percent is about 31 frames,
    // so no value is skipped and the list runs from 1 to 100.
    ASSERT_EQ(progress.size(), 100u);
    for (std::size_t i = 0; i < progress.size(); ++i) {
        EXPECT_EQ(progress[i], static_cast<int>(i + 1));
    }
    // 100 comes before the final exec: the last frame is the last packet but one.
    const auto requests = device_.Requests();
    EXPECT_EQ(requests.back().opcode, kExec);
    EXPECT_EQ(requests[requests.size() - 2].opcode, kXfer);
    // The sequence rises by one per step and wraps from 255 to 2.
    bool wrapped = false;
    for (std::size_t i = 1; i < requests.size(); ++i) {
        const int previous = requests[i - 1].sequence;
        const int expected = previous == 255 ? 2 : previous + 1;
        // Remembered so that the test cannot pass without having seen the wrap.
        wrapped = wrapped || previous == 255;
        ASSERT_EQ(requests[i].sequence, expected) << i;
    }
    EXPECT_TRUE(wrapped);
    EXPECT_EQ(agent_.TransferCounter(), 1);
    for (const auto& r : requests) {
        // Field 1 is not present in every packet; where it is, it must hold the number of this
        // transfer, the agent's first.
        if (r.fields[1]) {
            EXPECT_EQ(*r.fields[1], 1u);
        }
    }
}

// These faults are found before anything is sent, yet they are reported through the completion
// callback like the result of a real transfer. Where a refusal has no text of its own, the status
// name serves as the message.
TEST_F(BlockTransferTest, RefusalsWithoutAPacket) {
    struct Case {
        const char* what;
        std::shared_ptr<std::vector<std::uint8_t>> data;
        std::uint16_t fileId;
        std::string status;
        int code;
        std::string message;
    };
    const std::vector<Case> cases{
        {"no buffer", nullptr, 0x0500, "ErrorUnknownArgument", 417,
         "Invalid input file or file content(buffer)."},
        {"empty buffer", Buffer(0), 0x0500, "ErrorPJPBTInvalidBufferSize", 475,
         "ErrorPJPBTInvalidBufferSize"},
        {"file id 0x0200", Buffer(10), 0x0200, "ErrorPJPBTInvalidArgument", 476,
         "ErrorPJPBTInvalidArgument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = Transfer(c.data, c.fileId);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->statusName, c.status);
        EXPECT_EQ(result->code, c.code);
        EXPECT_EQ(result->message, c.message);
    }
    EXPECT_EQ(facade_->WriteCount(), 0u);

    // No channel is added to this agent, so even a valid buffer and file id are answered with the
    // channel error.
    TransferAgent bare(5);
    std::vector<std::shared_ptr<Response>> answers;
    bare.SetCompletionCallback([&](std::shared_ptr<Response> r) { answers.push_back(r); });
    bare.BlockTransfer(0x0500, Buffer(10), "");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]->statusName, "ErrorPJPChannelNotFound");
    EXPECT_EQ(answers[0]->code, 470);
    EXPECT_EQ(answers[0]->message, "PJP channel not found.");
}

// Frames are the largest write less 64 bytes, so writes of 64 bytes leave no room for data. The
// transfer is refused before the first packet.
class SmallWriteTest : public BlockTransferTest {
  protected:
    SmallWriteTest() : BlockTransferTest(5, 64) {}
};

TEST_F(SmallWriteTest, TransportOfSixtyFourByteWritesIsRefused) {
    auto result = Transfer(Buffer(100));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->statusName, "ErrorPJPBTInvalidBufferSize");
    EXPECT_EQ(result->code, 475);
    EXPECT_EQ(facade_->WriteCount(), 0u);
}

class NarrowWriteTest : public BlockTransferTest {
  protected:
    NarrowWriteTest() : BlockTransferTest(5, 1000) {}
};

// 1000 - 64 gives frames of 936 bytes, so 2000 bytes go out as 936, 936 and 128. With the usual
// 1472 the same sum would be 1408, but frames stop at 1024.
TEST_F(NarrowWriteTest, FramesAreTheLargestWriteLessSixtyFour) {
    auto data = Buffer(2000);
    auto result = Transfer(data);
    EXPECT_EQ(result->code, 200);
    std::vector<std::size_t> frames;
    for (const auto& r : device_.Requests()) {
        if (r.opcode == kXfer && r.block) {
            frames.push_back(r.payload.size());
            // The descriptor states the frame limit and not the actual length, so the last frame
            // of 128 bytes carries 0x7405 as well.
            EXPECT_EQ(r.fields[7], 0x7405u);
        }
    }
    EXPECT_EQ(frames, (std::vector<std::size_t>{936, 936, 128}));
    EXPECT_EQ(device_.Received(), *data);
}

// After a failed step the agent reads the two error counters for the detail text and then sends
// one abort. The status stays that of the step that failed.
TEST_F(BlockTransferTest, FailedStepsReadStickyErrorsAndSendOneCleanupAbort) {
    timing::ScopedScale fast(0.01);
    device_.SetStickyErrors(3, 4);
    struct Case {
        const char* what;
        Action action;
        std::string status;
        int code;
    };
    for (const auto& c : {Case{"NAK", Action::kNak, "ErrorPJPBTNAKReply", 474},
                          Case{"void", Action::kVoid, "ErrorVoidReply", 424}}) {
        SCOPED_TRACE(c.what);
        device_.Reset();
        // Set once more after the reset, so the expected 3 and 4 do not depend on what Reset
        // keeps.
        device_.SetStickyErrors(3, 4);
        device_.Attach(*facade_);
        // The fifth frame fails.
        const Action action = c.action;
        // The rule is asked for each answer, not for each packet, and the counter lives in the
        // lambda, so each case starts at 0. The comparison is >= because a void reply to frame
        // five is read again: with == the second reading would get a good answer and the transfer
        // would go on.
        device_.SetRule([action, frames = 0](const BlockTransferDevice::Request& r,
                                             std::size_t) mutable {
            if (r.block && r.opcode == kXfer && ++frames >= 5) {
                return action;
            }
            return Action::kAnswer;
        });
        // 20000 bytes would take 20 frames, so stopping after the fifth is clearly an early end.
        auto result = Transfer(Buffer(20000));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->statusName, c.status);
        EXPECT_EQ(result->code, c.code);
        EXPECT_EQ(result->detail, "rx sticky err: 3  tx sticky err: 4");
        EXPECT_EQ(device_.StickyReads(), 2u);
        EXPECT_EQ(device_.CountOf(kAbort), 1u);
        // The failed frame is counted once, which shows that it was not sent again.
        EXPECT_EQ(device_.CountOf(kXfer), 5u);
        EXPECT_EQ(device_.CountOf(kExec), 0u);
        EXPECT_EQ(device_.Requests().back().opcode, kAbort);
    }
}

// The exec is refused, and the abort that follows is singled out by the predicate given to Attach.
// The result must still describe the refused exec and keep its error counters.
TEST_F(BlockTransferTest, FailedCleanupAbortLeavesTheResult) {
    device_.SetStickyErrors(1, 2);
    device_.SetRule([](const BlockTransferDevice::Request& r, std::size_t) {
        return r.block && r.opcode == kExec ? Action::kNak : Action::kAnswer;
    });
    device_.Attach(*facade_, [](const BlockTransferDevice::Request& request) {
        return request.block && request.opcode == kAbort;
    });
    auto result = Transfer(Buffer(1000));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->statusName, "ErrorPJPBTNAKReply");
    EXPECT_EQ(result->detail, "rx sticky err: 1  tx sticky err: 2");
}

// The exception thrown by the read is turned into an ErrorTransport result and does not reach the
// caller. The error counters cannot be read either, so both show 255. The abort can still go out
// because it waits for no reply.
TEST_F(BlockTransferTest, ChannelFailureIsAFailedStep) {
    facade_->ThrowOnRead(42);
    auto result = Transfer(Buffer(1000));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->statusName, "ErrorTransport");
    EXPECT_EQ(result->detail, "rx sticky err: 255  tx sticky err: 255");
    // Init, then the clean-up abort; nothing in between.
    EXPECT_EQ(device_.CountOf(kInit), 1u);
    EXPECT_EQ(device_.CountOf(kAbort), 1u);
    EXPECT_EQ(device_.CountOf(kXfer), 0u);
}

// Firmware kind 0, for which the agent does not ask for the sticky error counters.
class BarTransferTest : public BlockTransferTest {
  protected:
    BarTransferTest() : BlockTransferTest(0) {}
};

TEST_F(BarTransferTest, WithoutStickyErrorsBothBytesRead255) {
    device_.SetRule([](const BlockTransferDevice::Request& r, std::size_t) {
        return r.block && r.opcode == kInit ? Action::kNak : Action::kAnswer;
    });
    auto result = Transfer(Buffer(1000));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->statusName, "ErrorPJPBTNAKReply");
    EXPECT_EQ(result->detail, "rx sticky err: 255  tx sticky err: 255");
    // No request is made for the counters, so the 255 in the detail is a default and not something
    // the device answered.
    EXPECT_EQ(device_.StickyReads(), 0u);
    EXPECT_EQ(device_.CountOf(kAbort), 1u);
}

// A cancel has to take effect between two packets. Issuing it while the device is handling frame
// ten fixes the moment, so the packet count can be exact.
TEST_F(BlockTransferTest, AbortRequestFromAnotherThreadIsTheNextPacket) {
    std::size_t frames = 0;
    device_.SetObserver([&](const BlockTransferDevice::Request& r) {
        if (r.block && r.opcode == kXfer && ++frames == 10) {
            // The transfer is held up in this observer until the join returns, so the request is
            // in place before frame ten is answered. Cancel must therefore not wait for the
            // transfer to end, or both threads would stand still.
            std::thread canceller([this] { agent_.Cancel(); });
            canceller.join();
        }
    });
    auto result = Transfer(Buffer(kMiB));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->statusName, "ErrorPJPBTTransferAborted");
    EXPECT_EQ(result->code, 477);
    const auto requests = device_.Requests();
    ASSERT_EQ(requests.size(), 12u);  // init, ten frames, abort
    EXPECT_EQ(requests.back().opcode, kAbort);
    EXPECT_EQ(device_.CountOf(kAbort), 1u);

    // A late request on a finished context has no effect on the next transfer.
    agent_.Cancel();
    device_.SetObserver(nullptr);
    auto next = Transfer(Buffer(5000));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->code, 200);
    EXPECT_EQ(device_.CountOf(kAbort), 1u);
}

// The agent fills a result during each transfer. A response already handed out must be separate
// from it, or the success of the second transfer would overwrite the first failure.
TEST_F(BlockTransferTest, ResultHeldByACallerIsUnchangedByTheNextTransfer) {
    device_.SetRule([](const BlockTransferDevice::Request& r, std::size_t) {
        return r.block && r.opcode == kExec ? Action::kNak : Action::kAnswer;
    });
    auto failed = Transfer(Buffer(100));
    ASSERT_TRUE(failed);
    // Removes the rule, so the device answers the second exec normally.
    device_.SetRule(nullptr);
    auto good = Transfer(Buffer(100));
    ASSERT_TRUE(good);
    EXPECT_EQ(good->code, 200);
    EXPECT_EQ(failed->statusName, "ErrorPJPBTNAKReply");
    EXPECT_EQ(failed->code, 474);
}

// Sends the same block transfer through a real UDP socket on the loopback interface instead of a
// scripted facade, so the channel and its facade are covered as well.
TEST(BlockTransferUdp, TransfersToAPeerOverTheUdpChannel) {
    BlockTransferDevice device;
    // The peer answers through the device, so the device is declared first and outlives it.
    zelkor::test::UdpPeer peer(device.UdpResponder());
    TransferAgent agent(5);
    agent.SetFirmware(MakeFirmware(5, {1, 0, 0}, 0));
    auto socket = std::make_shared<zelkor::utilities::socket_library::UDPSocket>(
        false, "127.0.0.1", peer.Port(), false);
    auto channel = std::make_shared<zelkor::network::transport::UDPSocketChannel>(L"udp", socket);
    auto facade = std::make_shared<zelkor::protocol::channel::UDPSockChannelFacade>(channel);
    facade->SetProtocol("pjp");
    agent.AddChannel("udp-pjp", facade);
    // The largest write of this channel matches the scripted facade's, so the frames are again
    // 1024 bytes long.
    EXPECT_EQ(channel->MaxWriteSize(), 1472u);
    int calls = 0;
    std::shared_ptr<Response> result;
    agent.SetCompletionCallback([&](std::shared_ptr<Response> r) {
        ++calls;
        result = r;
    });
    auto data = Buffer(300 * 1024);
    agent.BlockTransfer(0x0500, data, "");
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, 200);
    EXPECT_EQ(device.Received(), *data);
    // 300 KiB in frames of 1024 bytes are 300 frames. An exact count also shows that no frame was
    // sent twice.
    EXPECT_EQ(device.CountOf(kXfer), 300u);
    EXPECT_EQ(device.InvalidCount(), 0u);
}

}  // namespace
}  // namespace block_transfer_test
