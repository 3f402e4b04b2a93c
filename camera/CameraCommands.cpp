/*
 * Describes the camera properties in one static table and turns each property name into a command
 * that can be registered. A factory builds the command object, whose constructor looks up its row
 * by name and passes it to Build; only when the object is complete does the factory call
 * ApplyFirstValue. Classes that differ from the common pattern override the reply decoder or the
 * setter, and related ones inherit these through a base that takes the row name as a parameter. A
 * property therefore needs matching entries in the table, the constructors and the registration
 * list, tied together only by the spelling of its name.
 */
#include "camera/CameraCommands.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>
#include <string>

#include "Utilities/BoundedTypes/value"
#include "command/CommandRegistry.h"

namespace zelkor::device::camera {

namespace {

using command::Response;
using R = Request;
using E = ValueEntry;

// An all-zero version is the lowest there can be, so a row with this floor names no real minimum.
constexpr firmware::FirmwareVersion kAny{0, 0, 0};
constexpr firmware::FirmwareVersion k9_1_48{9, 1, 48};
constexpr firmware::FirmwareVersion k10{10, 0, 0};

// Standard property ids of the camera-control interface ...
constexpr std::int32_t kPan = 0, kTilt = 1, kRoll = 2, kZoom = 3, kExposure = 4, kFocus = 6;
// ... and of the video-processing interface.
constexpr std::int32_t kBrightness = 0, kContrast = 1, kHue = 2, kSaturation = 3, kSharpness = 4,
                       kGamma = 5, kWhiteBalance = 7, kBacklight = 8, kGain = 9,
                       kPowerLineFrequency = 13;

// The camera properties in registration order. Columns: name, readable, writable, also on a
// generic camera, lowest firmware, request, flag word, unit, selector, property id, bounds from
// the camera, minimum, maximum, step, value entry, signed reply byte, value names.
const std::vector<PropertyDescription>& Table() {
    // The rows are positional, so a value left out shifts the meaning of those after it. In
    // zoom_value, for instance, "false, 0, 0, kZoom" is flag word, unit, selector and property id.
    // Extension-unit rows are addressed by unit and selector and leave the property id 0; the two
    // standard interfaces do the reverse. Some rows share one address: focus_auto and focus_depth
    // both use kFocus and differ in the flag word, and the three tracking rows all use 0x19/0x05.
    // The table is built on the first call and lives until the program ends, so references to its
    // rows stay valid.
    static const std::vector<PropertyDescription> table = {
        {"anti_flicker", true, true, true, kAny, R::kProcAmp, false, 0, 0, kPowerLineFrequency,
         true, 0, 2, 1, E::k64Bit, false, {{0, "Off"}, {1, "FiftyHz"}, {2, "SixtyHz"}}},
        {"auto_tracking", true, true, false, kAny, R::kExtensionUnit, false, 0x10, 0x11, 0, false,
         0, 1, 1, E::kByte, false, {{0, "Off"}, {1, "On"}}},
        {"auto_frame_behaviour", true, false, false, kAny, R::kExtensionUnit, false, 0x14, 0x01, 0,
         false, 0, 2, 1, E::kRefused, false,
         {{0, "Disabled"}, {1, "RemainInPlace"}, {2, "ZoomOutFully"}}},
        {"auto_frame_control", true, true, false, kAny, R::kExtensionUnit, false, 0x14, 0x02, 0,
         false, 0, 1, 1, E::kByte, false, {{0, "On"}, {1, "Off"}}},
        {"backlight_compensation", true, true, true, kAny, R::kProcAmp, false, 0, 0, kBacklight,
         true, 0, 1, 1, E::k64Bit, false, {{0, "Off"}, {1, "On"}}},
        {"camera_brightness", true, true, true, kAny, R::kProcAmp, false, 0, 0, kBrightness, true,
         0, 14, 1, E::k64Bit, false, {}},
        {"camera_in_use", true, false, false, k9_1_48, R::kExtensionUnit, false, 0x19, 0x0D, 0,
         false, 0, 1, 1, E::kRefused, false, {{0, "not_in_use"}, {1, "in_use"}}},
        {"colour_level", true, true, false, k10, R::kNone, false, 0, 0, 0, false, 0, 14, 1,
         E::k64Bit, false, {}},
        {"contrast_level", true, true, true, kAny, R::kProcAmp, false, 0, 0, kContrast, true, 0, 14,
         1, E::k64Bit, false, {}},
        {"dcr_strength", true, true, false, kAny, R::kExtensionUnit, false, 0x10, 0x0C, 0, false, 0,
         8, 1, E::kByte, false, {}},
        {"exposure_compensation_auto", true, true, true, kAny, R::kCameraControl, true, 0, 0,
         kExposure, false, 1, 2, 1, E::kByte, false, {{1, "On"}, {2, "Off"}}},
        {"exposure_compensation_value", true, true, true, kAny, R::kCameraControl, false, 0, 0,
         kExposure, true, -13, -5, 1, E::k64Bit, false, {}},
        {"flip_horizontal_value", true, true, false, kAny, R::kExtensionUnit, false, 0x10, 0x19, 0,
         false, 0, 1, 1, E::kByte, false, {{0, "Normal"}, {1, "Flipped"}}},
        {"flip_vertical_value", true, true, false, kAny, R::kExtensionUnit, false, 0x10, 0x18, 0,
         false, 0, 1, 1, E::kByte, false, {{0, "Normal"}, {1, "Flipped"}}},
        {"focus_area", true, true, false, kAny, R::kExtensionUnit, false, 0x10, 0x04, 0, false, 0,
         3, 1, E::kByte, false,
         {{0, "UpperHalf"}, {1, "All"}, {2, "BottomHalf"}, {3, "MiddleArea"}}},
        {"focus_auto", true, true, true, kAny, R::kCameraControl, true, 0, 0, kFocus, false, 1, 2,
         1, E::kByte, false, {{1, "On"}, {2, "Off"}}},
        {"focus_depth", true, true, true, kAny, R::kCameraControl, false, 0, 0, kFocus, true, 0,
         101, 1, E::k64Bit, false, {}},
        {"gain", true, true, true, kAny, R::kProcAmp, false, 0, 0, kGain, true, 0, 64, 1,
         E::k64Bit, false, {}},
        {"home_button", false, true, false, kAny, R::kHome, false, 0, 0, 0, false, 0, 0, 1,
         E::kNone, false, {}},
        {"blue_gain", true, true, false, kAny, R::kExtensionUnit, false, 0x10, 0x0E, 0, false, -10,
         10, 1, E::kByte, true, {}},
        {"red_gain", true, true, false, kAny, R::kExtensionUnit, false, 0x10, 0x0F, 0, false, -10,
         10, 1, E::kByte, true, {}},
        {"gamma", true, true, true, kAny, R::kProcAmp, false, 0, 0, kGamma, true, 159, 238, 1,
         E::k64Bit, false, {}},
        {"get_current_preset", true, false, false, k9_1_48, R::kExtensionUnit, false, 0x19, 0x0D, 0,
         false, 0, 0, 0, E::kRefused, false, {}},
        {"go_to_preset", false, true, false, kAny, R::kExtensionUnit, false, 0x14, 0x05, 0, false,
         0, 127, 1, E::kByte, false, {}},
        {"hue", true, true, true, kAny, R::kProcAmp, false, 0, 0, kHue, true, 0, 14, 1, E::k64Bit,
         false, {}},
        {"number_of_presets", true, false, false, kAny, R::kExtensionUnit, false, 0x14, 0x03, 0,
         false, 0, 0, 0, E::kRefused, false, {}},
        {"pan_value", true, true, true, kAny, R::kCameraControl, false, 0, 0, kPan, true, -100, 100,
         1, E::k64Bit, false, {}},
        {"restore_defaults", false, true, false, kAny, R::kExtensionUnit, false, 0x10, 0x17, 0,
         false, 1, 1, 1, E::kRequired, false, {}},
        {"roll_value", true, true, true, k10, R::kCameraControl, false, 0, 0, kRoll, true, 0, 100,
         1, E::k64Bit, false, {}},
        {"saturation", true, true, true, kAny, R::kProcAmp, false, 0, 0, kSaturation, true, 60, 200,
         10, E::k64Bit, false, {}},
        {"sharpness_level", true, true, true, kAny, R::kProcAmp, false, 0, 0, kSharpness, true, 0,
         14, 1, E::k64Bit, false, {}},
        {"camera_serial_number", true, false, true, kAny, R::kSerialNumber, false, 0x17, 0x27, 0,
         false, 0, 0, 0, E::kRefused, false, {}},
        {"style", true, true, false, kAny, R::kExtensionUnit, false, 0x10, 0x0D, 0, false, 0, 6, 1,
         E::kByte, false,
         {{0, "Normal"},
          {1, "Clarity"},
          {2, "Bright"},
          {3, "PC"},
          {4, "LED"},
          {5, "Face"},
          {6, "Default"}}},
        {"tilt_value", true, true, true, kAny, R::kCameraControl, false, 0, 0, kTilt, true, -100,
         100, 1, E::k64Bit, false, {}},
        {"tracking_area", true, true, false, k9_1_48, R::kExtensionUnit, false, 0x19, 0x05, 0, false,
         0, 2, 1, E::kRecord, false, {{0, "Full"}, {1, "TopTwoThirds"}, {2, "TopHalf"}}},
        {"tracking_mode", true, true, false, k9_1_48, R::kExtensionUnit, false, 0x19, 0x05, 0, false,
         0, 2, 1, E::kRecord, false, {{0, "Mode1"}, {1, "Mode2"}, {2, "Default"}}},
        {"tracking_retain_seconds", true, true, false, k9_1_48, R::kExtensionUnit, false, 0x19,
         0x05, 0, false, 1, 5, 1, E::kRecord, false, {}},
        {"webrtc", true, true, false, kAny, R::kExtensionUnit, false, 0x10, 0x1B, 0, false, 0, 1, 1,
         E::kByte, false, {{0, "Off"}, {1, "On"}}},
        {"white_balance_auto", true, true, true, kAny, R::kProcAmp, true, 0, 0, kWhiteBalance,
         false, 1, 2, 1, E::kByte, false, {{1, "On"}, {2, "Off"}}},
        {"white_balance_value", true, true, true, kAny, R::kProcAmp, false, 0, 0, kWhiteBalance,
         true, 2500, 8000, 1, E::k64Bit, false, {}},
        {"write_preset", false, true, false, kAny, R::kExtensionUnit, false, 0x14, 0x04, 0, false,
         0, 127, 1, E::kByte, false, {}},
        {"zoom_limit", true, true, false, kAny, R::kExtensionUnit, false, 0x10, 0x05, 0, false, 0,
         4, 1, E::kByte, false,
         {{0, "OnePointFiveX"}, {1, "TwoX"}, {2, "ThreeX"}, {3, "FourX"}, {4, "EightX"}}},
        {"zoom_value", true, true, true, kAny, R::kCameraControl, false, 0, 0, kZoom, true, 0,
         16384, 1, E::k64Bit, false, {}},
    };
    return table;
}

// Checks the 8-value tracking record and the field at `own`, then appends the low byte of each
// value to the payload.
template <int Minimum, int Maximum>
void SetTrackingRecord(const std::vector<std::uint32_t>& values, std::size_t own,
                       std::vector<std::uint8_t>& payload) {
    // The size test must come first, because it is what keeps values[own] within the vector. A
    // wrong count leaves the payload untouched.
    if (values.size() != 8) {
        throw command::UnsupportedCommandException(kTrackingVectorText);
    }
    // Constructing the bounded value is itself the range check; the object is not used afterwards,
    // hence the attribute. Only the caller's own field is compared with the bounds, while the
    // other seven values pass through as given. The cast to int turns 0xFFFFFFFF into -1, which
    // lies below either minimum used here.
    [[maybe_unused]] const utilities::BoundedValue<Minimum, Maximum> checked =
        static_cast<int>(values[own]);
    // The bytes go out in the order of the vector, so a value's index is also its offset within
    // the record.
    for (std::uint32_t value : values) {
        payload.push_back(static_cast<std::uint8_t>(value & 0xFF));
    }
}

// Acts as the factory for one command class. Setting the first value waits until T is fully
// constructed, because a virtual call made from a base constructor would not reach overrides in T
// such as WritePreset::SetValue. The constructor takes its parameters by value, so the caller's
// arguments and callback are copied and stay intact. If ApplyFirstValue throws, the shared pointer
// releases the new command and the exception reaches the caller.
template <class T>
std::shared_ptr<command::Command> Make(const std::vector<std::any>& arguments,
                                       const ResponseCallback& callback) {
    auto created = std::make_shared<T>(arguments, callback);
    created->ApplyFirstValue();
    return created;
}

}  // namespace

// Finds a row by a linear, case-sensitive search, so with two rows of one name the first would
// win. The result refers into the static table and may be kept without copying.
const PropertyDescription& Describe(const std::string& name) {
    const auto& table = Table();
    auto it = std::find_if(table.begin(), table.end(), [&name](const PropertyDescription& row) {
        return name == row.name;
    });
    // A misspelt name in a constructor below compiles and shows up only here, as an exception when
    // that command is first created.
    if (it == table.end()) {
        throw std::out_of_range("no camera property " + name);
    }
    return *it;
}

// Generates the constructor of a class that needs nothing beyond its row. Build runs in the body,
// after the base has taken over the arguments and the callback. The row name is given separately
// because it cannot be derived from the class name: FlipHorizontal belongs to
// "flip_horizontal_value".
#define ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR(Class, name)                         \
    Class::Class(std::vector<std::any> arguments, ResponseCallback callback) \
        : Command(std::move(arguments), std::move(callback)) {               \
        Build(Describe(name));                                               \
    }

// PanValue and WritePreset are listed here for their public constructors, and each has a second,
// protected one further down that lets derived classes choose another row. RollValue, TiltValue,
// ZoomValue, GoToPreset and SerialNumber are absent because their constructors are written out by
// hand.
ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR(AntiFlicker, "anti_flicker")
ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR(AutoTracking, "auto_tracking")
ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR(AutoFrameBehaviour, "auto_frame_behaviour")
ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR(AutoFrameControl, "auto_frame_control")
ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR(BacklightCompensation, "backlight_compensation")
ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR(CameraBrightness, "camera_brightness")
ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR(CameraInUse, "camera_in_use")
ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR(ColourLevel, "colour_level")
ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR(ContrastLevel, "contrast_level")
ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR(DcrStrength, "dcr_strength")
ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR(ExposureCompensationAuto, "exposure_compensation_auto")
ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR(ExposureCompensationValue, "exposure_compensation_value")
ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR(FlipHorizontal, "flip_horizontal_value")
ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR(FlipVertical, "flip_vertical_value")
ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR(FocusArea, "focus_area")
ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR(FocusAuto, "focus_auto")
ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR(FocusDepth, "focus_depth")
ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR(Gain, "gain")
ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR(HomeButton, "home_button")
ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR(BlueGain, "blue_gain")
ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR(RedGain, "red_gain")
ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR(Gamma, "gamma")
ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR(GetCurrentPreset, "get_current_preset")
ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR(Hue, "hue")
ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR(NumberOfSupportedPresets, "number_of_presets")
ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR(PanValue, "pan_value")
ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR(RestoreDefaults, "restore_defaults")
ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR(Saturation, "saturation")
ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR(SharpnessLevel, "sharpness_level")
ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR(Style, "style")
ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR(TrackingArea, "tracking_area")
ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR(TrackingMode, "tracking_mode")
ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR(TrackingRetainSeconds, "tracking_retain_seconds")
ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR(WebRTC, "webrtc")
ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR(WhiteBalanceAuto, "white_balance_auto")
ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR(WhiteBalanceValue, "white_balance_value")
ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR(WritePreset, "write_preset")
ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR(ZoomLimit, "zoom_limit")

#undef ZELKOR_CAMERA_PROPERTY_CONSTRUCTOR

// Classes that share a decoder or a setter are built through their sharing base.
PanValue::PanValue(std::vector<std::any> arguments, ResponseCallback callback, const char* name)
    : Command(std::move(arguments), std::move(callback)) {
    // The derived class supplies the name, so Build runs once with the right row. Going through
    // the public constructor instead would describe a roll, tilt or zoom command as "pan_value".
    Build(Describe(name));
}

// Shares the decoder of pan but not its limits: the roll row runs from 0 to 100 and asks for
// firmware 10.0.0.
RollValue::RollValue(std::vector<std::any> arguments, ResponseCallback callback)
    : PanValue(std::move(arguments), std::move(callback), "roll_value") {}

// Differs from pan only in name and property id; the range of -100 to 100 is the same.
TiltValue::TiltValue(std::vector<std::any> arguments, ResponseCallback callback)
    : PanValue(std::move(arguments), std::move(callback), "tilt_value") {}

// Its range ends at 16384, which takes more than one byte, so it depends on the wide decoder it
// inherits.
ZoomValue::ZoomValue(std::vector<std::any> arguments, ResponseCallback callback)
    : PanValue(std::move(arguments), std::move(callback), "zoom_value") {}

WritePreset::WritePreset(std::vector<std::any> arguments, ResponseCallback callback,
                         const char* name)
    : Command(std::move(arguments), std::move(callback)) {
    // Serves GoToPreset, which needs a row of its own but the same setter.
    Build(Describe(name));
}

// Inherits the shift from caller numbering to camera numbering, so storing and recalling a preset
// agree on which slot a number means. The two rows differ in selector, 0x04 for writing and 0x05
// for recalling.
GoToPreset::GoToPreset(std::vector<std::any> arguments, ResponseCallback callback)
    : WritePreset(std::move(arguments), std::move(callback), "go_to_preset") {}

SerialNumber::SerialNumber(std::vector<std::any> arguments, ResponseCallback callback)
    : Command(std::move(arguments), std::move(callback)),
      record_(std::make_shared<uvc_xu_upgrade_usb_sn_t>()) {
    // The pointer leads into the record allocated in the initialiser list, so it is valid only
    // while record_ holds that same object. Replacing record_ later would require setting data_
    // again. It is set before Build is called, so the buffer is already in place at that point.
    data_ = record_->bytes.data();
    Build(Describe("camera_serial_number"));
}

SerialNumber::~SerialNumber() = default;

// ------------------------------------------------------------------------------------------------
// Decoders and setters

void ExposureCompensationValue::DecodeReply(std::shared_ptr<Response> response) {
    // The sign has to survive here, since the row's range of -13 to -5 is wholly negative. A value
    // of -5 arrives as FB followed by seven FF bytes.
    DecodeSigned64(*response);
}

void PanValue::DecodeReply(std::shared_ptr<Response> response) {
    // Pan and tilt can be negative while roll and zoom start at 0, and a signed 64-bit reading
    // covers all four.
    DecodeSigned64(*response);
}

void WhiteBalanceValue::DecodeReply(std::shared_ptr<Response> response) {
    // The range of 2500 to 8000 does not fit one byte but fits 16 bits without a sign. A value of
    // 6500 is 0x1964 and arrives as 64 19.
    DecodeUnsigned16(*response);
}

void SerialNumber::DecodeReply(std::shared_ptr<Response> response) {
    response->payloadKind = command::kPayloadText;
    const auto& payload = response->replyPayload;
    // Bytes in the reply take precedence over the record. The fallback copies all 64 bytes,
    // including any unused tail, which the loop below then trims.
    std::string text = payload.empty() ? std::string(record_->bytes.begin(), record_->bytes.end())
                                       : std::string(payload.begin(), payload.end());
    // Spelling out the characters keeps the test independent of the locale, and adds NUL, which
    // the standard white-space test does not include.
    const auto trailing = [](char c) {
        return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
               c == '\r';
    };
    // Trimming works from the end only, so leading or inner blanks and NULs remain part of the
    // text: "AB 1" followed by a space and NULs becomes "AB 1". Testing for empty first protects
    // back() when the buffer holds nothing but padding.
    while (!text.empty() && trailing(text.back())) {
        text.pop_back();
    }
    response->valueText = std::move(text);
}

void WritePreset::SetValue(int value) {
    CheckBounds(value);
    // The bounds apply to the caller's number, before the subtraction. Preset 1 goes out as 0 and
    // preset 127 as 126.
    payload_->push_back(static_cast<std::uint8_t>((value - 1) & 0xFF));
}

void TrackingRetainSeconds::SetValues(const std::vector<std::uint32_t>& values) {
    // Seconds are field 0 of the record. The limits repeat those of the tracking_retain_seconds
    // row, so a change to one must be made in the other.
    SetTrackingRecord<1, 5>(values, 0, *payload_);
}

void TrackingArea::SetValues(const std::vector<std::uint32_t>& values) {
    // The area is field 1; its limits 0 to 2 match the three value names in the table row.
    SetTrackingRecord<0, 2>(values, 1, *payload_);
}

void TrackingMode::SetValues(const std::vector<std::uint32_t>& values) {
    // The mode is field 2. The other fields travel in the same record, so the caller has to supply
    // values for them as well.
    SetTrackingRecord<0, 2>(values, 2, *payload_);
}

}  // namespace zelkor::device::camera

