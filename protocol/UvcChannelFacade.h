#pragma once

// The camera channel facade: camera packets carried out as camera-control, video-processing and
// extension-unit requests on one UVC camera. Its constructor identifies which of the camera's four
// vendor extension units sits behind each extension-unit node of the transport, so that
// extension-unit requests find their node by unit id.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Utilities/Guid.h"
#include "protocol/ChannelFacade.h"

namespace zelkor::network::transport {
class UvcChannel;
}

namespace zelkor::protocol::camera {
class Packet;
}

namespace zelkor::protocol::channel {

class Uvc : public Facade {
  public:
    // One vendor extension unit of the camera: its id and the property set it answers to.
    struct ExtensionUnit {
        std::uint8_t id;
        Guid propertySet;
    };
    // Tried in this order for every node.
    static const std::array<ExtensionUnit, 4> kExtensionUnits;

    // The extension unit that carries files and firmware, and its data control.
    static constexpr std::uint8_t kTransferUnit = 0x17;
    static constexpr std::uint8_t kDataControlSelector = 6;
    // The header of each chunk record carried by the data control.
    static constexpr std::int32_t kChunkHeaderSize = 13;
    // The largest length a control can report (its length field has 16 bits).
    static constexpr std::int32_t kMaxDataControlLength = 0xFFFF;

    // Camera-file records of the information block, one after the other.
    static constexpr std::size_t kInfoBlockSize = 45 + 111 + 9 + 213 + 68 + 171;
    // The firmware version bytes: bytes 96 to 98 of the record of camera file 43, which follows
    // the 45-byte record of file 42.
    static constexpr std::size_t kVersionOffset = 45 + 96;

    // Identifies the extension units of the transport's nodes (rewriting the node records in
    // place) and asks the camera for the length of the data control. Reports no failure: a node
    // that no unit answers keeps its unit id, and a camera without the transfer unit gives a
    // data control length of 0, as does a length that cannot carry a chunk (13 or less, or more
    // than 0xFFFF), which is traced.
    explicit Uvc(std::shared_ptr<network::transport::UvcChannel> channel);
    ~Uvc() override;

    // Carries out the request stored by the last Write as the protocol kind says: nothing and an
    // empty reply for "file-transfer"; the firmware version bytes of the information block for
    // "fw-version". Throws the integer 42 for any other kind.
    std::shared_ptr<Packet> Read() override;
    // Stores a camera packet as the request (any other packet clears it). True for a "config"
    // kind, whose request the next Read carries out; false otherwise.
    bool Write(std::shared_ptr<Packet> packet) override;
    void SetProtocol(const std::string& protocol) override;
    // Range of a standard property: the camera-control interface when `cameraControl` is set,
    // the video-processing interface otherwise. False when the transport cannot answer, and
    // always false when `flags` is not 0.
    bool GetPropertyRange(std::int32_t property, std::array<std::int64_t, 3>& range,
                          bool cameraControl, std::int32_t flags) override;

    // Whether the camera offers a standard property: on the camera-control interface when
    // `cameraControl` is set, on the video-processing interface otherwise. False only when the
    // camera reports the property as not present; asks the transport and touches no member, so it
    // may run beside a request in flight.
    bool IsPropertySupported(std::int32_t property, bool cameraControl) const;

    const std::shared_ptr<network::transport::UvcChannel>& Camera() const { return camera_; }
    // Length of the transfer unit's data control, and the chunk data that one record carries.
    std::int32_t DataControlLength() const { return dataControlLength_; }
    std::int32_t ChunkDataSize() const { return chunkDataSize_; }

  private:
    std::string Kind() const;

    std::shared_ptr<network::transport::UvcChannel> camera_;
    std::int32_t dataControlLength_ = 0;
    std::int32_t chunkDataSize_ = 0;
    std::array<std::uint8_t, kInfoBlockSize> infoBlock_{};
    std::shared_ptr<camera::Packet> storedRequest_;
    mutable std::mutex kindLock_;  // the kind is set by the agents that take the facade
};

}  // namespace zelkor::protocol::channel
