/*
 * Searches the USB tree for one device by vendor id, product id and serial and hands its port's
 * records to a callback. FindUsbDeviceSpeed steps through the host controllers, WalkHostController
 * opens a controller and its root hub, and WalkUsbHub goes through a hub's ports, reaching itself
 * again through WalkChildHub when a port holds another hub. CheckConnectedDevice settles the
 * speed, compares ids and serial and makes the call. `found` ends the walk at every level, while a
 * false return from WalkChildHub or WalkHostController stops just the loop that called it.
 * Requests travel as little-endian byte records laid out by platform::hub_records.
 */
#include "network/UsbHubWalk.h"

#include <cstring>
#include <new>
#include <vector>

#include "Utilities/Logging.h"
#include "Utilities/Text.h"
#include "network/UsbConnection.h"

namespace zelkor::network::physical {
namespace {

namespace rec = platform::hub_records;
using platform::HubControl;
using platform::UsbHubHandle;
using utilities::logging::GlobalTraceAgent;

// Names longer than this are not believed: a hub or root hub name is a short device name.
constexpr std::uint32_t kMaxNameRecord = 64 * 1024;

template <class... Args>
void TraceError(const char* format, const Args&... args) {
    GlobalTraceAgent().Trace(utilities::logging::kTraceError, utilities::logging::kCategoryBase,
                             nullptr, format, args...);
}

template <class... Args>
void TraceInfo(const char* format, const Args&... args) {
    GlobalTraceAgent().Trace(utilities::logging::kTraceInfo, utilities::logging::kCategoryBase,
                             nullptr, format, args...);
}

// Builds the value byte by byte, so neither the host's byte order nor the alignment of `p`
// matters; bytes 34 12 give 0x1234. The caller must guarantee two readable bytes.
std::uint16_t ReadU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t ReadU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void WriteU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void WriteU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// UTF-16 units (little-endian) from `begin` up to `end` or the first NUL unit, as wide text.
std::wstring ReadUtf16(const std::uint8_t* begin, const std::uint8_t* end) {
    std::wstring text;
    // The bound asks for both bytes of a unit, so an odd trailing byte is dropped and an empty
    // range gives an empty text.
    for (const std::uint8_t* p = begin; p + 1 < end; p += 2) {
        std::uint32_t unit = ReadU16(p);
        if (unit == 0) {
            break;
        }
        // A high surrogate is joined with the next unit only if that unit lies whole inside the
        // range; one without a partner is kept as it is.
        if (unit >= 0xD800 && unit <= 0xDBFF && p + 3 < end) {
            const std::uint32_t low = ReadU16(p + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step over
                // the low half keeps it from being read again as a unit of its own.
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                p += 2;
            }
        }
        text.push_back(static_cast<wchar_t>(unit));
    }
    return text;
}

std::string Narrow(const std::wstring& text) {
    return utilities::Utf16ToUtf8(text);
}

// The text without its leading and then its trailing run of ' ' and '_'; a text made only of
// such characters stays as it is.
std::wstring TrimSerial(const std::wstring& text) {
    const auto first = text.find_first_not_of(L" _");
    if (first == std::wstring::npos) {
        return text;
    }
    const auto last = text.find_last_not_of(L" _");
    // Where there is a first character to keep there is also a last one, so `last` needs no check.
    // For "__AB 12_" `first` is 2 and `last` is 6, which leaves the five characters "AB 12".
    return text.substr(first, last - first + 1);
}

std::wstring UpToNul(const std::wstring& text) {
    const auto nul = text.find(L'\0');
    return nul == std::wstring::npos ? text : text.substr(0, nul);
}

// Reads a name record in two steps: the length query with a record of `querySize` bytes, then
// the whole record. Returns false (after its trace) when the walk of that scope must stop.
bool ReadNameRecord(UsbHubHandle& handle, HubControl code, std::uint32_t connectionIndex,
                    std::uint32_t querySize, std::uint32_t lengthOffset,
                    std::uint32_t minimumLength, std::uint32_t textOffset, const char* failed,
                    const char* invalidLength, std::wstring& name) {
    std::vector<std::uint8_t> query(querySize, 0);
    // Index 0 marks a request without input, as used for the root hub name. Ports count from 1, so
    // a port number never collides with it.
    const std::uint32_t inLength = connectionIndex > 0 ? querySize : 0;
    if (connectionIndex > 0) {
        WriteU32(query.data(), connectionIndex);
    }
    std::uint32_t returned = 0;
    std::uint32_t error = 0;
    if (!handle.Control(code, query.data(), inLength, querySize, returned, error)) {
        TraceError(failed, error);
        return false;
    }
    const std::uint32_t actualLength = ReadU32(query.data() + lengthOffset);
    // The reported length sizes the next buffer, so it is bounded on both sides: the callers'
    // minimums leave room for the four index bytes written below, and the upper limit caps the
    // allocation at 65536 bytes.
    if (returned == 0 || actualLength < minimumLength || actualLength > kMaxNameRecord) {
        TraceError(invalidLength);
        return false;
    }
    std::vector<std::uint8_t> record;
    try {
        // For a child hub, a failed allocation turned into false ends only the parent's port loop;
        // left to propagate, it would reach the catch in FindUsbDeviceSpeed and end the whole
        // walk.
        record.assign(actualLength, 0);
    } catch (const std::bad_alloc&) {
        TraceError("Memory allocation failure.");
        return false;
    }
    if (connectionIndex > 0) {
        WriteU32(record.data(), connectionIndex);
    }
    returned = 0;
    if (!handle.Control(code, record.data(), inLength > 0 ? actualLength : 0, actualLength,
                        returned, error)) {
        TraceError(failed, error);
        return false;
    }
    name = ReadUtf16(record.data() + textOffset, record.data() + actualLength);
    return true;
}

// Sends the node information request; the number of ports, or empty after its trace.
std::optional<std::uint8_t> ReadPortCount(UsbHubHandle& hub) {
    std::uint8_t info[rec::kNodeInformationSize] = {};
    std::uint32_t returned = 0;
    std::uint32_t error = 0;
    // The same buffer is input and output. A failure does not stop the search: both callers skip
    // this hub's ports and still report that the walk may go on.
    if (!hub.Control(HubControl::NodeInformation, info, sizeof info, sizeof info, returned,
                     error)) {
        TraceError("DeviceIoControl(IOCTL_USB_GET_NODE_INFORMATION) failed: %u", error);
        return std::nullopt;
    }
    return info[rec::kNodeInformationPortCount];
}

// Walks the hub on `port` of `hub`. Returns false when the walk of `hub` must stop.
bool WalkChildHub(UsbHubHandle& hub, std::uint32_t port, std::uint16_t vendorId,
                  std::uint16_t productId, const std::wstring& serial,
                  const UsbDeviceInfoCallback& callback, const std::string& indent,
                  const std::string& innerIndent, bool& found) {
    TraceInfo("%s  Port %u: hub", indent, port);
    std::wstring hubName;
    // The parent hub is asked, since the child cannot be opened before its name is known. A
    // failure here ends the parent's port loop.
    if (!ReadNameRecord(hub, HubControl::NodeConnectionName, port, rec::kConnectionNameSize,
                        rec::kConnectionNameLength, 11, rec::kConnectionNameText,
                        "DeviceIoControl(IOCTL_USB_GET_NODE_CONNECTION_NAME) failed: %u",
                        "DeviceIoControl(IOCTL_USB_GET_NODE_CONNECTION_NAME) returned invalid "
                        "length",
                        hubName)) {
        return false;
    }
    TraceInfo("%sSuccessfully got hub name: %s\n", innerIndent, Narrow(hubName));
    const std::wstring deviceName = L"\\\\.\\" + hubName;
    std::uint32_t error = 0;
    auto child = platform::GetUsbHubTree().Open(deviceName, error);
    // A child that cannot be opened costs just its own branch: true lets the parent go on with its
    // next port.
    if (!child) {
        TraceError("Failed to open hub device: %u", error);
        return true;
    }
    TraceInfo("%sSuccessfully opened hub device: %s\n", innerIndent, Narrow(deviceName));
    if (const auto ports = ReadPortCount(*child)) {
        // A match below is passed up through `found`, not through the return value, which only
        // says whether the parent may go on.
        found = WalkUsbHub(*child, *ports, vendorId, productId, serial, callback, innerIndent);
    }
    return true;
}

// Handles the device connected on `port`: speed, serial match and, on a match, the callback.
bool CheckConnectedDevice(UsbHubHandle& hub, std::uint32_t port, std::uint8_t* info,
                          std::uint8_t* extended, std::uint16_t vendorId, std::uint16_t productId,
                          const std::wstring& serial, const UsbDeviceInfoCallback& callback,
                          const std::string& indent, const std::string& innerIndent) {
    const std::uint16_t idVendor = ReadU16(info + rec::kIdVendor);
    const std::uint16_t idProduct = ReadU16(info + rec::kIdProduct);
    TraceInfo("%s  Port %u: device connected", indent, port);
    TraceInfo("%sDevice(VID: 0x%04X PID: 0x%04X) connected on port %u", innerIndent,
              static_cast<unsigned>(idVendor), static_cast<unsigned>(idProduct),
              ReadU32(info + rec::kConnectionIndex));

    // The caller uses one `extended` buffer for all ports of a hub. Clearing it keeps the flags of
    // an earlier port from showing up here; the three writes then form the request.
    std::memset(extended, 0, rec::kExtendedSize);
    WriteU32(extended + rec::kConnectionIndex, port);
    WriteU32(extended + rec::kExtendedLength, rec::kExtendedSize);
    WriteU32(extended + rec::kExtendedProtocols, rec::kProtocolUsb300);
    std::uint32_t returned = 0;
    std::uint32_t error = 0;
    if (hub.Control(HubControl::NodeConnectionInformationExV2, extended, rec::kExtendedSize,
                    rec::kExtendedSize, returned, error)) {
        const std::uint32_t flags = ReadU32(extended + rec::kExtendedFlags);
        // Byte 2 with either flag set becomes 3; bytes 0 and 1 stay. The change is made in the
        // caller's record, so the callback sees the raised speed too.
        if (info[rec::kSpeed] == 2 &&
            (flags & (rec::kFlagOperatingAtSuperSpeedOrHigher |
                      rec::kFlagOperatingAtSuperSpeedPlusOrHigher)) != 0) {
            info[rec::kSpeed] = 3;
        }
    } else {
        TraceError("DeviceIoControl(IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX_V2) failed: %u",
                   error);
    }
    const std::uint32_t flags = ReadU32(extended + rec::kExtendedFlags);
    switch (info[rec::kSpeed]) {
        case 0:
            TraceInfo("%s\tDevice speed: Low", innerIndent);
            break;
        case 1:
            TraceInfo("%s\tDevice speed: Full", innerIndent);
            break;
        case 2:
            TraceInfo("%s\tDevice speed: High", innerIndent);
            break;
        case 3:
            TraceInfo(
                "%s\tDevice speed: Super%s", innerIndent,
                (flags & rec::kFlagOperatingAtSuperSpeedPlusOrHigher) != 0 ? "SpeedPlus" : "Speed");
            break;
        default:
            break;
    }

    // Comparing the ids after the speed trace means each connected device is logged, while only
    // one with the right ids is sent a string request.
    if (idVendor != vendorId || idProduct != productId) {
        return false;
    }
    const std::wstring toFind = TrimSerial(UpToNul(serial));
    // 0x0409 is the language id of US English. Both texts get the same cut and trim, so padding on
    // one side does not spoil the comparison.
    const std::wstring deviceSerial =
        TrimSerial(UpToNul(ReadStringDescriptor(hub, port, info[rec::kISerialNumber], 0x0409)));
    TraceInfo("%s\tDevice descriptor serial: \"%s\" serial to find: \"%s\"", innerIndent,
              Narrow(deviceSerial), Narrow(toFind));
    // Either text may contain the other: a device serial "12345" matches a wanted "AB12345" and
    // the reverse. An empty text is contained in any text, so an empty serial on either side
    // leaves the ids to decide.
    if (deviceSerial.find(toFind) == std::wstring::npos &&
        toFind.find(deviceSerial) == std::wstring::npos) {
        return false;
    }
    TraceInfo("%s\tDevice serial match - device found.", innerIndent);
    // A match without a readable configuration descriptor still returns true: the walk ends, but
    // the callback is not called.
    if (const auto cfg = ReadConfigurationDescriptor(hub, port, 0)) {
        _ZelkorUsbDeviceInfo deviceInfo;
        deviceInfo.connectionInformation = info;
        deviceInfo.extendedConnectionInformation = extended;
        deviceInfo.configurationDescriptor = cfg->data() + rec::kDescriptorRequestHeader;
        callback(deviceInfo);
    }
    return true;
}

// Returns whether the loop over the controllers may go on; the match itself travels through
// `found`. Failing to get the path or the root hub name stops the whole search, while failing to
// open a device moves on to the next controller.
bool WalkHostController(std::uint32_t index, std::uint16_t vendorId, std::uint16_t productId,
                        const std::wstring& serial, const UsbDeviceInfoCallback& callback,
                        bool& found) {
    using platform::HostControllerPathStatus;
    const auto path = platform::GetUsbHubTree().HostControllerDevicePath(index);
    switch (path.status) {
        case HostControllerPathStatus::Ok:
            break;
        case HostControllerPathStatus::InterfaceFailed:
            TraceError("SetupDiEnumDeviceInterfaces failed: %u", path.error);
            return false;
        case HostControllerPathStatus::DetailFailed:
            TraceError("SetupDiGetDeviceInterfaceDetail failed: %u", path.error);
            return false;
        case HostControllerPathStatus::EmptyDetail:
            TraceError("SetupDiGetDeviceInterfaceDetail returned '0' length");
            return false;
    }
    std::uint32_t error = 0;
    auto controller = platform::GetUsbHubTree().Open(path.devicePath, error);
    if (!controller) {
        TraceError("Failed to open host controller device: %u", error);
        return true;
    }
    TraceInfo("Successfully opened host controller: %s", Narrow(path.devicePath));
    std::wstring rootHubName;
    if (!ReadNameRecord(
            *controller, HubControl::RootHubName, 0, rec::kRootHubNameSize, 0, 7,
            rec::kRootHubNameText, "DeviceIoControl(IOCTL_USB_GET_ROOT_HUB_NAME) failed: %u",
            "DeviceIoControl(IOCTL_USB_GET_ROOT_HUB_NAME) returned invalid length", rootHubName)) {
        return false;
    }
    const std::string indent = "\t";
    TraceInfo("%sSuccessfully got root hub name: %s", indent, Narrow(rootHubName));
    const std::wstring deviceName = L"\\\\.\\" + rootHubName;
    auto root = platform::GetUsbHubTree().Open(deviceName, error);
    if (!root) {
        TraceError("Failed to open root hub device: %u", error);
        return true;
    }
    TraceInfo("%sSuccessfully opened root hub device: %s", indent, Narrow(deviceName));
    if (const auto ports = ReadPortCount(*root)) {
        found = WalkUsbHub(*root, *ports, vendorId, productId, serial, callback, indent);
    }
    return true;
}

}  // namespace

void FindUsbDeviceSpeed(std::uint16_t vendorId, std::uint16_t productId, const std::wstring& serial,
                        const UsbDeviceInfoCallback& callback) {
    try {
        auto& tree = platform::GetUsbHubTree();
        bool found = false;
        for (std::uint32_t index = 0; tree.HostControllerPresent(index); ++index) {
            // The order matters: the call sets `found`, and the right side of the || then reads
            // the fresh value.
            if (!WalkHostController(index, vendorId, productId, serial, callback, found) || found) {
                break;
            }
        }
    } catch (...) {
        // The walk runs on discovery threads: a failure of a callback or an allocation ends it
        // quietly, as a device that was not found.
        try {
            // The trace may itself throw, so it has its own catch-all; without it an exception
            // could leave the function from inside the handler.
            TraceError("USB hub walk failed");
        } catch (...) {
        }
    }
}

bool WalkUsbHub(platform::UsbHubHandle& hub, std::uint8_t ports, std::uint16_t vendorId,
                std::uint16_t productId, const std::wstring& serial, UsbDeviceInfoCallback callback,
                const std::string& indent) {
    std::uint8_t info[rec::kConnectionInformationSize];
    std::uint8_t extended[rec::kExtendedSize] = {};
    bool found = false;
    // The counter must be wider than `ports`: an 8-bit one would wrap from 255 to 0, and the loop
    // over a hub with 255 ports would not end. Zero ports give false at once.
    for (std::uint32_t port = 1; port <= ports && !found; ++port) {
        // The request is read from the same record it fills, so the previous port's answer is
        // cleared and the port number put in before each call.
        std::memset(info, 0, sizeof info);
        WriteU32(info + rec::kConnectionIndex, port);
        std::uint32_t returned = 0;
        std::uint32_t error = 0;
        if (!hub.Control(HubControl::NodeConnectionInformationEx, info, sizeof info, sizeof info,
                         returned, error)) {
            TraceError("DeviceIoControl(IOCTL_USB_GET_NODE_CONNECTION_INFORMATION) failed: %u",
                       error);
            // A port that cannot be queried ends this hub; `found` is still false here, so the
            // level above moves on.
            break;
        }
        const std::string innerIndent = indent + "\t";
        // The hub flag is tested before the connection status, so a hub is descended into and
        // never compared with the wanted ids.
        if (info[rec::kDeviceIsHub] != 0) {
            if (!WalkChildHub(hub, port, vendorId, productId, serial, callback, indent, innerIndent,
                              found)) {
                break;
            }
        } else if (ReadU32(info + rec::kConnectionStatus) == rec::kDeviceConnected) {
            found = CheckConnectedDevice(hub, port, info, extended, vendorId, productId, serial,
                                         callback, indent, innerIndent);
        } else {
            TraceInfo("%s  Port %u: empty", indent, port);
        }
    }
    return found;
}

// Reads in two rounds: the nine fixed bytes to learn the total length, then the whole descriptor.
// Both answers must fill their buffer exactly, request header included.
std::optional<Bytes> ReadConfigurationDescriptor(platform::UsbHubHandle& hub, std::uint32_t port,
                                                 std::uint8_t index) {
    constexpr std::uint32_t header = rec::kDescriptorRequestHeader;
    constexpr std::uint32_t configHeader = 9;
    Bytes request(header + configHeader, 0);
    WriteU32(request.data(), port);
    // The high byte is the descriptor type, 2 for configuration, and the low byte its index: index
    // 0 gives 0x0200.
    WriteU16(request.data() + rec::kDescriptorValue, static_cast<std::uint16_t>(0x0200 | index));
    WriteU16(request.data() + rec::kDescriptorLength, configHeader);
    std::uint32_t returned = 0;
    std::uint32_t error = 0;
    const auto size = static_cast<std::uint32_t>(request.size());
    if (!hub.Control(HubControl::DescriptorFromNodeConnection, request.data(), size, size, returned,
                     error)) {
        TraceError("DeviceIoControl(IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION) failed: %u",
                   error);
        return std::nullopt;
    }
    if (returned != size) {
        TraceError("Invalid buffer length returned.");
        return std::nullopt;
    }
    // wTotalLength sits at byte 2 of the descriptor and also counts the interface and endpoint
    // descriptors that follow it.
    const std::uint16_t totalLength = ReadU16(request.data() + header + 2);
    if (totalLength < configHeader) {
        TraceError("Invalid configuration descriptor length returned.");
        return std::nullopt;
    }
    Bytes full;
    try {
        // A total of 200 gives a buffer of 212 bytes; the length is 16 bits wide, so the buffer
        // cannot exceed 65547.
        full.assign(header + totalLength, 0);
    } catch (const std::bad_alloc&) {
        TraceError("Memory allocation error.");
        return std::nullopt;
    }
    WriteU32(full.data(), port);
    WriteU16(full.data() + rec::kDescriptorValue, static_cast<std::uint16_t>(0x0200 | index));
    WriteU16(full.data() + rec::kDescriptorLength, totalLength);
    const auto fullSize = static_cast<std::uint32_t>(full.size());
    returned = 0;
    if (!hub.Control(HubControl::DescriptorFromNodeConnection, full.data(), fullSize, fullSize,
                     returned, error)) {
        TraceError("DeviceIoControl(IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION) failed: %u",
                   error);
        return std::nullopt;
    }
    if (returned != fullSize) {
        TraceError("Invalid buffer length returned.");
        return std::nullopt;
    }
    // The total must be the same in both rounds; otherwise the buffer size would not agree with
    // what the descriptor says about itself.
    if (ReadU16(full.data() + header + 2) != totalLength) {
        TraceError("Invalid configuration descriptor length returned.");
        return std::nullopt;
    }
    return full;
}

std::wstring ReadStringDescriptor(platform::UsbHubHandle& hub, std::uint32_t port,
                                  std::uint8_t index, std::uint16_t language) {
    constexpr std::uint32_t header = rec::kDescriptorRequestHeader;
    // One round is enough: bLength is a single byte, so 255 bytes hold any string descriptor.
    std::uint8_t request[header + 255] = {};
    WriteU32(request, port);
    WriteU16(request + rec::kDescriptorValue, static_cast<std::uint16_t>(0x0300 | index));
    WriteU16(request + rec::kDescriptorIndex, language);
    WriteU16(request + rec::kDescriptorLength, 255);
    std::uint32_t returned = 0;
    std::uint32_t error = 0;
    if (!hub.Control(HubControl::DescriptorFromNodeConnection, request, sizeof request,
                     sizeof request, returned, error)) {
        TraceError("DeviceIoControl(IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION) failed: %u",
                   error);
        return {};
    }
    const std::uint8_t bLength = request[header];
    if (returned <= 1) {
        TraceError("Invalid buffer length returned.");
        return {};
    }
    if (request[header + 1] != 3) {
        TraceError("Invalid descriptor type returned.");
        return {};
    }
    // The byte count must equal header plus bLength: a descriptor of 18 bytes needs 30 and holds
    // (18 - 2) / 2 = 8 units.
    if (returned != static_cast<std::uint32_t>(bLength) + header) {
        TraceError("Invalid descriptor length returned.");
        return {};
    }
    if (bLength % 2 != 0) {
        TraceError("Odd descriptor length returned.");
        return {};
    }
    // Odd lengths are gone by now, so this catches a length of 0, for which the end would lie
    // before the start of the text.
    if (bLength < 2) {
        return {};
    }
    return ReadUtf16(request + header + 2, request + header + bLength);
}

// Expects the speed byte as CheckConnectedDevice leaves it, already raised from 2 to 3 where the
// flags call for it; here the flags only tell SuperPlus from Super.
void UsbSpeedCallback(const _ZelkorUsbDeviceInfo& info, std::int32_t& speed) {
    if (info.connectionInformation == nullptr || info.extendedConnectionInformation == nullptr) {
        return;
    }
    const std::uint32_t flags = ReadU32(info.extendedConnectionInformation + rec::kExtendedFlags);
    switch (info.connectionInformation[rec::kSpeed]) {
        case 0:
            speed = kUsbSpeedLow;
            break;
        case 1:
            speed = kUsbSpeedFull;
            break;
        case 2:
            speed = kUsbSpeedHigh;
            break;
        case 3:
            speed = (flags & rec::kFlagOperatingAtSuperSpeedPlusOrHigher) != 0 ? kUsbSpeedSuperPlus
                                                                               : kUsbSpeedSuper;
            break;
        default:
            break;
    }
}

}  // namespace zelkor::network::physical
