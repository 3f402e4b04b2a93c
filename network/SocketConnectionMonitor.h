#pragma once

// The mock-server monitor: it holds the client of one mock-server session, asks the server for
// the session's device list every 2 s (plus the time of the rescan) on its monitor thread and
// publishes arrivals and departures through the base comparison. Its Refresh rescans at once on
// the calling thread, without a settle delay; rescans never overlap (the base's rescan lock).
//
// Generic cameras ("generic-uvc" devices) get a connection only while their (vendor id,
// product id) pair is managed. Lock order: the base's rescan lock, then MockServerMutex.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "network/ConnectionMonitor.h"

namespace zelkor::utilities::socket_library {
class TcpMockClient;
}

namespace zelkor::network::physical {

// A mock-server session as JavaScript gives it: address, port and the session token as a braced
// GUID text.
struct MockServerSessionInfo {
    std::string address;
    std::string port;
    std::string session;
};

class SocketConnectionMonitor : public ConnectionMonitor {
  public:
    static constexpr std::chrono::seconds kRescanInterval{2};
    // The role this system's client takes in the session protocol.
    static constexpr std::int32_t kClientRole = 1;

    // Once `abort` (when given) is raised, the clients of this monitor give up every connect and
    // reply wait at once (see TcpMockClient): the owner raises it when it shuts down.
    explicit SocketConnectionMonitor(std::vector<DeviceIdPair> deviceIds,
                                     std::shared_ptr<const std::atomic<bool>> abort = nullptr);
    // Stops and joins the monitor thread first, then drops the client.
    ~SocketConnectionMonitor() override;

    std::vector<DeviceIdPair> DeviceIds() const { return deviceIds_.Snapshot(); }

    // Opens a session on a new client and installs it; writes its progress and failures to
    // `out`. A set-up that fails (but for a session text that is no GUID) is installed all the
    // same, in place of a client whose session is not open and connected, and the rescans try it
    // again every kSetUpRetryInterval until the session opens (its devices are then announced);
    // a client whose session is open and connected stays.
    bool ConnectMockServer(MockServerSessionInfo session, std::ostream& out);
    static constexpr std::chrono::milliseconds kSetUpRetryInterval{500};
    // True when a client is installed, its session was opened and its socket is open.
    bool IsMockServerConnected() const;

    // Rescans at once on the calling thread.
    void Refresh() override;
    // Lists the session's devices and makes the list the known one, in one step that no rescan
    // overlaps (a rescan in between would announce what the caller is about to add itself);
    // answers the list.
    ConnectionList ListAsKnown();

    // One new SocketMockDeviceConnection per listed device that passes the filter, in list order;
    // empty without a client or when the list request fails.
    ConnectionList GetConnections() override;
    // As GetConnections, but false when the list request failed: a rescan then keeps every known
    // connection, since one failed list does not show that a device went away. A session that
    // cannot be listed (nor restored) for kFailedListsBeforeLoss lists in a row has lost its
    // devices: that list and every failing one after it answer true and empty, so that the
    // rescan reports the known devices gone; they return with the next list the server answers.
    bool ListConnections(ConnectionList& fresh) override;
    static constexpr int kFailedListsBeforeLoss = 3;

    std::shared_ptr<utilities::socket_library::TcpMockClient> Client() const;

    // The device of that identity is announced anew at the next rescan when it is listed then
    // (see Replaced): a restart that found it gone let go of its old connection.
    void ReplaceAtNextRescan(const std::wstring& identity) override;

  protected:
    bool Replaced(const Connection& known, const Connection& fresh) override;
    void Run() override;
    // The period of Run; tests shorten it alone, leaving the socket time-outs as they are.
    void SetRescanInterval(std::chrono::milliseconds interval) { rescanInterval_ = interval; }

  private:
    DeviceIdList* ManagedIds() override { return &deviceIds_; }
    DeviceIdList deviceIds_;
    // The pause of Run before its next rescan: shorter while a set-up is tried again.
    std::chrono::milliseconds NextRescanWait() const;
    // Adds to a rescan's list the known devices that a restart of this process has out of the
    // session (see TcpMockClient::SetAwayForRestart), and forgets the replacements asked of
    // devices it does not list. MockServerMutex is held.
    void KeepAwayForRestart(ConnectionList& result);

    // Guarded by MockServerMutex.
    std::shared_ptr<utilities::socket_library::TcpMockClient> client_;
    // When the installed client's failed set-up is tried again at the earliest (guarded by
    // MockServerMutex).
    std::chrono::steady_clock::time_point setUpDue_{};
    int failedLists_ = 0;  // lists in a row that failed
    std::atomic<bool> stopping_{false};
    std::shared_ptr<const std::atomic<bool>> abort_;
    // Orders Refresh and ListAsKnown; taken before the base's rescan lock.
    std::mutex scanOrder_;
    std::atomic<std::chrono::milliseconds> rescanInterval_{kRescanInterval};
    std::mutex replaceLock_;
    std::set<std::wstring> replace_;
};

}  // namespace zelkor::network::physical
