/*
 * Builds and runs the packets of a block transfer, plus a separate one-packet file write. A
 * command is created through the registry: its constructor reads the arguments and the shared
 * transfer context and chooses the header fields, then Make has it fill its payload, and Execute
 * later makes the packet, writes it and checks the reply. The transfer steps share BTCommand's
 * Execute and differ in their fields, payload and whether they expect a reply. The context belongs
 * to the state machine that creates the steps one after another; creating an init also advances
 * the context's block or window index, so each step must be created once and run before the next.
 */
#include "file/BlockTransferCommands.h"
#include "Utilities/Bytes.h"

#include <algorithm>
#include <chrono>

#include "Utilities/Logging.h"
#include "Utilities/Time.h"
#include "command/CommandRegistry.h"

namespace zelkor::device::file {

namespace pjp = protocol::pjp;
using command::MakeResponse;
using command::Response;
using utilities::logging::GlobalTraceAgent;
using utilities::logging::kCategoryPkt;
using utilities::logging::kTraceVerbose;

namespace {

// Counts reads of the reply, the first included: at most five reads with four pauses between them.
constexpr unsigned kMaxReceives = 5;
constexpr std::uint16_t kShortWriteStreamCode = 0x6417;
constexpr std::uint16_t kShortWriteTag = 0x0006;

template <class... Args>
void PacketTrace(const char* format, Args... args) {
    GlobalTraceAgent().Trace(kTraceVerbose, kCategoryPkt, nullptr, format, args...);
}

// Takes a reply check's outcome into the response.
void TakeOutcome(Response& response, const protocol::ParseResult& outcome) {
    response.statusName = outcome.statusName;
    response.message = outcome.statusName;
    // Success is 200 whatever the status name says; a failure's code is looked up from its name.
    // The state machine compares with exactly 200 to decide whether to go on.
    response.code = outcome.success ? 200 : command::StatusCodeOf(outcome.statusName);
    if (outcome.success) {
        if (outcome.dataBuffer && !outcome.dataBuffer->empty()) {
            response.payloadKind = command::kPayloadAttachment;
            response.attachment = outcome.dataBuffer;
        }
        return;
    }
    response.detail = outcome.message;
    response.retry = outcome.retry;
    response.retryDelay = outcome.retryDelay;
}

// The factory given to the registry. The payload is built after construction because SetValue uses
// what the constructor worked out, such as BTInit's prepared bytes or BTXfer's frame length. The
// builders append to the payload, so a second call would double it.
template <class T>
std::shared_ptr<command::Command> Make(const std::vector<std::any>& arguments,
                                       const ResponseCallback& callback) {
    auto created = std::make_shared<T>(arguments, callback);
    // The payload builder runs exactly once.
    created->SetValue(0);
    return created;
}

}  // namespace

// An accepted transfer has kind 3. Unknown kinds, including the 0xFF of a refused file id, give 0.
std::uint16_t StreamCodeOfKind(std::uint8_t kind) {
    switch (kind) {
        case 0:
            return 0x6417;
        case 1:
            return 0x98B2;
        case 2:
            return 0x8CCB;
        case 3:
            return 0xAD2E;
        default:
            return 0;
    }
}

// Rounds the limit down to a multiple of 8 and puts limit / 8 - 1 in the high byte, with 0x05 in
// the low byte. For 1024: 1024 << 5 is 0x8000, less 0xFF is 0x7F01, with bit 2 set 0x7F05. Below 8
// the subtraction would wrap, hence the early return. From 2056 on the high byte wraps, so callers
// must keep the limit below that.
std::uint16_t FrameDescriptor(std::uint16_t limit) {
    if (limit < 8) {
        return 0x0004;
    }
    const auto shifted = static_cast<std::uint16_t>((limit & 0xFFF8u) << 5);
    return static_cast<std::uint16_t>(static_cast<std::uint16_t>(shifted - 0xFFu) | 0x0004u);
}

// ------------------------------------------------------------------------------------------------
// BTCommand

BTCommand::BTCommand(std::vector<std::any> arguments, ResponseCallback callback)
    : command::Command(std::move(arguments), std::move(callback)) {
    // Checked before positions 2 to 4 are read. A wrong type in one of them throws from any_cast,
    // so a command with bad arguments is not created at all.
    if (arguments_.size() < 5) {
        throw command::kMissingChannelOrArgument;
    }
    headerByte_ = std::any_cast<std::uint8_t>(arguments_[2]);
    if (headerByte_ == 0xFF) {
        throw enum_exception();
    }
    sequence_ = std::any_cast<std::uint8_t>(arguments_[3]);
    context_ = std::any_cast<std::shared_ptr<_PjpFileTransferContext>>(arguments_[4]);
    for (std::size_t i = 5; i < arguments_.size(); ++i) {
        values_.push_back(std::any_cast<int>(arguments_[i]));
    }
    // A null context is accepted here, so the steps test context_ before they name fields from it.
    // The stream code has to be settled now, before the packet is made from it.
    if (context_) {
        streamCode_ = StreamCodeOfKind(context_->kind);
    }
}

BTCommand::~BTCommand() = default;

// Called by a step's constructor before it indexes values_, which holds whatever followed the five
// common arguments and may be empty.
void BTCommand::RequireValues(std::size_t count) const {
    if (values_.size() < count) {
        throw command::kMissingChannelOrArgument;
    }
}

void BTCommand::SetValues(const std::vector<std::uint32_t>& /*values*/) {}

// Nothing to decode: Execute checks the reply through the packet's ParseReply and takes the
// outcome from there.
void BTCommand::DecodeReply(std::shared_ptr<Response> /*response*/) {}

// The header slots are numbered across both widths: 0 to 3 and 6 to 7 hold 16 bits, 4 and 5 hold
// 32. The steps name them by address, so the members and context fields they point to must still
// hold the intended values when this runs. The size is 64 plus the payload: 1088 for a frame of
// 1024 bytes.
std::shared_ptr<pjp::Packet> BTCommand::MakePacket() const {
    const std::uint8_t direction = context_ ? context_->direction : 0;
    const std::uint8_t kind = context_ ? context_->kind : 0;
    return pjp::Packet::MakeBlockTransfer(
        static_cast<std::uint32_t>(64 + payload_->size()), headerByte_, sequence_, 0,
        static_cast<pjp::BlockTransferOpcode>(opcode_ & 3), kind, direction, requestFlag_,
        fields16_[0], fields16_[1], fields16_[2], fields16_[3], fields32_[4], fields32_[5],
        fields16_[6], fields16_[7], payload_, name_, false, false);
}

// Each way through ends in one response to the callback, exceptions included, so the step that
// waits for it gets an answer.
void BTCommand::Execute() {
    auto response = MakeResponse("Success");
    try {
        if (!channel_) {
            throw command::kMissingChannelOrArgument;
        }
        // Held for the whole exchange, pauses and repeated reads included, so that another holder
        // of this lock cannot come between the request and its reply.
        protocol::channel::FacadeLock lock(*channel_);
        PacketTrace("   BT Command: %s", name_);
        const auto packet = MakePacket();
        // The packet is written once. A retry below reads again without resending, so a frame is
        // not delivered twice because its reply was late. A step without requestFlag_ ends here
        // with Success as soon as the write is accepted.
        if (!channel_->Write(packet)) {
            response = MakeResponse("ErrorWrite");
        } else if (requestFlag_) {
            for (unsigned receives = 1;; ++receives) {
                TakeOutcome(*response, packet->ParseReply(channel_->Read()));
                if (response->code == 200 || !response->retry || receives >= kMaxReceives) {
                    break;
                }
                utilities::timing::SleepFor(std::chrono::milliseconds(response->retryDelay));
                PacketTrace("   Retry#%u.", receives);
            }
        }
    } catch (...) {
        // A channel that cannot serve the exchange, or a packet that cannot be built.
        response = MakeResponse("ErrorTransport");
        response->message = "Transport error.";
        response->detail = "Command: " + name_;
    }
    // Outside the try block, so the channel lock is already released when the callback runs, and
    // an exception from the callback is not mistaken for a transport error.
    if (callback_) {
        callback_(response);
    }
}

// ------------------------------------------------------------------------------------------------
// The four steps

BTInit::BTInit(std::vector<std::any> arguments, ResponseCallback callback)
    : BTCommand(std::move(arguments), std::move(callback)) {
    name_ = "bt_init";
    RequireValues(1);
    large_ = values_[0] != 0;
    opcode_ = pjp::kBlockTransferInit;
    requestFlag_ = true;
    Name16(0, &streamCode_);
    if (!context_) {
        return;
    }
    auto& context = *context_;
    if (context.newBlock) {
        Name16(6, &context.transferClass);
    }
    Name16(1, &context.transferNumber);
    if (large_) {
        tag_ = 0x008E;
        Name16(3, &context.initWord);
        // File id in the low half, flags in the high half: id 0x0103 with flags 0x16 gives
        // 0x00160103.
        fileIdAndFlags_ = static_cast<std::uint32_t>(context.fileId) |
                          static_cast<std::uint32_t>(context.flags) << 16;
        Name32(4, &fileIdAndFlags_);
        Name32(5, &context.blockSize);
        initPayload_ = std::make_shared<std::vector<std::uint8_t>>();
        // The large init's payload starts with the total size, lowest byte first: 2621440
        // (0x280000) becomes 00 00 28 00.
        AppendLittleEndian(*initPayload_, context.totalSize, 4);
        // The name follows the size, preceded by its length as a variable-length integer of up to
        // 4 bytes, of which just the bytes written are appended. Bit 0x40 marks its presence,
        // turning tag 0x8E into 0xCE.
        if (context.fileId == 0xFFFF && !context.name.empty()) {
            auto length = std::make_shared<Bytes>(4);
            const auto written = protocol::VarIntWriter(context.name.size(),
                                                        protocol::ByteView(length, 0, 4), 4);
            if (!written.writeOk) {
                // Thrown while the command is being created, so it does not pass through Execute's
                // catch block.
                throw std::length_error("file name too long for a block transfer");
            }
            initPayload_->insert(initPayload_->end(), length->begin(),
                                 length->begin() + written.count);
            initPayload_->insert(initPayload_->end(), context.name.begin(), context.name.end());
            tag_ |= 0x40;
        }
    } else {
        tag_ = 0x0084;
        if (context.newBlock) {
            Name16(3, &context.initWord);
            // Raised before it is sent: the large init opened block 0, so the first plain init for
            // a new block carries 1.
            ++context.blockIndex;
            initPayload_ = std::make_shared<std::vector<std::uint8_t>>();
            AppendLittleEndian(*initPayload_, context.blockIndex, 2);
        } else {
            // Also raised first, so a block's second window carries 1. The index travels in header
            // slot 2 and this form has no payload.
            ++context.windowIndex;
            Name16(2, &context.windowIndex);
        }
    }
    Name16(7, &tag_);
}

// Without prepared bytes, as in an init for a further window, the payload stays as it is.
void BTInit::SetValue(int /*value*/) {
    if (initPayload_) {
        payload_->insert(payload_->end(), initPayload_->begin(), initPayload_->end());
    }
}

// Takes the frame's length and the frame limit separately. The descriptor comes from the limit, so
// a short last frame carries the same one as the full frames: 144 bytes under a limit of 1000
// still go out with 0x7C05.
BTXfer::BTXfer(std::vector<std::any> arguments, ResponseCallback callback)
    : BTCommand(std::move(arguments), std::move(callback)) {
    name_ = "bt_xfer";
    RequireValues(2);
    frameLength_ = static_cast<std::uint32_t>(values_[0]);
    frameDescriptor_ = FrameDescriptor(static_cast<std::uint16_t>(values_[1]));
    opcode_ = pjp::kBlockTransferXfer;
    requestFlag_ = true;
    Name16(0, &streamCode_);
    if (context_) {
        Name16(1, &context_->transferNumber);
    }
    Name16(7, &frameDescriptor_);
}

// Copies the frame at offset bytesSent, which the state machine advances after the step has
// succeeded. A context with another direction or without a buffer leaves the payload empty.
void BTXfer::SetValue(int /*value*/) {
    if (!context_ || context_->direction != 0 || !context_->data) {
        return;
    }
    const auto& data = *context_->data;
    // Never reaches past the buffer, whatever the numbers say.
    const std::size_t from = std::min<std::size_t>(context_->bytesSent, data.size());
    // Cannot wrap, because `from` was limited to the buffer's size just before.
    const std::size_t count = std::min<std::size_t>(frameLength_, data.size() - from);
    payload_->insert(payload_->end(), data.begin() + static_cast<std::ptrdiff_t>(from),
                     data.begin() + static_cast<std::ptrdiff_t>(from + count));
}

BTExec::BTExec(std::vector<std::any> arguments, ResponseCallback callback)
    : BTCommand(std::move(arguments), std::move(callback)) {
    name_ = "bt_exec";
    RequireValues(1);
    opcode_ = pjp::kBlockTransferExec;
    requestFlag_ = true;
    // The state machine passes 1 for the exec that closes the whole transfer and 0 for one that
    // closes a block with more to follow.
    tag_ = values_[0] != 0 ? 0x0094 : 0x0084;
    Name16(0, &streamCode_);
    if (context_) {
        Name16(1, &context_->transferNumber);
    }
    Name16(7, &tag_);
}

void BTExec::SetValue(int /*value*/) {}

BTAbort::BTAbort(std::vector<std::any> arguments, ResponseCallback callback)
    : BTCommand(std::move(arguments), std::move(callback)) {
    name_ = "bt_abort";
    opcode_ = pjp::kBlockTransferAbort;
    // Makes Execute skip the read, so an abort does not wait for a device that may have stopped
    // answering.
    requestFlag_ = false;
    tag_ = 0x0004;
    Name16(0, &streamCode_);
    if (context_) {
        Name16(6, &context_->transferClass);
    }
    Name16(7, &tag_);
}

void BTAbort::SetValue(int /*value*/) {}

// ------------------------------------------------------------------------------------------------
// WriteFileShort

WriteFileShort::WriteFileShort(std::vector<std::any> arguments, ResponseCallback callback)
    : command::Command(std::move(arguments), std::move(callback)) {
    // Needs six arguments and no transfer context: position 4 is an opcode and position 5 the
    // bytes to write.
    if (arguments_.size() < 6) {
        throw command::kMissingChannelOrArgument;
    }
    headerByte_ = std::any_cast<std::uint8_t>(arguments_[2]);
    sequence_ = std::any_cast<std::uint8_t>(arguments_[3]);
    opcodeArgument_ =
        static_cast<std::uint16_t>(std::any_cast<pjp::BlockTransferOpcode>(arguments_[4]));
    source_ = std::any_cast<std::shared_ptr<std::vector<std::uint8_t>>>(arguments_[5]);
    name_ = "write_file_short";
}

void WriteFileShort::SetValue(int /*value*/) {
    if (source_) {
        payload_->insert(payload_->end(), source_->begin(), source_->end());
    }
    // Taken after the copy, since MakePacket sends it in a header field; a null source gives an
    // empty payload of length 0.
    payloadLength_ = static_cast<std::uint32_t>(payload_->size());
}

void WriteFileShort::DecodeReply(std::shared_ptr<Response> /*response*/) {}

// The packet's own opcode is fixed to exec. The opcode given as an argument travels as a plain
// 16-bit header value beside the payload length.
std::shared_ptr<pjp::Packet> WriteFileShort::MakePacket() const {
    const std::uint16_t stream = kShortWriteStreamCode;
    const std::uint16_t tag = kShortWriteTag;
    return pjp::Packet::MakeBlockTransfer(
        static_cast<std::uint32_t>(64 + payload_->size()), headerByte_, sequence_, 0,
        pjp::kBlockTransferExec, 0, 0, true, &stream, nullptr, nullptr, nullptr, nullptr,
        &payloadLength_, &opcodeArgument_, &tag, payload_, name_, false, false);
}

void WriteFileShort::Execute() {
    auto response = MakeResponse("Success");
    try {
        if (!channel_) {
            throw command::kMissingChannelOrArgument;
        }
        protocol::channel::FacadeLock lock(*channel_);
        PacketTrace("WriteFileShort:");
        const auto packet = MakePacket();
        if (!channel_->Write(packet)) {
            response = MakeResponse("ErrorWrite");
        } else {
            TakeOutcome(*response, packet->ParseReply(channel_->Read()));
            // This command reads its reply once. Clearing the retry wish that TakeOutcome may have
            // copied keeps the response from asking for a repeat.
            response->retry = false;
            response->retryDelay = 0;
        }
    } catch (...) {
        response = MakeResponse("ErrorTransport");
        response->message = "Transport error.";
        response->detail = "Command: " + name_;
    }
    if (callback_) {
        callback_(response);
    }
}

}  // namespace zelkor::device::file

namespace zelkor::device::command {

// LargeFileTransfer asks for the four bt_ commands by these exact strings, so a name changed here
// must change there as well.
void RegisterBlockTransferCommands(CommandRegistry& registry) {
    using namespace zelkor::device::file;
    registry.Add("write_file_short", Make<WriteFileShort>);
    registry.Add("bt_init", Make<BTInit>);
    registry.Add("bt_xfer", Make<BTXfer>);
    registry.Add("bt_exec", Make<BTExec>);
    registry.Add("bt_abort", Make<BTAbort>);
}

}  // namespace zelkor::device::command
