// 1 MiB written through the file agent over a link that takes one 64-byte report per
// millisecond (56 payload bytes per frame, so at most 56,000 payload bytes per second). Reports
// the payload rate and its fraction of that ceiling, and checks that progress only rises and
// reaches 100 once.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "file/TransferAgent.h"
#include "firmware/Firmware.h"
#include "support/FileTransferDevice.h"

namespace {

void BM_FileAgentWriteOverPacedLink(benchmark::State& state) {
    constexpr std::size_t kSize = 1 << 20;
    auto data = std::make_shared<std::vector<std::uint8_t>>(kSize);
    for (std::size_t i = 0; i < kSize; ++i) {
        (*data)[i] = static_cast<std::uint8_t>(i * 31);
    }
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
        agent.WriteFile(data);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::lock_guard guard(lock);
        for (std::size_t i = 1; i < percents.size(); ++i) {
            orderly = orderly && percents[i] > percents[i - 1];
        }
        orderly = orderly && !percents.empty() && percents.back() == 100 && answer == 200 &&
                  device->File(0x0900) == *data;
    }
    if (!orderly) {
        state.SkipWithError("progress out of order, or the file did not arrive whole");
    }
    const double rate = static_cast<double>(kSize) * static_cast<double>(state.iterations()) / seconds;
    state.counters["payload_B_per_s"] = rate;
    state.counters["fraction_of_56000"] = rate / 56000.0;
}
BENCHMARK(BM_FileAgentWriteOverPacedLink)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
