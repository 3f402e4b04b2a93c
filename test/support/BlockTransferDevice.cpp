/*
 * Plays the device side of a packet exchange, so that host code can be tested without hardware.
 * Incoming bytes are parsed into a Request, recorded, and then answered as the rule, the frame
 * time and the stored sticky values dictate. The UDP and HID adapters run all of this through
 * Answer, while the scripted facade records in its write hook and answers in its responder. The
 * settings and the request list are shared between the transport's calls and the test, and lock_
 * guards them. The adapters' callbacks keep a pointer to this object, so it must outlive them.
 */
#include "support/BlockTransferDevice.h"

#include <algorithm>
#include <thread>

#include "protocol/PjpPacket.h"

namespace zelkor::test {

namespace pjp = protocol::pjp;

namespace {

// Tagged requests with this category and function are answered from the sticky values and counted
// by StickyReads.
constexpr std::uint8_t kStickyCategory = 0x05;
constexpr std::uint8_t kStickyFunction = 0x00;
constexpr std::size_t kReportSize = 64;

// The first byte is the most significant: 0x01 0x02 gives 0x0102. An empty view gives 0, and of
// more than four bytes only the last four remain.
std::uint32_t BigEndian(const protocol::ByteView& view) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < view.Size(); ++i) {
        value = value << 8 | view.Get(i);
    }
    return value;
}

}  // namespace

// A block header takes precedence over tagged messages, of which only the first is read. A packet
// with neither is marked invalid but still returned, so that it can be recorded and counted.
BlockTransferDevice::Request BlockTransferDevice::Parse(const Bytes& wire) {
    Request request;
    request.wire = wire;
    const auto packet = pjp::Packet::FromBytes(MakeSharedBytes(wire));
    request.valid = packet->IsValid();
    request.version = packet->Version();
    request.sequence = packet->HostSequence();
    if (packet->BlockHeader()) {
        request.block = true;
        request.header = packet->BlockHeader().Get(0);
        // The opcode sits in bits 1 and 2 of the header: 0x05 >> 1 is 2, so the opcode is 2.
        request.opcode = static_cast<std::uint8_t>((request.header >> 1) & 3);
        request.requestFlag = (request.header & pjp::kBlockRequestOrNak) != 0;
        for (std::size_t bit = 0; bit < 8; ++bit) {
            if (packet->BlockFields()[bit]) {
                request.fields[bit] = BigEndian(packet->BlockFields()[bit]);
            }
        }
        request.payload = packet->BlockPayload().ToBytes();
    } else if (!packet->TaggedMessages().empty()) {
        const auto& message = packet->TaggedMessages().front();
        request.category = message.CategoryId();
        request.function = message.FunctionId();
        request.payload = message.Payload().ToBytes();
        // Tagged messages have no such flag in this parser, so each counts as a request and can
        // get past the check in Respond.
        request.requestFlag = true;
    } else {
        request.valid = false;
    }
    return request;
}

void BlockTransferDevice::Record(const Request& request) {
    std::function<void(const Request&)> observer;
    {
        std::lock_guard<std::mutex> lock(lock_);
        requests_.push_back(request);
        // The observer is copied under the lock but called after its release, so it may use
        // Requests() or the counters without a deadlock.
        observer = observer_;
    }
    if (observer) {
        observer(request);
    }
}

std::optional<Bytes> BlockTransferDevice::Answer(const Bytes& bytes) {
    const Request request = Parse(bytes);
    Record(request);
    return Respond(request);
}

// The frame time, the sticky values and the next slot are kept. Only the rule, the observer, the
// recorded requests and the answer count start afresh.
void BlockTransferDevice::Reset() {
    std::lock_guard<std::mutex> lock(lock_);
    rule_ = nullptr;
    observer_ = nullptr;
    requests_.clear();
    answers_ = 0;
}

std::optional<Bytes> BlockTransferDevice::Respond(const Request& request) {
    Action action = Action::kAnswer;
    std::chrono::steady_clock::time_point slot{};
    std::uint8_t rx = 0;
    std::uint8_t tx = 0;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // This comes before the rule and the counter, so a packet that gets no answer here neither
        // uses up an answer index nor takes a slot.
        if (!request.requestFlag || !request.valid) {
            return std::nullopt;
        }
        if (rule_) {
            // The rule sees the number of earlier answers, 0 for the first. It runs with the lock
            // held, so it must not call methods of this object that lock. Silent and void outcomes
            // count as well.
            action = rule_(request, answers_);
        }
        ++answers_;
        if (frameTime_.count() > 0) {
            // One answer per frame time: each answer waits for its own slot, so the rate stays
            // exact however long the host takes between requests (as long as it keeps up).
            nextSlot_ = std::max(nextSlot_ + frameTime_, std::chrono::steady_clock::now());
            // With a frame time of 1000 us and the last slot at 5000, a request at 5400 is
            // answered at 6000. One at 7300 is answered at once, and the missed slots are not made
            // up.
            slot = nextSlot_;
        }
        rx = stickyRx_;
        tx = stickyTx_;
    }
    // The default time point means that no pacing is set. The sleep happens outside the lock, so
    // other threads can still change settings or read the requests.
    if (slot != std::chrono::steady_clock::time_point{}) {
        std::this_thread::sleep_until(slot);
    }
    switch (action) {
        case Action::kSilent:
            return std::nullopt;
        case Action::kVoid:
            return Bytes(kReportSize, 0);
        case Action::kAnswer:
        case Action::kNak:
            break;
    }
    std::shared_ptr<pjp::Packet> reply;
    if (request.block) {
        // The reply repeats the version, sequence, opcode, direction bit and header bits 5 and 6
        // of the request. A NAK is built the same way and differs only in the last argument.
        reply = pjp::Packet::MakeBlockTransfer(
            0, request.version, 0, request.sequence,
            static_cast<pjp::BlockTransferOpcode>(request.opcode),
            static_cast<std::uint8_t>((request.header >> 5) & 3),
            static_cast<std::uint8_t>(request.header & pjp::kBlockDirection), true, nullptr,
            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, MakeSharedBytes({}), "",
            true, action == Action::kNak);
    } else {
        // Other tagged requests are answered with an empty payload.
        Bytes payload;
        if (request.category == kStickyCategory && request.function == kStickyFunction) {
            // Presence mask 0x02: the one value byte lands in bits 8 to 15.
            const std::uint8_t selector = request.payload.empty() ? 0 : request.payload[0];
            // Selector 0, or no payload at all, reads the rx value, and any other selector reads
            // tx. With rx = 3, selector 0 gives 0x00 0x02 0x03.
            payload = {0x00, 0x02, selector == 0 ? rx : tx};
        }
        reply = pjp::Packet::MakeTagged(0, request.version, 0, request.sequence, request.category,
                                        request.function, '=', 0, MakeSharedBytes(payload), "", {},
                                        true);
    }
    return *reply->WireBytes();
}

