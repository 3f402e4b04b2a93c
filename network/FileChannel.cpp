#include "network/FileChannel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "Utilities/Logging.h"
#include "Utilities/Text.h"

namespace zelkor::network::transport {

namespace {

namespace fs = std::filesystem;
namespace logging = utilities::logging;

fs::path NarrowPath(const std::wstring& path) {
    return fs::path(utilities::Utf16ToUtf8(path));
}

bool SyncFile(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool SyncDirectory(const fs::path& directory) {
    const int fd = ::open(directory.empty() ? "." : directory.c_str(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool synced = SyncFile(fd);
    ::close(fd);
    return synced;
}

// Writes every byte; false on the first error that is not an interruption.
bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

// Creates a new, empty temporary file beside `target` whose name cannot pass the device-file
// extension test (it ends in ".tmp<number>"). Answers the open descriptor, or -1.
int CreateTemporary(const fs::path& target, mode_t mode, fs::path& created) {
    static std::atomic<unsigned> counter{0};
    const fs::path directory = target.parent_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = "." + target.filename().string() + ".tmp" +
                                 std::to_string(::getpid()) + "-" +
                                 std::to_string(counter.fetch_add(1));
        const fs::path candidate = directory.empty() ? fs::path(name) : directory / name;
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            created = candidate;
            return fd;
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
    return -1;
}

}  // namespace

FileChannel::FileChannel(std::wstring path) : Channel(path, kChannelFile), path_(std::move(path)) {}

FileChannel::~FileChannel() = default;

std::stringstream FileChannel::ReadDocument() const {
    return ReadWholeFileAt(path_);
}

bool FileChannel::WriteDocument(std::istream& document) const {
    std::string text;
    try {
        text.assign(std::istreambuf_iterator<char>(document), std::istreambuf_iterator<char>());
    } catch (const std::exception& e) {
        logging::GlobalTraceAgent().Trace(logging::kTraceError, logging::kCategoryBase, nullptr,
                                          "Mock document not written, stream unreadable: %s",
                                          e.what());
        return false;
    }
    if (document.bad()) {
        return false;
    }
    return ReplaceFileContent(path_, text);
}

ChannelList CreateFileChannels(const std::wstring& path) {
    return ChannelList{std::make_shared<FileChannel>(path)};
}

std::stringstream ReadWholeFileAt(const std::wstring& path) {
    std::stringstream content;
    std::ifstream file(NarrowPath(path), std::ios::in);
    if (!file.is_open()) {
        return content;
    }
    // Copying an empty file marks the copy as failed; an empty text is what it gives all the same.
    std::ostringstream copy;
    copy << file.rdbuf();
    if (file.bad()) {
        return content;
    }
    content.str(copy.str());
    return content;
}

bool ReplaceFileContent(const std::wstring& path, const std::string& text) {
    fs::path target = NarrowPath(path);
    std::error_code ec;
    // Replacing a link would turn it into a plain file; write where it points instead.
    if (fs::is_symlink(fs::symlink_status(target, ec))) {
        const fs::path resolved = fs::canonical(target, ec);
        if (!ec) {
            target = resolved;
        }
    }
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        logging::GlobalTraceAgent().Trace(logging::kTraceError, logging::kCategoryBase, nullptr,
                                          "Mock document not written, not a file: %s",
                                          target.string());
        return false;
    }
    const mode_t mode = exists ? (existing.st_mode & 07777) : 0666;

    fs::path temporary;
    const int fd = CreateTemporary(target, mode, temporary);
    if (fd < 0) {
        logging::GlobalTraceAgent().Trace(logging::kTraceError, logging::kCategoryBase, nullptr,
                                          "Mock document not written, no temporary file: %s",
                                          target.string());
        return false;
    }
    // The new file keeps the old one's permissions (open applied the creation mask to them).
    // Its bytes reach the disk before the rename makes it the document, so that a power loss
    // leaves the old document or the new one, never an empty or partial one.
    bool ok = WriteAll(fd, text) && (!exists || ::fchmod(fd, mode) == 0) && SyncFile(fd);
    ok = (::close(fd) == 0) && ok;
    if (ok) {
        fs::rename(temporary, target, ec);
        ok = !ec;
    }
    if (!ok) {
        fs::remove(temporary, ec);
        logging::GlobalTraceAgent().Trace(logging::kTraceError, logging::kCategoryBase, nullptr,
                                          "Mock document not written: %s", target.string());
        return false;
    }
    // The rename itself lasts once the folder's entry is on the disk.
    if (!SyncDirectory(target.parent_path())) {
        logging::GlobalTraceAgent().Trace(logging::kTraceWarning, logging::kCategoryBase, nullptr,
                                          "Mock document folder not synced: %s", target.string());
    }
    return true;
}

}  // namespace zelkor::network::transport
