#pragma once

// The connection facades of an SPI device and of a UDP device, with their channel factories and
// identity queries. Nothing in the system builds such connections; these facades serve wherever
// one is supplied.
//
// SPI: five SPI channel facades over the connection's first channel ("fw-load", "fw-version",
// "fw-file", "config", "pjp"); every SPI device is a kbr7/kbr8 bar.
// UDP: one UDP channel facade (reply wait 300 ms) under "pjp"; kind and build type from the
// device's record.
// A connection whose first channel is missing or of another class gets no channel facades.

#include <memory>
#include <string>

#include "protocol/ConnectionFacade.h"

namespace zelkor::network::physical {
class SPIConnection;
class UDPSocketDeviceConnection;
}  // namespace zelkor::network::physical

namespace zelkor::protocol::connection {

class SPI : public Facade {
  public:
    explicit SPI(std::shared_ptr<network::physical::SPIConnection> connection);
    ~SPI() override;

    ProductKind GetProductType() const { return kProductKbr7; }

    const std::shared_ptr<network::physical::SPIConnection>& SpiConnection() const { return spi_; }

  private:
    void OpenChannels();

    std::shared_ptr<network::physical::SPIConnection> spi_;
};

class UDPSockConnectionFacade : public Facade {
  public:
    static constexpr std::uint16_t kVendorId = 0x5E9B;

    explicit UDPSockConnectionFacade(
        std::shared_ptr<network::physical::UDPSocketDeviceConnection> connection);
    ~UDPSockConnectionFacade() override;

    // QMX products of the vendor: 0x0004/0x8004 hub, 0x0104/0x8104 bar, 0x0204/0x8204 pod;
    // kProductUnrecognised otherwise.
    ProductKind GetProductType() const;
    // The record's build type byte 0..2; kBuildUnknown for any other value.
    FirmwareBuildType GetBuildType() const;
    // The record's identity text (at most 32 characters).
    std::string GetIdentityText() const;

    const std::shared_ptr<network::physical::UDPSocketDeviceConnection>& UdpConnection() const {
        return udp_;
    }

  private:
    void OpenChannels();

    std::shared_ptr<network::physical::UDPSocketDeviceConnection> udp_;
};

}  // namespace zelkor::protocol::connection
