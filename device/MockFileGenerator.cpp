// The mock device file generator of the device manager: writes a seed document that the mock-file
// monitor turns into a simulated device, the local-file mock channel filling in the rest.

#include "mock/MockFileGenerator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "Utilities/Text.h"
#include "Utilities/TextToInt.h"
#include "device/DeviceManager.h"
#include "network/FileChannel.h"
#include "protocol/ConnectionFacade.h"

namespace zelkor {

namespace pconn = protocol::connection;

namespace mock {

void MockComponentCounts(const std::string& name, std::int32_t& hubs, std::int32_t& bars, std::int32_t& pods) {
    hubs = 0;
    bars = 0;
    pods = 0;
    if (name.find("SP") != std::string::npos) {
        bars = 1;
        return;
    }
    if (name.find("MP") != std::string::npos) {
        pods = 1;
        return;
    }
    hubs = 1;
    std::vector<std::string> tokens;
    std::string rest = name;
    for (auto dash = rest.find('-'); dash != std::string::npos; dash = rest.find('-')) {
        tokens.push_back(rest.substr(0, dash));
        std::cout << tokens.back() << "\n";
        rest.erase(0, dash + 1);
    }
    try {
        const auto token = [&tokens](std::size_t index) -> const std::string& {
            if (index >= tokens.size()) {
                throw std::out_of_range("invalid vector subscript");
            }
            return tokens[index];
        };
        bars = utilities::TextToInt(token(1), 10);
        pods = utilities::TextToInt(token(2), 10);
    } catch (const std::exception& error) {
        std::cout << "parsing component count failed\n" << error.what() << "\n";
    }
}

}  // namespace mock

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char* ProductTypeText(std::int32_t kind, const std::string& stem) {
    switch (kind) {
        case pconn::kProductKbr5:
            return "kbr5";
        case pconn::kProductKbr6:
            return stem.find("dual") != std::string::npos ? "dual-kbr" : "kbr6";
        case pconn::kProductKbr7:
            return stem.find("kbr7") != std::string::npos ? "kbr7" : "kbr8";
        case pconn::kProductRk47:
            return "rk47";
        case pconn::kProductQmxSystemHub:
            return "QMX_SystemHub";
        case pconn::kProductQmxAudioBar:
            return "QMX_AudioBar";
        case pconn::kProductQmxMicPod:
            return "QMX_MicPod";
        default:
            return nullptr;
    }
}

// The generic camera seed: its name is the file stem up to the first "-".
json CameraSeed(const std::string& stem, std::int32_t productId) {
    json document = json::object();
    document["buildType"] = "release";
    document["friendlyName"] = stem.substr(0, stem.find('-'));
    document["state"] = {{"firmwareVersion", "0.0.0"}, {"pid", std::to_string(productId)}, {"vid", "24219"}};
    document["type"] = "generic-uvc";
    return document;
}

// A seed that is not written is said on the standard output, with why.
void ReportNotWritten(const fs::path& file, const std::string& reason) {
    std::cout << "failed to create mock device file \"" << file.string() << "\": " << reason << "\n";
}

// Why the seed file could not be made or written, from the error number of the call that failed.
std::string FileError(int error) {
    if (error == EEXIST || error == ELOOP) {
        // Made only where nothing is: a file, a folder or a link (which is never followed).
        return "something is already at that name";
    }
    return std::strerror(error);
}

// Removes the seed file `made` (its status, taken when it was created) at `file` after its writing
// failed, so that a refused seed leaves nothing: whatever has taken the name since is left alone.
void RemoveMade(const fs::path& file, const struct stat& made) {
    struct stat now {};
    if (made.st_nlink != 0 && ::lstat(file.c_str(), &now) == 0 && now.st_dev == made.st_dev &&
        now.st_ino == made.st_ino) {
        ::unlink(file.c_str());
    }
}

}  // namespace

bool DeviceManager::GenerateMockDeviceFile(std::int32_t productKind, std::int32_t major, std::int32_t minor,
                                           std::int32_t build, std::int32_t buildType, const std::wstring& path,
                                           std::int32_t productId) {
    try {
        if (productId == 0) {
            productId = ++lastDrawnProductId_;
        }
        const fs::path file(utilities::Utf16ToUtf8(path));
        const fs::path name = file.filename();
        if (name.empty() || name.extension() != ".json") {
            ReportNotWritten(file, "the file name must end in \".json\", after a name");
            return false;
        }
        // The folder of the file; a bare file name lies in the working directory.
        const fs::path parent = file.parent_path();
        if (!parent.empty() && !fs::exists(parent) && !fs::create_directory(parent)) {
            ReportNotWritten(file, "its folder could not be made");
            return false;
        }
        // Made in one step that refuses whatever is at the name already, a link included: no
        // file is ever written over, nor through a link, whatever appears there meanwhile.
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            ReportNotWritten(file, FileError(errno));
            return false;
        }
        struct stat made {};
        ::fstat(fd, &made);
        try {
            const std::string stem = name.stem().string();
            json document = json::object();
            if (productKind == pconn::kProductGenericUvc) {
                document = CameraSeed(stem, productId);
            } else {
                if (const char* type = ProductTypeText(productKind, stem)) {
                    document["type"] = type;
                    if (productKind >= pconn::kProductQmxSystemHub) {
                        const std::string narrow = name.string();
                        std::int32_t hubs = 0;
                        std::int32_t bars = 0;
                        std::int32_t pods = 0;
                        mock::MockComponentCounts(narrow, hubs, bars, pods);
                        std::cout << "\"" << narrow << "\": " << bars << " AudioBars, " << pods << " MicPods.\n";
                        document["QMX_SystemHub_count"] = hubs;
                        document["QMX_AudioBar_count"] = bars;
                        document["QMX_MicPod_count"] = pods;
                    }
                } else {
                    std::cout << "failed to create mock device: unrecognized product type\n";
                }
                static const char* const kBuildTypes[] = {"release", "development", "manufacturing"};
                if (buildType >= pconn::kBuildRelease && buildType <= pconn::kBuildManufacturing) {
                    document["buildType"] = kBuildTypes[buildType];
                } else {
                    std::cout << "failed to create mock device: unrecognized firmware build type\n";
                }
                document["state"]["firmwareVersion"] =
                    std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
            }
            const bool written = network::transport::WriteAll(fd, document.dump(2, ' ', false));
            const int writeError = errno;
            const bool closed = ::close(fd) == 0;
            if (!closed || !written) {
                ReportNotWritten(file, FileError(written ? errno : writeError));
                RemoveMade(file, made);
                return false;
            }
            return true;
        } catch (const std::exception& error) {
            ::close(fd);
            RemoveMade(file, made);
            ReportNotWritten(file, error.what());
            return false;
        } catch (...) {
            ::close(fd);
            RemoveMade(file, made);
            ReportNotWritten(file, "its text could not be made");
            return false;
        }
    } catch (const std::exception& error) {
        std::cout << "failed to add mock device\n" << error.what() << "\n";
        return false;
    }
}

}  // namespace zelkor
