// The device manager over the simulated USB backend, real mock files in a temporary directory
// and the test mock server: options and monitors, the channel check and id probe, the timelines
// of arrivals and removals, the camera list and the destructor.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Utilities/Monitor.h"
#include "Utilities/Time.h"
#include "command/WorkerQueue.h"
#include "device/Device.h"
#include "device/DeviceManager.h"
#include "device/PeriodicWorker.h"
#include "firmware/LoadEvent.h"
#include "network/FileConnectionMonitor.h"
#include "network/SocketConnectionMonitor.h"
#include "network/UsbConnection.h"
#include "network/UsbConnectionMonitor.h"
#include "platform/sim/SimCom.h"
#include "platform/sim/SimDeviceNotifier.h"
#include "platform/sim/UsbSimulator.h"
#include "Utilities/MockSession.h"
#include "network/DocumentAside.h"
#include "network/FileChannel.h"
#include "network/FileConnection.h"
#include "protocol/MockChannelFacades.h"
#include "protocol/MockConnectionFacades.h"
#include "Utilities/Text.h"
#include "platform/sim/SimVideoCapture.h"
#include "support/ConfigDeviceSim.h"
#include "mockserver/MockServer.h"
#include "support/StdoutCapture.h"
#include "support/TempDir.h"
#include "support/Threads.h"
#include "support/UsbSimFixture.h"
#include "support/Wait.h"

namespace zelkor::test {
namespace {

namespace sim = platform::sim;
namespace timing = utilities::timing;
namespace physical = network::physical;
using namespace std::chrono_literals;


// The connections of one source of a device as a monitor publishes them: each arrival is a new
// connection object, and a removal is of the object that arrived last.
class ConnectionSource {
  public:
    virtual ~ConnectionSource() = default;
    physical::ConnectionState Arrives() {
        last_ = Connect();
        return {last_, true, false};
    }
    physical::ConnectionState Goes() const { return {last_, false, true}; }

  protected:
    virtual physical::ConnectionPtr Connect() = 0;

  private:
    physical::ConnectionPtr last_;
};

// A document in a watched folder.
class DocumentSource : public ConnectionSource {
  public:
    explicit DocumentSource(std::filesystem::path path) : path_(std::move(path)) {}

  protected:
    physical::ConnectionPtr Connect() override {
        return std::make_shared<physical::FileConnection>(path_.wstring());
    }

  private:
    std::filesystem::path path_;
};

// A kbr6 on the simulated USB bus that tells its box address.
class UsbKbr6Source : public ConnectionSource {
  public:
    explicit UsbKbr6Source(std::uint32_t container) : sim_(Shape(container)) {
        sim_.SetValue(0x02, 0x01, Bytes{0xAA, 0xBB, 0xCC, 0x00, 0x00, static_cast<std::uint8_t>(container)});
    }

  protected:
    physical::ConnectionPtr Connect() override { return sim_.Connect(); }

  private:
    static ConfigDeviceSim::Options Shape(std::uint32_t container) {
        ConfigDeviceSim::Options options;
        options.productId = 0x0001;
        options.container = container;
        options.serial = L"KBR6-" + std::to_wstring(container);
        options.firmware = true;
        return options;
    }
    ConfigDeviceSim sim_;
};

class TextLog {
  public:
    explicit TextLog(DeviceManager& manager) {
        manager.TextEvents().Subscribe([this](void*, const auto& args) {
            std::lock_guard<std::mutex> lock(mutex_);
            texts_.push_back(args.payload);
        });
    }
    std::vector<std::string> Texts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};

// A simulated device of the vendor with the HID collections of its kind.
struct SimShape {
    std::uint16_t vendorId = 0x5E9B;
    std::uint16_t productId = 0x8003;
    std::wstring serial = L"SIM0001";
    std::vector<std::uint16_t> pages{0xFFA2, 0xFFA0};
};

class SimDevice {
  public:
    SimDevice(std::uint32_t container, SimShape shape) : container_(container), shape_(shape) {
        sim::UsbDeviceSpec desc;
        desc.vendorId = shape.vendorId;
        desc.productId = shape.productId;
        desc.containerId = ContainerId(container);
        desc.serial = shape.serial;
        for (std::uint16_t page : shape.pages) {
            desc.hidInterfaces.push_back(HidCollection(page));  // a silent device
        }
        id_ = sim::Attach(desc);
    }
    void Remove() { sim::Remove(id_); }
    void Announce(bool arrival) const { sim::RaiseDeviceChange(arrival, sim::UsbDevicePath(id_), 2); }
    std::shared_ptr<physical::UsbConnection<Guid>> Connect() const {
        return std::make_shared<physical::UsbConnection<Guid>>(
            ContainerId(container_), shape_.vendorId, shape_.productId, shape_.serial, 3);
    }

  private:
    std::uint32_t container_;
    SimShape shape_;
    sim::DeviceId id_ = 0;
};

class DeviceManagerTest : public UsbSimTest {
  protected:
    void SetUp() override {
        UsbSimTest::SetUp();
        sim::ResetNotifier();
        sim::ResetCom();
    }
    void TearDown() override {
        sim::ResetCom();
        sim::ResetNotifier();
        UsbSimTest::TearDown();
    }

    // A manager whose monitors are listening when it is handed out.
    static std::unique_ptr<DeviceManager> Make(bool usb, bool files, std::int32_t noMonitors = 0,
                                               bool spi = false, bool udp = false) {
        auto manager = std::make_unique<DeviceManager>(std::promise<void>(), usb, files, spi, udp,
                                                       1, 0, false, noMonitors);
        for (const auto& monitor : manager->Monitors()) {
            EXPECT_TRUE(monitor->WaitReady(20s));
        }
        return manager;
    }

