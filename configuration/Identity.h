#pragma once

// Identity: serial numbers, box and network addresses, hardware revisions, chip ids and the
// hub's API version pair; manufacturing builds also write new serials and addresses.

#include <optional>

#include "configuration/PropertyTable.h"

namespace zelkor::device::configuration {

// Reads the serial text of a device or board.
class SerialNumberGeneric : public Described<Command> {
  public:
    void DecodeReply(std::shared_ptr<Response> response) override;

  protected:
    using Described::Described;
};

// A serial of exactly 15 characters.
class SerialNumber : public SerialNumberGeneric {
    using Direct = SerialNumberGeneric;
    ZELKOR_PROPERTY_MEMBERS(SerialNumber);
    SerialNumber(std::vector<std::any> arguments, const command::ResponseCallback& callback);
    void SetValue(int value) override;
    void SetText(const std::string& text) override;
    void SetValues(const std::vector<std::uint32_t>& values) override;
};

// A board serial of exactly 19 characters.
class BoardSerialNumber : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(BoardSerialNumber);
    BoardSerialNumber(std::vector<std::any> arguments, const command::ResponseCallback& callback);
    void SetValue(int value) override;
    void SetText(const std::string& text) override;
    void SetValues(const std::vector<std::uint32_t>& values) override;
};

// A new serial of 1 to 16 characters.
class NewSerialNumber : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(NewSerialNumber);
    NewSerialNumber(std::vector<std::any> arguments, const command::ResponseCallback& callback);
    void SetValue(int value) override;
    void SetText(const std::string& text) override;
    void SetValues(const std::vector<std::uint32_t>& values) override;
};

// A component's network address: six integers or an address text aa:bb:cc:dd:ee:ff.
class MacAddress : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(MacAddress);
    MacAddress(std::vector<std::any> arguments, const command::ResponseCallback& callback);
    void SetText(const std::string& text) override;
    void SetValues(const std::vector<std::uint32_t>& values) override;
};

class NewBoxMacAddress : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(NewBoxMacAddress);
    NewBoxMacAddress(std::vector<std::any> arguments, const command::ResponseCallback& callback);
    void SetValue(int value) override;
    void SetText(const std::string& text) override;
    void SetValues(const std::vector<std::uint32_t>& values) override;
};

ZELKOR_PROPERTY_CLASS(BoxMacAddress, Command);
ZELKOR_PROPERTY_CLASS(HwRevision, Command);
ZELKOR_PROPERTY_CLASS(HwRevisionChip1, Command);
ZELKOR_PROPERTY_CLASS(PrimaryChipID, Command);
ZELKOR_PROPERTY_CLASS(SecondaryChipID, Command);
ZELKOR_PROPERTY_CLASS(ApiCompatVer, Command);

// The six numbers of an address text: exactly five colons, each field read as a hexadecimal
// integer (leading white space, a sign and a 0x prefix allowed, at least one digit, anything
// after the digits ignored, within the signed 32-bit range). Empty when the text is malformed.
std::optional<std::vector<std::uint32_t>> ParseAddressText(const std::string& text);

}  // namespace zelkor::device::configuration
