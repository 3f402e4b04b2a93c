#include "bindings/WrappedDevice.h"

#include "Utilities/Text.h"
#include "bindings/AddonData.h"
#include "bindings/NativeOnly.h"
#include "device/Device.h"
#include "firmware/Firmware.h"

namespace zelkor::bindings {

Napi::Function WrappedDevice::Init(Napi::Env env) {
    Napi::Function constructor = DefineClass(
        env, "WrappedZelkorDevice",
        {
            InstanceMethod<&WrappedDevice::GetFirmwareBuildType>("getFirmwareBuildType"),
            InstanceMethod<&WrappedDevice::GetFirmwareVersion>("getFirmwareVersion"),
            InstanceMethod<&WrappedDevice::IsConnected>("isConnected"),
            InstanceMethod<&WrappedDevice::GetDeviceId>("getDeviceId"),
            InstanceMethod<&WrappedDevice::GetDeviceType>("getDeviceType"),
        });
    AddonData::Of(env).deviceConstructor = Napi::Persistent(constructor);
    return constructor;
}

Napi::Object WrappedDevice::NewInstance(Napi::Env env, const std::shared_ptr<Device>& device) {
    Napi::EscapableHandleScope scope(env);
    // The External carries the raw pointer only while the constructor runs; the object takes its
    // own share of the device from it.
    Napi::External<Device> handle = Napi::External<Device>::New(env, device.get());
    Napi::Object object = AddonData::Of(env).deviceConstructor.New({handle});
    return scope.Escape(object).As<Napi::Object>();
}

WrappedDevice::WrappedDevice(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<WrappedDevice>(info) {
    RequireNativeConstruction(info, ArgumentCount::kAtLeastOne,
                              "Objects of type zelkor::Device can only be constructed by native "
                              "code.");
    Device* device = info[0].As<Napi::External<Device>>().Data();
    if (device == nullptr) {
        throw Napi::Error::New(info.Env(),
                               "Objects of type zelkor::Device can only be constructed by native "
                               "code.");
    }
    device_ = device->shared_from_this();
}

WrappedDevice::~WrappedDevice() { Teardown(); }

void WrappedDevice::Teardown() {
    if (tornDown_) {
        return;
    }
    tornDown_ = true;
    device_.reset();
}

Device& WrappedDevice::RequireDevice(const Napi::CallbackInfo& info) const {
    if (!device_) {
        throw Napi::Error::New(info.Env(), "The device object has been released.");
    }
    return *device_;
}

Napi::Value WrappedDevice::GetFirmwareBuildType(const Napi::CallbackInfo& info) {
    return Napi::String::New(info.Env(), RequireDevice(info).GetFirmwareBuildTypeName());
}

Napi::Value WrappedDevice::GetFirmwareVersion(const Napi::CallbackInfo& info) {
    // "major.minor.build" of the device's firmware record.
    const auto firmware = RequireDevice(info).FirmwareRecord();
    std::string text = "0.0.0";
    if (firmware) {
        text = std::to_string(firmware->major) + "." + std::to_string(firmware->minor) + "." +
               std::to_string(firmware->build);
    }
    return Napi::String::New(info.Env(), text);
}

Napi::Value WrappedDevice::IsConnected(const Napi::CallbackInfo& info) {
    return Napi::Boolean::New(info.Env(), RequireDevice(info).HasConnections());
}

Napi::Value WrappedDevice::GetDeviceId(const Napi::CallbackInfo& info) {
    return Napi::String::New(info.Env(), utilities::Utf16ToUtf8(RequireDevice(info).GetDeviceId()));
}

Napi::Value WrappedDevice::GetDeviceType(const Napi::CallbackInfo& info) {
    return Napi::String::New(info.Env(), RequireDevice(info).GetProductTypeName());
}

}  // namespace zelkor::bindings
