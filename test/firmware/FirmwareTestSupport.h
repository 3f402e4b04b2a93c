#pragma once

// What the firmware tests share: an event recorder on a load agent, a recorder of requested
// sleeps with a shortened time scale, and image builders.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Utilities/Bytes.h"
#include "Utilities/Time.h"
#include "firmware/LoadAgent.h"

namespace zelkor::test {

using device::firmware::LoadEvent;

// Every event the agent publishes to its subscribers.
class EventLog {
  public:
    explicit EventLog(device::firmware::LoadAgent& agent) {
        agent.Subscribe([this](void*, const utilities::event::EventArgs<LoadEvent>& args) {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(args.payload);
        });
    }
    std::vector<LoadEvent> Events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<std::string> Phases() const {
        std::vector<std::string> phases;
        for (const auto& e : Events()) {
            phases.push_back(e.phase);
        }
        return phases;
    }
    // Progress of the events of one phase, in order.
    std::vector<int> Progress(const std::string& phase) const {
        std::vector<int> progress;
        for (const auto& e : Events()) {
            if (e.phase == phase) {
                progress.push_back(e.progress);
            }
        }
        return progress;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<LoadEvent> events_;
};

// Shortens every wait and records the requested durations in milliseconds.
class SleepLog {
  public:
    explicit SleepLog(double scale = 0.001) : scale_(scale) {
        utilities::timing::SetSleepObserver([this](utilities::timing::Duration requested) {
            std::lock_guard<std::mutex> lock(mutex_);
            sleeps_.push_back(
                std::chrono::duration_cast<std::chrono::milliseconds>(requested).count());
        });
    }
    ~SleepLog() { utilities::timing::SetSleepObserver({}); }
    SleepLog(const SleepLog&) = delete;
    SleepLog& operator=(const SleepLog&) = delete;

    std::vector<long long> Sleeps() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sleeps_;
    }
    int Count(long long ms) const {
        int n = 0;
        for (long long s : Sleeps()) {
            n += s == ms ? 1 : 0;
        }
        return n;
    }

  private:
    utilities::timing::ScopedScale scale_;
    mutable std::mutex mutex_;
    std::vector<long long> sleeps_;
};

// `size` bytes counting up from `seed`.
inline Bytes Pattern(std::size_t size, std::uint8_t seed = 1) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    }
    return bytes;
}

// An image for the product kind: the kind-2 signature in front for kind 2.
inline SharedBytes Image(int kind, std::size_t size) {
    Bytes bytes = Pattern(size);
    if (kind == 2 && size >= 4) {
        bytes[0] = 0xC1;
        bytes[1] = 0x8A;
        bytes[2] = 0x09;
        bytes[3] = 0xBF;
    }
    return MakeSharedBytes(std::move(bytes));
}

}  // namespace zelkor::test
