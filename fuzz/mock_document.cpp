// The identity queries of a mock device file over arbitrary document bytes: they answer a kind
// and a build type (or raise for the default-audio query) and never crash. A change of the
// document written back (a copy of it, and its written form) never crashes either, nor writes
// more than a read takes.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "Utilities/Text.h"
#include "network/FileChannel.h"
#include "network/FileConnection.h"
#include "protocol/MockChannelFacades.h"
#include "protocol/MockConnectionFacades.h"

namespace {

// The document file of this process, removed when the process ends.
struct DocumentFile {
    DocumentFile()
        : path(std::filesystem::temp_directory_path() /
               ("mock_document_fuzz_" + std::to_string(::getpid()) + ".json")) {}
    ~DocumentFile() {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    std::filesystem::path path;
};

const std::filesystem::path& DocumentPath() {
    static const DocumentFile file;
    return file.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        std::ofstream file(DocumentPath(), std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const auto connection = std::make_shared<zelkor::network::physical::FileConnection>(
        zelkor::utilities::Utf8ToUtf16(DocumentPath().string()));
    zelkor::protocol::connection::File facade(connection);
    const auto kind = facade.GetProductType();
    const auto build = facade.GetBuildType();
    if (kind < 0 || kind > 8 || build < 0 || build > 3) {
        std::abort();
    }
    try {
        (void)facade.IsDefaultAudioDevice();
    } catch (const std::exception&) {
        // Malformed documents raise the reader's error.
    }
    const auto channel = std::dynamic_pointer_cast<zelkor::network::transport::FileChannel>(connection->Channels().at(0));
    zelkor::protocol::channel::File mock(channel);
    if (mock.Open()) {
        (void)mock.SetString({"state", "fuzzed"}, "value");
        (void)mock.Close(true);
        if (std::filesystem::file_size(DocumentPath()) > zelkor::network::transport::kMaxDocumentBytes) {
            std::abort();
        }
    }
    return 0;
}
