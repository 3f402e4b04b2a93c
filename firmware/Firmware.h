#pragma once

// What a device is and which firmware it runs: the first argument of every command. A record is
// never changed once made, only replaced.

#include <cstdint>
#include <memory>

namespace zelkor::device::firmware {

struct Firmware {
    std::int32_t productKind =
        8;  // 0 kbr5, 1 kbr6, 2 kbr7/kbr8, 3 rk47, 4 UVC camera, 5-7 QMX, 8 unknown
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
    std::int32_t buildType = 0;  // 0 release, 1 development, 2 manufacturing, 3 not determined
};

struct FirmwareVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
};

inline std::shared_ptr<Firmware> MakeFirmware(std::int32_t productKind, FirmwareVersion version,
                                              std::int32_t buildType) {
    return std::make_shared<Firmware>(
        Firmware{productKind, version.major, version.minor, version.build, buildType});
}

}  // namespace zelkor::device::firmware
