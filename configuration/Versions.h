#pragma once

// Firmware versions and build type: the dotted version texts of the firmware, boot images and
// bootloaders, and the build type of the firmware record, which needs no request.

#include "configuration/PropertyTable.h"

namespace zelkor::device::configuration {

// The version text decoder shared by every version property.
class FirmwareVersionGeneric : public Described<Command> {
  public:
    void DecodeReply(std::shared_ptr<Response> response) override;

  protected:
    using Described::Described;
};

ZELKOR_FAMILY_CLASS(FirmwareVersion, FirmwareVersionGeneric);
ZELKOR_FAMILY_CLASS(FirmwareVersionChip1, FirmwareVersionGeneric);
ZELKOR_FAMILY_CLASS(Boot02FirmwareVersion, FirmwareVersionGeneric);
ZELKOR_FAMILY_CLASS(Boot03FirmwareVersion, FirmwareVersionGeneric);
ZELKOR_FAMILY_CLASS(BootloaderVersion, FirmwareVersionGeneric);
ZELKOR_FAMILY_CLASS(BootloaderVersionChip1, FirmwareVersionGeneric);
ZELKOR_FAMILY_CLASS(RecoveryFirmwareVersion, FirmwareVersionGeneric);

// Answers from the firmware record: supported everywhere, never sends a request.
class FwBuildType : public Described<CommandEx> {
    ZELKOR_PROPERTY_MEMBERS(FwBuildType);
    FwBuildType(std::vector<std::any> arguments, const command::ResponseCallback& callback);
    void Execute() override;
    void DecodeReply(std::shared_ptr<Response> response) override;
};

// The version text of a reply for a product kind; "failed to get string" for an empty reply or
// one shorter than its layout.
std::string VersionText(int productKind, const std::vector<std::uint8_t>& bytes);

}  // namespace zelkor::device::configuration
