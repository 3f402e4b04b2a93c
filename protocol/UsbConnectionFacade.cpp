/*
 * Turns the transport channels of one USB connection into channel facades stored by kind, and maps
 * its vendor and product ids to a product kind. HID and bulk channels are handled in a first pass
 * and cameras in a later one, so a camera takes over a kind that a HID collection was given
 * before. With a null connection there are no facades and no recognised product.
 */
#include "protocol/UsbConnectionFacade.h"

#include <utility>

#include "network/BulkChannel.h"
#include "network/HidChannel.h"
#include "network/UsbConnection.h"
#include "network/UvcChannel.h"
#include "protocol/UsbChannelFacades.h"
#include "protocol/UvcChannelFacade.h"

namespace zelkor::protocol::connection {

namespace {

using network::transport::BulkChannel;
using network::transport::HidChannel;
using network::transport::UvcChannel;

}  // namespace

// Facade receives the pointer before it is moved into usb_, because a base is initialised before
// the members; moving it into the base instead would leave usb_ null for OpenChannels.
Usb::Usb(std::shared_ptr<network::physical::UsbConnection<Guid>> connection)
    : Facade(connection), usb_(std::move(connection)) {
    OpenChannels();
}

Usb::~Usb() = default;

void Usb::OpenChannels() {
    if (!usb_) {
        return;
    }
    const std::int32_t vendorId = usb_->VendorId();
    const std::int32_t productId = usb_->ProductId();
    const auto& channels = usb_->Channels();

    if (vendorId == kVendorId) {
        for (const auto& transport : channels) {
            if (auto hid = std::dynamic_pointer_cast<HidChannel>(transport)) {
                switch (hid->UsagePage()) {
                    case 0xFFCC:
                        SetChannel("pjp", std::make_shared<channel::Hid>(hid));
                        break;
                    case 0xFFA2:
                        SetChannel("config", std::make_shared<channel::Hid>(hid));
                        break;
                    // One collection serves three kinds, each with a facade of its own over the
                    // same transport.
                    case 0xFFA0:
                        SetChannel("fw-load", std::make_shared<channel::Hid>(hid));
                        SetChannel("fw-version", std::make_shared<channel::Hid>(hid));
                        SetChannel("fw-file", std::make_shared<channel::Hid>(hid));
                        break;
                    case 0x000C:
                        SetChannel("cntrl", std::make_shared<channel::Hid>(hid));
                        break;
                    case 0x000B:
                        SetChannel("headset", std::make_shared<channel::Hid>(hid));
                        break;
                    default:
                        break;
                }
            } else if (auto bulk = std::dynamic_pointer_cast<BulkChannel>(transport)) {
                SetChannel("bulk-transfer", std::make_shared<channel::UsbBulk>(bulk));
            }
        }
        // This must follow the HID pass: the camera replaces the firmware and config facades
        // stored there. The return then skips the generic pass, which would only store config
        // again.
        if (productId == kCameraProductId) {
            for (const auto& transport : channels) {
                if (auto camera = std::dynamic_pointer_cast<UvcChannel>(transport)) {
                    SetChannel("fw-load", std::make_shared<channel::Uvc>(camera));
                    SetChannel("fw-version", std::make_shared<channel::Uvc>(camera));
                    SetChannel("fw-file", std::make_shared<channel::Uvc>(camera));
                    SetChannel("config", std::make_shared<channel::Uvc>(camera));
                }
            }
            return;
        }
    }
    // Reached for other vendors and for this vendor's remaining products. A foreign device gets
    // nothing but config, and only from a camera.
    for (const auto& transport : channels) {
        if (auto camera = std::dynamic_pointer_cast<UvcChannel>(transport)) {
            SetChannel("config", std::make_shared<channel::Uvc>(camera));
        }
    }
}

ProductKind Usb::GetProductType() const {
    if (!usb_) {
        return kProductUnrecognised;
    }
    if (usb_->VendorId() != kVendorId) {
        return kProductGenericUvc;
    }
    // The ids mean something only under this vendor, hence the check above. Some products have a
    // second id that differs in the top bit, such as 0x0002 and 0x8002.
    switch (usb_->ProductId()) {
        case 0x0002:
        case 0x8002:
            return kProductKbr5;
        case 0x0001:
            return kProductKbr6;
        case 0x0003:
        case 0x8003:
            return kProductKbr7;
        case 0x0011:
            return kProductRk47;
        case 0x0004:
        case 0x8004:
            return kProductQmxSystemHub;
        default:
            return kProductUnrecognised;
    }
}

}  // namespace zelkor::protocol::connection
