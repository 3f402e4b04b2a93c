#pragma once

// The file-transfer commands: one device-file exchange each over a "file-transfer" channel (open
// for read or write, read the payload, write the payload, close, delete, cancel, transfer status).
// Each holds the channel's lock for its whole exchange and hands exactly one Response to its
// callback.
//
// Argument vector: [0] firmware record, [1] channel facade (read by the base command), [2]
// std::uint16_t file id, [3] std::uint8_t mode, [4] std::vector<std::uint8_t> payload (may be
// empty), [5] std::uint64_t value (the bytes to write, or the expected size of a read). A
// shorter vector or an element of another type refuses construction.

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "command/Command.h"
#include "protocol/FileTransferPacket.h"

namespace zelkor::device::file {

using command::ResponseCallback;

// Requests of the exchanges: a command (kind 1), a status request (kind 2 or 3, first field 0)
// and a transfer status read (first field 0x0100). None carries a payload.
std::shared_ptr<protocol::file_transfer::Packet> MakeFileCommandPacket(std::uint16_t fileId,
                                                                       std::uint16_t command,
                                                                       std::uint8_t byte);
std::shared_ptr<protocol::file_transfer::Packet> MakeFileStatusRequestPacket(std::uint16_t value,
                                                                             std::uint8_t kind);
std::shared_ptr<protocol::file_transfer::Packet> MakeFileReadStatusPacket(std::uint16_t value,
                                                                          std::uint8_t kind);

class Command : public command::Command {
  public:
    Command(std::vector<std::any> arguments, ResponseCallback callback);
    ~Command() override;

    // The values are not used: every exchange is fixed by the command.
    void SetValues(const std::vector<std::uint32_t>& values) override;
    // Every exchange interprets its replies itself.
    void DecodeReply(std::shared_ptr<command::Response> response) override;

    std::uint16_t FileId() const { return fileId_; }
    std::uint8_t Mode() const { return mode_; }
    std::uint64_t Value() const { return value_; }
    void SetName(const std::string& name) { name_ = name; }

  protected:
    // Hands the response to the callback (an empty callback raises bad_function_call).
    void Deliver(const std::shared_ptr<command::Response>& response);

    std::uint16_t fileId_ = 0;
    std::uint8_t mode_ = 0;
    std::uint64_t value_ = 0;
};

// Open for read or for write, then status polling until the device acknowledges the open.
class OpenCommand : public Command {
  public:
    OpenCommand(std::vector<std::any> arguments, ResponseCallback callback);
    void Execute() override;
    void SetCommandWord(std::uint16_t word) { commandWord_ = word; }

  protected:
    std::uint16_t commandWord_ = protocol::file_transfer::kOpenForWrite;
};

class OpenForReadCommand : public OpenCommand {
  public:
    using OpenCommand::OpenCommand;
    static std::shared_ptr<command::Command> Create(const std::vector<std::any>& arguments,
                                                    const ResponseCallback& callback);
};

class OpenForWriteCommand : public OpenCommand {
  public:
    using OpenCommand::OpenCommand;
    static std::shared_ptr<command::Command> Create(const std::vector<std::any>& arguments,
                                                    const ResponseCallback& callback);
};

class CloseCommand : public Command {
  public:
    using Command::Command;
    void Execute() override;
    static std::shared_ptr<command::Command> Create(const std::vector<std::any>& arguments,
                                                    const ResponseCallback& callback);
};

class DeleteFileCommand : public Command {
  public:
    using Command::Command;
    void Execute() override;
    void SetCommandWord(std::uint16_t word) { commandWord_ = word; }
    static std::shared_ptr<command::Command> Create(const std::vector<std::any>& arguments,
                                                    const ResponseCallback& callback);

  private:
    std::uint16_t commandWord_ = protocol::file_transfer::kDeleteFile;
};

class CancelCommand : public Command {
  public:
    using Command::Command;
    void Execute() override;
    static std::shared_ptr<command::Command> Create(const std::vector<std::any>& arguments,
                                                    const ResponseCallback& callback);
};

class RequestFileTransferStatusCommand : public Command {
  public:
    using Command::Command;
    void Execute() override;
    static std::shared_ptr<command::Command> Create(const std::vector<std::any>& arguments,
                                                    const ResponseCallback& callback);
};

// Receives the data frames of a file opened for reading, up to `value` bytes (0: to the end,
// bounded by kMaxReadSize), then asks the device for the file's status.
class ReadPayload : public Command {
  public:
    static constexpr std::size_t kMaxReadSize = 16u << 20;

    using Command::Command;
    void Execute() override;
    static std::shared_ptr<command::Command> Create(const std::vector<std::any>& arguments,
                                                    const ResponseCallback& callback);
};

// Writes the payload of an open file in 64 KiB blocks of 56-byte frames, each block committed
// and its status polled.
class WritePayload : public Command {
  public:
    static constexpr std::size_t kBlockSize = 65536;

    // Receives the percent of blocks written; answers true to cancel the write.
    using ProgressFunction = std::function<bool(std::uint8_t)>;
    // Answers true when the write is to stop; asked before every frame.
    using CancelQuery = std::function<bool()>;

    using Command::Command;
    // SendBlocks without a progress function.
    void Execute() override;
    // Runs the whole write on the calling thread and delivers exactly one Response.
    static void SendBlocks(WritePayload& command, const ProgressFunction& progress,
                           const CancelQuery& cancelled = nullptr);
    static std::shared_ptr<command::Command> Create(const std::vector<std::any>& arguments,
                                                    const ResponseCallback& callback);
};

}  // namespace zelkor::device::file
