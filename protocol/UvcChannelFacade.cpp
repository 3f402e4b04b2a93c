/*
 * Serves one camera as a protocol channel whose behaviour follows the stored kind string. Write
 * stores a request and, for firmware loading, runs it at once; a config request is carried out
 * only by the Read that follows. Standard properties go through the camera channel's own calls,
 * extension-unit controls through GetCur and SetCur. Files are first selected by a command and
 * then moved in fixed-length records through a data control, whose size the constructor finds out.
 * kindLock_ guards the kind, the stored request and the flash progress that these calls share.
 */
#include "protocol/UvcChannelFacade.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <utility>

#include "Utilities/Checksum.h"
#include "Utilities/Logging.h"
#include "Utilities/Time.h"
#include "network/UvcChannel.h"
#include "platform/VideoCapture.h"
#include "protocol/CameraPacket.h"

namespace zelkor::protocol::channel {

namespace {

using network::transport::UvcControlRequest;
using utilities::logging::GlobalTraceAgent;

// A support query of a property set on one topology node: set-support with the topology flag.
constexpr std::uint32_t kSupportQueryFlags =
    platform::kNodePropertySetSupport | platform::kNodePropertyTopology;

// Result codes of the requests below: kAbsent answers a null pointer argument, kFailed any other
// refused or failed step.
constexpr std::int32_t kOk = 0;
constexpr std::int32_t kFailed = -1;
constexpr std::int32_t kAbsent = 22;
// Failure code of every property read.
constexpr std::int32_t kReadFailed = 400;

// Standard property ids of the camera-control interface that the home action resets, in order.
constexpr std::int32_t kZoom = 3;
constexpr std::int32_t kPan = 0;
constexpr std::int32_t kTilt = 1;

// Capacity that ReadProperty passes to ReadCameraFile, so the data buffer of a serial number
// request has to hold 64 bytes. A file that announces more is refused before any of it is copied.
constexpr std::size_t kSerialRecordSize = 64;

// The request shapes of camera properties, chosen by property name.
enum class Shape {
    kCameraControlValue,  // a standard camera-control value
    kProcAmpValue,        // a standard video-processing value (every name the tables lack)
    kOneByte,             // a one-byte extension-unit control
    kInUseRecord,         // the 16-byte in-use and preset control
    kTrackingRecord,      // the 8-byte tracking control
    kProcAmpFlags,        // the flag word of a video-processing property
    kCameraControlFlags,  // the flag word of a camera-control property
    kSerialNumber,        // the serial number camera file
    kHome,                // zoom, pan and tilt back to their defaults
};

// Looks up how a property is written. A name missing from the table is not refused: it is treated
// as a video-processing value, and the property id of the request then decides what is set.
Shape WriteShape(const std::string& name) {
    static const std::map<std::string, Shape> table = {
        {"pan_value", Shape::kCameraControlValue},
        {"roll_value", Shape::kCameraControlValue},
        {"exposure_compensation_value", Shape::kCameraControlValue},
        {"focus_depth", Shape::kCameraControlValue},
        {"tilt_value", Shape::kCameraControlValue},
        {"zoom_value", Shape::kCameraControlValue},
        {"auto_frame_control", Shape::kOneByte},
        {"flip_horizontal_value", Shape::kOneByte},
        {"flip_vertical_value", Shape::kOneByte},
        {"auto_tracking", Shape::kOneByte},
        {"camera_in_use", Shape::kOneByte},
        {"dcr_strength", Shape::kOneByte},
        {"focus_area", Shape::kOneByte},
        {"go_to_preset", Shape::kOneByte},
        {"blue_gain", Shape::kOneByte},
        {"red_gain", Shape::kOneByte},
        {"restore_defaults", Shape::kOneByte},
        {"style", Shape::kOneByte},
        {"webrtc", Shape::kOneByte},
        {"write_preset", Shape::kOneByte},
        {"zoom_limit", Shape::kOneByte},
        {"tracking_mode", Shape::kTrackingRecord},
        {"tracking_area", Shape::kTrackingRecord},
        {"tracking_retain_seconds", Shape::kTrackingRecord},
        {"white_balance_auto", Shape::kProcAmpFlags},
        {"exposure_compensation_auto", Shape::kCameraControlFlags},
        {"focus_auto", Shape::kCameraControlFlags},
        {"home_button", Shape::kHome},
    };
    auto it = table.find(name);
    return it == table.end() ? Shape::kProcAmpValue : it->second;
}

// Kept apart from WriteShape because one name can have a different shape in each direction:
// camera_in_use is written as one byte but read out of a 16-byte record. A property that works
// both ways needs an entry in both tables, unless it is a plain video-processing value.
Shape ReadShape(const std::string& name) {
    static const std::map<std::string, Shape> table = {
        {"auto_tracking", Shape::kOneByte},
        {"auto_frame_behaviour", Shape::kOneByte},
        {"auto_frame_control", Shape::kOneByte},
        {"dcr_strength", Shape::kOneByte},
        {"blue_gain", Shape::kOneByte},
        {"red_gain", Shape::kOneByte},
        {"get_current_preset", Shape::kInUseRecord},
        {"camera_in_use", Shape::kInUseRecord},
        {"focus_area", Shape::kOneByte},
        {"flip_horizontal_value", Shape::kOneByte},
        {"flip_vertical_value", Shape::kOneByte},
        {"number_of_presets", Shape::kOneByte},
        {"tracking_mode", Shape::kTrackingRecord},
        {"tracking_area", Shape::kTrackingRecord},
        {"tracking_retain_seconds", Shape::kTrackingRecord},
        {"style", Shape::kOneByte},
        {"webrtc", Shape::kOneByte},
        {"zoom_limit", Shape::kOneByte},
        {"white_balance_auto", Shape::kProcAmpFlags},
        {"exposure_compensation_auto", Shape::kCameraControlFlags},
        {"focus_auto", Shape::kCameraControlFlags},
        {"camera_serial_number", Shape::kSerialNumber},
        {"pan_value", Shape::kCameraControlValue},
        {"roll_value", Shape::kCameraControlValue},
        {"exposure_compensation_value", Shape::kCameraControlValue},
        {"focus_depth", Shape::kCameraControlValue},
        {"tilt_value", Shape::kCameraControlValue},
        {"zoom_value", Shape::kCameraControlValue},
    };
    auto it = table.find(name);
    return it == table.end() ? Shape::kProcAmpValue : it->second;
}

// The byte of the tracking record that a tracking property owns.
std::size_t TrackingPosition(const std::string& name) {
    // A name for which no field is found counts as byte 2, so the result can be used as an index
    // without a further check.
    return camera::TrackingRecordField(name).value_or(2);
}

// The low 32 bits of the first 8 payload bytes, read little-endian.
std::int32_t PayloadValue(const Bytes& payload) {
    // Needs at least 8 bytes, which the callers check first. Going from byte 7 down to byte 0
    // leaves byte 0 lowest, and the casts drop the upper half: 2C 01 and six zeros give 300, FE
    // and seven times FF give -2.
    std::uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) {
        bits = bits << 8 | payload[static_cast<std::size_t>(i)];
    }
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
}

// Shifting keeps the layout independent of the host's byte order: 0x12345678 is stored as 78 56 34
// 12.
void PutLe32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// Each byte is widened before its shift. Left as a byte it would be promoted to a signed int, and
// a top byte of 0x80 or more would run into the sign bit.
std::uint32_t GetLe32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// The failed or successful result of a camera request.
ParseResult RequestResult(std::int32_t code, const Bytes& replyData) {
    // The full code is kept in status, since statusByte holds only its low eight bits: 400 is
    // 0x190 and becomes 144, -1 becomes 255. The payload is filled on success only, so a failed
    // request hands on no reply data.
    ParseResult result;
    result.success = code == kOk;
    result.error = code != kOk;
    result.status = code;
    result.statusByte = static_cast<std::uint8_t>(code & 0xFF);
    if (code == kOk) {
        result.payload = replyData;
    }
    return result;
}

}  // namespace

