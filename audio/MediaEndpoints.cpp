/*
 * Matches audio library device records to a USB device by container id, and removes media device
 * nodes by product name. Both lookups hold a LockedContext while they refresh the shared lists,
 * turn each record into a system endpoint and pass its id to IsEndpointOfDevice, which takes no
 * lock itself. The clean-up half shares no state with them: CleanMediaDescriptors calls
 * KBRMediaDevnodeCleanup, which lists the nodes, has the matching ones removed and rescans the
 * device tree. Its steps report through CleanupResult codes, which are turned into text at the
 * end.
 */
#include "audio/MediaEndpoints.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include <miniaudio.h>

#include "Utilities/Logging.h"
#include "audio/AudioBackends.h"
#include "command/Command.h"
#include "command/Exceptions.h"
#include "platform/AudioEndpoints.h"
#include "protocol/ConnectionFacade.h"

namespace zelkor::device::audio {

namespace pconn = protocol::connection;

// Both lists are written and read only while a LockedContext holds the mutex. They are rebuilt by
// each refresh, so an index or reference into them must not be kept after the lock is released.
struct AudioDeviceState {
    std::mutex mutex;
    std::vector<ma_device_info> playback;
    std::vector<ma_device_info> capture;
};

namespace {

using utilities::logging::GlobalTraceAgent;
using utilities::logging::kCategoryBase;
using utilities::logging::kTraceError;
using utilities::logging::kTraceInfo;

// LookupDevicePlaybackAudioEndpoint copies sizeof(record.id) bytes into the 256-byte array, so an
// id type that outgrew the array must stop the build instead of overrunning it.
static_assert(sizeof(ma_device_id) <= sizeof(AudioDeviceId::bytes));

constexpr std::size_t kInstanceIdCharacters = 200;
// Only the starting capacity: GetDeviceRegistryPropertyString grows it when a text turns out to be
// longer.
constexpr std::size_t kPropertyBuffer = 1024;
constexpr int kDeviceListAttempts = 6;

template <class... Args>
void Info(const char* format, Args... args) {
    GlobalTraceAgent().Trace(kTraceInfo, kCategoryBase, nullptr, format, args...);
}

template <class... Args>
void Failure(const char* format, Args... args) {
    GlobalTraceAgent().Trace(kTraceError, kCategoryBase, nullptr, format, args...);
}

// An audio context created for one locked call and released with it, together with the state's
// mutex, on every way out.
class LockedContext {
  public:
    // The mutex is taken before the context is initialised, so contexts made from the same state
    // never overlap. The mutex is not recursive: a function that already holds a LockedContext
    // must not create a second one on that state, or it would block on itself.
    explicit LockedContext(AudioDeviceState& state) : lock_(state.mutex) {
        if (InitAudioContext(context_.get()) != MA_SUCCESS) {
            lock_.unlock();
            // Throwing from the constructor means the destructor does not run, so
            // ma_context_uninit is never called on a context that failed to initialise. The
            // members are still destroyed, which frees the memory.
            throw command::kMissingChannelOrArgument;
        }
    }
    // The body runs before the members are destroyed, so the context is shut down while the mutex
    // is still held.
    ~LockedContext() { ma_context_uninit(context_.get()); }
    LockedContext(const LockedContext&) = delete;
    LockedContext& operator=(const LockedContext&) = delete;

    ma_context* Get() { return context_.get(); }

