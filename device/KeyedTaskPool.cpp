/*
 * Serves per-key queues with a fixed set of threads. Post puts a task in its key's lane and, if
 * the key is idle, queues the key itself; a thread in Run takes a key, runs one task without the
 * lock, then queues the key again if tasks remain. One mutex guards the lanes, queue and running
 * set. Close empties them and waits for running tasks, and Stop joins the threads.
 */
#include "device/KeyedTaskPool.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "Utilities/Logging.h"

namespace zelkor::device {

KeyedTaskPool::KeyedTaskPool(std::size_t threads) {
    const std::size_t count = std::max<std::size_t>(threads, 1);
    // Held until both vectors are filled: a new thread blocks at the start of Run meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < count; ++i) {
        try {
            threads_.emplace_back([this] { Run(); });
            threadIds_.push_back(threads_.back().get_id());
        } catch (const std::system_error&) {
            if (threads_.empty()) {
                throw;
            }
            break;  // fewer threads serve as well
        }
    }
}

KeyedTaskPool::~KeyedTaskPool() { Stop(); }

bool KeyedTaskPool::Post(const std::wstring& key, Task task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            return false;
        }
        auto& lane = lanes_[key];
        // Tested before the push, so a key is queued at most once. Of two posts to an idle key
        // only the first queues it; while its task runs, Run does the queueing.
        const bool idle = lane.empty() && running_.count(key) == 0;
        lane.push_back(std::move(task));
        if (idle) {
            ready_.push_back(key);
        }
    }
    wake_.notify_one();
    return true;
}

void KeyedTaskPool::Close() {
    std::map<std::wstring, std::deque<Task>> dropped;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        stopping_ = true;
        dropped.swap(lanes_);
        ready_.clear();
        wake_.notify_all();
        // A task calling this would wait for its own key to leave the set, which happens only
        // after it returns.
        finished_.wait(lock, [this] { return running_.empty(); });
    }
    // The dropped tasks (and what they hold) go here, outside the lock.
}

void KeyedTaskPool::Stop() {
    Close();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Joined outside the lock, which Run needs in order to end; a second Stop finds the vector
        // empty.
        threads.swap(threads_);
    }
    for (auto& thread : threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

bool KeyedTaskPool::IsPoolThread() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(threadIds_.begin(), threadIds_.end(), std::this_thread::get_id()) !=
           threadIds_.end();
}

void KeyedTaskPool::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
        if (stopping_) {
            return;
        }
        const std::wstring key = std::move(ready_.front());
        ready_.pop_front();
        auto lane = lanes_.find(key);
        if (lane == lanes_.end() || lane->second.empty()) {
            continue;
        }
        Task task = std::move(lane->second.front());
        lane->second.pop_front();
        running_.insert(key);
        lock.unlock();
        try {
            task();
        } catch (const std::exception& e) {
            utilities::logging::GlobalTraceAgent().Trace(utilities::logging::kTraceError,
                                                          utilities::logging::kCategoryBase,
                                                          nullptr, "Connection task failed: %s",
                                                          e.what());
        } catch (...) {
            utilities::logging::GlobalTraceAgent().Trace(utilities::logging::kTraceError,
                                                          utilities::logging::kCategoryBase,
                                                          nullptr, "Connection task failed");
        }
        // Destroys the task's captures outside the lock, and before its key counts as finished to
        // Close or to the key's next task.
        task = nullptr;
        lock.lock();
        running_.erase(key);
        if (stopping_) {
            finished_.notify_all();
            continue;  // the loop's wait returns at once
        }
        lane = lanes_.find(key);
        if (lane != lanes_.end()) {
            if (lane->second.empty()) {
                lanes_.erase(lane);
            } else {
                // At the back, so keys take turns: with one thread, A holding two tasks and B one,
                // the order is A, B, A.
                ready_.push_back(key);
                wake_.notify_one();
            }
        }
    }
}

}  // namespace zelkor::device
