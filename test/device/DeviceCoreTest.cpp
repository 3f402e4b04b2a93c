// The device core: connection events and their timelines, the reconnection bookkeeping, what
// Initialize builds for each kind and transport, IsUsbConnected and the information texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "DeviceTestSupport.h"
#include "command/ConfigurationAgent.h"
#include "network/Connection.h"
#include "network/SpiChannel.h"
#include "platform/sim/SimVideoCapture.h"
#include "Utilities/MockSession.h"
#include "network/SocketConnectionMonitor.h"
#include "support/ConfigDeviceSim.h"
#include "mockserver/MockServer.h"
#include "support/UsbSimFixture.h"

namespace zelkor::test {
namespace {

namespace sim = platform::sim;
using network::physical::SPIConnection;
using Log = RecordingServices::Log;

constexpr const char* kConnected = "connection 0 ";
constexpr const char* kDisconnected = "connection 1 ";
constexpr const char* kReconnected = "connection 3 ";

class DeviceCoreTest : public UsbSimTest {
  public:
    void SetUp() override {
        UsbSimTest::SetUp();
        sim::VideoCaptureSimulator().Reset();
    }
    void TearDown() override {
        sim::VideoCaptureSimulator().Reset();
        UsbSimTest::TearDown();
    }

    // A device that was given the connection and initialised; its events from then on.
    std::shared_ptr<Device> Ready(const Device::ConnectionPtr& connection) {
        auto device = MakeDevice(log_);
        device->AddConnection(connection);
        device->Initialize(1);
        events_ = std::make_unique<EventLog>(*device);
        return device;
    }

    timing::ScopedScale fast_{0.01};
    TempDir dir_;
    std::shared_ptr<Log> log_ = std::make_shared<Log>();
    std::unique_ptr<EventLog> events_;
};

// Sleeps of a second or more asked for on the calling thread, in seconds.
class LongSleeps {
  public:
    LongSleeps() {
        const auto self = std::this_thread::get_id();
        timing::SetSleepObserver([this, self](timing::Duration requested) {
            if (std::this_thread::get_id() == self && requested >= std::chrono::seconds(1)) {
                std::lock_guard<std::mutex> lock(mutex_);
                seconds_.push_back(
                    std::chrono::duration_cast<std::chrono::seconds>(requested).count());
            }
        });
    }
    ~LongSleeps() { timing::SetSleepObserver({}); }
    std::vector<long long> Seconds() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seconds_;
    }

