#include "bindings/WrappedEmitters.h"

#include "bindings/AddonData.h"
#include "bindings/NativeOnly.h"

namespace zelkor::bindings {

Napi::Function WrappedConnectionEmitter::Init(Napi::Env env) {
    Napi::Function constructor = DefineClass(env, "WrappedZelkorConnectionEmitter", {});
    AddonData::Of(env).connectionEmitterConstructor = Napi::Persistent(constructor);
    return constructor;
}

WrappedConnectionEmitter::WrappedConnectionEmitter(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<WrappedConnectionEmitter>(info) {
    RequireNativeConstruction(
        info, ArgumentCount::kAtLeastOne,
        "Objects of type ZelkorConnectionEmitter can only be constructed by native code.");
}

Napi::Function WrappedDeviceStatusEmitter::Init(Napi::Env env) {
    Napi::Function constructor = DefineClass(env, "WrappedZelkorDeviceStatusEmitter", {});
    AddonData::Of(env).deviceStatusEmitterConstructor = Napi::Persistent(constructor);
    return constructor;
}

WrappedDeviceStatusEmitter::WrappedDeviceStatusEmitter(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<WrappedDeviceStatusEmitter>(info) {
    RequireNativeConstruction(
        info, ArgumentCount::kAtLeastOne,
        "Objects of type WrappedDeviceStatusEmitter can only be constructed by native code.");
}

Napi::Function WrappedVamMicRMSEmitter::Init(Napi::Env env) {
    Napi::Function constructor = DefineClass(env, "WrappedZelkorVamMicRMSEmitter", {});
    AddonData::Of(env).vamMicRmsEmitterConstructor = Napi::Persistent(constructor);
    return constructor;
}

WrappedVamMicRMSEmitter::WrappedVamMicRMSEmitter(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<WrappedVamMicRMSEmitter>(info) {
    RequireNativeConstruction(
        info, ArgumentCount::kAtLeastOne,
        "Objects of type WrappedVamMicRMSEmitter can only be constructed by native code.");
}

}  // namespace zelkor::bindings
