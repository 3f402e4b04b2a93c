#include "command/WorkerQueue.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <system_error>
#include <vector>

#include "Utilities/Logging.h"

namespace zelkor::device::command {

namespace timing = utilities::timing;

struct WorkerQueue::Periodic {
    Task task;
    timing::Clock::duration period{};
    timing::Clock::time_point due;
    bool ended = false;         // its schedule was destroyed: no run starts any more
    bool running = false;       // a run is in progress on the worker
    bool dropAfterRun = false;  // ended from inside its own run: the worker destroys the task
};

struct WorkerQueue::State {
    // A posted task, or a run of a periodic task that came due.
    struct Item {
        Task task;
        std::shared_ptr<Periodic> periodic;
    };

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable runEnded;  // a run of a periodic task returned
    std::deque<Item> tasks;
    std::vector<std::shared_ptr<Periodic>> schedules;
    bool running = true;
    bool started = false;
    // The worker ends once the queue is at rest (ReleaseThreadWhenIdle).
    bool releaseWhenIdle = false;
    std::atomic<bool> busy{false};
    std::atomic<std::size_t> pending{0};
    std::promise<void> exitPromise;
};

namespace {

using Clock = timing::Clock;

// The queue whose worker is the calling thread, if any.
thread_local const WorkerQueue::State* currentQueue = nullptr;

// Tracing is normally off, so the failure also goes to the standard output.
void ReportTaskFailure(const char* what) noexcept {
    try {
        std::cout << what << std::endl;
    } catch (...) {
        // Reporting must not end the worker.
    }
    utilities::logging::TraceCaught("WorkerQueue task threw", what);
}

// A task must answer its own caller; whatever escapes it is traced here so that it can never
// end the process.
void RunGuarded(const WorkerQueue::Task& task) {
    utilities::logging::RunCatching(task, ReportTaskFailure);
}

// Queues a run of every periodic task that came due (several when the worker fell behind) and
// answers the earliest due time left; the lock is held.
Clock::time_point QueueDueRuns(WorkerQueue::State& state) {
    auto next = Clock::time_point::max();
    if (state.schedules.empty()) {
        return next;
    }
    const auto now = Clock::now();
    bool queued = false;
    for (const auto& periodic : state.schedules) {
        while (periodic->due <= now) {
            state.tasks.push_back({nullptr, periodic});
            periodic->due += periodic->period;
            queued = true;
        }
        next = std::min(next, periodic->due);
    }
    if (queued) {
        state.pending.store(state.tasks.size());
    }
    return next;
}

// What the worker does after a task: goes on, ends because the queue stopped, or ends because it
// was asked to let its thread go while the queue is at rest.
enum class AfterTask { kGoOn, kStopped, kReleased };

// Runs one task.
AfterTask RunOne(WorkerQueue::State& state) {
    std::unique_lock<std::mutex> lock(state.mutex);
    while (state.running) {
        const auto next = QueueDueRuns(state);
        if (state.tasks.empty()) {
            if (state.releaseWhenIdle && state.schedules.empty()) {
                // At rest: the thread ends here, touching nothing of the queue after this, and the
                // next task starts another (which joins this one first).
                state.releaseWhenIdle = false;
                state.started = false;
                return AfterTask::kReleased;
            }
            if (next == Clock::time_point::max()) {
                state.wake.wait(lock);
            } else {
                state.wake.wait_until(lock, next);
            }
            continue;
        }
        WorkerQueue::State::Item item = std::move(state.tasks.front());
        const auto periodic = std::move(item.periodic);
        if (periodic && periodic->ended) {
            // Its schedule ended after the run came due. An ended task holds no function any
            // more, so nothing of the caller's is destroyed under the lock.
            state.tasks.pop_front();
            state.pending.store(state.tasks.size());
            continue;
        }
        // Raise the busy flag before the count drops: a reader that finds no task queued and
        // none running must be able to rely on every earlier task having finished.
        if (periodic || item.task) {
            state.busy.store(true);
        }
        state.tasks.pop_front();
        state.pending.store(state.tasks.size());
        if (periodic) {
            periodic->running = true;
        }
        lock.unlock();
        if (periodic) {
            RunGuarded(periodic->task);
            {
                std::lock_guard<std::mutex> guard(state.mutex);
                periodic->running = false;
                if (periodic->dropAfterRun) {
                    item.task = std::move(periodic->task);  // destroyed below, outside the lock
                }
            }
            state.runEnded.notify_all();
        } else if (item.task) {
            RunGuarded(item.task);
        }
        // Destroy the task (and what it captured) before reporting idle.
        item.task = nullptr;
        state.busy.store(false);
        lock.lock();
        return state.running ? AfterTask::kGoOn : AfterTask::kStopped;
    }
    state.busy.store(false);
    return AfterTask::kStopped;
}

}  // namespace

WorkerQueue::WorkerQueue() : state_(std::make_shared<State>()) {
    exitFuture_ = state_->exitPromise.get_future();
}

WorkerQueue::~WorkerQueue() {
    Stop();
    // When one of the queue's own tasks released its last owner, the thread cannot join itself:
    // it goes to the reaper and ends once that task returns, holding only the state.
    worker_.Join();
    // Dropped tasks are destroyed outside the lock: a task's destructor may answer a caller that
    // posts again. What such an answer posts is dropped in the next round. The periodic tasks
    // stay with their schedules, which destroy them.
    for (;;) {
        std::deque<State::Item> dropped;
        std::vector<std::shared_ptr<Periodic>> schedules;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            dropped.swap(state_->tasks);
            schedules.swap(state_->schedules);
            state_->pending.store(0);
        }
        if (dropped.empty()) {
            break;
        }
    }
}

