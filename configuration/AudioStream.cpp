/*
 * Defines four audio stream commands for the qmx products, with the code that packs their
 * parameters and unpacks their replies. StreamRow supplies the common part of each row, and the
 * two subscriptions then add their value counts and description. Setters append little-endian
 * numbers or checked bytes to the payload, except that subscriptions on the parameterless
 * transport append nothing. Two decoders share FillStreamFormat and call it only for nine-byte
 * replies.
 */
#include "configuration/AudioStream.h"
#include "Utilities/Bytes.h"

#include "configuration/Codecs.h"

namespace zelkor::device::configuration {

namespace {

// The transport on which the subscriptions carry no parameters.
constexpr std::int32_t kParameterlessTransport = 5;

constexpr const char* kEvenCountText =
    "UnsupportedCommandException: this function requires a vector of an even number of integers.";
constexpr const char* kFourIntegersText =
    "UnsupportedCommandException: this function requires a vector of four integers.";

// Used by StreamRow for both products and cells, so it must be initialized before the rows below
// call that function.
const std::vector<int> kQmxKinds{kQmxHub, kQmxBar, kQmxPod};

// Gets that carry parameters read their replies without the pause before each read.
Row StreamRow(std::string name, Access access, bool hidden, bool getOnly, Ids ids, Decoder decoder,
              FactoryRule factory) {
    // One cell covers all three kinds at any version, so the rows differ only in the arguments
    // passed here and in what the subscriptions add afterwards.
    return Row{.names = {std::move(name)},
               .access = access,
               .hidden = hidden,
               .noWaitBeforeRead = getOnly,
               .decoder = decoder,
               .factory = factory,
               .products = kQmxKinds,
               .builds = kAllBuilds,
               .cells = {On(kQmxKinds, kAnyVersion, ids)}};
}

// The caller must ensure that at + 1 is inside the vector. Bytes 0x34 0x12 give 0x1234.
std::uint16_t LittleEndian16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// Needs exactly the nine-byte layout, which both callers test first: bytes 0 to 3 first, 4
// channels, 5 and 6 format, 7 and 8 the extra number.
void FillStreamFormat(Response& response) {
    const auto& b = response.replyPayload;
    response.payloadKind = command::kPayloadAudioStreamingInfo;
    // Each byte is widened to 32 bits without sign before the shift, so a top byte of 0x80 or more
    // cannot reach a sign bit. Bytes 0x10 0x27 0 0 give 10000.
    response.audioStreamingInfo.first = static_cast<std::uint32_t>(b[0]) |
                                        static_cast<std::uint32_t>(b[1]) << 8 |
                                        static_cast<std::uint32_t>(b[2]) << 16 |
                                        static_cast<std::uint32_t>(b[3]) << 24;
    response.audioStreamingInfo.channels = b[4];
    const std::uint16_t format = LittleEndian16(b, 5);
    // Formats 1 to 4 are kept; anything else, such as 5, becomes 0, the same as a format never
    // filled in.
    response.audioStreamingInfo.format = format >= 1 && format <= 4 ? format : 0;
    response.audioStreamingExtra = LittleEndian16(b, 7);
}

}  // namespace

namespace codec {

// The frames are not copied: they stay in replyPayload and only the kind is marked.
void DecodeAudioFrames(Response& response, const ReplyContext&) {
    response.payloadKind = command::kPayloadAudioFrames;
}

// A reply of any other length leaves the response untouched, so a fresh one keeps payload kind 0.
void DecodeStreamFormat(Response& response, const ReplyContext&) {
    if (response.replyPayload.size() == 9) {
        FillStreamFormat(response);
    }
}

// The length tells the two reply forms apart. The number kind is set first and FillStreamFormat
// replaces it for nine bytes; any other length leaves the number kind with value unchanged, 0 in a
// fresh response.
void DecodeNumberOrStreamFormat(Response& response, const ReplyContext&) {
    response.payloadKind = command::kPayloadNumber;
    const auto& b = response.replyPayload;
    if (b.size() == 4) {
        // The top bit becomes the sign: four bytes of 0xFF give -1.
        response.value = static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0]) |
                                                   static_cast<std::uint32_t>(b[1]) << 8 |
                                                   static_cast<std::uint32_t>(b[2]) << 16 |
                                                   static_cast<std::uint32_t>(b[3]) << 24);
    } else if (b.size() == 9) {
        FillStreamFormat(response);
    }
}

}  // namespace codec

