// The file transfer agent and its runners over a simulated device.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/Time.h"
#include "file/TransferAgent.h"
#include "firmware/Firmware.h"
#include "support/FileTransferDevice.h"

namespace agent_test {
namespace {

using zelkor::Bytes;
using zelkor::device::command::Response;
using zelkor::device::file::TransferAgent;
using zelkor::device::firmware::MakeFirmware;
using zelkor::test::FileTransferDevice;
namespace ft = zelkor::protocol::file_transfer;
namespace timing = zelkor::utilities::timing;

// Byte i is i * 7 + 3, cut to eight bits: 3, 10, 17 and so on. As 7 is odd, the pattern repeats
// only after 256 bytes, so a lost or swapped frame shorter than that shows up in a comparison.
Bytes Iota(std::size_t n) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return bytes;
}

// Joins an agent to a simulated device and records sleeps, progress and finished responses. The
// callbacks take lock_ because a test may run the transfer on a second thread. agent_ is declared
// last and so destroyed first, while the lock and the lists its callbacks use still exist.
class TransferAgentTest : public ::testing::Test {
  protected:
    TransferAgentTest() {
        // The observer is given the requested time and not the shortened one, so tests compare
        // with the nominal 15, 100 and 200 ms although fast_ is in force.
        timing::SetSleepObserver([this](timing::Duration requested) {
            std::lock_guard guard(lock_);
            sleeps_.push_back(
                std::chrono::duration_cast<std::chrono::milliseconds>(requested).count());
        });
        agent_.SetFirmware(MakeFirmware(0, {1, 0, 0}, 0));
        agent_.AddChannel("hid", device_);
        agent_.SetCompletionCallback([this](std::shared_ptr<Response> response) {
            std::lock_guard guard(lock_);
            finished_.push_back(std::move(response));
        });
        agent_.SetProgressCallback([this](std::uint8_t percent) {
            std::lock_guard guard(lock_);
            progress_.push_back(percent);
        });
    }
    // The observer is global and captures this, so it has to be removed before the members go
    // away.
    ~TransferAgentTest() override { timing::SetSleepObserver(nullptr); }

    // Runs a command by name; the one response it gave.
    std::shared_ptr<Response> Run(const std::string& name, Bytes values = {},
                                  std::uint64_t number = 0) {
        std::vector<std::shared_ptr<Response>> responses;
        // The response callback refers to a local list, which requires the command to answer
        // before this call returns. The check below would report a late, missing or repeated
        // answer.
        agent_.RunFileCommand(name, values, number,
                              [&](std::shared_ptr<Response> r) { responses.push_back(r); },
                              nullptr);
        EXPECT_EQ(responses.size(), 1u);
        return responses.empty() ? nullptr : responses.back();
    }

    // Returns a copy taken under the lock, so the caller can walk it while callbacks go on adding.
    std::vector<long> Sleeps() {
        std::lock_guard guard(lock_);
        return sleeps_;
    }
    std::vector<int> Progress() {
        std::lock_guard guard(lock_);
        return progress_;
    }

    // Scales sleeps down to a thousandth for the life of the fixture, so the five 200 ms resend
    // waits take about a millisecond together.
    timing::ScopedScale fast_{0.001};
    std::mutex lock_;
    std::vector<long> sleeps_;
    std::vector<int> progress_;
    std::vector<std::shared_ptr<Response>> finished_;
    std::shared_ptr<FileTransferDevice> device_ = std::make_shared<FileTransferDevice>();
    TransferAgent agent_{0};
};

TEST_F(TransferAgentTest, SendsUntilAcceptedOrSixTimes) {
    EXPECT_EQ(Run("open_file_for_write")->code, 200);
    EXPECT_EQ(device_->CountOf(1, ft::kOpenForWrite), 1u);

    // Every close is refused: six sends, each failure asking for a resend 200 ms later.
    device_->ScriptStatuses(ft::kCloseFile, std::vector<std::uint8_t>(6, 5));
    {
        std::lock_guard guard(lock_);
        // Drops the waits recorded by the open, so the count below covers the close alone.
        sleeps_.clear();
    }
    auto close = Run("close_file");
    EXPECT_EQ(close->code, 5);
    EXPECT_EQ(device_->CountOf(1, ft::kCloseFile), 6u);
    const auto sleeps = Sleeps();
    // Six sends have five gaps between them, so there is no wait after the last refusal. Only the
    // 200 ms entries are counted, because other waits are recorded in the same list.
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 200), 5);

    auto unknown = Run("no_such_command");
    EXPECT_EQ(unknown->statusName, "ErrorUnsupportedCommand");
    EXPECT_EQ(unknown->detail, "Command: no_such_command");
}

