// Building a request and checking its reply, for the configuration protocol and for a PJP
// tagged message: the work every property read or write does per exchange.

#include <benchmark/benchmark.h>

#include "protocol/ConfigurationPacket.h"
#include "protocol/PjpPacket.h"

namespace {

using zelkor::Bytes;
using zelkor::MakeSharedBytes;
namespace configuration = zelkor::protocol::configuration;
namespace pjp = zelkor::protocol::pjp;

// Times building a request, parsing a report and matching the two. The report is prepared once,
// outside the loop, so its construction is not measured.
void ConfigurationRequestAndReply(benchmark::State& state) {
    // The device's answer as a 63-byte report body: source 1, destination 0, '=' and one byte.
    Bytes report{0x01, 0x05, 0x01, 0x00, 0x06, 0xCE, 0xC8, 0x07, 0x12, 0x3D, 0x2A, 0x1A, 0x30};
    report.resize(63, 0);
    const auto received = MakeSharedBytes(report);
    for (auto _ : state) {
        // Sequence 5 is fixed and the request runs from 0 to 1, the reverse of the report's
        // direction, so the same report can answer the request in each iteration.
        auto request =
            configuration::Packet::MakeRequest(1, 5, 0, 1, 7, 0x12, nullptr, "speaker_volume", {});
        auto reply = configuration::Packet::FromBytes(received);
        auto result = request->ParseReply(reply);
        benchmark::DoNotOptimize(result.success);
        // Fetching the wire bytes inside the loop makes any work WireBytes does part of the
        // measured time.
        benchmark::DoNotOptimize(request->WireBytes()->data());
    }
}
BENCHMARK(ConfigurationRequestAndReply);

void PjpTaggedRequestAndReply(benchmark::State& state) {
    Bytes report{0xCC, 0x00, 0x00, 0x05, 0x01, 0x07, 0x01, 0xA0, 0x02, 0x12, 0x34, 0x05, 0x00};
    // The 13 bytes given are followed by 51 zeros to fill a 64-byte report.
    report.resize(64, 0);
    const auto received = MakeSharedBytes(report);
    for (auto _ : state) {
        auto request = pjp::Packet::MakeTagged(64, 0, 5, 0, 0x12, 0x34, '?', 0, nullptr,
                                                     "speaker_volume", {}, false);
        auto reply = pjp::Packet::FromBytes(received);
        auto result = request->ParseReply(reply);
        benchmark::DoNotOptimize(result.success);
        benchmark::DoNotOptimize(request->WireBytes()->data());
    }
}
BENCHMARK(PjpTaggedRequestAndReply);

void PjpTaggedWriteWithToken(benchmark::State& state) {
    // Made before the loop, so filling the 40-byte value is not timed.
    const auto value = MakeSharedBytes(Bytes(40, 0x11));
    for (auto _ : state) {
        auto request = pjp::Packet::MakeTagged(64, 0, 9, 0, 0x12, 0x34, '=', 0x01020304,
                                                     value, "speaker_volume", {}, false);
        // No device answer is involved here: the request's own wire bytes are parsed back and
        // validated, so one iteration covers both encoding and decoding of a write.
        auto reread = pjp::Packet::FromBytes(request->WireBytes());
        benchmark::DoNotOptimize(reread->IsValid());
    }
}
BENCHMARK(PjpTaggedWriteWithToken);

}  // namespace
