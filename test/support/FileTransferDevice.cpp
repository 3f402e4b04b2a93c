/*
 * Plays the device side of a file transfer in memory. Write logs a request and changes the state;
 * replies queue in replies_ and leave through Read, followed by the data frames of a file open for
 * reading. Commands other than cancel only become pending on arrival, and the file-status request
 * that follows makes AnswerStatusRequest carry them out and acknowledge them. Data frames gather
 * in block_ and reach the file once their commit is acknowledged. HidResponder drives the same
 * Write and queue from USB reports.
 */
#include "support/FileTransferDevice.h"

#include <algorithm>
#include <thread>

#include "support/ScriptedFacade.h"

namespace zelkor::test {

namespace ft = protocol::file_transfer;

namespace {

// Gives the status byte that reports a command as finished, for instance 6 for a committed block.
// Commands not listed are acknowledged with 0.
std::uint8_t Acknowledgement(std::uint16_t command) {
    switch (command) {
        case ft::kOpenForWrite:
            return 1;
        case ft::kOpenForRead:
            return 2;
        case ft::kCommitBlock:
            return 6;
        case ft::kCloseFile:
            return 8;
        case ft::kDeleteFile:
            return 14;
        default:
            return 0;
    }
}

// Both 16-bit values go high byte first, so command 0x0100 becomes 01 00. The seventh byte holds
// the payload length, which sets real data apart from the zero padding: a one-byte status fills 8
// bytes and gets 55 zeros.
std::shared_ptr<protocol::Packet> Reply(std::uint8_t kind, std::uint16_t command,
                                        std::uint16_t fileId, const Bytes& payload) {
    Bytes bytes{kind,
                static_cast<std::uint8_t>(command >> 8),
                static_cast<std::uint8_t>(command & 0xFF),
                static_cast<std::uint8_t>(fileId >> 8),
                static_cast<std::uint8_t>(fileId & 0xFF),
                0,
                static_cast<std::uint8_t>(payload.size())};
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    bytes.resize(std::max<std::size_t>(bytes.size(), 63), 0);  // a report without its id
    return ft::Packet::FromBytes(MakeSharedBytes(std::move(bytes)));
}

}  // namespace

FileTransferDevice::FileTransferDevice(std::int32_t transportType)
    : Facade(std::make_shared<ScriptedChannel>(transportType)) {
    protocol_ = "file-transfer";
}

void FileTransferDevice::SetProtocol(const std::string& protocol) {
    std::lock_guard guard(lock_);
    protocol_ = protocol;
}

// Lock and Unlock just count their calls; lock_ is free again on return, so they keep nobody out.
void FileTransferDevice::Lock() {
    std::lock_guard guard(lock_);
    ++locks_;
}

void FileTransferDevice::Unlock() {
    std::lock_guard guard(lock_);
    ++unlocks_;
}

void FileTransferDevice::ScriptStatuses(std::uint16_t command, std::vector<std::uint8_t> statuses) {
    std::lock_guard guard(lock_);
    auto& script = scripts_[command];
    script.insert(script.end(), statuses.begin(), statuses.end());
}

void FileTransferDevice::RefuseBlock(int block, std::uint8_t status) {
    std::lock_guard guard(lock_);
    refusedBlocks_[block] = status;
}

void FileTransferDevice::RejectWrite(std::uint8_t kind, std::uint16_t command, int occurrence) {
    std::lock_guard guard(lock_);
    // Occurrences count from the device's construction, not from this call, since writeCounts_ is
    // never reset.
    rejections_.emplace_back(kind, command, occurrence);
}

void FileTransferDevice::SetIdle(bool idle) {
    std::lock_guard guard(lock_);
    idle_ = idle;
}

void FileTransferDevice::SendFramesForever(bool forever) {
    std::lock_guard guard(lock_);
    forever_ = forever;
}

void FileTransferDevice::SetPaced(bool paced) {
    std::lock_guard guard(lock_);
    paced_ = paced;
}

void FileTransferDevice::SetFile(std::uint16_t fileId, Bytes content) {
    std::lock_guard guard(lock_);
    files_[fileId] = std::move(content);
}

Bytes FileTransferDevice::File(std::uint16_t fileId) const {
    std::lock_guard guard(lock_);
    auto it = files_.find(fileId);
    return it == files_.end() ? Bytes{} : it->second;
}

bool FileTransferDevice::HasFile(std::uint16_t fileId) const {
    std::lock_guard guard(lock_);
    return files_.count(fileId) != 0;
}

std::vector<FileTransferDevice::Request> FileTransferDevice::Requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

std::size_t FileTransferDevice::CountOf(std::uint8_t kind, std::uint16_t command) const {
    std::lock_guard guard(lock_);
    return static_cast<std::size_t>(
        std::count_if(requests_.begin(), requests_.end(), [&](const Request& r) {
            return r.kind == kind && r.command == command;
        }));
}

int FileTransferDevice::LockCount() const {
    std::lock_guard guard(lock_);
    return locks_;
}

int FileTransferDevice::UnlockCount() const {
    std::lock_guard guard(lock_);
    return unlocks_;
}

std::size_t FileTransferDevice::ReadCount() const {
    std::lock_guard guard(lock_);
    return reads_;
}

void FileTransferDevice::QueueReply(std::uint8_t kind, std::uint16_t command, Bytes payload) {
    replies_.push_back(Reply(kind, command, 0, payload));
}

void FileTransferDevice::AnswerStatusRequest(const Request& request) {
    if (pending_ == 0) {
        // The status of the file after a read: a status reply.
        QueueReply(ft::kFileStatus, 0, {0});
        return;
    }
    // Scripted statuses come before the command has any effect, and pending_ stays set so that the
    // host can ask again. With {0, 5} scripted for a commit, the first request gets an empty
    // reply, the second 5, and the third 6 with the block stored.
    if (auto script = scripts_.find(pending_); script != scripts_.end() && !script->second.empty()) {
        const std::uint8_t status = script->second.front();
        script->second.pop_front();
        if (status == 0) {
            replies_.push_back(nullptr);  // nothing comes back
        } else {
            QueueReply(ft::kCommand, pending_, {status});
        }
        return;
    }
    std::uint8_t answer = Acknowledgement(pending_);
    if (pending_ == ft::kCommitBlock) {
        // blocks_ counts the blocks accepted since the open, so the current one is blocks_ + 1. A
        // refusal leaves blocks_, block_ and pending_ alone, so asking again brings the same
        // refusal.
        auto refused = refusedBlocks_.find(blocks_ + 1);
        if (refused != refusedBlocks_.end()) {
            QueueReply(ft::kCommand, pending_, {refused->second});
            return;
        }
        ++blocks_;
        files_[writing_].insert(files_[writing_].end(), block_.begin(), block_.end());
        block_.clear();
    } else if (pending_ == ft::kOpenForWrite) {
        // Opening for write empties the file, restarts block numbering at 1 and drops frames that
        // were never committed.
        writing_ = pendingFile_;
        writingOpen_ = true;
        files_[writing_].clear();
        blocks_ = 0;
        block_.clear();
    } else if (pending_ == ft::kOpenForRead) {
        reading_ = files_[pendingFile_];
        readOffset_ = 0;
        readingOpen_ = true;
    } else if (pending_ == ft::kCloseFile) {
        writingOpen_ = false;
        readingOpen_ = false;
    } else if (pending_ == ft::kDeleteFile) {
        files_.erase(pendingFile_);
    }
    (void)request;
    QueueReply(ft::kCommand, pending_, {answer});
    pending_ = 0;
}

bool FileTransferDevice::Write(std::shared_ptr<protocol::Packet> packet) {
    {
        // The link takes one request per millisecond: each request waits for its own slot, so
        // the rate stays exact however long the code between requests takes.
        std::unique_lock guard(lock_);
        if (paced_) {
            const auto now = std::chrono::steady_clock::now();
            // After a slot at 10.0 ms, a request at 10.2 waits until 11.0, while one at 15.0 goes
            // at once, so idle time saves up no burst. The slot is taken under the lock to give
            // concurrent writers different ones; the sleep runs without it so that other methods
            // are not held up.
            nextSlot_ = std::max(nextSlot_ + std::chrono::milliseconds(1), now);
            const auto slot = nextSlot_;
            guard.unlock();
            std::this_thread::sleep_until(slot);
        }
    }
    auto request = std::dynamic_pointer_cast<ft::Packet>(packet);
    std::lock_guard guard(lock_);
    if (!request) {
        return false;
    }
    Request seen{request->Kind(), request->Command(), request->FileId(), request->Argument(),
                 *request->Payload(), std::chrono::steady_clock::now()};
    // Logged and counted before the rejections are checked: a rejected write still appears in
    // Requests() and uses up an occurrence, but its request is not carried out.
    requests_.push_back(seen);
    const int count = ++writeCounts_[{seen.kind, seen.command}];
    for (const auto& [kind, command, occurrence] : rejections_) {
        if (kind == seen.kind && command == seen.command && (occurrence == 0 || occurrence == count)) {
            return false;
        }
    }
    switch (seen.kind) {
        case ft::kDataFrame:
            block_.insert(block_.end(), seen.payload.begin(), seen.payload.end());
            break;
        case ft::kCommand:
            // Cancel acts at once and queues no reply. Blocks already committed stay in the file;
            // frames gathered since are dropped.
            if (seen.command == ft::kCancelTransfer) {
                pending_ = 0;
                writingOpen_ = false;
                readingOpen_ = false;
                block_.clear();
                break;
            }
            // A second command sent before the status request replaces the first, which then never
            // takes effect.
            pending_ = seen.command;
            pendingFile_ = seen.fileId;
            break;
        case ft::kFileStatus:
            AnswerStatusRequest(seen);
            break;
        case ft::kTransferStatus:
            if (seen.command == 0x0100) {
                QueueReply(ft::kTransferStatus, 0, {static_cast<std::uint8_t>(idle_ ? 128 : 1)});
            }
            break;
        default:
            break;
    }
    return true;
}

std::shared_ptr<protocol::Packet> FileTransferDevice::NextFrame() {
    Bytes frame;
    if (forever_) {
        frame.assign(ft::kMaxFramePayload, 0x5A);
    } else {
        // Callers make sure readOffset_ is not past the size, or the unsigned difference would
        // wrap.
        const std::size_t n = std::min(ft::kMaxFramePayload, reading_.size() - readOffset_);
        frame.assign(reading_.begin() + static_cast<long>(readOffset_),
                     reading_.begin() + static_cast<long>(readOffset_ + n));
        readOffset_ += n;
        // A file that fills its last frame exactly is followed by an empty frame, and an empty
        // file sends just that one. The offset one past the end tells the callers that the closing
        // frame has gone out.
        if (n < ft::kMaxFramePayload) {
            readOffset_ = reading_.size() + 1;  // the short frame ends the file
        }
    }
    return Reply(ft::kDataFrame, 0x0100, 0, frame);
}

std::shared_ptr<protocol::Packet> FileTransferDevice::Read() {
    std::lock_guard guard(lock_);
    ++reads_;
    // Queued replies go first, so the acknowledgement of an open arrives before the first data
    // frame. A null entry, a scripted silence, uses up one read and gives the all-zero reply.
    if (!replies_.empty()) {
        auto reply = replies_.front();
        replies_.pop_front();
        return reply ? reply : Reply(0, 0, 0, {});
    }
    if (readingOpen_ && (forever_ || readOffset_ <= reading_.size())) {
        return NextFrame();
    }
    return Reply(0, 0, 0, {});  // a read that timed out
}

platform::sim::HidResponder FileTransferDevice::HidResponder() {
    return [this](const platform::sim::HidRequest& request) {
        if (request.kind != platform::sim::HidRequestKind::kOutputReport ||
            request.data.size() < 2 || request.data[0] != kReportId) {
            return platform::sim::Reply::Silent();
        }
        const Bytes body(request.data.begin() + 1, request.data.end());
        // Write takes lock_ itself and the mutex is not recursive, so this call has to come before
        // the guard below.
        if (!Write(ft::Packet::FromBytes(MakeSharedBytes(body)))) {
            return platform::sim::Reply::Fail();
        }
        std::lock_guard guard(lock_);
        std::vector<Bytes> reports;
        const auto add = [&reports](const std::shared_ptr<protocol::Packet>& reply) {
            Bytes report{kReportId};
            report.insert(report.end(), reply->WireBytes()->begin(), reply->WireBytes()->end());
            report.resize(kReportSize, 0);
            reports.push_back(std::move(report));
        };
        for (; !replies_.empty(); replies_.pop_front()) {
            if (replies_.front()) {  // a scripted silence sends nothing
                add(replies_.front());
            }
        }
        // The rest of the file leaves with this one answer, up to its short frame. Endless frames
        // never move readOffset_, so without the forever_ test the loop would not end.
        while (readingOpen_ && !forever_ && readOffset_ <= reading_.size()) {
            add(NextFrame());
        }
        return platform::sim::Reply::Answer(std::move(reports));
    };
}

}  // namespace zelkor::test
