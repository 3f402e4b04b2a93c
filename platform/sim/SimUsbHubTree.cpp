/*
 * Answers a walk of the USB hubs from an in-memory tree of controllers, hubs and ports. Open
 * matches a name against the controllers' device paths, then against hub names below the root
 * hubs, and returns a handle whose Control writes byte records into the caller's buffer at the
 * offsets in hub_records. Handles share ownership of their controller or hub, so they keep working
 * after Reset. The tree's lock_ is held for each Control call and each lookup, and the handle
 * count is a separate atomic.
 */
#include "platform/sim/SimUsbHubTree.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zelkor::platform {

UsbHubTree& GetUsbHubTree() {
    return sim::UsbHubTreeSimulator();
}

}  // namespace zelkor::platform

namespace zelkor::platform::sim {
namespace {

namespace rec = hub_records;

constexpr std::uint32_t kInvalidParameter = 87;
constexpr std::uint32_t kInvalidFunction = 1;

// Where wchar_t is 32 bits wide, a character may lie above 0xFFFF and needs two units. For 0x1F600
// the code less 0x10000 is 0xF600; its top bits give 0xD83D and its low ten bits 0xDE00. Where
// wchar_t is 16 bits wide, the units pass through unchanged.
std::vector<std::uint16_t> ToUtf16(const std::wstring& text) {
    std::vector<std::uint16_t> units;
    for (wchar_t c : text) {
        auto code = static_cast<std::uint32_t>(c);
        if (code >= 0x10000) {
            code -= 0x10000;
            units.push_back(static_cast<std::uint16_t>(0xD800 + (code >> 10)));
            units.push_back(static_cast<std::uint16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            units.push_back(static_cast<std::uint16_t>(code));
        }
    }
    return units;
}

// Writes the low byte first whatever the host's byte order, so 0x0200 is stored as 00 02. PutU32
// does the same for four bytes.
void PutU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void PutU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

std::uint32_t GetU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// A name record: ActualLength at `lengthOffset`, the NUL-terminated name from `textOffset`,
// written as far as `outLength` allows.
std::uint32_t WriteNameRecord(std::uint8_t* buffer, std::uint32_t outLength,
                              std::uint32_t lengthOffset, std::uint32_t textOffset,
                              const std::wstring& name) {
    auto units = ToUtf16(name);
    units.push_back(0);
    // The full size of the record, terminator included: a three-letter name at text offset 4 needs
    // 4 + 4 * 2 = 12 bytes. It is written even when the text below is cut short, so the caller can
    // see how large a buffer to bring next time.
    const auto actual = static_cast<std::uint32_t>(textOffset + units.size() * 2);
    if (outLength >= lengthOffset + 4) {
        PutU32(buffer + lengthOffset, actual);
    }
    // Only whole units are written. With text offset 4 and room for 9 bytes, two units fit (bytes
    // 4 to 7) and the third, which would end at byte 10, is left out.
    for (std::size_t i = 0; i < units.size() && textOffset + i * 2 + 2 <= outLength; ++i) {
        PutU16(buffer + textOffset + i * 2, units[i]);
    }
    return std::min(outLength, actual);
}

Bytes DefaultConfigurationDescriptor() {
    return {9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 0xFF, 0, 0, 0};
}

}  // namespace

// Holds either a controller or a hub, never both and never neither; Open sees to that, and Control
// relies on it when it uses hub_ without a check.
class SimHubHandle : public UsbHubHandle {
  public:
    SimHubHandle(SimUsbHubTree& tree, std::shared_ptr<SimHostController> controller,
                 std::shared_ptr<SimUsbHub> hub)
        : tree_(tree), controller_(std::move(controller)), hub_(std::move(hub)) {
        // Runs without the tree's lock, as does the destructor; the counter is atomic for that
        // reason. The tree must outlive its handles, because they keep a plain reference to it.
        ++tree_.openHandles_;
    }
    ~SimHubHandle() override { --tree_.openHandles_; }

