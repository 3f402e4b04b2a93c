/*
 * Keeps one TCP connection to a server and runs the request-and-reply exchanges of a session over
 * it. The session calls, from SendInitMessage to SendCommand, go through Exchange, which builds
 * the request, drops leftover input, sends, and feeds received pieces to session_ until it reports
 * a whole or a refused reply. A connection in doubt sets broken_; the next Exchange then runs
 * Restore, which calls Exchange again with restoring_ set. token_, selected_ and identified_
 * record what Restore has to bring back. Waits for a connect or a reply go through PollFor, which
 * looks at the abort flag and keeps the deadline.
 */
#include "Utilities/TcpMockClient.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "Utilities/Time.h"

namespace zelkor::utilities::socket_library {
namespace {

constexpr int kPollAttempts = 3;
constexpr std::chrono::milliseconds kPollRetryPause{200};
// Upper bound of stale pieces dropped before one exchange.
constexpr int kMaxDiscardedPieces = 4096;

}  // namespace

TcpMockClient::TcpMockClient(std::string host, std::string port, std::int32_t role,
                             std::shared_ptr<const std::atomic<bool>> abort)
    : host_(std::move(host)),
      port_(std::move(port)),
      role_(role),
      session_(role),
      abort_(std::move(abort)) {
    if (!detail::AcquireSocketApi()) {
        log_.Write("Couldn't initialize socket API.\n");
        connectFailure_ = "The socket layer could not be started";
        return;
    }
    // A failed connect leaves socket_ invalid and the reason in connectFailure_; Send tries again
    // later through Open.
    socket_ = Connect(host_, port_);
    WriteConnectOutcome();
}

// The socket is closed first, while the socket layer is still held.
TcpMockClient::~TcpMockClient() {
    Stop();
    detail::ReleaseSocketApi();
}

// Marks are counted, not just set: two calls with true for one device need two calls with false
// before IsAwayForRestart answers false. A false without a matching true changes nothing.
void TcpMockClient::SetAwayForRestart(const std::string& device, bool away) {
    std::lock_guard<std::mutex> lock(awayLock_);
    if (away) {
        away_.insert(device);
    } else if (const auto found = away_.find(device); found != away_.end()) {
        // Erasing by iterator removes one entry; erasing by key would drop every mark of the
        // device at once.
        away_.erase(found);
    }
}

bool TcpMockClient::IsAwayForRestart(const std::string& device) const {
    std::lock_guard<std::mutex> lock(awayLock_);
    return away_.contains(device);
}

void TcpMockClient::WriteConnectOutcome() {
    if (socket_ == kInvalidSocket) {
        log_.Write("Failure to create the connect socket on:", port_, "\n");
    } else {
        log_.Write("TCP Mock Client created on:", port_, " with socket: ", socket_, "\n");
    }
}

SocketHandle TcpMockClient::Connect(const std::string& host, const std::string& port) {
    detail::ChosenAddress chosen;
    int error = 0;
    std::string why;
    const SocketHandle s =
        detail::OpenResolvedSocket(log_, host, port, SOCK_STREAM, "connect", chosen, error, &why);
    if (error != 0) {
        ErrorText(error);
    }
    if (s == kInvalidSocket) {
        connectFailure_ = why.empty() ? "Cannot connect to " + host + ":" + port : why;
        return kInvalidSocket;
    }
    const int failure = ConnectWithin(s, chosen);
    if (failure != 0) {
        log_.Write("Couldn't connect socket. Err: ", ErrorText(failure), "\n");
        connectFailure_ = "Cannot connect to " + host + ":" + port + ": " + errorText_;
        ::close(s);
        return kInvalidSocket;
    }
    connectFailure_.clear();
    return s;
}

// Puts the socket in non-blocking mode, starts the connect, waits until it is writable and then
// asks for the outcome. The answer is an errno value, ECANCELED when the abort flag is up and
// ETIMEDOUT when the wait ran out. On failure the descriptor stays open; Connect closes it.
int TcpMockClient::ConnectWithin(SocketHandle s, const detail::ChosenAddress& chosen) {
    if (IsAborted()) {
        return ECANCELED;
    }
    // The connect runs without blocking and is waited for with the time-out: a blocking connect
    // to a server that never answers the handshake takes minutes to give up.
    const int flags = ::fcntl(s, F_GETFL);
    if (flags < 0 || ::fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) {
        return errno;
    }
    int failure = 0;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&chosen.address), chosen.length) != 0) {
        failure = errno;
        // EINTR does not cancel a connect: the handshake goes on in the background, so it is
        // waited for just like EINPROGRESS.
        if (failure == EINPROGRESS || failure == EINTR) {
            short revents = 0;
            const int polled = PollFor(s, POLLOUT, detail::PollTimeout(kConnectTimeoutMs), revents);
            if (polled > 0) {
                socklen_t length = sizeof(failure);
                // Writable only means that the attempt has ended. SO_ERROR overwrites failure with
                // the result: 0 when connected, otherwise the reason, such as ECONNREFUSED.
                if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) {
                    failure = errno;
                }
            } else if (polled < 0) {
                failure = errno;
            } else {
                failure = IsAborted() ? ECANCELED : ETIMEDOUT;
            }
        }
    }
    // Send and ReceivePiece rely on a blocking socket: Send would take EAGAIN for a failure. The
    // old flags are put back only after success, since a failed socket is closed anyway.
    if (failure == 0 && ::fcntl(s, F_SETFL, flags) != 0) {
        failure = errno;
    }
    return failure;
}

