// Endpoint matching by container id, the default-device test and the media-node clean-up.

#include <gtest/gtest.h>

#include "audio/Agent.h"
#include "audio/MediaEndpoints.h"
#include "command/Exceptions.h"
#include "device/DeviceTestSupport.h"
#include "support/AudioSim.h"
#include "support/ConfigDeviceSim.h"

namespace zelkor::test {
namespace {
namespace media_test {

namespace sim = platform::sim;
using namespace device::audio;
using platform::AudioFlow;

// Checks how audio endpoints are matched to a device by container id, and how media nodes are
// picked and removed by product name, all against a simulated system. A test fills the simulation
// with endpoints or nodes, may plant a failing call, then runs the audio code and compares its
// result with the call counts, the removal lists, the trace or standard output. The simulated
// state is reached through free functions and shared by the whole test, so a case that needs fresh
// state calls ResetAudio first.
const std::wstring kRender = L"render-endpoint";
const std::wstring kCapture = L"capture-endpoint";

// Adds nothing to its base. The exact call counts and removal lists below hold only if each test
// starts with an empty simulation.
class MediaTest : public AudioSimTest {};

// Runs `body` and returns what it printed on standard output.
template <class Body>
std::string Printed(Body body) {
    // Googletest allows one capture of standard output at a time, so calls of Printed must not be
    // nested. The body hands its own result out through a captured variable.
    testing::internal::CaptureStdout();
    body();
    return testing::internal::GetCapturedStdout();
}

// The same id is listed under both flows, in different containers, so a match on the id alone
// would stop at the wrong endpoint.
TEST_F(MediaTest, WrongContainerMovesOnThenTheCaptureFlowIsSearched) {
    sim::AddAudioEndpoint({AudioFlow::kRender, kCapture, ContainerId(2), true, false});
    sim::AddAudioEndpoint({AudioFlow::kRender, kRender, ContainerId(1), true, false});
    sim::AddAudioEndpoint({AudioFlow::kCapture, kCapture, ContainerId(1), true, false});
    EXPECT_TRUE(IsEndpointOfDevice(ContainerId(1), kCapture));
    // The render member of that id was examined (wrong container), then the capture one.
    EXPECT_EQ(sim::AudioCallCount(sim::AudioCall::kEndpointReadContainerId), 2);
    // Three endpoints exist but only two container reads happen: the second render endpoint has
    // another id, so its container is never read. The two opens are one for each flow. Both counts
    // are checked before the lookups below add to them.
    EXPECT_EQ(sim::AudioCallCount(sim::AudioCall::kOpenActiveEndpoints), 2);
    EXPECT_TRUE(IsEndpointOfDevice(ContainerId(1), kRender));
    EXPECT_FALSE(IsEndpointOfDevice(ContainerId(3), kRender));
    EXPECT_FALSE(IsEndpointOfDevice(ContainerId(1), L"elsewhere"));
}

// The line is printed once, for the render flow, whose only endpoint is inactive. The capture flow
// still lists an active one and prints nothing.
TEST_F(MediaTest, InactiveEndpointsAreNotListed) {
    sim::AddAudioEndpoint({AudioFlow::kRender, kRender, ContainerId(1), false, false});
    sim::AddAudioEndpoint({AudioFlow::kCapture, kCapture, ContainerId(1), true, false});
    // Starts as the opposite of the expected result, so that only the call can make the check
    // pass.
    bool found = true;
    const std::string out = Printed([&] { found = IsEndpointOfDevice(ContainerId(1), kRender); });
    EXPECT_FALSE(found);
    EXPECT_EQ(out, "No endpoints found.\n");
}

TEST_F(MediaTest, EmptyFlowAndFailingCallsPrintTheirLines) {
    sim::AddAudioEndpoint({AudioFlow::kCapture, kCapture, ContainerId(1), true, false});
    bool found = false;
    EXPECT_EQ(Printed([&] { found = IsEndpointOfDevice(ContainerId(1), kCapture); }),
              "No endpoints found.\n");
    // An empty render flow prints its line but does not end the search; the match comes from the
    // capture flow.
    EXPECT_TRUE(found);

    // Without a render endpoint the id and container reads would have nothing to fail on in the
    // first flow.
    sim::AddAudioEndpoint({AudioFlow::kRender, kRender, ContainerId(1), true, false});
    const sim::AudioCall calls[] = {sim::AudioCall::kOpenActiveEndpoints,
                                    sim::AudioCall::kEndpointCount, sim::AudioCall::kEndpointGetId,
                                    sim::AudioCall::kEndpointReadContainerId};
    for (const auto call : calls) {
        sim::FailAudioCall(call, platform::Error::kFailed, 1);
        found = true;
        EXPECT_EQ(Printed([&] { found = IsEndpointOfDevice(ContainerId(1), kRender); }),
                  "Error!\n");
        // A failing call is reported as no match and one printed line, not as an exception.
        EXPECT_FALSE(found);
    }
}

TEST_F(MediaTest, LookupFindsThePlaybackRecordOfTheContainer) {
    // Taken before any endpoint exists and used again after one is added. The later lookup
    // succeeds, so it must see endpoints added since then.
    auto& state = GetAudioDeviceState();
    EXPECT_THROW(
        {
            try {
                LookupDevicePlaybackAudioEndpoint(state, ContainerId(1));
            } catch (const device::command::UnsupportedCommandException& e) {
                EXPECT_STREQ(e.what(), "Media device not found.");
                // Thrown on so that EXPECT_THROW still sees the type after the message has been
                // checked.
                throw;
            }
        },
        device::command::UnsupportedCommandException);
    sim::AddAudioEndpoint({AudioFlow::kRender, sim::NullRecordEndpointId(AudioFlow::kRender),
                           ContainerId(1), true, true});
    EXPECT_NO_THROW(LookupDevicePlaybackAudioEndpoint(state, ContainerId(1)));
    EXPECT_THROW(LookupDevicePlaybackAudioEndpoint(state, ContainerId(2)),
                 device::command::UnsupportedCommandException);
    EXPECT_TRUE(Agent(2, ContainerId(1)).HasPlaybackEndpoint());
    // The missing container that makes the lookup throw only leaves an agent without a playback
    // endpoint; its constructor does not let the exception out.
    EXPECT_FALSE(Agent(2, ContainerId(2)).HasPlaybackEndpoint());
}

// Both endpoints must exist in the container and both must be the default. Each of the last three
// rows breaks one of these conditions.
TEST_F(MediaTest, DefaultTestNeedsSpeakerAndMicrophone) {
    struct Case {
        bool speakerDefault;
        bool microphoneDefault;
        bool microphonePresent;
        bool expected;
    };
    const Case cases[] = {
        {true, true, true, true},
        {true, false, true, false},
        {false, true, true, false},
        {true, true, false, false},
    };
    for (const auto& c : cases) {
        // Clears the endpoints of the previous row; otherwise the row without a microphone would
        // still find the one added before it.
        sim::ResetAudio();
        sim::AddAudioEndpoint({AudioFlow::kRender, sim::NullRecordEndpointId(AudioFlow::kRender),
                               ContainerId(1), true, c.speakerDefault});
        if (c.microphonePresent) {
            sim::AddAudioEndpoint({AudioFlow::kCapture,
                                   sim::NullRecordEndpointId(AudioFlow::kCapture), ContainerId(1),
                                   true, c.microphoneDefault});
        }
        EXPECT_EQ(IsDefaultAudioEndpoint(GetAudioDeviceState(), ContainerId(1)), c.expected);
    }
}

TEST_F(MediaTest, DeviceDefaultTestByConnection) {
    timing::ScopedScale fast(0.01);
    TempDir dir;
    // A mock file answers from its document.
    MockFile file(dir, "kbr5.json",
                  R"({"type":"kbr5","buildType":"release","state":{"defaultDeviceStatus":"no"}})");
    auto mock = std::make_shared<Device>();
    mock->AddConnection(file.Connect());
    mock->Initialize(1);
    EXPECT_FALSE(mock->IsDefaultAudioDevice());

    // A USB device answers from the endpoints of its container.
    ConfigDeviceSim usbSim({0x5E9B, 0x0003, 4, L"SIM4", true, false});
    auto usb = std::make_shared<Device>();
    usb->AddConnection(usbSim.Connect());
    usb->DetectProductKind();
    EXPECT_FALSE(usb->IsDefaultAudioDevice());  // no agent yet
    usb->MakeAudioAgent(0);
    // The agent exists now, but its container has no endpoints yet.
    EXPECT_FALSE(usb->IsDefaultAudioDevice());
    sim::AddAudioEndpoint({AudioFlow::kRender, sim::NullRecordEndpointId(AudioFlow::kRender),
                           ContainerId(4), true, true});
    sim::AddAudioEndpoint({AudioFlow::kCapture, sim::NullRecordEndpointId(AudioFlow::kCapture),
                           ContainerId(4), true, true});
    // The same agent now gives another answer, so the result is worked out at each call and not
    // kept from the agent's creation.
    EXPECT_TRUE(usb->IsDefaultAudioDevice());
}

// ---- Clean-up ---------------------------------------------------------------------------------

sim::SimMediaNode Node(const std::string& id, const std::string& name,
                       sim::RemovalOutcome removal = sim::RemovalOutcome::kRemoved,
                       bool present = true) {
    // The name fills the friendly name and the description stays empty, so an empty name leaves
    // the node with nothing to be listed by.
    return sim::SimMediaNode{id, name, "", present, removal};
}

TEST_F(MediaTest, CleanUpWithoutAMatchingNodeRemovesNothing) {
    sim::AddMediaNode(Node("A", "KBR5"));
    sim::AddMediaNode(Node("B", "Zelkor audio speaker"));  // not exactly the name
    sim::AddMediaNode(Node("C", ""));                      // no name: not listed
    TraceCapture trace;
    // The argument picks the name to search for: 0 is KBR5, 1 is KBR6 and 2 is Zelkor audio.
    EXPECT_EQ(KBRMediaDevnodeCleanup(2), kCleanupNotFound);
    EXPECT_TRUE(sim::RemovedMediaNodes().empty());
    EXPECT_EQ(sim::ReenumerationCount(), 0);
    EXPECT_TRUE(trace.Contains("         2 media devices found."));
    EXPECT_TRUE(trace.Contains("          Searching for Zelkor audio media device."));
    // Products without a name find nothing.
    bool ok = true;
    std::string message;
    CleanMediaDescriptors(5, ok, message);
    EXPECT_FALSE(ok);
    EXPECT_EQ(message, "media devnode not found.");
}

// A node that needs a reboot counts as removed and does not stop the walk, so D goes too. It still
// decides the result for the whole run and suppresses the scan, although A and D were removed
// plainly.
TEST_F(MediaTest, OneOfSeveralNodesNeedingARebootSkipsTheReenumeration) {
    sim::AddMediaNode(Node("A", "Zelkor audio"));
    sim::AddMediaNode(Node("B", "KBR6"));
    sim::AddMediaNode(Node("C", "Zelkor audio", sim::RemovalOutcome::kNeedsReboot));
    sim::AddMediaNode(Node("D", "Zelkor audio"));
    TraceCapture trace;
    EXPECT_EQ(KBRMediaDevnodeCleanup(2), kCleanupRebootRequired);
    EXPECT_EQ(sim::RemovedMediaNodes(), (std::vector<std::string>{"A", "C", "D"}));
    EXPECT_EQ(sim::InstalledMediaNodes(), (std::vector<std::string>{"B"}));
    EXPECT_EQ(sim::ReenumerationCount(), 0);
    // The index is the zero-based place in the full list, not among the matches: A is 0, B is 1
    // and C is 2.
    EXPECT_TRUE(trace.Contains("            Found one Zelkor audio media device at index: 2."));
    bool ok = false;
    std::string message;
    sim::AddMediaNode(Node("E", "KBR6", sim::RemovalOutcome::kNeedsReboot));
    CleanMediaDescriptors(1, ok, message);
    // A pending reboot counts as success here; only the message tells it from a plain removal. B
    // is removed in this run as well.
    EXPECT_TRUE(ok);
    EXPECT_EQ(message, "media devnode removed - reboot required.");
}

// Unlike a needed reboot, a refusal ends the walk at once: C stays although it could be removed. A
// remains removed, yet no scan follows.
TEST_F(MediaTest, AccessDeniedStopsTheWalk) {
    sim::AddMediaNode(Node("A", "KBR5"));
    sim::AddMediaNode(Node("B", "KBR5", sim::RemovalOutcome::kAccessDenied));
    sim::AddMediaNode(Node("C", "KBR5"));
    TraceCapture trace;
    EXPECT_EQ(KBRMediaDevnodeCleanup(0), kCleanupAccessDenied);
    EXPECT_EQ(sim::RemovedMediaNodes(), (std::vector<std::string>{"A"}));
    EXPECT_EQ(sim::InstalledMediaNodes(), (std::vector<std::string>{"B", "C"}));
    EXPECT_EQ(sim::ReenumerationCount(), 0);
    EXPECT_TRUE(trace.Contains(
        "              SetupDiSetClassInstallParams or SetupDiCallClassInstaller failed. Error: 3"));
}

TEST_F(MediaTest, PhantomNodesAreRemovedAndTheTreeScannedAgain) {
    sim::AddMediaNode(Node("A", "KBR6", sim::RemovalOutcome::kRemoved, false));
    sim::AddMediaNode(Node("B", "KBR6"));
    bool ok = false;
    std::string message;
    CleanMediaDescriptors(1, ok, message);
    EXPECT_TRUE(ok);
    EXPECT_EQ(message, "media devnode removed ok.");
    EXPECT_EQ(sim::RemovedMediaNodes(), (std::vector<std::string>{"A", "B"}));
    // One scan follows the whole walk, not one for each of the two removed nodes.
    EXPECT_EQ(sim::ReenumerationCount(), 1);
}

TEST_F(MediaTest, NamesLongerThanTheBufferAndFailingCalls) {
    // A description (no friendly name) longer than the first buffer is read again, whole.
    const std::string longName(1500, 'x');
    sim::AddMediaNode({"A", "", longName, true, sim::RemovalOutcome::kRemoved});
    const auto records = ListMediaDevices();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].name, longName);

