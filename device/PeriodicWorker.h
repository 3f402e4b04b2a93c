#pragma once

// Runs one function again and again with a fixed period until the worker is destroyed: on a
// thread of its own, or as a periodic task of a worker queue that already exists (the device's
// status poll runs on its configuration agent's queue, so that a poll costs no thread and no
// hand-over between threads). Runs are due one period apart, counted from the construction, so
// runs that take longer than the period fall behind and the runs due meanwhile follow back to
// back, in order. The first run comes one period after construction.

#include <cstdint>
#include <functional>
#include <memory>

#include "command/WorkerQueue.h"

namespace zelkor {

class PeriodicWorker {
  public:
    using Function = std::function<void()>;

    // On a thread of its own, started here; std::system_error (resource_unavailable_try_again)
    // when it cannot be started.
    PeriodicWorker(Function function, std::int32_t periodMs);
    // On `queue`'s worker thread, between the queue's other tasks, which the runs never overlap.
    // The worker keeps what it needs of the queue: once the queue has stopped, no run starts.
    // Starts the queue's thread if it has none yet (std::system_error as above).
    PeriodicWorker(Function function, std::int32_t periodMs,
                   device::command::WorkerQueue& queue);
    // Stops the worker after a run in progress has ended, and ends its own thread. Destroyed
    // from its own run, the worker returns at once and hands its thread to the process's reaper
    // (it ends once the run returns); the function does not run again.
    ~PeriodicWorker();

    PeriodicWorker(const PeriodicWorker&) = delete;
    PeriodicWorker& operator=(const PeriodicWorker&) = delete;

    std::int32_t PeriodMs() const;

  private:
    std::int32_t periodMs_;
    std::unique_ptr<device::command::WorkerQueue> ownQueue_;  // null on another queue
    std::unique_ptr<device::command::WorkerQueue::Schedule> schedule_;
};

}  // namespace zelkor
