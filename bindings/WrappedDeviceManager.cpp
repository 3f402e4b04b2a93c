#include "bindings/WrappedDeviceManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <future>
#include <iostream>
#include <sstream>
#include <system_error>
#include <nlohmann/json.hpp>

#include "Utilities/Text.h"
#include "Utilities/Time.h"
#include "bindings/AddonData.h"
#include "bindings/WrappedDevice.h"
#include "device/Device.h"
#include "device/DeviceManager.h"
#include "network/FileChannel.h"

namespace zelkor::bindings {

namespace {

using namespace std::chrono_literals;

// Settles a promise with null once the pool has run its (empty) execute step.
class AddMockDirectoryWorker : public Napi::AsyncWorker {
  public:
    explicit AddMockDirectoryWorker(Napi::Env env)
        : Napi::AsyncWorker(env), deferred_(Napi::Promise::Deferred::New(env)) {}

    Napi::Promise Promise() const { return deferred_.Promise(); }

    void Execute() override {}
    void OnOK() override { deferred_.Resolve(Env().Null()); }

  private:
    Napi::Promise::Deferred deferred_;
};

// A promise to settle with null at `due`, on a JavaScript timer: nothing but the timer waits, no
// thread of the libuv pool. A timer that fires early (the event loop takes its clock at the start
// of its turn) is set again for what is left.
struct NullAtDue {
    Napi::Promise::Deferred deferred;
    std::chrono::steady_clock::time_point due;
};

void ArmNullAtDue(Napi::Env env, const std::shared_ptr<NullAtDue>& state) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(state->due - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        state->deferred.Resolve(env.Null());
        return;
    }
    Napi::Function fire = Napi::Function::New(
        env, [state](const Napi::CallbackInfo& info) { ArmNullAtDue(info.Env(), state); });
    env.Global().Get("setTimeout").As<Napi::Function>().Call(
        {fire, Napi::Number::New(env, static_cast<double>(left.count()))});
}

Napi::Promise ResolveWithNullAt(Napi::Env env, std::chrono::steady_clock::time_point due) {
    auto state = std::make_shared<NullAtDue>(NullAtDue{Napi::Promise::Deferred::New(env), due});
    ArmNullAtDue(env, state);
    return state->deferred.Promise();
}

constexpr const char* kGenerateUsage =
    "GenerateMockDeviceFile requires ZelkorMockDeviceArgs: \n\t{productType: "
    "{'kbr5'|'kbr6'|'rk47'|'kbr7'|'kbr8'|'generic-uvc'}, \n\t\tfirmwareVersion: string "
    "('major.minor.build'), \n\t\tfirmwareBuildType: {'development'|'release'|'manufacturing'}, "
    "\n\t\tpath: string, (full path to the file to be created)\n\t\t[productId]: number "
    "(optionally force a product id) \n\t}";

// The product kind and default product id of a product type; false for an unknown type.
bool ProductOfType(const std::string& type, std::int32_t& kind, std::int32_t& productId) {
    static const std::pair<const char*, std::pair<std::int32_t, std::int32_t>> kTypes[] = {
        {"kbr5", {0, 2}}, {"kbr6", {1, 1}}, {"dual-kbr", {1, 1}}, {"kbr7", {2, 3}},
        {"kbr8", {2, 3}}, {"rk47", {3, 17}}, {"generic-uvc", {4, 0}},
    };
    for (const auto& entry : kTypes) {
        if (type == entry.first) {
            kind = entry.second.first;
            productId = entry.second.second;
            return true;
        }
    }
    if (type.find("qmxsys") == std::string::npos) {
        return false;
    }
    productId = 0;
    kind = type.find("MP") != std::string::npos   ? 7
           : type.find("SP") != std::string::npos ? 6
                                                  : 5;
    return true;
}

// The reader of a managed-product list: [pairs, index of the first faulty element or -1]. An
// element must be an object (or a function) whose "vid" and "pid" are numbers, read in that
// order (a missing one reads as undefined, which is no number); each number becomes a 32-bit
// integer as Node-API's int32 conversion makes it (truncated, modulo 2^32, NaN and infinities 0),
// which is also what a store into an Int32Array does. Reading stops at the first faulty element.
constexpr const char* kProductListReaderSource = R"((function (list) {
    const length = list.length;
    const pairs = new Int32Array(length * 2);
    for (let i = 0; i < length; i += 1) {
        const element = list[i];
        const type = typeof element;
        if (element === null || (type !== 'object' && type !== 'function')) {
            return [pairs.subarray(0, i * 2), i];
        }
        const vid = element.vid;
        const pid = element.pid;
        if (typeof vid !== 'number' || typeof pid !== 'number') {
            return [pairs.subarray(0, i * 2), i];
        }
        pairs[i * 2] = vid;
        pairs[i * 2 + 1] = pid;
    }
    return [pairs, -1];
}))";

