#pragma once

// Audio stream set-up of the room system: subscribing to the input and output streams (answered
// with the stream format), fetching a block of frames and unsubscribing. The subscriptions and the
// frame fetch are gets that carry parameters.

#include "configuration/PropertyTable.h"

namespace zelkor::device::configuration {

// A count of frames, four bytes least significant first, sent as a get.
class AudioStreamFrames : public Described<CommandGetOnly> {
    ZELKOR_PROPERTY_MEMBERS(AudioStreamFrames);
    AudioStreamFrames(std::vector<std::any> arguments, const command::ResponseCallback& callback);
    void SetValue(int value) override;
};

class AudioStreamUnsubscribe : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(AudioStreamUnsubscribe);
    AudioStreamUnsubscribe(std::vector<std::any> arguments,
                           const command::ResponseCallback& callback);
    void SetValue(int value) override;
};

// Parameters as a list of bytes (an even count of them).
class InputAudioStreamSubscribe : public Described<CommandGetOnly> {
    ZELKOR_PROPERTY_MEMBERS(InputAudioStreamSubscribe);
    // Over the transport whose subscriptions carry no parameters, the values are not read.
    ValueCounts CountsTaken() const override;
    InputAudioStreamSubscribe(std::vector<std::any> arguments,
                              const command::ResponseCallback& callback);
    void SetValues(const std::vector<std::uint32_t>& values) override;
};

// Parameters as one byte and three 32-bit numbers.
class OutputAudioStreamSubscribe : public Described<CommandGetOnly> {
    ZELKOR_PROPERTY_MEMBERS(OutputAudioStreamSubscribe);
    // Over the transport whose subscriptions carry no parameters, the values are not read.
    ValueCounts CountsTaken() const override;
    OutputAudioStreamSubscribe(std::vector<std::any> arguments,
                               const command::ResponseCallback& callback);
    void SetValues(const std::vector<std::uint32_t>& values) override;
};

namespace codec {
// The frames reply: the payload stays as it came, marked as audio frames.
void DecodeAudioFrames(Response& response, const ReplyContext& context);
// A 9-byte stream format; other lengths leave the response as it is.
void DecodeStreamFormat(Response& response, const ReplyContext& context);
// A 4-byte number or a 9-byte stream format.
void DecodeNumberOrStreamFormat(Response& response, const ReplyContext& context);
}  // namespace codec

}  // namespace zelkor::device::configuration
