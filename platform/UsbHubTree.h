#pragma once

// The operating-system seam for the USB hub tree: the present USB host controllers (by device
// path), and open host controllers and hubs that answer the hub control requests (root hub name,
// node information, node connection information and its extended form, node connection name,
// descriptors read from the device on a port).
//
// Each control request exchanges one byte-packed record in a single buffer, as the hub driver
// defines it: the caller puts the input record at the start of the buffer, the driver writes the
// output record over it. The record layouts are those of UsbHubRecords below.

#include <cstdint>
#include <memory>
#include <string>

namespace zelkor::platform {

enum class HubControl {
    RootHubName,                    // to a host controller: the name of its root hub
    NodeInformation,                // to a hub: its hub descriptor (number of ports)
    NodeConnectionInformationEx,    // to a hub: what is connected to one port
    NodeConnectionName,             // to a hub: the name of the hub connected to one port
    NodeConnectionInformationExV2,  // to a hub: supported protocols and speed flags of one port
    DescriptorFromNodeConnection,   // to a hub: a descriptor of the device on one port
};

// Byte offsets and sizes of the records exchanged with the hubs (byte-packed, little-endian).
namespace hub_records {
// Root hub name: ActualLength (u32), then the name (UTF-16 units, NUL-terminated).
inline constexpr std::uint32_t kRootHubNameSize = 6;
inline constexpr std::uint32_t kRootHubNameText = 4;
// Node information: NodeType (u32), then the hub descriptor.
inline constexpr std::uint32_t kNodeInformationSize = 76;
inline constexpr std::uint32_t kNodeInformationPortCount = 6;  // bNumberOfPorts (u8)
// Node connection information: ConnectionIndex (u32), the 18-byte device descriptor, then
// CurrentConfigurationValue, Speed, DeviceIsHub, DeviceAddress (u16), NumberOfOpenPipes (u32),
// ConnectionStatus (u32) and room for 30 pipe entries of 11 bytes.
inline constexpr std::uint32_t kConnectionInformationSize = 365;
inline constexpr std::uint32_t kConnectionInformationFixedSize = 35;
inline constexpr std::uint32_t kConnectionIndex = 0;  // u32
inline constexpr std::uint32_t kDeviceDescriptor = 4;
inline constexpr std::uint32_t kIdVendor = 12;          // u16
inline constexpr std::uint32_t kIdProduct = 14;         // u16
inline constexpr std::uint32_t kISerialNumber = 20;     // u8
inline constexpr std::uint32_t kSpeed = 23;             // u8: 0 low, 1 full, 2 high, 3 super
inline constexpr std::uint32_t kDeviceIsHub = 24;       // u8
inline constexpr std::uint32_t kConnectionStatus = 31;  // u32: 1 device connected
inline constexpr std::uint32_t kDeviceConnected = 1;
// Extended connection information: ConnectionIndex, Length, SupportedUsbProtocols, Flags (u32).
inline constexpr std::uint32_t kExtendedSize = 16;
inline constexpr std::uint32_t kExtendedLength = 4;
inline constexpr std::uint32_t kExtendedProtocols = 8;
inline constexpr std::uint32_t kExtendedFlags = 12;
inline constexpr std::uint32_t kProtocolUsb300 = 4;
inline constexpr std::uint32_t kFlagOperatingAtSuperSpeedOrHigher = 1;
inline constexpr std::uint32_t kFlagOperatingAtSuperSpeedPlusOrHigher = 4;
// Node connection name: ConnectionIndex (u32), ActualLength (u32), then the name (UTF-16 units).
inline constexpr std::uint32_t kConnectionNameSize = 10;
inline constexpr std::uint32_t kConnectionNameLength = 4;
inline constexpr std::uint32_t kConnectionNameText = 8;
// Descriptor request: ConnectionIndex (u32), the setup packet (bmRequest, bRequest, wValue,
// wIndex, wLength), then the descriptor.
inline constexpr std::uint32_t kDescriptorRequestHeader = 12;
inline constexpr std::uint32_t kDescriptorValue = 6;    // u16
inline constexpr std::uint32_t kDescriptorIndex = 8;    // u16
inline constexpr std::uint32_t kDescriptorLength = 10;  // u16
}  // namespace hub_records

// An open host controller or hub; closed when destroyed.
class UsbHubHandle {
  public:
    virtual ~UsbHubHandle() = default;
    // One control request. `buffer` holds `inLength` bytes of input and has room for `outLength`
    // bytes of output; `returned` receives the number of bytes written. On failure `error`
    // receives the error number and the result is false.
    virtual bool Control(HubControl code, std::uint8_t* buffer, std::uint32_t inLength,
                         std::uint32_t outLength, std::uint32_t& returned,
                         std::uint32_t& error) = 0;
};

// Outcome of reading one host controller's device path.
enum class HostControllerPathStatus {
    Ok,
    InterfaceFailed,  // the interface of that index could not be enumerated
    DetailFailed,     // its details could not be read
    EmptyDetail,      // the details have length 0
};

struct HostControllerPath {
    HostControllerPathStatus status = HostControllerPathStatus::Ok;
    std::wstring devicePath;
    std::uint32_t error = 0;
};

class UsbHubTree {
  public:
    virtual ~UsbHubTree() = default;
    // Whether a host controller exists at this index of the present host controllers.
    virtual bool HostControllerPresent(std::uint32_t index) = 0;
    // The device path of the host controller at this index.
    virtual HostControllerPath HostControllerDevicePath(std::uint32_t index) = 0;
    // Opens a host controller by its device path or a hub by "\\.\" and its name; null on failure
    // with `error` set.
    virtual std::unique_ptr<UsbHubHandle> Open(const std::wstring& name, std::uint32_t& error) = 0;
};

// The process-wide hub tree backend.
UsbHubTree& GetUsbHubTree();

}  // namespace zelkor::platform
