/*
 * Turns native device events into JavaScript events, by calling the applyEmit function of the
 * emitter object that JavaScript listens on. A device object passes its device to NewInstance; the
 * constructor takes a share of it, opens a delivery sink and subscribes its Emit methods to the
 * device's events through that sink. What must be undone later sits in an EmitterState, so the
 * device object and the emitter's destructor can both run the same teardown. The microphone-level
 * emitter also starts and stops a monitor on the device, and a mutex-guarded set of flags settles
 * a cancel that meets a start still under way.
 */
#include "bindings/WrappedEmitters.h"

#include <exception>
#include <iostream>

#include "Utilities/Text.h"
#include "bindings/AddonData.h"
#include "bindings/DeviceWorkers.h"
#include "bindings/NativeOnly.h"
#include "device/Device.h"

namespace zelkor::bindings {

namespace {

using StatusEvent = device::configuration::StatusEvent;
using ConnectionEvent = device::connection::Event;

// The match is case-sensitive and may lie anywhere in the text, so callers that need one exact
// name compare with == instead.
bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// The device of the External that a device object passes; throws `refusal` for anything else.
std::shared_ptr<Device> DeviceOf(const Napi::CallbackInfo& info, const char* refusal) {
    // This check comes first because the next line reads argument 0 as an External without testing
    // its type itself.
    RequireNativeConstruction(info, ArgumentCount::kAtLeastOne, refusal);
    Device* device = info[0].As<Napi::External<Device>>().Data();
    if (device == nullptr) {
        throw Napi::Error::New(info.Env(), refusal);
    }
    // The External carries only a raw pointer. The share joins the ownership that already exists,
    // so the device must be held by a shared_ptr at this point, otherwise shared_from_this throws.
    return device->shared_from_this();
}

// A new emitter state with its function open on the object's own applyEmit.
std::shared_ptr<EmitterState> OpenState(const Napi::CallbackInfo& info,
                                        std::shared_ptr<Device> device, const char* label) {
    auto state = std::make_shared<EmitterState>();
    state->device = std::move(device);
    const std::string name = label + utilities::Utf16ToUtf8(state->device->GetDeviceId());
    // applyEmit is looked up once, here, and handed to the sink; the emit methods receive the
    // function as an argument and never look it up again.
    state->sink = DeliverySink::Open(info.Env(), info.This().As<Napi::Object>().Get("applyEmit"),
                                     name, AddonData::Of(info.Env()).sinks);
    return state;
}

// The handle scope frees the temporary External handle on return; the new object has to be
// escaped, or its handle would die with the scope.
Napi::Object Construct(Napi::Env env, Napi::FunctionReference& constructor, Device* device) {
    Napi::EscapableHandleScope scope(env);
    Napi::External<Device> handle = Napi::External<Device>::New(env, device);
    Napi::Object object = constructor.New({handle});
    return scope.Escape(object).As<Napi::Object>();
}

// Nothing derived from std::exception leaves this function, which matters because Teardown calls
// it from the emitters' destructors, where an escaping exception would end the process.
void StopDeviceLevelMonitor(Device& device) {
    try {
        device.StopVamMicRmsMonitor();
    } catch (const std::exception&) {
        // The monitor's worker is gone either way.
    }
}

// The start of the level monitor, on the device object's step thread.
void StartDeviceLevelMonitor(const std::shared_ptr<LevelMonitor>& level,
                             const std::shared_ptr<Device>& device) {
    {
        // The request may have been cancelled while this step waited in the queue. Then only the
        // starting flag is cleared and the device is not touched, so a later Start can queue a new
        // step.
        std::lock_guard<std::mutex> lock(level->mutex);
        if (!device || !level->wanted) {
            level->starting = false;
            return;
        }
    }
    // The device is called without the mutex held, so a cancel on the JavaScript thread never
    // waits for a slow start. An exception leaves started false and counts as a failed start.
    bool started = false;
    try {
        started = device->StartVamMicRmsMonitor();
    } catch (const std::exception&) {
    }
    bool stop = false;
    {
        std::lock_guard<std::mutex> lock(level->mutex);
        level->starting = false;
        if (!started) {
            level->wanted = false;  // the next call tries again
        } else if (level->wanted) {
            // Clearing starting and setting running happen under one lock. A concurrent StopLevel
            // therefore either comes first, and this step sees wanted false and stops the monitor,
            // or comes after and finds running set.
            level->running = true;
        } else {
            stop = true;  // let go while it was starting
        }
    }
    if (stop) {
        StopDeviceLevelMonitor(*device);
    }
}

}  // namespace

// With a start queued or in progress, running is still false, so this only clears wanted and the
// step thread does the rest. With the monitor running, it clears both flags under the lock and
// stops the device afterwards, so one start is not stopped twice.
void EmitterState::StopLevel() {
    if (!level) {
        return;
    }
    bool stop = false;
    {
        std::lock_guard<std::mutex> lock(level->mutex);
        level->wanted = false;
        stop = level->running;
        level->running = false;
    }
    if (stop && device) {
        StopDeviceLevelMonitor(*device);
    }
}

void EmitterState::Teardown() {
    if (tornDown) {
        return;
    }
    // Set before any work, so that a second call returns at once. The order below matters:
    // StopLevel needs the device, and the subscriptions to the device's events go before the share
    // of the device does.
    tornDown = true;
    StopLevel();
    if (sink) {
        sink->Close();
    }
    subscriptions.clear();
    // The device goes with its manager (cleanUp), not with the emitter's later collection.
    device.reset();
}

// ---- Connection emitter --------------------------------------------------------------------------

Napi::Function WrappedConnectionEmitter::Init(Napi::Env env) {
    Napi::Function constructor = DefineClass(env, "WrappedZelkorConnectionEmitter", {});
    // The persistent reference keeps the class constructor alive for NewInstance; it is stored per
    // environment in the addon data.
    AddonData::Of(env).connectionEmitterConstructor = Napi::Persistent(constructor);
    return constructor;
}

Napi::Object WrappedConnectionEmitter::NewInstance(Napi::Env env, Device* device) {
    return Construct(env, AddonData::Of(env).connectionEmitterConstructor, device);
}

WrappedConnectionEmitter::WrappedConnectionEmitter(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<WrappedConnectionEmitter>(info) {
    auto device = DeviceOf(
        info, "Objects of type ZelkorConnectionEmitter can only be constructed by native code.");
    state_ = OpenState(info, std::move(device), "DeviceConnectionThreadSafeFunction:");
    Device& target = *state_->device;
    state_->subscriptions.push_back(SubscribeDelivery(
        target.ConnectionEvents(), state_->sink, this,
        &WrappedConnectionEmitter::EmitConnectionEvent));
    // Factory resets arrive among the status events, not the connection events, hence the second
    // subscription. Both deliver through the same sink, so closing it ends both.
    state_->subscriptions.push_back(SubscribeDelivery(
        target.StatusEvents(), state_->sink, this, &WrappedConnectionEmitter::EmitFactoryReset));
}

WrappedConnectionEmitter::~WrappedConnectionEmitter() {
    // The device object may have torn the state down long before; Teardown then does nothing.
    if (state_) {
        state_->Teardown();
    }
}

void WrappedConnectionEmitter::EmitConnectionEvent(Napi::Env env, Napi::Function applyEmit,
                                                   const ConnectionEvent& event) {
    std::string name;
    switch (event.status) {
        case device::connection::kConnected:
            name = "connected";
            break;
        case device::connection::kDisconnected:
            name = "disconnected";
            break;
        case device::connection::kResetting:
            name = "resetting";
            break;
        case device::connection::kReconnected:
            name = "reconnected";
            break;
        default:
            std::cout << "Unrecognized Connection Status: (" << event.status << ")" << std::endl;
            break;
    }
    // The identifier upper-cased byte by byte (ASCII letters only).
    std::string id = utilities::Utf16ToUtf8(event.deviceId);
    // The bytes of a non-ASCII UTF-8 character all lie outside a to z, so they pass unchanged and
    // the text stays valid. For example, "ab-1f" becomes "AB-1F".
    for (char& c : id) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    CallApplyEmit(env, applyEmit, Value(), name, Napi::String::New(env, id));
}

void WrappedConnectionEmitter::EmitFactoryReset(Napi::Env env, Napi::Function applyEmit,
                                                const StatusEvent& event) {
    if (!Contains(event.name, "FactoryReset")) {
        return;
    }
    // The flag tells whether the reset is still going on: "FactoryResetFinished" gives false, and
    // any other name containing "FactoryReset" gives true.
    CallApplyEmit(env, applyEmit, Value(), "factory-reset-in-progress",
                  Napi::Boolean::New(env, event.name != "FactoryResetFinished"));
}

// ---- Status emitter ------------------------------------------------------------------------------

Napi::Function WrappedDeviceStatusEmitter::Init(Napi::Env env) {
    Napi::Function constructor = DefineClass(env, "WrappedZelkorDeviceStatusEmitter", {});
    AddonData::Of(env).deviceStatusEmitterConstructor = Napi::Persistent(constructor);
    return constructor;
}

Napi::Object WrappedDeviceStatusEmitter::NewInstance(Napi::Env env, Device* device) {
    return Construct(env, AddonData::Of(env).deviceStatusEmitterConstructor, device);
}

WrappedDeviceStatusEmitter::WrappedDeviceStatusEmitter(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<WrappedDeviceStatusEmitter>(info) {
    auto device = DeviceOf(
        info, "Objects of type WrappedDeviceStatusEmitter can only be constructed by native code.");
    state_ = OpenState(info, std::move(device), "WrappedDeviceStatusEmitterThreadSafeFunction:");
    state_->subscriptions.push_back(SubscribeDelivery(state_->device->StatusEvents(), state_->sink,
                                                      this, &WrappedDeviceStatusEmitter::EmitStatus));
}

WrappedDeviceStatusEmitter::~WrappedDeviceStatusEmitter() {
    if (state_) {
        state_->Teardown();
    }
}

void WrappedDeviceStatusEmitter::EmitStatus(Napi::Env env, Napi::Function applyEmit,
                                            const StatusEvent& event) {
    // The steps test a working copy of the name; several may deliver for one event.
    std::string name = event.name;
    auto emit = [&](const char* eventName, bool value) {
        CallApplyEmit(env, applyEmit, Value(), eventName, Napi::Boolean::New(env, value));
    };
    // Only two exact names deliver here: "FastTrainInProgress" gives true and
    // "LocationCalibrationFinished" gives false. Any other name that contains one of the two
    // parts, such as "FastTrainFinished", emits nothing in this step.
    if (Contains(name, "FastTrain") || Contains(name, "LocationCalibration")) {
        if (name == "FastTrainInProgress") {
            emit("fast-calibration-in-progress", true);
        } else if (name == "LocationCalibrationFinished") {
            emit("fast-calibration-in-progress", false);
        }
    }
    // These two names are already in the form JavaScript hears, so they are passed on unchanged;
    // the value is true for the finish as well as for the start.
    if (name == "usb-speed-reset-started" || name == "usb-speed-reset-finished") {
        emit(name.c_str(), true);
    }
    if (Contains(name, "USBConnected")) {
        // Replacing the working copy keeps the later steps from matching: a name holding both
        // "USBConnected" and "SubwooferConnected" emits "usb-connected" alone, because
        // "usb-connected" contains none of the parts tested below.
        name = "usb-connected";
        emit("usb-connected", true);
    }
    if (Contains(name, "USBDisconnected")) {
        name = "usb-disconnected";
        emit("usb-disconnected", true);
    }
    // Unlike USB, which has one event name for each direction, the subwoofer uses a single event
    // name and tells the direction by its boolean.
    if (Contains(name, "SubwooferConnected")) {
        name = "subwoofer-connected";
        emit("subwoofer-connected", true);
    } else if (Contains(name, "SubwooferDisconnected")) {
        name = "subwoofer-connected";
        emit("subwoofer-connected", false);
    }
}

// ---- Microphone-level emitter --------------------------------------------------------------------

Napi::Function WrappedVamMicRMSEmitter::Init(Napi::Env env) {
    Napi::Function constructor =
        DefineClass(env, "WrappedZelkorVamMicRMSEmitter",
                    {InstanceMethod<&WrappedVamMicRMSEmitter::Cancel>("cancel")});
    AddonData::Of(env).vamMicRmsEmitterConstructor = Napi::Persistent(constructor);
    return constructor;
}

Napi::Object WrappedVamMicRMSEmitter::NewInstance(Napi::Env env, Device* device) {
    return Construct(env, AddonData::Of(env).vamMicRmsEmitterConstructor, device);
}

WrappedVamMicRMSEmitter::WrappedVamMicRMSEmitter(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<WrappedVamMicRMSEmitter>(info) {
    auto device = DeviceOf(
        info, "Objects of type WrappedVamMicRMSEmitter can only be constructed by native code.");
    state_ = OpenState(info, std::move(device), "WrappedVamMicRMSEmitterThreadSafeFunction:");
    // Only this class creates a level monitor; on the other emitters level stays null and
    // StopLevel returns at once.
    state_->level = std::make_shared<LevelMonitor>();
    state_->subscriptions.push_back(SubscribeDelivery(state_->device->StatusEvents(), state_->sink,
                                                      this, &WrappedVamMicRMSEmitter::EmitLevel));
    if (napi_create_reference(info.Env(), info.This(), 1, &selfRef_) != napi_ok) {
        // The destructor does not run when a constructor throws, so the sink and the subscription,
        // which refers to this object, must be ended here by hand.
        state_->Teardown();
        throw Napi::Error::New(info.Env());
    }
}

WrappedVamMicRMSEmitter::~WrappedVamMicRMSEmitter() {
    if (state_) {
        state_->Teardown();
    }
}

void WrappedVamMicRMSEmitter::ReleaseSelf() {
    // Clearing the pointer makes a repeated call harmless. The state is not torn down here; only
    // the hold on the JavaScript object goes.
    if (selfRef_ != nullptr) {
        napi_delete_reference(Env(), selfRef_);
        selfRef_ = nullptr;
    }
}

void WrappedVamMicRMSEmitter::Start(Napi::Env env, DeviceRequests& requests) {
    EmitterState& state = *state_;
    if (state.tornDown) {
        return;
    }
    // The queued step captures this share and not the emitter, so it can still run after the
    // emitter has been collected.
    const std::shared_ptr<LevelMonitor> level = state.level;
    {
        std::lock_guard<std::mutex> lock(level->mutex);
        if (level->wanted) {
            return;  // running, or on its way
        }
        // Set before the check below, because a start, a cancel and another start can come while
        // the first step is pending: starting is still true, no second step is queued, and the
        // pending one finds wanted true again.
        level->wanted = true;
        if (level->starting || level->running) {
            return;  // the start on its way keeps it
        }
        // Set before the step is queued, since the step may run and clear the flag before RunStep
        // returns.
        level->starting = true;
    }
    const bool queued = requests.RunStep(
        env, state.device,
        [level](const std::shared_ptr<Device>& device) { StartDeviceLevelMonitor(level, device); });
    // No step will run to reset the flags, so they are taken back here; with wanted left true,
    // every later call would return early.
    if (!queued) {
        std::lock_guard<std::mutex> lock(level->mutex);
        level->starting = false;
        level->wanted = false;
    }
}

Napi::Value WrappedVamMicRMSEmitter::Cancel(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    // The monitor stops before the listeners go, so it is let go even when the lookup below
    // throws. The sink and the subscription stay open, so a later Start can make the same emitter
    // deliver again.
    state_->StopLevel();
    Napi::Object self = info.This().As<Napi::Object>();
    Napi::Value remove = self.Get("removeAllListeners");
    if (!remove.IsFunction()) {
        throw Napi::Error::New(env, "removeAllListeners is not a function");
    }
    // Only the listeners for "data" are removed; those for other event names stay.
    remove.As<Napi::Function>().Call(self, {Napi::String::New(env, "data")});
    return env.Null();
}

void WrappedVamMicRMSEmitter::EmitLevel(Napi::Env env, Napi::Function applyEmit,
                                        const StatusEvent& event) {
    if (!Contains(event.name, "VamMicRMS")) {
        return;
    }
    // A std::exception from the emit is logged and goes no further, so one failed level report
    // does not affect the next. The other emitters here let theirs pass to the caller.
    try {
        CallApplyEmit(env, applyEmit, Value(), "data", Napi::Number::New(env, event.value));
    } catch (const std::exception& e) {
        std::cout << "device VamMicRMS callback exception: " << e.what() << std::endl;
    }
}

}  // namespace zelkor::bindings
