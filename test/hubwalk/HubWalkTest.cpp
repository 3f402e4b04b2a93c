/*
 * Runs FindUsbDeviceSpeed over a simulated tree of host controllers, hubs and ports, and checks
 * which device it reports, at what speed and with what trace. A test builds the tree with Root,
 * MakeHub and Device, then walks it with Find, which turns each callback into a Found. The
 * simulator and the debug sink are global, so the fixture resets the tree around each test and the
 * table tests reset it for each case. Ports count from 1 in traces and results but from 0 in the
 * ports vector.
 */
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Utilities/Logging.h"
#include "network/UsbHubWalk.h"
#include "platform/DebugOutput.h"
#include "platform/sim/SimUsbHubTree.h"

namespace {

using zelkor::Bytes;
using zelkor::network::physical::_ZelkorUsbDeviceInfo;
using zelkor::network::physical::FindUsbDeviceSpeed;
using zelkor::network::physical::UsbSpeedCallback;
using zelkor::platform::HostControllerPathStatus;
using zelkor::platform::sim::SimUsbDevice;
using zelkor::platform::sim::SimUsbHub;
using zelkor::platform::sim::SimUsbHubTree;
using zelkor::platform::sim::UsbHubTreeSimulator;
namespace rec = zelkor::platform::hub_records;

constexpr std::uint16_t kVid = 0x1234;
constexpr std::uint16_t kPid = 0x00AB;

// Collects the trace lines of the global trace agent.
class TraceCapture {
  public:
    // Must be created before the walk whose lines it should see. The sink captures this, so the
    // destructor switches tracing off and removes the sink before the members go away.
    TraceCapture() {
        zelkor::platform::SetDebugOutputSink([this](const std::string& line) {
            std::lock_guard guard(lock_);
            lines_.push_back(line);
        });
        zelkor::utilities::logging::GlobalTraceAgent().Initialize(4096, true);
    }
    ~TraceCapture() {
        zelkor::utilities::logging::GlobalTraceAgent().Initialize(0, false);
        zelkor::platform::SetDebugOutputSink({});
    }

    // Whether some trace line carries exactly this message.
    bool Has(const std::string& message) {
        std::lock_guard guard(lock_);
        for (const auto& line : lines_) {
            // "<time>(<level>-<category>) <message> \n"
            const auto header = line.find(") ");
            // A usable line has 2 characters for ") " and 2 for the closing " \n"; without this
            // check the length computed below could wrap around.
            if (header == std::string::npos || line.size() < header + 4) {
                continue;
            }
            // With the header at h and the message "abc" the line is h + 7 long, so h + 7 - h - 4
            // = 3 characters are compared. Leading tabs belong to the message, so a match also
            // confirms the depth.
            if (line.compare(header + 2, line.size() - header - 4, message) == 0 &&
                line.size() - header - 4 == message.size()) {
                return true;
            }
        }
        return false;
    }

  private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

// What one callback reported. speed stays 0 if UsbSpeedCallback does not write it.
struct Found {
    std::int32_t speed = 0;
    std::uint32_t port = 0;
    Bytes configuration;
};

// Builds a device of the model that Find looks for. speed is the port's speed byte, not the
// reported code: the default 2 is high speed and comes out as code 3.
std::shared_ptr<SimUsbDevice> Device(const std::wstring& serial, std::uint8_t speed = 2,
                                     std::uint32_t flags = 0) {
    auto device = std::make_shared<SimUsbDevice>();
    device->vendorId = kVid;
    device->productId = kPid;
    device->serial = serial;
    device->speed = speed;
    device->extendedFlags = flags;
    return device;
}

class HubWalkTest : public ::testing::Test {
  protected:
    void SetUp() override { UsbHubTreeSimulator().Reset(); }
    void TearDown() override {
        // Checked before the reset, while the simulator still has the state the test left: the
        // walk has to close its handles after failures and exceptions too.
        EXPECT_EQ(UsbHubTreeSimulator().OpenHandles(), 0);
        UsbHubTreeSimulator().Reset();
    }

