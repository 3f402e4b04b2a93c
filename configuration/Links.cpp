/*
 * Describes the USB and SPI link commands as table rows and adds them to the caller's lists. The
 * rows carry nearly all the behaviour; only UsbSpeedMode has a written-out constructor, because
 * whether it can be read depends on the firmware version as well as the product.
 */
#include "configuration/Links.h"

#include "configuration/Codecs.h"

namespace zelkor::device::configuration {

const Row UsbConnectionStatus::kRow{
    .names = {"usb_connection_status"},
    .pushed = true,
    .products = {kQmxHub},
    .labels = {{0, "USB status: disconnected"}, {1, "USB status: connected"}},
    .cells = {On({kQmxHub}, From(0, 5, 0), {0x08, 0x05, 0x15})},
};
ZELKOR_PLAIN_CONSTRUCTOR(UsbConnectionStatus)

const Row UsbSpeedMode::kRow{
    .names = {"usb_speed_mode"},
    .access = Access::kWrite,
    .products = {kKbr5, kKbr78},
    .bounds = Range(1, 2),
    .labels = {{1, "full"}, {2, "high"}},
    .cells = {On({kKbr5}, From(1, 5, 0), {0x05, 0x05, 0x3C}),
              On({kKbr78}, From(1, 5, 0), {0x08, 0x08, 0x3C})},
};

// Newer firmware also reads the speed back: kbr5 from 1.7, kbr7/kbr8 from 1.8, both from 2.
UsbSpeedMode::UsbSpeedMode(std::vector<std::any> arguments,
                           const command::ResponseCallback& callback)
    : Described(kRow, std::move(arguments), callback) {
    // Without firmware information the command keeps the write-only access of its row.
    if (firmware_) {
        const std::uint32_t major = firmware_->major;
        const std::uint32_t minor = firmware_->minor;
        // Zero marks a product without read-back. It is tested separately below because every
        // minor version would pass a comparison with 0.
        const std::uint32_t readableMinor = Kind() == kKbr5 ? 7 : Kind() == kKbr78 ? 8 : 0;
        // Version 1.7 is thus readable on kbr5 but not on kbr7/kbr8, while 2.0 is readable on both
        // despite its low minor number.
        if (readableMinor != 0 && (major >= 2 || (major == 1 && minor >= readableMinor))) {
            readable_ = true;
        }
    }
    // Comes last so that readable_ is already settled when the command is validated.
    Validate();
}

// The range leaves 1 as the only value to write.
const Row UsbReset::kRow{
    .names = {"usb_reset"},
    .access = Access::kWrite,
    .products = {kKbr78, kQmxHub},
    .builds = kMfgOnly,
    .bounds = Range(1, 1),
    .cells = {On({kKbr78}, kAnyVersion, {0x07, 0x07, 0x27}),
              On({kQmxHub}, kAnyVersion, {0x07, 0x01, 0x02})},
};
ZELKOR_PLAIN_CONSTRUCTOR(UsbReset)

const Row SpiStatus::kRow{
    .names = {"spi_status"},
    .decoder = codec::DecodeResultText,
    .factory = {.apply = Apply::kOwnMaximum64},
    .products = {kKbr78},
    .builds = kMfgOnly,
    .cells = {On({kKbr78}, kAnyVersion, {0x07, 0x07, 0xB3})},
};
ZELKOR_PLAIN_CONSTRUCTOR(SpiStatus)

void LinksFamily(FamilyLists& lists) {
    lists.Add<UsbConnectionStatus>();
    lists.Add<UsbSpeedMode>();
    lists.Add<UsbReset>();
    lists.Add<SpiStatus>();
}

}  // namespace zelkor::device::configuration
