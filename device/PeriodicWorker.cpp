#include "device/PeriodicWorker.h"

#include <atomic>
#include <chrono>
#include <future>
#include <system_error>
#include <thread>

#include "Utilities/Logging.h"
#include "Utilities/Time.h"
#include "command/WorkerQueue.h"

namespace zelkor {

namespace timing = utilities::timing;
using utilities::logging::GlobalTraceAgent;

struct PeriodicWorker::State {
    Function function;
    std::int32_t periodMs = 0;
    std::promise<void> stopPromise;
    std::shared_future<void> stopFuture{stopPromise.get_future().share()};
    std::atomic<bool> ended{false};
    std::atomic<std::thread::id> queueThread{};
    std::thread timer;
    // Declared last, so destroyed first: its destructor joins the queue thread, and a run that
    // outlasted the stop's 1000 ms wait still finds the function and the flags above alive.
    device::command::WorkerQueue queue;

    // Stops the queue, ends the timer's wait and joins it. The queue itself is joined when the
    // state is destroyed.
    void Shutdown() {
        queue.Stop();
        try {
            stopPromise.set_value();
        } catch (const std::future_error&) {
            // Already fulfilled.
        }
        if (timer.joinable()) {
            timer.join();
        }
    }
};

namespace {

void RunTimer(PeriodicWorker::State* state) {
    const auto period = std::chrono::milliseconds(state->periodMs);
    while (timing::WaitFor(state->stopFuture, period) != std::future_status::ready) {
        // The queue lives inside the state and drops its tasks with it, so a plain pointer is
        // enough for the task.
        state->queue.Post([state] {
            if (state->ended.load()) {
                return;
            }
            state->queueThread.store(std::this_thread::get_id());
            state->function();
        });
    }
}

}  // namespace

PeriodicWorker::PeriodicWorker(Function function, std::int32_t periodMs)
    : state_(std::make_shared<State>()) {
    state_->function = std::move(function);
    state_->periodMs = periodMs;
    try {
        state_->timer = std::thread(RunTimer, state_.get());
    } catch (const std::system_error&) {
        state_->queue.Stop();
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
}

PeriodicWorker::~PeriodicWorker() {
    if (!state_) {
        return;
    }
    state_->ended.store(true);
    const auto self = std::this_thread::get_id();
    if (self != state_->timer.get_id() && self != state_->queueThread.load()) {
        state_->Shutdown();
        return;
    }
    // A thread cannot join itself: a thread of its own stops and joins once this one has left
    // the run or the timer loop.
    try {
        std::thread([state = state_] { state->Shutdown(); }).detach();
    } catch (const std::system_error& e) {
        // Without a thread the worker is left to run down by itself; it never runs again.
        GlobalTraceAgent().Trace(utilities::logging::kTraceError, 0, nullptr,
                                 "PeriodicWorker: cannot stop from its own thread: %s",
                                 std::string(e.what()));
        new std::shared_ptr<State>(state_);  // kept alive: its threads still use it
    }
}

std::int32_t PeriodicWorker::PeriodMs() const {
    return state_->periodMs;
}

}  // namespace zelkor
