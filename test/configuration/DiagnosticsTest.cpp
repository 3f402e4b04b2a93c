// Manufacturing tests and diagnostics: the factories that always send the upper bound, the
// room-system EEPROM test without payload, eMMC words, GPIO test, storage blocks, and the status
// properties admitted only from major 200 outside manufacturing builds.

#include "PropertySupport.h"

namespace zelkor::test::property {
namespace {

constexpr Version kDiagnosticsVersion{1, 4, 0};

TEST(Diagnostics, SetPayloads) {
    struct Case {
        std::string name;
        int kind;
        int build;
        std::vector<int> values;
        std::variant<Bytes, std::string> outcome;
    };
    const auto storageTakes = [](const std::string& what) {
        return std::string("ValueFormException: rpi_data_storage_1 takes 50 whole numbers from 0 to "
                           "255 (the bytes of the block), not ") + what + ".";
    };
    const auto gpioTakes = [](const std::string& what) {
        return "ValueFormException: rpi_gpio_test takes two whole numbers: a flag and the GPIO (0 to "
               "255), not " + what + ".";
    };
    const Case cases[] = {
        {"test_emmc", kbr78, mfg, {0}, Bytes{0x00, 0x01}},
        {"test_emmc", kbr78, mfg, {0x1234}, Bytes{0x00, 0x01}},
        {"test_emmc_chip1", kbr78, mfg, {7}, Bytes{0x00, 0x01}},
        {"test_aux_loopback", kbr78, mfg, {5}, Bytes{0x01}},
        {"test_ethernet_loopback", kbr78, mfg, {0}, Bytes{0x01}},
        {"test_eeprom", kbr78, mfg, {2}, Bytes{0x01}},
        {"test_eeprom", bar, mfg, {1}, Bytes{}},
        {"rpi_gpio_test", hub, mfg, {7, 3}, Bytes{0x01, 0x03}},
        // Each value travels as one byte: past 255 it is refused, not cut to its low byte.
        {"rpi_gpio_test", hub, mfg, {0x100, 3}, std::string("BoundedValueException: !(0<=256<=255)")},
        {"rpi_gpio_test", hub, mfg, {7}, gpioTakes("one value")},
        {"rpi_gpio_test", hub, mfg, {7, 3, 1}, gpioTakes("a list of 3 values")},
        {"rpi_data_storage_1", kbr78, rel, std::vector<int>(49, 1), storageTakes("a list of 49 values")},
        {"rpi_data_storage_1", kbr78, rel, std::vector<int>(51, 1), storageTakes("a list of 51 values")},
        {"rpi_data_storage_2", kbr78, dev, std::vector<int>(50, 0xAB), Bytes(50, 0xAB)},
        {"rpi_data_storage_2", kbr78, dev, std::vector<int>(50, 0x1AB), std::string("BoundedValueException: !(0<=427<=255)")},
        {"rpi_data_storage_2", kbr78, dev, std::vector<int>(50, -1), std::string("BoundedValueException: !(0<=-1<=255)")},
        {"emac_snake_test", hub, mfg, {1}, Bytes{0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SetPayload(c.name, c.kind, c.build, kDiagnosticsVersion, c.values), c.outcome);
    }
}

TEST(Diagnostics, CreationRules) {
    auto channel = std::make_shared<ScriptedFacade>(0);
    const auto refusal = [&](const std::string& name, int kind, int build, Version v,
                             std::vector<int> values = {}) {
        return Create(name, Record(kind, build, v), channel, std::move(values)).refusal;
    };
    EXPECT_EQ(refusal("test_eeprom", bar, mfg, kDiagnosticsVersion), kWriteOnly);
    EXPECT_EQ(refusal("test_eeprom", kbr78, mfg, kDiagnosticsVersion), "");
    EXPECT_EQ(refusal("test_aux_loopback", hub, mfg, kDiagnosticsVersion, {1}), kFirmwareText);
    EXPECT_EQ(refusal("test_emmc", kbr78, rel, kDiagnosticsVersion, {1}), kFirmwareText);
    EXPECT_EQ(refusal("rpi_detect_status", kbr78, rel, {1, 4, 0}), kFirmwareText);
    EXPECT_EQ(refusal("rpi_detect_status", kbr78, mfg, {1, 4, 0}), "");
    EXPECT_EQ(refusal("rpi_detect_status", kbr78, rel, {200, 0, 0}), "");
    EXPECT_EQ(refusal("rpi_running_status", kbr78, mfg, {0, 8, 0}, {1}), kFirmwareText);
    EXPECT_EQ(refusal("rpi_running_status", kbr78, mfg, {0, 9, 0}, {1}), "");
    EXPECT_EQ(refusal("rpi_gpio_test", hub, mfg, {0, 2, 9}, {1, 1}), kFirmwareText);
    auto detect = Create("rpi_detect_status", Record(kbr78, mfg, {1, 4, 0}), channel);
    ASSERT_TRUE(detect.command);
    EXPECT_EQ(detect.command->Destination(), 0x07);
    auto released = Create("rpi_detect_status", Record(kbr78, rel, {200, 0, 0}), channel);
    ASSERT_TRUE(released.command);
    EXPECT_EQ(released.command->Destination(), 0x08);
}

TEST(Diagnostics, ReplyTexts) {
    const auto text = [](const std::string& name, const Bytes& reply) {
        return Decode(name, kbr78, mfg, kDiagnosticsVersion, reply);
    };
    EXPECT_EQ(text("test_aux_loopback", {1})->valueText, "success");
    EXPECT_EQ(text("test_aux_loopback", {0})->valueText, "failure");
    EXPECT_EQ(text("test_ethernet_loopback", {5})->valueText, "undefined");
    EXPECT_EQ(text("test_aux_loopback", {})->value, -1);
    EXPECT_EQ(text("test_emmc", {0x01, 0x02})->value, 258);
    Bytes block(50);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 5);
    const auto blockText = Decode("rpi_data_storage_1", kbr78, rel, {1, 0, 0}, block)->valueText;
    EXPECT_EQ(blockText.size(), 150u);
    EXPECT_EQ(blockText.substr(0, 9), "00 05 0A ");
    EXPECT_EQ(blockText.back(), ' ');
    EXPECT_EQ(Decode("rpi_data_storage_2", kbr78, rel, {1, 0, 0}, Bytes(16, 1))->valueText,
              "Invalid answer: only 16bytes received out of 50.");
}

}  // namespace
}  // namespace zelkor::test::property
