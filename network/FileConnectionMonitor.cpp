#include "network/FileConnectionMonitor.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Utilities/Logging.h"
#include "Utilities/Text.h"
#include "network/FileConnection.h"

namespace zelkor::network::physical {

namespace {

namespace fs = std::filesystem;
namespace logging = utilities::logging;
using Json = nlohmann::json;

constexpr const char* kGenericCameraType = "generic-uvc";

void TraceSkipped(const std::string& file, const char* why) {
    logging::GlobalTraceAgent().Trace(logging::kTraceWarning, logging::kCategoryBase, nullptr,
                                      "Mock device file skipped: %s: %s", file, why);
}

fs::path ToPath(const std::wstring& path) {
    return fs::path(utilities::Utf16ToUtf8(path));
}

// A file or directory argument names the directory that holds it when its name has an extension.
fs::path DirectoryArgument(const std::wstring& given) {
    const fs::path path = ToPath(given);
    if (path.has_filename() && path.filename().has_extension()) {
        return path.parent_path();
    }
    return path;
}

// The whole file parsed as strict JSON (no comments); empty when it cannot be opened or parsed.
std::optional<Json> ParseDocument(const std::string& file) {
    std::ifstream stream(fs::path(file), std::ios::in);
    if (!stream.is_open()) {
        TraceSkipped(file, "cannot be opened");
        return std::nullopt;
    }
    try {
        return Json::parse(stream, nullptr, true, false);
    } catch (const std::exception& e) {
        TraceSkipped(file, e.what());
        return std::nullopt;
    }
}

// "type" of an object document; empty when the document is no object or has no "type".
// Throws std::runtime_error when "type" is not a string.
std::string ReadType(const Json& document) {
    if (!document.is_object()) {
        return {};
    }
    const auto found = document.find("type");
    if (found == document.end()) {
        return {};
    }
    if (!found->is_string()) {
        throw std::runtime_error(std::string("type must be string, but is ") + found->type_name());
    }
    return found->get<std::string>();
}

// "state"/`key` as a vendor or product id: a decimal text (leading blanks and a sign allowed,
// reading stops at the first non-digit) or a JSON integer; 0 when missing or of another type.
// Throws std::invalid_argument / std::out_of_range for a text without digits or out of range.
std::int32_t ReadId(const Json& document, const char* key) {
    if (!document.is_object()) {
        return 0;
    }
    const auto state = document.find("state");
    if (state == document.end() || !state->is_object()) {
        return 0;
    }
    const auto value = state->find(key);
    if (value == state->end()) {
        return 0;
    }
    if (value->is_string()) {
        return std::stoi(value->get<std::string>());
    }
    if (value->is_number_integer()) {
        return value->get<std::int32_t>();
    }
    return 0;
}

std::wstring ReadFriendlyName(const Json& document) {
    const auto found = document.find("friendlyName");
    if (found == document.end() || !found->is_string()) {
        throw std::runtime_error(std::string("type must be string, but is ") +
                                 (found == document.end() ? "null" : found->type_name()));
    }
    return utilities::Utf8ToUtf16(found->get<std::string>());
}

// The file system reports the entry as gone: not found, a path component that is no directory,
// or a name it cannot take.
bool IsGone(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
           ec == std::errc::filename_too_long || ec == std::errc::invalid_argument;
}

}  // namespace

bool IsDeviceFileName(const fs::path& path) {
    return path.filename().extension() == ".json";
}

FileConnectionMonitor::FileConnectionMonitor(std::vector<DeviceIdPair> deviceIds,
                                             std::vector<std::wstring> directories,
                                             std::int32_t pollConstant)
    : deviceIds_(std::move(deviceIds)), pollConstant_(pollConstant) {
    SetKind(kConnectionFile);
    for (const std::wstring& directory : directories) {
        const fs::path path = ToPath(directory);
        if (std::find(watched_.begin(), watched_.end(), path) == watched_.end()) {
            watched_.push_back(path);
        }
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(path)) {
            if (IsDeviceFileName(entry.path())) {
                known_.insert(entry.path().string());
            }
        }
    }
}

FileConnectionMonitor::~FileConnectionMonitor() {
    stopping_ = true;
    // The polling thread first (it may ask for a rescan), then the rescans: neither may touch the
    // table once the members below are released.
    try {
        Stop();
    } catch (const std::exception& e) {
        logging::GlobalTraceAgent().Trace(logging::kTraceError, logging::kCategoryBase, nullptr,
                                          "Mock directory monitor stop failed: %s", e.what());
    }
    StopRescans();
}

void FileConnectionMonitor::AddDeviceId(const DeviceIdPair& pair) {
    deviceIds_.Add(pair);
    Refresh();
}

void FileConnectionMonitor::RemoveDeviceId(const DeviceIdPair& pair) {
    deviceIds_.RemoveFirst(pair);
    Refresh();
}

void FileConnectionMonitor::AddDeviceIds(const std::vector<DeviceIdPair>& pairs) {
    deviceIds_.AddAll(pairs);
    Refresh();
}

void FileConnectionMonitor::RemoveDeviceIds(const std::vector<DeviceIdPair>& pairs) {
    deviceIds_.RemoveFirstOfEach(pairs);
    Refresh();
}

