#pragma once

// The three long-running operation classes (firmware load, test-tone playback, fast
// calibration). JavaScript obtains them from device methods; only the module constructs them.
//
// Each object reports through its own delivery sink ("data" events) and keeps itself alive
// until its final report has been delivered. Its native state (device share, subscription,
// sink) sits in an OperationState that the device object also tracks, so that the device
// object's teardown closes the functions of operations whose final report never comes and the
// process can end.

#include <napi.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "Utilities/Event.h"
#include "audio/PlaybackEvent.h"
#include "bindings/EventDelivery.h"
#include "firmware/LoadEvent.h"

namespace zelkor {
class Device;
}

namespace zelkor::bindings {

struct OperationState {
    std::shared_ptr<Device> device;
    std::unique_ptr<utilities::event::Subscription> subscription;
    std::shared_ptr<DeliverySink> sink;

    // Closes the function (abort mode: queued reports are dropped) and drops the subscription.
    // JavaScript thread or environment teardown; repeated calls do nothing.
    void Close();
};

class WrappedFirmwareLoad : public Napi::ObjectWrap<WrappedFirmwareLoad> {
  public:
    static Napi::Function Init(Napi::Env env);
    static Napi::Object NewInstance(Napi::Env env, Device* device, Napi::Value image,
                                    Napi::Value resetWhenDone, Napi::Value sizedErase);

    explicit WrappedFirmwareLoad(const Napi::CallbackInfo& info);
    ~WrappedFirmwareLoad() override;

    const std::shared_ptr<OperationState>& State() const { return state_; }

  private:
    Napi::Value Cancel(const Napi::CallbackInfo& info);
    void EmitLoadEvent(Napi::Env env, Napi::Function applyEmit,
                       const device::firmware::LoadEvent& event);
    void RequestCancel();

    std::shared_ptr<OperationState> state_;
    napi_ref selfRef_ = nullptr;
    // Runs the load, waits 1 s and ends; joined by the final report (or the destructor).
    std::thread loadThread_;
};

// The shared part of the two playback-type operations.
template <class Self>
class PlaybackOperation : public Napi::ObjectWrap<Self> {
  public:
    explicit PlaybackOperation(const Napi::CallbackInfo& info);
    ~PlaybackOperation() override;

    const std::shared_ptr<OperationState>& State() const { return state_; }

  protected:
    // Subscribes and starts the device work, or (device busy) reports the refusal 20 ms later.
    void Start(const Napi::CallbackInfo& info, const char* refusal, const char* label);
    // Delivers one playback event; a final one ends the object 1 s later.
    void Deliver(Napi::Env env, Napi::Function applyEmit,
                 const device::audio::PlaybackEvent& event, bool withProgress);
    // Closes the function, drops the subscription and lets the object be collected.
    void Finish();

    std::shared_ptr<OperationState> state_;
    napi_ref selfRef_ = nullptr;
};

class WrappedTestTonePlayback : public PlaybackOperation<WrappedTestTonePlayback> {
  public:
    static Napi::Function Init(Napi::Env env);
    static Napi::Object NewInstance(Napi::Env env, Device* device);
    explicit WrappedTestTonePlayback(const Napi::CallbackInfo& info);

    void EmitPlaybackEvent(Napi::Env env, Napi::Function applyEmit,
                           const device::audio::PlaybackEvent& event);
    static void StartDeviceWork(Device& device);

  private:
    Napi::Value Cancel(const Napi::CallbackInfo& info);
};

class WrappedFastCalibrate : public PlaybackOperation<WrappedFastCalibrate> {
  public:
    static Napi::Function Init(Napi::Env env);
    static Napi::Object NewInstance(Napi::Env env, Device* device);
    explicit WrappedFastCalibrate(const Napi::CallbackInfo& info);

    void EmitPlaybackEvent(Napi::Env env, Napi::Function applyEmit,
                           const device::audio::PlaybackEvent& event);
    static void StartDeviceWork(Device& device);
    // The busy report: "data" {message, phase "failure"}.
    static void EmitAlreadyUnderway(Napi::Env env, Napi::Function applyEmit, Napi::Value self);
};

}  // namespace zelkor::bindings
