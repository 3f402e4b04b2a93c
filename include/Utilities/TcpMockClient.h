#pragma once

// Client of the mock-device server: a TCP connection and the session protocol spoken on it
// (identify with the client id, open a session with a token, list the session's devices, select
// one, exchange command payloads with it, release it). The session operations answer a session
// error number (0 on success) and never throw. Not safe for concurrent calls: users serialise
// every call on one client.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "Utilities/Bytes.h"
#include "Utilities/Guid.h"
#include "Utilities/MockSession.h"
#include "Utilities/SocketLibrary.h"

namespace zelkor::utilities::socket_library {

class TcpMockClient : public detail::SocketObject {
  public:
    static constexpr int kReplyTimeoutMs = 300;
    static constexpr int kCommandTimeoutMs = 800;
    static constexpr std::size_t kReadSize = 1460;
    // Bound of one whole exchange: a peer that sends its reply piece by piece, each piece within
    // the per-piece time-out, still cannot hold the exchange (and the locks its caller holds)
    // longer than this.
    static constexpr int kExchangeTimeLimitMs = 5000;
    // What a shortened time scale leaves at least of that bound.
    static constexpr int kExchangeTimeLimitFloorMs = 1000;
    // Bound of one connect: a server that never completes the handshake (its accept queue is
    // full, or the address leads nowhere) is given up after this long.
    static constexpr int kConnectTimeoutMs = 5000;
    // While an abort flag is given, waits are cut into slices of this length to look at it.
    static constexpr int kAbortSliceMs = 20;
    // After a failed attempt to reach the server again (a connect, or the restore of a broken
    // session), exchanges fail at once with that attempt's error for this long instead of each
    // paying the same time-outs again: a server that stopped answering would otherwise hold every
    // caller (and the lock each holds) for the whole of every time-out. The device list is the
    // exception: it always tries, so that its user (the periodic rescan) finds out whether the
    // server is back.
    static constexpr int kUnreachableHoldOffMs = 1000;

    // Connects at once; a client that could not connect still works and connects on demand.
    // Once `abort` (when given) is raised, every connect and every wait for a reply ends at
    // once, without success: the owner raises it to have the client's user return promptly.
    TcpMockClient(std::string host, std::string port, std::int32_t role,
                  std::shared_ptr<const std::atomic<bool>> abort = nullptr);
    ~TcpMockClient();
    TcpMockClient(const TcpMockClient&) = delete;
    TcpMockClient& operator=(const TcpMockClient&) = delete;

    // Resolves and connects within kConnectTimeoutMs; answers the connected socket or
    // kInvalidSocket.
    SocketHandle Connect(const std::string& host, const std::string& port);
    // True at once when connected; otherwise connects.
    bool Open();
    // Connects first when needed, then writes every byte of the message.
    bool Send(const SocketMessagePtr& message);
    // One piece of at most 1460 bytes within the time-out, with the given id; empty on time-out
    // or failure (a failure closes the connection).
    SocketMessagePtr Receive(std::int32_t id, int timeoutMs);
    // Closes the connection; nothing happens when not connected.
    void Stop();

    // Session operations.
    std::int32_t SendInitMessage();
    std::int32_t OpenSession(const Guid& token);
    // Appends the session's device records to `devices`.
    std::int32_t ListDevices(std::vector<MockDeviceRecord>& devices);
    std::int32_t SelectDevice(const Guid& deviceId, MockDeviceRecord& record);
    std::int32_t ReleaseDevice();
    // Sends a command payload to the selected device and appends the command reply to `reply`.
    std::int32_t SendCommand(const Bytes& payload, Bytes& reply);

