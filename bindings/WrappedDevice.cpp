#include "bindings/WrappedDevice.h"

#include "bindings/AddonData.h"
#include "bindings/NativeOnly.h"

namespace zelkor::bindings {

Napi::Function WrappedDevice::Init(Napi::Env env) {
    Napi::Function constructor = DefineClass(env, "WrappedZelkorDevice", {});
    AddonData::Of(env).deviceConstructor = Napi::Persistent(constructor);
    return constructor;
}

WrappedDevice::WrappedDevice(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<WrappedDevice>(info) {
    RequireNativeConstruction(info, ArgumentCount::kAtLeastOne,
                              "Objects of type zelkor::Device can only be constructed by native "
                              "code.");
}

WrappedDevice::~WrappedDevice() { Teardown(); }

void WrappedDevice::Teardown() {
    if (tornDown_) {
        return;
    }
    tornDown_ = true;
    device_.reset();
}

}  // namespace zelkor::bindings
