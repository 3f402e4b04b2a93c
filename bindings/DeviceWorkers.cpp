#include "bindings/DeviceWorkers.h"

#include <chrono>
#include <exception>
#include <future>
#include <utility>

#include "bindings/AddonData.h"
#include "bindings/PropertyValues.h"
#include "Utilities/Time.h"
#include "command/WorkerQueue.h"
#include "device/Device.h"

namespace zelkor::bindings {

using device::command::MakeResponse;

namespace {

using Callback = std::function<void(std::shared_ptr<Response>)>;

constexpr const char* kFileCategory = "Data";
constexpr const char* kIotFile = "IotCredentials";
constexpr const char* kMixerFile = "MixerEngine";
constexpr const char* kAbsentFileMessage = "Failed to open file for read.";
constexpr const char* kMixerOnlyMessage = "Mixer engine is only supported for QMX Systems.";
constexpr const char* kMixerOnlyDetails = "Mixer engine is only supported for  QMX Systems.";

// The device's file store. File transfer answers through the callback exactly once.
void ReadDeviceFile(Device& device, const char* name, Callback callback) {
    device.ReadFile(kFileCategory, name, std::move(callback));
}

void WriteDeviceFile(Device& device, const char* name, const std::string& payload,
                     Callback callback) {
    // An empty payload or an empty object removes the file.
    if (payload.empty() || payload == "{}") {
        device.DeleteFile(kFileCategory, name, std::move(callback));
    } else {
        device.WriteFile(kFileCategory, name, payload, std::move(callback));
    }
}

bool IsMixerEngineProduct(Device& device) { return device.GetProductTypeName() == "QMX"; }

// Item of the settlement function: the worker's JavaScript-thread step.
struct SettleBody {
    std::shared_ptr<DevicePromiseWorker> worker;
    void (*settle)(DevicePromiseWorker&, Napi::Env);
    void operator()(Napi::Env env, Napi::Function) const { settle(*worker, env); }
};

}  // namespace

// ---- Request thread ------------------------------------------------------------------------------

DeviceRequests::DeviceRequests() = default;
DeviceRequests::~DeviceRequests() = default;

void DeviceRequests::Post(std::function<void()> task) {
    if (!queue_) {
        queue_ = std::make_shared<device::command::WorkerQueue>();
    }
    queue_->Post([queue = queue_, task = std::move(task)] { task(); });
}

// ---- Base ----------------------------------------------------------------------------------------

DevicePromiseWorker::DevicePromiseWorker(Napi::Env env, std::shared_ptr<Device> device)
    : device_(std::move(device)), deferred_(Napi::Promise::Deferred::New(env)) {}

DevicePromiseWorker::~DevicePromiseWorker() = default;

Napi::Promise DevicePromiseWorker::Queue(Napi::Env env, std::shared_ptr<DevicePromiseWorker> worker,
                                         DeviceRequests& requests) {
    Napi::Promise promise = worker->deferred_.Promise();
    AddonData& addon = AddonData::Of(env);
    if (addon.settleFunction.IsEmpty()) {
        addon.settleFunction = Napi::Persistent(Napi::Function::New(env, [](const Napi::CallbackInfo&) {}));
    }
    std::shared_ptr<DeliverySink> sink =
        DeliverySink::Open(env, addon.settleFunction.Value(), "generic", addon.sinks);
    auto tracker = addon.requests;
    tracker->Begin();
    // The settlement guard: should the task be dropped unrun (the process ending), the function
    // is closed so that it does not keep the event loop alive.
    struct Guard {
        Guard(std::shared_ptr<DeliverySink> s, std::shared_ptr<RequestTracker> t)
            : sink(std::move(s)), tracker(std::move(t)) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        std::shared_ptr<DeliverySink> sink;
        std::shared_ptr<RequestTracker> tracker;
        ~Guard() {
            sink->Close();
            tracker->End();
        }
    };
    auto guard = std::make_shared<Guard>(sink, tracker);
    DevicePromiseWorker* raw = worker.get();
    raw->handOver_ = [raw, guard] {
        guard->sink->QueueLastBody(SettleBody{
            raw->shared_from_this(), [](DevicePromiseWorker& w, Napi::Env e) { w.SettleOnce(e); }});
    };
    requests.Post([worker = std::move(worker), detached = requests.DetachedFlag()] {
        worker->RunStep(detached->load());
        worker->HandOver();
    });
    return promise;
}

Napi::Promise DevicePromiseWorker::Rejected(Napi::Env env, Napi::Value reason) {
    auto deferred = Napi::Promise::Deferred::New(env);
    deferred.Reject(reason);
    return deferred.Promise();
}

void DevicePromiseWorker::RunStep(bool detached) {
    if (detached || !device_) {
        response_ = MakeResponse("ErrorNoActiveConnection");
        response_->message = kNoConnectionMessage;
        return;
    }
    std::string failure;
    try {
        RunOnDevice();
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "The device operation failed.";
    }
    // Once handed over, the worker belongs to the JavaScript thread.
    if (!failure.empty() && !handedOver_.load()) {
        failure_ = std::move(failure);
    }
}

void DevicePromiseWorker::HandOver() {
    if (!handedOver_.exchange(true) && handOver_) {
        handOver_();
    }
}

void DevicePromiseWorker::SettleOnce(Napi::Env env) {
    if (settled_) {
        return;
    }
    Napi::HandleScope scope(env);
    if (!failure_.empty()) {
        Reject(Napi::String::New(env, failure_));
        return;
    }
    try {
        Settle(env);
    } catch (const Napi::Error& e) {
        if (!settled_) {
            Reject(Napi::String::New(env, e.Message()));
        }
    } catch (const std::exception& e) {
        if (!settled_) {
            Reject(Napi::String::New(env, e.what()));
        }
    }
}

std::shared_ptr<Response> DevicePromiseWorker::RunOnce(const Start& start, bool lastAttempt) {
    auto signal = std::make_shared<std::promise<std::shared_ptr<Response>>>();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    std::future<std::shared_ptr<Response>> done = signal->get_future();
    start([this, signal, answered, lastAttempt](std::shared_ptr<Response> response) {
        // A second answer (which the device never gives) is ignored.
        if (answered->exchange(true)) {
            return;
        }
        // The final answer is handed to the JavaScript thread from here, without waiting for
        // the request thread to wake up.
        response_ = response;
        if (lastAttempt || (response && response->code == 200)) {
            HandOver();
        }
        signal->set_value(std::move(response));
    });
    return done.get();
}

void DevicePromiseWorker::RunAttempts(const Start& start, int attempts) {
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        auto response = RunOnce(start, attempt == attempts);
        if (response && response->code == 200) {
            return;
        }
    }
}

