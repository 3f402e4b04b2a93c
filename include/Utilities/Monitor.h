#pragma once

// A publisher with one thread of its own: the base of every connection monitor.
//
// Start runs the concrete monitor's Run on a new thread (once); Stop raises the stop flag, wakes
// a thread body that waits between passes (WaitForStop) and joins the thread.
//
// A concrete monitor must call Stop at the start of its own destructor: the thread runs the
// concrete Run, which must not outlive the concrete object. The Stop in ~Monitor then finds
// nothing left to join. A monitor destroyed by its own thread (from inside Run) cannot join it:
// the thread is handed to the process's reaper (OwnedThread) and ends when Run returns, which
// must then touch nothing of the monitor.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "Utilities/Event.h"
#include "Utilities/Logging.h"
#include "Utilities/OwnedThread.h"
#include "Utilities/Time.h"

namespace zelkor::utilities::event {

template <class T>
class Monitor : public Publisher<T> {
  public:
    Monitor() = default;
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    virtual ~Monitor() {
        try {
            Stop();
        } catch (const std::system_error& e) {
            // Only a monitor destroyed from its own thread gets here; that thread cannot join
            // itself, so it goes to the reaper and ends when it returns from Run.
            try {
                logging::GlobalTraceAgent().Trace(logging::kTraceError, logging::kCategoryBase,
                                                  nullptr, "Monitor stop failed: %s", e.what());
            } catch (...) {
            }
            std::lock_guard<std::mutex> startLock(startMutex_);
            thread_.Join();
        }
    }

    // Starts the monitor thread, which runs Run; does nothing while the thread is started.
    // std::system_error (resource_unavailable_try_again) when the thread cannot be created.
    virtual void Start() {
        std::lock_guard<std::mutex> startLock(startMutex_);
        if (started_) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = false;
        }
        try {
            thread_ = OwnedThread([this] { RunGuarded(); });
            threadId_ = thread_.Id();
        } catch (const std::system_error&) {
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        started_ = true;
    }

    // Raises the stop flag, wakes the thread body and joins the thread. From the monitor thread
    // itself: std::system_error (resource_deadlock_would_occur).
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        OwnedThread joining;
        {
            std::lock_guard<std::mutex> startLock(startMutex_);
            if (threadId_ == std::this_thread::get_id()) {
                throw std::system_error(
                    std::make_error_code(std::errc::resource_deadlock_would_occur));
            }
            if (started_ && thread_.Joinable()) {
                joining = std::move(thread_);
            }
            started_ = false;
        }
        if (!joining.Joinable()) {
            return;
        }
        const std::thread::id joined = joining.Id();
        joining.Join();
        std::lock_guard<std::mutex> startLock(startMutex_);
        if (threadId_ == joined) {
            threadId_ = std::thread::id();
        }
    }

    bool IsStarted() const {
        std::lock_guard<std::mutex> startLock(startMutex_);
        return started_;
    }

    const std::string& Name() const { return name_; }

  protected:
    // The thread body of the concrete monitor.
    virtual void Run() = 0;

    // True once Stop has been called (and not undone by a later Start).
    bool IsStopping() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return stop_;
    }

    // Waits up to `requested` (through the time helper) for Stop; true when stopping.
    bool WaitForStop(timing::Duration requested) {
        std::unique_lock<std::mutex> lock(mutex_);
        return timing::WaitFor(wake_, lock, requested, [this] { return stop_; });
    }

  private:
    void RunGuarded() noexcept {
        logging::RunCatching([this] { Run(); }, [](const char* what) {
            logging::TraceCaught("Monitor thread failed", what);
        });
    }

    std::string name_;
    std::condition_variable wake_;
    mutable std::mutex mutex_;  // guards stop_
    bool stop_ = false;
    mutable std::mutex startMutex_;  // guards started_, thread_ and threadId_
    bool started_ = false;
    OwnedThread thread_;
    std::thread::id threadId_;  // the running monitor thread, until it has been joined
};

}  // namespace zelkor::utilities::event
