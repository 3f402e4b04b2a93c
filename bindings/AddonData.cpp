#include "bindings/AddonData.h"

#include <uv.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "Utilities/Logging.h"
#include "Utilities/OwnedThread.h"
#include "Utilities/Time.h"
#include "bindings/WrappedDeviceManager.h"

namespace zelkor::bindings {

namespace {

// How long an environment's teardown waits for its threads to end once its managers are shut
// down (their device steps end with their device's own time-outs).
constexpr std::chrono::seconds kThreadsBound{5};
// How long it waits for the releases of cleaned-up managers' devices still under way (thousands
// of devices take a few seconds on a busy machine).
constexpr std::chrono::seconds kReleasesBound{60};

void TraceThreadFailure(const char* what) noexcept {
    utilities::logging::TraceCaught("environment thread", what);
}

// Environments alive in the process that are not shut down yet. Never destroyed: a worker
// environment's teardown may still look here while the process ends.
struct Environments {
    std::mutex mutex;
    std::set<AddonData*> alive;
};

Environments& TheEnvironments() {
    static auto* environments = new Environments();
    return *environments;
}

// Shuts the environment down unless that was done already (by its "exit" event, its cleanup
// hook or the main thread's exit, whichever comes first). On the environment's own thread.
void ShutDownOnce(AddonData* data) {
    Environments& environments = TheEnvironments();
    {
        std::lock_guard<std::mutex> lock(environments.mutex);
        if (environments.alive.erase(data) == 0) {
            return;
        }
    }
    data->ShutDown();
}

// process.exit on the main thread ends the process without running the main environment's
// cleanup hooks. Its "exit" event normally shuts it down first; this covers the case where that
// listener was removed. Worker environments are left to their own cleanup hooks, which Node
// runs on their own threads before the process ends. Last, the threads that objects destroyed
// on them handed to the reaper are joined.
void ShutDownMainAtExit() noexcept {
    AddonData* main = nullptr;
    Environments& environments = TheEnvironments();
    {
        std::lock_guard<std::mutex> lock(environments.mutex);
        for (AddonData* data : environments.alive) {
            if (data->isMain) {
                main = data;
                break;
            }
        }
    }
    utilities::logging::RunCatching(
        [main] {
            if (main != nullptr) {
                ShutDownOnce(main);
            }
        },
        TraceThreadFailure);
    utilities::JoinReleasedThreads();
}

// The main thread's exit, however the process ends there (process.exit, the end of the event
// loop, an uncaught error): the destructors of the thread's thread_local objects run before any
// static object is destroyed and before any function registered with atexit runs, whatever the
// order in which those were made or registered. An atexit handler would run only after the
// static objects made after its registration (at initialize, long after the module loaded: the
// simulated device notifier, the per-path tables and the like) were destroyed, while the threads
// that use them still ran.
struct MainThreadExit {
    MainThreadExit() = default;
    MainThreadExit(const MainThreadExit&) = delete;
    MainThreadExit& operator=(const MainThreadExit&) = delete;
    ~MainThreadExit() { ShutDownMainAtExit(); }
};

void ShutDownAtMainThreadExit() {
    static thread_local MainThreadExit atExit;
    (void)atExit;
}

void CleanupHook(void* arg) { ShutDownOnce(static_cast<AddonData*>(arg)); }

// The listener of the environment's process "exit" event: it runs on the environment's thread
// before process.exit (or the end of the event loop) goes on to end the process, while the
// process's static objects are still there.
Napi::Value OnProcessExit(const Napi::CallbackInfo& info) {
    ShutDownOnce(static_cast<AddonData*>(info.Data()));
    return info.Env().Undefined();
}

bool RunsOnDefaultLoop(Napi::Env env) {
    uv_loop_t* loop = nullptr;
    return napi_get_uv_event_loop(env, &loop) == napi_ok && loop == uv_default_loop();
}

void ListenForProcessExit(Napi::Env env, AddonData* data) {
    try {
        Napi::Object process = env.Global().Get("process").As<Napi::Object>();
        Napi::Function on = process.Get("on").As<Napi::Function>();
        on.Call(process, {Napi::String::New(env, "exit"),
                          Napi::Function::New(env, &OnProcessExit, "zelkorShutDown", data)});
    } catch (const Napi::Error&) {
        // No process object to listen to: the cleanup hook and the hook at exit remain.
    }
}

}  // namespace

AddonData& AddonData::Create(Napi::Env env) {
    auto* data = new AddonData();
    data->isMain = RunsOnDefaultLoop(env);
    if (data->isMain) {
        ShutDownAtMainThreadExit();
    }
    env.SetInstanceData<AddonData>(data);
    {
        Environments& environments = TheEnvironments();
        std::lock_guard<std::mutex> lock(environments.mutex);
        environments.alive.insert(data);
    }
    napi_add_env_cleanup_hook(env, &CleanupHook, data);
    ListenForProcessExit(env, data);
    return *data;
}

AddonData::~AddonData() {
    Environments& environments = TheEnvironments();
    std::lock_guard<std::mutex> lock(environments.mutex);
    environments.alive.erase(this);
}

AddonData& AddonData::Of(Napi::Env env) { return *env.GetInstanceData<AddonData>(); }

void AddonData::AddManager(WrappedDeviceManager* manager) {
    if (std::find(liveManagers.begin(), liveManagers.end(), manager) == liveManagers.end()) {
        liveManagers.push_back(manager);
    }
}

void AddonData::RemoveManager(WrappedDeviceManager* manager) {
    std::erase(liveManagers, manager);
}

void AddonData::ShutDown() {
    if (tearingDown) {
        return;
    }
    tearingDown = true;
    // Each shutdown removes its manager from the list.
    while (!liveManagers.empty()) {
        liveManagers.back()->ShutDownNative();
    }
    releases->JoinAll(kReleasesBound);
    // The device steps and loads still running end with their devices' own time-outs once the
    // managers are gone.
    threads->JoinAll(kThreadsBound);
    sinks.CloseAll();
    // Threads that objects destroyed on them handed over since (a queue released by its own
    // task) end before the environment does.
    utilities::JoinReleasedThreads();
}

// ---- The environment's threads ------------------------------------------------------------------

struct EnvironmentThreads::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::uint64_t, std::thread>> threads;
    std::vector<std::uint64_t> ended;
    std::uint64_t nextId = 0;
    std::size_t running = 0;
    bool closed = false;
};

