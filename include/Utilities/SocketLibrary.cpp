/*
 * Holds what socket classes share: a muted-by-default log stream, a count of socket objects, and
 * helpers for resolving addresses, comparing them and computing poll time-outs. OpenResolvedSocket
 * carries the main path: Resolve copies one address out of the resolver's list, the address is
 * logged, and a socket is created from it. SocketObject::Close later ends the socket its object
 * holds. Each log line fetches the current stream through SocketLog and reaches its target one
 * character at a time through safe_ostream. The stream and its SocketLog share one mutex, which
 * guards both the swap of the stream and the output.
 */
#include "Utilities/SocketLibrary.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <system_error>

#include "Utilities/Time.h"

namespace zelkor::utilities::socket_library {
namespace {

// Atomic, so objects may be made and destroyed on different threads without a lock of their own.
std::atomic<std::int32_t> g_socketObjects{0};

}  // namespace

SocketMessagePtr MakeSocketMessage(std::int32_t id, std::size_t size) {
    return std::make_shared<_SocketMessage>(id, size);
}

// The streambuf base is built before the ostream base, which receives this object as its buffer.
// No put area is set, so each character goes to overflow. The target is not owned and must outlive
// every holder of an unmuted stream.
safe_ostream::safe_ostream(std::shared_ptr<std::mutex> mutex, std::ostream* target, bool muted)
    : std::streambuf(),
      std::ostream(this),
      mutex_(std::move(mutex)),
      target_(target),
      muted_(muted) {}

safe_ostream::~safe_ostream() = default;

std::streambuf::int_type safe_ostream::overflow(int_type ch) {
    if (!muted_ && target_ != nullptr && !traits_type::eq_int_type(ch, traits_type::eof())) {
        // The lock covers one character, not a whole line. The mutex is not recursive, so nobody
        // may write to an unmuted stream while holding it.
        std::lock_guard<std::mutex> lock(*mutex_);
        target_->put(traits_type::to_char_type(ch));
    }
    // Success in every case, so that a muted stream never enters a failed state.
    return 0;
}

std::int32_t SocketObjectCount() {
    return g_socketObjects.load();
}

namespace detail {

// Each call must be paired with one ReleaseSocketApi, or SocketObjectCount drifts.
bool AcquireSocketApi() {
    // POSIX sockets need no start-up call; the first object would make it here.
    g_socketObjects.fetch_add(1);
    return true;
}

void ReleaseSocketApi() {
    // The last object would end the socket layer here; POSIX has nothing to end.
    g_socketObjects.fetch_sub(1);
}

SocketLog::SocketLog()
    : mutex_(std::make_shared<std::mutex>()),
      stream_(std::make_shared<safe_ostream>(mutex_, &std::cout, true)) {}

// After the swap `fresh` holds the old stream and, being declared before the lock, lets go of it
// once the mutex is free. A writer that already fetched the old stream finishes on it.
void SocketLog::SetOutputStream(std::ostream& target, bool enabled) {
    auto fresh = std::make_shared<safe_ostream>(mutex_, &target, !enabled);
    std::lock_guard<std::mutex> lock(*mutex_);
    stream_.swap(fresh);
}

// Returns a shared copy, so the mutex is free again before the caller writes and overflow locks
// it.
std::shared_ptr<safe_ostream> SocketLog::Stream() const {
    std::lock_guard<std::mutex> lock(*mutex_);
    return stream_;
}

std::string SystemErrorText(int code) {
    return std::system_category().message(code);
}

std::string ResolverErrorText(int result) {
    // For EAI_SYSTEM the reason is in errno, so no call that may change errno should come between
    // getaddrinfo and this one.
    std::string text = result == EAI_SYSTEM ? SystemErrorText(errno) : gai_strerror(result);
    for (char& c : text) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    if (text.size() > 1023) {
        text.resize(1023);
    }
    return text;
}

int Resolve(const std::string& host, const std::string& port, int socketType, ChosenAddress& chosen,
            bool& found) {
    found = false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socketType;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* list = nullptr;
    // An empty host becomes null, which together with AI_PASSIVE yields the wildcard address. Host
    // and port cannot both be empty: getaddrinfo then fails.
    const int result = getaddrinfo(host.empty() ? nullptr : host.c_str(),
                                   port.empty() ? nullptr : port.c_str(), &hints, &list);
    if (result != 0) {
        list = nullptr;
    }
    const addrinfo* pick = nullptr;
    // IPv4 wins wherever it stands: for a list of IPv6, IPv4 A, IPv4 B this picks A. The second
    // loop runs only when no IPv4 entry was found.
    for (const addrinfo* a = list; a != nullptr && pick == nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            pick = a;
        }
    }
    for (const addrinfo* a = list; a != nullptr && pick == nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET6) {
            pick = a;
        }
    }
    // The copy goes into a fixed-size sockaddr_storage, hence the length check. When nothing is
    // picked, `chosen` keeps its former contents and only `found` tells.
    if (pick != nullptr && pick->ai_addrlen <= sizeof(sockaddr_storage)) {
        chosen = ChosenAddress{};
        std::memcpy(&chosen.address, pick->ai_addr, pick->ai_addrlen);
        chosen.length = pick->ai_addrlen;
        chosen.family = pick->ai_family;
        chosen.type = pick->ai_socktype;
        chosen.protocol = pick->ai_protocol;
        found = true;
    }
    if (list != nullptr) {
        freeaddrinfo(list);
    }
    return result;
}

