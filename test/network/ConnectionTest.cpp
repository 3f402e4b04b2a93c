#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "network/Connection.h"
#include "network/SpiChannel.h"

namespace {

using zelkor::network::physical::SPIConnection;
using zelkor::network::transport::ChannelList;
using zelkor::network::transport::SPIChannel;

TEST(Connection, RefreshKeepsEachChannelObjectOnce) {
    auto a = std::make_shared<SPIChannel>(L"a");
    auto b = std::make_shared<SPIChannel>(L"b");
    SPIConnection connection(L"spi", ChannelList{a, b, a, b, a});
    const ChannelList channels = connection.Channels();
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0], a);
    EXPECT_EQ(channels[1], b);
    EXPECT_EQ(connection.ChannelCount(), 2u);
}

// The channel list is rebuilt on one thread (an event channel opening or closing) while other
// threads read it; readers always see a whole list, never a list being torn down.
TEST(Connection, ChannelListCanBeReadWhileItIsRebuilt) {
    ChannelList given;
    for (int i = 0; i < 8; ++i) {
        given.push_back(std::make_shared<SPIChannel>(std::to_wstring(i)));
    }
    SPIConnection connection(L"spi", given);
    constexpr int kReads = 5000;
    std::atomic<int> reads{0};
    std::thread rebuilder([&] {
        while (reads.load() < kReads) {
            connection.RefreshChannels();
        }
    });
    for (; reads.load() < kReads; ++reads) {
        const ChannelList seen = connection.Channels();
        EXPECT_TRUE(seen.empty() || seen.size() == given.size());
        for (const auto& channel : seen) {
            EXPECT_NE(channel, nullptr);
        }
        EXPECT_LE(connection.ChannelCount(), given.size());
    }
    rebuilder.join();
    EXPECT_EQ(connection.Channels().size(), given.size());
}

}  // namespace
