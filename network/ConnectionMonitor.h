#pragma once

// The base of the connection monitors: the list of connections a monitor has reported, the rescan
// that compares it with a fresh enumeration and publishes the differences as ConnectionState
// events, and the refresh that schedules such a rescan on the monitor's own worker queue after a
// settle delay, so that a burst of operating-system notices leads to one rescan.
//
// Threads: rescans, and the delivery of their events, run on the worker-queue thread, one at a
// time. Refresh, AddDeviceId and RemoveDeviceId may be called from any thread. The known list and
// the comparison are guarded by one lock, so a rescan run directly by a subclass (RescanNow) on
// another thread never overlaps a queued one; events are published under that lock, in order.
//
// A concrete monitor must call StopRescans (after Stop) at the start of its own destructor: a
// rescan calls the concrete GetConnections, which must not run on a half-destroyed object.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Utilities/Monitor.h"
#include "Utilities/Time.h"
#include "command/WorkerQueue.h"
#include "network/Connection.h"

namespace zelkor::network::physical {

using ConnectionList = std::vector<ConnectionPtr>;

// (vendor id, product id) of a managed product.
using DeviceIdPair = std::pair<std::int32_t, std::int32_t>;

// How long Refresh lets a burst of notices settle before the rescan.
inline constexpr std::chrono::milliseconds kSettleDelay{500};

// The (vendor id, product id) list of a concrete monitor: duplicates allowed, order kept. Safe for
// concurrent use; readers take a copy.
class DeviceIdList {
  public:
    DeviceIdList() = default;
    explicit DeviceIdList(std::vector<DeviceIdPair> pairs) : pairs_(std::move(pairs)) {}

    // Appends the pair; an equal pair already in the list is not looked for.
    void Add(const DeviceIdPair& pair);
    // Removes the first entry equal to the pair; false when there is none.
    bool RemoveFirst(const DeviceIdPair& pair);
    // Appends every pair, in order.
    void AddAll(const std::vector<DeviceIdPair>& pairs);
    // As RemoveFirst for each pair in turn, in one pass: linear in the pairs given plus those
    // held. Answers how many entries were removed.
    std::size_t RemoveFirstOfEach(const std::vector<DeviceIdPair>& pairs);
    std::vector<DeviceIdPair> Snapshot() const;

  private:
    mutable std::mutex mutex_;
    std::vector<DeviceIdPair> pairs_;
};

class ConnectionMonitor : public utilities::event::Monitor<ConnectionState> {
  public:
    // Makes the worker queue without a thread: the first task posted to it (the first Refresh)
    // starts its thread.
    ConnectionMonitor();
    ~ConnectionMonitor() override;

    // Adds or removes a managed (vendor id, product id) pair of the monitor's list (ManagedIds)
    // and asks for a rescan; nothing for a monitor without such a list. Adding appends (duplicates
    // allowed); removing drops the first equal pair, if any, and rescans in either case.
    void AddDeviceId(const DeviceIdPair& pair);
    void RemoveDeviceId(const DeviceIdPair& pair);
    // The same for many pairs at once: as AddDeviceId or RemoveDeviceId for each in turn, with
    // one rescan for all.
    void AddDeviceIds(const std::vector<DeviceIdPair>& pairs);
    void RemoveDeviceIds(const std::vector<DeviceIdPair>& pairs);

    // Schedules a rescan and returns at once: on an idle worker queue the settle delay goes
    // first; while the queue works, only a rescan is added (see Rescan).
    virtual void Refresh();

    // New connection objects for the endpoints present now.
    virtual ConnectionList GetConnections() = 0;
    // What a rescan compares with the known list: GetConnections in this class. A monitor whose
    // enumeration can fail as a whole answers false then, and the rescan publishes nothing: an
    // enumeration that failed says nothing about which endpoints went away.
    virtual bool ListConnections(ConnectionList& fresh);

