/*
 * Passes waits through one process-wide factor, so that a single setting shortens them together
 * while an observer still hears the figures asked for. Scale and observer are shared by the
 * process. The request time is kept per thread: RequestSpan saves and restores it, so a span must
 * end on the thread that began it.
 */
#include "Utilities/Time.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace zelkor::utilities::timing {
namespace {

std::atomic<double> g_scale{1.0};
std::mutex g_observer_mutex;
SleepObserver g_observer;
std::atomic<bool> g_has_observer{false};

// The request the thread works for (RequestSpan).
thread_local bool t_in_request = false;
thread_local Clock::time_point t_request_asked{};

}  // namespace

Clock::time_point RequestAskedAt() {
    return t_in_request ? t_request_asked : Clock::now();
}

RequestSpan::RequestSpan(Clock::time_point asked)
    : hadPrevious_(t_in_request), previous_(t_request_asked) {
    t_in_request = true;
    t_request_asked = asked;
}

RequestSpan::~RequestSpan() {
    t_in_request = hadPrevious_;
    t_request_asked = previous_;
}

void SetScale(double factor) {
    // The negated test also catches NaN, for which both comparisons are false.
    if (!(factor > 0.0) || factor > 1.0) {
        factor = 1.0;
    }
    g_scale.store(factor);
}

double GetScale() {
    return g_scale.load();
}

Duration Scaled(Duration requested) {
    const double scale = g_scale.load();
    if (scale >= 1.0 || requested <= Duration::zero()) {
        return requested;
    }
    return Duration(static_cast<Duration::rep>(static_cast<double>(requested.count()) * scale));
}

Duration ScaledAtLeast(Duration requested, Duration floor) {
    // With scale 0.1 and a floor of 100 ms, 300 ms gives max(30, 100) = 100 ms, and 50 ms gives
    // max(5, 50) = 50 ms.
    return std::max(Scaled(requested), std::min(requested, floor));
}

void SetSleepObserver(SleepObserver observer) {
    std::lock_guard<std::mutex> lock(g_observer_mutex);
    g_has_observer.store(static_cast<bool>(observer));
    g_observer = std::move(observer);
}

void SleepFor(Duration requested) {
    ObserveSleep(requested);
    const Duration real = Scaled(requested);
    if (real > Duration::zero()) {
        std::this_thread::sleep_for(real);
    }
}

void ObserveSleep(Duration requested) {
    if (g_has_observer.load()) {
        SleepObserver observer;
        {
            std::lock_guard<std::mutex> lock(g_observer_mutex);
            // The copy lets the observer run without the lock, so it may itself install or remove
            // an observer.
            observer = g_observer;
        }
        if (observer) {
            observer(requested);
        }
    }
}

void SleepUntil(Clock::time_point deadline) {
    const Duration left = deadline - Clock::now();
    if (left <= Duration::zero()) {
        return;
    }
    const double scale = g_scale.load();
    // The deadline is already scaled: 50 ms left at scale 0.1 is reported as 500 ms.
    ObserveSleep(scale < 1.0 ? Duration(static_cast<Duration::rep>(
                                   static_cast<double>(left.count()) / scale))
                             : left);
    std::this_thread::sleep_until(deadline);
}

}  // namespace zelkor::utilities::timing
