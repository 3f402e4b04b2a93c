/*
 * Runs the UVC facade, the camera packets and the camera support check of commands against a
 * simulated video capture platform. The simulator is shared by the whole process, so the fixture
 * resets it around each test. Open registers one camera, looks its channel up by container id and
 * hands that channel to a facade, which writes the unit ids it recognises back into the channel's
 * nodes. The tests read results from both sides: lengths and replies from the facade, identified
 * units from the channel. Camera properties may still be changed after Open, because the fixture
 * and the simulator hold the same camera object.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include "command/Command.h"
#include "command/Exceptions.h"
#include "firmware/Firmware.h"
#include "network/UvcChannel.h"
#include "platform/sim/SimVideoCapture.h"
#include "protocol/CameraPacket.h"
#include "protocol/UvcChannelFacade.h"
#include "support/ScriptedFacade.h"
#include "support/UsbSimFixture.h"
#include "support/SimulatedCamera.h"

namespace {

namespace sim = zelkor::platform::sim;
namespace camera = zelkor::protocol::camera;
using zelkor::Bytes;
using zelkor::Guid;
using zelkor::MakeSharedBytes;
using zelkor::network::transport::GetContainerUvcChannelList;
using zelkor::network::transport::UvcChannel;
using zelkor::protocol::ParseResult;
using zelkor::protocol::channel::Uvc;
using zelkor::test::UnitGuid;

// Open gives its camera this container id and looks channels up by the same id, so the two must
// stay equal.
const Guid kContainer{0x0C0C0C0C, 0x1111, 0x2222, {9, 8, 7, 6, 5, 4, 3, 2}};
const Guid kForeignUnit{0x12345678, 0x1234, 0x5678, {1, 1, 1, 1, 1, 1, 1, 1}};

// Builds a topology node that carries one extension unit. The map goes from control number to the
// control's bytes; the tests rely on the size of control 6 of unit 0x17, which comes back as the
// data control length.
sim::SimTopologyNode UnitNode(const Guid& unitGuid, std::map<std::uint32_t, Bytes> controls = {}) {
    sim::SimTopologyNode node;
    node.unit = sim::SimExtensionUnit{unitGuid, std::move(controls), zelkor::platform::kResultOk};
    return node;
}

class UvcFacadeTest : public ::testing::Test {
  protected:
    void SetUp() override { sim::VideoCaptureSimulator().Reset(); }
    void TearDown() override { sim::VideoCaptureSimulator().Reset(); }

    // Registers the camera before the lookup, since the channel list is built from what the
    // simulator holds. The result is null unless exactly one channel is found, so a leftover
    // camera shows up as a null channel and not as a test of the wrong device.
    std::shared_ptr<UvcChannel> Open(std::vector<sim::SimTopologyNode> nodes) {
        camera_ = sim::SimCamera::Make(L"USB\\VID_5E9B&PID_0011&MI_00\\C", kContainer, L"Cam");
        camera_->cameraControl[3] = sim::SimCameraProperty{};
        // Property 3 has a range of its own, which PropertyRangeFromTheCamera expects back as
        // minimum, maximum, step: -5, 50, 5.
        camera_->cameraControl[3].minimum = -5;
        camera_->cameraControl[3].maximum = 50;
        camera_->cameraControl[3].step = 5;
        camera_->nodes = std::move(nodes);
        sim::VideoCaptureSimulator().AddCamera(camera_);
        auto channels = GetContainerUvcChannelList(kContainer);
        return channels.size() == 1 ? std::dynamic_pointer_cast<UvcChannel>(channels[0]) : nullptr;
    }

    std::shared_ptr<sim::SimCamera> camera_;
};

TEST_F(UvcFacadeTest, IdentifiesExtensionUnitsOfEveryNode) {
    sim::SimTopologyNode plain;  // a node of no extension unit
    // The five nodes mix three known units with a foreign one and one without a unit, so that a
    // node's index differs from its position among the known units.
    auto channel = Open({UnitNode(UnitGuid(0x19)), UnitNode(kForeignUnit), plain,
                         UnitNode(UnitGuid(0x17), {{6, Bytes(1000)}}), UnitNode(UnitGuid(0x10))});
    ASSERT_NE(channel, nullptr);
    ASSERT_EQ(channel->ExtensionUnitNodes().size(), 5u);

    Uvc facade(channel);

    const auto& nodes = channel->ExtensionUnitNodes();
    // A zero id and an empty set stand for a node whose unit is foreign or absent. Such nodes stay
    // in the list, which keeps unit 0x17 at index 3.
    const std::uint32_t expectedIds[] = {0x19, 0, 0, 0x17, 0x10};
    const Guid expectedSets[] = {UnitGuid(0x19), Guid{}, Guid{}, UnitGuid(0x17), UnitGuid(0x10)};
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(nodes[i].unitId, expectedIds[i]);
        EXPECT_EQ(nodes[i].propertyTemplate.set, expectedSets[i]);
        EXPECT_EQ(nodes[i].propertyTemplate.nodeId, i);  // the node index stays
    }
    EXPECT_EQ(facade.DataControlLength(), 1000);
    // 1000 bytes of control less the 13-byte header leave 987 for chunk data.
    EXPECT_EQ(facade.ChunkDataSize(), 987);
    EXPECT_EQ(facade.Protocol(), "");

    // A second facade over the same camera finds the same units.
    Uvc again(channel);
    EXPECT_EQ(channel->ExtensionUnitNodes()[3].unitId, 0x17u);
    EXPECT_EQ(again.DataControlLength(), 1000);
}

TEST_F(UvcFacadeTest, CameraWithoutTransferUnitHasNoDataControl) {
    Uvc facade(Open({UnitNode(UnitGuid(0x14))}));
    EXPECT_EQ(facade.Camera()->ExtensionUnitNodes()[0].unitId, 0x14u);
    EXPECT_EQ(facade.DataControlLength(), 0);
}

// Only a length that leaves room for chunk data after the 13-byte header, and that a control can
// report at all, gives a data control.
TEST_F(UvcFacadeTest, DataControlLengthMustCarryChunks) {
    // 13 bytes leave no data after the header and 14 leave one. 0xFFFF is the largest length that
    // 16 bits can hold, and 0x10000 is one past it.
    const struct {
        std::size_t reported;
        std::int32_t length;
        std::int32_t chunk;
    } cases[] = {
        {1, 0, 0}, {13, 0, 0}, {14, 14, 1}, {0xFFFF, 0xFFFF, 0xFFFF - 13}, {0x10000, 0, 0},
    };
    for (const auto& c : cases) {
        // SetUp runs once for the whole test, so the loop resets the simulator itself. Otherwise
        // the cameras of earlier cases would stay registered under the same container, and Open
        // gives null for more than one channel.
        sim::VideoCaptureSimulator().Reset();
        // A new capture per case, made before the facade, keeps a refusal traced by an earlier
        // case from counting for this one.
        zelkor::test::TraceCapture traces;
        Uvc facade(Open({UnitNode(UnitGuid(0x17), {{6, Bytes(c.reported)}})}));
        EXPECT_EQ(facade.DataControlLength(), c.length) << c.reported;
        EXPECT_EQ(facade.ChunkDataSize(), c.chunk) << c.reported;
        // Checked in both directions: the refusal is traced when the length ends up 0, and must be
        // absent when the length is accepted.
        EXPECT_EQ(traces.Contains("Camera data control length " + std::to_string(c.reported) +
                                  " refused"),
                  c.length == 0)
            << c.reported;
    }
}

// One facade is switched between protocols, and the outcome of Read and Write follows the protocol
// set last. The camera has no nodes, so none of these answers depends on an extension unit.
TEST_F(UvcFacadeTest, ReadsByProtocolKind) {
    Uvc facade(Open({}));
    facade.SetProtocol("fw-version");
    EXPECT_FALSE(facade.Write(std::make_shared<camera::Packet>()));
    auto reply = facade.Read();
    ASSERT_NE(reply, nullptr);
    // A default packet can do the parsing because ParseReply hands back the result stored in the
    // reply it is given.
    const ParseResult result = camera::Packet().ParseReply(reply);
    EXPECT_TRUE(result.success);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.payload, (Bytes{0, 0, 0}));

    facade.SetProtocol("file-transfer");
    EXPECT_EQ(facade.Read(), nullptr);

    facade.SetProtocol("ucv-config");
    EXPECT_TRUE(facade.Write(std::make_shared<camera::Packet>()));

    facade.SetProtocol("pjp");
    // The exception is a plain int, which a handler for std::exception would not catch.
    EXPECT_THROW(facade.Read(), int);
}

TEST_F(UvcFacadeTest, PropertyRangeFromTheCamera) {
    Uvc facade(Open({}));
    std::array<std::int64_t, 3> range{};
    EXPECT_TRUE(facade.GetPropertyRange(3, range, true, 0));
    EXPECT_EQ(range, (std::array<std::int64_t, 3>{-5, 50, 5}));
    // Only the last argument differs from the call that succeeded, so the property is found or
    // missed by that argument alone.
    EXPECT_FALSE(facade.GetPropertyRange(3, range, true, 1));
    EXPECT_FALSE(facade.GetPropertyRange(77, range, false, 0));
}

// A clone copies the plain fields but shares the payload and the reply buffer. Whoever holds the
// original can therefore read what was stored through the copy.
TEST(CameraPacketTest, CopySharesPayloadAndReplyData) {
    std::uint8_t record[4] = {};
    auto payload = MakeSharedBytes({1, 2});
    camera::Packet packet(0x17, 6, 9, '=', record, "zoom_value", {{1, "on"}}, payload);
    auto copy = packet.Clone();
    EXPECT_EQ(copy->CategoryId(), 0x17);
    EXPECT_EQ(copy->FunctionId(), 6);
    EXPECT_EQ(copy->PropertyId(), 9);
    EXPECT_EQ(copy->GetSetId(), '=');
    EXPECT_EQ(copy->Data(), record);
    EXPECT_EQ(copy->PropertyName(), "zoom_value");
    EXPECT_EQ(copy->Labels().at(1), "on");
    // This compares pointers, not contents: an equal but separate buffer would fail.
    EXPECT_EQ(copy->Payload(), payload);
    // Written through the copy and read through the original, which works only while both point to
    // one buffer.
    copy->ReplyData()->push_back(7);
    EXPECT_EQ(*packet.ReplyData(), Bytes{7});

    // The request's check hands back what the channel stored in the reply; no reply is a failure.
    ParseResult stored;
    stored.success = true;
    stored.payload = {4};
    copy->SetResult(stored);
    EXPECT_EQ(packet.ParseReply(copy).payload, Bytes{4});
    const ParseResult none = packet.ParseReply(nullptr);
    EXPECT_FALSE(none.success);
    EXPECT_TRUE(none.error);

    camera::FirmwarePacket firmware(0x17, 32);
    auto firmwareCopy = firmware.Clone();
    // The clone is held by a base pointer, so the cast shows that the derived type survived and
    // was not cut down to a plain packet.
    EXPECT_NE(std::dynamic_pointer_cast<camera::FirmwarePacket>(firmwareCopy), nullptr);
    EXPECT_EQ(firmwareCopy->FunctionId(), 32);
}

}  // namespace

// A camera command of a standard property, reduced to what the support check needs.
class CameraPropertyCommand : public zelkor::device::command::Command {
  public:
    CameraPropertyCommand(std::shared_ptr<zelkor::protocol::channel::Facade> channel,
                          std::int32_t property)
        : Command({std::make_shared<zelkor::device::firmware::Firmware>(),
                   std::shared_ptr<zelkor::protocol::channel::Facade>(std::move(channel))},
                  nullptr) {
        // The property is set directly on the inherited member, so the check can run without
        // decoding command arguments. The tests don't execute the command, hence the empty
        // overrides.
        cameraProperty_ = property;
    }
    void Execute() override {}
    void DecodeReply(std::shared_ptr<zelkor::device::command::Response>) override {}
};

// The support check refuses a property when the camera reports it as not found on the chosen
// interface. Selector 1 asks the camera-control side and 0 the video-processing side, so property
// 3 passes with 1 and is refused with 0.
TEST_F(UvcFacadeTest, CameraPropertySupportFollowsTheCameraInterface) {
    auto facade = std::make_shared<Uvc>(Open({}));
    camera_->procAmp[9] = sim::SimCameraProperty{};
    camera_->cameraControl[4] = sim::SimCameraProperty{};
    // The property exists but its range query fails, which must stay distinct from a property that
    // is missing.
    camera_->cameraControl[4].rangeResult = zelkor::platform::kResultFailed;

    struct Case {
        std::int32_t property;
        std::uint8_t selector;
        bool supported;
    };
    const Case cases[] = {
        {3, 1, true},    // camera-control property present
        {3, 0, false},   // not on the video-processing interface
        {9, 0, true},    // video-processing property present
        {77, 1, false},  // reported as not found
        {4, 1, true},    // a failing query is not "not found"
    };
    for (const auto& c : cases) {
        CameraPropertyCommand command(facade, c.property);
        if (c.supported) {
            EXPECT_NO_THROW(command.CheckCameraPropertySupport(c.selector)) << c.property;
        } else {
            // The exception is caught by hand so that its text can be compared too. The recorded
            // failure is reached only if the check returns normally.
            try {
                command.CheckCameraPropertySupport(c.selector);
                ADD_FAILURE() << "property " << c.property << " passed";
            } catch (const zelkor::device::command::UnsupportedCommandException& e) {
                EXPECT_STREQ(e.what(), "UnsupportedCommandException: property not supported.");
            }
        }
    }
}

// Property 77 is refused over a camera above. Here the channel is HID, where the check lets the
// same property through.
TEST(CameraPropertySupport, PassesOverOtherTransports) {
    auto facade = std::make_shared<zelkor::test::ScriptedFacade>(
        zelkor::network::transport::kChannelHid, "config");
    CameraPropertyCommand command(facade, 77);
    EXPECT_NO_THROW(command.CheckCameraPropertySupport(1));
}