    timing::ScopedScale scale_{0.05};
};

// ---- Options and monitors -------------------------------------------------------------------

TEST_F(DeviceManagerTest, CreatesOnlyTheMonitorsAskedFor) {
    struct Case {
        bool usb, files, spi, udp;
        std::int32_t noMonitors;
        std::vector<std::int32_t> kinds;
        bool mockDirectory;
        int uninitialize;
    };
    const Case cases[] = {
        {true, true, true, true, 0, {physical::kConnectionUsb, physical::kConnectionFile}, true, 0},
        {false, true, false, false, 0, {physical::kConnectionFile}, true, 0},
        {true, false, true, true, 0, {physical::kConnectionUsb}, false, 0},
        {false, false, true, true, 0, {}, false, 0},
        {true, true, false, false, 2, {}, false, 0},
        {true, true, false, false, 1, {}, false, 1},
    };
    TempDir dir;
    for (const Case& c : cases) {
        sim::ResetCom();
        auto manager = Make(c.usb, c.files, c.noMonitors, c.spi, c.udp);
        std::vector<std::int32_t> kinds;
        for (const auto& monitor : manager->Monitors()) {
            kinds.push_back(monitor->Kind());
        }
        EXPECT_EQ(kinds, c.kinds);
        EXPECT_EQ(manager->AddMockDirectory(dir.Path().wstring()), c.mockDirectory);
        EXPECT_EQ(manager->RemoveMockDirectory(dir.Path().wstring()), c.mockDirectory);
        EXPECT_TRUE(manager->GetDevices().empty());
        manager.reset();
        EXPECT_EQ(sim::ComCallCounts().initialize, 1);
        EXPECT_EQ(sim::ComCallCounts().uninitialize, c.uninitialize) << c.noMonitors;
    }
}

// COM counts per thread: the manager that initialised it on its thread uninitialises it there,
// at Stop, also when it is then destroyed on another thread (as the module's cleanUp does).
TEST_F(DeviceManagerTest, UninitialisesComOnTheThreadThatInitialisedIt) {
    const int before = sim::ComThreadCount();
    auto manager = Make(true, true, 1);
    EXPECT_EQ(sim::ComThreadCount(), before + 1);
    manager->Stop();
    std::thread([&manager] { manager.reset(); }).join();
    EXPECT_EQ(sim::ComThreadCount(), before);
    EXPECT_EQ(sim::ComCallCounts().uninitialize, 1);
}

// ---- Channel check and probe ----------------------------------------------------------------

TEST_F(DeviceManagerTest, ChecksTheChannelsOfEachProduct) {
    struct Case {
        SimShape shape;
        bool ok;
        std::int32_t kind;
    };
    const Case cases[] = {
        {{0x5E9B, 0x0003, L"A", {0xFFA2, 0xFFA0}}, true, 2},            // config + three firmware kinds
        {{0x5E9B, 0x0003, L"B", {0xFFA0}}, false, 2},                    // three of four
        {{0x5E9B, 0x0001, L"C", {0xFFA2, 0xFFA0}}, true, 1},
        {{0x5E9B, 0x8002, L"D", {0xFFA2, 0xFFA0}}, true, 0},
        {{0x5E9B, 0x0004, L"E", {0xFFCC}}, true, 5},                     // the hub's "pjp"
        {{0x5E9B, 0x0004, L"F", {0xFFA2, 0xFFA0}}, false, 5},            // configuration kinds do not count
        {{0x5E9B, 0x0011, L"G", {0xFFCC}}, true, 3},                     // rk47 without a counted HID channel
        {{0x5E9B, 0x0011, L"H", {0xFFA2}}, false, 3},                    // one HID kind, no camera
        {{0x5E9B, 0x0104, L"I", {0xFFA2, 0xFFA0}}, false, 8},            // an audio bar is not managed on USB
        {{0x1234, 0x5678, L"J", {0xFFA2}}, false, 8},                    // another vendor without a camera
    };
    std::uint32_t container = 100;
    for (const Case& c : cases) {
        SimDevice device(++container, c.shape);
        ConnectionInfo info = DeviceManager::MakeConnectionFacade(device.Connect());
        EXPECT_EQ(DeviceManager::CheckChannels(info), c.ok) << container;
        EXPECT_EQ(info.productKind, c.kind) << container;
    }
}

TEST_F(DeviceManagerTest, ProbesIdsAndMarksManufacturingDevices) {
    struct Case {
        SimShape shape;
        bool done;
        std::int32_t buildType;
    };
    const Case cases[] = {
        {{0x5E9B, 0x0002, L"ab-zElKoR_mFg-1", {0xFFA2, 0xFFA0}}, true, 2},  // the marker, any case
        {{0x5E9B, 0x8002, L"K2", {0xFFA2, 0xFFA0}}, true, 2},
        {{0x5E9B, 0x8003, L"K3", {0xFFA2, 0xFFA0}}, true, 2},
        {{0x5E9B, 0x0004, L"K4", {0xFFCC}}, true, 0},                       // a hub, whatever it answers
        {{0x5E9B, 0x0002, L"K5", {0xFFA2, 0xFFA0}}, false, 0},              // silent release kbr5
        {{0x5E9B, 0x0003, L"K6", {0xFFA2, 0xFFA0}}, false, 0},
    };
    std::uint32_t container = 200;
    for (const Case& c : cases) {
        SimDevice device(++container, c.shape);
        ConnectionInfo info = DeviceManager::MakeConnectionFacade(device.Connect());
        ASSERT_TRUE(DeviceManager::CheckChannels(info));
        EXPECT_EQ(DeviceManager::IsIdProbeDone(info), c.done) << container;
        EXPECT_TRUE(DeviceManager::ProbeDeviceId(info).empty());
        EXPECT_EQ(info.buildType, c.buildType) << container;
        // Without an id the device is kept by its USB serial.
        EXPECT_EQ(DeviceManager::DeviceKey(info, L""), c.shape.serial);
        EXPECT_EQ(DeviceManager::DeviceKey(info, L"ID7"), L"ID7");
    }
}

TEST_F(DeviceManagerTest, RefreshesIncompleteChannelsThreeTimesThenIgnoresTheConnection) {
    std::mutex mutex;
    std::vector<timing::Duration> sleeps;
    timing::SetSleepObserver([&](timing::Duration requested) {
        std::lock_guard<std::mutex> lock(mutex);
        sleeps.push_back(requested);
    });
    auto manager = Make(true, false);
    TraceCapture trace;  // after the manager, which sets the trace agent up afresh
    TextLog texts(*manager);
    SimDevice device(300, {0x5E9B, 0x8003, L"R1", {0xFFA0}});
    testing::internal::CaptureStdout();
    device.Announce(true);
    const bool failed = WaitUntil([&] { return trace.Contains("Refreshing channels failed."); });
    // An ignored connection still settles the change: the default-device wait returns.
    const auto defaultDevice = manager->GetDefaultDevice();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(failed);
    EXPECT_EQ(defaultDevice, nullptr);
    timing::SetSleepObserver(nullptr);
    EXPECT_NE(out.find("unable to initialize device"), std::string::npos);
    for (const char* line : {"Refreshing channels, attempt: 1", "Refreshing channels, attempt: 2",
                             "Refreshing channels, attempt: 3"}) {
        EXPECT_TRUE(trace.Contains(line)) << line;
    }
    std::vector<timing::Duration> refreshes;
    for (auto d : sleeps) {
        if (d == 150ms || d == 300ms || d == 600ms) {
            refreshes.push_back(d);
        }
    }
    EXPECT_EQ(refreshes, (std::vector<timing::Duration>{150ms, 300ms, 600ms}));
    EXPECT_TRUE(texts.Texts().empty());
    EXPECT_TRUE(manager->GetDevices().empty());
}

TEST_F(DeviceManagerTest, AnIdThatCannotBeProbedIsReportedAfterFivePasses) {
    auto manager = Make(false, false);
    SimDevice device(310, {0x5E9B, 0x0003, L"P1", {0xFFA2, 0xFFA0}});
    std::atomic<int> pauses{0};
    timing::SetSleepObserver([&](timing::Duration requested) {
        if (requested == 300ms) {
            ++pauses;
        }
    });
    StdoutCapture out;
    manager->OnConnectionState({device.Connect(), true, false});
    EXPECT_EQ(manager->GetDefaultDevice(), nullptr);
    EXPECT_TRUE(WaitUntil([&] { return out.Text().find("unable to probe device id") != std::string::npos; }));
    EXPECT_EQ(pauses.load(), 4);
    // A device that is no mock document is not probed again.
    EXPECT_FALSE(WaitUntil([&] { return pauses.load() > 4; }, 500ms));
    timing::SetSleepObserver(nullptr);
    EXPECT_TRUE(manager->GetDevices().empty());
}

TEST_F(DeviceManagerTest, GenericCameraIsKeptByItsSerialAndCameraName) {
    sim::VideoCaptureSimulator().Reset();
    sim::VideoCaptureSimulator().AddCamera(sim::SimCamera::Make(
        L"USB\\VID_046D&PID_0825&MI_00\\CAM", ContainerId(320), L"Web Cam"));
    ConfigDeviceSim camera({0x046D, 0x0825, 320, L"CAM7", false, false});
    ConnectionInfo info = DeviceManager::MakeConnectionFacade(camera.Connect());
    ASSERT_TRUE(DeviceManager::CheckChannels(info));
    EXPECT_EQ(info.productKind, 4);
    const std::wstring id = DeviceManager::ProbeDeviceId(info);
    EXPECT_EQ(info.buildType, 0);
    ASSERT_GT(id.size(), 6u);
    EXPECT_EQ(id.substr(0, 5), L"CAM7(");
    EXPECT_EQ(id.back(), L')');
    EXPECT_TRUE(DeviceManager::IsIdProbeDone(info));
    sim::VideoCaptureSimulator().Reset();
}

// A mock document's id is its identity: its serial number at the top, or a kbr6's or a dual bar's
// address in "state" in upper-case digits, whatever else names an id in it; a seed's is drawn and
// written. A document that another device's took the place of since its connection was made gives
// no id, and says why: its monitor announces that device instead.
TEST_F(DeviceManagerTest, AMockDocumentsIdIsTheIdentityItsDeviceTakes) {
    TempDir dir;
    const struct {
        const char* document;
        const char* id;  // empty: drawn
    } cases[] = {
        {R"({"type":"kbr7","serialNumber":"MK102K07A660001","state":{"serialNumber":"MK102K07A660009"}})",
         "MK102K07A660001"},
        {R"({"type":"kbr5","serialNumber":"MK101K07A660002","boxAddress":"MK101K07A660009"})", "MK101K07A660002"},
        {R"({"type":"kbr6","boxAddress":"00:11:22:33:51:b9","state":{"boxAddress":"00:11:22:33:51:a5"}})",
         "0011223351A5"},
        {R"({"type":"dual-kbr","state":{"boxAddress":"0011223351c5"}})", "0011223351C5"},
        {R"({"type":"kbr7","buildType":"release"})", ""},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        const auto path = dir.Write("d" + std::to_string(index++) + ".json", c.document);
        ConnectionInfo info = DeviceManager::MakeConnectionFacade(std::make_shared<physical::FileConnection>(path.wstring()));
        ASSERT_TRUE(DeviceManager::CheckChannels(info));
        const std::string id = utilities::Utf16ToUtf8(DeviceManager::ProbeDeviceId(info));
        const auto written = nlohmann::json::parse(std::ifstream(path));
        EXPECT_EQ(id, *c.id != '\0' ? std::string(c.id) : written.value("serialNumber", "(none written)"));
    }

    const auto path = dir.Write("replaced.json", R"({"type":"kbr7","serialNumber":"MK102K07A660003"})");
    const auto found = std::make_shared<physical::FileConnection>(
        path.wstring(), nullptr, std::wstring(), 0, network::transport::DeviceIdentity{"kbr7", "MK102K07A660003"});
    std::filesystem::rename(dir.Write("next", R"({"type":"kbr7","serialNumber":"MK102K07A660004"})"), path);
    ConnectionInfo info = DeviceManager::MakeConnectionFacade(found);
    ASSERT_TRUE(DeviceManager::CheckChannels(info));
    std::string why;
    EXPECT_EQ(DeviceManager::ProbeDeviceId(info, &why), L"");
    EXPECT_NE(why.find("MK102K07A660004"), std::string::npos) << why;
    EXPECT_NE(why.find("MK102K07A660003"), std::string::npos) << why;
}

// ---- Timelines -------------------------------------------------------------------------------

TEST_F(DeviceManagerTest, DevicesPresentAtStartAreReadyWhenTheConstructorReturns) {
    SimDevice a(400, {0x5E9B, 0x8003, L"S1", {0xFFA2, 0xFFA0}});
    SimDevice b(401, {0x5E9B, 0x0004, L"S2", {0xFFCC}});
    auto manager = Make(true, false);
    const auto devices = manager->GetDevices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]->GetProductKind(), 2);
    EXPECT_EQ(devices[1]->GetProductKind(), 5);
    EXPECT_EQ(manager->GetDefaultDevice(), devices[0]);
}

