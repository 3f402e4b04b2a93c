// CRC-16/MODBUS, CRC-32 and MD5 over a 64-byte packet and a 1 MiB image, with zlib's own crc32
// beside ours for comparison.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "Utilities/Checksum.h"

namespace {

// Each benchmark builds its input before the timed loop, so only the checksum is measured. The
// bytes come from a generator with a fixed seed, so both CRC-32 versions and every run read the
// same data.
std::vector<std::uint8_t> Data(std::size_t size) {
    std::vector<std::uint8_t> data(size);
    std::uint32_t x = 12345;
    for (auto& b : data) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, since the low bits of such a generator repeat after short periods.
        // The first x is 0xD3DC167E, which gives the byte 0xDC.
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return data;
}

void BM_Crc16(benchmark::State& state) {
    const auto data = Data(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(zelkor::utilities::Crc16(data));
    }
    // Turns the timing into bytes per second, which makes the two sizes comparable: 1,000
    // iterations of 64 bytes count as 64,000.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc32(benchmark::State& state) {
    const auto data = Data(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            zelkor::utilities::Crc32(0, data.data(), static_cast<std::uint32_t>(data.size())));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_ZlibCrc32(benchmark::State& state) {
    const auto data = Data(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc32(0, data.data(), static_cast<uInt>(data.size())));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Md5(benchmark::State& state) {
    const auto data = Data(static_cast<std::size_t>(state.range(0)));
    std::uint8_t digest[16];
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            zelkor::utilities::Md5(data.data(), static_cast<std::uint32_t>(data.size()), digest));
        // The digest is written through a pointer, not returned, so the compiler is told that
        // memory may be read here and keeps those writes.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_Crc16)->Arg(64)->Arg(1 << 20);
BENCHMARK(BM_Crc32)->Arg(64)->Arg(1 << 20);
BENCHMARK(BM_ZlibCrc32)->Arg(64)->Arg(1 << 20);
BENCHMARK(BM_Md5)->Arg(64)->Arg(1 << 20);
