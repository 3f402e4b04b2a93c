// The SPI and UDP connection facades: their channel factories and identity queries.

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "Utilities/UDPSocket.h"
#include "network/SpiChannel.h"
#include "network/UdpDevice.h"
#include "protocol/SpiUdpChannelFacades.h"
#include "protocol/SpiUdpConnectionFacades.h"

namespace {

using namespace zelkor;
using namespace zelkor::protocol::connection;
using network::physical::SPIConnection;
using network::physical::UdpDeviceRecord;
using network::physical::UDPSocketDeviceConnection;
using network::transport::SPIChannel;
using network::transport::UDPSocketChannel;

// Name and address are fixed, because the tests vary only the record and the channel list. Either
// may be empty.
std::shared_ptr<UDPSocketDeviceConnection> UdpConnection(UdpDeviceRecord record,
                                                         network::transport::ChannelList channels) {
    return std::make_shared<UDPSocketDeviceConnection>(L"udp-device", "127.0.0.1", record,
                                                       std::move(channels));
}

TEST(SpiConnectionFacade, FiveDistinctFacadesOverTheFirstChannel) {
    auto first = std::make_shared<SPIChannel>(L"spi0");
    auto second = std::make_shared<SPIChannel>(L"spi1");
    // Both channels are of the right class, so the order in the list decides: every facade has to
    // sit on `first`.
    SPI facade(
        std::make_shared<SPIConnection>(L"spi", network::transport::ChannelList{first, second}));
    const ChannelMap map = facade.Channels();
    std::set<std::string> kinds;
    // A set drops duplicates. If the five kinds shared one facade, this set would end with one
    // pointer instead of five, although the map still had five keys.
    std::set<const protocol::channel::Facade*> objects;
    for (const auto& [kind, channelFacade] : map) {
        kinds.insert(kind);
        objects.insert(channelFacade.get());
        auto spi = std::dynamic_pointer_cast<protocol::channel::SPI>(channelFacade);
        ASSERT_TRUE(spi) << kind;
        EXPECT_EQ(spi->SpiTransport(), first) << kind;
        EXPECT_TRUE(spi->Protocol().empty()) << kind;  // agents set the protocol kind
    }
    EXPECT_EQ(kinds,
              (std::set<std::string>{"config", "fw-file", "fw-load", "fw-version", "pjp"}));
    EXPECT_EQ(objects.size(), 5u);
    // The connection was given a name and channels but no product id, and the SPI facade still
    // answers a definite product kind.
    EXPECT_EQ(facade.GetProductType(), kProductKbr7);
}

TEST(SpiConnectionFacade, NoChannelOfItsClassGivesNoFacades) {
    SPI empty(std::make_shared<SPIConnection>(L"spi"));
    EXPECT_TRUE(empty.Channels().empty());
    auto other = std::make_shared<UDPSocketChannel>(L"udp0", nullptr);
    // The list is not empty here, but it holds a UDP channel. The facade has to pick channels by
    // class, not simply take the first entry.
    SPI wrong(std::make_shared<SPIConnection>(L"spi", network::transport::ChannelList{other}));
    EXPECT_TRUE(wrong.Channels().empty());
}

TEST(UdpConnectionFacade, OnlyPjpOverTheUdpChannel) {
    auto channel = std::make_shared<UDPSocketChannel>(L"udp0", nullptr);
    UDPSockConnectionFacade facade(UdpConnection({}, {channel}));
    const ChannelMap map = facade.Channels();
    // With exactly one entry in the map, finding "pjp" below also shows that no other kind is
    // offered over UDP.
    ASSERT_EQ(map.size(), 1u);
    auto udp =
        std::dynamic_pointer_cast<protocol::channel::UDPSockChannelFacade>(map.at("pjp"));
    ASSERT_TRUE(udp);
    EXPECT_EQ(udp->UdpTransport(), channel);
    EXPECT_EQ(udp->ReplyWaitMs(), 300);

    UDPSockConnectionFacade none(UdpConnection({}, {}));
    EXPECT_TRUE(none.Channels().empty());
}

TEST(UdpConnectionFacade, ProductKindAndBuildTypeFromTheRecord) {
    struct Case {
        std::uint16_t vendor;
        std::uint16_t product;
        ProductKind kind;
    };
    // Each known product has two ids that differ by 0x8000 and give the same kind: 0x0004 and
    // 0x8004 are both the system hub. The last row pairs a known product id with another vendor,
    // so a match on the product id alone is not enough.
    for (const Case c :
         {Case{0x5E9B, 0x0004, kProductQmxSystemHub}, Case{0x5E9B, 0x8004, kProductQmxSystemHub},
          Case{0x5E9B, 0x0104, kProductQmxAudioBar}, Case{0x5E9B, 0x8104, kProductQmxAudioBar},
          Case{0x5E9B, 0x0204, kProductQmxMicPod}, Case{0x5E9B, 0x8204, kProductQmxMicPod},
          Case{0x5E9B, 0x0003, kProductUnrecognised}, Case{0x5E9B, 0x0011, kProductUnrecognised},
          Case{0x1234, 0x8204, kProductUnrecognised}}) {
        UdpDeviceRecord record;
        record.vendorId = c.vendor;
        record.productId = c.product;
        UDPSockConnectionFacade facade(UdpConnection(record, {}));
        EXPECT_EQ(facade.GetProductType(), c.kind) << std::hex << c.vendor << " " << c.product;
    }
    struct Build {
        std::uint8_t byte;
        FirmwareBuildType type;
    };
    // Bytes 0 to 2 have a build type of their own. The other rows take the first value past them,
    // one further on and the largest a byte can hold, and each must read as unknown.
    for (const Build b :
         {Build{0, kBuildRelease}, Build{1, kBuildDevelopment}, Build{2, kBuildManufacturing},
          Build{3, kBuildUnknown}, Build{7, kBuildUnknown}, Build{255, kBuildUnknown}}) {
        UdpDeviceRecord record;
        record.buildType = b.byte;
        UDPSockConnectionFacade facade(UdpConnection(record, {}));
        // The cast makes a failure print the number, since a uint8_t would be streamed as a
        // character.
        EXPECT_EQ(facade.GetBuildType(), b.type) << int(b.byte);
    }
    UdpDeviceRecord record;
    const std::string id = "hub-7";
    // Only the 5 characters of the id are copied into the array, and the text has to come back
    // without the bytes that follow them.
    std::copy(id.begin(), id.end(), record.identity.begin());
    EXPECT_EQ(UDPSockConnectionFacade(UdpConnection(record, {})).GetIdentityText(), id);
}

}  // namespace
