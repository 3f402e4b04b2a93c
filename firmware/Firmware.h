#pragma once

// What a device is and which firmware it runs: the first argument of every command. A record is
// never changed once made, only replaced.

#include <cstdint>
#include <memory>

#include "protocol/ConnectionFacade.h"

namespace zelkor::device::firmware {

struct Firmware {
    std::int32_t productKind = protocol::connection::kProductUnrecognised;  // a ProductKind
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
    std::int32_t buildType = protocol::connection::kBuildRelease;  // a FirmwareBuildType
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
