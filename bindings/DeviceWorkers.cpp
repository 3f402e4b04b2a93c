#include "bindings/DeviceWorkers.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "bindings/AddonData.h"
#include "bindings/EventDelivery.h"
#include "bindings/PropertyValues.h"
#include "Utilities/Logging.h"
#include "Utilities/Time.h"
#include "device/Device.h"

namespace zelkor::bindings {

using device::command::MakeResponse;

namespace {

using Callback = DevicePromiseWorker::Callback;

constexpr const char* kFileCategory = "Data";
constexpr const char* kIotFile = "IotCredentials";
constexpr const char* kMixerFile = "MixerEngine";
constexpr const char* kAbsentFileMessage = "Failed to open file for read.";
constexpr const char* kMixerOnlyMessage = "Mixer engine is only supported for QMX Systems.";
constexpr const char* kMixerOnlyDetails = "Mixer engine is only supported for  QMX Systems.";
constexpr std::uint16_t kMixerOnlyCode = 418;
// How long after the device answered a calibration its promise settles.
constexpr std::chrono::milliseconds kCalibrationSettleDelay{1500};

// The device's file store. File transfer answers through the callback exactly once.
void ReadDeviceFile(Device& device, const char* name, Callback callback) {
    device.ReadFile(kFileCategory, name, std::move(callback));
}

void WriteDeviceFile(Device& device, const char* name, const std::string& payload,
                     Callback callback, Device::HeldClaim held) {
    device.WriteFile(kFileCategory, name, payload, std::move(callback), std::move(held));
}

// An IoT registration that is empty, or an empty object, removes the registration.
void WriteRegistrationFile(Device& device, const std::string& payload, Callback callback,
                           Device::HeldClaim held) {
    if (payload.empty() || payload == "{}") {
        device.DeleteFile(kFileCategory, kIotFile, std::move(callback), std::move(held));
    } else {
        WriteDeviceFile(device, kIotFile, payload, std::move(callback), std::move(held));
    }
}

bool IsMixerEngineProduct(Device& device) { return device.GetProductTypeName() == "QMX"; }

std::shared_ptr<Response> Failure(const char* status, std::string message) {
    auto response = MakeResponse(status);
    response->message = std::move(message);
    return response;
}

// The Response of a device step that threw instead of answering.
std::shared_ptr<Response> FailureOfException() {
    try {
        throw;
    } catch (const std::exception& e) {
        return Failure("ErrorTransport", std::string("The device operation failed: ") + e.what());
    } catch (int) {
        // A missing channel inside the command path.
        return Failure("ErrorTransport", "The device has no channel for this request.");
    } catch (...) {
        return Failure("ErrorTransport", "The device operation failed.");
    }
}

std::shared_ptr<Response> NoConnection(const char* message) {
    return Failure("ErrorNoActiveConnection", message);
}

Napi::Value ParseJson(Napi::Env env, const std::string& text) {
    Napi::Object json = env.Global().Get("JSON").As<Napi::Object>();
    return json.Get("parse").As<Napi::Function>().Call(json, {Napi::String::New(env, text)});
}

void TraceStepFailure(const char* what) noexcept {
    try {
        utilities::logging::GlobalTraceAgent().Trace(utilities::logging::kTraceError, 0, nullptr,
                                                      "device request step: %s", std::string(what));
    } catch (...) {
    }
}

}  // namespace

// What a request took at its call to hold the device with, until its device step carries it on.
struct HeldClaimBox {
    Device::HeldClaim held;
};

namespace {

// The claim a worker took at its call, handed over once (afterwards it holds nothing).
Device::HeldClaim Carried(const std::shared_ptr<HeldClaimBox>& box) {
    return box ? std::move(box->held) : Device::HeldClaim();
}

}  // namespace

std::string FailureText(const Response& response) {
    if (!response.message.empty()) {
        return response.message;
    }
    std::string text = !response.statusName.empty()
                           ? response.statusName
                           : "The device request failed with status " +
                                 std::to_string(response.code);
    if (!response.detail.empty()) {
        text += ": " + response.detail;
    }
    return text;
}

// ---- The step thread -------------------------------------------------------------------------------

// The waiting steps of one device object. Its thread is started by the first step queued while
// none runs and ends when the queue is empty; the environment owns it (joined once it has ended,
// or at the environment's teardown). It holds this state, never the device object, and takes its
// share of the device for one step at a time, so that after the teardown it keeps no device alive
// beyond the step it is running.
struct StepQueue {
    using Step = std::function<void(const std::shared_ptr<Device>&)>;

