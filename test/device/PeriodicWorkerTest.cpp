// The periodic worker: its first run one period after construction, runs that outlast the period,
// replacement in a slot, and destruction from the worker's own threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "DeviceTestSupport.h"
#include "command/WorkerQueue.h"
#include "device/PeriodicWorker.h"
#include "support/Threads.h"

namespace zelkor::test {
namespace {

using std::chrono::milliseconds;

TEST(PeriodicWorker, DestroyedWithinTheFirstPeriodNeverRuns) {
    std::atomic<int> runs{0};
    const auto start = std::chrono::steady_clock::now();
    {
        PeriodicWorker worker([&runs] { ++runs; }, 1000);
        std::this_thread::sleep_for(milliseconds(500));
    }
    // Destruction returns without waiting for the period to end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(900));
    EXPECT_EQ(runs.load(), 0);
}

// Each worker costs one thread, which runs the function and goes with the worker.
TEST(PeriodicWorker, RunsOnOneThreadOfItsOwn) {
    timing::ScopedScale fast(0.01);
    const std::size_t before = ThreadCount();
    std::atomic<int> runs{0};
    std::mutex mutex;
    std::set<pid_t> runners;  // kernel ids: a library thread id may be reused by the next thread
    {
        PeriodicWorker worker(
            [&] {
                std::lock_guard<std::mutex> lock(mutex);
                runners.insert(ThisThreadId());
                ++runs;
            },
            100);
        EXPECT_EQ(ThreadCount(), before + 1);
        ASSERT_TRUE(WaitUntil([&] { return runs.load() >= 3; }));
        EXPECT_EQ(ThreadCount(), before + 1);
    }
    // Every run came from one and the same thread, which is not the test's.
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(runners.size(), 1u) << "the runs came from " << runners.size() << " threads";
    EXPECT_EQ(runners.count(ThisThreadId()), 0u);
    EXPECT_TRUE(WaitForThreadCount(before, milliseconds(10000)));
}

// On a queue that runs already (a configuration agent's), a worker adds no thread: its runs take
// turns with the queue's tasks on the queue's thread and end with the worker, while the queue
// goes on serving its tasks.
TEST(PeriodicWorker, OnAQueueRunsOnThatQueuesThreadAndAddsNone) {
    timing::ScopedScale fast(0.01);
    device::command::WorkerQueue queue;
    std::promise<void> started;
    queue.Post([&] { started.set_value(); });
    ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const std::size_t before = ThreadCount();
    std::atomic<int> runs{0};
    std::atomic<bool> onQueue{true};
    {
        PeriodicWorker worker(
            [&] {
                ++runs;
                if (!queue.IsWorkerThread()) {
                    onQueue = false;
                }
            },
            100, queue);
        EXPECT_EQ(worker.PeriodMs(), 100);
        ASSERT_TRUE(WaitUntil([&] { return runs.load() >= 3; }));
        EXPECT_EQ(ThreadCount(), before);
    }
    const int atEnd = runs.load();
    std::this_thread::sleep_for(milliseconds(50));  // five periods
    EXPECT_EQ(runs.load(), atEnd);
    EXPECT_TRUE(onQueue.load());
    std::promise<void> served;
    queue.Post([&] { served.set_value(); });
    EXPECT_EQ(served.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST(PeriodicWorker, SlowRunsQueueUpAndRunInPostingOrder) {
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> posted{0};
    {
        PeriodicWorker worker(
            [&] {
                const int number = posted++;
                std::this_thread::sleep_for(milliseconds(50));  // five periods
                std::lock_guard<std::mutex> lock(mutex);
                order.push_back(number);
            },
            10);
        ASSERT_TRUE(WaitUntil([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return order.size() >= 3;
        }));
    }
    std::lock_guard<std::mutex> lock(mutex);
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(order[i], static_cast<int>(i));
    }
}

// A function object that logs when a copy of it is made and when one is destroyed.
struct Tagged {
    std::shared_ptr<std::vector<std::string>> log;
    std::string tag;
    Tagged(std::shared_ptr<std::vector<std::string>> l, std::string t)
        : log(std::move(l)), tag(std::move(t)) {}
    Tagged(const Tagged& other) : log(other.log), tag(other.tag) { log->push_back("copy " + tag); }
    ~Tagged() { log->push_back("drop " + tag); }
    void operator()() const {}
};

TEST(PeriodicWorker, ReplacementStartsBeforeTheOldWorkerStops) {
    auto log = std::make_shared<std::vector<std::string>>();
    std::unique_ptr<PeriodicWorker> slot;
    slot = std::make_unique<PeriodicWorker>(Tagged(log, "old"), 1000);
    log->clear();
    slot = std::make_unique<PeriodicWorker>(Tagged(log, "new"), 1000);
    const auto firstNew = std::find(log->begin(), log->end(), "copy new");
    const auto lastOld = std::find(log->rbegin(), log->rend(), "drop old");
    ASSERT_NE(firstNew, log->end());
    ASSERT_NE(lastOld, log->rend());
    EXPECT_LT(firstNew - log->begin(), log->rend() - lastOld - 1);
    slot.reset();
}

// A run that outlasts the stop's bounded wait: the worker's function object stays alive until
// the run has ended.
struct RunRecord {
    std::atomic<bool> running{false};
    std::atomic<bool> droppedWhileRunning{false};
    std::atomic<int> runs{0};
};

struct SlowRun {
    RunRecord* record;
    explicit SlowRun(RunRecord* r) : record(r) {}
    SlowRun(const SlowRun&) = default;
    ~SlowRun() {
        if (record->running.load()) {
            record->droppedWhileRunning.store(true);
        }
    }
    void operator()() const {
        RunRecord* r = record;  // the object itself is not touched after the pause
        if (r->runs++ > 0) {
            return;
        }
        r->running.store(true);
        std::this_thread::sleep_for(milliseconds(300));
        r->running.store(false);
    }
};

TEST(PeriodicWorker, DestroyedDuringASlowRunKeepsItsFunctionUntilTheRunEnds) {
    timing::ScopedScale fast(0.01);  // the stop waits 10 ms for the run
    RunRecord record;
    // Named, so that it outlives the slow run: a temporary would be destroyed only after the
    // constructor returns, by which time the first run (50 us later) may be under way.
    const SlowRun function(&record);
    auto worker = std::make_unique<PeriodicWorker>(function, 5);
    ASSERT_TRUE(WaitUntil([&] { return record.running.load(); }));
    worker.reset();
    EXPECT_FALSE(record.running.load());
    EXPECT_FALSE(record.droppedWhileRunning.load());
    EXPECT_EQ(record.runs.load(), 1);
}

TEST(PeriodicWorker, DestroyedFromItsOwnRunEndsCleanly) {
    std::unique_ptr<PeriodicWorker> slot;
    std::mutex slotMutex;
    std::atomic<int> runs{0};
    auto destroyed = std::make_shared<std::promise<void>>();
    {
        std::lock_guard<std::mutex> lock(slotMutex);
        slot = std::make_unique<PeriodicWorker>(
            [&, destroyed] {
                ++runs;
                std::unique_ptr<PeriodicWorker> self;
                {
                    std::lock_guard<std::mutex> inner(slotMutex);
                    self = std::move(slot);
                }
                self.reset();  // on the worker's own queue thread
                destroyed->set_value();
            },
            5);
    }
    ASSERT_EQ(timing::WaitFor(destroyed->get_future(), std::chrono::seconds(20)),
              std::future_status::ready);
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace zelkor::test