    // The connections the monitor has reported as present. The owner seeds the list with a
    // GetConnections result before Start; connections placed there are never announced.
    ConnectionList KnownConnections() const;
    void SetKnownConnections(ConnectionList connections);

    // Asks that the endpoint of that identity be taken for another device at the next rescan
    // (see Replaced): its known entry is announced gone and a fresh one as come. For a place
    // whose device went while a document stays there, such as one of another id that took the
    // place of a restarting device's. Nothing in this class.
    virtual void ReplaceAtNextRescan(const std::wstring& /*identity*/) {}

    // Connection type of the connections this monitor finds (ConnectionType).
    std::int32_t Kind() const { return kind_; }

    // Waits up to `requested` (through the time helper) for the ready signal; true once raised.
    bool WaitReady(utilities::timing::Duration requested) const;

  protected:
    // The managed pairs of a monitor that filters its devices by them; null when it does not.
    virtual DeviceIdList* ManagedIds() { return nullptr; }

    void SetKind(std::int32_t kind) { kind_ = kind; }

    // Raised by the concrete monitor once its thread body is ready; later calls do nothing.
    void SignalReady();

    // Ends the worker queue: the running task finishes (a settle delay ends at once), waiting
    // tasks are dropped, the thread is joined. Later Refresh calls do nothing. Idempotent.
    void StopRescans();

    // One rescan on the calling thread: GetConnections, then PublishRemoved and PublishAdded,
    // all under the rescan lock; its events share one ConnectionBurst, published after the last
    // of them (also when a handler threw). Whatever GetConnections or a handler throws is traced
    // and ends this rescan without further events; it never escapes.
    void RescanNow();

    // The two halves of the comparison; the caller holds the rescan lock (RescanNow).
    // PublishRemoved: known entries with no fresh entry of equal identity are removed and
    // announced as disconnected, as are those that Replaced says are another device now; those
    // whose fresh entry has another channel count, or that Renewed says are to be set up again,
    // are removed silently. PublishAdded: fresh entries with
    // no known entry of equal identity are moved to the end of the known list and announced as
    // connected.
    void PublishRemoved(ConnectionList& fresh);
    void PublishAdded(ConnectionList& fresh);

    // Whether the endpoint of a known entry, still there, is to be set up afresh by whoever was
    // told of it: its fresh entry is then announced as connected again, with no removal announced
    // before. Asked by PublishRemoved under the rescan lock; none in this class.
    virtual bool Renewed(const Connection& /*known*/, const Connection& /*fresh*/) { return false; }
    // Whether the endpoint of a known entry, still there under its identity, is now another
    // device: the known entry is then announced as disconnected and its fresh entry as connected,
    // in the same rescan. Asked by PublishRemoved under the rescan lock; none in this class.
    virtual bool Replaced(const Connection& /*known*/, const Connection& /*fresh*/) { return false; }

  private:
    void Post(void (ConnectionMonitor::*task)(device::command::WorkerQueue&));
    void SettleDelay(device::command::WorkerQueue& queue);
    void Rescan(device::command::WorkerQueue& queue);

    std::promise<void> ready_;
    std::shared_future<void> readyFuture_;
    std::once_flag readyOnce_;

    // Guards queue_ against StopRescans while a task is posted.
    std::mutex queueMutex_;
    std::unique_ptr<device::command::WorkerQueue> queue_;
    // Tasks posted and not yet finished (the running one included).
    std::atomic<std::size_t> outstanding_{0};
    // Raised by StopRescans: a settle delay in progress ends at once.
    std::mutex settleMutex_;
    std::condition_variable settleWake_;
    bool settleStop_ = false;

    // Guards known_ and orders whole rescans. Recursive so that a handler may read the known list.
    mutable std::recursive_mutex rescanMutex_;
    ConnectionList known_;
    // The burst of the rescan in progress, which its events carry; null between rescans.
    std::shared_ptr<ConnectionBurst> burst_;

    std::int32_t kind_ = kConnectionUsb;
};

}  // namespace zelkor::network::physical
