#include "bindings/WrappedOperations.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "Utilities/Bytes.h"
#include "Utilities/Text.h"
#include "Utilities/Time.h"
#include "bindings/AddonData.h"
#include "bindings/NativeOnly.h"
#include "device/Device.h"
#include "file/TransferAgent.h"
#include "firmware/LoadAgent.h"

namespace zelkor::bindings {

namespace {

constexpr const char* kFirmwareLoadRefusal =
    "Objects of type ZelkorFirmwareLoad can only be constructed by native code using a device "
    "handle, a Buffer, and two booleans.";
constexpr const char* kAlreadyUnderway = "An audio playback event is already underway.";
constexpr const char* kLateCancel =
    "The cancel came too late: the load was past its point of no return and went on to its end.";

// The "data" payload of a load event: {message, phase, progress}.
Napi::Object LoadPayload(Napi::Env env, const device::firmware::LoadEvent& event) {
    Napi::Object payload = Napi::Object::New(env);
    payload.Set("message", Napi::String::New(env, event.message));
    payload.Set("phase", Napi::String::New(env, event.phase));
    payload.Set("progress", Napi::Number::New(env, event.progress));
    return payload;
}

bool IsFinalLoadPhase(const std::string& phase) {
    return phase == "complete" || phase == "failure";
}

bool IsFinalPlaybackPhase(const std::string& phase) {
    return phase == "complete" || phase == "failure" || phase == "canceled";
}

// The device of argument 0 (an External) as a share; throws `refusal` for a null handle.
std::shared_ptr<Device> DeviceOf(const Napi::CallbackInfo& info, const char* refusal) {
    Device* device = info[0].As<Napi::External<Device>>().Data();
    if (device == nullptr) {
        throw Napi::Error::New(info.Env(), refusal);
    }
    return device->shared_from_this();
}

std::shared_ptr<OperationState> OpenState(const Napi::CallbackInfo& info,
                                          std::shared_ptr<Device> device, const char* label) {
    auto state = std::make_shared<OperationState>();
    state->device = std::move(device);
    const std::string name = label + utilities::Utf16ToUtf8(state->device->GetDeviceId());
    state->sink = DeliverySink::Open(info.Env(), info.This().As<Napi::Object>().Get("applyEmit"),
                                     name, AddonData::Of(info.Env()).sinks);
    return state;
}

napi_ref TakeSelf(const Napi::CallbackInfo& info, OperationState& state) {
    napi_ref ref = nullptr;
    if (napi_create_reference(info.Env(), info.This(), 1, &ref) != napi_ok) {
        state.Close();
        throw Napi::Error::New(info.Env());
    }
    return ref;
}

void DeleteRef(napi_env env, napi_ref& ref) {
    if (ref != nullptr) {
        napi_delete_reference(env, ref);
        ref = nullptr;
    }
}

Napi::Object Construct(Napi::FunctionReference& constructor,
                       const std::vector<napi_value>& args) {
    return constructor.New(args);
}

// The final "data" report of an operation that cleanUp ended (or none when the operation's own
// final report came first), then the release of the object's self reference. `progress` < 0:
// the payload has no "progress".
void EmitEndedReport(Napi::Env env, Napi::Function applyEmit, Napi::Value object,
                     bool& finalDelivered, napi_ref& selfRef, int progress) {
    if (finalDelivered) {
        DeleteRef(env, selfRef);
        return;
    }
    finalDelivered = true;
    Napi::Object payload = Napi::Object::New(env);
    payload.Set("message", Napi::String::New(env, kOperationEndedMessage));
    payload.Set("phase", Napi::String::New(env, "failure"));
    if (progress >= 0) {
        payload.Set("progress", Napi::Number::New(env, progress));
    }
    try {
        CallApplyEmit(env, applyEmit, object, "data", payload);
    } catch (...) {
        DeleteRef(env, selfRef);
        throw;
    }
    DeleteRef(env, selfRef);
}

}  // namespace

void OperationState::Close() {
    if (closed) {
        return;
    }
    closed = true;
    onEnd = nullptr;
    if (sink) {
        sink->Close();
    }
    subscription.reset();
    device.reset();
    try {
        endedPromise.set_value();
    } catch (const std::future_error&) {
    }
}

void OperationState::End(bool report) {
    if (closed) {
        return;
    }
    subscription.reset();  // no device report reaches the object any more
    try {
        endedPromise.set_value();
    } catch (const std::future_error&) {
    }
    if (auto end = std::move(onEnd)) {
        try {
            end(report);
        } catch (const std::exception&) {
            // The device work ends with the device either way.
        }
    }
    Close();  // after a queued final report the function is already released
}

// ---- Firmware load -------------------------------------------------------------------------------

Napi::Function WrappedFirmwareLoad::Init(Napi::Env env) {
    Napi::Function constructor =
        DefineClass(env, "WrappedZelkorFirmwareLoad",
                    {InstanceMethod<&WrappedFirmwareLoad::Cancel>("cancel")});
    AddonData::Of(env).firmwareLoadConstructor = Napi::Persistent(constructor);
    return constructor;
}

Napi::Object WrappedFirmwareLoad::NewInstance(Napi::Env env, Device* device, Napi::Value image,
                                              Napi::Value resetWhenDone, Napi::Value sizedErase) {
    Napi::External<Device> handle = Napi::External<Device>::New(env, device);
    return Construct(AddonData::Of(env).firmwareLoadConstructor,
                     {handle, image, resetWhenDone, sizedErase});
}

WrappedFirmwareLoad::WrappedFirmwareLoad(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<WrappedFirmwareLoad>(info) {
    Napi::Env env = info.Env();
    RequireNativeConstruction(info, ArgumentCount::kExactlyFour, kFirmwareLoadRefusal);
    if (!info[1].IsBuffer()) {
        throw Napi::Error::New(env, kFirmwareLoadRefusal);
    }
    auto device = DeviceOf(info, kFirmwareLoadRefusal);
    state_ = OpenState(info, std::move(device), "FirmwareLoadThreadSafeFunction:");
    SharedBytes image;
    bool resetWhenDone = true;
    bool sizedErase = true;
    try {
        // The image is a copy: the Buffer may change or go once the method returned.
        Napi::Buffer<std::uint8_t> buffer = info[1].As<Napi::Buffer<std::uint8_t>>();
        image = std::make_shared<Bytes>(buffer.Data(), buffer.Data() + buffer.Length());
        resetWhenDone = info[2].As<Napi::Boolean>().Value();
        sizedErase = info[3].As<Napi::Boolean>().Value();
    } catch (...) {
        state_->Close();
        throw;
    }

    // The update is claimed here, on the calling turn: of two loads asked one after the other the
    // first runs, and the later is refused at once (as is one asked while a calibration or a
    // configuration reset holds the device, with its reason). The refusal is the refused object's
    // one report and reaches no other object; the running load's reports carry its operation, and
    // this object passes on no other.
    std::string refusal;
    operation_ = state_->device->BeginFirmwareUpdate(&refusal);
    if (operation_ == 0) {
        heldFinal_ = std::make_unique<device::firmware::LoadEvent>(
            state_->device->FirmwareUpdateRefusal(0, refusal));
        state_->sink->QueueBody([this](Napi::Env bodyEnv, Napi::Function applyEmit) {
            OnLoadReturned(bodyEnv, applyEmit);
        });
        state_->onEnd = [this](bool report) {
            if (!report) {
                return;
            }
            endReportQueued_ = state_->sink->QueueLastBody(
                [this](Napi::Env env, Napi::Function applyEmit) { EmitEnded(env, applyEmit); });
        };
        selfRef_ = TakeSelf(info, *state_);
        return;
    }

    state_->subscription = SubscribeDelivery(state_->device->LoadEvents(), state_->sink, this,
                                             &WrappedFirmwareLoad::EmitLoadEvent);
    state_->onEnd = [this](bool report) {
        if (state_->device) {
            state_->device->AbortFirmwareUpdate();
        }
        if (!report) {
            return;
        }
        endReportQueued_ = state_->sink->QueueLastBody(
            [this](Napi::Env env, Napi::Function applyEmit) { EmitEnded(env, applyEmit); });
    };
    const std::shared_ptr<Device> claimed = state_->device;  // Close lets go of the state's
    try {
        selfRef_ = TakeSelf(info, *state_);
    } catch (...) {
        claimed->ReleaseFirmwareUpdate(operation_);
        throw;
    }

    // The thread is started last, so that nothing can fail once it runs, and the environment
    // owns it. It holds its own share of the device and the end signal, never the object, and
    // never touches JavaScript: once the load has returned it queues the item that releases the
    // final report, then waits until that report has been delivered (the operation is closed)
    // or the operation was ended, at most 10 s, and only then lets go of the claim and the
    // device: whatever JavaScript asks of the device before it hears the load's end (a restart
    // asked on the turn that cancelled it) is refused as while the load ran. Ending the
    // operation aborts the load, so the thread soon ends.
    std::string failure;
    try {
        const bool started = AddonData::Of(env).threads->Start(
            [device = state_->device, ended = state_->ended, sink = state_->sink, self = this,
             operation = operation_, image = std::move(image), resetWhenDone,
             sizedErase]() mutable {
                try {
                    device->RunFirmwareUpdate(operation, image, resetWhenDone, sizedErase, true,
                                              true);
                } catch (...) {
                    // The device reports its own failures as load events.
                }
                // The body runs on the JavaScript thread only while the function is open, which
                // the object closes before it goes.
                sink->QueueBody([self](Napi::Env bodyEnv, Napi::Function applyEmit) {
                    self->OnLoadReturned(bodyEnv, applyEmit);
                });
                utilities::timing::WaitFor(ended, std::chrono::seconds(10));
                device->EndFirmwareUpdateClaim(operation);
                device.reset();
            });
        if (!started) {
            failure = "the module is being unloaded";
        }
    } catch (const std::system_error& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        claimed->ReleaseFirmwareUpdate(operation_);
        state_->onEnd = nullptr;
        state_->Close();
        DeleteRef(env, selfRef_);
        throw Napi::Error::New(env, "The firmware load could not be started: " + failure);
    }
}

WrappedFirmwareLoad::~WrappedFirmwareLoad() {
    if (state_) {
        state_->End(false);  // a load still running (environment teardown) is aborted
    }
    DeleteRef(Env(), selfRef_);
}

Napi::Value WrappedFirmwareLoad::Cancel(const Napi::CallbackInfo& info) {
    // Only this object's load, and only until its final report: a load past its point of no
    // return goes on, and its final report says that the cancel came too late.
    if (state_->device && !finalDelivered_ && operation_ != 0) {
        cancelAsked_ = true;
        state_->device->CancelFirmwareUpdate(operation_);
    }
    return info.Env().Null();
}

void WrappedFirmwareLoad::EmitLoadEvent(Napi::Env env, Napi::Function applyEmit,
                                        const device::firmware::LoadEvent& event) {
    // Another request's event (a refused load or reset), or nothing after the final report, nor
    // after a final event held back for it.
    if (event.operation != operation_ || finalDelivered_ || heldFinal_) {
        return;
    }
    if (IsFinalLoadPhase(event.phase)) {
        if (!loadReturned_) {
            // The device is still ending its update (the update flag, the pause after a failure):
            // the report waits for the load thread to return, without holding this thread.
            heldFinal_ = std::make_unique<device::firmware::LoadEvent>(event);
            return;
        }
        DeliverFinal(env, applyEmit, event);
        return;
    }
    CallApplyEmit(env, applyEmit, Value(), "data", LoadPayload(env, event));
}

void WrappedFirmwareLoad::OnLoadReturned(Napi::Env env, Napi::Function applyEmit) {
    loadReturned_ = true;
    if (auto held = std::move(heldFinal_)) {
        DeliverFinal(env, applyEmit, *held);
    }
}

void WrappedFirmwareLoad::DeliverFinal(Napi::Env env, Napi::Function applyEmit,
                                       const device::firmware::LoadEvent& event) {
    Napi::Object payload = LoadPayload(env, event);
    if (cancelAsked_ && event.phase == "complete") {
        payload.Set("message", Napi::String::New(env, event.message.empty()
                                                          ? std::string(kLateCancel)
                                                          : event.message + " " + kLateCancel));
    }
    // Nothing is reported after the final event, even when applyEmit throws; the object is no
    // longer held alive from native code (unless cleanUp's final report is still to come, which
    // then lets it go).
    finalDelivered_ = true;
    const bool release = !endReportQueued_;
    // The load has returned: the device is free from the moment its end is heard (the load's
    // thread lets go of the claim too, later, unless another update holds it by then).
    if (loadReturned_ && state_->device) {
        state_->device->EndFirmwareUpdateClaim(operation_);
    }
    try {
        CallApplyEmit(env, applyEmit, Value(), "data", payload);
    } catch (...) {
        state_->Close();
        if (release) {
            DeleteRef(env, selfRef_);
        }
        throw;
    }
    state_->Close();
    if (release) {
        DeleteRef(env, selfRef_);
    }
}

void WrappedFirmwareLoad::EmitEnded(Napi::Env env, Napi::Function applyEmit) {
    endReportQueued_ = false;
    if (auto held = std::move(heldFinal_); held && !finalDelivered_) {
        // The device's own final report came before cleanUp; it is the true one.
        DeliverFinal(env, applyEmit, *held);
        return;
    }
    EmitEndedReport(env, applyEmit, Value(), finalDelivered_, selfRef_, 100);
}

// ---- Playback-type operations --------------------------------------------------------------------

template <class Self>
PlaybackOperation<Self>::PlaybackOperation(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<Self>(info) {}

template <class Self>
PlaybackOperation<Self>::~PlaybackOperation() {
    if (state_) {
        state_->End(false);
    }
    DeleteRef(this->Env(), selfRef_);
}

template <class Self>
void PlaybackOperation<Self>::Start(const Napi::CallbackInfo& info, const char* refusal,
                                    const char* label) {
    RequireNativeConstruction(info, ArgumentCount::kExactlyOne, refusal);
    auto device = DeviceOf(info, refusal);
    state_ = OpenState(info, std::move(device), label);
    Self* self = static_cast<Self*>(this);
    Device& target = *state_->device;
    if (!target.IsTaskQueueBusy()) {
        state_->subscription = SubscribeDelivery(target.PlaybackEvents(), state_->sink, self,
                                                 &Self::EmitPlaybackEvent);
        try {
            // Events published inside the call (a refusal) are delivered on a later turn, once
            // the operation is known.
            operation_ = Self::StartDeviceWork(target);
        } catch (...) {
            state_->Close();
            throw;
        }
        // Ended by cleanUp: a running playback is cancelled (a calibration ends at its next
        // step with its device) and the object's last report says it was ended.
        state_->onEnd = [this](bool report) {
            if (state_->device) {
                state_->device->CancelPlayback();
            }
            if (!report) {
                return;
            }
            endReportQueued_ = state_->sink->QueueLastBody(
                [this](Napi::Env env, Napi::Function applyEmit) {
                    EmitEnded(env, applyEmit, std::is_same_v<Self, WrappedFastCalibrate>);
                });
        };
    } else {
        // Refused: the busy report is the object's one report. It goes through the function like
        // any event, queued now (it reaches JavaScript on a later turn of the event loop); when
        // cleanUp comes first, the function is let go only once the report has been delivered.
        state_->sink->QueueBody(
            [this](Napi::Env env, Napi::Function applyEmit) { ReportBusy(env, applyEmit); });
        state_->onEnd = [this](bool report) {
            if (!report) {
                return;
            }
            endReportQueued_ = state_->sink->QueueLastBody(
                [this](Napi::Env env, Napi::Function applyEmit) {
                    endReportQueued_ = false;
                    ReportBusy(env, applyEmit);
                });
        };
    }
    selfRef_ = TakeSelf(info, *state_);
}

template <class Self>
void PlaybackOperation<Self>::Deliver(Napi::Env env, Napi::Function applyEmit,
                                      const device::audio::PlaybackEvent& event,
                                      bool withProgress) {
    // Every playback-type object of a device hears all its playback events: it passes on those
    // of its own request only, never another request's progress or refusal.
    if (finalDelivered_ || event.operation != operation_) {
        return;
    }
    Napi::Object payload = Napi::Object::New(env);
    payload.Set("message", Napi::String::New(env, event.message));
    payload.Set("phase", Napi::String::New(env, event.status));
    if (withProgress) {
        payload.Set("progress", Napi::Number::New(env, event.progress));
    }
    if (!IsFinalPlaybackPhase(event.status)) {
        CallApplyEmit(env, applyEmit, this->Value(), "data", payload);
        return;
    }
    // The object ends right after its final event, without holding up the JavaScript thread:
    // closing the function drops whatever was queued behind that event.
    finalDelivered_ = true;
    try {
        CallApplyEmit(env, applyEmit, this->Value(), "data", payload);
    } catch (...) {
        Finish();
        throw;
    }
    Finish();
}

template <class Self>
void PlaybackOperation<Self>::ReportBusy(Napi::Env env, Napi::Function applyEmit) {
    if (finalDelivered_) {
        if (!endReportQueued_) {
            DeleteRef(env, selfRef_);
        }
        return;
    }
    finalDelivered_ = true;
    try {
        WrappedFastCalibrate::EmitAlreadyUnderway(env, applyEmit, this->Value());
    } catch (...) {
        Finish();
        throw;
    }
    Finish();
}

template <class Self>
void PlaybackOperation<Self>::Finish() {
    if (state_) {
        state_->Close();
    }
    if (!endReportQueued_) {
        DeleteRef(this->Env(), selfRef_);
    }
}

template <class Self>
void PlaybackOperation<Self>::EmitEnded(Napi::Env env, Napi::Function applyEmit,
                                        bool withProgress) {
    endReportQueued_ = false;
    EmitEndedReport(env, applyEmit, this->Value(), finalDelivered_, selfRef_, withProgress ? 0 : -1);
}

template class PlaybackOperation<WrappedTestTonePlayback>;
template class PlaybackOperation<WrappedFastCalibrate>;

// ---- Test tone -----------------------------------------------------------------------------------

Napi::Function WrappedTestTonePlayback::Init(Napi::Env env) {
    Napi::Function constructor =
        DefineClass(env, "WrappedZelkorTestTonePlayback",
                    {InstanceMethod<&WrappedTestTonePlayback::Cancel>("cancel")});
    AddonData::Of(env).testTonePlaybackConstructor = Napi::Persistent(constructor);
    return constructor;
}

Napi::Object WrappedTestTonePlayback::NewInstance(Napi::Env env, Device* device) {
    return Construct(AddonData::Of(env).testTonePlaybackConstructor,
                     {Napi::External<Device>::New(env, device)});
}

WrappedTestTonePlayback::WrappedTestTonePlayback(const Napi::CallbackInfo& info)
    : PlaybackOperation<WrappedTestTonePlayback>(info) {
    Start(info,
          "Objects of type TestTonePlayback can only be constructed by native code using a device "
          "handle.",
          "TestTonePlaybackThreadSafeFunction:");
}

std::uint64_t WrappedTestTonePlayback::StartDeviceWork(Device& device) {
    return device.PlayTestTone();
}

void WrappedTestTonePlayback::EmitPlaybackEvent(Napi::Env env, Napi::Function applyEmit,
                                                const device::audio::PlaybackEvent& event) {
    Deliver(env, applyEmit, event, false);
}

Napi::Value WrappedTestTonePlayback::Cancel(const Napi::CallbackInfo& info) {
    // Only this object's playback: the cancel of a refused request stops nothing.
    if (state_->device) {
        state_->device->CancelPlayback(operation_);
    }
    return info.Env().Null();
}

// ---- Fast calibration ----------------------------------------------------------------------------

Napi::Function WrappedFastCalibrate::Init(Napi::Env env) {
    Napi::Function constructor = DefineClass(env, "WrappedZelkorFastCalibrate", {});
    AddonData::Of(env).fastCalibrateConstructor = Napi::Persistent(constructor);
    return constructor;
}

Napi::Object WrappedFastCalibrate::NewInstance(Napi::Env env, Device* device) {
    return Construct(AddonData::Of(env).fastCalibrateConstructor,
                     {Napi::External<Device>::New(env, device)});
}

WrappedFastCalibrate::WrappedFastCalibrate(const Napi::CallbackInfo& info)
    : PlaybackOperation<WrappedFastCalibrate>(info) {
    Start(info,
          "Objects of type FastCalibrate can only be constructed by native code using a device "
          "handle.",
          "FastCalibrateThreadSafeFunction:");
}

std::uint64_t WrappedFastCalibrate::StartDeviceWork(Device& device) {
    return device.FastCalibrate([](const std::shared_ptr<device::command::Response>&) {});
}

void WrappedFastCalibrate::EmitPlaybackEvent(Napi::Env env, Napi::Function applyEmit,
                                             const device::audio::PlaybackEvent& event) {
    Deliver(env, applyEmit, event, true);
}

void WrappedFastCalibrate::EmitAlreadyUnderway(Napi::Env env, Napi::Function applyEmit,
                                               Napi::Value self) {
    Napi::Object payload = Napi::Object::New(env);
    payload.Set("message", Napi::String::New(env, kAlreadyUnderway));
    payload.Set("phase", Napi::String::New(env, "failure"));
    CallApplyEmit(env, applyEmit, self, "data", payload);
}

}  // namespace zelkor::bindings