    // The node the clean-up matches. The long-named one stays in the list and counts in the id
    // reads below.
    sim::AddMediaNode(Node("B", "KBR5"));
    struct Case {
        sim::AudioCall call;
        int expected;
        const char* trace;
    };
    const Case cases[] = {
        {sim::AudioCall::kCreateMediaSet, kCleanupFailed,
         "          SetupDiCreateDeviceInfoListEx failed."},
        {sim::AudioCall::kMediaRemoveDevice, kCleanupFailed,
         "SetupDiSetClassInstallParams or SetupDiCallClassInstaller failed. Error: 1"},
        // The list's own read of the id passes; the removal's read fails.
        {sim::AudioCall::kMediaReadInstanceId, kCleanupFailed,
         "SetupDiGetDeviceInfoListDetail or CM_Get_Device_ID_ExA failed. Error: 1"},
        {sim::AudioCall::kOpenMediaClassSet, kCleanupNotFound, "         0 media devices found."},
    };
    // The cases share one pair of nodes, so each must leave both installed. A class set that
    // cannot be opened gives an empty list, and so "not found" instead of "failed".
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.call));
        TraceCapture trace;
        // The last argument is the number of calls let through first. Listing reads one id for
        // each of the two nodes, so the third read, made when B is to be removed, is the one that
        // fails. Adding a node to this test means raising the 2.
        sim::FailAudioCall(c.call, platform::Error::kFailed, 1,
                           c.call == sim::AudioCall::kMediaReadInstanceId ? 2 : 0);
        EXPECT_EQ(KBRMediaDevnodeCleanup(0), c.expected);
        EXPECT_TRUE(trace.Contains(c.trace));
        EXPECT_EQ(sim::InstalledMediaNodes().size(), 2u);
    }
}

