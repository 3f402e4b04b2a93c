#pragma once

// One worker thread serving a queue of tasks in the order they were posted.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace zelkor::device::command {

class WorkerQueue {
  public:
    using Task = std::function<void()>;

    // Starts the worker thread (std::system_error when it cannot be started) and returns once the
    // thread has signalled that it runs, or after 50 ms at most.
    WorkerQueue();
    // Stops, then joins the worker: a running task finishes first; queued tasks are destroyed
    // without running (a promise they hold is broken, which wakes its waiter), outside the lock.
    // On the worker thread itself (a task released the queue's last owner) the worker is not
    // joined: it ends once that task returns, touching nothing of the destroyed queue.
    ~WorkerQueue();
    WorkerQueue(const WorkerQueue&) = delete;
    WorkerQueue& operator=(const WorkerQueue&) = delete;

    // Appends a task. A task posted after Stop stays queued and never runs.
    void Post(Task task);

    // Ends the worker after the task it is running; waits at most 1000 ms for that.
    void Stop();

    // Readings without the lock; they may be stale by the time they are used.
    std::size_t PendingCount() const { return pending_.load(); }
    bool IsRunningTask() const { return busy_.load(); }

  private:
    bool RunOne(const std::atomic<bool>& released);

    std::deque<Task> tasks_;
    bool running_ = true;
    std::atomic<bool> busy_{false};
    std::atomic<std::size_t> pending_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::promise<void> startPromise_;
    std::promise<void> exitPromise_;
    std::future<void> exitFuture_;
    // Raised by a destructor that runs on the worker thread; shared with that thread.
    std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
    std::thread worker_;
};

}  // namespace zelkor::device::command