    // Runs the walk; every callback is recorded.
    std::vector<Found> Find(const std::wstring& serial) {
        std::vector<Found> found;
        FindUsbDeviceSpeed(kVid, kPid, serial, [&found](const _ZelkorUsbDeviceInfo& info) {
            // The pointers in info are read only inside the callback and the descriptor bytes are
            // copied, so a Found does not depend on the walk's buffers.
            Found f;
            UsbSpeedCallback(info, f.speed);
            const std::uint8_t* c = info.connectionInformation;
            f.port = c[0] | (c[1] << 8) | (c[2] << 16) | (c[3] << 24);
            // Bytes 2 and 3 hold the total length, low byte first, which covers the interface
            // descriptors as well as the 9 bytes of the configuration descriptor itself.
            const std::size_t total =
                info.configurationDescriptor[2] | (info.configurationDescriptor[3] << 8);
            f.configuration.assign(info.configurationDescriptor,
                                   info.configurationDescriptor + total);
            found.push_back(f);
        });
        return found;
    }

    // One host controller whose root hub has `ports` ports.
    std::shared_ptr<SimUsbHub> Root(std::size_t ports, const std::wstring& name = L"ROOT_HUB30#1") {
        // The hub name is also made part of the controller's path, so roots with different names
        // can be told apart in the trace and in the opened names.
        auto root = SimUsbHubTree::MakeHub(name, ports);
        UsbHubTreeSimulator().AddHostController(L"\\\\?\\pci#ven_8086#hc" + name, root);
        return root;
    }
};

TEST_F(HubWalkTest, SpeedCodesFromPortSpeedAndExtendedFlags) {
    struct Case {
        std::uint8_t portSpeed;
        std::uint32_t flags;
        bool extendedFails;
        std::int32_t code;
        const char* speedLine;
    };
    // Port speeds 0 to 3 come out as codes 1 to 4. Flag 1 raises high speed to 4 and flag 4 raises
    // it to 5; flags 5 have both bits set, and the higher code wins. Flag 4 also raises a port
    // speed of 3 to 5.
    const Case cases[] = {
        {0, 0, false, 1, "Device speed: Low"},
        {1, 0, false, 2, "Device speed: Full"},
        {2, 0, false, 3, "Device speed: High"},
        {2, 1, false, 4, "Device speed: SuperSpeed"},  // high speed raised by the flags
        {2, 4, false, 5, "Device speed: SuperSpeedPlus"},
        {2, 5, false, 5, "Device speed: SuperSpeedPlus"},
        {3, 0, false, 4, "Device speed: SuperSpeed"},
        {3, 4, false, 5, "Device speed: SuperSpeedPlus"},
        {1, 1, false, 2, "Device speed: Full"},  // only high speed is raised
        {2, 1, true, 3, "Device speed: High"},   // a failing extended query keeps high speed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speedLine + std::string(" flags ") + std::to_string(c.flags));
        UsbHubTreeSimulator().Reset();
        TraceCapture trace;
        auto root = Root(1);
        root->ports[0].device = Device(L"A1B2C3", c.portSpeed, c.flags);
        root->ports[0].device->extendedFails = c.extendedFails;
        const auto found = Find(L"A1B2C3");
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].speed, c.code);
        EXPECT_EQ(found[0].port, 1u);
        EXPECT_EQ(found[0].configuration.size(), 18u);
        // Three tabs are the indent for a device on a root port; each hub in between adds one.
        EXPECT_TRUE(trace.Has("\t\t\t" + std::string(c.speedLine)));
        EXPECT_EQ(c.extendedFails,
                  trace.Has("DeviceIoControl(IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX_V2) "
                            "failed: 31"));
    }
}

TEST_F(HubWalkTest, SpeedCallbackNeedsBothConnectionParts) {
    std::uint8_t info[rec::kConnectionInformationSize] = {};
    std::uint8_t extended[rec::kExtendedSize] = {};
    info[rec::kSpeed] = 1;
    // 9 is not a speed code, so finding it unchanged shows that the callback wrote nothing. With
    // both parts present, speed byte 1 would have given 2.
    std::int32_t speed = 9;
    UsbSpeedCallback({info, nullptr, nullptr}, speed);
    EXPECT_EQ(speed, 9);
    UsbSpeedCallback({nullptr, extended, nullptr}, speed);
    EXPECT_EQ(speed, 9);
    info[rec::kSpeed] = 7;  // unknown speed byte
    UsbSpeedCallback({info, extended, nullptr}, speed);
    EXPECT_EQ(speed, 9);
}