    explicit StepQueue(std::shared_ptr<EnvironmentThreads> t) : threads(std::move(t)) {}

    std::mutex mutex;
    std::deque<Step> steps;
    std::shared_ptr<Device> device;  // set while the device object is alive
    bool running = false;
    std::atomic<std::size_t> outstanding{0};  // queued and running steps
    std::shared_ptr<EnvironmentThreads> threads;

    bool Busy() const { return outstanding.load() != 0; }

    // Queues the step and starts the thread when none runs. False when the environment is being
    // torn down, std::system_error when no thread can be started (the step is then not queued).
    static bool Post(const std::shared_ptr<StepQueue>& queue, std::shared_ptr<Device> device,
                     Step step) {
        std::lock_guard<std::mutex> lock(queue->mutex);
        if (!queue->running) {
            // May throw or refuse: nothing changed yet.
            if (!queue->threads->Start([queue] { Run(queue); })) {
                return false;
            }
            queue->running = true;
        }
        queue->device = std::move(device);
        queue->steps.push_back(std::move(step));
        queue->outstanding.fetch_add(1);
        return true;
    }

    // Lets go of the device and drops the steps not started.
    void Close() {
        std::deque<Step> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex);
            device.reset();
            dropped.swap(steps);
        }
        outstanding.fetch_sub(dropped.size());
    }

    static void Run(const std::shared_ptr<StepQueue>& queue) {
        std::unique_lock<std::mutex> lock(queue->mutex);
        while (!queue->steps.empty()) {
            Step step = std::move(queue->steps.front());
            queue->steps.pop_front();
            std::shared_ptr<Device> device = queue->device;
            lock.unlock();
            try {
                step(device);
            } catch (const std::exception& e) {
                TraceStepFailure(e.what());
            } catch (...) {
                TraceStepFailure("unknown failure");
            }
            step = nullptr;
            device.reset();
            queue->outstanding.fetch_sub(1);
            lock.lock();
        }
        queue->running = false;
    }
};

// ---- Base ----------------------------------------------------------------------------------------

DevicePromiseWorker::DevicePromiseWorker(Napi::Env env)
    : deferred_(Napi::Promise::Deferred::New(env)) {}

DevicePromiseWorker::~DevicePromiseWorker() = default;

std::shared_ptr<Response> DevicePromiseWorker::Claim(Device&) {
    return nullptr;
}

std::shared_ptr<Response> DevicePromiseWorker::Hold(Device& device, int claim) {
    auto box = std::make_shared<HeldClaimBox>();
    box->held = device.Take(static_cast<Device::Claim>(claim));
    if (!box->held.Taken()) {
        return box->held.Refusal();
    }
    held_ = std::move(box);
    return nullptr;
}

Napi::Promise DevicePromiseWorker::Rejected(Napi::Env env, Napi::Value reason) {
    auto deferred = Napi::Promise::Deferred::New(env);
    deferred.Reject(reason);
    return deferred.Promise();
}

void DevicePromiseWorker::SettleOnce(Napi::Env env, const Response& response) {
    if (settled_) {
        return;
    }
    Napi::HandleScope scope(env);
    try {
        Settle(env, response);
    } catch (const Napi::Error& e) {
        if (!settled_) {
            Reject(e.Value());
        }
    } catch (const std::exception& e) {
        if (!settled_) {
            Reject(Napi::Error::New(env, e.what()).Value());
        }
    }
}

std::shared_ptr<Response> DevicePromiseWorker::Await(const std::function<void(Callback)>& start) {
    auto answered = std::make_shared<std::promise<std::shared_ptr<Response>>>();
    auto once = std::make_shared<std::atomic<bool>>(false);
    std::future<std::shared_ptr<Response>> done = answered->get_future();
    try {
        start([answered, once](std::shared_ptr<Response> response) {
            // A second answer (which the device never gives) is ignored.
            if (!once->exchange(true)) {
                answered->set_value(std::move(response));
            }
        });
    } catch (...) {
        auto failure = FailureOfException();
        if (!once->exchange(true)) {
            answered->set_value(std::move(failure));
        }
    }
    auto response = done.get();
    return response ? response : Failure("ErrorTransport", "The device gave no response.");
}

