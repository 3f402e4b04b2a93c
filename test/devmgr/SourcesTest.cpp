// A device that more than one source reaches: two documents of one id in a watched folder, or a
// document that a mock-server session serves as well. A second source changes nothing anyone
// sees: the device reads and writes the first while it stays; losing it moves the device to one
// that remains; losing the last one takes it out of the list. A renamed document is a source that
// comes and one that goes at once: nothing anyone sees either. A source of another product with
// the device's id never joins it, and once that device is gone it makes a new device. Sources
// that discovery sees go together are announced together, once.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Utilities/MockSession.h"
#include "Utilities/Text.h"
#include "Utilities/Time.h"
#include "command/Response.h"
#include "device/ConnectionEvent.h"
#include "device/Device.h"
#include "device/DeviceManager.h"
#include "network/ConnectionMonitor.h"
#include "network/FileConnection.h"
#include "mockserver/MockServer.h"
#include "support/StdoutCapture.h"
#include "support/TempDir.h"
#include "support/Threads.h"
#include "support/Wait.h"

namespace zelkor::test {
namespace {
namespace sources_test {

namespace timing = utilities::timing;
namespace sl = utilities::socket_library;
using namespace std::chrono_literals;

constexpr const char* kSerial = "MK102K07A900001";
const Guid kServedId{0x5E000001, 0x0002, 0x0003, {4, 5, 6, 7, 8, 9, 10, 11}};

// A kbr7 document of the test's serial whose bass level tells the sources apart.
std::string Kbr7Document(int bass) {
    return std::string(R"({"type":"kbr7","buildType":"release","serialNumber":")") + kSerial +
           R"(","state":{"firmwareVersion":"1.1.206439","serialNumber":")" + kSerial +
           R"(","speakerBassLevel":")" + std::to_string(bass) + R"("}})";
}

// What the manager and the device published, in order.
class Published {
  public:
    void Text(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        texts_.push_back(text);
    }
    void Connection(std::int32_t status) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(status);
    }
    std::vector<std::string> Texts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }
    std::vector<std::int32_t> Events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
    std::vector<std::int32_t> events_;
};

// The bass level the device answers; nothing when the request fails.
std::optional<int> Bass(Device& device) {
    auto answered = std::make_shared<std::promise<std::shared_ptr<device::command::Response>>>();
    auto future = answered->get_future();
    device.GetProperty("speaker_bass_level", [answered](auto response) { answered->set_value(response); });
    if (future.wait_for(20s) != std::future_status::ready) {
        return std::nullopt;
    }
    const auto response = future.get();
    if (!response || response->code != 200) {
        return std::nullopt;
    }
    return response->value;
}

// One source of the device: a document in the watched folder or a device of the server's session.
struct Source {
    const char* name;
    bool served;
    int bass;
};

// A manager that watches `dir` (and has no other monitor) and tells `published` what it announces.
std::unique_ptr<DeviceManager> WatchingManager(const TempDir& dir, Published& published) {
    auto manager = std::make_unique<DeviceManager>(std::promise<void>(), false, true, false, false,
                                                   1, 0, false, 0);
    manager->TextEvents().Subscribe(
        [&published](void*, const auto& args) { published.Text(args.payload); });
    EXPECT_TRUE(manager->AddMockDirectory(dir.Path().wstring()));
    return manager;
}

// Writes a document into the folder whole: under another name first, then renamed.
void WriteWhole(const TempDir& dir, const std::string& name, const std::string& document) {
    dir.Write(name + ".part", document);
    std::filesystem::rename(dir.Path() / (name + ".part"), dir.Path() / name);
}

// A kbr5 document of the test's serial: another product under the kbr7's id.
std::string Kbr5Document() {
    return std::string(R"({"type":"kbr5","buildType":"release","serialNumber":")") + kSerial +
           R"(","state":{"firmwareVersion":"1.4.67187","serialNumber":")" + kSerial + R"("}})";
}

