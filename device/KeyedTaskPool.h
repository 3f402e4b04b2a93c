#pragma once

// Runs tasks on a few threads of its own, keyed by a text: tasks of one key run one at a time in
// the order they were posted; tasks of distinct keys may run at the same time. The device manager
// keys the work of each connection by the connection's identity, so that connections do not wait
// for one another while each one's arrival and removal stay in order.
//
// Every task runs to its end; an exception it lets through is traced and dropped. Close drops the
// tasks not yet started and waits for the running ones to finish; Stop does that and joins every
// thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zelkor::device {

class KeyedTaskPool {
  public:
    using Task = std::function<void()>;

    // Starts `threads` threads (at least one); std::system_error when none can be started.
    explicit KeyedTaskPool(std::size_t threads);
    ~KeyedTaskPool();
    KeyedTaskPool(const KeyedTaskPool&) = delete;
    KeyedTaskPool& operator=(const KeyedTaskPool&) = delete;

    // Appends the task to its key's lane. False, and the task dropped, after Stop.
    bool Post(const std::wstring& key, Task task);

    // Once it returns no task runs any more: the waiting tasks are dropped, later ones refused,
    // and the running ones have finished. The threads end by themselves; Stop joins them.
    // Idempotent; must not run on one of the pool's own threads.
    void Close();

    // Close, then joins every thread. Idempotent; must not run on one of the pool's own threads.
    void Stop();

    // True when the calling thread is one of the pool's.
    bool IsPoolThread() const;

  private:
    void Run();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;  // a running task has finished
    bool stopping_ = false;
    std::map<std::wstring, std::deque<Task>> lanes_;  // waiting tasks per key
    std::set<std::wstring> running_;                  // keys with a task running
    std::deque<std::wstring> ready_;                  // keys with waiting tasks and none running
    std::vector<std::thread> threads_;
    std::vector<std::thread::id> threadIds_;
};

}  // namespace zelkor::device