void BlockTransferDevice::Attach(ScriptedFacade& facade,
                                 std::function<bool(const Request&)> refuse) {
    facade.SetWriteHook([this, refuse](const protocol::Packet& packet) {
        // The packet is recorded before `refuse` is asked, so refused writes show up in Requests()
        // too. The responder parses the same packet again but does not record it, which would
        // count it twice.
        const Request request = Parse(packet.WireBytes() ? *packet.WireBytes() : Bytes{});
        Record(request);
        return !refuse || !refuse(request);
    });
    facade.SetResponder([this](const protocol::Packet& last) -> std::shared_ptr<protocol::Packet> {
        const auto answer = Respond(Parse(last.WireBytes() ? *last.WireBytes() : Bytes{}));
        if (!answer) {
            return nullptr;
        }
        return ScriptedFacade::ReplyFromBytes("pjp", *answer);
    });
}

UdpPeer::Responder BlockTransferDevice::UdpResponder() {
    return [this](const Bytes& datagram) {
        std::vector<Bytes> replies;
        if (auto answer = Answer(datagram)) {
            replies.push_back(std::move(*answer));
        }
        return replies;
    };
}

platform::sim::HidResponder BlockTransferDevice::HidResponder() {
    return [this](const platform::sim::HidRequest& request) {
        // Other kinds of request stay silent and are not recorded.
        if (request.kind != platform::sim::HidRequestKind::kOutputReport) {
            return platform::sim::Reply::Silent();
        }
        auto answer = Answer(request.data);
        if (!answer) {
            return platform::sim::Reply::Silent();
        }
        // Short answers are padded with zeros to 64 bytes, and longer ones keep their length: 10
        // bytes become 64, 70 stay 70.
        answer->resize(std::max<std::size_t>(answer->size(), 64), 0);
        return platform::sim::Reply::Answer({std::move(*answer)});
    };
}

void BlockTransferDevice::SetRule(Rule rule) {
    std::lock_guard<std::mutex> lock(lock_);
    rule_ = std::move(rule);
}

void BlockTransferDevice::SetFrameTime(std::chrono::microseconds frameTime) {
    std::lock_guard<std::mutex> lock(lock_);
    frameTime_ = frameTime;
    // Restarting the slots from now puts the first paced answer one full frame time after this
    // call.
    nextSlot_ = std::chrono::steady_clock::now();
}

void BlockTransferDevice::SetStickyErrors(std::uint8_t rx, std::uint8_t tx) {
    std::lock_guard<std::mutex> lock(lock_);
    stickyRx_ = rx;
    stickyTx_ = tx;
}

void BlockTransferDevice::SetObserver(std::function<void(const Request&)> observer) {
    std::lock_guard<std::mutex> lock(lock_);
    observer_ = std::move(observer);
}

std::vector<BlockTransferDevice::Request> BlockTransferDevice::Requests() const {
    std::lock_guard<std::mutex> lock(lock_);
    return requests_;
}

std::size_t BlockTransferDevice::CountOf(std::uint8_t opcode) const {
    std::lock_guard<std::mutex> lock(lock_);
    std::size_t count = 0;
    for (const auto& request : requests_) {
        count += request.block && request.opcode == opcode ? 1 : 0;
    }
    return count;
}

std::size_t BlockTransferDevice::StickyReads() const {
    std::lock_guard<std::mutex> lock(lock_);
    std::size_t count = 0;
    for (const auto& request : requests_) {
        count += !request.block && request.category == kStickyCategory &&
                         request.function == kStickyFunction
                     ? 1
                     : 0;
    }
    return count;
}

std::size_t BlockTransferDevice::InvalidCount() const {
    std::lock_guard<std::mutex> lock(lock_);
    std::size_t count = 0;
    for (const auto& request : requests_) {
        count += request.valid ? 0 : 1;
    }
    return count;
}

Bytes BlockTransferDevice::Received() const {
    std::lock_guard<std::mutex> lock(lock_);
    Bytes received;
    for (const auto& request : requests_) {
        // Payloads are joined in order of arrival, whatever answer they got, so a block that the
        // host sends again after a NAK appears twice.
        if (request.block && request.opcode == 0) {
            received.insert(received.end(), request.payload.begin(), request.payload.end());
        }
    }
    return received;
}

}  // namespace zelkor::test