// A manager without monitors, whose connection events the test gives it itself, telling
// `published` what it announces.
std::unique_ptr<DeviceManager> ManualManager(Published& published) {
    auto manager = std::make_unique<DeviceManager>(std::promise<void>(), false, false, false, false,
                                                   1, 0, false, 0);
    manager->TextEvents().Subscribe(
        [&published](void*, const auto& args) { published.Text(args.payload); });
    return manager;
}

// A connection event as a rescan publishes it (`burst` shared by the events of one rescan).
network::physical::ConnectionState Event(network::physical::ConnectionPtr connection, bool connected,
                                         std::shared_ptr<network::physical::ConnectionBurst> burst) {
    network::physical::ConnectionState state;
    state.connection = std::move(connection);
    state.connected = connected;
    state.disconnected = !connected;
    state.burst = std::move(burst);
    return state;
}

// The device of a kbr7 document written into the watched folder, once listed, with its connection
// events going to `published`.
std::shared_ptr<Device> ListedKbr7(const TempDir& dir, DeviceManager& manager, Published& published) {
    WriteWhole(dir, "kbr7.json", Kbr7Document(50));
    EXPECT_TRUE(WaitUntil([&] { return manager.GetDevices().size() == 1; }));
    const std::shared_ptr<Device> device = manager.GetDevices().at(0);
    device->ConnectionEvents().Subscribe(
        [&published](void*, const auto& args) { published.Connection(args.payload.status); });
    return device;
}

// Whether the manager's folder monitor has a connection of the file announced (it has not
// announced it gone).
bool Announced(DeviceManager& manager, const std::filesystem::path& file) {
    const auto connections = manager.Monitors().front()->KnownConnections();
    return std::any_of(connections.begin(), connections.end(),
                       [&file](const auto& connection) { return connection->IdentityName() == file.wstring(); });
}

void OpenSession(DeviceManager& manager, const MockServer& server) {
    std::ostringstream out;
    ASSERT_TRUE(manager.ConnectMockServer(out, server.Host(), server.Port(), kSessionTokenText))
        << out.str();
}

class SourcesTest : public ::testing::Test {
  protected:
    // The session's reply time-outs and the server's rescans at their real length.
    timing::ScopedScale real_{1.0};
};

