// Also: 4 MiB moved by PJP block transfer to a device that answers one packet per frame time,
// reported as a fraction of 1024 payload bytes per frame time; and the delay from an abort
// request to the abort packet, which must be the next packet sent.
//
// 1 MiB written through the file agent over a link that takes one 64-byte report per
// millisecond (56 payload bytes per frame, so at most 56,000 payload bytes per second). Reports
// the payload rate and its fraction of that ceiling, and checks that progress only rises and
// reaches 100 once.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "file/TransferAgent.h"
#include "firmware/Firmware.h"
#include "support/BlockTransferDevice.h"
#include "support/FileTransferDevice.h"
#include "support/ScriptedFacade.h"

namespace {

void BM_FileAgentWriteOverPacedLink(benchmark::State& state) {
    // At 56,000 bytes per second these 1,048,576 bytes need at least 18.7 seconds, so even one
    // iteration is a long run.
    constexpr std::size_t kSize = 1 << 20;
    auto data = std::make_shared<std::vector<std::uint8_t>>(kSize);
    // Because 31 is odd, the pattern passes through all 256 byte values before it repeats, so two
    // neighbouring 56-byte reports that change places would alter the content and fail the
    // comparison below.
    for (std::size_t i = 0; i < kSize; ++i) {
        (*data)[i] = static_cast<std::uint8_t>(i * 31);
    }
    // Adds up the WriteFile calls alone. Building the device and the agent counts in the
    // benchmark's own wall time but not in the reported rate.
    double seconds = 0;
    bool orderly = true;
    for (auto _ : state) {
        auto device = std::make_shared<zelkor::test::FileTransferDevice>();
        device->SetPaced(true);
        zelkor::device::file::TransferAgent agent(0);
        agent.SetFirmware(zelkor::device::firmware::MakeFirmware(0, {1, 0, 0}, 0));
        agent.AddChannel("hid", device);
        std::mutex lock;
        std::vector<int> percents;
        int answer = 0;
        agent.SetTransferContext(0x0900, kSize, {0, 0, 100, 0});
        agent.SetProgressCallback([&](std::uint8_t p) {
            std::lock_guard guard(lock);
            percents.push_back(p);
        });
        agent.SetCompletionCallback(
            [&](std::shared_ptr<zelkor::device::command::Response> r) { answer = r->code; });
        const auto start = std::chrono::steady_clock::now();
        // The outcome is inspected straight after this call, so the benchmark relies on WriteFile
        // returning only once the completion callback has set answer.
        agent.WriteFile(data);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::lock_guard guard(lock);
        // A repeated percentage fails just as a falling one does: for 98, 99, 99, 100 the second
        // 99 clears the flag. Together with the last value being 100, this shows that 100 was
        // reported exactly once.
        for (std::size_t i = 1; i < percents.size(); ++i) {
            orderly = orderly && percents[i] > percents[i - 1];
        }
        // The emptiness test has to stay ahead of back(), which is undefined on an empty vector. A
        // write without any progress report counts as a failure.
        orderly = orderly && !percents.empty() && percents.back() == 100 && answer == 200 &&
                  device->File(0x0900) == *data;
    }
    if (!orderly) {
        state.SkipWithError("progress out of order, or the file did not arrive whole");
    }
    // If the one write takes 20 seconds, the rate is 1,048,576 / 20 = 52,429 bytes per second and
    // the fraction about 0.94.
    const double rate = static_cast<double>(kSize) * static_cast<double>(state.iterations()) / seconds;
    state.counters["payload_B_per_s"] = rate;
    state.counters["fraction_of_56000"] = rate / 56000.0;
}
BENCHMARK(BM_FileAgentWriteOverPacedLink)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Serves both as the device's pace and as the unit of the results, so changing it keeps the
// fractions and latencies comparable.
constexpr auto kFrameTime = std::chrono::microseconds(2000);

// One agent wired to one block transfer device, with what its callbacks recorded. The callbacks
// capture this, so a rig must stay at its address; the mutex member already rules out copying and
// moving it.
struct BlockRig {
    BlockRig() : agent(5) {
        agent.SetFirmware(zelkor::device::firmware::MakeFirmware(5, {1, 0, 0}, 0));
        facade = std::make_shared<zelkor::test::ScriptedFacade>(0, "pjp", 1472);
        device.Attach(*facade);
        device.SetFrameTime(kFrameTime);
        agent.AddChannel("hid-pjp", facade);
        agent.SetCompletionCallback(
            [this](std::shared_ptr<zelkor::device::command::Response> r) {
                // Counted rather than flagged, so that a transfer reporting its end twice is told
                // apart from one that ends once.
                ++completions;
                code = r->code;
            });
        agent.SetProgressCallback([this](std::uint8_t p) {
            std::lock_guard guard(lock);
            percents.push_back(p);
        });
    }
    zelkor::device::file::TransferAgent agent;
    zelkor::test::BlockTransferDevice device;
    std::shared_ptr<zelkor::test::ScriptedFacade> facade;
    std::mutex lock;
    std::vector<int> percents;
    int completions = 0;
    int code = 0;
};

void BM_BlockTransferAtFrameTime(benchmark::State& state) {
    // These are 4,096 packets of 1,024 bytes, so at one packet per 2 ms a transfer takes at least
    // 8.2 seconds.
    constexpr std::size_t kSize = 4 << 20;
    auto data = std::make_shared<std::vector<std::uint8_t>>(kSize);
    for (std::size_t i = 0; i < kSize; ++i) {
        (*data)[i] = static_cast<std::uint8_t>(i * 17);
    }
    double seconds = 0;
    bool orderly = true;
    for (auto _ : state) {
        BlockRig rig;
        const auto start = std::chrono::steady_clock::now();
        rig.agent.BlockTransfer(0x0500, data, "");
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::lock_guard guard(rig.lock);
        for (std::size_t i = 1; i < rig.percents.size(); ++i) {
            orderly = orderly && rig.percents[i] > rig.percents[i - 1];
        }
        // With strictly rising values, 100 reports ending in 100 leave no room for gaps beyond a
        // single value between 0 and 100; the run 1 to 100 passes.
        orderly = orderly && rig.percents.size() == 100 && rig.percents.back() == 100 &&
                  rig.completions == 1 && rig.code == 200 && rig.device.Received() == *data;
    }
    if (!orderly) {
        state.SkipWithError("progress out of order, or the package did not arrive whole");
    }
    const double rate = static_cast<double>(kSize) * static_cast<double>(state.iterations()) / seconds;
    // For a frame time of 2 ms this is 1024 / 0.002 = 512,000 bytes per second.
    const double ceiling = 1024.0 / std::chrono::duration<double>(kFrameTime).count();
    state.counters["payload_B_per_s"] = rate;
    state.counters["fraction_of_1024_per_frame"] = rate / ceiling;
}
BENCHMARK(BM_BlockTransferAtFrameTime)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The device's observer drives the measurement: it raises the cancel at the 100th data frame, then
// looks for the abort among the requests that follow. With 1 MiB there are 1,024 frames to send,
// so the cancel falls well inside the transfer.
void BM_BlockTransferAbortLatency(benchmark::State& state) {
    auto data = std::make_shared<std::vector<std::uint8_t>>(1 << 20);
    double worst = 0;
    double total = 0;
    bool next = true;
    for (auto _ : state) {
        BlockRig rig;
        std::mutex seen;
        std::chrono::steady_clock::time_point raised{};
        std::chrono::steady_clock::time_point aborted{};
        std::size_t frames = 0;
        std::size_t afterRaise = 0;
        rig.device.SetObserver([&](const zelkor::test::BlockTransferDevice::Request& r) {
            std::lock_guard guard(seen);
            // This test comes before the raise below, so the 100th frame itself is not counted.
            // The first request after it makes afterRaise 1, and an abort arriving at 2 or later
            // clears next.
            if (raised != std::chrono::steady_clock::time_point{}) {
                ++afterRaise;
                if (r.block && r.opcode == 3 && aborted == std::chrono::steady_clock::time_point{}) {
                    aborted = std::chrono::steady_clock::now();
                    next = next && afterRaise == 1;
                }
            }
            if (r.block && r.opcode == 0 && ++frames == 100) {
                // Raised from another thread while the 100th frame is on its way.
                std::thread canceller([&] {
                    raised = std::chrono::steady_clock::now();
                    rig.agent.Cancel();
                });
                // Joining here makes the cancel complete before the observer returns, and lets
                // raised be written without the mutex. The canceller must not lock seen: this
                // callback holds it, and the join would never end.
                canceller.join();
            }
        });
        rig.agent.BlockTransfer(0x0500, data, "");
        std::lock_guard guard(seen);
        // The packet order alone is not enough; the agent must also have reported the transfer as
        // aborted, with code 477.
        next = next && rig.code == 477;
        const double latency = std::chrono::duration<double>(aborted - raised).count();
        worst = std::max(worst, latency);
        total += latency;
    }
    if (!next) {
        state.SkipWithError("the abort was not the next packet, or the result was not aborted");
    }
    // Dividing by the frame time turns seconds into frames: a delay of 3 ms counts as 1.5.
    const double frame = std::chrono::duration<double>(kFrameTime).count();
    state.counters["abort_latency_frames_mean"] =
        total / static_cast<double>(state.iterations()) / frame;
    state.counters["abort_latency_frames_worst"] = worst / frame;
}
BENCHMARK(BM_BlockTransferAbortLatency)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
