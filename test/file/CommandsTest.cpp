// The file-transfer commands and the payload write, run directly on a simulated device.

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Utilities/Time.h"
#include "command/CommandRegistry.h"
#include "file/FileCommands.h"
#include "firmware/Firmware.h"
#include "support/FileTransferDevice.h"

namespace commands_test {
namespace {

using zelkor::Bytes;
using zelkor::device::command::CommandRegistry;
using zelkor::device::command::Response;
using zelkor::device::firmware::MakeFirmware;
using zelkor::test::FileTransferDevice;
namespace ft = zelkor::protocol::file_transfer;
namespace file = zelkor::device::file;
namespace timing = zelkor::utilities::timing;

// Every pause asked for, in milliseconds, in order.
class SleepLog {
  public:
    // The observer captures this, so the log must stay at one address for as long as it is
    // installed. It records the pause as requested, not as scaled: tests see 15 or 500 even though
    // the fixture runs at a scale of 0.001. The cast truncates, so a pause under one millisecond
    // is logged as 0.
    SleepLog() {
        timing::SetSleepObserver([this](timing::Duration requested) {
            std::lock_guard guard(lock_);
            sleeps_.push_back(
                std::chrono::duration_cast<std::chrono::milliseconds>(requested).count());
        });
    }
    // The destructor body runs before the members are destroyed, so the observer is gone before
    // the mutex and vector it writes to.
    ~SleepLog() { timing::SetSleepObserver(nullptr); }
    // Returns a copy made under the lock, so the caller can compare it while further pauses are
    // being logged.
    std::vector<long> Sleeps() {
        std::lock_guard guard(lock_);
        return sleeps_;
    }
    void Clear() {
        std::lock_guard guard(lock_);
        sleeps_.clear();
    }

  private:
    std::mutex lock_;
    std::vector<long> sleeps_;
};

// Fills n bytes with i * 13 + 1 modulo 256: 1, 14, 27, and at index 20 the sum 261 wraps to 5.
// Since 13 is odd, the pattern repeats only after 256 bytes, so a 56-byte frame that is lost or
// out of place changes the content.
Bytes Iota(std::size_t n) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 13 + 1);
    }
    return bytes;
}

class FileCommandTest : public ::testing::Test {
  protected:
    FileCommandTest() { zelkor::device::command::RegisterFileCommands(registry_); }

    // Creates the named command from six positional arguments, executes it and hands back the
    // response its callback delivered. std::any keeps the exact type put in, which is why the
    // device is converted to a Facade pointer and the integers are given explicit widths. The
    // device is read from device_ on each call, so a test may swap it between runs.
    std::shared_ptr<Response> Run(const std::string& name, Bytes payload = {},
                                  std::uint64_t value = 0, int productKind = 0) {
        std::shared_ptr<Response> response;
        int calls = 0;
        std::vector<std::any> arguments{
            MakeFirmware(productKind, {1, 0, 0}, 0),
            std::shared_ptr<zelkor::protocol::channel::Facade>(device_),
            std::uint16_t{0x0100},
            std::uint8_t{0},
            std::move(payload),
            value};
        // The callback writes to locals of Run by reference, so it must fire before Run returns.
        // The count of 1 checks that it fired during Execute, and not twice.
        auto command = registry_.Create(name, arguments, [&](std::shared_ptr<Response> r) {
            response = std::move(r);
            ++calls;
        });
        command->Execute();
        EXPECT_EQ(calls, 1);
        // The device counts locks over its whole life, so this holds only if earlier runs on the
        // same device released theirs too, on error paths as well.
        EXPECT_EQ(device_->LockCount(), device_->UnlockCount());
        return response;
    }

    timing::ScopedScale fast_{0.001};
    SleepLog sleeps_;
    std::shared_ptr<FileTransferDevice> device_ = std::make_shared<FileTransferDevice>();
    CommandRegistry registry_;
};

TEST_F(FileCommandTest, RegistersEightCommandsAndRefusesShortArguments) {
    EXPECT_EQ(registry_.Size(), 8u);
    std::vector<std::any> five{MakeFirmware(0, {1, 0, 0}, 0),
                               std::shared_ptr<zelkor::protocol::channel::Facade>(device_),
                               std::uint16_t{1}, std::uint8_t{0}, Bytes{}};
    // The sixth argument, the value, is missing. Creation itself must throw, so the null callback
    // is never needed.
    EXPECT_ANY_THROW(registry_.Create("close_file", five, nullptr));
}

