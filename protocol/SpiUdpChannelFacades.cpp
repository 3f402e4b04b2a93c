#include "protocol/SpiUdpChannelFacades.h"

#include <exception>
#include <functional>
#include <utility>

#include "Utilities/Logging.h"
#include "network/SpiChannel.h"
#include "network/UdpDevice.h"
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

constexpr KindReportIds kReportIds[] = {
    {"config", 0x6A, 0x6A},
    {"fw-load", 0x68, 0x66},
    {"fw-version", 0x67, 0x67},
    {"file-transfer", 0x6C, 0x6C},
};

const KindReportIds* MatchReportIds(const std::string& kind) {
    for (const auto& row : kReportIds) {
        if (Contains(kind, row.text)) {
            return &row;
        }
    }
    return nullptr;
}

// Whether Read can build a reply packet for the kind.
bool HasReplyClass(const std::string& kind) {
    return MatchReportIds(kind) != nullptr || Contains(kind, "polyjoin");
}

// Puts `prefix` in front of the packet's bytes and marks it framed, unless it is framed already
// (a packet sent again keeps the bytes it went out with). False, with the packet untouched, when
// the framed bytes would exceed `limit`.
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

SharedBytes WithoutFirstByte(const SharedBytes& received) {
    if (received->size() <= 1) {
        return MakeSharedBytes();
    }
    return MakeSharedBytes(Bytes(received->begin() + 1, received->end()));
}

// A reply its class cannot read becomes an empty pointer, which the request's reply check judges.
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

network::ExchangeMutex& SpiMutex() {
    static network::ExchangeMutex mutex;
    return mutex;
}

// ---- SPI ----------------------------------------------------------------------------------------

SPI::SPI(std::shared_ptr<network::transport::SPIChannel> channel)
    : Facade(channel), spi_(std::move(channel)) {}

SPI::~SPI() = default;

std::string SPI::Kind() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return protocol_;
}

std::uint8_t SPI::InReportId() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return inReportId_;
}

std::uint8_t SPI::OutReportId() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return outReportId_;
}

void SPI::SetProtocol(const std::string& protocol) {
    std::lock_guard<std::mutex> guard(stateLock_);
    protocol_ = protocol;
    if (const auto* row = MatchReportIds(protocol)) {
        inReportId_ = row->inReportId;
        outReportId_ = row->outReportId;
    }
}

bool SPI::Write(std::shared_ptr<Packet> packet) {
    if (!packet || !spi_) {
        return false;
    }
    if (!FrameOnce(*packet, Bytes{OutReportId()}, kFrameSize)) {
        return false;
    }
    auto frame = MakeSharedBytes(*packet->WireBytes());
    frame->resize(kFrameSize, 0);
    packet.reset();
    GlobalTraceAgent().Trace(kTraceInfo, kCategoryPkt, frame, "Cmd:");
    return spi_->Write(std::move(frame));
}

std::shared_ptr<Packet> SPI::Read() {
    const std::string kind = Kind();
    if (!HasReplyClass(kind) || !spi_) {
        throw kUnusableChannel;
    }
    auto poll = MakeSharedBytes();
    bool polled = spi_->Write(poll);
    if (polled && spi_->Mode() == network::transport::SPIChannel::kDoublePollMode) {
        polled = spi_->Write(poll);
    }
    SharedBytes received = polled ? spi_->Read() : nullptr;
    if (!received) {
        received = MakeSharedBytes(Bytes(kFrameSize, 0));
    }
    GlobalTraceAgent().Trace(kTraceInfo, kCategoryPkt, received, "Reply:");
    return BuildReply([&]() -> std::shared_ptr<Packet> {
        if (Contains(kind, "config")) {
            return configuration::Packet::FromBytes(WithoutFirstByte(received));
        }
        if (Contains(kind, "fw-load")) {
            return firmware_load::ReplyPacket::FromBytes(received);
        }
        if (Contains(kind, "file-transfer")) {
            return file_transfer::Packet::FromBytes(WithoutFirstByte(received));
        }
        if (Contains(kind, "fw-version")) {
            return firmware_version::Packet::FromBytes(WithoutFirstByte(received));
        }
        return poly_join::Packet::FromBytes(WithoutFirstByte(received));
    });
}

