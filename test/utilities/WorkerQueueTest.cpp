#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Utilities/Time.h"
#include "command/WorkerQueue.h"
#include "support/Threads.h"
#include "support/Wait.h"

namespace {

using zelkor::device::command::WorkerQueue;
using zelkor::test::WaitUntil;
using zelkor::utilities::timing::ScopedScale;
using namespace std::chrono_literals;

// The test's patience with a queue that works through its tasks: generous for a busy machine of two
// cores. Hundreds of tasks that each yield, beside a dozen runnable threads, took more than 10 s
// there (each yield gives the core to every other runnable thread first).
constexpr auto kGenerous = 60s;

// The constructor returns as soon as the worker runs, without a fixed pause: at the real time
// scale, the quickest of forty constructions takes far less than one 50 ms pause, however busy
// the machine. A Stop right after construction ends the worker, and a task posted before it may
// run or not but never hangs the queue.
TEST(WorkerQueue, StartsWithoutAFixedPauseAndStopsRightAway) {
    constexpr int kQueues = 40;
    auto quickest = std::chrono::steady_clock::duration::max();
    for (int i = 0; i < kQueues; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        WorkerQueue queue;
        quickest = std::min(quickest, std::chrono::steady_clock::now() - begin);
        if (i % 2 == 0) {
            queue.Post([] {});
        }
        queue.Stop();
    }
    EXPECT_LT(quickest, 25ms);
}

// A queue that never gets work costs no thread; its first task starts the one thread, and the
// queue's end takes it away again.
TEST(WorkerQueue, TheThreadStartsWithTheFirstTask) {
    constexpr std::size_t kQueues = 20;
    const std::size_t before = zelkor::test::ThreadCount();
    {
        std::vector<std::unique_ptr<WorkerQueue>> queues;
        for (std::size_t i = 0; i < kQueues; ++i) {
            queues.push_back(std::make_unique<WorkerQueue>());
        }
        EXPECT_EQ(zelkor::test::ThreadCount(), before);
        EXPECT_FALSE(queues.front()->HasThread());
        std::atomic<int> ran{0};
        for (auto& queue : queues) {
            queue->Post([&ran] { ++ran; });
            queue->Post([&ran] { ++ran; });
        }
        const auto deadline = std::chrono::steady_clock::now() + kGenerous;
        while (ran.load() < static_cast<int>(2 * kQueues) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        EXPECT_EQ(ran.load(), static_cast<int>(2 * kQueues));
        EXPECT_TRUE(queues.front()->HasThread());
        EXPECT_EQ(zelkor::test::ThreadCount(), before + kQueues);
    }
    EXPECT_TRUE(zelkor::test::WaitForThreadCount(before, 10000ms));
    // A stopped queue that gets a task keeps it unrun and starts nothing.
    WorkerQueue stopped;
    stopped.Stop();
    stopped.Post([] {});
    EXPECT_FALSE(stopped.HasThread());
    EXPECT_EQ(stopped.PendingCount(), 1u);
}

// A queue asked to let its thread go does so once it is at rest: after the task under way and
// those queued (which all run), and not while a periodic task is scheduled. The next task starts
// a thread again; Stop and the destructor of a queue without one return at once.
TEST(WorkerQueue, LetsItsThreadGoOnceAtRest) {
    const std::size_t before = zelkor::test::ThreadCount();
    WorkerQueue queue;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> ran{0};
    queue.Post([&] {
        released.wait();
        ++ran;
    });
    queue.Post([&] { ++ran; });
    queue.ReleaseThreadWhenIdle();
    EXPECT_TRUE(queue.HasThread());
    release.set_value();
    ASSERT_TRUE(WaitUntil([&] { return !queue.HasThread(); }));
    EXPECT_EQ(ran.load(), 2);
    EXPECT_TRUE(zelkor::test::WaitForThreadCount(before, 10000ms));

    // Again with a task, which starts a thread; a schedule keeps it until it goes.
    queue.Post([&] { ++ran; });
    ASSERT_TRUE(WaitUntil([&] { return ran.load() == 3; }));
    EXPECT_TRUE(queue.HasThread());
    auto schedule = queue.RunEvery([] {}, 1000ms);
    queue.ReleaseThreadWhenIdle();
    EXPECT_FALSE(WaitUntil([&] { return !queue.HasThread(); }, 200ms));
    schedule.reset();
    ASSERT_TRUE(WaitUntil([&] { return !queue.HasThread(); }));
    EXPECT_TRUE(zelkor::test::WaitForThreadCount(before, 10000ms));

    // Without a thread, a stop returns at once and a task posted then never runs.
    const auto stopping = std::chrono::steady_clock::now();
    queue.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 100ms);
    queue.Post([&] { ++ran; });
    EXPECT_FALSE(queue.HasThread());
    EXPECT_EQ(ran.load(), 3);
}

TEST(WorkerQueue, TasksRunOneAtATimeInPostOrder) {
    ScopedScale fast(0.01);
    std::vector<int> order;
    std::atomic<int> active{0};
    std::atomic<bool> overlapped{false};
    std::promise<void> allDone;
    {
        WorkerQueue queue;
        for (int i = 0; i < 100; ++i) {
            queue.Post([&, i] {
                if (active.fetch_add(1) != 0) {
                    overlapped = true;
                }
                order.push_back(i);
                active.fetch_sub(1);
                if (i == 99) {
                    allDone.set_value();
                }
            });
        }
        ASSERT_EQ(allDone.get_future().wait_for(kGenerous), std::future_status::ready);
    }
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(order[i], i);
    }
    EXPECT_FALSE(overlapped);
}