  private:
    std::mutex mutex_;
    std::vector<long long> seconds_;
};

// The destructor's pause counts from when the device began stopping: devices that began it
// together share one pause instead of paying it one after another.
TEST_F(DeviceCoreTest, DestructionPausesOnceFromTheStartOfStopping) {
    using namespace std::chrono_literals;
    timing::ScopedScale realTime{1.0};
    // The pauses asked for on this thread (where the devices are destroyed), added up.
    const auto self = std::this_thread::get_id();
    std::atomic<timing::Duration::rep> paused{0};
    timing::SetSleepObserver([&paused, self](timing::Duration requested) {
        if (std::this_thread::get_id() == self) {
            paused += requested.count();
        }
    });
    const auto destroy = [&paused](std::shared_ptr<Device> device) {
        paused = 0;
        device.reset();
        return timing::Duration(paused.load());
    };
    // Never stopped before: the whole pause.
    EXPECT_EQ(destroy(MakeDevice(log_)), timing::Duration(100ms));

    std::vector<std::shared_ptr<Device>> devices;
    for (int i = 0; i < 4; ++i) {
        devices.push_back(MakeDevice(log_));
    }
    const auto began = timing::Clock::now();
    for (auto& device : devices) {
        device->BeginStopping();
    }
    const auto spread = timing::Clock::now() - began;
    timing::Duration all{};
    for (auto& device : devices) {
        all += destroy(std::move(device));
    }
    timing::SetSleepObserver({});
    // Each pause ends 100 ms after its own device began stopping, and the destructions run one
    // after another: together they wait at most until the last of those ends, 100 ms after the
    // first began plus the spread of the starts, where four pauses of their own would take 400 ms.
    EXPECT_LE(all, timing::Duration(100ms) + spread);
}

// A kbr6 that leaves its USB link may be restarting by itself: it is silent, taken to be
// resetting, and announced "disconnected" only when the wait ends without it. A kbr6 whose mock
// document (or served device) goes has left, as any product does: "disconnected" at once.
TEST_F(DeviceCoreTest, Kbr6LosingItsConnectionIsSilentThenDisconnectedOnlyOnItsLink) {
    ConfigDeviceSim usb({0x5E9B, 0x0001, 61, L"K6", true, false});
    MockFile file(dir_, "kbr6.json", Document("kbr6"));
    const struct {
        const char* name;
        Device::ConnectionPtr connection;
        bool restarting;
    } cases[] = {{"on USB", usb.Connect(), true}, {"a mock document", file.Connect(), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = Ready(c.connection);
        ASSERT_EQ(device->GetProductKind(), 1);
        EXPECT_TRUE(device->IsComponentRefreshStarted());
        // A request gives its agent's queue a thread.
        std::promise<void> answered;
        device->GetProperty("serial_number", [&answered](auto) { answered.set_value(); });
        ASSERT_EQ(answered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
        const auto agent = device->ConfigurationAgent();
        EXPECT_TRUE(agent->Queue().HasThread());

        device->RemoveConnection(c.connection);
        EXPECT_EQ(device->IsResetting(), c.restarting);
        EXPECT_FALSE(device->IsComponentRefreshStarted());
        if (c.restarting) {
            EXPECT_TRUE(events_->Lines().empty());
            ASSERT_TRUE(events_->WaitForCount(1));
        }
        EXPECT_EQ(events_->Lines(), std::vector<std::string>{kDisconnected});
        EXPECT_FALSE(device->IsResetting());
        // Gone, it holds no thread: its agent's queue let its thread go.
        EXPECT_TRUE(WaitUntil([&] { return !agent->Queue().HasThread(); }));
    }
}

TEST_F(DeviceCoreTest, Kbr6BackWithinTheWaitIsReconnectedAfterBothPauses) {
    ConfigDeviceSim usb({0x5E9B, 0x0001, 62, L"K6", true, false});
    auto device = Ready(usb.Connect());
    device->RemoveConnection(usb.Connect());
    ASSERT_TRUE(device->IsResetting());

    LongSleeps sleeps;
    device->AddConnection(usb.Connect());
    device->AddConnection(usb.Connect());  // a second arrival before Initialize
    device->Initialize(1);
    EXPECT_FALSE(device->IsResetting());
    device->CompleteReconnection();
    EXPECT_EQ(sleeps.Seconds(), (std::vector<long long>{5, 5}));
    EXPECT_EQ(events_->Lines(), std::vector<std::string>{kReconnected});
    EXPECT_TRUE(device->IsComponentRefreshStarted());
    // The wait ended without announcing anything more.
    EXPECT_FALSE(WaitUntil([&] { return events_->Lines().size() > 1; },
                           std::chrono::milliseconds(300)));
}

// A bar whose status says it resets is expected back when its connection goes: it stays listed,
// away and silent, for as long as a return may take, and is announced gone when it is not back.
TEST_F(DeviceCoreTest, Kbr7WhoseBlockShowsAResetIsAwayUntilItsWaitEnds) {
    MockFile file(dir_, "kbr7.json", Document("kbr7"));
    auto connection = file.Connect();
    auto device = Ready(connection);
    EXPECT_TRUE(device->IsStatusPollingStarted());
    Device::StatusBlock block{};
    block[8] = 0x10;  // soft reset
    device->OnDeviceStatus(block);
    EXPECT_TRUE(device->IsBusy());

    device->RemoveConnection(connection);
    EXPECT_FALSE(device->IsStatusPollingStarted());
    EXPECT_TRUE(events_->Lines().empty());
    EXPECT_EQ(device->GetPresence(), Device::Presence::kAway);
    ASSERT_TRUE(events_->WaitForCount(1));
    EXPECT_EQ(events_->Lines(), std::vector<std::string>{kDisconnected});
    EXPECT_EQ(device->GetPresence(), Device::Presence::kAbsent);
}

TEST_F(DeviceCoreTest, LossDuringAnUpdateReportsTheFailureExceptOnACamera) {
    struct Case {
        const char* type;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"kbr7",
         {"load failure 100 Device was disconnected during firmware load.", kDisconnected}},
        {"kbr6",
         {"load failure 100 Device was disconnected during firmware load.", kDisconnected}},
        {"rk47", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        MockFile file(dir_, std::string(c.type) + ".json", Document(c.type));
        auto connection = file.Connect();
        auto device = Ready(connection);
        {
            std::lock_guard<std::mutex> lock(log_->mutex);
            log_->loading = true;
        }
        device->StoreFirmwareImage(MakeSharedBytes(Bytes{1, 2, 3}));
        device->SetUpdatingFirmware(true);
        device->RemoveConnection(connection);
        EXPECT_EQ(events_->Lines(), c.events);
        EXPECT_EQ(device->StoredFirmwareImage() == nullptr, !c.events.empty());
        EXPECT_FALSE(device->IsResetting());
    }
}

TEST_F(DeviceCoreTest, ConnectedOnlyFromNoneToOneConnection) {
    MockFile first(dir_, "a.json", Document("kbr5"));
    MockFile second(dir_, "b.json", Document("kbr5"));
    auto device = MakeDevice(log_);
    EventLog events(*device);

    device->AddConnection(first.Connect());
    device->AddConnection(second.Connect());
    // The same identity replaces the first facade, in its place: it is still the source that
    // arrived first, the one the device talks through.
    device->AddConnection(first.Connect());
    EXPECT_EQ(events.Lines(), std::vector<std::string>{kConnected});
    const auto ids = device->GetConnectionIds();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], first.Connect()->IdentityName());
    EXPECT_TRUE(device->UsesConnection(first.Connect()));
    EXPECT_FALSE(device->UsesConnection(second.Connect()));

    device->RemoveConnection(first.Connect());
    EXPECT_EQ(events.Lines().size(), 1u);
    device->RemoveConnection(second.Connect());
    EXPECT_EQ(events.Lines(), (std::vector<std::string>{kConnected, kDisconnected}));
}

// A second connection of the same identity replaces the only one: the device never went from no
// connection to one, so nothing is announced.
TEST_F(DeviceCoreTest, ReplacingTheOnlyConnectionAnnouncesNothing) {
    MockFile file(dir_, "a.json", Document("kbr5"));
    auto device = MakeDevice(log_);
    EventLog events(*device);

    device->AddConnection(file.Connect());
    device->AddConnection(file.Connect());
    EXPECT_EQ(events.Lines(), std::vector<std::string>{kConnected});
    EXPECT_EQ(device->GetConnectionIds().size(), 1u);

    device->RemoveConnection(file.Connect());
    device->AddConnection(file.Connect());
    EXPECT_EQ(events.Lines(), (std::vector<std::string>{kConnected, kDisconnected, kConnected}));
}

// A device that says it is back accepts requests: by the time "reconnected" is published the
// update flag is clear and its restart has ended.
TEST_F(DeviceCoreTest, ReconnectedAfterTheUpdateFlagIsCleared) {
    MockFile file(dir_, "kbr7.json", Document("kbr7"));
    auto device = Ready(file.Connect());
    device->SetUpdatingFirmware(true);
    // A load's restart begins with its first "resetting".
    device->HandleLoadEvent(device::firmware::LoadEvent{1, 90, "resetting", "", L"", 0});
    const auto back = device->RunningRestart();
    ASSERT_TRUE(back);

    struct Seen {
        bool updating = true;
        bool fulfilled = false;
        std::promise<std::shared_ptr<device::command::Response>> answer;
    };
    auto seen = std::make_shared<Seen>();
    std::weak_ptr<Device> weak = device;
    device->ConnectionEvents().Subscribe([seen, weak, back](void*, const auto& args) {
        const auto self = weak.lock();
        if (args.payload.status != 3 || !self) {
            return;
        }
        seen->updating = self->IsUpdatingFirmware();
        seen->fulfilled = !back->Running();
        self->GetProperty("speaker_volume", [seen](std::shared_ptr<device::command::Response> r) {
            seen->answer.set_value(std::move(r));
        });
    });
    auto answered = seen->answer.get_future();
    // Its document reports it back.
    device->OnPlaceReport(device->GetConnectionIds().front(), Restart::End::kBack);
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(seen->updating);
    EXPECT_TRUE(seen->fulfilled);
    const auto response = answered.get();
    EXPECT_NE(response->statusName, "ErrorFirmwareUpdateInProgress") << response->message;
    // The restart's end goes on after its "reconnected" (the load's final event): the device is
    // stopped, which waits for it, before the test's log goes.
    device->Stop();
}

// A reconnect wait that outlives its device ends quietly.
TEST_F(DeviceCoreTest, ReconnectWaitOutlivedByItsDeviceEndsQuietly) {
    ConfigDeviceSim usb({0x5E9B, 0x0001, 63, L"K6", true, false});
    auto device = Ready(usb.Connect());
    std::weak_ptr<Device> weak = device;
    device->RemoveConnection(usb.Connect());
    ASSERT_TRUE(device->IsResetting());
    device.reset();
    EXPECT_TRUE(weak.expired());
    // The wait (50 ms at this scale) runs out with nothing left to announce to.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(events_->Lines().empty());
}

// ---- Product kind ------------------------------------------------------------------------------

TEST_F(DeviceCoreTest, ProductKindFromUsbIdsThenMockFileThenSpi) {
    struct Case {
        std::uint16_t vendor;
        std::uint16_t product;
        std::int32_t kind;
    };
    const Case cases[] = {
        {0x5E9B, 0x0001, 1}, {0x5E9B, 0x0002, 0}, {0x5E9B, 0x8002, 0}, {0x5E9B, 0x0003, 2},
        {0x5E9B, 0x8003, 2}, {0x5E9B, 0x0004, 5}, {0x5E9B, 0x8004, 5}, {0x5E9B, 0x0011, 3},
        {0x5E9B, 0x0104, 8}, {0x046D, 0x0825, 4},
    };
    MockFile other(dir_, "other.json", Document("kbr6"));
    std::uint32_t container = 50;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.product);
        ConfigDeviceSim usb({c.vendor, c.product, ++container, L"K", true, false});
        auto device = MakeDevice(log_);
        // Listed first, the mock file still gives way to the USB connection.
        device->AddConnection(other.Connect());
        device->AddConnection(usb.Connect());
        device->DetectProductKind();
        EXPECT_EQ(device->GetProductKind(), c.kind);
    }
    auto device = MakeDevice(log_);
    device->DetectProductKind();
    EXPECT_EQ(device->GetProductKind(), 8);  // nothing to go by
    auto spi = std::make_shared<SPIConnection>(
        L"spi", network::transport::ChannelList{
                    std::make_shared<network::transport::SPIChannel>(L"spi0")});
    device->AddConnection(spi);
    device->DetectProductKind();
    EXPECT_EQ(device->GetProductKind(), 2);
    device->AddConnection(other.Connect());
    device->DetectProductKind();
    EXPECT_EQ(device->GetProductKind(), 1);  // the mock file before SPI
    device->RemoveConnection(other.Connect());
    device->RemoveConnection(spi);
    device->DetectProductKind();
    EXPECT_EQ(device->GetProductKind(), 1);  // without connections the kind stays
}

