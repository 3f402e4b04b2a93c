// The components a device reports, and the connection events of bars that come and go.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "DeviceTestSupport.h"
#include "firmware/Firmware.h"
#include "mock/DefaultDocuments.h"

namespace zelkor::test {
namespace {

using Log = RecordingServices::Log;

std::string Kbr7Document(const std::string& primary, const std::string& secondary,
                         const std::string& serial = "KBR7SERIAL", const std::string& build = "release") {
    return R"({"type":"kbr7","buildType":")" + build + R"(","serialNumber":")" + serial +
           R"(","state":{"serialNumber":")" + serial + R"(","barAddressPrimary":")" + primary +
           R"(","barAddressSecondary":")" + secondary + R"("}})";
}

using Entries = std::vector<std::tuple<std::int32_t, std::int32_t, std::wstring>>;

Entries Listed(const Device& device) {
    Entries entries;
    for (const auto& entry : device.GetComponents()) {
        entries.emplace_back(entry.kind, entry.flag, entry.serial);
    }
    return entries;
}

class ComponentsTest : public ::testing::Test {
  public:
    std::shared_ptr<Device> Ready(const std::string& name, const std::string& document,
                                  int buildType = 0) {
        path_ = dir_.Write(name, document);
        auto device = std::make_shared<Device>(std::make_unique<RecentFirmware>(buildType));
        device->AddConnection(MockFile(dir_, name, document).Connect());
        device->Initialize(1);
        device->StopComponentRefresh();  // refreshed by hand below
        device->StopStatusPolling();     // its exchanges would race with the rewrites below
        device->ReadComponents();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.clear();
        }
        device->ConnectionEvents().Subscribe([this](void*, const auto& args) {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(std::to_wstring(args.payload.status) + L" " + args.payload.deviceId);
        });
        return device;
    }
    // Replaces the document in one step, so that a read never meets a half-written file.
    void Rewrite(const std::string& document) {
        const auto next = path_.string() + ".next";
        std::ofstream(next) << document;
        std::filesystem::rename(next, path_);
    }
    std::vector<std::wstring> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

    timing::ScopedScale fast_{0.01};
    TempDir dir_;
    std::filesystem::path path_;
    std::mutex mutex_;
    std::vector<std::wstring> events_;
};

