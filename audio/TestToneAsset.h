#pragma once

// The built-in test tone: a RIFF/WAVE file of 16-bit stereo PCM at 44,100 Hz lasting exactly
// 12 s. It sounds for ten seconds, fades out during the eleventh and is near silence in the
// twelfth. Its total length is part of the contract: playback derives its duration from it.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelkor::device::audio {

inline constexpr std::size_t kTestToneAssetSize = 2116918;
inline constexpr std::size_t kTestToneDataOffset = 118;
inline constexpr std::uint32_t kTestToneSampleRate = 44100;
inline constexpr std::uint32_t kTestToneChannels = 2;
inline constexpr std::uint32_t kTestToneFrames = 529200;

// The file's bytes, generated on first use (thread-safe) and kept until the process ends.
const std::vector<std::uint8_t>& TestToneAsset();

}  // namespace zelkor::device::audio
