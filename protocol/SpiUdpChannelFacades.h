#pragma once

// The protocol channel facades of an SPI device (`SPI`) and of a device that speaks PJP in UDP
// datagrams (`UDPSockChannelFacade`). Their Lock and Unlock hold a process-wide exchange lock,
// so that at most one exchange at a time runs over all SPI facades (SpiMutex), and at most one
// over the UDP client socket and all UDP facades (UdpClientMutex, shared with the UDP device
// client). A second Lock by the holding thread throws std::system_error; an Unlock by a thread
// that holds no lock does nothing.
//
// Protocol kinds, tested as containment in this order (the first match sets the report ids):
//   "config" 0x6A/0x6A, "fw-load" 0x68/0x66, "fw-version" 0x67/0x67, "file-transfer" 0x6C/0x6C
// (in-report id / out-report id). No other kind sets report ids; they stay 0.
//
// SPI frames: the out-report id in front (for every kind, "pjp" too), zero padding to 64
// bytes. UDP datagrams: the out-report id in front except for "pjp", no padding. Framing
// happens once per packet: a packet that is written again goes out with the bytes it had.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Utilities/Bytes.h"
#include "network/ExchangeMutex.h"
#include "protocol/Framing.h"

namespace zelkor::network::transport {
class SPIChannel;
class UDPSocketChannel;
}  // namespace zelkor::network::transport

namespace zelkor::protocol::channel {

// Held by every SPI facade from Lock to Unlock.
network::ExchangeMutex& SpiMutex();

class SPI : public ReportIdFacade {
  public:
    static constexpr std::size_t kFrameSize = 64;
    static constexpr std::uint8_t kFirmwareLoadReplyRequest = 0x68;

    explicit SPI(std::shared_ptr<network::transport::SPIChannel> channel);
    ~SPI() override;

    // Polls the channel (twice in its double-poll mode) and reads the reply; a failed poll, or a
    // poll that brings no reply, reads as 64 zero bytes. Builds the kind's reply packet: "config",
    // "file-transfer", "fw-version" and "pjp" from all bytes but the first, "fw-load" from
    // all. Throws kUnusableChannel (before any I/O) for a kind that names none of them; answers
    // an empty pointer when the reply class cannot read the bytes.
    std::shared_ptr<Packet> Read() override;
    // Frames the packet in place (once) and writes it padded to 64 bytes. False for a null packet,
    // a frame longer than 64 bytes, or a write the channel refuses.
    bool Write(std::shared_ptr<Packet> packet) override;
    void SetProtocol(const std::string& protocol) override;
    void Lock() override;
    void Unlock() override;

    // Writes the single byte of the out-report id (asks the device for the reply to come).
    bool RequestReply();
    // Writes the single byte 0x68 (asks for a firmware-load reply).
    bool RequestFirmwareLoadReply();

    using ReportIdFacade::InReportId;
    using ReportIdFacade::OutReportId;
    const std::shared_ptr<network::transport::SPIChannel>& SpiTransport() const { return spi_; }

  private:
    std::shared_ptr<network::transport::SPIChannel> spi_;
};

class UDPSockChannelFacade : public ReportIdFacade {
  public:
    static constexpr std::int32_t kDefaultReplyWaitMs = 300;

    explicit UDPSockChannelFacade(std::shared_ptr<network::transport::UDPSocketChannel> channel,
                                  std::int32_t replyWaitMs = kDefaultReplyWaitMs);
    ~UDPSockChannelFacade() override;

    // Waits at most the reply wait for one datagram from the device and builds the kind's reply
    // packet ("config" and "file-transfer" without the first byte; "fw-load", "fw-version" and
    // "pjp" from all). Empty when no datagram came or the reply class cannot read it. Throws
    // kUnusableChannel (before any I/O) for a kind that names none of them.
    std::shared_ptr<Packet> Read() override;
    // Frames the packet in place (once) and sends it as one datagram of exactly its bytes; true
    // when it went out.
    bool Write(std::shared_ptr<Packet> packet) override;
    void SetProtocol(const std::string& protocol) override;
    void Lock() override;
    void Unlock() override;

    using ReportIdFacade::InReportId;
    using ReportIdFacade::OutReportId;
    bool IsPjp() const;
    std::int32_t ReplyWaitMs() const { return replyWaitMs_; }
    const std::shared_ptr<network::transport::UDPSocketChannel>& UdpTransport() const {
        return udp_;
    }

  private:
    std::shared_ptr<network::transport::UDPSocketChannel> udp_;
    bool pjp_ = false;  // guarded by stateLock_
    std::int32_t replyWaitMs_;
};

}  // namespace zelkor::protocol::channel
