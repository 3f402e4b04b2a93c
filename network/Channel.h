#pragma once

// The transport channel base shared by every way of moving bytes to a device interface (HID
// reports, bulk pipes, camera controls, mock files, sockets), and the GUID conversions that all
// USB discovery uses to name and select devices by container id.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Utilities/Bytes.h"
#include "Utilities/Guid.h"

namespace zelkor::network::transport {

// The kind of a transport channel; the numbers are what the rest of the system switches on.
enum ChannelType : std::int32_t {
    kChannelHid = 0,
    kChannelUvc = 1,
    kChannelSpi = 2,
    kChannelFile = 3,
    kChannelMockSocket = 4,
    kChannelUdpSocket = 5,
    kChannelBulk = 6,
    kChannelUdpEvent = 8,
};

// One open handle (or socket) to one device interface. Channels are created as shared objects
// and shared by the discovery result, the physical connection's channel list and the protocol
// facades; the last owner closes the handle. Reading and writing are operations of each subclass
// (with their own arguments), not of this base.
class Channel {
  public:
    virtual ~Channel();

    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // The largest buffer one write carries.
    virtual std::size_t MaxWriteSize() const = 0;
    // The largest buffer one read returns.
    virtual std::size_t MaxReadSize() const = 0;

    // Set by the subclass: what it holds is the subclass's choice (a handle value, a file path...).
    const std::wstring& Name() const { return name_; }
    std::int32_t GetChannelType() const { return channelType_; }

  protected:
    Channel(std::wstring name, std::int32_t channelType);

    void SetName(std::wstring name) { name_ = std::move(name); }

  private:
    std::wstring name_;
    std::int32_t channelType_;
};

using ChannelPtr = std::shared_ptr<Channel>;
using ChannelList = std::vector<ChannelPtr>;

// "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}": braces, lower-case hexadecimal digits,
// 38 characters.
std::wstring GuidToWideString(const Guid& guid);

// Reads the value of a GUID-typed device property (16 bytes in the GUID's memory order) into
// `out`. Answers false (and leaves `out` untouched) when fewer than 16 bytes are given.
bool PropertyBytesToGuid(const std::uint8_t* bytes, std::size_t length, Guid& out);
inline bool PropertyBytesToGuid(const Bytes& property, Guid& out) {
    return PropertyBytesToGuid(property.data(), property.size(), out);
}

// A walk over a device interface set ends at "no more items"; one that meets this many failed
// enumerations in a row ends there too, answering what it found, so that a persistent error
// cannot keep it going forever.
inline constexpr int kMaxConsecutiveEnumFailures = 16;

}  // namespace zelkor::network::transport