std::shared_ptr<Response> DevicePromiseWorker::AwaitAttempts(
    const std::function<void(Callback)>& start, int attempts) {
    std::shared_ptr<Response> response;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        response = Await(start);
        if (response->code == 200) {
            break;
        }
    }
    return response;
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

// ---- The request path ----------------------------------------------------------------------------

namespace {

// The item that carries one answer to the JavaScript thread.
struct AnswerBody {
    DeviceRequests* requests;
    std::shared_ptr<DevicePromiseWorker> worker;
    std::shared_ptr<Response> response;
    void operator()(Napi::Env env, Napi::Function) const;
};

}  // namespace

DeviceRequests::DeviceRequests() = default;

DeviceRequests::~DeviceRequests() {
    if (!tornDown_) {
        Teardown(nullptr, false);
    }
}

void DeviceRequests::Open(Napi::Env env) {
    if (sink_) {
        return;
    }
    AddonData& addon = AddonData::Of(env);
    if (addon.settleFunction.IsEmpty()) {
        addon.settleFunction =
            Napi::Persistent(Napi::Function::New(env, [](const Napi::CallbackInfo&) {}));
    }
    sink_ = DeliverySink::Open(env, addon.settleFunction.Value(), "DeviceRequests", addon.sinks);
    sink_->SetReferenced(env, false);
    steps_ = std::make_shared<StepQueue>(addon.threads);
}

Napi::Promise DeviceRequests::Submit(Napi::Env env, const std::shared_ptr<Device>& device,
                                     std::shared_ptr<DevicePromiseWorker> worker) {
    Napi::Promise promise = worker->Promise();
    if (tornDown_ || !device) {
        worker->SettleOnce(env, *NoConnection(kNoConnectionMessage));
        return promise;
    }
    Open(env);

    worker->pathEnded = ended_;
    worker->pendingIndex = pending_.size();
    pending_.push_back(worker);
    if (!referenced_) {
        sink_->SetReferenced(env, true);
        referenced_ = true;
    }

    // The one answer of the request goes to the JavaScript thread through the device object's
    // function; once the object is torn down (its function closed) it is dropped.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    Callback answer = [this, sink = sink_, worker, answered](std::shared_ptr<Response> response) {
        if (answered->exchange(true)) {
            return;
        }
        if (!response) {
            response = Failure("ErrorTransport", "The device gave no response.");
        }
        sink->QueueBody(AnswerBody{this, worker, std::move(response)});
    };

    // What the request holds the device with is taken now, in call order; a refused request
    // does nothing more.
    std::shared_ptr<Response> refusal;
    try {
        refusal = worker->Claim(*device);
    } catch (...) {
        refusal = FailureOfException();
    }
    if (refusal) {
        answer(std::move(refusal));
        return promise;
    }

    if ((worker->Waits() || steps_->Busy()) && !worker->StartsAtCall()) {
        try {
            // The step works for a request asked now, however long it waits to run.
            const auto asked = utilities::timing::RequestAskedAt();
            const bool posted = StepQueue::Post(
                steps_, device, [worker, answer, asked](const std::shared_ptr<Device>& target) {
                    const utilities::timing::RequestSpan request(asked);
                    if (!target) {
                        answer(NoConnection(kEndedByCleanUpMessage));
                    } else if (worker->WaitsForAnswer()) {
                        answer(DevicePromiseWorker::Await(
                            [&](Callback callback) { worker->Start(*target, callback); }));
                    } else {
                        try {
                            worker->Start(*target, answer);
                        } catch (...) {
                            answer(FailureOfException());
                        }
                    }
                });
            if (!posted) {
                answer(NoConnection(kEndedByCleanUpMessage));
            }
        } catch (const std::system_error& e) {
            answer(Failure("ErrorTransport",
                           std::string("No thread for the device request: ") + e.what()));
        }
        return promise;
    }
    try {
        worker->Start(*device, answer);
    } catch (...) {
        answer(FailureOfException());
    }
    return promise;
}