TEST_F(DeviceManagerTest, ABurstIsAnnouncedOnceAndAReturningDeviceKeepsItsObject) {
    auto manager = Make(true, false);
    TextLog texts(*manager);
    SimDevice a(410, {0x5E9B, 0x8003, L"T1", {0xFFA2, 0xFFA0}});
    SimDevice b(411, {0x5E9B, 0x8003, L"T2", {0xFFA2, 0xFFA0}});
    a.Announce(true);
    ASSERT_TRUE(WaitUntil([&] { return !texts.Texts().empty(); }));
    ASSERT_TRUE(WaitUntil([&] { return manager->GetDevices().size() == 2; }));
    EXPECT_EQ(texts.Texts(), (std::vector<std::string>{"device-added"}));
    const auto devices = manager->GetDevices();

    // The first one leaves: the list puts the connected one first.
    a.Remove();
    a.Announce(false);
    ASSERT_TRUE(WaitUntil([&] { return texts.Texts().size() == 2; }));
    EXPECT_EQ(texts.Texts().back(), "device-removed");
    EXPECT_EQ(manager->GetDevices(), (std::vector<std::shared_ptr<Device>>{devices[1]}));
    EXPECT_EQ(manager->GetDefaultDevice(), devices[1]);

    SimDevice again(410, {0x5E9B, 0x8003, L"T1", {0xFFA2, 0xFFA0}});
    again.Announce(true);
    ASSERT_TRUE(WaitUntil([&] { return texts.Texts().size() == 3; }));
    EXPECT_EQ(texts.Texts().back(), "device-added");
    EXPECT_EQ(manager->GetDevices(), (std::vector<std::shared_ptr<Device>>{devices[1], devices[0]}));
}

// A reader that keeps what it built from the list asks again with the version it got: nothing
// while nothing changed, the list again once a device joined, lost its connection or came back,
// by the time each change is announced.
TEST_F(DeviceManagerTest, TheListIsAnsweredAgainOnlyAfterAChange) {
    auto manager = Make(true, false);
    TextLog texts(*manager);
    std::uint64_t version = std::numeric_limits<std::uint64_t>::max();
    // Once the manager has published `published` texts: the list is answered once, then not
    // again until the next change.
    auto changed = [&](std::size_t published) {
        EXPECT_TRUE(WaitUntil([&] { return texts.Texts().size() == published; }));
        auto list = manager->GetDevicesIfChanged(version);
        EXPECT_TRUE(list.has_value());
        EXPECT_FALSE(manager->GetDevicesIfChanged(version).has_value());
        return list.value_or(std::vector<std::shared_ptr<Device>>{});
    };
    EXPECT_TRUE(changed(0).empty());

    SimDevice a(420, {0x5E9B, 0x8003, L"V1", {0xFFA2, 0xFFA0}});
    a.Announce(true);
    const auto joined = changed(1);
    ASSERT_EQ(joined.size(), 1u);
    const std::shared_ptr<Device> device = joined[0];
    EXPECT_TRUE(device->HasConnections());

    a.Remove();
    a.Announce(false);
    EXPECT_TRUE(changed(2).empty());
    EXPECT_FALSE(device->HasConnections());

    SimDevice again(420, {0x5E9B, 0x8003, L"V1", {0xFFA2, 0xFFA0}});
    again.Announce(true);
    const auto back = changed(3);
    EXPECT_EQ(back, (std::vector<std::shared_ptr<Device>>{device}));
    EXPECT_EQ(manager->GetDevices(), back);
}

TEST_F(DeviceManagerTest, MockFilesComeAndGoThroughADirectory) {
    TempDir dir;
    auto manager = Make(false, true);
    TextLog texts(*manager);
    dir.Write("hub.json", R"({"type":"QMX_SystemHub","buildType":"release","QMX_SystemHub_count":1,)"
                          R"("QMX_AudioBar_count":0,"QMX_MicPod_count":0,"state":{}})");
    ASSERT_TRUE(manager->AddMockDirectory(dir.Path().wstring()));
    ASSERT_TRUE(WaitUntil([&] { return manager->GetDevices().size() == 1; }));
    EXPECT_EQ(manager->GetDevices()[0]->GetProductKind(), 5);
    // Its firmware cannot read a serial number: the hub keeps the key it was found by.
    EXPECT_FALSE(manager->GetDevices()[0]->GetDeviceId().empty());
    // The device is listed before its burst ends; a removal seen before that end would join the
    // burst, which then announces only its last change.
    ASSERT_TRUE(WaitUntil([&] { return texts.Texts().size() == 1; }));
    std::filesystem::remove(dir.Path() / "hub.json");
    ASSERT_TRUE(WaitUntil([&] { return texts.Texts().size() == 2; }))
        << ::testing::PrintToString(texts.Texts()) << " devices " << manager->GetDevices().size();
    EXPECT_TRUE(manager->GetDevices().empty());
    EXPECT_EQ(texts.Texts(), (std::vector<std::string>{"device-added", "device-removed"}));
}

// A document whose arrival is taken up while it cannot be read (aside for a restart in this
// process, or out of its place a moment) is looked at again once it can be: its device is listed
// then, though its monitor announces nothing more of it. One that is read and names no product
// is no device.
TEST_F(DeviceManagerTest, ADocumentUnreadableWhenItsArrivalIsTakenUpIsLookedAtAgain) {
    struct Case {
        const char* how;
        const char* text;
        bool aside;  // held aside as a restart holds it, rather than moved out
        bool device;
    };
    const Case cases[] = {
        {"aside for a restart", R"({"type":"kbr5","serialNumber":"MK201K07A790011"})", true, true},
        {"moved out a moment", R"({"type":"kbr5","serialNumber":"MK201K07A790012"})", false, true},
        {"naming no product", R"({"type":"toaster"})", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        TempDir dir;
        dir.Write("bar.json", c.text);
        const std::filesystem::path path = dir.Path() / "bar.json";
        const std::filesystem::path out = dir.Path() / "bar.away";
        auto manager = Make(false, false);
        TraceCapture trace;
        StdoutCapture printed;
        DocumentSource source(path);
        network::transport::SetAsideDocument aside;
        if (c.device) {
            if (c.aside) {
                ASSERT_TRUE(aside.SetAside(path, {}));
            } else {
                std::filesystem::rename(path, out);
            }
        }
        manager->OnConnectionState(source.Arrives());
        if (c.device) {
            // Its channels were checked (and refreshed) while it could not be read.
            ASSERT_TRUE(WaitUntil([&] { return trace.Contains("Refreshing channels, attempt: 3"); }));
            if (c.aside) {
                aside.PutBack();
            } else {
                std::filesystem::rename(out, path);
            }
            EXPECT_TRUE(WaitUntil([&] { return manager->GetDevices().size() == 1; }, 20s))
                << printed.Text();
            EXPECT_EQ(printed.Text().find("unable to initialize device"), std::string::npos);
        } else {
            EXPECT_TRUE(WaitUntil([&] {
                return printed.Text().find("unable to initialize device") != std::string::npos;
            }));
            EXPECT_TRUE(manager->GetDevices().empty());
        }
    }
}

// What an arrival's failed channel check says of its document comes from the read that failed:
// a document aside for a restart when the check read it, and put back before its failure is looked
// at, is still one that could not be read (looked at again later), not one that names no product.
TEST_F(DeviceManagerTest, AFailedChannelCheckSaysWhatItsOwnReadOfTheDocumentFound) {
    struct Case {
        const char* how;
        const char* text;
        bool aside;        // aside while its channels are checked, back right after
        bool checked;      // the check passes
        bool unreadable;   // the failure says the document could not be read
    };
    const Case cases[] = {
        {"in place", R"({"type":"kbr5","serialNumber":"MK201K07A790021"})", false, true, false},
        {"aside for the check, back after", R"({"type":"kbr5","serialNumber":"MK201K07A790022"})", true,
         false, true},
        {"naming no product", R"({"type":"toaster"})", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        TempDir dir;
        dir.Write("bar.json", c.text);
        const std::filesystem::path path = dir.Path() / "bar.json";
        ConnectionInfo info =
            DeviceManager::MakeConnectionFacade(std::make_shared<physical::FileConnection>(path.wstring()));
        network::transport::SetAsideDocument aside;
        if (c.aside) {
            ASSERT_TRUE(aside.SetAside(path, {}));
        }
        EXPECT_EQ(DeviceManager::CheckChannels(info), c.checked);
        if (c.aside) {
            aside.PutBack();
        }
        EXPECT_EQ(!DeviceManager::UnreadableDocument(info).empty(), c.unreadable);
    }
}

// A hub whose firmware has no "serial_number" takes the id the manager found it by.
TEST_F(DeviceManagerTest, HubWithoutASerialNumberPropertyTakesTheProbedId) {
    TempDir dir;
    auto manager = Make(false, true);
    dir.Write("hub.json", R"({"type":"QMX_SystemHub","buildType":"development",)"
                          R"("firmwareVersion":"0.4.11952212","serialNumber":"HUB0000000000001",)"
                          R"("QMX_SystemHub_count":1,"QMX_AudioBar_count":0,"QMX_MicPod_count":0,)"
                          R"("state":{"serialNumber":"HUB0000000000001"}})");
    ASSERT_TRUE(manager->AddMockDirectory(dir.Path().wstring()));
    ASSERT_TRUE(WaitUntil([&] { return manager->GetDevices().size() == 1; }));
    const auto hub = manager->GetDevices()[0];
    EXPECT_EQ(hub->GetDeviceId(), L"HUB0000000000001");
    hub->ReadComponents();  // read again: the id stays
    EXPECT_EQ(hub->GetDeviceId(), L"HUB0000000000001");
}

// After a new directory, readers of the list wait for its devices' set-up, at most 2 s: a device
// that is slow to set up keeps them waiting no longer. A device set up after they gave up is
// announced as it is listed, while another is still being set up, and the list read then is the
// one announced.
TEST_F(DeviceManagerTest, ListReadersWaitForTheSetUpAtMostTwoSeconds) {
    TempDir dir;
    auto manager = Make(false, true);
    TextLog texts(*manager);
    const auto said = [&texts] {
        std::string all;
        for (const auto& text : texts.Texts()) {
            all += " \"" + text + "\"";
        }
        return all;
    };
    const auto hub = [](const char* serial) {
        return std::string(R"({"type":"QMX_SystemHub","buildType":"release","serialNumber":")") + serial +
               R"(","QMX_SystemHub_count":1,"QMX_AudioBar_count":0,"QMX_MicPod_count":0,"state":{}})";
    };
    const auto quick = dir.Write("quick.json", hub("HUBQUICK"));
    const auto slow = dir.Write("slow.json", hub("HUBSLOW"));
    // Holding a document's exchange lock holds its device's set-up at its first request.
    const auto hold = [](const std::string& path) {
        auto holder = std::make_shared<protocol::channel::File>(
            std::make_shared<network::transport::FileChannel>(Wide(path)));
        holder->Lock();
        return holder;
    };
    auto quickHolder = hold(quick);
    auto slowHolder = hold(slow);
    ASSERT_TRUE(manager->AddMockDirectory(dir.Path().wstring()));
    // Neither can be set up yet: a reader gets an empty list within the bound, and nothing is said.
    auto first = std::async(std::launch::async, [&] { return manager->GetDevices(); });
    const bool bounded = first.wait_for(20s) == std::future_status::ready;
    if (!bounded) {
        quickHolder->Unlock();
        slowHolder->Unlock();
    }
    ASSERT_TRUE(bounded);
    EXPECT_TRUE(first.get().empty());
    EXPECT_TRUE(texts.Texts().empty()) << "notices:" << said();
    // The quick one is set up while the slow one is still held.
    quickHolder->Unlock();
    std::vector<std::shared_ptr<Device>> listed;
    const bool read = WaitUntil([&] {
        listed = manager->GetDevices();
        return !listed.empty();
    });
    const bool announced = WaitUntil([&] { return texts.Texts().size() == 1; });
    slowHolder->Unlock();
    ASSERT_TRUE(read);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]->GetConnectionIds(), std::vector<std::wstring>{Wide(quick)});
    EXPECT_TRUE(announced) << "notices:" << said();
    // Once the slow one is set up, it is announced in turn.
    ASSERT_TRUE(WaitUntil([&] { return texts.Texts().size() == 2; })) << "notices:" << said();
    EXPECT_EQ(manager->GetDevices().size(), 2u);
}

