/*
 * Carries packets over an SPI channel and over a UDP socket, framing them on the way out and
 * building the reply class that the protocol kind selects on the way back. SetProtocol must come
 * before the first exchange, because the kind decides both the prefix and the reply class. Write
 * and Read are separate steps and neither calls Lock, so a caller that needs a command and its
 * reply kept together holds the lock across both. The state lock is a different one: it covers the
 * kind and the report ids for short moments.
 */
#include "protocol/SpiUdpChannelFacades.h"

#include <utility>

#include "network/SpiChannel.h"
#include "network/UdpDevice.h"
#include "protocol/ConfigurationPacket.h"
#include "protocol/FileTransferPacket.h"
#include "protocol/FirmwarePackets.h"
#include "protocol/PjpPacket.h"

namespace zelkor::protocol::channel {

using framing::BuildReply;
using framing::FrameOnce;
using framing::HasReplyClass;
using framing::KindContains;
using framing::TraceCommand;
using framing::TraceReply;
using framing::WithoutFirstByte;

// The function-local static is built once, on the first call, so every SPI facade gets the same
// mutex whichever of them locks first.
network::ExchangeMutex& SpiMutex() {
    static network::ExchangeMutex mutex;
    return mutex;
}

// ---- SPI ----------------------------------------------------------------------------------------

SPI::SPI(std::shared_ptr<network::transport::SPIChannel> channel)
    : ReportIdFacade(channel), spi_(std::move(channel)) {}

SPI::~SPI() = default;

void SPI::SetProtocol(const std::string& protocol) {
    std::lock_guard<std::mutex> guard(stateLock_);
    StoreKindLocked(protocol);
}

bool SPI::Write(std::shared_ptr<Packet> packet) {
    if (!packet || !spi_) {
        return false;
    }
    if (!FrameOnce(*packet, Bytes{OutReportId()}, kFrameSize)) {
        return false;
    }
    // Padding goes into a copy; the packet keeps its framed but unpadded bytes, so a second write
    // starts from the same content.
    auto frame = framing::PaddedCopy(*packet->WireBytes(), kFrameSize);
    packet.reset();
    TraceCommand(frame);
    return spi_->Write(std::move(frame));
}

std::shared_ptr<Packet> SPI::Read() {
    // One copy of the kind serves both the check and the choice of reply class, so a SetProtocol
    // during the exchange cannot make them disagree.
    const std::string kind = Kind();
    if (!HasReplyClass(kind) || !spi_) {
        throw kUnusableChannel;
    }
    // The poll is an empty write. The second one is sent only if the first succeeded, and a failed
    // poll skips the read altogether.
    auto poll = MakeSharedBytes();
    bool polled = spi_->Write(poll);
    if (polled && spi_->Mode() == network::transport::SPIChannel::kDoublePollMode) {
        polled = spi_->Write(poll);
    }
    SharedBytes received = polled ? spi_->Read() : nullptr;
    if (!received) {
        // The zero frame goes through the same parsing as a real reply: for "config" the class
        // gets 63 zero bytes after the first is cut off. A caller therefore cannot take a
        // non-empty result as proof that the device answered.
        received = MakeSharedBytes(Bytes(kFrameSize, 0));
    }
    TraceReply(received);
    // Unlike the HID and UDP replies, an SPI reply has the report id in front for every kind but
    // "fw-load", and "file-transfer" is tested before "fw-version".
    return BuildReply([&]() -> std::shared_ptr<Packet> {
        if (KindContains(kind, "config")) {
            return configuration::Packet::FromBytes(WithoutFirstByte(received));
        }
        if (KindContains(kind, "fw-load")) {
            return firmware_load::ReplyPacket::FromBytes(received);
        }
        if (KindContains(kind, "file-transfer")) {
            return file_transfer::Packet::FromBytes(WithoutFirstByte(received));
        }
        if (KindContains(kind, "fw-version")) {
            return firmware_version::Packet::FromBytes(WithoutFirstByte(received));
        }
        return pjp::Packet::FromBytes(WithoutFirstByte(received));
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
    // The request byte is fixed and does not depend on the kind. RequestReply would send 0x66
    // under "fw-load", the kind's out-report id.
    return spi_ && spi_->Write(MakeSharedBytes(Bytes{kFirmwareLoadReplyRequest}));
}

// ---- UDPSockChannelFacade -----------------------------------------------------------------------

UDPSockChannelFacade::UDPSockChannelFacade(
    std::shared_ptr<network::transport::UDPSocketChannel> channel, std::int32_t replyWaitMs)
    : ReportIdFacade(channel), udp_(std::move(channel)), replyWaitMs_(replyWaitMs) {}

UDPSockChannelFacade::~UDPSockChannelFacade() = default;

bool UDPSockChannelFacade::IsPjp() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return pjp_;
}

void UDPSockChannelFacade::SetProtocol(const std::string& protocol) {
    // The kind, its report ids and `pjp_` change under one lock, so the copies taken in Read
    // belong together.
    std::lock_guard<std::mutex> guard(stateLock_);
    StoreKindLocked(protocol);
    pjp_ = KindContains(protocol, "pjp");
}

bool UDPSockChannelFacade::Write(std::shared_ptr<Packet> packet) {
    if (!packet || !udp_) {
        return false;
    }
    Bytes prefix;
    {
        // The lock covers only the choice of prefix and is released before the send. A 10-byte
        // "config" packet becomes 11 bytes with 0x6A in front; under "pjp" it stays at 10.
        std::lock_guard<std::mutex> guard(stateLock_);
        if (!KindContains(protocol_, "pjp")) {
            prefix.push_back(outReportId_);
        }
    }
    if (!FrameOnce(*packet, prefix, udp_->MaxWriteSize())) {
        return false;
    }
    const SharedBytes bytes = packet->WireBytes();
    packet.reset();
    TraceCommand(bytes);
    return udp_->UdpSend(bytes, true);
}

std::shared_ptr<Packet> UDPSockChannelFacade::Read() {
    std::string kind;
    std::uint8_t inReportId = 0;
    bool pjp = false;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        kind = protocol_;
        inReportId = inReportId_;
        pjp = pjp_;
    }
    if (!HasReplyClass(kind) || !udp_) {
        throw kUnusableChannel;
    }
    const SharedBytes received =
        udp_->UdpTransact(inReportId, pjp ? 1 : 0, replyWaitMs_, true);
    TraceReply(received);
    // Unlike SPI::Read, a missing reply is not replaced by zeros, so the caller can get an empty
    // pointer after a plain timeout.
    if (!received) {
        return nullptr;
    }
    return framing::ReplyForKind(kind, received);
}

void UDPSockChannelFacade::Lock() {
    network::UdpClientMutex().lock();
}

void UDPSockChannelFacade::Unlock() {
    network::UdpClientMutex().unlock();
}

}  // namespace zelkor::protocol::channel
