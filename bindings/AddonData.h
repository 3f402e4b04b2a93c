#pragma once

// Per-environment state of the module (Node-API instance data): the class constructors, the sinks
// of every reporting object, the device-manager objects that own a native manager and the threads
// of the environment's own objects. Each environment that loads the module (the main thread, every
// worker thread) has its own.
//
// Teardown. An environment that ends with native managers still running (process.exit, a worker
// terminated, an application that never called cleanUp) must stop their threads before Node-API
// finalises the thread-safe functions and frees the environment, and before the process's static
// objects are destroyed. Each environment shuts down only its own: when its process object emits
// "exit" (process.exit, or the end of the event loop), and otherwise in its cleanup hook (a
// worker terminated). Every live manager object shuts its native side down as cleanUp does, the
// environment's threads are joined and every sink still open is closed. The main thread's exit
// does the same for the main environment alone when its "exit" event did not run (its listener
// was removed): it runs before any static object of the process is destroyed, so that no thread
// of the module still runs while what it uses goes.

#include <napi.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "bindings/EventDelivery.h"

namespace zelkor::bindings {

class WrappedDeviceManager;

// The threads of the environment's own objects that the JavaScript thread never waits for (the
// device objects' step threads, the firmware-load threads). A thread that has ended is joined
// when the next one starts; the rest are joined by the environment's teardown, after its managers
// were shut down, so that none runs on once the environment or the process ends.
class EnvironmentThreads {
  public:
    EnvironmentThreads();
    ~EnvironmentThreads();
    EnvironmentThreads(const EnvironmentThreads&) = delete;
    EnvironmentThreads& operator=(const EnvironmentThreads&) = delete;

    // Runs `body` on a new thread (an exception that leaves it is traced). False, with nothing
    // started, once JoinAll has begun; std::system_error when no thread can be made. Any thread.
    bool Start(std::function<void()> body);

    // Refuses new threads, waits at most `bound` for the running ones to end and joins them. One
    // still running then (a device that never answers) is traced and let go, holding only what
    // it shares itself. Once; not on one of these threads.
    void JoinAll(std::chrono::milliseconds bound);

  private:
    struct State;
    std::shared_ptr<State> state_;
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
    // The text of a JSON object, checked as JsonObjectText checks it (made on first use).
    Napi::FunctionReference jsonObjectText;
    std::shared_ptr<EnvironmentThreads> threads = std::make_shared<EnvironmentThreads>();
    // The threads that let the devices of a cleaned-up manager go (each device pauses 100 ms
    // before its members go): the environment's teardown waits for them longer than for the
    // others, since they end by themselves and nothing of theirs may be left running.
    std::shared_ptr<EnvironmentThreads> releases = std::make_shared<EnvironmentThreads>();

    // Manager objects that currently own a native manager; JavaScript thread only (the shutdown at
    // process exit runs on the main environment's JavaScript thread as well).
    std::vector<WrappedDeviceManager*> liveManagers;

    // Set once the environment's teardown began: no object may start native work after it.
    bool tearingDown = false;

    // Whether this is the main thread's environment (the one that runs on the default event
    // loop), the only one the hook at process exit shuts down.
    bool isMain = false;

    AddonData() = default;
    // Forgets the environment (freed by Node-API when it ends, after its teardown).
    ~AddonData();
    AddonData(const AddonData&) = delete;
    AddonData& operator=(const AddonData&) = delete;

    // Creates the instance data and registers the teardown of the environment.
    static AddonData& Create(Napi::Env env);
    static AddonData& Of(Napi::Env env);

    void AddManager(WrappedDeviceManager* manager);
    void RemoveManager(WrappedDeviceManager* manager);

    // Shuts down every live manager's native side, joins the environment's threads and closes
    // every open sink. Once; later calls do nothing.
    void ShutDown();
};

}  // namespace zelkor::bindings