// A program's own lock, taken by its list-notice handler and held elsewhere while that code reads
// the list, never stops both: a notice is given while a reader holds the lock it waits for. The
// reader of the list as it is now does not wait for the notice; a reader that waits for notices
// under way waits no longer than its bound, then reads.
TEST_F(DeviceManagerTest, AReaderHoldingWhatANoticeHandlerWaitsForIsNotHeldByIt) {
    TempDir dir;
    auto manager = Make(false, true);
    std::timed_mutex programLock;
    std::promise<void> handlerIn;
    std::atomic<bool> first{true};
    manager->TextEvents().Subscribe([&](void*, const auto&) {
        if (!first.exchange(false)) {
            return;
        }
        handlerIn.set_value();
        // Waits for the program's lock; gives up long after any reader's bound, so that a
        // reader held by the notice fails the test rather than hanging it.
        if (programLock.try_lock_for(20s)) {
            programLock.unlock();
        }
    });
    std::unique_lock<std::timed_mutex> held(programLock);
    dir.Write("hub.json", R"({"type":"QMX_SystemHub","buildType":"release","serialNumber":"HUBLOCK",)"
                          R"("QMX_SystemHub_count":1,"QMX_AudioBar_count":0,"QMX_MicPod_count":0,)"
                          R"("state":{}})");
    ASSERT_TRUE(manager->AddMockDirectory(dir.Path().wstring()));
    ASSERT_EQ(handlerIn.get_future().wait_for(20s), std::future_status::ready);
    // The notice is being given, and its handler waits for the lock this thread holds.
    const auto started = std::chrono::steady_clock::now();
    const auto now = manager->ListedNow();
    const auto nowTook = std::chrono::steady_clock::now() - started;
    const auto waited = manager->GetDevices();
    const auto took = std::chrono::steady_clock::now() - started;
    held.unlock();
    EXPECT_LT(nowTook, 1s);
    EXPECT_LT(took, 10s);  // its bound is 2 s (0.1 s at this scale)
    EXPECT_EQ(now.size(), 1u);
    EXPECT_EQ(waited.size(), 1u);
}

TEST_F(DeviceManagerTest, DistinctDevicesPresentAtStartAreListedOnceEach) {
    std::vector<std::unique_ptr<ConfigDeviceSim>> devices;
    for (std::uint32_t i = 0; i < 6; ++i) {
        ConfigDeviceSim::Options options;
        options.productId = 0x8003;
        options.firmware = true;
        options.container = 450 + i;
        options.serial = L"MANY" + std::to_wstring(i);
        devices.push_back(std::make_unique<ConfigDeviceSim>(options));
    }
    auto manager = Make(true, false);
    const auto listed = manager->GetDevices();
    ASSERT_EQ(listed.size(), devices.size());
    std::set<std::wstring> ids;
    for (const auto& device : listed) {
        ids.insert(device->GetDeviceId());
    }
    EXPECT_EQ(ids.size(), devices.size());
}

// A kbr6 that leaves its USB link is first taken to be resetting: back within the wait, the
// manager says nothing and the device keeps its object; not back, "device-removed" comes when the
// wait ends.
TEST_F(DeviceManagerTest, Kbr6IsAnnouncedRemovedOnlyWhenNotBackWithinTheWait) {
    // The removal wait is 1 s at this scale: time enough for the device to come back even on a
    // slow (sanitizer) build.
    timing::ScopedScale scale(0.2);
    UsbKbr6Source source(520);
    auto manager = Make(false, false);
    TextLog texts(*manager);
    manager->OnConnectionState(source.Arrives());
    ASSERT_TRUE(WaitUntil([&] { return texts.Texts().size() == 1; }));
    ASSERT_EQ(manager->GetDevices().size(), 1u);
    const auto device = manager->GetDevices()[0];
    ASSERT_EQ(device->GetProductKind(), 1);
    std::atomic<int> reconnected{0};
    device->ConnectionEvents().Subscribe([&](void*, const auto& args) {
        if (args.payload.status == 3) {
            ++reconnected;
        }
    });

    manager->OnConnectionState(source.Goes());
    manager->OnConnectionState(source.Arrives());
    ASSERT_TRUE(WaitUntil([&] { return reconnected.load() == 1; }));
    EXPECT_EQ(manager->GetDevices(), (std::vector<std::shared_ptr<Device>>{device}));
    // Longer than the removal wait: still nothing announced.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(texts.Texts(), (std::vector<std::string>{"device-added"}));

    const auto left = std::chrono::steady_clock::now();
    manager->OnConnectionState(source.Goes());
    ASSERT_TRUE(WaitUntil([&] { return texts.Texts().size() == 2; }));
    EXPECT_GE(std::chrono::steady_clock::now() - left, 900ms);
    EXPECT_EQ(texts.Texts().back(), "device-removed");
    // The device's own reconnect wait has the same length as the announcement's and lists it as
    // resetting until it ends, which on a busy machine can be a moment after the announcement.
    EXPECT_TRUE(WaitUntil([&] { return manager->GetDevices().empty(); }));
}

// The destructor ends a removal wait that is still running instead of waiting it out.
TEST_F(DeviceManagerTest, TheDestructorEndsARemovalWait) {
    timing::ScopedScale real(1.0);
    UsbKbr6Source source(530);
    auto manager = Make(false, false);
    TextLog texts(*manager);
    manager->OnConnectionState(source.Arrives());
    ASSERT_TRUE(WaitUntil([&] { return texts.Texts().size() == 1; }));
    manager->OnConnectionState(source.Goes());
    ASSERT_TRUE(WaitUntil([&] { return manager->GetDevices().size() == 1 &&
                                       !manager->GetDevices()[0]->HasConnections(); }));
    const auto start = std::chrono::steady_clock::now();
    manager.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
    EXPECT_EQ(texts.Texts(), (std::vector<std::string>{"device-added"}));
}

