/*
 * Carries out file operations on the device as exchanges of file-transfer packets: open, close,
 * delete, cancel, status query, and reading or writing a payload. A command takes its file id,
 * payload and byte limit from the argument vector when it is built. Its Execute then holds the
 * channel lock for the whole exchange, so that no other holder of that lock can slip a packet
 * between a request and its reply. Open, close and delete share one polling routine, cancel and
 * status query another, while read and write run their own loops. The result goes to the callback
 * once the lock is released. Factories build the commands, and the registry finds them by name.
 */
#include "file/FileCommands.h"

#include <algorithm>
#include <chrono>

#include "Utilities/DataChunker.h"
#include "Utilities/Logging.h"
#include "Utilities/Time.h"
#include "command/CommandRegistry.h"

namespace zelkor::device::file {

namespace ft = protocol::file_transfer;
using command::MakeResponse;
using command::Response;
using utilities::logging::GlobalTraceAgent;
using utilities::logging::kCategoryPkt;
using utilities::logging::kTraceInfo;
using utilities::logging::kTraceVerbose;

namespace {

// The usual wait between writing a request and the next write or read on the channel.
constexpr auto kPause = std::chrono::milliseconds(15);
// A retry status in the polled exchanges, in the frame reads and in the block commits.
constexpr std::uint8_t kEmptyReplyStatus = 11;
// Retried only by delete and by the block commits; open, close and the frame reads end on it.
constexpr std::uint8_t kRetryLaterStatus = 255;
constexpr const char* kTransportError = "Transport error.";

// Blocks the calling thread. It is called with the channel lock held, so longer waits also hold up
// other users of the channel.
void Pause(std::chrono::milliseconds ms) {
    utilities::timing::SleepFor(ms);
}

template <class... Args>
void PacketTrace(std::int32_t level, const char* format, Args... args) {
    GlobalTraceAgent().Trace(level, kCategoryPkt, nullptr, format, args...);
}

// Builds the answer for a packet the channel did not accept: the message is the same for all of
// them, and the detail says which write it was.
std::shared_ptr<Response> Rejected(const char* detail) {
    auto response = MakeResponse("ErrorTransport");
    response->message = kTransportError;
    response->detail = detail;
    return response;
}

// Copies a reply outcome into the response: code, message, retry flag and wait.
void TakeOutcome(Response& response, const protocol::ParseResult& outcome) {
    // Success is reported as 200 whatever the status byte holds; a failure passes the byte on as
    // the code. Repeated calls on one response overwrite each other, so the last attempt decides
    // the result.
    response.code = outcome.success ? 200 : outcome.statusByte;
    response.message = outcome.statusName;
    response.retry = outcome.retry;
    response.retryDelay = outcome.retryDelay;
}

// One status-polled exchange: the texts and retry rules of open, close and delete.
struct PolledExchange {
    // A failed reply is polled again only if its status is listed here and the reply itself also
    // allows a retry.
    std::vector<std::uint8_t> retryStatuses;
    // The wait between a status request and the read of its reply, not the wait between two
    // attempts.
    std::chrono::milliseconds pause;
    std::int32_t level;
    // Printed without arguments, so it must hold no conversion; the two status texts below take
    // the attempt number as their one %u. Callers fill this struct by position, and swapped texts
    // would still compile.
    const char* before;
    const char* statusOut;
    const char* statusIn;
    const char* commandRejected;
    const char* statusRejected;
};

// Sends the command request, then status requests until the device acknowledges the command, a
// failure that is no retry status comes, or five requests have been sent.
std::shared_ptr<Response> RunPolled(protocol::channel::Facade& channel, std::uint16_t fileId,
                                    const std::shared_ptr<ft::Packet>& request,
                                    const PolledExchange& exchange) {
    // The caller must already hold the channel lock, since nothing is locked here.
    auto response = MakeResponse("Success");
    PacketTrace(exchange.level, exchange.before);
    // The command itself goes out once. Only the status request is repeated, so a slow device is
    // not asked to open or delete twice.
    if (!channel.Write(request)) {
        return Rejected(exchange.commandRejected);
    }
    Pause(kPause);
    for (unsigned attempt = 1;; ++attempt) {
        PacketTrace(exchange.level, exchange.statusOut, attempt);
        if (!channel.Write(MakeFileStatusRequestPacket(fileId, ft::kFileStatus))) {
            return Rejected(exchange.statusRejected);
        }
        Pause(exchange.pause);
        PacketTrace(exchange.level, exchange.statusIn, attempt);
        // The reply to the status request is parsed by the command packet, because the question is
        // whether that command was acknowledged.
        const protocol::ParseResult outcome = request->ParseReply(channel.Read());
        TakeOutcome(*response, outcome);
        const bool retryStatus =
            std::find(exchange.retryStatuses.begin(), exchange.retryStatuses.end(),
                      outcome.statusByte) != exchange.retryStatuses.end();
        // With status 11 on the first two attempts and success on the third, this returns code 200
        // after three status requests. If the fifth still fails, the response keeps that last
        // status and its retry flag for the caller.
        if (outcome.success || !outcome.retry || !retryStatus || attempt >= 5) {
            return response;
        }
        // The wait comes from the reply. It runs at most four times, as the fifth attempt returns
        // above.
        Pause(std::chrono::milliseconds(outcome.retryDelay));
    }
}

// The requests of the cancel and status exchanges, their traces, and the reply judged with the
// transfer status query.
std::shared_ptr<Response> RunTransferStatus(
    protocol::channel::Facade& channel,
    const std::vector<std::pair<std::shared_ptr<ft::Packet>, const char*>>& requests,
    const char* trailingTrace) {
    // This packet is never sent; it serves only to judge the reply at the end.
    auto query = MakeFileStatusRequestPacket(0, ft::kTransferStatus);
    // The requests go out in the order given, and nothing is read in between. The first one
    // refused ends the exchange.
    for (const auto& [request, trace] : requests) {
        PacketTrace(kTraceVerbose, trace);
        if (!channel.Write(request)) {
            // 0x0100 is the command word that MakeFileReadStatusPacket sets, and it selects the
            // text that names the status read.
            const bool statusRead = request->Command() == 0x0100;
            return Rejected(statusRead ? "The transport rejected the request status write command."
                                       : "The transport rejected the write command.");
        }
        Pause(kPause);
    }
    if (trailingTrace != nullptr) {
        PacketTrace(kTraceVerbose, trailingTrace);
    }
    // One read answers the whole sequence. There is no polling here: a status that other exchanges
    // would retry is reported at once.
    const protocol::ParseResult outcome = query->ParseReply(channel.Read());
    // Stricter than the polled exchanges, which accept the success flag alone.
    if (outcome.statusByte == 200 && outcome.success) {
        auto response = MakeResponse("Success");
        response->message = outcome.statusName;
        return response;
    }
    auto response = MakeResponse("ErrorUnknown");
    response->statusName = outcome.statusName;
    // The device's status byte replaces the code that came with "ErrorUnknown".
    response->code = outcome.statusByte;
    return response;
}

template <class T>
std::shared_ptr<T> Build(const std::vector<std::any>& arguments, const ResponseCallback& callback,
                         const char* name) {
    // The arguments are copied into the command, so the caller's vector can be used again for
    // another one.
    auto created = std::make_shared<T>(arguments, callback);
    created->SetName(name);
    return created;
}

}  // namespace

// Carries no payload. The last byte is 1 for open and delete, and 0 for close, cancel and block
// commit.
std::shared_ptr<ft::Packet> MakeFileCommandPacket(std::uint16_t fileId, std::uint16_t command,
                                                  std::uint8_t byte) {
    return std::make_shared<ft::Packet>(ft::kCommand, command, fileId, byte, nullptr);
}

// The value is the file id when a file's status is asked for, and 0 for the transfer status. The
// command word stays 0.
std::shared_ptr<ft::Packet> MakeFileStatusRequestPacket(std::uint16_t value, std::uint8_t kind) {
    return std::make_shared<ft::Packet>(kind, 0, value, 0, nullptr);
}

// Differs from the status request only in its command word 0x0100, by which RunTransferStatus
// recognises it.
std::shared_ptr<ft::Packet> MakeFileReadStatusPacket(std::uint16_t value, std::uint8_t kind) {
    return std::make_shared<ft::Packet>(kind, 0x0100, value, 0, nullptr);
}

// ------------------------------------------------------------------------------------------------

Command::Command(std::vector<std::any> arguments, ResponseCallback callback)
    : command::Command(std::move(arguments), std::move(callback)) {
    // The casts read the member arguments_, because the parameter has been moved from by now.
    // std::any_cast needs the exact type: a plain int at [2] throws std::bad_any_cast, and a
    // vector that is too short makes at() throw std::out_of_range.
    fileId_ = std::any_cast<std::uint16_t>(arguments_.at(2));
    mode_ = std::any_cast<std::uint8_t>(arguments_.at(3));
    // The payload gets its own shared copy, so payload_ is never null, and the write can hand it
    // to the chunker without copying it again.
    payload_ = std::make_shared<std::vector<std::uint8_t>>(
        std::any_cast<const std::vector<std::uint8_t>&>(arguments_.at(4)));
    // A byte count where 0 means no limit: a read goes on to the end of the file, a write sends
    // the whole payload.
    value_ = std::any_cast<std::uint64_t>(arguments_.at(5));
}

Command::~Command() = default;

// Does nothing, as the constructor has already taken the values from the argument vector.
void Command::SetValues(const std::vector<std::uint32_t>& /*values*/) {}

// Does nothing, as each Execute parses its replies itself before it delivers.
void Command::DecodeReply(std::shared_ptr<Response> /*response*/) {}

// Called after the scope of the channel lock has closed, so a callback may start another command
// on the same channel. Keep that order in new commands.
void Command::Deliver(const std::shared_ptr<Response>& response) {
    callback_(response);
}

OpenCommand::OpenCommand(std::vector<std::any> arguments, ResponseCallback callback)
    : Command(std::move(arguments), std::move(callback)) {
    // A general name; the factories set the one for reading or writing after construction.
    name_ = "request_open_file";
}

// Opening for read and for write differ only in commandWord_, which must be set before this runs.
// Status 255 is not in the retry list, so it ends the open at once.
void OpenCommand::Execute() {
    std::shared_ptr<Response> response;
    {
        protocol::channel::FacadeLock lock(*channel_);
        response = RunPolled(*channel_, fileId_, MakeFileCommandPacket(fileId_, commandWord_, 1),
                             {{kEmptyReplyStatus},
                              std::chrono::milliseconds(100),
                              kTraceVerbose,
                              "OpenFile: open request.",
                              "   OpenFile: open request status try#%u ==>",
                              "   OpenFile: <== open request status try#%u.",
                              "The transport rejected the open command.",
                              "The transport rejected the request status open command."});
    }
    Deliver(response);
}

// Polls like open, but traces at the info level and sends 0 as the command byte.
void CloseCommand::Execute() {
    std::shared_ptr<Response> response;
    {
        protocol::channel::FacadeLock lock(*channel_);
        response = RunPolled(*channel_, fileId_, MakeFileCommandPacket(fileId_, ft::kCloseFile, 0),
                             {{kEmptyReplyStatus},
                              std::chrono::milliseconds(100),
                              kTraceInfo,
                              "CloseFile: closefile request.",
                              "   CloseFile: closefile status try#%u ==>",
                              "   CloseFile: <== closefile status try#%u",
                              "The transport rejected the write command.",
                              "The transport rejected the request status write command."});
    }
    // Any failure is marked as worth repeating after 200 ms, replacing the flag and delay taken
    // from the reply. This is advice to the caller; the polling above has already ended.
    if (response->code != 200) {
        response->retry = true;
        response->retryDelay = 200;
    }
    Deliver(response);
}

// Waits only 15 ms before each status read, where open and close wait 100, but also polls again on
// status 255.
void DeleteFileCommand::Execute() {
    std::shared_ptr<Response> response;
    {
        protocol::channel::FacadeLock lock(*channel_);
        response = RunPolled(*channel_, fileId_, MakeFileCommandPacket(fileId_, commandWord_, 1),
                             {{kEmptyReplyStatus, kRetryLaterStatus},
                              kPause,
                              kTraceVerbose,
                              "DeleteFile: delete request.",
                              "   DeleteFile: delete request status try#%u ==>",
                              "   DeleteFile: <== delete request status try#%u.",
                              "The transport rejected the delete command.",
                              "The transport rejected the request status delete command."});
    }
    Deliver(response);
}

// Three writes, then one read: the cancel request, the transfer status query and the status read.
// The file id is 0 throughout, so the cancel is not tied to the file id in the arguments.
void CancelCommand::Execute() {
    std::shared_ptr<Response> response;
    {
        protocol::channel::FacadeLock lock(*channel_);
        response = RunTransferStatus(
            *channel_,
            {{MakeFileCommandPacket(0, ft::kCancelTransfer, 0), "CancelCommand: cancel request."},
             {MakeFileStatusRequestPacket(0, ft::kTransferStatus),
              "   CancelCommand: query transfer status."},
             {MakeFileReadStatusPacket(0, ft::kTransferStatus),
              "      CancelCommand: read transfer status ==>"}},
            "      CancelCommand: <== read transfer status");
    }
    Deliver(response);
}

// The same exchange as cancel without its first request, so asking for the status sends no cancel.
void RequestFileTransferStatusCommand::Execute() {
    std::shared_ptr<Response> response;
    {
        protocol::channel::FacadeLock lock(*channel_);
        response = RunTransferStatus(
            *channel_,
            {{MakeFileStatusRequestPacket(0, ft::kTransferStatus),
              "RequestFileTransferStatus: query transfer status."},
             {MakeFileReadStatusPacket(0, ft::kTransferStatus),
              "   RequestFileTransferStatus: read transfer status ==>"}},
            "   RequestFileTransferStatus: <== read transfer status");
    }
    Deliver(response);
}

// Collects data frames until a short one arrives or the byte limit is reached, then asks for the
// file status. It sends no request for the frames, so the file must have been opened for reading
// first.
void ReadPayload::Execute() {
    auto response = MakeResponse("Success");
    {
        protocol::channel::FacadeLock lock(*channel_);
        // Data frames are judged against an empty frame request of this file.
        auto frameRequest = std::make_shared<ft::Packet>(ft::kDataFrame, 0, fileId_, 0, nullptr);
        bool shortFrame = false;
        bool failed = false;
        bool reading = true;
        // Refers into the current response, so that object must not be replaced while the loop
        // runs; failures inside the loop fill in its fields instead.
        auto& data = response->replyPayload;
        while (reading) {
            protocol::ParseResult outcome;
            // The count starts anew with every frame, so each may take up to five reads.
            for (unsigned attempt = 1;; ++attempt) {
                PacketTrace(kTraceVerbose, "   ReadPayload: <== read data request try#%u.", attempt);
                const auto reply = channel_->Read();
                outcome = frameRequest->ParseReply(reply);
                if (outcome.success) {
                    auto frame = std::dynamic_pointer_cast<ft::Packet>(reply);
                    const Bytes& bytes = *frame->Payload();
                    const std::size_t n = bytes.size();
                    // A frame below the full size marks the end of the file. A file that fills its
                    // last frame exactly needs one more, and an empty frame counts as short too.
                    shortFrame = n != ft::kMaxFramePayload;
                    const std::size_t held = data.size();
                    // Keeps only what the limit allows: with a limit of 100, 60 bytes held and a
                    // frame of 64, the first 40 are added and the rest is dropped.
                    if (value_ != 0 && held + n > value_) {
                        data.insert(data.end(), bytes.begin(),
                                    bytes.begin() + static_cast<long>(value_ - held));
                        reading = false;
                    } else {
                        data.insert(data.end(), bytes.begin(), bytes.end());
                        // Goes on after a full frame as long as the limit, if there is one, has
                        // not been met exactly.
                        reading = !(value_ != 0 && data.size() == value_) && !shortFrame;
                    }
                    break;
                }
                // Unlike delete and the block commit, a frame read is repeated for status 11 only.
                if (outcome.retry && outcome.statusByte == kEmptyReplyStatus && attempt < 5) {
                    Pause(std::chrono::milliseconds(outcome.retryDelay));
                    continue;
                }
                failed = true;
                break;
            }
            // The bytes read so far stay in the response beside the error code, and the final
            // status request is left out.
            if (failed) {
                response->code = outcome.statusByte;
                response->message = kTransportError;
                response->detail = "Read error failure.";
                break;
            }
            // Checked after the frame has been added, so the data can pass the limit by up to one
            // frame before the read stops. A read with its own byte limit is not checked here.
            if (value_ == 0 && data.size() > kMaxReadSize) {
                // A device that keeps sending full frames is not followed without end.
                failed = true;
                response->code = command::StatusCodeOf("ErrorRead");
                response->message = kTransportError;
                response->detail = "Read error failure.";
                break;
            }
            Pause(kPause);
        }
        if (!failed) {
            PacketTrace(kTraceVerbose, "   ReadPayload: read status request ==>");
            if (!channel_->Write(MakeFileStatusRequestPacket(fileId_, ft::kFileStatus))) {
                response = Rejected("The transport rejected the request status write command.");
            } else {
                Pause(kPause);
                // The packet that was written is not kept, so an equal one is built to parse the
                // reply.
                auto fresh = MakeFileStatusRequestPacket(fileId_, ft::kFileStatus);
                PacketTrace(kTraceVerbose, "   ReadPayload: <== read status request.");
                const protocol::ParseResult status = fresh->ParseReply(channel_->Read());
                if (status.success && status.statusByte == 200) {
                    // 1 tells the caller that the last frame was short and the file has ended; 0
                    // means that the byte limit stopped the read on a full frame, so more may
                    // follow.
                    response->value = shortFrame ? 1 : 0;
                } else {
                    // A new response takes the place of the old one, so the data already read is
                    // not delivered when the final status is bad.
                    response = MakeResponse("ErrorUnknown");
                    response->statusName = status.statusName;
                    response->code = status.statusByte;
                }
            }
        }
    }
    Deliver(response);
}

// ------------------------------------------------------------------------------------------------
// Payload write

void WritePayload::Execute() {
    // The plain write runs without progress reports, and its result is delivered inside
    // SendBlocks.
    SendBlocks(*this, nullptr);
}

void WritePayload::SendBlocks(WritePayload& command, const ProgressFunction& progress,
                              const CancelQuery& cancelled) {
    auto response = MakeResponse("Success");
    const auto& payload = *command.payload_;
    const std::uint64_t value = command.value_;
    // Clamped to the payload: for 1000 bytes, a value of 0 or 5000 sends all 1000, and 300 sends
    // the first 300.
    const std::uint64_t count = value == 0 || value > payload.size() ? payload.size() : value;
    utilities::DataChunker blocks(command.payload_, count, kBlockSize);
    // An empty write is one (empty) block.
    const std::uint64_t n = std::max<std::uint64_t>(blocks.chunkCount, 1);
    const std::uint16_t fileId = command.fileId_;
    auto& channel = *command.channel_;
    // Product kind 1 gets 300 ms after a commit instead of 15. Without a firmware record the short
    // wait applies.
    const bool slowDevice = command.firmware_ && command.firmware_->productKind == 1;

    const auto canceled = [] {
        auto canceledResponse = MakeResponse("ErrorTransferCanceled");
        canceledResponse->message = "Transfer canceled.";
        canceledResponse->detail = "The file transfer has been canceled by user.";
        return canceledResponse;
    };
    {
        // Held until the last block is settled. Both the progress function and the cancel query
        // therefore run under the lock and should return quickly.
        protocol::channel::FacadeLock lock(channel);
        bool ended = false;
        for (std::uint64_t i = 1; !ended; ++i) {
            // Next moves to the following chunk and tells whether it is the last, so it must run
            // before current is used.
            const bool lastBlock = blocks.Next();
            utilities::DataChunker frames(blocks.current.bytes, ft::kMaxFramePayload);
            bool lastFrame = false;
            for (std::uint64_t j = 1; !lastFrame; ++j) {
                // Asked before every frame. On cancel the current block is left uncommitted and
                // nothing more is sent, so telling the device is up to the caller.
                if (cancelled && cancelled()) {
                    response = canceled();
                    ended = true;
                    break;
                }
                lastFrame = frames.Next();
                PacketTrace(kTraceVerbose, "WritePayload: write block %u-%u.",
                      static_cast<unsigned>(i), static_cast<unsigned>(j));
                // The frame number starts at 0 in every block and wraps in its byte: the 256th
                // frame would carry 255 and the 257th 0 again.
                auto frame = std::make_shared<ft::Packet>(
                    ft::kDataFrame, 0, fileId, static_cast<std::uint8_t>((j - 1) & 0xFF),
                    frames.current.bytes);
                if (!channel.Write(frame)) {
                    response = MakeResponse("ErrorTransport");
                    ended = true;
                    break;
                }
            }
            if (ended) {
                break;
            }
            // The block's frames are not answered one by one; this commit makes the device report
            // on all of them together.
            auto commit = MakeFileCommandPacket(fileId, ft::kCommitBlock, 0);
            PacketTrace(kTraceVerbose, "WritePayload: query write status.");
            if (!channel.Write(commit)) {
                response = Rejected("The transport rejected the write command.");
                break;
            }
            Pause(std::chrono::milliseconds(slowDevice ? 300 : 15));
            // As in the polled exchanges, the commit is sent once and only its status is asked for
            // again, up to five times.
            for (unsigned attempt = 1;; ++attempt) {
                PacketTrace(kTraceVerbose, "   WritePayload: read write status try#%u ==>", attempt);
                if (!channel.Write(MakeFileStatusRequestPacket(fileId, ft::kFileStatus))) {
                    response = Rejected("The transport rejected the request status write command.");
                    ended = true;
                    break;
                }
                Pause(kPause);
                PacketTrace(kTraceVerbose, "   WritePayload: <== read write status try#%u", attempt);
                const protocol::ParseResult outcome = commit->ParseReply(channel.Read());
                // All blocks share one response, so after a complete write it holds the outcome of
                // the last block.
                TakeOutcome(*response, outcome);
                if (outcome.success) {
                    // Reports only blocks the device has accepted: three blocks give 33, 66 and
                    // 100. n is at least 1, so an empty write does not divide by zero. A true
                    // return cancels, even at 100 when all the data has been taken.
                    if (progress && progress(static_cast<std::uint8_t>(i * 100 / n))) {
                        response = canceled();
                        ended = true;
                    }
                    break;
                }
                // The reply must allow the retry, its status must be 11 or 255, and an attempt
                // must be left; otherwise the whole write ends here.
                if (outcome.retry &&
                    (outcome.statusByte == kEmptyReplyStatus ||
                     outcome.statusByte == kRetryLaterStatus) &&
                    attempt < 5) {
                    Pause(std::chrono::milliseconds(outcome.retryDelay));
                    continue;
                }
                // A block the device did not take ends the write: later blocks would leave a
                // hole in the file behind a final success.
                ended = true;
                break;
            }
            if (lastBlock) {
                break;
            }
        }
    }
    // As with close, a failed write tells the caller to try again after 200 ms. A repeat starts
    // from the first block, as no position is kept.
    if (response->code != 200) {
        response->retry = true;
        response->retryDelay = 200;
    }
    command.Deliver(response);
}

// ------------------------------------------------------------------------------------------------
// Factories

std::shared_ptr<command::Command> OpenForReadCommand::Create(const std::vector<std::any>& arguments,
                                                             const ResponseCallback& callback) {
    auto created = Build<OpenForReadCommand>(arguments, callback, "open_file_for_read");
    // The command word is not a constructor argument, so an OpenForReadCommand built without this
    // factory has to set it before Execute.
    created->SetCommandWord(ft::kOpenForRead);
    return created;
}

std::shared_ptr<command::Command> OpenForWriteCommand::Create(
    const std::vector<std::any>& arguments, const ResponseCallback& callback) {
    auto created = Build<OpenForWriteCommand>(arguments, callback, "open_file_for_write");
    created->SetCommandWord(ft::kOpenForWrite);
    return created;
}

std::shared_ptr<command::Command> CloseCommand::Create(const std::vector<std::any>& arguments,
                                                       const ResponseCallback& callback) {
    // No command word is set, because Execute names the close command itself.
    return Build<CloseCommand>(arguments, callback, "close_file");
}

std::shared_ptr<command::Command> DeleteFileCommand::Create(const std::vector<std::any>& arguments,
                                                            const ResponseCallback& callback) {
    auto created = Build<DeleteFileCommand>(arguments, callback, "request_delete_file");
    // Execute sends this word, so it must be in place before the command is handed out.
    created->SetCommandWord(ft::kDeleteFile);
    return created;
}

std::shared_ptr<command::Command> CancelCommand::Create(const std::vector<std::any>& arguments,
                                                        const ResponseCallback& callback) {
    return Build<CancelCommand>(arguments, callback, "cancel_file_transfer");
}

std::shared_ptr<command::Command> RequestFileTransferStatusCommand::Create(
    const std::vector<std::any>& arguments, const ResponseCallback& callback) {
    return Build<RequestFileTransferStatusCommand>(arguments, callback,
                                                   "request_file_transfer_status");
}

std::shared_ptr<command::Command> ReadPayload::Create(const std::vector<std::any>& arguments,
                                                      const ResponseCallback& callback) {
    return Build<ReadPayload>(arguments, callback, "read_payload");
}

std::shared_ptr<command::Command> WritePayload::Create(const std::vector<std::any>& arguments,
                                                       const ResponseCallback& callback) {
    return Build<WritePayload>(arguments, callback, "write_payload");
}

}  // namespace zelkor::device::file

namespace zelkor::device::command {

void RegisterFileCommands(CommandRegistry& registry) {
    using namespace zelkor::device::file;
    // The names here match those the factories give their commands through Build, so change both
    // together.
    registry.Add("request_file_transfer_status", RequestFileTransferStatusCommand::Create);
    registry.Add("cancel_file_transfer", CancelCommand::Create);
    registry.Add("open_file_for_read", OpenForReadCommand::Create);
    registry.Add("open_file_for_write", OpenForWriteCommand::Create);
    registry.Add("request_delete_file", DeleteFileCommand::Create);
    registry.Add("close_file", CloseCommand::Create);
    registry.Add("read_payload", ReadPayload::Create);
    registry.Add("write_payload", WritePayload::Create);
}

}  // namespace zelkor::device::command
