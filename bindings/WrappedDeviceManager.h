#pragma once

// The JavaScript device manager object: owns the native device manager between "initialize" and
// "cleanUp", hands out one device object per native device (the same object every time) and
// reports changes of the device list as "device-list-change".

#include <napi.h>

namespace zelkor::bindings {

class WrappedDeviceManager : public Napi::ObjectWrap<WrappedDeviceManager> {
  public:
    static Napi::Function Init(Napi::Env env);

    explicit WrappedDeviceManager(const Napi::CallbackInfo& info);
    ~WrappedDeviceManager() override;

    // The native half of cleanUp, without Node-API calls, for the environment's teardown.
    void ShutDownNative();

  private:
    Napi::FunctionReference applyEmitRef_;
};

}  // namespace zelkor::bindings