// A device set up again on a source that now tells another product (its document replaced by
// another product's with its id) stays the product it is; one that tells nothing keeps it too,
// and its own document back sets it up as itself.
TEST_F(DeviceCoreTest, ADeviceSetUpAgainStaysItsProductWhateverItsDocumentNowTells) {
    MockFile file(dir_, "a.json", Document("kbr6"));
    const auto device = Ready(file.Connect());
    ASSERT_EQ(device->GetProductKind(), 1);
    for (const std::string& text : {Document("rk47"), Document("kbr5"), std::string("{"), Document("dual-kbr")}) {
        SCOPED_TRACE(text);
        dir_.Write("a.json", text);
        device->Initialize(1);
        EXPECT_EQ(device->GetProductKind(), 1);
    }
    // A device that knew no product yet takes the one its source tells.
    MockFile unread(dir_, "b.json", "{");
    const auto fresh = Ready(unread.Connect());
    ASSERT_EQ(fresh->GetProductKind(), 8);
    dir_.Write("b.json", Document("rk47"));
    fresh->Initialize(1);
    EXPECT_EQ(fresh->GetProductKind(), 3);
}

// ---- The end of Initialize during an update ----------------------------------------------------

// A load lost in its critical section (it could no longer be cancelled) is resumed when the
// device is back; a QMX hub ends the update instead, since its image was let go.
TEST_F(DeviceCoreTest, InterruptedUpdateResumesExceptOnAHub) {
    struct Case {
        const char* type;
        bool resumed;
    };
    for (const Case c : {Case{"kbr7", true}, Case{"QMX_hub", false}}) {
        SCOPED_TRACE(c.type);
        auto log = std::make_shared<Log>();
        MockFile file(dir_, std::string(c.type) + ".json", Document(c.type));
        auto device = MakeDevice(log);
        device->AddConnection(file.Connect());
        device->Initialize(1);
        device->StoreFirmwareImage(MakeSharedBytes(Bytes{1, 2, 3}));
        device->SetUpdatingFirmware(true);
        device->RemoveConnection(file.Connect());
        EXPECT_FALSE(device->LoadWasRunning());
        EXPECT_NE(device->StoredFirmwareImage(), nullptr);

        device->AddConnection(file.Connect());
        device->Initialize(1);
        EXPECT_EQ(log->Count("motif"), 1);
        if (c.resumed) {
            EXPECT_TRUE(WaitUntil([&] { return log->Count("resume") == 1; }));
            EXPECT_EQ(log->Count("cancel"), 0);
            EXPECT_TRUE(device->IsUpdatingFirmware());
            EXPECT_NE(device->StoredFirmwareImage(), nullptr);
        } else {
            EXPECT_EQ(log->Count("cancel"), 1);
            EXPECT_FALSE(device->IsUpdatingFirmware());
            EXPECT_EQ(device->StoredFirmwareImage(), nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ(log->Count("resume"), 0);
        }
    }
}

// ---- Sticky errors -----------------------------------------------------------------------------

// Initialize writes the sticky-error resets through a "pjp" channel over HID: a QMX hub on
// USB sends them first, before anything else goes out; a hub on a mock file has no such channel.
TEST_F(DeviceCoreTest, StickyErrorsAreWrittenThroughAPjpChannelOverHid) {
    ConfigDeviceSim::Options options;
    options.productId = 0x0004;
    options.config = false;
    options.pjp = true;
    ConfigDeviceSim hub(options);
    // A released firmware of a recent version, as the version probe would find it.
    class ReleasedHub : public RecordingServices {
      public:
        using RecordingServices::RecordingServices;
        void ProbeFirmwareVersion(Device& device) override {
            device.SetFirmwareRecord(
                device::firmware::MakeFirmware(device.GetProductKind(), {9, 9, 9}, 0));
        }
    };
    auto device = std::make_shared<Device>(std::make_unique<ReleasedHub>(log_));
    device->AddConnection(hub.Connect());
    device->Initialize(1);
    const auto writes = hub.PjpWrites();
    ASSERT_GE(writes.size(), 2u);
    auto carries = [](const Bytes& report, std::uint8_t first) {
        const Bytes tail{first, 31};
        return std::search(report.begin(), report.end(), tail.begin(), tail.end()) != report.end();
    };
    EXPECT_TRUE(carries(writes.front(), 0));
    EXPECT_TRUE(std::any_of(writes.begin(), writes.end(),
                            [&](const Bytes& report) { return carries(report, 1); }));
}

// ---- Initialize for each kind and transport ----------------------------------------------------

struct InitCase {
    const char* name;
    std::function<Device::ConnectionPtr(DeviceCoreTest&)> connect;
    std::vector<std::string> channels;
    bool polling;
    bool refresh;
    bool audio;
};

TEST_F(DeviceCoreTest, InitializeBuildsTheAgentAndBackgroundWorkPerKindAndTransport) {
    std::vector<std::unique_ptr<ConfigDeviceSim>> usb;
    auto usbDevice = [&usb](std::uint16_t product, bool config, bool pjp) {
        return [&usb, product, config, pjp](DeviceCoreTest&) -> Device::ConnectionPtr {
            ConfigDeviceSim::Options options;
            options.productId = product;
            options.container = static_cast<std::uint32_t>(usb.size() + 1);
            options.config = config;
            options.pjp = pjp;
            usb.push_back(std::make_unique<ConfigDeviceSim>(options));
            return usb.back()->Connect();
        };
    };
    auto mock = [](const char* type, const char* build = "release") {
        return [type, build](DeviceCoreTest& test) -> Device::ConnectionPtr {
            return MockFile(test.dir_, std::string(type) + build + ".json", Document(type, build))
                .Connect();
        };
    };
    auto spi = [](DeviceCoreTest&) -> Device::ConnectionPtr {
        return std::make_shared<SPIConnection>(
            L"spi", network::transport::ChannelList{
                        std::make_shared<network::transport::SPIChannel>(L"spi0")});
    };
    const InitCase cases[] = {
        {"usb kbr7", usbDevice(0x0003, true, true), {"hid", "hid-pjp"}, true, false, true},
        {"usb kbr7 manufacturing", usbDevice(0x8003, true, false), {"hid"}, false, false, true},
        {"usb kbr6", usbDevice(0x0001, true, false), {"hid"}, false, true, true},
        {"usb hub", usbDevice(0x0004, false, true), {"hid-pjp"}, false, false, true},
        {"mock kbr5", mock("kbr5"), {"mock"}, false, false, true},
        {"mock kbr7 development", mock("kbr7", "development"), {"mock"}, true, false, true},
        {"mock kbr7 manufacturing", mock("kbr7", "manufacturing"), {"mock"}, false, false, true},
        {"mock rk47", mock("rk47"), {"mock"}, false, false, false},
        {"mock camera", mock("generic-uvc"), {"mock"}, false, false, false},
        // A hub in a watched folder is polled, to follow its parts; not in a manufacturing build.
        {"mock hub", mock("QMX_hub"), {"mock"}, true, false, true},
        {"mock hub manufacturing", mock("QMX_hub", "manufacturing"), {"mock"}, false, false, true},
        {"spi", spi, {"spi"}, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto log = std::make_shared<Log>();
        auto device = MakeDevice(log);
        device->AddConnection(c.connect(*this));
        device->Initialize(7);
        auto agent = device->ConfigurationAgent();
        ASSERT_TRUE(agent);
        EXPECT_EQ(agent->ChannelKinds(), c.channels);
        EXPECT_EQ(device->IsStatusPollingStarted(), c.polling);
        EXPECT_EQ(device->IsComponentRefreshStarted(), c.refresh);
        EXPECT_FALSE(device->IsPushListenerRunning());
        EXPECT_EQ(log->Count("audio-agent 7"), c.audio ? 1 : 0);
        // The firmware and file steps come in their order.
        const auto calls = log->Calls();
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3),
                  (std::vector<std::string>{"probe", "load-agent", "file-transfer"}));
        if (std::string(c.name) == "spi") {
            // Sequence 0x7F first, then 3..0x7F.
            EXPECT_EQ(agent->NextConfigurationSequence(), 0x7F);
        }
    }
}

