#include "network/ConnectionMonitor.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "Utilities/Logging.h"

namespace zelkor::network::physical {

using utilities::logging::GlobalTraceAgent;
using utilities::logging::kCategoryBase;
using utilities::logging::kTraceError;

namespace {

void TraceRescanFailure(const char* what) noexcept {
    try {
        GlobalTraceAgent().Trace(kTraceError, kCategoryBase, nullptr,
                                 "Connection rescan failed: %s", what);
    } catch (...) {
        // Reporting must not end the worker.
    }
}

}  // namespace

// ---- DeviceIdList ------------------------------------------------------------------------------

void DeviceIdList::Add(const DeviceIdPair& pair) {
    std::lock_guard<std::mutex> lock(mutex_);
    pairs_.push_back(pair);
}

bool DeviceIdList::RemoveFirst(const DeviceIdPair& pair) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(pairs_.begin(), pairs_.end(), pair);
    if (it == pairs_.end()) {
        return false;
    }
    pairs_.erase(it);
    return true;
}

void DeviceIdList::AddAll(const std::vector<DeviceIdPair>& pairs) {
    std::lock_guard<std::mutex> lock(mutex_);
    pairs_.insert(pairs_.end(), pairs.begin(), pairs.end());
}

namespace {

// How many of each pair are wanted: an open-addressing table, one allocation for all pairs.
class PairCounts {
  public:
    explicit PairCounts(const std::vector<DeviceIdPair>& pairs) {
        std::size_t capacity = 16;
        while (capacity < pairs.size() * 2) {
            capacity *= 2;
        }
        slots_.resize(capacity);
        for (const DeviceIdPair& pair : pairs) {
            Slot& slot = Find(Key(pair));
            slot.key = Key(pair);
            slot.used = true;
            ++slot.count;
        }
    }

    // Takes one of the pair when one is wanted.
    bool Take(const DeviceIdPair& pair) {
        Slot& slot = Find(Key(pair));
        if (!slot.used || slot.count == 0) {
            return false;
        }
        --slot.count;
        return true;
    }

  private:
    struct Slot {
        std::uint64_t key = 0;
        std::uint32_t count = 0;
        bool used = false;
    };

    static std::uint64_t Key(const DeviceIdPair& pair) {
        return static_cast<std::uint64_t>(static_cast<std::uint32_t>(pair.first)) << 32 |
               static_cast<std::uint32_t>(pair.second);
    }

    // The slot of the key, or the free slot where it would go.
    Slot& Find(std::uint64_t key) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t at = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 17) & mask;
        while (slots_[at].used && slots_[at].key != key) {
            at = (at + 1) & mask;
        }
        return slots_[at];
    }

    std::vector<Slot> slots_;
};

}  // namespace

std::size_t DeviceIdList::RemoveFirstOfEach(const std::vector<DeviceIdPair>& pairs) {
    if (pairs.empty()) {
        return 0;
    }
    // How many of each pair are to go; then one pass drops that many first entries of each.
    PairCounts wanted(pairs);
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t before = pairs_.size();
    std::erase_if(pairs_, [&wanted](const DeviceIdPair& entry) { return wanted.Take(entry); });
    return before - pairs_.size();
}

std::vector<DeviceIdPair> DeviceIdList::Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pairs_;
}

// ---- ConnectionMonitor -------------------------------------------------------------------------

ConnectionMonitor::ConnectionMonitor()
    : readyFuture_(ready_.get_future().share()),
      queue_(std::make_unique<device::command::WorkerQueue>()) {}

ConnectionMonitor::~ConnectionMonitor() {
    StopRescans();
    std::lock_guard<std::recursive_mutex> lock(rescanMutex_);
    known_.clear();
}

void ConnectionMonitor::AddDeviceId(const DeviceIdPair& pair) {
    if (DeviceIdList* ids = ManagedIds()) {
        ids->Add(pair);
        Refresh();
    }
}

void ConnectionMonitor::RemoveDeviceId(const DeviceIdPair& pair) {
    if (DeviceIdList* ids = ManagedIds()) {
        ids->RemoveFirst(pair);
        Refresh();
    }
}

void ConnectionMonitor::AddDeviceIds(const std::vector<DeviceIdPair>& pairs) {
    if (DeviceIdList* ids = ManagedIds()) {
        ids->AddAll(pairs);
        Refresh();
    }
}

void ConnectionMonitor::RemoveDeviceIds(const std::vector<DeviceIdPair>& pairs) {
    if (DeviceIdList* ids = ManagedIds()) {
        ids->RemoveFirstOfEach(pairs);
        Refresh();
    }
}

void ConnectionMonitor::Refresh() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (!queue_) {
        return;
    }
    // Idle means nothing running and nothing waiting: only then does a settle delay go first, so
    // the notices of one burst share it.
    if (outstanding_.load() == 0) {
        Post(&ConnectionMonitor::SettleDelay);
    }
    Post(&ConnectionMonitor::Rescan);
}

