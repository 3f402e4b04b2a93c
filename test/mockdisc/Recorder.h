#pragma once

// A recorder of the connection-state events that a monitor publishes.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TempDir.h"
#include "network/ConnectionMonitor.h"

namespace zelkor::test {

constexpr std::chrono::seconds kEventBound{10};

struct RecordedEvent {
    std::wstring name;
    bool connected = false;
};

// Subscribes to a monitor and keeps every event it publishes.
class EventRecorder {
  public:
    explicit EventRecorder(network::physical::ConnectionMonitor& monitor) : monitor_(monitor) {
        id_ = monitor.Subscribe([this](void*, const auto& args) {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back({args.payload.connection->IdentityName(), args.payload.connected});
            changed_.notify_all();
        });
    }
    ~EventRecorder() { monitor_.Unsubscribe(id_); }

    std::vector<RecordedEvent> Events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

    std::size_t Count(const std::wstring& name, bool connected) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return CountLocked(name, connected);
    }

    // Waits until `name` was published `times` times with the given state.
    bool WaitFor(const std::wstring& name, bool connected, std::size_t times = 1) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kEventBound,
                                 [&] { return CountLocked(name, connected) >= times; });
    }

  private:
    std::size_t CountLocked(const std::wstring& name, bool connected) const {
        return static_cast<std::size_t>(std::count_if(
            events_.begin(), events_.end(),
            [&](const RecordedEvent& e) { return e.name == name && e.connected == connected; }));
    }

    network::physical::ConnectionMonitor& monitor_;
    std::int32_t id_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RecordedEvent> events_;
};

}  // namespace zelkor::test
