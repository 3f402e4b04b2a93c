/*
 * Stands in for a device channel in tests: reads are answered from a script, writes are recorded,
 * and the static builders produce the packets a device's reply would parse to. Writes feed reads,
 * because the responder is given the most recently recorded packet, so a script that relies on it
 * needs a write first. Settings, queue and counters sit behind one non-recursive mutex, which is
 * released before a hook or responder runs, so these callbacks may call back into the facade.
 */
#include "support/ScriptedFacade.h"

#include "protocol/ConfigurationPacket.h"
#include "protocol/FileTransferPacket.h"
#include "protocol/FirmwarePackets.h"
#include "protocol/PjpPacket.h"

namespace zelkor::test {

ScriptedFacade::ScriptedFacade(std::int32_t transportType, const std::string& protocol,
                               std::size_t maxWrite)
    : Facade(std::make_shared<ScriptedChannel>(transportType, maxWrite)) {
    // A virtual call from a constructor binds to this class's version, so a subclass override
    // would not run here.
    SetProtocol(protocol);
}

namespace {

// A case-sensitive substring match: the kind may stand anywhere in the protocol name.
bool Has(const std::string& protocol, const char* kind) {
    return protocol.find(kind) != std::string::npos;
}

// Whether the protocol's packet class reads a HID report without its report id.
bool DropsReportId(const std::string& protocol) {
    return Has(protocol, "config") || Has(protocol, "file-transfer");
}

}  // namespace

std::shared_ptr<protocol::Packet> ScriptedFacade::ReplyFromBytes(const std::string& protocol,
                                                                 const Bytes& bytes) {
    // The reply class is chosen by the protocol kind alone, in the order a HID facade tests it.
    auto shared = MakeSharedBytes(bytes);
    // The first match wins, so a name holding both "config" and "file-transfer" is parsed as a
    // configuration packet.
    if (Has(protocol, "config")) {
        return protocol::configuration::Packet::FromBytes(shared);
    }
    if (Has(protocol, "fw-load") || Has(protocol, "loopback")) {
        return protocol::firmware_load::ReplyPacket::FromBytes(shared);
    }
    if (Has(protocol, "fw-version")) {
        return protocol::firmware_version::Packet::FromBytes(shared);
    }
    if (Has(protocol, "file-transfer")) {
        return protocol::file_transfer::Packet::FromBytes(shared);
    }
    // A name that matches none of the kinds above, the empty one included, is parsed as PJP.
    return protocol::pjp::Packet::FromBytes(shared);
}

// For example, "config" gets 63 zero bytes, while "fw-load" gets all 64.
std::shared_ptr<protocol::Packet> ScriptedFacade::ZeroFilledReply(const std::string& protocol) {
    // A 64-byte report that a device left empty; some classes get it without its report id.
    return ReplyFromBytes(protocol, Bytes(DropsReportId(protocol) ? 63 : 64, 0));
}

std::shared_ptr<protocol::Packet> ScriptedFacade::ConfigurationReply(
    const protocol::Packet& request, const Bytes& payload) {
    // Casting a reference throws std::bad_cast when the request is of another class, so a
    // mismatched test fails here and not later on a wrong reply.
    const auto& q = dynamic_cast<const protocol::configuration::Packet&>(request);
    protocol::configuration::Packet reply(q.Version(), q.Sequence(), q.Destination(), q.Source(),
                                          q.CategoryId(), q.FunctionId(), '=',
                                          MakeSharedBytes(payload), q.PropertyName(), {});
    // The reply goes out to bytes and is parsed again, so the test receives a packet built by the
    // same parser as raw input.
    return protocol::configuration::Packet::FromBytes(MakeSharedBytes(*reply.WireBytes()));
}

std::shared_ptr<protocol::Packet> ScriptedFacade::PjpReply(const protocol::Packet& request,
                                                                const Bytes& payload) {
    const auto& q = dynamic_cast<const protocol::pjp::Packet&>(request);
    auto reply = protocol::pjp::Packet::MakeTagged(
        0, q.Version(), 0, q.HostSequence(), q.CategoryId(), q.FunctionId(), '=', 0,
        MakeSharedBytes(payload), q.PropertyName(), {}, true);
    return protocol::pjp::Packet::FromBytes(MakeSharedBytes(*reply->WireBytes()));
}

std::shared_ptr<protocol::Packet> ScriptedFacade::ReplyTo(const protocol::Packet& request,
                                                          const Bytes& payload) {
    // The pointer cast gives null on a mismatch, so it can serve as a test. A request of neither
    // class goes on to ConfigurationReply, whose reference cast throws.
    if (dynamic_cast<const protocol::pjp::Packet*>(&request) != nullptr) {
        return PjpReply(request, payload);
    }
    return ConfigurationReply(request, payload);
}

// Decides under the lock what to answer, copies what that needs into locals, and builds the answer
// after the lock is gone.
std::shared_ptr<protocol::Packet> ScriptedFacade::Read() {
    std::shared_ptr<protocol::Packet> last;
    Responder responder;
    std::string protocol;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Counted before the throw and the mode switch, so failing and silent reads show up in
        // ReadCount too.
        ++reads_;
        if (throwOnRead_ != 0) {
            throw throwOnRead_;
        }
        protocol = protocol_;
        switch (mode_) {
            case Mode::kSilent:
                // The queue and the responder are left as they are, so a return to kScript goes on
                // from the same queued reply.
                return nullptr;
            case Mode::kZeroFilled:
                break;
            case Mode::kScript:
                // Queued replies go before the responder, one per read. A null entry gives a
                // single silent read.
                if (!replies_.empty()) {
                    auto reply = replies_.front();
                    replies_.pop_front();
                    return reply;
                }
                if (!responder_ || writes_.empty()) {
                    return nullptr;
                }
                responder = responder_;
                last = writes_.back().packet;
                break;
        }
    }
    // Only the zero-filled mode arrives here without a responder: the script mode has already
    // returned if none was set.
    if (!responder) {
        return ZeroFilledReply(protocol);
    }
    return responder(*last);
}

