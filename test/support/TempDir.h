#pragma once

// A temporary directory unique to the running test, removed with its content.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "Utilities/Text.h"

namespace zelkor::test {

// A fresh directory under the system's temporary directory, removed with its content.
class TempDir {
  public:
    TempDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() /
                ("zelkor-" + std::string(info ? info->name() : "test") + "-" +
                 std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }

    // Writes `text` to the relative path (creating directories) and answers the full path.
    std::filesystem::path Write(const std::string& relative, const std::string& text) const {
        const std::filesystem::path file = path_ / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text;
        return file;
    }

  private:
    std::filesystem::path path_;
};

inline std::wstring Wide(const std::filesystem::path& path) {
    return utilities::Utf8ToUtf16(path.string());
}

// Writes `text` into the existing file at `path` in place, as an editor that writes a file in
// place does, with one write and no shorter than what it replaces (JSON takes the blanks that pad
// it): a reader meets the old content or the new one, never an empty or cut file.
inline void WriteInPlace(const std::filesystem::path& path, std::string text) {
    const auto size = static_cast<std::size_t>(std::filesystem::file_size(path));
    text.resize(std::max(size, text.size()), ' ');
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size())) << path;
    ::close(fd);
}

}  // namespace zelkor::test