// Pairs each unit id with the property set that reveals it. The constructor tries the entries in
// this order and takes the first one a node supports.
const std::array<Uvc::ExtensionUnit, 4> Uvc::kExtensionUnits{{
    {0x10, Guid{0xA7A6A934, 0x3A4A, 0x4351, {0x85, 0xF4, 0x04, 0x2E, 0xF2, 0xCD, 0xCA, 0xAB}}},
    {0x14, Guid{0xA8BD5DF2, 0x1A98, 0x474E, {0x8D, 0xD0, 0xD9, 0x26, 0x72, 0xD1, 0x94, 0xFA}}},
    {0x17, Guid{0x1B7FDAAF, 0x9F57, 0x4F6F, {0xAD, 0x21, 0x3B, 0xD9, 0x23, 0x41, 0xBB, 0x54}}},
    {0x19, Guid{0x0EA1D94D, 0x47E9, 0x4277, {0x83, 0xEE, 0x58, 0xB8, 0xB9, 0xBA, 0x6A, 0x70}}},
}};

// The base gets the channel before it is moved into camera_. The body then works in two steps,
// naming the extension-unit nodes and measuring the data control; each early return leaves
// dataControlLength_ and chunkDataSize_ unassigned.
Uvc::Uvc(std::shared_ptr<network::transport::UvcChannel> channel)
    : Facade(channel), camera_(std::move(channel)) {
    if (!camera_) {
        return;
    }
    for (auto& node : camera_->ExtensionUnitNodes()) {
        if (!node.control) {
            continue;
        }
        // The query asks only whether the node supports the set, so it passes no buffer. On a
        // match the break skips the reset at the end of the loop body, and the node keeps both the
        // unit id and the matching set.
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
            // Takes back the trial value; otherwise a node that matches no unit would keep the
            // last set tried.
            node.propertyTemplate.set = Guid{};
        }
    }
    // UVC class requests carry the control selector in the high byte of wValue and the unit id in
    // the high byte of wIndex. Unit 0x14, for example, gives 0x1400. GetCur and SetCur build their
    // requests the same way.
    UvcControlRequest lengthQuery;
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
    // A record always fills the whole control, so the header's share is lost to file data. With a
    // 13-byte header, a control of 1024 bytes would carry 1011 bytes per record.
    chunkDataSize_ = dataControlLength_ - kChunkHeaderSize;
}

