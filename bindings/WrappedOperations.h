#pragma once

// The three long-running operation classes (firmware load, test-tone playback, fast
// calibration). JavaScript obtains them from device methods; only the module constructs them.

#include <napi.h>

namespace zelkor::bindings {

class WrappedFirmwareLoad : public Napi::ObjectWrap<WrappedFirmwareLoad> {
  public:
    static Napi::Function Init(Napi::Env env);
    explicit WrappedFirmwareLoad(const Napi::CallbackInfo& info);
};

class WrappedTestTonePlayback : public Napi::ObjectWrap<WrappedTestTonePlayback> {
  public:
    static Napi::Function Init(Napi::Env env);
    explicit WrappedTestTonePlayback(const Napi::CallbackInfo& info);
};

class WrappedFastCalibrate : public Napi::ObjectWrap<WrappedFastCalibrate> {
  public:
    static Napi::Function Init(Napi::Env env);
    explicit WrappedFastCalibrate(const Napi::CallbackInfo& info);
};

}  // namespace zelkor::bindings
