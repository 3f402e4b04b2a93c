#include "device/PeriodicWorker.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "Utilities/Logging.h"
#include "Utilities/Time.h"

namespace zelkor {

namespace timing = utilities::timing;
using utilities::logging::GlobalTraceAgent;

// Shared by the worker and its thread, which may outlive the worker by the end of the run that
// destroyed it.
struct PeriodicWorker::State {
    Function function;
    std::int32_t periodMs = 0;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;
};

namespace {

void TraceRunFailure(const char* what) noexcept {
    try {
        GlobalTraceAgent().Trace(utilities::logging::kTraceError, 0, nullptr,
                                 "PeriodicWorker: the function threw: %s", std::string(what));
    } catch (...) {
    }
}

void Run(const std::shared_ptr<PeriodicWorker::State>& state) {
    const auto period = timing::Scaled(std::chrono::milliseconds(state->periodMs));
    auto due = timing::Clock::now() + period;
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        // The deadline is on the time helper's scale already.
        state->wake.wait_until(lock, due, [&state] { return state->stopping; });
        if (state->stopping) {
            return;
        }
        due += period;
        lock.unlock();
        try {
            state->function();
        } catch (const std::exception& e) {
            TraceRunFailure(e.what());
        } catch (...) {
            TraceRunFailure("unknown failure");
        }
        lock.lock();
    }
}

}  // namespace

PeriodicWorker::PeriodicWorker(Function function, std::int32_t periodMs)
    : state_(std::make_shared<State>()) {
    state_->function = std::move(function);
    state_->periodMs = periodMs;
    try {
        state_->thread = std::thread(Run, state_);
    } catch (const std::system_error&) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
}

PeriodicWorker::~PeriodicWorker() {
    if (!state_) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    if (state_->thread.get_id() == std::this_thread::get_id()) {
        // Destroyed from its own run: the thread ends once the run returns, holding the state.
        state_->thread.detach();
        return;
    }
    if (state_->thread.joinable()) {
        state_->thread.join();
    }
}

std::int32_t PeriodicWorker::PeriodMs() const {
    return state_->periodMs;
}

}  // namespace zelkor
