#pragma once

// A process-wide table of objects shared by key: whoever asks for a key while an object of that
// key is alive gets that same object; once its last holder has let it go, the next request makes
// a new one. The table holds its objects weakly.
//
// The entries of objects that are gone are swept out when the table has grown to twice the size
// it had after the last sweep (and at least to kFirstSweep entries), so that the sweeping costs
// a constant amount per entry added, however many keys are alive, and the table never holds
// more than twice the live keys (or kFirstSweep entries).

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace zelkor::utilities {

template <class Key, class T, class Compare = std::less<Key>>
class WeakRegistry {
  public:
    static constexpr std::size_t kFirstSweep = 64;

    // The live object of `key`, or a new one made by `make()` (which must answer a shared
    // pointer to T) when there is none. `make` runs under the table's lock.
    template <class Make>
    std::shared_ptr<T> Acquire(const Key& key, Make&& make) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto [it, inserted] = entries_.try_emplace(key);
        std::shared_ptr<T> object = it->second.lock();
        if (object) {
            return object;
        }
        object = std::forward<Make>(make)();
        it->second = object;
        if (inserted && entries_.size() >= sweepAt_) {
            Sweep();
        }
        return object;
    }

    // Entries held, those of objects that are gone included.
    std::size_t Size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.size();
    }

  private:
    void Sweep() {
        for (auto it = entries_.begin(); it != entries_.end();) {
            it = it->second.expired() ? entries_.erase(it) : std::next(it);
        }
        sweepAt_ = std::max(kFirstSweep, 2 * entries_.size());
    }

    mutable std::mutex mutex_;
    std::map<Key, std::weak_ptr<T>, Compare> entries_;
    std::size_t sweepAt_ = kFirstSweep;
};

}  // namespace zelkor::utilities
