#pragma once

// What a device shows: the kbr5's display (brightness, backlight, colour, on/off, motif), the LEDs
// of the kbr7/kbr8 and of the room-system components, the hub's box LEDs with their intensity
// patterns, and the LED state that the hub carries out as a box-LED level and pattern request.

#include "configuration/PropertyTable.h"

namespace zelkor::device::configuration {

// 0..4000, sent as 16 bits, high byte first.
class DisplayBrightness : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(DisplayBrightness);
    DisplayBrightness(std::vector<std::any> arguments, const command::ResponseCallback& callback);
    void SetValue(int value) override;
};

ZELKOR_PROPERTY_CLASS(SelectMotif, Command);

// 0..4000, sent as 16 bits, high byte first, as the display brightness is: one byte could not
// carry it.
class BacklightLevel : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(BacklightLevel);
    BacklightLevel(std::vector<std::any> arguments, const command::ResponseCallback& callback);
    void SetValue(int value) override;
};

ZELKOR_PROPERTY_CLASS(LCDColour, Command);
ZELKOR_PROPERTY_CLASS(LCDControl, Command);
ZELKOR_PROPERTY_CLASS(LEDFlags, Command);

// LED id, red, green, blue and brightness (and any further bytes).
class LEDLevel : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(LEDLevel);
    LEDLevel(std::vector<std::any> arguments, const command::ResponseCallback& callback);
    void SetValues(const std::vector<std::uint32_t>& values) override;
    void SetValue(int value) override;
};

// Red, green, blue, intensity, then the LED indexes.
class BoxLEDLevel : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(BoxLEDLevel);
    BoxLEDLevel(std::vector<std::any> arguments, const command::ResponseCallback& callback);
    void SetValues(const std::vector<std::uint32_t>& values) override;
    void SetValue(int value) override;
};

// Wave type, initial intensity and duration, final intensity and duration, then the LED indexes.
class BoxLEDPattern : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(BoxLEDPattern);
    BoxLEDPattern(std::vector<std::any> arguments, const command::ResponseCallback& callback);
    void SetValues(const std::vector<std::uint32_t>& values) override;
    void SetValue(int value) override;
};

// LED, colour and pattern. The kbr7/kbr8 take them as one request; the hub as a box-LED level
// request and, when the pattern blinks, a box-LED pattern request 100 ms later.
class RpiLEDState : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(RpiLEDState);
    RpiLEDState(std::vector<std::any> arguments, const command::ResponseCallback& callback);
    ~RpiLEDState() override;
    void Execute() override;
    void SetValues(const std::vector<std::uint32_t>& values) override;
    void SetValue(int value) override;

  private:
    // Runs one box-LED sub-request with this command's addressing; false when it did not answer
    // 200 (then `result` holds its response).
    template <class Sub>
    bool RunSubRequest(std::uint8_t sequence, const std::vector<int>& values,
                       std::shared_ptr<Response>& result);

    std::int32_t ledIndex_ = 0;
    std::int32_t red_ = 0;
    std::int32_t green_ = 0;
    std::int32_t blue_ = 0;
    std::int32_t intensity_ = 0;
    std::int32_t initialIntensity_ = 0;
    std::int32_t initialDuration_ = 0;
    std::int32_t finalIntensity_ = 0;
    std::int32_t finalDuration_ = 0;
    std::uint8_t patternOn_ = 0;
};

namespace codec {
void DecodeLedLevel(Response& response, const ReplyContext& context);
}  // namespace codec

}  // namespace zelkor::device::configuration
