#pragma once

// The JavaScript device object: one per native device, made only by the module through
// NewInstance and handed out by the device manager object. It holds a share of its device and
// its three emitters, and runs the device waits of its promise methods on a request thread of
// its own (bindings/DeviceWorkers.h).

#include <napi.h>

#include <memory>
#include <string>
#include <vector>

#include "bindings/DeviceWorkers.h"

namespace zelkor {
class Device;
}

namespace zelkor::bindings {

struct EmitterState;
struct OperationState;

class WrappedDevice : public Napi::ObjectWrap<WrappedDevice> {
  public:
    static Napi::Function Init(Napi::Env env);
    static Napi::Object NewInstance(Napi::Env env, const std::shared_ptr<Device>& device);

    explicit WrappedDevice(const Napi::CallbackInfo& info);
    ~WrappedDevice() override;

    // Ends the object's native side: the emitters' teardown (connection, status, level), then
    // the share of the device. Afterwards the methods throw, and the promises reject, "The current
    // device has no active connection." without reaching the device. Runs once; makes no Node-API
    // call, so the environment's teardown may run it.
    void Teardown();

    // The device, or null after Teardown.
    Device* NativeDevice() const { return device_.get(); }

  private:
    // Answered at once from the device's state (the order is the class definition's).
    Napi::Value GetFirmwareBuildType(const Napi::CallbackInfo& info);
    Napi::Value IsUpdatingFirmware(const Napi::CallbackInfo& info);
    Napi::Value GetFirmwareVersion(const Napi::CallbackInfo& info);
    Napi::Value IsConnected(const Napi::CallbackInfo& info);
    Napi::Value Connection(const Napi::CallbackInfo& info);
    Napi::Value Status(const Napi::CallbackInfo& info);
    Napi::Value GetDeviceId(const Napi::CallbackInfo& info);
    Napi::Value GetDeviceType(const Napi::CallbackInfo& info);
    Napi::Value GetHardware(const Napi::CallbackInfo& info);
    Napi::Value GetGenericCameraInfo(const Napi::CallbackInfo& info);
    Napi::Value GetCommands(const Napi::CallbackInfo& info);
    Napi::Value HasCommand(const Napi::CallbackInfo& info);
    Napi::Value IsDefaultAudioDevice(const Napi::CallbackInfo& info);
    Napi::Value GetSystemUsbSpeed(const Napi::CallbackInfo& info);
    Napi::Value VoiceAmpMicRmsMonitor(const Napi::CallbackInfo& info);
    Napi::Value IsUsbConnected(const Napi::CallbackInfo& info);

    // Promise methods: their device step runs on the request thread.
    Napi::Value Get(const Napi::CallbackInfo& info);
    Napi::Value Set(const Napi::CallbackInfo& info);
    Napi::Value ReadIotRegistration(const Napi::CallbackInfo& info);
    Napi::Value WriteIotRegistration(const Napi::CallbackInfo& info);
    Napi::Value SetSystemUsbSpeed(const Napi::CallbackInfo& info);
    Napi::Value ResetAudioSettings(const Napi::CallbackInfo& info);
    Napi::Value PostConfigResetSettingsCleanUp(const Napi::CallbackInfo& info);
    Napi::Value ReadMixerEngineConfig(const Napi::CallbackInfo& info);
    Napi::Value WriteMixerEngineConfig(const Napi::CallbackInfo& info);

    // Operation methods: an operation object, or (fastCalibrate) a promise; powerCycle null.
    Napi::Value LoadFirmware(const Napi::CallbackInfo& info);
    Napi::Value PlayTestTone(const Napi::CallbackInfo& info);
    Napi::Value FastCalibrate(const Napi::CallbackInfo& info);
    Napi::Value FastCalibrateWithStatus(const Napi::CallbackInfo& info);
    Napi::Value PowerCycle(const Napi::CallbackInfo& info);

    // Remembers the operation so that Teardown closes its function.
    void TrackOperation(const std::shared_ptr<OperationState>& state);

    // The device; a JavaScript Error once the object was torn down.
    Device& RequireDevice(const Napi::CallbackInfo& info) const;

    // Makes the worker with this object's device (null after teardown, which the worker answers
    // without reaching a device), queues it and returns its promise.
    template <class Worker, class... Args>
    Napi::Promise QueueWorker(Napi::Env env, Args&&... args) {
        auto worker = std::make_shared<Worker>(env, device_, std::forward<Args>(args)...);
        return DevicePromiseWorker::Queue(env, std::move(worker), requests_);
    }

    std::shared_ptr<Device> device_;
    Napi::ObjectReference connectionEmitter_;
    Napi::ObjectReference statusEmitter_;
    Napi::ObjectReference levelEmitter_;
    std::shared_ptr<EmitterState> emitterStates_[3];
    std::vector<std::weak_ptr<OperationState>> operations_;
    DeviceRequests requests_;
    bool tornDown_ = false;
};

}  // namespace zelkor::bindings