SocketHandle OpenResolvedSocket(const SocketLog& log, const std::string& host,
                                const std::string& port, int socketType, const char* what,
                                ChosenAddress& chosen, int& error, std::string* failure) {
    error = 0;
    bool found = false;
    const int resolved = Resolve(host, port, socketType, chosen, found);
    const std::string endpoint = host + ":" + port;
    if (resolved != 0) {
        error = errno;
        const std::string reason = ResolverErrorText(resolved);
        log.Write("Couldn't get service info on:", port, ". Err: ", SystemErrorText(error), " ",
                  reason, "\n");
        if (failure != nullptr) {
            *failure = "Cannot find " + endpoint + ": " + reason;
        }
    }
    // A failed resolution also ends here, since `found` is then false; its failure text is already
    // set, so only a successful lookup without a usable address writes one.
    if (!found) {
        if (failure != nullptr && resolved == 0) {
            *failure = "Cannot find " + endpoint + ": it has no IPv4 or IPv6 address";
        }
        return kInvalidSocket;
    }
    log.Write("IP address for ", port, "  ", FamilyName(chosen.family), ": ",
              NumericAddress(chosen.address), ":", PortNumber(chosen.address), "\n");
    // SOCK_CLOEXEC sets close-on-exec as the socket is created, leaving no gap in which another
    // thread's fork and exec could inherit it.
    const SocketHandle s = ::socket(chosen.family, chosen.type | SOCK_CLOEXEC, chosen.protocol);
    if (s < 0) {
        error = errno;
        const std::string text = SystemErrorText(error);
        log.Write("Couldn't create ", what, " socket. Err: ", text, "\n", text, "\n");
        if (failure != nullptr) {
            *failure = "Cannot make a socket for " + endpoint + ": " + text;
        }
        return kInvalidSocket;
    }
    return s;
}

const char* FamilyName(int family) {
    return family == AF_INET6 ? "IPv6" : "IPv4";
}

// An address of another family gives an empty string. The buffer is sized for the longest IPv6
// text, which also covers IPv4.
std::string NumericAddress(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text,
                  sizeof(text));
    } else if (address.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text,
                  sizeof(text));
    }
    return text;
}

int PortNumber(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return 0;
}

bool SameEndpoint(const sockaddr_storage& a, socklen_t aLength, const sockaddr_storage& b,
                  socklen_t bLength) {
    // A zero length marks an address that was never filled in; it equals nothing, not even another
    // empty one.
    if (aLength == 0 || bLength == 0 || a.ss_family != b.ss_family) {
        return false;
    }
    // Fields are compared one by one because the padding and unused bytes of the storage may
    // differ for equal endpoints. Both ports are in network order, so no conversion is needed.
    if (a.ss_family == AF_INET) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
        return x.sin6_port == y.sin6_port &&
               std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(x.sin6_addr)) == 0;
    }
    return false;
}

int PollTimeout(std::int64_t milliseconds) {
    if (milliseconds < 0) {
        return -1;
    }
    if (milliseconds == 0) {
        return 0;
    }
    const auto real = timing::ScaledAtLeast(std::chrono::milliseconds(milliseconds),
                                            std::chrono::milliseconds(kPeerWaitFloorMs));
    const auto rounded = std::chrono::ceil<std::chrono::milliseconds>(real).count();
    // poll takes 0 as "do not wait", so a positive wait is kept at 1 or more.
    return rounded < 1 ? 1 : static_cast<int>(rounded);
}

int RemainingMilliseconds(std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
        return 0;
    }
    // Rounding up keeps a wait from ending early: 1.2 ms left gives 2, and 0.3 ms gives 1 instead
    // of a poll that returns at once.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

const std::string& SocketObject::ErrorText(int code) {
    errorCode_ = code;
    errorText_ = SystemErrorText(code);
    return errorText_;
}

void SocketObject::Close(const char* stopping, const char* stopped) {
    if (socket_ == kInvalidSocket) {
        return;
    }
    log_.Write(stopping);
    ::shutdown(socket_, SHUT_RDWR);
    ::close(socket_);
    // Marks the socket closed, so a repeated Close returns early and cannot close a descriptor
    // number the system has since given to something else.
    socket_ = kInvalidSocket;
    log_.Write(stopped);
}

}  // namespace detail
}  // namespace zelkor::utilities::socket_library
