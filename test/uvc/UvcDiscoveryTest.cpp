/*
 * Checks how cameras are found: which simulated devices become channels, in what order, with which
 * names and ids, and which faults drop a device from the result. A test registers cameras with the
 * shared simulator, may damage or trim them, and then calls a list function; the changes have to
 * come before that call. Two helpers are also tested alone: one turns a device instance id into a
 * path with vendor and product ids, the other compares paths without regard to ASCII case. The
 * fixture clears the simulator before and after each test, so no camera reaches the next one.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "network/UvcChannel.h"
#include "platform/sim/SimVideoCapture.h"

namespace {
namespace uvc_discovery_test {

using zelkor::Guid;
using zelkor::network::transport::Channel;
using zelkor::network::transport::DevicePathsEqual;
using zelkor::network::transport::GetAllUvcChannels;
using zelkor::network::transport::GetCameraDevicePath;
using zelkor::network::transport::GetContainerUvcChannelList;
using zelkor::network::transport::UvcChannel;
using zelkor::platform::kNodeTypeDeviceSpecific;
using zelkor::platform::kSetupClassCamera;
using zelkor::platform::kSetupClassImage;
using zelkor::platform::SetupClassNode;
using zelkor::platform::sim::SimCamera;
using zelkor::platform::sim::SimExtensionUnit;
using zelkor::platform::sim::SimTopologyNode;
using zelkor::platform::sim::VideoCaptureSimulator;

const Guid kContainer{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
// Differs from kContainer in the first field only, so a match on the rest must not be enough.
const Guid kOtherContainer{0x99999999, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

class UvcDiscoveryTest : public ::testing::Test {
  protected:
    void SetUp() override { VideoCaptureSimulator().Reset(); }
    void TearDown() override { VideoCaptureSimulator().Reset(); }

    // The returned pointer is the registered camera itself, so a test can still change the device
    // after adding it.
    static std::shared_ptr<SimCamera> AddCamera(const std::wstring& instanceId,
                                                const Guid& container, const std::wstring& name,
                                                const Guid& setupClass = kSetupClassCamera) {
        auto camera = SimCamera::Make(instanceId, container, name);
        camera->setupClass = setupClass;
        camera->cameraControl[0] = {};
        VideoCaptureSimulator().AddCamera(camera);
        return camera;
    }

    // Keeps order and duplicates, so comparing the result with a list checks order and count as
    // well as names.
    static std::vector<std::wstring> Names(const std::vector<std::shared_ptr<Channel>>& channels) {
        std::vector<std::wstring> names;
        for (const auto& channel : channels) {
            names.push_back(channel->Name());
        }
        return names;
    }
};

TEST_F(UvcDiscoveryTest, ContainerListHasCameraClassThenImageClassOfThatContainerOnly) {
    // The image-class camera is enumerated first: the result still lists the camera class first.
    AddCamera(L"USB\\VID_1234&PID_0002&MI_00\\6&1&0&0000", kContainer, L"Image cam",
              kSetupClassImage);
    AddCamera(L"USB\\VID_1234&PID_0003&MI_00\\6&2&0&0000", kOtherContainer, L"Other cam");
    AddCamera(L"USB\\VID_1234&PID_0001&MI_00\\6&3&0&0000", kContainer, L"Main cam");

    const auto channels = GetContainerUvcChannelList(kContainer);
    EXPECT_EQ(Names(channels), (std::vector<std::wstring>{L"Main cam", L"Image cam"}));
    ASSERT_EQ(channels.size(), 2u);
    // Points into the list's entry and is valid only while channels exists.
    auto* first = dynamic_cast<UvcChannel*>(channels[0].get());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetChannelType(), zelkor::network::transport::kChannelUvc);
    EXPECT_EQ(first->MaxWriteSize(), 64u);
    EXPECT_EQ(first->MaxReadSize(), 64u);
    // The ids are the hex digits after VID_ and PID_ in the instance id.
    EXPECT_EQ(first->VendorId(), 0x1234);
    EXPECT_EQ(first->ProductId(), 0x0001);
    // One query for each class, camera before image. This order is what puts "Main cam" ahead of
    // "Image cam", although it was added last.
    EXPECT_EQ(VideoCaptureSimulator().SetupClassQueries(),
              (std::vector<Guid>{kSetupClassCamera, kSetupClassImage}));
}

TEST_F(UvcDiscoveryTest, CameraDevicePathFromInstanceId) {
    struct Case {
        std::wstring instanceId;
        std::wstring path;
        std::int32_t vendorId;
        std::int32_t productId;
    };
    // The path is the instance id behind a fixed prefix, with each backslash turned into #. Ids
    // are read as hex and are 0 when no digit follows the key: PID_12G4 stops at G and gives 0x12,
    // and VID_& gives 0. In the third case everything from #{abc} on is dropped.
    const Case cases[] = {
        {L"USB\\VID_1234&PID_ABCD&MI_00\\6&12AB&0&0000",
         L"\\\\?\\USB#VID_1234&PID_ABCD&MI_00#6&12AB&0&0000", 0x1234, 0xABCD},
        // Lower-case keys are not ids; the digits stop at the first non-hex character.
        {L"USB\\vid_1234&PID_12G4\\X", L"\\\\?\\USB#vid_1234&PID_12G4#X", 0, 0x12},
        // No digit after the key, and a path cut before its interface suffix.
        {L"USB\\VID_&PID_0001\\X#{abc}\\y", L"\\\\?\\USB#VID_&PID_0001#X", 0, 1},
        {L"ROOT\\CAMERA\\0000", L"\\\\?\\ROOT#CAMERA#0000", 0, 0},
    };
    for (const auto& c : cases) {
        const auto result = GetCameraDevicePath(SetupClassNode{kContainer, c.instanceId});
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->path, c.path);
        EXPECT_EQ(result->vendorId, c.vendorId);
        EXPECT_EQ(result->productId, c.productId);
    }
    // An unreadable and an empty instance id both give no result, rather than a path made of the
    // prefix alone.
    EXPECT_FALSE(GetCameraDevicePath(SetupClassNode{kContainer, std::nullopt}).has_value());
    EXPECT_FALSE(GetCameraDevicePath(SetupClassNode{kContainer, L""}).has_value());
}

TEST_F(UvcDiscoveryTest, DevicePathsCompareIgnoringAsciiCaseOnly) {
    EXPECT_TRUE(DevicePathsEqual(L"\\\\?\\usb#vid_1234&pid_abcd&mi_00#6&12ab&0&0000",
                                 L"\\\\?\\USB#VID_1234&PID_ABCD&MI_00#6&12AB&0&0000"));
    // A common prefix is not a match; the lengths have to agree too.
    EXPECT_FALSE(DevicePathsEqual(L"abc", L"abcd"));
    EXPECT_FALSE(DevicePathsEqual(L"abc", L"abd"));
    // Only A to Z fold: a wide character that is no ASCII letter must match exactly.
    EXPECT_FALSE(DevicePathsEqual(L"\u00C9", L"\u00E9"));
    EXPECT_TRUE(DevicePathsEqual(L"", L""));
}

// In each case the broken camera is added before the good one, so finding "Good" shows that the
// scan went on past the fault.
TEST_F(UvcDiscoveryTest, BrokenDevicesGiveNoChannelAndDoNotStopTheScan) {
    struct Case {
        const char* what;
        // A plain function pointer, which is enough because the lambdas capture nothing and work
        // only on the camera passed in.
        void (*breakIt)(SimCamera&);
    };
    const Case cases[] = {
        {"unreadable instance id", [](SimCamera& c) { c.instanceId.reset(); }},
        {"unreadable container id", [](SimCamera& c) { c.containerId.reset(); }},
        {"no capture filter", [](SimCamera& c) { c.listedAsVideoInput = false; }},
        {"property storage fails", [](SimCamera& c) { c.bindPropertiesFails = true; }},
        {"filter cannot be bound", [](SimCamera& c) { c.bindFilterFails = true; }},
        {"no device path", [](SimCamera& c) { c.devicePath.reset(); }},
        {"empty device path", [](SimCamera& c) { c.devicePath = L""; }},
        {"path of another device", [](SimCamera& c) { c.devicePath = L"\\\\?\\usb#other"; }},
        {"in no setup class", [](SimCamera& c) { c.setupClass.reset(); }},
        {"no interface at all",
         [](SimCamera& c) {
             // All three have to go: a camera that keeps only its topology can still get a
             // channel.
             c.hasCameraControl = false;
             c.hasProcAmp = false;
             c.hasTopology = false;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one test, so cameras from the previous round must be removed or "Good"
        // would be listed more than once.
        VideoCaptureSimulator().Reset();
        auto broken = AddCamera(L"USB\\VID_1234&PID_0001\\BROKEN", kContainer, L"Broken");
        c.breakIt(*broken);
        AddCamera(L"USB\\VID_1234&PID_0002\\GOOD", kContainer, L"Good");
        EXPECT_EQ(Names(GetContainerUvcChannelList(kContainer)),
                  std::vector<std::wstring>{L"Good"});
    }
}

// A failing backend and a system without cameras look the same to the caller: an empty list.
TEST_F(UvcDiscoveryTest, BackendFailuresGiveAnEmptyList) {
    AddCamera(L"USB\\VID_1234&PID_0001\\A", kContainer, L"A");
    VideoCaptureSimulator().SetEnumeratorFails(true);
    EXPECT_TRUE(GetContainerUvcChannelList(kContainer).empty());
    // Cleared before the next fault is set, so the setup-class failure is tested alone.
    VideoCaptureSimulator().SetEnumeratorFails(false);
    VideoCaptureSimulator().SetSetupClassFails(true);
    EXPECT_TRUE(GetContainerUvcChannelList(kContainer).empty());
    EXPECT_TRUE(GetAllUvcChannels().empty());
}

TEST_F(UvcDiscoveryTest, FirstMatchingVideoInputEndsTheSearchEvenWithoutInterfaces) {
    // Two video inputs share the path; the first has no interface, so the device gives nothing.
    auto first = AddCamera(L"USB\\VID_1234&PID_0001\\A", kContainer, L"First");
    first->hasCameraControl = false;
    first->hasProcAmp = false;
    first->hasTopology = false;
    auto second = SimCamera::Make(L"USB\\VID_1234&PID_0001\\A", kContainer, L"Second");
    second->setupClass.reset();  // a second capture entry of the same device
    VideoCaptureSimulator().AddCamera(second);
    // Had the search gone on after the first match, "Second" would have supplied a channel.
    EXPECT_TRUE(GetContainerUvcChannelList(kContainer).empty());
}

TEST_F(UvcDiscoveryTest, ExtensionUnitNodesInTopologyOrder) {
    auto camera = AddCamera(L"USB\\VID_1234&PID_0001\\A", kContainer, L"A");
    // With both property interfaces off, the channel exists because of the topology alone.
    camera->hasCameraControl = false;
    camera->hasProcAmp = false;
    const Guid other{0x1, 0x2, 0x3, {0}};
    SimTopologyNode plain;
    plain.type = other;
    SimTopologyNode unit;
    unit.unit = SimExtensionUnit{};
    // Copies unit after its extension unit has been set, so this node and badType each differ from
    // a good one in a single point.
    SimTopologyNode failing = unit;
    failing.createFails = true;
    SimTopologyNode badType = unit;
    badType.typeResult = zelkor::platform::kResultFailed;
    // The positions are 0 plain, 1 unit, 2 badType, 3 unit, 4 failing. Only 1 and 3 are kept, and
    // skipped nodes still use up their number: nodeId is the place in the topology, not in the
    // resulting list.
    camera->nodes = {plain, unit, badType, unit, failing};

    const auto channels = GetContainerUvcChannelList(kContainer);
    ASSERT_EQ(channels.size(), 1u);
    auto& nodes = static_cast<UvcChannel&>(*channels[0]).ExtensionUnitNodes();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].propertyTemplate.nodeId, 1u);
    EXPECT_EQ(nodes[1].propertyTemplate.nodeId, 3u);
    for (const auto& node : nodes) {
        // Discovery fills in only the node id and the control. Unit id and set stay blank until
        // someone identifies the node, and until then a request for a real unit finds no match.
        EXPECT_EQ(node.unitId, 0u);
        EXPECT_TRUE(node.propertyTemplate.set.IsNull());
        EXPECT_EQ(node.propertyTemplate.id, 0u);
        EXPECT_EQ(node.propertyTemplate.flags, 0u);
        EXPECT_NE(node.control, nullptr);
    }
    // Confirms the default node type, which the good nodes above rely on because they set no type
    // themselves.
    EXPECT_EQ(kNodeTypeDeviceSpecific, camera->nodes[1].type);
}

TEST_F(UvcDiscoveryTest, AllCamerasOfBothClassesAndAnyContainer) {
    AddCamera(L"USB\\VID_0A0B&PID_0C0D\\I", kOtherContainer, L"Image", kSetupClassImage);
    AddCamera(L"USB\\VID_1234&PID_0001\\C", kContainer, L"Camera");
    auto hidden = AddCamera(L"USB\\VID_1234&PID_0002\\H", kContainer, L"Hidden");
    // In no setup class, so the class queries cannot return it, although it is registered like the
    // others.
    hidden->setupClass.reset();

    const auto cameras = GetAllUvcChannels();
    // Camera class comes first here too, although the image-class camera was added first. The
    // container plays no part in this list.
    ASSERT_EQ(cameras.size(), 2u);
    EXPECT_EQ(cameras[0].friendlyName, L"Camera");
    EXPECT_EQ(cameras[0].vendorId, 0x1234);
    EXPECT_EQ(cameras[0].productId, 1);
    EXPECT_EQ(cameras[1].friendlyName, L"Image");
    EXPECT_EQ(cameras[1].vendorId, 0x0A0B);
    EXPECT_EQ(cameras[1].productId, 0x0C0D);
}

// A missing name is not treated as a broken device: the channel is kept and its name is empty.
TEST_F(UvcDiscoveryTest, MissingFriendlyNameGivesAnEmptyName) {
    auto camera = AddCamera(L"USB\\VID_1234&PID_0001\\A", kContainer, L"A");
    camera->friendlyName.reset();
    const auto channels = GetContainerUvcChannelList(kContainer);
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(channels[0]->Name(), L"");
}

}  // namespace uvc_discovery_test
}  // namespace
