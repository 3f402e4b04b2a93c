// One get on a mock-server device over loopback: a configuration get written to a mock-server
// channel and the read that answers it (select, the document requests, release), and a single
// document query between a select and a release. The counter "requests" is the number of requests
// the server received per get. Then a value set and a reset of a value to its default on
// documents of 1,000 to 990,000 values: the same request costs the same whatever the document
// holds beside it. And a restore of the defaults of a document whose IoT credentials were made a
// container of 1,000 to 990,000 values: a restore costs what it restores, not what was piled up
// in the registration's place.

#include <benchmark/benchmark.h>

#include <memory>

#include "Utilities/MockSession.h"
#include "Utilities/TcpMockClient.h"
#include "network/SocketChannel.h"
#include "protocol/ConfigurationPacket.h"
#include "protocol/MockChannelFacades.h"
#include "mockserver/MockServer.h"

namespace {

namespace sl = zelkor::utilities::socket_library;
using zelkor::Guid;

const Guid kDevice{0xBE000001, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};

struct Session {
    // `values` above 0: the document also holds an array of that many numbers, in its state or,
    // with `credentials`, as its IoT credentials.
    explicit Session(std::int64_t values = 0, bool credentials = false) {
        server.KeepRecords(false);  // only the count is read; a long run would keep every request
        std::string bulk;
        if (values > 0) {
            bulk = R"(,"bulk":[0)";
            for (std::int64_t i = 1; i < values; ++i) {
                bulk += ",0";
            }
            bulk += "]";
        }
        const std::string state = credentials ? std::string() : bulk;
        const std::string top = credentials && values > 0 ? R"(,"credentials":{)" + bulk.substr(1) + "}" : std::string();
        server.AddDevice(sl::MockDeviceRecord::Make(kDevice, 0, "kbr7", "release", 0x095D, 1),
                         R"({"type":"kbr7","buildType":"release","serialNumber":"S1")" + top +
                             R"(,"state":{"speakerVolume":"13")" + state + "}}",
                         "");
        client = std::make_shared<sl::TcpMockClient>(server.Host(), server.Port(), 1);
        client->SendInitMessage();
        client->OpenSession(Guid{});
        socket = std::make_shared<zelkor::network::transport::SocketChannel>(client, sl::GuidToString(kDevice));
        channel = std::make_shared<zelkor::protocol::channel::SockChannelFacade>(socket);
        channel->SetProtocol("config");
    }
    zelkor::test::MockServer server;
    std::shared_ptr<sl::TcpMockClient> client;
    std::shared_ptr<zelkor::network::transport::SocketChannel> socket;
    std::shared_ptr<zelkor::protocol::channel::SockChannelFacade> channel;
};

void ConfigurationGet(benchmark::State& state) {
    Session session;
    const auto request = std::make_shared<zelkor::protocol::configuration::Packet>(
        1, 0x21, 0x01, 0x02, 0x07, 0x12, '?', zelkor::MakeSharedBytes(), "speaker_volume", zelkor::protocol::ValueLabels{});
    const auto before = session.server.RequestCount();
    for (auto _ : state) {
        session.channel->Write(request);
        const auto reply = session.channel->Read();
        if (!reply || reply->Payload()->size() != 1) {
            state.SkipWithError("no reply");
            break;
        }
    }
    state.counters["requests"] = benchmark::Counter(
        static_cast<double>(session.server.RequestCount() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(ConfigurationGet)->Unit(benchmark::kMicrosecond);

void DocumentQuery(benchmark::State& state) {
    Session session;
    auto& channel = *session.channel;
    channel.Lock();
    channel.Open();
    const auto before = session.server.RequestCount();
    for (auto _ : state) {
        benchmark::DoNotOptimize(channel.GetInt({"state", "speakerVolume"}));
    }
    state.counters["requests"] = benchmark::Counter(
        static_cast<double>(session.server.RequestCount() - before), benchmark::Counter::kAvgIterations);
    channel.Close(false);
    channel.Unlock();
}
BENCHMARK(DocumentQuery)->Unit(benchmark::kMicrosecond);

// A change of one value of a document of state.range(0) values: 0 a set, 1 a reset to the default.
void DocumentChange(benchmark::State& state) {
    Session session(state.range(0));
    auto& channel = *session.channel;
    channel.Lock();
    channel.Open();
    bool changed = true;
    for (auto _ : state) {
        changed = changed && (state.range(1) == 0 ? channel.SetString({"state", "speakerVolume"}, "12")
                                                  : channel.ResetToDefault({"state", "speakerVolume"}));
    }
    if (!changed) {
        state.SkipWithError("a change failed");
    }
    channel.Close(false);
    channel.Unlock();
}
BENCHMARK(DocumentChange)
    ->ArgsProduct({{1000, 100000, 990000}, {0, 1}})
    ->ArgNames({"values", "reset"})
    ->Unit(benchmark::kMicrosecond);

// A restore of the defaults of a document whose IoT credentials hold state.range(0) values.
void RestoreDefaults(benchmark::State& state) {
    Session session(state.range(0), true);
    auto& channel = *session.channel;
    channel.Lock();
    channel.Open();
    for (auto _ : state) {
        channel.RestoreDefaults();
    }
    channel.Close(false);
    channel.Unlock();
}
BENCHMARK(RestoreDefaults)->Arg(1000)->Arg(100000)->Arg(990000)->ArgName("credentials")->Unit(benchmark::kMicrosecond);

}  // namespace