void DevicePromiseWorker::Resolve(Napi::Value value) {
    settled_ = true;
    deferred_.Resolve(value);
}

void DevicePromiseWorker::Reject(Napi::Value reason) {
    settled_ = true;
    deferred_.Reject(reason);
}

void DevicePromiseWorker::RejectWithError(Napi::Env env, const std::string& message,
                                          std::uint16_t code, const std::string& details) {
    Napi::Error error = Napi::Error::New(env, message);
    Napi::Object object = error.Value();
    object.Set("code", Napi::Number::New(env, code));
    object.Set("details", Napi::String::New(env, details));
    Reject(object);
}

const Response& DevicePromiseWorker::Result() const {
    static const Response kEmpty{};
    return response_ ? *response_ : kEmpty;
}

// ---- get -----------------------------------------------------------------------------------------

GetPropertyWorker::GetPropertyWorker(Napi::Env env, std::shared_ptr<Device> device, std::string name)
    : DevicePromiseWorker(env, std::move(device)), name_(std::move(name)) {}

void GetPropertyWorker::RunOnDevice() {
    RunOnce([this](Callback callback) { device_->GetProperty(name_, std::move(callback)); });
}

void GetPropertyWorker::Settle(Napi::Env env) {
    const Response& response = Result();
    if (response.code != 200) {
        Reject(Napi::String::New(env, response.message));
        return;
    }
    Napi::Object value = Napi::Object::New(env);
    if (!FillPropertyValue(env, name_, response, value)) {
        Reject(Napi::String::New(env, "unknown payload type"));
        return;
    }
    Resolve(value);
}

