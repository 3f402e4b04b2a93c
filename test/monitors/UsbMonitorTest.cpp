/*
 * Runs the Windows USB connection monitor against a simulated device registry, hub tree and device
 * notifier. A test attaches devices to the registry and, where the speed matters, places matching
 * ones on the hub tree. It then calls the enumeration directly, or causes a refresh by a device
 * notice or a change of the id list and checks the events that the rescan publishes. An observing
 * subclass counts enumerations and refreshes and keeps the events, so the tests can wait for a
 * result. The simulators keep their state outside the fixture, which therefore resets them around
 * each test and checks that nothing is left open.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Utilities/Time.h"
#include "network/Channel.h"
#include "network/UsbConnection.h"
#include "network/UsbConnectionMonitor.h"
#include "platform/DeviceRegistry.h"
#include "platform/sim/SimDeviceNotifier.h"
#include "platform/sim/SimUsbHubTree.h"
#include "platform/sim/UsbSimulator.h"
#include "support/UsbSimFixture.h"

namespace {
namespace usb_monitor_test {

using namespace std::chrono_literals;
using zelkor::Guid;
using zelkor::network::physical::ConnectionList;
using zelkor::network::physical::ConnectionPtr;
using zelkor::network::physical::ConnectionState;
using zelkor::network::physical::DeviceIdPair;
using zelkor::network::physical::kSettleDelay;
using zelkor::network::physical::UsbConnection;
using zelkor::network::physical::WindowsUsbConnectionMonitor;
using zelkor::network::transport::GuidToWideString;
using zelkor::test::ContainerId;
using zelkor::test::HidCollection;
using zelkor::utilities::event::EventArgs;
namespace sim = zelkor::platform::sim;
namespace timing = zelkor::utilities::timing;

constexpr auto kGenerous = 10s;
// The product id has a letter and leading zeros, so matching it in a device path depends on
// padding and case: the text sought is pid_00ab.
constexpr std::int32_t kVid = 0x1234;
constexpr std::int32_t kPid = 0x00AB;

using UsbConnectionPtr = std::shared_ptr<UsbConnection<Guid>>;

UsbConnectionPtr AsUsb(const ConnectionPtr& connection) {
    return std::dynamic_pointer_cast<UsbConnection<Guid>>(connection);
}

// The USB monitor with its enumerations counted and its events recorded.
class ObservedUsbMonitor : public WindowsUsbConnectionMonitor {
  public:
    explicit ObservedUsbMonitor(std::vector<DeviceIdPair> pairs)
        : WindowsUsbConnectionMonitor(std::move(pairs)) {
        Subscribe([this](void*, const EventArgs<ConnectionState>& args) {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(args.payload);
            changed_.notify_all();
        });
    }
    // The listener and the rescans call the overrides below and use this class's mutex and
    // counters, so they must end before those members are destroyed.
    ~ObservedUsbMonitor() override { Shutdown(); }

    // Counts the call, runs the real enumeration without the lock so the tests can still read the
    // counters, then counts the end. The rescan compares and publishes after this returns, so
    // WaitForFinished alone does not promise that the events have arrived.
    ConnectionList GetConnections() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (calls_++ == 0) {
                firstCall_ = timing::Clock::now();
            }
        }
        ConnectionList result = WindowsUsbConnectionMonitor::GetConnections();
        std::lock_guard<std::mutex> lock(mutex_);
        ++finished_;
        changed_.notify_all();
        return result;
    }

    // Counts before passing on, so a refresh is seen at once although its rescan comes later.
    void Refresh() override {
        ++refreshes_;
        WindowsUsbConnectionMonitor::Refresh();
    }
    int Refreshes() const { return refreshes_.load(); }

    bool WaitForEvents(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kGenerous, [&] { return events_.size() >= count; });
    }
    bool WaitForFinished(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kGenerous, [&] { return finished_ >= count; });
    }
    std::vector<ConnectionState> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    int Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    timing::Clock::time_point FirstCall() {
        std::lock_guard<std::mutex> lock(mutex_);
        return firstCall_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ConnectionState> events_;
    int calls_ = 0;
    int finished_ = 0;
    timing::Clock::time_point firstCall_;
    std::atomic<int> refreshes_{0};
};

// Counts the settle delays requested while alive.
class SettleCounter {
  public:
    SettleCounter() {
        timing::SetSleepObserver([this](timing::Duration requested) {
            if (requested == kSettleDelay) {
                ++count_;
            }
        });
    }
    ~SettleCounter() { timing::SetSleepObserver({}); }
    int Count() const { return count_.load(); }

  private:
    std::atomic<int> count_{0};
};

// Waits until `condition` holds, polling through the time helper; false after kGenerous.
template <class Condition>
bool Eventually(Condition condition) {
    const auto deadline = timing::Clock::now() + kGenerous;
    while (!condition()) {
        if (timing::Clock::now() > deadline) {
            return false;
        }
        timing::SleepFor(5ms);
    }
    return true;
}

// Gives each test an empty hub tree with one root hub of four ports and a fresh notifier, on top
// of what the base fixture sets up. The registry and the hub tree are filled separately: the first
// decides which connections are found, the second only their speed.
class UsbMonitorTest : public zelkor::test::UsbSimTest {
  protected:
    void SetUp() override {
        UsbSimTest::SetUp();
        sim::UsbHubTreeSimulator().Reset();
        sim::ResetNotifier();
        root_ = sim::SimUsbHubTree::MakeHub(L"ROOT_HUB30#1", 4);
        sim::UsbHubTreeSimulator().AddHostController(L"\\\\?\\pci#hc0", root_);
    }
    // Monitors are locals of the test bodies and are gone by now, so the counts must be zero. The
    // base is torn down last, in reverse of SetUp.
    void TearDown() override {
        sim::ResetNotifier();
        EXPECT_EQ(sim::OpenListenerCount(), 0u);
        EXPECT_EQ(sim::RegistrationCount(), 0u);
        EXPECT_EQ(sim::UsbHubTreeSimulator().OpenHandles(), 0);
        sim::UsbHubTreeSimulator().Reset();
        UsbSimTest::TearDown();
    }

    // A device with one HID collection; when `port` is not 0 it also sits on that root-hub port
    // with the given serial string, speed byte and extended flags.
    sim::UsbDeviceSpec DeviceDesc(std::uint32_t n, const std::wstring& serial,
                                  std::uint16_t productId = kPid) {
        sim::UsbDeviceSpec desc;
        desc.vendorId = kVid;
        desc.productId = productId;
        // Becomes the identity name of the connection, so each device in a test needs its own n.
        desc.containerId = ContainerId(n);
        desc.serial = serial;
        desc.hidInterfaces = {HidCollection(0xFFCC, 1)};
        return desc;
    }
    // Ports are numbered from 1 and stored from 0, so port 2 is entry 1; a port outside 1 to 4
    // makes at() throw. Ids and serial must repeat those of the attached device, as the speed is
    // looked up by them.
    void PlaceOnPort(std::size_t port, const std::wstring& serial, std::uint8_t speed,
                     std::uint32_t flags = 0, std::uint16_t productId = kPid) {
        auto device = std::make_shared<sim::SimUsbDevice>();
        device->vendorId = kVid;
        device->productId = productId;
        device->serial = serial;
        device->speed = speed;
        device->extendedFlags = flags;
        root_->ports.at(port - 1).device = device;
    }

    std::shared_ptr<sim::SimUsbHub> root_;
};

// ---- Notices, rescans and events ---------------------------------------------------------------

TEST_F(UsbMonitorTest, BurstOfNoticesGivesOneEnumerationAndEachChangeOneEvent) {
    timing::ScopedScale scale(0.2);
    ObservedUsbMonitor monitor({{kVid, kPid}});
    monitor.Start();
    ASSERT_TRUE(monitor.WaitReady(kGenerous));
    // One registration for the USB device class and one for the WinUSB class.
    EXPECT_EQ(sim::RegistrationCount(), 2u);

    const sim::DeviceId device = sim::Attach(DeviceDesc(1, L"SN1"));
    PlaceOnPort(2, L"SN1", 2, 1);  // high speed raised to SuperSpeed by the extended flags
    const std::wstring path = sim::UsbDevicePath(device);

    SettleCounter settles;
    const auto first = timing::Clock::now();
    sim::RaiseDeviceChange(true, path, 3);
    timing::SleepFor(50ms);
    sim::RaiseDeviceChange(true, path, 2);

    ASSERT_TRUE(monitor.WaitForEvents(1));
    EXPECT_GE(monitor.FirstCall() - first, timing::Scaled(kSettleDelay));
    EXPECT_EQ(settles.Count(), 1);
    // A marker refresh queues behind anything the burst left; after its enumeration only two
    // enumerations may have run.
    monitor.Refresh();
    ASSERT_TRUE(monitor.WaitForFinished(2));
    EXPECT_EQ(monitor.Calls(), 2);

    std::vector<ConnectionState> events = monitor.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].connected);
    const UsbConnectionPtr usb = AsUsb(events[0].connection);
    ASSERT_NE(usb, nullptr);
    EXPECT_EQ(usb->IdentityName(), GuidToWideString(ContainerId(1)));
    EXPECT_EQ(usb->VendorId(), kVid);
    EXPECT_EQ(usb->ProductId(), kPid);
    EXPECT_EQ(usb->Serial(), L"SN1");
    EXPECT_EQ(usb->Speed(), 4);
    EXPECT_EQ(usb->ChannelCount(), 1u);

    // The registry changes before the notice, because the notice only starts a rescan and the
    // rescan finds out what is gone.
    ASSERT_TRUE(sim::Remove(device));
    sim::RaiseDeviceChange(false, path, 2);
    ASSERT_TRUE(monitor.WaitForEvents(2));
    monitor.Refresh();
    // Enumerations so far: the burst, its marker, the removal and a second marker.
    ASSERT_TRUE(monitor.WaitForFinished(4));
    events = monitor.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[1].disconnected);
    // The removal carries the object announced at first, since an unchanged connection keeps its
    // known object across rescans.
    EXPECT_EQ(events[1].connection, events[0].connection);
    EXPECT_TRUE(monitor.KnownConnections().empty());
}

TEST_F(UsbMonitorTest, OnlyDeviceInterfaceArrivalsAndRemovalsRefresh) {
    ObservedUsbMonitor monitor({{kVid, kPid}});
    monitor.Start();
    ASSERT_TRUE(monitor.WaitReady(kGenerous));
    using zelkor::platform::DeviceChange;
    using zelkor::platform::DeviceNoticeSubject;
    struct Case {
        DeviceChange change;
        DeviceNoticeSubject subject;
        Guid interfaceClass;
        int refreshes;
    };
    // The last value is how many refreshes the notice adds. The one monitor serves all cases, so
    // the expected total runs 0, 0, 0, 0, 1, 2.
    const Case cases[] = {
        {DeviceChange::kNodesChanged, DeviceNoticeSubject::kNone, Guid{}, 0},
        {DeviceChange::kArrival, DeviceNoticeSubject::kHandle, Guid{}, 0},
        {DeviceChange::kOther, DeviceNoticeSubject::kDeviceInterface,
         zelkor::platform::kUsbDeviceInterfaceClass, 0},
        // a class nobody registered for is not delivered at all
        {DeviceChange::kArrival, DeviceNoticeSubject::kDeviceInterface,
         zelkor::platform::kHidInterfaceClass, 0},
        {DeviceChange::kArrival, DeviceNoticeSubject::kDeviceInterface,
         zelkor::platform::kUsbDeviceInterfaceClass, 1},
        {DeviceChange::kRemoveComplete, DeviceNoticeSubject::kDeviceInterface,
         zelkor::platform::kWinUsbInterfaceClass, 1},
    };
    int expected = 0;
    for (const Case& c : cases) {
        zelkor::platform::DeviceNotice notice;
        notice.change = c.change;
        notice.subject = c.subject;
        notice.interfaceClass = c.interfaceClass;
        sim::RaiseNotice(notice);
        // Waits until the listener has handled the notice. Without it a case that expects no
        // refresh could pass before the notice was looked at.
        ASSERT_TRUE(Eventually([] { return sim::IdleListenerCount() == 1; }));
        expected += c.refreshes;
        EXPECT_EQ(monitor.Refreshes(), expected);
    }
}

// ---- Enumeration -------------------------------------------------------------------------------

TEST_F(UsbMonitorTest, DevicePathsMatchTheLowerCaseIdTextsAndSerialsComeFromInstanceIds) {
    struct Case {
        const char* what;
        std::wstring devicePath;  // empty: the simulator's default, lower case
        std::uint16_t productId;
        std::optional<std::wstring> instanceId;
        bool instanceReadable;
        bool containerReadable;
        bool reported;
        std::wstring serial;
    };
    const std::wstring tail = L"#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
    // The vendor and product texts are looked for separately, so their order does not matter. The
    // serial is what follows the last backslash or slash of the instance id:
    // USB\VID_1234&PID_00AB\A1B2C3 gives A1B2C3, and an id without either is taken whole. A device
    // whose serial cannot be read is still reported; one without a readable container id is not,
    // since that id is its identity.
    const std::vector<Case> cases = {
        {"ids in any order and place", L"\\\\?\\usb#pid_00ab#x&vid_1234" + tail, kPid,
         L"USB\\VID_1234&PID_00AB\\A1B2C3", true, true, true, L"A1B2C3"},
        {"upper-case vendor text only does not match", L"\\\\?\\usb#VID_1234&pid_00ab" + tail, kPid,
         std::nullopt, true, true, false, L""},
        {"product id 1 is written pid_0001", L"", 0x0001, L"USB\\VID_1234&PID_0001\\P1", true, true,
         true, L"P1"},
        {"instance id without a separator is the serial", L"", kPid, L"WHOLE-ID", true, true, true,
         L"WHOLE-ID"},
        {"a forward slash separates too", L"", kPid, L"USB/VID_1234/FWD", true, true, true, L"FWD"},
        {"unreadable instance id: empty serial", L"", kPid, std::nullopt, false, true, true, L""},
        {"instance id too long for the buffer: empty serial", L"", kPid,
         L"USB\\" + std::wstring(130, L'x'), true, true, true, L""},
        {"unreadable container id: left out", L"", kPid, std::nullopt, true, false, false, L""},
    };
    // Found connections are looked up by identity name, not by position, as the left-out cases
    // shift the positions. The pointers stay valid because `cases` is const.
    std::map<std::wstring, const Case*> expected;
    std::uint32_t n = 1;
    for (const Case& c : cases) {
        sim::UsbDeviceSpec desc = DeviceDesc(n, L"S" + std::to_wstring(n), c.productId);
        desc.devicePath = c.devicePath;
        desc.instanceId = c.instanceId;
        desc.instanceIdReadable = c.instanceReadable;
        desc.containerIdReadable = c.containerReadable;
        sim::Attach(desc);
        expected[GuidToWideString(ContainerId(n))] = &c;
        ++n;
    }

    // The second pair is for the case with product id 1. The monitor is not started: the
    // enumeration is called directly and needs no listener.
    ObservedUsbMonitor monitor({{kVid, kPid}, {kVid, 0x0001}});
    const ConnectionList found = monitor.GetConnections();

    std::size_t reported = 0;
    for (const Case& c : cases) {
        reported += c.reported ? 1 : 0;
    }
    // Six of the eight. The loop below checks only what was found, so a missing connection shows
    // up here.
    EXPECT_EQ(found.size(), reported);
    // The sort check below means attach order only as long as the texts of ContainerId(n) ascend
    // with n.
    std::vector<std::wstring> order;
    for (const ConnectionPtr& connection : found) {
        const UsbConnectionPtr usb = AsUsb(connection);
        ASSERT_NE(usb, nullptr);
        const Case& c = *expected.at(usb->IdentityName());
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(c.reported);
        EXPECT_EQ(usb->Serial(), c.serial);
        EXPECT_EQ(usb->ProductId(), c.productId);
        EXPECT_EQ(usb->Speed(), 0);  // nothing sits on the hub tree
        order.push_back(usb->IdentityName());
    }
    // Enumeration order is attach order.
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST_F(UsbMonitorTest, FirstMatchingPairGivesTheIds) {
    sim::UsbDeviceSpec desc = DeviceDesc(1, L"S1");
    desc.devicePath = L"\\\\?\\usb#vid_1234&pid_00ab&pid_0001#S1#x";
    sim::Attach(desc);
    // The path holds both product ids. The list is tried in its own order, so 0x0001 wins although
    // pid_00ab stands first in the path.
    ObservedUsbMonitor monitor({{kVid, 0x0001}, {kVid, kPid}});
    const ConnectionList found = monitor.GetConnections();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(AsUsb(found[0])->ProductId(), 0x0001);
}

TEST_F(UsbMonitorTest, SpeedComesFromTheHubWalkByIdsAndSerial) {
    sim::Attach(DeviceDesc(1, L"SER_A"));
    sim::Attach(DeviceDesc(2, L"SER_B"));
    sim::Attach(DeviceDesc(3, L"NOWHERE"));
    PlaceOnPort(1, L"SER_A", 1);       // Full
    PlaceOnPort(3, L"SER_B__", 2, 4);  // SuperPlus; trailing underscores are trimmed
    ObservedUsbMonitor monitor({{kVid, kPid}});
    const ConnectionList found = monitor.GetConnections();
    ASSERT_EQ(found.size(), 3u);
    // Speed byte 1 gives 2, and byte 2 with flag 4 gives 5. A device that no port matches keeps 0
    // but is still reported.
    EXPECT_EQ(AsUsb(found[0])->Speed(), 2);
    EXPECT_EQ(AsUsb(found[1])->Speed(), 5);
    EXPECT_EQ(AsUsb(found[2])->Speed(), 0);  // on no port
}

TEST_F(UsbMonitorTest, UnreadableInstanceIdSkipsTheHubWalk) {
    sim::UsbDeviceSpec desc = DeviceDesc(1, L"S1");
    desc.instanceIdReadable = false;
    sim::Attach(desc);
    // The device does sit on a port, so a speed of 0 comes from leaving out the walk, which the
    // empty list of opened names confirms.
    PlaceOnPort(1, L"S1", 2);
    ObservedUsbMonitor monitor({{kVid, kPid}});
    const ConnectionList found = monitor.GetConnections();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(AsUsb(found[0])->Speed(), 0);
    EXPECT_TRUE(sim::UsbHubTreeSimulator().OpenedNames().empty());
}

TEST_F(UsbMonitorTest, RegistryFailuresGiveEmptyOrShorterLists) {
    sim::Attach(DeviceDesc(1, L"S1"));
    sim::Attach(DeviceDesc(2, L"S2"));
    ObservedUsbMonitor monitor({{kVid, kPid}});

    // Fails one call only, so the failure is used up by the enumeration right after it and the
    // next one starts without it.
    sim::FailCall(sim::Call::kOpenInterfaceSet, zelkor::platform::Error::kFailed, 1);
    EXPECT_TRUE(monitor.GetConnections().empty());

    // The first interface cannot be enumerated: skipped, the walk goes on.
    sim::FailCall(sim::Call::kEnumInterface, zelkor::platform::Error::kFailed, 1);
    ConnectionList found = monitor.GetConnections();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->IdentityName(), GuidToWideString(ContainerId(2)));

    // The first device node cannot be examined: the walk ends there.
    sim::FailCall(sim::Call::kEnumDevice, zelkor::platform::Error::kFailed, 1);
    // Empty although a second device is attached, since this error ends the walk where a failed
    // interface is merely skipped.
    EXPECT_TRUE(monitor.GetConnections().empty());
    EXPECT_EQ(sim::OpenInterfaceSetCount(), 0u);
}

// A persistent enumeration error ends the walk after a run of failures, with what was found
// before it.
TEST_F(UsbMonitorTest, PersistentEnumerationErrorEndsTheWalk) {
    constexpr int kBound = zelkor::network::transport::kMaxConsecutiveEnumFailures;
    sim::Attach(DeviceDesc(1, L"S1"));
    sim::Attach(DeviceDesc(2, L"S2"));
    ObservedUsbMonitor monitor({{kVid, kPid}});
    zelkor::test::TraceCapture traces;
    // Index 0 answers, every later enumeration fails (the connection's own HID and WinUSB walks
    // for the device found meet the same error and end the same way).
    sim::FailCall(sim::Call::kEnumInterface, zelkor::platform::Error::kFailed, 100000, 1);
    const int before = sim::CallCount(sim::Call::kEnumInterface);
    const ConnectionList found = monitor.GetConnections();
    sim::ClearFailures();
    // Three walks can meet the error, each ending after kBound failures, plus the one call that
    // answered: 3 * kBound + 1, which stays within the limit.
    EXPECT_LE(sim::CallCount(sim::Call::kEnumInterface) - before, 4 * kBound);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->IdentityName(), GuidToWideString(ContainerId(1)));
    EXPECT_TRUE(traces.Contains("USB device walk ended after " + std::to_string(kBound) +
                                " failed enumerations in a row"));
    EXPECT_EQ(sim::OpenInterfaceSetCount(), 0u);
}

// ---- Device ids --------------------------------------------------------------------------------

TEST_F(UsbMonitorTest, DeviceIdChangesRefreshAndKeepDuplicatesUntilRemoved) {
    timing::ScopedScale scale(0.1);
    sim::Attach(DeviceDesc(1, L"S1", 0x0042));
    // With no ids nothing matches, so the attached device stays unknown until the first
    // AddDeviceId.
    ObservedUsbMonitor monitor({});
    monitor.AddDeviceId({kVid, 0x0042});
    monitor.AddDeviceId({kVid, 0x0042});
    ASSERT_TRUE(monitor.WaitForEvents(1));  // not started: rescans follow the list changes
    // Takes away one of the two equal entries. The other still matches, so the device stays
    // connected until the second removal.
    monitor.RemoveDeviceId({kVid, 0x0042});
    monitor.RemoveDeviceId({0x9999, 0x9999});  // not in the list: still refreshes
    EXPECT_EQ(monitor.DeviceIds(), (std::vector<DeviceIdPair>{{kVid, 0x0042}}));
    ASSERT_TRUE(monitor.WaitForFinished(2));
    monitor.RemoveDeviceId({kVid, 0x0042});
    ASSERT_TRUE(monitor.WaitForEvents(2));
    EXPECT_TRUE(monitor.Events()[1].disconnected);
    EXPECT_TRUE(monitor.DeviceIds().empty());
}

// ---- Listener set-up and shutdown --------------------------------------------------------------

TEST_F(UsbMonitorTest, ListenerSetUpFailurePrintsEndsTheListenerAndRescansStillWork) {
    struct Case {
        const char* what;
        bool openFails;
        std::string message;
    };
    const Case cases[] = {
        {"listener cannot be opened", true, "CreateWindowExA() failed [Error: b]\r\n"},
        {"second class cannot be registered", false,
         "RegisterDeviceNotificationA() failed [Error: 3]\r\n"},
    };
    timing::ScopedScale scale(0.1);
    std::uint32_t n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::ResetNotifier();
        if (c.openFails) {
            sim::FailOpenListener(zelkor::platform::Error::kOutOfResources, 1);
        } else {
            // One registration succeeds, the next fails, so there is a first one to undo.
            sim::FailRegister(zelkor::platform::Error::kAccessDenied, 1, 1);
        }
        ObservedUsbMonitor monitor({});
        // Capture starts before the listener thread can print. It is ended before the ASSERT
        // below, which would otherwise leave the output captured when it returns early.
        testing::internal::CaptureStdout();
        monitor.Start();
        const bool ended = Eventually([&] { return monitor.ListenerExitCode().has_value(); });
        const std::string printed = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ended);
        EXPECT_EQ(*monitor.ListenerExitCode(), 1u);
        EXPECT_EQ(printed, c.message);
        EXPECT_FALSE(monitor.WaitReady(0ms));
        EXPECT_EQ(sim::OpenListenerCount(), 0u);
        EXPECT_EQ(sim::RegistrationCount(), 0u);  // the first registration was undone

        // No notice can arrive without a listener; the rescan comes from AddDeviceId.
        const sim::DeviceId device = sim::Attach(DeviceDesc(n, L"S"));
        monitor.AddDeviceId({kVid, kPid});
        ASSERT_TRUE(monitor.WaitForEvents(1));
        sim::Remove(device);
        ++n;
    }
}

TEST_F(UsbMonitorTest, DestructorEndsTheListenerAndItsRegistrations) {
    {
        ObservedUsbMonitor never({{kVid, kPid}});  // never started: nothing to wait for
    }
    // The vector type is spelled out because make_unique cannot deduce it from a braced list.
    auto monitor = std::make_unique<ObservedUsbMonitor>(std::vector<DeviceIdPair>{{kVid, kPid}});
    monitor->Start();
    ASSERT_TRUE(monitor->WaitReady(kGenerous));
    EXPECT_EQ(sim::OpenListenerCount(), 1u);
    EXPECT_EQ(sim::RegistrationCount(), 2u);
    // The counts are read without waiting, so the destructor must not return before the listener
    // has closed.
    monitor.reset();
    EXPECT_EQ(sim::OpenListenerCount(), 0u);
    EXPECT_EQ(sim::RegistrationCount(), 0u);
}

TEST_F(UsbMonitorTest, DestructionDuringABurstJoinsEveryThread) {
    timing::ScopedScale scale(0.1);
    auto monitor = std::make_unique<ObservedUsbMonitor>(std::vector<DeviceIdPair>{{kVid, kPid}});
    monitor->Start();
    ASSERT_TRUE(monitor->WaitReady(kGenerous));
    const sim::DeviceId device = sim::Attach(DeviceDesc(1, L"S1"));
    // No wait between the rounds, so the destructor may meet the listener and the rescan at any
    // stage. The fixture's TearDown checks the registrations.
    for (int i = 0; i < 5; ++i) {
        sim::RaiseDeviceChange(true, sim::UsbDevicePath(device), 3);
    }
    monitor.reset();  // notices may still be queued and a rescan may be running
    EXPECT_EQ(sim::OpenListenerCount(), 0u);
}

}  // namespace usb_monitor_test
}  // namespace
