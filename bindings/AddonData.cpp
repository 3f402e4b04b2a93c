#include "bindings/AddonData.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "Utilities/Time.h"
#include "bindings/WrappedDeviceManager.h"

namespace zelkor::bindings {

namespace {

// Environments alive in the process, for the shutdown at process exit: process.exit ends the
// process without running the cleanup hooks of the main environment, while the native managers'
// threads still run and would meet the process's static objects being destroyed.
std::mutex gEnvironmentsMutex;
std::set<AddonData*> gEnvironments;

void ShutDownAtExit() {
    std::set<AddonData*> environments;
    {
        std::lock_guard<std::mutex> lock(gEnvironmentsMutex);
        environments.swap(gEnvironments);
    }
    for (AddonData* data : environments) {
        data->ShutDown();
    }
}

void CleanupHook(void* arg) {
    auto* data = static_cast<AddonData*>(arg);
    {
        std::lock_guard<std::mutex> lock(gEnvironmentsMutex);
        if (gEnvironments.erase(data) == 0) {
            return;  // already shut down at exit
        }
    }
    data->ShutDown();
}

}  // namespace

AddonData& AddonData::Create(Napi::Env env) {
    static std::once_flag atExitOnce;
    std::call_once(atExitOnce, [] { std::atexit(&ShutDownAtExit); });

    auto* data = new AddonData();
    env.SetInstanceData<AddonData>(data);
    {
        std::lock_guard<std::mutex> lock(gEnvironmentsMutex);
        gEnvironments.insert(data);
    }
    napi_add_env_cleanup_hook(env, &CleanupHook, data);
    return *data;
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
    tearingDown = true;
    // Each shutdown removes its manager from the list.
    while (!liveManagers.empty()) {
        liveManagers.back()->ShutDownNative();
    }
    // Device steps still running end with their device's own time-outs; they are given a
    // bounded time before the process goes on to end.
    requests->WaitIdle(std::chrono::seconds(5));
    sinks.CloseAll();
}

void RequestTracker::Begin() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++outstanding_;
}

void RequestTracker::End() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (outstanding_ > 0 && --outstanding_ == 0) {
        idle_.notify_all();
    }
}

bool RequestTracker::WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return utilities::timing::WaitFor(idle_, lock, timeout, [this] { return outstanding_ == 0; });
}

}  // namespace zelkor::bindings
