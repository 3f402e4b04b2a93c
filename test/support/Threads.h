#pragma once

// The threads of the test process, for tests that check that an object's threads are gone, and
// for tests that act while a thread waits in poll.

#include <sys/types.h>

#include <chrono>
#include <cstddef>

namespace zelkor::test {

// The number of threads the process has right now.
std::size_t ThreadCount();

// Waits (polling, real time) until the process has at most `count` threads; false once `bound`
// has passed.
bool WaitForThreadCount(std::size_t count, std::chrono::milliseconds bound);

// The kernel's id of the calling thread, for WaitsInPoll.
pid_t ThisThreadId();

// True while the thread of this process with the kernel id `thread` is blocked in poll (or
// ppoll): for a test that must act while a call waits there, not before.
bool WaitsInPoll(pid_t thread);

}  // namespace zelkor::test
