#pragma once

// A process-wide exchange lock: a plain mutex that also knows which thread holds it, so that an
// unlock by a thread that does not hold it is ignored instead of corrupting the mutex, and a second
// lock by the holding thread fails at once instead of deadlocking. It meets the BasicLockable
// requirements (lock, unlock) for std::lock_guard and std::unique_lock.

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

namespace zelkor::network {

class ExchangeMutex {
  public:
    ExchangeMutex() = default;
    ExchangeMutex(const ExchangeMutex&) = delete;
    ExchangeMutex& operator=(const ExchangeMutex&) = delete;

    // Blocks until the mutex is free. Throws std::system_error (resource_deadlock_would_occur)
    // when the calling thread holds it already, or the mutex's own error; nothing is locked then.
    void lock() {
        if (HeldByCaller()) {
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                    "exchange lock already held by this thread");
        }
        mutex_.lock();
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }

    bool try_lock() {
        if (HeldByCaller() || !mutex_.try_lock()) {
            return false;
        }
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return true;
    }

    // Releases the mutex when the calling thread holds it; does nothing otherwise.
    void unlock() {
        if (!HeldByCaller()) {
            return;
        }
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        mutex_.unlock();
    }

    bool HeldByCaller() const {
        return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

  private:
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
};

}  // namespace zelkor::network
