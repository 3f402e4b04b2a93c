#pragma once

// The three long-running operation classes (firmware load, test-tone playback, fast
// calibration). JavaScript obtains them from device methods; only the module constructs them.
//
// Each object reports through its own delivery sink ("data" events) and keeps itself alive
// until its final report has been delivered. Its native state (device share, subscription,
// sink) sits in an OperationState that the device object also tracks: the device object's
// teardown (cleanUp) ends an operation still running, whose device work is stopped and whose
// final report is a "failure" that says so, and nothing of the operation keeps the device or the
// process alive afterwards.
//
// Every object delivers exactly one final report (phase "complete", "failure" or "canceled") and
// nothing after it, and passes on the events of its own request only: the device stamps each
// event with the operation of its request, and an object forwards those of the operation the
// device gave it when the request was made (on the calling turn). A refused request's object gets
// its refusal as its one report; the operation that runs never hears it.
//
// The JavaScript thread never waits for an operation: the firmware load runs on a thread that the
// environment owns (EnvironmentThreads), and its final report is held back until that thread has
// returned from the load, so that the report still comes once the device's update has ended.

#include <napi.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "Utilities/Event.h"
#include "audio/PlaybackEvent.h"
#include "bindings/EventDelivery.h"
#include "firmware/LoadEvent.h"

namespace zelkor {
class Device;
}

namespace zelkor::bindings {

// The message of the final report of an operation that cleanUp ended.
inline constexpr const char* kOperationEndedMessage =
    "The operation was ended by cleanUp before it finished.";

struct OperationState {
    OperationState() : ended(endedPromise.get_future().share()) {}

    std::shared_ptr<Device> device;
    std::unique_ptr<utilities::event::Subscription> subscription;
    std::shared_ptr<DeliverySink> sink;
    // Ready once the operation was closed or ended; the firmware load's thread waits on it.
    std::promise<void> endedPromise;
    std::shared_future<void> ended;
    // Set by the object: stops its device work (any device step it started) and, with `report`,
    // queues its final report as the function's last item (JavaScript thread).
    std::function<void(bool report)> onEnd;
    bool closed = false;

    // Closes the function (abort mode: queued reports are dropped), drops the subscription and
    // the share of the device. JavaScript thread or environment teardown; once.
    void Close();
    // Ends a running operation: drops the subscription, runs onEnd, and closes the function
    // (after the final report when `report`) and lets go of the device. Nothing once closed.
    void End(bool report);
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
    // Queued by the load thread once the device's load has returned: delivers the final report
    // held until then.
    void OnLoadReturned(Napi::Env env, Napi::Function applyEmit);
    void DeliverFinal(Napi::Env env, Napi::Function applyEmit,
                      const device::firmware::LoadEvent& event);
    // The final report of a load that cleanUp ended (the device's own, when it was held).
    void EmitEnded(Napi::Env env, Napi::Function applyEmit);

    std::shared_ptr<OperationState> state_;
    napi_ref selfRef_ = nullptr;
    // The device's operation of this load; 0 when the device refused it (another update held it).
    std::uint64_t operation_ = 0;
    // JavaScript thread: cancel was called before the final report.
    bool cancelAsked_ = false;
    // JavaScript thread: the final report was delivered; cleanUp's own final report is queued.
    bool finalDelivered_ = false;
    bool endReportQueued_ = false;
    // JavaScript thread: the load thread has returned from the load; the final report that came
    // before that.
    bool loadReturned_ = false;
    std::unique_ptr<device::firmware::LoadEvent> heldFinal_;
};

// The shared part of the two playback-type operations.
template <class Self>
class PlaybackOperation : public Napi::ObjectWrap<Self> {
  public:
    explicit PlaybackOperation(const Napi::CallbackInfo& info);
    ~PlaybackOperation() override;

    const std::shared_ptr<OperationState>& State() const { return state_; }

  protected:
    // Subscribes and starts the device work, or (device busy) queues the refusal's report.
    void Start(const Napi::CallbackInfo& info, const char* refusal, const char* label);
    // Delivers one playback event; a final one ends the object. Nothing after the final report.
    void Deliver(Napi::Env env, Napi::Function applyEmit,
                 const device::audio::PlaybackEvent& event, bool withProgress);
    // The report of a refused request, its one and final report; nothing once that was
    // delivered.
    void ReportBusy(Napi::Env env, Napi::Function applyEmit);
    // Closes the function, drops the subscription and lets the object be collected (once the
    // final report of cleanUp, when one is queued, has been delivered).
    void Finish();
    // The final report of an operation that cleanUp ended.
    void EmitEnded(Napi::Env env, Napi::Function applyEmit, bool withProgress);

    std::shared_ptr<OperationState> state_;
    napi_ref selfRef_ = nullptr;
    // The device's operation of this request (0 when the object refused it itself).
    std::uint64_t operation_ = 0;
    // JavaScript thread: the final report was delivered; cleanUp's own final report is queued.
    bool finalDelivered_ = false;
    bool endReportQueued_ = false;
};

class WrappedTestTonePlayback : public PlaybackOperation<WrappedTestTonePlayback> {
  public:
    static Napi::Function Init(Napi::Env env);
    static Napi::Object NewInstance(Napi::Env env, Device* device);
    explicit WrappedTestTonePlayback(const Napi::CallbackInfo& info);

    void EmitPlaybackEvent(Napi::Env env, Napi::Function applyEmit,
                           const device::audio::PlaybackEvent& event);
    static std::uint64_t StartDeviceWork(Device& device);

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
    static std::uint64_t StartDeviceWork(Device& device);
    // The busy report: "data" {message, phase "failure"}.
    static void EmitAlreadyUnderway(Napi::Env env, Napi::Function applyEmit, Napi::Value self);
};

}  // namespace zelkor::bindings
