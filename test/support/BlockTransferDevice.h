#pragma once

// A simulated PJP block-transfer device: it reads each request packet from its wire bytes,
// records it, and answers a block-transfer request with a block-transfer reply carrying the reply
// bit, the request's sequence as echo and its direction, and a tagged request with a tagged
// reply ("sticky_errors" reads answer the scripted rx and tx bytes). By rule it stays silent,
// answers with a void (zero-filled) buffer or a NAK; it can pace its answers at one per frame
// time. Packets without the request flag (the abort) get no reply.
//
// Two ways to reach it: attached to a ScriptedFacade (Attach()), it records every packet written
// and answers every read; as the responder of a UdpPeer on 127.0.0.1 (UdpResponder()), it
// answers every datagram.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Utilities/Bytes.h"
#include "platform/sim/UsbSimulator.h"
#include "protocol/Packet.h"
#include "support/ScriptedFacade.h"
#include "support/UdpPeer.h"

namespace zelkor::test {

class BlockTransferDevice {
  public:
    enum class Action { kAnswer, kSilent, kVoid, kNak };

    // One request as the device read it.
    struct Request {
        bool valid = false;
        bool block = false;            // a block-transfer request, else a tagged one
        std::uint8_t version = 0;
        std::uint8_t sequence = 0;
        std::uint8_t header = 0;       // block header byte
        std::uint8_t opcode = 0;       // 0 xfer, 1 init, 2 exec, 3 abort
        bool requestFlag = false;
        std::array<std::optional<std::uint32_t>, 8> fields{};  // by presence bit
        Bytes payload;                 // block payload, or the tagged message's payload
        std::uint8_t category = 0;     // tagged requests
        std::uint8_t function = 0;
        Bytes wire;
    };

    // Chooses the answer to a request; `answer` counts the answers given before (from 0).
    using Rule = std::function<Action(const Request& request, std::size_t answer)>;

    BlockTransferDevice() = default;

    // Reply bytes for one request's bytes; nothing for silence.
    std::optional<Bytes> Answer(const Bytes& request);
    // Records what the facade writes (refusing the writes `refuse` names) and answers its reads,
    // each read from the last request written.
    void Attach(ScriptedFacade& facade,
                std::function<bool(const Request&)> refuse = nullptr);
    // A UdpPeer responder.
    UdpPeer::Responder UdpResponder();
    // The responder of a PJP HID collection of the USB simulator: each output report is a
    // request, each answer goes back as one 64-byte input report.
    platform::sim::HidResponder HidResponder();

    void SetRule(Rule rule);
    // Forgets requests, rule, observer and answers.
    void Reset();
    void SetFrameTime(std::chrono::microseconds frameTime);
    void SetStickyErrors(std::uint8_t rx, std::uint8_t tx);
    // Called with each request as it is recorded (before the answer).
    void SetObserver(std::function<void(const Request&)> observer);

    // Observations.
    std::vector<Request> Requests() const;
    std::size_t CountOf(std::uint8_t opcode) const;  // block-transfer requests of one opcode
    std::size_t StickyReads() const;
    std::size_t InvalidCount() const;
    // The frame payloads received, in order.
    Bytes Received() const;

    // Reads request bytes the way the device does.
    static Request Parse(const Bytes& wire);

  private:
    std::optional<Bytes> Respond(const Request& request);
    void Record(const Request& request);

    mutable std::mutex lock_;
    Rule rule_;
    std::chrono::microseconds frameTime_{0};
    std::chrono::steady_clock::time_point nextSlot_{};
    std::uint8_t stickyRx_ = 0;
    std::uint8_t stickyTx_ = 0;
    std::function<void(const Request&)> observer_;
    std::vector<Request> requests_;
    std::size_t answers_ = 0;
};

}  // namespace zelkor::test