void WorkerQueue::StartLocked() {
    if (!state_->running || state_->started) {
        return;
    }
    const std::shared_ptr<State> state = state_;
    try {
        // A worker that let its thread go at rest is joined first (by the assignment); it has
        // ended or is about to, holding no lock.
        worker_ = utilities::OwnedThread([state] {
            currentQueue = state.get();
            AfterTask after = AfterTask::kGoOn;
            while (after == AfterTask::kGoOn) {
                after = RunOne(*state);
            }
            currentQueue = nullptr;
            if (after == AfterTask::kStopped) {
                state->exitPromise.set_value();
            }
        });
    } catch (const std::system_error&) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    state_->started = true;
}

void WorkerQueue::Post(Task task) {
    // Held through the wake-up below: a task may destroy the queue as soon as it can run.
    const std::shared_ptr<State> state = state_;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        StartLocked();
        state->tasks.push_back({std::move(task), nullptr});
        state->pending.store(state->tasks.size());
    }
    // Woken outside the lock, so that the worker does not wake only to wait for it.
    state->wake.notify_one();
}

std::unique_ptr<WorkerQueue::Schedule> WorkerQueue::RunEvery(Task task,
                                                             timing::Duration period) {
    auto periodic = std::make_shared<Periodic>();
    periodic->task = std::move(task);
    // A period too short to measure would queue runs without end.
    periodic->period = std::max<Clock::duration>(
        std::chrono::duration_cast<Clock::duration>(timing::Scaled(period)),
        std::chrono::microseconds(1));
    periodic->due = Clock::now() + periodic->period;
    const std::shared_ptr<State> state = state_;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        StartLocked();
        state->schedules.push_back(periodic);
    }
    // The worker recomputes how long it may sleep.
    state->wake.notify_one();
    return std::unique_ptr<Schedule>(new Schedule(state, std::move(periodic)));
}

WorkerQueue::Schedule::Schedule(std::shared_ptr<State> state, std::shared_ptr<Periodic> periodic)
    : state_(std::move(state)), periodic_(std::move(periodic)) {}

WorkerQueue::Schedule::~Schedule() {
    Task dropped;
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        periodic_->ended = true;
        auto& schedules = state_->schedules;
        schedules.erase(std::remove(schedules.begin(), schedules.end(), periodic_),
                        schedules.end());
        if (periodic_->running && currentQueue == state_.get()) {
            // Inside its own run, which cannot be waited for: the worker destroys the task once
            // the run has returned.
            periodic_->dropAfterRun = true;
            return;
        }
        state_->runEnded.wait(lock, [this] { return !periodic_->running; });
        dropped = std::move(periodic_->task);
    }
    // `dropped` goes here, outside the lock: the task's captures may take locks of their own.
}

void WorkerQueue::ReleaseThreadWhenIdle() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->started) {
            return;
        }
        state_->releaseWhenIdle = true;
    }
    state_->wake.notify_all();
}

std::size_t WorkerQueue::PendingCount() const { return state_->pending.load(); }

bool WorkerQueue::IsRunningTask() const { return state_->busy.load(); }

bool WorkerQueue::HasThread() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->started;
}

bool WorkerQueue::IsWorkerThread() const { return currentQueue == state_.get(); }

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
    if (worker_.IsCurrent()) {
        return;
    }
    utilities::timing::WaitFor(exitFuture_, std::chrono::milliseconds(1000));
}

}  // namespace zelkor::device::command
