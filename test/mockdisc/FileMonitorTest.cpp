// The mock-directory monitor over temporary directories: device files appearing and vanishing,
// the device-file name test, the directory operations, generic cameras and malformed documents.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "Recorder.h"
#include "support/TempDir.h"
#include "Utilities/Time.h"
#include "network/DocumentAside.h"
#include "network/FileConnection.h"
#include "network/FileConnectionMonitor.h"
#include "support/Threads.h"
#include "support/Wait.h"
#include "support/UsbSimFixture.h"

namespace {
namespace file_monitor_test {

using namespace zelkor;
using namespace zelkor::network::physical;
using zelkor::test::EventRecorder;
using zelkor::test::TempDir;
using zelkor::test::Wide;
using zelkor::test::WriteInPlace;
namespace fs = std::filesystem;
namespace timing = zelkor::utilities::timing;
using namespace std::chrono_literals;

constexpr const char* kDevice = R"({"type":"kbr6","buildType":"release"})";

std::string Camera(const std::string& vid, const std::string& pid,
                   const std::string& name = "Cam") {
    return R"({"type":"generic-uvc","friendlyName":")" + name + R"(","state":{"vid":)" + vid +
           R"(,"pid":)" + pid + "}}";
}

std::vector<std::wstring> Names(const ConnectionList& connections) {
    std::vector<std::wstring> names;
    for (const ConnectionPtr& connection : connections) {
        names.push_back(connection->IdentityName());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class FileMonitorTest : public ::testing::Test {
  protected:
    // Polls every 5 ms and settles for 25 ms.
    timing::ScopedScale scale{0.05};
    TempDir dir;
    std::unique_ptr<FileConnectionMonitor> monitor;

    void Make(std::vector<DeviceIdPair> managed = {}) {
        monitor = std::make_unique<FileConnectionMonitor>(std::move(managed),
                                                          std::vector<std::wstring>{}, 10);
    }

    // Writes "sentinel.json" into the watched `where`, then "later.json" once the first is
    // reported; true once both are. The pass that reported the second began after everything
    // written before the call. `written` receives both paths.
    static bool AWholePassLater(TempDir& where, EventRecorder& events,
                                std::vector<fs::path>* written = nullptr) {
        const fs::path sentinel = where.Write("sentinel.json", kDevice);
        if (!events.WaitFor(Wide(sentinel), true)) {
            return false;
        }
        const fs::path later = where.Write("later.json", kDevice);
        if (written != nullptr) {
            *written = {sentinel, later};
        }
        return events.WaitFor(Wide(later), true);
    }
};

TEST(DeviceFileNameTest, OnlyAnExactJsonExtensionCounts) {
    const struct {
        const char* name;
        bool counts;
    } cases[] = {
        {"a.json", true}, {"dir/b.c.json", true}, {"a.JSON", false}, {"a.json.bak", false},
        {".json", false}, {"a.jsonx", false},     {"a.", false},     {"json", false},
        {"..json", true}, {"a/.json", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsDeviceFileName(fs::path(c.name)), c.counts) << c.name;
    }
}

TEST_F(FileMonitorTest, FilesAppearingAndVanishingArePublished) {
    Make();
    EventRecorder events(*monitor);
    bool added = true;
    monitor->AddDirectory(Wide(dir.Path()), added);
    EXPECT_FALSE(added);
    monitor->Start();

    const fs::path top = dir.Write("top.json", kDevice);
    const fs::path deep = dir.Write("sub/deeper/deep.json", kDevice);
    ASSERT_TRUE(events.WaitFor(Wide(top), true));
    ASSERT_TRUE(events.WaitFor(Wide(deep), true));

    fs::remove(top);
    ASSERT_TRUE(events.WaitFor(Wide(top), false));
    EXPECT_EQ(events.Count(Wide(deep), false), 0u);
    EXPECT_EQ(Names(monitor->KnownConnections()), std::vector<std::wstring>{Wide(deep)});
}

TEST_F(FileMonitorTest, NamesThatAreNoDeviceFilesAndUnwatchedDirectoriesNeverCount) {
    TempDir unwatched;
    Make();
    EventRecorder events(*monitor);
    bool added = false;
    monitor->AddDirectory(Wide(dir.Path()), added);
    monitor->Start();

    dir.Write("upper.JSON", kDevice);
    dir.Write("backup.json.bak", kDevice);
    dir.Write(".json", kDevice);
    dir.Write("sub/.json", kDevice);
    unwatched.Write("elsewhere.json", kDevice);
    // A directory with a device-file name is taken in, but cannot be read as a document.
    fs::create_directory(dir.Path() / "folder.json");
    ASSERT_TRUE(AWholePassLater(dir, events));

    EXPECT_EQ(events.Events().size(), 2u);
    EXPECT_EQ(monitor->KnownFiles().size(), 3u);
}

TEST_F(FileMonitorTest, AddDirectoryTakesInParsableFilesAndWatchesTheDirectory) {
    const fs::path good = dir.Write("a/good.json", kDevice);
    dir.Write("a/broken.json", "{not json");
    dir.Write("a/notes.txt", kDevice);
    Make();
    // Listening before the first add: its rescan may publish before the test goes on.
    EventRecorder events(*monitor);

    bool added = false;
    monitor->AddDirectory(Wide(dir.Path() / "a"), added);
    EXPECT_TRUE(added);
    EXPECT_EQ(monitor->KnownFiles(), std::vector<std::string>{good.string()});
    // The document read by the walk stays parsed for the rescan and the device's channels.
    EXPECT_EQ(zelkor::network::transport::DocumentStore::For(good)->Parses(), 1u);

    // Naming a device file watches its directory; the same directory twice is kept once, and a
    // second walk finds nothing new.
    monitor->AddDirectory(Wide(good), added);
    EXPECT_FALSE(added);
    EXPECT_EQ(monitor->WatchedDirectories(), std::vector<std::wstring>{Wide(dir.Path() / "a")});

    // A directory that does not exist yet is watched, and polled once it exists.
    monitor->AddDirectory(Wide(dir.Path() / "later"), added);
    EXPECT_FALSE(added);
    EXPECT_EQ(monitor->WatchedDirectories().size(), 2u);
    monitor->Start();
    ASSERT_TRUE(events.WaitFor(Wide(good), true));
    const fs::path late = dir.Write("later/late.json", kDevice);
    ASSERT_TRUE(events.WaitFor(Wide(late), true));
    // The invalid document was taken in by polling and gets no connection.
    EXPECT_EQ(Names(monitor->KnownConnections()),
              (std::vector<std::wstring>{Wide(good), Wide(late)}));
}

// The polling pass of a running monitor never takes in the files of a directory being added
// before the add itself: the caller is told they are new (and so waits for their devices).
TEST_F(FileMonitorTest, AddDirectoryOnARunningMonitorReportsItsFilesAsNew) {
    Make();
    monitor->Start();
    for (int i = 0; i < 40; ++i) {
        const std::string folder = "f" + std::to_string(i);
        for (int j = 0; j < 50; ++j) {
            dir.Write(folder + "/d" + std::to_string(j) + ".json", kDevice);
        }
        bool added = false;
        monitor->AddDirectory(Wide(dir.Path() / folder), added);
        ASSERT_TRUE(added) << folder;
    }
}

TEST_F(FileMonitorTest, GenericCameraConnectsOnlyWhileItsPairIsManaged) {
    const fs::path camera = dir.Write("cam.json", Camera(R"("1133")", "2085", "Desk cam"));
    const fs::path hex = dir.Write("hex.json", Camera(R"("0x10")", "7", "Hex cam"));
    Make({{1, 2}});
    EventRecorder events(*monitor);
    bool added = false;
    monitor->AddDirectory(Wide(dir.Path()), added);
    EXPECT_TRUE(added);
    monitor->Start();

    monitor->AddDeviceId({1133, 2085});
    ASSERT_TRUE(events.WaitFor(Wide(camera), true));
    monitor->AddDeviceId({0, 7});  // "0x10" reads as 0
    ASSERT_TRUE(events.WaitFor(Wide(hex), true));
    monitor->RemoveDeviceId({1133, 2085});
    ASSERT_TRUE(events.WaitFor(Wide(camera), false));

    // The camera list does not look at the managed pairs.
    auto cameras = monitor->ReadMockCameraFiles();
    std::sort(cameras.begin(), cameras.end(),
              [](const auto& a, const auto& b) { return a.vendorId > b.vendorId; });
    ASSERT_EQ(cameras.size(), 2u);
    EXPECT_EQ(cameras[0].vendorId, 1133);
    EXPECT_EQ(cameras[0].productId, 2085);
    EXPECT_EQ(cameras[0].friendlyName, L"Desk cam");
    EXPECT_EQ(cameras[1].vendorId, 0);
    EXPECT_EQ(cameras[1].productId, 7);
}

TEST_F(FileMonitorTest, MalformedDocumentsAreSkippedAndTheOthersStillReported) {
    const fs::path first = dir.Write("first.json", kDevice);
    const fs::path camera = dir.Write("cam.json", Camera("5", "6"));
    const char* const malformed[] = {
        R"({"type":5})",
        R"({"type":"generic-uvc","state":{"vid":"abc","pid":1}})",
        R"({"type":"generic-uvc","state":{"vid":"1","pid":"99999999999"}})",
        R"({"type":"generic-uvc","state":{"vid":5,"pid":6}})",  // no friendly name
        R"({"type":"kbr6", /* comment */ "x":1})",
        "",
    };
    for (std::size_t i = 0; i < std::size(malformed); ++i) {
        dir.Write("bad" + std::to_string(i) + ".json", malformed[i]);
    }
    const fs::path untyped = dir.Write("untyped.json", R"({"state":{}})");
    Make({{5, 6}, {1, 99999}});
    EventRecorder events(*monitor);
    bool added = false;
    monitor->AddDirectory(Wide(dir.Path()), added);
    monitor->Start();

    ASSERT_TRUE(events.WaitFor(Wide(first), true));
    ASSERT_TRUE(events.WaitFor(Wide(camera), true));
    ASSERT_TRUE(events.WaitFor(Wide(untyped), true));
    const fs::path second = dir.Write("second.json", kDevice);
    ASSERT_TRUE(events.WaitFor(Wide(second), true));
    fs::remove(first);
    ASSERT_TRUE(events.WaitFor(Wide(first), false));

    // The camera with valid ids but no friendly name still connects; it is only left out of the
    // camera list, like the other malformed camera documents.
    const fs::path nameless = dir.Path() / "bad3.json";
    EXPECT_EQ(
        Names(monitor->GetConnections()),
        (std::vector<std::wstring>{Wide(nameless), Wide(camera), Wide(second), Wide(untyped)}));
    const auto cameras = monitor->ReadMockCameraFiles();
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(cameras[0].vendorId, 5);
}

// A reported document that turns unusable stays reported while its file is there, whatever else
// changes in the folder (documents added and removed, which bring rescans): its device answers
// with the reason until the document is usable again, and leaves when the file goes.
TEST_F(FileMonitorTest, AReportedDocumentThatTurnsUnusableStaysUntilItsFileGoes) {
    const struct {
        const char* what;
        const char* text;
        bool renamed;  // written beside it and renamed over it, which changes the folder
    } cases[] = {
        {"garbage in place", "{{{{", false},
        {"emptied in place", "", false},
        {"a comment, renamed over it", R"({"type":"kbr6", /* c */ "x":1})", true},
        {"cut short, renamed over it", R"({"type":"kbr6","buildT)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir where;
        const fs::path device = where.Write("device.json", kDevice);
        Make();
        EventRecorder events(*monitor);
        bool added = false;
        monitor->AddDirectory(Wide(where.Path()), added);
        monitor->Start();
        ASSERT_TRUE(events.WaitFor(Wide(device), true));

        if (c.renamed) {
            fs::rename(where.Write("device.json.part", c.text), device);
        } else {
            std::ofstream(device, std::ios::trunc) << c.text;
        }
        // Other documents come and go: each brings a rescan.
        std::vector<fs::path> others;
        ASSERT_TRUE(AWholePassLater(where, events, &others));
        for (const fs::path& other : others) {
            fs::remove(other);
            ASSERT_TRUE(events.WaitFor(Wide(other), false));
        }
        EXPECT_EQ(events.Count(Wide(device), false), 0u);
        EXPECT_EQ(Names(monitor->GetConnections()), std::vector<std::wstring>{Wide(device)});

        // Usable again: the same connection, nothing announced.
        fs::rename(where.Write("device.json.part", kDevice), device);
        ASSERT_TRUE(AWholePassLater(where, events));
        EXPECT_EQ(events.Count(Wide(device), false), 0u);
        EXPECT_EQ(events.Count(Wide(device), true), 1u);

        // Unusable, then gone: it leaves once.
        std::ofstream(device, std::ios::trunc) << "{{{{";
        fs::remove(device);
        ASSERT_TRUE(events.WaitFor(Wide(device), false));
        ASSERT_TRUE(AWholePassLater(where, events));
        EXPECT_EQ(events.Count(Wide(device), false), 1u);
    }
}

// A document is its product and its id, read as its device reads them (the serial number at the
// top, a kbr6's or a dual bar's address in "state", in whatever form an address is written). One
// of another device put in the place of a listed one, renamed over it or written in place, is
// announced as another connection: the old one gone, the new one come. An edit of the same
// device (other values, the same id in another form, a member the device does not take its id
// from) is none; nor is a seed that gets its id (its device drew it, or another program did).
TEST_F(FileMonitorTest, ADocumentOfAnotherDevicePutInThePlaceOfOneIsAnnouncedAsAnotherConnection) {
    const struct {
        const char* what;
        const char* before;
        const char* after;
        bool another;
        bool back;  // putting `before` back is another device again
    } cases[] = {
        {"another product", R"({"type":"kbr5","serialNumber":"S1"})", R"({"type":"rk47","serialNumber":"S1"})", true, true},
        {"the same product, other values", R"({"type":"kbr5","serialNumber":"S1"})",
         R"({"type":"kbr5","serialNumber":"S1","state":{"x":"1"}})", false, false},
        {"a hub in the place of a bar", R"({"type":"kbr7"})", R"({"type":"QMX"})", true, true},
        {"another serial number", R"({"type":"kbr7","serialNumber":"S1","state":{"serialNumber":"S1"}})",
         R"({"type":"kbr7","serialNumber":"S2","state":{"serialNumber":"S2"}})", true, true},
        {"another serial number at the top, the device's in \"state\"",
         R"({"type":"kbr7","serialNumber":"S1","state":{"serialNumber":"S1"}})",
         R"({"type":"kbr7","serialNumber":"S2","state":{"serialNumber":"S1"}})", true, true},
        {"another serial number beside a stray box address of the device's",
         R"({"type":"kbr5","serialNumber":"S1"})", R"({"type":"kbr5","serialNumber":"S2","boxAddress":"S1"})", true,
         true},
        {"the same serial number with spaces", R"({"type":"kbr5","serialNumber":"S1"})",
         R"({"type":"kbr5","serialNumber":" S 1 "})", false, false},
        {"another serial number in \"state\" only", R"({"type":"kbr7","serialNumber":"S1","state":{"serialNumber":"S1"}})",
         R"({"type":"kbr7","serialNumber":"S1","state":{"serialNumber":"S2"}})", false, false},
        {"the same address without colons, in upper case",
         R"({"type":"kbr6","boxAddress":"00:11:22:33:51:a5","state":{"boxAddress":"00:11:22:33:51:a5"}})",
         R"({"type":"kbr6","boxAddress":"0011223351A5","state":{"boxAddress":"0011223351A5"}})", false, false},
        {"the same address with other separators",
         R"({"type":"dual-kbr","state":{"boxAddress":"00:11:22:33:51:A5"}})",
         R"({"type":"dual-kbr","state":{"boxAddress":"00.11.22.33.51.a5"}})", false, false},
        {"another address", R"({"type":"kbr6","state":{"boxAddress":"00:11:22:33:51:a5"}})",
         R"({"type":"kbr6","state":{"boxAddress":"00:11:22:33:51:b9"}})", true, true},
        {"another address at the top only, the device's in \"state\"",
         R"({"type":"kbr6","boxAddress":"00:11:22:33:51:a5","state":{"boxAddress":"00:11:22:33:51:a5"}})",
         R"({"type":"kbr6","boxAddress":"00:11:22:33:51:b9","state":{"boxAddress":"00:11:22:33:51:a5"}})", false, false},
        {"a seed that gets its id", R"({"type":"kbr5","buildType":"release"})",
         R"({"type":"kbr5","buildType":"release","serialNumber":"S1"})", false, true},
        {"a seed in the place of a device", R"({"type":"kbr5","serialNumber":"S1"})",
         R"({"type":"kbr5","buildType":"release"})", true, false},
    };
    for (const bool inPlace : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (inPlace ? ", written in place" : ", renamed over it"));
            TempDir where;
            const fs::path device = where.Write("device.json", c.before);
            Make();
            EventRecorder events(*monitor);
            bool added = false;
            monitor->AddDirectory(Wide(where.Path()), added);
            monitor->Start();
            ASSERT_TRUE(events.WaitFor(Wide(device), true));
            const auto first = monitor->KnownConnections();
            ASSERT_EQ(first.size(), 1u);
            // A whole pass later: a first sentinel is reported, then a second one written after it,
            // each under a name of its own; both are gone again at the end.
            int passes = 0;
            const auto aPassLater = [&] {
                std::vector<fs::path> sentinels;
                for (int i = 0; i < 2; ++i) {
                    sentinels.push_back(where.Write("sentinel-" + std::to_string(++passes) + ".json", kDevice));
                    if (!events.WaitFor(Wide(sentinels.back()), true)) {
                        return false;
                    }
                }
                for (const fs::path& sentinel : sentinels) {
                    fs::remove(sentinel);
                    if (!events.WaitFor(Wide(sentinel), false)) {
                        return false;
                    }
                }
                return true;
            };
            const auto put = [&](const char* text) {
                if (inPlace) {
                    WriteInPlace(device, text);
                } else {
                    fs::rename(where.Write("device.json.part", text), device);
                }
            };

            put(c.after);
            ASSERT_TRUE(aPassLater());
            EXPECT_EQ(events.Count(Wide(device), false), c.another ? 1u : 0u);
            EXPECT_EQ(events.Count(Wide(device), true), c.another ? 2u : 1u);
            bool same = false;
            for (const ConnectionPtr& connection : monitor->KnownConnections()) {
                same = same || connection == first.front();
            }
            EXPECT_EQ(same, !c.another);
            // Put back as it was: another device again, unless the place's device is the one it was.
            put(c.before);
            ASSERT_TRUE(aPassLater());
            const std::size_t changes = (c.another ? 1u : 0u) + (c.back ? 1u : 0u);
            EXPECT_EQ(events.Count(Wide(device), false), changes);
            EXPECT_EQ(events.Count(Wide(device), true), 1u + changes);
        }
    }
}

// A subfolder that appeared while the directory was watched goes with the directory: its
// files are not taken in again by later passes.
TEST_F(FileMonitorTest, RemovedDirectoryTakesItsLaterSubfoldersAlong) {
    TempDir other;
    Make();
    EventRecorder events(*monitor);
    bool added = false;
    monitor->AddDirectory(Wide(dir.Path()), added);
    monitor->AddDirectory(Wide(other.Path()), added);
    monitor->Start();
    const fs::path late = dir.Write("late/a.json", kDevice);
    ASSERT_TRUE(events.WaitFor(Wide(late), true));

    monitor->RemoveDirectory(Wide(dir.Path()));
    dir.Write("late/b.json", kDevice);
    std::vector<fs::path> written;
    ASSERT_TRUE(AWholePassLater(other, events, &written));
    auto known = monitor->KnownFiles();
    std::sort(known.begin(), known.end());
    std::vector<std::string> expected{written[0].string(), written[1].string()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(known, expected);
}

// A removal asked while an add of the same directory still waits for the monitor's thread is
// carried out after that add, as it was asked: the directory ends up not watched.
TEST_F(FileMonitorTest, ARemovalAskedAfterAPendingAddComesAfterIt) {
    TempDir first;
    first.Write("a.json", kDevice);
    dir.Write("b.json", kDevice);
    Make();
    monitor->Start();
    // The first add's answer holds the monitor's thread until the test lets it go, so that the
    // second add and the removal are both asked while the thread is busy.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto held = monitor->AddDirectoryAsync(Wide(first.Path()), [released](bool) { released.wait(); });
    auto added = monitor->AddDirectoryAsync(Wide(dir.Path()));
    auto removed = monitor->RemoveDirectoryAsync(Wide(dir.Path()));
    release.set_value();
    ASSERT_EQ(added.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(removed.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(held.get());
    EXPECT_TRUE(added.get());
    EXPECT_TRUE(removed.get());
    EXPECT_EQ(monitor->WatchedDirectories(), std::vector<std::wstring>{Wide(first.Path())});
    auto known = monitor->KnownFiles();
    EXPECT_EQ(known, std::vector<std::string>{(first.Path() / "a.json").string()});
    // Removing what is not watched answers false.
    EXPECT_FALSE(monitor->RemoveDirectoryAsync(Wide(dir.Path())).get());
}

TEST_F(FileMonitorTest, RemoveDirectoryForgetsItsFilesAtTheNextRescan) {
    TempDir other;
    const fs::path kept = other.Write("kept.json", kDevice);
    const fs::path gone = dir.Write("sub/gone.json", kDevice);
    Make();
    EventRecorder events(*monitor);
    bool added = false;
    monitor->AddDirectory(Wide(dir.Path()), added);
    monitor->AddDirectory(Wide(other.Path()), added);
    monitor->Start();
    ASSERT_TRUE(events.WaitFor(Wide(gone), true));
    ASSERT_TRUE(events.WaitFor(Wide(kept), true));

    monitor->RemoveDirectory(Wide(dir.Path() / "unknown"));
    EXPECT_EQ(monitor->WatchedDirectories().size(), 2u);
    monitor->RemoveDirectory(Wide(dir.Path()));
    EXPECT_EQ(monitor->WatchedDirectories(), std::vector<std::wstring>{Wide(other.Path())});
    EXPECT_EQ(monitor->KnownFiles(), std::vector<std::string>{kept.string()});

    // Nothing is published until some change asks for a rescan.
    const fs::path next = other.Write("next.json", kDevice);
    ASSERT_TRUE(events.WaitFor(Wide(next), true));
    ASSERT_TRUE(events.WaitFor(Wide(gone), false));
    EXPECT_EQ(events.Count(Wide(kept), false), 0u);
}

// A folder is one folder whatever path it is given by: added under one form (relative to the
// working directory, with a trailing separator, through "." or ".."), it is removed by any other,
// and added again under another it is not watched twice. (A link to it is another path, and stays
// one: see the sources of one device.)
TEST_F(FileMonitorTest, AFolderIsKnownByItsResolvedPath) {
    const fs::path file = dir.Write("sub/a.json", kDevice);
    const fs::path folder = dir.Path() / "sub";
    const fs::path relative = fs::relative(folder, fs::current_path());
    ASSERT_FALSE(relative.is_absolute());
    const std::vector<std::pair<fs::path, fs::path>> forms{
        {relative, folder},
        {folder, relative},
        {relative.string() + "/", folder.string() + "//"},
        {folder / ".." / "sub", relative / "." / ""},
        {folder / "sub.json", folder / "." / "b.json"},  // a file names the folder that holds it
    };
    Make();
    for (const auto& [added, removed] : forms) {
        SCOPED_TRACE(added.string() + " then " + removed.string());
        bool taken = false;
        monitor->AddDirectory(Wide(added), taken);
        monitor->AddDirectory(Wide(removed), taken);
        EXPECT_EQ(monitor->WatchedDirectories(), std::vector<std::wstring>{Wide(folder)});
        EXPECT_EQ(monitor->KnownFiles(), std::vector<std::string>{file.string()});
        EXPECT_TRUE(monitor->RemoveDirectory(Wide(removed)));
        EXPECT_TRUE(monitor->WatchedDirectories().empty());
        EXPECT_TRUE(monitor->KnownFiles().empty());
    }
}

TEST_F(FileMonitorTest, InitialDirectoriesAreWatchedAndTheirDeviceFilesKnown) {
    const fs::path file = dir.Write("sub/a.json", "not even json");
    dir.Write("notes.txt", kDevice);
    FileConnectionMonitor initial({}, {Wide(dir.Path())}, 10);
    EXPECT_EQ(initial.KnownFiles(), std::vector<std::string>{file.string()});
    EXPECT_EQ(initial.WatchedDirectories(), std::vector<std::wstring>{Wide(dir.Path())});
    EXPECT_EQ(initial.Kind(), kConnectionFile);
    EXPECT_EQ(initial.PollConstant(), 10);

    EXPECT_THROW(FileConnectionMonitor({}, {Wide(dir.Path() / "missing")}, 10),
                 fs::filesystem_error);
}

TEST_F(FileMonitorTest, DestroyingARunningMonitorWithRescansPendingIsClean) {
    for (int i = 0; i < 20; ++i) {
        dir.Write("d" + std::to_string(i) + ".json", kDevice);
    }
    // Clean: the destructor returns with every thread of the monitor gone, and no event comes
    // after it, however long one waits.
    struct Late {
        std::mutex mutex;
        std::condition_variable changed;
        bool destroyed = false;
        int eventsAfter = 0;
    };
    const std::size_t threadsBefore = zelkor::test::ThreadCount();
    for (int round = 0; round < 5; ++round) {
        auto late = std::make_shared<Late>();
        Make();
        monitor->Subscribe([late](void*, const auto&) {
            std::lock_guard<std::mutex> lock(late->mutex);
            if (late->destroyed) {
                ++late->eventsAfter;
                late->changed.notify_all();
            }
        });
        bool added = false;
        monitor->AddDirectory(Wide(dir.Path()), added);
        monitor->Start();
        monitor->Refresh();
        monitor.reset();
        {
            std::lock_guard<std::mutex> lock(late->mutex);
            late->destroyed = true;
        }
        EXPECT_TRUE(zelkor::test::WaitForThreadCount(threadsBefore, 2000ms)) << round;
        // Well past a poll and a settle delay (5 ms and 25 ms at this scale).
        std::unique_lock<std::mutex> lock(late->mutex);
        EXPECT_FALSE(late->changed.wait_for(lock, 200ms, [&] { return late->eventsAfter > 0; }))
            << round;
    }
    EXPECT_LE(zelkor::test::ThreadCount(), threadsBefore);
    // Never started: destruction does not wait for a thread that never ran.
    Make();
    monitor.reset();
    EXPECT_LE(zelkor::test::ThreadCount(), threadsBefore);
}

// A document that disappears, comes back half-written and is then completed in place (its folder
// does not change then) is taken in at the next pass, as a new one would be.
TEST_F(FileMonitorTest, ADocumentCompletedInPlaceIsTakenIn) {
    const fs::path file = dir.Write("dev.json", kDevice);
    Make();
    EventRecorder events(*monitor);
    bool added = false;
    monitor->AddDirectory(Wide(dir.Path()), added);
    monitor->Start();
    ASSERT_TRUE(events.WaitFor(Wide(file), true));
    fs::remove(file);
    ASSERT_TRUE(events.WaitFor(Wide(file), false));

    dir.Write("dev.json", "{ not json");
    // Written after it: the rescan that reports the sentinel has seen the half document too.
    const fs::path sentinel = dir.Write("sentinel.json", kDevice);
    ASSERT_TRUE(events.WaitFor(Wide(sentinel), true));
    EXPECT_EQ(events.Count(Wide(file), true), 1u);

    std::ofstream(file, std::ios::in | std::ios::out | std::ios::trunc) << kDevice;
    EXPECT_TRUE(events.WaitFor(Wide(file), true, 2));
}

// The id of a process that has ended (a child that exited at once, reaped); -1 when none could
// be made.
pid_t EndedProcess() {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child ? child : -1;
}

// Stale temporary files of document writes ("." NAME ".tmp" PID "-" N) whose process has ended
// are removed when their folder is scanned; those of running processes and other names stay.
TEST_F(FileMonitorTest, StaleTemporaryFilesOfEndedProcessesAreRemoved) {
    const pid_t ended = EndedProcess();
    ASSERT_GT(ended, 0);
    const std::string gone = std::to_string(ended);
    const std::string own = std::to_string(::getpid());

    const fs::path device = dir.Write("dev.json", kDevice);
    const fs::path stale = dir.Write(".dev.json.tmp" + gone + "-4", R"({"type":)");
    const fs::path staleDeep = dir.Write("sub/.x.json.tmp" + gone + "-0", "");
    const fs::path ownStale = dir.Write(".dev.json.tmp" + own + "-987654", "");
    const fs::path running = dir.Write(".dev.json.tmp1-2", "");  // process 1 always runs
    const fs::path others[] = {dir.Write("dev.json.tmp" + gone + "-4", ""),
                               dir.Write(".dev.json.tmp" + gone, ""),
                               dir.Write(".dev.json.tmp" + gone + "-x", ""),
                               dir.Write(".notes.txt.tmp" + gone + "-1", "")};
    Make();
    bool added = false;
    monitor->AddDirectory(Wide(dir.Path()), added);
    EXPECT_TRUE(added);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(staleDeep));
    EXPECT_FALSE(fs::exists(ownStale));
    EXPECT_TRUE(fs::exists(running));
    EXPECT_TRUE(fs::exists(device));
    for (const fs::path& other : others) {
        EXPECT_TRUE(fs::exists(other)) << other;
    }

    // One left while the folder is watched goes at a later pass.
    monitor->Start();
    const fs::path later = dir.Write("sub/.y.json.tmp" + gone + "-7", "");
    const auto deadline = std::chrono::steady_clock::now() + zelkor::test::kEventBound;
    while (fs::exists(later) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(fs::exists(later));
    EXPECT_TRUE(fs::exists(running));
}

// A document set aside by a restart that no process holds any more (its process was killed in the
// wait) is put back: at once when its folder is added, so that the next start lists its device,
// and at a later pass when it is left while the folder is watched. Its place taken, it is kept
// beside it; one that a restart under way holds stays aside until that restart puts it back.
TEST_F(FileMonitorTest, ADocumentSetAsideByAnInterruptedRestartIsPutBack) {
    namespace transport = zelkor::network::transport;
    const auto text = [](const fs::path& path) {
        std::stringstream read;
        read << std::ifstream(path).rdbuf();
        return read.str();
    };
    // What a killed restart leaves: the document under its aside name, unheld.
    const fs::path interrupted = dir.Write("bar.json.power-cycle", kDevice);
    const fs::path deep = dir.Write("sub/pod.json.power-cycle", kDevice);
    const std::string newer = R"({"type":"kbr6","buildType":"release","note":"newer"})";
    const fs::path taken = dir.Write("taken.json", newer);
    dir.Write("taken.json.power-cycle", kDevice);
    const fs::path notes = dir.Write("notes.txt.power-cycle", kDevice);  // no document's name
    Make();
    EventRecorder events(*monitor);
    bool added = false;
    monitor->AddDirectory(Wide(dir.Path()), added);
    EXPECT_TRUE(added);
    const fs::path bar = dir.Path() / "bar.json";
    const fs::path pod = dir.Path() / "sub/pod.json";  // put back from `deep`
    std::vector<std::string> known = monitor->KnownFiles();
    std::sort(known.begin(), known.end());
    EXPECT_EQ(known, (std::vector<std::string>{bar.string(), pod.string(), taken.string()}));
    EXPECT_EQ(text(bar), kDevice);
    EXPECT_FALSE(fs::exists(interrupted));
    EXPECT_FALSE(fs::exists(deep));
    EXPECT_EQ(text(taken), newer);
    EXPECT_EQ(text(dir.Path() / "taken.json.kept"), kDevice);
    EXPECT_FALSE(fs::exists(dir.Path() / "taken.json.power-cycle"));
    EXPECT_TRUE(fs::exists(notes));

    monitor->Start();
    ASSERT_TRUE(events.WaitFor(Wide(bar), true));
    // A restart under way holds its document: the monitor leaves it aside for the whole wait, and
    // keeps it as the document of its place (its device is away for the restart, which tells
    // whether it is back): neither its departure nor its return is announced.
    {
        transport::SetAsideDocument aside;
        ASSERT_TRUE(aside.SetAside(bar));
        ASSERT_TRUE(AWholePassLater(dir, events));
        EXPECT_FALSE(fs::exists(bar));
        EXPECT_EQ(transport::RecoverSetAside(interrupted), transport::SetAsideRecovery::kHeld);
        EXPECT_EQ(aside.PutBack(), transport::SetAsideDocument::Return::kPutBack);
    }
    // A pass that meets it back (one that takes in a document written after) announces nothing
    // of it either.
    ASSERT_TRUE(events.WaitFor(Wide(dir.Write("after.json", kDevice)), true));
    EXPECT_EQ(events.Count(Wide(bar), false), 0u);
    EXPECT_EQ(events.Count(Wide(bar), true), 1u);
    EXPECT_EQ(text(bar), kDevice);
    // One left while the folder is watched goes back at a later pass, and is reported.
    const fs::path late = dir.Write("sub/late.json.power-cycle", kDevice);
    ASSERT_TRUE(events.WaitFor(Wide(dir.Path() / "sub/late.json"), true));
    EXPECT_FALSE(fs::exists(late));
}

// A document taken in unread (a directory watched from the start) that a restart of this process
// sets aside before any rescan read it is announced once it is back in its place: the rescans that
// met it aside said nothing of it, as of a device away for its restart, but it was never announced.
TEST_F(FileMonitorTest, ADocumentSetAsideBeforeItsFirstReadIsAnnouncedOnceItIsBack) {
    const fs::path bar = dir.Write("bar.json", kDevice);
    monitor = std::make_unique<FileConnectionMonitor>(std::vector<DeviceIdPair>{},
                                                      std::vector<std::wstring>{Wide(dir.Path())}, 10);
    EventRecorder events(*monitor);
    transport::SetAsideDocument aside;
    ASSERT_TRUE(aside.SetAside(bar));
    monitor->Start();
    ASSERT_TRUE(AWholePassLater(dir, events));
    EXPECT_EQ(events.Count(Wide(bar), true), 0u);
    ASSERT_EQ(aside.PutBack(), transport::SetAsideDocument::Return::kPutBack);
    EXPECT_TRUE(events.WaitFor(Wide(bar), true));
    EXPECT_EQ(events.Count(Wide(bar), false), 0u);
}

// The clean-up removes only what a killed write leaves, a regular file of a temporary file's name;
// whatever else bears such a name (a link, the link of a missing file, a folder, a pipe) stays,
// and so does what a link names. Both ways are tried: a writer that ended before the folder is
// listed, and one that ends while the folder is watched.
TEST_F(FileMonitorTest, TheCleanUpRemovesOnlyRegularTemporaryFiles) {
    // A process that runs until End (or the end of the test).
    struct Writer {
        pid_t pid = -1;
        int hold = -1;
        void End() {
            if (hold >= 0) {
                ::close(hold);
                hold = -1;
                int status = 0;
                ::waitpid(pid, &status, 0);
            }
        }
        ~Writer() { End(); }
    } writer;
    int hold[2];
    ASSERT_EQ(::pipe(hold), 0);
    writer.pid = ::fork();
    ASSERT_GE(writer.pid, 0);
    if (writer.pid == 0) {
        char byte;
        ::close(hold[1]);
        (void)!::read(hold[0], &byte, 1);  // until the test closes its end
        ::_exit(0);
    }
    ::close(hold[0]);
    writer.hold = hold[1];
    const pid_t later = writer.pid;
    const pid_t before = EndedProcess();
    ASSERT_GT(before, 0);

    const fs::path target = dir.Write("kept.txt", "what a link names");
    const struct {
        const char* kind;
        std::function<void(const fs::path&)> make;
        bool removed;
    } kinds[] = {
        {"a regular file", [](const fs::path& path) { std::ofstream(path) << "{"; }, true},
        {"a link to a file", [&](const fs::path& path) { fs::create_symlink(target, path); }, false},
        {"a link to nothing", [&](const fs::path& path) { fs::create_symlink(dir.Path() / "none", path); }, false},
        {"an empty folder", [](const fs::path& path) { fs::create_directory(path); }, false},
        {"a pipe", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, false},
    };
    std::vector<std::pair<fs::path, bool>> entries;
    for (const pid_t pid : {before, later}) {
        int n = 0;
        for (const auto& k : kinds) {
            const fs::path path = dir.Path() / (".dev.json.tmp" + std::to_string(pid) + "-" + std::to_string(n++));
            k.make(path);
            entries.emplace_back(path, k.removed);
        }
    }
    const auto present = [](const fs::path& path) { return fs::exists(fs::symlink_status(path)); };

    Make();
    EventRecorder events(*monitor);
    bool added = false;
    monitor->AddDirectory(Wide(dir.Path()), added);
    monitor->Start();
    // The writer that ended before: its regular file is gone at once.
    EXPECT_FALSE(present(entries[0].first));
    // The writer that ends now: its regular file goes at a later pass; a whole pass after that,
    // everything else is still there.
    writer.End();
    const fs::path laterFile = entries[std::size(kinds)].first;
    EXPECT_TRUE(zelkor::test::WaitUntil([&] { return !present(laterFile); }));
    ASSERT_TRUE(AWholePassLater(dir, events));
    for (const auto& [path, removed] : entries) {
        EXPECT_EQ(present(path), !removed) << path;
    }
    std::stringstream kept;
    kept << std::ifstream(target).rdbuf();
    EXPECT_EQ(kept.str(), "what a link names");
}

// A document larger than 16 MiB is left out, with a trace line that says why; nothing reads it.
TEST_F(FileMonitorTest, ADocumentLargerThan16MiBIsLeftOut) {
    zelkor::test::TraceCapture trace;
    const std::string padding(16u * 1024u * 1024u, 'x');
    const fs::path big = dir.Write("big.json", R"({"type":"kbr6","buildType":"release","pad":")" + padding + R"("})");
    const fs::path small = dir.Write("small.json", kDevice);
    Make();
    EventRecorder events(*monitor);
    bool added = false;
    monitor->AddDirectory(Wide(dir.Path()), added);
    EXPECT_TRUE(added);
    EXPECT_TRUE(trace.Contains("larger than 16 MiB"));
    monitor->Start();
    ASSERT_TRUE(events.WaitFor(Wide(small), true));
    EXPECT_EQ(Names(monitor->GetConnections()), std::vector<std::wstring>{Wide(small)});
    EXPECT_EQ(events.Count(Wide(big), true), 0u);
}

}  // namespace file_monitor_test
}  // namespace