// ---- set -----------------------------------------------------------------------------------------

SetPropertyWorker::SetPropertyWorker(Napi::Env env, std::shared_ptr<Device> device,
                                     std::string name, std::int32_t value)
    : DevicePromiseWorker(env, std::move(device)), name_(std::move(name)), value_(value) {}

SetPropertyWorker::SetPropertyWorker(Napi::Env env, std::shared_ptr<Device> device,
                                     std::string name, std::vector<std::int32_t> values)
    : DevicePromiseWorker(env, std::move(device)),
      name_(std::move(name)),
      isList_(true),
      values_(std::move(values)) {}

SetPropertyWorker::SetPropertyWorker(Napi::Env env, std::shared_ptr<Device> device,
                                     std::string name, std::string text)
    : DevicePromiseWorker(env, std::move(device)),
      name_(std::move(name)),
      isText_(true),
      text_(std::move(text)) {}

void SetPropertyWorker::RunOnDevice() {
    RunOnce([this](Callback callback) {
        if (isText_) {
            device_->SetProperty(name_, text_, std::move(callback));
        } else if (isList_) {
            device_->SetPropertyValues(name_, values_, std::move(callback));
        } else {
            device_->SetPropertyValue(name_, value_, std::move(callback));
        }
    });
}

void SetPropertyWorker::Settle(Napi::Env env) {
    const Response& response = Result();
    if (response.code == 200) {
        Resolve(Napi::String::New(env, "success"));
        return;
    }
    constexpr const char* kMessage = "Failed to set value.";
    Napi::Error error = Napi::Error::New(env, kMessage);
    Napi::Object object = error.Value();
    object.Set("code", Napi::Number::New(env, response.code));
    object.Set("details", Napi::String::New(env, response.detail + ": " + response.message));
    object.Set("message", Napi::String::New(env, kMessage));
    Reject(object);
}

// ---- IoT registration ----------------------------------------------------------------------------

void ReadIotRegistrationWorker::RunOnDevice() {
    RunAttempts([this](Callback callback) { ReadDeviceFile(*device_, kIotFile, std::move(callback)); },
                5);
}

void ReadIotRegistrationWorker::Settle(Napi::Env env) {
    const Response& response = Result();
    if (response.code == 200) {
        Resolve(Napi::String::New(env, response.valueText));
    } else if (response.code == 3 && response.message == kAbsentFileMessage) {
        Resolve(Napi::String::New(env, ""));
    } else {
        RejectWithError(env, "Failed to read registration info.", response.code, response.message);
    }
}

WriteIotRegistrationWorker::WriteIotRegistrationWorker(Napi::Env env,
                                                       std::shared_ptr<Device> device,
                                                       std::string payload)
    : DevicePromiseWorker(env, std::move(device)), payload_(std::move(payload)) {}

void WriteIotRegistrationWorker::RunOnDevice() {
    RunOnce([this](Callback callback) {
        WriteDeviceFile(*device_, kIotFile, payload_, std::move(callback));
    });
}

void WriteIotRegistrationWorker::Settle(Napi::Env env) {
    const Response& response = Result();
    if (response.code == 200) {
        Resolve(Napi::String::New(env, "success"));
    } else {
        RejectWithError(env, "Failed to write registration info.", response.code,
                        response.message);
    }
}

// ---- Mixer engine --------------------------------------------------------------------------------

