// Mock devices: building default documents, generating a location record, and one request on a
// mock file (a write and the read that answers it), with and without a change to the file in
// between, beside the floor of such a request.

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Utilities/Text.h"
#include "mock/DefaultDocuments.h"
#include "mock/DynamicProperties.h"
#include "network/FileChannel.h"
#include "protocol/ConfigurationPacket.h"
#include "protocol/MockChannelFacades.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

void DefaultDocument(benchmark::State& state, const char* type) {
    for (auto _ : state) {
        json document = {{"serialNumber", "MK101K07A123456"}};
        benchmark::DoNotOptimize(zelkor::mock::MakeDefaultMockDevice(type, document, "release", ""));
    }
}
BENCHMARK_CAPTURE(DefaultDocument, kbr7, "kbr7");
BENCHMARK_CAPTURE(DefaultDocument, qmx_hub_two_bars_one_pod, "QMX_SystemHub-2-1");

void GeneratedLocation(benchmark::State& state) {
    json document = {{"buildType", "release"}};
    zelkor::mock::MakeDynamicProperties("kbr7", document);
    for (auto _ : state) {
        benchmark::DoNotOptimize(zelkor::mock::EvaluateMockProperty("locationInfoext", document));
    }
}
BENCHMARK(GeneratedLocation);

// One device file written from the default document of `type`, removed at the end.
struct DeviceFile {
    explicit DeviceFile(const char* type) {
        path = fs::temp_directory_path() / ("bench_mock_" + std::to_string(::getpid()) + "_" + type + ".json");
        json document = {{"serialNumber", "MK101K07A123456"}};
        zelkor::mock::MakeDefaultMockDevice(type, document, "release", "");
        text = document.dump(2);
        std::ofstream(path) << text;
        // A document changed long ago, as a device's document is between requests.
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
        channel = std::make_shared<zelkor::protocol::channel::File>(
            std::make_shared<zelkor::network::transport::FileChannel>(zelkor::utilities::Utf8ToUtf16(path.string())));
        channel->SetProtocol("config");
    }
    ~DeviceFile() {
        std::error_code ec;
        fs::remove(path, ec);
    }
    fs::path path;
    std::string text;
    std::shared_ptr<zelkor::protocol::channel::File> channel;
};

void Get(benchmark::State& state, const char* type, bool changed) {
    DeviceFile file(type);
    const auto request = std::make_shared<zelkor::protocol::configuration::Packet>(
        1, 2, 1, 2, 7, 0x12, '?', zelkor::MakeSharedBytes(), "speaker_volume", zelkor::protocol::ValueLabels{});
    for (auto _ : state) {
        if (changed) {
            state.PauseTiming();
            std::ofstream(file.path) << file.text;  // a new modification time: the copy is stale
            state.ResumeTiming();
        }
        // As a command exchanges: under the channel's lock, a write and the read that answers it.
        file.channel->Lock();
        file.channel->Write(request);
        benchmark::DoNotOptimize(file.channel->Read());
        file.channel->Unlock();
    }
}
// The floor of a get: what every request on a file must do at least, one status query of the
// file (has it changed?) and building the reply packet from its fields.
void Floor(benchmark::State& state) {
    DeviceFile file("kbr7");
    const auto request = std::make_shared<zelkor::protocol::configuration::Packet>(
        1, 2, 1, 2, 7, 0x12, '?', zelkor::MakeSharedBytes(), "speaker_volume", zelkor::protocol::ValueLabels{});
    for (auto _ : state) {
        struct stat info {};
        benchmark::DoNotOptimize(::stat(file.path.c_str(), &info));
        benchmark::DoNotOptimize(zelkor::protocol::configuration::Packet::MakeRequest(
            request->Version(), request->Sequence(), request->Destination(), request->Source(),
            request->CategoryId(), request->FunctionId(), zelkor::MakeSharedBytes({13}), request->PropertyName(),
            request->Labels()));
    }
}
BENCHMARK(Floor);

BENCHMARK_CAPTURE(Get, kbr5_unchanged, "kbr5", false);
BENCHMARK_CAPTURE(Get, kbr7_unchanged, "kbr7", false);
BENCHMARK_CAPTURE(Get, kbr7_changed_in_between, "kbr7", true);

}  // namespace
