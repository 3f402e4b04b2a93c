#include "Utilities/OwnedThread.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "Utilities/Logging.h"

namespace zelkor::utilities {

namespace {

// A thread handed over by an owner destroyed on it.
struct Released {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
};

struct Reaper {
    std::mutex mutex;
    std::vector<Released> threads;
};

// Never destroyed: threads may be handed over, and joined at exit, while the process's static
// objects are being destroyed.
Reaper& TheReaper() {
    static Reaper* reaper = new Reaper();
    return *reaper;
}

// The threads started whose body has not returned and let go of what it held yet.
std::atomic<std::size_t>& RunningThreads() {
    static std::atomic<std::size_t>* running = new std::atomic<std::size_t>(0);
    return *running;
}

void JoinAtExit() { JoinReleasedThreads(); }

// Joins the released threads when the process exits (std::exit runs it before the destructors
// of the static objects made before it was registered).
void JoinAtExitOnce() {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(&JoinAtExit); });
}

void TraceFailure(const char* what) noexcept { logging::TraceCaught("Thread failed", what); }

// Hands a thread that cannot be joined by its caller (the thread itself) to the reaper; the
// threads handed over before that have ended are joined on the way.
void Release(std::thread thread, std::shared_ptr<std::atomic<bool>> ended) noexcept {
    try {
        JoinAtExitOnce();
        Reaper& reaper = TheReaper();
        std::lock_guard<std::mutex> lock(reaper.mutex);
        for (auto it = reaper.threads.begin(); it != reaper.threads.end();) {
            if (it->ended->load()) {
                it->thread.join();  // it has ended: returns at once
                it = reaper.threads.erase(it);
            } else {
                ++it;
            }
        }
        reaper.threads.reserve(reaper.threads.size() + 1);
        reaper.threads.push_back({std::move(thread), std::move(ended)});
    } catch (const std::exception& e) {
        // Nothing left to keep the thread with: no one can join it, so it is let go.
        TraceFailure(e.what());
        if (thread.joinable()) {
            thread.detach();
        }
    }
}

}  // namespace

OwnedThread::OwnedThread(std::function<void()> body)
    : ended_(std::make_shared<std::atomic<bool>>(false)) {
    RunningThreads().fetch_add(1);
    try {
        thread_ = std::thread([ended = ended_, body = std::move(body)]() mutable {
            logging::RunCatching(body, TraceFailure);
            // What the body holds goes on this thread, before the thread counts as ended: its
            // destruction may be long (the last share of a device) or hand this very thread over.
            body = nullptr;
            RunningThreads().fetch_sub(1);
            ended->store(true);
        });
    } catch (...) {
        RunningThreads().fetch_sub(1);
        throw;
    }
}

OwnedThread::~OwnedThread() { Join(); }

OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
    if (this != &other) {
        Join();
        thread_ = std::move(other.thread_);
        ended_ = std::move(other.ended_);
    }
    return *this;
}

void OwnedThread::Join() noexcept {
    if (!thread_.joinable()) {
        return;
    }
    if (thread_.get_id() == std::this_thread::get_id()) {
        Release(std::move(thread_), std::move(ended_));
        return;
    }
    try {
        thread_.join();
    } catch (const std::system_error& e) {
        TraceFailure(e.what());
    }
}

void JoinReleasedThreads() noexcept {
    const std::thread::id self = std::this_thread::get_id();
    Reaper& reaper = TheReaper();
    for (;;) {
        std::vector<Released> joining;
        try {
            std::lock_guard<std::mutex> lock(reaper.mutex);
            for (auto it = reaper.threads.begin(); it != reaper.threads.end();) {
                if (it->thread.get_id() != self) {
                    joining.push_back(std::move(*it));
                    it = reaper.threads.erase(it);
                } else {
                    ++it;
                }
            }
        } catch (const std::exception& e) {
            TraceFailure(e.what());
        }
        if (joining.empty()) {
            return;
        }
        // Outside the lock: a thread joined here may hand another one over before it ends.
        for (Released& released : joining) {
            released.thread.join();
        }
    }
}

std::size_t RunningThreadCount() { return RunningThreads().load(); }

std::size_t ReleasedThreadCount() {
    Reaper& reaper = TheReaper();
    std::lock_guard<std::mutex> lock(reaper.mutex);
    return reaper.threads.size();
}

}  // namespace zelkor::utilities
