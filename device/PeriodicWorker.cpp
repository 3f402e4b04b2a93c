#include "device/PeriodicWorker.h"

#include <chrono>
#include <exception>
#include <string>

#include "Utilities/Logging.h"

namespace zelkor {

namespace {

void TraceRunFailure(const char* what) noexcept {
    utilities::logging::TraceCaught("PeriodicWorker: the function threw", what);
}

// The function with its failures traced under the worker's name; the schedule goes on.
device::command::WorkerQueue::Task Guarded(PeriodicWorker::Function function) {
    return [function = std::move(function)] {
        utilities::logging::RunCatching(function, TraceRunFailure);
    };
}

}  // namespace

PeriodicWorker::PeriodicWorker(Function function, std::int32_t periodMs)
    : periodMs_(periodMs), ownQueue_(std::make_unique<device::command::WorkerQueue>()) {
    schedule_ = ownQueue_->RunEvery(Guarded(std::move(function)),
                                    std::chrono::milliseconds(periodMs));
}

PeriodicWorker::PeriodicWorker(Function function, std::int32_t periodMs,
                               device::command::WorkerQueue& queue)
    : periodMs_(periodMs) {
    schedule_ = queue.RunEvery(Guarded(std::move(function)), std::chrono::milliseconds(periodMs));
}

PeriodicWorker::~PeriodicWorker() {
    // The schedule first: it waits for a run in progress (unless this is that run), so the
    // function is never cut short; then the own thread, which has nothing left to run.
    schedule_.reset();
    ownQueue_.reset();
}

std::int32_t PeriodicWorker::PeriodMs() const {
    return periodMs_;
}

}  // namespace zelkor