// ---- Mock-server sessions --------------------------------------------------------------------

// The id of the QMX hub that ServeHub adds to a test server, with a document of one hub alone.
const Guid kServedHubId{0xDE000010, 0x0002, 0x0003, {4, 5, 6, 7, 8, 9, 10, 11}};

void ServeHub(MockServer& server) {
    server.AddDevice(utilities::socket_library::MockDeviceRecord::Make(kServedHubId, 0, "QMX_SystemHub",
                                                                       "release", 0x5E9B, 4),
                     R"({"type":"QMX_SystemHub","buildType":"release","QMX_SystemHub_count":1,)"
                     R"("QMX_AudioBar_count":0,"QMX_MicPod_count":0,"state":{}})");
}

TEST_F(DeviceManagerTest, MockServerSessionsWithoutMonitors) {
    namespace sl = utilities::socket_library;
    constexpr const char* kToken = "{A1A2A3A4-B1B2-C1C2-D0D1-D2D3D4D5D6D7}";
    // The session's reply time-outs at their real length, which a busy sanitizer build keeps.
    timing::ScopedScale real(1.0);
    MockServer server;
    ServeHub(server);
    std::string gonePort;
    {
        MockServer gone;
        gonePort = gone.Port();
    }
    auto manager = Make(true, true, 2);
    EXPECT_TRUE(manager->Monitors().empty());
    EXPECT_TRUE(manager->GetDevices().empty());

    testing::internal::CaptureStdout();
    std::ostringstream failed;
    // The session fails; the monitor is in place all the same.
    const bool refused = !manager->ConnectMockServer(failed, "127.0.0.1", gonePort, kToken);
    const std::size_t monitors = manager->Monitors().size();
    std::ostringstream opened;
    const bool open = manager->ConnectMockServer(opened, server.Host(), server.Port(), kToken);
    // Its device is ready when the call returns.
    const auto devices = manager->GetDevices();
    std::ostringstream second;
    const bool again = manager->ConnectMockServer(second, server.Host(), server.Port(), kToken);
    // Checked once the standard output is back, so that a failure's text is seen.
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(refused);
    EXPECT_EQ(monitors, 1u);
    EXPECT_TRUE(open) << opened.str() << out;
    ASSERT_EQ(devices.size(), 1u) << out;
    EXPECT_EQ(devices[0]->GetProductKind(), 5);
    EXPECT_FALSE(again);
    EXPECT_EQ(second.str(), "A mock client connection already exists.\n");
    EXPECT_EQ(manager->Monitors().size(), 1u);
    std::size_t pushed = 0;
    for (auto at = out.find("pushing a socket monitor in\n"); at != std::string::npos;
         at = out.find("pushing a socket monitor in\n", at + 1)) {
        ++pushed;
    }
    EXPECT_EQ(pushed, 1u);
    EXPECT_EQ(manager->GetDevices().size(), 1u);
}

// A session whose set-up fails (no reply to its init or to its open-session request, a hang-up,
// no server at all) is tried again until it opens, and its devices are then added; meanwhile a
// further session is not refused as one that exists already.
TEST_F(DeviceManagerTest, AFailedMockServerSetUpIsTriedAgainUntilItsDevicesAreAdded) {
    constexpr const char* kToken = "{A1A2A3A4-B1B2-C1C2-D0D1-D2D3D4D5D6D7}";
    // The session's reply time-outs at their real length, which a busy sanitizer build keeps.
    timing::ScopedScale real(1.0);
    MockReplyScript dropped;
    dropped.drop = true;
    MockReplyScript hungUp;
    hungUp.hangUp = true;
    struct Case {
        const char* name;
        std::function<void(MockServer&)> spoil;     // before the set-up
        std::function<void(MockServer&)> mend;      // once it failed
        const char* printed;                        // what its failure prints
    };
    const Case cases[] = {
        {"no reply to the init", [&](MockServer& server) { server.ScriptNextReply(dropped); },
         [](MockServer&) {}, "Connection initialization message failed. Error: ReceiveFailed\n"},
        {"no reply to the open-session request",
         [&](MockServer& server) {
             server.ScriptNextReply({});
             server.ScriptNextReply(dropped);
         },
         [](MockServer&) {}, "Open session failed. Error: ReceiveFailed\n"},
        {"a hang-up at the init", [&](MockServer& server) { server.ScriptNextReply(hungUp); },
         [](MockServer&) {}, "Connection initialization message failed. Error: ReceiveFailed\n"},
        {"no server", [](MockServer& server) { server.Die(); },
         [](MockServer& server) { ASSERT_TRUE(server.Revive()); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MockServer server;
        ServeHub(server);
        c.spoil(server);
        testing::internal::CaptureStdout();
        auto manager = Make(true, true, 2);
        std::ostringstream out;
        const bool opened = manager->ConnectMockServer(out, server.Host(), server.Port(), kToken);
        const bool pendingIsNoSession = [&] {
            // Not an open session: a second one is tried (and fails alike while the server is
            // spoilt), never refused as one that exists.
            std::ostringstream second;
            c.spoil(server);
            manager->ConnectMockServer(second, server.Host(), server.Port(), kToken);
            return second.str().find("already exists") == std::string::npos;
        }();
        c.mend(server);
        const bool added = WaitUntil([&] { return manager->GetDevices().size() == 1; }, 10s);
        std::ostringstream third;
        const bool again = manager->ConnectMockServer(third, server.Host(), server.Port(), kToken);
        manager.reset();
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(opened);
        EXPECT_NE(out.str().find(c.printed), std::string::npos) << out.str();
        EXPECT_TRUE(pendingIsNoSession);
        EXPECT_TRUE(added) << out.str() << printed;
        EXPECT_FALSE(again);
        EXPECT_EQ(third.str(), "A mock client connection already exists.\n");
    }
}

// A session opens off the calling thread: the call returns at once and the outcome comes later,
// once; a manager destroyed while a session is being opened does not wait for the server.
TEST_F(DeviceManagerTest, MockServerSessionsOpenOffTheCallingThread) {
    constexpr const char* kToken = "{A1A2A3A4-B1B2-C1C2-D0D1-D2D3D4D5D6D7}";
    MockServer server;
    ServeHub(server);
    UnacceptingServer silent;
    struct Outcomes {
        std::mutex mutex;
        std::vector<bool> results;
        void Add(bool result) {
            std::lock_guard<std::mutex> lock(mutex);
            results.push_back(result);
        }
        std::vector<bool> Results() {
            std::lock_guard<std::mutex> lock(mutex);
            return results;
        }
    };
    auto outcomes = std::make_shared<Outcomes>();
    // The session's reply time-outs at their real length, which a busy sanitizer build keeps.
    timing::ScopedScale real(1.0);
    testing::internal::CaptureStdout();
    {
        auto manager = Make(true, true, 2);
        std::ostringstream out;
        // A server that never accepts: the connect (5 s) goes on after the call has returned.
        const auto started = std::chrono::steady_clock::now();
        manager->OpenMockServerSession(out, silent.Host(), silent.Port(), kToken,
                                       [outcomes](bool opened) { outcomes->Add(opened); });
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
        EXPECT_TRUE(outcomes->Results().empty());
        // The next session waits for the first; the destructor ends both without waiting out
        // the connect.
        manager->OpenMockServerSession(out, server.Host(), server.Port(), kToken,
                                       [outcomes](bool opened) { outcomes->Add(opened); });
        const auto stopping = std::chrono::steady_clock::now();
        manager.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
        EXPECT_EQ(outcomes->Results(), (std::vector<bool>{false, false}));
    }
    auto manager = Make(true, true, 2);
    std::ostringstream out;
    std::promise<bool> opened;
    manager->OpenMockServerSession(out, server.Host(), server.Port(), kToken,
                                   [&opened](bool result) { opened.set_value(result); });
    auto future = opened.get_future();
    const bool settled = future.wait_for(20s) == std::future_status::ready;
    // Its devices are listed once the outcome is known.
    const std::size_t listed = settled ? manager->GetDevices().size() : 0;
    // Checked once the standard output is back, so that a failure's text is seen.
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(settled) << printed;
    EXPECT_TRUE(future.get()) << out.str() << printed;
    EXPECT_EQ(listed, 1u) << printed;
    EXPECT_EQ(out.str(), "Connection to server started and initialized.\nSession opened.\n");
}

// Records the server lists that cannot be served cost no channel refreshes and no probe passes:
// an unrecognised product type is refused at once, a device the server will not select after
// one refused selection.
TEST_F(DeviceManagerTest, MockServerRecordsThatCannotBeServedCostNoRetries) {
    // The session's reply time-outs at their real length: scaled down, a busy (sanitizer) build
    // misses them and the hub is refused with the rest.
    timing::ScopedScale real(1.0);
    namespace sl = utilities::socket_library;
    constexpr const char* kToken = "{A1A2A3A4-B1B2-C1C2-D0D1-D2D3D4D5D6D7}";
    MockServer server;
    ServeHub(server);
    std::vector<Guid> unselectable;
    for (std::uint32_t i = 0; i < 20; ++i) {
        unselectable.push_back(Guid{0xBAD00000 + i, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}});
        server.AddListedOnly(sl::MockDeviceRecord::Make(unselectable.back(), 0, "kbr7", "release", 0x5E9B, 3));
    }
    server.AddRandomRecords(50, 7);

    std::mutex mutex;
    std::vector<timing::Duration> retryPauses;
    timing::SetSleepObserver([&](timing::Duration requested) {
        // The pauses of the channel refreshes (150, 300, 600 ms) and of the probe passes (300 ms).
        if (requested == 150ms || requested == 300ms || requested == 600ms) {
            std::lock_guard<std::mutex> lock(mutex);
            retryPauses.push_back(requested);
        }
    });
    testing::internal::CaptureStdout();
    auto manager = Make(true, true, 2);
    std::ostringstream out;
    EXPECT_TRUE(manager->ConnectMockServer(out, server.Host(), server.Port(), kToken));
    testing::internal::GetCapturedStdout();
    timing::SetSleepObserver({});
    ASSERT_EQ(manager->GetDevices().size(), 1u);
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_TRUE(retryPauses.empty()) << retryPauses.size() << " retry pauses";
    }
    std::map<Guid, int> selects;
    for (const Bytes& request : server.Requests()) {
        if (request.size() >= 48 && sl::ReadU32Le(request, 4) == sl::MockSessionState::kStateSessionOpen &&
            sl::ReadU32Le(request, 24) == sl::MockSessionState::kTypeSelectDevice) {
            ++selects[sl::ReadGuidBytes(request.data() + 32)];
        }
    }
    for (const Guid& id : unselectable) {
        EXPECT_EQ(selects[id], 1) << sl::GuidToString(id);
    }
    // Random records are never selected.
    std::size_t others = 0;
    for (const auto& [id, count] : selects) {
        others += std::find(unselectable.begin(), unselectable.end(), id) == unselectable.end() && !(id == kServedHubId);
    }
    EXPECT_EQ(others, 0u);
}

