#pragma once

// The three per-device emitter classes. JavaScript obtains them from a device object; only the
// module constructs them.

#include <napi.h>

namespace zelkor::bindings {

class WrappedConnectionEmitter : public Napi::ObjectWrap<WrappedConnectionEmitter> {
  public:
    static Napi::Function Init(Napi::Env env);
    explicit WrappedConnectionEmitter(const Napi::CallbackInfo& info);
};

class WrappedDeviceStatusEmitter : public Napi::ObjectWrap<WrappedDeviceStatusEmitter> {
  public:
    static Napi::Function Init(Napi::Env env);
    explicit WrappedDeviceStatusEmitter(const Napi::CallbackInfo& info);
};

class WrappedVamMicRMSEmitter : public Napi::ObjectWrap<WrappedVamMicRMSEmitter> {
  public:
    static Napi::Function Init(Napi::Env env);
    explicit WrappedVamMicRMSEmitter(const Napi::CallbackInfo& info);
};

}  // namespace zelkor::bindings