TEST_F(FileCommandTest, OpenPollsThroughEmptyReplies) {
    // Status 0 means no answer yet, so the four zeros cost four extra requests and the fifth gets
    // the device's normal reply of 200.
    device_->ScriptStatuses(ft::kOpenForWrite, {0, 0, 0, 0});
    auto response = Run("open_file_for_write");
    EXPECT_EQ(response->code, 200);
    EXPECT_EQ(device_->CountOf(ft::kFileStatus, 0), 5u);
    // One pause of 15, then 100 for each of the five status requests, with 500 between one request
    // and the next.
    EXPECT_EQ(sleeps_.Sleeps(),
              (std::vector<long>{15, 100, 500, 100, 500, 100, 500, 100, 500, 100}));
}

// Shows which statuses ask the caller to retry, and after how long. The outcome depends on the
// command as well as the status: 255 ends an open after one request but keeps a delete polling for
// five, and 5 is final for a delete yet retried for a close.
TEST_F(FileCommandTest, RetryStatusesOfEachExchange) {
    struct Case {
        const char* name;
        std::uint16_t command;
        std::uint8_t status;
        std::size_t statusRequests;
        std::uint16_t code;
        bool retry;
        std::int64_t delay;
    };
    const Case cases[] = {
        {"open_file_for_write", ft::kOpenForWrite, 255, 1, 255, true, 15},
        {"open_file_for_read", ft::kOpenForRead, 10, 1, 10, true, 200},
        {"request_delete_file", ft::kDeleteFile, 255, 5, 255, true, 15},
        {"request_delete_file", ft::kDeleteFile, 5, 1, 5, false, 0},
        {"close_file", ft::kCloseFile, 5, 1, 5, true, 200},  // a failed close asks for a resend
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.status));
        device_ = std::make_shared<FileTransferDevice>();
        // Six statuses are more than the five requests the longest case makes, so the script never
        // runs out and lets a normal reply in.
        device_->ScriptStatuses(c.command, std::vector<std::uint8_t>(6, c.status));
        auto response = Run(c.name);
        EXPECT_EQ(device_->CountOf(ft::kFileStatus, 0), c.statusRequests);
        EXPECT_EQ(response->code, c.code);
        EXPECT_EQ(response->retry, c.retry);
        EXPECT_EQ(response->retryDelay, c.delay);
        // The status name tells only how the transport did. A refusal by the device still reads
        // "Success" here and shows in the code instead.
        EXPECT_EQ(response->statusName, "Success");
    }
}

// Fails one chosen write per case and checks that the detail text names the exchange that broke.
// In the open, close and delete rows, kind 1 is the command itself and kind 2 the status request
// that follows it. The occurrence picks which matching write is rejected, counted from 1.
TEST_F(FileCommandTest, RejectedWritesCarryTheirDetail) {
    const std::string status = "The transport rejected the request status ";
    struct Case {
        const char* name;
        std::uint8_t kind;
        std::uint16_t command;
        int occurrence;
        std::string detail;
    };
    const Case cases[] = {
        {"open_file_for_read", 1, ft::kOpenForRead, 1, "The transport rejected the open command."},
        {"open_file_for_write", 2, 0, 1, status + "open command."},
        {"close_file", 1, ft::kCloseFile, 1, "The transport rejected the write command."},
        {"close_file", 2, 0, 1, status + "write command."},
        {"request_delete_file", 1, ft::kDeleteFile, 1, "The transport rejected the delete command."},
        {"request_delete_file", 2, 0, 1, status + "delete command."},
        {"cancel_file_transfer", 1, ft::kCancelTransfer, 1,
         "The transport rejected the write command."},
        {"cancel_file_transfer", 3, 0, 1, "The transport rejected the write command."},
        {"cancel_file_transfer", 3, 0x0100, 1, status + "write command."},
        {"request_file_transfer_status", 3, 0, 1, "The transport rejected the write command."},
        {"request_file_transfer_status", 3, 0x0100, 1, status + "write command."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " kind " + std::to_string(c.kind));
        device_ = std::make_shared<FileTransferDevice>();
        device_->RejectWrite(c.kind, c.command, c.occurrence);
        auto response = Run(c.name);
        EXPECT_EQ(response->statusName, "ErrorTransport");
        EXPECT_EQ(response->message, "Transport error.");
        EXPECT_EQ(response->detail, c.detail);
    }
    // A close whose third status request is rejected ends there.
    device_ = std::make_shared<FileTransferDevice>();
    // The zeros keep the close polling long enough to send a third request; with a normal reply
    // first, the rejection would never be reached.
    device_->ScriptStatuses(ft::kCloseFile, {0, 0, 0});
    device_->RejectWrite(2, 0, 3);
    auto close = Run("close_file");
    EXPECT_EQ(close->statusName, "ErrorTransport");
    EXPECT_TRUE(close->retry);
    EXPECT_EQ(close->retryDelay, 200);
}

