#pragma once

// Per-environment state of the module (Node-API instance data): the class constructors, the sinks
// of every reporting object and the device-manager objects that own a native manager. Each
// environment that loads the module (the main thread, every worker thread) has its own.
//
// Teardown. An environment that ends with native managers still running (process.exit, a worker
// terminated, an application that never called cleanUp) must stop their threads before Node-API
// finalises the thread-safe functions and frees the environment. The environment's cleanup hook
// does that: every live manager object shuts its native side down as cleanUp does, and every
// sink still open is closed. The same shutdown runs at process exit for the environments whose
// cleanup hooks do not run then.

#include <napi.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "bindings/EventDelivery.h"

namespace zelkor::bindings {

class WrappedDeviceManager;

// Counts the device steps queued or running on the device objects' step threads (the requests
// that wait on a device), so that the environment's teardown can let them finish before the
// process goes on to end.
class RequestTracker {
  public:
    void Begin();
    void End();
    // True when none is outstanding within `timeout`.
    bool WaitIdle(std::chrono::milliseconds timeout);

  private:
    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t outstanding_ = 0;
};

struct AddonData {
    Napi::FunctionReference deviceManagerConstructor;
    Napi::FunctionReference deviceConstructor;
    Napi::FunctionReference firmwareLoadConstructor;
    Napi::FunctionReference connectionEmitterConstructor;
    Napi::FunctionReference deviceStatusEmitterConstructor;
    Napi::FunctionReference testTonePlaybackConstructor;
    Napi::FunctionReference fastCalibrateConstructor;
    Napi::FunctionReference vamMicRmsEmitterConstructor;

    SinkRegistry sinks;

    // The JavaScript function of the promise workers' settlement functions (it is never called).
    Napi::FunctionReference settleFunction;
    // Reads a list of managed products into pairs of 32-bit integers (made on first use).
    Napi::FunctionReference productListReader;
    std::shared_ptr<RequestTracker> requests = std::make_shared<RequestTracker>();

    // Manager objects that currently own a native manager; JavaScript thread only, except for the
    // shutdown at process exit, which runs on that thread as well.
    std::vector<WrappedDeviceManager*> liveManagers;

    // Set once the environment's teardown began: no object may start native work after it.
    bool tearingDown = false;

    // Creates the instance data and registers the teardown of the environment.
    static AddonData& Create(Napi::Env env);
    static AddonData& Of(Napi::Env env);

    void AddManager(WrappedDeviceManager* manager);
    void RemoveManager(WrappedDeviceManager* manager);

    // Shuts down every live manager's native side and closes every open sink.
    void ShutDown();
};

}  // namespace zelkor::bindings