// The bare agent has firmware but no channel. The failure must still reach the callback, and
// exactly once, since a caller waiting for an answer has nothing else to go by.
TEST_F(TransferAgentTest, AMissingChannelIsAnsweredOnce) {
    TransferAgent bare(0);
    bare.SetFirmware(MakeFirmware(0, {1, 0, 0}, 0));
    int calls = 0;
    std::shared_ptr<Response> response;
    bare.ExecuteByName("close_file", [&](std::shared_ptr<Response> r) {
        ++calls;
        response = r;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(response->statusName, "ErrorTransport");
    EXPECT_FALSE(bare.HasPjpChannel());
}

TEST_F(TransferAgentTest, ResultRecordAndSequence) {
    // An unknown status name gets code 499, and an empty message is replaced by the status name.
    agent_.SetResult("NoSuchStatus", 0, "", "first detail");
    auto result = agent_.ResultSnapshot();
    EXPECT_EQ(result->code, 499);
    EXPECT_EQ(result->message, "NoSuchStatus");
    // The empty detail does not erase the earlier one: "first detail" is still there after the
    // status has changed to Success.
    agent_.SetResult("Success", 0, "fine", "");
    result = agent_.ResultSnapshot();
    EXPECT_EQ(result->code, 200);
    EXPECT_EQ(result->message, "fine");
    EXPECT_EQ(result->detail, "first detail");

    // A finished result a caller holds is not changed by the next transfer.
    agent_.Finish(0);
    ASSERT_EQ(finished_.size(), 1u);
    // The agent's own record changes here, while the response handed out by Finish must keep its
    // Success.
    agent_.SetResult("ErrorWrite", 0, "", "");
    EXPECT_EQ(finished_[0]->statusName, "Success");

    TransferAgent fresh(0);
    // A new agent starts at 2, so 253 steps lead to 255. The next step goes back to 2, leaving out
    // 0 and 1.
    for (int i = 0; i < 253; ++i) {
        fresh.NextSequence();
    }
    EXPECT_EQ(fresh.Sequence(), 255);
    fresh.NextSequence();
    EXPECT_EQ(fresh.Sequence(), 2);
}

// Follows one write from open to close. The 100 bytes take two frames under a single commit, and
// the open, the commit and the close are each followed by a status request.
TEST_F(TransferAgentTest, HundredByteWriteReportsTwoNinetySixNinetyEight) {
    agent_.SetTransferContext(0x0100, 100, {0, 2, 96, 2});
    const Bytes data = Iota(100);
    ASSERT_TRUE(agent_.OpenFileForWrite());
    ASSERT_TRUE(agent_.WritePayload(data, 100));
    ASSERT_TRUE(agent_.CloseFile());
    agent_.Finish(0);
    // Three reports in all. The last is 98 and not 100, even though Finish has run by then.
    EXPECT_EQ(Progress(), (std::vector<int>{2, 96, 98}));
    ASSERT_EQ(finished_.size(), 1u);
    EXPECT_EQ(finished_[0]->code, 200);
    EXPECT_EQ(device_->File(0x0100), data);
    // open, status, two frames, commit, status, close, status
    const auto requests = device_->Requests();
    std::vector<std::pair<int, int>> seen;
    for (const auto& r : requests) {
        seen.emplace_back(r.kind, r.command);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{1, 0x0100},
                                                      {2, 0},
                                                      {0, 0},
                                                      {0, 0},
                                                      {1, 0x0400},
                                                      {2, 0},
                                                      {1, 0x0500},
                                                      {2, 0}}));
    // The complete list of waits is compared, so an extra, missing or reordered wait fails the
    // test even when the requests are right.
    EXPECT_EQ(Sleeps(), (std::vector<long>{15, 100, 15, 15, 15, 100}));
}

