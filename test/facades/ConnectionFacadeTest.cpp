/*
 * Checks how the Usb connection facade sorts the channels of a simulated device into named
 * protocol kinds, and how product kinds, build types and channel names are looked up. Build
 * attaches a device, makes a UsbConnection for its container and wraps it in the facade; a test
 * then takes the map from Channels() and examines it with Kinds and As. Cameras live in a
 * simulator of their own and are tied to the device by the container id, and the tests add them
 * before calling Build.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "network/BulkChannel.h"
#include "network/HidChannel.h"
#include "network/UsbConnection.h"
#include "network/UvcChannel.h"
#include "platform/sim/SimVideoCapture.h"
#include "protocol/UsbChannelFacades.h"
#include "protocol/UsbConnectionFacade.h"
#include "protocol/UvcChannelFacade.h"
#include "support/UsbSimFixture.h"

namespace {

namespace sim = zelkor::platform::sim;
namespace channel = zelkor::protocol::channel;
using zelkor::Guid;
using zelkor::network::physical::UsbConnection;
using zelkor::network::transport::Channel;
using zelkor::network::transport::ChannelList;
using zelkor::network::transport::HidChannel;
using zelkor::network::transport::UvcChannel;
using zelkor::protocol::connection::ChannelMap;
using zelkor::protocol::connection::FindChannelByName;
using zelkor::protocol::connection::Usb;
using zelkor::test::BulkFunction;
using zelkor::test::ContainerId;
using zelkor::test::HidCollection;

// Devices of this vendor get the full mapping from usage pages to kinds. The tests with 0x046D
// show that another vendor's device gets just "config" through a camera.
constexpr std::uint16_t kVendor = 0x5E9B;

// Reduces the map to its keys, so a test can compare the exact set. A kind with a null facade
// would still be counted.
std::set<std::string> Kinds(const ChannelMap& map) {
    std::set<std::string> kinds;
    for (const auto& [kind, facade] : map) {
        kinds.insert(kind);
    }
    return kinds;
}

template <class T>
std::shared_ptr<T> As(const ChannelMap& map, const std::string& kind) {
    // Null means either that the kind is absent or that its facade is of another class, so one
    // comparison with nullptr covers both.
    const auto found = map.find(kind);
    return found == map.end() ? nullptr : std::dynamic_pointer_cast<T>(found->second);
}

class ConnectionFacadeTest : public zelkor::test::UsbSimTest {
  protected:
    // The camera simulator is reset apart from the USB one, here and in TearDown, so that no
    // camera from one test turns up in another that uses the same container id.
    void SetUp() override {
        UsbSimTest::SetUp();
        sim::VideoCaptureSimulator().Reset();
    }
    void TearDown() override {
        sim::VideoCaptureSimulator().Reset();
        UsbSimTest::TearDown();
    }

    // The path names product 0x0011 for every camera, even in tests with product 3 or another
    // vendor. It is the container id that joins the camera to the device.
    void AddCamera(std::uint32_t container, const std::wstring& name) {
        sim::VideoCaptureSimulator().AddCamera(sim::SimCamera::Make(
            L"USB\\VID_5E9B&PID_0011&MI_02\\" + name, ContainerId(container), name));
    }

    // Attaches a device of the given ids, HID usage pages and bulk function count, and builds
    // the connection facade of it.
    std::shared_ptr<Usb> Build(std::uint16_t vendorId, std::uint16_t productId,
                               const std::vector<std::uint16_t>& usagePages,
                               std::size_t bulkFunctions = 0, std::uint32_t container = 1) {
        sim::UsbDeviceSpec desc;
        desc.vendorId = vendorId;
        desc.productId = productId;
        desc.containerId = ContainerId(container);
        for (const std::uint16_t page : usagePages) {
            desc.hidInterfaces.push_back(HidCollection(page));
        }
        for (std::size_t i = 0; i < bulkFunctions; ++i) {
            desc.winUsbFunctions.push_back(BulkFunction());
        }
        // Attached before the connection is made, so that the device is there when its channels
        // are looked up.
        sim::Attach(desc);
        connection_ = std::make_shared<UsbConnection<Guid>>(ContainerId(container), vendorId,
                                                            productId, L"SN", 3);
        return std::make_shared<Usb>(connection_);
    }

    // Kept beside the facade so that tests can compare the facade's channels with the connection's
    // own list.
    std::shared_ptr<UsbConnection<Guid>> connection_;
};

TEST_F(ConnectionFacadeTest, VendorDeviceMapsUsagePagesAndBulkToKinds) {
    auto facade = Build(kVendor, 3, {0xFFCC, 0xFFA2, 0xFFA0, 0x000C, 0x000B, 0xFF00}, 1);
    // Six HID collections and one bulk function. They yield eight kinds: 0xFFA0 gives three,
    // 0xFF00 gives none and the other five channels give one each.
    ASSERT_EQ(connection_->Channels().size(), 7u);
    const ChannelMap map = facade->Channels();
    EXPECT_EQ(Kinds(map), (std::set<std::string>{"bulk-transfer", "cntrl", "config", "fw-file",
                                                 "fw-load", "fw-version", "headset", "pjp"}));

    // Each kind holds a facade of its own class over the channel of its usage page.
    const std::map<std::string, std::uint16_t> pages{
        {"pjp", 0xFFCC}, {"config", 0xFFA2}, {"fw-load", 0xFFA0}, {"fw-version", 0xFFA0},
        {"fw-file", 0xFFA0},  {"cntrl", 0x000C},  {"headset", 0x000B}};
    for (const auto& [kind, page] : pages) {
        auto hid = As<channel::Hid>(map, kind);
        ASSERT_NE(hid, nullptr) << kind;
        EXPECT_EQ(hid->HidTransport()->UsagePage(), page) << kind;
        // Whoever takes a facade from the map has to call SetProtocol before Read, because Read
        // throws for the empty kind.
        EXPECT_EQ(hid->Protocol(), "") << kind;  // the factory sets no protocol kind
    }
    ASSERT_NE(As<channel::UsbBulk>(map, "bulk-transfer"), nullptr);

    // Three distinct objects over one channel for the firmware kinds.
    const auto load = map.at("fw-load");
    const auto version = map.at("fw-version");
    const auto file = map.at("fw-file");
    // A facade keeps its own protocol kind and report ids, so a single shared object would let one
    // firmware kind overwrite the settings of another.
    EXPECT_NE(load, version);
    EXPECT_NE(load, file);
    EXPECT_NE(version, file);
    EXPECT_EQ(load->TransportChannel(), file->TransportChannel());
    EXPECT_EQ(load->TransportChannel(), version->TransportChannel());
}

TEST_F(ConnectionFacadeTest, LaterChannelOfSameUsagePageWins) {
    auto facade = Build(kVendor, 3, {0xFFA2, 0xFFA2});
    const auto hid = As<channel::Hid>(facade->Channels(), "config");
    ASSERT_NE(hid, nullptr);
    // Index 1 is the second of the two collections: its facade replaced the one made for the
    // first.
    EXPECT_EQ(hid->TransportChannel(), connection_->Channels()[1]);
}

TEST_F(ConnectionFacadeTest, CameraProductServesFirmwareKindsAndConfigThroughItsCamera) {
    AddCamera(1, L"Cam");
    auto facade = Build(kVendor, 0x11, {0xFFA0, 0xFFCC});
    const ChannelMap map = facade->Channels();
    EXPECT_EQ(Kinds(map),
              (std::set<std::string>{"config", "fw-file", "fw-load", "fw-version", "pjp"}));
    // Plain pointers suffice for counting distinct objects, since the map keeps the facades alive.
    std::set<channel::Facade*> objects;
    for (const std::string kind : {"fw-load", "fw-version", "fw-file", "config"}) {
        auto uvc = As<channel::Uvc>(map, kind);
        ASSERT_NE(uvc, nullptr) << kind;  // replaces the HID facade of the firmware kinds
        EXPECT_NE(std::dynamic_pointer_cast<UvcChannel>(uvc->TransportChannel()), nullptr);
        objects.insert(uvc.get());
    }
    EXPECT_EQ(objects.size(), 4u);
    // The camera takes over the firmware kinds and "config" and leaves "pjp" on its HID
    // collection.
    EXPECT_NE(As<channel::Hid>(map, "pjp"), nullptr);
}

TEST_F(ConnectionFacadeTest, CameraReplacesConfigOfOtherVendorProducts) {
    AddCamera(1, L"Cam");
    auto facade = Build(kVendor, 3, {0xFFA2});
    const ChannelMap map = facade->Channels();
    // For product 3 the camera brings no firmware kinds along; those came with product 0x11 in the
    // test above.
    EXPECT_EQ(Kinds(map), std::set<std::string>{"config"});
    EXPECT_NE(As<channel::Uvc>(map, "config"), nullptr);
}

TEST_F(ConnectionFacadeTest, OtherVendorGetsOnlyConfigOverItsLastCamera) {
    AddCamera(1, L"First");
    AddCamera(1, L"Second");
    // Both usage pages and the bulk function would give kinds for kVendor. Here they are ignored,
    // and "config" comes from the camera.
    auto facade = Build(0x046D, 0x0825, {0xFFA2, 0xFFCC}, 1);
    const ChannelMap map = facade->Channels();
    EXPECT_EQ(Kinds(map), std::set<std::string>{"config"});
    auto uvc = As<channel::Uvc>(map, "config");
    ASSERT_NE(uvc, nullptr);
    EXPECT_EQ(uvc->Camera()->FriendlyName(), L"Second");
}

TEST_F(ConnectionFacadeTest, ChannelsIsACopy) {
    auto facade = Build(kVendor, 3, {0xFFCC, 0xFFA2, 0xFFA0});
    ChannelMap copy = facade->Channels();
    // One kind each from 0xFFCC and 0xFFA2, and three from 0xFFA0.
    ASSERT_EQ(copy.size(), 5u);
    copy.erase("config");
    copy["pjp"] = nullptr;
    // The erased entry and the null were written to the local map, so a fresh call still has five
    // kinds and a usable "pjp".
    const ChannelMap again = facade->Channels();
    EXPECT_EQ(again.size(), 5u);
    EXPECT_NE(again.at("pjp"), nullptr);
}

TEST_F(ConnectionFacadeTest, ProductKindFromVendorAndProductId) {
    struct Case {
        std::uint16_t vendorId;
        std::uint16_t productId;
        std::int32_t kind;
    };
    // The top bit of the product id makes no difference: 0x8003 gives 2 like 0x0003. The rest must
    // match fully, so 0x0104 gives 8 and not the 5 of 0x0004. Kind 8 is the result for unmatched
    // products of kVendor, and another vendor gives 4 whatever the product.
    const Case cases[] = {
        {kVendor, 0x0002, 0}, {kVendor, 0x8002, 0}, {kVendor, 0x0001, 1}, {kVendor, 0x0003, 2},
        {kVendor, 0x8003, 2}, {kVendor, 0x0011, 3}, {kVendor, 0x0004, 5}, {kVendor, 0x8004, 5},
        {kVendor, 0x0104, 8}, {kVendor, 0x0204, 8}, {kVendor, 0x8104, 8}, {kVendor, 0x8204, 8},
        {kVendor, 0x0000, 8}, {0x046D, 0x0002, 4},  {0x046D, 0x0011, 4},
    };
    for (const Case& c : cases) {
        // No device is attached: the kind follows from the two ids alone.
        auto connection =
            std::make_shared<UsbConnection<Guid>>(ContainerId(9), c.vendorId, c.productId, L"", 0);
        EXPECT_EQ(Usb(connection).GetProductType(), c.kind)
            << std::hex << c.vendorId << ":" << c.productId;
    }
}

TEST(IdentityTextTest, ProductKindAndBuildTypeFromText) {
    using zelkor::protocol::connection::BuildTypeFromText;
    using zelkor::protocol::connection::ProductKindFromTypeText;
    const std::map<std::string, std::int32_t> kinds{{"kbr8", 2},       {"kbr7", 2}, {"kbr6", 1},
                                                    {"dual-kbr", 1},   {"kbr5", 0}, {"rk47", 3},
                                                    {"generic-uvc", 4}};
    for (const auto& [text, kind] : kinds) {
        // Has to stop the test when there is no value, because the next line dereferences the
        // optional.
        ASSERT_TRUE(ProductKindFromTypeText(text).has_value()) << text;
        EXPECT_EQ(*ProductKindFromTypeText(text), kind) << text;
    }
    // The text must match exactly: a trailing space, other capitals or a mere prefix gives an
    // empty optional instead of a default kind.
    for (const std::string text : {"kbr5 ", "Generic-UVC", "", "QMX_AudioBar", "kbr"}) {
        EXPECT_FALSE(ProductKindFromTypeText(text).has_value()) << text;
    }
    // Unlike the product text, an unknown build text still gives a number, 3. "Release" falls
    // there too, because capitals count.
    const std::map<std::string, std::int32_t> builds{
        {"release", 0}, {"development", 1}, {"manufacturing", 2}, {"Release", 3},
        {"", 3},        {"release ", 3}};
    for (const auto& [text, build] : builds) {
        EXPECT_EQ(BuildTypeFromText(text), build) << text;
    }
}

// Channels with fixed names for the search.
class NamedChannel : public Channel {
  public:
    explicit NamedChannel(std::wstring name) : Channel(std::move(name), 8) {}
    // The search looks at the name, so the sizes merely fill in the functions that the base class
    // demands.
    std::size_t MaxWriteSize() const override { return 0; }
    std::size_t MaxReadSize() const override { return 0; }
};

TEST(FindChannelByNameTest, ExactNameOnly) {
    // The null entry stands before the match, so the search has to step over it. The name "Events"
    // appears twice to show that the first one wins.
    ChannelList channels{std::make_shared<NamedChannel>(L"push-event"), nullptr,
                         std::make_shared<NamedChannel>(L"Events"),
                         std::make_shared<NamedChannel>(L"Events")};
    // The null entry counts as a position, which puts the first "Events" at index 2.
    EXPECT_EQ(FindChannelByName(channels.begin(), channels.end(), L"Events"), channels.begin() + 2);
    EXPECT_EQ(FindChannelByName(channels.begin(), channels.end(), L"events"), channels.end());
    EXPECT_EQ(FindChannelByName(channels.begin(), channels.end(), L"push-even"), channels.end());
    // In an empty range the result is its end, which here is begin(), although the element there
    // has the wanted name.
    EXPECT_EQ(FindChannelByName(channels.begin(), channels.begin(), L"push-event"),
              channels.begin());
}

}  // namespace