    bool Control(HubControl code, std::uint8_t* buffer, std::uint32_t inLength,
                 std::uint32_t outLength, std::uint32_t& returned, std::uint32_t& error) override {
        std::lock_guard guard(tree_.lock_);
        // Cleared up front, so a failing request reports 0 bytes and its error number, and a
        // successful one reports error 0.
        returned = 0;
        error = 0;
        if (controller_) {
            // A controller handle answers just the root hub's name. A buffer below the fixed
            // record size gets the same error as an unknown request.
            if (code != HubControl::RootHubName || outLength < rec::kRootHubNameSize) {
                return Fail(error, kInvalidFunction);
            }
            if (controller_->rootHubNameFails || !controller_->rootHub) {
                return Fail(error, kSimHubError);
            }
            // A name too long for the buffer still counts as success; the caller compares the
            // length in the record with its own buffer size.
            returned = WriteNameRecord(buffer, outLength, 0, rec::kRootHubNameText,
                                       controller_->rootHub->name);
            return true;
        }
        // Handled before the port index is read, since this request concerns the hub itself and
        // needs no input bytes.
        if (code == HubControl::NodeInformation) {
            if (outLength < rec::kNodeInformationSize) {
                return Fail(error, kInvalidParameter);
            }
            if (hub_->nodeInformationFails) {
                return Fail(error, kSimHubError);
            }
            std::memset(buffer, 0, rec::kNodeInformationSize);
            buffer[4] = 9;     // hub descriptor length
            buffer[5] = 0x29;  // hub descriptor type
            // The record has a single byte for the count, so a simulated hub should have at most
            // 255 ports.
            buffer[rec::kNodeInformationPortCount] = static_cast<std::uint8_t>(hub_->ports.size());
            returned = rec::kNodeInformationSize;
            return true;
        }
        // The remaining requests start with a four-byte port index in the same buffer that later
        // receives the answer.
        if (inLength < 4) {
            return Fail(error, kInvalidParameter);
        }
        const std::uint32_t index = GetU32(buffer);
        // Port numbers start at 1: index 1 means ports[0], and index 0 must be refused or the
        // subtraction below would wrap.
        if (index == 0 || index > hub_->ports.size()) {
            return Fail(error, kInvalidParameter);
        }
        const SimUsbPort& port = hub_->ports[index - 1];
        switch (code) {
            case HubControl::NodeConnectionInformationEx:
                return ConnectionInformation(port, buffer, outLength, returned, error);
            case HubControl::NodeConnectionInformationExV2:
                if (inLength < rec::kExtendedSize || outLength < rec::kExtendedSize) {
                    return Fail(error, kInvalidParameter);
                }
                if (port.device && port.device->extendedFails) {
                    return Fail(error, kSimHubError);
                }
                // A port that is empty or holds only a hub succeeds with flags 0; the extended
                // failure switch belongs to the device.
                PutU32(buffer + rec::kExtendedFlags, port.device ? port.device->extendedFlags : 0);
                returned = rec::kExtendedSize;
                return true;
            case HubControl::NodeConnectionName:
                if (outLength < rec::kConnectionNameSize) {
                    return Fail(error, kInvalidParameter);
                }
                if (port.connectionNameFails) {
                    return Fail(error, kSimHubError);
                }
                // A port without a hub also succeeds. Its record holds only the terminator, so the
                // length is the text offset plus 2.
                returned = WriteNameRecord(buffer, outLength, rec::kConnectionNameLength,
                                           rec::kConnectionNameText,
                                           port.hub ? port.hub->name : std::wstring());
                return true;
            case HubControl::DescriptorFromNodeConnection:
                return Descriptor(port, buffer, inLength, outLength, returned, error);
            default:
                return Fail(error, kInvalidFunction);
        }
    }

  private:
    static bool Fail(std::uint32_t& error, std::uint32_t code) {
        error = code;
        return false;
    }