TEST_F(SourcesTest, ADeviceKeepsItsFirstSourceGoesOnThroughTheOthersAndLeavesWithTheLast) {
    struct Case {
        const char* name;
        Source first;
        Source second;
    };
    const std::vector<Case> cases{
        {"a copy of the document in the same folder",
         {"kbr7.json", false, 50},
         {"kbr7-copy.json", false, 77}},
        {"a document that the server serves too", {"kbr7.json", false, 50}, {"served", true, 16}},
        {"a served device whose document turns up in the folder",
         {"served", true, 16},
         {"kbr7.json", false, 50}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        MockServer server;
        StdoutCapture quiet;
        // Before the manager, whose threads publish to it until the manager is gone.
        Published published;
        auto manager = WatchingManager(dir, published);
        bool serving = false;
        auto add = [&](const Source& source) {
            if (!source.served) {
                WriteWhole(dir, source.name, Kbr7Document(source.bass));
            } else if (!serving) {
                server.AddDevice(
                    sl::MockDeviceRecord::Make(kServedId, 0, "kbr7", "release", 0x5E9B, 3),
                    Kbr7Document(source.bass));
                OpenSession(*manager, server);
                serving = true;
            } else {
                ASSERT_TRUE(server.RestoreDevice(kServedId));
            }
        };
        auto remove = [&](const Source& source) {
            if (source.served) {
                ASSERT_TRUE(server.WithdrawDevice(kServedId));
            } else {
                std::filesystem::remove(dir.Path() / source.name);
            }
        };
        // The bass level a source's own document holds.
        auto held = [&](const Source& source) {
            std::string text = source.served ? server.Document(kServedId) : [&] {
                std::ifstream in(dir.Path() / source.name);
                return std::string(std::istreambuf_iterator<char>(in), {});
            }();
            return nlohmann::json::parse(text)["state"]["speakerBassLevel"].get<std::string>();
        };

        add(c.first);
        ASSERT_TRUE(WaitUntil([&] { return manager->GetDevices().size() == 1; }));
        const std::shared_ptr<Device> device = manager->GetDevices()[0];
        device->ConnectionEvents().Subscribe(
            [&published](void*, const auto& args) { published.Connection(args.payload.status); });
        ASSERT_TRUE(WaitUntil([&] { return published.Texts().size() == 1; }));

        // The second source joins the device: nothing changes that anyone sees. The device reads
        // and writes the first one, also while the second goes and comes back.
        add(c.second);
        ASSERT_TRUE(WaitUntil([&] { return device->GetConnectionIds().size() == 2; }));
        ASSERT_EQ(manager->GetDevices(), (std::vector<std::shared_ptr<Device>>{device}));
        EXPECT_EQ(Bass(*device), c.first.bass);
        auto answered =
            std::make_shared<std::promise<std::shared_ptr<device::command::Response>>>();
        auto answer = answered->get_future();
        device->SetPropertyValue("speaker_bass_level", 60,
                                 [answered](auto response) { answered->set_value(response); });
        ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(answer.get()->code, 200);
        EXPECT_EQ(held(c.first), "60");
        EXPECT_EQ(held(c.second), std::to_string(c.second.bass));
        remove(c.second);
        ASSERT_TRUE(WaitUntil([&] { return device->GetConnectionIds().size() == 1; }));
        EXPECT_EQ(Bass(*device), 60);
        add(c.second);
        ASSERT_TRUE(WaitUntil([&] { return device->GetConnectionIds().size() == 2; }));
        EXPECT_EQ(manager->GetDevices(), (std::vector<std::shared_ptr<Device>>{device}));
        EXPECT_EQ(Bass(*device), 60);

        // The first source goes: the device answers from the other one.
        remove(c.first);
        ASSERT_TRUE(WaitUntil([&] { return device->GetConnectionIds().size() == 1; }));
        // The list, once the change is handled (the list call waits for it).
        EXPECT_EQ(manager->GetDevices(), (std::vector<std::shared_ptr<Device>>{device}));
        EXPECT_EQ(Bass(*device), c.second.bass);
        EXPECT_TRUE(device->HasConnections());
        EXPECT_EQ(published.Texts(), (std::vector<std::string>{"device-added"}));
        EXPECT_TRUE(published.Events().empty());

        // The last one goes: the device leaves, as one with a single source does.
        remove(c.second);
        ASSERT_TRUE(WaitUntil([&] {
            const auto texts = published.Texts();
            return !texts.empty() && texts.back() == "device-removed";
        }));
        EXPECT_EQ(published.Texts(), (std::vector<std::string>{"device-added", "device-removed"}));
        EXPECT_EQ(published.Events(),
                  (std::vector<std::int32_t>{device::connection::kDisconnected}));
        EXPECT_FALSE(device->HasConnections());
        EXPECT_TRUE(manager->GetDevices().empty());
        manager.reset();
    }
}

// A source of another product that carries the id of a listed device never joins it: the device
// stays what it is, and the source is left out with a line that says why.
TEST_F(SourcesTest, ASourceOfAnotherProductNeverJoinsTheListedDevice) {
    const std::string kbr5 = Kbr5Document();
    for (const bool served : {false, true}) {
        SCOPED_TRACE(served ? "served by the session" : "in the same folder");
        TempDir dir;
        MockServer server;
        StdoutCapture printed;
        Published published;
        auto manager = WatchingManager(dir, published);
        const std::shared_ptr<Device> device = ListedKbr7(dir, *manager, published);
        const std::size_t commands = device->GetPropertyList().size();

        if (served) {
            server.AddDevice(sl::MockDeviceRecord::Make(kServedId, 0, "kbr5", "release", 0x5E9B, 2),
                             kbr5);
            OpenSession(*manager, server);
        } else {
            WriteWhole(dir, "twin.json", kbr5);
        }
        ASSERT_TRUE(WaitUntil([&] {
            return printed.Text().find("is left out") != std::string::npos ||
                   device->GetConnectionIds().size() == 2;
        }));
        EXPECT_EQ(device->GetConnectionIds().size(), 1u);
        EXPECT_NE(printed.Text().find("it is a kbr5, and the listed device " +
                                      std::string(kSerial) + " is a kbr7"),
                  std::string::npos)
            << printed.Text();
        EXPECT_EQ(device->GetProductTypeName(), "kbr7");
        EXPECT_EQ(device->GetPropertyList().size(), commands);
        EXPECT_EQ(Bass(*device), 50);
        EXPECT_EQ(manager->GetDevices(), (std::vector<std::shared_ptr<Device>>{device}));
        EXPECT_EQ(published.Texts(), (std::vector<std::string>{"device-added"}));
        EXPECT_TRUE(published.Events().empty());
        manager.reset();
    }
}

// A document renamed in its folder is a source that comes and one that goes, seen by one rescan:
// the device goes on through the new name, with no announcement and no event, whichever of the
// two its connection work handles first.
TEST_F(SourcesTest, ARenamedDocumentIsTheSameDeviceWithNothingAnnounced) {
    TempDir dir;
    StdoutCapture quiet;
    Published published;
    auto manager = WatchingManager(dir, published);
    const std::shared_ptr<Device> device = ListedKbr7(dir, *manager, published);
    ASSERT_TRUE(WaitUntil([&] { return published.Texts().size() == 1; }));

    std::string name = "kbr7.json";
    for (int round = 0; round < 4; ++round) {
        const std::string next = "renamed-" + std::to_string(round) + ".json";
        std::filesystem::rename(dir.Path() / name, dir.Path() / next);
        name = next;
        const std::wstring now = (dir.Path() / name).wstring();
        ASSERT_TRUE(WaitUntil([&] { return device->GetConnectionIds() == std::vector<std::wstring>{now}; }));
        EXPECT_EQ(manager->GetDevices(), (std::vector<std::shared_ptr<Device>>{device}));
        EXPECT_EQ(Bass(*device), 50);
    }
    EXPECT_EQ(published.Texts(), (std::vector<std::string>{"device-added"}));
    EXPECT_TRUE(published.Events().empty());
    manager.reset();
}

// Documents that go at once (a folder of them moved out of the watched one) leave in one rescan:
// one announcement once all of them are out of the list, however their removals interleave with
// the rescan's further events (each round pauses the rescan after each event for a time its seed
// draws, so that the work of one removal may end before the next one is seen).
TEST_F(SourcesTest, DocumentsThatGoTogetherAreAnnouncedOnce) {
    for (std::uint32_t round = 0; round < 5; ++round) {
        SCOPED_TRACE("seed " + std::to_string(round));
        std::mt19937 random(round);
        TempDir dir;
        TempDir elsewhere;
        StdoutCapture quiet;
        Published published;
        auto manager = WatchingManager(dir, published);
        // After the manager's own handler: the rescan goes on to its next event after the pause.
        manager->Monitors().front()->Subscribe([&random](void*, const auto&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
        });
        WriteWhole(dir, "stays.json", Kbr7Document(50));
        constexpr int kGoing = 8;
        for (int i = 0; i < kGoing; ++i) {
            const std::string serial = "MK102K07A9100" + std::to_string(10 + i);
            dir.Write("group/kbr5-" + std::to_string(i) + ".json",
                      R"({"type":"kbr5","buildType":"release","serialNumber":")" + serial +
                          R"(","state":{"firmwareVersion":"1.4.67187"}})");
        }
        ASSERT_TRUE(WaitUntil([&] { return manager->GetDevices().size() == kGoing + 1; }));
        ASSERT_TRUE(WaitUntil([&] { return !published.Texts().empty(); }));
        const std::size_t before = published.Texts().size();

        std::filesystem::rename(dir.Path() / "group", elsewhere.Path() / "group");
        ASSERT_TRUE(WaitUntil([&] { return published.Texts().size() > before; }));
        EXPECT_EQ(manager->GetDevices().size(), 1u);
        // A document written after them is announced by itself: nothing of theirs came later.
        WriteWhole(dir, "after.json", R"({"type":"kbr5","buildType":"release","serialNumber":"MK102K07A910099",)"
                                      R"("state":{"firmwareVersion":"1.4.67187"}})");
        ASSERT_TRUE(WaitUntil([&] { return manager->GetDevices().size() == 2; }));
        ASSERT_TRUE(WaitUntil([&] { return published.Texts().size() > before + 1; }));
        const auto texts = published.Texts();
        EXPECT_EQ(std::vector<std::string>(texts.begin() + static_cast<std::ptrdiff_t>(before), texts.end()),
                  (std::vector<std::string>{"device-removed", "device-added"}));
        manager.reset();
    }
}

