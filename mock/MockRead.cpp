// Answering requests on a mock channel: the reply a real device would send for the stored
// request, built from the device document.

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <utility>

#include "Utilities/Bytes.h"
#include "Utilities/TextToInt.h"
#include "Utilities/Time.h"
#include "mock/DynamicProperties.h"
#include "mock/MockChannel.h"
#include "network/Channel.h"
#include "protocol/CameraPacket.h"
#include "protocol/ConfigurationPacket.h"
#include "protocol/FileTransferPacket.h"
#include "protocol/FirmwarePackets.h"
#include "protocol/PjpPacket.h"

namespace zelkor::protocol::channel {

namespace {

// Shared by every mock channel of every device; each use takes the value and moves it on.
std::atomic<std::int32_t> firmwareProgress{1};

// Returns the value before the increment, so the first caller gets 1. The atomic step gives
// channels on different threads different values.
std::int32_t NextProgress() { return firmwareProgress.fetch_add(1); }

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The caller must ensure four bytes from `at` on. Bytes 10 27 00 00 (hex) give 10000. Widening
// each byte before its shift keeps a top byte of 0x80 or more out of the sign bit of an int.
std::uint32_t LittleEndian32(const Bytes& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

ParseResult Accepted(Bytes payload) {
    ParseResult result;
    result.success = true;
    result.statusByte = 200;
    result.statusName = "Success";
    result.payload = std::move(payload);
    return result;
}

}  // namespace

// Picks the kind of reply by searching the protocol name for known parts; the first match wins, so
// the order of the tests matters. The locals are destroyed in reverse order: the guard goes first,
// then the fill-in span, and the lock last, so the guard's clean-up still runs under the lock.
std::shared_ptr<Packet> Mock::Read() {
    FacadeLock lock(*this);
    // A read writes only what it fills in by itself.
    const FillInSpan fillIn(*this);
    // The exchange clears carried_ as it is handed over, so it counts for this read alone.
    MockAutoCloseHolder guard(this, false, std::exchange(carried_, false));
    if (!guard->IsOpen()) {
        // A guard that is not open gives this fixed packet for every protocol instead of an
        // exception.
        return configuration::Packet::FromBytes(MakeSharedBytes(Bytes(14, 0x01)));
    }
    const std::string& kind = protocol_;
    if (Contains(kind, "config") || Contains(kind, "pjp")) {
        return ReadRequest(guard);
    }
    if (Contains(kind, "fw-load")) {
        return ReadFirmwareLoad();
    }
    if (Contains(kind, "fw-version")) {
        return ReadFirmwareVersion(guard);
    }
    if (Contains(kind, "file-transfer")) {
        // A well-formed acknowledgement without payload: mock files hold no device files.
        return file_transfer::Packet::FromBytes(MakeSharedBytes({0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}));
    }
    if (Contains(kind, "audio-stream-in")) {
        auto frames = AudioStreamFrames(0xFFFF);
        // A null result is replaced by an empty buffer, so FromBytes gets a buffer either way.
        return pjp::Packet::FromBytes(frames ? frames : MakeSharedBytes());
    }
    throw kUnusableChannel;
}

// Answers a command packet with one status byte and a camera firmware packet with a parse result.
// Both poll the shared progress counter, so polls on other channels also move it on.
std::shared_ptr<Packet> Mock::ReadFirmwareLoad() {
    if (const auto command = std::dynamic_pointer_cast<firmware_load::CommandPacket>(request_)) {
        // Stays 0 for commands that the switch does not list.
        std::uint8_t status = 0;
        switch (command->Command()) {
            case 0x0000:
            case 0x0500:
                status = 1;
                break;
            case 0x0100:
                utilities::timing::SleepFor(std::chrono::milliseconds(10));
                status = 2;
                break;
            case 0x0200:
                // Counter values 1 to 14 give 0xFF and 15 gives 3. One channel may need more than
                // 15 polls when another takes the multiple of 15.
                status = NextProgress() % 15 == 0 ? 3 : 0xFF;
                break;
            default:
                break;
        }
        return firmware_load::ReplyPacket::FromBytes(MakeSharedBytes({status}));
    }
    const auto camera = std::dynamic_pointer_cast<camera::FirmwarePacket>(request_);
    if (camera && camera->FunctionId() == 3) {
        // Taken once and used for both the test and the payload, as a second call would give
        // another number. From a fresh counter, 4 reports (4 + 1) / 5 = 1, 499 reports 100, and
        // 500 completes with an empty payload.
        const std::int32_t c = NextProgress();
        ParseResult result;
        if (c % 500 == 0) {
            result = Accepted({});
        } else {
            // Still flashing: the record carries the progress step.
            result.success = false;
            result.retry = true;
            result.retryDelay = 10;
            result.statusName = "InProgress";
            result.payload = {static_cast<std::uint8_t>((c + 1) / 5)};
        }
        StoreReply(*camera, std::move(result));
        // The request object itself goes back to the caller, now holding the stored result.
        return camera;
    }
    throw kUnusableChannel;
}

std::shared_ptr<Packet> Mock::ReadFirmwareVersion(MockAutoCloseHolder& guard) {
    std::string text = GetString({"state", "firmwareVersion"});
    if (text.empty()) {
        text = "0.0.0";
    }
    std::string type = GetString({"type"});
    // Any kind but an object (1), a missing entry included, is replaced by the defaults before the
    // guard is told to persist.
    if (type == "rk47" && Exists({"dynamicProperties"}) != 1) {
        ResetToDefault({"dynamicProperties"});
        guard->SetPersist(true);
        guard.Replace(false);
    }
    const auto p = VersionParts(text);
    // A document without a type is answered in the five-byte kbr6 layout.
    if (type.empty()) {
        type = "kbr6";
    }
    if (type == "kbr5" || type == "kbr7" || type == "kbr8" || Contains(type, "QMX_") || type == "kbr6" ||
        type == "dual-kbr" || type == "rk47") {
        CheckVersionRecord(type, text, p);
    }
    Bytes bytes;
    // Keeps the low eight bits, so a part of 300 is sent as 44.
    const auto low = [](std::int32_t v) { return static_cast<std::uint8_t>(v); };
    // The record layout depends on the type. Version 1.2.3 is 1, 2 and then 3 as a 32-bit number
    // in this group, and 0 1 2 0 3 in the kbr6 group.
    if (type == "kbr5" || type == "kbr7" || type == "kbr8" || Contains(type, "QMX_")) {
        bytes = {low(p[0]), low(p[1])};
        AppendUint32BigEndian(p[2], bytes);
    } else if (type == "kbr6" || type == "dual-kbr") {
        bytes = {0, low(p[0]), low(p[1]), 0, low(p[2])};
    } else if (type == "rk47" || type == "generic-uvc") {
        if (type == "rk47") {
            bytes = {low(p[0]), low(p[1]), low(p[2])};
        } else {
            // This type reports zeros whatever version the document holds.
            bytes = {0, 0, 0};
        }
        auto reply = std::make_shared<camera::Packet>();
        StoreReply(*reply, Accepted(std::move(bytes)));
        return reply;
    }
    // A type that matched no layout arrives here with no bytes.
    return firmware_version::Packet::FromBytes(MakeSharedBytes(std::move(bytes)));
}

std::shared_ptr<Packet> Mock::ReadRequest(MockAutoCloseHolder& guard) {
    if (!request_) {
        throw kUnusableChannel;
    }
    // This copy keeps the packet alive, and with it the name referred to below, even if request_
    // changes during the call.
    const std::shared_ptr<Packet> request = request_;
    const std::string& name = request->PropertyName();
    const std::string key = mock::SnakeToCamelCase(name);
    const Bytes& payload = *request->Payload();
    Bytes reply;
    SharedBytes frames;

    // Tested before the general stream branch, because "audio_stream_frames" also contains
    // "audio_stream". A payload of another size leaves frames null and the reply empty.
    if (Contains(key, "audioStreamFrames")) {
        if (payload.size() == 4) {
            frames = AudioStreamFrames(LittleEndian32(payload, 0));
        }
    } else if (Contains(name, "audio_stream")) {
        if (Contains(key, "inputAudioStreamSubscribe")) {
            reply = InputAudioStreamSubscribe(request->Payload());
        } else if (Contains(key, "outputAudioStreamSubscribe")) {
            // Four little-endian 32-bit values; the last is taken as signed.
            if (payload.size() == 16) {
                reply = OutputAudioStreamSubscribe(
                    LittleEndian32(payload, 0),
                    {LittleEndian32(payload, 4), LittleEndian32(payload, 8),
                     static_cast<std::int32_t>(LittleEndian32(payload, 12))});
            }
        } else if (Contains(key, "audioStreamUnsubscribe")) {
            // The payload is echoed only when the unsubscribe succeeds; otherwise the reply stays
            // empty.
            if (payload.size() == 4 && AudioStreamUnsubscribe(LittleEndian32(payload, 0))) {
                reply = payload;
            }
        }
    } else if (key == "voiceAmplificationAuxIn" && request->GetSetId() != '=') {
        // While voice amplification is "Off", a read gives 0 whatever value is stored for the
        // auxiliary input.
        if (GetString({"state", "voiceAmplification"}) == "Off") {
            reply = {0};
        } else {
            reply = BuildConfigReply(*request);
        }
    } else if (request->GetSetId() == '=' && taken_ && !payload.empty() && (IsAction(name) || acknowledgeWithPayload_)) {
        // An action has no value to read back, a set that starts a self-test reads its results
        // later, and a set of a generated value reads what its generator makes: the device
        // acknowledges each with the request's own payload, as it does a set whose value the
        // document cannot render (below).
        reply = payload;
    } else if (IsDynamicProperty(key)) {
        // The slash is part of the member name, not a path separator.
        const KeyPath entry = {"dynamicProperties", "/" + key};
        bool missing = Exists(entry) == 0;
        // Location info may be stored as split members such as "/locationInfo/x", so it is missing
        // only when that member is absent too.
        if (missing && Contains(key, "locationInfo")) {
            missing = Exists({"dynamicProperties", "/" + key + "/x"}) == 0;
        }
        // A self-test (a generated value that a set starts) moves on at each read of its run:
        // its position is written with the document, as a read writes what it fills in.
        const auto running = [&] {
            if (!mock::IsSequenceRun(key)) {
                return false;
            }
            // Kinds 5 to 7 are the numeric ones. A position of 0 or more counts as running; a
            // negative or non-numeric one does not.
            const std::uint8_t position = Exists({"state", key});
            return position >= 5 && position <= 7 && GetInt64({"state", key}) >= 0;
        };
        // Comes before the reset and the evaluation below, which may change the document. The run
        // test is skipped when the entry is missing or not writable.
        if (missing || (IsWritable(name) && running())) {
            guard.Replace(true);
        }
        if (missing) {
            if (IsDefaultDynamicProperty(key)) {
                if (ExistsInDefaults(entry) != 0) {
                    ResetToDefault(entry);
                } else {
                    // Without an exact default, every default member whose name contains the key
                    // is copied, which brings in split members such as "/x" below the key.
                    ResetMatchingToDefaults({"dynamicProperties"}, key);
                }
            }
        }
        reply = EvaluateMockProperty(key);
    } else {
        reply = BuildConfigReply(*request);
        // Only a set that was taken is echoed; a read without a value keeps its empty reply.
        if (reply.empty() && request->GetSetId() == '=' && taken_) {
            reply = payload;
        }
    }

    if (const auto config = std::dynamic_pointer_cast<configuration::Packet>(request)) {
        // Overrides whatever the branches above produced: this property answers with the request's
        // own payload.
        if (key == "rpiLedState") {
            reply = payload;
        }
        // Stream frames take precedence over the reply bytes.
        SharedBytes bytes = frames ? frames : MakeSharedBytes(std::move(reply));
        if (taken_) {
            // The device answers a request it took: its reply is marked as an answer ('='), also
            // when it carries no value (the document has none), as a PJP reply is taken.
            return std::make_shared<configuration::Packet>(
                config->Version(), config->Sequence(), config->Destination(), config->Source(),
                config->CategoryId(), config->FunctionId(), '=', std::move(bytes), name,
                CopyPacketMap(*request));
        }
        // A request that was not taken gets the same fields without the '=' mark.
        return configuration::Packet::MakeRequest(config->Version(), config->Sequence(), config->Destination(),
                                                  config->Source(), config->CategoryId(), config->FunctionId(),
                                                  std::move(bytes), name, CopyPacketMap(*request));
    }
    if (const auto pjp = std::dynamic_pointer_cast<pjp::Packet>(request)) {
        if (key == "rpiLedState") {
            reply = payload;
        }
        // Runs from 1 to 255 and wraps to 1, so 0 is not sent as a sequence number.
        pjpSequence_ = pjpSequence_ == 255 ? 1 : static_cast<std::uint8_t>(pjpSequence_ + 1);
        // Without a transport the maximum read size is passed as 0.
        const auto maxRead = static_cast<std::uint32_t>(mockTransport_ ? mockTransport_->MaxReadSize() : 0);
        return std::make_shared<pjp::Packet>(maxRead, pjp->Version(), pjpSequence_, pjp->HostSequence(),
                                                   pjp->CategoryId(), pjp->FunctionId(),
                                                   frames ? frames : MakeSharedBytes(std::move(reply)), name,
                                                   CopyPacketMap(*request), true);
    }
    if (const auto camera = std::dynamic_pointer_cast<camera::Packet>(request)) {
        auto answer = std::make_shared<camera::Packet>(camera->CategoryId(), camera->FunctionId(), 0, '?',
                                                       nullptr, name, CopyPacketMap(*request),
                                                       MakeSharedBytes(reply));
        // The packet above was given a copy of the reply, so it can be moved here; moving it
        // earlier would leave one of the two empty.
        StoreReply(*answer, Accepted(std::move(reply)));
        return answer;
    }
    throw kUnusableChannel;
}

}  // namespace zelkor::protocol::channel
