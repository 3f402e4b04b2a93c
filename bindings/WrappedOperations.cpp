#include "bindings/WrappedOperations.h"

#include "bindings/AddonData.h"
#include "bindings/NativeOnly.h"

namespace zelkor::bindings {

Napi::Function WrappedFirmwareLoad::Init(Napi::Env env) {
    Napi::Function constructor = DefineClass(env, "WrappedZelkorFirmwareLoad", {});
    AddonData::Of(env).firmwareLoadConstructor = Napi::Persistent(constructor);
    return constructor;
}

WrappedFirmwareLoad::WrappedFirmwareLoad(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<WrappedFirmwareLoad>(info) {
    constexpr const char* kRefusal =
        "Objects of type ZelkorFirmwareLoad can only be constructed by native code using a device "
        "handle, a Buffer, and two booleans.";
    RequireNativeConstruction(info, ArgumentCount::kExactlyFour, kRefusal);
    if (!info[1].IsBuffer()) {
        throw Napi::Error::New(info.Env(), kRefusal);
    }
}

Napi::Function WrappedTestTonePlayback::Init(Napi::Env env) {
    Napi::Function constructor = DefineClass(env, "WrappedZelkorTestTonePlayback", {});
    AddonData::Of(env).testTonePlaybackConstructor = Napi::Persistent(constructor);
    return constructor;
}

WrappedTestTonePlayback::WrappedTestTonePlayback(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<WrappedTestTonePlayback>(info) {
    RequireNativeConstruction(
        info, ArgumentCount::kExactlyOne,
        "Objects of type TestTonePlayback can only be constructed by native code using a device "
        "handle.");
}

Napi::Function WrappedFastCalibrate::Init(Napi::Env env) {
    Napi::Function constructor = DefineClass(env, "WrappedZelkorFastCalibrate", {});
    AddonData::Of(env).fastCalibrateConstructor = Napi::Persistent(constructor);
    return constructor;
}

WrappedFastCalibrate::WrappedFastCalibrate(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<WrappedFastCalibrate>(info) {
    RequireNativeConstruction(
        info, ArgumentCount::kExactlyOne,
        "Objects of type FastCalibrate can only be constructed by native code using a device "
        "handle.");
}

}  // namespace zelkor::bindings
