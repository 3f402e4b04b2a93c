#include "command/WorkerQueue.h"

#include <chrono>
#include <exception>
#include <iostream>
#include <system_error>

#include "Utilities/Logging.h"
#include "Utilities/Time.h"

namespace zelkor::device::command {

using utilities::logging::GlobalTraceAgent;

struct WorkerQueue::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> tasks;
    bool running = true;
    bool started = false;
    std::atomic<bool> busy{false};
    std::atomic<std::size_t> pending{0};
    std::promise<void> exitPromise;
};

namespace {

// Tracing is normally off, so the failure also goes to the standard output.
void ReportTaskFailure(const char* what) noexcept {
    try {
        std::cout << what << std::endl;
        GlobalTraceAgent().Trace(3, 0, nullptr, "WorkerQueue task threw: %s", what);
    } catch (...) {
        // Reporting must not end the worker.
    }
}

// Runs one task; false once the queue stopped.
bool RunOne(WorkerQueue::State& state) {
    std::unique_lock<std::mutex> lock(state.mutex);
    while (state.running) {
        if (state.tasks.empty()) {
            state.wake.wait(lock);
            continue;
        }
        WorkerQueue::Task task = std::move(state.tasks.front());
        // Raise the busy flag before the count drops: a reader that finds no task queued and
        // none running must be able to rely on every earlier task having finished.
        if (task) {
            state.busy.store(true);
        }
        state.tasks.pop_front();
        state.pending.store(state.tasks.size());
        lock.unlock();
        if (task) {
            // A task must answer its own caller; whatever escapes it is traced here so that it
            // can never end the process.
            try {
                task();
            } catch (const std::exception& e) {
                ReportTaskFailure(e.what());
            } catch (...) {
                ReportTaskFailure("non-standard exception");
            }
        }
        // Destroy the task (and what it captured) before reporting idle.
        task = nullptr;
        state.busy.store(false);
        lock.lock();
        return state.running;
    }
    state.busy.store(false);
    return false;
}

}  // namespace

WorkerQueue::WorkerQueue() : state_(std::make_shared<State>()) {
    exitFuture_ = state_->exitPromise.get_future();
}

WorkerQueue::~WorkerQueue() {
    Stop();
    if (worker_.joinable()) {
        if (worker_.get_id() == std::this_thread::get_id()) {
            // One of the queue's own tasks released its last owner. The thread cannot join
            // itself: it is let go and ends once that task returns, holding only the state.
            worker_.detach();
        } else {
            worker_.join();
        }
    }
    // Dropped tasks are destroyed outside the lock: a task's destructor may answer a caller that
    // posts again. What such an answer posts is dropped in the next round.
    for (;;) {
        std::deque<Task> dropped;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            dropped.swap(state_->tasks);
            state_->pending.store(0);
        }
        if (dropped.empty()) {
            break;
        }
    }
}

void WorkerQueue::Post(Task task) {
    // Held through the wake-up below: a task may destroy the queue as soon as it can run.
    const std::shared_ptr<State> state = state_;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->running && !state->started) {
            try {
                worker_ = std::thread([state] {
                    while (RunOne(*state)) {
                    }
                    state->exitPromise.set_value();
                });
            } catch (const std::system_error&) {
                throw std::system_error(
                    std::make_error_code(std::errc::resource_unavailable_try_again));
            }
            state->started = true;
        }
        state->tasks.push_back(std::move(task));
        state->pending.store(state->tasks.size());
    }
    // Woken outside the lock, so that the worker does not wake only to wait for it.
    state->wake.notify_one();
}

std::size_t WorkerQueue::PendingCount() const { return state_->pending.load(); }

bool WorkerQueue::IsRunningTask() const { return state_->busy.load(); }

bool WorkerQueue::HasThread() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->started;
}

void WorkerQueue::Stop() {
    bool started = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->running = false;
        started = state_->started;
    }
    state_->wake.notify_all();
    if (!started) {
        return;
    }
    if (exitFuture_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        return;
    }
    // A task that stops its own queue cannot wait for its own thread to end.
    if (std::this_thread::get_id() == worker_.get_id()) {
        return;
    }
    utilities::timing::WaitFor(exitFuture_, std::chrono::milliseconds(1000));
}

}  // namespace zelkor::device::command