// A document of another product with the id of a device that has gone is a new device: the gone
// one stays what it was for whoever holds it.
TEST_F(SourcesTest, AnotherProductUnderTheIdOfAGoneDeviceIsANewDevice) {
    const std::string kbr5 = Kbr5Document();
    TempDir dir;
    StdoutCapture quiet;
    Published published;
    auto manager = WatchingManager(dir, published);
    const std::shared_ptr<Device> gone = ListedKbr7(dir, *manager, published);
    std::filesystem::remove(dir.Path() / "kbr7.json");
    ASSERT_TRUE(WaitUntil([&] { return !gone->HasConnections(); }));

    WriteWhole(dir, "kbr5.json", kbr5);
    ASSERT_TRUE(WaitUntil([&] { return manager->GetDevices().size() == 1; }));
    const std::shared_ptr<Device> device = manager->GetDevices()[0];
    EXPECT_NE(device, gone);
    EXPECT_EQ(device->GetProductTypeName(), "kbr5");
    EXPECT_EQ(utilities::Utf16ToUtf8(device->GetDeviceId()), kSerial);
    EXPECT_EQ(gone->GetProductTypeName(), "kbr7");
    EXPECT_FALSE(gone->HasConnections());

    // The same product again is the same device, as a device that comes back always is.
    std::filesystem::remove(dir.Path() / "kbr5.json");
    ASSERT_TRUE(WaitUntil([&] { return !device->HasConnections(); }));
    WriteWhole(dir, "kbr5.json", kbr5);
    ASSERT_TRUE(WaitUntil([&] { return manager->GetDevices().size() == 1; }));
    EXPECT_EQ(manager->GetDevices()[0], device);
    manager.reset();
    // The gone device was stopped with the others.
    EXPECT_FALSE(gone->HasConnections());
}