TEST_F(HubWalkTest, NestedHubsAreWalkedDepthFirstWithTheirTraceLines) {
    TraceCapture trace;
    // The first host controller has only an empty port; the second leads through two hubs.
    Root(1, L"ROOT_A");
    auto root = Root(2, L"ROOT_B");
    auto hubA = SimUsbHubTree::MakeHub(L"HUB_A", 3);
    auto hubB = SimUsbHubTree::MakeHub(L"HUB_B", 1);
    root->ports[1].hub = hubA;
    hubA->ports[2].hub = hubB;
    // The device is reached through root port 2, HUB_A port 3 and HUB_B port 1. Port speed 3 with
    // flag 4 gives code 5.
    hubB->ports[0].device = Device(L"A1B2C3", 3, 4);
    const auto found = Find(L"A1B2C3");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].speed, 5);
    // A controller is opened by its path and then its root hub by name; a child hub is opened when
    // its port is reached. ROOT_A is finished before ROOT_B is opened.
    EXPECT_EQ(UsbHubTreeSimulator().OpenedNames(),
              (std::vector<std::wstring>{L"\\\\?\\pci#ven_8086#hcROOT_A", L"\\\\.\\ROOT_A",
                                         L"\\\\?\\pci#ven_8086#hcROOT_B", L"\\\\.\\ROOT_B",
                                         L"\\\\.\\HUB_A", L"\\\\.\\HUB_B"}));
    EXPECT_TRUE(trace.Has("Successfully opened host controller: \\\\?\\pci#ven_8086#hcROOT_B"));
    EXPECT_TRUE(trace.Has("\tSuccessfully got root hub name: ROOT_B"));
    EXPECT_TRUE(trace.Has("\tSuccessfully opened root hub device: \\\\.\\ROOT_B"));
    EXPECT_TRUE(trace.Has("\t  Port 1: empty"));
    EXPECT_TRUE(trace.Has("\t  Port 2: hub"));
    // The two lines for a child hub end with a line feed of their own, unlike those for the root
    // hub, and Has compares it as part of the message.
    EXPECT_TRUE(trace.Has("\t\tSuccessfully got hub name: HUB_A\n"));
    EXPECT_TRUE(trace.Has("\t\tSuccessfully opened hub device: \\\\.\\HUB_A\n"));
    EXPECT_TRUE(trace.Has("\t\t  Port 3: hub"));
    EXPECT_TRUE(trace.Has("\t\t\t  Port 1: device connected"));
    EXPECT_TRUE(trace.Has("\t\t\t\tDevice(VID: 0x1234 PID: 0x00AB) connected on port 1"));
    EXPECT_TRUE(trace.Has("\t\t\t\t\tDevice speed: SuperSpeedPlus"));
    EXPECT_TRUE(
        trace.Has("\t\t\t\t\tDevice descriptor serial: \"A1B2C3\" serial to find: \"A1B2C3\""));
    EXPECT_TRUE(trace.Has("\t\t\t\t\tDevice serial match - device found."));
}

TEST_F(HubWalkTest, SerialMatchingTrimsAndAcceptsContainmentEitherWay) {
    struct Case {
        std::wstring deviceSerial;
        std::wstring toFind;
        bool match;
    };
    // Spaces and underscores are trimmed from the ends of both serials, so "__A1B2C3  " becomes
    // "A1B2C3". "___" would trim to nothing, and an empty serial matches everything, as the last
    // case shows; kept whole, it matches nothing here.
    const Case cases[] = {
        {L"A1B2C3", L"A1B2C3", true},
        {L"__A1B2C3  ", L"A1B2C3", true},
        {L"A1B2C3", L" _A1B2C3_", true},
        {L"XXA1B2C3", L"A1B2C3", true},  // the device serial contains the one to find
        {L"A1B2", L"A1B2C3", true},      // and conversely
        {L"A1 B2", L"A1_B2", false},     // only the ends are trimmed
        {L"QQQ", L"A1B2C3", false},
        {L"___", L"A1B2C3", false},  // only such characters: kept whole
        {L"", L"A1B2C3", true},      // an empty serial string matches every device
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.deviceSerial.begin(), c.deviceSerial.end()) + " / " +
                     std::string(c.toFind.begin(), c.toFind.end()));
        UsbHubTreeSimulator().Reset();
        auto root = Root(1);
        root->ports[0].device = Device(c.deviceSerial);
        EXPECT_EQ(Find(c.toFind).size(), c.match ? 1u : 0u);
    }
}

