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
    // Stops a payload write in hand before its next frame; any thread may call it.
    void Cancel() { cancel_.store(true); }
    bool IsCancelRequested() const { return cancel_.load(); }

    // The block-transfer sequence: 2, 3, ..., 255, then 2 again.
    void NextSequence();
    std::uint8_t Sequence() const;
    bool HasPolyjoinChannel();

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
    std::array<std::uint8_t, 4> pjpSequence_{2, 0xFF, 1, 2};  // first, last, step, current
};

}  // namespace zelkor::device::file
