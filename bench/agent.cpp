// One request and its reply through the configuration agent over a channel that answers at once:
// the framework's own cost per request (command creation, the worker queue hand-over, the request
// and reply packets and their check, the decoder and the callback). The waits before each read are
// scaled down to nothing.

#include <benchmark/benchmark.h>

#include <array>
#include <memory>

#include "../test/command/TestCommands.h"
#include "Utilities/Time.h"
#include "protocol/ConfigurationPacket.h"

namespace {

using zelkor::MakeSharedBytes;
namespace configuration = zelkor::protocol::configuration;

// Answers every request at once with the value 7 (or the echo of a set).
class ImmediateFacade : public zelkor::protocol::channel::Facade {
  public:
    ImmediateFacade() : Facade(nullptr) { protocol_ = "config"; }
    bool Write(std::shared_ptr<zelkor::protocol::Packet> packet) override {
        last_ = std::dynamic_pointer_cast<configuration::Packet>(packet);
        return last_ != nullptr;
    }
    std::shared_ptr<zelkor::protocol::Packet> Read() override {
        const auto& q = *last_;
        auto payload = q.Payload()->empty() ? MakeSharedBytes({7}) : q.Payload();
        configuration::Packet reply(q.Version(), q.Sequence(), q.Destination(), q.Source(),
                                    q.CategoryId(), q.FunctionId(), '=', payload, "", {});
        return configuration::Packet::FromBytes(reply.WireBytes());
    }
    void SetProtocol(const std::string& protocol) override { protocol_ = protocol; }
    bool GetPropertyRange(std::int32_t, std::array<std::int64_t, 3>&, bool, std::int32_t) override {
        return false;
    }

  private:
    std::shared_ptr<configuration::Packet> last_;
};

void BM_AgentGet(benchmark::State& state) {
    zelkor::utilities::timing::ScopedScale noWaits(1e-9);
    zelkor::test::TestAgent agent;
    agent.AddChannel("hid", std::make_shared<ImmediateFacade>());
    int failures = 0;
    for (auto _ : state) {
        agent.Get("test_volume", [&failures](std::shared_ptr<zelkor::test::Response> response) {
            failures += response->code == 200 ? 0 : 1;
        });
    }
    if (failures != 0) {
        state.SkipWithError("a request failed");
    }
}
BENCHMARK(BM_AgentGet);

}  // namespace
