/*
 * Runs device file transfers by turning each step into a named command, executing it on a worker
 * queue and blocking the caller until it is answered. Open, read, write, close and delete go
 * through RunAndWait to Run, which builds the command from the registry and sends it again after a
 * failure until it succeeds, is cancelled or reaches the send limit. ExecuteOnWorker is the
 * single-send route for a command its caller builds. The steps record their outcome in result_
 * under mutex_, and Finish hands a copy to the completion callback. SetTransferContext belongs
 * before the open, because it supplies the file id, total size and progress shares and clears the
 * cancel flag.
 */
#include "file/TransferAgent.h"

#include <any>
#include <chrono>
#include <exception>
#include <future>
#include <iostream>

#include "Utilities/Logging.h"
#include "Utilities/Time.h"
#include "command/Exceptions.h"
#include "file/FileCommands.h"

namespace zelkor::device::file {

using command::MakeResponse;
using command::Response;
using utilities::logging::GlobalTraceAgent;

namespace {

constexpr const char* kSuccess = "Success";

// Contains whatever the callback throws, because it runs inside the reply, ahead of the signal the
// sender waits for. An exception escaping here would skip that signal, and from the drop guard's
// destructor it would end the process.
void CallSafely(const TransferAgent::ResponseCallback& callback,
                const std::shared_ptr<Response>& response) {
    if (!callback) {
        return;
    }
    try {
        callback(response);
    } catch (const std::exception& e) {
        GlobalTraceAgent().Trace(utilities::logging::kTraceError, 0, nullptr,
                                 "file transfer callback threw: %s", std::string(e.what()));
    } catch (...) {
        GlobalTraceAgent().Trace(utilities::logging::kTraceError, 0, nullptr,
                                 "file transfer callback threw");
    }
}

// Builds the answer for a request that never became a running command, so the caller's callback
// still receives a Response with a status name, a message and the command name.
std::shared_ptr<Response> Refusal(const char* statusName, const std::string& message,
                                  const std::string& name) {
    auto response = MakeResponse(statusName);
    response->message = message;
    response->detail = "Command: " + name;
    return response;
}

// One send of a command: answered once, by the command or, when it cannot answer, for it.
struct Attempt {
    // Set by exchange, so the first answer wins and a later one, such as the drop guard's, is
    // ignored. Without it the promise would be satisfied twice, which throws.
    std::atomic<bool> answered{false};
    std::promise<void> signal;
};

// Answers an attempt whose task ended (or was dropped unrun) without an answer.
class AnswerOnDrop {
  public:
    explicit AnswerOnDrop(std::function<void(std::shared_ptr<Response>)> answer)
        : answer_(std::move(answer)) {}
    // The null response stands for "no answer came". The reply turns it into ErrorTransport, or
    // ignores it when the command has already answered. Destructors are noexcept, so the answer
    // function must not throw.
    ~AnswerOnDrop() { answer_(nullptr); }
    AnswerOnDrop(const AnswerOnDrop&) = delete;
    AnswerOnDrop& operator=(const AnswerOnDrop&) = delete;

  private:
    std::function<void(std::shared_ptr<Response>)> answer_;
};

// Runs a command's work on the worker thread; what it throws is traced, and the attempt is then
// answered by its drop guard.
void RunTraced(const std::string& name, const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& e) {
        GlobalTraceAgent().Trace(utilities::logging::kTraceError, 0, nullptr,
                                 "%s: command threw: %s", name, std::string(e.what()));
    } catch (...) {
        GlobalTraceAgent().Trace(utilities::logging::kTraceError, 0, nullptr,
                                 "%s: command threw", name);
    }
}

}  // namespace

TransferAgent::TransferAgent(int productKind) : Invoker(productKind) {
    channelPreferences_ = {"uvc", "hid-pjp", "hid",     "udp-pjp",  "udp", "mock-pjp",
                           "mock", "spi-pjp", "spi",     "bulk-pjp", "bulk"};
}