// A document replaced by another product's with its id (renamed over it), then put back the same
// way: the device put back is the object that was listed before, announced "connected" again,
// and the other product's device is gone, as after a plain removal, also when the other
// product's device had been taken up from a twin left out before. However often the documents
// swap, the devices that are gone hold no thread: the count stays what it was with the one
// device listed.
TEST_F(SourcesTest, ADevicePutBackInThePlaceOfAnotherProductIsTheObjectThatWasListed) {
    // The folder's rescans come sooner: many swaps in little time.
    const timing::ScopedScale scale{0.2};
    const std::string kbr5 = Kbr5Document();
    for (const bool twin : {false, true}) {
        SCOPED_TRACE(twin ? "after a twin left out was taken up and went" : "swapped in place");
        TempDir dir;
        StdoutCapture quiet;
        Published published;
        auto manager = WatchingManager(dir, published);
        const std::shared_ptr<Device> kbr7 = ListedKbr7(dir, *manager, published);
        ASSERT_TRUE(WaitUntil([&] { return published.Texts().size() == 1; }));
        std::shared_ptr<Device> other;
        if (twin) {
            // Left out beside the kbr7, then taken up once the kbr7 is gone and the twin is put
            // back; it goes in its turn.
            WriteWhole(dir, "twin.json", kbr5);
            ASSERT_TRUE(WaitUntil([&] { return quiet.Text().find("is left out") != std::string::npos; }));
            std::filesystem::rename(dir.Path() / "kbr7.json", dir.Path() / "kbr7.off");
            ASSERT_TRUE(WaitUntil([&] { return manager->GetDevices().empty(); }));
            std::filesystem::rename(dir.Path() / "twin.json", dir.Path() / "twin.off");
            ASSERT_TRUE(WaitUntil([&] { return !Announced(*manager, dir.Path() / "twin.json"); }));
            std::filesystem::rename(dir.Path() / "twin.off", dir.Path() / "twin.json");
            ASSERT_TRUE(WaitUntil([&] { return manager->GetDevices().size() == 1; }));
            other = manager->GetDevices()[0];
            EXPECT_EQ(other->GetProductTypeName(), "kbr5");
            std::filesystem::remove(dir.Path() / "twin.json");
            ASSERT_TRUE(WaitUntil([&] { return manager->GetDevices().empty(); }));
            std::filesystem::rename(dir.Path() / "kbr7.off", dir.Path() / "kbr7.json");
            ASSERT_TRUE(WaitUntil([&] { return manager->GetDevices().size() == 1; })) << quiet.Text();
            EXPECT_TRUE(manager->GetDevices()[0] == kbr7);
            EXPECT_EQ(published.Events(), (std::vector<std::int32_t>{device::connection::kDisconnected,
                                                                     device::connection::kConnected}));
        }
        const std::size_t events = published.Events().size();
        const std::size_t threads = ThreadCount();

        const int kSwaps = twin ? 4 : 20;
        // The swaps whose device was not the object listed before under its product.
        std::vector<int> newObjects;
        for (int swap = 0; swap < kSwaps; ++swap) {
            const bool toKbr5 = swap % 2 == 0;
            WriteWhole(dir, "kbr7.json", toKbr5 ? kbr5 : Kbr7Document(50));
            ASSERT_TRUE(WaitUntil([&] {
                const auto devices = manager->GetDevices();
                return devices.size() == 1 && devices[0]->GetProductTypeName() == (toKbr5 ? "kbr5" : "kbr7");
            })) << "swap " << swap;
            const std::shared_ptr<Device> listed = manager->GetDevices()[0];
            if (toKbr5 && !other) {
                other = listed;
            }
            // The kbr7 put back is the object that was listed, the kbr5 the same one every time;
            // the one it replaced is gone.
            if (listed != (toKbr5 ? other : kbr7)) {
                newObjects.push_back(swap);
            }
            EXPECT_FALSE((toKbr5 ? kbr7 : other)->HasConnections());
        }
        EXPECT_TRUE(newObjects.empty()) << newObjects.size() << " swaps listed a new object";
        // It answers once it is set up again (a list read gives up waiting for that after 2 s: on a
        // busy machine the device may be listed a moment before).
        EXPECT_TRUE(WaitUntil([&] { return Bass(*kbr7) == 50; }));
        // The kbr7 announced its every departure and return.
        std::vector<std::int32_t> expected(events, 0);
        std::copy_n(published.Events().begin(), events, expected.begin());
        for (int swap = 0; swap < kSwaps; swap += 2) {
            expected.push_back(device::connection::kDisconnected);
            expected.push_back(device::connection::kConnected);
        }
        EXPECT_TRUE(WaitUntil([&] { return published.Events() == expected; }))
            << published.Events().size() << " events, " << expected.size() << " expected";
        // The kbr5 that is gone holds no thread, however often it came and went.
        EXPECT_TRUE(WaitForThreadCount(threads, 5s)) << ThreadCount() << " threads, " << threads << " before";
        manager.reset();
    }
}

