/*
 * Tests how a connection monitor compares rescans, how it schedules refreshes, and how its thread
 * starts and stops. A scripted monitor answers enumerations from prepared lists, and its
 * subscriber logs the events together with the known list at that moment, which the tests then
 * compare. A direct rescan has delivered its events when it returns, while refreshes work in the
 * background, so those tests first wait on counters kept under a mutex. To show that no extra
 * rescan ran, a test queues one more refresh and counts the enumerations once that one has
 * finished.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Utilities/Monitor.h"
#include "Utilities/Time.h"
#include "network/ConnectionMonitor.h"
#include "support/UsbSimFixture.h"
#include "support/Wait.h"

namespace {
namespace connection_monitor_test {

using namespace std::chrono_literals;
using zelkor::network::physical::Connection;
using zelkor::network::physical::ConnectionList;
using zelkor::network::physical::ConnectionMonitor;
using zelkor::network::physical::ConnectionPtr;
using zelkor::network::physical::ConnectionState;
using zelkor::network::physical::kSettleDelay;
using zelkor::utilities::event::EventArgs;
namespace timing = zelkor::utilities::timing;

constexpr auto kGenerous = 10s;

// A connection with a fixed identity and channel count.
class FakeConnection : public Connection {
  public:
    FakeConnection(const std::wstring& name, std::uint64_t channels)
        : Connection(name, zelkor::network::physical::kConnectionFile), channels_(channels) {}
    std::uint64_t ChannelCount() const override { return channels_; }
    zelkor::network::transport::ChannelList GetChannels() override { return {}; }

  private:
    std::uint64_t channels_;
};

// Each call makes a new object, so two calls with the same name give connections that match by
// name but differ as pointers. The tests use that to tell whether the known or the fresh object
// was kept.
ConnectionPtr Fake(const std::wstring& name, std::uint64_t channels = 1) {
    return std::make_shared<FakeConnection>(name, channels);
}

std::string Narrow(const std::wstring& text) {
    return std::string(text.begin(), text.end());
}

// Every event, as "+name" or "-name", plus the known list as the handler saw it.
class EventLog {
  public:
    // Appends to the three lists under one lock, so index i in each of them belongs to the same
    // event.
    void Record(const ConnectionState& state, const ConnectionList& knownDuringEvent) {
        std::lock_guard<std::mutex> lock(mutex_);
        EXPECT_NE(state.connected, state.disconnected);
        events_.push_back((state.connected ? "+" : "-") + Narrow(state.connection->IdentityName()));
        connections_.push_back(state.connection);
        knownDuringEvents_.push_back(knownDuringEvent);
        changed_.notify_all();
    }
    // Counts events recorded before the call too, and returns true at `count` or more, so an exact
    // number needs a separate check. False means the time ran out.
    bool WaitForCount(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kGenerous, [&] { return events_.size() >= count; });
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<ConnectionPtr> Connections() {
        std::lock_guard<std::mutex> lock(mutex_);
        return connections_;
    }
    std::vector<ConnectionList> KnownDuringEvents() {
        std::lock_guard<std::mutex> lock(mutex_);
        return knownDuringEvents_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
    std::vector<ConnectionPtr> connections_;
    std::vector<ConnectionList> knownDuringEvents_;
};

// A monitor whose enumeration answers scripted lists (the last one repeats) and can be held at a
// gate or made to throw.
class ScriptedMonitor : public ConnectionMonitor {
  public:
    // The handler reads the known list while the event is still being delivered. That snapshot
    // shows whether the list was updated before or after the event.
    ScriptedMonitor() {
        Subscribe([this](void*, const EventArgs<ConnectionState>& args) {
            log.Record(args.payload, KnownConnections());
        });
    }
    // Rescans call this class's GetConnections and write to its log and counters. They must have
    // ended before those members are destroyed, which happens before the base destructor runs.
    ~ScriptedMonitor() override {
        Stop();
        StopRescans();
    }

    using ConnectionMonitor::RescanNow;
    void StopRescansNow() { StopRescans(); }

    void Script(std::vector<ConnectionList> lists) {
        std::lock_guard<std::mutex> lock(mutex_);
        script_ = std::move(lists);
    }
    void HoldAtGate() {
        std::lock_guard<std::mutex> lock(mutex_);
        gateOpen_ = false;
    }
    void OpenGate() {
        std::lock_guard<std::mutex> lock(mutex_);
        gateOpen_ = true;
        changed_.notify_all();
    }
    // Applies to one enumeration: the flag is cleared as it throws, and no script entry is used
    // up.
    void ThrowNext() {
        std::lock_guard<std::mutex> lock(mutex_);
        throwNext_ = true;
    }
    bool WaitForCalls(int calls, std::chrono::milliseconds bound = kGenerous) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return calls_ >= calls; });
    }
    // Counts enumerations that have ended, by return or by exception. The rescan compares and
    // publishes only after that, so its events may still be on the way when this returns.
    bool WaitForFinished(int finished) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kGenerous, [&] { return finished_ >= finished; });
    }
    int Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    timing::Clock::time_point FirstCallTime() {
        std::lock_guard<std::mutex> lock(mutex_);
        return firstCall_;
    }

    // Runs in a fixed order: count the call, wait at the gate, then throw or answer. With a script
    // of two lists the first call gets the first, and the second and later calls get the second,
    // because the last entry is not erased.
    ConnectionList GetConnections() override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (calls_++ == 0) {
            firstCall_ = timing::Clock::now();
        }
        // Wakes WaitForCalls before blocking, since a test waits for the call count before it
        // opens the gate. The wait below releases the mutex, so OpenGate can take it.
        changed_.notify_all();
        changed_.wait(lock, [&] { return gateOpen_; });
        // Its destructor counts the end on every way out, the throw included. It is declared after
        // the lock and so destroyed before it, which means the counter changes with the mutex
        // still held.
        struct Finish {
            ScriptedMonitor& self;
            ~Finish() {
                ++self.finished_;
                if (self.endedFlag != nullptr) {
                    self.endedFlag->store(true);
                }
                self.changed_.notify_all();
            }
        } finish{*this};
        if (throwNext_) {
            throwNext_ = false;
            throw std::runtime_error("enumeration exploded");
        }
        if (script_.empty()) {
            return {};
        }
        ConnectionList next = script_.front();
        if (script_.size() > 1) {
            script_.erase(script_.begin());
        }
        return next;
    }

    void Run() override {}

    EventLog log;
    std::atomic<bool>* endedFlag = nullptr;  // set when an enumeration ends

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ConnectionList> script_;
    bool gateOpen_ = true;
    bool throwNext_ = false;
    int calls_ = 0;
    int finished_ = 0;
    timing::Clock::time_point firstCall_;
};

std::vector<std::string> Names(const ConnectionList& list) {
    std::vector<std::string> names;
    for (const ConnectionPtr& c : list) {
        names.push_back(Narrow(c->IdentityName()));
    }
    return names;
}

// Counts the settle delays requested while alive.
class SettleCounter {
  public:
    SettleCounter() {
        // Compares with the unscaled delay. The count is right under a ScopedScale because the
        // observer is given the requested time, not the shortened one.
        timing::SetSleepObserver([this](timing::Duration requested) {
            if (requested == kSettleDelay) {
                ++count_;
            }
        });
    }
    ~SettleCounter() { timing::SetSleepObserver({}); }
    int Count() const { return count_.load(); }

  private:
    std::atomic<int> count_{0};
};

// ---- Comparison --------------------------------------------------------------------------------

TEST(ConnectionMonitorCompare, ChangedChannelCountIsAnnouncedAgainWithoutRemoval) {
    ScriptedMonitor monitor;
    const ConnectionPtr a = Fake(L"A", 2);
    const ConnectionPtr b = Fake(L"B");
    monitor.SetKnownConnections({a, b});
    const ConnectionPtr b2 = Fake(L"B");
    const ConnectionPtr c = Fake(L"C");
    const ConnectionPtr a3 = Fake(L"A", 3);
    // B is unchanged and stays silent, C is new, and A is known with 2 channels but now has 3. The
    // events follow the fresh order, so C comes before A, and no "-A" is sent.
    monitor.Script({{b2, c, a3}});

    monitor.RescanNow();

    EXPECT_EQ(monitor.log.Events(), (std::vector<std::string>{"+C", "+A"}));
    EXPECT_EQ(monitor.log.Connections()[1], a3);  // the new object is announced
    const ConnectionList known = monitor.KnownConnections();
    ASSERT_EQ(known.size(), 3u);
    EXPECT_EQ(known[0], b);  // the known object of B stays, the fresh one is dropped
    EXPECT_EQ(known[1], c);
    EXPECT_EQ(known[2], a3);
}

TEST(ConnectionMonitorCompare, CasesOfTheComparison) {
    struct Entry {
        const wchar_t* name;
        std::uint64_t channels;
    };
    struct Case {
        const char* what;
        std::vector<Entry> known;
        std::vector<Entry> fresh;
        std::vector<std::string> events;
        std::vector<std::string> knownAfter;
    };
    // Events are listed in the order expected. In the first case A and C go in known order, B
    // survives, and D is appended behind it, giving B, D. In the case with two objects named N the
    // second is ignored although its channel count differs.
    const Case cases[] = {
        {"removal in known order before additions",
         {{L"A", 1}, {L"B", 1}, {L"C", 1}},
         {{L"D", 1}, {L"B", 1}},
         {"-A", "-C", "+D"},
         {"B", "D"}},
        {"names differing in case are different endpoints",
         {{L"dev", 1}},
         {{L"DEV", 1}},
         {"-dev", "+DEV"},
         {"DEV"}},
        {"two fresh objects of one new name: only the first",
         {},
         {{L"N", 1}, {L"N", 2}},
         {"+N"},
         {"N"}},
        {"nothing found: every known connection is gone",
         {{L"A", 1}, {L"B", 1}},
         {},
         {"-A", "-B"},
         {}},
        {"seeded connections that are still there are not announced",
         {{L"A", 1}, {L"B", 4}},
         {{L"B", 4}, {L"A", 1}},
         {},
         {"A", "B"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        ScriptedMonitor monitor;
        ConnectionList known;
        for (const Entry& e : test.known) {
            known.push_back(Fake(e.name, e.channels));
        }
        ConnectionList fresh;
        for (const Entry& e : test.fresh) {
            fresh.push_back(Fake(e.name, e.channels));
        }
        monitor.SetKnownConnections(known);
        monitor.Script({fresh});
        monitor.RescanNow();
        EXPECT_EQ(monitor.log.Events(), test.events);
        EXPECT_EQ(Names(monitor.KnownConnections()), test.knownAfter);
    }
}

TEST(ConnectionMonitorCompare, EachEventComesAfterTheKnownListWasUpdatedForIt) {
    ScriptedMonitor monitor;
    monitor.SetKnownConnections({Fake(L"gone")});
    monitor.Script({{Fake(L"new")}});
    monitor.RescanNow();
    ASSERT_EQ(monitor.log.Events(), (std::vector<std::string>{"-gone", "+new"}));
    const auto seen = monitor.log.KnownDuringEvents();
    // One list update for both changes would already show "new" here. The removal is applied and
    // announced first, then the addition.
    EXPECT_TRUE(Names(seen[0]).empty());
    EXPECT_EQ(Names(seen[1]), (std::vector<std::string>{"new"}));
}

TEST(ConnectionMonitorCompare, ThrowingEnumerationIsTracedAndPublishesNothing) {
    zelkor::test::TraceCapture traces;
    ScriptedMonitor monitor;
    monitor.SetKnownConnections({Fake(L"A")});
    monitor.ThrowNext();
    monitor.Refresh();
    // Without this wait the second Refresh could fall into the settle delay of the first, and the
    // one rescan left would be the one that throws.
    ASSERT_TRUE(monitor.WaitForFinished(1));
    // The trace comes right after GetConnections returned; the next rescan orders after it.
    monitor.Script({{Fake(L"A"), Fake(L"B")}});
    monitor.Refresh();
    ASSERT_TRUE(monitor.log.WaitForCount(1));
    EXPECT_TRUE(traces.Contains("enumeration exploded"));
    // No "-A": a failed enumeration is not taken for an empty list.
    EXPECT_EQ(monitor.log.Events(), (std::vector<std::string>{"+B"}));
    EXPECT_EQ(Names(monitor.KnownConnections()), (std::vector<std::string>{"A", "B"}));
}

// ---- Refresh scheduling ------------------------------------------------------------------------

TEST(ConnectionMonitorRefresh, BurstLeadsToOneRescanAfterOneSettleDelay) {
    timing::ScopedScale scale(0.2);
    ScriptedMonitor monitor;
    SettleCounter settles;
    monitor.Script({{Fake(L"X")}});

    const auto first = timing::Clock::now();
    monitor.Refresh();
    monitor.Refresh();
    timing::SleepFor(40ms);
    monitor.Refresh();

    ASSERT_TRUE(monitor.log.WaitForCount(1));
    EXPECT_GE(monitor.FirstCallTime() - first, timing::Scaled(kSettleDelay));
    EXPECT_EQ(settles.Count(), 1);

    // A later refresh is queued behind whatever the burst left: when its rescan has run, any
    // extra rescan of the burst would have run before it.
    monitor.Refresh();
    ASSERT_TRUE(monitor.WaitForFinished(2));
    EXPECT_EQ(monitor.Calls(), 2);
    EXPECT_EQ(monitor.log.Events(), (std::vector<std::string>{"+X"}));
}

// A monitor that stops during a settle delay does not wait the delay out, and rescans nothing.
TEST(ConnectionMonitorRefresh, StoppingEndsASettleDelayAtOnce) {
    SettleCounter settles;  // outlives the monitor, whose thread reports to it
    auto monitor = std::make_unique<ScriptedMonitor>();
    monitor->Script({{Fake(L"X")}});
    monitor->Refresh();
    // Stopping earlier would miss the case: the delay has to be running when Stop is called.
    ASSERT_TRUE(zelkor::test::WaitUntil([&settles] { return settles.Count() > 0; }))
        << "the refresh never began its settle delay";
    const auto stopping = timing::Clock::now();
    monitor->Stop();
    monitor->StopRescansNow();
    const int calls = monitor->Calls();
    monitor.reset();
    const auto took = timing::Clock::now() - stopping;
    // No scale is set in this test, so the limit is half the real delay: too short for waiting it
    // out, with room for ending the thread.
    EXPECT_LT(took, kSettleDelay / 2);
    EXPECT_EQ(calls, 0);
}

TEST(ConnectionMonitorRefresh, RefreshDuringRescanRunsOneMoreRescanWithoutSettleDelay) {
    timing::ScopedScale scale(0.2);
    ScriptedMonitor monitor;
    SettleCounter settles;
    monitor.HoldAtGate();
    monitor.Refresh();
    // The refreshes below must meet a running enumeration. Before it begins they would join the
    // first settle delay and add no rescan.
    ASSERT_TRUE(monitor.WaitForCalls(1));
    monitor.Refresh();  // the queue is busy: only a rescan is added
    monitor.Refresh();  // ... and this one makes the previous skip
    monitor.OpenGate();
    ASSERT_TRUE(monitor.WaitForFinished(2));
    EXPECT_EQ(settles.Count(), 1);  // only the first rescan waited
    // A marker refresh queues behind anything left: when its enumeration has run, any extra
    // rescan would have run before it.
    monitor.Refresh();
    ASSERT_TRUE(monitor.WaitForFinished(3));
    EXPECT_EQ(monitor.Calls(), 3);
}

TEST(ConnectionMonitorRefresh, DestructionWaitsForTheRunningRescan) {
    std::atomic<bool> ended{false};
    auto monitor = std::make_unique<ScriptedMonitor>();
    monitor->endedFlag = &ended;
    monitor->HoldAtGate();
    monitor->Script({{Fake(L"late")}});
    monitor->Refresh();
    ASSERT_TRUE(monitor->WaitForCalls(1));
    monitor->Refresh();  // waiting behind: dropped when the queue stops
    // The object stays alive until the held rescan has ended (what this test checks).
    ScriptedMonitor* held = monitor.get();
    // Opens the gate after a pause, so the destructor is probably waiting by then. It uses the
    // plain pointer because `monitor` itself is being reset on the other thread.
    std::thread opener([held] {
        timing::SleepFor(50ms);
        held->OpenGate();
    });
    // The destructor must not return (nor free the monitor) before the held rescan has ended.
    bool endedBeforeReturn = false;
    std::thread destroyer([&] {
        monitor.reset();
        endedBeforeReturn = ended.load();
    });
    // The join makes the plain bool written by that thread readable here.
    destroyer.join();
    opener.join();
    EXPECT_TRUE(endedBeforeReturn);
}

TEST(ConnectionMonitorRefresh, RefreshAfterRescansStoppedDoesNothing) {
    class Stopped : public ScriptedMonitor {
      public:
        using ConnectionMonitor::StopRescans;
    } monitor;
    timing::ScopedScale fast(0.02);  // a settle delay of 10 ms
    monitor.StopRescans();
    monitor.Refresh();
    // A rescan wrongly queued would run once the settle delay has passed: wait well beyond it.
    const auto settle = std::chrono::duration_cast<std::chrono::milliseconds>(
        timing::Scaled(kSettleDelay));
    // 20 delays of 10 ms give 200 ms without a call; a false result means the time ran out with
    // none begun.
    EXPECT_FALSE(monitor.WaitForCalls(1, settle * 20));
    EXPECT_EQ(monitor.Calls(), 0);
    monitor.RescanNow();  // a direct rescan still works
    EXPECT_EQ(monitor.Calls(), 1);
}

// ---- Monitor thread ----------------------------------------------------------------------------

class LoopMonitor : public zelkor::utilities::event::Monitor<int> {
  public:
    ~LoopMonitor() override { Stop(); }
    // Waits in slices of 10 s until a stop is requested, then, if asked, calls Stop from its own
    // thread and keeps the error code that Stop throws.
    void Run() override {
        ++runs;
        while (!WaitForStop(10s)) {
        }
        if (stopFromInside) {
            try {
                Stop();
            } catch (const std::system_error& e) {
                selfStop = e.code();
            }
        }
    }
    std::atomic<int> runs{0};
    bool stopFromInside = false;
    // Written on the monitor thread without a lock; read it only after Stop has joined that
    // thread.
    std::error_code selfStop;
};

TEST(MonitorThread, StartsOnceStopsWakesAndJoins) {
    LoopMonitor monitor;
    monitor.Stop();  // never started: nothing to join
    EXPECT_FALSE(monitor.IsStarted());
    monitor.Start();
    monitor.Start();  // second start does nothing
    EXPECT_TRUE(monitor.IsStarted());
    const auto before = timing::Clock::now();
    monitor.Stop();  // wakes the 10 s wait at once
    // Half the length of the wait in Run, so passing shows that Stop woke the thread and did not
    // wait for the slice to end.
    EXPECT_LT(timing::Clock::now() - before, 5s);
    EXPECT_EQ(monitor.runs.load(), 1);
    EXPECT_FALSE(monitor.IsStarted());
    monitor.Start();  // a stopped monitor starts a new thread
    monitor.Stop();
    // Two runs for three calls of Start, as the second found the thread already running.
    EXPECT_EQ(monitor.runs.load(), 2);
}

TEST(MonitorThread, StopFromTheMonitorThreadIsRefused) {
    LoopMonitor monitor;
    monitor.stopFromInside = true;
    monitor.Start();
    monitor.Stop();
    EXPECT_EQ(monitor.selfStop, std::make_error_code(std::errc::resource_deadlock_would_occur));
}

}  // namespace connection_monitor_test
}  // namespace