  private:
    // Declared before context_ on purpose: members are destroyed in reverse order, so the
    // context's memory is freed first and the mutex is released last.
    std::unique_lock<std::mutex> lock_;
    std::unique_ptr<ma_context> context_ = std::make_unique<ma_context>();
};

// Fills the state's lists from the context: one attempt and five retries.
void RefreshAudioDevices(AudioDeviceState& state, ma_context* context) {
    // The caller must hold the state's mutex. Clearing first means that when every attempt fails
    // the lists are empty, not stale, and the lookups then behave as if there were no devices.
    state.playback.clear();
    state.capture.clear();
    ma_result result = MA_ERROR;
    for (int attempt = 0; attempt < kDeviceListAttempts; ++attempt) {
        ma_device_info* playback = nullptr;
        ma_device_info* capture = nullptr;
        ma_uint32 playbackCount = 0;
        ma_uint32 captureCount = 0;
        result = ma_context_get_devices(context, &playback, &playbackCount, &capture, &captureCount);
        if (result == MA_SUCCESS) {
            // The arrays belong to the context and go away with it, so the records are copied into
            // the state's own vectors.
            state.playback.assign(playback, playback + playbackCount);
            state.capture.assign(capture, capture + captureCount);
            return;
        }
    }
    // The generic MA_ERROR is left unprinted; only a more specific status from the last attempt is
    // reported.
    if (result != MA_ERROR) {
        std::printf("no success refreshing miniaudio devices. status: %d\n", static_cast<int>(result));
        std::fflush(stdout);
    }
}

platform::DeviceRecordEndpoint EndpointOf(platform::AudioFlow flow, const ma_device_info& record) {
    return platform::GetAudioEndpoints().EndpointOfDeviceRecord(flow, &record.id, sizeof(record.id),
                                                                record.isDefault != 0);
}

void Print(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// One flow of IsEndpointOfDevice: 1 match, 0 no match, -1 a failed call.
int SearchFlow(platform::AudioFlow flow, const Guid& containerId, const std::wstring& endpointId) {
    std::unique_ptr<platform::AudioEndpointCollection> collection;
    if (platform::GetAudioEndpoints().OpenActiveEndpoints(flow, collection) !=
            platform::Error::kNone ||
        !collection) {
        // A null collection counts as a failure even when the call reported success, since the
        // code below dereferences it.
        return -1;
    }
    std::uint32_t count = 0;
    if (collection->Count(count) != platform::Error::kNone) {
        return -1;
    }
    if (count == 0) {
        Print("No endpoints found.\n");
        // An empty flow is a plain non-match, not an error, so IsEndpointOfDevice still goes on to
        // the next flow.
        return 0;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        std::wstring id;
        if (collection->GetId(i, id) != platform::Error::kNone) {
            return -1;
        }
        if (id != endpointId) {
            continue;
        }
        // The container id is read only for the endpoint whose id matched, so an unreadable
        // container on some other endpoint does not fail the search. A failed GetId on an earlier
        // endpoint does end it.
        Guid container;
        if (collection->ReadContainerId(i, container) != platform::Error::kNone) {
            return -1;
        }
        if (container == containerId) {
            return 1;
        }
    }
    return 0;
}

}  // namespace

AudioDeviceState& GetAudioDeviceState() {
    // Built on the first call, with initialisation that the language makes thread-safe. Callers
    // are serialised only if they all pass this one object.
    static AudioDeviceState state;
    return state;
}

AudioDeviceId LookupDevicePlaybackAudioEndpoint(AudioDeviceState& state, const Guid& containerId) {
    AudioDeviceId result;
    {
        LockedContext context(state);
        RefreshAudioDevices(state, context.Get());
        for (const auto& record : state.playback) {
            if (IsEndpointOfDevice(containerId, EndpointOf(platform::AudioFlow::kRender, record).id)) {
                // The array starts zeroed, so the bytes after the copied id stay zero.
                std::memcpy(result.bytes.data(), &record.id, sizeof(record.id));
                return result;
            }
        }
    }
    // Placed outside the inner block so that the context is shut down and the mutex released
    // before the exception is created.
    throw command::UnsupportedCommandException("Media device not found.");
}

bool IsEndpointOfDevice(const Guid& containerId, const std::wstring& endpointId) {
    for (const auto flow : {platform::AudioFlow::kRender, platform::AudioFlow::kCapture}) {
        const int found = SearchFlow(flow, containerId, endpointId);
        if (found < 0) {
            Print("Error!\n");
            // A failure in the render flow ends the search at once: the capture flow is not tried,
            // even if the endpoint would be found there.
            return false;
        }
        if (found > 0) {
            return true;
        }
    }
    return false;
}

bool IsDefaultAudioEndpoint(AudioDeviceState& state, const Guid& containerId) {
    LockedContext context(state);
    RefreshAudioDevices(state, context.Get());
    // The two flags gather over all records, so the defaults may come from different records of
    // the same container. A device that is the default speaker but not the default microphone
    // gives true && false, hence false.
    bool speaker = false;
    bool microphone = false;
    for (const auto& record : state.playback) {
        const auto endpoint = EndpointOf(platform::AudioFlow::kRender, record);
        if (IsEndpointOfDevice(containerId, endpoint.id)) {
            speaker = speaker || endpoint.isDefault;
        }
    }
    for (const auto& record : state.capture) {
        const auto endpoint = EndpointOf(platform::AudioFlow::kCapture, record);
        if (IsEndpointOfDevice(containerId, endpoint.id)) {
            microphone = microphone || endpoint.isDefault;
        }
    }
    return speaker && microphone;
}

// ---- Device-node clean-up ---------------------------------------------------------------------

std::string MediaProductName(int productKind) {
    switch (productKind) {
        case pconn::kProductKbr5:
            return "KBR5";
        case pconn::kProductKbr6:
            return "KBR6";
        case pconn::kProductKbr7:
            return "Zelkor audio";
        default:
            // The empty name is a signal to RemoveKBRDeviceInstances, which then matches no node
            // and ends with kCleanupNotFound.
            return "";
    }
}

std::string CleanupResultText(int result) {
    // Each text starts with a separator because it is appended to another message. The default
    // covers kCleanupFailed and any value outside the enum.
    switch (result) {
        case kCleanupRemoved:
            return " - (KBR media devnode removal message: media devnode removed - please try "
                   "playing again.)";
        case kCleanupNotFound:
            return " - (KBR media devnode removal message: media devnode not found.)";
        case kCleanupRebootRequired:
            return " - (KBR media devnode removal message: reboot required.)";
        case kCleanupAccessDenied:
            return " - (KBR media devnode removal message: access denied - admin mode required.)";
        default:
            return " - (KBR media devnode removal message: remove failed.)";
    }
}

void CleanMediaDescriptors(int productKind, bool& ok, std::string& message) {
    Info("   CleanMediaDescriptors ==>");
    switch (KBRMediaDevnodeCleanup(productKind)) {
        case kCleanupRemoved:
            ok = true;
            message = "media devnode removed ok.";
            break;
        case kCleanupNotFound:
            ok = false;
            message = "media devnode not found.";
            break;
        case kCleanupRebootRequired:
            // A pending reboot still counts as success because the nodes were removed, whereas
            // finding nothing to remove is reported as not ok.
            ok = true;
            message = "media devnode removed - reboot required.";
            break;
        case kCleanupAccessDenied:
            ok = false;
            message = "media devnode access denied - admin mode required.";
            break;
        default:
            ok = false;
            message = "media devnode remove failed.";
            break;
    }
    Info("   <== CleanMediaDescriptors: %s", message);
}

int KBRMediaDevnodeCleanup(int productKind) {
    Info("      KBRMediaDevnodeCleanup ==>");
    const auto devices = ListMediaDevices();
    Info("         %u media devices found.", static_cast<unsigned>(devices.size()));
    const int result = RemoveKBRDeviceInstances(productKind, devices);
    // Only a plain removal triggers the rescan; kCleanupRebootRequired skips it. The root must be
    // located before it can be re-enumerated, and a failure of either step leaves the returned
    // result unchanged.
    if (result == kCleanupRemoved) {
        auto& nodes = platform::GetMediaDeviceNodes();
        if (nodes.LocateRoot() == platform::Error::kNone) {
            nodes.ReenumerateRoot();
        }
    }
    Info("      <== KBRMediaDevnodeCleanup");
    return result;
}

std::vector<MediaDeviceRecord> ListMediaDevices() {
    std::vector<MediaDeviceRecord> records;
    std::unique_ptr<platform::MediaNodeSet> set;
    if (platform::GetMediaDeviceNodes().OpenClassSet(set) != platform::Error::kNone || !set) {
        // A set that cannot be opened looks the same to the caller as a system without media
        // devices.
        return records;
    }
    for (std::size_t index = 0; set->EnumDevice(index) == platform::Error::kNone; ++index) {
        MediaDeviceRecord record = ReadMediaDeviceRecord(*set, index);
        if (!record.instanceId.empty() && !record.name.empty()) {
            records.push_back(std::move(record));
        }
    }
    return records;
}

MediaDeviceRecord ReadMediaDeviceRecord(platform::MediaNodeSet& set, std::size_t index) {
    MediaDeviceRecord record;
    record.name = GetMediaDeviceName(set, index);
    if (set.ReadInstanceId(index, kInstanceIdCharacters, record.instanceId) !=
        platform::Error::kNone) {
        // Clearing the id marks the record as unusable, and ListMediaDevices then drops it.
        record.instanceId.clear();
    }
    return record;
}

std::string GetMediaDeviceName(platform::MediaNodeSet& set, std::size_t index) {
    std::string name =
        GetDeviceRegistryPropertyString(set, index, platform::MediaNodeProperty::kFriendlyName);
    if (name.empty()) {
        name = GetDeviceRegistryPropertyString(set, index,
                                               platform::MediaNodeProperty::kDeviceDescription);
    }
    return name;
}

std::string GetDeviceRegistryPropertyString(platform::MediaNodeSet& set, std::size_t index,
                                            platform::MediaNodeProperty property) {
    std::size_t capacity = kPropertyBuffer;
    for (;;) {
        std::string text;
        std::size_t required = 0;
        bool isText = false;
        const platform::Error error =
            set.ReadProperty(index, property, capacity, text, required, isText);
        if (error == platform::Error::kNone) {
            return text;
        }
        // A longer text is read again into a buffer of the size it asks for.
        if (error != platform::Error::kInsufficientBuffer || !isText || required < capacity) {
            return "";
        }
        capacity = required + 1;
    }
}

int RemoveKBRDeviceInstances(int productKind, const std::vector<MediaDeviceRecord>& devices) {
    Info("        RemoveKBRDeviceInstances ==>");
    std::unique_ptr<platform::MediaNodeSet> set;
    if (platform::GetMediaDeviceNodes().CreateEmptySet(set) != platform::Error::kNone || !set) {
        Failure("          SetupDiCreateDeviceInfoListEx failed.");
        return kCleanupFailed;
    }
    const std::string name = MediaProductName(productKind);
    Info("          Searching for %s media device.", name);
    for (const auto& device : devices) {
        // The name must match exactly and in full, so changing a text in MediaProductName changes
        // which nodes get removed. Matches are gathered in a separate set, and the loop below
        // removes everything in that set.
        if (!name.empty() && device.name == name) {
            set->OpenDevice(device.instanceId);  // a node that cannot be opened is left out
        }
    }
    bool any = false;
    bool reboot = false;
    int result = kCleanupRemoved;
    for (std::size_t index = 0;; ++index) {
        if (set->EnumDevice(index) != platform::Error::kNone) {
            // Enumeration running out is the normal exit. With two nodes where the first asks for
            // a reboot and the second does not, any and reboot are both true and the result is
            // kCleanupRebootRequired; with no node opened it is kCleanupNotFound.
            result = !any ? kCleanupNotFound : (reboot ? kCleanupRebootRequired : kCleanupRemoved);
            break;
        }
        any = true;
        Info("            Found one %s media device at index: %u.", name,
             static_cast<unsigned>(index));
        const int removal = RemoveDevice(*set, index);
        if (removal == kCleanupAccessDenied || removal == kCleanupFailed) {
            // The first failed removal stops the loop and overrides an earlier reboot request.
            // Nodes already removed stay removed, and the rest are left untouched.
            result = removal;
            break;
        }
        if (removal == kCleanupRebootRequired) {
            reboot = true;
        }
    }
    set.reset();
    Info("        <== RemoveKBRDeviceInstances");
    return result;
}

int RemoveDevice(platform::MediaNodeSet& set, std::size_t index) {
    Info("            RemoveDevice ==>");
    std::string instanceId;
    if (const platform::Error error = set.ReadInstanceId(index, kInstanceIdCharacters, instanceId);
        error != platform::Error::kNone) {
        Failure("              SetupDiGetDeviceInfoListDetail or CM_Get_Device_ID_ExA failed. "
                "Error: %u",
                platform::ErrorNumber(error));
        // A node whose instance id cannot be read is not removed.
        return kCleanupFailed;
    }
    if (const platform::Error error = set.RemoveDevice(index); error != platform::Error::kNone) {
        Failure("              SetupDiSetClassInstallParams or SetupDiCallClassInstaller failed. "
                "Error: %u",
                platform::ErrorNumber(error));
        // Access denied is kept apart from other errors because the user can act on it by running
        // in admin mode.
        return error == platform::Error::kAccessDenied ? kCleanupAccessDenied : kCleanupFailed;
    }
    bool needsRestart = false;
    // The restart flag is read after the removal. If it cannot be read, the removal still counts
    // as complete without a reboot.
    if (set.ReadNeedsRestart(index, needsRestart) == platform::Error::kNone && needsRestart) {
        return kCleanupRebootRequired;
    }
    Info("            <== RemoveDevice");
    return kCleanupRemoved;
}

}  // namespace zelkor::device::audio
