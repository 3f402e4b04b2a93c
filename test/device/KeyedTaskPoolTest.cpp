// The keyed task pool under the device manager: one key's tasks in order and never overlapping,
// distinct keys side by side, failures contained, and a close or stop that drops what has not
// started.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DeviceTestSupport.h"
#include "device/KeyedTaskPool.h"

namespace zelkor::test {
namespace {

using device::KeyedTaskPool;
using namespace std::chrono_literals;

TEST(KeyedTaskPool, OneKeyInOrderDistinctKeysSideBySide) {
    KeyedTaskPool pool(4);
    std::mutex mutex;
    std::vector<std::string> order;
    auto note = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(what);
    };
    std::promise<void> otherStarted;
    auto started = otherStarted.get_future();
    std::atomic<bool> sawOther{false};
    // The first task of "a" only ends once a task of "b" has started beside it.
    ASSERT_TRUE(pool.Post(L"a", [&] {
        note("a1 start");
        sawOther.store(started.wait_for(20s) == std::future_status::ready);
        note("a1 end");
    }));
    ASSERT_TRUE(pool.Post(L"a", [&] { note("a2"); }));
    ASSERT_TRUE(pool.Post(L"b", [&] { otherStarted.set_value(); }));
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return order.size() == 3;
    }));
    EXPECT_TRUE(sawOther.load());
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(order, (std::vector<std::string>{"a1 start", "a1 end", "a2"}));
}

TEST(KeyedTaskPool, AFailingTaskDoesNotStopItsLane) {
    KeyedTaskPool pool(2);
    std::atomic<int> ran{0};
    pool.Post(L"k", [] { throw std::runtime_error("task failed"); });
    pool.Post(L"k", [] { throw 42; });
    pool.Post(L"k", [&] { ++ran; });
    EXPECT_TRUE(WaitUntil([&] { return ran.load() == 1; }));
}

// Close and Stop alike: once either returns, the running task has ended, the waiting ones are
// dropped (and what they hold let go) and later posts are refused.
TEST(KeyedTaskPool, CloseAndStopLetTheRunningTaskEndAndDropTheRest) {
    const std::pair<const char*, void (KeyedTaskPool::*)()> ends[] = {
        {"Stop", &KeyedTaskPool::Stop},
        {"Close", &KeyedTaskPool::Close},
    };
    for (const auto& [name, end] : ends) {
        SCOPED_TRACE(name);
        auto pool = std::make_unique<KeyedTaskPool>(1);
        std::promise<void> release;
        auto released = release.get_future().share();
        std::atomic<bool> running{false};
        std::atomic<bool> finished{false};
        pool->Post(L"k", [&, released] {
            running.store(true);
            released.wait();
            finished.store(true);
        });
        auto held = std::make_shared<int>(0);
        std::atomic<int> ranLater{0};
        pool->Post(L"k", [held, &ranLater] { ++ranLater; });
        pool->Post(L"other", [held, &ranLater] { ++ranLater; });
        ASSERT_TRUE(WaitUntil([&] { return running.load(); }));
        std::atomic<bool> ended{false};
        std::thread stopper([&, end = end] {
            ((*pool).*end)();
            ended.store(finished.load());
        });
        // The running task is released only once the stop has begun: a post is refused from then
        // on. Posts accepted before that wait behind the running task and are dropped with the
        // rest.
        const bool stopBegan =
            WaitUntil([&] { return !pool->Post(L"probe", [&ranLater] { ++ranLater; }); });
        release.set_value();
        stopper.join();
        ASSERT_TRUE(stopBegan);
        EXPECT_TRUE(ended.load());  // the running task had ended when the call returned
        EXPECT_EQ(ranLater.load(), 0);
        EXPECT_EQ(held.use_count(), 1);  // the dropped tasks are gone
        EXPECT_FALSE(pool->Post(L"k", [&ranLater] { ++ranLater; }));
        pool.reset();
        EXPECT_EQ(ranLater.load(), 0);
    }
}

}  // namespace
}  // namespace zelkor::test
