#pragma once

// Helpers of the mock device file generator (DeviceManager::GenerateMockDeviceFile).

#include <cstdint>
#include <string>

namespace zelkor::mock {

// The numbers of QMX system hubs, audio bars and microphone pods named by a seed file name: a
// name containing "SP" is one audio bar, one containing "MP" one microphone pod; any other is one
// hub whose bar and pod counts are its second and third "-"-separated tokens (the text after
// the last "-" is no token). Each token is printed on a line of the standard output; a count
// that cannot be read prints "parsing component count failed" and the error, keeping the counts
// read so far.
void MockComponentCounts(const std::string& name, std::int32_t& hubs, std::int32_t& bars, std::int32_t& pods);

}  // namespace zelkor::mock
