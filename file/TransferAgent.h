#pragma once

// A device's agent for moving files: it runs the file-transfer commands by name on its own worker
// thread, sending each again until the device accepts it or it has been sent six times, and keeps
// the state of the one transfer in hand (file id, total size, byte counter, progress bytes,
// cancel flag, result record, completion and progress callbacks). The runners carry one file
// request each: open, read, write, close, delete, cancel, status, and a whole-file write.
//
// Callers use it in this order: SetTransferContext, SetCompletionCallback and
// SetProgressCallback, then the runners, then Finish.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "command/Invoker.h"
#include "command/Response.h"
#include "file/BlockTransferCommands.h"

namespace zelkor::device::file {

class TransferAgent : public protocol::Invoker {
  public:
    using ResponseCallback = device::command::ResponseCallback;
    using CompletionCallback = std::function<void(std::shared_ptr<command::Response>)>;
    using ProgressCallback = std::function<void(std::uint8_t)>;
    // current percent, step, span, and a fourth byte kept with them
    using ProgressBytes = std::array<std::uint8_t, 4>;

    // A command is sent at most this many times.
    static constexpr int kMaxSends = 6;

    explicit TransferAgent(int productKind);
    ~TransferAgent() override;

    // RunFileCommand without values, number or progress function.
    void Get(const std::string& name, ResponseCallback callback) override;
    void ExecuteByName(const std::string& name, ResponseCallback callback);
    // Runs a named file command on the worker thread until it answers 200 or has been sent six
    // times; blocks the caller until then. The callback receives exactly one Response: the first
    // with code 200, else the last; a refused creation or a missing channel is answered on the
    // caller's thread. A write cancelled by the cancel flag ends at once.
    void RunFileCommand(const std::string& name, const std::vector<std::uint8_t>& values,
                        std::uint64_t number, ResponseCallback callback,
                        ProgressFunction progress) override;
    // The same with a payload the caller holds in a shared buffer.
    void RunUntilDone(const std::string& name, const std::shared_ptr<std::vector<std::uint8_t>>& data,
                      std::uint64_t number, ResponseCallback callback, ProgressFunction progress);

    // Updates the one result record (creating it the first time). Code 0 takes the code of the
    // status name; an empty message becomes the status name; an empty detail keeps the old one.
    void SetResult(const std::string& statusName, std::int16_t code, std::string message,
                   std::string detail);
    // Hands a copy of the result record (number set when not 0) to the completion callback.
    void Finish(std::int32_t number);
    void SetTransferContext(std::uint16_t fileId, std::uint64_t totalSize,
                            const ProgressBytes& progress);
    void SetCompletionCallback(CompletionCallback callback);
    void SetProgressCallback(ProgressCallback callback);
    // Stops a payload write in hand before its next frame and raises the abort request of the
    // current block transfer; any thread may call it.
    void Cancel();
    bool IsCancelRequested() const { return cancel_.load(); }

    // The block-transfer sequence: 2, 3, ..., 255, then 2 again.
    void NextSequence();
    std::uint8_t Sequence() const;
    bool HasPjpChannel();

    // Runners. Each records failures in the result record and answers whether it succeeded.
    bool OpenFileForRead();
    bool OpenFileForWrite();
    bool ReadPayload(std::vector<std::uint8_t>& out, std::uint64_t expectedSize);
    bool WritePayload(const std::vector<std::uint8_t>& data, std::uint64_t length);
    bool WriteSharedPayload(const std::shared_ptr<std::vector<std::uint8_t>>& data,
                            std::uint64_t length);
    bool CloseFile();
    // Sends the delete when the device is idle, then finishes the transfer.
    void DeleteFile();
    bool CancelFileTransfer();
    bool RequestFileTransferStatus();
    // Open for write, write the whole buffer, close; then finishes the transfer.
    void WriteFile(const std::shared_ptr<std::vector<std::uint8_t>>& data);

    // The states of a block transfer, as its context stores them.
    enum BlockTransferState : int {
        BTSetup = 1,
        BTSendLargeInit = 2,
        BTSendInit = 3,
        BTSendXfer = 4,
        BTSendLargeExec = 5,
        BTSendExec = 6,
        BTSendAbort = 7,
        BTComplete = 8,
        BTErrCleanup = 9,
    };
    static constexpr std::uint32_t kBlockSize = 0x100000;
    static constexpr std::uint32_t kWindowSize = 0x40000;
    static constexpr std::uint32_t kMaxFrame = 1024;
    // Room the PJP and block-transfer headers take of one write.
    static constexpr std::size_t kFrameOverhead = 64;