TransferAgent::~TransferAgent() {
    // The worker may still run a command that calls back into the agent: stop it first.
    workerQueue_.Stop();
}

void TransferAgent::Get(const std::string& name, ResponseCallback callback) {
    ExecuteByName(name, std::move(callback));
}

void TransferAgent::ExecuteByName(const std::string& name, ResponseCallback callback) {
    Run(name, {}, 0, callback, nullptr);
}

void TransferAgent::RunFileCommand(const std::string& name, const std::vector<std::uint8_t>& values,
                                   std::uint64_t number, ResponseCallback callback,
                                   ProgressFunction progress) {
    Run(name, values, number, callback, progress);
}

// Null data is sent as an empty payload. The vector passed to Run is a temporary copy that lives
// until Run returns, so it covers every resend.
void TransferAgent::RunUntilDone(const std::string& name,
                                 const std::shared_ptr<std::vector<std::uint8_t>>& data,
                                 std::uint64_t number, ResponseCallback callback,
                                 ProgressFunction progress) {
    const std::shared_ptr<std::vector<std::uint8_t>> held = data;
    Run(name, held ? *held : std::vector<std::uint8_t>{}, number, callback, progress);
}

// Blocks until the request is settled. The final callback finishes before the signal is set, so
// callers may let it write to their own stack variables, as RunAndWait does.
void TransferAgent::Run(const std::string& name, const std::vector<std::uint8_t>& payload,
                        std::uint64_t number, const ResponseCallback& callback,
                        const ProgressFunction& progress) {
    std::shared_ptr<protocol::channel::Facade> channel;
    try {
        channel = GetChannel("file-transfer", "");
    } catch (...) {
        // No file-transfer channel: the request is still answered, once.
        CallSafely(callback, Refusal("ErrorTransport", "Transport error.", name));
        return;
    }
    // Shared by all sends of one request. It needs no lock: the reply writes it before setting the
    // signal, and the loop reads it only after waiting for that signal.
    struct RunState {
        int sends = 0;
        bool done = false;
    };
    auto run = std::make_shared<RunState>();
    while (!run->done) {
        auto attempt = std::make_shared<Attempt>();
        std::future<void> answered = attempt->signal.get_future();
        // Order and exact types must match the argument vector the commands expect. std::any does
        // not convert, so changing the type of a member such as fileId_ would make construction
        // fail. The vector is rebuilt for every send, while the channel is obtained once and
        // reused.
        const std::vector<std::any> arguments{FirmwareRecord(), channel,     fileId_,
                                              mode_,            payload,     number};
        auto reply = [run, attempt, callback](std::shared_ptr<Response> response) {
            if (attempt->answered.exchange(true)) {
                return;
            }
            if (!response) {
                response = MakeResponse("ErrorTransport");
            }
            // A write stopped by the cancel flag is not sent again.
            run->done = response->code == 200 || response->statusName == "ErrorTransferCanceled";
            // Counts the send just answered, so with a limit of 3 the third failure is the one
            // delivered, and the first two only lead to another send.
            if (++run->sends >= kMaxSends) {
                run->done = true;
            }
            if (run->done) {
                // The retry flag decides only whether to pause. A failure without it is sent again
                // at once, and intermediate failures never reach the callback.
                CallSafely(callback, response);
            } else if (response->retry) {
                utilities::timing::SleepFor(std::chrono::milliseconds(response->retryDelay));
            }
            // Must come last: it releases the caller, which then reads run->done. The retry pause
            // above therefore also delays the next send.
            attempt->signal.set_value();
        };

        std::shared_ptr<command::Command> created;
        try {
            // A command that cannot be built is refused at once and not retried, since the same
            // name would be refused again.
            created = registry_.Create(name, arguments, reply);
        } catch (const command::UnsupportedCommandException& e) {
            CallSafely(callback, Refusal("ErrorUnsupportedCommand", e.what(), name));
            return;
        } catch (const utilities::BoundedValueException<int>& e) {
            CallSafely(callback, Refusal("ErrorUnknownArgument", e.what(), name));
            return;
        } catch (const std::exception& e) {
            CallSafely(callback, Refusal("ErrorUnsupportedCommand", e.what(), name));
            return;
        }
        auto guard = std::make_shared<AnswerOnDrop>(reply);
        // Reads the flag each time it is asked, so a cancel raised while the write is running is
        // noticed between frames.
        const auto cancelled = [this] { return cancel_.load(); };
        workerQueue_.Post([created, guard, name, progress, cancelled] {
            RunTraced(name, [&] {
                // Only this branch passes on the progress function and the cancel query; Execute
                // runs without them. The cast needs the file:: prefix because the plain name here
                // finds the agent's own WritePayload method, whereas before :: only types and
                // namespaces are considered.
                auto* write = dynamic_cast<file::WritePayload*>(created.get());
                if (name == "write_payload" && write != nullptr) {
                    WritePayload::SendBlocks(*write, progress, cancelled);
                } else {
                    created->Execute();
                }
            });
        });
        // Leaves the queued task as the only owner of the command and the guard. If the guard were
        // still held here, a task that threw or was dropped would never trigger it, and the wait
        // below would not end.
        created.reset();
        guard.reset();
        answered.wait();
    }
}

