// Every product comes and goes alike: a document moved out of the watched folder (or in a folder
// moved away) takes its device out of the list at once, announced "device-removed" and
// "disconnected"; moved back, the device is listed again as the same object, announced
// "device-added" and "connected", and the list reader is not held up. Over every product type the
// generator makes, as full default documents and as generated seeds.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Utilities/Text.h"
#include "Utilities/Time.h"
#include "device/Device.h"
#include "device/DeviceManager.h"
#include "mock/DefaultDocuments.h"
#include "support/StdoutCapture.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace zelkor::test {
namespace {
namespace arrivals_test {

namespace fs = std::filesystem;
namespace timing = utilities::timing;
using namespace std::chrono_literals;

// A document of the test: its folder under the watched one (each its own, so that a folder
// move takes one device along), its file name and its text.
struct Document {
    std::string label;
    std::string folder;
    std::string name;
};

// What the manager and each device announced, in order.
class Announcements {
  public:
    void Text(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        texts_.push_back(text);
    }
    void Event(const Device* device, std::int32_t status) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_[device].push_back(status);
    }
    std::vector<std::string> Texts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }
    std::vector<std::int32_t> Events(const Device* device) const {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = events_.find(device);
        return found == events_.end() ? std::vector<std::int32_t>{} : found->second;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
    std::map<const Device*, std::vector<std::int32_t>> events_;
};

constexpr std::int32_t kConnected = 0;
constexpr std::int32_t kDisconnected = 1;

// What is left of the time until `due`; nothing once it has passed.
std::chrono::milliseconds Left(std::chrono::steady_clock::time_point due) {
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      due - std::chrono::steady_clock::now()));
}