bool DeviceRequests::RunStep(Napi::Env env, const std::shared_ptr<Device>& device,
                             std::function<void(const std::shared_ptr<Device>&)> step) {
    if (tornDown_ || !device) {
        return false;
    }
    Open(env);
    try {
        return StepQueue::Post(steps_, device, std::move(step));
    } catch (const std::system_error&) {
        return false;
    }
}

void AnswerBody::operator()(Napi::Env env, Napi::Function) const {
    requests->Finish(env, worker, response);
}

namespace {

// Settles the worker's promise from the Response once its settleNotBefore has come, on a timer of
// the event loop (the global setTimeout); a timer that fires early is set again for what is left.
void SettleWhenDue(Napi::Env env, const std::shared_ptr<DevicePromiseWorker>& worker,
                   const std::shared_ptr<Response>& response) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        worker->settleNotBefore - std::chrono::steady_clock::now());
    if (left.count() > 0) {
        try {
            Napi::Function fire =
                Napi::Function::New(env, [worker, response](const Napi::CallbackInfo& info) {
                    SettleWhenDue(info.Env(), worker, response);
                });
            env.Global().Get("setTimeout").As<Napi::Function>().Call(
                {fire, Napi::Number::New(env, static_cast<double>(left.count()))});
            return;
        } catch (const Napi::Error&) {
            // No timer to wait on: the promise settles now.
        }
    }
    worker->SettleOnce(env, *response);
}

}  // namespace

void DeviceRequests::Finish(Napi::Env env, const std::shared_ptr<DevicePromiseWorker>& worker,
                            const std::shared_ptr<Response>& response) {
    if (worker->IsSettled()) {
        return;
    }
    Remove(*worker);
    if (pending_.empty() && referenced_ && sink_) {
        sink_->SetReferenced(env, false);
        referenced_ = false;
    }
    SettleWhenDue(env, worker, response);
}

void DeviceRequests::Remove(DevicePromiseWorker& worker) {
    const std::size_t index = worker.pendingIndex;
    if (index >= pending_.size() || pending_[index].get() != &worker) {
        return;
    }
    if (index + 1 != pending_.size()) {
        pending_[index] = std::move(pending_.back());
        pending_[index]->pendingIndex = index;
    }
    pending_.pop_back();
}

void DeviceRequests::Teardown(napi_env env, bool settlePending) {
    if (tornDown_) {
        return;
    }
    tornDown_ = true;
    endedPromise_.set_value();
    if (steps_) {
        steps_->Close();
    }
    std::vector<std::shared_ptr<DevicePromiseWorker>> pending;
    pending.swap(pending_);
    if (settlePending && env != nullptr) {
        const auto ended = NoConnection(kEndedByCleanUpMessage);
        for (const auto& worker : pending) {
            worker->SettleOnce(Napi::Env(env), *ended);
        }
    }
    if (sink_) {
        sink_->Close();  // answers still to come are dropped
    }
}

// ---- get -----------------------------------------------------------------------------------------

GetPropertyWorker::GetPropertyWorker(Napi::Env env, std::string name)
    : DevicePromiseWorker(env), name_(std::move(name)) {}

void GetPropertyWorker::Start(Device& device, Callback answer) {
    device.GetProperty(name_, std::move(answer));
}

void GetPropertyWorker::Settle(Napi::Env env, const Response& response) {
    if (response.code != 200) {
        RejectWithError(env, FailureText(response), response.code, response.detail);
        return;
    }
    Napi::Object value = Napi::Object::New(env);
    if (!FillPropertyValue(env, name_, response, value)) {
        RejectWithError(env, "unknown payload type", response.code, response.detail);
        return;
    }
    Resolve(value);
}

// ---- set -----------------------------------------------------------------------------------------

SetPropertyWorker::SetPropertyWorker(Napi::Env env, std::string name, std::int32_t value)
    : DevicePromiseWorker(env), name_(std::move(name)), value_(value) {}

SetPropertyWorker::SetPropertyWorker(Napi::Env env, std::string name, Wide value)
    : DevicePromiseWorker(env), name_(std::move(name)), isWide_(true), wide_(value) {}

SetPropertyWorker::SetPropertyWorker(Napi::Env env, std::string name,
                                     std::vector<std::int32_t> values)
    : DevicePromiseWorker(env), name_(std::move(name)), isList_(true), values_(std::move(values)) {}

