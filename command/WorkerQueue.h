#pragma once

// One worker thread serving a queue of tasks in the order they were posted. The thread starts
// with the first task, so that a queue that never gets work (the agents and queues of a device
// that is only ever read) costs no thread.
//
// Besides posted tasks, a queue runs periodic tasks (RunEvery): its thread waits with a time-out
// until the next one is due, so that a periodic task costs no thread of its own and one wake-up
// per run. A run that comes due is queued behind the tasks already waiting, so a periodic task
// never overlaps the queue's other tasks.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "Utilities/OwnedThread.h"
#include "Utilities/Time.h"

namespace zelkor::device::command {

class WorkerQueue {
  public:
    using Task = std::function<void()>;
    class Schedule;

    // Starts no thread yet: the first Post or RunEvery does.
    WorkerQueue();
    // Stops, then joins the worker: a running task finishes first; queued tasks are destroyed
    // without running (a promise they hold is broken, which wakes its waiter), outside the lock.
    // On the worker thread itself (a task released the queue's last owner) the worker cannot be
    // joined here: it is handed to the process's reaper (OwnedThread) and ends once that task
    // returns, touching nothing of the destroyed queue.
    ~WorkerQueue();
    WorkerQueue(const WorkerQueue&) = delete;
    WorkerQueue& operator=(const WorkerQueue&) = delete;

    // Appends a task, starting the worker thread when it is the first. A task posted after Stop
    // stays queued and never runs. When the thread cannot be started the task is destroyed
    // unrun and std::system_error (resource_unavailable_try_again) is thrown.
    void Post(Task task);

    // Runs `task` again and again on the worker thread until the returned schedule is destroyed.
    // Runs are due one period apart (on the time helper's scale), counted from this call, so the
    // first run comes one period from now. A run that comes due is queued behind the tasks
    // already waiting; runs that came due while the worker was busy follow back to back, in
    // order. Starts the worker thread when there is none yet (std::system_error as for Post).
    // After Stop no run starts. What `task` throws is traced; the schedule goes on.
    std::unique_ptr<Schedule> RunEvery(Task task, utilities::timing::Duration period);

    // Ends the worker after the task it is running; waits at most 1000 ms for that.
    void Stop();

    // The worker thread ends as soon as the queue is at rest (nothing queued or running, no
    // periodic task), now or after what it still has to do; the next Post or RunEvery starts a
    // new one. For a queue that may stay unused for long (that of a device that has gone), so
    // that it holds no thread meanwhile. Any thread; returns at once.
    void ReleaseThreadWhenIdle();

    // Readings without the lock; they may be stale by the time they are used. Runs of periodic
    // tasks that came due count as queued tasks.
    std::size_t PendingCount() const;
    bool IsRunningTask() const;
    // Whether the worker thread was started (by a first task or schedule).
    bool HasThread() const;
    // Whether the calling thread is this queue's worker, that is, whether the caller is one of
    // the queue's own tasks (a task that waited for another task of the same queue would wait
    // for itself).
    bool IsWorkerThread() const;

    // What the queue shares with its worker thread, which may outlive the queue by the end of
    // the task that destroyed it.
    struct State;
    // One periodic task, shared by its schedule and its runs waiting in the queue.
    struct Periodic;

  private:
    // Starts the worker thread unless it runs or the queue stopped; the lock is held.
    void StartLocked();

    std::shared_ptr<State> state_;
    std::future<void> exitFuture_;
    utilities::OwnedThread worker_;
};

// A periodic task of a queue (WorkerQueue::RunEvery); destroying it ends the task.
class WorkerQueue::Schedule {
  public:
    // No run starts afterwards, and a run in progress finishes before the destructor returns,
    // unless the destructor runs on the queue's worker thread (inside that run, or inside another
    // task of the queue), where it returns at once. The task is destroyed here, or by the worker
    // once the run in progress has returned.
    ~Schedule();
    Schedule(const Schedule&) = delete;
    Schedule& operator=(const Schedule&) = delete;

  private:
    friend class WorkerQueue;
    Schedule(std::shared_ptr<State> state, std::shared_ptr<Periodic> periodic);

    std::shared_ptr<State> state_;
    std::shared_ptr<Periodic> periodic_;
};

}  // namespace zelkor::device::command
