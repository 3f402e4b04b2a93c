#pragma once

// Default documents of the mock devices: the layout and starting values of each product's
// document, the identity generators and the builders that fill a document with defaults.
// Builders work on a copy of "state" and store it back at the end; they raise the JSON layer's
// type error when a member they keep (an identity, "iotBlock", an address) has the wrong kind.

#include <array>
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace zelkor::mock {

// Whether MakeDefaultMockDevice knows the product type: one of the bars and cameras, or a text
// that names a QMX system part (containing "QMX_" or "qmxsys").
bool IsMockProductType(const std::string& type);
// The product types MakeDefaultMockDevice knows, in words, for a message to a user.
extern const char* const kMockProductTypesText;

// Writes "type" and "buildType", chooses the identity ("serialNumber", "boxAddress", state
// "boxAddress", or a new one), fills the document with the product's defaults and answers
// whether the build type is supported for the product. An empty firmware version means the
// product's default version.
bool MakeDefaultMockDevice(const std::string& type, nlohmann::json& document,
                           const std::string& buildType, const std::string& firmwareVersion);

bool MakeRk47Defaults(nlohmann::json& document, const std::string& identity,
                      const std::string& firmwareVersion);
bool MakeGenericUvcDefaults(nlohmann::json& document, const std::string& firmwareVersion);
bool MakeKbr5Defaults(nlohmann::json& document, const std::string& identity,
                      const std::string& firmwareVersion);
// The kbr6 and the dual bar.
bool MakeKbr6Defaults(nlohmann::json& document, const std::string& identity,
                      const std::string& firmwareVersion);
bool MakeKbr7Kbr8Defaults(nlohmann::json& document, const std::string& identity,
                          const std::string& firmwareVersion);

// "MK", three random digits, a random letter, then the clock: fifteen characters.
std::string MakeMockSerialNumber();
// "AA", four random hexadecimal characters, six hexadecimal digits of the minutes since 1970:
// twelve characters.
std::string MakeMockAddress();

// `value` modulo base^width, printed in the base (8, 10 or 16; decimal for any other) with at
// least `width` digits, zero padded, upper case.
std::string ToBaseNText(std::uint64_t value, int base, int width);

// ---- The QMX room system: a hub with up to four audio bars and two microphone pods -----------

// Sixteen device status bytes; byte 10 carries the component presence bits.
using DeviceStatusBytes = std::array<std::uint8_t, 16>;

bool MakeQmxSystemDefaults(nlohmann::json& document, const std::string& identity,
                           const std::string& firmwareVersion);
bool MakeQmxSystemHubDefaults(nlohmann::json& document, const std::string& identity,
                              const std::string& firmwareVersion);
// A serial of fifteen zeros asks for a new serial number.
bool MakeQmxIdentity(nlohmann::json& document, const std::string& serial,
                     const std::string& firmwareVersion);
bool MakeQmxAudioBarDefaults(nlohmann::json& document, const std::string& identity, int index,
                             bool standalone, const std::string& firmwareVersion);
bool MakeQmxMicPodDefaults(nlohmann::json& document, const std::string& identity, int index,
                           bool standalone, const std::string& firmwareVersion);

// Reads state "deviceStatus": items separated by runs of commas and white space, each read as an
// integer in base 0; an item without a number gives 0. Raises std::out_of_range for a number
// beyond 32 bits.
DeviceStatusBytes ParseDeviceStatusList(const nlohmann::json& document);
// Stores the bytes as "0x..,0x..,..." at state "deviceStatus".
bool WriteDeviceStatusList(const DeviceStatusBytes& bytes, nlohmann::json& document);

// The compact text of the QMX mixer-engine defaults, stored as a string in the system state.
const std::string& MixerEngineDefaultText();

}  // namespace zelkor::mock
