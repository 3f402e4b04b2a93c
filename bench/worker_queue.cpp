// Constructing a worker queue and stopping it again (thread start, start hand-shake, stop and
// join): what every device, agent and periodic worker pays once when it is created.

#include <benchmark/benchmark.h>

#include "command/WorkerQueue.h"

namespace {

using zelkor::device::command::WorkerQueue;

void BM_WorkerQueueConstructAndStop(benchmark::State& state) {
    for (auto _ : state) {
        WorkerQueue queue;
        queue.Stop();
    }
}

}  // namespace

BENCHMARK(BM_WorkerQueueConstructAndStop)->Unit(benchmark::kMicrosecond);