namespace zelkor::device::command {

void RegisterCameraCommands(CommandRegistry& registry) {
    using namespace zelkor::device::camera;
    // Each key should equal the row name used by the class's constructor, as nothing here compares
    // the two. A repeated key would be dropped silently, because a map keeps the first entry of an
    // initialiser list.
    const std::map<std::string, CommandFactory> rows = {
        {"anti_flicker", Make<AntiFlicker>},
        {"auto_tracking", Make<AutoTracking>},
        {"auto_frame_behaviour", Make<AutoFrameBehaviour>},
        {"auto_frame_control", Make<AutoFrameControl>},
        {"backlight_compensation", Make<BacklightCompensation>},
        {"camera_brightness", Make<CameraBrightness>},
        {"camera_in_use", Make<CameraInUse>},
        {"colour_level", Make<ColourLevel>},
        {"contrast_level", Make<ContrastLevel>},
        {"dcr_strength", Make<DcrStrength>},
        {"exposure_compensation_auto", Make<ExposureCompensationAuto>},
        {"exposure_compensation_value", Make<ExposureCompensationValue>},
        {"flip_horizontal_value", Make<FlipHorizontal>},
        {"flip_vertical_value", Make<FlipVertical>},
        {"focus_area", Make<FocusArea>},
        {"focus_auto", Make<FocusAuto>},
        {"focus_depth", Make<FocusDepth>},
        {"gain", Make<Gain>},
        {"home_button", Make<HomeButton>},
        {"blue_gain", Make<BlueGain>},
        {"red_gain", Make<RedGain>},
        {"gamma", Make<Gamma>},
        {"get_current_preset", Make<GetCurrentPreset>},
        {"go_to_preset", Make<GoToPreset>},
        {"hue", Make<Hue>},
        {"number_of_presets", Make<NumberOfSupportedPresets>},
        {"pan_value", Make<PanValue>},
        {"restore_defaults", Make<RestoreDefaults>},
        {"roll_value", Make<RollValue>},
        {"saturation", Make<Saturation>},
        {"sharpness_level", Make<SharpnessLevel>},
        {"camera_serial_number", Make<SerialNumber>},
        {"style", Make<Style>},
        {"tilt_value", Make<TiltValue>},
        {"tracking_area", Make<TrackingArea>},
        {"tracking_mode", Make<TrackingMode>},
        {"tracking_retain_seconds", Make<TrackingRetainSeconds>},
        {"webrtc", Make<WebRTC>},
        {"white_balance_auto", Make<WhiteBalanceAuto>},
        {"white_balance_value", Make<WhiteBalanceValue>},
        {"write_preset", Make<WritePreset>},
        {"zoom_limit", Make<ZoomLimit>},
        {"zoom_value", Make<ZoomValue>},
    };
    // The map iterates in key order, so commands are added alphabetically and not as listed:
    // "auto_frame_behaviour" comes before "auto_tracking".
    for (const auto& [name, factory] : rows) {
        registry.Add(name, factory);
    }
}

}  // namespace zelkor::device::command
