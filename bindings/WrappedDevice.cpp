/*
 * Gives JavaScript its device object: plain questions are answered at once from the native device,
 * while reads, sets and document transfers are checked here and handed to promise workers. Long
 * operations and emitters are JavaScript objects of their own; this class keeps their native
 * states so that it can stop them. Instances come from NewInstance, which needs Init to have
 * stored the constructor first. Teardown ends emitters, operations and queued requests and then
 * lets go of the device, after which RequireDevice throws.
 */
#include "bindings/WrappedDevice.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <limits>
#include <optional>
#include <vector>

#include "Utilities/Text.h"
#include "bindings/AddonData.h"
#include "bindings/JsonObjectText.h"
#include "bindings/NativeOnly.h"
#include "bindings/PropertyValues.h"
#include "bindings/WrappedEmitters.h"
#include "bindings/WrappedOperations.h"
#include "configuration/ValueForms.h"
#include "device/Device.h"
#include "network/FileChannel.h"

namespace zelkor::bindings {

namespace {

// Used twice: for a call that does not have the native form, and for an External that holds a null
// pointer.
constexpr const char* kNativeOnly =
    "Objects of type zelkor::Device can only be constructed by native code.";

// Changes ASCII letters only and ignores the locale, so the bytes of multi-byte UTF-8 characters
// stay as they are. The text is a copy, and the caller's string keeps its case.
std::string UpperCase(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// A whole number of up to 64 bits by its sign and magnitude: a finite Number without fraction whose
// magnitude is below 2^64, or a BigInt from -2^63 to 2^64 - 1. Anything else is none.
std::optional<SetPropertyWorker::Wide> WideNumber(const Napi::Value& value) {
    // The caller must pass a Number or a BigInt. A BigInt is handled first and apart, because it
    // cannot be read as a double without losing digits.
    if (value.IsBigInt()) {
        const Napi::BigInt big = value.As<Napi::BigInt>();
        bool lossless = false;
        // The signed reading is lossless from -2^63 to 2^63 - 1, which settles all negative values
        // that are accepted at all.
        const std::int64_t signedValue = big.Int64Value(&lossless);
        if (lossless) {
            const auto bits = static_cast<std::uint64_t>(signedValue);
            // The magnitude of a negative value is made in unsigned arithmetic: for -5 the bits
            // are 2^64 - 5, their complement is 4, and adding 1 gives 5. Negating the signed value
            // instead would overflow for -2^63, whose magnitude 2^63 fits here.
            return SetPropertyWorker::Wide{signedValue < 0, signedValue < 0 ? ~bits + 1 : bits};
        }
        // What remains is either from 2^63 to 2^64 - 1, which this reads without loss, or outside
        // 64 bits, which gives none.
        const std::uint64_t unsignedValue = big.Uint64Value(&lossless);
        if (lossless) {
            return SetPropertyWorker::Wide{false, unsignedValue};
        }
        return std::nullopt;
    }
    const double number = value.As<Napi::Number>().DoubleValue();
    // 2^64 is a power of two and so exact as a double. The test below must use >=, since
    // converting 2^64 itself to a 64-bit integer is undefined.
    constexpr double kTwoTo64 = 18446744073709551616.0;
    if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) >= kTwoTo64) {
        return std::nullopt;
    }
    // 4294967301 gives {false, 4294967301} and -4294967301 gives {true, 4294967301}. Whether the
    // property takes such a value is decided later, by the worker that gets it.
    return SetPropertyWorker::Wide{number < 0, static_cast<std::uint64_t>(std::fabs(number))};
}

// Why a mixer engine configuration is refused, in a sentence for the TypeError.
std::string MixerEngineRefusalText(const JsonObjectRefusal& refusal) {
    using Kind = JsonObjectRefusal::Kind;
    // The common opening of all the sentences; each case adds its own ending, so this part must
    // read on into ".", ";" or a following clause.
    const std::string expects =
        "WriteMixerEngineConfig expects one argument: the mixer engine configuration, a JSON object";
    switch (refusal.GetKind()) {
        case Kind::kNotAnObject:
            return expects + ".";
        case Kind::kNotJsonData:
            // An empty place means that the argument itself is of the wrong sort. Otherwise the
            // sentence names the member, for example "the value at data[3].when is ...", so the
            // caller can find it in a large configuration.
            if (refusal.Where().empty()) {
                return expects + "; it is " + refusal.what() + ".";
            }
            return expects + " of JSON data (objects, arrays, texts, numbers, booleans, null); " +
                   "the value at " + refusal.Where() + " is " + refusal.what() + ".";
        case Kind::kCircular:
            return expects + "; it is circular (a value in it holds itself).";
        case Kind::kTooDeep:
            return expects + " nested at most " + std::to_string(kMaxJsonObjectDepth) +
                   " levels deep; it is deeper.";
        case Kind::kTooLarge:
        // The default shares the last case so that every path returns a text.
        default:
            return expects + " whose JSON text fits in the 16 MiB (" +
                   std::to_string(network::transport::kMaxDocumentBytes) +
                   " bytes) of a device document; its text would be larger.";
    }
}

// Uses the engine's own JSON.parse, with the JSON object as its receiver. Text that is no JSON
// makes it throw, and that error leaves this function as a Napi::Error.
Napi::Value Parse(Napi::Env env, const std::string& text) {
    Napi::Object json = env.Global().Get("JSON").As<Napi::Object>();
    return json.Get("parse").As<Napi::Function>().Call(json, {Napi::String::New(env, text)});
}

}  // namespace