TEST(ArrivalsTest, EveryProductComesAndGoesWithItsEventsAndNoWait) {
    // The removal waits and pauses at their real length: a wait that holds an event back shows.
    const timing::ScopedScale real{1.0};
    TempDir watched;
    TempDir outside;
    StdoutCapture quiet;
    Announcements announced;
    auto manager = std::make_unique<DeviceManager>(std::promise<void>(), false, true, false, false,
                                                   1, 0, false, 0);
    manager->TextEvents().Subscribe([&announced](void*, const auto& args) { announced.Text(args.payload); });
    ASSERT_TRUE(manager->AddMockDirectory(watched.Path().wstring()));

    // Full default documents of every product type, and the seeds the generator writes.
    std::vector<Document> documents;
    const char* full[] = {"kbr5", "kbr6", "dual-kbr", "kbr7", "kbr8", "rk47", "generic-uvc",
                          "QMX_SystemHub", "QMX_AudioBar", "QMX_MicPod"};
    for (const char* type : full) {
        nlohmann::json document = nlohmann::json::object();
        ASSERT_TRUE(mock::MakeDefaultMockDevice(type, document, "release", ""));
        const std::string folder = std::string("full-") + type;
        fs::create_directories(outside.Path() / folder);
        std::ofstream(outside.Path() / folder / "device.json") << document.dump(2);
        documents.push_back({std::string("full ") + type, folder, "device.json"});
    }
    const struct {
        const char* label;
        std::int32_t kind;
        const char* name;
        std::int32_t version[3];
    } seeds[] = {
        {"kbr5", 0, "kbr5.json", {1, 4, 67187}},       {"kbr6", 1, "room.json", {3, 1, 79}},
        {"dual-kbr", 1, "dual-room.json", {3, 1, 79}}, {"kbr7", 2, "kbr7-room.json", {1, 1, 206439}},
        {"kbr8", 2, "room.json", {1, 1, 206439}},      {"rk47", 3, "rk47.json", {9, 1, 78}},
        {"generic-uvc", 4, "desk-cam.json", {0, 0, 0}}, {"QMX hub", 5, "room-2-1-hub.json", {0, 4, 11952212}},
        {"QMX bar", 6, "SP-bar.json", {0, 4, 11952212}}, {"QMX pod", 7, "MP-pod.json", {0, 4, 11952212}},
    };
    for (const auto& seed : seeds) {
        const std::string folder = std::string("seed-") + std::to_string(&seed - seeds);
        const fs::path path = outside.Path() / folder / seed.name;
        fs::create_directories(path.parent_path());
        ASSERT_TRUE(manager->GenerateMockDeviceFile(seed.kind, seed.version[0], seed.version[1], seed.version[2], 0,
                                                    utilities::Utf8ToUtf16(path.string()), 0));
        documents.push_back({std::string("seed ") + seed.label, folder, seed.name});
    }
    // In: every folder moved into the watched one; the cameras, found unmanaged, are managed.
    for (const Document& document : documents) {
        fs::rename(outside.Path() / document.folder, watched.Path() / document.folder);
    }
    ASSERT_TRUE(WaitUntil([&] { return manager->GetGenericUvcProducts().size() == 2; }));
    manager->AddManagedProducts(manager->GetGenericUvcProducts());
    ASSERT_TRUE(WaitUntil([&] { return manager->GetDevices().size() == documents.size(); }, 30s)) << [&] {
        std::string listed = std::to_string(manager->GetDevices().size()) + " of " +
                             std::to_string(documents.size()) + " listed:";
        for (const auto& device : manager->GetDevices()) {
            listed += " " + utilities::Utf16ToUtf8(device->GetConnectionIds().at(0));
        }
        return listed + "\n" + quiet.Text();
    }();
    ASSERT_TRUE(WaitUntil([&] { return !announced.Texts().empty(); }));
    // The device of each document, found by its document's path.
    std::map<std::string, std::shared_ptr<Device>> devices;
    for (const auto& device : manager->GetDevices()) {
        const auto ids = device->GetConnectionIds();
        ASSERT_EQ(ids.size(), 1u);
        devices[fs::path(utilities::Utf16ToUtf8(ids[0])).parent_path().filename().string()] = device;
        device->ConnectionEvents().Subscribe([&announced, raw = device.get()](void*, const auto& args) {
            announced.Event(raw, args.payload.status);
        });
    }
    ASSERT_EQ(devices.size(), documents.size());

    // The list reader never waits long for a change: it answers within a fraction of the 2 s it
    // may wait for a change that brings a device.
    const auto listed = [&manager] {
        const auto start = timing::Clock::now();
        auto list = manager->GetDevices();
        EXPECT_LT(timing::Clock::now() - start, 500ms) << "GetDevices held its caller";
        return list;
    };
    // Each step moves every document the same way; each device must then show its events.
    const struct {
        const char* what;
        bool folders;  // the folders move, not the files
    } ways[] = {{"documents moved out and back", false}, {"folders moved away and back", true}};
    std::vector<std::int32_t> expected;
    for (const auto& way : ways) {
        SCOPED_TRACE(way.what);
        const std::size_t texts = announced.Texts().size();
        for (const Document& document : documents) {
            if (way.folders) {
                fs::rename(watched.Path() / document.folder, outside.Path() / document.folder);
            } else {
                fs::create_directories(outside.Path() / document.folder);
                fs::rename(watched.Path() / document.folder / document.name,
                           outside.Path() / document.folder / document.name);
            }
        }
        expected.push_back(kDisconnected);
        auto due = std::chrono::steady_clock::now() + 3s;
        for (const Document& document : documents) {
            SCOPED_TRACE(document.label);
            const Device* device = devices.at(document.folder).get();
            EXPECT_TRUE(WaitUntil([&] { return announced.Events(device) == expected; }, Left(due)))
                << announced.Events(device).size() << " events";
            EXPECT_FALSE(device->HasConnections());
        }
        EXPECT_TRUE(WaitUntil([&] { return listed().empty(); }, 3s));
        ASSERT_TRUE(WaitUntil([&] { return announced.Texts().size() > texts; }, 3s));
        EXPECT_EQ(announced.Texts().back(), "device-removed");

        for (const Document& document : documents) {
            if (way.folders) {
                fs::rename(outside.Path() / document.folder, watched.Path() / document.folder);
            } else {
                fs::rename(outside.Path() / document.folder / document.name,
                           watched.Path() / document.folder / document.name);
            }
        }
        expected.push_back(kConnected);
        due = std::chrono::steady_clock::now() + 3s;
        for (const Document& document : documents) {
            SCOPED_TRACE(document.label);
            const Device* device = devices.at(document.folder).get();
            EXPECT_TRUE(WaitUntil([&] { return announced.Events(device) == expected; }, Left(due)))
                << announced.Events(device).size() << " events";
        }
        ASSERT_TRUE(WaitUntil([&] { return listed().size() == documents.size(); }, 3s));
        // The same objects, each back.
        for (const auto& device : listed()) {
            EXPECT_EQ(devices.at(fs::path(utilities::Utf16ToUtf8(device->GetConnectionIds().at(0)))
                                     .parent_path()
                                     .filename()
                                     .string()),
                      device);
        }
        ASSERT_TRUE(WaitUntil([&] { return announced.Texts().back() == "device-added"; }, 3s));
    }
    manager.reset();
}

}  // namespace arrivals_test
}  // namespace
}  // namespace zelkor::test
