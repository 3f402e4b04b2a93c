/*
 * Holds the base part of a transport channel and converts GUIDs in two directions: into braced
 * text, and out of the raw bytes of a device property.
 */
#include "network/Channel.h"

#include <cstring>
#include <cwchar>

namespace zelkor::network::transport {

Channel::Channel(std::wstring name, std::int32_t channelType)
    : name_(std::move(name)), channelType_(channelType) {}

Channel::~Channel() = default;

std::wstring GuidToWideString(const Guid& guid) {
    // The braced form takes 38 characters, so 39 leaves room for the terminating null.
    wchar_t text[39] = {};
    std::swprintf(text, sizeof(text) / sizeof(text[0]),
                  L"{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned>(guid.Data1), static_cast<unsigned>(guid.Data2),
                  static_cast<unsigned>(guid.Data3), guid.Data4[0], guid.Data4[1], guid.Data4[2],
                  guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return std::wstring(text);
}

bool PropertyBytesToGuid(const std::uint8_t* bytes, std::size_t length, Guid& out) {
    if (bytes == nullptr || length < sizeof(Guid)) {
        return false;
    }
    // The property holds the GUID exactly as it lies in memory: Data1..Data3 in little-endian
    // order, then the eight Data4 bytes.
    Guid guid;
    // Each byte is widened before its shift, so a top byte of 0x80 or more does not reach the sign
    // bit of an int; bytes 78 56 34 12 give 0x12345678.
    guid.Data1 =
        static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
        (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
    guid.Data2 = static_cast<std::uint16_t>(bytes[4] | (bytes[5] << 8));
    guid.Data3 = static_cast<std::uint16_t>(bytes[6] | (bytes[7] << 8));
    std::memcpy(guid.Data4, bytes + 8, sizeof(guid.Data4));
    out = guid;
    return true;
}

}  // namespace zelkor::network::transport
