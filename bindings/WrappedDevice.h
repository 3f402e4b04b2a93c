#pragma once

// The JavaScript device object: one per native device, made only by the module through
// NewInstance and handed out by the device manager object. It holds a share of its device and
// its three emitters until its teardown, and settles its promise methods through its request
// path (bindings/DeviceWorkers.h).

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

    // Ends the object's native side: the emitters' teardown (connection, status, level), the
    // running operations (each ends with a final "failure" report), the request path and the
    // share of the device, so that nothing of the object keeps the device alive. Afterwards the
    // methods throw, and the promises reject, "The current device has no active connection."
    // without reaching the device. With an environment (cleanUp, on the JavaScript thread) the
    // outstanding promises are rejected and the operations' final reports queued; without one
    // (the environment's teardown) no Node-API call is made. Runs once.
    void Teardown(napi_env env);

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

    // Promise methods: their device step goes through the request path (DeviceWorkers.h).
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

    // Whether a number can be sent as a 32-bit integer value of set(); otherwise set() hands a
    // whole number of up to 64 bits to the device as such (a property of 64 bits takes it) and
    // refuses any other with the property's bounds error (a settled promise).
    static bool IsSendableNumber(const Napi::Value& value);
    Napi::Promise RefuseNumber(Napi::Env env, const std::string& name, const Napi::Value& value);

    // Remembers the operation so that Teardown ends it.
    void TrackOperation(const std::shared_ptr<OperationState>& state);

    // The device; a JavaScript Error once the object was torn down.
    Device& RequireDevice(const Napi::CallbackInfo& info) const;

    // Makes the worker, hands it to the request path with this object's device (null after
    // teardown, which is answered without reaching a device) and returns its promise.
    template <class Worker, class... Args>
    Napi::Promise QueueWorker(Napi::Env env, Args&&... args) {
        auto worker = std::make_shared<Worker>(env, std::forward<Args>(args)...);
        return requests_.Submit(env, device_, std::move(worker));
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