// Sends once, without retries, and returns the answer itself. onAnswer runs before the future is
// fulfilled, so its effects are complete when this returns, and it sees refusals as well.
std::shared_ptr<Response> TransferAgent::ExecuteOnWorker(
    const std::string& name,
    const std::function<std::shared_ptr<command::Command>(const command::ResponseCallback&)>&
        create,
    const std::function<void(const std::shared_ptr<Response>&)>& onAnswer) {
    struct Answer {
        std::atomic<bool> answered{false};
        std::promise<std::shared_ptr<Response>> signal;
    };
    auto answer = std::make_shared<Answer>();
    auto future = answer->signal.get_future();
    auto reply = [answer, onAnswer](std::shared_ptr<Response> response) {
        if (answer->answered.exchange(true)) {
            return;
        }
        if (!response) {
            response = MakeResponse("ErrorTransport");
            response->message = "Transport error.";
        }
        // An exception from onAnswer is traced and swallowed so that the promise below is still
        // fulfilled and the caller wakes up.
        try {
            if (onAnswer) {
                onAnswer(response);
            }
        } catch (...) {
            GlobalTraceAgent().Trace(utilities::logging::kTraceError, 0, nullptr,
                                     "block transfer answer threw");
        }
        answer->signal.set_value(response);
    };

    std::shared_ptr<command::Command> created;
    std::shared_ptr<Response> refusal;
    try {
        created = create(reply);
    } catch (const command::UnsupportedCommandException& e) {
        refusal = Refusal("ErrorUnsupportedCommand", e.what(), name);
    } catch (const utilities::BoundedValueException<int>& e) {
        refusal = Refusal("ErrorUnknownArgument", e.what(), name);
    } catch (const std::exception& e) {
        refusal = Refusal("ErrorUnsupportedCommand", e.what(), name);
    } catch (...) {
        refusal = Refusal("ErrorTransport", "Transport error.", name);
    }
    // Covers both a throwing factory and one that returns null. The refusal passes through reply,
    // so if the factory already answered through its callback, that first answer stands.
    if (!created) {
        reply(refusal ? refusal : Refusal("ErrorTransport", "Transport error.", name));
        return future.get();
    }
    auto guard = std::make_shared<AnswerOnDrop>(reply);
    workerQueue_.Post(
        [created, guard, name] { RunTraced(name, [&] { created->Execute(); }); });
    created.reset();
    guard.reset();
    return future.get();
}