// A document that goes in a rescan whose arrivals take a while, and is back (a new connection of
// the same path) before that rescan's removals run: the removal is of the connection that went,
// not of the one that came back, so the device stays listed through the new one.
TEST_F(SourcesTest, TheRemovalOfAConnectionThatWentLeavesTheOneThatCameBackUnderItsPath) {
    TempDir dir;
    StdoutCapture quiet;
    Published published;
    auto manager = ManualManager(published);
    WriteWhole(dir, "kbr7.json", Kbr7Document(50));
    WriteWhole(dir, "kbr5.json",
               R"({"type":"kbr5","buildType":"release","serialNumber":"MK102K07A910077",)"
               R"("state":{"firmwareVersion":"1.4.67187"}})");
    const std::wstring path = (dir.Path() / "kbr7.json").wstring();
    const auto went = std::make_shared<network::physical::FileConnection>(path);
    manager->OnConnectionState(Event(went, true, nullptr));
    ASSERT_TRUE(WaitUntil([&] { return published.Texts().size() == 1; }));
    const std::shared_ptr<Device> device = manager->GetDevices().at(0);

    // A rescan that saw another document arrive and this one go ...
    auto burst = std::make_shared<network::physical::ConnectionBurst>();
    manager->OnConnectionState(
        Event(std::make_shared<network::physical::FileConnection>((dir.Path() / "kbr5.json").wstring()),
              true, burst));
    manager->OnConnectionState(Event(went, false, burst));
    // ... and, before it is published, the next one that saw this one back.
    manager->OnConnectionState(Event(std::make_shared<network::physical::FileConnection>(path), true, nullptr));
    burst->Published();

    // One change: the other document added, nothing removed.
    ASSERT_TRUE(WaitUntil([&] { return published.Texts().size() == 2; }));
    EXPECT_EQ(published.Texts().back(), "device-added");
    EXPECT_EQ(manager->GetDevices().size(), 2u);
    EXPECT_TRUE(device->HasConnections());
    EXPECT_EQ(Bass(*device), 50);
    manager.reset();
}

