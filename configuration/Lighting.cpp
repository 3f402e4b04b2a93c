/*
 * Defines the lighting and display commands, each as a Row giving its names, products, limits and
 * command bytes, plus, where one plain value is not enough, a SetValue or SetValues that checks
 * the caller's numbers and appends them to payload_. Box-LED commands take LED numbers last but
 * send them first, folded into a bit mask. RpiLEDState differs by device: on the hub, SetValues
 * translates LED, colour and pattern into member fields, and Execute later turns those into a
 * BoxLEDLevel request and, if needed, a BoxLEDPattern request. SetValues therefore has to run
 * before Execute. LightingFamily adds the classes to the caller's lists.
 */
#include "configuration/Lighting.h"
#include "Utilities/Bytes.h"

#include <chrono>
#include <cstdio>

#include "Utilities/BoundedTypes/value"
#include "Utilities/Time.h"
#include "configuration/Codecs.h"
#include "protocol/ChannelFacade.h"

namespace zelkor::device::configuration {

namespace {

using utilities::BoundedValue;

constexpr const char* kLedLevelArguments =
    "UnsupportedCommandException: this function requires a vector of 5 (five) integers as its "
    "argument. ";
constexpr const char* kBoxLevelArguments =
    "UnsupportedCommandException: this function requires a vector of 5 (five) or more integers as "
    "its argument. Arg.1 = Red, Arg.2 = Green, Arg.3 = Blue, Arg.4 = Intensity, Arg.5 = LED Idx, "
    "... Arg.n = LED Idx";
constexpr const char* kBoxPatternArguments =
    "UnsupportedCommandException: this function requires a vector of 6 (six) or more integers as "
    "its argument. Arg.1 = WaveType (0-triangle, 1-rectangle), Arg.2 = InitInt, Arg.3 = InitDur, "
    "Arg.4 = FinInt, Arg.5 = FinDur, Arg.6 = LED Idx, ... Arg.n = LED Idx";
constexpr const char* kLedStateArguments =
    "UnsupportedCommandException: this function requires a vector of 3 (three) integers as its "
    "argument. ";

// The pause between the hub's level and pattern requests.
constexpr std::chrono::milliseconds kPatternDelay{100};

// Box LED indexes 0..10 as a 16-bit mask.
std::uint16_t LedMask(const std::vector<std::uint32_t>& values, std::size_t from) {
    // Each LED sets the bit of its own index, so order is irrelevant and a repeated LED changes
    // nothing. For example 0, 3 and 10 give 1 + 8 + 0x400 = 0x409. Callers check the vector's
    // length first; with nothing at or after `from` the mask would stay 0.
    std::uint16_t mask = 0;
    for (std::size_t i = from; i < values.size(); ++i) {
        // The range check has to come before the shift: an index above 15 would set a bit that the
        // cast to 16 bits then drops without notice.
        const BoundedValue<0, 10> index(static_cast<int>(values[i]));
        mask = static_cast<std::uint16_t>(mask | (1u << index.Get()));
    }
    return mask;
}

// The mask travels low byte first, unlike the brightness levels: 0x409 goes out as 09 04.
void AppendMask(std::vector<std::uint8_t>& bytes, std::uint16_t mask) {
    bytes.push_back(static_cast<std::uint8_t>(mask & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(mask >> 8));
}

std::uint8_t Low(std::uint32_t value) { return static_cast<std::uint8_t>(value & 0xFF); }

// The keys match the 0 to 3 range in the SelectMotif row; a new motif needs a label here and a
// wider range there.
const Labels kMotifs{{0, "Classic"}, {1, "Dot"}, {2, "ClassicWithTime"}, {3, "DotWithTime"}};

// The next sequence number in the agent's range: 0..0x7F on the configuration protocol, 2..255
// on PJP.
std::uint8_t NextSequence(std::uint8_t sequence, bool pjp) {
    // Both ranges wrap to their own lowest number: 255 is followed by 2 on PJP, 0x7F by 0 on the
    // configuration protocol.
    if (pjp) {
        return sequence == 255 ? 2 : static_cast<std::uint8_t>(sequence + 1);
    }
    return sequence >= 0x7F ? 0 : static_cast<std::uint8_t>(sequence + 1);
}

}  // namespace

namespace codec {

// Turns the five reply bytes (LED, red, green, blue, brightness) into one line of text. The
// payload kind is set to text before the length check, so a reply of any other length still yields
// readable text, namely the failure message.
void DecodeLedLevel(Response& response, const ReplyContext&) {
    const auto& b = response.replyPayload;
    response.payloadKind = command::kPayloadText;
    if (b.size() != 5) {
        response.valueText = "failed to get LED level data";
        return;
    }
    // Two hex digits and the terminating null need three characters, and a single byte cannot
    // print wider than that.
    char id[4];
    std::snprintf(id, sizeof id, "%02x", static_cast<unsigned>(b[0]));
    response.valueText = std::string("LED ID: 0x") + id + ", RED Level: " + std::to_string(b[1]) +
                         ", GREEN Level: " + std::to_string(b[2]) +
                         ", BLUE Level: " + std::to_string(b[3]) +
                         ", Brightness: " + std::to_string(b[4]);
}

}  // namespace codec

const Row DisplayBrightness::kRow{
    .names = {"display_brightness"},
    .access = Access::kReadWrite,
    .decoder = codec::DecodeUnsigned16,
    .products = {kKbr5},
    .bounds = Range(0, 4000, 200),
    .cells = {On({kKbr5}, From(1, 0, 0), {0x05, 0x06, 0x02})},
};
ZELKOR_PLAIN_CONSTRUCTOR(DisplayBrightness)

namespace {

// A level of 0 to 4000 as 16 bits, high byte first.
void AppendLevel(std::vector<std::uint8_t>& payload, int level) {
    // For example 4000 is 0x0FA0 and is appended as 0F A0.
    payload.push_back(static_cast<std::uint8_t>(level >> 8));
    payload.push_back(static_cast<std::uint8_t>(level & 0xFF));
}

}  // namespace

void DisplayBrightness::SetValue(int value) {
    // Constructing the bounded value is the range check; it comes before the append so that a
    // refused level leaves no bytes in the payload.
    const BoundedValue<0, 4000> checked(value);
    AppendLevel(*payload_, checked.Get());
}

const Row SelectMotif::kRow{
    .names = {"selected_motif"},
    .access = Access::kReadWrite,
    .products = {kKbr5},
    .bounds = Range(0, 3),
    .labels = kMotifs,
    .cells = {On({kKbr5}, From(1, 0, 0), {0x05, 0x06, 0x01})},
};
ZELKOR_PLAIN_CONSTRUCTOR(SelectMotif)

// Also listed for a product kind 8 and a build type 3, which no known device reports.
const Row BacklightLevel::kRow{
    .names = {"backlight_level"},
    .access = Access::kReadWrite,
    .decoder = codec::DecodeUnsigned16,
    .products = {kKbr5, 8},
    .builds = {kManufacturing, 3},
    .bounds = Range(0, 4000, 200),
    .cells = {On({kKbr5, 8}, kAnyVersion, {0x04, 0x04, 0x05})},
};
ZELKOR_PLAIN_CONSTRUCTOR(BacklightLevel)

void BacklightLevel::SetValue(int value) {
    // Write permission is tested before the value is checked or appended, so a device that may not
    // be written gets the not-writable text even when the number is out of range too.
    if (!writable_) {
        throw command::UnsupportedCommandException(notWritableText_);
    }
    CheckValue(value);
    AppendLevel(*payload_, value);
}

const Row LCDColour::kRow{
    .names = {"lcd_colour"},
    .access = Access::kReadWrite,
    .products = {kKbr5},
    .builds = kMfgOnly,
    .bounds = Range(0, 7),
    .cells = {On({kKbr5}, kAnyVersion, {0x04, 0x04, 0x04})},
};
ZELKOR_PLAIN_CONSTRUCTOR(LCDColour)

const Row LCDControl::kRow{
    .names = {"lcd_control"},
    .access = Access::kReadWrite,
    .products = {kKbr5},
    .builds = kMfgOnly,
    .bounds = Range(0, 1),
    .labels = {{0, "Off"}, {1, "On"}},
    .cells = {On({kKbr5}, kAnyVersion, {0x04, 0x04, 0x03})},
};
ZELKOR_PLAIN_CONSTRUCTOR(LCDControl)

const Row LEDFlags::kRow{
    .names = {"led_flags"},
    .access = Access::kReadWrite,
    .products = {kKbr78, kQmxBar, kQmxPod},
    .builds = kMfgOnly,
    .bounds = Range(0, 255),
    .cells = {On({kKbr78}, kAnyVersion, {0x07, 0x07, 0x08}), On({kQmxBar, kQmxPod}, kNoVersion)},
};
ZELKOR_PLAIN_CONSTRUCTOR(LEDFlags)

const Row LEDLevel::kRow{
    .names = {"led_level"},
    .access = Access::kWrite,
    .decoder = codec::DecodeLedLevel,
    .factory = {.apply = Apply::kAllValues},
    .products = {kKbr78, kQmxHub, kQmxBar, kQmxPod},
    .builds = kMfgOnly,
    .bounds = Range(1, 1),
    .cells = {On({kKbr78}, kAnyVersion, {0x07, 0x07, 0x09}),
              On({kQmxHub, kQmxBar, kQmxPod}, kAnyVersion, {0x07, 0x07, 0x06})},
    .takes = "five whole numbers: the LED, then red, green, blue and brightness (0 to 255 each)",
    .counts = {5, 5},
};
ZELKOR_PLAIN_CONSTRUCTOR(LEDLevel)

void LEDLevel::SetValues(const std::vector<std::uint32_t>& values) {
    // Only a short vector is refused here. Values beyond the fifth are passed on to
    // AppendCheckedBytes with the rest.
    if (values.size() < 5) {
        throw command::UnsupportedCommandException(kLedLevelArguments);
    }
    // The LED number has a tighter limit than the byte check below gives: 0 to 7 on the kbr7/kbr8,
    // 0 to 11 on the room-system components. The bounded objects exist only for their check and
    // are dropped at once.
    if (Kind() == kKbr78) {
        BoundedValue<0, 7> checked(static_cast<int>(values[0]));
    } else if (Kind() == kQmxHub || Kind() == kQmxBar || Kind() == kQmxPod) {
        BoundedValue<0, 11> checked(static_cast<int>(values[0]));
    }
    codec::AppendCheckedBytes(*payload_, values);
}

// A lone number cannot supply an LED, three colours and a brightness, so the single-value form is
// refused.
void LEDLevel::SetValue(int) { codec::RefuseSingleValue(); }

// The counts follow from the argument list: four levels plus one to eleven LED numbers make 5 to
// 15 values.
const Row BoxLEDLevel::kRow{
    .names = {"box_led_level"},
    .access = Access::kWrite,
    .hidden = true,
    .factory = {.apply = Apply::kAllValues},
    .products = {kQmxHub},
    .cells = {On({kQmxHub}, kAnyVersion, {0x07, 0x01, 0x0E})},
    .takes = "red, green, blue and intensity (0 to 255 each), then one to eleven LED numbers (0 to "
             "10)",
    .counts = {5, 15},
};
ZELKOR_PLAIN_CONSTRUCTOR(BoxLEDLevel)

void BoxLEDLevel::SetValues(const std::vector<std::uint32_t>& values) {
    if (values.size() < 5) {
        throw command::UnsupportedCommandException(kBoxLevelArguments);
    }
    // The first four values are the levels, so the LED numbers start at index 4.
    const std::uint16_t mask = LedMask(values, 4);
    // The levels are collected aside so that the mask and all four bytes are checked before
    // payload_ is touched. For example {255, 0, 0, 100, 7} sends 80 00 FF 00 00 64: mask bit 7,
    // then the levels.
    std::vector<std::uint8_t> levels;
    for (std::size_t i = 0; i < 4; ++i) {
        levels.push_back(codec::CheckedByte(values[i]));
    }
    AppendMask(*payload_, mask);
    payload_->insert(payload_->end(), levels.begin(), levels.end());
}

void BoxLEDLevel::SetValue(int) { codec::RefuseSingleValue(); }

// Five wave values plus one to eleven LED numbers give the 6 to 16 values allowed.
const Row BoxLEDPattern::kRow{
    .names = {"box_led_pattern"},
    .access = Access::kWrite,
    .hidden = true,
    .factory = {.apply = Apply::kAllValues},
    .products = {kQmxHub},
    .cells = {On({kQmxHub}, kAnyVersion, {0x07, 0x01, 0x0F})},
    .takes = "the wave (0: triangle, else rectangle), the initial intensity (0 to 255) and duration "
             "(0 to 65535), the final intensity and duration, then one to eleven LED numbers (0 to 10)",
    .counts = {6, 16},
};
ZELKOR_PLAIN_CONSTRUCTOR(BoxLEDPattern)

void BoxLEDPattern::SetValues(const std::vector<std::uint32_t>& values) {
    if (values.size() < 6) {
        throw command::UnsupportedCommandException(kBoxPatternArguments);
    }
    // All values are converted before the first append, so a refused one leaves the payload as it
    // was.
    const std::uint16_t mask = LedMask(values, 5);
    const bool triangle = values[0] == 0;
    const std::uint8_t initialIntensity = codec::CheckedByte(values[1]);
    const std::uint16_t initialDuration = codec::CheckedWord(values[2]);
    const std::uint8_t finalIntensity = codec::CheckedByte(values[3]);
    const std::uint16_t finalDuration = codec::CheckedWord(values[4]);
    // The wave type is not sent as a number; it shows in the shape of the payload. A triangle
    // sends the mask and two steps of intensity and duration, 2 + 3 + 3 = 8 bytes. A rectangle
    // follows each step with the same intensity at duration 0, making 14 bytes. So {1, 0, 4000,
    // 100, 1000, 7} becomes 80 00, 00 A0 0F, 00 00 00, 64 E8 03, 64 00 00.
    auto& p = *payload_;
    AppendMask(p, mask);
    p.push_back(initialIntensity);
    AppendLittleEndian(p, initialDuration, 2);
    if (!triangle) {
        p.push_back(initialIntensity);
        AppendLittleEndian(p, 0, 2);
    }
    p.push_back(finalIntensity);
    AppendLittleEndian(p, finalDuration, 2);
    if (!triangle) {
        p.push_back(finalIntensity);
        AppendLittleEndian(p, 0, 2);
    }
}

void BoxLEDPattern::SetValue(int) { codec::RefuseSingleValue(); }

// The hub's cell has no command bytes because on the hub Execute never sends this command itself;
// it sends box-LED requests instead.
const Row RpiLEDState::kRow{
    .names = {"rpi_led_state"},
    .access = Access::kWrite,
    .factory = {.apply = Apply::kAllValues},
    .products = {kKbr78, kQmxHub},
    .bounds = Range(1, 1),
    .cells = {On({kKbr78}, From(0, 9, 0), {0x08, 0x08, 0x42}), On({kQmxHub}, From(0, 5, 0))},
    .takes = "three whole numbers: the LED, the colour (0 to 2) and the pattern (0 to 4)",
    .counts = {3, 3},
};
ZELKOR_PLAIN_CONSTRUCTOR(RpiLEDState)

RpiLEDState::~RpiLEDState() = default;

// Checks the three values and appends their low bytes to the payload. For the hub it also works
// out the box-LED settings that Execute uses. For example {1, 2, 3} on the hub selects box LED 8,
// red 255 with no green or blue, intensity 100, and the wave 0 for 4000, then 100 for 1000.
void RpiLEDState::SetValues(const std::vector<std::uint32_t>& values) {
    if (values.size() < 3) {
        throw command::UnsupportedCommandException(kLedStateArguments);
    }
    const int led = static_cast<int>(values[0]);
    if (Kind() == kKbr78) {
        BoundedValue<0, 1> checked(led);
    } else if (Kind() == kQmxHub) {
        BoundedValue<0, 2> checked(led);
        // The hub's LEDs 0 to 2 are box LEDs 7 to 9, which stays inside the 0 to 10 that LedMask
        // accepts.
        ledIndex_ = led + 7;
    }
    // The bounded values also guard the table lookups below, since colour and pattern are used
    // directly as array indexes.
    const BoundedValue<0, 2> colour(static_cast<int>(values[1]));
    const BoundedValue<0, 4> pattern(static_cast<int>(values[2]));
    for (std::uint32_t value : values) {
        payload_->push_back(Low(value));
    }
    if (Kind() != kQmxHub) {
        return;
    }
    static constexpr std::int32_t kColours[3][3] = {{255, 15, 0}, {0, 255, 0}, {255, 0, 0}};
    red_ = kColours[colour.Get()][0];
    green_ = kColours[colour.Get()][1];
    blue_ = kColours[colour.Get()][2];
    // Pattern 0 means off: the level request goes out with intensity 0 and Execute skips the
    // pattern request.
    patternOn_ = pattern.Get() == 0 ? 0 : 1;
    intensity_ = pattern.Get() == 0 ? 0 : 100;
    struct Wave {
        std::int32_t initialIntensity, initialDuration, finalIntensity, finalDuration;
    };
    // Indexed by pattern, in the field order of Wave. Row 0 only fills the fields, because
    // patternOn_ is 0 for it and no pattern request follows.
    static constexpr Wave kWaves[5] = {
        {0, 0, 0, 0}, {100, 100, 100, 100}, {0, 0, 0, 0}, {0, 4000, 100, 1000}, {0, 100, 100, 250}};
    const Wave& wave = kWaves[pattern.Get()];
    initialIntensity_ = wave.initialIntensity;
    initialDuration_ = wave.initialDuration;
    finalIntensity_ = wave.finalIntensity;
    finalDuration_ = wave.finalDuration;
}

void RpiLEDState::SetValue(int) { codec::RefuseSingleValue(); }

// Builds a Sub command on this command's firmware, channel, protocol version and source, runs it
// and judges its answer. `result` is written only on failure, so after a success the caller's
// value stands. If the callback never delivered a response, `result` becomes a transport error.
template <class Sub>
bool RpiLEDState::RunSubRequest(std::uint8_t sequence, const std::vector<int>& values,
                                std::shared_ptr<Response>& result) {
    std::vector<std::any> arguments{firmware_, channel_, protocolVersion_, sequence, source_,
                                    values};
    // The callback writes to this local by reference, so it must not run after this function has
    // returned.
    std::shared_ptr<Response> answer;
    Sub sub(std::move(arguments), [&answer](std::shared_ptr<Response> response) {
        answer = std::move(response);
    });
    sub.SetValues(std::vector<std::uint32_t>(values.begin(), values.end()));
    // The sub-request runs its exchange on this thread and answers before Execute returns.
    sub.Execute();
    if (answer && answer->code == 200) {
        return true;
    }
    result = answer ? answer : command::MakeResponse("ErrorTransport");
    return false;
}

// On the hub, replaces the normal exchange with up to two sub-requests and reports one combined
// result; other devices take the base class path. Exceptions from the sub-requests become error
// responses, so the callback is still called once.
void RpiLEDState::Execute() {
    if (Kind() != kQmxHub) {
        Command::Execute();
        return;
    }
    // Starts as success and is replaced only by a failing sub-request or a caught exception.
    std::shared_ptr<Response> result = command::MakeResponse("Success");
    const auto refuse = [&result](const char* status, const std::exception& e) {
        result = command::MakeResponse(status);
        result->message = e.what();
        result->detail = "Command: rpi_led_state";
    };
    try {
        const bool levelDone = RunSubRequest<BoxLEDLevel>(
            sequence_, {red_, green_, blue_, intensity_, ledIndex_}, result);
        // A failed level request ends the sequence here, so its response is what the callback
        // receives.
        if (levelDone && patternOn_ != 0) {
            utilities::timing::SleepFor(kPatternDelay);
            // The second request needs its own sequence number. The member itself is advanced, so
            // it afterwards holds the number used last.
            sequence_ = NextSequence(sequence_, IsPjpChannel());
            // The leading 1 selects the rectangular wave, so each intensity is sent twice.
            RunSubRequest<BoxLEDPattern>(sequence_,
                                         {1, initialIntensity_, initialDuration_, finalIntensity_,
                                          finalDuration_, ledIndex_},
                                         result);
        }
    } catch (const utilities::BoundedValueException<int>& e) {
        refuse("ErrorUnknownArgument", e);
    } catch (const command::UnsupportedCommandException& e) {
        refuse("ErrorUnsupportedCommand", e);
    } catch (const std::exception& e) {
        refuse("ErrorTransport", e);
    } catch (...) {
        result = command::MakeResponse("ErrorTransport");
        result->detail = "Command: rpi_led_state";
    }
    if (callback_) {
        callback_(result);
    }
}

void LightingFamily(FamilyLists& lists) {
    lists.Add<DisplayBrightness>();
    lists.Add<SelectMotif>();
    lists.Add<BacklightLevel>();
    lists.Add<LCDColour>();
    lists.Add<LCDControl>();
    lists.Add<LEDFlags>();
    lists.Add<LEDLevel>();
    lists.Add<BoxLEDLevel>();
    lists.Add<BoxLEDPattern>();
    lists.Add<RpiLEDState>();
}

}  // namespace zelkor::device::configuration