bool ScriptedFacade::Write(std::shared_ptr<protocol::Packet> packet) {
    WriteHook hook;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Works on a copy, so a SetWriteHook during the call cannot destroy the function while it
        // runs.
        hook = writeHook_;
    }
    // Without a hook, or for a null packet, the hook's side counts as accepting.
    const bool hookAccepts = !hook || !packet || hook(*packet);
    std::lock_guard<std::mutex> lock(lock_);
    // The bytes must be copied before the packet is moved into the record below. A null packet, or
    // one without wire bytes, is recorded with empty bytes.
    Bytes bytes = packet && packet->WireBytes() ? *packet->WireBytes() : Bytes{};
    // Rejected writes are recorded too. As this follows the hook, a hook that asks for WriteCount
    // does not yet see its own packet.
    writes_.push_back(Written{std::move(packet), std::move(bytes), std::chrono::steady_clock::now()});
    return writeResult_ && hookAccepts;
}

void ScriptedFacade::SetWriteHook(WriteHook hook) {
    std::lock_guard<std::mutex> lock(lock_);
    writeHook_ = std::move(hook);
}

void ScriptedFacade::SetProtocol(const std::string& protocol) {
    std::lock_guard<std::mutex> lock(lock_);
    protocol_ = protocol;
}

bool ScriptedFacade::GetPropertyRange(std::int32_t, std::array<std::int64_t, 3>&, bool,
                                      std::int32_t) {
    // Reports no range and leaves the caller's array untouched.
    return false;
}

// Only counts the call: the mutex is free again on return, so this excludes no other thread, and
// Unlock needs no earlier Lock.
void ScriptedFacade::Lock() {
    std::lock_guard<std::mutex> lock(lock_);
    ++locks_;
}

void ScriptedFacade::Unlock() {
    std::lock_guard<std::mutex> lock(lock_);
    ++unlocks_;
}

void ScriptedFacade::SetMode(Mode mode) {
    std::lock_guard<std::mutex> lock(lock_);
    mode_ = mode;
}

void ScriptedFacade::QueueReply(std::shared_ptr<protocol::Packet> reply) {
    std::lock_guard<std::mutex> lock(lock_);
    replies_.push_back(std::move(reply));
}

void ScriptedFacade::QueueReplyBytes(const Bytes& bytes) {
    std::string protocol;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // The protocol at queueing time picks the class; a later SetProtocol does not change
        // replies already queued.
        protocol = protocol_;
    }
    // Must run after the block above has released the mutex, since QueueReply locks it again.
    QueueReply(ReplyFromBytes(protocol, bytes));
}

void ScriptedFacade::SetResponder(Responder responder) {
    std::lock_guard<std::mutex> lock(lock_);
    responder_ = std::move(responder);
}

void ScriptedFacade::SetWriteResult(bool accepted) {
    std::lock_guard<std::mutex> lock(lock_);
    writeResult_ = accepted;
}

void ScriptedFacade::ThrowOnRead(int code) {
    std::lock_guard<std::mutex> lock(lock_);
    // The code stays in force for every following read until it is set to 0, which turns throwing
    // off.
    throwOnRead_ = code;
}

std::vector<ScriptedFacade::Written> ScriptedFacade::Writes() const {
    std::lock_guard<std::mutex> lock(lock_);
    // The list is a copy, but its packet pointers share the packets with the recorded entries.
    return writes_;
}

std::size_t ScriptedFacade::WriteCount() const {
    std::lock_guard<std::mutex> lock(lock_);
    return writes_.size();
}

std::size_t ScriptedFacade::ReadCount() const {
    std::lock_guard<std::mutex> lock(lock_);
    return reads_;
}

int ScriptedFacade::LockCount() const {
    std::lock_guard<std::mutex> lock(lock_);
    return locks_;
}

int ScriptedFacade::UnlockCount() const {
    std::lock_guard<std::mutex> lock(lock_);
    return unlocks_;
}

}  // namespace zelkor::test
