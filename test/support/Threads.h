#pragma once

// The threads of the test process, for tests that check that an object's threads are gone, and
// for tests that act while a thread waits in poll; and the guard of a thread that a test starts.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <utility>

namespace zelkor::test {

// The number of threads the process has right now.
std::size_t ThreadCount();

// Waits (polling, real time) until the process has at most `count` threads; false once `bound`
// has passed.
bool WaitForThreadCount(std::size_t count, std::chrono::milliseconds bound);

// The kernel ids of the threads the process has right now.
std::set<long> ThreadIds();

// Waits (polling, real time) until none of the threads the process has now was missing from
// `earlier`, that is, until every thread started since `earlier` was taken has ended; false once
// `bound` has passed.
bool WaitForThreadsSince(const std::set<long>& earlier, std::chrono::milliseconds bound);

// The kernel's id of the calling thread, for WaitsInPoll.
pid_t ThisThreadId();

// True while the thread of this process with the kernel id `thread` is blocked in poll (or
// ppoll): for a test that must act while a call waits there, not before.
bool WaitsInPoll(pid_t thread);

// A thread that a test starts, joined however the test leaves the scope: an ASSERT or FAIL that
// returns from the test early never leaves a joinable std::thread behind (std::terminate, which
// aborts the whole binary and loses the failure's text). `release`, when given, runs first when the
// thread is still running as the scope ends: it ends whatever the thread may still wait for (a
// device's return the test was to bring, a promise it was to keep), so that the join does not
// wait out the product's own bound. A test that reaches its own join() runs no release.
class JoinedThread {
  public:
    template <typename Body>
    explicit JoinedThread(Body&& body, std::function<void()> release = {})
        : release_(std::move(release)), thread_(std::forward<Body>(body)) {}
    JoinedThread(const JoinedThread&) = delete;
    JoinedThread& operator=(const JoinedThread&) = delete;
    ~JoinedThread() {
        if (!thread_.joinable()) {
            return;
        }
        if (release_) {
            try {
                release_();
            } catch (...) {
            }
        }
        thread_.join();
    }
    void join() { thread_.join(); }
    bool joinable() const { return thread_.joinable(); }

  private:
    std::function<void()> release_;
    std::thread thread_;
};

// Runs `action` as the scope ends, however it ends (an ASSERT that returns early included): for a
// test that must stop a device, and so join its threads, before what those threads call back into
// goes.
class AtScopeEnd {
  public:
    explicit AtScopeEnd(std::function<void()> action) : action_(std::move(action)) {}
    AtScopeEnd(const AtScopeEnd&) = delete;
    AtScopeEnd& operator=(const AtScopeEnd&) = delete;
    ~AtScopeEnd() {
        if (action_) {
            try {
                action_();
            } catch (...) {
            }
        }
    }

  private:
    std::function<void()> action_;
};

// A handle on `device` that stops it (joining its threads) when the test lets go of the handle's
// last copy. A device only dropped is destroyed by whichever of its threads holds it last, which
// may be after the test, or the process's exit, has destroyed what that thread still uses (a
// restart's end, a restart's watch that the test left running).
template <typename Stoppable>
std::shared_ptr<Stoppable> StoppedWhenReleased(std::shared_ptr<Stoppable> device) {
    Stoppable* raw = device.get();
    return std::shared_ptr<Stoppable>(raw, [device = std::move(device)](Stoppable*) mutable {
        device->Stop();
        device.reset();
    });
}

}  // namespace zelkor::test
