#pragma once

// A protocol channel facade for tests: it records every packet written (with its bytes as they
// were at the write), and answers reads by a script: given replies in order, a responder that
// builds a reply from the last request, silence (no reply), or zero-filled buffers as a device
// that timed out would leave them. It runs under any transport type and any protocol kind.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Utilities/Bytes.h"
#include "network/Channel.h"
#include "protocol/ChannelFacade.h"
#include "protocol/Packet.h"

namespace zelkor::test {

// A transport channel that only has a type and sizes; the scripted facade moves no bytes.
class ScriptedChannel : public network::transport::Channel {
  public:
    explicit ScriptedChannel(std::int32_t type, std::size_t maxWrite = 64)
        : Channel(L"scripted", type), maxWrite_(maxWrite) {}
    std::size_t MaxWriteSize() const override { return maxWrite_; }
    std::size_t MaxReadSize() const override { return maxWrite_; }

  private:
    std::size_t maxWrite_;
};

class ScriptedFacade : public protocol::channel::Facade {
  public:
    enum class Mode {
        kScript,      // replies from the queue, then the responder, then silence
        kSilent,      // every read answers nothing
        kZeroFilled,  // every read answers a zero-filled buffer of the protocol's packet class
    };

    // Builds a reply for the last request written; may return null for silence.
    using Responder = std::function<std::shared_ptr<protocol::Packet>(const protocol::Packet&)>;

    struct Written {
        std::shared_ptr<protocol::Packet> packet;
        Bytes bytes;  // the packet's wire bytes at the moment of the write
        std::chrono::steady_clock::time_point at{};  // when it was written
    };

    explicit ScriptedFacade(std::int32_t transportType, const std::string& protocol = "config",
                            std::size_t maxWrite = 64);

    std::shared_ptr<protocol::Packet> Read() override;
    bool Write(std::shared_ptr<protocol::Packet> packet) override;
    void SetProtocol(const std::string& protocol) override;
    bool GetPropertyRange(std::int32_t property, std::array<std::int64_t, 3>& range, bool selector,
                          std::int32_t flags) override;
    void Lock() override;
    void Unlock() override;

    // Script.
    void SetMode(Mode mode);
    void QueueReply(std::shared_ptr<protocol::Packet> reply);
    // A reply built from raw bytes by the protocol's packet class (as a channel would read them).
    void QueueReplyBytes(const Bytes& bytes);
    void SetResponder(Responder responder);
    void SetWriteResult(bool accepted);
    // Called with every packet as it is written (outside the facade's lock, while the packet's
    // data record is still alive); a write is accepted when the hook and the write result agree.
    using WriteHook = std::function<bool(const protocol::Packet&)>;
    void SetWriteHook(WriteHook hook);
    // Makes the next reads throw this integer (as a channel of an unknown kind does).
    void ThrowOnRead(int code);

    // Observations.
    std::vector<Written> Writes() const;
    std::size_t WriteCount() const;
    std::size_t ReadCount() const;
    int LockCount() const;
    int UnlockCount() const;

    // A configuration reply answering `request` with the given payload (source and destination
    // swapped, get/set byte '='), as the device sends it.
    static std::shared_ptr<protocol::Packet> ConfigurationReply(const protocol::Packet& request,
                                                                const Bytes& payload);
    // A PJP reply answering `request` with the given payload: one tagged reply message with the
    // request's ids, echoing its sequence.
    static std::shared_ptr<protocol::Packet> PjpReply(const protocol::Packet& request,
                                                           const Bytes& payload);
    // The reply of the request's own protocol.
    static std::shared_ptr<protocol::Packet> ReplyTo(const protocol::Packet& request,
                                                     const Bytes& payload);
    // A zero-filled 64-byte report read back as the protocol's packet class.
    static std::shared_ptr<protocol::Packet> ZeroFilledReply(const std::string& protocol);
    // Bytes read back as the protocol's packet class.
    static std::shared_ptr<protocol::Packet> ReplyFromBytes(const std::string& protocol,
                                                            const Bytes& bytes);

  private:
    mutable std::mutex lock_;
    Mode mode_ = Mode::kScript;
    std::deque<std::shared_ptr<protocol::Packet>> replies_;
    Responder responder_;
    bool writeResult_ = true;
    WriteHook writeHook_;
    int throwOnRead_ = 0;
    std::vector<Written> writes_;
    std::size_t reads_ = 0;
    int locks_ = 0;
    int unlocks_ = 0;
};

}  // namespace zelkor::test