Uvc::~Uvc() = default;

// Returns a copy made under the lock, so callers can search it while another thread changes the
// protocol. It must not be called with kindLock_ held, because std::mutex is not recursive.
std::string Uvc::Kind() const {
    std::lock_guard<std::mutex> guard(kindLock_);
    return protocol_;
}

// The caller shares ownership, so the packet stays alive when a later Write replaces it. The lock
// covers the pointer, not the contents of the packet.
std::shared_ptr<camera::Packet> Uvc::StoredRequest() const {
    std::lock_guard<std::mutex> guard(kindLock_);
    return storedRequest_;
}

std::uint8_t Uvc::LastReportedProgress() const {
    std::lock_guard<std::mutex> guard(kindLock_);
    return lastProgress_;
}

// StoreProtocol runs with kindLock_ already held and so must not take it again.
void Uvc::SetProtocol(const std::string& protocol) {
    std::lock_guard<std::mutex> guard(kindLock_);
    StoreProtocol(protocol);
}

// For a config kind the result is true before the camera has been contacted, even if the packet is
// of another type and the cast gave null; the outcome of the property request comes from Read. For
// fw-load the result is that of the firmware step itself. Other kinds give false, although the
// request has been stored.
bool Uvc::Write(std::shared_ptr<Packet> packet) {
    auto request = std::dynamic_pointer_cast<camera::Packet>(std::move(packet));
    {
        // The inner scope releases the lock before Kind() takes the same mutex; a guard over the
        // whole method would lock it twice.
        std::lock_guard<std::mutex> guard(kindLock_);
        storedRequest_ = request;
    }
    const std::string kind = Kind();
    if (kind.find("config") != std::string::npos) {
        return true;
    }
    if (kind.find("fw-load") != std::string::npos) {
        return request != nullptr && RunFirmwareFunction(*request);
    }
    return false;
}

// The kind is matched by substring and the first hit wins, so the order of the tests matters for a
// kind that contains two of the names. A file-transfer kind has nothing to read and gives null,
// while a kind that matches no test ends in the exception.
std::shared_ptr<Packet> Uvc::Read() {
    const std::string kind = Kind();
    if (kind.find("config") != std::string::npos) {
        return CarryOutPropertyRequest();
    }
    if (kind.find("file-transfer") != std::string::npos) {
        return nullptr;
    }
    if (kind.find("fw-version") != std::string::npos) {
        auto reply = std::make_shared<camera::Packet>();
        ParseResult result;
        result.success = true;
        result.error = false;
        {
            // The three version bytes come from infoBlock_ and no request goes to the camera.
            // Success therefore means that the bytes were copied, not that the camera has just
            // answered.
            std::lock_guard<std::mutex> guard(kindLock_);
            result.payload.assign(infoBlock_.begin() + kVersionOffset,
                                  infoBlock_.begin() + kVersionOffset + 3);
        }
        reply->SetResult(std::move(result));
        return reply;
    }
    if (kind.find("fw-load") != std::string::npos) {
        return PollFlashStatus();
    }
    throw kUnusableChannel;
}