void FileConnectionMonitor::Run() {
    SignalReady();
    while (!stopping_) {
        bool changed = false;
        try {
            changed = Poll();
        } catch (const std::exception& e) {
            logging::GlobalTraceAgent().Trace(logging::kTraceError, logging::kCategoryBase, nullptr,
                                              "Mock directory poll failed: %s", e.what());
        }
        if (changed) {
            Refresh();
        }
        if (WaitForStop(kPollInterval)) {
            return;
        }
    }
}

bool FileConnectionMonitor::Poll() {
    bool changed = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto it = known_.begin(); it != known_.end();) {
            std::error_code ec;
            const fs::file_status status = fs::symlink_status(fs::path(*it), ec);
            if ((ec && IsGone(ec)) || (!ec && status.type() == fs::file_type::not_found)) {
                it = known_.erase(it);
                changed = true;
                continue;
            }
            // Any other failure says nothing about the file: it stays known.
            ++it;
        }
    }
    std::lock_guard<std::mutex> guard(lock_);
    for (const fs::path& directory : watched_) {
        std::error_code ec;
        if (!fs::exists(directory, ec)) {
            continue;
        }
        // An error ends the work on this directory for this pass; the next pass tries again.
        fs::recursive_directory_iterator it(directory, ec);
        const fs::recursive_directory_iterator end;
        for (; !ec && it != end; it.increment(ec)) {
            if (!IsDeviceFileName(it->path())) {
                continue;
            }
            if (known_.insert(it->path().string()).second) {
                changed = true;
            }
        }
    }
    return changed;
}

ConnectionList FileConnectionMonitor::GetConnections() {
    ConnectionList result;
    std::lock_guard<std::mutex> guard(lock_);
    if (stopping_) {
        return result;
    }
    const std::vector<DeviceIdPair> managed = deviceIds_.Snapshot();
    for (const std::string& file : known_) {
        const std::optional<Json> document = ParseDocument(file);
        if (!document) {
            continue;
        }
        try {
            if (ReadType(*document) == kGenericCameraType) {
                const DeviceIdPair pair{ReadId(*document, "vid"), ReadId(*document, "pid")};
                if (std::find(managed.begin(), managed.end(), pair) == managed.end()) {
                    continue;
                }
            }
            result.push_back(std::make_shared<FileConnection>(utilities::Utf8ToUtf16(file)));
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            TraceSkipped(file, e.what());
        }
    }
    return result;
}

void FileConnectionMonitor::AddDirectory(std::wstring path, bool& added) {
    added = false;
    const fs::path directory = DirectoryArgument(path);
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (std::find(watched_.begin(), watched_.end(), directory) == watched_.end()) {
            watched_.push_back(directory);
        }
        std::error_code ec;
        fs::recursive_directory_iterator it(directory, ec);
        const fs::recursive_directory_iterator end;
        for (; !ec && it != end; it.increment(ec)) {
            const std::string file = it->path().string();
            if (!IsDeviceFileName(it->path()) || known_.count(file) != 0) {
                continue;
            }
            // Only documents that parse count now; the others are taken in by polling.
            if (ParseDocument(file)) {
                known_.insert(file);
                added = true;
            }
        }
    }
    Refresh();
}

void FileConnectionMonitor::RemoveDirectory(std::wstring path) {
    const fs::path directory = DirectoryArgument(path);
    std::lock_guard<std::mutex> guard(lock_);
    const auto watched = std::find(watched_.begin(), watched_.end(), directory);
    if (watched == watched_.end()) {
        return;
    }
    std::error_code ec;
    fs::recursive_directory_iterator it(directory, ec);
    const fs::recursive_directory_iterator end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path& entry = it->path();
        const auto known = std::find_if(known_.begin(), known_.end(), [&](const std::string& text) {
            return fs::path(text) == entry;
        });
        if (known != known_.end()) {
            known_.erase(known);
        }
    }
    watched_.erase(watched);
}

std::vector<transport::UvcCameraInfo> FileConnectionMonitor::ReadMockCameraFiles() {
    std::vector<transport::UvcCameraInfo> cameras;
    std::lock_guard<std::mutex> guard(lock_);
    for (const std::string& file : known_) {
        const std::optional<Json> document = ParseDocument(file);
        if (!document) {
            continue;
        }
        try {
            if (ReadType(*document) != kGenericCameraType) {
                continue;
            }
            transport::UvcCameraInfo camera;
            camera.vendorId = ReadId(*document, "vid");
            camera.productId = ReadId(*document, "pid");
            camera.friendlyName = ReadFriendlyName(*document);
            cameras.push_back(std::move(camera));
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            TraceSkipped(file, e.what());
        }
    }
    return cameras;
}

std::vector<std::wstring> FileConnectionMonitor::WatchedDirectories() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::wstring> result;
    for (const fs::path& directory : watched_) {
        result.push_back(utilities::Utf8ToUtf16(directory.string()));
    }
    return result;
}

std::vector<std::string> FileConnectionMonitor::KnownFiles() const {
    std::lock_guard<std::mutex> guard(lock_);
    return std::vector<std::string>(known_.begin(), known_.end());
}

}  // namespace zelkor::network::physical
