#pragma once

// Framing steps shared by the channel facades that carry report-id framed packets (HID, USB bulk,
// SPI, UDP): the kind -> report-id table, framing a packet once, trimming the report id off a
// reply, building a reply packet without letting an unreadable reply escape, and the "Cmd:" and
// "Reply:" traces of every exchange. `ReportIdFacade` is the common base that keeps the kind and
// the report ids it selects consistent under one lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Utilities/Bytes.h"
#include "protocol/ChannelFacade.h"

namespace zelkor::protocol::channel {

namespace framing {

// Protocol kinds are tested as containment.
bool KindContains(const std::string& kind, const char* text);

// One row of the report-id table: the kind text and the report ids it selects.
struct KindReportIds {
    const char* text;
    std::uint8_t inReportId;
    std::uint8_t outReportId;
};

// The first row of the report-id table ("config", "fw-load", "fw-version", "file-transfer", in
// this order) that `kind` contains, or null.
const KindReportIds* MatchReportIds(const std::string& kind);

// Whether the kind names a reply class of the report-id framed facades: a kind of the report-id
// table, or "pjp".
bool HasReplyClass(const std::string& kind);

// Puts `prefix` in front of the packet's bytes and marks the packet framed, unless it is framed
// already (a resent packet keeps the bytes it went out with). False, with the packet untouched,
// when the framed bytes would not fit in `limit`.
bool FrameOnce(Packet& packet, const Bytes& prefix, std::size_t limit);

// A copy of `bytes` padded with zeros to `size`.
SharedBytes PaddedCopy(const Bytes& bytes, std::size_t size);

// All received bytes but the first (the report id); empty when there is no more than one.
SharedBytes WithoutFirstByte(const SharedBytes& received);

// Builds the reply packet; a reply that its class cannot read becomes an empty pointer, which the
// request's reply check judges.
std::shared_ptr<Packet> BuildReply(const std::function<std::shared_ptr<Packet>()>& build);

// The reply packet of the kind's class as the HID, USB bulk and UDP facades read it, in this
// order: "config" and "file-transfer" from all bytes but the report id, "fw-load" (a firmware-load
// reply), "fw-version" and anything else (PJP) from all bytes. Never throws for unreadable bytes.
std::shared_ptr<Packet> ReplyForKind(const std::string& kind, const SharedBytes& received);

// The traces of one exchange: the bytes sent ("Cmd:") and the bytes received ("Reply:").
void TraceCommand(const SharedBytes& bytes);
void TraceReply(const SharedBytes& bytes);

}  // namespace framing

// Common base of the facades whose protocol kind selects report ids. The kind and the report ids
// are set by the agents that take the facade and read by every request; `stateLock_` keeps them
// consistent. These transports have no camera properties.
class ReportIdFacade : public Facade {
  public:
    bool GetPropertyRange(std::int32_t, std::array<std::int64_t, 3>&, bool, std::int32_t) override {
        return false;
    }

  protected:
    using Facade::Facade;

    // Stores the kind; a kind of the report-id table sets both report ids, any other kind leaves
    // them as they were. True when the table knew the kind. The caller holds stateLock_.
    bool StoreKindLocked(const std::string& protocol);

    std::string Kind() const;
    std::uint8_t InReportId() const;
    std::uint8_t OutReportId() const;

    mutable std::mutex stateLock_;
    std::uint8_t inReportId_ = 0;
    std::uint8_t outReportId_ = 0;
};

}  // namespace zelkor::protocol::channel
