#pragma once

// Device files named by a category and a file name, and the 16-bit file id that every
// file-transfer request carries. The tables are constant and shared by the whole process.

#include <cstdint>
#include <map>
#include <string>

namespace zelkor::device::file {

class FileCatalog {
  public:
    // Category names and ids: "Data" 0, "Image" 1, "Wav" 2.
    static const std::map<std::string, std::uint32_t>& FileCategories();
    // File names of each category with their name ids.
    static const std::map<std::string, std::uint8_t>& DataFileNames();
    static const std::map<std::string, std::uint8_t>& ImageFileNames();
    static const std::map<std::string, std::uint8_t>& WavFileNames();
    // The large-file ids of the block transfer: area in the high byte, index in the low byte.
    static const std::map<std::string, std::uint16_t>& PjpFileIds();

    // The category id in the low byte and the name id in the high byte; "MixerEngine" is its
    // name id alone. Throws UnsupportedCommandException, listing the valid names, for a category
    // or file name that the tables do not hold.
    static std::uint16_t FileId(const std::string& category, const std::string& fileName);
};

// File ids that the device file operations serve specially.
inline constexpr std::uint16_t kIotCredentialsFileId = 0x0100;
inline constexpr std::uint16_t kMixerEngineFileId = 0x000A;

}  // namespace zelkor::device::file