void ReadMixerEngineConfigWorker::RunOnDevice() {
    if (!IsMixerEngineProduct(*device_)) {
        return;
    }
    RunAttempts(
        [this](Callback callback) { ReadDeviceFile(*device_, kMixerFile, std::move(callback)); }, 5);
}

void ReadMixerEngineConfigWorker::Settle(Napi::Env env) {
    if (!response_) {
        RejectWithError(env, kMixerOnlyMessage, 418, kMixerOnlyDetails);
        return;
    }
    const Response& response = Result();
    if (response.code == 200) {
        Napi::Object json = env.Global().Get("JSON").As<Napi::Object>();
        Resolve(json.Get("parse").As<Napi::Function>().Call(
            json, {Napi::String::New(env, response.valueText)}));
    } else if (response.code == 3 && response.message == kAbsentFileMessage) {
        Resolve(Napi::String::New(env, ""));
    } else {
        RejectWithError(env, "Failed to read mixer engine config.", response.code,
                        response.message);
    }
}

WriteMixerEngineConfigWorker::WriteMixerEngineConfigWorker(Napi::Env env,
                                                           std::shared_ptr<Device> device,
                                                           std::string payload)
    : DevicePromiseWorker(env, std::move(device)), payload_(std::move(payload)) {}

void WriteMixerEngineConfigWorker::RunOnDevice() {
    if (!IsMixerEngineProduct(*device_)) {
        return;
    }
    RunOnce([this](Callback callback) {
        WriteDeviceFile(*device_, kMixerFile, payload_, std::move(callback));
    });
}

void WriteMixerEngineConfigWorker::Settle(Napi::Env env) {
    if (!response_) {
        RejectWithError(env, kMixerOnlyMessage, 418, kMixerOnlyDetails);
        return;
    }
    const Response& response = Result();
    if (response.code == 200) {
        Resolve(Napi::String::New(env, "success"));
    } else {
        RejectWithError(env, "Failed to set mixer cofig.", response.code, response.message);
    }
}

// ---- Resets --------------------------------------------------------------------------------------

namespace {

// The JSON array of per-property results, or the message as a plain string.
void SettleResetList(Napi::Env env, const Response& response,
                     const std::function<void(Napi::Value)>& resolve,
                     const std::function<void(Napi::Value)>& reject) {
    if (response.code != 200) {
        reject(Napi::String::New(env, response.message));
        return;
    }
    Napi::Object json = env.Global().Get("JSON").As<Napi::Object>();
    resolve(json.Get("parse").As<Napi::Function>().Call(
        json, {Napi::String::New(env, response.valueText)}));
}

}  // namespace

void FastCalibrateWorker::RunOnDevice() {
    RunOnce([this](Callback callback) {
        device_->FastCalibrate([callback = std::move(callback)](std::shared_ptr<Response> r) {
            utilities::timing::SleepFor(std::chrono::milliseconds(1500));
            callback(std::move(r));
        });
    });
}

void FastCalibrateWorker::Settle(Napi::Env env) {
    const Response& response = Result();
    if (response.code == 200) {
        Resolve(env.Null());
        return;
    }
    RejectWithError(env, "FastCalibrate failed.", response.code, response.message);
}

void AudioSettingsResetWorker::RunOnDevice() {
    RunOnce([this](Callback callback) { device_->ResetAudioSettings(std::move(callback)); });
}

void AudioSettingsResetWorker::Settle(Napi::Env env) {
    SettleResetList(
        env, Result(), [this](Napi::Value v) { Resolve(v); }, [this](Napi::Value v) { Reject(v); });
}

void PostConfigResetSettingsCleanUpWorker::RunOnDevice() {
    RunOnce(
        [this](Callback callback) { device_->PostConfigResetSettingsCleanUp(std::move(callback)); });
}

void PostConfigResetSettingsCleanUpWorker::Settle(Napi::Env env) {
    SettleResetList(
        env, Result(), [this](Napi::Value v) { Resolve(v); }, [this](Napi::Value v) { Reject(v); });
}

}  // namespace zelkor::bindings
