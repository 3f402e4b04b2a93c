#include "audio/TestToneAsset.h"

#include <cmath>
#include <numbers>
#include <string_view>

namespace zelkor::device::audio {
namespace {

constexpr std::uint32_t kBytesPerFrame = 4;  // two 16-bit samples
constexpr std::uint32_t kDataBytes = kTestToneFrames * kBytesPerFrame;
constexpr double kToneHz = 440.0;
constexpr double kOvertoneHz = 880.0;
constexpr double kLevel = 0.30 * 32767.0;  // about -10 dBFS: clearly audible, never harsh

static_assert(kTestToneDataOffset + kDataBytes == kTestToneAssetSize);

void Put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void Put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void PutText(std::vector<std::uint8_t>& out, std::string_view text, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0);
    }
}

// Gain of the envelope at a frame: full for ten seconds, a linear fade over the eleventh, then
// silence (a short ramp-in avoids a click at the start).
double Envelope(std::uint32_t frame) {
    const double seconds = static_cast<double>(frame) / kTestToneSampleRate;
    if (seconds < 0.02) {
        return seconds / 0.02;
    }
    if (seconds < 10.0) {
        return 1.0;
    }
    if (seconds < 11.0) {
        return 11.0 - seconds;
    }
    return 0.0;
}

std::vector<std::uint8_t> Generate() {
    std::vector<std::uint8_t> out;
    out.reserve(kTestToneAssetSize);
    // RIFF header.
    PutText(out, "RIFF", 4);
    Put32(out, static_cast<std::uint32_t>(kTestToneAssetSize - 8));
    PutText(out, "WAVE", 4);
    // Format chunk: PCM, 2 channels, 44,100 Hz, 176,400 bytes/s, block align 4, 16 bits.
    PutText(out, "fmt ", 4);
    Put32(out, 16);
    Put16(out, 1);
    Put16(out, kTestToneChannels);
    Put32(out, kTestToneSampleRate);
    Put32(out, kTestToneSampleRate * kBytesPerFrame);
    Put16(out, kBytesPerFrame);
    Put16(out, 16);
    // List chunk of 66 bytes: an INFO list with a name and a software field.
    PutText(out, "LIST", 4);
    Put32(out, 66);
    PutText(out, "INFO", 4);
    PutText(out, "INAM", 4);
    Put32(out, 18);
    PutText(out, "Zelkor test tone", 18);
    PutText(out, "ISFT", 4);
    Put32(out, 28);
    PutText(out, "Zelkor audio test generator", 28);
    // Data chunk.
    PutText(out, "data", 4);
    Put32(out, kDataBytes);
    const double step = 2.0 * std::numbers::pi / kTestToneSampleRate;
    for (std::uint32_t frame = 0; frame < kTestToneFrames; ++frame) {
        const double t = static_cast<double>(frame) * step;
        const double value =
            kLevel * Envelope(frame) * (0.8 * std::sin(kToneHz * t) + 0.2 * std::sin(kOvertoneHz * t));
        const auto sample = static_cast<std::int16_t>(std::lround(value));
        Put16(out, static_cast<std::uint16_t>(sample));
        Put16(out, static_cast<std::uint16_t>(sample));
    }
    return out;
}

}  // namespace

const std::vector<std::uint8_t>& TestToneAsset() {
    static const std::vector<std::uint8_t> asset = Generate();
    return asset;
}

}  // namespace zelkor::device::audio
