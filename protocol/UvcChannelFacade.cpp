#include "protocol/UvcChannelFacade.h"

#include <utility>

#include "Utilities/Logging.h"
#include "network/UvcChannel.h"
#include "platform/VideoCapture.h"
#include "protocol/CameraPacket.h"

namespace zelkor::protocol::channel {

namespace {

// A support query of a property set on one topology node: set-support with the topology flag.
constexpr std::uint32_t kSupportQueryFlags =
    platform::kNodePropertySetSupport | platform::kNodePropertyTopology;

}  // namespace

const std::array<Uvc::ExtensionUnit, 4> Uvc::kExtensionUnits{{
    {0x10, Guid{0xA7A6A934, 0x3A4A, 0x4351, {0x85, 0xF4, 0x04, 0x2E, 0xF2, 0xCD, 0xCA, 0xAB}}},
    {0x14, Guid{0xA8BD5DF2, 0x1A98, 0x474E, {0x8D, 0xD0, 0xD9, 0x26, 0x72, 0xD1, 0x94, 0xFA}}},
    {0x17, Guid{0x1B7FDAAF, 0x9F57, 0x4F6F, {0xAD, 0x21, 0x3B, 0xD9, 0x23, 0x41, 0xBB, 0x54}}},
    {0x19, Guid{0x0EA1D94D, 0x47E9, 0x4277, {0x83, 0xEE, 0x58, 0xB8, 0xB9, 0xBA, 0x6A, 0x70}}},
}};

Uvc::Uvc(std::shared_ptr<network::transport::UvcChannel> channel)
    : Facade(channel), camera_(std::move(channel)) {
    if (!camera_) {
        return;
    }
    for (auto& node : camera_->ExtensionUnitNodes()) {
        if (!node.control) {
            continue;
        }
        for (const auto& unit : kExtensionUnits) {
            node.propertyTemplate.set = unit.propertySet;
            node.propertyTemplate.id = 0;
            node.propertyTemplate.flags = kSupportQueryFlags;
            std::uint32_t returned = 0;
            if (node.control->Property(node.propertyTemplate, nullptr, 0, returned) ==
                platform::kResultOk) {
                node.unitId = unit.id;
                break;
            }
            node.propertyTemplate.set = Guid{};
        }
    }
    network::transport::UvcControlRequest lengthQuery;
    lengthQuery.wValue = static_cast<std::uint16_t>(kDataControlSelector << 8);
    lengthQuery.wIndex = static_cast<std::uint16_t>(kTransferUnit << 8);
    const std::int32_t length = camera_->QueryControlLength(lengthQuery);
    if (length == 0) {
        return;  // no transfer unit: no data control
    }
    // A record needs its header and at least one data byte, and a control length is a 16-bit
    // field: anything else cannot carry chunks, and the facade is left without a data control.
    if (length <= kChunkHeaderSize || length > kMaxDataControlLength) {
        utilities::logging::GlobalTraceAgent().Trace(
            utilities::logging::kTraceError, utilities::logging::kCategoryBase, nullptr,
            "Camera data control length %d refused: no data control", length);
        return;
    }
    dataControlLength_ = length;
    chunkDataSize_ = dataControlLength_ - kChunkHeaderSize;
}

Uvc::~Uvc() = default;

std::string Uvc::Kind() const {
    std::lock_guard<std::mutex> guard(kindLock_);
    return protocol_;
}

void Uvc::SetProtocol(const std::string& protocol) {
    std::lock_guard<std::mutex> guard(kindLock_);
    protocol_ = protocol;
}

bool Uvc::Write(std::shared_ptr<Packet> packet) {
    {
        std::lock_guard<std::mutex> guard(kindLock_);
        storedRequest_ = std::dynamic_pointer_cast<camera::Packet>(std::move(packet));
    }
    return Kind().find("config") != std::string::npos;
}

std::shared_ptr<Packet> Uvc::Read() {
    const std::string kind = Kind();
    if (kind.find("config") == std::string::npos) {
        if (kind.find("file-transfer") != std::string::npos) {
            return nullptr;
        }
        if (kind.find("fw-version") != std::string::npos) {
            auto reply = std::make_shared<camera::Packet>();
            ParseResult result;
            result.success = true;
            result.error = false;
            {
                std::lock_guard<std::mutex> guard(kindLock_);
                result.payload.assign(infoBlock_.begin() + kVersionOffset,
                                      infoBlock_.begin() + kVersionOffset + 3);
            }
            reply->SetResult(std::move(result));
            return reply;
        }
    }
    // Camera-property requests and the firmware path are not carried out by this facade.
    throw kUnusableChannel;
}

bool Uvc::GetPropertyRange(std::int32_t property, std::array<std::int64_t, 3>& range,
                           bool cameraControl, std::int32_t flags) {
    if (flags != 0 || !camera_) {
        return false;
    }
    return cameraControl ? camera_->GetCameraControlRange(property, &range[0], &range[1], &range[2])
                         : camera_->GetProcAmpRange(property, &range[0], &range[1], &range[2]);
}

bool Uvc::IsPropertySupported(std::int32_t property, bool cameraControl) const {
    if (!camera_) {
        return false;
    }
    return cameraControl ? camera_->IsCameraControlSupported(property)
                         : camera_->IsProcAmpSupported(property);
}

}  // namespace zelkor::protocol::channel