TEST(WorkerQueue, PostsFromSeveralThreadsNeverOverlap) {
    ScopedScale fast(0.01);
    std::atomic<int> active{0};
    std::atomic<int> ran{0};
    std::atomic<bool> overlapped{false};
    {
        WorkerQueue queue;
        std::vector<std::thread> posters;
        for (int t = 0; t < 3; ++t) {
            posters.emplace_back([&] {
                for (int i = 0; i < 200; ++i) {
                    queue.Post([&] {
                        if (active.fetch_add(1) != 0) {
                            overlapped = true;
                        }
                        std::this_thread::yield();
                        active.fetch_sub(1);
                        ran.fetch_add(1);
                    });
                }
            });
        }
        for (auto& poster : posters) {
            poster.join();
        }
        std::promise<void> drained;
        queue.Post([&] { drained.set_value(); });
        ASSERT_EQ(drained.get_future().wait_for(kGenerous), std::future_status::ready);
    }
    EXPECT_EQ(ran.load(), 600);
    EXPECT_FALSE(overlapped);
}

TEST(WorkerQueue, ATaskMayPostToItsOwnQueue) {
    ScopedScale fast(0.01);
    WorkerQueue queue;
    std::vector<int> order;
    std::promise<void> done;
    queue.Post([&] {
        queue.Post([&] {
            order.push_back(2);
            done.set_value();
        });
        order.push_back(1);
    });
    ASSERT_EQ(done.get_future().wait_for(kGenerous), std::future_status::ready);
    EXPECT_THAT(order, testing::ElementsAre(1, 2));
}

// Stop waits a bounded time for a running task, the destructor waits for it to end, and neither
// queued tasks nor tasks posted after Stop ever run; their captures are destroyed with the queue,
// which breaks the promises they would have fulfilled.
TEST(WorkerQueue, StopIsBoundedAndQueuedTasksNeverRun) {
    ScopedScale fast(0.01);  // Stop's 1000 ms wait becomes 10 ms
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> finished{false};
    std::atomic<int> strayRuns{0};
    std::future<void> queuedWaiter;
    std::future<void> lateWaiter;
    auto queue = std::make_unique<WorkerQueue>();
    queue->Post([&] {
        started.set_value();
        released.wait();
        finished = true;
    });
    auto queuedPromise = std::make_shared<std::promise<void>>();
    queuedWaiter = queuedPromise->get_future();
    queue->Post([&strayRuns, queuedPromise] {
        ++strayRuns;
        queuedPromise->set_value();
    });
    ASSERT_EQ(started.get_future().wait_for(kGenerous), std::future_status::ready);
    EXPECT_TRUE(queue->IsRunningTask());
    EXPECT_EQ(queue->PendingCount(), 1u);

    queue->Stop();  // returns although the task still runs
    EXPECT_FALSE(finished);
    auto latePromise = std::make_shared<std::promise<void>>();
    lateWaiter = latePromise->get_future();
    queue->Post([&strayRuns, latePromise] {
        ++strayRuns;
        latePromise->set_value();
    });
    queuedPromise.reset();
    latePromise.reset();

    std::thread releaser([&] { release.set_value(); });
    queue.reset();  // joins: the running task completes first
    releaser.join();
    EXPECT_TRUE(finished);
    EXPECT_EQ(strayRuns.load(), 0);
    EXPECT_THROW(queuedWaiter.get(), std::future_error);
    EXPECT_THROW(lateWaiter.get(), std::future_error);
}

