/*
 * Pins the lookup that turns a category and a file name into a 16-bit id, along with two of the
 * catalog's tables. The first test feeds it accepted pairs and checks the ids; the second feeds it
 * pairs it must refuse and compares the whole exception text. Both walk a table of cases under
 * SCOPED_TRACE, so a failed comparison names its row and the rows after it still run.
 */
#include <gtest/gtest.h>

#include <string>

#include "command/Exceptions.h"
#include "file/FileCatalog.h"

namespace catalog_test {
namespace {

using zelkor::device::command::UnsupportedCommandException;
using zelkor::device::file::FileCatalog;

TEST(FileCatalogTest, FileIds) {
    struct Case {
        const char* category;
        const char* name;
        std::uint16_t id;
    };
    const Case cases[] = {
        {"Data", "MixerEngine", 0x000A},   {"Data", "IotCredentials", 0x0100},
        {"Data", "FwUpdate", 0x0900},      {"Wav", "PowerOn", 0x0002},
        {"Wav", "VolumeMinimum", 0x0D02},  {"Image", "ImgPowerOn", 0x0001},
        {"Image", "ClassicImgReady", 0x0B01}, {"Image", "DotTimeImgVolumeDown", 0x2E01},
        {"Image", "ImgRecovery", 0x3101},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.category) + "/" + c.name);
        EXPECT_EQ(FileCatalog::FileId(c.category, c.name), c.id);
    }
    // The sizes are pinned so that an added or dropped entry fails here even when the sampled ids
    // still match.
    EXPECT_EQ(FileCatalog::ImageFileNames().size(), 50u);
    EXPECT_EQ(FileCatalog::PjpFileIds().size(), 48u);
    // at() throws on a missing key, so a lost name fails the test instead of reading as 0.
    EXPECT_EQ(FileCatalog::PjpFileIds().at("Boot_Recovery"), 0x0004);
    EXPECT_EQ(FileCatalog::PjpFileIds().at("Sys_B3app0Cpy"), 0x0103);
    EXPECT_EQ(FileCatalog::PjpFileIds().at("Zfwup_Secbootpk"), 0x0503);
}

TEST(FileCatalogTest, RefusalsListTheValidNames) {
    const auto refusal = [](const std::string& category, const std::string& name) {
        try {
            FileCatalog::FileId(category, name);
        } catch (const UnsupportedCommandException& e) {
            return std::string(e.what());
        }
        // Reached only when the lookup accepts the pair. No expected text is empty, so a wrongly
        // accepted pair fails the comparison.
        return std::string();
    };
    struct Case {
        const char* category;
        const char* name;
        std::string text;
    };
    // Texts are compared byte for byte, tabs and final newline included. Categories are
    // case-sensitive, so "data" is refused, and the Wav text leaves out the refused name while the
    // Data text quotes it.
    const Case cases[] = {
        {"data", "IotCredentials",
         "UnsupportedCommandException: invalid file category <data>\n\tValid category values "
         "are:\n\t\tData\n\t\tImage\n\t\tWav\n"},
        {"", "IotCredentials",
         "UnsupportedCommandException: invalid file category <>\n\tValid category values "
         "are:\n\t\tData\n\t\tImage\n\t\tWav\n"},
        {"Wav", "ImgPowerOn",
         "UnsupportedCommandException: invalid file name for this category.\n\tValid file name "
         "values for \"Wav\" category are:\n\t\tCalDone\n\t\tCountDown\n\t\tHangUp\n\t\t"
         "IncomingCall\n\t\tMute\n\t\tPowerOn\n\t\tUnMute\n\t\tUsb\n\t\tUsbConnected\n\t\t"
         "UsbConnectionFailed\n\t\tVolumeDown\n\t\tVolumeMaximum\n\t\tVolumeMinimum\n\t\t"
         "VolumeUp\n"},
        {"Data", "PowerOn",
         "UnsupportedCommandException: invalid file name<PowerOn> for this category.\n\tValid "
         "file name values for \"Data\" category are:\n\t\tBubbleMap\n\t\tConfiguration\n\t\t"
         "EC1Impulse\n\t\tEC2Impulse\n\t\tErrorLog\n\t\tFTImpulse\n\t\tFwUpdate\n\t\t"
         "IotCredentials\n\t\tMicrophoneCapture\n\t\tMixerEngine\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.category) + "/" + c.name);
        EXPECT_EQ(refusal(c.category, c.name), c.text);
    }
}

}  // namespace
}  // namespace catalog_test
