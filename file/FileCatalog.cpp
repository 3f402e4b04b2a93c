/*
 * Turns a category and a file name into the 16-bit id used in file requests, and holds the
 * constant name tables behind that lookup. FileId finds the category first, picks one of three
 * name tables by the category's id, and packs both ids into one word. The tables are
 * function-local statics handed out by const reference. Name ids follow from the position in the
 * lists, so inserting, removing or reordering a name renumbers those behind it. The block-transfer
 * table stands apart: FileId does not consult it.
 */
#include "file/FileCatalog.h"

#include <initializer_list>
#include <vector>

#include "command/Exceptions.h"

namespace zelkor::device::file {

namespace {

// Ids counted from 0 in the order given.
std::map<std::string, std::uint8_t> Numbered(std::initializer_list<const char*> names,
                                             std::uint8_t first = 0) {
    std::map<std::string, std::uint8_t> table;
    std::uint8_t id = first;
    for (const char* name : names) {
        // The counter moves on even when emplace refuses a repeated name, so a duplicate keeps its
        // first id and leaves a gap instead of shifting the names after it.
        table.emplace(name, id++);
    }
    return table;
}

// Only the keys are read, so one template serves both the 32-bit category map and the 8-bit name
// maps. The lines come out in the map's key order, not by id.
template <class Table>
std::string ListNames(const Table& table) {
    std::string list;
    for (const auto& entry : table) {
        list += "\t\t" + entry.first + "\n";
    }
    return list;
}

// Built while the module loads, so that every thread finds the tables complete.
[[maybe_unused]] const bool kTablesAtLoad = [] {
    // Calling a getter is what builds its table. A table added to the class needs a call here too
    // if it is to be ready at load.
    FileCatalog::FileCategories();
    FileCatalog::DataFileNames();
    FileCatalog::ImageFileNames();
    FileCatalog::WavFileNames();
    FileCatalog::PjpFileIds();
    return true;
}();

}  // namespace

const std::map<std::string, std::uint32_t>& FileCatalog::FileCategories() {
    // FileId tests for 0 and 1 and takes the sound names for everything else, so a new category
    // also needs its own branch there.
    static const std::map<std::string, std::uint32_t> table = {
        {"Data", 0}, {"Image", 1}, {"Wav", 2}};
    return table;
}

const std::map<std::string, std::uint8_t>& FileCatalog::DataFileNames() {
    // Counting starts at 1, which gives "IotCredentials" 1 and "MixerEngine" 10. The constants
    // kIotCredentialsFileId (0x0100) and kMixerEngineFileId (0x000A) rest on these two positions.
    static const auto table = Numbered({"IotCredentials", "EC1Impulse", "ErrorLog",
                                        "Configuration", "MicrophoneCapture", "BubbleMap",
                                        "FTImpulse", "EC2Impulse", "FwUpdate", "MixerEngine"},
                                       1);
    return table;
}

const std::map<std::string, std::uint8_t>& FileCatalog::ImageFileNames() {
    static const auto table = [] {
        // These eleven names take the ids 0 to 10.
        std::vector<std::string> names = {"ImgPowerOn",        "ImgCountDown",
                                          "ImgCalibration",    "ImgCalDone",
                                          "ImgConnectUsb",     "ImgUsbConnected",
                                          "ImgUsbConnectionFailed", "ImgConsoleUrl",
                                          "ImgFirmwareUpdate", "ImgActiveZoneControl",
                                          "ImgError"};
        // Nine screens, each in four styles.
        for (const char* screen : {"Ready", "LowPower", "IncomingCall", "HangUp", "InCall", "Mute",
                                   "UnMute", "VolumeUp", "VolumeDown"}) {
            // The style runs fastest, so an id here is 11 + 4 * screen + style, from 11 to 46.
            // "DotImgMute" is screen 5, style 2: 11 + 20 + 2 = 33.
            for (const char* style : {"Classic", "ClassicTime", "Dot", "DotTime"}) {
                names.push_back(std::string(style) + "Img" + screen);
            }
        }
        // The last three names follow the generated block with the ids 47 to 49.
        for (const char* name : {"ImgFont", "ImgOverTemperature", "ImgRecovery"}) {
            names.emplace_back(name);
        }
        std::map<std::string, std::uint8_t> numbered;
        for (std::size_t i = 0; i < names.size(); ++i) {
            numbered.emplace(names[i], static_cast<std::uint8_t>(i));
        }
        return numbered;
    }();
    return table;
}

const std::map<std::string, std::uint8_t>& FileCatalog::WavFileNames() {
    // Counted from 0, unlike the data files: "Mute" is 8 here.
    static const auto table =
        Numbered({"PowerOn", "CountDown", "CalDone", "Usb", "UsbConnected", "UsbConnectionFailed",
                  "IncomingCall", "HangUp", "Mute", "UnMute", "VolumeUp", "VolumeDown",
                  "VolumeMaximum", "VolumeMinimum"});
    return table;
}

const std::map<std::string, std::uint16_t>& FileCatalog::PjpFileIds() {
    static const auto table = [] {
        // The row is the area and the position within it the index, so the order of both fixes the
        // ids: "Sys_Qmxpkg" in row 1 at position 7 is 0x0107.
        const std::vector<std::vector<const char*>> areas = {
            {"Boot_Secboot", "Boot_App1", "Boot_App20", "Boot_Mfg", "Boot_Recovery",
             "Boot_SecbootSg"},
            {"Sys_Chip1app0Cpy", "Sys_Chip1app1Cpy", "Sys_Chip1mfgCpy", "Sys_B3app0Cpy",
             "Sys_B3app1Cpy", "Sys_Chip1app0Tf", "Sys_Chip1app1Tf", "Sys_Qmxpkg",
             "Sys_SecbootDat"},
            {"Data_Iot", "Data_Impulse", "Data_Error", "Data_Cfgdata", "Data_Ecrecord",
             "Data_Debuglog", "Data_Bpconfig"},
            {"Earcon_Pwron", "Earcon_Cntdn", "Earcon_Calibdone", "Earcon_Usbconct",
             "Earcon_Usbgood", "Earcon_Usbfail", "Earcon_Incall", "Earcon_Hangup", "Earcon_Mute",
             "Earcon_Unmute", "Earcon_Volup", "Earcon_Voldn", "Earcon_Volmax", "Earcon_Volmin"},
            {"Tmp_Secboot", "Tmp_General"},
            {"Zfwup_Fwpk", "Zfwup_App1pk", "Zfwup_App2pk"},
            {"Block_BlkA", "Block_BlkB", "Block_BlkC", "Block_BlkD"},
        };
        std::map<std::string, std::uint16_t> ids;
        for (std::size_t area = 0; area < areas.size(); ++area) {
            for (std::size_t index = 0; index < areas[area].size(); ++index) {
                ids.emplace(areas[area][index], static_cast<std::uint16_t>(area << 8 | index));
            }
        }
        // Three package names share one id.
        for (const char* name : {"Zfwup_Mfgpk", "Zfwup_Recoverypk", "Zfwup_Secbootpk"}) {
            // 0x0503 is the next index after the three entries of area 5. Because it is shared,
            // this id cannot be turned back into a single name.
            ids.emplace(name, 0x0503);
        }
        return ids;
    }();
    return table;
}

std::uint16_t FileCatalog::FileId(const std::string& category, const std::string& fileName) {
    const auto& categories = FileCategories();
    auto found = categories.find(category);
    if (found == categories.end()) {
        throw command::UnsupportedCommandException(
            "UnsupportedCommandException: invalid file category <" + category +
            ">\n\tValid category values are:\n" + ListNames(categories));
    }
    const std::uint32_t categoryId = found->second;
    const auto& names = categoryId == 0   ? DataFileNames()
                        : categoryId == 1 ? ImageFileNames()
                                          : WavFileNames();
    auto name = names.find(fileName);
    if (name == names.end()) {
        const std::string list = "\n\tValid file name values for \"" + category +
                                 "\" category are:\n" + ListNames(names);
        if (categoryId == 0) {
            throw command::UnsupportedCommandException(
                "UnsupportedCommandException: invalid file name<" + fileName +
                "> for this category." + list);
        }
        throw command::UnsupportedCommandException(
            "UnsupportedCommandException: invalid file name for this category." + list);
    }
    // The name id 10 goes out as 0x000A; the general rule below would make it 0x0A00. Only the
    // data table holds this name, so no other category reaches this branch.
    if (fileName == "MixerEngine") {
        return name->second;
    }
    // For example "Image" with "DotImgMute" gives 1 | 33 << 8 = 0x2101, and "Wav" with "Mute"
    // gives 2 | 8 << 8 = 0x0802.
    return static_cast<std::uint16_t>(categoryId | static_cast<std::uint32_t>(name->second) << 8);
}

}  // namespace zelkor::device::file