TEST_F(FileCommandTest, CancelAndStatusReportTheTransferState) {
    auto idle = Run("cancel_file_transfer");
    EXPECT_EQ(idle->code, 200);
    EXPECT_EQ(idle->message, "Idle");
    // Being busy is not an error: the code stays 200 in both states, and only the message tells
    // them apart.
    device_->SetIdle(false);
    auto busy = Run("request_file_transfer_status");
    EXPECT_EQ(busy->code, 200);
    EXPECT_EQ(busy->message, "In progress");
}

TEST_F(FileCommandTest, ReadsToTheEndOrToTheValue) {
    const Bytes file = Iota(100);
    device_->SetFile(0x0100, file);
    struct Case {
        std::uint64_t value;
        std::size_t size;
        std::int32_t shortFrame;
    };
    // Frames carry 56 bytes, so the file arrives as 56 + 44. Value 0 reads until the short frame.
    // Value 60 needs the second frame too, so the response is cut to 60 bytes and still reports a
    // short frame. Value 56 is met by the first, full frame, so it reports 0.
    for (const auto& c : {Case{0, 100, 1}, Case{60, 60, 1}, Case{56, 56, 0}}) {
        SCOPED_TRACE(c.value);
        // Each case expects the file from its first byte, so it is opened again before every read.
        Run("open_file_for_read");
        auto response = Run("read_payload", {}, c.value);
        EXPECT_EQ(response->code, 200);
        EXPECT_EQ(response->replyPayload, Bytes(file.begin(), file.begin() + static_cast<long>(c.size)));
        EXPECT_EQ(response->value, c.shortFrame);
    }
}

TEST_F(FileCommandTest, AReadOfEndlessFullFramesIsBounded) {
    timing::ScopedScale noPauses(1e-12);
    // Logging is switched off as well, since a read that long could ask for a great many pauses
    // and this test compares none of them.
    timing::SetSleepObserver(nullptr);
    device_->SetFile(0x0100, {});
    device_->SendFramesForever(true);
    Run("open_file_for_read");
    auto response = Run("read_payload");
    EXPECT_NE(response->code, 200);
    EXPECT_EQ(response->message, "Transport error.");
    EXPECT_EQ(response->detail, "Read error failure.");
    // The result may pass the limit by at most one 56-byte frame.
    EXPECT_LE(response->replyPayload.size(), file::ReadPayload::kMaxReadSize + 56);
}

TEST_F(FileCommandTest, HundredByteWriteIsOneBlockOfTwoFrames) {
    Run("open_file_for_write");
    // Drops the pauses of the open, so that the lists below hold those of the write alone.
    sleeps_.Clear();
    const std::size_t before = device_->Requests().size();
    const Bytes data = Iota(100);
    auto response = Run("write_payload", data, 0);
    EXPECT_EQ(response->code, 200);
    const auto requests = device_->Requests();
    // An assertion that stops the test, because the lines below index four entries through a raw
    // pointer into the copied request log.
    ASSERT_EQ(requests.size() - before, 4u);
    const auto* r = &requests[before];
    EXPECT_EQ(r[0].kind, 0);
    EXPECT_EQ(r[0].argument, 0);
    EXPECT_EQ(r[0].payload, Bytes(data.begin(), data.begin() + 56));
    EXPECT_EQ(r[1].argument, 1);
    EXPECT_EQ(r[1].payload, Bytes(data.begin() + 56, data.end()));
    EXPECT_EQ(r[2].kind, 1);
    EXPECT_EQ(r[2].command, ft::kCommitBlock);
    EXPECT_EQ(r[3].kind, 2);
    EXPECT_EQ(sleeps_.Sleeps(), (std::vector<long>{15, 15}));
    EXPECT_EQ(device_->File(0x0100), data);

    // Product kind 1 waits 300 ms after each commit.
    sleeps_.Clear();
    // Written without another open, since only the pauses are compared here. Against product kind
    // 0, the first 15 becomes 300 and the second stays.
    Run("write_payload", data, 0, 1);
    EXPECT_EQ(sleeps_.Sleeps(), (std::vector<long>{300, 15}));
}

