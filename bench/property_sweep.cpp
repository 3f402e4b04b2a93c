// Creating every registered command for one firmware record, as the property list does when a
// device initialises (source 1, no values) and as the search by ids does for a pushed message
// (source 0): one sweep per iteration, per product kind.

#include <benchmark/benchmark.h>

#include <any>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "command/CommandRegistry.h"
#include "firmware/Firmware.h"
#include "network/Channel.h"
#include "protocol/ChannelFacade.h"

namespace {

namespace command = zelkor::device::command;

class SweepChannel : public zelkor::network::transport::Channel {
  public:
    SweepChannel() : Channel(L"sweep", 0) {}
    std::size_t MaxWriteSize() const override { return 64; }
    std::size_t MaxReadSize() const override { return 64; }
};

// A facade that is never asked to move bytes: creation only reads its protocol and transport.
class SweepFacade : public zelkor::protocol::channel::Facade {
  public:
    SweepFacade() : Facade(std::make_shared<SweepChannel>()) { protocol_ = "config"; }
    std::shared_ptr<zelkor::protocol::Packet> Read() override { return nullptr; }
    bool Write(std::shared_ptr<zelkor::protocol::Packet>) override { return false; }
    void SetProtocol(const std::string& protocol) override { protocol_ = protocol; }
    bool GetPropertyRange(std::int32_t, std::array<std::int64_t, 3>&, bool, std::int32_t) override {
        return false;
    }
};

const command::CommandRegistry& Registry() {
    static const command::CommandRegistry registry = [] {
        command::CommandRegistry r;
        command::BuildCommandRegistry(r);
        return r;
    }();
    return registry;
}

// A recent release firmware of each product kind.
std::shared_ptr<zelkor::device::firmware::Firmware> RecordOf(int kind) {
    return zelkor::device::firmware::MakeFirmware(kind, {2, 9, 0}, 0);
}

void Sweep(benchmark::State& state, std::uint8_t source) {
    const auto& registry = Registry();
    const auto names = registry.Names();
    const std::vector<std::any> arguments{RecordOf(static_cast<int>(state.range(0))),
                                          std::shared_ptr<zelkor::protocol::channel::Facade>(
                                              std::make_shared<SweepFacade>()),
                                          std::uint8_t{1},
                                          std::uint8_t{0},
                                          source,
                                          std::vector<int>{}};
    const command::ResponseCallback ignore = [](std::shared_ptr<command::Response>) {};
    std::size_t created = 0;
    for (auto _ : state) {
        created = 0;
        for (const auto& name : names) {
            try {
                auto made = registry.Create(name, arguments, ignore);
                created += made ? 1 : 0;
                benchmark::DoNotOptimize(made);
            } catch (...) {
                // not supported by this record
            }
        }
    }
    state.counters["names"] = static_cast<double>(names.size());
    state.counters["created"] = static_cast<double>(created);
}

void BM_PropertyListSweep(benchmark::State& state) {
    Sweep(state, 1);
}
void BM_SearchByIdsSweep(benchmark::State& state) {
    Sweep(state, 0);
}

BENCHMARK(BM_PropertyListSweep)->DenseRange(0, 7)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchByIdsSweep)->DenseRange(0, 7)->Unit(benchmark::kMicrosecond);

}  // namespace
