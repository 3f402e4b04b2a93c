#pragma once

// A recorder of the connection-state events that a monitor publishes.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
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

// Subscribes to a monitor and keeps every event it publishes. What it keeps is shared with its
// handler: a rescan that is calling the handler as the recorder goes (unsubscribing does not wait
// for a call under way) still writes into live memory.
class EventRecorder {
  public:
    explicit EventRecorder(network::physical::ConnectionMonitor& monitor)
        : monitor_(monitor), state_(std::make_shared<State>()) {
        id_ = monitor.Subscribe([state = state_](void*, const auto& args) {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->events.push_back({args.payload.connection->IdentityName(), args.payload.connected});
            state->changed.notify_all();
        });
    }
    ~EventRecorder() { monitor_.Unsubscribe(id_); }

    std::vector<RecordedEvent> Events() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->events;
    }

    std::size_t Count(const std::wstring& name, bool connected) const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return CountLocked(name, connected);
    }

    // Waits until `name` was published `times` times with the given state.
    bool WaitFor(const std::wstring& name, bool connected, std::size_t times = 1) {
        std::unique_lock<std::mutex> lock(state_->mutex);
        return state_->changed.wait_for(lock, kEventBound,
                                        [&] { return CountLocked(name, connected) >= times; });
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<RecordedEvent> events;
    };

    std::size_t CountLocked(const std::wstring& name, bool connected) const {
        return static_cast<std::size_t>(std::count_if(
            state_->events.begin(), state_->events.end(),
            [&](const RecordedEvent& e) { return e.name == name && e.connected == connected; }));
    }

    network::physical::ConnectionMonitor& monitor_;
    std::shared_ptr<State> state_;
    std::int32_t id_ = 0;
};

}  // namespace zelkor::test
