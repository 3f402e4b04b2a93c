#include "support/Threads.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/Wait.h"

namespace zelkor::test {

std::size_t ThreadCount() {
    // A sanitizer runtime starts a helper thread of its own when the process makes its first
    // thread. Make one here, once, so that the helper is already there when a test takes its
    // first count and is not mistaken for a thread the test left behind.
    static const bool warmedUp = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmedUp;
    std::size_t count = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
         it.increment(ec)) {
        ++count;
    }
    return count;
}

std::set<long> ThreadIds() {
    ThreadCount();  // the sanitizer's helper thread, as above
    std::set<long> ids;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
         it.increment(ec)) {
        try {
            ids.insert(std::stol(it->path().filename().string()));
        } catch (const std::exception&) {
            // Not a thread's folder.
        }
    }
    return ids;
}

bool WaitForThreadsSince(const std::set<long>& earlier, std::chrono::milliseconds bound) {
    auto started = [&earlier] {
        for (long id : ThreadIds()) {
            if (earlier.count(id) == 0) {
                return true;
            }
        }
        return false;
    };
    return WaitUntil([&started] { return !started(); }, bound);
}

bool WaitForThreadCount(std::size_t count, std::chrono::milliseconds bound) {
    return WaitUntil([count] { return ThreadCount() <= count; }, bound);
}

pid_t ThisThreadId() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

bool WaitsInPoll(pid_t thread) {
    // The first field is the number of the system call the thread is blocked in ("running" when
    // it runs).
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long call = -1;
    if (!(in >> call)) {
        return false;
    }
#ifdef SYS_poll
    if (call == SYS_poll) {
        return true;
    }
#endif
    return call == SYS_ppoll;
}

}  // namespace zelkor::test
