#pragma once

// The PJP block transfer: the state of one transfer shared between the file agent's state
// machine and the commands it creates, and the commands that carry each step as one PJP packet
// with a block-transfer section: "bt_init" opens a window or a block, "bt_xfer" carries one
// frame, "bt_exec" closes a block or the whole transfer, "bt_abort" stops it. Beside them,
// "write_file_short" writes a small payload in one packet.
//
// Argument vector of the four block-transfer commands: [0] firmware record, [1] channel facade,
// [2] std::uint8_t header byte (the PJP version), [3] std::uint8_t sequence,
// [4] std::shared_ptr<_PjpFileTransferContext> (may be null), [5..] int values:
// bt_init [large flag], bt_xfer [frame length, frame limit], bt_exec [large flag], bt_abort none.
// "write_file_short": [2] header byte, [3] sequence, [4] BlockTransferOpcode (the opcode
// argument it sends), [5] std::shared_ptr<std::vector<std::uint8_t>> payload.

#include <any>
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "command/Command.h"
#include "protocol/PjpPacket.h"

namespace zelkor::protocol::pjp {

// One block transfer. The agent's state machine owns the numbers; the commands read them to build
// their packets, and an init moves the block or window index on when it is created. Only the
// abort request is written from another thread.
struct _PjpFileTransferContext {
    std::string name;                // sent only for file id 0xFFFF
    std::uint16_t fileId = 0;
    std::uint8_t flags = 0;          // 0x16 for a transfer to the device
    std::uint16_t transferClass = 0; // 0x0010 for the accepted file ids
    std::uint8_t kind = 0;           // 3 for the accepted file ids; selects the stream code
    std::uint8_t direction = 0;      // 0: host to device
    std::uint16_t transferNumber = 0;
    std::uint16_t initWord = 0;
    std::uint32_t windowSize = 0;
    std::uint32_t blockSize = 0;
    std::uint32_t totalSize = 0;
    std::uint16_t blockCount = 0;
    std::uint16_t blockIndex = 0;
    std::uint16_t windowIndex = 0;
    std::shared_ptr<std::vector<std::uint8_t>> data;
    std::uint32_t bytesSent = 0;
    std::uint32_t remainingTotal = 0;
    std::uint32_t remainingInBlock = 0;
    std::uint32_t remainingInWindow = 0;
    int state = 0;
    bool newBlock = false;
    std::atomic<bool> abortRequest{false};
    bool aborted = false;
    std::uint8_t percent = 0;
};

using PjpFileTransferContext = _PjpFileTransferContext;

}  // namespace zelkor::protocol::pjp

namespace zelkor::device::file {

using command::ResponseCallback;
using protocol::pjp::_PjpFileTransferContext;

// The stream code of a transfer kind: 0x6417, 0x98B2, 0x8CCB, 0xAD2E for kinds 0 to 3, else 0.
std::uint16_t StreamCodeOfKind(std::uint8_t kind);
// The frame descriptor of a frame limit: L/8 - 1 in the high byte and 0x05 in the low byte
// (16-bit arithmetic); 0x0004 for a limit below 8.
std::uint16_t FrameDescriptor(std::uint16_t limit);

// Refusal of the header byte 0xFF, which names no protocol version.
class enum_exception : public std::exception {
  public:
    const char* what() const noexcept override { return "command not enumerated"; }
};

class BTCommand : public command::Command {
  public:
    // Throws the integer 42 for fewer than five arguments, std::bad_any_cast for a mistyped one and
    // enum_exception for the header byte 0xFF.
    BTCommand(std::vector<std::any> arguments, ResponseCallback callback);
    ~BTCommand() override;

    // Sends the packet once under the channel's lock; a request then reads its reply, reading
    // again (never resending) while the reply check asks to retry, at most five reads. Delivers
    // exactly one Response.
    void Execute() override;
    // The values are taken from the argument vector.
    void SetValues(const std::vector<std::uint32_t>& values) override;
    void DecodeReply(std::shared_ptr<command::Response> response) override;

    // The packet the command sends (built anew on each call).
    std::shared_ptr<protocol::pjp::Packet> MakePacket() const;

    std::uint8_t HeaderByte() const { return headerByte_; }
    std::uint8_t Sequence() const { return sequence_; }
    std::uint8_t Opcode() const { return opcode_; }
    std::uint16_t StreamCode() const { return streamCode_; }
    const std::vector<int>& Values() const { return values_; }

  protected:
    // Fields by presence bit; bits 4 and 5 are 32-bit, the others 16-bit.
    void Name16(unsigned bit, const std::uint16_t* value) { fields16_.at(bit) = value; }
    void Name32(unsigned bit, const std::uint32_t* value) { fields32_.at(bit) = value; }
    void RequireValues(std::size_t count) const;

    std::uint8_t headerByte_ = 0;
    std::uint8_t sequence_ = 0;
    std::uint8_t opcode_ = 0xFF;
    bool requestFlag_ = true;
    std::shared_ptr<_PjpFileTransferContext> context_;
    std::vector<int> values_;
    std::uint16_t streamCode_ = 0;
    std::uint16_t tag_ = 0;
    std::array<const std::uint16_t*, 8> fields16_{};
    std::array<const std::uint32_t*, 8> fields32_{};
};

class BTInit : public BTCommand {
  public:
    BTInit(std::vector<std::any> arguments, ResponseCallback callback);
    // Appends the init payload, when there is one.
    void SetValue(int value) override;
    bool Large() const { return large_; }
    std::uint16_t Tag() const { return tag_; }

  private:
    bool large_ = false;
    std::uint32_t fileIdAndFlags_ = 0;
    std::shared_ptr<std::vector<std::uint8_t>> initPayload_;
};

class BTXfer : public BTCommand {
  public:
    BTXfer(std::vector<std::any> arguments, ResponseCallback callback);
    // Appends the frame's data from the context's bytes-sent position.
    void SetValue(int value) override;
    std::uint32_t FrameLength() const { return frameLength_; }
    std::uint16_t Descriptor() const { return frameDescriptor_; }

  private:
    std::uint32_t frameLength_ = 0;
    std::uint16_t frameDescriptor_ = 0;
};

class BTExec : public BTCommand {
  public:
    BTExec(std::vector<std::any> arguments, ResponseCallback callback);
    void SetValue(int value) override;
};

class BTAbort : public BTCommand {
  public:
    BTAbort(std::vector<std::any> arguments, ResponseCallback callback);
    void SetValue(int value) override;
};

// One packet carrying a small payload, answered by one reply.
class WriteFileShort : public command::Command {
  public:
    WriteFileShort(std::vector<std::any> arguments, ResponseCallback callback);
    void Execute() override;
    // Appends the whole payload.
    void SetValue(int value) override;
    void DecodeReply(std::shared_ptr<command::Response> response) override;
    std::shared_ptr<protocol::pjp::Packet> MakePacket() const;

  private:
    std::uint8_t headerByte_ = 0;
    std::uint8_t sequence_ = 0;
    std::uint16_t opcodeArgument_ = 0;
    std::uint32_t payloadLength_ = 0;
    std::shared_ptr<std::vector<std::uint8_t>> source_;
};

}  // namespace zelkor::device::file
