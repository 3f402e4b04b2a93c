#pragma once

// A thread that is never let go.
//
// Its owner joins it (Join, or the destructor). An owner destroyed on the thread itself (a task
// that released the last owner of its own queue, a monitor let go by its own thread) cannot join
// it: Join then hands the thread to the process's reaper and returns at once. The thread goes on
// to the end of what it was doing and the reaper joins it: at the next hand-over once it has
// ended, and in any case in JoinReleasedThreads, which the device manager's shutdown calls last
// and which runs once more when the process exits: the Node.js module calls it at its main
// thread's exit, before any static object is destroyed; in any program a handler registered with
// atexit at the first hand-over calls it too (after the static objects made since then are gone;
// the process-wide objects a thread uses, such as the trace agent, are never destroyed).

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

namespace zelkor::utilities {

class OwnedThread {
  public:
    OwnedThread() = default;
    // Runs `body` on a new thread. What it throws is traced; what it holds is destroyed on the
    // thread before the thread counts as ended. std::system_error when the thread cannot be
    // created.
    explicit OwnedThread(std::function<void()> body);
    // Joins (see Join).
    ~OwnedThread();
    OwnedThread(OwnedThread&& other) noexcept = default;
    // Joins the thread held so far (see Join), then takes the other's.
    OwnedThread& operator=(OwnedThread&& other) noexcept;
    OwnedThread(const OwnedThread&) = delete;
    OwnedThread& operator=(const OwnedThread&) = delete;

    // Whether a thread is held (started and neither joined nor handed over).
    bool Joinable() const { return thread_.joinable(); }
    // The held thread's id; the default id when none is held.
    std::thread::id Id() const { return thread_.get_id(); }
    // Whether the calling thread is the held one.
    bool IsCurrent() const { return Joinable() && Id() == std::this_thread::get_id(); }
    // Whether the body has returned and let go of what it held (true when no thread is held).
    bool HasEnded() const { return !Joinable() || ended_->load(); }

    // Waits for the thread to end. From the thread itself, hands it to the reaper instead and
    // returns at once. Nothing when no thread is held.
    void Join() noexcept;

  private:
    std::thread thread_;
    std::shared_ptr<std::atomic<bool>> ended_;
};

// Joins every thread handed to the reaper, waiting for those that still run, except the calling
// thread's own (which stays for a later call). Any thread.
void JoinReleasedThreads() noexcept;

// The number of threads handed to the reaper and not joined yet.
std::size_t ReleasedThreadCount();

// The number of threads started here whose body has not returned (and let go of what it held)
// yet, whoever owns them.
std::size_t RunningThreadCount();

}  // namespace zelkor::utilities