// A device its server withdrew for a moment, whose record the server listed again before it
// served it again (the record's arrival was refused its selection in between), is listed again
// as the same object once the server serves it, with nothing said of a record that is no device.
TEST_F(DeviceManagerTest, AServedDeviceRefusedItsSelectionForAMomentIsListedOnceItIsServedAgain) {
    namespace sl = utilities::socket_library;
    constexpr const char* kToken = "{A1A2A3A4-B1B2-C1C2-D0D1-D2D3D4D5D6D7}";
    timing::ScopedScale real(1.0);
    const Guid id{0xC0DE0100, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    const auto record = sl::MockDeviceRecord::Make(id, 0, "kbr7", "release", 0x5E9B, 3);
    MockServer server;
    server.AddDevice(record, R"({"type":"kbr7","buildType":"release","serialNumber":"S100","state":{"firmwareVersion":"1.2.3"}})",
                     "");
    const auto selects = [&server, &id] {
        int count = 0;
        for (const Bytes& request : server.Requests()) {
            count += request.size() >= 48 &&
                     sl::ReadU32Le(request, 4) == sl::MockSessionState::kStateSessionOpen &&
                     sl::ReadU32Le(request, 24) == sl::MockSessionState::kTypeSelectDevice &&
                     sl::ReadGuidBytes(request.data() + 32) == id;
        }
        return count;
    };
    StdoutCapture printed;
    auto manager = Make(true, true, 2);
    std::ostringstream out;
    ASSERT_TRUE(manager->ConnectMockServer(out, server.Host(), server.Port(), kToken)) << out.str();
    ASSERT_TRUE(WaitUntil([&] { return manager->GetDevices().size() == 1; }));
    const std::shared_ptr<Device> device = manager->GetDevices().front();

    server.WithdrawDevice(id);
    ASSERT_TRUE(WaitUntil([&] { return manager->GetDevices().empty(); }));
    // Listed, not served: its arrival asks for it and is refused.
    const int before = selects();
    server.AddListedOnly(record);
    ASSERT_TRUE(WaitUntil([&] { return selects() > before; }));
    // Served again, its record listed all along.
    server.RestoreDevice(id);
    EXPECT_TRUE(WaitUntil([&] {
        const auto devices = manager->GetDevices();
        return devices.size() == 1 && devices.front() == device && device->IsConnected();
    })) << printed.Text();
    EXPECT_EQ(printed.Text().find("unable to initialize device"), std::string::npos) << printed.Text();
    manager.reset();
}

// Opening a session ends within its limit however long its devices take to set up; they go on in
// the background, and the destructor does not wait for the server.
TEST_F(DeviceManagerTest, MockServerOpenEndsWithinItsLimit) {
    namespace sl = utilities::socket_library;
    constexpr const char* kToken = "{A1A2A3A4-B1B2-C1C2-D0D1-D2D3D4D5D6D7}";
    // The limit of 30 s becomes 7.5 s; the session's own 300 ms exchanges get 75 ms, which a
    // busy sanitizer build still keeps.
    const double scale = 0.25;
    timing::ScopedScale fast(scale);
    MockServer server;
    for (std::uint32_t i = 0; i < 20; ++i) {
        const Guid id{0xC0DE0000 + i, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
        server.AddDevice(sl::MockDeviceRecord::Make(id, 0, "kbr7", "release", 0x5E9B, 3),
                         R"({"type":"kbr7","buildType":"release","serialNumber":"S)" + std::to_string(i) +
                             R"(","state":{"firmwareVersion":"1.2.3"}})", "");
    }
    // Every command answered, slowly: setting a device up takes well over the limit.
    MockReplyScript slow;
    slow.delay = 400ms;  // 100 ms at this scale, within the 800 ms (200 ms) of a command
    server.SetCommandScript(slow);
    testing::internal::CaptureStdout();
    auto manager = Make(true, true, 2);
    std::ostringstream out;
    auto started = std::chrono::steady_clock::now();
    const bool opened = manager->ConnectMockServer(out, server.Host(), server.Port(), kToken);
    const auto took = std::chrono::steady_clock::now() - started;
    const std::size_t listed = manager->GetDevices().size();
    started = std::chrono::steady_clock::now();
    manager.reset();
    const auto released = std::chrono::steady_clock::now() - started;
    // Checked once the standard output is back, so that a failure's text is seen.
    const std::string printed = testing::internal::GetCapturedStdout();
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
        DeviceManager::kMockServerOpenLimit * scale);
    EXPECT_TRUE(opened) << out.str() << printed;
    EXPECT_GE(took, limit) << out.str() << printed << " listed " << listed;
    EXPECT_LT(took, limit + 2s);
    EXPECT_LT(listed, 20u);
    // Waiting for the server would mean waiting out setups that each take longer than the limit
    // (on an idle machine none is listed when it ends); there the release takes about 50 ms.
    EXPECT_LT(released, limit / 2);
}

// Managed products in bulk: each monitor takes the whole list in one step (the mock-server
// monitor lists its session once, not once per product), and a removal takes the first entry
// equal to each product given, as one removal per product would.
TEST_F(DeviceManagerTest, ManagedProductsChangeInBulk) {
    constexpr const char* kToken = "{A1A2A3A4-B1B2-C1C2-D0D1-D2D3D4D5D6D7}";
    // The session's reply time-outs at their real length, which a busy sanitizer build keeps.
    timing::ScopedScale real(1.0);
    MockServer server;
    auto manager = Make(true, true, 2);
    std::ostringstream out;
    ASSERT_TRUE(manager->ConnectMockServer(out, server.Host(), server.Port(), kToken));
    auto* monitor = dynamic_cast<physical::SocketConnectionMonitor*>(manager->Monitors().front().get());
    ASSERT_NE(monitor, nullptr);
    const auto before = monitor->DeviceIds();

    std::vector<UvcProduct> added;
    for (std::int32_t i = 0; i < 1000; ++i) {
        added.push_back({0x1000, i % 10, L""});
    }
    std::size_t requests = server.RequestCount();
    manager->AddManagedProducts(added);
    EXPECT_LE(server.RequestCount() - requests, 1u);
    EXPECT_EQ(monitor->DeviceIds().size(), before.size() + 1000);

    // Remove each of 0..4 99 times and 9 once: what stays is every later entry, in order.
    std::vector<UvcProduct> removed;
    for (std::int32_t round = 0; round < 99; ++round) {
        for (std::int32_t i = 0; i < 5; ++i) {
            removed.push_back({0x1000, i, L""});
        }
    }
    removed.push_back({0x1000, 9, L""});
    removed.push_back({0x2000, 1, L""});  // not held: nothing
    requests = server.RequestCount();
    manager->RemoveManagedProducts(removed);
    EXPECT_LE(server.RequestCount() - requests, 1u);
    std::vector<physical::DeviceIdPair> expected = before;
    std::map<std::int32_t, int> left{{0, 99}, {1, 99}, {2, 99}, {3, 99}, {4, 99}, {9, 1}};
    for (const UvcProduct& product : added) {
        if (left[product.productId] > 0) {
            --left[product.productId];
            continue;
        }
        expected.push_back({product.vendorId, product.productId});
    }
    EXPECT_EQ(monitor->DeviceIds(), expected);
}

// ---- Cameras ---------------------------------------------------------------------------------