// A QMX hub on the mock server is polled for its status block, unless it runs a manufacturing
// build; it gets no push listener.
TEST_F(DeviceCoreTest, HubOnTheMockServerIsPolledUnlessManufacturing) {
    namespace sl = utilities::socket_library;
    // The mock-server client's reply time-outs keep their real length: shortened a hundredfold,
    // a busy machine misses them.
    timing::ScopedScale realTime{1.0};
    const std::string hub =
        R"({"type":"QMX_SystemHub","buildType":"release","QMX_SystemHub_count":1,)"
        R"("QMX_AudioBar_count":0,"QMX_MicPod_count":0,"state":{}})";
    for (const char* build : {"release", "manufacturing"}) {
        SCOPED_TRACE(build);
        MockServer server;
        server.AddDevice(sl::MockDeviceRecord::Make(
                             Guid{0xDE000020, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}}, 0,
                             "QMX_SystemHub", build, 0x5E9B, 4),
                         hub);
        network::physical::SocketConnectionMonitor monitor{{}};
        std::ostringstream out;
        ASSERT_TRUE(monitor.ConnectMockServer(
            {server.Host(), server.Port(), "{00000000-0000-0000-0000-000000000000}"}, out))
            << out.str();
        const auto connections = monitor.GetConnections();
        ASSERT_EQ(connections.size(), 1u);
        auto device = MakeDevice(log_);
        device->AddConnection(connections[0]);
        device->Initialize(1);
        EXPECT_EQ(device->GetProductKind(), 5);
        ASSERT_NE(device->FindSockConnection(), nullptr);
        const auto kinds = device->ConfigurationAgent()->ChannelKinds();
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), "mock"), kinds.end());
        EXPECT_EQ(device->IsStatusPollingStarted(), std::string(build) == "release");
        EXPECT_FALSE(device->IsPushListenerRunning());
        device.reset();
    }
}

