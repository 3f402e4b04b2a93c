#pragma once

// The 43 camera property commands, one class per property, and their registration list
// (RegisterCameraCommands, declared with the other lists in command/CommandRegistry.h).

#include <any>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "camera/CameraCommand.h"

namespace zelkor::device::camera {

// The 64-byte record into which the serial number camera file is read.
struct uvc_xu_upgrade_usb_sn_t {
    std::array<std::uint8_t, 64> bytes{};
};

// A class that takes everything from its property's description.
#define ZELKOR_CAMERA_PROPERTY_CLASS(Class)                                 \
    class Class : public Command {                                          \
      public:                                                               \
        Class(std::vector<std::any> arguments, ResponseCallback callback); \
    }

ZELKOR_CAMERA_PROPERTY_CLASS(AntiFlicker);
ZELKOR_CAMERA_PROPERTY_CLASS(AutoTracking);
ZELKOR_CAMERA_PROPERTY_CLASS(AutoFrameBehaviour);
ZELKOR_CAMERA_PROPERTY_CLASS(AutoFrameControl);
ZELKOR_CAMERA_PROPERTY_CLASS(BacklightCompensation);
ZELKOR_CAMERA_PROPERTY_CLASS(CameraBrightness);
ZELKOR_CAMERA_PROPERTY_CLASS(CameraInUse);
ZELKOR_CAMERA_PROPERTY_CLASS(ColourLevel);
ZELKOR_CAMERA_PROPERTY_CLASS(ContrastLevel);
ZELKOR_CAMERA_PROPERTY_CLASS(DcrStrength);
ZELKOR_CAMERA_PROPERTY_CLASS(ExposureCompensationAuto);
ZELKOR_CAMERA_PROPERTY_CLASS(FlipHorizontal);
ZELKOR_CAMERA_PROPERTY_CLASS(FlipVertical);
ZELKOR_CAMERA_PROPERTY_CLASS(FocusArea);
ZELKOR_CAMERA_PROPERTY_CLASS(FocusAuto);
ZELKOR_CAMERA_PROPERTY_CLASS(FocusDepth);
ZELKOR_CAMERA_PROPERTY_CLASS(Gain);
ZELKOR_CAMERA_PROPERTY_CLASS(HomeButton);
ZELKOR_CAMERA_PROPERTY_CLASS(BlueGain);
ZELKOR_CAMERA_PROPERTY_CLASS(RedGain);
ZELKOR_CAMERA_PROPERTY_CLASS(Gamma);
ZELKOR_CAMERA_PROPERTY_CLASS(GetCurrentPreset);
ZELKOR_CAMERA_PROPERTY_CLASS(Hue);
ZELKOR_CAMERA_PROPERTY_CLASS(NumberOfSupportedPresets);
ZELKOR_CAMERA_PROPERTY_CLASS(RestoreDefaults);
ZELKOR_CAMERA_PROPERTY_CLASS(Saturation);
ZELKOR_CAMERA_PROPERTY_CLASS(SharpnessLevel);
ZELKOR_CAMERA_PROPERTY_CLASS(Style);
ZELKOR_CAMERA_PROPERTY_CLASS(WebRTC);
ZELKOR_CAMERA_PROPERTY_CLASS(WhiteBalanceAuto);
ZELKOR_CAMERA_PROPERTY_CLASS(ZoomLimit);

#undef ZELKOR_CAMERA_PROPERTY_CLASS

// An 8-byte little-endian signed value.
class ExposureCompensationValue : public Command {
  public:
    ExposureCompensationValue(std::vector<std::any> arguments, ResponseCallback callback);
    void DecodeReply(std::shared_ptr<command::Response> response) override;
};

// Pan, and through its decoder roll, tilt and zoom: an 8-byte little-endian signed value.
class PanValue : public Command {
  public:
    PanValue(std::vector<std::any> arguments, ResponseCallback callback);
    void DecodeReply(std::shared_ptr<command::Response> response) override;

  protected:
    PanValue(std::vector<std::any> arguments, ResponseCallback callback, const char* name);
};

class RollValue : public PanValue {
  public:
    RollValue(std::vector<std::any> arguments, ResponseCallback callback);
};

class TiltValue : public PanValue {
  public:
    TiltValue(std::vector<std::any> arguments, ResponseCallback callback);
};

class ZoomValue : public PanValue {
  public:
    ZoomValue(std::vector<std::any> arguments, ResponseCallback callback);
};

// A 16-bit little-endian unsigned value.
class WhiteBalanceValue : public Command {
  public:
    WhiteBalanceValue(std::vector<std::any> arguments, ResponseCallback callback);
    void DecodeReply(std::shared_ptr<command::Response> response) override;
};

// The camera's serial text, read into the command's own 64-byte record.
class SerialNumber : public Command {
  public:
    SerialNumber(std::vector<std::any> arguments, ResponseCallback callback);
    ~SerialNumber() override;
    // The reply bytes, or without them the record, less trailing white space and NULs.
    void DecodeReply(std::shared_ptr<command::Response> response) override;

    const uvc_xu_upgrade_usb_sn_t& Record() const { return *record_; }

  private:
    std::shared_ptr<uvc_xu_upgrade_usb_sn_t> record_;
};

// The camera numbers presets from 0, callers from 1: a value v within 0..127 goes out as v - 1.
class WritePreset : public Command {
  public:
    WritePreset(std::vector<std::any> arguments, ResponseCallback callback);
    void SetValue(int value) override;

  protected:
    WritePreset(std::vector<std::any> arguments, ResponseCallback callback, const char* name);
};

class GoToPreset : public WritePreset {
  public:
    GoToPreset(std::vector<std::any> arguments, ResponseCallback callback);
};

// The tracking classes take the whole 8-byte tracking record and check their own field.
class TrackingArea : public Command {
  public:
    TrackingArea(std::vector<std::any> arguments, ResponseCallback callback);
    void SetValues(const std::vector<std::uint32_t>& values) override;
};

class TrackingMode : public Command {
  public:
    TrackingMode(std::vector<std::any> arguments, ResponseCallback callback);
    void SetValues(const std::vector<std::uint32_t>& values) override;
};

class TrackingRetainSeconds : public Command {
  public:
    TrackingRetainSeconds(std::vector<std::any> arguments, ResponseCallback callback);
    void SetValues(const std::vector<std::uint32_t>& values) override;
};

}  // namespace zelkor::device::camera
