#pragma once

// The promise workers of the device object's waiting methods, and the request path of one device
// object.
//
// A worker is made on the JavaScript thread with its own arguments and handed to the device
// object's DeviceRequests, which returns its promise. Most device steps only hand a request to
// the device's configuration agent and return (a get, a plain set): they are started right away
// on the JavaScript thread, and the agent answers on its own worker thread. Steps that wait on the
// device as part of their own work (file reads and writes, resets, calibration, the writes that
// Device::WriteWaitsOnDevice names) run on the device object's step thread instead: started when
// such a step is queued and ended when none is left, it keeps them off the JavaScript thread and
// off Node's pool, one at a time in call order. A quick step asked for while waiting steps are
// queued goes behind them, so that the requests of one device object reach the device in the
// order they were made. A step may also only start its operation there and let the answer come
// later (WaitsForAnswer), so that the thread is free for the next step meanwhile.
//
// Every answer reaches the JavaScript thread through the one thread-safe function of the device
// object (made with its first request, closed at its teardown; it keeps the process alive only
// while a request is outstanding), where the worker's Settle settles the promise. Every promise
// settles exactly once: from the device's answer, or, when the device object is torn down by
// cleanUp first, at once with an "ErrorNoActiveConnection" rejection; an answer that comes later
// is dropped.

#include <napi.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "command/Response.h"

namespace zelkor {
class Device;
}

namespace zelkor::bindings {

using device::command::Response;

class DeliverySink;
struct StepQueue;
struct HeldClaimBox;

// The message and code of a request on a device object that was torn down.
inline constexpr const char* kNoConnectionMessage = "The current device has no active connection.";
// The message of a request still outstanding when cleanUp tore its device object down.
inline constexpr const char* kEndedByCleanUpMessage =
    "The request was ended by cleanUp before the device answered.";

// The text that says what failed: the Response's message, or where it has none its status name
// and detail (or its status code when it has no name either).
std::string FailureText(const Response& response);

class DevicePromiseWorker : public std::enable_shared_from_this<DevicePromiseWorker> {
  public:
    using Callback = std::function<void(std::shared_ptr<Response>)>;

    explicit DevicePromiseWorker(Napi::Env env);
    virtual ~DevicePromiseWorker();

    Napi::Promise Promise() const { return deferred_.Promise(); }

    // Whether the device step waits on the device, so that it must run on the step thread.
    virtual bool Waits() const { return true; }
    // Whether the device step starts at the call even behind queued steps: it neither waits on
    // the device nor needs their order, since what it holds the device with is taken at its call
    // (a calibration, a restart), and those asked before it took theirs at their calls.
    virtual bool StartsAtCall() const { return false; }
    // Takes, at the call (JavaScript thread), what the request holds the device with until its
    // answer (a configuration reset, a file write), so that requests are taken in call order
    // however long each then waits for its turn: null when taken (or when the request holds
    // nothing), otherwise the refusal, which answers the request at once.
    virtual std::shared_ptr<Response> Claim(Device& device);
    // Whether a step on the step thread holds it until the answer has come (otherwise it only
    // starts the operation, which answers later on a thread of the device).
    virtual bool WaitsForAnswer() const { return true; }
    // Starts the device operation; `answer` is called exactly once with its Response (on any
    // thread, possibly before Start returns). A waiting step may block until it has answered.
    virtual void Start(Device& device, Callback answer) = 0;

    // JavaScript thread: settles the promise from the Response, once; later calls do nothing.
    // A JavaScript exception while settling (JSON.parse of a corrupt file, for example) rejects
    // with that exception.
    void SettleOnce(Napi::Env env, const Response& response);
    bool IsSettled() const { return settled_; }

    // A promise rejected at once with `reason`, for requests refused before any device step.
    static Napi::Promise Rejected(Napi::Env env, Napi::Value reason);

    // Blocks until the operation started by `start` has answered (no time-out: every device
    // operation answers once); returns its Response. Not on the JavaScript thread.
    static std::shared_ptr<Response> Await(const std::function<void(Callback)>& start);

    // Position in the device object's list of outstanding requests (DeviceRequests only).
    std::size_t pendingIndex = 0;