// Runs the failing paths one after another on one agent. Each part sets up its transfer context or
// device anew, because byte counts and request counts would otherwise carry over.
TEST_F(TransferAgentTest, RunnerFailures) {
    // A busy open is not followed by a cancel.
    agent_.SetTransferContext(0x0100, 0, {0, 2, 96, 2});
    // Status 0 reads as busy. Thirty of them for six sends leave enough for five status reads per
    // send, so the script does not run dry and let the open succeed.
    device_->ScriptStatuses(ft::kOpenForWrite, std::vector<std::uint8_t>(30, 0));
    EXPECT_FALSE(agent_.OpenFileForWrite());
    auto result = agent_.ResultSnapshot();
    EXPECT_EQ(result->code, 11);
    EXPECT_EQ(result->message, "Failed to open file for write.");
    EXPECT_EQ(device_->CountOf(1, ft::kOpenForWrite), 6u);
    EXPECT_EQ(device_->CountOf(1, ft::kCancelTransfer), 0u);

    // Any other refusal is followed by one cancel.
    device_ = std::make_shared<FileTransferDevice>();
    // Adding under the same name makes the agent use the new device, whose request counts start at
    // zero.
    agent_.AddChannel("hid", device_);
    // Six refusals cover all six sends; with fewer, a later send would be accepted and no cancel
    // would follow.
    device_->ScriptStatuses(ft::kOpenForRead, std::vector<std::uint8_t>(6, 5));
    EXPECT_FALSE(agent_.OpenFileForRead());
    EXPECT_EQ(device_->CountOf(1, ft::kCancelTransfer), 1u);

    // Clipping to the total size, then nothing left to write.
    agent_.SetTransferContext(0x0100, 100, {0, 2, 96, 2});
    ASSERT_TRUE(agent_.OpenFileForWrite());
    // 150 bytes are offered against a total of 100. The call still succeeds, and the device holds
    // just the first 100.
    EXPECT_TRUE(agent_.WritePayload(Iota(150), 150));
    EXPECT_EQ(device_->File(0x0100).size(), 100u);
    // Counted before the next write, so that comparing afterwards shows the refused write
    // committed nothing.
    const std::size_t commits = device_->CountOf(1, ft::kCommitBlock);
    EXPECT_FALSE(agent_.WritePayload(Iota(10), 10));
    EXPECT_EQ(agent_.ResultSnapshot()->statusName, "ErrorWritePastEndOfFile");
    EXPECT_EQ(device_->CountOf(1, ft::kCommitBlock), commits);

    // A close after too few bytes.
    agent_.SetTransferContext(0x0100, 100, {0, 2, 96, 2});
    ASSERT_TRUE(agent_.OpenFileForWrite());
    ASSERT_TRUE(agent_.WritePayload(Iota(60), 60));
    // 60 of the announced 100 bytes were written, so the close reports the shortfall as its own
    // error.
    EXPECT_FALSE(agent_.CloseFile());
    result = agent_.ResultSnapshot();
    EXPECT_EQ(result->statusName, "ErrorStreamWriteIncomplete");
    EXPECT_EQ(result->message, "Insufficient number of bytes sent.");

    // A delete while the device reports a transfer in progress sends no delete.
    device_->SetIdle(false);
    agent_.SetTransferContext(0x0100, 0, {0, 0, 0, 0});
    // Needs no separate Finish: the delete hands its failure to the completion callback itself.
    agent_.DeleteFile();
    EXPECT_EQ(device_->CountOf(1, ft::kDeleteFile), 0u);
    ASSERT_FALSE(finished_.empty());
    EXPECT_EQ(finished_.back()->statusName, "ErrorDeleteFile");
    EXPECT_EQ(finished_.back()->message, "Another file transfer is in progress. Retry later.");
}

TEST_F(TransferAgentTest, ReadsAFileToTheEnd) {
    device_->SetFile(0x0A00, Iota(130));
    // A total size of 0 is given for a read, as the length is found by reading on until the device
    // has no more: 130 bytes here.
    agent_.SetTransferContext(0x0A00, 0, {0, 2, 96, 2});
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(agent_.OpenFileForRead());
    ASSERT_TRUE(agent_.ReadPayload(out, 0));
    ASSERT_TRUE(agent_.CloseFile());
    agent_.Finish(0);
    EXPECT_EQ(out, Iota(130));
    ASSERT_EQ(finished_.size(), 1u);
    // The finished response carries the same bytes that were appended to the caller's buffer.
    EXPECT_EQ(finished_[0]->replyPayload, Iota(130));
    EXPECT_EQ(finished_[0]->value, 1);
}

// Cancels from the test's thread while a second thread writes. 64 KiB is large enough for the
// transfer to be still running once twenty frames have gone out.
TEST_F(TransferAgentTest, ACancelStopsTheWriteWithinAFrame) {
    device_->SetPaced(true);
    const auto data = std::make_shared<Bytes>(Iota(65536));
    agent_.SetTransferContext(0x0100, data->size(), {0, 0, 60, 40});
    std::thread writer([&] { agent_.WriteFile(data); });
    // Wait (generously) for the write to be under way.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Twenty frames show that the write is well under way. The deadline keeps this loop from
    // spinning for ever if the frames stop coming.
    while (device_->CountOf(0, 0) < 20 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    agent_.Cancel();
    // Read after Cancel has returned, so at most the frame already on its way can still be added,
    // which gives the limit of one more below.
    const std::size_t framesAtCancel = device_->CountOf(0, 0);
    // finished_ is read without the lock further down, which is in order only because the writer
    // has ended here.
    writer.join();
    EXPECT_LE(device_->CountOf(0, 0), framesAtCancel + 1);
    // No commit was sent, so the cancel took effect before the first block was complete.
    EXPECT_EQ(device_->CountOf(1, ft::kCommitBlock), 0u);
    EXPECT_EQ(device_->CountOf(1, ft::kCancelTransfer), 1u);
    ASSERT_EQ(finished_.size(), 1u);
    EXPECT_EQ(finished_[0]->statusName, "Transfer canceled.");
    EXPECT_EQ(finished_[0]->message, "Failed to write file contents.");
}

}  // namespace
}  // namespace agent_test
