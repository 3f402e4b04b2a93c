#include "protocol/UsbChannelFacades.h"

#include <exception>
#include <functional>
#include <utility>

#include "Utilities/Logging.h"
#include "network/BulkChannel.h"
#include "network/HidChannel.h"
#include "protocol/ConfigurationPacket.h"
#include "protocol/FileTransferPacket.h"
#include "protocol/FirmwarePackets.h"
#include "protocol/PolyJoinPacket.h"

namespace zelkor::protocol::channel {

namespace {

using utilities::logging::GlobalTraceAgent;
using utilities::logging::kCategoryPkt;
using utilities::logging::kTraceError;
using utilities::logging::kTraceInfo;

bool Contains(const std::string& kind, const char* text) {
    return kind.find(text) != std::string::npos;
}

struct KindReportIds {
    const char* text;
    std::uint8_t inReportId;
    std::uint8_t outReportId;
};

// The kinds both facades know, in the order they are tested.
constexpr KindReportIds kReportIds[] = {
    {"config", 0x6A, 0x6A},
    {"fw-load", 0x68, 0x66},
    {"fw-version", 0x67, 0x67},
    {"file-transfer", 0x6C, 0x6C},
};

// The first row of kReportIds that `kind` contains, or null.
const KindReportIds* MatchReportIds(const std::string& kind) {
    for (const auto& row : kReportIds) {
        if (Contains(kind, row.text)) {
            return &row;
        }
    }
    return nullptr;
}

// Puts `prefix` in front of the packet's bytes and marks the packet framed, unless it is framed
// already (a resent packet keeps the bytes it went out with). False, with the packet untouched,
// when the framed bytes would not fit in `limit`.
bool FrameOnce(Packet& packet, const Bytes& prefix, std::size_t limit) {
    Bytes& bytes = *packet.WireBytes();
    const std::size_t framedSize = packet.IsFramed() ? bytes.size() : prefix.size() + bytes.size();
    if (framedSize > limit) {
        GlobalTraceAgent().Trace(kTraceError, kCategoryPkt, packet.WireBytes(),
                                 "Cmd: frame of %zu bytes does not fit in %zu; not sent",
                                 framedSize, limit);
        return false;
    }
    if (!packet.IsFramed()) {
        bytes.insert(bytes.begin(), prefix.begin(), prefix.end());
        packet.SetFramed(true);
    }
    return true;
}

SharedBytes PaddedCopy(const Bytes& bytes, std::size_t size) {
    auto frame = MakeSharedBytes(bytes);
    frame->resize(size, 0);
    return frame;
}

SharedBytes WithoutReportId(const SharedBytes& received) {
    if (received->size() <= 1) {
        return MakeSharedBytes();
    }
    return MakeSharedBytes(Bytes(received->begin() + 1, received->end()));
}

// Builds the reply packet; a reply that its class cannot read becomes an empty pointer, which the
// request's reply check judges.
std::shared_ptr<Packet> BuildReply(const std::function<std::shared_ptr<Packet>()>& build) {
    try {
        return build();
    } catch (const std::exception& e) {
        GlobalTraceAgent().Trace(kTraceError, kCategoryPkt, nullptr, "Reply: unreadable reply (%s)",
                                 e.what());
        return nullptr;
    }
}

}  // namespace

// ---- Hid ----------------------------------------------------------------------------------------

Hid::Hid(std::shared_ptr<network::transport::HidChannel> channel)
    : Facade(channel), hid_(std::move(channel)) {}

Hid::~Hid() = default;

UsbFraming Hid::Framing() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return UsbFraming{protocol_, inReportId_, outReportId_, leadingZeros_};
}

void Hid::SetProtocol(const std::string& protocol) {
    std::lock_guard<std::mutex> guard(stateLock_);
    protocol_ = protocol;
    if (const auto* row = MatchReportIds(protocol)) {
        inReportId_ = row->inReportId;
        outReportId_ = row->outReportId;
        if (Contains(protocol, "config") && hid_ && hid_->ProductId() == 1) {
            leadingZeros_ = 1;
        }
    } else if (Contains(protocol, "polyjoin")) {
        inReportId_ = 0xCC;
        outReportId_ = 0xCC;
    }
}