std::shared_ptr<Response> TransferAgent::RunAndWait(const std::string& name,
                                                    const std::vector<std::uint8_t>& payload,
                                                    std::uint64_t number,
                                                    const ProgressFunction& progress) {
    std::shared_ptr<Response> final;
    // Capturing the local by reference is sound only because Run does not return before the
    // callback has finished.
    Run(name, payload, number, [&final](std::shared_ptr<Response> response) { final = response; },
        progress);
    return final ? final : MakeResponse("ErrorTransport");
}

// ------------------------------------------------------------------------------------------------
// Transfer state

void TransferAgent::SetResult(const std::string& statusName, std::int16_t code,
                              std::string message, std::string detail) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Reuses the existing record, so fields not set here, such as value and replyPayload, keep
    // their contents. A code of 0 means "look it up from the status name", an empty message
    // becomes the status name, and an empty detail leaves the earlier one in place.
    if (result_) {
        result_->statusName = statusName;
        result_->code = code != 0 ? static_cast<std::uint16_t>(code)
                                  : command::StatusCodeOf(result_->statusName);
    } else {
        result_ = MakeResponse(statusName);
        if (code != 0) {
            result_->code = static_cast<std::uint16_t>(code);
        }
    }
    result_->message = message.empty() ? statusName : std::move(message);
    if (!detail.empty()) {
        result_->detail = std::move(detail);
    }
}

// Does nothing without a completion callback. With no recorded result it reports success, and a
// number of 0 leaves the stored value alone. The callback runs while mutex_ is held, so it must
// not call members that take this non-recursive lock, such as ResultSnapshot or SetResult.
void TransferAgent::Finish(std::int32_t number) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!completion_) {
        return;
    }
    if (!result_) {
        result_ = MakeResponse(kSuccess);
    }
    if (number != 0) {
        result_->value = number;
    }
    // The caller gets its own copy: the next transfer rewrites the agent's record.
    auto snapshot = std::make_shared<Response>(*result_);
    try {
        completion_(snapshot);
    } catch (...) {
        GlobalTraceAgent().Trace(utilities::logging::kTraceError, 0, nullptr,
                                 "file transfer completion threw");
    }
}

// Returns a copy, so the caller can read it without the lock while later steps rewrite the record.
// It is null until a first result is recorded.
std::shared_ptr<Response> TransferAgent::ResultSnapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return result_ ? std::make_shared<Response>(*result_) : nullptr;
}

// In the progress bytes, [0] is the current percent, [1] the step added by a successful open or
// close, and [2] the percentage by which data progress is scaled. The byte counter is not reset
// here; a successful open does that.
void TransferAgent::SetTransferContext(std::uint16_t fileId, std::uint64_t totalSize,
                                       const ProgressBytes& progress) {
    fileId_ = fileId;
    totalSize_ = totalSize;
    progress_ = progress;
    cancel_.store(false);
}

void TransferAgent::SetCompletionCallback(CompletionCallback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    completion_ = std::move(callback);
}

void TransferAgent::SetProgressCallback(ProgressCallback callback) {
    progressCallback_ = std::move(callback);
}

void TransferAgent::NextSequence() {
    auto& [first, last, step, current] = pjpSequence_;
    current = static_cast<std::uint8_t>(current + step);
    // The second test catches wrap-around of the 8-bit value. With first 10, last 20 and step 4,
    // 18 becomes 22 and returns to 10; with last 255 and step 1, 255 wraps to 0, which is below
    // first, and also returns to 10.
    if (current > last || current < first) {
        current = first;
    }
}

std::uint8_t TransferAgent::Sequence() const {
    return pjpSequence_[3];
}

// A lookup that throws counts as having no such channel, so callers get a plain yes or no.
bool TransferAgent::HasPjpChannel() {
    try {
        return GetChannel("pjp", "") != nullptr;
    } catch (...) {
        return false;
    }
}

// ------------------------------------------------------------------------------------------------
// Runners