// A function that copies an array into a new one: the engine's own slice, bound when it is first
// needed, so that a later change of Array.prototype or of Function.prototype.call does not reach
// it. Compiled as a script of the module's own (not through eval or the global Function, which an
// application may have replaced or forbidden); one copy costs about what a plain memory copy of
// the elements does, far less than one Node-API call per element.
constexpr const char* kCopyListSource = "Function.prototype.call.bind(Array.prototype.slice)";

Napi::Function ProductListReader(Napi::Env env) {
    AddonData& addon = AddonData::Of(env);
    if (addon.productListReader.IsEmpty()) {
        // Compiled as a script of the module's own (not through eval or the global Function,
        // which an application may have replaced or forbidden).
        napi_value function = nullptr;
        NAPI_THROW_IF_FAILED(env, napi_run_script(env, Napi::String::New(env, kProductListReaderSource),
                                                  &function),
                             Napi::Function());
        addon.productListReader = Napi::Persistent(Napi::Value(env, function).As<Napi::Function>());
    }
    return addon.productListReader.Value();
}

Napi::Value QueueResolvedWithNull(Napi::Env env) {
    auto* worker = new AddMockDirectoryWorker(env);
    Napi::Promise promise = worker->Promise();
    worker->Queue();
    return promise;
}

// A TypeError returned as the method's value.
Napi::Value ReturnedTypeError(Napi::Env env, const char* message) {
    return Napi::TypeError::New(env, message).Value();
}

// A path that holds a NUL names another file than the one it shows (the system reads it up to the
// NUL): refused with a TypeError, as Node's own fs refuses it.
bool HoldsNul(const std::string& path) { return path.find('\0') != std::string::npos; }

// The text of a session file. It is read on the calling thread, so only a small regular file is
// read: a pipe or a device could hold the thread or fill the memory.
std::string ReadSessionFile(const std::string& path) {
    constexpr std::size_t kMostBytes = 65536;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot read " + path);
    }
    if (!S_ISREG(info.st_mode)) {
        throw std::runtime_error(path + " is not a regular file");
    }
    std::string text;
    if (!network::transport::ReadUpTo(fd, kMostBytes, text, static_cast<std::size_t>(info.st_size))) {
        throw std::system_error(errno, std::generic_category(), "cannot read " + path);
    }
    if (text.size() > kMostBytes) {
        throw std::runtime_error(path + " is larger than " + std::to_string(kMostBytes) + " bytes");
    }
    return text;
}

// Reads a boolean option: the value when the property is there and a boolean, false otherwise.
bool Flag(const Napi::Object& options, const char* name) {
    if (!options.Has(name)) {
        return false;
    }
    Napi::Value value = options.Get(name);
    return value.IsBoolean() && value.As<Napi::Boolean>().Value();
}

}  // namespace

Napi::Function WrappedDeviceManager::Init(Napi::Env env) {
    Napi::Function constructor = DefineClass(
        env, "WrappedZelkorDeviceManager",
        {
            InstanceMethod<&WrappedDeviceManager::GetDevices>("getDevices"),
            InstanceMethod<&WrappedDeviceManager::Initialize>("initialize"),
            InstanceMethod<&WrappedDeviceManager::CleanUp>("cleanUp"),
            InstanceMethod<&WrappedDeviceManager::GetDevice>("getDevice"),
            InstanceMethod<&WrappedDeviceManager::GetDefaultDevice>("getDefaultDevice"),
            InstanceMethod<&WrappedDeviceManager::AddMockDirectory>("addMockDirectory"),
            InstanceMethod<&WrappedDeviceManager::RemoveMockDirectory>("removeMockDirectory"),
            InstanceMethod<&WrappedDeviceManager::AddMockServerSession>("addMockServerSession"),
            InstanceMethod<&WrappedDeviceManager::GetGenericUvcProducts>("getGenericUvcProducts"),
            InstanceMethod<&WrappedDeviceManager::AddManagedUvcProducts>("addManagedUvcProducts"),
            InstanceMethod<&WrappedDeviceManager::RemoveManagedUvcProducts>(
                "removeManagedUvcProducts"),
            InstanceMethod<&WrappedDeviceManager::GenerateMockDeviceFile>("generateMockDeviceFile"),
        });
    AddonData::Of(env).deviceManagerConstructor = Napi::Persistent(constructor);
    return constructor;
}

