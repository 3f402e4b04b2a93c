#pragma once

// The two audio stream commands over PJP: "audio_write_stream" sends a block of interleaved
// samples, regrouped per channel, as one block-transfer packet with the stream code 0x98B2;
// "audio_read_stream" receives one block-transfer reply and hands its data to the caller.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "command/Command.h"

namespace zelkor::device::audio {

inline constexpr std::uint16_t kAudioStreamCode = 0x98B2;

// Bytes per sample of the audio library's sample-format code: 1 -> 1, 2 -> 2, 3 -> 3, 4 and
// 5 -> 4; 0 for any other code.
std::uint32_t BytesPerSample(std::uint32_t format);

// The payload of a stream block: the header value as 64 bits, 8 zero bytes, the header value as
// 32 bits, the whole frames of `samples` regrouped per channel (all of channel 0, then channel 1,
// ...), 8 zero bytes. Bytes beyond the last whole frame are not sent.
void AppendStreamPayload(std::vector<std::uint8_t>& out, std::uint32_t headerValue,
                         std::uint32_t channels, std::uint32_t bytesPerSample,
                         const std::vector<std::uint8_t>& samples);

// Arguments: [2] version (uint8), [3] host sequence (uint8), [4] uint16 (kept), [5]
// AudioStreamingInfo, [6] header value (uint32), [7] samples (shared byte vector),
// [8] BlockTransferOpcode. All nine are required. A format outside 1 to 5 or a channel count of 0
// is refused with BoundedValueException<int>.
class AudioWriteStream : public command::Command {
  public:
    AudioWriteStream(std::vector<std::any> arguments, command::ResponseCallback callback);
    void Execute() override;
    // Builds the payload; the value is ignored.
    void SetValue(int value) override;
    void DecodeReply(std::shared_ptr<command::Response> response) override;
    void BuildPayload();

  private:
    std::uint8_t version_ = 0;
    std::uint8_t hostSequence_ = 0;
    std::uint16_t kept_ = 0;
    command::response::AudioStreamingInfo info_;
    std::uint32_t headerValue_ = 0;
    std::shared_ptr<std::vector<std::uint8_t>> samples_;
    std::uint32_t opcode_ = 0;
};

// Arguments: [2] uint16 (required, kept), [3] optional int32 (default -1, kept).
class AudioReadStream : public command::Command {
  public:
    AudioReadStream(std::vector<std::any> arguments, command::ResponseCallback callback);
    void Execute() override;
    void DecodeReply(std::shared_ptr<command::Response> response) override;

  private:
    std::uint16_t kept_ = 0;
    std::int32_t option_ = -1;
};

}  // namespace zelkor::device::audio