    static bool ConnectionInformation(const SimUsbPort& port, std::uint8_t* buffer,
                                      std::uint32_t outLength, std::uint32_t& returned,
                                      std::uint32_t& error) {
        if (outLength < rec::kConnectionInformationFixedSize) {
            return Fail(error, kInvalidParameter);
        }
        if (port.connectionInformationFails) {
            return Fail(error, kSimHubError);
        }
        // The first four bytes keep the port index the caller sent. Everything after them is
        // cleared, so an empty port succeeds with a zero connection status and no stale input in
        // the record.
        std::memset(buffer + 4, 0, rec::kConnectionInformationFixedSize - 4);
        if (port.device || port.hub) {
            std::uint8_t* d = buffer + rec::kDeviceDescriptor;
            d[0] = 18;
            d[1] = 1;
            PutU16(d + 2, 0x0200);
            d[7] = 64;
            // If a port has both a device and a hub, the device decides the ids and speed and the
            // port is not marked as a hub.
            if (port.device) {
                PutU16(buffer + rec::kIdVendor, port.device->vendorId);
                PutU16(buffer + rec::kIdProduct, port.device->productId);
                buffer[rec::kISerialNumber] = port.device->serialIndex;
                buffer[rec::kSpeed] = port.device->speed;
            } else {
                buffer[rec::kSpeed] = 2;
                buffer[rec::kDeviceIsHub] = 1;
            }
            d[17] = 1;
            PutU32(buffer + rec::kConnectionStatus, rec::kDeviceConnected);
        }
        returned = rec::kConnectionInformationFixedSize;
        return true;
    }

    static bool Descriptor(const SimUsbPort& port, std::uint8_t* buffer, std::uint32_t inLength,
                           std::uint32_t outLength, std::uint32_t& returned, std::uint32_t& error) {
        constexpr std::uint32_t header = rec::kDescriptorRequestHeader;
        // Descriptors come from devices only, so a port that is empty or holds just a hub is
        // refused. This check also keeps the subtraction of the header from outLength below from
        // wrapping.
        if (inLength < header || outLength < header || !port.device) {
            return Fail(error, kInvalidParameter);
        }
        const SimUsbDevice& device = *port.device;
        const std::uint16_t value = static_cast<std::uint16_t>(
            buffer[rec::kDescriptorValue] | (buffer[rec::kDescriptorValue + 1] << 8));
        const std::uint16_t length = static_cast<std::uint16_t>(
            buffer[rec::kDescriptorLength] | (buffer[rec::kDescriptorLength + 1] << 8));
        // The request packs the type into the high byte and the index into the low one: 0x0303
        // asks for type 3, index 3.
        const std::uint8_t type = static_cast<std::uint8_t>(value >> 8);
        const std::uint8_t index = static_cast<std::uint8_t>(value);
        Bytes descriptor;
        if (type == 2 && index == 0) {
            if (device.configurationFails) {
                return Fail(error, kSimHubError);
            }
            // A test's own descriptor is returned as it stands, with no check of its contents, so
            // malformed ones can be served too.
            descriptor = device.configurationDescriptor.empty() ? DefaultConfigurationDescriptor()
                                                                : device.configurationDescriptor;
        } else if (type == 3 && index == 0) {
            // Answered for every device, including one without a serial string.
            descriptor = {4, 3, 0x09, 0x04};
        } else if (type == 3 && index == device.serialIndex && index != 0 && device.serial) {
            const auto units = ToUtf16(*device.serial);
            // The length byte counts itself and the type byte: a serial of four units gives 2 + 4
            // * 2 = 10. One byte can describe at most 126 units.
            descriptor.push_back(static_cast<std::uint8_t>(2 + units.size() * 2));
            descriptor.push_back(3);
            for (auto unit : units) {
                descriptor.push_back(static_cast<std::uint8_t>(unit));
                descriptor.push_back(static_cast<std::uint8_t>(unit >> 8));
            }
        } else {
            return Fail(error, kSimHubError);
        }
        // The smallest of three limits wins. For an 18-byte descriptor and a requested length of
        // 9, 9 bytes are copied and the header size plus 9 is returned, given enough room. A short
        // answer is a success, so a caller can read the start first and the whole later.
        const std::size_t n =
            std::min<std::size_t>({descriptor.size(), length, outLength - header});
        std::memcpy(buffer + header, descriptor.data(), n);
        returned = static_cast<std::uint32_t>(header + n);
        return true;
    }