TEST_F(DeviceManagerTest, GenericCamerasLeaveOutManagedProducts) {
    TempDir dir;
    dir.Write("cam1.json", R"({"type":"generic-uvc","friendlyName":"Cam one","state":{"vid":"4660","pid":"1"}})");
    dir.Write("cam2.json", R"({"type":"generic-uvc","friendlyName":"Cam two","state":{"vid":4660,"pid":2}})");
    auto manager = Make(false, true);
    ASSERT_TRUE(manager->AddMockDirectory(dir.Path().wstring()));
    auto names = [&] {
        std::vector<std::wstring> result;
        for (const auto& product : manager->GetGenericUvcProducts()) {
            result.push_back(product.name);
        }
        std::sort(result.begin(), result.end());
        return result;
    };
    EXPECT_EQ(names(), (std::vector<std::wstring>{L"Cam one", L"Cam two"}));
    manager->AddManagedProducts({4660, 2, L"ignored"});
    EXPECT_EQ(names(), (std::vector<std::wstring>{L"Cam one"}));
    manager->RemoveManagedProducts({4660, 2, L""});
    EXPECT_EQ(names().size(), 2u);
}

TEST_F(DeviceManagerTest, UsbCamerasLeaveOutManagedProducts) {
    sim::VideoCaptureSimulator().Reset();
    sim::VideoCaptureSimulator().AddCamera(sim::SimCamera::Make(
        L"USB\\VID_046D&PID_0825&MI_00\\WEB", ContainerId(710), L"Web Cam"));
    sim::VideoCaptureSimulator().AddCamera(sim::SimCamera::Make(
        L"USB\\VID_5E9B&PID_0011&MI_00\\ROOM", ContainerId(711), L"Room Cam"));
    auto manager = Make(true, false);
    auto names = [&] {
        std::vector<std::wstring> result;
        for (const auto& product : manager->GetGenericUvcProducts()) {
            result.push_back(product.name);
        }
        return result;
    };
    // The rk47 is one of the managed products.
    EXPECT_EQ(names(), (std::vector<std::wstring>{L"Web Cam"}));
    manager->AddManagedProducts({0x046D, 0x0825, L""});
    EXPECT_TRUE(names().empty());
    sim::VideoCaptureSimulator().Reset();
}

// ---- Destructor ------------------------------------------------------------------------------

TEST_F(DeviceManagerTest, TheDestructorLeavesNoThreadAndSignalsLast) {
    SimDevice a(500, {0x5E9B, 0x8003, L"D1", {0xFFA2, 0xFFA0}});
    const std::size_t before = ThreadCount();
    std::promise<void> destroyed;
    std::future<void> signal = destroyed.get_future();
    auto manager = std::make_unique<DeviceManager>(std::move(destroyed), true, true, false, false,
                                                   1, 0, false, 0);
    ASSERT_EQ(manager->GetDevices().size(), 1u);
    EXPECT_EQ(signal.wait_for(0s), std::future_status::timeout);
    manager.reset();
    EXPECT_EQ(signal.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= before; }, 5s)) << ThreadCount() << " " << before;
}

// Stop ends everything the manager and its devices do on their own, at once, and lets nothing go:
// the devices are released by the destructor, which gives its signal last.
TEST_F(DeviceManagerTest, StopEndsAllWorkAndTheDestructorReleasesTheDevices) {
    TempDir dir;
    const auto path = dir.Write("kbr7.json", R"({"type":"kbr7","buildType":"release","serialNumber":"S1"})");
    const auto connect = [&] { return std::make_shared<physical::FileConnection>(path.wstring()); };
    std::promise<void> destroyed;
    std::future<void> signal = destroyed.get_future();
    auto manager = std::make_unique<DeviceManager>(std::move(destroyed), false, true, false, false,
                                                   1, 0, false, 0);
    TextLog texts(*manager);
    manager->OnConnectionState({connect(), true, false});
    ASSERT_TRUE(WaitUntil([&] { return texts.Texts().size() == 1; }));
    auto device = manager->GetDevices().at(0);
    ASSERT_TRUE(device->IsStatusPollingStarted());
    ASSERT_FALSE(manager->Monitors().empty());

    manager->Stop();
    manager->Stop();  // a second call does nothing
    EXPECT_TRUE(manager->Monitors().empty());
    EXPECT_FALSE(device->IsStatusPollingStarted());
    // A connection event after it starts no work: nothing is announced, nothing listed.
    manager->OnConnectionState({connect(), false, true});
    manager->OnConnectionState({std::make_shared<physical::FileConnection>(
                                    dir.Write("kbr5.json", R"({"type":"kbr5"})").wstring()),
                                true, false});
    EXPECT_EQ(texts.Texts().size(), 1u);
    EXPECT_TRUE(manager->GetDevices().empty());
    // The device is still held by the manager, for the destructor.
    EXPECT_GT(device.use_count(), 1);
    EXPECT_EQ(signal.wait_for(0s), std::future_status::timeout);

    manager.reset();
    EXPECT_EQ(device.use_count(), 1);
    EXPECT_EQ(signal.wait_for(0s), std::future_status::ready);
}

// The manager's shutdown ends and joins the waits of its devices, also of a device that something
// else (a JavaScript device object) still holds: none of their threads is left and nothing but
// the holder keeps the device, although each wait had seconds or minutes to run.
// A reset that a load reports of a device announced gone meanwhile (its last source went while
// its image was sent) begins no restart: the device stays out of the list, with no "resetting".
TEST_F(DeviceManagerTest, ALoadsResetReportedOfADeviceAnnouncedGoneBeginsNoRestart) {
    TempDir dir;
    DocumentSource source(dir.Write("device.json", R"({"type":"kbr5","buildType":"release","serialNumber":"R9"})"));
    auto manager = Make(false, false);
    TextLog texts(*manager);
    manager->OnConnectionState(source.Arrives());
    ASSERT_TRUE(WaitUntil([&] { return texts.Texts().size() == 1; }));
    const auto device = manager->GetDevices().at(0);
    std::mutex mutex;
    std::vector<std::int32_t> events;
    device->ConnectionEvents().Subscribe([&](void*, const auto& args) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(args.payload.status);
    });
    manager->OnConnectionState(source.Goes());
    ASSERT_TRUE(WaitUntil([&] { return texts.Texts().size() == 2 && manager->GetDevices().empty(); }));

    device->OnLoadEvent({1, 50, "resetting", "", device->GetDeviceId(), 0});
    EXPECT_FALSE(device->Restarting());
    EXPECT_TRUE(manager->GetDevices().empty());
    EXPECT_EQ(texts.Texts().size(), 2u);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(events, std::vector<std::int32_t>{device::connection::kDisconnected});
}

TEST_F(DeviceManagerTest, TheDestructorJoinsTheWaitsOfDevicesStillHeldElsewhere) {
    timing::ScopedScale real(1.0);
    struct Case {
        const char* name;
        const char* document;  // a document in a watched folder; null for a kbr6 on USB
        // Starts the device's wait; the device is listed and connected.
        std::function<void(DeviceManager&, TextLog&, const std::shared_ptr<Device>&,
                           ConnectionSource&)>
            start;
        // Whether `start` begins no thread but the waits (a device that comes back also starts
        // threads of its new agents, which stay with it while it is held).
        bool onlyWaits = true;
    };
    const Case cases[] = {
        {"kbr6 gone from its USB link: reconnect wait of 5 s", nullptr,
         [](DeviceManager& manager, TextLog&, const std::shared_ptr<Device>& device,
            ConnectionSource& source) {
             manager.OnConnectionState(source.Goes());
             ASSERT_TRUE(WaitUntil([&] { return device->IsResetting() && !device->HasConnections(); }));
         }},
        {"kbr7 back during an update: resumed after 2 s",
         R"({"type":"kbr7","buildType":"release","serialNumber":"R1"})",
         [](DeviceManager& manager, TextLog& texts, const std::shared_ptr<Device>& device,
            ConnectionSource& source) {
             device->StoreFirmwareImage(MakeSharedBytes(Bytes{1, 2, 3}));
             device->SetUpdatingFirmware(true);
             manager.OnConnectionState(source.Goes());
             ASSERT_TRUE(WaitUntil([&] { return texts.Texts().size() == 2; }));
             manager.OnConnectionState(source.Arrives());
             // Announced once Initialize, which starts the resumption, has returned.
             ASSERT_TRUE(WaitUntil([&] { return texts.Texts().size() == 3; }));
             ASSERT_EQ(manager.GetDevices(), (std::vector<std::shared_ptr<Device>>{device}));
             ASSERT_TRUE(device->IsUpdatingFirmware());
         },
         false},
        {"kbr7 reset by devadmin_reset: waits for its return",
         R"({"type":"kbr7","buildType":"release","serialNumber":"R2","state":{"firmwareVersion":"1.12.206439"}})",
         [](DeviceManager&, TextLog&, const std::shared_ptr<Device>& device, ConnectionSource&) {
             // Answered once the device is back: the manager goes while its document is away.
             const std::string aside =
                 utilities::Utf16ToUtf8(device->FindFileConnection()->FileConnection()->Path()) + ".power-cycle";
             device->SetPropertyValue("devadmin_reset", 0, [](auto) {});
             ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(aside); }));
             ASSERT_TRUE(device->IsUpdatingFirmware());
         }},
        {"kbr7 resetting: counts until its return",
         R"({"type":"kbr7","buildType":"release","serialNumber":"R3"})",
         [](DeviceManager&, TextLog&, const std::shared_ptr<Device>& device, ConnectionSource&) {
             device->OnLoadEvent({1, 50, "resetting", "", device->GetDeviceId(), 0});
             ASSERT_TRUE(device->IsStatusPollingSuspended());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::unique_ptr<ConnectionSource> made;
        if (c.document != nullptr) {
            made = std::make_unique<DocumentSource>(dir.Write("device.json", c.document));
        } else {
            made = std::make_unique<UsbKbr6Source>(540);
        }
        ConnectionSource& source = *made;
        const std::size_t before = ThreadCount();
        auto manager = Make(false, false);
        TextLog texts(*manager);
        manager->OnConnectionState(source.Arrives());
        ASSERT_TRUE(WaitUntil([&] { return texts.Texts().size() == 1; }));
        ASSERT_EQ(manager->GetDevices().size(), 1u);
        auto device = manager->GetDevices()[0];
        const std::set<long> idle = ThreadIds();
        c.start(*manager, texts, device, source);
        if (HasFatalFailure()) {
            return;
        }
        manager.reset();
        EXPECT_EQ(device.use_count(), 1);
        if (c.onlyWaits) {
            EXPECT_TRUE(WaitForThreadsSince(idle, 1s));
        }
        device.reset();
        EXPECT_TRUE(WaitForThreadCount(before, 1s)) << ThreadCount() << " threads, " << before
                                                    << " before";
    }
}