const Row AudioStreamFrames::kRow = StreamRow("audio_stream_frames", Access::kNone, false, true,
                                              {0xFE, 0xFE, 0xFE}, codec::DecodeAudioFrames, {});

ZELKOR_PLAIN_CONSTRUCTOR(AudioStreamFrames)

void AudioStreamFrames::SetValue(int value) {
    // A negative value is sent as its 32-bit pattern, so -1 becomes four bytes of 0xFF.
    AppendLittleEndian(*payload_, static_cast<std::uint32_t>(value), 4);
}

const Row AudioStreamUnsubscribe::kRow = StreamRow(
    "audio_stream_unsubscribe", Access::kNone, true, false, {0xFF, 0xFF, 0xFF}, nullptr, {});
ZELKOR_PLAIN_CONSTRUCTOR(AudioStreamUnsubscribe)

void AudioStreamUnsubscribe::SetValue(int value) {
    AppendLittleEndian(*payload_, static_cast<std::uint32_t>(value), 4);
}

const Row InputAudioStreamSubscribe::kRow = [] {
    Row row = StreamRow("input_audio_stream_subscribe", Access::kRead, true, true, {0x07, 0x07, 0x19},
                        codec::DecodeStreamFormat, {.apply = Apply::kAllValues});
    row.takes = "pairs of whole numbers from 0 to 255";
    // Counts start at 2 and rise in twos, in step with the evenness test in SetValues.
    row.counts = {2, kMostValuesOfAnySet, 2};
    return row;
}();

ZELKOR_PLAIN_CONSTRUCTOR(InputAudioStreamSubscribe)

ValueCounts InputAudioStreamSubscribe::CountsTaken() const {
    // Must agree with SetValues, which ignores the values on this transport: three values are
    // accepted there, though elsewhere they would break the pairing.
    return TransportKind() == kParameterlessTransport ? ValueCounts{1, kMostValuesOfAnySet}
                                                      : Described::CountsTaken();
}

void InputAudioStreamSubscribe::SetValues(const std::vector<std::uint32_t>& values) {
    // Returns before the count test, leaving the payload as it was.
    if (TransportKind() == kParameterlessTransport) {
        return;
    }
    // Zero is even, so an empty list passes here; the minimum of two comes from the row's counts.
    if (values.size() % 2 != 0) {
        throw command::UnsupportedCommandException(kEvenCountText);
    }
    codec::AppendCheckedBytes(*payload_, values);
}

const Row OutputAudioStreamSubscribe::kRow = [] {
    Row row = StreamRow("output_audio_stream_subscribe", Access::kRead, true, true,
                        {0x07, 0x07, 0x18}, codec::DecodeNumberOrStreamFormat,
                        {.apply = Apply::kAllValues});
    row.takes = "four whole numbers: the stream (0 to 255) and three 32-bit settings";
    row.counts = {4, 4};
    return row;
}();

ZELKOR_PLAIN_CONSTRUCTOR(OutputAudioStreamSubscribe)

ValueCounts OutputAudioStreamSubscribe::CountsTaken() const {
    return TransportKind() == kParameterlessTransport ? ValueCounts{1, kMostValuesOfAnySet}
                                                      : Described::CountsTaken();
}

// Packs 13 bytes: one for the stream, then three settings of four bytes each. Values 1, 256, 0, 2
// become 01, 00 01 00 00, 00 00 00 00, 02 00 00 00.
void OutputAudioStreamSubscribe::SetValues(const std::vector<std::uint32_t>& values) {
    if (TransportKind() == kParameterlessTransport) {
        return;
    }
    // Tested before anything is appended, so the indexes 0 to 3 below exist and a wrong count
    // leaves the payload unchanged.
    if (values.size() != 4) {
        throw command::UnsupportedCommandException(kFourIntegersText);
    }
    payload_->push_back(codec::CheckedByte(values[0]));
    for (std::size_t i = 1; i < 4; ++i) {
        AppendLittleEndian(*payload_, values[i], 4);
    }
}

void AudioStreamFamily(FamilyLists& lists) {
    lists.Add<AudioStreamFrames>();
    lists.Add<AudioStreamUnsubscribe>();
    lists.Add<InputAudioStreamSubscribe>();
    lists.Add<OutputAudioStreamSubscribe>();
}

}  // namespace zelkor::device::configuration