// A document replaced by another product's with the same id is a source that goes and one that
// comes in one rescan: the newcomer, kept out while the listed device holds the source that goes,
// is taken again once that source is out. When the newcomer was announced gone meanwhile (the
// next rescan saw its file go for a moment), it is not taken again: the device of the file is
// the one of the connection announced when the file is back, and leaves when that one goes.
TEST_F(SourcesTest, AnArrivalLeftOutAndGoneMeanwhileIsNotTakenAgain) {
    const std::string kbr5 = Kbr5Document();
    TempDir dir;
    StdoutCapture quiet;
    Published published;
    auto manager = ManualManager(published);
    WriteWhole(dir, "kbr7.json", Kbr7Document(50));
    const std::wstring path = (dir.Path() / "kbr7.json").wstring();
    const auto first = std::make_shared<network::physical::FileConnection>(path);
    manager->OnConnectionState(Event(first, true, nullptr));
    ASSERT_TRUE(WaitUntil([&] { return published.Texts().size() == 1; }));
    const std::shared_ptr<Device> kbr7 = manager->GetDevices().at(0);

    // The rescan that saw the kbr5 document in its place ...
    WriteWhole(dir, "kbr7.json", kbr5);
    const auto other = std::make_shared<network::physical::FileConnection>(path);
    auto burst = std::make_shared<network::physical::ConnectionBurst>();
    manager->OnConnectionState(Event(other, true, burst));
    manager->OnConnectionState(Event(first, false, burst));
    // ... and, before its work is done, the next one that saw that file go (it is back by the
    // time the work runs).
    manager->OnConnectionState(Event(other, false, nullptr));
    burst->Published();

    // One change: the kbr7 left, and nothing came.
    ASSERT_TRUE(WaitUntil([&] { return published.Texts().size() == 2; }));
    EXPECT_EQ(published.Texts().back(), "device-removed");
    EXPECT_TRUE(manager->GetDevices().empty());
    EXPECT_FALSE(kbr7->HasConnections());

    // The file back is a new connection: a kbr5 on it, gone with it.
    const auto back = std::make_shared<network::physical::FileConnection>(path);
    manager->OnConnectionState(Event(back, true, nullptr));
    ASSERT_TRUE(WaitUntil([&] { return published.Texts().size() == 3; }));
    ASSERT_EQ(manager->GetDevices().size(), 1u);
    const std::shared_ptr<Device> device = manager->GetDevices().at(0);
    EXPECT_EQ(device->GetProductTypeName(), "kbr5");
    manager->OnConnectionState(Event(back, false, nullptr));
    ASSERT_TRUE(WaitUntil([&] { return published.Texts().size() == 4; }));
    EXPECT_EQ(published.Texts().back(), "device-removed");
    EXPECT_TRUE(manager->GetDevices().empty());
    EXPECT_FALSE(device->HasConnections());
    manager.reset();
}

