// Device discovery at scale over the simulated USB backend: 100 devices present when the manager
// starts, and 100 arriving as one burst; the time until GetDevices lists every one, and the time
// the destructor takes. The devices are manufacturing builds (accepted without an id) that answer
// configuration requests.

#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/DeviceManager.h"
#include "platform/sim/SimDeviceNotifier.h"
#include "platform/sim/UsbSimulator.h"
#include "support/ConfigDeviceSim.h"

namespace {

using zelkor::DeviceManager;
using zelkor::test::ConfigDeviceSim;
namespace sim = zelkor::platform::sim;

constexpr int kDevices = 100;

std::vector<std::unique_ptr<ConfigDeviceSim>> AttachDevices(std::uint32_t firstContainer) {
    std::vector<std::unique_ptr<ConfigDeviceSim>> devices;
    for (int i = 0; i < kDevices; ++i) {
        ConfigDeviceSim::Options options;
        options.productId = 0x8003;
        options.firmware = true;
        options.container = firstContainer + static_cast<std::uint32_t>(i);
        options.serial = L"BENCH" + std::to_wstring(i);
        devices.push_back(std::make_unique<ConfigDeviceSim>(options));
    }
    return devices;
}

std::unique_ptr<DeviceManager> MakeManager() {
    auto manager = std::make_unique<DeviceManager>(std::promise<void>(), true, false, false, false,
                                                   1, 0, false, 0);
    for (const auto& monitor : manager->Monitors()) {
        monitor->WaitReady(std::chrono::seconds(20));
    }
    return manager;
}

// Reports the time from `start` until the list was complete, then the destructor's time.
void Report(benchmark::State& state, std::chrono::steady_clock::time_point start,
            std::unique_ptr<DeviceManager>& manager, std::size_t listed) {
    const auto listedAt = std::chrono::steady_clock::now();
    manager.reset();
    const auto destroyedAt = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(listedAt - start).count());
    state.counters["listed"] = static_cast<double>(listed);
    state.counters["destructor_ms"] =
        std::chrono::duration<double, std::milli>(destroyedAt - listedAt).count();
}

void BM_DevicesPresentAtStart(benchmark::State& state) {
    for (auto _ : state) {
        sim::Reset();
        sim::ResetNotifier();
        auto devices = AttachDevices(1000);
        const auto start = std::chrono::steady_clock::now();
        auto manager = MakeManager();
        // Counted first: the list's shares of the devices must be gone before the destructor.
        const std::size_t listed = manager->GetDevices().size();
        Report(state, start, manager, listed);
        devices.clear();
    }
}
BENCHMARK(BM_DevicesPresentAtStart)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DevicesArrivingAsOneBurst(benchmark::State& state) {
    for (auto _ : state) {
        sim::Reset();
        sim::ResetNotifier();
        auto manager = MakeManager();
        auto devices = AttachDevices(2000);
        const auto start = std::chrono::steady_clock::now();
        sim::RaiseDeviceChange(true, sim::UsbDevicePath(devices.back()->Id()), 2);
        std::size_t listed = 0;
        const auto give_up = start + std::chrono::seconds(120);
        while ((listed = manager->GetDevices().size()) < static_cast<std::size_t>(kDevices) &&
               std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        Report(state, start, manager, listed);
        devices.clear();
    }
}
BENCHMARK(BM_DevicesArrivingAsOneBurst)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