TEST_F(FileCommandTest, BlocksFramesAndProgress) {
    Run("open_file_for_write");
    // The payload is longer than the value of 70000 on purpose: the value limits what is sent,
    // while a value of 0, as in the test above, sends the whole payload.
    const Bytes data = Iota(200000);
    std::vector<int> percents;
    std::shared_ptr<Response> response;
    std::vector<std::any> arguments{MakeFirmware(0, {1, 0, 0}, 0),
                                    std::shared_ptr<zelkor::protocol::channel::Facade>(device_),
                                    std::uint16_t{0x0100}, std::uint8_t{0}, data,
                                    std::uint64_t{70000}};
    auto command = registry_.Create("write_payload", arguments,
                                    [&](std::shared_ptr<Response> r) { response = r; });
    // SendBlocks is called directly because Execute takes no progress callback. The static_cast is
    // valid only while "write_payload" creates a WritePayload.
    file::WritePayload::SendBlocks(static_cast<file::WritePayload&>(*command),
                                   [&](std::uint8_t p) {
                                       percents.push_back(p);
                                       // Returning false lets the write go on, as the second
                                       // report shows.
                                       return false;
                                   });
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->code, 200);
    // Progress counts blocks, not bytes: 70000 bytes make two blocks, so the first reports 50
    // although it already carries 65536 bytes.
    EXPECT_EQ(percents, (std::vector<int>{50, 100}));
    EXPECT_EQ(device_->File(0x0100), Bytes(data.begin(), data.begin() + 70000));
    // The first block of 65536 bytes takes 1170 full frames and one of 16 bytes. The remaining
    // 4464 bytes take 79 full frames and one of 40.
    EXPECT_EQ(device_->CountOf(0, 0), 1171u + 80u);
    // The frame byte of the first block runs to 255, wraps to 0, and starts again at 0.
    const auto requests = device_->Requests();
    std::vector<std::uint8_t> frameBytes;
    for (const auto& r : requests) {
        if (r.kind == 0) {
            frameBytes.push_back(r.argument);
        }
    }
    EXPECT_EQ(frameBytes[255], 255);
    EXPECT_EQ(frameBytes[256], 0);
    EXPECT_EQ(frameBytes[1170], 1170 % 256);
    // Index 1171 is the first frame of the second block. Without the restart it would hold 1171 %
    // 256, which is 147.
    EXPECT_EQ(frameBytes[1171], 0);
}

TEST_F(FileCommandTest, ARefusedBlockEndsTheWrite) {
    Run("open_file_for_write");
    // Block numbers start at 1 here, and 5 is the status the device answers with. 70000 bytes
    // would need two blocks, so a single commit proves that the write stopped.
    device_->RefuseBlock(1, 5);
    auto response = Run("write_payload", Iota(70000), 0);
    EXPECT_EQ(response->code, 5);
    EXPECT_TRUE(response->retry);
    EXPECT_EQ(response->retryDelay, 200);
    EXPECT_EQ(device_->CountOf(1, ft::kCommitBlock), 1u);  // block 2 is never sent
}

// Zero bytes still count as one block, so progress is reported once, as 100, and the caller gets
// its response as for any other write.
TEST_F(FileCommandTest, AnEmptyWriteIsOneBlock) {
    Run("open_file_for_write");
    std::vector<int> percents;
    std::shared_ptr<Response> response;
    std::vector<std::any> arguments{MakeFirmware(0, {1, 0, 0}, 0),
                                    std::shared_ptr<zelkor::protocol::channel::Facade>(device_),
                                    std::uint16_t{0x0100}, std::uint8_t{0}, Bytes{},
                                    std::uint64_t{0}};
    auto command = registry_.Create("write_payload", arguments,
                                    [&](std::shared_ptr<Response> r) { response = r; });
    file::WritePayload::SendBlocks(static_cast<file::WritePayload&>(*command),
                                   [&](std::uint8_t p) {
                                       percents.push_back(p);
                                       return false;
                                   });
    EXPECT_EQ(response->code, 200);
    EXPECT_EQ(percents, std::vector<int>{100});
}

}  // namespace
}  // namespace commands_test