EnvironmentThreads::EnvironmentThreads() : state_(std::make_shared<State>()) {}

EnvironmentThreads::~EnvironmentThreads() {
    // The environment's teardown joined them; an environment that never loaded fully has none.
    JoinAll(std::chrono::milliseconds(0));
}

bool EnvironmentThreads::Start(std::function<void()> body) {
    std::vector<std::thread> finished;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->closed) {
            return false;
        }
        for (std::uint64_t id : state_->ended) {
            auto entry = std::find_if(state_->threads.begin(), state_->threads.end(),
                                      [id](const auto& e) { return e.first == id; });
            if (entry != state_->threads.end()) {
                finished.push_back(std::move(entry->second));
                state_->threads.erase(entry);
            }
        }
        state_->ended.clear();
        const std::uint64_t id = state_->nextId++;
        // The thread records its end under the lock, so only after it has been entered here.
        std::thread thread([state = state_, id, body = std::move(body)] {
            utilities::logging::RunCatching(body, TraceThreadFailure);
            std::lock_guard<std::mutex> ending(state->mutex);
            state->ended.push_back(id);
            --state->running;
            state->changed.notify_all();
        });
        state_->threads.emplace_back(id, std::move(thread));
        ++state_->running;
    }
    // Ended threads: each has only its return left.
    for (std::thread& thread : finished) {
        thread.join();
    }
    return true;
}

void EnvironmentThreads::JoinAll(std::chrono::milliseconds bound) {
    std::vector<std::pair<std::uint64_t, std::thread>> threads;
    std::vector<std::uint64_t> ended;
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->closed = true;
        utilities::timing::WaitFor(state_->changed, lock, bound,
                                   [this] { return state_->running == 0; });
        threads.swap(state_->threads);
        ended.swap(state_->ended);
    }
    for (auto& [id, thread] : threads) {
        if (std::find(ended.begin(), ended.end(), id) != ended.end()) {
            thread.join();
        } else {
            TraceThreadFailure("a thread still running at the environment's teardown is let go");
            thread.detach();
        }
    }
}

}  // namespace zelkor::bindings
