// The mock device file generator of the device manager: the seed texts per product kind, drawn
// product ids, the file-system rules and the messages on the standard output.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>

#include "Utilities/Text.h"
#include "device/DeviceManager.h"
#include "mock/MockFileGenerator.h"
#include "support/FileSizeLimit.h"
#include "support/StdoutCapture.h"
#include "support/TempDir.h"

// While armed, a link to `linkTarget` appears at `linkName` once: right after the first look at
// that name (a status query) or right before the first open of it, whichever comes first. It
// stands for another process that swaps a link in at the worst moment.
namespace {

std::atomic<bool> linkArmed{false};
std::string linkName;
std::string linkTarget;

void LinkOnce(const char* path) {
    if (linkArmed.load() && path != nullptr && linkName == path && linkArmed.exchange(false)) {
        const int error = errno;
        ::symlink(linkTarget.c_str(), linkName.c_str());
        errno = error;
    }
}

int OpenMode(int flags, va_list arguments) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, int) : 0;
}

}  // namespace

extern "C" int lstat(const char* path, struct stat* info) {
    const int result = static_cast<int>(::syscall(SYS_newfstatat, AT_FDCWD, path, info, AT_SYMLINK_NOFOLLOW));
    LinkOnce(path);
    return result;
}

extern "C" int stat(const char* path, struct stat* info) {
    const int result = static_cast<int>(::syscall(SYS_newfstatat, AT_FDCWD, path, info, 0));
    LinkOnce(path);
    return result;
}

extern "C" int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const int mode = OpenMode(flags, arguments);
    va_end(arguments);
    LinkOnce(path);
    return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

