#pragma once

// The JavaScript device object: one per native device, made only by the module through
// NewInstance and handed out by the device manager object.

#include <napi.h>

#include <memory>
#include <string>

namespace zelkor {
class Device;
}

namespace zelkor::bindings {

class WrappedDevice : public Napi::ObjectWrap<WrappedDevice> {
  public:
    static Napi::Function Init(Napi::Env env);
    static Napi::Object NewInstance(Napi::Env env, const std::shared_ptr<Device>& device);

    explicit WrappedDevice(const Napi::CallbackInfo& info);
    ~WrappedDevice() override;

    // Ends the object's native side: afterwards it holds no share of its device and its methods
    // no longer reach it. Runs once; later calls (the manager's cleanUp, then collection) do
    // nothing.
    void Teardown();

    // The device, or null after Teardown.
    Device* NativeDevice() const { return device_.get(); }

  private:
    Napi::Value GetFirmwareBuildType(const Napi::CallbackInfo& info);
    Napi::Value GetFirmwareVersion(const Napi::CallbackInfo& info);
    Napi::Value IsConnected(const Napi::CallbackInfo& info);
    Napi::Value GetDeviceId(const Napi::CallbackInfo& info);
    Napi::Value GetDeviceType(const Napi::CallbackInfo& info);

    // The device; a JavaScript Error once the object was torn down.
    Device& RequireDevice(const Napi::CallbackInfo& info) const;

    std::shared_ptr<Device> device_;
    bool tornDown_ = false;
};

}  // namespace zelkor::bindings