TEST_F(MediaTest, UsbAgentCreationRunsTheCleanUpOnlyWhenTheEndpointIsMissing) {
    sim::AddMediaNode(Node("A", "Zelkor audio"));
    ConfigDeviceSim usbSim({0x5E9B, 0x0003, 9, L"SIM9", true, false});
    auto device = std::make_shared<Device>();
    device->AddConnection(usbSim.Connect());
    device->DetectProductKind();
    TraceCapture trace;
    sim::AddAudioEndpoint({AudioFlow::kRender, sim::NullRecordEndpointId(AudioFlow::kRender),
                           ContainerId(9), true, true});
    device->MakeAudioAgent(1);
    EXPECT_TRUE(trace.Contains("   LookupDevicePlaybackAudioEndpoint succeeded."));
    EXPECT_TRUE(sim::RemovedMediaNodes().empty());
    // Drops the endpoint and the node together, so the node has to be added again for the second
    // creation to find it.
    sim::ResetAudio();
    sim::AddMediaNode(Node("A", "Zelkor audio"));
    // The same call as before, now with no endpoint in container 9: the lookup fails and the
    // clean-up removes the node.
    device->MakeAudioAgent(1);
    EXPECT_EQ(sim::RemovedMediaNodes(), (std::vector<std::string>{"A"}));
    EXPECT_TRUE(trace.Contains("   <== CleanMediaDescriptors: media devnode removed ok."));
    EXPECT_TRUE(trace.Contains("<== CleanMediaDescriptorsIfNecessary"));
}

}  // namespace media_test
}  // namespace
}  // namespace zelkor::test
