#pragma once

// A protocol channel: one transport channel joined to one protocol kind ("config", "pjp",
// "fw-load", "fw-version", "file-transfer", ...). Subclasses frame outgoing packets for their
// transport and turn what comes back into reply packets of their protocol's class. Callers use a
// facade in the order Lock, Write, Read (one or more times), Unlock.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace zelkor::network::transport {
class Channel;
}

namespace zelkor::protocol {
class Packet;
}

namespace zelkor::protocol::channel {

// Thrown (as a plain int) by Read when the facade's protocol kind names nothing it can serve: the
// library's signal for a missing or unusable channel.
inline constexpr int kUnusableChannel = 42;

// Thrown by Read or Write when the channel could not carry the request out; the text says what
// failed, and the command that ran the exchange reports it as its failure's message.
class ChannelFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Facade {
  public:
    explicit Facade(std::shared_ptr<network::transport::Channel> transport)
        : transport_(std::move(transport)) {}
    virtual ~Facade();

    Facade(const Facade&) = delete;
    Facade& operator=(const Facade&) = delete;

    // Reads one reply; empty when nothing could be made of it. Throws kUnusableChannel when the
    // protocol kind names no reply class of this facade.
    virtual std::shared_ptr<Packet> Read() = 0;
    // Frames and writes the request; true when the transport accepted the bytes.
    virtual bool Write(std::shared_ptr<Packet> packet) = 0;
    // Stores the protocol kind by which agents find this channel.
    virtual void SetProtocol(const std::string& protocol) = 0;
    // Camera property range query: fills minimum, maximum and step; true when they were filled.
    virtual bool GetPropertyRange(std::int32_t property, std::array<std::int64_t, 3>& range,
                                  bool selector, std::int32_t flags) = 0;
    // Hold and release the process-wide lock of a shared transport around one exchange; nothing
    // for transports that need none. Neither throws.
    virtual void Lock() {}
    virtual void Unlock() {}
    // Lock, for a caller that may stop waiting: while another holds the lock, `stop` is asked at
    // least every 20 ms, and once it answers true the wait ends with false and nothing held.
    // Transports whose lock is never held long take it as Lock does.
    virtual bool LockUnless(const std::function<bool()>& /*stop*/) {
        Lock();
        return true;
    }
    // Why the last Write was refused, for the failed response: a sentence, or empty when the
    // facade has nothing to say.
    virtual std::string FailureText() const { return {}; }

    const std::string& Protocol() const { return protocol_; }
    const std::shared_ptr<network::transport::Channel>& TransportChannel() const {
        return transport_;
    }

  protected:
    // Stores a new protocol kind. Agents read the kind without a lock while their commands run,
    // and a device's set-up stores the same kind again on every initialisation: an unchanged kind
    // is left untouched, so those reads never meet a write.
    void StoreProtocol(const std::string& protocol) {
        if (protocol_ != protocol) {
            protocol_ = protocol;
        }
    }

    std::shared_ptr<network::transport::Channel> transport_;
    std::string protocol_;
};

// Holds a channel's lock (Lock/Unlock) for one exchange or one stretch of work, and releases it on
// every exit.
class FacadeLock {
  public:
    explicit FacadeLock(Facade& facade) : facade_(facade) { facade_.Lock(); }
    ~FacadeLock() { facade_.Unlock(); }
    FacadeLock(const FacadeLock&) = delete;
    FacadeLock& operator=(const FacadeLock&) = delete;

  private:
    Facade& facade_;
};

}  // namespace zelkor::protocol::channel