    // The earliest time the promise may settle (steady clock); set before the answer is given,
    // read on the JavaScript thread once it has arrived. Unset: at once.
    std::chrono::steady_clock::time_point settleNotBefore{};

    // Ready once the device object's request path was torn down (its answers are dropped from
    // then on): a wait of the worker's own is cut short by it. Set by DeviceRequests::Submit,
    // before Start.
    std::shared_future<void> pathEnded;

  protected:
    // JavaScript thread: turns the Response into the promise's resolution or rejection.
    virtual void Settle(Napi::Env env, const Response& response) = 0;

    // Claim's body for a request that holds the device as `claim` (a Device::Claim): what it
    // took is kept in `held_` for the device step to carry.
    std::shared_ptr<Response> Hold(Device& device, int claim);
    std::shared_ptr<HeldClaimBox> held_;

    // Attempts until one answers 200 or `attempts` were made; the last Response.
    static std::shared_ptr<Response> AwaitAttempts(const std::function<void(Callback)>& start,
                                                   int attempts);

    void Resolve(Napi::Value value);
    void Reject(Napi::Value reason);
    // Rejects with an Error carrying the own properties "code" and "details".
    void RejectWithError(Napi::Env env, const std::string& message, std::uint16_t code,
                         const std::string& details);

  private:
    Napi::Promise::Deferred deferred_;
    bool settled_ = false;
};

// The request path of one device object (see the top of this file). JavaScript thread, except
// where noted.
class DeviceRequests {
  public:
    DeviceRequests();
    ~DeviceRequests();
    DeviceRequests(const DeviceRequests&) = delete;
    DeviceRequests& operator=(const DeviceRequests&) = delete;

    // Starts the worker's device step on `device` and returns its promise. After Teardown (or
    // with no device) the promise is settled from an "ErrorNoActiveConnection" Response without
    // reaching a device.
    Napi::Promise Submit(Napi::Env env, const std::shared_ptr<Device>& device,
                         std::shared_ptr<DevicePromiseWorker> worker);

    // Ends the path: with `settlePending` and an environment (cleanUp, on the JavaScript thread)
    // every outstanding promise is rejected at once; otherwise (the environment's teardown)
    // nothing reaches JavaScript. Closes the function, lets go of the device and drops the queued
    // steps. Makes no other Node-API call. Once.
    void Teardown(napi_env env, bool settlePending);

    // Runs `step` on the step thread behind the steps queued before it, with no promise to
    // settle; the step gets the device, or null when the object was torn down first. False when
    // it cannot run: the object is torn down (or has no device), the environment is ending, or no
    // thread can be made.
    bool RunStep(Napi::Env env, const std::shared_ptr<Device>& device,
                 std::function<void(const std::shared_ptr<Device>&)> step);

    // JavaScript thread: the answer of one request, delivered through the function. A promise
    // whose worker set a later settleNotBefore settles then, on a timer of the event loop.
    void Finish(Napi::Env env, const std::shared_ptr<DevicePromiseWorker>& worker,
                const std::shared_ptr<Response>& response);

  private:
    // Makes the function and the step queue with the first request.
    void Open(Napi::Env env);
    void Remove(DevicePromiseWorker& worker);

    std::shared_ptr<DeliverySink> sink_;
    std::shared_ptr<StepQueue> steps_;
    std::promise<void> endedPromise_;
    std::shared_future<void> ended_ = endedPromise_.get_future().share();
    std::vector<std::shared_ptr<DevicePromiseWorker>> pending_;
    bool referenced_ = false;
    bool tornDown_ = false;
};

// ---- The workers ----------------------------------------------------------------------------------

class GetPropertyWorker final : public DevicePromiseWorker {
  public:
    GetPropertyWorker(Napi::Env env, std::string name);
    bool Waits() const override { return false; }
    void Start(Device& device, Callback answer) override;

  private:
    void Settle(Napi::Env env, const Response& response) override;
    std::string name_;
};

class SetPropertyWorker final : public DevicePromiseWorker {
  public:
    // A value of a form that the property takes in no case (a Date on a property that holds no
    // date or time): `what` names it. The device answers with the refusal of such a value. With
    // `number`, `what` is the text of a number that is no finite 32-bit integer, refused with the
    // property's bounds.
    struct Unaccepted {
        std::string what;
        bool number = false;
    };