// Describes the class to the engine and ties each JavaScript name to its member function. It runs
// once per environment while the module loads, after AddonData has been created for it.
Napi::Function WrappedDevice::Init(Napi::Env env) {
    // The methods in the order of the class definition.
    Napi::Function constructor = DefineClass(
        env, "WrappedZelkorDevice",
        {
            InstanceMethod<&WrappedDevice::GetFirmwareBuildType>("getFirmwareBuildType"),
            InstanceMethod<&WrappedDevice::IsUpdatingFirmware>("isUpdatingFirmware"),
            InstanceMethod<&WrappedDevice::GetFirmwareVersion>("getFirmwareVersion"),
            InstanceMethod<&WrappedDevice::IsConnected>("isConnected"),
            InstanceMethod<&WrappedDevice::Connection>("connection"),
            InstanceMethod<&WrappedDevice::Status>("status"),
            InstanceMethod<&WrappedDevice::GetDeviceId>("getDeviceId"),
            InstanceMethod<&WrappedDevice::GetDeviceType>("getDeviceType"),
            InstanceMethod<&WrappedDevice::GetHardware>("getHardware"),
            InstanceMethod<&WrappedDevice::GetGenericCameraInfo>("getGenericCameraInfo"),
            InstanceMethod<&WrappedDevice::GetCommands>("getCommands"),
            InstanceMethod<&WrappedDevice::HasCommand>("hasCommand"),
            InstanceMethod<&WrappedDevice::Get>("get"),
            InstanceMethod<&WrappedDevice::Set>("set"),
            InstanceMethod<&WrappedDevice::ReadIotRegistration>("readIotRegistration"),
            InstanceMethod<&WrappedDevice::WriteIotRegistration>("writeIotRegistration"),
            InstanceMethod<&WrappedDevice::LoadFirmware>("loadFirmware"),
            InstanceMethod<&WrappedDevice::PlayTestTone>("playTestTone"),
            InstanceMethod<&WrappedDevice::FastCalibrate>("fastCalibrate"),
            InstanceMethod<&WrappedDevice::FastCalibrateWithStatus>("fastCalibrateWithStatus"),
            InstanceMethod<&WrappedDevice::IsDefaultAudioDevice>("isDefaultAudioDevice"),
            InstanceMethod<&WrappedDevice::PowerCycle>("powerCycle"),
            InstanceMethod<&WrappedDevice::GetSystemUsbSpeed>("getSystemUsbSpeed"),
            InstanceMethod<&WrappedDevice::SetSystemUsbSpeed>("setSystemUsbSpeed"),
            InstanceMethod<&WrappedDevice::ResetAudioSettings>("resetAudioSettings"),
            InstanceMethod<&WrappedDevice::PostConfigResetSettingsCleanUp>(
                "postConfigResetSettingsCleanUp"),
            InstanceMethod<&WrappedDevice::VoiceAmpMicRmsMonitor>("voiceAmpMicRmsMonitor"),
            InstanceMethod<&WrappedDevice::ReadMixerEngineConfig>("readMixerEngineConfig"),
            InstanceMethod<&WrappedDevice::WriteMixerEngineConfig>("writeMixerEngineConfig"),
            InstanceMethod<&WrappedDevice::IsUsbConnected>("isUsbConnected"),
        });
    // NewInstance takes the constructor from here, so no device object can be made before this
    // line. The persistent reference keeps the function from being collected, even if a script
    // removes it from the exports.
    AddonData::Of(env).deviceConstructor = Napi::Persistent(constructor);
    return constructor;
}

// The way native code makes a device object. The caller has to hold the shared pointer during the
// call, because the constructor is given only a raw pointer.
Napi::Object WrappedDevice::NewInstance(Napi::Env env, const std::shared_ptr<Device>& device) {
    // The handles made here are released on return; just the new object is carried out to the
    // caller's scope.
    Napi::EscapableHandleScope scope(env);
    // The External carries the raw pointer only while the constructor runs; the object takes its
    // own share of the device from it.
    Napi::External<Device> handle = Napi::External<Device>::New(env, device.get());
    Napi::Object object = AddonData::Of(env).deviceConstructor.New({handle});
    return scope.Escape(object).As<Napi::Object>();
}

