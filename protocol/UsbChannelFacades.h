#pragma once

// The protocol channel facades of the USB interfaces: `Hid` over one HID collection and `UsbBulk`
// over one WinUSB bulk function. Each frames outgoing packets for its transport (report id,
// leading zero byte, zero padding) as its protocol kind says, and builds the reply packet of the
// kind's class from what it reads.
//
// Protocol kinds, tested as containment in this order (the first match wins):
//   "config"        in 0x6A, out 0x6A; a leading zero byte on devices of USB product id 1
//   "fw-load"       in 0x68, out 0x66
//   "fw-version"    in 0x67, out 0x67
//   "file-transfer" in 0x6C, out 0x6C
//   "pjp"      in 0xCC (Hid); packets go out unprefixed, their first byte 0xCC in the
//                   report id's place
//   "loopback"      (UsbBulk) frames of 512 bytes without a report id
//
// Framing happens once: a packet holds its framed bytes afterwards, is marked framed, and a
// framed packet written again goes out byte for byte as before. A frame that would not fit its
// report (64 bytes) or block (512 bytes) is refused, never sent cut.
//
// The kind, report ids and leading zero count are set by the agents that take the facade and are
// read by every request; a small lock keeps them consistent. Lock and Unlock do nothing: agents
// that share a facade are not kept apart by it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Utilities/Bytes.h"
#include "protocol/Framing.h"

namespace zelkor::network::transport {
class HidChannel;
class BulkChannel;
}  // namespace zelkor::network::transport

namespace zelkor::protocol::channel {

// What one protocol kind selects; shared by the two facades.
struct UsbFraming {
    std::string kind;
    std::uint8_t inReportId = 0;
    std::uint8_t outReportId = 0;
    std::uint8_t leadingZeros = 0;  // only ever grows from 0 to 1
};

// The state and steps the two USB facades share: the report ids of the kind and the leading zero
// byte that "config" devices of product id 1 expect.
class UsbFacadeBase : public ReportIdFacade {
  public:
    UsbFraming Framing() const;

  protected:
    using ReportIdFacade::ReportIdFacade;

    // Stores the kind and the report ids it selects; a "config" kind on a device of product id 1
    // gains one leading zero byte. True when the report-id table knew the kind. The caller holds
    // stateLock_.
    bool StoreUsbKindLocked(const std::string& protocol, std::uint32_t productId);
    // What goes in front of a packet: the out-report id (unless `withReportId` is false), then
    // the leading zeros.
    static Bytes Prefix(const UsbFraming& framing, bool withReportId);
    // What one read brought (an empty buffer when nothing), traced as the reply.
    static SharedBytes TracedReply(SharedBytes received);

    std::uint8_t leadingZeros_ = 0;
};

class Hid : public UsbFacadeBase {
  public:
    static constexpr std::size_t kReportSize = 64;

    explicit Hid(std::shared_ptr<network::transport::HidChannel> channel);
    ~Hid() override;

    // Reads one report with the in-report id and builds the kind's reply packet. Throws
    // kUnusableChannel (before reading) for a kind that names no reply class; answers an empty
    // pointer when the reply class cannot read the report.
    std::shared_ptr<Packet> Read() override;
    // Frames the packet in place (once) and sends it as one 64-byte report. False for a null
    // packet, a frame longer than 64 bytes, or a failed transfer.
    bool Write(std::shared_ptr<Packet> packet) override;
    void SetProtocol(const std::string& protocol) override;

    const std::shared_ptr<network::transport::HidChannel>& HidTransport() const { return hid_; }

  private:
    std::shared_ptr<network::transport::HidChannel> hid_;
};

class UsbBulk : public UsbFacadeBase {
  public:
    static constexpr std::size_t kFrameSize = 64;
    static constexpr std::size_t kLoopbackFrameSize = 512;

    explicit UsbBulk(std::shared_ptr<network::transport::BulkChannel> channel);
    ~UsbBulk() override;

    // Reads one transfer and builds the kind's reply packet ("loopback" replies are firmware-load
    // reply packets). Throws kUnusableChannel (before reading) for a kind that names no reply
    // class; answers an empty pointer when the reply class cannot read the bytes.
    std::shared_ptr<Packet> Read() override;
    // Frames the packet in place (once) and sends it as one transfer of 64 bytes, or 512 for
    // "loopback". False for a null packet, a frame longer than that, or a failed transfer.
    bool Write(std::shared_ptr<Packet> packet) override;
    void SetProtocol(const std::string& protocol) override;

    const std::shared_ptr<network::transport::BulkChannel>& BulkTransport() const { return bulk_; }

  private:
    std::shared_ptr<network::transport::BulkChannel> bulk_;
};

}  // namespace zelkor::protocol::channel
