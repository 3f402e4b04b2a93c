// Time and peak memory of reading a camera firmware package: a legitimate one (a 16 MiB image of
// incompressible bytes with its configuration archive and digests), the largest archive a camera
// package may inflate to (64 MiB, nearly all of it the image), and two bombs of about 200 KiB that
// inflate to 200 MiB of zeros: one whose image member claims them, one whose zeros follow a small
// sound archive; and a package of about 64 KiB whose long-name record gives a member a name of
// 62 MiB.
//
// Counters: peak_MiB is how far the process's peak resident memory rose above what it held before
// the read (the package itself excluded), inflated_MiB what the package inflates to, package_KiB
// its size. Run by hand: build/main/bench_camera_package

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>

#include "firmware/LoadAgent.h"
#include "support/FirmwarePackage.h"

namespace {

using zelkor::Bytes;
using zelkor::test::CompressedTar;

// A value of /proc/self/status in KiB ("VmHWM", "VmRSS"), 0 when it cannot be read.
std::int64_t StatusKiB(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) {
            return std::stoll(line.substr(key.size() + 1));
        }
    }
    return 0;
}

// Gives freed memory back and makes the peak start again from the memory held now.
void ResetPeak() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

Bytes Legitimate() {
    Bytes image(16u << 20);
    std::mt19937 random(7);
    for (auto& byte : image) {
        byte = static_cast<std::uint8_t>(random());
    }
    const Bytes config(300u << 10, 0x42);
    const std::string name = "O43.ZL_V2.1.7_release";
    const std::string digests = zelkor::test::DigestLine(name, image) +
                                zelkor::test::DigestLine("config.ini.tar.gz", config);
    CompressedTar tar;
    tar.Add({"config.ini.tar.gz", config});
    tar.Add({name, image});
    tar.Add({"md5.txt", Bytes(digests.begin(), digests.end())});
    return tar.Finish();
}

// A configuration archive of 300 bytes, then an image member of `imageSize` zero bytes, then
// `trailing` zero bytes after the end records.
Bytes Filled(std::uint64_t imageSize, std::uint64_t trailing = 0) {
    CompressedTar tar;
    tar.Add({"config.ini.tar.gz", Bytes(300, 0x42)});
    tar.AddFilled("O43.ZL_V2.1.7_filled", imageSize);
    tar.AddBytes(1024 + trailing);
    return tar.Finish(false);
}

void ReadPackage(benchmark::State& state, const Bytes& bytes, std::uint64_t inflated) {
    const auto package = zelkor::MakeSharedBytes(bytes);
    std::int64_t peak = 0;
    bool accepted = false;
    for (auto _ : state) {
        state.PauseTiming();
        ResetPeak();
        const std::int64_t before = StatusKiB("VmRSS");
        state.ResumeTiming();
        {
            zelkor::device::firmware::CameraPackage read;
            accepted = zelkor::device::firmware::ReadCameraPackage(package, read);
            benchmark::DoNotOptimize(read);
        }
        state.PauseTiming();
        peak = std::max(peak, StatusKiB("VmHWM") - before);
        state.ResumeTiming();
    }
    state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
    state.counters["inflated_MiB"] = static_cast<double>(inflated) / (1 << 20);
    state.counters["package_KiB"] = static_cast<double>(bytes.size()) / 1024.0;
    state.counters["accepted"] = accepted ? 1 : 0;
}

void BM_LegitimatePackage(benchmark::State& state) {
    static const Bytes package = Legitimate();
    ReadPackage(state, package, (16u << 20) + (300u << 10) + 4096);
}

void BM_LargestAccepted(benchmark::State& state) {
    // 512 + 512 for the configuration member, 512 for the image header, 1024 end records.
    static const Bytes package = Filled((64u << 20) - 2560);
    ReadPackage(state, package, 64u << 20);
}

void BM_BombOf200MiB(benchmark::State& state) {
    static const Bytes package = Filled(200u << 20);
    ReadPackage(state, package, (200u << 20) + 2560);
}

void BM_TrailingBombOf200MiB(benchmark::State& state) {
    static const Bytes package = Filled(4096, 200u << 20);
    ReadPackage(state, package, (200u << 20) + 4096 + 2560);
}

void BM_LongNameOf62MiB(benchmark::State& state) {
    static const Bytes package = [] {
        CompressedTar tar;
        tar.AddFilled("././@LongLink", 62u << 20, 'a', 'L');
        tar.Add({"config.ini.tar.gz", Bytes(300, 0x42)});
        tar.AddFilled("O43.ZL_V2.1.7_named", 4096);
        return tar.Finish();
    }();
    ReadPackage(state, package, (62u << 20) + 512 + 1024 + 512 + 4096 + 1024);
}

}  // namespace

BENCHMARK(BM_LegitimatePackage)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LargestAccepted)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BombOf200MiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TrailingBombOf200MiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LongNameOf62MiB)->Unit(benchmark::kMillisecond)->Iterations(3);
