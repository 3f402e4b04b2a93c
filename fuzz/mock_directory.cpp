// The mock-directory monitor's readers over one arbitrary device document: the connection list
// (type, and the vendor and product ids of a generic camera) and the camera list (ids and
// friendly name). Malformed documents are skipped with a trace; nothing may crash or escape.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Utilities/Text.h"
#include "network/FileConnectionMonitor.h"

namespace {

namespace fs = std::filesystem;

// The document folder of this process, removed when the process ends.
struct DocumentFolder {
    DocumentFolder()
        : path(fs::temp_directory_path() /
               ("mock_directory_fuzz_" + std::to_string(::getpid()))) {
        fs::create_directories(path);
    }
    ~DocumentFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

const fs::path& Folder() {
    static const DocumentFolder folder;
    return folder.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using zelkor::network::physical::FileConnectionMonitor;
    {
        std::ofstream file(Folder() / "device.json", std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    // One managed generic camera, so that camera documents read their ids.
    FileConnectionMonitor monitor({{0x046D, 0x0825}},
                                  {zelkor::utilities::Utf8ToUtf16(Folder().string())}, 10);
    (void)monitor.GetConnections();
    (void)monitor.ReadMockCameraFiles();
    return 0;
}
