/*
 * Simulates audio endpoints and media device nodes in memory, behind the interfaces that
 * GetAudioEndpoints and GetMediaDeviceNodes return. One process-wide State, guarded by its mutex,
 * holds the added records, the planned failures and the call counts. Simulated calls, except
 * EndpointOfDeviceRecord, first go through Planned, which counts the call and may answer an error
 * before any work is done. Opening endpoints or a node set takes a snapshot: endpoint collections
 * copy whole records, while node sets keep only instance ids and look the node up in State again
 * later. The free functions at the end fill, inspect and reset that state.
 */
#include "platform/sim/SimAudio.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace zelkor::platform::sim {
namespace {

// The failure plan of one AudioCall: `skip` calls pass first, then `times` calls fail with
// `error`. Planned counts both fields down in place, so a used-up plan stays in the map with times
// at 0 and lets calls pass.
struct Failure {
    Error error = Error::kFailed;
    int times = 0;  // < 0: for ever
    int skip = 0;
};

// Removal clears `installed` instead of erasing the entry, because ReadNeedsRestart must still
// find the record after the node is gone.
struct Node {
    SimMediaNode record;
    bool installed = true;
};

// Everything the simulated objects share. All access happens with `mutex` held. `removed` lists
// instance ids in order of removal, and `nodes` keeps uninstalled entries until ResetAudio.
struct State {
    std::mutex mutex;
    std::vector<SimAudioEndpoint> endpoints;
    std::vector<Node> nodes;
    std::vector<std::string> removed;
    int reenumerations = 0;
    std::map<AudioCall, Failure> failures;
    std::map<AudioCall, int> counts;
};

State& GetState() {
    // Never destroyed: a thread may still use it while the process ends.
    static auto* state = new State();
    return *state;
}

// Counts the call and answers the failure planned for it, if any. Lock held.
Error Planned(State& state, AudioCall call) {
    // Counted before the plan is consulted, so AudioCallCount includes calls that were made to
    // fail.
    ++state.counts[call];
    auto it = state.failures.find(call);
    if (it == state.failures.end()) {
        return Error::kNone;
    }
    Failure& failure = it->second;
    // Skips are used up before failures. With skip 1 and times 2, the first call passes, the
    // second and third fail, and the fourth passes because times has reached 0. A negative times
    // is never counted down and so never runs out.
    if (failure.skip > 0) {
        --failure.skip;
        return Error::kNone;
    }
    if (failure.times == 0) {
        return Error::kNone;
    }
    if (failure.times > 0) {
        --failure.times;
    }
    return failure.error;
}

// For callers that do not hold the lock. The mutex is not recursive, so code already holding it
// must use the overload taking State; calling this one there would lock it twice.
Error Planned(AudioCall call) {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return Planned(state, call);
}

// A fixed copy of the endpoints that matched when the collection was opened. Later
// AddAudioEndpoint or ResetAudio calls do not change its members or their indices, so only the
// failure plan needs the lock.
class SimEndpointCollection : public AudioEndpointCollection {
  public:
    explicit SimEndpointCollection(std::vector<SimAudioEndpoint> members)
        : members_(std::move(members)) {}

    Error Count(std::uint32_t& count) override {
        if (const Error error = Planned(AudioCall::kEndpointCount); error != Error::kNone) {
            return error;
        }
        count = static_cast<std::uint32_t>(members_.size());
        return Error::kNone;
    }

    Error GetId(std::uint32_t index, std::wstring& id) override {
        if (const Error error = Planned(AudioCall::kEndpointGetId); error != Error::kNone) {
            return error;
        }
        // The range check comes after the plan, so a call with a bad index is still counted and
        // can use up a planned failure.
        if (index >= members_.size()) {
            return Error::kInvalidArgument;
        }
        id = members_[index].id;
        return Error::kNone;
    }

