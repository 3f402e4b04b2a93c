#pragma once

// Manufacturing self-tests and diagnostics: auxiliary and Ethernet loopback, EEPROM and eMMC
// memory tests, the hub's MAC snake test and GPIO test, and the kbr7/kbr8's detect and running
// status and two 50-byte storage blocks.

#include "configuration/PropertyTable.h"

namespace zelkor::device::configuration {

ZELKOR_PROPERTY_CLASS(TestAuxLoopback, Command);
ZELKOR_PROPERTY_CLASS(TestEthernetLoopback, Command);
ZELKOR_PROPERTY_CLASS(EmacSnakeTest, Command);
ZELKOR_PROPERTY_CLASS(RpiDetectStatus, CommandEx);
ZELKOR_PROPERTY_CLASS(RpiRunningStatus, CommandEx);

// Read-write on the kbr7/kbr8; on the room-system kinds a set without payload.
class TestEEPROM : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(TestEEPROM);
    TestEEPROM(std::vector<std::any> arguments, const command::ResponseCallback& callback);
    void SetValue(int value) override;
};

// A 16-bit value, high byte first, without bounds.
class TestEMMC : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(TestEMMC);
    TestEMMC(std::vector<std::any> arguments, const command::ResponseCallback& callback);
    void SetValue(int value) override;
};

class TestEMMCChip1 : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(TestEMMCChip1);
    TestEMMCChip1(std::vector<std::any> arguments, const command::ResponseCallback& callback);
    void SetValue(int value) override;
};

// The enable flag and the test mode.
class RpiGpioTest : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(RpiGpioTest);
    RpiGpioTest(std::vector<std::any> arguments, const command::ResponseCallback& callback);
    void SetValues(const std::vector<std::uint32_t>& values) override;
    void SetValue(int value) override;
};

// Blocks of exactly 50 bytes.

class RpiDataStorage01 : public Described<CommandEx> {
    ZELKOR_PROPERTY_MEMBERS(RpiDataStorage01);
    RpiDataStorage01(std::vector<std::any> arguments, const command::ResponseCallback& callback);
    void SetValues(const std::vector<std::uint32_t>& values) override;
    void SetValue(int value) override;
    void SetText(const std::string& text) override;
};

class RpiDataStorage02 : public Described<CommandEx> {
    ZELKOR_PROPERTY_MEMBERS(RpiDataStorage02);
    RpiDataStorage02(std::vector<std::any> arguments, const command::ResponseCallback& callback);
    void SetValues(const std::vector<std::uint32_t>& values) override;
    void SetValue(int value) override;
    void SetText(const std::string& text) override;
};

namespace codec {
// A 50-byte storage block as upper-case hexadecimal pairs, each followed by a blank.
void DecodeStorageBlock(Response& response, const ReplyContext& context);
// The bytes of a storage block set: exactly 50 values, the low byte of each.
void AppendStorageBlock(std::vector<std::uint8_t>& payload, const std::vector<std::uint32_t>& values);
[[noreturn]] void RefuseStorageSingleValue();
}  // namespace codec

}  // namespace zelkor::device::configuration