// Bars are listed by their address as the device reads it back: lower-case hexadecimal.
TEST_F(ComponentsTest, EachKindListsItsParts) {
    struct Case {
        const char* name;
        std::string document;
        int buildType;
        Entries expected;
        const char* typeName;  // three parts with a serial make a kbr7 a kbr8
    };
    const Case cases[] = {
        {"kbr5.json",
         R"({"type":"kbr5","buildType":"release","serialNumber":"KBR5SERIAL","state":{"serialNumber":"KBR5SERIAL"}})",
         0, Entries{{0, 0, L"KBR5SERIAL"}}, "kbr5"},
        {"kbr7.json", Kbr7Document("AA7791C90FD3", "000000000000"), 0,
         Entries{{2, 0, L"KBR7SERIAL"}, {3, 1, L"aa7791c90fd3"}}, "kbr7"},
        {"kbr7-two.json", Kbr7Document("AA7791C90FD3", "BB7791C90FD4"), 0,
         Entries{{2, 0, L"KBR7SERIAL"}, {3, 1, L"aa7791c90fd3"}, {3, 1, L"bb7791c90fd4"}},
         "kbr8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = Ready(c.name, c.document, c.buildType);
        EXPECT_EQ(Listed(*device), c.expected);
        EXPECT_EQ(device->GetProductTypeName(), c.typeName);
        EXPECT_EQ(device->GetDeviceId(), std::get<2>(c.expected.front()));
    }
}

TEST_F(ComponentsTest, BarThatGoesAndComesBackIsAnnounced) {
    auto device = Ready("kbr7.json", Kbr7Document("AA7791C90FD3", "BB7791C90FD4"));
    ASSERT_EQ(Listed(*device).size(), 3u);

    Rewrite(Kbr7Document("AA7791C90FD3", "000000000000"));
    device->RefreshComponents(true, true);
    EXPECT_EQ(Events(), std::vector<std::wstring>{L"1 bb7791c90fd4"});

    Rewrite(Kbr7Document("AA7791C90FD3", "BB7791C90FD4"));
    device->RefreshComponents(true, true);
    EXPECT_EQ(Events(), (std::vector<std::wstring>{L"1 bb7791c90fd4", L"0 bb7791c90fd4"}));

    // Another bar in place of one: the count is the same, so nothing is announced.
    Rewrite(Kbr7Document("AA7791C90FD3", "CC7791C90FD5"));
    device->RefreshComponents(true, true);
    EXPECT_EQ(Events().size(), 2u);
    EXPECT_EQ(std::get<2>(Listed(*device).back()), L"cc7791c90fd5");
}

// A refresh whose reads fail learns nothing from them: no component is taken to have left, the
// device least of all, and the list and the id stay as they were. Once the device reads again,
// nothing has changed.
TEST_F(ComponentsTest, RefreshThatCannotReadKeepsTheList) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> spoil;
    };
    const Case cases[] = {
        {"document gone", [](const std::filesystem::path& path) { std::filesystem::remove(path); }},
        {"document unreadable", [](const std::filesystem::path& path) { std::ofstream(path) << "{"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string document = Kbr7Document("AA7791C90FD3", "BB7791C90FD4");
        auto device = Ready(std::string(c.name) + ".json", document);
        const Entries listed = Listed(*device);
        ASSERT_EQ(listed.size(), 3u);

        c.spoil(path_);
        device->RefreshComponents(true, true);
        device->RefreshComponents(true, true);
        EXPECT_EQ(Events(), std::vector<std::wstring>{});
        EXPECT_EQ(Listed(*device), listed);
        EXPECT_EQ(device->GetDeviceId(), L"KBR7SERIAL");
        EXPECT_EQ(device->GetProductTypeName(), "kbr8");

        Rewrite(document);
        device->RefreshComponents(true, true);
        EXPECT_EQ(Events(), std::vector<std::wstring>{});
        EXPECT_EQ(Listed(*device), listed);
    }
}

// The device's own entry is the device, not one of its components: when its serial changes (it
// is given a new one, on manufacturing firmware) it is neither announced gone under the old one
// nor come under the new one, and it stays the first entry, under the new one. (A document of
// another serial number put in its place is another device's, which it does not read: see the
// device manager's tests.)
TEST_F(ComponentsTest, TheDeviceItselfIsNeverAnnouncedAsAComponent) {
    constexpr int kManufacturing = 2;
    auto device = Ready("renamed.json", Kbr7Document("AA7791C90FD3", "BB7791C90FD4", "KBR7SERIAL", "manufacturing"),
                        kManufacturing);
    ASSERT_EQ(std::get<2>(Listed(*device).front()), L"KBR7SERIAL");
    std::promise<int> renamed;
    device->SetProperty("new_serial_number", "NEWSERIAL",
                        [&renamed](auto response) { renamed.set_value(response ? response->code : -1); });
    ASSERT_EQ(renamed.get_future().get(), 200);
    device->RefreshComponents(true, true);
    EXPECT_EQ(Events(), std::vector<std::wstring>{});
    EXPECT_EQ(device->GetDeviceId(), L"NEWSERIAL");
    EXPECT_EQ(std::get<2>(Listed(*device).front()), L"NEWSERIAL");
}

// A component announced gone is announced "connected" when it is listed again, however the list
// changed around it and whichever read finds it: a refresh, or the read of a device that comes back.
TEST_F(ComponentsTest, ComponentAnnouncedGoneIsAnnouncedWhenItComesBack) {
    auto device = Ready("kbr7.json", Kbr7Document("AA7791C90FD3", "BB7791C90FD4"));
    Rewrite(Kbr7Document("AA7791C90FD3", "000000000000"));
    device->RefreshComponents(true, true);
    EXPECT_EQ(Events(), std::vector<std::wstring>{L"1 bb7791c90fd4"});

    // One bar in place of the other: the one that was gone is back, the other one left.
    Rewrite(Kbr7Document("BB7791C90FD4", "000000000000"));
    device->RefreshComponents(true, true);
    EXPECT_EQ(Events(), (std::vector<std::wstring>{L"1 bb7791c90fd4", L"0 bb7791c90fd4",
                                                   L"1 aa7791c90fd3"}));

    // Read again as when the device is initialised after coming back.
    Rewrite(Kbr7Document("AA7791C90FD3", "BB7791C90FD4"));
    device->ReadComponents();
    EXPECT_EQ(Events(), (std::vector<std::wstring>{L"1 bb7791c90fd4", L"0 bb7791c90fd4",
                                                   L"1 aa7791c90fd3", L"0 aa7791c90fd3"}));
    EXPECT_EQ(Listed(*device).size(), 3u);
}

// A QMX hub in a watched folder follows its parts as one on the mock server does: a bar taken out
// of its document (the sub-document, the count and its status bit) is announced gone and leaves
// the list; a pod put in is announced and listed.
TEST_F(ComponentsTest, WatchedHubFollowsThePartsOfItsDocument) {
    nlohmann::json hub = nlohmann::json::object();
    ASSERT_TRUE(mock::MakeDefaultMockDevice("QMX_SystemHub-2-1", hub, "development", ""));
    const std::string barSerial = hub["QMXAudioBar1"]["serialNumber"].get<std::string>();
    const std::wstring bar(barSerial.begin(), barSerial.end());
    const std::string podSerial = "MK000POD1000001";
    const std::wstring pod(podSerial.begin(), podSerial.end());
    path_ = dir_.Write("hub.json", hub.dump());
    auto device = std::make_shared<Device>(std::make_unique<RecentFirmware>(1));
    device->AddConnection(MockFile(dir_, "hub.json", hub.dump()).Connect());
    device->Initialize(1);
    EXPECT_TRUE(device->IsStatusPollingStarted());
    device->ConnectionEvents().Subscribe([this](void*, const auto& args) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::to_wstring(args.payload.status) + L" " + args.payload.deviceId);
    });
    const auto listed = [&device](const std::wstring& serial) {
        const auto entries = Listed(*device);
        return std::any_of(entries.begin(), entries.end(),
                           [&serial](const auto& entry) { return std::get<2>(entry) == serial; });
    };
    ASSERT_EQ(Listed(*device).size(), 4u);
    ASSERT_TRUE(listed(bar));
    // The first block read is the one that changes are seen against.
    ASSERT_TRUE(WaitUntil([&] { return device->GetStatusBlock()[10] == 0x13; }));

    hub.erase("QMXAudioBar1");
    hub["QMX_AudioBar_count"] = 1;
    hub["state"]["deviceStatus"] = "0x01,0x20,0x20,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x11,0x00,0x00,0x20,0x00,0x00";
    Rewrite(hub.dump());
    ASSERT_TRUE(WaitUntil([&] { return !Events().empty(); }));
    EXPECT_EQ(Events(), std::vector<std::wstring>{L"1 " + bar});
    EXPECT_EQ(Listed(*device).size(), 3u);
    EXPECT_FALSE(listed(bar));

    hub["QMXMicPod1"] = {{"type", "QMX_MicPod"}, {"serialNumber", podSerial}, {"portNumber", 6}, {"deviceId", 6}};
    hub["QMX_MicPod_count"] = 2;
    hub["state"]["deviceStatus"] = "0x01,0x20,0x20,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x31,0x00,0x00,0x20,0x00,0x00";
    Rewrite(hub.dump());
    ASSERT_TRUE(WaitUntil([&] { return Events().size() == 2; }));
    EXPECT_EQ(Events().back(), L"0 " + pod);
    EXPECT_TRUE(listed(pod));
    EXPECT_EQ(Listed(*device).size(), 4u);
}

// Readers of the property and component lists on other threads while the device is initialised
// again and again: each read sees a whole list (run under the thread sanitizer too).
TEST_F(ComponentsTest, ListsCanBeReadDuringInitialisation) {
    auto device = Ready("kbr7.json", Kbr7Document("AA7791C90FD3", "BB7791C90FD4"));
    const auto fullList = device->GetPropertyList().size();
    ASSERT_GT(fullList, 0u);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const auto list = device->GetPropertyList();
                if (!list.empty() && list.size() != fullList) {
                    ++torn;
                }
                const auto components = device->GetComponents();
                if (!components.empty() && components.size() != 3u) {
                    ++torn;
                }
                device->HasCommand("speaker_volume");
            }
        });
    }
    for (int round = 0; round < 5; ++round) {
        device->Initialize(1);
        device->ReadComponents();
    }
    stop.store(true);
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace zelkor::test
