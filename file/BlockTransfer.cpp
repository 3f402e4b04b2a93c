// The file agent's PJP block transfer: a state machine on the caller's thread that cuts the
// buffer into blocks of 1 MiB, windows of 256 KiB and frames of at most 1024 bytes, and runs one
// block-transfer command per step on the agent's worker thread.

#include <algorithm>
#include <string>

#include "Utilities/Logging.h"
#include "file/TransferAgent.h"
#include "network/Channel.h"

namespace zelkor::device::file {

using command::MakeResponse;
using command::Response;
using protocol::pjp::_PjpFileTransferContext;
using utilities::logging::GlobalTraceAgent;
using utilities::logging::kCategoryPkt;
using utilities::logging::kTraceError;
using utilities::logging::kTraceVerbose;

namespace {

// File ids that BTSetup lets through; another id ends the transfer with ErrorPJPBTInvalidArgument
// before a command is sent. 0xFFFF is the one id whose large init also carries the file name (see
// BTInit).
constexpr std::uint16_t kAcceptedFileIds[] = {0x0004, 0x0103, 0x0500, 0xFFFF};
constexpr std::uint8_t kToDeviceFlags = 0x16;
constexpr std::uint16_t kInitWord = 0x8000;
// What ReadStickyErrors returns when its command did not succeed. A byte that was really read as
// 0xFF looks the same.
constexpr std::uint8_t kUnread = 255;

template <class... Args>
void StepTrace(std::int32_t level, const char* format, Args... args) {
    GlobalTraceAgent().Trace(level, kCategoryPkt, nullptr, format, args...);
}

// Covers just the four states whose case is shared by two states, where the trace has to tell them
// apart; other states give an empty string.
const char* StateName(int state) {
    switch (state) {
        case TransferAgent::BTSendLargeInit:
            return "BTSendLargeInit";
        case TransferAgent::BTSendInit:
            return "BTSendInit";
        case TransferAgent::BTSendLargeExec:
            return "BTSendLargeExec";
        case TransferAgent::BTSendExec:
            return "BTSendExec";
        default:
            return "";
    }
}

}  // namespace

// Raises flags and returns without waiting. The command in progress is not interrupted here:
// LargeFileTransfer looks at abortRequest between two commands and then goes to BTSendAbort.
// contextLock_ guards the pointer, which the transfer's thread replaces when a new transfer
// starts, while the flag itself is atomic.
void TransferAgent::Cancel() {
    cancel_.store(true);
    std::lock_guard<std::mutex> lock(contextLock_);
    if (pjpContext_) {
        pjpContext_->abortRequest.store(true);
    }
}

// Share already sent, rounded down, so 100 appears only when nothing remains: 3 MiB with 1 MiB
// left gives 66. An empty total or a remainder above the total gives 0 rather than a division by
// zero or a wrapped difference. The 64-bit product matters from about 41 MiB sent, where a
// hundredfold no longer fits 32 bits.
std::uint8_t TransferAgent::BlockPercent(std::uint32_t total, std::uint32_t remaining) {
    if (total == 0 || remaining > total) {
        return 0;
    }
    return static_cast<std::uint8_t>((std::uint64_t{total} - remaining) * 100 / total);
}

// Hands out shared ownership, so the context outlives the transfer for whoever holds it. After a
// transfer the last context stays available, without its data buffer; it is null until a first
// transfer has published one.
std::shared_ptr<_PjpFileTransferContext> TransferAgent::CurrentTransferContext() const {
    std::lock_guard<std::mutex> lock(contextLock_);
    return pjpContext_;
}

// Entry point of a block transfer. Both ways out set the result first and call Finish last;
// LargeFileTransfer itself does not call Finish, so another caller of it would have to.
void TransferAgent::BlockTransfer(std::uint16_t fileId,
                                  std::shared_ptr<std::vector<std::uint8_t>> data,
                                  const std::string& name) {
    std::shared_ptr<protocol::channel::Facade> channel;
    // An exception from the lookup is treated like a missing channel: it leaves the pointer null,
    // and the check below turns that into a result instead of letting it escape to the caller.
    try {
        channel = GetChannel("pjp", "");
    } catch (...) {
    }
    if (!channel) {
        SetResult("ErrorPJPChannelNotFound", 0, "PJP channel not found.", "");
        Finish(0);
        return;
    }
    LargeFileTransfer(fileId, 0, channel, data, name);
    Finish(0);
}

// Runs one registered command on the worker and returns its response. With `store` false the
// response is returned but the agent's result stays as it was, which the cleanup abort relies on
// to keep the original error.
std::shared_ptr<Response> TransferAgent::RunBlockStep(
    const std::string& name, const std::shared_ptr<protocol::channel::Facade>& channel,
    const std::shared_ptr<_PjpFileTransferContext>& context, const std::vector<int>& values,
    bool store) {
    auto response = ExecuteOnWorker(
        name,
        [&](const ResponseCallback& reply) {
            // The order is a contract with BTCommand's constructor: header byte, sequence and
            // context at positions 2, 3 and 4, step values from 5 on. The types count too, since
            // std::any_cast throws unless the stored type matches exactly; the values must
            // therefore stay int.
            std::vector<std::any> arguments{FirmwareRecord(), channel, pjpHeaderByte_, Sequence(),
                                            context};
            for (int value : values) {
                arguments.emplace_back(value);
            }
            return registry_.Create(name, arguments, reply);
        },
        [this, store](const std::shared_ptr<Response>& answer) {
            if (store) {
                SetResult(answer->statusName, static_cast<std::int16_t>(answer->code),
                          answer->message, answer->detail);
            }
        });
    // Advances after failed steps as well, so the next step goes out under a new sequence number.
    NextSequence();
    return response;
}

// Drives the whole transfer on the calling thread until a state sets `ended`. A 2.5 MiB buffer
// makes 3 blocks and 10 windows: one large init, two inits for new blocks and seven for further
// windows, a plain exec after each of the first two blocks and a large exec at the end. A failed
// step leads to BTErrCleanup, so no frame is sent after an error.
void TransferAgent::LargeFileTransfer(std::uint16_t fileId, std::uint8_t direction,
                                      const std::shared_ptr<protocol::channel::Facade>& channel,
                                      const std::shared_ptr<std::vector<std::uint8_t>>& data,
                                      const std::string& name) {
    if (!data) {
        SetResult("ErrorUnknownArgument", 0, "Invalid input file or file content(buffer).", "");
        return;
    }
    // A fresh context per transfer, published under the lock so that Cancel can reach it. The loop
    // then works on it without the lock; apart from the atomic abortRequest, its fields are left
    // to the loop and the command it is running.
    auto shared = std::make_shared<_PjpFileTransferContext>();
    {
        std::lock_guard<std::mutex> lock(contextLock_);
        pjpContext_ = shared;
    }
    auto& context = *shared;
    context.state = BTSetup;
    // A missing response counts as a failure, just like a code other than 200.
    const auto succeeded = [](const std::shared_ptr<Response>& response) {
        return response && response->code == 200;
    };
    const auto run = [&](const char* command, std::vector<int> values) {
        return succeeded(RunBlockStep(command, channel, shared, values, true));
    };

    for (bool ended = false; !ended;) {
        // A request raised while the last command ran takes effect now. A transfer whose final
        // exec was accepted is complete, and a failed one is cleaned up with an abort anyway.
        if (context.abortRequest.load() && context.state != BTComplete &&
            context.state != BTErrCleanup) {
            context.state = BTSendAbort;
        }
        switch (context.state) {
            case BTSetup: {
                StepTrace(kTraceVerbose, "PJP Large File Transfer: BTSetup");
                context.fileId = fileId;
                context.name = name;
                const bool accepted = std::find(std::begin(kAcceptedFileIds),
                                                std::end(kAcceptedFileIds),
                                                fileId) != std::end(kAcceptedFileIds);
                // Kind 3 selects stream code 0xAD2E in StreamCodeOfKind. The values for a refused
                // id are stored in the context but not sent, because the check below ends the
                // transfer.
                context.transferClass = accepted ? 0x0010 : 0xFFFF;
                context.kind = accepted ? 3 : 0xFF;
                context.totalSize = static_cast<std::uint32_t>(data->size());
                if (context.totalSize == 0xFFFFFFFFu || !accepted) {
                    SetResult("ErrorPJPBTInvalidArgument", 0, "", "");
                    ended = true;
                    break;
                }
                context.direction = direction;
                context.flags = kToDeviceFlags;
                context.transferNumber = ++transferCounter_;
                context.initWord = kInitWord;
                context.windowSize = kWindowSize;
                context.blockSize = kBlockSize;
                context.remainingTotal = context.totalSize;
                context.remainingInBlock = std::min(context.blockSize, context.remainingTotal);
                context.remainingInWindow = std::min(context.windowSize, context.remainingTotal);
                // Rounds up: 2.5 MiB is 2621440 bytes, and (2621440 + 1048575) / 1048576 gives 3.
                // The sum is made in 64 bits because it could overflow 32. An empty buffer gives 0
                // blocks and is refused below, so the later states can count on at least one byte
                // to send.
                context.blockCount = static_cast<std::uint16_t>(
                    (std::uint64_t{context.totalSize} + context.blockSize - 1) / context.blockSize);
                // A channel whose writes cannot hold the headers and a frame cannot carry the
                // transfer at all: it is refused before anything is sent.
                const auto& transport = channel ? channel->TransportChannel() : nullptr;
                const std::size_t largestWrite = transport ? transport->MaxWriteSize() : 0;
                if (context.blockCount == 0 || largestWrite <= kFrameOverhead) {
                    SetResult("ErrorPJPBTInvalidBufferSize", 0, "", "");
                    ended = true;
                    break;
                }
                context.blockIndex = 0;
                context.windowIndex = 0;
                context.data = data;
                context.bytesSent = 0;
                context.abortRequest.store(false);
                context.aborted = false;
                // The first block has no init of its own: the large init opens it, and newBlock
                // makes that init set up the block's counters.
                context.newBlock = true;
                context.state = BTSendLargeInit;
                break;
            }
            case BTSendLargeInit:
            case BTSendInit: {
                const bool large = context.state == BTSendLargeInit;
                StepTrace(kTraceVerbose, "PJP Large File Transfer: %s", StateName(context.state));
                if (context.newBlock) {
                    StepTrace(kTraceVerbose, "   new init");
                    // Must come before the command is created: BTInit's constructor raises
                    // windowIndex for each further window, so the windows of a full block count 0
                    // to 3.
                    context.windowIndex = 0;
                    context.remainingInBlock = std::min(context.blockSize, context.remainingTotal);
                } else {
                    StepTrace(kTraceVerbose, "   reinit");
                }
                // Limited by the total but not by the block. That is enough while a block is a
                // whole number of windows (1 MiB is four times 256 KiB), so that a window cannot
                // run into the next block. Other sizes would need a third limit here.
                context.remainingInWindow = std::min(context.windowSize, context.remainingTotal);
                // newBlock is cleared after the command has run, because BTInit reads it to choose
                // its fields and payload. Clearing it earlier would turn the opening of a block
                // into a further window.
                if (run("bt_init", {large ? 1 : 0})) {
                    context.newBlock = false;
                    context.state = BTSendXfer;
                } else {
                    context.state = BTErrCleanup;
                }
                break;
            }
            case BTSendXfer: {
                // Worked out before the check for a finished window, so the pass that follows the
                // last frame still reports 100 ahead of the final exec. Comparing with the stored
                // value keeps thousands of frames from each causing a report.
                const std::uint8_t percent =
                    BlockPercent(context.totalSize, context.remainingTotal);
                if (percent != context.percent) {
                    context.percent = percent;
                    Report(percent);
                }
                StepTrace(kTraceVerbose,
                          "PJP Large File Transfer: BTSendXfer (remaining sizes: block: %u, "
                          "frame: %u, total: %u, progress: %u)",
                          context.remainingInWindow, context.remainingInBlock,
                          context.remainingTotal, static_cast<unsigned>(percent));
                if (context.remainingInWindow == 0) {
                    // The total is tested first because the end of the last block empties both
                    // counters. Testing the block first would send a plain exec and then open a
                    // block with nothing in it.
                    context.state = context.remainingTotal == 0   ? BTSendLargeExec
                                    : context.remainingInBlock == 0 ? BTSendExec
                                                                    : BTSendInit;
                    break;
                }
                const std::size_t largestWrite = channel->TransportChannel()->MaxWriteSize();
                // BTSetup refused channels whose largest write does not exceed the overhead;
                // without that, this unsigned subtraction could wrap to a huge limit. With a limit
                // of 1000, a full window of 262144 bytes goes out as 262 full frames and one of
                // 144.
                const auto limit = static_cast<std::uint32_t>(
                    std::min<std::size_t>(largestWrite - kFrameOverhead, kMaxFrame));
                const std::uint32_t length = std::min(context.remainingInWindow, limit);
                // The counters move after success only. BTXfer copies its frame from offset
                // bytesSent, so they must stand still while the command is built, and they must
                // move together: bytesSent plus remainingTotal equals totalSize.
                if (run("bt_xfer", {static_cast<int>(length), static_cast<int>(limit)})) {
                    context.remainingInWindow -= length;
                    context.remainingInBlock -= length;
                    context.remainingTotal -= length;
                    context.bytesSent += length;
                } else {
                    context.state = BTErrCleanup;
                }
                break;
            }
            case BTSendLargeExec:
            case BTSendExec: {
                const bool large = context.state == BTSendLargeExec;
                StepTrace(kTraceVerbose, "PJP Large File Transfer: %s", StateName(context.state));
                if (!run("bt_exec", {large ? 1 : 0})) {
                    context.state = BTErrCleanup;
                } else if (large) {
                    context.state = BTComplete;
                } else {
                    context.newBlock = true;
                    context.state = BTSendInit;
                }
                break;
            }
            case BTSendAbort: {
                StepTrace(kTraceVerbose, "PJP Large File Transfer: BTSendAbort");
                // bt_abort asks for no reply, so success here tells that the packet was written,
                // not that the device confirmed it.
                if (run("bt_abort", {})) {
                    context.aborted = true;
                    context.state = BTComplete;
                } else {
                    context.state = BTErrCleanup;
                }
                context.abortRequest.store(false);
                break;
            }
            case BTComplete: {
                StepTrace(kTraceVerbose, "PJP Large File Transfer: BTComplete");
                // Replaces the result that the successful bt_abort has just stored; otherwise a
                // cancelled transfer would read as a success. Without an abort, the large exec's
                // response stays as the transfer's result.
                if (context.aborted) {
                    SetResult("ErrorPJPBTTransferAborted", 0, "", "");
                }
                ended = true;
                break;
            }
            // Unknown states end here too, so the loop cannot spin on one. The failed step's
            // status, code and message are kept and its detail is replaced by the two error bytes;
            // ErrorTransport stands in when there is no result at all.
            case BTErrCleanup:
            default: {
                StepTrace(kTraceVerbose, "PJP Large File Transfer: BTErrCleanup");
                const unsigned rx = ReadStickyErrors(channel, 0);
                const unsigned tx = ReadStickyErrors(channel, 1);
                const std::string detail = "rx sticky err: " + std::to_string(rx) +
                                           "  tx sticky err: " + std::to_string(tx);
                StepTrace(kTraceVerbose, "%s", detail);
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (!result_) {
                        result_ = MakeResponse("ErrorTransport");
                    }
                    result_->detail = detail;
                }
                StepTrace(kTraceVerbose, " Try to send a cleanup BT Abort");
                // Run without storing, so the abort's outcome shows in the trace alone. The
                // transfer ends either way.
                if (succeeded(RunBlockStep("bt_abort", channel, shared, {}, false))) {
                    StepTrace(kTraceVerbose, " BT Abort succeeded.");
                } else {
                    StepTrace(kTraceError, " BT Abort failed.");
                }
                ended = true;
                break;
            }
        }
    }
    // The buffer belongs to the caller again; a late abort request has nothing left to stop.
    context.data.reset();
}

// Returns bits 8 to 15 of the reply's value, so 0x1234 gives 0x12. The cleanup passes selector 0
// for the rx byte and 1 for tx. `answer` is a local filled through a reference and returned
// directly afterwards, so the check has to have run by the time ExecuteOnWorker returns.
std::uint8_t TransferAgent::ReadStickyErrors(
    const std::shared_ptr<protocol::channel::Facade>& channel, std::uint8_t selector) {
    std::uint8_t answer = kUnread;
    const std::string name = "sticky_errors";
    ExecuteOnWorker(
        name,
        [&](const ResponseCallback& reply) {
            const std::vector<std::any> arguments{FirmwareRecord(),
                                                  channel,
                                                  pjpHeaderByte_,
                                                  Sequence(),
                                                  std::uint8_t{0},
                                                  std::vector<int>{0, selector, 2}};
            return registry_.Create(name, arguments, reply);
        },
        [&answer](const std::shared_ptr<Response>& response) {
            if (response->code == 200) {
                answer = static_cast<std::uint8_t>((response->value64 >> 8) & 0xFF);
            }
        });
    return answer;
}

}  // namespace zelkor::device::file