SetPropertyWorker::SetPropertyWorker(Napi::Env env, std::string name, std::string text)
    : DevicePromiseWorker(env), name_(std::move(name)), isText_(true), text_(std::move(text)) {}

SetPropertyWorker::SetPropertyWorker(Napi::Env env, std::string name, Unaccepted value)
    : DevicePromiseWorker(env), name_(std::move(name)), isUnaccepted_(true),
      isNumber_(value.number), text_(std::move(value.what)) {}

bool SetPropertyWorker::Waits() const {
    return !isUnaccepted_ && Device::WriteWaitsOnDevice(name_);
}

bool SetPropertyWorker::StartsAtCall() const {
    // A restart takes what it holds the device with inside its set, which never waits.
    return !isUnaccepted_ && name_ == "devadmin_reset";
}

std::shared_ptr<Response> SetPropertyWorker::Claim(Device& device) {
    if (isUnaccepted_ || name_ != "reset_configuration") {
        return nullptr;
    }
    return Hold(device, static_cast<int>(Device::Claim::kConfigurationReset));
}

void SetPropertyWorker::Start(Device& device, Callback answer) {
    if (isUnaccepted_ && isNumber_) {
        device.RefuseSetNumber(name_, text_, std::move(answer));
    } else if (isUnaccepted_) {
        device.RefuseSetValue(name_, text_, std::move(answer));
    } else if (isText_) {
        device.SetProperty(name_, text_, std::move(answer), Carried(held_));
    } else if (isList_) {
        device.SetPropertyValues(name_, values_, std::move(answer), Carried(held_));
    } else if (isWide_) {
        device.SetPropertyWide(name_, wide_.negative, wide_.magnitude, std::move(answer),
                               Carried(held_));
    } else {
        device.SetPropertyValue(name_, value_, std::move(answer), Carried(held_));
    }
}

void SetPropertyWorker::Settle(Napi::Env env, const Response& response) {
    if (response.code == 200) {
        Resolve(Napi::String::New(env, "success"));
        return;
    }
    // The command, then the reason: a refusal made before the command ran (an update in progress,
    // a document that cannot be read, a device that has gone) names no command of its own.
    RejectWithError(env, "Failed to set value.", response.code,
                    (response.detail.empty() ? "Command: " + name_ : response.detail) + ": " +
                        FailureText(response));
}

// ---- IoT registration ----------------------------------------------------------------------------

void ReadIotRegistrationWorker::Start(Device& device, Callback answer) {
    answer(AwaitAttempts(
        [&device](Callback callback) { ReadDeviceFile(device, kIotFile, std::move(callback)); }, 5));
}

void ReadIotRegistrationWorker::Settle(Napi::Env env, const Response& response) {
    if (response.code == 200) {
        Resolve(Napi::String::New(env, response.valueText));
    } else if (response.code == 3 && response.message == kAbsentFileMessage) {
        Resolve(Napi::String::New(env, ""));
    } else {
        RejectWithError(env, "Failed to read registration info.", response.code,
                        FailureText(response));
    }
}

WriteIotRegistrationWorker::WriteIotRegistrationWorker(Napi::Env env, std::string payload)
    : DevicePromiseWorker(env), payload_(std::move(payload)) {}

std::shared_ptr<Response> WriteIotRegistrationWorker::Claim(Device& device) {
    return Hold(device, static_cast<int>(Device::Claim::kFileWrite));
}

void WriteIotRegistrationWorker::Start(Device& device, Callback answer) {
    WriteRegistrationFile(device, payload_, std::move(answer), Carried(held_));
}

void WriteIotRegistrationWorker::Settle(Napi::Env env, const Response& response) {
    if (response.code == 200) {
        Resolve(Napi::String::New(env, "success"));
    } else {
        RejectWithError(env, "Failed to write registration info.", response.code,
                        FailureText(response));
    }
}

// ---- Mixer engine --------------------------------------------------------------------------------

namespace {

std::shared_ptr<Response> NotMixerProduct() {
    auto response = Failure("ErrorUnsupportedCommand", kMixerOnlyDetails);
    response->code = kMixerOnlyCode;
    return response;
}

bool IsNotMixerProduct(const Response& response) {
    return response.code == kMixerOnlyCode && response.message == kMixerOnlyDetails;
}

}  // namespace