// A device of another product that arrives after the listed device's last source was announced
// gone, but before that departure's work has run (held up behind a slow look at the same file),
// is no source left out: it is taken up once the departure is done.
TEST_F(SourcesTest, AnArrivalAfterTheListedDevicesDepartureWasAnnouncedIsTakenUpOnceItIsDone) {
    TempDir dir;
    StdoutCapture printed;
    Published published;
    auto manager = ManualManager(published);
    WriteWhole(dir, "kbr5.json", Kbr5Document());
    const std::wstring kbr5Path = (dir.Path() / "kbr5.json").wstring();
    const auto listed = std::make_shared<network::physical::FileConnection>(kbr5Path);
    manager->OnConnectionState(Event(listed, true, nullptr));
    ASSERT_TRUE(WaitUntil([&] { return manager->GetDevices().size() == 1; }));
    const std::shared_ptr<Device> kbr5 = manager->GetDevices().at(0);

    // The kbr5's file now holds what cannot be read: a new connection of it is looked at for a
    // while, and the departure of the listed one, announced at once, waits behind that look.
    WriteWhole(dir, "kbr5.json", "{ not a document");
    const auto unreadable = std::make_shared<network::physical::FileConnection>(kbr5Path);
    manager->OnConnectionState(Event(unreadable, true, nullptr));
    manager->OnConnectionState(Event(listed, false, nullptr));
    // The kbr7 of the same id arrives after that departure.
    WriteWhole(dir, "kbr7.json", Kbr7Document(50));
    manager->OnConnectionState(
        Event(std::make_shared<network::physical::FileConnection>((dir.Path() / "kbr7.json").wstring()), true,
              nullptr));

    ASSERT_TRUE(WaitUntil([&] {
        const auto devices = manager->GetDevices();
        return devices.size() == 1 && devices.front()->GetProductTypeName() == "kbr7";
    })) << printed.Text();
    EXPECT_EQ(printed.Text().find("is left out"), std::string::npos) << printed.Text();
    EXPECT_FALSE(kbr5->HasConnections());
    manager->OnConnectionState(Event(unreadable, false, nullptr));
    manager.reset();
}

// A further source that joins a device while a firmware update holds it leaves the update as it
// is: the device is not set up again under the update (which would take the update for one that
// its device's return interrupted, and end it), and goes on through the source it had.
TEST_F(SourcesTest, ASourceThatJoinsDuringAFirmwareUpdateLeavesTheUpdateAlone) {
    TempDir dir;
    StdoutCapture quiet;
    Published published;
    auto manager = WatchingManager(dir, published);
    WriteWhole(dir, "kbr7.json", Kbr7Document(25));
    ASSERT_TRUE(WaitUntil([&] { return manager->GetDevices().size() == 1; }));
    const std::shared_ptr<Device> device = manager->GetDevices()[0];

    // Claimed as a firmware load is when it is asked for; its run has not begun.
    const std::uint64_t operation = device->BeginFirmwareUpdate();
    ASSERT_NE(operation, 0u);
    WriteWhole(dir, "kbr7-copy.json", Kbr7Document(77));
    ASSERT_TRUE(WaitUntil([&] { return device->GetConnectionIds().size() == 2; }));
    // The list waits until the source's arrival is handled.
    ASSERT_EQ(manager->GetDevices(), (std::vector<std::shared_ptr<Device>>{device}));
    EXPECT_TRUE(device->IsUpdatingFirmware());
    auto answered = std::make_shared<std::promise<std::shared_ptr<device::command::Response>>>();
    auto answer = answered->get_future();
    device->SetPropertyValue("speaker_bass_level", 30, [answered](auto response) { answered->set_value(response); });
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(answer.get()->statusName, "ErrorFirmwareUpdateInProgress");

    device->ReleaseFirmwareUpdate(operation);
    EXPECT_FALSE(device->IsUpdatingFirmware());
    EXPECT_EQ(Bass(*device), 25);
    manager.reset();
}

}  // namespace sources_test
}  // namespace
}  // namespace zelkor::test