    Error ReadContainerId(std::uint32_t index, Guid& containerId) override {
        if (const Error error = Planned(AudioCall::kEndpointReadContainerId);
            error != Error::kNone) {
            return error;
        }
        if (index >= members_.size()) {
            return Error::kInvalidArgument;
        }
        containerId = members_[index].containerId;
        return Error::kNone;
    }

  private:
    std::vector<SimAudioEndpoint> members_;
};

class SimAudioEndpoints : public AudioEndpoints {
  public:
    Error OpenActiveEndpoints(AudioFlow flow,
                              std::unique_ptr<AudioEndpointCollection>& collection) override {
        // Cleared first, so that a failing call leaves the caller with null and not with an
        // earlier collection.
        collection.reset();
        State& state = GetState();
        std::vector<SimAudioEndpoint> members;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            if (const Error error = Planned(state, AudioCall::kOpenActiveEndpoints);
                error != Error::kNone) {
                return error;
            }
            for (const auto& endpoint : state.endpoints) {
                // Indices in the collection count only the matches. With an active render, a
                // capture and another active render endpoint added in that order, index 1 of the
                // render collection is the third one added.
                if (endpoint.flow == flow && endpoint.active) {
                    members.push_back(endpoint);
                }
            }
        }
        collection = std::make_unique<SimEndpointCollection>(std::move(members));
        return Error::kNone;
    }

    DeviceRecordEndpoint EndpointOfDeviceRecord(AudioFlow flow, const void* deviceId,
                                                std::size_t size, bool recordIsDefault) override {
        // The null backend's device id is an int.
        int number = 0;
        // A null or too short id leaves number at 0, which names the bare endpoint of that flow.
        // The bytes are copied with memcpy because the pointer carries no promise of type or
        // alignment.
        if (deviceId != nullptr && size >= sizeof(number)) {
            std::memcpy(&number, deviceId, sizeof(number));
        }
        DeviceRecordEndpoint endpoint;
        endpoint.id = NullRecordEndpointId(flow);
        // Number 2 on the render flow gives "{0.0.0.00000000}.{null-render}.2"; number 0 adds no
        // suffix.
        if (number != 0) {
            endpoint.id += L"." + std::to_wstring(number);
        }
        endpoint.isDefault = recordIsDefault;
        State& state = GetState();
        std::lock_guard<std::mutex> lock(state.mutex);
        // A registered endpoint with the same flow and id overrides the caller's default flag,
        // whether it is active or not. Without a match, recordIsDefault stands.
        for (const auto& known : state.endpoints) {
            if (known.flow == flow && known.id == endpoint.id) {
                endpoint.isDefault = known.isDefault;
                break;
            }
        }
        return endpoint;
    }
};

// A list of instance ids into State. An index stays valid for the life of the set, since members
// are only appended, but the node behind it can be uninstalled meanwhile; ReadProperty and
// RemoveDevice then answer kNotFound.
class SimMediaNodeSet : public MediaNodeSet {
  public:
    // A class snapshot: every installed node. An empty set: none until OpenDevice adds some.
    explicit SimMediaNodeSet(bool snapshot) {
        // Reads State without locking, so whoever builds a snapshot must already hold the mutex,
        // as OpenClassSet does.
        if (snapshot) {
            State& state = GetState();
            for (const auto& node : state.nodes) {
                if (node.installed) {
                    members_.push_back(node.record.instanceId);
                }
            }
        }
    }

    Error EnumDevice(std::size_t index) override {
        if (const Error error = Planned(AudioCall::kMediaEnumDevice); error != Error::kNone) {
            return error;
        }
        return index < members_.size() ? Error::kNone : Error::kNoMoreItems;
    }

    Error ReadInstanceId(std::size_t index, std::size_t maxCharacters,
                         std::string& instanceId) override {
        if (const Error error = Planned(AudioCall::kMediaReadInstanceId); error != Error::kNone) {
            return error;
        }
        if (index >= members_.size()) {
            return Error::kInvalidArgument;
        }
        // The limit counts characters without a terminator: an id of 10 characters fits a limit of
        // 10.
        if (members_[index].size() > maxCharacters) {
            return Error::kInsufficientBuffer;
        }
        instanceId = members_[index];
        return Error::kNone;
    }

