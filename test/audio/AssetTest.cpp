// The built-in test tone: its exact layout and what the audio library decodes from it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <miniaudio.h>

#include "audio/Agent.h"
#include "audio/TestToneAsset.h"

namespace zelkor::test {
namespace {
namespace asset_test {

using namespace device::audio;

// Little-endian, as RIFF stores its numbers. The index is not checked: at + 3 must lie inside the
// vector.
std::uint32_t Read32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24);
}
std::uint16_t Read16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::string Tag(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::string(b.begin() + static_cast<std::ptrdiff_t>(at),
                       b.begin() + static_cast<std::ptrdiff_t>(at) + 4);
}

TEST(TestToneAsset, FileLayout) {
    const auto& b = TestToneAsset();
    // Fatal on purpose: the reads below index the vector without checks, so a shorter asset must
    // end the test here.
    ASSERT_EQ(b.size(), 2116918u);
    EXPECT_EQ(&b, &TestToneAsset());  // made once
    EXPECT_EQ(Tag(b, 0), "RIFF");
    // RIFF counts what follows its own 8-byte tag and size: 2116918 - 8 = 2116910.
    EXPECT_EQ(Read32(b, 4), 2116910u);
    EXPECT_EQ(Tag(b, 8), "WAVE");
    EXPECT_EQ(Tag(b, 12), "fmt ");
    EXPECT_EQ(Read32(b, 16), 16u);
    EXPECT_EQ(Read16(b, 20), 1u);       // PCM
    EXPECT_EQ(Read16(b, 22), 2u);       // channels
    EXPECT_EQ(Read32(b, 24), 44100u);   // rate
    // 44100 frames of 4 bytes each, two channels of 16 bits.
    EXPECT_EQ(Read32(b, 28), 176400u);  // bytes per second
    EXPECT_EQ(Read16(b, 32), 4u);       // block align
    EXPECT_EQ(Read16(b, 34), 16u);      // bits
    EXPECT_EQ(Tag(b, 36), "LIST");
    // The list body starts at 44, and 44 + 66 = 110 is where the data tag must stand.
    EXPECT_EQ(Read32(b, 40), 66u);
    EXPECT_EQ(Tag(b, 44), "INFO");
    EXPECT_EQ(Tag(b, 110), "data");
    // Samples start at 118 and reach the end of the file: 118 + 2116800 = 2116918. At 4 bytes a
    // frame that is 529200 frames, or 12 seconds.
    EXPECT_EQ(Read32(b, 114), 2116800u);
    EXPECT_EQ(kTestToneDataOffset, 118u);
}

// Root mean square of one second of the left channel.
double SecondLevel(const std::vector<std::int16_t>& frames, int second) {
    double sum = 0;
    // Samples are interleaved, so 2 * f is the left one of frame f. With 529200 frames, `second`
    // may run from 0 to 11.
    for (std::size_t f = second * 44100u; f < (second + 1) * 44100u; ++f) {
        sum += static_cast<double>(frames[2 * f]) * frames[2 * f];
    }
    return std::sqrt(sum / 44100.0);
}

TEST(TestToneAsset, DecodesAsTwelveSecondsOfStereoSixteenBitThatFadeOut) {
    const auto& b = TestToneAsset();
    ma_decoder decoder;
    // With no decoder configuration the output keeps the file's own format, so the three checks
    // below test the asset and not a conversion.
    ASSERT_EQ(ma_decoder_init_memory(b.data(), b.size(), nullptr, &decoder), MA_SUCCESS);
    EXPECT_EQ(decoder.outputFormat, ma_format_s16);
    EXPECT_EQ(decoder.outputChannels, 2u);
    EXPECT_EQ(decoder.outputSampleRate, 44100u);
    ma_uint64 length = 0;
    ASSERT_EQ(ma_decoder_get_length_in_pcm_frames(&decoder, &length), MA_SUCCESS);
    EXPECT_EQ(length, 529200u);
    std::vector<std::int16_t> frames(2 * 529200);
    ma_uint64 read = 0;
    ASSERT_EQ(ma_decoder_read_pcm_frames(&decoder, frames.data(), 529200, &read), MA_SUCCESS);
    EXPECT_EQ(read, 529200u);
    ma_decoder_uninit(&decoder);

    // The size passed includes the 118 header bytes, which at 176400 bytes per second are worth
    // less than a millisecond.
    EXPECT_EQ(Agent::PlaybackMilliseconds(b.size(), 44100, ma_format_s16, 2), 12000u);
    // Sounding for ten seconds, fading in the eleventh, near silence in the twelfth.
    for (int second = 0; second < 10; ++second) {
        EXPECT_GT(SecondLevel(frames, second), 3000.0) << second;
    }
    // Bounded on both sides: quieter than the tenth second, yet not cut off at once.
    const double fade = SecondLevel(frames, 10);
    EXPECT_LT(fade, SecondLevel(frames, 9));
    EXPECT_GT(fade, 100.0);
    EXPECT_LT(SecondLevel(frames, 11), 10.0);
    // Both channels carry the tone.
    EXPECT_EQ(frames[2 * 1000], frames[2 * 1000 + 1]);
}

}  // namespace asset_test
}  // namespace
}  // namespace zelkor::test
