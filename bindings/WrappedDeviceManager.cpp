#include "bindings/WrappedDeviceManager.h"

#include "bindings/AddonData.h"
#include "bindings/WrappedDevice.h"

namespace zelkor::bindings {

Napi::Function WrappedDeviceManager::Init(Napi::Env env) {
    Napi::Function constructor = DefineClass(env, "WrappedZelkorDeviceManager", {});
    AddonData::Of(env).deviceManagerConstructor = Napi::Persistent(constructor);
    return constructor;
}

WrappedDeviceManager::WrappedDeviceManager(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<WrappedDeviceManager>(info) {
    Napi::Value applyEmit = info.This().As<Napi::Object>().Get("applyEmit");
    napi_ref ref = nullptr;
    if (napi_create_reference(info.Env(), applyEmit, 1, &ref) != napi_ok) {
        throw Napi::Error::New(info.Env());
    }
    applyEmitRef_ = Napi::FunctionReference(info.Env(), ref);
}

WrappedDeviceManager::~WrappedDeviceManager() {}

void WrappedDeviceManager::ShutDownNative() {}

}  // namespace zelkor::bindings