WrappedDeviceManager::WrappedDeviceManager(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<WrappedDeviceManager>(info) {
    Napi::Value applyEmit = info.This().As<Napi::Object>().Get("applyEmit");
    napi_ref ref = nullptr;
    if (napi_create_reference(info.Env(), applyEmit, 1, &ref) != napi_ok) {
        throw Napi::Error::New(info.Env());
    }
    applyEmitRef_ = Napi::FunctionReference(info.Env(), ref);
}

WrappedDeviceManager::~WrappedDeviceManager() {
    // A manager object collected without cleanUp: nothing queued may run against it any more.
    ShutDownNative();
    ClearCache();
}

void WrappedDeviceManager::ShutDownNative(napi_env env) {
    // Each device object once: the pointer is dropped after its teardown (at environment
    // teardown the objects may be finalised before this manager object).
    for (CacheEntry& entry : deviceObjects_) {
        if (entry.native != nullptr) {
            entry.native->Teardown(env);
            entry.native = nullptr;
        }
    }
    subscription_.reset();
    if (sink_) {
        sink_->Close();
        sink_.reset();
    }
    if (manager_) {
        AddonData& addon = AddonData::Of(Env());
        // Nothing of the manager or its devices runs on its own once this returns.
        manager_->Stop();
        // What is left is the devices' release, and each device pauses 100 ms before it lets its
        // members go: on a thread of the environment when cleanUp asked (the environment's
        // teardown joins it), so that the JavaScript thread does not wait; here at the
        // environment's teardown, or when no thread can be started.
        // Shared by the copies of the body; the thread that runs it resets it.
        auto releasing = std::make_shared<std::unique_ptr<DeviceManager>>(std::move(manager_));
        auto release = [releasing] { releasing->reset(); };
        bool handedOver = false;
        if (env != nullptr) {
            try {
                handedOver = addon.releases->Start(release);
            } catch (const std::exception&) {
                handedOver = false;
            }
        }
        if (!handedOver) {
            release();
        }
        addon.RemoveManager(this);
        if (env != nullptr) {
            Unref();  // collectable again, like any object
        }
    }
}

// ---- initialize and cleanUp ----------------------------------------------------------------------

Napi::Value WrappedDeviceManager::Initialize(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    AddonData& addon = AddonData::Of(env);
    if (manager_ || addon.tearingDown) {
        return env.Null();
    }
    bool usb = true;
    bool file = true;
    bool spi = true;
    bool udp = true;
    if (info.Length() >= 1 && info[0].IsObject()) {
        Napi::Object options = info[0].As<Napi::Object>();
        file = Flag(options, "shouldMonitorFile");
        usb = Flag(options, "shouldMonitorUsb");
        spi = Flag(options, "shouldMonitorSPI");
        udp = Flag(options, "shouldMonitorUDP");
    }
    // The function first: without a callable applyEmit this throws before discovery starts.
    std::shared_ptr<DeliverySink> sink =
        DeliverySink::Open(env, applyEmitRef_.Value(), "DeviceManager:", addon.sinks);

    try {
        manager_ = std::make_unique<DeviceManager>(std::promise<void>(), usb, file, spi, udp, 1, 0,
                                                   false, 0);
    } catch (const std::exception& e) {
        sink->Close();
        throw Napi::Error::New(env, e.what());
    }
    addon.AddManager(this);
    // Like a listening server, a running manager is never collected, whether JavaScript still
    // holds it or not: it and its devices work until cleanUp (or the environment's end).
    Ref();
    sink_ = std::move(sink);
    subscription_ = SubscribeDelivery(manager_->TextEvents(), sink_, this,
                                      &WrappedDeviceManager::EmitDeviceListChange);
    RefreshCache(env, manager_->GetDevices());
    utilities::timing::SleepFor(250ms);
    return env.Null();
}

Napi::Value WrappedDeviceManager::CleanUp(const Napi::CallbackInfo& info) {
    if (manager_) {
        ShutDownNative(info.Env());
        ClearCache();
    }
    return info.Env().Null();
}

// ---- The device-object cache ---------------------------------------------------------------------

void WrappedDeviceManager::RefreshCache(Napi::Env env,
                                        const std::vector<std::shared_ptr<Device>>& devices) {
    for (const auto& device : devices) {
        if (entryIndex_.contains(device.get())) {
            continue;
        }
        Napi::Object object = WrappedDevice::NewInstance(env, device);
        deviceObjects_.push_back({Napi::Persistent(object), WrappedDevice::Unwrap(object)});
        entryIndex_.emplace(device.get(), deviceObjects_.size() - 1);
    }
}

WrappedDeviceManager::CacheEntry* WrappedDeviceManager::FindEntry(const Device* device) {
    const auto found = entryIndex_.find(device);
    if (found == entryIndex_.end()) {
        return nullptr;
    }
    CacheEntry& entry = deviceObjects_[found->second];
    return entry.native != nullptr ? &entry : nullptr;
}

std::vector<std::size_t> WrappedDeviceManager::PlacesOf(const std::vector<std::shared_ptr<Device>>& devices) const {
    std::vector<std::size_t> places;
    places.reserve(devices.size());
    for (const auto& device : devices) {
        if (const auto found = entryIndex_.find(device.get()); found != entryIndex_.end()) {
            places.push_back(found->second);
        }
    }
    std::sort(places.begin(), places.end());
    return places;
}

void WrappedDeviceManager::ClearCache() {
    deviceObjects_.clear();
    entryIndex_.clear();
    listed_.Reset();
    listedVersion_ = kNoVersion;
    announced_.clear();
}

Napi::Array WrappedDeviceManager::CopyOf(Napi::Env env, Napi::Array list) {
    if (copyList_.IsEmpty()) {
        napi_value function = nullptr;
        NAPI_THROW_IF_FAILED(env, napi_run_script(env, Napi::String::New(env, kCopyListSource),
                                                  &function),
                             Napi::Array());
        copyList_ = Napi::Persistent(Napi::Value(env, function).As<Napi::Function>());
    }
    return copyList_.Call({list}).As<Napi::Array>();
}

Napi::Value WrappedDeviceManager::GetDevices(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (!manager_) {
        return Napi::Array::New(env);
    }
    // The list answered last time stands while the manager's list and its devices' presence are
    // unchanged; a copy of it is handed out, so that what the caller does with its array touches
    // nothing kept here.
    std::uint64_t version = listedVersion_;
    if (auto devices = manager_->GetDevicesIfChanged(version)) {
        RefreshCache(env, *devices);
        Napi::Array list = Napi::Array::New(env);
        std::uint32_t index = 0;
        for (const std::size_t place : PlacesOf(*devices)) {
            list.Set(index++, deviceObjects_[place].object.Value());
        }
        listed_ = Napi::Persistent(list);
        listedVersion_ = version;
    }
    return CopyOf(env, listed_.Value());
}

Napi::Value WrappedDeviceManager::GetDevice(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (!manager_) {
        return env.Null();
    }
    if (info.Length() < 1 || !info[0].IsString()) {
        return ReturnedTypeError(env,
                                 "GetDevice requires a device identifier to be passed as a string.");
    }
    RefreshCache(env, manager_->GetDevices());
    const std::string wanted = info[0].As<Napi::String>().Utf8Value();
    // The device that has the id now (a device of another product may have had it before).
    if (const auto device = manager_->FindDevice(utilities::Utf8ToUtf16(wanted))) {
        if (CacheEntry* entry = FindEntry(device.get())) {
            return entry->object.Value();
        }
    }
    // One that was never handed out as an object: the newest object of the id.
    for (auto entry = deviceObjects_.rbegin(); entry != deviceObjects_.rend(); ++entry) {
        if (utilities::Utf16ToUtf8(entry->native->NativeDevice()->GetDeviceId()) == wanted) {
            return entry->object.Value();
        }
    }
    return env.Null();
}

Napi::Value WrappedDeviceManager::GetDefaultDevice(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (!manager_) {
        return env.Null();
    }
    // Bounded, so that a change that never settles cannot hold the JavaScript thread.
    std::shared_ptr<Device> device = manager_->GetDefaultDevice(2s);
    if (!device) {
        return env.Null();
    }
    CacheEntry* entry = FindEntry(device.get());
    return entry != nullptr ? entry->object.Value() : env.Null();
}

void WrappedDeviceManager::EmitDeviceListChange(Napi::Env env, Napi::Function applyEmit,
                                                const std::string&) {
    try {
        if (!manager_) {
            return;
        }
        // The list a program reads with getDevices() at the same moment.
        const std::vector<std::shared_ptr<Device>> devices = manager_->GetDevices();
        RefreshCache(env, devices);
        std::vector<std::size_t> places = PlacesOf(devices);
        // The list is read when the notice is delivered: notices of changes that one delivery
        // already showed, or that undid each other, bring no news.
        if (places == announced_) {
            return;
        }
        Napi::Array list = Napi::Array::New(env);
        std::uint32_t index = 0;
        for (const std::size_t place : places) {
            list.Set(index++, deviceObjects_[place].object.Value());
        }
        announced_ = std::move(places);
        CallApplyEmit(env, applyEmit, Value(), "device-list-change", list);
    } catch (const std::exception&) {
        // A failing applyEmit or Node-API call drops this event only.
    }
}

// ---- UVC product lists ---------------------------------------------------------------------------

Napi::Value WrappedDeviceManager::GetGenericUvcProducts(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (!manager_) {
        return env.Null();
    }
    const auto products = manager_->GetGenericUvcProducts();
    Napi::Array list = Napi::Array::New(env, products.size());
    for (std::size_t i = 0; i < products.size(); ++i) {
        Napi::Object entry = Napi::Object::New(env);
        entry.Set("vid", Napi::Number::New(env, products[i].vendorId));
        entry.Set("pid", Napi::Number::New(env, products[i].productId));
        entry.Set("name", Napi::String::New(env, utilities::Utf16ToUtf8(products[i].name)));
        list.Set(static_cast<std::uint32_t>(i), entry);
    }
    return list;
}

// Each element is checked and passed on before the next one is looked at, so the elements before
// a faulty one stay in effect.
Napi::Value WrappedDeviceManager::ManagedProductsCall(const Napi::CallbackInfo& info,
                                                      const char* usage, bool add) {
    Napi::Env env = info.Env();
    if (!manager_) {
        return env.Null();
    }
    if (info.Length() < 1 || !info[0].IsArray()) {
        return ReturnedTypeError(env, usage);
    }
    // The elements are checked in order and passed on together: up to a faulty element, whose
    // predecessors stay in effect as if each had been passed on by itself. The list is read by a
    // small JavaScript function, which the engine runs far faster than one Node-API call per
    // property would (a list may hold a million entries, read on the JavaScript thread).
    const Napi::Array read = ProductListReader(env).Call({info[0]}).As<Napi::Array>();
    const Napi::TypedArrayOf<std::int32_t> pairs =
        read.Get(0u).As<Napi::TypedArrayOf<std::int32_t>>();
    const bool faulty = read.Get(1u).As<Napi::Number>().Int64Value() >= 0;
    std::vector<network::physical::DeviceIdPair> checked;
    checked.reserve(pairs.ElementLength() / 2);
    for (std::size_t i = 0; i + 1 < pairs.ElementLength(); i += 2) {
        checked.emplace_back(pairs[i], pairs[i + 1]);
    }
    if (add) {
        manager_->AddManagedProducts(checked);
    } else {
        manager_->RemoveManagedProducts(checked);
    }
    return faulty ? ReturnedTypeError(env, usage) : env.Null();
}

Napi::Value WrappedDeviceManager::AddManagedUvcProducts(const Napi::CallbackInfo& info) {
    return ManagedProductsCall(
        info, "AddManagedUvcProducts requires an array of\n\t{vid: number, pid: number}, \n", true);
}

Napi::Value WrappedDeviceManager::RemoveManagedUvcProducts(const Napi::CallbackInfo& info) {
    return ManagedProductsCall(
        info, "RemoveManagedUvcProducts requires an array of\n\t{vid: number, pid: number}, \n",
        false);
}

// ---- Mock device files ---------------------------------------------------------------------------

Napi::Value WrappedDeviceManager::GenerateMockDeviceFile(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (!manager_) {
        return env.Null();  // the generator draws product ids from the native manager
    }
    if (info.Length() < 1 || !(info[0].IsObject() || info[0].IsFunction())) {
        return ReturnedTypeError(env, kGenerateUsage);
    }
    Napi::Object args = info[0].As<Napi::Object>();
    for (const char* name : {"productType", "firmwareVersion", "firmwareBuildType", "path"}) {
        if (!args.Has(name)) {
            return ReturnedTypeError(env, kGenerateUsage);
        }
    }
    std::int32_t kind = 0;
    std::int32_t productId = 0;
    if (!ProductOfType(args.Get("productType").ToString().Utf8Value(), kind, productId)) {
        return ReturnedTypeError(env, kGenerateUsage);
    }
    std::int32_t version[3] = {0, 0, 0};
    std::int32_t buildType = 0;
    std::wstring path;
    try {
        std::stringstream parts(args.Get("firmwareVersion").ToString().Utf8Value());
        std::string part;
        for (int index = 0; std::getline(parts, part, '.'); ++index) {
            int number = 0;
            try {
                number = std::stoi(part);
            } catch (const std::invalid_argument&) {
                std::cout << "invalid stoi argument" << std::endl;
                return ReturnedTypeError(env, kGenerateUsage);
            } catch (const std::out_of_range&) {
                std::cout << "stoi argument out of range" << std::endl;
                return ReturnedTypeError(env, kGenerateUsage);
            }
            if (index < 3) {
                version[index] = number;
            }
        }
        const std::string build = args.Get("firmwareBuildType").ToString().Utf8Value();
        if (build == "release") {
            buildType = 0;
        } else if (build == "development") {
            buildType = 1;
        } else if (build == "manufacturing") {
            buildType = 2;
        } else {
            return ReturnedTypeError(env, kGenerateUsage);
        }
        const std::string given = args.Get("path").ToString().Utf8Value();
        if (HoldsNul(given)) {
            return ReturnedTypeError(env, "GenerateMockDeviceFile requires a path without null bytes.");
        }
        path = utilities::Utf8ToUtf16(given);
    } catch (const std::exception& e) {
        std::cout << e.what() << std::endl;
        return ReturnedTypeError(env, kGenerateUsage);
    }
    if (productId == 0 && args.Has("pid")) {
        Napi::Value pid = args.Get("pid");
        if (pid.IsNumber()) {
            productId = pid.As<Napi::Number>().Int32Value();
        }
    }
    manager_->GenerateMockDeviceFile(kind, version[0], version[1], version[2], buildType, path,
                                     productId);
    return ResolveWithNullAt(env, std::chrono::steady_clock::now() + std::chrono::seconds(1));
}

// ---- Mock sources --------------------------------------------------------------------------------

Napi::Value WrappedDeviceManager::MockDirectoryCall(const Napi::CallbackInfo& info,
                                                    const char* usage, bool add) {
    Napi::Env env = info.Env();
    if (!manager_) {
        return env.Null();
    }
    if (info.Length() < 1 || !info[0].IsString()) {
        return ReturnedTypeError(env, usage);
    }
    if (HoldsNul(info[0].As<Napi::String>().Utf8Value())) {
        return ReturnedTypeError(env, add ? "AddMockDirectory requires a path without null bytes."
                                          : "RemoveMockDirectory requires a path without null bytes.");
    }
    // The directory is added (its files read) or removed on the mock-file monitor's thread, in
    // the order asked; the promise settles with null on this thread once that is done (or the
    // monitor stopped first), through a delivery function of its own, so that no thread waits
    // for it. It resolves with null whatever the directory operation did.
    auto deferred = std::make_shared<Napi::Promise::Deferred>(Napi::Promise::Deferred::New(env));
    std::shared_ptr<DeliverySink> settle;
    std::shared_future<bool> done;
    try {
        const std::wstring path = utilities::Utf8ToUtf16(info[0].As<Napi::String>().Utf8Value());
        settle = DeliverySink::Open(env, applyEmitRef_.Value(), "DeviceManager:MockDirectory",
                                    AddonData::Of(env).sinks);
        auto settled = [settle, deferred] {
            settle->QueueLastBody(
                [deferred](Napi::Env env, Napi::Function) { deferred->Resolve(env.Null()); });
        };
        done = add ? manager_->AddMockDirectoryAsync(path, std::move(settled))
                   : manager_->RemoveMockDirectoryAsync(path, std::move(settled));
    } catch (const std::exception&) {
        if (settle) {
            settle->Close();
        }
        return QueueResolvedWithNull(env);
    }
    if (!done.valid()) {
        // No mock-file monitor: nothing to add to or remove from.
        if (add) {
            std::cout << "\"" << info[0].As<Napi::String>().Utf8Value()
                      << "\" is not watched: the manager was initialized without shouldMonitorFile"
                      << std::endl;
        }
        settle->Close();
        return QueueResolvedWithNull(env);
    }
    return deferred->Promise();
}

Napi::Value WrappedDeviceManager::AddMockDirectory(const Napi::CallbackInfo& info) {
    return MockDirectoryCall(info, "AddMockDirectory requires a string path.", true);
}

Napi::Value WrappedDeviceManager::RemoveMockDirectory(const Napi::CallbackInfo& info) {
    return MockDirectoryCall(info, "RemoveMockDirectory requires a string path.", false);
}

Napi::Value WrappedDeviceManager::AddMockServerSession(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (!manager_) {
        return env.Null();
    }
    if (info.Length() < 1 || !(info[0].IsString() || info[0].IsObject())) {
        return ReturnedTypeError(
            env, "AddMockServerSession requires a path to a config file or a config object.");
    }
    if (info[0].IsString() && HoldsNul(info[0].As<Napi::String>().Utf8Value())) {
        return ReturnedTypeError(env, "AddMockServerSession requires a path without null bytes.");
    }
    std::string address;
    std::string port;
    std::string session;
    try {
        if (info[0].IsObject()) {
            Napi::Object config = info[0].As<Napi::Object>();
            for (const char* name : {"address", "port", "session"}) {
                if (!config.Has(name)) {
                    return ReturnedTypeError(
                        env, "AddMockServerSession address,  port, and session properties.");
                }
            }
            address = config.Get("address").ToString().Utf8Value();
            port = config.Get("port").ToString().Utf8Value();
            session = config.Get("session").ToString().Utf8Value();
        } else {
            const nlohmann::json config =
                network::transport::ParseDocumentText(ReadSessionFile(info[0].ToString().Utf8Value()));
            // A missing member reads as null, which the string conversion refuses.
            auto member = [&config](const char* name) {
                return config.is_object() && config.contains(name) ? config.at(name)
                                                                   : nlohmann::json();
            };
            address = member("address").get<std::string>();
            port = member("port").get<std::string>();
            session = member("session").get<std::string>();
        }
    } catch (const std::exception& e) {
        std::cout << "Failed to parse config file. " << e.what() << std::endl;
        return QueueResolvedWithNull(env);
    }
    // The session is opened on the manager's session thread; the promise settles with null on
    // this thread once the outcome is known, through a delivery function of its own (closed by
    // its one delivery, or at environment teardown).
    auto deferred = std::make_shared<Napi::Promise::Deferred>(Napi::Promise::Deferred::New(env));
    std::shared_ptr<DeliverySink> settle;
    try {
        settle = DeliverySink::Open(env, applyEmitRef_.Value(), "DeviceManager:MockServerSession",
                                    AddonData::Of(env).sinks);
        manager_->OpenMockServerSession(
            std::cout, address, port, session, [settle, deferred](bool opened) {
                std::cout << (opened ? "success.\n" : "Failed to start mock client.\n");
                std::cout.flush();
                settle->QueueLastBody([deferred](Napi::Env env, Napi::Function) {
                    deferred->Resolve(env.Null());
                });
            });
    } catch (const std::exception& e) {
        // An error of the native operation is reported as every other error of the call is.
        std::cout << "Failed to parse config file. " << e.what() << std::endl;
        if (settle) {
            settle->Close();
        }
        return QueueResolvedWithNull(env);
    }
    return deferred->Promise();
}

}  // namespace zelkor::bindings
