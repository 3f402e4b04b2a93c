/*
 * Runs UvcChannel against a simulated camera and checks both what a call returns and what reached
 * the device. A test builds a SimCamera, registers it with the shared simulator, opens the channel
 * of its container and keeps the camera pointer, so it can change the device or read its recorded
 * calls while the channel is open. Camera-control and video-processing operations share one
 * parameterised suite driven by member pointers. Extension units have their own fixture, where
 * nodes need unit ids before a request can find them. OpenChannel clears the simulator before
 * adding a camera, and the fixtures clear it on teardown.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "network/UvcChannel.h"
#include "platform/sim/SimVideoCapture.h"

namespace {
namespace uvc_channel_test {

using zelkor::Bytes;
using zelkor::Guid;
using zelkor::network::transport::GetContainerUvcChannelList;
using zelkor::network::transport::UvcChannel;
using zelkor::network::transport::UvcControlRequest;
using zelkor::platform::kResultFailed;
using zelkor::platform::kResultNotFound;
using zelkor::platform::sim::SimCamera;
using zelkor::platform::sim::SimCameraProperty;
using zelkor::platform::sim::SimExtensionUnit;
using zelkor::platform::sim::SimTopologyNode;
using zelkor::platform::sim::VideoCaptureSimulator;

const Guid kContainer{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

// kSupported answers with real values, kFailing is present but fails its range, get and set calls,
// and kMissing is not added to the camera, so that looking it up finds nothing.
constexpr std::int32_t kSupported = 1;
constexpr std::int32_t kFailing = 2;
constexpr std::int32_t kMissing = 3;

// The seven numbers of the supported property all differ, so a swapped output cannot go unnoticed.
// The negative minimum and value show sign extension: -10 must arrive in a 64-bit output as -10,
// not as 4294967286.
std::shared_ptr<SimCamera> MakeCamera() {
    auto camera = SimCamera::Make(L"USB\\VID_1234&PID_0001\\A", kContainer, L"Cam");
    SimCameraProperty supported;
    supported.minimum = -10;
    supported.maximum = 10;
    supported.step = 2;
    supported.defaultValue = 4;
    supported.capabilityFlags = 3;
    supported.value = -6;
    supported.flags = 1;
    SimCameraProperty failing;
    failing.rangeResult = kResultFailed;
    failing.getResult = kResultFailed;
    failing.setResult = kResultFailed;
    camera->cameraControl = {{kSupported, supported}, {kFailing, failing}};
    // Both interfaces start with equal properties, so one set of expected numbers serves both runs
    // of the parameterised suite.
    camera->procAmp = camera->cameraControl;
    return camera;
}

// Makes this camera the only registered one and returns null unless its container yields exactly
// one channel. Tests that remove interfaces or add nodes do so before this call; property values
// may still be changed afterwards.
std::shared_ptr<UvcChannel> OpenChannel(const std::shared_ptr<SimCamera>& camera) {
    VideoCaptureSimulator().Reset();
    VideoCaptureSimulator().AddCamera(camera);
    auto channels = GetContainerUvcChannelList(kContainer);
    if (channels.size() != 1) {
        return nullptr;
    }
    // Shares ownership with the list entry, so the channel outlives the local list. A channel of
    // another type would give null here.
    return std::dynamic_pointer_cast<UvcChannel>(channels[0]);
}

// The camera-control and video-processing operations, so that one table of cases covers both.
struct PropertyOps {
    const char* name;
    // Selects the property map, Set records and Get counter that the fixture inspects. It must
    // agree with the member pointers below, or a test would drive one interface and look at the
    // other.
    bool procAmp;
    // Default arguments are not part of a member pointer's type. Calls through range therefore
    // pass all six arguments and calls through get all three, while direct calls on the channel
    // may leave the trailing ones out.
    bool (UvcChannel::*range)(std::int32_t, std::int64_t*, std::int64_t*, std::int64_t*,
                              std::int64_t*, const void*);
    bool (UvcChannel::*supported)(std::int32_t);
    bool (UvcChannel::*get)(std::int32_t, std::int64_t&, std::int64_t*);
    bool (UvcChannel::*set)(std::int32_t, std::int32_t, std::int32_t);
    bool (UvcChannel::*setFlags)(std::int32_t, std::int32_t);
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PropertyOps. A failing case then shows the name instead of raw bytes.
void PrintTo(const PropertyOps& ops, std::ostream* out) {
    *out << ops.name;
}

// The initialisers follow the field order. The five member pointers have five different types, so
// two of them in swapped places do not compile, but a pointer to the other interface's method of
// the same shape would.
const PropertyOps kCameraControlOps{"CameraControl",
                                    false,
                                    &UvcChannel::GetCameraControlRange,
                                    &UvcChannel::IsCameraControlSupported,
                                    &UvcChannel::GetCameraControl,
                                    &UvcChannel::SetCameraControl,
                                    &UvcChannel::SetCameraControlFlags};
const PropertyOps kProcAmpOps{"ProcAmp",
                              true,
                              &UvcChannel::GetProcAmpRange,
                              &UvcChannel::IsProcAmpSupported,
                              &UvcChannel::GetProcAmp,
                              &UvcChannel::SetProcAmp,
                              &UvcChannel::SetProcAmpFlags};

class UvcPropertyTest : public ::testing::TestWithParam<PropertyOps> {
  protected:
    void SetUp() override {
        camera_ = MakeCamera();
        channel_ = OpenChannel(camera_);
        // A fatal failure in SetUp keeps the test body from running, which is why the tests
        // dereference channel_ without a check.
        ASSERT_NE(channel_, nullptr);
    }
    void TearDown() override { VideoCaptureSimulator().Reset(); }

    // Returns a reference into the live camera, so an assignment through it changes what the open
    // channel meets on its next call.
    SimCameraProperty& Property(std::int32_t id) {
        return (GetParam().procAmp ? camera_->procAmp : camera_->cameraControl)[id];
    }
    std::vector<zelkor::platform::sim::SimPropertySet>& Sets() {
        return GetParam().procAmp ? camera_->procAmpSets : camera_->cameraControlSets;
    }
    std::int32_t Gets() {
        return GetParam().procAmp ? camera_->procAmpGets : camera_->cameraControlGets;
    }

    std::shared_ptr<SimCamera> camera_;
    std::shared_ptr<UvcChannel> channel_;
};

// Supported means that the device knows the property, not that it answers well. The failing id
// still counts as supported, and only the absent one gives false.
TEST_P(UvcPropertyTest, SupportIsFalseOnlyForNotFound) {
    const auto& ops = GetParam();
    UvcChannel& ch = *channel_;
    EXPECT_TRUE((ch.*ops.supported)(kSupported));
    EXPECT_TRUE((ch.*ops.supported)(kFailing));  // a failure other than "not found"
    EXPECT_FALSE((ch.*ops.supported)(kMissing));
}

TEST_P(UvcPropertyTest, RangeWritesGivenOutputsSignExtended) {
    const auto& ops = GetParam();
    UvcChannel& ch = *channel_;
    std::int64_t min = 0, max = 0, step = 0, def = 0;
    ASSERT_TRUE((ch.*ops.range)(kSupported, &min, &max, &step, &def, nullptr));
    EXPECT_EQ(min, -10);
    EXPECT_EQ(max, 10);
    EXPECT_EQ(step, 2);
    EXPECT_EQ(def, 4);
    // Null outputs are skipped one by one; here only the maximum is wanted.
    EXPECT_TRUE((ch.*ops.range)(kSupported, nullptr, &max, nullptr, nullptr, nullptr));

    // An output is written only on success. The sentinel 77 has to survive three refusals: a
    // non-null last argument with a supported id, a failing range and a missing property.
    std::int64_t untouched = 77;
    int reserved = 0;
    EXPECT_FALSE((ch.*ops.range)(kSupported, &untouched, nullptr, nullptr, nullptr, &reserved));
    EXPECT_FALSE((ch.*ops.range)(kFailing, &untouched, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE((ch.*ops.range)(kMissing, &untouched, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(untouched, 77);
}

// Unlike a failed range call, a failed Get does write: the value becomes 0. A caller cannot rely
// on its variable keeping an earlier reading.
TEST_P(UvcPropertyTest, GetReadsValueAndFlagsAfterAPresenceTest) {
    const auto& ops = GetParam();
    UvcChannel& ch = *channel_;
    std::int64_t value = 99, flags = 99;
    ASSERT_TRUE((ch.*ops.get)(kSupported, value, &flags));
    EXPECT_EQ(value, -6);
    EXPECT_EQ(flags, 1);
    EXPECT_TRUE((ch.*ops.get)(kSupported, value, nullptr));

    value = 99;
    EXPECT_FALSE((ch.*ops.get)(kMissing, value, &flags));
    EXPECT_EQ(value, 0);
    // Set back to 99 so that the 0 below comes from this call and not from the one before.
    value = 99;
    EXPECT_FALSE((ch.*ops.get)(kFailing, value, &flags));
    EXPECT_EQ(value, 0);

    // Range answers but Get fails: the operation fails.
    Property(kSupported).getResult = kResultFailed;
    EXPECT_FALSE((ch.*ops.get)(kSupported, value, &flags));
}

// Flags 0 asks to leave the flags alone, so the channel first reads them: 8 is sent together with
// the current flags 1, at the cost of one Get. Explicit flags need no read, so the Get count stays
// at 1.
TEST_P(UvcPropertyTest, SetWithFlagsZeroKeepsTheCurrentFlags) {
    const auto& ops = GetParam();
    UvcChannel& ch = *channel_;
    ASSERT_TRUE((ch.*ops.set)(kSupported, 8, 0));
    EXPECT_EQ(Gets(), 1);
    ASSERT_EQ(Sets().size(), 1u);
    EXPECT_EQ(Sets()[0].value, 8);
    EXPECT_EQ(Sets()[0].flags, 1);  // the current (auto) flags

    // Explicit manual flags: no Get.
    ASSERT_TRUE((ch.*ops.set)(kSupported, -2, 2));
    EXPECT_EQ(Gets(), 1);
    // The simulator stores an accepted Set, so the property has moved from -6 to 8 and now to -2.
    EXPECT_EQ(Property(kSupported).value, -2);
    EXPECT_EQ(Property(kSupported).flags, 2);

    // Flags 0 and a failing Get: no Set.
    Property(kSupported).getResult = kResultFailed;
    EXPECT_FALSE((ch.*ops.set)(kSupported, 6, 0));
    // Still the two Sets from above: the third operation stopped at its Get, because the flags to
    // keep were unknown.
    EXPECT_EQ(Sets().size(), 2u);
    // The device refusing the Set fails the operation.
    EXPECT_FALSE((ch.*ops.set)(kFailing, 6, 2));
    EXPECT_FALSE((ch.*ops.set)(kMissing, 6, 2));
}

// The mirror image of a Set with flags 0: the value -6 is read first and sent back with the new
// flags 2.
TEST_P(UvcPropertyTest, SetFlagsKeepsTheCurrentValue) {
    const auto& ops = GetParam();
    UvcChannel& ch = *channel_;
    ASSERT_TRUE((ch.*ops.setFlags)(kSupported, 2));
    ASSERT_EQ(Sets().size(), 1u);
    EXPECT_EQ(Sets()[0].value, -6);
    EXPECT_EQ(Sets()[0].flags, 2);

    // With no current value to send back, the operation has to stop before the Set, so the record
    // stays at one entry.
    Property(kSupported).getResult = kResultFailed;
    EXPECT_FALSE((ch.*ops.setFlags)(kSupported, 1));
    EXPECT_EQ(Sets().size(), 1u);
    EXPECT_FALSE((ch.*ops.setFlags)(kMissing, 1));
}

// The lambda makes the name field the last part of the test name, so names must be unique and free
// of spaces.
INSTANTIATE_TEST_SUITE_P(BothInterfaces, UvcPropertyTest,
                         ::testing::Values(kCameraControlOps, kProcAmpOps),
                         [](const auto& info) { return std::string(info.param.name); });

// Opens no channel in SetUp, because a test may have to change the camera first.
class UvcChannelTest : public ::testing::Test {
  protected:
    void TearDown() override { VideoCaptureSimulator().Reset(); }
};

// A reset takes both numbers from the range answer: default 4 and capability flags 3. The current
// value -6 and flags 1 play no part.
TEST_F(UvcChannelTest, ResetSetsTheDefaultWithTheCapabilityFlags) {
    auto camera = MakeCamera();
    auto channel = OpenChannel(camera);
    ASSERT_NE(channel, nullptr);
    ASSERT_TRUE(channel->ResetCameraControl(kSupported));
    ASSERT_EQ(camera->cameraControlSets.size(), 1u);
    EXPECT_EQ(camera->cameraControlSets[0].value, 4);
    EXPECT_EQ(camera->cameraControlSets[0].flags, 3);

    EXPECT_FALSE(channel->ResetCameraControl(kFailing));  // range fails: no Set
    EXPECT_FALSE(channel->ResetCameraControl(kMissing));
    EXPECT_EQ(camera->cameraControlSets.size(), 1u);
}

TEST_F(UvcChannelTest, MissingInterfacesFailEveryPropertyOperation) {
    auto camera = MakeCamera();
    camera->hasCameraControl = false;
    camera->hasProcAmp = false;
    // One extension-unit node remains, so the camera still has something to open a channel for
    // after both property interfaces are gone.
    camera->nodes = {SimTopologyNode{}};
    camera->nodes[0].unit = SimExtensionUnit{};
    auto channel = OpenChannel(camera);
    ASSERT_NE(channel, nullptr);
    std::int64_t value = 5, min = 0;
    EXPECT_FALSE(channel->GetCameraControlRange(kSupported, &min, nullptr, nullptr));
    EXPECT_FALSE(channel->GetProcAmpRange(kSupported, &min, nullptr, nullptr));
    EXPECT_FALSE(channel->IsCameraControlSupported(kSupported));
    EXPECT_FALSE(channel->IsProcAmpSupported(kSupported));
    EXPECT_FALSE(channel->GetCameraControl(kSupported, value));
    // The value started at 5, so it is cleared even when there is no interface to ask.
    EXPECT_EQ(value, 0);
    EXPECT_FALSE(channel->GetProcAmp(kSupported, value));
    EXPECT_FALSE(channel->SetCameraControl(kSupported, 1, 0));
    EXPECT_FALSE(channel->SetProcAmp(kSupported, 1, 2));
    EXPECT_FALSE(channel->SetCameraControlFlags(kSupported, 2));
    EXPECT_FALSE(channel->SetProcAmpFlags(kSupported, 2));
    EXPECT_FALSE(channel->ResetCameraControl(kSupported));
}

// Extension units: a camera with two units; the channel's nodes identified as the camera
// channel facade does it (unit id and property-set GUID written into the node records).
class UvcExtensionUnitTest : public ::testing::Test {
  protected:
    // Each GUID goes into the simulated unit in SetUp and into the node record in Identify. The
    // two must agree, since a node answers "not found" for a foreign set.
    static constexpr Guid kUnit17{0x17171717, 0x1717, 0x1717, {0x17, 0, 0, 0, 0, 0, 0, 1}};
    static constexpr Guid kUnit10{0x10101010, 0x1010, 0x1010, {0x10, 0, 0, 0, 0, 0, 0, 2}};

    void SetUp() override {
        camera_ = MakeCamera();
        SimTopologyNode a;
        // Maps a selector to its stored bytes: selector 6 holds 40 bytes and selector 2 holds 4.
        // These sizes are the control lengths that the length and short-buffer tests expect.
        a.unit = SimExtensionUnit{kUnit17, {{6, Bytes(40, 0)}, {2, Bytes{1, 2, 3, 4}}}};
        SimTopologyNode b;
        b.unit = SimExtensionUnit{kUnit10, {{1, Bytes{9, 9}}}};
        camera_->nodes = {a, b};
        channel_ = OpenChannel(camera_);
        ASSERT_NE(channel_, nullptr);
        ASSERT_EQ(channel_->ExtensionUnitNodes().size(), 2u);
    }
    void TearDown() override { VideoCaptureSimulator().Reset(); }

    // Kept out of SetUp because one test needs the nodes still unidentified. The reference
    // matters: writing to a copy would leave the channel's own records at unit id 0.
    void Identify() {
        auto& nodes = channel_->ExtensionUnitNodes();
        nodes[0].unitId = 0x17;
        nodes[0].propertyTemplate.set = kUnit17;
        nodes[1].unitId = 0x10;
        nodes[1].propertyTemplate.set = kUnit10;
    }

    static UvcControlRequest Request(std::uint8_t type, std::uint8_t selector, std::uint8_t unit,
                                     std::uint8_t* data, std::uint16_t length) {
        UvcControlRequest request;
        request.bmRequestType = type;
        // Any type other than Set gives a kGetCur request, including the 0xA1 used for the length
        // queries.
        request.bRequest = type == UvcControlRequest::kRequestTypeSet ? UvcControlRequest::kSetCur
                                                                      : UvcControlRequest::kGetCur;
        // Selector and unit id travel in the high bytes: selector 2 becomes wValue 0x0200 and unit
        // 0x17 becomes wIndex 0x1700. The low bytes stay 0.
        request.wValue = static_cast<std::uint16_t>(selector << 8);
        request.wIndex = static_cast<std::uint16_t>(unit << 8);
        request.wLength = length;
        // Only the pointer is stored, so the buffer must live until the transfer returns.
        request.data = data;
        return request;
    }

    std::shared_ptr<SimCamera> camera_;
    std::shared_ptr<UvcChannel> channel_;
};

// Unit 0x17 selects the first node; its record supplies the set and node id, and selector 2
// becomes the property id.
TEST_F(UvcExtensionUnitTest, GetFillsTheCallersBufferFromTheNode) {
    Identify();
    std::array<std::uint8_t, 4> buffer{};
    ASSERT_TRUE(channel_->ExtensionUnitTransfer(
        Request(UvcControlRequest::kRequestTypeGet, 2, 0x17, buffer.data(), 4)));
    EXPECT_EQ(buffer, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(camera_->lastNodeProperty.set, kUnit17);
    EXPECT_EQ(camera_->lastNodeProperty.id, 2u);
    // A Get ends in 1 and a Set in 2; the leading 0x10000000 is common to both.
    EXPECT_EQ(camera_->lastNodeProperty.flags, 0x10000001u);
    EXPECT_EQ(camera_->lastNodeProperty.nodeId, 0u);
    // The node records are not changed by a request.
    EXPECT_EQ(channel_->ExtensionUnitNodes()[0].propertyTemplate.id, 0u);
    EXPECT_EQ(channel_->ExtensionUnitNodes()[0].propertyTemplate.flags, 0u);
}

TEST_F(UvcExtensionUnitTest, SetPassesTheBytesThrough) {
    Identify();
    std::array<std::uint8_t, 2> bytes{0xAB, 0xCD};
    ASSERT_TRUE(channel_->ExtensionUnitTransfer(
        Request(UvcControlRequest::kRequestTypeSet, 1, 0x10, bytes.data(), 2)));
    // Selector 1 held {9, 9} before, so the new bytes must have come from the caller's buffer.
    EXPECT_EQ(camera_->nodes[1].unit->controls[1], (Bytes{0xAB, 0xCD}));
    EXPECT_EQ(camera_->lastNodeProperty.flags, 0x10000002u);
    EXPECT_EQ(camera_->lastNodeProperty.nodeId, 1u);
    EXPECT_EQ(camera_->lastNodeProperty.set, kUnit10);
}

TEST_F(UvcExtensionUnitTest, NodeFailuresFailTheTransfer) {
    Identify();
    std::array<std::uint8_t, 4> buffer{};
    camera_->nodes[0].unit->transferResult = kResultFailed;
    EXPECT_FALSE(channel_->ExtensionUnitTransfer(
        Request(UvcControlRequest::kRequestTypeGet, 2, 0x17, buffer.data(), 4)));
    // A selector the unit does not have, and a buffer too short for the control.
    camera_->nodes[0].unit->transferResult = zelkor::platform::kResultOk;
    // The node's own result is good again, so the next two refusals come from the request: first
    // the unknown selector, then 4 bytes offered for a control of 40.
    EXPECT_FALSE(channel_->ExtensionUnitTransfer(
        Request(UvcControlRequest::kRequestTypeGet, 9, 0x17, buffer.data(), 4)));
    EXPECT_FALSE(channel_->ExtensionUnitTransfer(
        Request(UvcControlRequest::kRequestTypeGet, 6, 0x17, buffer.data(), 4)));
    // No buffer for a non-empty request: refused before the node is asked.
    const auto calls = camera_->nodeCalls;
    EXPECT_FALSE(channel_->ExtensionUnitTransfer(
        Request(UvcControlRequest::kRequestTypeGet, 2, 0x17, nullptr, 4)));
    // Compared with a saved count, since the transfers above may already have raised it.
    EXPECT_EQ(camera_->nodeCalls, calls);
}

// The query hands the node no buffer and still uses the byte count it reports, whatever the result
// code says. Selector 6 gives 40, and an unknown selector gives 0, so 0 is the only sign of
// failure a caller gets.
TEST_F(UvcExtensionUnitTest, ControlLengthIsTheNodesCountEvenWhenTheCallFails) {
    Identify();
    EXPECT_EQ(channel_->QueryControlLength(Request(0xA1, 6, 0x17, nullptr, 0)), 40);
    EXPECT_EQ(camera_->lastNodeProperty.flags, 0x10000001u);
    EXPECT_EQ(camera_->lastNodeProperty.id, 6u);
    EXPECT_EQ(channel_->QueryControlLength(Request(0xA1, 1, 0x10, nullptr, 0)), 2);
    // Unknown selector: the node reports nothing.
    EXPECT_EQ(channel_->QueryControlLength(Request(0xA1, 9, 0x17, nullptr, 0)), 0);
}

TEST_F(UvcExtensionUnitTest, UnitWithoutANodeFailsWithoutTouchingAnyNode) {
    std::array<std::uint8_t, 4> buffer{7, 7, 7, 7};
    // Before identification every node has unit id 0: unit 0x17 is not found.
    EXPECT_FALSE(channel_->ExtensionUnitTransfer(
        Request(UvcControlRequest::kRequestTypeGet, 2, 0x17, buffer.data(), 4)));
    Identify();
    EXPECT_FALSE(channel_->ExtensionUnitTransfer(
        Request(UvcControlRequest::kRequestTypeSet, 2, 0x19, buffer.data(), 4)));
    EXPECT_EQ(channel_->QueryControlLength(Request(0xA1, 6, 0x19, nullptr, 0)), 0);
    // Covers all three requests, before and after identification: the unit id is matched before
    // any node is called.
    EXPECT_EQ(camera_->nodeCalls, 0);
    EXPECT_EQ(buffer, (std::array<std::uint8_t, 4>{7, 7, 7, 7}));
}

// Talks to the node directly, past the channel. Only the result code carries the answer, so no
// buffer is passed; this is how the unit behind an unidentified node can be found.
TEST_F(UvcExtensionUnitTest, NodesAnswerTheSupportProbeForTheirOwnUnitOnly) {
    auto& node = channel_->ExtensionUnitNodes()[0];
    // A copy, so the probe keeps the node id while the channel's record stays unchanged.
    zelkor::platform::NodeProperty probe = node.propertyTemplate;
    probe.flags =
        zelkor::platform::kNodePropertySetSupport | zelkor::platform::kNodePropertyTopology;
    std::uint32_t returned = 0;
    probe.set = kUnit10;
    EXPECT_EQ(node.control->Property(probe, nullptr, 0, returned), kResultNotFound);
    probe.set = kUnit17;
    EXPECT_EQ(node.control->Property(probe, nullptr, 0, returned), zelkor::platform::kResultOk);
}

}  // namespace uvc_channel_test
}  // namespace
