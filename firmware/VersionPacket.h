#pragma once

#include <memory>

#include "Utilities/Bytes.h"

namespace zelkor::protocol::firmware_version {
class Packet;
}

namespace zelkor::device::firmware {

// A firmware-version packet holding `bytes`: the version request (empty bytes) or an answer.
std::shared_ptr<protocol::firmware_version::Packet> MakeFirmwareVersionPacket(
    const SharedBytes& bytes);

}  // namespace zelkor::device::firmware
