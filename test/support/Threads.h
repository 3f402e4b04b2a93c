#pragma once

// The threads of the test process, for tests that check that an object's threads are gone, and
// for tests that act while a thread waits in poll.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <set>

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

}  // namespace zelkor::test