// ---- IsUsbConnected ----------------------------------------------------------------------------

TEST_F(DeviceCoreTest, IsUsbConnectedByKindTransportAndStatusBit) {
    struct Case {
        const char* type;
        bool usbBit;
        bool expected;
    };
    const Case cases[] = {
        {"kbr5", true, false},       {"kbr6", true, false},    {"rk47", true, false},
        {"generic-uvc", true, false}, {"QMX_SP", true, false}, {"QMX_MP", true, false},
        {"kbr7", false, false},      {"kbr7", true, true},     {"QMX_hub", false, false},
        {"QMX_hub", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + (c.usbBit ? " usb bit" : ""));
        auto device = Ready(MockFile(dir_, c.type + std::string(".json"), Document(c.type)).Connect());
        Device::StatusBlock block{};
        block[0] = 1;  // the first block is stored as it is
        block[11] = c.usbBit ? 1 : 0;
        device->OnDeviceStatus(block);
        EXPECT_EQ(device->IsUsbConnected(), c.expected);
    }
    // Through a USB facade, whatever the kind; without an agent, false.
    ConfigDeviceSim camera({0x5E9B, 0x0011, 9, L"CAM", true, false});
    auto device = Ready(camera.Connect());
    EXPECT_TRUE(device->IsUsbConnected());
    EXPECT_FALSE(MakeDevice(log_)->IsUsbConnected());
}

