/*
 * Turns interleaved samples into a block-transfer packet and writes it, and turns one received
 * block-transfer reply into a response. On the write side the constructor unpacks the type-erased
 * arguments, SetValue builds the payload and Execute sends what was built, so the payload has to
 * exist before Execute runs. The read side has no such preparation: its Execute receives, checks
 * and converts the reply in one go. Both hold the channel's lock during the transfer and deliver
 * the outcome through the callback.
 */
#include "audio/AudioStreamCommands.h"

#include <chrono>

#include "Utilities/BoundedTypes/BoundedValueException.h"
#include "Utilities/Bytes.h"
#include "Utilities/Logging.h"
#include "command/CommandRegistry.h"
#include "network/Channel.h"
#include "protocol/PjpPacket.h"

namespace zelkor::device::audio {
namespace {

using command::MakeResponse;
using command::Response;
using utilities::logging::GlobalTraceAgent;
using utilities::logging::kCategoryPkt;
using utilities::logging::kTraceVerbose;
namespace pjp = protocol::pjp;

// An empty callback is allowed; the response is then dropped.
void Answer(const command::ResponseCallback& callback, std::shared_ptr<Response> response) {
    if (callback) {
        callback(std::move(response));
    }
}

}  // namespace

// The 0 for an unknown code doubles as the refusal test in AudioWriteStream's constructor.
std::uint32_t BytesPerSample(std::uint32_t format) {
    switch (format) {
        case 1:
            return 1;
        case 2:
            return 2;
        case 3:
            return 3;
        case 4:
        case 5:
            return 4;
        default:
            return 0;
    }
}

void AppendStreamPayload(std::vector<std::uint8_t>& out, std::uint32_t headerValue,
                         std::uint32_t channels, std::uint32_t bytesPerSample,
                         const std::vector<std::uint8_t>& samples) {
    const std::size_t frameBytes = static_cast<std::size_t>(channels) * bytesPerSample;
    // Rounds down to whole frames: 10 bytes of 2-channel, 2-byte samples have 4-byte frames,
    // giving 2 frames and leaving out the last 2 bytes. A frame size of 0 gives no frames instead
    // of a division by zero.
    const std::size_t frames = frameBytes == 0 ? 0 : samples.size() / frameBytes;
    // The 28 is the fixed part: 8 + 8 + 4 bytes before the samples and 8 after them.
    out.reserve(out.size() + 28 + frames * frameBytes);
    AppendLittleEndian(out, headerValue, 8);
    out.insert(out.end(), 8, 0);
    AppendLittleEndian(out, headerValue, 4);
    for (std::size_t channel = 0; channel < channels; ++channel) {
        for (std::size_t frame = 0; frame < frames; ++frame) {
            // Byte offset of this channel's sample in the interleaved input. With 2 channels of 2
            // bytes, channel 1 of frame 1 starts at 2 * (1 + 2 * 1) = 6, so two frames are copied
            // in the order 0, 1, 4, 5, 2, 3, 6, 7. The bytes within a sample keep their order.
            const std::size_t at = bytesPerSample * (channel + channels * frame);
            for (std::size_t k = 0; k < bytesPerSample; ++k) {
                out.push_back(samples[at + k]);
            }
        }
    }
    out.insert(out.end(), 8, 0);
}

// ---- audio_write_stream -----------------------------------------------------------------------

AudioWriteStream::AudioWriteStream(std::vector<std::any> arguments,
                                   command::ResponseCallback callback)
    : Command(std::move(arguments), std::move(callback)) {
    if (arguments_.size() < 5) {
        throw command::kMissingChannelOrArgument;
    }
    // The casts need the exact stored type: a plain int where a uint8 is expected throws
    // std::bad_any_cast.
    version_ = std::any_cast<std::uint8_t>(arguments_.at(2));
    hostSequence_ = std::any_cast<std::uint8_t>(arguments_.at(3));
    kept_ = std::any_cast<std::uint16_t>(arguments_.at(4));
    info_ = std::any_cast<command::response::AudioStreamingInfo>(arguments_.at(5));
    headerValue_ = std::any_cast<std::uint32_t>(arguments_.at(6));
    samples_ = std::any_cast<std::shared_ptr<std::vector<std::uint8_t>>>(arguments_.at(7));
    opcode_ = std::any_cast<pjp::BlockTransferOpcode>(arguments_.at(8));
    name_ = "audio_write_stream";
    // A block without a frame size cannot be regrouped.
    if (BytesPerSample(info_.format) == 0) {
        utilities::ThrowBoundedValue(1, 5, static_cast<int>(info_.format), "sample format");
    }
    // Zero channels would make the frame size 0, and the block would go out without its samples.
    if (info_.channels == 0) {
        utilities::ThrowBoundedValue(1, static_cast<int>(INT32_MAX), 0, "channel count");
    }
}

void AudioWriteStream::SetValue(int /*value*/) {
    BuildPayload();
}

void AudioWriteStream::BuildPayload() {
    static const std::vector<std::uint8_t> kNoSamples;
    // Appends to whatever payload_ already holds, so one call makes one block. A null sample
    // pointer counts as no samples and yields just the 28 fixed bytes.
    AppendStreamPayload(*payload_, headerValue_, info_.channels, BytesPerSample(info_.format),
                        samples_ ? *samples_ : kNoSamples);
}

// Execute finishes once the packet is written and waits for no reply, so nothing is decoded.
void AudioWriteStream::DecodeReply(std::shared_ptr<Response> /*response*/) {}

void AudioWriteStream::Execute() {
    std::shared_ptr<Response> response;
    {
        protocol::channel::FacadeLock lock(*channel_);
        GlobalTraceAgent().Trace(kTraceVerbose, kCategoryPkt, nullptr, "AudioWriteStream:");
        const auto& transport = channel_->TransportChannel();
        const std::uint32_t reserve =
            transport ? static_cast<std::uint32_t>(transport->MaxWriteSize()) : 0;
        const std::uint16_t streamCode = kAudioStreamCode;
        // Counts the whole payload, fixed bytes included, not just the samples. It is a local
        // because the packet factory takes it by pointer.
        const auto length = static_cast<std::uint32_t>(payload_->size());
        const std::uint32_t opcode = opcode_;
        // Success is assumed first and replaced when the write returns false or throws a
        // std::exception; it means the packet was written, not that the device answered.
        response = MakeResponse("Success");
        try {
            auto packet = pjp::Packet::MakeBlockTransfer(
                reserve, version_, hostSequence_, 0, pjp::kBlockTransferExec, 1, 0, false,
                &streamCode, nullptr, nullptr, nullptr, &length, &opcode, nullptr, nullptr,
                payload_, name_, false, false);
            if (!channel_->Write(packet)) {
                response = MakeResponse("ErrorWrite");
            }
        } catch (const std::exception&) {
            response = MakeResponse("ErrorWrite");
        }
    }
    // Called after the lock's scope has ended, so the callback does not run under this command's
    // hold on the channel.
    Answer(callback_, std::move(response));
}

// ---- audio_read_stream ------------------------------------------------------------------------

AudioReadStream::AudioReadStream(std::vector<std::any> arguments,
                                 command::ResponseCallback callback)
    : Command(std::move(arguments), std::move(callback)) {
    kept_ = std::any_cast<std::uint16_t>(arguments_.at(2));
    if (arguments_.size() > 3) {
        option_ = std::any_cast<std::int32_t>(arguments_.at(3));
    }
    name_ = "audio_read_stream";
}

// Execute interprets the received packet itself, so no work is left here.
void AudioReadStream::DecodeReply(std::shared_ptr<Response> /*response*/) {}

void AudioReadStream::Execute() {
    std::shared_ptr<Response> response;
    {
        protocol::channel::FacadeLock lock(*channel_);
        GlobalTraceAgent().Trace(kTraceVerbose, kCategoryPkt, nullptr, "AudioReadStream ==>");
        const auto start = std::chrono::steady_clock::now();
        std::shared_ptr<protocol::Packet> received;
        try {
            received = channel_->Read();
        } catch (...) {
            // A failed read becomes a null packet, which fails the cast below and ends as
            // "ErrorRead", like a packet of another type.
            received.reset();
        }
        // Measured for failed reads too; the steady clock keeps wall-clock changes out of the
        // figure.
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
        response = MakeResponse("Success");
        GlobalTraceAgent().Trace(kTraceVerbose, kCategoryPkt, nullptr,
                                 "  channel_->Read. Time spent: %u ms",
                                 static_cast<unsigned>(spent));
        if (auto packet = std::dynamic_pointer_cast<pjp::Packet>(received)) {
            const protocol::ParseResult check = packet->CheckBlockTransferReply();
            // Both tests are needed: a well-formed reply can still carry a status other than 200.
            if (check.success && command::StatusCodeOf(check.statusName) == 200) {
                response->message = check.statusName;
                response->payloadKind = command::kPayloadAttachment;
                // A successful response has a non-null attachment, empty when the reply brought no
                // buffer.
                response->attachment =
                    check.dataBuffer ? check.dataBuffer : std::make_shared<std::vector<std::uint8_t>>();
            } else {
                response = MakeResponse("ErrorRead");
                // A check that names no failure (a block without data) leaves "ErrorRead".
                if (!check.statusName.empty()) {
                    response->statusName = check.statusName;
                    // The code is derived from the same name, so the two fields agree.
                    response->code = command::StatusCodeOf(check.statusName);
                }
            }
        } else {
            response = MakeResponse("ErrorRead");
        }
    }
    Answer(callback_, std::move(response));
}

}  // namespace zelkor::device::audio

namespace zelkor::device::command {

void RegisterAudioStreamCommands(CommandRegistry& registry) {
    registry.Add("audio_read_stream",
                 [](const std::vector<std::any>& arguments, const ResponseCallback& callback) {
                     return std::make_shared<audio::AudioReadStream>(arguments, callback);
                 });
    registry.Add("audio_write_stream",
                 [](const std::vector<std::any>& arguments, const ResponseCallback& callback) {
                     // The constructor copies the argument vector, but the sample bytes stay
                     // shared through their pointer until SetValue copies them into the payload.
                     // Refused arguments throw from here, before anything is written.
                     auto command = std::make_shared<audio::AudioWriteStream>(arguments, callback);
                     command->SetValue(0);
                     return command;
                 });
}

}  // namespace zelkor::device::command
