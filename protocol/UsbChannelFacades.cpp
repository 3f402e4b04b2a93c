/*
 * Exchanges packets with USB devices over HID reports or bulk transfers. SetProtocol stores the
 * kind with the framing it selects; each Write or Read then takes one consistent copy of that
 * state and works from it without holding the lock during the transfer. Outgoing packets get their
 * prefix once and are padded into a separate buffer, while incoming bytes are traced and handed to
 * the kind's reply class. The two facades share the prefix rules but differ in the kinds they
 * accept and in frame size.
 */
#include "protocol/UsbChannelFacades.h"

#include <utility>

#include "network/BulkChannel.h"
#include "network/HidChannel.h"
#include "protocol/FirmwarePackets.h"

namespace zelkor::protocol::channel {

using framing::FrameOnce;
using framing::KindContains;
using framing::MatchReportIds;
using framing::PaddedCopy;
using framing::ReplyForKind;
using framing::TraceCommand;

// ---- UsbFacadeBase ------------------------------------------------------------------------------

UsbFraming UsbFacadeBase::Framing() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return UsbFraming{protocol_, inReportId_, outReportId_, leadingZeros_};
}

bool UsbFacadeBase::StoreUsbKindLocked(const std::string& protocol, std::uint32_t productId) {
    if (!StoreKindLocked(protocol)) {
        return false;
    }
    // Nothing sets the count back, so a facade that once had "config" on such a device keeps the
    // zero byte under later kinds too.
    if (KindContains(protocol, "config") && productId == 1) {
        leadingZeros_ = 1;
    }
    return true;
}

// For "config" on product id 1 the prefix is 6A 00; without a report id and with no leading zeros
// it is empty.
Bytes UsbFacadeBase::Prefix(const UsbFraming& framing, bool withReportId) {
    Bytes prefix;
    if (withReportId) {
        prefix.push_back(framing.outReportId);
    }
    prefix.insert(prefix.end(), framing.leadingZeros, 0);
    return prefix;
}

SharedBytes UsbFacadeBase::TracedReply(SharedBytes received) {
    // A read that brought nothing becomes an empty buffer, so the reply class is given a buffer to
    // judge and not a null pointer.
    if (!received) {
        received = MakeSharedBytes();
    }
    framing::TraceReply(received);
    return received;
}

// ---- Hid ----------------------------------------------------------------------------------------

Hid::Hid(std::shared_ptr<network::transport::HidChannel> channel)
    : UsbFacadeBase(channel), hid_(std::move(channel)) {}

Hid::~Hid() = default;

void Hid::SetProtocol(const std::string& protocol) {
    std::lock_guard<std::mutex> guard(stateLock_);
    // The table is tried first, and "pjp" gets its ids only when the table did not know the kind.
    // The out id set here is not put in front by Write, which leaves the report id out for "pjp".
    if (!StoreUsbKindLocked(protocol, hid_ ? hid_->ProductId() : 0) &&
        KindContains(protocol, "pjp")) {
        inReportId_ = 0xCC;
        outReportId_ = 0xCC;
    }
}

bool Hid::Write(std::shared_ptr<Packet> packet) {
    if (!packet || !hid_) {
        return false;
    }
    const UsbFraming framing = Framing();
    // PJP packets go out unprefixed: their first byte stands in the report id's place.
    const Bytes prefix = Prefix(framing, !KindContains(framing.kind, "pjp"));
    // The limit includes the prefix: with 6A 00 in front, an unframed packet may hold at most 62
    // bytes of its own.
    if (!FrameOnce(*packet, prefix, kReportSize)) {
        return false;
    }
    // The trace shows the framed bytes before padding, whereas UsbBulk::Write traces the padded
    // frame.
    TraceCommand(packet->WireBytes());
    auto report = PaddedCopy(*packet->WireBytes(), kReportSize);
    packet.reset();
    return hid_->Write(std::move(report));
}

std::shared_ptr<Packet> Hid::Read() {
    const UsbFraming framing = Framing();
    if (!framing::HasReplyClass(framing.kind) || !hid_) {
        throw kUnusableChannel;
    }
    const SharedBytes received = TracedReply(hid_->Read(framing.inReportId));
    return ReplyForKind(framing.kind, received);
}

// ---- UsbBulk ------------------------------------------------------------------------------------

UsbBulk::UsbBulk(std::shared_ptr<network::transport::BulkChannel> channel)
    : UsbFacadeBase(channel), bulk_(std::move(channel)) {}

UsbBulk::~UsbBulk() = default;

void UsbBulk::SetProtocol(const std::string& protocol) {
    std::lock_guard<std::mutex> guard(stateLock_);
    StoreUsbKindLocked(protocol, bulk_ ? bulk_->DescriptorProductId() : 0);
}

bool UsbBulk::Write(std::shared_ptr<Packet> packet) {
    if (!packet || !bulk_) {
        return false;
    }
    const UsbFraming framing = Framing();
    // "loopback" is found by containment and outranks a table name in the same kind: the report id
    // is dropped and the frame grows to 512 bytes. Leading zeros, if set, still go in front.
    const bool loopback = KindContains(framing.kind, "loopback");
    const std::size_t frameSize = loopback ? kLoopbackFrameSize : kFrameSize;
    if (!FrameOnce(*packet, Prefix(framing, !loopback), frameSize)) {
        return false;
    }
    auto frame = PaddedCopy(*packet->WireBytes(), frameSize);
    packet.reset();
    TraceCommand(frame);
    return bulk_->Write(std::move(frame));
}

std::shared_ptr<Packet> UsbBulk::Read() {
    const UsbFraming framing = Framing();
    const bool loopback = KindContains(framing.kind, "loopback");
    // "pjp" is not in the report-id table, so it throws here although Hid accepts it. The test
    // comes before the transfer, so no reply is consumed for a kind that cannot be parsed.
    if (!(loopback || MatchReportIds(framing.kind) != nullptr) || !bulk_) {
        throw kUnusableChannel;
    }
    const SharedBytes received = TracedReply(bulk_->Read(framing.inReportId));
    if (loopback) {
        return framing::BuildReply([&]() -> std::shared_ptr<Packet> {
            return firmware_load::ReplyPacket::FromBytes(received);
        });
    }
    // Past the check above the kind is one of the report-id table's.
    return ReplyForKind(framing.kind, received);
}

}  // namespace zelkor::protocol::channel