    SimUsbHubTree& tree_;
    std::shared_ptr<SimHostController> controller_;
    std::shared_ptr<SimUsbHub> hub_;
};

bool SimUsbHubTree::HostControllerPresent(std::uint32_t index) {
    std::lock_guard guard(lock_);
    return index < controllers_.size();
}

HostControllerPath SimUsbHubTree::HostControllerDevicePath(std::uint32_t index) {
    std::lock_guard guard(lock_);
    HostControllerPath path;
    // An index past the end gives a failed status, matching HostControllerPresent, which returns
    // false for it.
    if (index >= controllers_.size()) {
        path.status = HostControllerPathStatus::InterfaceFailed;
        path.error = 259;
        return path;
    }
    // The device path is filled in even when the status reports a failure.
    path.status = controllers_[index]->pathStatus;
    path.devicePath = controllers_[index]->devicePath;
    path.error = path.status == HostControllerPathStatus::Ok ? 0 : kSimHubError;
    return path;
}

std::unique_ptr<UsbHubHandle> SimUsbHubTree::Open(const std::wstring& name, std::uint32_t& error) {
    std::shared_ptr<SimHostController> controller;
    std::shared_ptr<SimUsbHub> hub;
    {
        // The lock ends with this block because FindHub takes it again, and a std::mutex must not
        // be locked twice by one thread.
        std::lock_guard guard(lock_);
        // Recorded before the lookup, so names that cannot be opened are listed as well.
        openedNames_.push_back(name);
        for (const auto& c : controllers_) {
            if (c->devicePath == name) {
                controller = c;
                break;
            }
        }
        // A controller set to fail is dropped here and ends as not found, like an unknown name,
        // unless a hub matches below.
        if (controller && controller->openFails) {
            controller.reset();
        }
    }
    const std::wstring prefix = L"\\\\.\\";
    // Hub names are stored without the prefix: opening `\\.\HUB1` looks for `HUB1`. A hub name
    // given without it is not found.
    if (!controller && name.starts_with(prefix)) {
        hub = FindHub(name.substr(prefix.size()));
    }
    if (!controller && !hub) {
        error = 2;  // not found
        return nullptr;
    }
    return std::make_unique<SimHubHandle>(*this, std::move(controller), std::move(hub));
}

// Searches level by level, starting from all root hubs. The hubs must form a tree: if one were
// reachable from itself, a search without a match would keep adding to `pending`.
std::shared_ptr<SimUsbHub> SimUsbHubTree::FindHub(const std::wstring& name) {
    std::lock_guard guard(lock_);
    std::vector<std::shared_ptr<SimUsbHub>> pending;
    for (const auto& c : controllers_) {
        if (c->rootHub) {
            pending.push_back(c->rootHub);
        }
    }
    for (std::size_t i = 0; i < pending.size(); ++i) {
        // Copied rather than referenced, because the push_back below may move the vector's
        // elements.
        const auto hub = pending[i];
        if (hub->name == name) {
            // The first hub with the name settles the search, even when it is set to fail; a later
            // one with the same name is not tried.
            return hub->openFails ? nullptr : hub;
        }
        for (const auto& port : hub->ports) {
            if (port.hub) {
                pending.push_back(port.hub);
            }
        }
    }
    return nullptr;
}

// The handle count is left alone, so handles still open bring it back to 0 when they close.
void SimUsbHubTree::Reset() {
    std::lock_guard guard(lock_);
    controllers_.clear();
    openedNames_.clear();
}

std::shared_ptr<SimUsbHub> SimUsbHubTree::MakeHub(const std::wstring& name, std::size_t ports) {
    auto hub = std::make_shared<SimUsbHub>();
    hub->name = name;
    hub->ports.resize(ports);
    return hub;
}

std::shared_ptr<SimHostController> SimUsbHubTree::AddHostController(
    const std::wstring& devicePath, std::shared_ptr<SimUsbHub> rootHub) {
    auto controller = std::make_shared<SimHostController>();
    controller->devicePath = devicePath;
    controller->rootHub = std::move(rootHub);
    std::lock_guard guard(lock_);
    controllers_.push_back(controller);
    // The caller gets the same object the list holds, so its failure switches can still be set
    // after it is installed.
    return controller;
}

std::vector<std::wstring> SimUsbHubTree::OpenedNames() {
    std::lock_guard guard(lock_);
    return openedNames_;
}

SimUsbHubTree& UsbHubTreeSimulator() {
    // Never destroyed: a thread may still use it while the process ends.
    static auto* simulator = new SimUsbHubTree();
    return *simulator;
}

}  // namespace zelkor::platform::sim
