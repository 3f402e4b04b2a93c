/*
 * Fills the channel map of an SPI or a UDP connection when the facade is constructed, and answers
 * identity queries for the UDP device from its record. Both constructors take the connection's
 * first transport channel and wrap it in channel facades; if it does not fit, the map gets no
 * entries from them and construction still succeeds. Callers must therefore be ready for a missing
 * channel.
 */
#include "protocol/SpiUdpConnectionFacades.h"

#include "network/SpiChannel.h"
#include "network/UdpDevice.h"
#include "protocol/SpiUdpChannelFacades.h"

namespace zelkor::protocol::connection {

namespace {

// The connection's first transport channel as `T`, or null.
template <class T>
std::shared_ptr<T> FirstChannelAs(const network::physical::Connection& connection) {
    const auto& channels = connection.Channels();
    if (channels.empty()) {
        return nullptr;
    }
    // The cast shares ownership with the connection's list, and gives null when the first channel
    // is of another class; later channels are not tried.
    return std::dynamic_pointer_cast<T>(channels.front());
}

}  // namespace

SPI::SPI(std::shared_ptr<network::physical::SPIConnection> connection)
    : Facade(connection), spi_(std::move(connection)) {
    OpenChannels();
}

SPI::~SPI() = default;

void SPI::OpenChannels() {
    if (!spi_) {
        return;
    }
    const auto transport = FirstChannelAs<network::transport::SPIChannel>(*spi_);
    if (!transport) {
        return;
    }
    // A channel facade holds one kind with its report ids at a time, so each name gets its own
    // object. All five share one transport, which is why their exchanges need the common SPI lock.
    for (const char* kind : {"fw-load", "fw-version", "fw-file", "config", "pjp"}) {
        SetChannel(kind, std::make_shared<channel::SPI>(transport));
    }
}

UDPSockConnectionFacade::UDPSockConnectionFacade(
    std::shared_ptr<network::physical::UDPSocketDeviceConnection> connection)
    : Facade(connection), udp_(std::move(connection)) {
    OpenChannels();
}

UDPSockConnectionFacade::~UDPSockConnectionFacade() = default;

void UDPSockConnectionFacade::OpenChannels() {
    if (!udp_) {
        return;
    }
    const auto transport = FirstChannelAs<network::transport::UDPSocketChannel>(*udp_);
    if (!transport) {
        return;
    }
    SetChannel("pjp", std::make_shared<channel::UDPSockChannelFacade>(
                               transport, channel::UDPSockChannelFacade::kDefaultReplyWaitMs));
}

ProductKind UDPSockConnectionFacade::GetProductType() const {
    // Product ids count only under this vendor: 0x0004 from another vendor is unrecognised.
    if (!udp_ || udp_->Record().vendorId != kVendorId) {
        return kProductUnrecognised;
    }
    // The two ids of each product differ only in the top bit, as 0x0104 and 0x8104 do.
    switch (udp_->Record().productId) {
        case 0x0004:
        case 0x8004:
            return kProductQmxSystemHub;
        case 0x0104:
        case 0x8104:
            return kProductQmxAudioBar;
        case 0x0204:
        case 0x8204:
            return kProductQmxMicPod;
        default:
            return kProductUnrecognised;
    }
}

FirmwareBuildType UDPSockConnectionFacade::GetBuildType() const {
    if (!udp_) {
        return kBuildUnknown;
    }
    switch (udp_->Record().buildType) {
        case 0:
            return kBuildRelease;
        case 1:
            return kBuildDevelopment;
        case 2:
            return kBuildManufacturing;
        default:
            return kBuildUnknown;
    }
}

std::string UDPSockConnectionFacade::GetIdentityText() const {
    return udp_ ? udp_->Record().IdentityText() : std::string();
}

}  // namespace zelkor::protocol::connection
