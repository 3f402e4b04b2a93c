#pragma once

// The promise workers of the device object's waiting methods.
//
// A worker is made on the JavaScript thread with the device and its own arguments, and Queue
// returns its promise. Its device step (RunOnDevice) runs on the device object's request thread:
// one thread per device object, so a slow or silent device holds up only its own requests and
// never a thread of Node's own pool. When the step has its Response, the worker's Settle runs on
// the JavaScript thread through a thread-safe function made for that one request (which also
// keeps the process alive while the request is outstanding) and settles the promise exactly
// once. A failure that leaves no Response to settle from (an exception in the device step, a
// JavaScript exception in Settle) rejects with the error's text.

#include <napi.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "command/Response.h"

namespace zelkor {
class Device;
}

namespace zelkor::device::command {
class WorkerQueue;
}

namespace zelkor::bindings {

using device::command::Response;

// The message and code of a request on a device object that was torn down.
inline constexpr const char* kNoConnectionMessage = "The current device has no active connection.";

// The request thread of one device object and the flag its teardown raises. A request that runs
// after the teardown does not reach the device; it is answered "ErrorNoActiveConnection".
class DeviceRequests {
  public:
    DeviceRequests();
    ~DeviceRequests();
    DeviceRequests(const DeviceRequests&) = delete;
    DeviceRequests& operator=(const DeviceRequests&) = delete;

    // Runs the task on the request thread (started on first use), after those posted before it.
    void Post(std::function<void()> task);

    void Detach() { detached_->store(true); }
    bool IsDetached() const { return detached_->load(); }
    const std::shared_ptr<std::atomic<bool>>& DetachedFlag() const { return detached_; }

  private:
    // Shared by the queued tasks, so that the thread is released by the last of them and never
    // joined on the JavaScript thread while a device wait runs.
    std::shared_ptr<device::command::WorkerQueue> queue_;
    std::shared_ptr<std::atomic<bool>> detached_ = std::make_shared<std::atomic<bool>>(false);
};

class DevicePromiseWorker : public std::enable_shared_from_this<DevicePromiseWorker> {
  public:
    DevicePromiseWorker(Napi::Env env, std::shared_ptr<Device> device);
    virtual ~DevicePromiseWorker();

    // Posts the device step to the request thread and returns the promise. JavaScript thread.
    static Napi::Promise Queue(Napi::Env env, std::shared_ptr<DevicePromiseWorker> worker,
                               DeviceRequests& requests);

    // A promise rejected at once with `reason`, for requests refused before any device step.
    static Napi::Promise Rejected(Napi::Env env, Napi::Value reason);

  protected:
    using Start = std::function<void(std::function<void(std::shared_ptr<Response>)>)>;

    // Request thread: starts one device operation and waits for its Response.
    virtual void RunOnDevice() = 0;
    // JavaScript thread: settles the promise from the Response.
    virtual void Settle(Napi::Env env) = 0;

    // One attempt: calls `start` with a completion callback and waits (no time-out) until the
    // callback has stored the Response. Returns that Response. The callback of the last attempt
    // (or of one answering 200) hands the worker over for settlement at once.
    std::shared_ptr<Response> RunOnce(const Start& start, bool lastAttempt = true);
    // Attempts until one answers 200 or `attempts` were made; the last Response stays.
    void RunAttempts(const Start& start, int attempts);

    void Resolve(Napi::Value value);
    void Reject(Napi::Value reason);
    // Rejects with an Error carrying the own properties "code" and "details".
    void RejectWithError(Napi::Env env, const std::string& message, std::uint16_t code,
                         const std::string& details);
    // The Response, or one standing for a step that produced none.
    const Response& Result() const;

    std::shared_ptr<Device> device_;
    std::shared_ptr<Response> response_;

  private:
    void RunStep(bool detached);
    // Queues the settlement on the JavaScript thread; once. Afterwards the worker's fields
    // belong to the JavaScript thread.
    void HandOver();
    void SettleOnce(Napi::Env env);

    std::function<void()> handOver_;
    std::atomic<bool> handedOver_{false};

    Napi::Promise::Deferred deferred_;
    bool settled_ = false;
    std::string failure_;  // text of an exception that left no Response
};

// ---- The workers ----------------------------------------------------------------------------------

class GetPropertyWorker final : public DevicePromiseWorker {
  public:
    GetPropertyWorker(Napi::Env env, std::shared_ptr<Device> device, std::string name);

  private:
    void RunOnDevice() override;
    void Settle(Napi::Env env) override;
    std::string name_;
};

class SetPropertyWorker final : public DevicePromiseWorker {
  public:
    SetPropertyWorker(Napi::Env env, std::shared_ptr<Device> device, std::string name,
                      std::int32_t value);
    SetPropertyWorker(Napi::Env env, std::shared_ptr<Device> device, std::string name,
                      std::vector<std::int32_t> values);
    SetPropertyWorker(Napi::Env env, std::shared_ptr<Device> device, std::string name,
                      std::string text);

  private:
    void RunOnDevice() override;
    void Settle(Napi::Env env) override;
    std::string name_;
    bool isText_ = false;
    bool isList_ = false;
    std::int32_t value_ = 0;
    std::string text_;
    std::vector<std::int32_t> values_;
};

class ReadIotRegistrationWorker final : public DevicePromiseWorker {
  public:
    using DevicePromiseWorker::DevicePromiseWorker;

  private:
    void RunOnDevice() override;
    void Settle(Napi::Env env) override;
};

class WriteIotRegistrationWorker final : public DevicePromiseWorker {
  public:
    WriteIotRegistrationWorker(Napi::Env env, std::shared_ptr<Device> device, std::string payload);

  private:
    void RunOnDevice() override;
    void Settle(Napi::Env env) override;
    std::string payload_;
};

class ReadMixerEngineConfigWorker final : public DevicePromiseWorker {
  public:
    using DevicePromiseWorker::DevicePromiseWorker;

  private:
    void RunOnDevice() override;
    void Settle(Napi::Env env) override;
};

class WriteMixerEngineConfigWorker final : public DevicePromiseWorker {
  public:
    WriteMixerEngineConfigWorker(Napi::Env env, std::shared_ptr<Device> device,
                                 std::string payload);

  private:
    void RunOnDevice() override;
    void Settle(Napi::Env env) override;
    std::string payload_;
};

// Settles 1.5 s after the device answered the calibration.
class FastCalibrateWorker final : public DevicePromiseWorker {
  public:
    using DevicePromiseWorker::DevicePromiseWorker;

  private:
    void RunOnDevice() override;
    void Settle(Napi::Env env) override;
};

class AudioSettingsResetWorker final : public DevicePromiseWorker {
  public:
    using DevicePromiseWorker::DevicePromiseWorker;

  private:
    void RunOnDevice() override;
    void Settle(Napi::Env env) override;
};

class PostConfigResetSettingsCleanUpWorker final : public DevicePromiseWorker {
  public:
    using DevicePromiseWorker::DevicePromiseWorker;

  private:
    void RunOnDevice() override;
    void Settle(Napi::Env env) override;
};

}  // namespace zelkor::bindings