// A monitor whose thread body runs a hook.
class HookedMonitor : public utilities::event::Monitor<int> {
  public:
    explicit HookedMonitor(std::function<void()> hook) : hook_(std::move(hook)) {}
    ~HookedMonitor() override {
        try {
            Stop();
        } catch (const std::system_error&) {
            // Destroyed on its own thread; the base lets that thread go.
        }
    }

  protected:
    void Run() override {
        const auto hook = hook_;  // the hook may destroy the monitor
        hook();
    }

  private:
    std::function<void()> hook_;
};

// A USB monitor whose listener thread runs a hook on the first notice it turns into a refresh.
class HookedUsbMonitor : public physical::WindowsUsbConnectionMonitor {
  public:
    explicit HookedUsbMonitor(std::function<void()> hook)
        : WindowsUsbConnectionMonitor({{0x5E9B, 0x0777}}), hook_(std::move(hook)) {}
    ~HookedUsbMonitor() override { Shutdown(); }
    void Refresh() override {
        const auto hook = hook_;  // the hook may destroy the monitor
        hook();
    }

  private:
    std::function<void()> hook_;
};

// An object let go on its own thread (a task releasing its own queue, a periodic run its own
// worker, a monitor destroyed by its own thread, a USB monitor by its listener) cannot join that
// thread. The thread still ends before the manager's shutdown returns: what it does after letting
// its owner go (here a pause of 300 ms) is over by then.
TEST_F(DeviceManagerTest, TheDestructorWaitsForThreadsLetGoByTheirOwnOwners) {
    struct Remainder {
        std::atomic<bool> released{false};
        std::atomic<bool> done{false};
        // Runs on the thread after its owner was let go.
        void Run() {
            released.store(true);
            std::this_thread::sleep_for(300ms);
            done.store(true);
        }
    };
    using Start = std::function<void(const std::shared_ptr<Remainder>&)>;
    const std::pair<const char*, Start> cases[] = {
        {"worker queue destroyed by its own task",
         [](const std::shared_ptr<Remainder>& remainder) {
             auto* queue = new device::command::WorkerQueue();
             queue->Post([queue, remainder] {
                 delete queue;
                 remainder->Run();
             });
         }},
        {"periodic worker destroyed by its own run",
         [](const std::shared_ptr<Remainder>& remainder) {
             auto holder = std::make_shared<std::unique_ptr<PeriodicWorker>>();
             auto ready = std::make_shared<std::promise<void>>();
             auto set = ready->get_future().share();
             *holder = std::make_unique<PeriodicWorker>(
                 [holder, remainder, set] {
                     set.wait();
                     if (*holder) {
                         holder->reset();
                         remainder->Run();
                     }
                 },
                 10);
             ready->set_value();
         }},
        {"monitor destroyed by its own thread",
         [](const std::shared_ptr<Remainder>& remainder) {
             auto holder = std::make_shared<std::unique_ptr<HookedMonitor>>();
             *holder = std::make_unique<HookedMonitor>([holder, remainder] {
                 holder->reset();
                 remainder->Run();
             });
             (*holder)->Start();
         }},
        {"USB monitor destroyed by its listener",
         [](const std::shared_ptr<Remainder>& remainder) {
             auto holder = std::make_shared<std::unique_ptr<HookedUsbMonitor>>();
             *holder = std::make_unique<HookedUsbMonitor>([holder, remainder] {
                 if (*holder) {
                     holder->reset();
                     remainder->Run();
                 }
             });
             (*holder)->Start();
             ASSERT_TRUE((*holder)->WaitReady(20s));
             SimDevice device(700, {0x5E9B, 0x0777, L"L1", {0xFFA2}});
             device.Announce(true);
         }},
    };
    for (const auto& [name, start] : cases) {
        SCOPED_TRACE(name);
        auto manager = Make(false, false);
        auto remainder = std::make_shared<Remainder>();
        start(remainder);
        ASSERT_TRUE(WaitUntil([&] { return remainder->released.load(); }));
        manager.reset();
        EXPECT_TRUE(remainder->done.load());
    }
}

// ---- Hot-plug stress -------------------------------------------------------------------------

// Hundreds of arrivals and departures of simulated USB devices and mock files while several
// threads read and write properties of whatever the list holds: no crash, no hang, and every
// request is answered exactly once.
TEST_F(DeviceManagerTest, SurvivesRepeatedAttachAndDetachWhileDevicesAreReadAndWritten) {
    TempDir dir;
    auto manager = Make(true, true);
    ASSERT_TRUE(manager->AddMockDirectory(dir.Path().wstring()));
    std::atomic<bool> stop{false};
    // One answer counter per request; a request is done when its first answer came.
    std::mutex requestsMutex;
    std::vector<std::shared_ptr<std::atomic<int>>> requests;
    std::atomic<int> gets{0};
    std::atomic<int> sets{0};
    auto ask = [&](const std::shared_ptr<Device>& device, bool set) {
        auto answers = std::make_shared<std::atomic<int>>(0);
        {
            std::lock_guard<std::mutex> lock(requestsMutex);
            requests.push_back(answers);
        }
        auto done = std::make_shared<std::promise<void>>();
        auto wait = done->get_future();
        Device::ResponseCallback callback = [answers, done](auto) {
            if (answers->fetch_add(1) == 0) {
                done->set_value();
            }
        };
        if (set) {
            ++sets;
            device->SetPropertyValue("speaker_bass_level", 3, callback);
        } else {
            ++gets;
            device->GetProperty("serial_number", callback);
        }
        wait.wait();
    };
    std::vector<std::jthread> clients;
    // However the test ends, the clients stop before they are joined.
    const AtScopeEnd stopClients([&] { stop.store(true); });
    for (int r = 0; r < 4; ++r) {
        clients.emplace_back([&, r] {
            bool set = r % 2 == 1;
            while (!stop.load()) {
                for (const auto& device : manager->GetDevices()) {
                    ask(device, set);
                    set = !set;
                }
                manager->GetDefaultDevice(100ms);
                std::this_thread::yield();
            }
        });
    }
    for (int cycle = 0; cycle < 200; ++cycle) {
        SimDevice device(600 + static_cast<std::uint32_t>(cycle % 4),
                         {0x5E9B, 0x8003, L"H" + std::to_wstring(cycle % 4), {0xFFA2, 0xFFA0}});
        device.Announce(true);
        dir.Write("hub" + std::to_string(cycle % 3) + ".json",
                  R"({"type":"QMX_SystemHub","buildType":"release","QMX_SystemHub_count":1,)"
                  R"("QMX_AudioBar_count":0,"QMX_MicPod_count":0,"state":{}})");
        std::this_thread::sleep_for(2ms);
        device.Remove();
        device.Announce(false);
        if (cycle % 2 == 0) {
            std::filesystem::remove(dir.Path() / ("hub" + std::to_string(cycle % 3) + ".json"));
        }
    }
    // The files still there are listed: the clients have something to ask and to write.
    ASSERT_TRUE(WaitUntil([&] { return gets.load() > 0 && sets.load() > 0; }));
    stop.store(true);
    for (auto& client : clients) {
        client.join();
    }
    manager.reset();
    // A second answer would have come by now.
    std::this_thread::sleep_for(100ms);
    std::lock_guard<std::mutex> lock(requestsMutex);
    EXPECT_EQ(requests.size(), static_cast<std::size_t>(gets.load() + sets.load()));
    std::size_t once = 0;
    for (const auto& answers : requests) {
        once += answers->load() == 1 ? 1 : 0;
    }
    EXPECT_EQ(once, requests.size());
}

}  // namespace
}  // namespace zelkor::test
