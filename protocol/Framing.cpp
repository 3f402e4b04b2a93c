/*
 * Puts the report-id prefix on outgoing packets and turns received bytes into the reply class that
 * a channel's kind calls for. Kinds are matched by containment in a fixed order, both in the
 * report-id table and when a reply class is chosen. Bytes that can't be read are traced and become
 * a null reply, which leaves the verdict to the request's ParseReply.
 */
#include "protocol/Framing.h"

#include <exception>

#include "Utilities/Logging.h"
#include "protocol/ConfigurationPacket.h"
#include "protocol/FileTransferPacket.h"
#include "protocol/FirmwarePackets.h"
#include "protocol/PjpPacket.h"

namespace zelkor::protocol::channel {

namespace framing {

namespace {

using utilities::logging::GlobalTraceAgent;
using utilities::logging::kCategoryPkt;
using utilities::logging::kTraceError;
using utilities::logging::kTraceInfo;

// The kinds that select report ids, in the order they are tested.
constexpr KindReportIds kReportIds[] = {
    {"config", 0x6A, 0x6A},
    {"fw-load", 0x68, 0x66},
    {"fw-version", 0x67, 0x67},
    {"file-transfer", 0x6C, 0x6C},
};

}  // namespace

bool KindContains(const std::string& kind, const char* text) {
    return kind.find(text) != std::string::npos;
}

// The first matching row wins, so a kind containing both "config" and "fw-load" gets 0x6A for both
// directions. The returned pointer refers to the constant table and stays valid.
const KindReportIds* MatchReportIds(const std::string& kind) {
    for (const auto& row : kReportIds) {
        if (KindContains(kind, row.text)) {
            return &row;
        }
    }
    return nullptr;
}

bool HasReplyClass(const std::string& kind) {
    return MatchReportIds(kind) != nullptr || KindContains(kind, "pjp");
}

bool FrameOnce(Packet& packet, const Bytes& prefix, std::size_t limit) {
    Bytes& bytes = *packet.WireBytes();
    // A framed packet already contains its prefix. With a one-byte prefix, 63 bytes count as 64 on
    // the first send and still as 64, not 65, when resent.
    const std::size_t framedSize = packet.IsFramed() ? bytes.size() : prefix.size() + bytes.size();
    if (framedSize > limit) {
        GlobalTraceAgent().Trace(kTraceError, kCategoryPkt, packet.WireBytes(),
                                 "Cmd: frame of %zu bytes does not fit in %zu; not sent",
                                 framedSize, limit);
        return false;
    }
    if (!packet.IsFramed()) {
        // The insertion changes the packet's own wire buffer, so whoever shares that buffer sees
        // the prefix too.
        bytes.insert(bytes.begin(), prefix.begin(), prefix.end());
        packet.SetFramed(true);
    }
    return true;
}

SharedBytes PaddedCopy(const Bytes& bytes, std::size_t size) {
    auto frame = MakeSharedBytes(bytes);
    // resize also shortens: bytes beyond size would be cut off, so the fit has to be checked
    // beforehand.
    frame->resize(size, 0);
    return frame;
}

SharedBytes WithoutFirstByte(const SharedBytes& received) {
    // The buffer must not be null. This test also keeps begin() + 1 from running past the end of
    // an empty one.
    if (received->size() <= 1) {
        return MakeSharedBytes();
    }
    return MakeSharedBytes(Bytes(received->begin() + 1, received->end()));
}

std::shared_ptr<Packet> BuildReply(const std::function<std::shared_ptr<Packet>()>& build) {
    try {
        return build();
    } catch (const std::exception& e) {
        GlobalTraceAgent().Trace(kTraceError, kCategoryPkt, nullptr, "Reply: unreadable reply (%s)",
                                 e.what());
        return nullptr;
    }
}

std::shared_ptr<Packet> ReplyForKind(const std::string& kind, const SharedBytes& received) {
    return BuildReply([&]() -> std::shared_ptr<Packet> {
        if (KindContains(kind, "config")) {
            return configuration::Packet::FromBytes(WithoutFirstByte(received));
        }
        if (KindContains(kind, "fw-load")) {
            // The first byte stays in place because this class reads it as the reply's kind.
            return firmware_load::ReplyPacket::FromBytes(received);
        }
        if (KindContains(kind, "fw-version")) {
            return firmware_version::Packet::FromBytes(received);
        }
        if (KindContains(kind, "file-transfer")) {
            return file_transfer::Packet::FromBytes(WithoutFirstByte(received));
        }
        // Whatever matched nothing above is read as PJP, including kinds that HasReplyClass
        // rejects.
        return pjp::Packet::FromBytes(received);
    });
}

void TraceCommand(const SharedBytes& bytes) {
    GlobalTraceAgent().Trace(kTraceInfo, kCategoryPkt, bytes, "Cmd:");
}

void TraceReply(const SharedBytes& bytes) {
    GlobalTraceAgent().Trace(kTraceInfo, kCategoryPkt, bytes, "Reply:");
}

}  // namespace framing

bool ReportIdFacade::StoreKindLocked(const std::string& protocol) {
    StoreProtocol(protocol);
    const auto* row = framing::MatchReportIds(protocol);
    if (row == nullptr) {
        // The kind is already stored at this point. Going from "config" to "pjp" returns false and
        // leaves both ids at 0x6A.
        return false;
    }
    inReportId_ = row->inReportId;
    outReportId_ = row->outReportId;
    return true;
}

std::string ReportIdFacade::Kind() const {
    // Each getter locks separately, so a kind and an id fetched by two calls may straddle a
    // change. Code that already holds stateLock_ must read the fields directly.
    std::lock_guard<std::mutex> guard(stateLock_);
    return protocol_;
}

std::uint8_t ReportIdFacade::InReportId() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return inReportId_;
}

std::uint8_t ReportIdFacade::OutReportId() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return outReportId_;
}

}  // namespace zelkor::protocol::channel