    Error ReadProperty(std::size_t index, MediaNodeProperty property, std::size_t capacity,
                       std::string& text, std::size_t& required, bool& isText) override {
        State& state = GetState();
        std::lock_guard<std::mutex> lock(state.mutex);
        if (const Error error = Planned(state, AudioCall::kMediaReadProperty);
            error != Error::kNone) {
            return error;
        }
        if (index >= members_.size()) {
            return Error::kInvalidArgument;
        }
        const Node* node = Find(state, members_[index]);
        if (node == nullptr) {
            return Error::kNotFound;
        }
        const std::string& value = property == MediaNodeProperty::kFriendlyName
                                       ? node->record.friendlyName
                                       : node->record.description;
        // An empty string in the record stands for a property the node does not have.
        if (value.empty()) {
            return Error::kNotFound;
        }
        isText = true;
        // The size includes a terminator and is set before the capacity check, so a caller that
        // got kInsufficientBuffer can retry with it. "Mic" needs 4: capacity 3 fails and reports
        // 4, capacity 4 succeeds.
        required = value.size() + 1;
        if (required > capacity) {
            return Error::kInsufficientBuffer;
        }
        text = value;
        return Error::kNone;
    }

    Error OpenDevice(const std::string& instanceId) override {
        State& state = GetState();
        std::lock_guard<std::mutex> lock(state.mutex);
        if (const Error error = Planned(state, AudioCall::kMediaOpenDevice);
            error != Error::kNone) {
            return error;
        }
        if (Find(state, instanceId) == nullptr) {
            return Error::kNotFound;
        }
        // The opened node gets the next index. There is no check for duplicates, so opening the
        // same id twice yields two members.
        members_.push_back(instanceId);
        return Error::kNone;
    }

    Error RemoveDevice(std::size_t index) override {
        State& state = GetState();
        std::lock_guard<std::mutex> lock(state.mutex);
        if (const Error error = Planned(state, AudioCall::kMediaRemoveDevice);
            error != Error::kNone) {
            return error;
        }
        if (index >= members_.size()) {
            return Error::kInvalidArgument;
        }
        Node* node = Find(state, members_[index]);
        if (node == nullptr) {
            return Error::kNotFound;
        }
        // The record decides the outcome. A denied or failed removal leaves the node installed and
        // unlisted in `removed`, while kNeedsReboot removes it just as kRemoved does and differs
        // only in what ReadNeedsRestart later reports.
        switch (node->record.removal) {
            case RemovalOutcome::kAccessDenied:
                return Error::kAccessDenied;
            case RemovalOutcome::kFails:
                return Error::kFailed;
            case RemovalOutcome::kRemoved:
            case RemovalOutcome::kNeedsReboot:
                break;
        }
        node->installed = false;
        state.removed.push_back(node->record.instanceId);
        return Error::kNone;
    }

    Error ReadNeedsRestart(std::size_t index, bool& needsRestart) override {
        State& state = GetState();
        std::lock_guard<std::mutex> lock(state.mutex);
        if (const Error error = Planned(state, AudioCall::kMediaReadNeedsRestart);
            error != Error::kNone) {
            return error;
        }
        if (index >= members_.size()) {
            return Error::kInvalidArgument;
        }
        // Removed nodes keep their record until the set goes.
        for (const auto& node : state.nodes) {
            if (node.record.instanceId == members_[index]) {
                needsRestart = node.record.removal == RemovalOutcome::kNeedsReboot;
                return Error::kNone;
            }
        }
        return Error::kNotFound;
    }

