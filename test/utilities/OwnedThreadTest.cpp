#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "Utilities/OwnedThread.h"
#include "support/Threads.h"
#include "support/Wait.h"

namespace {
namespace owned_thread_test {

using zelkor::utilities::JoinReleasedThreads;
using zelkor::utilities::OwnedThread;
using zelkor::utilities::ReleasedThreadCount;
using namespace std::chrono_literals;

// A thread whose owner is destroyed on it: the owner's Join hands it to the reaper, and the
// thread goes on to the end of what it was doing. JoinReleasedThreads returns only once that is
// over and leaves no thread behind.
TEST(OwnedThread, OwnerDestroyedOnItsThreadHandsItToTheReaper) {
    JoinReleasedThreads();
    const std::size_t before = zelkor::test::ThreadCount();
    std::atomic<bool> released{false};
    std::atomic<bool> done{false};
    auto owner = std::make_shared<std::unique_ptr<OwnedThread>>();
    std::promise<void> started;
    auto start = started.get_future().share();
    *owner = std::make_unique<OwnedThread>([owner, start, &released, &done] {
        start.wait();
        owner->reset();  // the thread's own owner goes here
        released.store(true);
        std::this_thread::sleep_for(200ms);  // still busy after its owner has gone
        done.store(true);
    });
    started.set_value();
    ASSERT_TRUE(zelkor::test::WaitUntil([&] { return released.load(); }));
    EXPECT_EQ(ReleasedThreadCount(), 1u);
    JoinReleasedThreads();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(ReleasedThreadCount(), 0u);
    EXPECT_TRUE(zelkor::test::WaitForThreadCount(before, 5s));
}

// Released threads that have ended do not pile up: the next hand-over, or a JoinReleasedThreads
// called by a released thread itself, joins them; that call skips its caller's own entry instead
// of waiting for itself.
TEST(OwnedThread, ReaperJoinsEndedThreadsOnTheWayAndNeverItsCaller) {
    JoinReleasedThreads();
    auto release = [](bool joinFromInside) {
        auto owner = std::make_shared<std::unique_ptr<OwnedThread>>();
        auto ended = std::make_shared<std::atomic<bool>>(false);
        std::promise<void> started;
        auto start = started.get_future().share();
        *owner = std::make_unique<OwnedThread>([owner, start, ended, joinFromInside] {
            start.wait();
            owner->reset();
            if (joinFromInside) {
                JoinReleasedThreads();  // the first thread has ended and is joined
            }
            ended->store(true);
        });
        started.set_value();
        return ended;
    };
    const auto first = release(false);
    ASSERT_TRUE(zelkor::test::WaitUntil([&] { return first->load(); }));
    const auto second = release(true);
    ASSERT_TRUE(zelkor::test::WaitUntil([&] { return second->load(); }));
    EXPECT_EQ(ReleasedThreadCount(), 1u);  // the second only
    JoinReleasedThreads();
    EXPECT_EQ(ReleasedThreadCount(), 0u);
}

// What the body throws is traced; the thread ends and is joined as usual.
TEST(OwnedThread, ThrowingBodyEndsTheThreadNotTheProcess) {
    OwnedThread thread([] { throw std::runtime_error("thrown by the body"); });
    thread.Join();
    EXPECT_FALSE(thread.Joinable());
    EXPECT_TRUE(thread.HasEnded());
    OwnedThread other([] { throw 7; });
    other = OwnedThread([] {});  // the first is joined before the second is taken
    EXPECT_TRUE(other.Joinable());
}

}  // namespace owned_thread_test
}  // namespace
