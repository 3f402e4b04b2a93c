#pragma once

// The connection facade of a USB device: its channel facades by kind, made from the device's HID
// collections (by usage page), WinUSB bulk functions and cameras, and its product kind from the
// vendor and product id.

#include <cstdint>
#include <memory>

#include "Utilities/Guid.h"
#include "protocol/ConnectionFacade.h"

namespace zelkor::network::physical {
template <class ContainerId>
class UsbConnection;
}

namespace zelkor::protocol::connection {

class Usb : public Facade {
  public:
    static constexpr std::int32_t kVendorId = 0x5E9B;
    // The camera product, whose camera serves every firmware kind as well as "config".
    static constexpr std::int32_t kCameraProductId = 0x11;

    // Keeps the connection and runs the channel factory.
    explicit Usb(std::shared_ptr<network::physical::UsbConnection<Guid>> connection);
    ~Usb() override;

    // The product kind of the vendor and product id: kProductGenericUvc for any other vendor,
    // kProductUnrecognised for a product id of the vendor that names no kind.
    ProductKind GetProductType() const;

    const std::shared_ptr<network::physical::UsbConnection<Guid>>& UsbConnection() const {
        return usb_;
    }

  private:
    // Walks the connection's transport channels in order and stores one channel facade per kind;
    // among channels that yield the same kind the last one wins.
    void OpenChannels();

    std::shared_ptr<network::physical::UsbConnection<Guid>> usb_;
};

}  // namespace zelkor::protocol::connection