    bool IsConnected() const { return socket_ != kInvalidSocket; }
    // Why the last connect failed, as one sentence without its full stop ("Cannot connect to
    // HOST:PORT: Connection refused"); empty once a connect succeeded.
    const std::string& ConnectFailure() const { return connectFailure_; }
    bool IsAborted() const { return abort_ && abort_->load(); }
    // True after an exchange ended without a whole, valid reply on a connection that stayed open:
    // replies carry no request id, so what remains on that connection cannot be matched to any
    // request. The next exchange first restores the session on a new connection (init, open with
    // the token of the last opened session, select the device that was selected).
    bool IsBroken() const { return broken_; }
    // The device whose selection the session holds, or brings back when it is restored; empty
    // once a reply ended the selection (a release) or it was given up.
    const std::optional<Guid>& SelectedDevice() const { return selected_; }
    // The next exchange first restores the session on a new connection (see IsBroken): for a
    // session whose state on the server is in doubt, such as one whose device list failed.
    void RestoreBeforeNextExchange() { broken_ = true; }
    // Gives up the selection without a release (the server could not be reached, or refused the
    // release): the next exchange restores the session on a new connection, without it.
    void AbandonSelection();
    // For a client whose set-up failed: its next exchange sets the session up on a new
    // connection first (connect, init, open with `token`), as it restores a broken one.
    void SetUpBeforeNextExchange(const Guid& token);
    // True from SetUpBeforeNextExchange until a session opens.
    bool IsSetUpPending() const { return setUpPending_; }
    // Devices of the session that a restart of this process took out of it (the server serves
    // them again once they have restarted), by their GUID text: the session's monitor keeps them
    // while they are away, since their restart decides whether they are back. Any thread.
    void SetAwayForRestart(const std::string& device, bool away);
    bool IsAwayForRestart(const std::string& device) const;

    MockSessionState& Session() { return session_; }
    const MockSessionState& Session() const { return session_; }
    const std::string& Host() const { return host_; }
    const std::string& Port() const { return port_; }

  private:
    // One request and its reply. `holdOff`: answered at once during the hold-off.
    template <class Prepare>
    std::int32_t Exchange(std::size_t baseSize, Prepare prepare, int timeoutMs, bool logFailure,
                          bool holdOff = true);
    // Receive with a poll time-out already in real milliseconds.
    SocketMessagePtr ReceivePiece(std::int32_t id, int pollMs);
    // Connects the socket to the address within kConnectTimeoutMs; answers 0 or the error.
    int ConnectWithin(SocketHandle s, const detail::ChosenAddress& chosen);
    // One poll of `s` for `events`: waits at most `waitMs` (negative: no limit), in
    // slices while an abort flag is given. Answers poll's result; 0 also when aborted.
    int PollFor(SocketHandle s, short events, int waitMs, short& revents);
    // Reads and drops whatever already waits on the connection, noticing a server that closed it.
    void DiscardPending();
    // Marks the session broken when the connection is still open (see IsBroken).
    void Break();
    // Closes the connection, connects again and brings a fresh session for the same client id to
    // where the broken one was. Answers the first failure; the session then stays broken.
    std::int32_t Restore();
    void WriteConnectOutcome();
    // Starts the hold-off after a failed attempt to reach the server.
    void HoldOff(std::int32_t error);

    std::string host_;
    std::string port_;
    std::string connectFailure_;
    std::int32_t counter_ = 0;
    std::int32_t role_;
    MockSessionState session_;
    bool broken_ = false;
    bool restoring_ = false;
    bool setUpPending_ = false;
    // What a restore brings back: an init was answered, the token of the open session, the
    // selected device.
    bool identified_ = false;
    std::optional<Guid> token_;
    std::optional<Guid> selected_;
    std::shared_ptr<const std::atomic<bool>> abort_;
    // The hold-off: until when, and the error that exchanges answer meanwhile.
    std::optional<std::chrono::steady_clock::time_point> holdOffUntil_;
    std::int32_t holdOffError_ = kMockErrorSuccess;
    mutable std::mutex awayLock_;
    std::multiset<std::string> away_;
};

}  // namespace zelkor::utilities::socket_library
