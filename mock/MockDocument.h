#pragma once

// One mock device's documents and the operations the mock channels run on them: the device
// document and the defaults document built from its identity. The local-file channel keeps one
// per channel (loaded from the file); a mock server keeps one per device it serves. Both answer
// every operation through this one class, so a document answers alike over either transport.
//
// The device document may be a shared, immutable one (Share): the readers read it in place, and
// the first operation that changes it makes a private copy to change. DropChanges goes back to
// the shared document.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mock/MockPath.h"

namespace zelkor::mock {

// Raised for a device document whose defaults cannot be built as it stands: a member they are
// built around has another kind than the one it takes. Says which member and what it holds
// instead ("\"serialNumber\" is a number, not a text").
class UnusableDocument : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class MockDocument {
  public:
    MockDocument();
    ~MockDocument();
    MockDocument(const MockDocument& other);
    MockDocument& operator=(const MockDocument& other);
    MockDocument(MockDocument&&) noexcept;
    MockDocument& operator=(MockDocument&&) noexcept;

    // The device document to change: a private copy of a shared one, made on first use.
    nlohmann::json& Device();
    // The device document to read (a shared one is read in place).
    const nlohmann::json& Device() const;
    // Replaces the device document; the defaults stay as they were built.
    void SetDevice(nlohmann::json document);
    // Reads `document` from now on, shared and unchanged; drops a private copy.
    void Share(std::shared_ptr<const nlohmann::json> document);
    // Whether the device document was changed since it was last shared.
    bool Changed() const;
    // Whether those changes gave the document an identity member (IdentityPaths) it lacked: a
    // seed's serial number or addresses, drawn from the defaults at its first read.
    bool AddsIdentity() const;
    // Goes back to the shared document, dropping the changes made since.
    void DropChanges();
    // The device document as a shared one: the changed copy becomes the document that is
    // shared from now on.
    std::shared_ptr<const nlohmann::json> ShareChanges();
    // Replaces the defaults document (no longer built from the identity).
    void SetDefaults(nlohmann::json defaults);
    // Drops the defaults document: the next operation that needs it builds it again from the
    // identity members of the device document as it is then.
    void ForgetDefaults();
    const nlohmann::json& Defaults() const;

    // Builds the defaults document once, from the identity members of the device document
    // ("type", "buildType", serial number and addresses, firmware version, QMX component
    // counts, a generic camera's ids and name). Raises UnusableDocument, naming the member, for
    // one of the wrong kind; answers whether the build type is supported for the product.
    bool MakeDefaults();

    bool IsDynamicProperty(const std::string& name) const;
    bool IsDefaultDynamicProperty(const std::string& name);
    std::vector<std::uint8_t> EvaluateMockProperty(const std::string& name);
    std::string GetString(const KeyPath& path) const;
    std::int32_t GetInt(const KeyPath& path) const;
    std::int64_t GetInt64(const KeyPath& path) const;
    std::uint8_t Exists(const KeyPath& path) const;
    std::uint8_t ExistsInDefaults(const KeyPath& path);
    // The device document becomes a copy of the defaults, but for its IoT registration (those of
    // the members at RegistrationPaths that hold texts) and a room system's hardware
    // (HardwarePaths, and the parts' presence bits of "deviceStatus"), which a reset keeps: a
    // reset changes a system's settings, not which bars and pods are in the room. The defaults'
    // own parts never stand in for the document's.
    void RestoreDefaults();
    // Where a device document holds its IoT registration: "credentials", and "iotBlock",
    // "deviceId" and "accessKey" of "state".
    static const std::vector<KeyPath>& RegistrationPaths();
    // Where the device document of a room system (a QMX type) holds its hardware, of those it
    // holds: the sub-documents of its bars and pods ("QMXAudioBar0", ..., "QMXMicPod0", ...),
    // their serial numbers in "state", the component counts and list, and the system's own board
    // serial number and address. Empty for other products. Found without walking the rest of the
    // document.
    std::vector<KeyPath> HardwarePaths() const;
    // Where a device document holds its identity, which its defaults keep: the serial number,
    // the box address (top-level and in "state"), the bar addresses and the IoT block.
    static const std::vector<KeyPath>& IdentityPaths();
    void AddMissingDefaults();
    bool ResetToDefault(const KeyPath& path);
    bool SetString(const KeyPath& path, const std::string& value);
    bool SetInt(const KeyPath& path, std::int32_t value);
    bool SetInt64(const KeyPath& path, std::int64_t value);
    bool ResetMatchingToDefaults(const KeyPath& path, const std::string& text);
    bool SetArrayElementString(const KeyPath& path, const std::string& arrayName, std::int32_t index,
                               const KeyPath& innerPath, const std::string& value);

  private:
    struct Documents;
    // MakeDefaults, but for the account of a member of the wrong kind: raises the JSON layer's
    // type error for it.
    bool BuildDefaults();

    std::unique_ptr<Documents> documents_;
};

}  // namespace zelkor::mock
