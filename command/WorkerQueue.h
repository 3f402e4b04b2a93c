#pragma once

// One worker thread serving a queue of tasks in the order they were posted. The thread starts
// with the first task, so that a queue that never gets work (the agents and queues of a device
// that is only ever read) costs no thread.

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

    // Starts no thread yet: the first Post does.
    WorkerQueue();
    // Stops, then joins the worker: a running task finishes first; queued tasks are destroyed
    // without running (a promise they hold is broken, which wakes its waiter), outside the lock.
    // On the worker thread itself (a task released the queue's last owner) the worker is not
    // joined: it ends once that task returns, touching nothing of the destroyed queue.
    ~WorkerQueue();
    WorkerQueue(const WorkerQueue&) = delete;
    WorkerQueue& operator=(const WorkerQueue&) = delete;

    // Appends a task, starting the worker thread when it is the first. A task posted after Stop
    // stays queued and never runs. When the thread cannot be started the task is destroyed
    // unrun and std::system_error (resource_unavailable_try_again) is thrown.
    void Post(Task task);

    // Ends the worker after the task it is running; waits at most 1000 ms for that.
    void Stop();

    // Readings without the lock; they may be stale by the time they are used.
    std::size_t PendingCount() const;
    bool IsRunningTask() const;
    // Whether the worker thread was started (by a first task).
    bool HasThread() const;

    // What the queue shares with its worker thread, which may outlive the queue by the end of
    // the task that destroyed it.
    struct State;

  private:
    std::shared_ptr<State> state_;
    std::future<void> exitFuture_;
    std::thread worker_;
};

}  // namespace zelkor::device::command