bool Uvc::GetPropertyRange(std::int32_t property, std::array<std::int64_t, 3>& range,
                           bool cameraControl, std::int32_t flags) {
    // Only flags of 0 are served, and a refusal here leaves range untouched. cameraControl must
    // fit the property id, because the two interfaces number their properties separately: 0 is pan
    // in camera control but brightness in video processing.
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

// ------------------------------------------------------------------------------------------------
// Class requests

std::int32_t Uvc::GetCur(std::uint8_t selector, std::uint8_t unit, std::uint8_t* buffer,
                         std::uint16_t length) {
    // The buffer must have room for length bytes. Selector and unit have the same type, so
    // swapping them compiles without complaint and addresses another control.
    if (!camera_) {
        return kFailed;
    }
    UvcControlRequest request;
    request.bmRequestType = UvcControlRequest::kRequestTypeGet;
    request.bRequest = UvcControlRequest::kGetCur;
    request.wValue = static_cast<std::uint16_t>(selector << 8);
    request.wIndex = static_cast<std::uint16_t>(unit << 8);
    request.wLength = length;
    request.data = buffer;
    return camera_->ExtensionUnitTransfer(request) ? kOk : kFailed;
}

std::int32_t Uvc::GetCur(std::uint8_t selector, std::uint8_t* buffer, std::uint16_t length) {
    return GetCur(selector, kTransferUnit, buffer, length);
}

// A kOk says that the transfer went through. Whether the camera accepted what was sent is a
// separate question, which SelectTransfer and WriteChunked put through StatusAccepted.
std::int32_t Uvc::SetCur(std::uint8_t selector, std::uint8_t unit, const std::uint8_t* data,
                         std::uint16_t length) {
    if (!camera_) {
        return kFailed;
    }
    // The transport takes a writable buffer for both directions; a SET only reads it.
    Bytes copy(data, data + (data != nullptr ? length : 0));
    UvcControlRequest request;
    request.bmRequestType = UvcControlRequest::kRequestTypeSet;
    request.bRequest = UvcControlRequest::kSetCur;
    request.wValue = static_cast<std::uint16_t>(selector << 8);
    request.wIndex = static_cast<std::uint16_t>(unit << 8);
    request.wLength = length;
    request.data = copy.empty() ? nullptr : copy.data();
    return camera_->ExtensionUnitTransfer(request) ? kOk : kFailed;
}

std::int32_t Uvc::SetCur(std::uint8_t selector, const std::uint8_t* data, std::uint16_t length) {
    return SetCur(selector, kTransferUnit, data, length);
}

// ------------------------------------------------------------------------------------------------
// Camera properties

std::shared_ptr<Packet> Uvc::CarryOutPropertyRequest() {
    auto request = StoredRequest();
    // Nothing is stored before the first Write, or after a Write whose packet was of another type.
    // An empty request takes its place so that the steps below have an object to work on.
    if (!request) {
        request = std::make_shared<camera::Packet>();
        std::lock_guard<std::mutex> guard(kindLock_);
        storedRequest_ = request;
    }
    std::shared_ptr<camera::Packet> reply = request->Clone();
    if (!reply) {
        reply = std::make_shared<camera::Packet>();
    }
    // The set id '=' marks a write; any other set id is carried out as a read. ReadProperty
    // collects its bytes in the reply data of the request, not of the clone, which is why the
    // result is built from the request.
    const std::int32_t code =
        request->GetSetId() == '=' ? WriteProperty(*request) : ReadProperty(*request);
    reply->SetResult(RequestResult(code, *request->ReplyData()));
    return reply;
}

std::int32_t Uvc::WriteProperty(const camera::Packet& request) {
    // Each shape checks the payload before the camera is touched: 8 bytes for a value or a
    // tracking record, 1 byte for flags and one-byte controls, nothing for the home action. Longer
    // payloads are accepted and the surplus is ignored. Extension-unit shapes are addressed by
    // category and function id, the standard ones by property id.
    const Bytes& payload = *request.Payload();
    const std::uint8_t unit = request.CategoryId();
    const std::uint8_t selector = request.FunctionId();
    const std::int32_t property = request.PropertyId();
    switch (WriteShape(request.PropertyName())) {
        case Shape::kCameraControlValue:
            if (payload.size() < 8) {
                return kFailed;
            }
            return camera_->SetCameraControl(property, PayloadValue(payload), 0) ? kOk : kFailed;
        case Shape::kOneByte:
            if (payload.empty()) {
                return kFailed;
            }
            return SetCur(selector, unit, payload.data(), 1);
        case Shape::kTrackingRecord: {
            if (payload.size() < 8) {
                return kFailed;
            }
            // Only the property's own byte changes: the others are the camera's. A record that
            // cannot be read is not overwritten with guesses.
            std::array<std::uint8_t, 8> current{};
            if (GetCur(selector, unit, current.data(), 8) != kOk) {
                return kFailed;
            }
            // The merge covers bytes 0 to 2, one for each tracking property. If the property owns
            // byte 1, bytes 0 and 2 come from the camera and byte 1 from the payload, as do bytes
            // 3 to 7.
            std::array<std::uint8_t, 8> record{};
            std::copy_n(payload.begin(), 8, record.begin());
            const std::size_t own = TrackingPosition(request.PropertyName());
            for (std::size_t i = 0; i < 3; ++i) {
                if (i != own) {
                    record[i] = current[i];
                }
            }
            return SetCur(selector, unit, record.data(), 8);
        }
        case Shape::kProcAmpFlags:
            if (payload.empty()) {
                return kFailed;
            }
            return camera_->SetProcAmpFlags(property, payload[0]) ? kOk : kFailed;
        case Shape::kCameraControlFlags:
            if (payload.empty()) {
                return kFailed;
            }
            return camera_->SetCameraControlFlags(property, payload[0]) ? kOk : kFailed;
        case Shape::kHome:
            // The home action succeeds whatever the three resets answer.
            camera_->ResetCameraControl(kZoom);
            camera_->ResetCameraControl(kPan);
            camera_->ResetCameraControl(kTilt);
            return kOk;
        case Shape::kProcAmpValue:
        default:
            if (payload.size() < 8) {
                return kFailed;
            }
            return camera_->SetProcAmp(property, PayloadValue(payload), 0) ? kOk : kFailed;
    }
}

std::int32_t Uvc::ReadProperty(const camera::Packet& request) {
    // Results are added to the request's own reply data. Every failing path returns before adding
    // anything to it.
    Bytes& reply = *request.ReplyData();
    const std::uint8_t unit = request.CategoryId();
    const std::uint8_t selector = request.FunctionId();
    const std::int32_t property = request.PropertyId();
    const std::string& name = request.PropertyName();
    // Stores the value as 8 bytes, lowest first, the form that PayloadValue reads: 300 becomes 2C
    // 01 and six zeros. The bytes go in front of what the reply data already holds, whereas the
    // one-byte results are appended.
    const auto prependValue = [&reply](std::int64_t value) {
        Bytes bytes(8);
        auto bits = static_cast<std::uint64_t>(value);
        for (auto& byte : bytes) {
            byte = static_cast<std::uint8_t>(bits & 0xFF);
            bits >>= 8;
        }
        reply.insert(reply.begin(), bytes.begin(), bytes.end());
    };
    switch (ReadShape(name)) {
        case Shape::kOneByte: {
            std::uint8_t byte = 0;
            if (GetCur(selector, unit, &byte, 1) != kOk) {
                return kReadFailed;
            }
            reply.push_back(byte);
            return kOk;
        }
        case Shape::kInUseRecord: {
            std::array<std::uint8_t, 16> record{};
            if (GetCur(selector, unit, record.data(), 16) != kOk) {
                return kReadFailed;
            }
            // One record answers two properties: byte 0 is returned for camera_in_use, byte 1 for
            // get_current_preset.
            reply.push_back(record[name == "camera_in_use" ? 0 : 1]);
            return kOk;
        }
        case Shape::kTrackingRecord: {
            std::array<std::uint8_t, 8> record{};
            if (GetCur(selector, unit, record.data(), 8) != kOk) {
                return kReadFailed;
            }
            reply.push_back(record[TrackingPosition(name)]);
            return kOk;
        }
        case Shape::kProcAmpFlags:
        case Shape::kCameraControlFlags: {
            std::int64_t value = 0;
            std::int64_t flags = 0;
            // Both flag shapes share this branch, so the shape is looked up again to choose the
            // interface. The value comes along with the flags and is dropped; only the low byte of
            // the flags is returned.
            const bool read = ReadShape(name) == Shape::kProcAmpFlags
                                  ? camera_->GetProcAmp(property, value, &flags)
                                  : camera_->GetCameraControl(property, value, &flags);
            if (!read) {
                return kReadFailed;
            }
            reply.push_back(static_cast<std::uint8_t>(flags & 0xFF));
            return kOk;
        }
        case Shape::kSerialNumber:
            // The file goes into the request's data buffer and not into the reply data. The code
            // of ReadCameraFile is passed on as it is, so a failure here is -1 or 22 rather than
            // 400.
            return ReadCameraFile(selector, request.Data(), kSerialRecordSize);
        case Shape::kCameraControlValue: {
            std::int64_t value = 0;
            if (!camera_->GetCameraControl(property, value)) {
                return kReadFailed;
            }
            prependValue(value);
            return kOk;
        }
        case Shape::kProcAmpValue:
        default: {
            std::int64_t value = 0;
            if (!camera_->GetProcAmp(property, value)) {
                return kReadFailed;
            }
            prependValue(value);
            return kOk;
        }
    }
}

// ------------------------------------------------------------------------------------------------
// Transfers through the transfer unit

bool Uvc::StatusAccepted() {
    // Starts as a refusal, so a transfer that reports success without filling in the byte is not
    // taken for acceptance. Only a status of 0 counts as accepted.
    std::uint8_t status = 0xFF;
    return GetCur(kStatusSelector, &status, 1) == kOk && status == 0;
}

std::int32_t Uvc::SelectTransfer(const std::uint8_t* command) {
    if (command == nullptr) {
        return kAbsent;
    }
    // The order matters: the command is sent, its status checked, and then the command is read
    // back to see that the selection has taken hold. Only the first byte, which names the
    // selection, is compared.
    if (SetCur(kCommandSelector, command, kCommandLength) != kOk || !StatusAccepted()) {
        return kFailed;
    }
    std::array<std::uint8_t, kCommandLength> readBack{};
    if (GetCur(kCommandSelector, readBack.data(), kCommandLength) != kOk ||
        readBack[0] != command[0]) {
        return kFailed;
    }
    return kOk;
}

std::int32_t Uvc::WriteChunk(const std::uint8_t* record) {
    if (record == nullptr) {
        return kAbsent;
    }
    if (!HasChunkRoom()) {
        return kFailed;
    }
    // The whole control length is sent, whatever data length the record states, so the caller's
    // buffer must be dataControlLength_ bytes long.
    return SetCur(kDataControlSelector, record, static_cast<std::uint16_t>(dataControlLength_));
}

void Uvc::FillChunkRecord(std::uint8_t* record, std::uint8_t kind, std::uint32_t offset,
                          std::uint32_t total, const std::uint8_t* data, std::uint32_t length) {
    // The header is the kind in byte 0, then offset, total and data length as 32-bit values at
    // bytes 1, 5 and 9. Offset and total let the receiver place the chunk and notice the last one.
    // The caller keeps length within chunkDataSize_; with length 0 the data pointer is not read
    // and may be null.
    record[0] = kind;
    PutLe32(record + 1, offset);
    PutLe32(record + 5, total);
    PutLe32(record + 9, length);
    if (length > 0) {
        std::memcpy(record + kChunkHeaderSize, data, length);
    }
}

// Splits the data into records of at most chunkDataSize_ bytes. With room for 1000, a length of
// 2500 goes out as 1000, 1000 and 500 bytes at offsets 0, 1000 and 2000. The first failure ends
// the transfer, and records already sent are not taken back.
bool Uvc::WriteChunked(std::uint8_t kind, const std::uint8_t* data, std::uint32_t length) {
    if (!HasChunkRoom()) {
        return false;
    }
    const auto room = static_cast<std::uint32_t>(chunkDataSize_);
    Bytes record(static_cast<std::size_t>(dataControlLength_));
    std::uint32_t offset = 0;
    // The test stands at the end so that empty data still sends one record, with a total and a
    // length of 0.
    do {
        const std::uint32_t chunk = std::min(room, length - offset);
        // The record is reused and always sent at full length, so without clearing it a short last
        // chunk would carry leftovers of the chunk before it.
        std::fill(record.begin(), record.end(), 0);
        FillChunkRecord(record.data(), kind, offset, length, data + offset, chunk);
        if (WriteChunk(record.data()) != kOk) {
            return false;
        }
        // Header records are confirmed one by one. Data records are not, and UploadFile asks for
        // the status once after the last of them.
        if (kind == kChunkHeader && !StatusAccepted()) {
            return false;
        }
        offset += chunk;
    } while (offset < length);
    return true;
}

// Lays out the header as the name padded with zeros, the data size in 4 bytes and the MD5 digest
// in 16 bytes. The size is cut to 32 bits here; UploadFile refuses larger data afterwards, before
// anything is sent.
std::int32_t Uvc::BuildUploadHeader(const char* name, const Bytes& data,
                                    std::array<std::uint8_t, kUploadHeaderSize>& header) {
    if (name == nullptr) {
        return kAbsent;
    }
    const std::size_t nameLength = std::strlen(name);
    // The added 1 keeps room for a terminating zero: with a field of 64 bytes, a name of 63
    // characters would fit and one of 64 would be refused.
    if (nameLength + 1 > kUploadNameSize) {
        return kFailed;
    }
    header.fill(0);
    std::uint8_t digest[16];
    if (utilities::Md5(data.empty() ? nullptr : data.data(),
                       static_cast<std::uint32_t>(data.size()), digest) != 0) {
        return kFailed;
    }
    std::memcpy(header.data(), name, nameLength);
    PutLe32(header.data() + kUploadNameSize, static_cast<std::uint32_t>(data.size()));
    std::memcpy(header.data() + kUploadNameSize + 4, digest, sizeof digest);
    return kOk;
}

// Runs the upload in a fixed order: build the header, select none, select the file kind, send the
// header, send the data, ask for the final status. Everything that can be checked locally is
// checked before the first command goes out.
std::int32_t Uvc::UploadFile(std::uint8_t kind, const char* name, Bytes data) {
    std::array<std::uint8_t, kUploadHeaderSize> header{};
    const std::int32_t built = BuildUploadHeader(name, data, header);
    if (built != kOk) {
        return built;
    }
    if (!HasChunkRoom() || data.size() > UINT32_MAX) {
        return kFailed;
    }
    const std::uint8_t none[kCommandLength] = {kSelectNone, 0, 0, 0, 0};
    const std::uint8_t select[kCommandLength] = {kind, 0, 0, 0, 0};
    if (SelectTransfer(none) != kOk || SelectTransfer(select) != kOk) {
        return kFailed;
    }
    if (!WriteChunked(kChunkHeader, header.data(), kUploadHeaderSize) ||
        !WriteChunked(kChunkData, data.data(), static_cast<std::uint32_t>(data.size()))) {
        return kFailed;
    }
    // Blocks the calling thread for a second before the status is asked for, so this must not run
    // where a wait of that length would hurt.
    utilities::timing::SleepFor(std::chrono::seconds(1));
    return StatusAccepted() ? kOk : kFailed;
}

std::int32_t Uvc::UploadConfigArchive(Bytes data) {
    const std::int32_t result = UploadFile(kSelectConfigArchive, "/config.ini.tar.gz",
                                           std::move(data));
    // Waits again whether or not the upload worked, so a successful upload takes at least two
    // seconds.
    utilities::timing::SleepFor(std::chrono::seconds(1));
    return result;
}

// Selects a file and copies it to destination, checking its size and checksum. The first record
// supplies both figures and the records after it supply the contents. On failure the destination
// may already be partly overwritten.
std::int32_t Uvc::ReadCameraFile(std::uint8_t fileId, std::uint8_t* destination,
                                 std::size_t capacity) {
    if (destination == nullptr) {
        return kAbsent;
    }
    if (!HasChunkRoom()) {
        return kFailed;
    }
    const std::uint8_t none[kCommandLength] = {kSelectNone, 0, 0, 0, 0};
    const std::uint8_t select[kCommandLength] = {fileId, 0, 0, 0, 0};
    if (SelectTransfer(none) != kOk || SelectTransfer(select) != kOk) {
        return kFailed;
    }
    const auto length = static_cast<std::uint16_t>(dataControlLength_);
    const auto room = static_cast<std::uint32_t>(chunkDataSize_);
    Bytes record(length);
    // The first record must be a data record whose contents begin with the file size and the CRC,
    // 4 bytes each. The test of room keeps both reads inside the record.
    if (GetCur(kDataControlSelector, record.data(), length) != kOk || record[0] != kChunkData ||
        room < 8) {
        return kFailed;
    }
    const std::uint32_t fileSize = GetLe32(record.data() + kChunkHeaderSize);
    const std::uint32_t expectedCrc = GetLe32(record.data() + kChunkHeaderSize + 4);
    if (fileSize > capacity) {
        GlobalTraceAgent().Trace(utilities::logging::kTraceError, 0, nullptr,
                                 "camera file %u: size %u exceeds the destination", fileId,
                                 fileSize);
        return kFailed;
    }
    std::uint32_t received = 0;
    // The largest time point means that no wait is running. The first not-ready record sets the
    // deadline and any other record clears it, so kNotReadyLimitMs limits one unbroken wait and
    // not the whole transfer.
    auto notReadyUntil = utilities::timing::Clock::time_point::max();
    while (received < fileSize) {
        if (GetCur(kDataControlSelector, record.data(), length) != kOk) {
            return kFailed;
        }
        const std::uint8_t kind = record[0];
        if (kind == kChunkNotReady) {
            if (notReadyUntil == utilities::timing::Clock::time_point::max()) {
                notReadyUntil =
                    utilities::timing::Deadline(std::chrono::milliseconds(kNotReadyLimitMs));
            } else if (utilities::timing::Clock::now() >= notReadyUntil) {
                return kFailed;
            }
            continue;
        }
        notReadyUntil = utilities::timing::Clock::time_point::max();
        if (kind == kChunkError) {
            return kFailed;
        }
        if (kind == kChunkEnd) {
            break;
        }
        const std::uint32_t offset = GetLe32(record.data() + 1);
        const std::uint32_t total = GetLe32(record.data() + 5);
        const std::uint32_t chunk = GetLe32(record.data() + 9);
        // Both limits protect memory: the chunk must lie within the record and within what is left
        // of the file. With a size of 100 and 90 bytes received, a chunk of 20 is refused. The
        // subtraction cannot wrap, because the loop runs only while received is below fileSize.
        if (chunk > room || chunk > fileSize - received) {
            return kFailed;
        }
        std::memcpy(destination + received, record.data() + kChunkHeaderSize, chunk);
        // The sum is taken in 64 bits because it could wrap in 32: 0xFFFFFFF0 plus 0x20 would come
        // out as 0x10. Reaching the stated total ends the transfer without waiting for an end
        // record.
        if (static_cast<std::uint64_t>(offset) + chunk == total) {
            break;
        }
        received += chunk;
    }
    // The checksum covers the full announced size however the loop ended, so a transfer cut short
    // by an end record is judged by this comparison alone.
    const std::uint32_t crc = utilities::Crc32(0, destination, fileSize);
    return crc == expectedCrc ? kOk : kFailed;
}

std::int32_t Uvc::SendUpgradeCommand() {
    // Goes out without the status check and the read-back of SelectTransfer, so kOk means only
    // that the command was transferred.
    const std::uint8_t command[kCommandLength] = {kSelectUpgrade, 0, 0, 0, 0};
    return SetCur(kCommandSelector, command, kCommandLength);
}

// The records lie one after another in infoBlock_, so a record starts at the sum of the sizes
// before it: the third one starts at size 0 plus size 1. An id outside the table gives an empty
// span. The span is a view and not a copy, so writing through it changes the block from which Read
// takes the version.
std::span<std::uint8_t> Uvc::InformationRecord(std::uint8_t fileId) {
    if (fileId < kFirstInformationFile ||
        fileId >= kFirstInformationFile + kInformationRecordSizes.size()) {
        return {};
    }
    std::size_t offset = 0;
    const std::size_t index = fileId - kFirstInformationFile;
    for (std::size_t i = 0; i < index; ++i) {
        offset += kInformationRecordSizes[i];
    }
    return std::span<std::uint8_t>(infoBlock_.data() + offset, kInformationRecordSizes[index]);
}

// ------------------------------------------------------------------------------------------------
// Firmware path

bool Uvc::RunFirmwareFunction(const camera::Packet& packet) {
    // A firmware load is driven from outside, one packet per step: the image header first, then
    // the chunks, then the transfer status. No progress is kept here, so the caller has to keep
    // that order.
    switch (packet.FunctionId()) {
        case kFunctionImageHeader: {
            if (packet.Data() == nullptr) {
                return false;
            }
            const std::uint8_t none[kCommandLength] = {kSelectNone, 0, 0, 0, 0};
            const std::uint8_t image[kCommandLength] = {kSelectFirmwareImage, 0, 0, 0, 0};
            // The selection commands must succeed before the header is sent. WriteChunked wraps
            // the header in records here, while an image chunk arrives as a finished record and is
            // sent as it stands.
            return SelectTransfer(none) == kOk && SelectTransfer(image) == kOk &&
                   WriteChunked(kChunkHeader, packet.Data(), kUploadHeaderSize);
        }
        case kFunctionImageChunk:
            return packet.Data() != nullptr && WriteChunk(packet.Data()) == kOk;
        case kFunctionTransferStatus:
            return StatusAccepted();
        default:
            return false;
    }
}

// Reads the flash status once and turns it into a reply that says done, ask again or failed.
// Repeating the poll is left to the caller, guided by retry and retryDelay. If the status cannot
// be read, the stored status and progress stay as they were.
std::shared_ptr<Packet> Uvc::PollFlashStatus() {
    auto reply = std::make_shared<camera::FirmwarePacket>();
    ParseResult result;
    result.statusByte = 0;
    std::array<std::uint8_t, kFlashStatusLength> record{};
    if (GetCur(kFlashStatusSelector, record.data(), kFlashStatusLength) != kOk) {
        result.error = true;
        result.statusName = "Device failed to get write flash status.";
        reply->SetResult(std::move(result));
        return reply;
    }
    const std::uint32_t flashed = GetLe32(record.data() + 6);
    const std::uint32_t total = GetLe32(record.data() + 10);
    // A total of 0 gives 0 percent instead of a division by zero. The product is formed in double
    // because 50000000 times 100 already exceeds 32 bits. The fraction is cut off, so 2 of 3 gives
    // 66.
    const auto percent =
        total == 0 ? 0 : static_cast<std::int64_t>(static_cast<double>(flashed) * 100.0 / total);
    const auto progress = static_cast<std::uint8_t>(percent & 0xFF);

    // Taken only after the camera has answered, so Kind() and the other users of the lock do not
    // wait for the USB transfer.
    std::lock_guard<std::mutex> guard(kindLock_);
    flashStatus_ = record;
    const std::uint8_t state = record[1];
    switch (state) {
        case 128:
        case 129:
        case 130: {
            result.retry = true;
            if (state == 130) {
                result.message = "busy";
            }
            result.payload = {progress};
            const int moved = static_cast<int>(progress) - static_cast<int>(lastProgress_);
            lastProgress_ = progress;
            // Done is reported before 100 percent: above 97 at once, or above 92 if the progress
            // rose by more than 2 since the last poll. From 90 to 94 counts as done, from 93 to 94
            // does not. Clearing lastProgress_ lets the next flash start from 0.
            if ((progress > 92 && moved > 2) || progress > 97) {
                result.success = true;
                result.retry = false;
                lastProgress_ = 0;
            } else {
                // Quick progress is polled again sooner: a step from 50 to 55 gives a delay of
                // 200, a step from 50 to 51 gives 2000.
                result.retryDelay = moved > 2 ? 200 : 2000;
            }
            break;
        }
        // Counts as success whatever the percentage says, and leaves lastProgress_ alone.
        case 133:
            result.success = true;
            result.message =
                "The device is resetting, but it has already started. Previous response needs to "
                "have alerted the higher ups.";
            result.payload = {progress};
            break;
        case 131:
            result.error = true;
            result.statusName =
                "Received upgrade state DONE. (which is an error for some reason I don't yet "
                "understand)";
            break;
        default:
            result.error = true;
            result.statusName = "The device returned an upgrade error status.";
            break;
    }
    reply->SetResult(std::move(result));
    return reply;
}

// ------------------------------------------------------------------------------------------------
// IoT credentials

std::int32_t Uvc::WriteIotRegistration(const std::string& deviceId, const std::string& accessKey) {
    // The leading space fills byte 0, so that the id text begins at byte 4, where
    // ReadIotRegistration looks for it. An id of 10 and a key of 20 characters need 4 + 10 + 5 +
    // 20 = 39 bytes. Text that is too long is refused rather than cut.
    const std::string text = " id:" + deviceId + "|key:" + accessKey;
    if (text.size() > kIotRecordSize) {
        return kFailed;
    }
    std::array<std::uint8_t, kIotRecordSize> record{};
    std::memcpy(record.data(), text.data(), text.size());
    return SetCur(kIotSelector, kIotUnit, record.data(), kIotRecordSize);
}

std::int32_t Uvc::ReadIotRegistration(std::string& deviceId, std::string& accessKey) {
    std::array<std::uint8_t, kIotRecordSize> record{};
    if (GetCur(kIotSelector, kIotUnit, record.data(), kIotRecordSize) != kOk) {
        return kFailed;
    }
    // A first byte of 0 means that nothing is registered: both strings are emptied and the call
    // succeeds.
    if (record[0] == 0) {
        deviceId.clear();
        accessKey.clear();
        return kOk;
    }
    // For any other flag the call also succeeds but leaves both strings as the caller passed them,
    // so kOk alone does not prove that they were filled.
    if (record[0] != 1) {
        return kOk;
    }
    // The text ends at the first zero byte, or at the end of the record if it fills it completely.
    const auto end = std::find(record.begin(), record.end(), 0);
    const std::string text(record.begin(), end);
    constexpr std::size_t kIdStart = 4;  // the flag and "id:"
    static const std::string kKeyMark = "|key:";
    if (text.size() < kIdStart) {
        return kFailed;
    }
    // For the flag byte followed by id:cam7|key:k9 the mark is found at 8, so the id is the 4
    // characters from 4 on and the key starts at 13. The first mark counts, so an id that contains
    // the mark itself would be split there.
    const std::size_t mark = text.find(kKeyMark, kIdStart);
    if (mark == std::string::npos) {
        return kFailed;
    }
    deviceId = text.substr(kIdStart, mark - kIdStart);
    accessKey = text.substr(mark + kKeyMark.size());
    return kOk;
}

}  // namespace zelkor::protocol::channel
