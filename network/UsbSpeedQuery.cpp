/*
 * Turns the callback-based hub walk into a plain return value; the walk is synchronous, so the
 * captured `speed` is final when it returns.
 */
#include "network/UsbSpeedQuery.h"

#include "network/UsbHubWalk.h"

namespace zelkor::network::physical {

std::int32_t QueryUsbSpeed(std::uint16_t vendorId, std::uint16_t productId,
                           const std::wstring& serial) {
    std::int32_t speed = kUsbSpeedUnknown;
    FindUsbDeviceSpeed(vendorId, productId, serial, [&speed](const _ZelkorUsbDeviceInfo& info) {
        UsbSpeedCallback(info, speed);
    });
    return speed;
}

}  // namespace zelkor::network::physical
