#pragma once

// The three per-device emitter classes. JavaScript obtains them from a device object; only the
// module constructs them (the device object, with an External holding the device).
//
// Each emitter keeps its native state in an EmitterState that the device object shares: the
// device object tears the state down in place (cleanUp, environment teardown) and the emitter's
// own destructor does the same when the emitter is collected; the teardown runs once, whichever
// comes first, and reaches no Node-API object, so it is safe from the environment's teardown.

#include <napi.h>

#include <memory>
#include <string>
#include <vector>

#include "Utilities/Event.h"
#include "bindings/EventDelivery.h"
#include "device/ConnectionEvent.h"
#include "device/StatusEvent.h"

namespace zelkor {
class Device;
}

namespace zelkor::bindings {

struct EmitterState {
    // A share of the device until the teardown, so that the device lives as long as events may
    // reach the emitter.
    std::shared_ptr<Device> device;
    // In subscription order; released in that order.
    std::vector<std::unique_ptr<utilities::event::Subscription>> subscriptions;
    std::shared_ptr<DeliverySink> sink;
    // Microphone-level emitter only: its monitor runs on the device.
    bool monitoring = false;
    bool tornDown = false;

    // Stops the monitor this emitter started, closes the function (abort mode: queued events
    // are dropped), drops the subscriptions and lets go of the device. Once; JavaScript thread or
    // environment teardown.
    void Teardown();
};

class WrappedConnectionEmitter : public Napi::ObjectWrap<WrappedConnectionEmitter> {
  public:
    static Napi::Function Init(Napi::Env env);
    static Napi::Object NewInstance(Napi::Env env, Device* device);

    explicit WrappedConnectionEmitter(const Napi::CallbackInfo& info);
    ~WrappedConnectionEmitter() override;

    const std::shared_ptr<EmitterState>& State() const { return state_; }

  private:
    void EmitConnectionEvent(Napi::Env env, Napi::Function applyEmit,
                             const device::connection::Event& event);
    void EmitFactoryReset(Napi::Env env, Napi::Function applyEmit,
                          const device::configuration::StatusEvent& event);

    std::shared_ptr<EmitterState> state_;
};

class WrappedDeviceStatusEmitter : public Napi::ObjectWrap<WrappedDeviceStatusEmitter> {
  public:
    static Napi::Function Init(Napi::Env env);
    static Napi::Object NewInstance(Napi::Env env, Device* device);

    explicit WrappedDeviceStatusEmitter(const Napi::CallbackInfo& info);
    ~WrappedDeviceStatusEmitter() override;

    const std::shared_ptr<EmitterState>& State() const { return state_; }

  private:
    void EmitStatus(Napi::Env env, Napi::Function applyEmit,
                    const device::configuration::StatusEvent& event);

    std::shared_ptr<EmitterState> state_;
};

class WrappedVamMicRMSEmitter : public Napi::ObjectWrap<WrappedVamMicRMSEmitter> {
  public:
    static Napi::Function Init(Napi::Env env);
    static Napi::Object NewInstance(Napi::Env env, Device* device);

    explicit WrappedVamMicRMSEmitter(const Napi::CallbackInfo& info);
    ~WrappedVamMicRMSEmitter() override;

    const std::shared_ptr<EmitterState>& State() const { return state_; }

    // Starts the device's level monitor for this emitter unless it runs already, then waits 1 s
    // on the calling (JavaScript) thread; the result tells whether the monitor runs.
    bool Start();

    // Lets the emitter be collected once nothing else refers to it. JavaScript thread.
    void ReleaseSelf();

  private:
    Napi::Value Cancel(const Napi::CallbackInfo& info);
    void EmitLevel(Napi::Env env, Napi::Function applyEmit,
                   const device::configuration::StatusEvent& event);

    std::shared_ptr<EmitterState> state_;
    // Keeps this emitter alive (and its events flowing) until the device object's teardown.
    // (A plain reference: it is let go from a finaliser, where nothing may throw.)
    napi_ref selfRef_ = nullptr;
};

}  // namespace zelkor::bindings