  private:
    // Finds installed nodes only. The lock must be held for as long as the returned pointer is
    // used, since AddMediaNode may reallocate the vector.
    static Node* Find(State& state, const std::string& instanceId) {
        for (auto& node : state.nodes) {
            if (node.installed && node.record.instanceId == instanceId) {
                return &node;
            }
        }
        return nullptr;
    }

    std::vector<std::string> members_;
};

class SimMediaDeviceNodes : public MediaDeviceNodes {
  public:
    Error OpenClassSet(std::unique_ptr<MediaNodeSet>& set) override {
        set.reset();
        State& state = GetState();
        std::lock_guard<std::mutex> lock(state.mutex);
        if (const Error error = Planned(state, AudioCall::kOpenMediaClassSet);
            error != Error::kNone) {
            return error;
        }
        // Built while the lock is still held, as the snapshot constructor requires.
        set = std::make_unique<SimMediaNodeSet>(true);
        return Error::kNone;
    }

    Error CreateEmptySet(std::unique_ptr<MediaNodeSet>& set) override {
        set.reset();
        // The locking overload fits here, because an empty set reads nothing from State when
        // built.
        if (const Error error = Planned(AudioCall::kCreateMediaSet); error != Error::kNone) {
            return error;
        }
        set = std::make_unique<SimMediaNodeSet>(false);
        return Error::kNone;
    }

    Error LocateRoot() override { return Planned(AudioCall::kLocateRoot); }

    Error ReenumerateRoot() override {
        State& state = GetState();
        std::lock_guard<std::mutex> lock(state.mutex);
        if (const Error error = Planned(state, AudioCall::kReenumerateRoot);
            error != Error::kNone) {
            return error;
        }
        // Counts successful calls only; AudioCallCount(kReenumerateRoot) also includes the failed
        // ones.
        ++state.reenumerations;
        return Error::kNone;
    }
};

}  // namespace

// Also the stem to which EndpointOfDeviceRecord adds a device number, so an endpoint added under
// this id matches device number 0.
std::wstring NullRecordEndpointId(AudioFlow flow) {
    return flow == AudioFlow::kRender ? L"{0.0.0.00000000}.{null-render}"
                                      : L"{0.0.1.00000000}.{null-capture}";
}

void AddAudioEndpoint(const SimAudioEndpoint& endpoint) {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.endpoints.push_back(endpoint);
}

void AddMediaNode(const SimMediaNode& node) {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.nodes.push_back(Node{node, true});
}

std::vector<std::string> InstalledMediaNodes() {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    std::vector<std::string> ids;
    for (const auto& node : state.nodes) {
        if (node.installed) {
            ids.push_back(node.record.instanceId);
        }
    }
    return ids;
}

std::vector<std::string> RemovedMediaNodes() {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.removed;
}

int ReenumerationCount() {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.reenumerations;
}

// Replaces any earlier plan for this call, including its remaining skips. Call counts are kept,
// and times 0 turns the failure off.
void FailAudioCall(AudioCall call, Error error, int times, int skip) {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.failures[call] = Failure{error, times, skip};
}

int AudioCallCount(AudioCall call) {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.counts.find(call);
    return it == state.counts.end() ? 0 : it->second;
}

// Empties the contents but keeps the State object. Sets opened earlier keep their ids, which no
// longer resolve to a node, while endpoint collections go on serving their copies.
void ResetAudio() {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.endpoints.clear();
    state.nodes.clear();
    state.removed.clear();
    state.reenumerations = 0;
    state.failures.clear();
    state.counts.clear();
}

}  // namespace zelkor::platform::sim

namespace zelkor::platform {

AudioEndpoints& GetAudioEndpoints() {
    // Never destroyed: a thread may still use it while the process ends.
    static auto* endpoints = new sim::SimAudioEndpoints();
    return *endpoints;
}

MediaDeviceNodes& GetMediaDeviceNodes() {
    // Never destroyed: a thread may still use it while the process ends.
    static auto* nodes = new sim::SimMediaDeviceNodes();
    return *nodes;
}

}  // namespace zelkor::platform
