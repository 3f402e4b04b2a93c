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
#include <mutex>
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

class DeviceRequests;

// The microphone-level monitor of one emitter. JavaScript asks for it and lets it go on its own
// thread; the device's monitor is started on the device object's step thread (its start waits on
// the device's probe) and stopped by whichever side finds that it is no longer wanted.
struct LevelMonitor {
    std::mutex mutex;
    bool wanted = false;    // asked for, and not let go since
    bool starting = false;  // a start is queued or running on the step thread
    bool running = false;   // the device's monitor runs for this emitter
};

struct EmitterState {
    // A share of the device until the teardown, so that the device lives as long as events may
    // reach the emitter.
    std::shared_ptr<Device> device;
    // In subscription order; released in that order.
    std::vector<std::unique_ptr<utilities::event::Subscription>> subscriptions;
    std::shared_ptr<DeliverySink> sink;
    // Microphone-level emitter only.
    std::shared_ptr<LevelMonitor> level;
    bool tornDown = false;

    // Lets go of the level monitor (stopping the device's monitor when it runs for this emitter;
    // a start still on its way stops it itself). JavaScript thread.
    void StopLevel();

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

    // Asks for the device's level monitor unless it runs or is being started for this emitter:
    // the start runs on the device object's step thread (through `requests`), so that the call
    // returns at once; its outcome shows only as level events. A start that fails is made again
    // by the next call.
    void Start(Napi::Env env, DeviceRequests& requests);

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