TEST_F(HubWalkTest, TwoDevicesOfOneModelAreToldApartBySerial) {
    // Port 1 has the right model but another serial, and port 3 the right serial but another
    // product id. Ports 2 and 4 both fit, and the walk ends at the first: speed byte 1 gives code
    // 2, where port 4 would have given 1.
    auto root = Root(4);
    root->ports[0].device = Device(L"A1B2C3");
    root->ports[1].device = Device(L"ZZZ999", 1);
    auto other = Device(L"ZZZ999", 0);
    other->productId = 0x0001;  // another model with the same serial
    root->ports[2].device = other;
    root->ports[3].device = Device(L"ZZZ999", 0);  // the later one of the same model
    const auto found = Find(L"ZZZ999");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].port, 2u);
    EXPECT_EQ(found[0].speed, 2);
}

TEST_F(HubWalkTest, UnreadableSerialMatchesAtOnce) {
    TraceCapture trace;
    auto root = Root(2);
    root->ports[0].device = Device(L"");
    // An absent serial, unlike an empty one, makes the string request fail. The serial then counts
    // as empty, which is contained in any other, so port 1 is reported although port 2 holds the
    // exact serial.
    root->ports[0].device->serial.reset();
    root->ports[1].device = Device(L"A1B2C3");
    const auto found = Find(L"A1B2C3");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].port, 1u);
    EXPECT_TRUE(
        trace.Has("DeviceIoControl(IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION) "
                  "failed: 31"));
    EXPECT_TRUE(trace.Has("\t\t\tDevice descriptor serial: \"\" serial to find: \"A1B2C3\""));
}

TEST_F(HubWalkTest, FailuresEndOnlyTheirScope) {
    struct Case {
        const char* what;
        std::function<void(SimUsbHub& root, SimUsbHub& hub)> breakIt;
        const char* errorLine;
    };
    // Each failure lies below root port 1, which is walked first, so the device on root port 2 is
    // found only if the walk goes on. The last case also shows that the extended query is made for
    // a device of another model. Failed opens give error 2, failed requests 31.
    const Case cases[] = {
        {"port query fails inside the child hub",
         [](SimUsbHub&, SimUsbHub& hub) { hub.ports[0].connectionInformationFails = true; },
         "DeviceIoControl(IOCTL_USB_GET_NODE_CONNECTION_INFORMATION) failed: 31"},
        {"child hub cannot be opened", [](SimUsbHub&, SimUsbHub& hub) { hub.openFails = true; },
         "Failed to open hub device: 2"},
        {"child hub node information fails",
         [](SimUsbHub&, SimUsbHub& hub) { hub.nodeInformationFails = true; },
         "DeviceIoControl(IOCTL_USB_GET_NODE_INFORMATION) failed: 31"},
        {"extended query fails at another port",
         [](SimUsbHub&, SimUsbHub& hub) { hub.ports[0].device->extendedFails = true; },
         "DeviceIoControl(IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX_V2) failed: 31"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UsbHubTreeSimulator().Reset();
        TraceCapture trace;
        // Root port 1: a hub whose port 1 holds another model; root port 2: the device.
        auto root = Root(2);
        auto hub = SimUsbHubTree::MakeHub(L"HUB_A", 1);
        auto unrelated = Device(L"OTHER");
        unrelated->vendorId = 0x0BDA;
        hub->ports[0].device = unrelated;
        root->ports[0].hub = hub;
        root->ports[1].device = Device(L"A1B2C3");
        // Applied once the tree is complete, because the last case reaches into the device on the
        // hub's port.
        c.breakIt(*root, *hub);
        const auto found = Find(L"A1B2C3");
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].port, 2u);
        EXPECT_TRUE(trace.Has(c.errorLine));
        EXPECT_EQ(UsbHubTreeSimulator().OpenHandles(), 0);
    }
}

TEST_F(HubWalkTest, FailingRootPortStopsThatHubButNotTheNextHostController) {
    TraceCapture trace;
    auto first = Root(2, L"ROOT_A");
    first->ports[0].connectionInformationFails = true;
    first->ports[1].device = Device(L"A1B2C3");  // not reached: the hub's walk stopped
    auto second = Root(1, L"ROOT_B");
    second->ports[0].device = Device(L"A1B2C3", 1);
    const auto found = Find(L"A1B2C3");
    ASSERT_EQ(found.size(), 1u);
    // Code 2 belongs to the device under ROOT_B; the one behind the failing port would have given
    // 3.
    EXPECT_EQ(found[0].speed, 2);
}

