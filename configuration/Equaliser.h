#pragma once

// The microphone equaliser: a 128-bin curve of linear Q10 gains, read and written in eight
// segments of 16 bins. "microphone_eq" turns three band gains (and optionally the mid-band limits)
// into the curve and back.

#include <array>
#include <cstdint>
#include <utility>

#include "configuration/PropertyTable.h"

namespace zelkor::device::configuration {

// The process-wide mid-band limits (bin numbers) shared by every device's equaliser.
std::pair<std::uint8_t, std::uint8_t> MidBandLimits();
// Replaces both limits at once; false (limits unchanged) unless 1 <= lower < upper <= 126.
bool SetMidBandLimits(int lower, int upper);

using EqTable = std::array<std::uint16_t, 128>;

// The 128 Q10 entries for three gains in decibels and the mid-band limits.
EqTable MakeEqTable(int low, int mid, int high, int lowerLimit, int upperLimit);

// 20 * log10(entry / 1024), rounded half away from zero.
int GainOfEntry(std::uint16_t entry);

class MicrophoneEq : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(MicrophoneEq);
    MicrophoneEq(std::vector<std::any> arguments, const command::ResponseCallback& callback);
    ~MicrophoneEq() override;
    // Writes (values given) or reads the eight segments and answers once.
    void Execute() override;
    void SetValues(const std::vector<std::uint32_t>& values) override;
    void SetValue(int value) override;
    void DecodeReply(std::shared_ptr<Response> response) override;

  private:
    // Runs one segment request; false ends the run with `result` set.
    bool RunSegment(int index, bool isSet, std::shared_ptr<Response>& result);

    std::int32_t low_ = 0;
    std::int32_t mid_ = 0;
    std::int32_t high_ = 0;
    EqTable table_{};
};

// One segment of 16 bins, 256..4096 each, big-endian.
class MicrophoneEQSegment : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(MicrophoneEQSegment);
    MicrophoneEQSegment(std::vector<std::any> arguments, const command::ResponseCallback& callback,
                        int index);
    void SetValues(const std::vector<std::uint32_t>& values) override;
    void SetValue(int value) override;
    void DecodeReply(std::shared_ptr<Response> response) override;
};

}  // namespace zelkor::device::configuration