bool Hid::Write(std::shared_ptr<Packet> packet) {
    if (!packet || !hid_) {
        return false;
    }
    const UsbFraming framing = Framing();
    Bytes prefix;
    if (!Contains(framing.kind, "polyjoin")) {
        prefix.push_back(framing.outReportId);
    }
    prefix.insert(prefix.end(), framing.leadingZeros, 0);
    if (!FrameOnce(*packet, prefix, kReportSize)) {
        return false;
    }
    GlobalTraceAgent().Trace(kTraceInfo, kCategoryPkt, packet->WireBytes(), "Cmd:");
    auto report = PaddedCopy(*packet->WireBytes(), kReportSize);
    packet.reset();
    return hid_->Write(std::move(report));
}

std::shared_ptr<Packet> Hid::Read() {
    const UsbFraming framing = Framing();
    const std::string& kind = framing.kind;
    const bool known = MatchReportIds(kind) != nullptr || Contains(kind, "polyjoin");
    if (!known || !hid_) {
        throw kUnusableChannel;
    }
    SharedBytes received = hid_->Read(framing.inReportId);
    if (!received) {
        received = MakeSharedBytes();
    }
    GlobalTraceAgent().Trace(kTraceInfo, kCategoryPkt, received, "Reply:");
    return BuildReply([&]() -> std::shared_ptr<Packet> {
        if (Contains(kind, "config")) {
            return configuration::Packet::FromBytes(WithoutReportId(received));
        }
        if (Contains(kind, "fw-load")) {
            return firmware_load::ReplyPacket::FromBytes(received);
        }
        if (Contains(kind, "fw-version")) {
            return firmware_version::Packet::FromBytes(received);
        }
        if (Contains(kind, "file-transfer")) {
            return file_transfer::Packet::FromBytes(WithoutReportId(received));
        }
        return poly_join::Packet::FromBytes(received);
    });
}

// ---- UsbBulk ------------------------------------------------------------------------------------

UsbBulk::UsbBulk(std::shared_ptr<network::transport::BulkChannel> channel)
    : Facade(channel), bulk_(std::move(channel)) {}

UsbBulk::~UsbBulk() = default;

UsbFraming UsbBulk::Framing() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return UsbFraming{protocol_, inReportId_, outReportId_, leadingZeros_};
}

void UsbBulk::SetProtocol(const std::string& protocol) {
    std::lock_guard<std::mutex> guard(stateLock_);
    protocol_ = protocol;
    if (const auto* row = MatchReportIds(protocol)) {
        inReportId_ = row->inReportId;
        outReportId_ = row->outReportId;
        if (Contains(protocol, "config") && bulk_ && bulk_->DescriptorProductId() == 1) {
            leadingZeros_ = 1;
        }
    }
}

bool UsbBulk::Write(std::shared_ptr<Packet> packet) {
    if (!packet || !bulk_) {
        return false;
    }
    const UsbFraming framing = Framing();
    const bool loopback = Contains(framing.kind, "loopback");
    Bytes prefix;
    if (!loopback) {
        prefix.push_back(framing.outReportId);
    }
    prefix.insert(prefix.end(), framing.leadingZeros, 0);
    const std::size_t frameSize = loopback ? kLoopbackFrameSize : kFrameSize;
    if (!FrameOnce(*packet, prefix, frameSize)) {
        return false;
    }
    auto frame = PaddedCopy(*packet->WireBytes(), frameSize);
    packet.reset();
    GlobalTraceAgent().Trace(kTraceInfo, kCategoryPkt, frame, "Cmd:");
    return bulk_->Write(std::move(frame));
}

std::shared_ptr<Packet> UsbBulk::Read() {
    const UsbFraming framing = Framing();
    const std::string& kind = framing.kind;
    const bool known = Contains(kind, "loopback") || MatchReportIds(kind) != nullptr;
    if (!known || !bulk_) {
        throw kUnusableChannel;
    }
    SharedBytes received = bulk_->Read(framing.inReportId);
    if (!received) {
        received = MakeSharedBytes();
    }
    GlobalTraceAgent().Trace(kTraceInfo, kCategoryPkt, received, "Reply:");
    return BuildReply([&]() -> std::shared_ptr<Packet> {
        if (Contains(kind, "loopback")) {
            return firmware_load::ReplyPacket::FromBytes(received);
        }
        if (Contains(kind, "config")) {
            return configuration::Packet::FromBytes(WithoutReportId(received));
        }
        if (Contains(kind, "fw-load")) {
            return firmware_load::ReplyPacket::FromBytes(received);
        }
        if (Contains(kind, "fw-version")) {
            return firmware_version::Packet::FromBytes(received);
        }
        return file_transfer::Packet::FromBytes(WithoutReportId(received));
    });
}

}  // namespace zelkor::protocol::channel
