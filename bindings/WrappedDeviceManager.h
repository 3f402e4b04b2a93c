#pragma once

// The JavaScript device manager object: owns the native device manager between "initialize" and
// "cleanUp", hands out one device object per native device (the same object every time) and
// reports changes of the device list as "device-list-change".

#include <napi.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Utilities/Event.h"
#include "bindings/EventDelivery.h"

namespace zelkor {
class DeviceManager;
class Device;
}  // namespace zelkor

namespace zelkor::bindings {

class WrappedDevice;

class WrappedDeviceManager : public Napi::ObjectWrap<WrappedDeviceManager> {
  public:
    static Napi::Function Init(Napi::Env env);

    explicit WrappedDeviceManager(const Napi::CallbackInfo& info);
    ~WrappedDeviceManager() override;

    // The native half of cleanUp: ends the device objects' native sides (so that nothing of them
    // holds a device any more), drops the subscription, closes the function, stops the native
    // manager and its devices, and deletes it, which lets its devices go side by side. With an
    // environment (cleanUp, on the JavaScript thread) the device objects' outstanding promises
    // are rejected, their running operations' final reports queued, and the deletion runs on a
    // thread of the environment; without one (the environment's teardown) it runs here and no
    // other Node-API call is made. Does nothing without a native manager.
    void ShutDownNative(napi_env env = nullptr);

  private:
    Napi::Value Initialize(const Napi::CallbackInfo& info);
    Napi::Value CleanUp(const Napi::CallbackInfo& info);
    Napi::Value GetDevices(const Napi::CallbackInfo& info);
    Napi::Value GetDevice(const Napi::CallbackInfo& info);
    Napi::Value GetDefaultDevice(const Napi::CallbackInfo& info);
    Napi::Value AddMockDirectory(const Napi::CallbackInfo& info);
    Napi::Value RemoveMockDirectory(const Napi::CallbackInfo& info);
    Napi::Value AddMockServerSession(const Napi::CallbackInfo& info);
    Napi::Value GetGenericUvcProducts(const Napi::CallbackInfo& info);
    Napi::Value AddManagedUvcProducts(const Napi::CallbackInfo& info);
    Napi::Value RemoveManagedUvcProducts(const Napi::CallbackInfo& info);
    Napi::Value GenerateMockDeviceFile(const Napi::CallbackInfo& info);

    // The JavaScript-thread body of one device-list notice.
    void EmitDeviceListChange(Napi::Env env, Napi::Function applyEmit, const std::string& notice);

    // A device object: a strong reference and its native part (null once torn down).
    struct CacheEntry {
        Napi::ObjectReference object;
        WrappedDevice* native = nullptr;
    };

    // Makes a device object for every listed device that has none yet. The manager keeps one
    // Device per id, so an entry is found by its device.
    void RefreshCache(Napi::Env env, const std::vector<std::shared_ptr<Device>>& devices);
    CacheEntry* FindEntry(const Device* device);
    // The places in the cache of the devices given (which RefreshCache entered), in the order
    // their objects were first handed out: the order of every list answered.
    std::vector<std::size_t> PlacesOf(const std::vector<std::shared_ptr<Device>>& devices) const;
    // Empties the cache and what was built from it.
    void ClearCache();
    // A new array holding the elements of `list`, made by a small function of the module's own.
    Napi::Array CopyOf(Napi::Env env, Napi::Array list);

    Napi::Value MockDirectoryCall(const Napi::CallbackInfo& info, const char* usage, bool add);
    Napi::Value ManagedProductsCall(const Napi::CallbackInfo& info, const char* usage, bool add);

    std::unique_ptr<DeviceManager> manager_;
    std::unique_ptr<utilities::event::Subscription> subscription_;
    // The device objects in the order they were made, and the index of each device's entry.
    std::vector<CacheEntry> deviceObjects_;
    std::unordered_map<const Device*, std::size_t> entryIndex_;
    // What "getDevices" answers (a copy of it each time), and the version of the manager's list
    // it was built from: it is built again only when that version moves on.
    static constexpr std::uint64_t kNoVersion = std::numeric_limits<std::uint64_t>::max();
    Napi::Reference<Napi::Array> listed_;
    std::uint64_t listedVersion_ = kNoVersion;
    // The device objects of the last "device-list-change", by their places in deviceObjects_:
    // a list equal to it is not announced again.
    std::vector<std::size_t> announced_;
    Napi::FunctionReference copyList_;
    Napi::FunctionReference applyEmitRef_;
    std::shared_ptr<DeliverySink> sink_;
};

}  // namespace zelkor::bindings