// ---- Texts -------------------------------------------------------------------------------------

TEST_F(DeviceCoreTest, ProductAndBuildTypeNames) {
    const std::map<std::string, std::string> names{
        {"kbr5", "kbr5"},          {"kbr6", "kbr6"},
        {"kbr7", "kbr7"},          {"rk47", "rk47"},
        {"generic-uvc", "generic-uvc"}, {"QMX_hub", "QMX"},
        {"QMX_SP", "QMX_AudioBar"}, {"QMX_MP", "QMX_MicPod"},
        {"toaster", "Unrecognized device"},
    };
    for (const auto& [type, name] : names) {
        auto device = Ready(MockFile(dir_, type + ".json", Document(type)).Connect());
        EXPECT_EQ(device->GetProductTypeName(), name) << type;
    }
    const std::map<std::string, std::string> builds{{"release", "release"},
                                                    {"development", "development"},
                                                    {"manufacturing", "manufacturing"},
                                                    {"nightly", "unknown"}};
    for (const auto& [build, name] : builds) {
        auto device = Ready(MockFile(dir_, build + ".json", Document("kbr5", build)).Connect());
        EXPECT_EQ(device->GetFirmwareBuildTypeName(), name) << build;
    }
}

TEST_F(DeviceCoreTest, GenericCameraInformation) {
    const std::string document =
        R"({"type":"generic-uvc","friendlyName":"Desk Cam","state":{"vid":"1133","pid":2085}})";
    MockFile file(dir_, "cam.json", document);
    auto device = Ready(file.Connect());
    EXPECT_EQ(device->GetGenericCameraInfo(),
              R"({"friendlyName":"Desk Cam","pid":2085,"vid":1133})");

    // A USB connection is asked before the mock file.
    sim::VideoCaptureSimulator().AddCamera(
        sim::SimCamera::Make(L"USB\\VID_046D&PID_0825&MI_00\\CAM", ContainerId(4), L"Web Cam"));
    ConfigDeviceSim usb({0x046D, 0x0825, 4, L"CAM", false, false});
    device->AddConnection(usb.Connect());
    EXPECT_EQ(device->GetGenericCameraInfo(),
              R"({"friendlyName":"Web Cam","pid":2085,"vid":1133})");

    // Without either connection.
    device->RemoveConnection(usb.Connect());
    device->RemoveConnection(file.Connect());
    EXPECT_EQ(device->GetGenericCameraInfo(), "unable to parse info");

    // Other kinds.
    EXPECT_EQ(Ready(MockFile(dir_, "k.json", Document("kbr5")).Connect())->GetGenericCameraInfo(),
              "generic uvc cameras only");
}

TEST_F(DeviceCoreTest, GenericCameraDocumentsThatCannotBeReadThrow) {
    struct Case {
        const char* document;
        const char* error;
    };
    const Case cases[] = {
        {R"({"type":"generic-uvc","friendlyName":"A","state":{"vid":"x1"}})", "stoi"},
        {R"({"type":"generic-uvc","state":{"vid":1}})", "type must be string, but is "},
        {R"({"type":"generic-uvc","friendlyName":7})", "type must be string, but is "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        MockFile file(dir_, "bad.json", c.document);
        auto device = Ready(file.Connect());
        ASSERT_EQ(device->GetProductKind(), 4);
        try {
            device->GetGenericCameraInfo();
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        // A document that is no JSON at all, once the kind is known.
        dir_.Write("bad.json", "{not json");
        EXPECT_THROW(device->GetGenericCameraInfo(), nlohmann::json::exception);
    }
}

}  // namespace
}  // namespace zelkor::test