TEST_F(HubWalkTest, HostControllerFailures) {
    {
        SCOPED_TRACE("a host controller that cannot be opened is skipped");
        TraceCapture trace;
        UsbHubTreeSimulator().AddHostController(L"broken", nullptr)->openFails = true;
        Root(1, L"ROOT_B")->ports[0].device = Device(L"A1B2C3", 0);
        const auto found = Find(L"A1B2C3");
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].speed, 1);
        EXPECT_TRUE(trace.Has("Failed to open host controller device: 2"));
    }
    struct Case {
        const char* what;
        std::function<void(zelkor::platform::sim::SimHostController&)> breakIt;
        const char* errorLine;
    };
    // Two of these failures occur while the root hub is being named and three while the
    // controller's path is being looked up. Unlike a failed open, they keep the walk from reaching
    // ROOT_B, whose device would otherwise be found.
    const Case stopping[] = {
        {"root hub name fails", [](auto& c) { c.rootHubNameFails = true; },
         "DeviceIoControl(IOCTL_USB_GET_ROOT_HUB_NAME) failed: 31"},
        {"root hub name too short", [](auto& c) { c.rootHub->name = L""; },
         "DeviceIoControl(IOCTL_USB_GET_ROOT_HUB_NAME) returned invalid length"},
        {"interface enumeration fails",
         [](auto& c) { c.pathStatus = HostControllerPathStatus::InterfaceFailed; },
         "SetupDiEnumDeviceInterfaces failed: 31"},
        {"detail fails", [](auto& c) { c.pathStatus = HostControllerPathStatus::DetailFailed; },
         "SetupDiGetDeviceInterfaceDetail failed: 31"},
        {"empty detail", [](auto& c) { c.pathStatus = HostControllerPathStatus::EmptyDetail; },
         "SetupDiGetDeviceInterfaceDetail returned '0' length"},
    };
    for (const auto& c : stopping) {
        SCOPED_TRACE(c.what);
        UsbHubTreeSimulator().Reset();
        TraceCapture trace;
        auto broken =
            UsbHubTreeSimulator().AddHostController(L"hc0", SimUsbHubTree::MakeHub(L"R0", 1));
        c.breakIt(*broken);
        Root(1, L"ROOT_B")->ports[0].device = Device(L"A1B2C3");
        EXPECT_TRUE(Find(L"A1B2C3").empty());  // the whole walk stops
        EXPECT_TRUE(trace.Has(c.errorLine));
    }
}

TEST_F(HubWalkTest, MissingDeviceOrConfigurationGivesNoCallback) {
    TraceCapture trace;
    auto root = Root(3);
    root->ports[0].device = Device(L"A1B2C3");
    // The serial can still be read, so the match is made and traced. With no configuration to hand
    // over, the walk ends there without a callback.
    root->ports[0].device->configurationFails = true;
    root->ports[1].device = Device(L"A1B2C3");  // found by serial too, but the walk has ended
    EXPECT_TRUE(Find(L"A1B2C3").empty());
    // This line shows that the serial was read, so the failed request checked next is the one for
    // the configuration.
    EXPECT_TRUE(trace.Has("\t\t\tDevice serial match - device found."));
    EXPECT_TRUE(
        trace.Has("DeviceIoControl(IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION) failed: 31"));

    // The hub is still there but its ports are now empty, so the walk runs to its end and finds
    // nothing.
    root->ports[0].device.reset();
    root->ports[1].device.reset();
    EXPECT_TRUE(Find(L"A1B2C3").empty());
    UsbHubTreeSimulator().Reset();
    EXPECT_TRUE(Find(L"A1B2C3").empty());  // no host controller at all
}

TEST_F(HubWalkTest, ThrowingCallbackEndsTheWalkQuietly) {
    auto root = Root(1);
    root->ports[0].device = Device(L"A1B2C3");
    // The exception must not reach the caller, and TearDown then checks that the walk closed its
    // handles all the same.
    EXPECT_NO_THROW(FindUsbDeviceSpeed(kVid, kPid, L"A1B2C3", [](const _ZelkorUsbDeviceInfo&) {
        throw std::runtime_error("callback failed");
    }));
}

}  // namespace