WrappedDevice::WrappedDevice(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<WrappedDevice>(info) {
    // Must come before argument 0 is read: the line below treats it as an External without a check
    // of its own.
    RequireNativeConstruction(info, ArgumentCount::kAtLeastOne, kNativeOnly);
    Device* device = info[0].As<Napi::External<Device>>().Data();
    if (device == nullptr) {
        throw Napi::Error::New(info.Env(), kNativeOnly);
    }
    // Requires that a shared_ptr already owns the device, otherwise shared_from_this throws. From
    // here on the object has its own share, and the caller may drop his.
    device_ = device->shared_from_this();
    Napi::Env env = info.Env();
    // The three emitters are made once, with the device object, and handed out again by later
    // calls. For each, the persistent reference keeps the JavaScript object, and the state is kept
    // apart in emitterStates_, so that Teardown can reach it without touching a JavaScript object.
    Napi::Object connection = WrappedConnectionEmitter::NewInstance(env, device);
    connectionEmitter_ = Napi::Persistent(connection);
    emitterStates_[0] = WrappedConnectionEmitter::Unwrap(connection)->State();
    Napi::Object status = WrappedDeviceStatusEmitter::NewInstance(env, device);
    statusEmitter_ = Napi::Persistent(status);
    emitterStates_[1] = WrappedDeviceStatusEmitter::Unwrap(status)->State();
    Napi::Object level = WrappedVamMicRMSEmitter::NewInstance(env, device);
    levelEmitter_ = Napi::Persistent(level);
    emitterStates_[2] = WrappedVamMicRMSEmitter::Unwrap(level)->State();
}

WrappedDevice::~WrappedDevice() {
    // The null env says that this is a finaliser: the parts are told so and must do without calls
    // into JavaScript. If Teardown has already run, this returns at once.
    Teardown(nullptr);
    // The level emitter keeps itself alive until its device object goes. This runs in a
    // finaliser, possibly while the environment is torn down and the emitter already gone, so
    // each step is checked and nothing may throw.
    if (levelEmitter_.IsEmpty()) {
        return;
    }
    // From here the plain Node-API calls are used, since they report failure by a status where the
    // C++ wrappers would throw.
    napi_env env = levelEmitter_.Env();
    napi_value level = nullptr;
    // The call can succeed and still give a null value, which means that the emitter has been
    // collected; there is then nothing to release.
    if (napi_get_reference_value(env, static_cast<napi_ref>(levelEmitter_), &level) != napi_ok ||
        level == nullptr) {
        return;
    }
    void* native = nullptr;
    // Goes from the JavaScript object back to its native emitter. Only a pointer that was really
    // found is used to drop the reference that the emitter holds on itself.
    if (napi_unwrap(env, level, &native) == napi_ok && native != nullptr) {
        static_cast<WrappedVamMicRMSEmitter*>(native)->ReleaseSelf();
    }
}

// Ends everything that hangs on the device, in a fixed order: emitters, operations, waiting
// requests, and the device last. The env is null when called from the destructor; whether it is
// set is passed on to the operations and requests.
void WrappedDevice::Teardown(napi_env env) {
    if (tornDown_) {
        return;
    }
    // Set before any work, so a call that comes back here while the parts are being ended returns
    // at once.
    tornDown_ = true;
    for (auto& state : emitterStates_) {
        if (state) {
            state->Teardown();
        }
    }
    // A running operation ends now: its device work is stopped and its final report says so.
    // One whose final report never came would otherwise keep its function, and so the process,
    // alive.
    for (auto& operation : operations_) {
        // The list holds weak pointers: an operation that is already gone gives null and is
        // skipped, and one still there is kept alive by the lock while it is being ended.
        if (auto state = operation.lock()) {
            state->End(env != nullptr);
        }
    }
    operations_.clear();
    requests_.Teardown(env, env != nullptr);
    // Last, because the parts ended above may still work with the device while they stop. From now
    // on RequireDevice throws.
    device_.reset();
}

// The gate for methods that need the device at once. The reference is good as long as device_
// holds its share, so it must not be kept past the call.
Device& WrappedDevice::RequireDevice(const Napi::CallbackInfo& info) const {
    if (!device_) {
        throw Napi::Error::New(info.Env(), kNoConnectionMessage);
    }
    return *device_;
}

// ---- Answers from the device's state -------------------------------------------------------------

Napi::Value WrappedDevice::GetFirmwareBuildType(const Napi::CallbackInfo& info) {
    return Napi::String::New(info.Env(), RequireDevice(info).GetFirmwareBuildTypeName());
}

Napi::Value WrappedDevice::IsUpdatingFirmware(const Napi::CallbackInfo& info) {
    return Napi::Boolean::New(info.Env(), RequireDevice(info).IsUpdatingFirmware());
}

Napi::Value WrappedDevice::GetFirmwareVersion(const Napi::CallbackInfo& info) {
    return Napi::String::New(info.Env(), RequireDevice(info).FirmwareVersionText());
}

Napi::Value WrappedDevice::IsConnected(const Napi::CallbackInfo& info) {
    return Napi::Boolean::New(info.Env(), RequireDevice(info).IsConnected());
}

Napi::Value WrappedDevice::Connection(const Napi::CallbackInfo& info) {
    // Called for its check alone: after Teardown the emitter object still exists, but the caller
    // gets the error instead of an emitter that no longer reports.
    RequireDevice(info);
    return connectionEmitter_.Value();
}

Napi::Value WrappedDevice::Status(const Napi::CallbackInfo& info) {
    RequireDevice(info);
    return statusEmitter_.Value();
}

Napi::Value WrappedDevice::GetDeviceId(const Napi::CallbackInfo& info) {
    // The device keeps its id as UTF-16, while the String made here takes UTF-8.
    return Napi::String::New(info.Env(), utilities::Utf16ToUtf8(RequireDevice(info).GetDeviceId()));
}

Napi::Value WrappedDevice::GetDeviceType(const Napi::CallbackInfo& info) {
    return Napi::String::New(info.Env(), RequireDevice(info).GetProductTypeName());
}

// Lists the device's components as plain objects in the order of GetComponents. For a component of
// kind 3 it also asks the device a question and waits for the answer, so the call can hold the
// JavaScript thread.
Napi::Value WrappedDevice::GetHardware(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    Device& device = RequireDevice(info);
    struct Kind {
        const char* type;
        const char* key;
    };
    // Indexed by the component's kind, 0 to 7, so the order of the entries carries meaning. The
    // key is the name of the member under which the identifier is repeated.
    static constexpr Kind kKinds[] = {
        {"KBR5", "serialNumber"},          {"LinkUnit", "macAddress"},
        {"LinkUnit2", "serialNumber"},     {"Bar", "macAddress"},
        {"RK47", "serialNumber"},          {"QMX_SystemHub", "serialNumber"},
        {"QMX_AudioBar", "serialNumber"},  {"QMX_MicPod", "serialNumber"},
    };
    // Components without a serial are dropped before anything is counted, so the result has no
    // gaps, and the indexes used as port numbers below count listed components only.
    std::vector<ComponentEntry> components;
    for (const auto& entry : device.GetComponents()) {
        if (!utilities::Utf16ToUtf8(entry.serial).empty()) {
            components.push_back(entry);
        }
    }
    Napi::Array result = Napi::Array::New(env, components.size());
    std::uint32_t pods = 0;
    for (std::uint32_t i = 0; i < components.size(); ++i) {
        const ComponentEntry& entry = components[i];
        // The range is tested before the table is read. A kind outside 0 to 7 is still listed, as
        // "Unknown" with a serialNumber.
        const bool known = entry.kind >= 0 && entry.kind < 8;
        const char* type = known ? kKinds[entry.kind].type : "Unknown";
        const char* key = known ? kKinds[entry.kind].key : "serialNumber";
        const std::string serial = utilities::Utf16ToUtf8(entry.serial);
        // Only the copy shown to JavaScript is in upper case. The original serial is kept for the
        // comparison with the primary address, which is made letter for letter.
        const std::string identifier = UpperCase(serial);
        Napi::Object object = Napi::Object::New(env);
        object.Set("hardwareIdentifier", identifier);
        object.Set("hardwareIdentifierType", key);
        object.Set("hardwareType", type);
        object.Set("deviceId", Napi::Number::New(env, 0));
        object.Set("model", type);
        // The identifier appears a second time under the name that hardwareIdentifierType gives: a
        // kind 3 entry has macAddress, a kind 7 entry serialNumber.
        object.Set(key, identifier);
        if (entry.kind == 3) {
            // The primary bar answers with its own address.
            std::promise<std::string> read;
            auto answer = read.get_future();
            try {
                // The answer comes through a callback, and the promise turns it into a plain wait:
                // answer.get() below returns once a value has been set.
                device.GetProperty("bar_address_primary",
                                   [&read](std::shared_ptr<Response> response) {
                                       // A missing reply or a code other than 200 counts as an
                                       // empty address. It can equal no listed serial, since empty
                                       // ones were dropped, so the component then gets port 2.
                                       read.set_value(response && response->code == 200
                                                          ? response->valueText
                                                          : std::string());
                                   });
            } catch (...) {
                // If the request could not be started, the wait still needs a value; without this
                // line get() would have nothing to wait for and would block.
                read.set_value(std::string());
            }
            const std::string primary = answer.get();
            object.Set("portNumber", Napi::Number::New(env, primary == serial ? 1 : 2));
        } else if (entry.kind == 6) {
            // The port is the place in the filtered list, so it depends on what comes before:
            // after one hub at index 0, two such components get ports 1 and 2.
            object.Set("portNumber", Napi::Number::New(env, i));
        } else if (entry.kind == 7) {
            // Kind 7 is numbered by its own counter, starting at 5: the first gets 5 and the
            // second 6, wherever they stand in the list.
            object.Set("portNumber", Napi::Number::New(env, 5 + pods));
            ++pods;
        }
        result.Set(i, object);
    }
    return result;
}

Napi::Value WrappedDevice::GetGenericCameraInfo(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    std::string text;
    try {
        text = RequireDevice(info).GetGenericCameraInfo();
    } catch (const Napi::Error&) {
        // Napi::Error is itself a std::exception, so it has to be caught first. Otherwise the
        // error from RequireDevice would be replaced by a new one made from its text.
        throw;
    } catch (const std::exception& e) {
        throw Napi::Error::New(env, e.what());
    }
    // Outside the try block on purpose of order: an error from JSON.parse reaches the caller as
    // the engine made it.
    return Parse(env, text);
}

// Builds one object keyed by property name, each entry describing what the property takes. It uses
// the device's own list and sends no read for the values.
Napi::Value WrappedDevice::GetCommands(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    Napi::Object result = Napi::Object::New(env);
    for (const auto& descriptor : RequireDevice(info).GetPropertyList()) {
        Napi::Object entry = Napi::Object::New(env);
        // The bounds and the step describe what may be set, so a property that cannot be written
        // has none of the three keys.
        if (descriptor.writable) {
            entry.Set("min", Napi::Number::New(env, descriptor.minimum));
            // 2^64 - 1 has no Number: it is given as the BigInt that a read of it gives.
            entry.Set("max", descriptor.unsigned64
                                 ? Napi::BigInt::New(env, std::numeric_limits<std::uint64_t>::max())
                                 : Napi::Number::New(env, descriptor.maximum));
            entry.Set("step", Napi::Number::New(env, descriptor.step));
        }
        // The labels are keyed by their number, so a script looks up a value's text directly. A
        // property without labels has no valuemap key.
        if (!descriptor.valueLabels.empty()) {
            Napi::Object labels = Napi::Object::New(env);
            for (const auto& [value, label] : descriptor.valueLabels) {
                labels.Set(static_cast<std::uint32_t>(value), Napi::String::New(env, label));
            }
            entry.Set("valuemap", labels);
        }
        entry.Set("readable", Napi::Boolean::New(env, descriptor.readable != 0));
        entry.Set("writable", Napi::Boolean::New(env, descriptor.writable != 0));
        // readonly and writeonly are the plain opposites of writable and readable, not further
        // facts: a property that can be both read and written has false for both.
        entry.Set("readonly", Napi::Boolean::New(env, descriptor.writable == 0));
        entry.Set("writeonly", Napi::Boolean::New(env, descriptor.readable == 0));
        result.Set(descriptor.name, entry);
        // The entry is already in the result, yet this key shows up there too, because both
        // handles mean the same JavaScript object.
        entry.Set("commandname", Napi::String::New(env, descriptor.name));
    }
    return result;
}

Napi::Value WrappedDevice::HasCommand(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    // The argument is checked before the device, so a wrong call gets its TypeError also after
    // Teardown.
    if (info.Length() != 1 || !info[0].IsString()) {
        return Napi::TypeError::New(
                   env,
                   "HasCommand expects a single argument to be a string representing the command "
                   "name.")
            .Value();
    }
    return Napi::Boolean::New(
        env, RequireDevice(info).HasCommand(info[0].As<Napi::String>().Utf8Value()));
}

Napi::Value WrappedDevice::IsDefaultAudioDevice(const Napi::CallbackInfo& info) {
    // Stands outside the try block so that its own error passes unchanged; the catch below is for
    // the device's C++ exceptions, which must become JavaScript errors before they leave a native
    // method.
    Device& device = RequireDevice(info);
    try {
        return Napi::Boolean::New(info.Env(), device.IsDefaultAudioDevice());
    } catch (const std::exception& e) {
        throw Napi::Error::New(info.Env(), e.what());
    }
}

Napi::Value WrappedDevice::GetSystemUsbSpeed(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    Device& device = RequireDevice(info);
    std::int32_t speed = 0;
    try {
        speed = device.GetUsbSpeed();
    } catch (const std::exception& e) {
        // A standard exception brings its own text; anything else thrown has none that could be
        // read, and gets the fixed sentence below.
        throw Napi::Error::New(env, e.what());
    } catch (...) {
        throw Napi::Error::New(env, "The device has no configuration channel.");
    }
    // 0 is not a speed but the device's way to say that there is no USB connection to this host,
    // so it is turned into an error and never returned.
    if (speed == 0) {
        throw Napi::Error::New(
            env, "This host machine does not have a USB channel connection to the device.");
    }
    return Napi::Number::New(env, speed);
}

// Starts the level emitter and returns it. The object is the same at every call, so listeners
// added after an earlier call are still on it.
Napi::Value WrappedDevice::VoiceAmpMicRmsMonitor(const Napi::CallbackInfo& info) {
    RequireDevice(info);
    Napi::Object level = levelEmitter_.Value();
    WrappedVamMicRMSEmitter::Unwrap(level)->Start(info.Env(), requests_);
    return level;
}

Napi::Value WrappedDevice::IsUsbConnected(const Napi::CallbackInfo& info) {
    Device& device = RequireDevice(info);
    try {
        return Napi::Boolean::New(info.Env(), device.IsUsbConnected());
    } catch (const std::exception& e) {
        throw Napi::Error::New(info.Env(), e.what());
    }
}

// ---- Promise methods -----------------------------------------------------------------------------

Napi::Value WrappedDevice::Get(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    // A call of the wrong form throws at once, whereas a refused property name gives a rejected
    // promise; a caller needs to expect both.
    if (info.Length() != 1 || !info[0].IsString()) {
        throw Napi::TypeError::New(
            env, "GetProperty expects one string argument for the name of the property. Instead "
                 "received: " +
                     std::to_string(info.Length()) + " arguments.");
    }
    std::string name = info[0].As<Napi::String>().Utf8Value();
    // Looks for the words anywhere in the name, so all properties whose names contain them are
    // refused, not just one.
    if (name.find("audio_stream") != std::string::npos) {
        // The device's command path does not read audio streams; such a get would never settle.
        return DevicePromiseWorker::Rejected(
            env, Napi::Error::New(env, "Audio stream properties cannot be read with get.").Value());
    }
    // The name moves into the worker, which answers through the returned promise after this method
    // has ended.
    return QueueWorker<GetPropertyWorker>(env, std::move(name));
}

// A set value is sent as 32-bit integers: a number that is no finite integer within that range
// (NaN, an infinity, a fraction, 2**32 + 5) is refused with the bounds error of the property, as
// a value outside the property's own bounds is, before anything reaches the device, unless it is
// a whole number that a property of 64 bits takes (see WideNumber).
bool WrappedDevice::IsSendableNumber(const Napi::Value& value) {
    // The value must already be known to be a Number. The finite test is needed beside the
    // fraction test, because an infinity equals its own truncation. Both bounds are exact as
    // doubles: 2147483647 passes and 2147483648 does not.
    const double number = value.As<Napi::Number>().DoubleValue();
    return std::isfinite(number) && std::trunc(number) == number &&
           number >= static_cast<double>(std::numeric_limits<std::int32_t>::min()) &&
           number <= static_cast<double>(std::numeric_limits<std::int32_t>::max());
}

// The device answers, as it answers every set: a read-only property refuses it as such.
Napi::Promise WrappedDevice::RefuseNumber(Napi::Env env, const std::string& name,
                                          const Napi::Value& value) {
    // Queues a set that carries the value's text in place of a value, so the refusal comes through
    // the promise like any other answer. The text is what JavaScript's String gives, such as "1.5"
    // or "NaN". The flag true is given for numbers; the lists and Dates refused in Set leave it
    // out.
    return QueueWorker<SetPropertyWorker>(
        env, name, SetPropertyWorker::Unaccepted{value.ToString().Utf8Value(), true});
}

// Picks the worker's value by the type of the argument: a 32-bit integer, a wide number, a text, a
// list of integers, or a note that the value cannot be taken. The checks run in an order in which
// each branch may rely on the ones before it.
Napi::Value WrappedDevice::Set(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (info.Length() != 2) {
        return Napi::TypeError::New(
                   env,
                   "SetProperty expects the first argument to be a string representing the "
                   "property name and the second argument to represent the desired value.")
            .Value();
    }
    if (!info[0].IsString()) {
        return Napi::TypeError::New(env,
                                    "SetProperty expects the first argument to be a string "
                                    "representing the property name.")
            .Value();
    }
    const Napi::Value value = info[1];
    // Everything but these five types ends here, which is why the last branch below can treat the
    // value as a Date without asking.
    if (!value.IsString() && !value.IsNumber() && !value.IsBigInt() && !value.IsArray() &&
        !value.IsDate()) {
        return Napi::TypeError::New(
                   env,
                   "SetProperty expects the second argument to be either a string, a integer, an "
                   "array of integers representing the desired value, or an NodeJS Date Object.")
            .Value();
    }
    std::string name = info[0].As<Napi::String>().Utf8Value();
    try {
        // The common case comes first: a whole number that fits 32 bits is sent as such, and the
        // wide form is left for what does not fit.
        if (value.IsNumber() && IsSendableNumber(value)) {
            return QueueWorker<SetPropertyWorker>(env, std::move(name),
                                                  value.As<Napi::Number>().Int32Value());
        }
        // 4294967301 gets through as a wide number, while 1.5 and NaN are refused. A BigInt always
        // takes this way, so 5n is passed on as a wide number although 32 bits would hold it.
        if (value.IsNumber() || value.IsBigInt()) {
            // A whole number that 32 bits do not hold: the property decides (one that holds 64
            // bits takes it); a value that no 64 bits hold is refused with the bounds.
            if (const auto wide = WideNumber(value)) {
                return QueueWorker<SetPropertyWorker>(env, std::move(name), *wide);
            }
            return RefuseNumber(env, name, value);
        }
        if (value.IsString()) {
            return QueueWorker<SetPropertyWorker>(env, std::move(name),
                                                  value.As<Napi::String>().Utf8Value());
        }
        if (value.IsArray()) {
            // Every element a number: a list of the wrong form is the caller's mistake and is
            // named as such. An empty list is the device's to refuse (it says what the property
            // takes), and so is a list longer than any property takes, whose elements are then
            // not read at all.
            Napi::Array array = value.As<Napi::Array>();
            const std::uint32_t length = array.Length();
            if (length > device::configuration::kMostValuesOfAnySet) {
                return QueueWorker<SetPropertyWorker>(
                    env, std::move(name),
                    SetPropertyWorker::Unaccepted{device::configuration::ListText(length)});
            }
            std::vector<std::int32_t> values;
            // The whole list is checked before a worker is made, so the first wrong element ends
            // the call with nothing queued. A hole in the array reads as undefined and is named as
            // that.
            for (std::uint32_t i = 0; i < length; ++i) {
                const Napi::Value element = array.Get(i);
                if (!element.IsNumber()) {
                    return Napi::TypeError::New(
                               env, "SetProperty expects the second argument to be an array of "
                                    "integers; element " +
                                        std::to_string(i) + " is " + KindText(element) + ".")
                        .Value();
                }
                // Elements have no wide form: 4294967301 inside a list is refused, though alone it
                // would be offered to the property. The refusal names this element and not the
                // list.
                if (!IsSendableNumber(element)) {
                    return RefuseNumber(env, name, element);
                }
                values.push_back(element.As<Napi::Number>().Int32Value());
            }
            return QueueWorker<SetPropertyWorker>(env, std::move(name), std::move(values));
        }
        // A Date is taken by the properties that hold a date or a time, as the values it stands
        // for there; every other property refuses it.
        const double milliseconds = value.As<Napi::Date>().ValueOf();
        // The conversion depends on the name: "time" gives four integers and "real_time_clock"
        // six. They then travel as an ordinary list, just as if the script had passed an array.
        if (auto values = DateValues(name, milliseconds)) {
            return QueueWorker<SetPropertyWorker>(env, std::move(name), std::move(*values));
        }
        // Reached when the property takes no Date or when the Date has no valid time; the text
        // tells the two apart by the finite test.
        return QueueWorker<SetPropertyWorker>(
            env, std::move(name),
            SetPropertyWorker::Unaccepted{std::isfinite(milliseconds) ? "a Date" : "an invalid Date"});
    } catch (const Napi::Error& e) {
        // Catches errors raised on the way, for example by reading an array element through a
        // getter. The caller gets a plain Error that keeps just the message behind the prefix, so
        // the original error class is not passed on. What goes wrong later, in the queued worker,
        // does not come here.
        throw Napi::Error::New(env, "SetPropertyWorker value setting error: " + e.Message());
    } catch (const std::exception& e) {
        throw Napi::Error::New(env, std::string("SetPropertyWorker value setting error: ") +
                                        e.what());
    }
}

Napi::Value WrappedDevice::ReadIotRegistration(const Napi::CallbackInfo& info) {
    return QueueWorker<ReadIotRegistrationWorker>(info.Env());
}

Napi::Value WrappedDevice::WriteIotRegistration(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    // The registration is JSON text; anything else (a number, NaN, an object, nothing) would be
    // stored as its string form.
    if (info.Length() < 1 || !info[0].IsString()) {
        // Thrown at once and not given as a rejected promise, so a caller that only handles the
        // promise will not see it there.
        throw Napi::TypeError::New(
            env, "WriteIotRegistration expects one string argument: the registration as JSON text.");
    }
    std::string payload = info[0].As<Napi::String>().Utf8Value();
    return QueueWorker<WriteIotRegistrationWorker>(env, std::move(payload));
}

Napi::Value WrappedDevice::SetSystemUsbSpeed(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    // Reading past the given arguments yields undefined, so a call without any fails the number
    // test below.
    const Napi::Value mode = info[0];
    // NaN differs from itself and so fails the comparison as a fraction does. An infinity passes
    // here and is caught by the range check further down.
    if (!mode.IsNumber() || std::trunc(mode.As<Napi::Number>().DoubleValue()) !=
                                mode.As<Napi::Number>().DoubleValue()) {
        throw Napi::TypeError::New(
            env, "SetSystemUsbSpeed expects one argument: the USB speed mode as a whole number.");
    }
    // The property holds the mode less one.
    const Napi::Value value =
        Napi::Number::New(env, mode.As<Napi::Number>().DoubleValue() - 1.0);
    // The check is made on the lowered value, the one that would be sent: mode 1 becomes 0, and
    // 2147483648 still passes as 2147483647. A refusal therefore also quotes the lowered number.
    if (!IsSendableNumber(value)) {
        return RefuseNumber(env, "usb_speed_mode", value);
    }
    return QueueWorker<SetPropertyWorker>(env, std::string("usb_speed_mode"),
                                          value.As<Napi::Number>().Int32Value());
}

Napi::Value WrappedDevice::ResetAudioSettings(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    try {
        // The try block covers making and queueing the worker. A failure of the reset itself comes
        // later, through the promise.
        return QueueWorker<AudioSettingsResetWorker>(env);
    } catch (const std::exception& e) {
        throw Napi::Error::New(env, std::string("ResetAudioSettings value setting error: ") +
                                        e.what());
    }
}

Napi::Value WrappedDevice::PostConfigResetSettingsCleanUp(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    try {
        // As with the audio reset, the prefix is put on errors from queueing alone; the outcome of
        // the work is the promise's.
        return QueueWorker<PostConfigResetSettingsCleanUpWorker>(env);
    } catch (const std::exception& e) {
        throw Napi::Error::New(
            env, std::string("PostConfigResetSettingsCleanUp value setting error: ") + e.what());
    }
}

Napi::Value WrappedDevice::ReadMixerEngineConfig(const Napi::CallbackInfo& info) {
    return QueueWorker<ReadMixerEngineConfigWorker>(info.Env());
}

Napi::Value WrappedDevice::WriteMixerEngineConfig(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    // The configuration is a JSON object (the default one is), written as JSON.stringify writes
    // it. Its text is made here, within the size a device document may hold: a larger value is
    // refused as soon as its size tells, before it is converted.
    std::string payload;
    try {
        // A missing argument arrives as undefined and is refused like any other value that is no
        // object. Getters of the configuration may run during this call, and an error they throw
        // is not caught here but passes to the caller unchanged.
        payload = JsonObjectText(env, info[0], network::transport::kMaxDocumentBytes);
    } catch (const JsonObjectRefusal& refusal) {
        throw Napi::TypeError::New(env, MixerEngineRefusalText(refusal));
    }
    // The worker owns a finished text, so changes the script makes to its object after this call
    // do not reach the device.
    return QueueWorker<WriteMixerEngineConfigWorker>(env, std::move(payload));
}

// ---- Operations ----------------------------------------------------------------------------------

void WrappedDevice::TrackOperation(const std::shared_ptr<OperationState>& state) {
    // Entries whose operation is gone are removed at each addition, so the list does not grow with
    // the number of operations ever started.
    operations_.erase(std::remove_if(operations_.begin(), operations_.end(),
                                     [](const std::weak_ptr<OperationState>& operation) {
                                         return operation.expired();
                                     }),
                      operations_.end());
    operations_.push_back(state);
}

// Checks the arguments and starts a firmware load as an object of its own, which the script uses
// to follow it. The device must be there at the time of the call.
Napi::Value WrappedDevice::LoadFirmware(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    Device& device = RequireDevice(info);
    // The later arguments are read by position too; any that were not given come as undefined and
    // take their defaults.
    if (!info[0].IsBuffer()) {
        throw Napi::TypeError::New(env, "Expected a Buffer as the first argument.");
    }
    // An optional argument given as undefined counts as not given.
    if (!info[1].IsUndefined() && !info[1].IsBoolean()) {
        throw Napi::TypeError::New(env, "Expected a Boolean as the optional second argument.");
    }
    if (!info[2].IsUndefined() && !info[2].IsBoolean()) {
        throw Napi::TypeError::New(env, "Expected a Boolean as the optional third argument.");
    }
    // Both options are true unless the caller says otherwise. null is not the same as leaving one
    // out: the checks above refuse it.
    Napi::Value resetWhenDone = info[1].IsUndefined() ? Napi::Boolean::New(env, true) : info[1];
    Napi::Value sizedErase = info[2].IsUndefined() ? Napi::Boolean::New(env, true) : info[2];
    Napi::Object load =
        WrappedFirmwareLoad::NewInstance(env, &device, info[0], resetWhenDone, sizedErase);
    // The state is recorded as soon as the load exists; without this, Teardown would not find it
    // and could not stop it.
    TrackOperation(WrappedFirmwareLoad::Unwrap(load)->State());
    return load;
}

Napi::Value WrappedDevice::PlayTestTone(const Napi::CallbackInfo& info) {
    // RequireDevice runs while the arguments are formed, so without a device it throws before any
    // playback object is made.
    Napi::Object playback = WrappedTestTonePlayback::NewInstance(info.Env(), &RequireDevice(info));
    TrackOperation(WrappedTestTonePlayback::Unwrap(playback)->State());
    return playback;
}

Napi::Value WrappedDevice::FastCalibrate(const Napi::CallbackInfo& info) {
    // The promise form: it has one outcome and is not tracked as an operation.
    return QueueWorker<FastCalibrateWorker>(info.Env());
}

Napi::Value WrappedDevice::FastCalibrateWithStatus(const Napi::CallbackInfo& info) {
    // The form with progress: it returns an object instead of a promise and is tracked, so that
    // Teardown ends it together with the device.
    Napi::Object calibration = WrappedFastCalibrate::NewInstance(info.Env(), &RequireDevice(info));
    TrackOperation(WrappedFastCalibrate::Unwrap(calibration)->State());
    return calibration;
}

Napi::Value WrappedDevice::PowerCycle(const Napi::CallbackInfo& info) {
    Device& device = RequireDevice(info);
    // The kind is checked before anything is sent, so a product without this feature gets the
    // error and no reset.
    if (device.GetProductKind() != 2) {
        throw Napi::Error::New(info.Env(),
                               "Only kbr7 and kbr8 bars support this feature at the present time.");
    }
    // The reply is ignored, and the method returns null without waiting for it: the return says
    // that the request was handed over, not that the device has restarted.
    device.SetProperty("devadmin_reset", "hard", [](const std::shared_ptr<Response>&) {});
    return info.Env().Null();
}

}  // namespace zelkor::bindings
