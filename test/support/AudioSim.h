#pragma once

// Test fixtures for the audio code: the null audio backend, a clean simulated endpoint directory
// and media-node registry per test, and a log of playback events.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/Event.h"
#include "audio/AudioBackends.h"
#include "audio/PlaybackEvent.h"
#include "platform/sim/SimAudio.h"
#include "support/UsbSimFixture.h"
#include "support/Wait.h"

namespace zelkor::test {

// Plays on the null backend and resets the USB and audio simulators around each test.
class AudioSimTest : public UsbSimTest {
  protected:
    void SetUp() override {
        UsbSimTest::SetUp();
        platform::sim::ResetAudio();
        device::audio::SetBackendChoice(device::audio::BackendChoice::kNull);
    }
    void TearDown() override {
        platform::sim::ResetAudio();
        UsbSimTest::TearDown();
    }
};

// Every playback event a publisher sends, with the thread it came on.
class PlaybackLog {
  public:
    using Event = device::audio::PlaybackEvent;

    explicit PlaybackLog(utilities::event::Publisher<Event>& publisher) {
        sink_.log = this;
        token_ = utilities::event::Subscribe(publisher, sink_);
    }

    std::vector<Event> Events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<std::thread::id> Threads() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }
    std::size_t Count() const { return Events().size(); }
    // Waits (20 s at most) until `count` events arrived.
    bool WaitForCount(std::size_t count,
                      std::chrono::milliseconds bound = std::chrono::seconds(20)) const {
        return WaitUntil([&] { return Count() >= count; }, bound);
    }
    // Waits for an event whose status ends an operation ("complete", "canceled", "failure").
    bool WaitForEnd(std::chrono::milliseconds bound = std::chrono::seconds(30)) const {
        return WaitUntil([this] { return HasEnd(); }, bound);
    }
    bool HasEnd() const {
        for (const auto& event : Events()) {
            if (event.status == "complete" || event.status == "canceled" ||
                event.status == "failure") {
                return true;
            }
        }
        return false;
    }

  private:
    struct Sink : utilities::event::Subscriber<Event> {
        PlaybackLog* log = nullptr;
        void OnEvent(void*, const utilities::event::EventArgs<Event>& args) override {
            std::lock_guard<std::mutex> lock(log->mutex_);
            log->events_.push_back(args.payload);
            log->threads_.push_back(std::this_thread::get_id());
        }
    };

    mutable std::mutex mutex_;
    std::vector<Event> events_;
    std::vector<std::thread::id> threads_;
    Sink sink_;
    std::unique_ptr<utilities::event::Subscription> token_;
};

}  // namespace zelkor::test