void TransferAgent::Report(std::uint8_t percent) {
    if (progressCallback_) {
        progressCallback_(percent);
    }
}

void TransferAgent::StepProgress() {
    const std::uint8_t old = progress_[0];
    progress_[0] = static_cast<std::uint8_t>(progress_[0] + progress_[1]);
    // Reports only real growth, so a step of 0 makes no callback.
    if (progress_[0] > old) {
        Report(progress_[0]);
    }
}

bool TransferAgent::Open(const char* command, const char* failure) {
    SetResult(kSuccess, 0, "", "");
    const auto reply = RunAndWait(command, {}, 0, nullptr);
    const bool opened = reply->code == 200;
    if (opened) {
        SetResult(kSuccess, 0, "", "");
        byteCounter_ = 0;
        StepProgress();
        return true;
    }
    // The reply's message serves as the status name here, and the failure text becomes the
    // message.
    SetResult(reply->message, static_cast<std::int16_t>(reply->code), failure, "");
    std::uint16_t code = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Read back from the record rather than from the reply, because SetResult replaces a zero
        // code with the one belonging to the status name.
        code = result_->code;
    }
    // A busy device has no transfer of ours to cancel.
    if (code != 10 && code != 11) {
        CancelFileTransfer();
    }
    return false;
}

bool TransferAgent::OpenFileForRead() {
    return Open("open_file_for_read", "Failed to open file for read.");
}

bool TransferAgent::OpenFileForWrite() {
    return Open("open_file_for_write", "Failed to open file for write.");
}

bool TransferAgent::ReadPayload(std::vector<std::uint8_t>& out, std::uint64_t expectedSize) {
    SetResult(kSuccess, 0, "", "");
    const auto reply = RunAndWait("read_payload", out, expectedSize, nullptr);
    const bool read = reply->code == 200;
    if (read) {
        std::lock_guard<std::mutex> lock(mutex_);
        result_->replyPayload = reply->replyPayload;
        result_->valueText.assign(reply->replyPayload.begin(), reply->replyPayload.end());
        result_->value = reply->value;
        // Appends, so successive reads into the same vector accumulate.
        out.insert(out.end(), reply->replyPayload.begin(), reply->replyPayload.end());
    } else {
        SetResult(reply->message, static_cast<std::int16_t>(reply->code),
                  "Failed to read file contents.", "");
    }
    if (read && totalSize_ != 0) {
        progress_[0] = static_cast<std::uint8_t>(byteCounter_ * 100 / totalSize_ * progress_[2] / 100);
        Report(progress_[0]);
    }
    if (!read) {
        CancelFileTransfer();
    }
    return read;
}

bool TransferAgent::WriteRun(const std::vector<std::uint8_t>& data, std::uint64_t length,
                             bool scaled) {
    SetResult(kSuccess, 0, "", "");
    // Trims the write to what is left of the file: with a total of 1000 and 900 counted, a length
    // of 200 becomes 100, and a further call gets 0 and is refused below. Only the length is
    // trimmed; the data goes along whole. A total of 0 means the size is unknown and nothing is
    // trimmed.
    if (totalSize_ != 0 && byteCounter_ + length > totalSize_) {
        length = totalSize_ - byteCounter_;
    }
    byteCounter_ += length;
    if (length == 0) {
        SetResult("ErrorWritePastEndOfFile", 0, "The current operation writes past the end of file.",
                  "");
        return false;
    }
    // Called during the write, while the calling thread is blocked in Run, so the two do not touch
    // the progress fields at the same time. Returning true asks the write to stop.
    ProgressFunction progress = [this, scaled](std::uint8_t p) {
        if (totalSize_ == 0) {
            return cancel_.load();
        }
        const std::uint8_t old = progress_[0];
        // The counter already includes this write. For a first write of 500 out of 1000 bytes, 50
        // percent done gives a share of 25, and scaling by 80 stores 20. An unscaled write stores
        // the share of 25 but reports the raw 50.
        const std::uint64_t share = static_cast<std::uint64_t>(p) * byteCounter_ / totalSize_;
        progress_[0] = static_cast<std::uint8_t>(scaled ? share * progress_[2] / 100 : share);
        if (progress_[0] > old) {
            Report(scaled ? progress_[0] : p);
        }
        return cancel_.load();
    };
    const auto reply = RunAndWait("write_payload", data, length, progress);
    if (reply->code == 200) {
        return true;
    }
    // Recorded before the cancel, whose own reply does not touch result_, so the original failure
    // is what Finish delivers. The counter is then rolled back to leave out the failed bytes.
    SetResult(reply->message, static_cast<std::int16_t>(reply->code),
              "Failed to write file contents.", "");
    CancelFileTransfer();
    byteCounter_ -= length;
    return false;
}