TEST(WorkerQueue, ThrowingAndEmptyTasksDoNotEndTheWorker) {
    ScopedScale fast(0.01);
    WorkerQueue queue;
    std::promise<void> done;
    testing::internal::CaptureStdout();
    queue.Post([] { throw std::runtime_error("task failed"); });
    queue.Post([] { throw 7; });
    queue.Post(WorkerQueue::Task{});
    queue.Post([&] { done.set_value(); });
    const auto status = done.get_future().wait_for(kGenerous);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(status, std::future_status::ready);
    EXPECT_THAT(out, testing::HasSubstr("task failed\n"));
}

TEST(WorkerQueue, IdleReadings) {
    ScopedScale fast(0.01);
    WorkerQueue queue;
    std::promise<void> done;
    queue.Post([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(kGenerous), std::future_status::ready);
    // The busy flag is cleared right after the task; wait for it with a generous bound.
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while (queue.IsRunningTask() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(queue.IsRunningTask());
    EXPECT_EQ(queue.PendingCount(), 0u);
}

// A reader that sees no task queued and none running may take the queue for idle: every task
// posted before must have finished. The busy flag therefore has to be raised before a task
// leaves the queue, never after.
TEST(WorkerQueue, IdleReadingNeverPrecedesTheLastTask) {
    ScopedScale fast(0.01);
    constexpr int kTasks = 20000;
    WorkerQueue queue;
    std::atomic<int> finished{0};
    int falseIdle = 0;
    const auto deadline = std::chrono::steady_clock::now() + 4 * kGenerous;  // within ctest's 300 s
    // Each task is posted to an idle queue, so every one of them passes the moment at which it
    // leaves the queue while the reader watches.
    for (int posted = 1; posted <= kTasks; ++posted) {
        queue.Post([&] { finished.fetch_add(1); });
        while (std::chrono::steady_clock::now() < deadline) {
            if (queue.PendingCount() == 0 && !queue.IsRunningTask()) {
                if (finished.load() == posted) {
                    break;
                }
                ++falseIdle;
            }
        }
    }
    EXPECT_EQ(finished.load(), kTasks);
    EXPECT_EQ(falseIdle, 0);
}

TEST(WorkerQueue, ATaskMayStopItsOwnQueue) {
    ScopedScale fast(0.01);
    WorkerQueue queue;
    std::promise<void> stopped;
    std::atomic<bool> laterRan{false};
    queue.Post([&] {
        queue.Stop();
        stopped.set_value();
    });
    queue.Post([&] { laterRan = true; });
    ASSERT_EQ(stopped.get_future().wait_for(kGenerous), std::future_status::ready);
    queue.Stop();
    EXPECT_FALSE(laterRan);
}

// An object that owns a queue may lose its last owner on that queue's own thread: in the task
// body, or when the finished task's captures are destroyed. The worker then ends by itself and
// goes to the process's reaper, which joins it.
TEST(WorkerQueue, ItsOwnTaskMayReleaseItsLastOwner) {
    struct Owner {
        WorkerQueue queue;
    };
    const struct {
        const char* what;
        bool inBody;
    } cases[] = {{"released in the task body", true}, {"released with the task", false}};
    for (const auto& c : cases) {
        const std::size_t threadsBefore = zelkor::test::ThreadCount();
        auto owner = std::make_shared<Owner>();
        WorkerQueue& queue = owner->queue;
        std::weak_ptr<Owner> watch = owner;
        std::promise<void> bodyDone;
        auto bodyFuture = bodyDone.get_future();
        const bool inBody = c.inBody;
        queue.Post([keep = std::move(owner), inBody, &bodyDone]() mutable {
            if (inBody) {
                keep.reset();
            }
            bodyDone.set_value();
        });
        ASSERT_EQ(bodyFuture.wait_for(kGenerous), std::future_status::ready) << c.what;
        EXPECT_TRUE(zelkor::test::WaitForThreadCount(threadsBefore, 10000ms)) << c.what;
        EXPECT_TRUE(watch.expired()) << c.what;
    }
}

// Queued tasks that never ran are destroyed outside the queue's lock: one whose destructor
// posts to the same queue (as a dropped request that answers a caller who asks again) neither
// deadlocks nor outlives the queue.
TEST(WorkerQueue, DroppedTasksMayPostAgainWhileDestroyed) {
    struct PostsWhenDropped {
        PostsWhenDropped(WorkerQueue* queue, std::shared_ptr<std::atomic<int>> reposts)
            : queue(queue), reposts(std::move(reposts)) {}
        ~PostsWhenDropped() {
            reposts->fetch_add(1);
            queue->Post([] {});
        }
        WorkerQueue* queue;
        std::shared_ptr<std::atomic<int>> reposts;
    };
    auto reposts = std::make_shared<std::atomic<int>>(0);
    std::promise<void> destroyed;
    auto destroyedFuture = destroyed.get_future();
    // Destroyed on a thread of its own, so that a deadlock shows as a failure, not a hang.
    std::thread([reposts, done = std::move(destroyed)]() mutable {
        {
            auto queue = std::make_unique<WorkerQueue>();
            queue->Stop();
            auto dropped = std::make_shared<PostsWhenDropped>(queue.get(), reposts);
            queue->Post([dropped] {});  // stays queued: the queue has stopped
            dropped.reset();
        }
        done.set_value();
    }).detach();
    ASSERT_EQ(destroyedFuture.wait_for(kGenerous), std::future_status::ready);
    EXPECT_EQ(reposts->load(), 1);
}

// ---- Periodic tasks ------------------------------------------------------------------------------

namespace periodic {

using Clock = std::chrono::steady_clock;

// What the runs of one periodic task saw.
struct Runs {
    std::mutex mutex;
    std::vector<Clock::time_point> starts;
    bool onWorker = true;
    bool overlapped = false;
    std::size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return starts.size();
    }
};

using zelkor::test::WaitUntil;

// A periodic task runs on the queue's one thread, first one period after it was scheduled, and
// never alongside a posted task: the runs that came due while a task held the worker follow it
// back to back. It starts the queue's thread and adds none of its own.
TEST(WorkerQueuePeriodic, RunsOnTheQueueThreadBetweenItsTasks) {
    ScopedScale fast(0.01);  // the period of 1000 ms becomes 10 ms
    const std::size_t threadsBefore = zelkor::test::ThreadCount();
    WorkerQueue queue;
    Runs runs;
    std::atomic<bool> taskRunning{false};
    const auto scheduled = Clock::now();
    auto schedule = queue.RunEvery(
        [&] {
            std::lock_guard<std::mutex> lock(runs.mutex);
            runs.starts.push_back(Clock::now());
            runs.onWorker = runs.onWorker && queue.IsWorkerThread();
            runs.overlapped = runs.overlapped || taskRunning.load();
        },
        1000ms);
    EXPECT_TRUE(queue.HasThread());
    EXPECT_FALSE(queue.IsWorkerThread());
    ASSERT_TRUE(WaitUntil([&] { return runs.Count() >= 3; }));
    EXPECT_EQ(zelkor::test::ThreadCount(), threadsBefore + 1);

    // A task that holds the worker for ten periods.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    queue.Post([&] {
        taskRunning = true;
        started.set_value();
        released.wait();
        taskRunning = false;
    });
    ASSERT_EQ(started.get_future().wait_for(kGenerous), std::future_status::ready);
    const std::size_t beforeRelease = runs.Count();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(runs.Count(), beforeRelease);  // nothing ran beside the task
    release.set_value();
    ASSERT_TRUE(WaitUntil([&] { return runs.Count() >= beforeRelease + 9; }));
    schedule.reset();

    std::lock_guard<std::mutex> lock(runs.mutex);
    EXPECT_GE(runs.starts.front() - scheduled, 10ms);
    EXPECT_TRUE(runs.onWorker);
    EXPECT_FALSE(runs.overlapped);
}

