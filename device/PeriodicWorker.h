#pragma once

// Runs one function again and again with a fixed period until the worker is destroyed. The
// function runs on the worker's own queue thread; a timer thread posts it there every period,
// counted from one posting to the next, so runs that take longer than the period queue up and run
// back to back in posting order. The first run comes one period after construction.

#include <cstdint>
#include <functional>
#include <memory>

namespace zelkor {

class PeriodicWorker {
  public:
    using Function = std::function<void()>;

    // Starts the queue thread and the timer thread; std::system_error
    // (resource_unavailable_try_again) when a thread cannot be started.
    PeriodicWorker(Function function, std::int32_t periodMs);
    // Stops the queue (waiting at most 1000 ms for a run in progress), ends the timer and joins
    // it. Destroyed from its own queue or timer thread, the worker hands the stop and the joins to
    // a thread of their own and returns at once; the function does not run again.
    ~PeriodicWorker();

    PeriodicWorker(const PeriodicWorker&) = delete;
    PeriodicWorker& operator=(const PeriodicWorker&) = delete;

    std::int32_t PeriodMs() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace zelkor