bool TransferAgent::WritePayload(const std::vector<std::uint8_t>& data, std::uint64_t length) {
    return WriteRun(data, length, true);
}

bool TransferAgent::WriteSharedPayload(const std::shared_ptr<std::vector<std::uint8_t>>& data,
                                       std::uint64_t length) {
    return WriteRun(data ? *data : std::vector<std::uint8_t>{}, length, false);
}

bool TransferAgent::CloseFile() {
    SetResult(kSuccess, 0, "", "");
    const auto reply = RunAndWait("close_file", {}, 0, nullptr);
    if (reply->code != 200) {
        SetResult(reply->message, static_cast<std::int16_t>(reply->code), "Failed to close file.",
                  "");
        CancelFileTransfer();
        return false;
    }
    StepProgress();
    // The device has closed the file by now, so a shortfall is only recorded and no cancel is
    // sent. With a total of 1000 and 900 bytes counted, the close succeeds but the method returns
    // false.
    if (totalSize_ != 0 && byteCounter_ < totalSize_) {
        SetResult("ErrorStreamWriteIncomplete", 0, "Insufficient number of bytes sent.", "");
        return false;
    }
    return true;
}

void TransferAgent::DeleteFile() {
    SetResult(kSuccess, 0, "", "");
    // Deletes only when the device reports itself idle; any other answer takes the branch that
    // records a transfer in progress.
    if (RequestFileTransferStatus()) {
        const auto reply = RunAndWait("request_delete_file", {}, 0, nullptr);
        // Code 15 is accepted like 200 and leaves the success recorded at the start.
        if (reply->code != 200 && reply->code != 15) {
            SetResult(reply->message, static_cast<std::int16_t>(reply->code),
                      "Failed to delete file.", "");
        }
    } else {
        SetResult("ErrorDeleteFile", 0, "Another file transfer is in progress. Retry later.", "");
    }
    Finish(0);
}

bool TransferAgent::StatusRun(const char* command, bool reportFailure) {
    try {
        // The answer depends on the reply's message, not its code: only "Idle" counts as true. The
        // result record is left untouched, which lets failure paths cancel without losing their
        // error.
        return RunAndWait(command, {}, 0, nullptr)->message == "Idle";
    } catch (const std::exception& e) {
        if (reportFailure) {
            std::cout << e.what() << std::endl;
        }
        return false;
    }
}

bool TransferAgent::CancelFileTransfer() {
    return StatusRun("cancel_file_transfer", true);
}

bool TransferAgent::RequestFileTransferStatus() {
    return StatusRun("request_file_transfer_status", false);
}

// Each step runs only if the one before succeeded and records its own failure, so the single
// Finish reports the step that stopped the transfer, or success.
void TransferAgent::WriteFile(const std::shared_ptr<std::vector<std::uint8_t>>& data) {
    if (OpenFileForWrite()) {
        if (WriteSharedPayload(data, data ? data->size() : 0)) {
            CloseFile();
        }
    }
    Finish(0);
}

}  // namespace zelkor::device::file
