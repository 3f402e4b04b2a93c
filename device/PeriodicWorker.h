#pragma once

// Runs one function again and again with a fixed period until the worker is destroyed, on one
// thread of its own. Runs are due one period apart, counted from the construction, so runs that
// take longer than the period fall behind and the runs due meanwhile follow back to back, in
// order. The first run comes one period after construction.

#include <cstdint>
#include <functional>
#include <memory>

namespace zelkor {

class PeriodicWorker {
  public:
    using Function = std::function<void()>;

    // Starts the thread; std::system_error (resource_unavailable_try_again) when it cannot be
    // started.
    PeriodicWorker(Function function, std::int32_t periodMs);
    // Stops the worker and joins its thread, after a run in progress has ended. Destroyed from
    // its own run, the worker lets its thread go and returns at once; the function does not run
    // again.
    ~PeriodicWorker();

    PeriodicWorker(const PeriodicWorker&) = delete;
    PeriodicWorker& operator=(const PeriodicWorker&) = delete;

    std::int32_t PeriodMs() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace zelkor
