/*
 * Gathers the channels of one USB device by asking the HID, camera and bulk lookups in turn for
 * the same container id.
 */
#include "network/UsbConnection.h"

#include "network/BulkChannel.h"
#include "network/HidChannel.h"
#include "network/UvcChannel.h"

namespace zelkor::network::physical {
template <class ContainerId>
UsbConnection<ContainerId>::UsbConnection(const ContainerId& containerId, std::int32_t vendorId,
                                          std::int32_t productId, std::wstring serial,
                                          std::int32_t speed)
    : Connection(transport::GuidToWideString(containerId), kConnectionUsb),
      containerId_(containerId),
      vendorId_(vendorId),
      productId_(productId),
      serial_(std::move(serial)),
      speed_(speed) {
    // Called in the body because enumeration needs containerId_ already set, and a virtual call
    // from the base constructor would not reach this class's GetChannels.
    RefreshChannels();
}

template <class ContainerId>
UsbConnection<ContainerId>::~UsbConnection() = default;

template <class ContainerId>
transport::ChannelList UsbConnection<ContainerId>::GetChannels() {
    // Each call looks the channels up afresh; a group with none adds nothing.
    transport::ChannelList result = transport::GetHidChannelList(containerId_);
    for (transport::ChannelPtr& channel : transport::GetContainerUvcChannelList(containerId_)) {
        result.push_back(std::move(channel));
    }
    for (transport::ChannelPtr& channel : transport::GetBulkChannelList(containerId_)) {
        result.push_back(std::move(channel));
    }
    return result;
}

// Emits the code that the header's extern template declaration promises; another id type would
// need its own instantiation here.
template class UsbConnection<Guid>;

}  // namespace zelkor::network::physical