    // Moves the buffer to the device over the "pjp" channel by block transfer, then
    // finishes the transfer; blocks the calling thread until then. The caller holds the device's
    // transfer flag.
    void BlockTransfer(std::uint16_t fileId, std::shared_ptr<std::vector<std::uint8_t>> data,
                       const std::string& name);
    // The block-transfer state machine (direction 0: to the device). Its outcome is the result
    // record.
    void LargeFileTransfer(std::uint16_t fileId, std::uint8_t direction,
                           const std::shared_ptr<protocol::channel::Facade>& channel,
                           const std::shared_ptr<std::vector<std::uint8_t>>& data,
                           const std::string& name);
    // The device's sticky error byte (selector 0 rx, 1 tx); 255 when it cannot be read.
    std::uint8_t ReadStickyErrors(const std::shared_ptr<protocol::channel::Facade>& channel,
                                  std::uint8_t selector);
    // The context of the current (or last) block transfer; null before the first.
    std::shared_ptr<protocol::pjp::_PjpFileTransferContext> CurrentTransferContext() const;
    std::uint16_t TransferCounter() const { return transferCounter_; }
    // The percent of a block transfer sent, rounded down; in 64 bits, so that buffers above
    // about 42.9 MB do not overflow. 0 for an empty total.
    static std::uint8_t BlockPercent(std::uint32_t total, std::uint32_t remaining);

    // Observations.
    std::uint16_t FileId() const { return fileId_; }
    std::uint64_t TotalSize() const { return totalSize_; }
    std::uint64_t ByteCounter() const { return byteCounter_; }
    ProgressBytes Progress() const { return progress_; }
    // A copy of the result record; null before the first SetResult.
    std::shared_ptr<command::Response> ResultSnapshot() const;

  private:
    // One command run: the payload is copied into argument 4 of every command created.
    void Run(const std::string& name, const std::vector<std::uint8_t>& payload,
             std::uint64_t number, const ResponseCallback& callback,
             const ProgressFunction& progress);
    // Runs a command and waits for its one Response.
    std::shared_ptr<command::Response> RunAndWait(const std::string& name,
                                                  const std::vector<std::uint8_t>& payload,
                                                  std::uint64_t number,
                                                  const ProgressFunction& progress);
    bool Open(const char* command, const char* failure);
    bool WriteRun(const std::vector<std::uint8_t>& data, std::uint64_t length, bool scaled);
    bool StatusRun(const char* command, bool reportFailure);
    void StepProgress();
    // Runs one block-transfer command on the worker thread and waits for its one Response;
    // advances the sequence afterwards. With `store`, the Response becomes the result record.
    std::shared_ptr<command::Response> RunBlockStep(
        const std::string& name, const std::shared_ptr<protocol::channel::Facade>& channel,
        const std::shared_ptr<protocol::pjp::_PjpFileTransferContext>& context,
        const std::vector<int>& values, bool store);
    // Runs a created command's Execute on the worker thread; the answer comes through `answer`,
    // exactly once, also when the task throws or is dropped unrun.
    std::shared_ptr<command::Response> ExecuteOnWorker(
        const std::string& name,
        const std::function<std::shared_ptr<command::Command>(const command::ResponseCallback&)>&
            create,
        const std::function<void(const std::shared_ptr<command::Response>&)>& onAnswer);
    void Report(std::uint8_t percent);

    std::uint16_t fileId_ = 0;
    std::uint8_t mode_ = 0;
    CompletionCallback completion_;
    ProgressCallback progressCallback_;
    std::uint64_t totalSize_ = 0;
    std::uint64_t byteCounter_ = 0;
    ProgressBytes progress_{};
    std::shared_ptr<command::Response> result_;
    mutable std::mutex mutex_;
    std::atomic<bool> cancel_{false};
    std::uint8_t pjpHeaderByte_ = 0;
    std::array<std::uint8_t, 4> pjpSequence_{2, 0xFF, 1, 2};  // first, last, step, current
    mutable std::mutex contextLock_;  // guards the current context pointer
    std::shared_ptr<protocol::pjp::_PjpFileTransferContext> pjpContext_;
    std::uint16_t transferCounter_ = 0;
};

}  // namespace zelkor::device::file
