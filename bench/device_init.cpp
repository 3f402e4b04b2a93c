// 100 mock devices, each given its mock file, initialised and destroyed: one after another, and
// all at once on threads of their own.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/Text.h"
#include "device/Device.h"
#include "network/FileConnection.h"

namespace {

constexpr int kDevices = 100;

// Mock device files of several kinds in a fresh temporary directory.
class MockFiles {
  public:
    MockFiles() {
        dir_ = std::filesystem::temp_directory_path() / "zelkor-bench-devices";
        std::filesystem::create_directories(dir_);
        const char* types[] = {"kbr5", "kbr6", "kbr7", "rk47", "QMX_hub"};
        for (int i = 0; i < kDevices; ++i) {
            const auto path = dir_ / ("device" + std::to_string(i) + ".json");
            std::ofstream(path) << R"({"type":")" << types[i % 5]
                                << R"(","buildType":"release"})";
            paths_.push_back(zelkor::utilities::Utf8ToUtf16(path.string()));
        }
    }
    ~MockFiles() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::vector<std::wstring>& Paths() const { return paths_; }

  private:
    std::filesystem::path dir_;
    std::vector<std::wstring> paths_;
};

using Clock = std::chrono::steady_clock;

// Builds, initialises and destroys one device; returns when its initialisation ended.
Clock::time_point Cycle(const std::wstring& path) {
    auto device = std::make_shared<zelkor::Device>();
    device->AddConnection(std::make_shared<zelkor::network::physical::FileConnection>(path));
    device->Initialize(1);
    const auto initialised = Clock::now();
    benchmark::DoNotOptimize(device->GetDeviceId());
    return initialised;
}

// The whole cycle is timed; the counter gives the time spent building and initialising alone.
void BM_HundredDevicesOneAfterAnother(benchmark::State& state) {
    MockFiles files;
    for (auto _ : state) {
        double initialising = 0;
        for (const auto& path : files.Paths()) {
            const auto start = Clock::now();
            initialising += std::chrono::duration<double, std::milli>(Cycle(path) - start).count();
        }
        state.counters["init_ms"] = initialising;
    }
}
BENCHMARK(BM_HundredDevicesOneAfterAnother)->Unit(benchmark::kMillisecond)->UseRealTime();

// The counter gives the time until the last device was initialised.
void BM_HundredDevicesAtOnce(benchmark::State& state) {
    MockFiles files;
    for (auto _ : state) {
        std::vector<Clock::time_point> ends(files.Paths().size());
        std::vector<std::thread> threads;
        const auto start = Clock::now();
        for (std::size_t i = 0; i < files.Paths().size(); ++i) {
            threads.emplace_back([&ends, &files, i] { ends[i] = Cycle(files.Paths()[i]); });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        const auto last = *std::max_element(ends.begin(), ends.end());
        state.counters["init_ms"] = std::chrono::duration<double, std::milli>(last - start).count();
    }
}
BENCHMARK(BM_HundredDevicesAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