// Polls in a loop against a fixed deadline, so slices and interruptions do not lengthen the wait.
// With waitMs 50 and an abort flag, the polls last about 20, 20 and 10 ms; without a flag there is
// one poll of 50 ms. With no limit and no flag, poll gets -1 and blocks until something happens.
int TcpMockClient::PollFor(SocketHandle s, short events, int waitMs, short& revents) {
    revents = 0;
    const bool limited = waitMs >= 0;
    const timing::Clock::time_point deadline =
        timing::Clock::now() + std::chrono::milliseconds(limited ? waitMs : 0);
    for (;;) {
        // Abort and time-out both answer 0 with revents cleared; callers that must tell them apart
        // ask IsAborted afterwards.
        if (IsAborted()) {
            return 0;
        }
        int wait = limited ? detail::RemainingMilliseconds(deadline) : -1;
        if (abort_) {
            wait = wait < 0 ? kAbortSliceMs : std::min(wait, kAbortSliceMs);
        }
        pollfd entry{s, events, 0};
        const int polled = ::poll(&entry, 1, wait);
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled != 0) {
            revents = entry.revents;
            return polled;
        }
        // An empty slice is not yet a time-out: a limited wait ends here only once its deadline
        // has passed, and an unlimited one goes round again.
        if (limited && detail::RemainingMilliseconds(deadline) == 0) {
            return 0;
        }
    }
}

bool TcpMockClient::Open() {
    if (IsConnected()) {
        return true;
    }
    socket_ = Connect(host_, port_);
    WriteConnectOutcome();
    return IsConnected();
}

