// Module registration: defines the eight classes in order and puts each constructor on the
// exports object as soon as it is defined. Nothing else happens at load time.

#include <napi.h>

#include "bindings/AddonData.h"
#include "bindings/WrappedDevice.h"
#include "bindings/WrappedDeviceManager.h"
#include "bindings/WrappedEmitters.h"
#include "bindings/WrappedOperations.h"

namespace zelkor::bindings {
namespace {

Napi::Object RegisterModule(Napi::Env env, Napi::Object exports) {
    AddonData::Create(env);
    using Init = Napi::Function (*)(Napi::Env);
    struct Entry {
        const char* name;
        Init init;
    };
    static constexpr Entry kClasses[] = {
        {"WrappedZelkorDeviceManager", &WrappedDeviceManager::Init},
        {"WrappedZelkorDevice", &WrappedDevice::Init},
        {"WrappedZelkorFirmwareLoad", &WrappedFirmwareLoad::Init},
        {"WrappedZelkorConnectionEmitter", &WrappedConnectionEmitter::Init},
        {"WrappedZelkorDeviceStatusEmitter", &WrappedDeviceStatusEmitter::Init},
        {"WrappedZelkorTestTonePlayback", &WrappedTestTonePlayback::Init},
        {"WrappedZelkorFastCalibrate", &WrappedFastCalibrate::Init},
        {"WrappedZelkorVamMicRMSEmitter", &WrappedVamMicRMSEmitter::Init},
    };
    for (const Entry& entry : kClasses) {
        exports.Set(entry.name, entry.init(env));
    }
    return exports;
}

}  // namespace
}  // namespace zelkor::bindings

static Napi::Object RegisterZelkorModule(Napi::Env env, Napi::Object exports) {
    return zelkor::bindings::RegisterModule(env, exports);
}

NODE_API_MODULE(zelkor, RegisterZelkorModule)
