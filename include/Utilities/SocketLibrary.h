#pragma once

// What the datagram socket and the mock-server client share: the message unit every socket
// operation sends and returns, the muted-by-default log stream each socket object writes its lines
// to, the process-wide count of socket objects, and a few address and wait helpers.
//
// Sockets are POSIX sockets. Neither socket class is safe for concurrent calls; their users
// serialise every call on one object.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

#include "Utilities/Bytes.h"

namespace zelkor::utilities::socket_library {

using SocketHandle = int;
inline constexpr SocketHandle kInvalidSocket = -1;

// The unit both socket classes send and return: an id chosen by the sender of a request (a
// received message carries the id the receiving call was given) and the bytes.
struct _SocketMessage {
    // `size` zero bytes.
    _SocketMessage(std::int32_t id, std::size_t size)
        : id(id), data(std::make_shared<Bytes>(size)) {}

    std::int32_t id;
    SharedBytes data;
};
using SocketMessagePtr = std::shared_ptr<_SocketMessage>;

// A new shared message with the id and `size` zero bytes.
SocketMessagePtr MakeSocketMessage(std::int32_t id, std::size_t size);

// An output stream that is its own (unbuffered) stream buffer: every character reaches overflow,
// which puts it to the target under the owner's log mutex unless the stream is muted. Writing to a
// muted stream never fails. The mutex is shared so that a stream that outlives its socket object
// stays safe to write to.
class safe_ostream : public std::streambuf, public std::ostream {
  public:
    safe_ostream(std::shared_ptr<std::mutex> mutex, std::ostream* target, bool muted);
    ~safe_ostream() override;

    bool IsMuted() const { return muted_; }

  protected:
    using int_type = std::streambuf::int_type;
    using traits_type = std::streambuf::traits_type;
    int_type overflow(int_type ch) override;

  private:
    std::shared_ptr<std::mutex> mutex_;
    std::ostream* target_;
    bool muted_;
};

// Process-wide count of live socket objects (datagram sockets and mock-server clients together).
// The first object of the process starts the socket layer, the last one ends it; on POSIX there is
// nothing to start, so the count is all that remains.
std::int32_t SocketObjectCount();

namespace detail {

// Counter steps of the socket-object count; Acquire answers whether the socket layer is usable.
bool AcquireSocketApi();
void ReleaseSocketApi();

// The log mutex and stream pair every socket object owns, with the swap of the stream.
class SocketLog {
  public:
    SocketLog();
    // Replaces the stream by a new one over `target`, muted when `enabled` is false.
    void SetOutputStream(std::ostream& target, bool enabled);
    std::shared_ptr<safe_ostream> Stream() const;

    template <class... Parts>
    void Write(const Parts&... parts) const {
        const std::shared_ptr<safe_ostream> stream = Stream();
        (*stream << ... << parts);
    }

  private:
    std::shared_ptr<std::mutex> mutex_;
    std::shared_ptr<safe_ostream> stream_;
};

// The system text of an error number (errno value).
std::string SystemErrorText(int code);
// The resolver's text of a getaddrinfo result, on one line, at most 1024 characters.
std::string ResolverErrorText(int result);

// One resolved address: the first IPv4 address of the list, else the first IPv6 one.
struct ChosenAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
    int family = 0;
    int type = 0;
    int protocol = 0;
};

// getaddrinfo with the passive flag, any family and the socket type. Answers the resolver's result
// (0 on success) and sets `found` when an IPv4 or IPv6 address was chosen. An empty host stands for
// the wildcard address.
int Resolve(const std::string& host, const std::string& port, int socketType, ChosenAddress& chosen,
            bool& found);

// Resolves host and port for a socket of `socketType`, writes what was found to the log, and
// creates a socket for the chosen address (`what` names it in the failure line). Answers the
// socket, or kInvalidSocket. `error` is the last system error met on the way (0 when none), for
// the caller's own error record; `failure`, when given, receives why no socket was made ("Cannot
// find HOST:PORT: REASON", "Cannot make a socket for HOST:PORT: REASON"), and is left as it is
// otherwise.
SocketHandle OpenResolvedSocket(const SocketLog& log, const std::string& host,
                                const std::string& port, int socketType, const char* what,
                                ChosenAddress& chosen, int& error, std::string* failure = nullptr);

// "IPv4" or "IPv6"; the numeric address text; the port number in host order.
const char* FamilyName(int family);
std::string NumericAddress(const sockaddr_storage& address);
int PortNumber(const sockaddr_storage& address);

// True when both hold the same family, address and port.
bool SameEndpoint(const sockaddr_storage& a, socklen_t aLength, const sockaddr_storage& b,
                  socklen_t bLength);

// What a shortened time scale leaves at least of a wait for the peer's answer (a reply's piece, a
// connect's handshake), when the wait asked for is that long.
constexpr int kPeerWaitFloorMs = 250;

// A wait of `milliseconds` for the peer as a poll time-out through the time helper (tests may
// shorten it, down to kPeerWaitFloorMs); negative stays negative (no limit), a positive wait never
// becomes 0.
int PollTimeout(std::int64_t milliseconds);
// Whole milliseconds (rounded up) left until `deadline`, 0 once it has passed.
int RemainingMilliseconds(std::chrono::steady_clock::time_point deadline);

// What both socket classes hold: the socket, its own log stream and the last system error.
class SocketObject {
  public:
    SocketObject() = default;
    SocketObject(const SocketObject&) = delete;
    SocketObject& operator=(const SocketObject&) = delete;

    void SetOutputStream(std::ostream& target, bool enabled) {
        log_.SetOutputStream(target, enabled);
    }
    // The system text of an error number, kept (with the number) until the next call.
    const std::string& ErrorText(int code);
    SocketHandle Socket() const { return socket_; }

  protected:
    ~SocketObject() = default;
    // Shuts the socket down and closes it between the two log lines; nothing when it is closed.
    void Close(const char* stopping, const char* stopped);

    SocketHandle socket_ = kInvalidSocket;
    SocketLog log_;
    int errorCode_ = 0;
    std::string errorText_;
};

}  // namespace detail
}  // namespace zelkor::utilities::socket_library