namespace zelkor::test {
namespace {
namespace mock_file_generator_test {

namespace fs = std::filesystem;


std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class MockFileGeneratorTest : public ::testing::Test {
  protected:
    std::unique_ptr<DeviceManager> manager =
        std::make_unique<DeviceManager>(std::promise<void>(), false, false, false, false, 1, 0, false, 0);
    TempDir dir;

    bool Generate(std::int32_t kind, const fs::path& path, std::int32_t productId = 7, std::int32_t buildType = 1,
                  std::int32_t major = 1, std::int32_t minor = 2, std::int32_t build = 3) {
        return manager->GenerateMockDeviceFile(kind, major, minor, build, buildType, utilities::Utf8ToUtf16(path.string()),
                                               productId);
    }
};

std::string Seed(const std::string& type, const std::string& build = "development", const std::string& version = "1.2.3") {
    std::string text = "{\n";
    if (!build.empty()) {
        text += "  \"buildType\": \"" + build + "\",\n";
    }
    text += "  \"state\": {\n    \"firmwareVersion\": \"" + version + "\"\n  }";
    if (!type.empty()) {
        text += ",\n  \"type\": \"" + type + "\"";
    }
    return text + "\n}";
}

std::string QmxSeed(const std::string& type, int hubs, int bars, int pods) {
    return "{\n  \"QMX_AudioBar_count\": " + std::to_string(bars) + ",\n  \"QMX_MicPod_count\": " + std::to_string(pods) +
           ",\n  \"QMX_SystemHub_count\": " + std::to_string(hubs) + ",\n  \"buildType\": \"development\",\n" +
           "  \"state\": {\n    \"firmwareVersion\": \"1.2.3\"\n  },\n  \"type\": \"" + type + "\"\n}";
}

TEST_F(MockFileGeneratorTest, SeedTextsPerKind) {
    struct Case {
        std::int32_t kind;
        const char* file;
        std::string text;
        std::string output;
    };
    const Case cases[] = {
        {0, "seed.json", Seed("kbr5"), ""},
        {1, "dual-room.json", Seed("dual-kbr"), ""},
        {1, "room.json", Seed("kbr6"), ""},
        {2, "my-kbr7.json", Seed("kbr7"), ""},
        {2, "room-kbr.json", Seed("kbr8"), ""},
        {3, "camera.json", Seed("rk47"), ""},
        {5, "room-2-1-hub.json", QmxSeed("QMX_SystemHub", 1, 2, 1), "room\n2\n1\n\"room-2-1-hub.json\": 2 AudioBars, 1 MicPods.\n"},
        {5, "room-2-1.json", QmxSeed("QMX_SystemHub", 1, 2, 0),
         "room\n2\nparsing component count failed\ninvalid vector subscript\n\"room-2-1.json\": 2 AudioBars, 0 MicPods.\n"},
        {5, "hub.json", QmxSeed("QMX_SystemHub", 1, 0, 0),
         "parsing component count failed\ninvalid vector subscript\n\"hub.json\": 0 AudioBars, 0 MicPods.\n"},
        {5, "room-x-1-hub.json", QmxSeed("QMX_SystemHub", 1, 0, 0),
         "room\nx\n1\nparsing component count failed\ninvalid stoi argument\n\"room-x-1-hub.json\": 0 AudioBars, 0 MicPods.\n"},
        {6, "barSP-3-3-x.json", QmxSeed("QMX_AudioBar", 0, 1, 0), "\"barSP-3-3-x.json\": 1 AudioBars, 0 MicPods.\n"},
        {7, "podMP-SP.json", QmxSeed("QMX_MicPod", 0, 1, 0), "\"podMP-SP.json\": 1 AudioBars, 0 MicPods.\n"},
        {7, "podMP.json", QmxSeed("QMX_MicPod", 0, 0, 1), "\"podMP.json\": 0 AudioBars, 1 MicPods.\n"},
        {9, "odd.json", Seed(""), "failed to create mock device: unrecognized product type\n"},
        {-1, "negative.json", Seed(""), "failed to create mock device: unrecognized product type\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path path = dir.Path() / c.file;
        StdoutCapture output;
        ASSERT_TRUE(Generate(c.kind, path));
        EXPECT_EQ(ReadText(path), c.text);
        EXPECT_EQ(output.Text(), c.output);
    }

    // Build types, firmware versions and the camera seed.
    {
        StdoutCapture output;
        ASSERT_TRUE(Generate(0, dir.Path() / "release.json", 7, 0));
        ASSERT_TRUE(Generate(0, dir.Path() / "manufacturing.json", 7, 2, -1, 0, -30));
        ASSERT_TRUE(Generate(0, dir.Path() / "unknown-build.json", 7, 3));
        EXPECT_EQ(output.Text(), "failed to create mock device: unrecognized firmware build type\n");
    }
    EXPECT_EQ(ReadText(dir.Path() / "release.json"), Seed("kbr5", "release"));
    EXPECT_EQ(ReadText(dir.Path() / "manufacturing.json"), Seed("kbr5", "manufacturing", "-1.0.-30"));
    EXPECT_EQ(ReadText(dir.Path() / "unknown-build.json"), Seed("kbr5", ""));

    ASSERT_TRUE(Generate(4, dir.Path() / "cam-1-x.json", 2085, 2, 9, 9, 9));
    EXPECT_EQ(ReadText(dir.Path() / "cam-1-x.json"),
              "{\n  \"buildType\": \"release\",\n  \"friendlyName\": \"cam\",\n  \"state\": {\n"
              "    \"firmwareVersion\": \"0.0.0\",\n    \"pid\": \"2085\",\n    \"vid\": \"24219\"\n  },\n"
              "  \"type\": \"generic-uvc\"\n}");
    ASSERT_TRUE(Generate(4, dir.Path() / "Caméra.json", 1));
    EXPECT_NE(ReadText(dir.Path() / "Caméra.json").find("\"friendlyName\": \"Caméra\""), std::string::npos);
}

TEST_F(MockFileGeneratorTest, ProductIdsAreDrawnFromThirtyThree) {
    // Every kind draws, even one whose seed records no product id.
    ASSERT_TRUE(Generate(0, dir.Path() / "first.json", 0));
    ASSERT_TRUE(Generate(4, dir.Path() / "cam-1.json", 0));
    EXPECT_NE(ReadText(dir.Path() / "cam-1.json").find("\"pid\": \"34\""), std::string::npos);
    ASSERT_TRUE(Generate(4, dir.Path() / "given.json", 500));  // a given id draws nothing
    ASSERT_TRUE(Generate(4, dir.Path() / "cam-2.json", 0));
    EXPECT_NE(ReadText(dir.Path() / "cam-2.json").find("\"pid\": \"35\""), std::string::npos);
    EXPECT_FALSE(Generate(4, dir.Path() / "refused.JSON", 0));  // drawn before the name is judged
    ASSERT_TRUE(Generate(4, dir.Path() / "cam-3.json", 0));
    EXPECT_NE(ReadText(dir.Path() / "cam-3.json").find("\"pid\": \"37\""), std::string::npos);

    // A fresh manager starts again.
    manager = std::make_unique<DeviceManager>(std::promise<void>(), false, false, false, false, 1, 0, false, 0);
    ASSERT_TRUE(Generate(4, dir.Path() / "again.json", 0));
    EXPECT_NE(ReadText(dir.Path() / "again.json").find("\"pid\": \"33\""), std::string::npos);
}

// Every seed that is not written is printed, one line naming the path and why: names that are no
// seed file, what is already at the name, and what the file system refuses.
TEST_F(MockFileGeneratorTest, EveryFailureIsPrintedWithItsReason) {
    const std::string notSeed = "the file name must end in \".json\", after a name";
    fs::create_directory(dir.Path() / "folder.json");
    dir.Write("existing.json", "mine");
    dir.Write("file.txt", "a file");
    fs::create_symlink(dir.Path() / "nowhere", dir.Path() / "link.json");
    const struct {
        fs::path path;
        std::string reason;
    } cases[] = {
        {dir.Path() / "upper.JSON", notSeed},
        {dir.Path() / "seed.json.txt", notSeed},
        {dir.Path() / ".json", notSeed},
        {dir.Path() / "seed", notSeed},
        {dir.Path() / "seed.", notSeed},
        {dir.Path() / "", notSeed},
        {dir.Path() / "folder.json", "something is already at that name"},
        {dir.Path() / "existing.json", "something is already at that name"},
        {dir.Path() / "link.json", "something is already at that name"},
        {dir.Path() / (std::string(300, 'n') + ".json"), "File name too long"},
        {dir.Path() / "file.txt" / "seed.json", "Not a directory"},
        {"/proc/zelkor-seed.json", "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        StdoutCapture output;
        EXPECT_FALSE(Generate(0, c.path));
        EXPECT_EQ(output.Text(), "failed to create mock device file \"" + c.path.string() + "\": " + c.reason + "\n");
    }
    EXPECT_TRUE(fs::is_directory(dir.Path() / "folder.json"));
    EXPECT_EQ(ReadText(dir.Path() / "existing.json"), "mine");
    EXPECT_TRUE(fs::is_symlink(dir.Path() / "link.json"));
    EXPECT_FALSE(fs::exists(dir.Path() / "file.txt" / "seed.json"));
}

TEST_F(MockFileGeneratorTest, FileSystemRules) {
    StdoutCapture output;
    // Names that are no seed file: nothing written.
    for (const char* name : {"upper.JSON", "seed.json.txt", ".json", "seed", "seed."}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(Generate(0, dir.Path() / name));
        EXPECT_FALSE(fs::exists(dir.Path() / name));
    }
    EXPECT_FALSE(Generate(0, dir.Path() / ""));
    fs::create_directory(dir.Path() / "folder.json");
    EXPECT_FALSE(Generate(0, dir.Path() / "folder.json"));
    EXPECT_TRUE(fs::is_directory(dir.Path() / "folder.json"));

    // An existing file is never overwritten.
    dir.Write("existing.json", "mine");
    EXPECT_FALSE(Generate(0, dir.Path() / "existing.json"));
    EXPECT_EQ(ReadText(dir.Path() / "existing.json"), "mine");

    // One missing folder level is made; two are reported.
    EXPECT_TRUE(Generate(0, dir.Path() / "made" / "seed.json"));
    EXPECT_EQ(ReadText(dir.Path() / "made" / "seed.json"), Seed("kbr5"));
    EXPECT_FALSE(Generate(0, dir.Path() / "missing" / "deeper" / "seed.json"));
    EXPECT_FALSE(fs::exists(dir.Path() / "missing"));
    EXPECT_NE(output.Text().find("failed to add mock device\n"), std::string::npos);
    EXPECT_NE(output.Text().find("No such file or directory"), std::string::npos);

    // A file that cannot be created is reported as not written.
    EXPECT_FALSE(Generate(0, "/proc/zelkor-seed.json"));
}

// A seed whose bytes the file system refuses (here a file-size limit below the seed's size) is
// not written, and leaves no file behind: neither a part of the seed nor an empty one.
TEST_F(MockFileGeneratorTest, ARefusedSeedLeavesNoFile) {
    const fs::path seed = dir.Path() / "refused.json";
    {
        const test::FileSizeLimit limit(16);
        ASSERT_TRUE(limit.Set());
        StdoutCapture output;
        EXPECT_FALSE(Generate(0, seed));
        EXPECT_EQ(output.Text(), "failed to create mock device file \"" + seed.string() + "\": File too large\n");
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(seed)));
    // The name is free again: the same seed is made once the file system takes it.
    EXPECT_TRUE(Generate(0, seed));
    EXPECT_EQ(ReadText(seed), Seed("kbr5"));
}

// A link that appears at the seed's name while the generator works (just after it looked at the
// name, or just before it opens it) is never followed: the name is refused and the file the link
// names stays as it was. A link or a file already there is refused alike.
TEST_F(MockFileGeneratorTest, ALinkAtTheNameIsNeverWrittenThrough) {
    const fs::path victim = dir.Write("victim.txt", "precious");
    for (const bool racing : {true, false}) {
        SCOPED_TRACE(racing ? "a link that appears meanwhile" : "a link that was there");
        const fs::path seed = dir.Path() / (racing ? "racing.json" : "there.json");
        if (racing) {
            linkName = seed.string();
            linkTarget = victim.string();
            linkArmed = true;
        } else {
            fs::create_symlink(victim, seed);
        }
        const bool written = Generate(0, seed);
        linkArmed = false;
        EXPECT_FALSE(written);
        EXPECT_TRUE(fs::is_symlink(seed));
        EXPECT_EQ(ReadText(victim), "precious");
    }
}

TEST(MockComponentCountsTest, NamesGiveCounts) {
    struct Case {
        const char* name;
        std::int32_t hubs, bars, pods;
        const char* output;
    };
    const Case cases[] = {
        {"room-2-1-hub.json", 1, 2, 1, "room\n2\n1\n"},
        {"a-4-2-b-c", 1, 4, 2, "a\n4\n2\nb\n"},
        {"x-SP-3-3", 0, 1, 0, ""},
        {"MP-SP", 0, 1, 0, ""},
        {"x-MP-2-2", 0, 0, 1, ""},
        {"sp-mp", 1, 0, 0, "sp\nparsing component count failed\ninvalid vector subscript\n"},
        {"a-99999999999-1-", 1, 0, 0, "a\n99999999999\n1\nparsing component count failed\nstoi argument out of range\n"},
        {"a-3-z-", 1, 3, 0, "a\n3\nz\nparsing component count failed\ninvalid stoi argument\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StdoutCapture output;
        std::int32_t hubs = -1, bars = -1, pods = -1;
        mock::MockComponentCounts(c.name, hubs, bars, pods);
        EXPECT_EQ(hubs, c.hubs);
        EXPECT_EQ(bars, c.bars);
        EXPECT_EQ(pods, c.pods);
        EXPECT_EQ(output.Text(), c.output);
    }
}

}  // namespace mock_file_generator_test
}  // namespace
}  // namespace zelkor::test