void SPI::Lock() {
    SpiMutex().lock();
}

void SPI::Unlock() {
    SpiMutex().unlock();
}

bool SPI::RequestReply() {
    return spi_ && spi_->Write(MakeSharedBytes(Bytes{OutReportId()}));
}

bool SPI::RequestFirmwareLoadReply() {
    return spi_ && spi_->Write(MakeSharedBytes(Bytes{kFirmwareLoadReplyRequest}));
}

// ---- UDPSockChannelFacade -----------------------------------------------------------------------

UDPSockChannelFacade::UDPSockChannelFacade(
    std::shared_ptr<network::transport::UDPSocketChannel> channel, std::int32_t replyWaitMs)
    : Facade(channel), udp_(std::move(channel)), replyWaitMs_(replyWaitMs) {}

UDPSockChannelFacade::~UDPSockChannelFacade() = default;

std::uint8_t UDPSockChannelFacade::InReportId() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return inReportId_;
}

std::uint8_t UDPSockChannelFacade::OutReportId() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return outReportId_;
}

bool UDPSockChannelFacade::IsPolyJoin() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return polyJoin_;
}

void UDPSockChannelFacade::SetProtocol(const std::string& protocol) {
    std::lock_guard<std::mutex> guard(stateLock_);
    protocol_ = protocol;
    if (const auto* row = MatchReportIds(protocol)) {
        inReportId_ = row->inReportId;
        outReportId_ = row->outReportId;
    }
    polyJoin_ = Contains(protocol, "polyjoin");
}

bool UDPSockChannelFacade::Write(std::shared_ptr<Packet> packet) {
    if (!packet || !udp_) {
        return false;
    }
    Bytes prefix;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (!Contains(protocol_, "polyjoin")) {
            prefix.push_back(outReportId_);
        }
    }
    if (!FrameOnce(*packet, prefix, udp_->MaxWriteSize())) {
        return false;
    }
    const SharedBytes bytes = packet->WireBytes();
    packet.reset();
    GlobalTraceAgent().Trace(kTraceInfo, kCategoryPkt, bytes, "Cmd:");
    return udp_->UdpSend(bytes, true);
}

std::shared_ptr<Packet> UDPSockChannelFacade::Read() {
    std::string kind;
    std::uint8_t inReportId = 0;
    bool polyJoin = false;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        kind = protocol_;
        inReportId = inReportId_;
        polyJoin = polyJoin_;
    }
    if (!HasReplyClass(kind) || !udp_) {
        throw kUnusableChannel;
    }
    const SharedBytes received =
        udp_->UdpTransact(inReportId, polyJoin ? 1 : 0, replyWaitMs_, true);
    GlobalTraceAgent().Trace(kTraceInfo, kCategoryPkt, received, "Reply:");
    if (!received) {
        return nullptr;
    }
    return BuildReply([&]() -> std::shared_ptr<Packet> {
        if (Contains(kind, "config")) {
            return configuration::Packet::FromBytes(WithoutFirstByte(received));
        }
        if (Contains(kind, "fw-load")) {
            return firmware_load::ReplyPacket::FromBytes(received);
        }
        if (Contains(kind, "fw-version")) {
            return firmware_version::Packet::FromBytes(received);
        }
        if (Contains(kind, "file-transfer")) {
            return file_transfer::Packet::FromBytes(WithoutFirstByte(received));
        }
        return poly_join::Packet::FromBytes(received);
    });
}

void UDPSockChannelFacade::Lock() {
    network::UdpClientMutex().lock();
}

void UDPSockChannelFacade::Unlock() {
    network::UdpClientMutex().unlock();
}

}  // namespace zelkor::protocol::channel
