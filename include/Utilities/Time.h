#pragma once

// The one helper through which every sleep and every timed wait of the system goes.
//
// Production always waits the exact figures. Tests may shorten every wait by a common factor
// (SetScale) so that settle delays, polls, resets and long playbacks run quickly, and may observe
// the requested (unscaled) duration of every sleep.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

namespace zelkor::utilities::timing {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// Factor applied to every wait; 1.0 unless a test changed it. Values outside (0, 1] are clamped.
void SetScale(double factor);
double GetScale();

// The real duration of a wait that the code asks for as `requested`.
Duration Scaled(Duration requested);

// The real duration of a wait for another party's answer (a server's reply, a connect's
// handshake): scaled like every wait, but never below `floor`, nor above the requested figure. A
// shortened scale shortens the system's own pauses; a peer on a busy machine still takes what the
// machine gives it to answer, and a reply given up for that is an error the caller sees.
Duration ScaledAtLeast(Duration requested, Duration floor);

// Called with the requested (unscaled) duration of every SleepFor, on the sleeping thread.
// Only tests install one; pass an empty function to remove it.
using SleepObserver = std::function<void(Duration requested)>;
void SetSleepObserver(SleepObserver observer);

// Sleeps for the scaled duration.
void SleepFor(Duration requested);

// Hands the requested duration of a sleep to the observer, if one is installed.
void ObserveSleep(Duration requested);

// A sleep that ends early once `predicate` holds (its waker notifies `cv`): waits with `lock`
// held for at most the scaled duration, and is reported to the sleep observer like SleepFor.
// Answers the predicate's last value.
template <class Lock, class Predicate>
bool SleepUnless(std::condition_variable& cv, Lock& lock, Duration requested, Predicate predicate) {
    ObserveSleep(requested);
    return cv.wait_for(lock, Scaled(requested), std::move(predicate));
}

// A point in time `requested` (scaled) from now.
inline Clock::time_point Deadline(Duration requested) {
    return Clock::now() + Scaled(requested);
}

// Sleeps until `deadline` (made by Deadline); returns at once when it has passed. The sleep
// observer sees what was left of the wait, unscaled.
void SleepUntil(Clock::time_point deadline);

// Condition-variable wait with a predicate; answers the predicate's last value.
template <class Lock, class Predicate>
bool WaitFor(std::condition_variable& cv, Lock& lock, Duration requested, Predicate predicate) {
    return cv.wait_for(lock, Scaled(requested), std::move(predicate));
}

// Future wait; answers the future's status after at most the scaled duration.
template <class T>
std::future_status WaitFor(const std::future<T>& future, Duration requested) {
    return future.wait_for(Scaled(requested));
}
template <class T>
std::future_status WaitFor(const std::shared_future<T>& future, Duration requested) {
    return future.wait_for(Scaled(requested));
}

// When the request that the calling thread works for was asked: the moment a caller asked for it,
// carried to the thread that serves it by a RequestSpan there. A wait made on the request's behalf
// for a turn that someone else holds (a document write waiting for its folder's lock) counts its
// bound from then, not from its own start, so that requests queued behind one another do not each
// wait their full bound anew. Now, outside any span.
Clock::time_point RequestAskedAt();

// Within its scope, the calling thread works for a request asked at `asked` (see RequestAskedAt).
// Spans nest; the previous one holds again when a span ends.
class RequestSpan {
  public:
    explicit RequestSpan(Clock::time_point asked);
    ~RequestSpan();
    RequestSpan(const RequestSpan&) = delete;
    RequestSpan& operator=(const RequestSpan&) = delete;

  private:
    bool hadPrevious_;
    Clock::time_point previous_;
};

// Sets the scale for the lifetime of the object and restores the previous one afterwards.
class ScopedScale {
  public:
    explicit ScopedScale(double factor) : previous_(GetScale()) { SetScale(factor); }
    ~ScopedScale() { SetScale(previous_); }
    ScopedScale(const ScopedScale&) = delete;
    ScopedScale& operator=(const ScopedScale&) = delete;

  private:
    double previous_;
};

}  // namespace zelkor::utilities::timing