    // A whole number that 32 bits do not hold, by its sign and magnitude (Device::SetPropertyWide).
    struct Wide {
        bool negative = false;
        std::uint64_t magnitude = 0;
    };

    SetPropertyWorker(Napi::Env env, std::string name, std::int32_t value);
    SetPropertyWorker(Napi::Env env, std::string name, Wide value);
    SetPropertyWorker(Napi::Env env, std::string name, std::vector<std::int32_t> values);
    SetPropertyWorker(Napi::Env env, std::string name, std::string text);
    SetPropertyWorker(Napi::Env env, std::string name, Unaccepted value);
    bool Waits() const override;
    bool StartsAtCall() const override;
    std::shared_ptr<Response> Claim(Device& device) override;
    void Start(Device& device, Callback answer) override;

  private:
    void Settle(Napi::Env env, const Response& response) override;
    std::string name_;
    bool isText_ = false;
    bool isList_ = false;
    bool isUnaccepted_ = false;
    bool isNumber_ = false;
    bool isWide_ = false;
    std::int32_t value_ = 0;
    Wide wide_;
    std::string text_;
    std::vector<std::int32_t> values_;
};

class ReadIotRegistrationWorker final : public DevicePromiseWorker {
  public:
    using DevicePromiseWorker::DevicePromiseWorker;
    void Start(Device& device, Callback answer) override;

  private:
    void Settle(Napi::Env env, const Response& response) override;
};

class WriteIotRegistrationWorker final : public DevicePromiseWorker {
  public:
    WriteIotRegistrationWorker(Napi::Env env, std::string payload);
    std::shared_ptr<Response> Claim(Device& device) override;
    void Start(Device& device, Callback answer) override;

  private:
    void Settle(Napi::Env env, const Response& response) override;
    std::string payload_;
};

// Both mixer-engine workers answer a device that is not a QMX hub themselves, with a Response of
// code 418, without device traffic.
class ReadMixerEngineConfigWorker final : public DevicePromiseWorker {
  public:
    using DevicePromiseWorker::DevicePromiseWorker;
    void Start(Device& device, Callback answer) override;

  private:
    void Settle(Napi::Env env, const Response& response) override;
};

class WriteMixerEngineConfigWorker final : public DevicePromiseWorker {
  public:
    WriteMixerEngineConfigWorker(Napi::Env env, std::string payload);
    std::shared_ptr<Response> Claim(Device& device) override;
    void Start(Device& device, Callback answer) override;

  private:
    void Settle(Napi::Env env, const Response& response) override;
    std::string payload_;
};

// Settles 1.5 s after the device answered the calibration. Its step only queues the calibration
// (it never waits on the device) and is made on the calling turn, so that of two calibrations
// asked one after the other the first runs, whatever their forms; a second one asked for
// meanwhile is refused by the device as busy, not queued behind it.
class FastCalibrateWorker final : public DevicePromiseWorker {
  public:
    using DevicePromiseWorker::DevicePromiseWorker;
    bool Waits() const override { return false; }
    bool WaitsForAnswer() const override { return false; }
    bool StartsAtCall() const override { return true; }
    void Start(Device& device, Callback answer) override;

  private:
    void Settle(Napi::Env env, const Response& response) override;
};

// A reset answered with the JSON array of per-property results; a failure as an Error with the
// code and detail.
class ResetListWorker : public DevicePromiseWorker {
  public:
    using DevicePromiseWorker::DevicePromiseWorker;
    std::shared_ptr<Response> Claim(Device& device) final;

  private:
    void Settle(Napi::Env env, const Response& response) final;
};

class AudioSettingsResetWorker final : public ResetListWorker {
  public:
    using ResetListWorker::ResetListWorker;
    void Start(Device& device, Callback answer) override;
};

class PostConfigResetSettingsCleanUpWorker final : public ResetListWorker {
  public:
    using ResetListWorker::ResetListWorker;
    void Start(Device& device, Callback answer) override;
};

}  // namespace zelkor::bindings