bool TcpMockClient::Send(const SocketMessagePtr& message) {
    if (!IsConnected() && !Open()) {
        return false;
    }
    if (!message || !message->data) {
        return false;
    }
    const Bytes& bytes = *message->data;
    std::size_t sent = 0;
    // send may take only part of the buffer. If 600 of 1000 bytes went out, the next round starts
    // at offset 600 with 400 left.
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it
        // SIGPIPE would by default end the process.
        const ssize_t count =
            ::send(socket_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // A count of 0 makes no progress and sets no errno, so it is reported as EIO instead of
        // looping forever. The socket stays open, which tells Exchange that part of the message
        // may be out.
        if (count <= 0) {
            const int error = count < 0 ? errno : EIO;
            log_.Write("Send error: Sent only ", sent, " out of ", bytes.size(), "\n",
                       ErrorText(error), "\n");
            return false;
        }
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

SocketMessagePtr TcpMockClient::Receive(std::int32_t id, int timeoutMs) {
    return ReceivePiece(id, detail::PollTimeout(timeoutMs));
}

// Waits for input and answers what one recv delivers, which may be only part of a reply; joining
// the pieces is left to session_. The id is put on the message locally and is not compared with
// anything received.
SocketMessagePtr TcpMockClient::ReceivePiece(std::int32_t id, int pollMs) {
    if (!IsConnected()) {
        return nullptr;
    }
    int failedPolls = 0;
    for (;;) {
        short revents = 0;
        const int polled = PollFor(socket_, POLLIN, pollMs, revents);
        if (polled < 0) {
            log_.Write("Poll faillure: ", ErrorText(errno), "\n");
            timing::SleepFor(kPollRetryPause);
            // Failed polls are counted over the whole call: the third one gives up, after its
            // pause, and leaves the connection open.
            if (++failedPolls >= kPollAttempts) {
                return nullptr;
            }
            continue;
        }
        if (polled == 0) {
            if (!IsAborted()) {
                log_.Write("Poll timeout\n");
            }
            return nullptr;
        }
        const SocketHandle s = socket_;
        // POLLIN is looked at before POLLHUP because both can be set together: bytes sent before
        // the peer hung up are still read, and the end then shows as a count of 0.
        if ((revents & POLLIN) != 0) {
            SocketMessagePtr message = MakeSocketMessage(id, kReadSize);
            const ssize_t count = ::recv(s, message->data->data(), kReadSize, 0);
            if (count > 0) {
                message->data->resize(static_cast<std::size_t>(count));
                return message;
            }
            if (count == 0) {
                log_.Write("socket: ", s, " hung up\n");
            } else {
                const int error = errno;
                // Readiness can turn out to be stale, and a signal can interrupt recv; neither
                // says anything about the connection, so it polls again.
                if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) {
                    continue;
                }
                log_.Write("recv returned error: ", ErrorText(error), "\n");
            }
            Stop();
            return nullptr;
        }
        if ((revents & POLLHUP) != 0) {
            log_.Write("socket: ", s, " hung up\n");
            Stop();
            return nullptr;
        }
        if ((revents & POLLNVAL) != 0) {
            log_.Write("socket: ", s, " invalid\n");
            Stop();
            return nullptr;
        }
        return nullptr;
    }
}

void TcpMockClient::DiscardPending() {
    if (!IsConnected()) {
        return;
    }
    std::uint8_t scratch[kReadSize];
    // The bound keeps a peer that sends without pause from holding this loop: at most 4096 reads
    // of 1460 bytes, 5,980,160 bytes, are dropped.
    for (int i = 0; i < kMaxDiscardedPieces; ++i) {
        // The socket is blocking, so MSG_DONTWAIT is what lets the loop end: an empty queue gives
        // EAGAIN, the normal way out below.
        const ssize_t count = ::recv(socket_, scratch, sizeof(scratch), MSG_DONTWAIT);
        if (count > 0) {
            continue;
        }
        if (count == 0) {
            // The server closed the connection; the send that follows connects again.
            log_.Write("socket: ", socket_, " hung up\n");
            Stop();
            return;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (error != EAGAIN && error != EWOULDBLOCK) {
            log_.Write("recv returned error: ", ErrorText(error), "\n");
            Stop();
        }
        return;
    }
}

void TcpMockClient::Stop() {
    Close("Stopping client...\n", "Client stopped.\n");
}

void TcpMockClient::Break() {
    if (IsConnected()) {
        broken_ = true;
    }
}

void TcpMockClient::AbandonSelection() {
    selected_.reset();
    // Set directly and not through Break, which does nothing on a closed connection; the restore
    // has to happen in that case too.
    broken_ = true;
}

void TcpMockClient::SetUpBeforeNextExchange(const Guid& token) {
    // Restore presents this token to OpenSession, which clears setUpPending_ once the session is
    // open.
    token_ = token;
    selected_.reset();
    broken_ = true;
    setUpPending_ = true;
}

// Replays the set-up in the order the session needs: connect, init, open, select. Each step runs
// only if the one before succeeded, and steps with nothing recorded are skipped; with no init
// answered and no token, connecting is enough.
std::int32_t TcpMockClient::Restore() {
    // Whatever the old connection still delivers goes with it.
    Stop();
    // Makes the nested Exchange calls skip the hold-off and the restore check; with broken_ still
    // set they would otherwise call Restore again without end. It also keeps the init and open
    // replies from clearing selected_.
    restoring_ = true;
    session_.state = MockSessionState::kStateNew;
    session_.serverId = Guid{};
    session_.replyBuffer.reset();
    session_.lastError = kMockErrorSuccess;
    std::int32_t result = Open() ? kMockErrorSuccess : kMockErrorSendFailed;
    // A session to open needs an init first, also when no init was ever answered (a set-up that
    // failed).
    if (result == kMockErrorSuccess && (identified_ || token_)) {
        result = SendInitMessage();
    }
    if (result == kMockErrorSuccess && token_) {
        // A copy, because OpenSession takes a reference and assigns token_ from it; the same goes
        // for the selected device below.
        const Guid token = *token_;
        result = OpenSession(token);
    }
    if (result == kMockErrorSuccess && selected_) {
        const Guid device = *selected_;
        MockDeviceRecord record;
        result = SelectDevice(device, record);
    }
    restoring_ = false;
    if (result == kMockErrorSuccess) {
        broken_ = false;
    } else {
        // Nothing half-restored is left open; the next exchange starts over.
        broken_ = true;
        Stop();
    }
    return result;
}

void TcpMockClient::HoldOff(std::int32_t error) {
    holdOffUntil_ = timing::Deadline(std::chrono::milliseconds(kUnreachableHoldOffMs));
    holdOffError_ = error;
}

// Answers a session error number, or what prepare returned if it refused the request. The order
// matters: hold-off, restore, prepare, discard, send, receive. A failure after bytes may have gone
// out marks the session broken, so that a late reply is not taken for the answer to the next
// request.
template <class Prepare>
std::int32_t TcpMockClient::Exchange(std::size_t baseSize, Prepare prepare, int timeoutMs,
                                     bool logFailure, bool holdOff) {
    if (!restoring_ && holdOff && holdOffUntil_) {
        if (timing::Clock::now() < *holdOffUntil_) {
            return holdOffError_;
        }
        holdOffUntil_.reset();
    }
    if (broken_ && !restoring_) {
        const std::int32_t restored = Restore();
        if (restored != kMockErrorSuccess) {
            HoldOff(restored);
            return restored;
        }
    }
    const std::int32_t id = counter_;
    // Counting in unsigned arithmetic avoids signed overflow: after 2147483647 the id goes on at
    // -2147483648.
    counter_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(counter_) + 1u);
    const SocketMessagePtr message = MakeSocketMessage(id, baseSize);
    const int prepared = prepare(message);
    // A refused request ends here with nothing sent, so the connection stays in step and needs no
    // Break.
    if (prepared != MockSessionState::kComplete) {
        return prepared;
    }
    // Done right before sending, since bytes already waiting cannot belong to a request that has
    // not gone out.
    DiscardPending();
    if (!Send(message)) {
        if (!IsConnected()) {
            // The server could not be reached at all.
            if (!restoring_) {
                HoldOff(kMockErrorSendFailed);
            }
        } else {
            Break();  // part of the request may have gone out
        }
        return kMockErrorSendFailed;
    }
    const timing::Clock::time_point deadline =
        timing::Clock::now() +
        timing::ScaledAtLeast(std::chrono::milliseconds(kExchangeTimeLimitMs),
                              std::chrono::milliseconds(kExchangeTimeLimitFloorMs));
    const int pieceMs = detail::PollTimeout(timeoutMs);
    for (;;) {
        const int remaining = detail::RemainingMilliseconds(deadline);
        // Each wait is the shorter of the two limits: with 300 ms per piece and 120 ms left of the
        // exchange, it waits 120 ms. With nothing left it does not read at all.
        const SocketMessagePtr piece =
            remaining == 0 ? nullptr : ReceivePiece(id, std::min(pieceMs, remaining));
        if (!piece) {
            // The reply may still come: it must never be read as the answer to another request.
            Break();
            return kMockErrorReceiveFailed;
        }
        const int checked = session_.OnReply(piece);
        if (checked == MockSessionState::kIncomplete) {
            continue;  // each further piece gets the per-piece time-out again, within the limit
        }
        if (checked == MockSessionState::kComplete) {
            // The server answers: nothing to hold off any more.
            holdOffUntil_.reset();
            // Once set it stays set, as Restore itself puts the state back to new and still has to
            // know that an init is due.
            identified_ = identified_ || session_.state != MockSessionState::kStateNew;
            // A reply that ended the selection (a release) ends what a restore brings back.
            if (!restoring_ && session_.state != MockSessionState::kStateDeviceSelected) {
                selected_.reset();
            }
            return kMockErrorSuccess;
        }
        std::int32_t error = static_cast<std::int32_t>(session_.lastError);
        if (error == kMockErrorSuccess) {
            error = kMockErrorInvalidClientState;  // never report a failed check as success
        }
        // A whole header with the server's own error number leaves the stream in step; any other
        // refused reply may be followed by bytes that belong to it.
        if (!session_.ServerReportedError()) {
            Break();
        }
        if (logFailure) {
            log_.Write(MockErrorText(error), "\n");
        }
        return error;
    }
}

namespace {

// The reply type of the complete reply in the session's buffer.
std::uint32_t ReplyType(const MockSessionState& session) {
    return ReadU32Le(*session.replyBuffer->data, 28);
}

}  // namespace

std::int32_t TcpMockClient::SendInitMessage() {
    return Exchange(
        MockSessionState::kInitSize,
        [this](const SocketMessagePtr& m) { return session_.PrepareInit(m); }, kReplyTimeoutMs,
        true);
}

std::int32_t TcpMockClient::OpenSession(const Guid& token) {
    const std::int32_t result = Exchange(
        MockSessionState::kOpenSessionSize,
        [this, &token](const SocketMessagePtr& m) { return session_.PrepareOpenSession(m, token); },
        kReplyTimeoutMs, false);
    // Only an open-session reply opens the session; another accepted type leaves it closed.
    if (result == kMockErrorSuccess && ReplyType(session_) != MockSessionState::kTypeOpenSession) {
        return kMockErrorInvalidRepliedCmd;
    }
    if (result == kMockErrorSuccess) {
        token_ = token;
        setUpPending_ = false;
    }
    return result;
}

std::int32_t TcpMockClient::ListDevices(std::vector<MockDeviceRecord>& devices) {
    // The last argument turns the hold-off off for this request; a broken session is still
    // restored first.
    const std::int32_t result = Exchange(
        MockSessionState::kHeaderSize,
        [this](const SocketMessagePtr& m) {
            return session_.PrepareSessionRequest(m, MockSessionState::kTypeListDevices);
        },
        kReplyTimeoutMs, false, false);
    if (result != kMockErrorSuccess) {
        return result;
    }
    // The reply check made sure that every announced record is there.
    return ReadListedDevices(*session_.replyBuffer->data, devices) ? result
                                                                   : kMockErrorInvalidMessageBuffer;
}

std::int32_t TcpMockClient::SelectDevice(const Guid& deviceId, MockDeviceRecord& record) {
    Bytes payload(16);
    WriteGuidBytes(deviceId, payload.data());
    const std::int32_t result = Exchange(
        MockSessionState::kHeaderSize,
        [this, &payload](const SocketMessagePtr& m) {
            return session_.PrepareSessionRequest(m, MockSessionState::kTypeSelectDevice, &payload);
        },
        kReplyTimeoutMs, false);
    if (result != kMockErrorSuccess) {
        return result;
    }
    // Recorded before the record is read: the server has accepted the selection even if its record
    // cannot be parsed, and a restore must bring it back.
    selected_ = deviceId;
    return ReadSelectedDevice(*session_.replyBuffer->data, record) ? result
                                                                   : kMockErrorInvalidMessageBuffer;
}

std::int32_t TcpMockClient::ReleaseDevice() {
    // selected_ is not touched here; Exchange clears it when the accepted reply leaves the session
    // without a selected device.
    const std::int32_t result = Exchange(
        MockSessionState::kHeaderSize,
        [this](const SocketMessagePtr& m) {
            return session_.PrepareDeviceRequest(m, MockSessionState::kTypeRelease);
        },
        kReplyTimeoutMs, false);
    // A command reply does not release the device.
    if (result == kMockErrorSuccess && ReplyType(session_) != MockSessionState::kTypeRelease) {
        return kMockErrorInvalidRepliedCmd;
    }
    return result;
}

std::int32_t TcpMockClient::SendCommand(const Bytes& payload, Bytes& reply) {
    const std::int32_t result = Exchange(
        MockSessionState::kHeaderSize,
        [this, &payload](const SocketMessagePtr& m) {
            return session_.PrepareDeviceRequest(m, MockSessionState::kTypeCommand, &payload);
        },
        kCommandTimeoutMs, false);
    if (result != kMockErrorSuccess) {
        return result;
    }
    // A release reply carries no command reply (and has released the device).
    if (ReplyType(session_) != MockSessionState::kTypeCommand) {
        return kMockErrorInvalidRepliedCmd;
    }
    return ReadCommandReplyBytes(*session_.replyBuffer->data, reply)
               ? result
               : kMockErrorInvalidMessageBuffer;
}

}  // namespace zelkor::utilities::socket_library