// Destroying a schedule waits for its run in progress; destroyed from inside that run, or from
// another task of its queue, it returns at once. Either way no run starts afterwards, and the
// task (with what it captured) is gone once no run uses it.
TEST(WorkerQueuePeriodic, EndsWhenItsScheduleGoes) {
    ScopedScale fast(0.01);
    enum class From { kOtherThread, kItsOwnRun, kAnotherTask };
    for (const From from : {From::kOtherThread, From::kItsOwnRun, From::kAnotherTask}) {
        SCOPED_TRACE(static_cast<int>(from));
        WorkerQueue queue;
        std::mutex slotMutex;
        std::unique_ptr<WorkerQueue::Schedule> slot;
        auto alive = std::make_shared<int>(0);
        std::weak_ptr<int> watch = alive;
        std::atomic<int> runs{0};
        std::atomic<bool> inRun{false};
        std::promise<void> firstRun;
        std::promise<void> release;
        const std::shared_future<void> go = release.get_future().share();
        {
            std::lock_guard<std::mutex> lock(slotMutex);
            slot = queue.RunEvery(
                [&, alive] {
                    inRun = true;
                    if (runs++ == 0) {
                        firstRun.set_value();
                        if (from == From::kItsOwnRun) {
                            std::unique_ptr<WorkerQueue::Schedule> self;
                            {
                                std::lock_guard<std::mutex> inner(slotMutex);
                                self = std::move(slot);
                            }
                            self.reset();
                        } else {
                            // Held until the test is about to end the schedule (or has posted
                            // the task that ends it), then a little longer: a run in progress
                            // that the end must wait for.
                            go.wait();
                            std::this_thread::sleep_for(20ms);
                        }
                    }
                    inRun = false;
                },
                100ms);
        }
        alive.reset();
        ASSERT_EQ(firstRun.get_future().wait_for(kGenerous), std::future_status::ready);
        if (from == From::kOtherThread) {
            std::lock_guard<std::mutex> lock(slotMutex);
            release.set_value();
            slot.reset();
            EXPECT_FALSE(inRun.load());  // the run ended before the destructor returned
        } else if (from == From::kAnotherTask) {
            std::promise<void> ended;
            queue.Post([&] {
                std::unique_ptr<WorkerQueue::Schedule> taken;
                {
                    std::lock_guard<std::mutex> lock(slotMutex);
                    taken = std::move(slot);
                }
                taken.reset();
                ended.set_value();
            });
            release.set_value();  // the task is queued before any run that comes due meanwhile
            ASSERT_EQ(ended.get_future().wait_for(kGenerous), std::future_status::ready);
        }
        const int afterEnd = runs.load();
        std::this_thread::sleep_for(50ms);  // five periods
        EXPECT_EQ(runs.load(), afterEnd);
        if (from == From::kItsOwnRun) {
            // Runs already queued behind the one that ended the schedule never start. (Ended by
            // another task or thread, runs that came due before the end may run first.)
            EXPECT_EQ(runs.load(), 1);
        }
        EXPECT_TRUE(periodic::WaitUntil([&] { return watch.expired(); }));
    }
}

// A periodic task that throws is traced and runs again; after Stop it never runs, and a queue
// that has stopped starts no thread for a schedule.
TEST(WorkerQueuePeriodic, ThrowingRunsGoOnAndStopEndsThem) {
    ScopedScale fast(0.01);
    WorkerQueue queue;
    std::atomic<int> runs{0};
    testing::internal::CaptureStdout();
    auto schedule = queue.RunEvery(
        [&] {
            ++runs;
            throw std::runtime_error("periodic failure");
        },
        100ms);
    const bool ranAgain = WaitUntil([&] { return runs.load() >= 3; });
    queue.Stop();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ranAgain);
    EXPECT_THAT(out, testing::HasSubstr("periodic failure\n"));
    const int atStop = runs.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runs.load(), atStop);
    schedule.reset();

    WorkerQueue stopped;
    stopped.Stop();
    auto never = stopped.RunEvery([&] { ++runs; }, 100ms);
    EXPECT_FALSE(stopped.HasThread());
}

}  // namespace periodic

}  // namespace