void ReadMixerEngineConfigWorker::Start(Device& device, Callback answer) {
    if (!IsMixerEngineProduct(device)) {
        answer(NotMixerProduct());
        return;
    }
    answer(AwaitAttempts(
        [&device](Callback callback) { ReadDeviceFile(device, kMixerFile, std::move(callback)); },
        5));
}

void ReadMixerEngineConfigWorker::Settle(Napi::Env env, const Response& response) {
    if (IsNotMixerProduct(response)) {
        RejectWithError(env, kMixerOnlyMessage, kMixerOnlyCode, kMixerOnlyDetails);
    } else if (response.code == 200 && !response.valueText.empty()) {
        Resolve(ParseJson(env, response.valueText));
    } else if ((response.code == 3 && response.message == kAbsentFileMessage) || response.code == 200) {
        // No file, or one without a configuration in it.
        Resolve(Napi::String::New(env, ""));
    } else {
        RejectWithError(env, "Failed to read mixer engine config.", response.code,
                        FailureText(response));
    }
}

WriteMixerEngineConfigWorker::WriteMixerEngineConfigWorker(Napi::Env env, std::string payload)
    : DevicePromiseWorker(env), payload_(std::move(payload)) {}

std::shared_ptr<Response> WriteMixerEngineConfigWorker::Claim(Device& device) {
    // A product without the file is answered by the step, without touching the device.
    if (!IsMixerEngineProduct(device)) {
        return nullptr;
    }
    return Hold(device, static_cast<int>(Device::Claim::kFileWrite));
}

void WriteMixerEngineConfigWorker::Start(Device& device, Callback answer) {
    if (!IsMixerEngineProduct(device)) {
        answer(NotMixerProduct());
        return;
    }
    WriteDeviceFile(device, kMixerFile, payload_, std::move(answer), Carried(held_));
}

void WriteMixerEngineConfigWorker::Settle(Napi::Env env, const Response& response) {
    if (IsNotMixerProduct(response)) {
        RejectWithError(env, kMixerOnlyMessage, kMixerOnlyCode, kMixerOnlyDetails);
    } else if (response.code == 200) {
        Resolve(Napi::String::New(env, "success"));
    } else {
        RejectWithError(env, "Failed to set mixer cofig.", response.code, FailureText(response));
    }
}

// ---- Calibration and resets ----------------------------------------------------------------------

void FastCalibrateWorker::Start(Device& device, Callback answer) {
    const std::thread::id caller = std::this_thread::get_id();
    auto self = shared_from_this();
    device.FastCalibrate([self, caller, answer = std::move(answer)](
                             std::shared_ptr<Response> response) {
        // The promise settles no sooner than 1.5 s after the device answered. The end of a run,
        // answered by the device's task, waits here as part of that task (cut short when the
        // device object is torn down, whose answers are dropped then); a refusal, answered inside
        // the call, waits on a timer of the event loop, so that it holds no step thread and the
        // refusals of later calls are not queued behind it.
        if (std::this_thread::get_id() == caller) {
            self->settleNotBefore = utilities::timing::Deadline(kCalibrationSettleDelay);
        } else {
            utilities::timing::WaitFor(self->pathEnded, kCalibrationSettleDelay);
        }
        answer(std::move(response));
    });
}

void FastCalibrateWorker::Settle(Napi::Env env, const Response& response) {
    if (response.code == 200) {
        Resolve(env.Null());
        return;
    }
    RejectWithError(env, "FastCalibrate failed.", response.code, FailureText(response));
}

std::shared_ptr<Response> ResetListWorker::Claim(Device& device) {
    return Hold(device, static_cast<int>(Device::Claim::kConfigurationReset));
}

void ResetListWorker::Settle(Napi::Env env, const Response& response) {
    if (response.code != 200) {
        RejectWithError(env, FailureText(response), response.code, response.detail);
        return;
    }
    Resolve(ParseJson(env, response.valueText));
}

void AudioSettingsResetWorker::Start(Device& device, Callback answer) {
    device.ResetAudioSettings(std::move(answer), Carried(held_));
}

void PostConfigResetSettingsCleanUpWorker::Start(Device& device, Callback answer) {
    device.PostConfigResetSettingsCleanUp(std::move(answer), Carried(held_));
}

}  // namespace zelkor::bindings
