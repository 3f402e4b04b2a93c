#include "command/WorkerQueue.h"

#include <chrono>
#include <exception>
#include <iostream>
#include <system_error>

#include "Utilities/Logging.h"
#include "Utilities/Time.h"

namespace zelkor::device::command {

using utilities::logging::GlobalTraceAgent;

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

}  // namespace

WorkerQueue::WorkerQueue() {
    exitFuture_ = exitPromise_.get_future();
    std::future<void> started = startPromise_.get_future();
    try {
        worker_ = std::thread([this, released = released_] {
            startPromise_.set_value();
            while (RunOne(*released)) {
            }
            // A queue destroyed by its own task is gone: nothing of it may be touched.
            if (!released->load()) {
                exitPromise_.set_value();
            }
        });
    } catch (const std::system_error&) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    // The thread's first act is the start signal; the bound only guards against a scheduler that
    // does not run it for a long time, in which case the queue works all the same.
    utilities::timing::WaitFor(started, std::chrono::milliseconds(50));
}

WorkerQueue::~WorkerQueue() {
    Stop();
    if (worker_.joinable()) {
        if (worker_.get_id() == std::this_thread::get_id()) {
            // One of the queue's own tasks released its last owner. The thread cannot join
            // itself: it is let go and ends once that task returns, without touching the queue.
            released_->store(true);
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
            std::lock_guard<std::mutex> lock(mutex_);
            dropped.swap(tasks_);
            pending_.store(0);
        }
        if (dropped.empty()) {
            break;
        }
    }
}

void WorkerQueue::Post(Task task) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    pending_.store(tasks_.size());
    wake_.notify_all();
}

void WorkerQueue::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
        wake_.notify_all();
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

bool WorkerQueue::RunOne(const std::atomic<bool>& released) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (running_) {
        if (tasks_.empty()) {
            wake_.wait(lock);
            continue;
        }
        Task task = std::move(tasks_.front());
        // Raise the busy flag before the count drops: a reader that finds no task queued and
        // none running must be able to rely on every earlier task having finished.
        if (task) {
            busy_.store(true);
        }
        tasks_.pop_front();
        pending_.store(tasks_.size());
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
        if (released.load()) {
            return false;  // the task, or what it held, destroyed the queue
        }
        busy_.store(false);
        lock.lock();
        return running_;
    }
    busy_.store(false);
    return false;
}

}  // namespace zelkor::device::command