void ConnectionMonitor::Post(void (ConnectionMonitor::*task)(device::command::WorkerQueue&)) {
    // queueMutex_ is held by the caller. The task keeps the queue's address: the queue outlives
    // every task it runs.
    device::command::WorkerQueue* queue = queue_.get();
    outstanding_.fetch_add(1);
    try {
        queue->Post([this, task, queue] {
            struct Done {
                std::atomic<std::size_t>& count;
                ~Done() { count.fetch_sub(1); }
            } done{outstanding_};
            (this->*task)(*queue);
        });
    } catch (...) {
        outstanding_.fetch_sub(1);
        throw;
    }
}

void ConnectionMonitor::SettleDelay(device::command::WorkerQueue&) {
    // Ends early when the rescans stop, so that a monitor's owner never waits a delay out.
    std::unique_lock<std::mutex> lock(settleMutex_);
    utilities::timing::SleepUnless(settleWake_, lock, kSettleDelay, [this] { return settleStop_; });
}

void ConnectionMonitor::Rescan(device::command::WorkerQueue&) {
    // Tasks waiting behind this one: the last of them does the work.
    if (outstanding_.load() > 1) {
        return;
    }
    {
        // A settle delay that StopRescans cut short leads to no rescan.
        std::lock_guard<std::mutex> lock(settleMutex_);
        if (settleStop_) {
            return;
        }
    }
    RescanNow();
}

bool ConnectionMonitor::ListConnections(ConnectionList& fresh) {
    fresh = GetConnections();
    return true;
}

void ConnectionMonitor::RescanNow() {
    try {
        std::lock_guard<std::recursive_mutex> lock(rescanMutex_);
        ConnectionList fresh;
        if (!ListConnections(fresh)) {
            GlobalTraceAgent().Trace(kTraceError, kCategoryBase, nullptr,
                                     "Connection rescan skipped: the enumeration failed");
            return;
        }
        // Published once the last event is, whatever a handler throws.
        struct Burst {
            std::shared_ptr<ConnectionBurst>& current;
            explicit Burst(std::shared_ptr<ConnectionBurst>& slot) : current(slot) {
                current = std::make_shared<ConnectionBurst>();
            }
            ~Burst() { std::exchange(current, nullptr)->Published(); }
        } burst(burst_);
        PublishRemoved(fresh);
        PublishAdded(fresh);
        // Fresh objects of endpoints already known are released here and close their channels.
    } catch (const std::exception& e) {
        TraceRescanFailure(e.what());
    } catch (...) {
        TraceRescanFailure("non-standard exception");
    }
}

void ConnectionMonitor::PublishRemoved(ConnectionList& fresh) {
    std::lock_guard<std::recursive_mutex> lock(rescanMutex_);
    for (std::size_t place = 0; place < known_.size();) {
        const ConnectionPtr& entry = known_[place];
        auto match = std::find_if(fresh.begin(), fresh.end(), [&](const ConnectionPtr& candidate) {
            return candidate && candidate->IdentityName() == entry->IdentityName();
        });
        if (match == fresh.end() || Replaced(*entry, **match)) {
            ConnectionState state;
            state.connection = entry;
            state.disconnected = true;
            state.burst = burst_;
            known_.erase(known_.begin() + static_cast<std::ptrdiff_t>(place));
            Publish(state);
        } else if ((*match)->ChannelCount() != entry->ChannelCount() || Renewed(*entry, **match)) {
            // The endpoint changed its channels, or is to be set up afresh: PublishAdded
            // announces the new object again.
            known_.erase(known_.begin() + static_cast<std::ptrdiff_t>(place));
        } else {
            ++place;
        }
    }
}

void ConnectionMonitor::PublishAdded(ConnectionList& fresh) {
    std::lock_guard<std::recursive_mutex> lock(rescanMutex_);
    for (ConnectionPtr& candidate : fresh) {
        if (!candidate) {
            continue;
        }
        const bool known = std::any_of(known_.begin(), known_.end(), [&](const ConnectionPtr& k) {
            return k->IdentityName() == candidate->IdentityName();
        });
        if (known) {
            continue;
        }
        ConnectionState state;
        state.connection = candidate;
        state.connected = true;
        state.burst = burst_;
        known_.push_back(std::move(candidate));
        Publish(state);
    }
}

ConnectionList ConnectionMonitor::KnownConnections() const {
    std::lock_guard<std::recursive_mutex> lock(rescanMutex_);
    return known_;
}

void ConnectionMonitor::SetKnownConnections(ConnectionList connections) {
    std::lock_guard<std::recursive_mutex> lock(rescanMutex_);
    known_ = std::move(connections);
}

bool ConnectionMonitor::WaitReady(utilities::timing::Duration requested) const {
    return utilities::timing::WaitFor(readyFuture_, requested) == std::future_status::ready;
}

void ConnectionMonitor::SignalReady() {
    std::call_once(readyOnce_, [this] { ready_.set_value(); });
}

void ConnectionMonitor::StopRescans() {
    std::unique_ptr<device::command::WorkerQueue> queue;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queue = std::move(queue_);
    }
    {
        std::lock_guard<std::mutex> lock(settleMutex_);
        settleStop_ = true;
    }
    settleWake_.notify_all();
    // Destroying the queue lets the running task finish and joins the worker.
    queue.reset();
}

}  // namespace zelkor::network::physical
