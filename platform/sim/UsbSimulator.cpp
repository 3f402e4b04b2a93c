/*
 * Simulates USB, HID and WinUSB devices in memory behind the DeviceRegistry, HidDevice and
 * WinUsbDevice interfaces. Attach builds a device from a spec; the registry lists its paths,
 * opening a path gives a handle, and reads and writes on that handle become pending transfers. A
 * read ends when queued data reaches it, while a write is passed to the test's responder, whose
 * reply ends the write and may queue data for later reads. Devices, handles, transfers, injected
 * failures and call counts share one state under a single mutex. That mutex is released while a
 * responder runs, so a responder may itself call the fixture functions.
 */
#include "platform/sim/UsbSimulator.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "platform/DeviceRegistry.h"
#include "platform/HidDevice.h"
#include "platform/WinUsbDevice.h"

namespace zelkor::platform::sim {
namespace {

using utilities::timing::Duration;

// ---- Simulated objects -----------------------------------------------------------------------

struct HidState {
    HidInterfaceSpec desc;
    std::wstring path;
    // Holds reports that no read has taken yet. The code that appends here calls DeliverHidInput
    // before it gives up the lock, so between calls the queue is non-empty only when the
    // collection has no pending read.
    std::deque<Bytes> inputReports;
    // Requests in the order they were made, appended before the responder is asked, so a request
    // is logged even when its reply is a failure or a hang.
    std::vector<HidRequest> log;
};

// The run-time side of a WinUSB function. Queues and write logs are keyed by pipe id and belong to
// the function, so all interface handles opened on it share them.
struct FunctionState {
    WinUsbFunctionSpec desc;
    std::wstring path;
    std::map<std::uint8_t, std::deque<Bytes>> inData;
    std::map<std::uint8_t, std::vector<Bytes>> written;
};

// Shared by the device map, open handles and transfers, so it outlives its removal for as long as
// one of them still refers to it. After Attach the two vectors neither grow nor shrink, which is
// why handles can name a collection or function by its index.
struct DeviceState {
    DeviceId id = 0;
    UsbDeviceSpec desc;
    std::wstring path;
    std::wstring instanceId;
    std::vector<HidState> hids;
    std::vector<FunctionState> functions;
    // Cleared by Remove and Reset before the device leaves the map. Handles still point at this
    // object, and this flag is how they learn that they must answer kDeviceGone.
    bool present = true;
};
using DevicePtr = std::shared_ptr<DeviceState>;

enum class TransferKind { kHidRead, kHidWrite, kPipeRead, kPipeWrite };

// One read or write, shared by the SimTransfer that the caller holds and, while it runs, by
// State::pending. Once `done` is set, `error` and `transferred` no longer change, because Complete
// ignores a finished transfer.
struct TransferState {
    TransferKind kind = TransferKind::kHidRead;
    DevicePtr device;
    // Says which list it indexes only together with `kind`, so matching code has to compare the
    // kind as well.
    std::size_t index = 0;     // HID collection or WinUSB function
    // HID handles and interface handles come from separate counters. CloseHandle therefore
    // compares the kind too, so that equal numbers from the two tables could not be confused.
    std::uint64_t handle = 0;  // HID handle or interface handle
    std::uint8_t pipeId = 0;
    std::uint8_t* buffer = nullptr;  // reads only; released once done
    std::size_t length = 0;
    bool done = false;
    Error error = Error::kNone;
    std::size_t transferred = 0;
};
using TransferPtr = std::shared_ptr<TransferState>;

struct HidHandleState {
    DevicePtr device;
    std::size_t hid = 0;
};

struct FileHandleState {
    DevicePtr device;
    std::size_t function = 0;
};

// Keeps its own reference to the device, independent of the file handle it was made from, so it
// can still be resolved after that file handle is closed.
struct InterfaceHandleState {
    DevicePtr device;
    std::size_t function = 0;
    std::size_t interfaceIndex = 0;  // 0 = first interface, n = associated interface n-1
};

// A planned failure of one call: the first `skip` calls pass, the next `times` calls fail with
// `error`, and later ones pass again. A negative `times` fails without end.
struct Failure {
    Error error = Error::kFailed;
    int skip = 0;
    int times = -1;
};

// A copy of what the registry reports for one interface, taken when the set is opened. Devices
// attached or removed later do not change a set that is already open.
struct SetEntry {
    std::wstring path;
    bool containerReadable = true;
    Guid containerId;
    bool instanceReadable = true;
    std::wstring instanceId;
};

// `mutex` guards everything here and also the contents of the devices and transfers reached
// through the pointers. `changed` is shared by all transfers, so each waiter has to test its own
// transfer after waking.
struct State {
    std::mutex mutex;
    std::condition_variable changed;
    // The three counters only go up and Reset leaves them alone, so a device id or handle left
    // over from before a Reset is not given out again.
    DeviceId nextDeviceId = 1;
    std::uint64_t nextHandle = 0x2A4;
    std::uint64_t nextInterfaceHandle = 0x10000;
    std::map<DeviceId, DevicePtr> devices;
    std::map<std::int64_t, HidHandleState> hidHandles;
    std::map<std::int64_t, FileHandleState> fileHandles;
    std::map<std::uint64_t, InterfaceHandleState> interfaceHandles;
    // In order of starting, which is what lets DeliverQueued serve the oldest read first. Complete
    // takes a transfer out, so the list holds running transfers only.
    std::list<TransferPtr> pending;
    std::map<Call, Failure> failures;
    std::map<Call, int> counts;
    std::size_t openSets = 0;
};

// Never destroyed: transfers and handles may be released by static destructors of other units.
State& S() {
    static State* state = new State();
    return *state;
}

// Counts the call and answers the injected failure, if any. Lock held.
Error Check(State& s, Call call) {
    // Counted before the failure is looked up, so CallCount includes calls that were made to fail.
    ++s.counts[call];
    auto it = s.failures.find(call);
    if (it == s.failures.end()) {
        return Error::kNone;
    }
    Failure& f = it->second;
    // With skip 1 and times 2, the first call only lowers skip to 0, the second and third fail
    // while times goes from 2 to 0, and the fourth passes. The entry stays in the map at times 0
    // and has no further effect.
    if (f.skip > 0) {
        --f.skip;
        return Error::kNone;
    }
    if (f.times == 0) {
        return Error::kNone;
    }
    // A negative count is left as it is, so that failure lasts until ClearFailures, Reset or
    // another FailCall for the same call.
    if (f.times > 0) {
        --f.times;
    }
    return f.error;
}

// Finishes a transfer and wakes its waiters. Lock held.
void Complete(State& s, const TransferPtr& t, Error error, std::size_t transferred) {
    // The first outcome stands. Cancelling or destroying a transfer that already received its data
    // must not turn it into a cancelled one.
    if (t->done) {
        return;
    }
    t->done = true;
    t->error = error;
    t->transferred = transferred;
    // Once a transfer has ended the caller may free its buffer, so the pointer is dropped here and
    // no later delivery can write through it.
    t->buffer = nullptr;
    s.pending.remove(t);
    s.changed.notify_all();
}

// Pads to four digits: 0x4A gives "004a", or "004A" when `upper` is set. A 16-bit value needs at
// most four digits, so the text and its terminator fit in the array.
std::wstring Hex4(std::uint16_t value, bool upper) {
    wchar_t text[8] = {};
    std::swprintf(text, 8, upper ? L"%04X" : L"%04x", static_cast<unsigned>(value));
    return text;
}

// Used when the function's spec brings no device descriptor of its own. The ids are stored low
// byte first, as USB does: vendor 0x1234 becomes 0x34, 0x12. The first byte is the length and must
// equal the number of bytes listed, 18.
Bytes DefaultDeviceDescriptor(const UsbDeviceSpec& desc) {
    return Bytes{18,
                 kUsbDeviceDescriptor,
                 0x00,
                 0x02,
                 0x00,
                 0x00,
                 0x00,
                 64,
                 static_cast<std::uint8_t>(desc.vendorId & 0xFF),
                 static_cast<std::uint8_t>(desc.vendorId >> 8),
                 static_cast<std::uint8_t>(desc.productId & 0xFF),
                 static_cast<std::uint8_t>(desc.productId >> 8),
                 0x00,
                 0x01,
                 1,
                 2,
                 3,
                 1};
}

DevicePtr FindDevice(State& s, DeviceId id) {
    auto it = s.devices.find(id);
    return it == s.devices.end() ? nullptr : it->second;
}

// Null for an unknown device or an index past the end. The pointer stays good after the local
// reference is gone because the device map still holds the device; use it only while the lock is
// held. FindFunction follows the same rules.
HidState* FindHid(State& s, DeviceId id, std::size_t index) {
    DevicePtr d = FindDevice(s, id);
    return d && index < d->hids.size() ? &d->hids[index] : nullptr;
}

FunctionState* FindFunction(State& s, DeviceId id, std::size_t index) {
    DevicePtr d = FindDevice(s, id);
    return d && index < d->functions.size() ? &d->functions[index] : nullptr;
}

// Hands queued data, oldest first, to the pending reads that `isReader` picks, oldest first, until
// either runs out. Lock held.
template <class Predicate>
void DeliverQueued(State& s, std::deque<Bytes>& queue, Predicate isReader) {
    // Each round uses up one queued packet and one pending read, since Complete removes the read
    // from the list. That is what makes the loop end.
    while (!queue.empty()) {
        auto it = std::find_if(s.pending.begin(), s.pending.end(),
                               [&](const TransferPtr& t) { return isReader(*t); });
        if (it == s.pending.end()) {
            return;
        }
        // A copy of the pointer rather than a reference into the list, because Complete erases
        // that list entry.
        TransferPtr t = *it;
        const Bytes data = std::move(queue.front());
        queue.pop_front();
        // One packet fills one read. A 64-byte packet given to a 32-byte read completes it with 32
        // bytes, and the rest of the packet is gone because it has already left the queue. A
        // 10-byte packet completes the same read with 10 bytes; packets are not joined.
        const std::size_t n = std::min(data.size(), t->length);
        std::memcpy(t->buffer, data.data(), n);
        Complete(s, t, Error::kNone, n);
    }
}

// Hands queued input reports to pending reads of the collection. Lock held.
void DeliverHidInput(State& s, const DevicePtr& device, std::size_t hid) {
    DeliverQueued(s, device->hids[hid].inputReports, [&](const TransferState& t) {
        return t.kind == TransferKind::kHidRead && t.device == device && t.index == hid;
    });
}

// Hands queued IN packets to pending reads of the pipe. Lock held.
void DeliverPipeData(State& s, const DevicePtr& device, std::size_t function, std::uint8_t pipe) {
    // Indexing the map creates an empty queue the first time a pipe is used, which delivers
    // nothing. A read matches by function and pipe, not by interface handle, so data reaches the
    // oldest read of the pipe whichever handle started it.
    DeliverQueued(s, device->functions[function].inData[pipe], [&](const TransferState& t) {
        return t.kind == TransferKind::kPipeRead && t.device == device && t.index == function &&
               t.pipeId == pipe;
    });
}

// Cancels the running transfers that match. Lock held.
template <class Predicate>
void CompleteMatching(State& s, Predicate predicate, Error error) {
    // Collected first and completed afterwards: Complete removes entries from s.pending, which
    // would invalidate the iterator of a loop running over that list.
    std::vector<TransferPtr> matching;
    for (const TransferPtr& t : s.pending) {
        if (predicate(*t)) {
            matching.push_back(t);
        }
    }
    for (const TransferPtr& t : matching) {
        Complete(s, t, error, 0);
    }
}

// Opens a handle on the present interface (HID collection or WinUSB function, as `interfaces`
// names) that has the path: the interface's open error when it has one, kNotFound when no
// interface has the path. Lock held.
template <class Interface, class HandleState>
Error OpenByPath(State& s, std::vector<Interface> DeviceState::*interfaces,
                 const std::wstring& path, std::map<std::int64_t, HandleState>& handles,
                 DeviceHandle& handle) {
    // Goes through devices in order of id, and the first interface with the path decides. If that
    // one has an open error, the error is returned without looking for another interface of the
    // same path. `handle` is written on success only.
    for (const auto& [id, device] : s.devices) {
        if (!device->present) {
            continue;
        }
        const std::vector<Interface>& list = (*device).*interfaces;
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (list[i].path != path) {
                continue;
            }
            if (list[i].desc.openError != Error::kNone) {
                return list[i].desc.openError;
            }
            // HID and file handles draw from the same counter in steps of 4, so the first two
            // opens give 0x2A4 and 0x2A8 whichever kind they are, and a number is never in both
            // tables.
            handle = static_cast<DeviceHandle>(s.nextHandle);
            s.nextHandle += 4;
            handles[handle] = HandleState{device, i};
            return Error::kNone;
        }
    }
    return Error::kNotFound;
}

// Counts the call, applies an injected failure and finds the open handle's entry: kInvalidArgument
// for a handle that is not open, kDeviceGone once its device is removed. Lock held.
template <class Map>
Error FindOpenHandle(State& s, Call call, Map& handles, typename Map::key_type key,
                     typename Map::mapped_type*& entry) {
    // The injected failure comes before the handle is looked at, so a test can make a call fail
    // whatever handle is passed, and a call with a bad handle still counts.
    if (Error e = Check(s, call); e != Error::kNone) {
        return e;
    }
    auto it = handles.find(key);
    if (it == handles.end()) {
        return Error::kInvalidArgument;
    }
    // Removing a device leaves its handles in the tables. They answer kDeviceGone here until they
    // are closed, which still succeeds.
    if (!it->second.device->present) {
        return Error::kDeviceGone;
    }
    // Points into the map. Adding other handles does not move it, but closing this one ends its
    // life, so callers copy the entry before they release the lock.
    entry = &it->second;
    return Error::kNone;
}

// Closes a handle whose transfers are of the kinds `read` and `write`: its running transfers end
// cancelled. kInvalidArgument when the handle is not open. Lock held.
template <class Map>
Error CloseHandle(State& s, Map& handles, typename Map::key_type key, TransferKind read,
                  TransferKind write) {
    // Closing twice gives kInvalidArgument the second time. There is no call to Check here, so
    // closing a handle is neither counted nor open to injected failures.
    if (handles.erase(key) == 0) {
        return Error::kInvalidArgument;
    }
    CompleteMatching(
        s,
        [&](const TransferState& t) {
            return (t.kind == read || t.kind == write) &&
                   t.handle == static_cast<std::uint64_t>(key);
        },
        Error::kCancelled);
    return Error::kNone;
}

// Applies a device's answer to a write transfer: a failure ends it with the reply's error, a hang
// leaves it running, an answer completes it with all `length` bytes. True for an answer, whose
// reports the caller then queues. Nothing happens to a transfer that ended meanwhile (cancelled,
// closed, aborted or removed). Lock held.
bool CompleteWrite(State& s, const TransferPtr& t, const Reply& reply, std::size_t length) {
    // The responder ran without the lock, so the transfer may have ended in the meantime.
    // Returning false also keeps the caller from queueing reports for a write that did not go
    // through.
    if (t->done) {
        return false;
    }
    switch (reply.outcome) {
        case Outcome::kFail:
            Complete(s, t, reply.error, 0);
            return false;
        case Outcome::kHang:
            return false;
        case Outcome::kAnswer:
            break;
    }
    Complete(s, t, Error::kNone, length);
    return true;
}

// ---- Pending transfers -----------------------------------------------------------------------

class SimTransfer : public PendingTransfer {
  public:
    explicit SimTransfer(TransferPtr state) : state_(std::move(state)) {}

    // Takes the lock, and the mutex is not recursive, so a SimTransfer must not be destroyed by
    // code that already holds it. That is why the Start methods reset `pending` before locking.
    ~SimTransfer() override {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        Complete(s, state_, Error::kCancelled, 0);
    }

    WaitOutcome Wait(Duration timeout) override {
        State& s = S();
        std::unique_lock<std::mutex> lock(s.mutex);
        // An injected failure returns at once and leaves the transfer running.
        if (Check(s, Call::kTransferWait) != Error::kNone) {
            return WaitOutcome::kFailed;
        }
        // The lock is released while waiting, which lets another thread deliver data or cancel.
        // The condition is tested again on each wake-up because `changed` also signals the end of
        // other transfers. A timeout does not cancel the transfer, so its buffer must stay valid.
        const bool done =
            utilities::timing::WaitFor(s.changed, lock, timeout, [&] { return state_->done; });
        return done ? WaitOutcome::kCompleted : WaitOutcome::kTimedOut;
    }

    void Cancel() override {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        Complete(s, state_, Error::kCancelled, 0);
    }

    // Without `wait`, a running transfer gives kIoPending and `transferred` is left alone. With
    // it, the call has no time limit: a write whose responder hung returns only once it is
    // cancelled, aborted, closed or its device removed. Calling it again after the end gives the
    // same result.
    Error Finish(bool wait, std::size_t& transferred) override {
        State& s = S();
        std::unique_lock<std::mutex> lock(s.mutex);
        if (!state_->done) {
            if (!wait) {
                return Error::kIoPending;
            }
            s.changed.wait(lock, [&] { return state_->done; });
        }
        transferred = state_->transferred;
        return state_->error;
    }

  private:
    TransferPtr state_;
};

TransferPtr NewTransfer(State& s, TransferKind kind, const DevicePtr& device, std::size_t index,
                        std::uint64_t handle, std::uint8_t pipeId, std::uint8_t* buffer,
                        std::size_t length) {
    auto t = std::make_shared<TransferState>();
    t->kind = kind;
    t->device = device;
    t->index = index;
    t->handle = handle;
    t->pipeId = pipeId;
    t->buffer = buffer;
    t->length = length;
    // Appended at the end to keep the list in order of starting. The caller must hold the lock,
    // and a read must be registered here before queued data is delivered, or the delivery would
    // not find it.
    s.pending.push_back(t);
    return t;
}

// ---- Device registry -------------------------------------------------------------------------

class SimInterfaceSet : public DeviceInterfaceSet {
  public:
    explicit SimInterfaceSet(std::vector<SetEntry> entries) : entries_(std::move(entries)) {}

    ~SimInterfaceSet() override {
        if (!closed_) {
            State& s = S();
            std::lock_guard<std::mutex> lock(s.mutex);
            closed_ = true;
            --s.openSets;
        }
    }

    Error EnumDevice(std::size_t index) override { return Enumerate(Call::kEnumDevice, index); }

    Error ReadContainerId(std::size_t index, Bytes& property) override {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (Error e = Check(s, Call::kReadContainerId); e != Error::kNone) {
            return e;
        }
        if (index >= entries_.size()) {
            return Error::kNoMoreItems;
        }
        if (!entries_[index].containerReadable) {
            return Error::kNotFound;
        }
        // The property is the raw memory of the Guid, so its size is sizeof(Guid) and the reader
        // must copy it back the same way.
        property.resize(sizeof(Guid));
        std::memcpy(property.data(), &entries_[index].containerId, sizeof(Guid));
        return Error::kNone;
    }

    Error ReadInstanceId(std::size_t index, std::size_t maxCharacters,
                         std::wstring& instanceId) override {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (Error e = Check(s, Call::kReadInstanceId); e != Error::kNone) {
            return e;
        }
        if (index >= entries_.size()) {
            return Error::kNoMoreItems;
        }
        const SetEntry& entry = entries_[index];
        if (!entry.instanceReadable) {
            return Error::kNotFound;
        }
        // Counts characters without a terminator: an id of 10 characters passes with a limit of 10
        // and gives kInsufficientBuffer with 9. `instanceId` is not changed on failure.
        if (entry.instanceId.size() > maxCharacters) {
            return Error::kInsufficientBuffer;
        }
        instanceId = entry.instanceId;
        return Error::kNone;
    }

    Error EnumInterface(std::size_t index) override {
        return Enumerate(Call::kEnumInterface, index);
    }

    Error GetInterfacePath(std::size_t index, std::wstring& path) override {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (Error e = Check(s, Call::kGetInterfacePath); e != Error::kNone) {
            return e;
        }
        if (index >= entries_.size()) {
            return Error::kNoMoreItems;
        }
        path = entries_[index].path;
        return Error::kNone;
    }

    Error Close() override {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (closed_) {
            return Error::kInvalidArgument;
        }
        // Marked closed before the injected failure is asked for. A Close made to fail therefore
        // still releases the set, and a second Close gives kInvalidArgument without being counted.
        closed_ = true;
        --s.openSets;
        return Check(s, Call::kCloseInterfaceSet);
    }

  private:
    // Devices and interfaces of a set are the same entries: kNoMoreItems past the last one.
    Error Enumerate(Call call, std::size_t index) {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (Error e = Check(s, call); e != Error::kNone) {
            return e;
        }
        return index < entries_.size() ? Error::kNone : Error::kNoMoreItems;
    }

    std::vector<SetEntry> entries_;
    bool closed_ = false;
};

class SimDeviceRegistry : public DeviceRegistry {
  public:
    Error OpenInterfaceSet(const Guid& interfaceClass,
                           std::unique_ptr<DeviceInterfaceSet>& set) override {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (Error e = Check(s, Call::kOpenInterfaceSet); e != Error::kNone) {
            return e;
        }
        std::vector<SetEntry> entries;
        for (const auto& [id, device] : s.devices) {
            if (!device->present) {
                continue;
            }
            const UsbDeviceSpec& desc = device->desc;
            // Holds what the entries of a device have in common. Interfaces copy it and replace
            // the path and the readability of the container id; the container id and instance id
            // remain those of the device.
            SetEntry base;
            base.containerId = desc.containerId;
            base.containerReadable = desc.containerIdReadable;
            base.instanceReadable = desc.instanceIdReadable;
            base.instanceId = device->instanceId;
            // One entry an interface (HID collection or WinUSB function), whose container id
            // is readable as the interface says, or else as its device says.
            const auto addInterfaces = [&](const auto& interfaces) {
                for (const auto& iface : interfaces) {
                    SetEntry entry = base;
                    entry.path = iface.path;
                    // The interface's own setting wins when it has one. For example, false on a
                    // collection hides the container id there even though its device says true,
                    // while an unset value follows the device.
                    entry.containerReadable =
                        iface.desc.containerIdReadable.value_or(desc.containerIdReadable);
                    entries.push_back(entry);
                }
            };
            // A class other than these three adds no entries. The call then still succeeds with an
            // empty set, whose first enumeration gives kNoMoreItems.
            if (interfaceClass == kUsbDeviceInterfaceClass) {
                SetEntry entry = base;
                entry.path = device->path;
                entries.push_back(entry);
            } else if (interfaceClass == kHidInterfaceClass) {
                addInterfaces(device->hids);
            } else if (interfaceClass == kWinUsbInterfaceClass) {
                addInterfaces(device->functions);
            }
        }
        ++s.openSets;
        set = std::make_unique<SimInterfaceSet>(std::move(entries));
        return Error::kNone;
    }
};

// ---- HID -------------------------------------------------------------------------------------

class SimHidDevice : public HidDevice {
  public:
    Error Open(const std::wstring& path, DeviceHandle& handle) override {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (Error e = Check(s, Call::kHidOpen); e != Error::kNone) {
            return e;
        }
        return OpenByPath(s, &DeviceState::hids, path, s.hidHandles, handle);
    }

    Error Close(DeviceHandle handle) override {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        return CloseHandle(s, s.hidHandles, handle, TransferKind::kHidRead,
                           TransferKind::kHidWrite);
    }

    Error GetCollectionData(DeviceHandle handle, HidCollectionData& data) override {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        HidState* hid = nullptr;
        if (Error e = Resolve(s, Call::kHidGetCollectionData, handle, hid); e != Error::kNone) {
            return e;
        }
        // The three report lengths are 64 for every collection, and GetCaps passes them on from
        // here. They do not limit the reads and writes, which use the length the caller gives.
        data = HidCollectionData{hid->desc.usagePage, hid->desc.usage, 64, 64, 64};
        return Error::kNone;
    }

    Error GetAttributes(DeviceHandle handle, HidAttributes& attributes) override {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        HidState* hid = nullptr;
        if (Error e = Resolve(s, Call::kHidGetAttributes, handle, hid); e != Error::kNone) {
            return e;
        }
        // Resolve has just found this handle under the same lock, so the index operator finds the
        // existing entry and does not create one.
        const UsbDeviceSpec& desc = s.hidHandles[handle].device->desc;
        // A collection may carry ids that differ from its device's; where it has none, the
        // device's ids are reported.
        attributes.vendorId = hid->desc.vendorId.value_or(desc.vendorId);
        attributes.productId = hid->desc.productId.value_or(desc.productId);
        attributes.versionNumber = 0x0100;
        return Error::kNone;
    }

    Error GetCaps(const HidCollectionData& data, HidCaps& caps) override {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (Error e = Check(s, Call::kHidGetCaps); e != Error::kNone) {
            return e;
        }
        caps = HidCaps{data.usagePage, data.usage, data.inputReportLength, data.outputReportLength,
                       data.featureReportLength};
        return Error::kNone;
    }

    Error StartRead(DeviceHandle handle, std::uint8_t* buffer, std::size_t length,
                    std::unique_ptr<PendingTransfer>& pending, std::size_t& transferred) override {
        // A transfer the caller still holds in `pending` is released first (outside the lock).
        pending.reset();
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        HidState* hid = nullptr;
        if (Error e = Resolve(s, Call::kHidStartRead, handle, hid); e != Error::kNone) {
            return e;
        }
        if (buffer == nullptr || length == 0) {
            return Error::kInvalidArgument;
        }
        transferred = 0;
        const HidHandleState& h = s.hidHandles[handle];
        TransferPtr t = NewTransfer(s, TransferKind::kHidRead, h.device, h.hid,
                                    static_cast<std::uint64_t>(handle), 0, buffer, length);
        pending = std::make_unique<SimTransfer>(t);
        // A report may already be queued, in which case the transfer is complete before this
        // method returns. The result is kIoPending all the same, `transferred` stays 0, and the
        // caller gets the byte count from Finish.
        DeliverHidInput(s, h.device, h.hid);
        return Error::kIoPending;
    }

    Error StartWrite(DeviceHandle handle, const std::uint8_t* data, std::size_t length,
                     std::unique_ptr<PendingTransfer>& pending, std::size_t& transferred) override {
        // A transfer the caller still holds in `pending` is released first (outside the lock).
        pending.reset();
        State& s = S();
        std::unique_lock<std::mutex> lock(s.mutex);
        HidState* hid = nullptr;
        if (Error e = Resolve(s, Call::kHidStartWrite, handle, hid); e != Error::kNone) {
            return e;
        }
        if (data == nullptr || length == 0) {
            return Error::kInvalidArgument;
        }
        transferred = 0;
        // A copy, because the handle may be closed while the lock is released below. Its device
        // reference keeps the collection's state alive for Apply.
        const HidHandleState h = s.hidHandles[handle];
        HidRequest request{HidRequestKind::kOutputReport, Bytes(data, data + length)};
        hid->log.push_back(request);
        // Registered before the responder runs, so that removing the device or closing the handle
        // meanwhile can end this write. Apply then finds it done and drops the reply.
        TransferPtr t = NewTransfer(s, TransferKind::kHidWrite, h.device, h.hid,
                                    static_cast<std::uint64_t>(handle), 0, nullptr, length);
        pending = std::make_unique<SimTransfer>(t);
        // Copied under the lock, since SetHidResponder may replace the stored one while this copy
        // is running.
        HidResponder responder = hid->desc.responder;
        lock.unlock();

        // Called without the lock, because the fixture functions a responder may use take the same
        // mutex and would otherwise deadlock. A collection with no responder is treated as giving
        // the reply Reply::Silent().
        const Reply reply = responder ? responder(request) : Reply::Silent();

        lock.lock();
        Apply(s, h, reply, t, length);
        return Error::kIoPending;
    }

    Error GetFeature(DeviceHandle handle, std::uint8_t* buffer, std::size_t length) override {
        State& s = S();
        std::unique_lock<std::mutex> lock(s.mutex);
        HidHandleState h;
        Reply reply;
        if (Error e = FeatureExchange(s, lock, Call::kHidGetFeature, HidRequestKind::kGetFeature,
                                      handle, buffer, length, h, reply);
            e != Error::kNone) {
            return e;
        }
        HidState& state = h.device->hids[h.hid];
        Bytes report;
        // The first report of the reply is the feature report, and the others become input
        // reports. With reports A, B and C, the caller's buffer gets A while B and C go to pending
        // or later reads.
        if (!reply.reports.empty()) {
            report = std::move(reply.reports.front());
            for (std::size_t i = 1; i < reply.reports.size(); ++i) {
                state.inputReports.push_back(std::move(reply.reports[i]));
            }
            // An answer without reports falls back on the oldest queued input report, which is
            // consumed by this. If nothing is queued either, the call gives kTimeout and the
            // buffer is not touched.
            DeliverHidInput(s, h.device, h.hid);
        } else if (!state.inputReports.empty()) {
            report = std::move(state.inputReports.front());
            state.inputReports.pop_front();
        } else {
            return Error::kTimeout;
        }
        // Copies the shorter of the two lengths. A longer report is cut to the buffer, and with a
        // shorter one the rest of the buffer keeps what the caller had there.
        std::memcpy(buffer, report.data(), std::min(report.size(), length));
        return Error::kNone;
    }

    Error SetFeature(DeviceHandle handle, const std::uint8_t* data, std::size_t length) override {
        State& s = S();
        std::unique_lock<std::mutex> lock(s.mutex);
        HidHandleState h;
        Reply reply;
        if (Error e = FeatureExchange(s, lock, Call::kHidSetFeature, HidRequestKind::kSetFeature,
                                      handle, data, length, h, reply);
            e != Error::kNone) {
            return e;
        }
        // All reports of the reply become input reports, since setting a feature returns no data
        // itself. They are queued together and then delivered in order.
        for (Bytes& report : reply.reports) {
            h.device->hids[h.hid].inputReports.push_back(std::move(report));
        }
        DeliverHidInput(s, h.device, h.hid);
        // Runs after the reports have been delivered and the lock released, so it can call fixture
        // functions, for instance to remove the device. Whatever it does, this call still returns
        // kNone.
        if (reply.then) {
            lock.unlock();
            reply.then();
        }
        return Error::kNone;
    }

  private:
    // Counts the call, applies an injected failure and finds the collection. Lock held.
    static Error Resolve(State& s, Call call, DeviceHandle handle, HidState*& hid) {
        HidHandleState* h = nullptr;
        if (Error e = FindOpenHandle(s, call, s.hidHandles, handle, h); e != Error::kNone) {
            return e;
        }
        hid = &h->device->hids[h->hid];
        return Error::kNone;
    }

    // The part that getting and setting a feature report share: finds the collection, logs the
    // request (`data` is the caller's buffer, report id first), asks the responder without the
    // lock and judges the answer: kDeviceGone when the device went meanwhile, the reply's error
    // for a failure, kTimeout for a hang. kNone for an answer, which is left in `reply`; `h` then
    // names the collection. Lock held on entry and on return.
    static Error FeatureExchange(State& s, std::unique_lock<std::mutex>& lock, Call call,
                                 HidRequestKind kind, DeviceHandle handle, const std::uint8_t* data,
                                 std::size_t length, HidHandleState& h, Reply& reply) {
        HidState* hid = nullptr;
        if (Error e = Resolve(s, call, handle, hid); e != Error::kNone) {
            return e;
        }
        if (data == nullptr || length == 0) {
            return Error::kInvalidArgument;
        }
        // `hid` is not used after the unlock. The copied handle state names the collection by
        // device and index, and is also what the caller gets back.
        h = s.hidHandles[handle];
        HidRequest request{kind, Bytes(data, data + length)};
        hid->log.push_back(request);
        HidResponder responder = hid->desc.responder;
        lock.unlock();

        reply = responder ? responder(request) : Reply::Silent();

        lock.lock();
        // Tested before the reply is judged, so a device removed while the responder ran gives
        // kDeviceGone even if the responder answered.
        if (!h.device->present) {
            return Error::kDeviceGone;
        }
        switch (reply.outcome) {
            case Outcome::kFail:
                return reply.error;
            case Outcome::kHang:
                return Error::kTimeout;
            case Outcome::kAnswer:
                break;
        }
        return Error::kNone;
    }

    // Applies a device's answer to an output report. Lock held.
    static void Apply(State& s, const HidHandleState& h, const Reply& reply, const TransferPtr& t,
                      std::size_t length) {
        // The write is completed before its reports are queued. All of this happens under one hold
        // of the lock, so a waiting thread sees both or neither.
        if (!CompleteWrite(s, t, reply, length)) {
            return;
        }
        for (const Bytes& report : reply.reports) {
            h.device->hids[h.hid].inputReports.push_back(report);
        }
        DeliverHidInput(s, h.device, h.hid);
    }
};

// ---- WinUSB ----------------------------------------------------------------------------------

class SimWinUsbDevice : public WinUsbDevice {
  public:
    Error OpenFile(const std::wstring& path, DeviceHandle& file) override {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (Error e = Check(s, Call::kUsbOpenFile); e != Error::kNone) {
            return e;
        }
        return OpenByPath(s, &DeviceState::functions, path, s.fileHandles, file);
    }

    Error CloseFile(DeviceHandle file) override {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        // Drops the file handle alone. Interface handles made from it, and their transfers, stay
        // as they are until Free.
        return s.fileHandles.erase(file) == 0 ? Error::kInvalidArgument : Error::kNone;
    }

    Error Initialize(DeviceHandle file, UsbInterfaceHandle& interfaceHandle) override {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        FileHandleState* found = nullptr;
        if (Error e = FindOpenHandle(s, Call::kUsbInitialize, s.fileHandles, file, found);
            e != Error::kNone) {
            return e;
        }
        const FileHandleState& f = *found;
        const FunctionState& function = f.device->functions[f.function];
        if (function.desc.initializeError != Error::kNone) {
            return function.desc.initializeError;
        }
        // Keeps a rule that InterfaceOf depends on: an interface handle always names an existing
        // interface, so the index can be used without a check.
        if (function.desc.interfaces.empty()) {
            return Error::kNotFound;
        }
        // Each call gives a new handle, 0x10 above the last one, even for a file that was
        // initialized before.
        interfaceHandle = s.nextInterfaceHandle;
        s.nextInterfaceHandle += 0x10;
        s.interfaceHandles[interfaceHandle] = InterfaceHandleState{f.device, f.function, 0};
        return Error::kNone;
    }

    Error Free(UsbInterfaceHandle interfaceHandle) override {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        return CloseHandle(s, s.interfaceHandles, interfaceHandle, TransferKind::kPipeRead,
                           TransferKind::kPipeWrite);
    }

    Error GetDescriptor(UsbInterfaceHandle interfaceHandle, std::uint8_t descriptorType,
                        std::uint8_t index, std::uint16_t /*languageId*/, std::uint8_t* buffer,
                        std::size_t length, std::size_t& transferred) override {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        InterfaceHandleState* h = nullptr;
        if (Error e = Resolve(s, Call::kUsbGetDescriptor, interfaceHandle, h); e != Error::kNone) {
            return e;
        }
        if (buffer == nullptr || index != 0) {
            return Error::kInvalidArgument;
        }
        const FunctionState& function = h->device->functions[h->function];
        Bytes descriptor;
        if (descriptorType == kUsbDeviceDescriptor) {
            descriptor = function.desc.deviceDescriptor.empty()
                             ? DefaultDeviceDescriptor(h->device->desc)
                             : function.desc.deviceDescriptor;
        } else if (descriptorType == kUsbConfigurationDescriptor) {
            // The total is 9 bytes for this header, 9 for each alternate setting and 7 for each of
            // its pipes. One interface with one setting of two pipes gives 9 + 9 + 14 = 32. Only
            // the header is built, so this number is larger than the bytes returned whenever there
            // is a setting.
            std::size_t total = 9;
            for (const UsbInterfaceSpec& i : function.desc.interfaces) {
                for (const AlternateSettingSpec& a : i.settings) {
                    total += 9 + 7 * a.pipes.size();
                }
            }
            descriptor = Bytes{9,
                               kUsbConfigurationDescriptor,
                               static_cast<std::uint8_t>(total & 0xFF),
                               static_cast<std::uint8_t>((total >> 8) & 0xFF),
                               static_cast<std::uint8_t>(function.desc.interfaces.size()),
                               1,
                               0,
                               0x80,
                               50};
        } else {
            return Error::kNotFound;
        }
        // A short buffer is not an error: the descriptor is cut to `length`, and `transferred`
        // tells how much was written.
        transferred = std::min(descriptor.size(), length);
        std::memcpy(buffer, descriptor.data(), transferred);
        return Error::kNone;
    }

    Error GetAssociatedInterface(UsbInterfaceHandle interfaceHandle, std::uint8_t associatedIndex,
                                 UsbInterfaceHandle& associated) override {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        InterfaceHandleState* h = nullptr;
        if (Error e = Resolve(s, Call::kUsbGetAssociatedInterface, interfaceHandle, h);
            e != Error::kNone) {
            return e;
        }
        // Associated interfaces can be asked for only through the handle of the first interface,
        // the one that Initialize returns.
        if (h->interfaceIndex != 0) {
            return Error::kInvalidArgument;
        }
        // Associated index 0 is the second interface of the function. With two interfaces, index 0
        // gives target 1, which exists, and index 1 gives target 2, which ends the enumeration
        // with kNoMoreItems.
        const std::size_t target = static_cast<std::size_t>(associatedIndex) + 1;
        if (target >= h->device->functions[h->function].desc.interfaces.size()) {
            return Error::kNoMoreItems;
        }
        associated = s.nextInterfaceHandle;
        s.nextInterfaceHandle += 0x10;
        s.interfaceHandles[associated] = InterfaceHandleState{h->device, h->function, target};
        return Error::kNone;
    }

    Error QueryInterfaceSettings(UsbInterfaceHandle interfaceHandle, std::uint8_t alternateIndex,
                                 UsbInterfaceDescriptor& descriptor) override {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        InterfaceHandleState* h = nullptr;
        if (Error e = Resolve(s, Call::kUsbQueryInterfaceSettings, interfaceHandle, h);
            e != Error::kNone) {
            return e;
        }
        const UsbInterfaceSpec& iface = InterfaceOf(*h);
        // `alternateIndex` is the position in the list, not the setting's number; the number is
        // reported in the descriptor. Callers can count up from 0 until kNoMoreItems. QueryPipe
        // takes its index the same way.
        if (alternateIndex >= iface.settings.size()) {
            return Error::kNoMoreItems;
        }
        const AlternateSettingSpec& a = iface.settings[alternateIndex];
        descriptor = UsbInterfaceDescriptor{9,
                                            4,
                                            iface.number,
                                            a.number,
                                            static_cast<std::uint8_t>(a.pipes.size()),
                                            a.interfaceClass,
                                            0,
                                            0,
                                            0};
        return Error::kNone;
    }

    Error QueryPipe(UsbInterfaceHandle interfaceHandle, std::uint8_t alternateIndex,
                    std::uint8_t pipeIndex, UsbPipeInformation& pipe) override {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        InterfaceHandleState* h = nullptr;
        if (Error e = Resolve(s, Call::kUsbQueryPipe, interfaceHandle, h); e != Error::kNone) {
            return e;
        }
        const UsbInterfaceSpec& iface = InterfaceOf(*h);
        if (alternateIndex >= iface.settings.size() ||
            pipeIndex >= iface.settings[alternateIndex].pipes.size()) {
            return Error::kNoMoreItems;
        }
        const UsbPipeSpec& p = iface.settings[alternateIndex].pipes[pipeIndex];
        pipe = UsbPipeInformation{p.type, p.id, p.maxPacketSize, 0};
        return Error::kNone;
    }

    Error StartReadPipe(UsbInterfaceHandle interfaceHandle, std::uint8_t pipeId,
                        std::uint8_t* buffer, std::size_t length,
                        std::unique_ptr<PendingTransfer>& pending,
                        std::size_t& transferred) override {
        // A transfer the caller still holds in `pending` is released first (outside the lock).
        pending.reset();
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        InterfaceHandleState* h = nullptr;
        if (Error e = Resolve(s, Call::kUsbStartReadPipe, interfaceHandle, h); e != Error::kNone) {
            return e;
        }
        // The top bit of a pipe id is the USB direction: 0x81 is an IN pipe and may be read, 0x01
        // is an OUT pipe and is refused here. The pipe may be in any alternate setting of this
        // handle's interface.
        if (buffer == nullptr || length == 0 || (pipeId & 0x80) == 0 ||
            FindPipe(InterfaceOf(*h), pipeId) == nullptr) {
            return Error::kInvalidArgument;
        }
        transferred = 0;
        const InterfaceHandleState handle = *h;
        TransferPtr t = NewTransfer(s, TransferKind::kPipeRead, handle.device, handle.function,
                                    interfaceHandle, pipeId, buffer, length);
        pending = std::make_unique<SimTransfer>(t);
        // Must follow NewTransfer, which makes this read visible to the delivery. Packets that
        // arrived before the read was started are picked up here.
        DeliverPipeData(s, handle.device, handle.function, pipeId);
        return Error::kIoPending;
    }

    Error StartWritePipe(UsbInterfaceHandle interfaceHandle, std::uint8_t pipeId,
                         const std::uint8_t* data, std::size_t length,
                         std::unique_ptr<PendingTransfer>& pending,
                         std::size_t& transferred) override {
        // A transfer the caller still holds in `pending` is released first (outside the lock).
        pending.reset();
        State& s = S();
        std::unique_lock<std::mutex> lock(s.mutex);
        InterfaceHandleState* h = nullptr;
        if (Error e = Resolve(s, Call::kUsbStartWritePipe, interfaceHandle, h); e != Error::kNone) {
            return e;
        }
        if (data == nullptr || length == 0 || (pipeId & 0x80) != 0 ||
            FindPipe(InterfaceOf(*h), pipeId) == nullptr) {
            return Error::kInvalidArgument;
        }
        transferred = 0;
        // Copied, with the answer pipe worked out from it, before the lock is released, because
        // Free may erase the entry that `h` points to while the responder runs.
        const InterfaceHandleState handle = *h;
        const std::uint8_t answerPipe = AnswerPipe(InterfaceOf(handle), pipeId);
        FunctionState& function = handle.device->functions[handle.function];
        Bytes packet(data, data + length);
        // Recorded before the responder is asked, so PipeWrites shows the packet whatever the
        // reply is, and a responder that calls PipeWrites already sees it.
        function.written[pipeId].push_back(packet);
        TransferPtr t = NewTransfer(s, TransferKind::kPipeWrite, handle.device, handle.function,
                                    interfaceHandle, pipeId, nullptr, length);
        pending = std::make_unique<SimTransfer>(t);
        PipeResponder responder = function.desc.responder;
        lock.unlock();

        const Reply reply = responder ? responder(pipeId, packet) : Reply::Silent();

        lock.lock();
        // CompleteWrite stands first so that the write ends even when there is no answer pipe. In
        // that case the reports of the reply are dropped, as there is no queue to put them in.
        if (CompleteWrite(s, t, reply, length) && answerPipe != 0) {
            for (const Bytes& r : reply.reports) {
                handle.device->functions[handle.function].inData[answerPipe].push_back(r);
            }
            DeliverPipeData(s, handle.device, handle.function, answerPipe);
        }
        return Error::kIoPending;
    }

    Error AbortPipe(UsbInterfaceHandle interfaceHandle, std::uint8_t pipeId) override {
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        InterfaceHandleState* h = nullptr;
        if (Error e = Resolve(s, Call::kUsbAbortPipe, interfaceHandle, h); e != Error::kNone) {
            return e;
        }
        const InterfaceHandleState handle = *h;
        // Matches by function and pipe rather than by handle, so reads and writes of this pipe
        // started through other handles are cancelled too. Queued IN packets stay for the next
        // read, and a pipe with nothing running still gives kNone.
        CompleteMatching(
            s,
            [&](const TransferState& t) {
                return (t.kind == TransferKind::kPipeRead || t.kind == TransferKind::kPipeWrite) &&
                       t.device == handle.device && t.index == handle.function &&
                       t.pipeId == pipeId;
            },
            Error::kCancelled);
        return Error::kNone;
    }

  private:
    static Error Resolve(State& s, Call call, UsbInterfaceHandle interfaceHandle,
                         InterfaceHandleState*& h) {
        return FindOpenHandle(s, call, s.interfaceHandles, interfaceHandle, h);
    }

    // Needs a handle entry from the table. The reference points into the device's spec, so it
    // lasts as long as the device object does.
    static const UsbInterfaceSpec& InterfaceOf(const InterfaceHandleState& h) {
        return h.device->functions[h.function].desc.interfaces[h.interfaceIndex];
    }

    // Searches all alternate settings, since the simulator keeps no selected one. Null when the
    // interface has no pipe with this id.
    static const UsbPipeSpec* FindPipe(const UsbInterfaceSpec& iface, std::uint8_t pipeId) {
        for (const AlternateSettingSpec& a : iface.settings) {
            for (const UsbPipeSpec& p : a.pipes) {
                if (p.id == pipeId) {
                    return &p;
                }
            }
        }
        return nullptr;
    }

    // The IN pipe on which the answers to an OUT transfer arrive: the last bulk IN pipe of the
    // first alternate setting that holds the OUT pipe and has one; 0 when there is none.
    static std::uint8_t AnswerPipe(const UsbInterfaceSpec& iface, std::uint8_t outPipe) {
        for (const AlternateSettingSpec& a : iface.settings) {
            const bool holdsOut =
                std::any_of(a.pipes.begin(), a.pipes.end(),
                            [&](const UsbPipeSpec& p) { return p.id == outPipe; });
            if (!holdsOut) {
                continue;
            }
            // 0 can stand for "none" because an IN pipe id has the top bit set. In a setting with
            // OUT 0x01 and bulk IN 0x81 and 0x82, the loop ends with 0x82; a setting with only an
            // interrupt IN pipe leaves 0 and the search goes on.
            std::uint8_t answer = 0;
            for (const UsbPipeSpec& p : a.pipes) {
                if ((p.id & 0x80) != 0 && p.type == UsbPipeType::kBulk) {
                    answer = p.id;
                }
            }
            if (answer != 0) {
                return answer;
            }
        }
        return 0;
    }
};

}  // namespace

// ---- Fixture ---------------------------------------------------------------------------------

DeviceId Attach(const UsbDeviceSpec& desc) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto device = std::make_shared<DeviceState>();
    device->id = s.nextDeviceId++;
    device->desc = desc;
    const std::wstring vidLower = Hex4(desc.vendorId, false);
    const std::wstring pidLower = Hex4(desc.productId, false);
    const std::wstring idText = std::to_wstring(device->id);
    device->path = desc.devicePath.empty()
                       ? L"\\\\?\\usb#vid_" + vidLower + L"&pid_" + pidLower + L"#" + desc.serial +
                             L"#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"
                       : desc.devicePath;
    // A given instance id is used as it is. The made-up one has upper-case hex digits where the
    // device path has lower-case ones, so a comparison of the ids in the two has to ignore case.
    device->instanceId =
        desc.instanceId.value_or(L"USB\\VID_" + Hex4(desc.vendorId, true) + L"&PID_" +
                                 Hex4(desc.productId, true) + L"\\" + desc.serial);
    for (std::size_t i = 0; i < desc.hidInterfaces.size(); ++i) {
        HidState hid;
        hid.desc = desc.hidInterfaces[i];
        // The device id makes made-up paths unique even when two attached devices have the same
        // vendor and product. Collections are numbered from 1 here: index 0 on device 3 gives
        // "&col1#sim3". The functions below are numbered from 0.
        hid.path = hid.desc.path.empty() ? L"\\\\?\\hid#vid_" + vidLower + L"&pid_" + pidLower +
                                               L"&col" + std::to_wstring(i + 1) + L"#sim" + idText +
                                               L"#{4d1e55b2-f16f-11cf-88cb-001111000030}"
                                         : hid.desc.path;
        device->hids.push_back(std::move(hid));
    }
    for (std::size_t i = 0; i < desc.winUsbFunctions.size(); ++i) {
        FunctionState function;
        function.desc = desc.winUsbFunctions[i];
        function.path = function.desc.path.empty()
                            ? L"\\\\?\\usb#vid_" + vidLower + L"&pid_" + pidLower + L"&mi_" +
                                  std::to_wstring(i) + L"#sim" + idText +
                                  L"#{3f6b9a21-7c4e-4d8b-9e15-a2c7d0b4e836}"
                            : function.desc.path;
        device->functions.push_back(std::move(function));
    }
    s.devices[device->id] = device;
    return device->id;
}

// The flag is cleared first, then the running transfers end with kDeviceGone and their waiters
// wake, and last the map entry goes. Handles stay open and still count in OpenHandleCount until
// they are closed. False for an unknown id, including one already removed.
bool Remove(DeviceId id) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    DevicePtr device = FindDevice(s, id);
    if (!device || !device->present) {
        return false;
    }
    device->present = false;
    CompleteMatching(
        s, [&](const TransferState& t) { return t.device == device; }, Error::kDeviceGone);
    s.devices.erase(id);
    return true;
}

// Removes all devices as Remove does and forgets failures and counts. Handles and interface sets
// still held by callers stay open and counted, so a test can see what was not closed.
void Reset() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto& [id, device] : s.devices) {
        device->present = false;
    }
    CompleteMatching(
        s, [](const TransferState&) { return true; }, Error::kDeviceGone);
    s.devices.clear();
    s.failures.clear();
    s.counts.clear();
}

std::wstring HidPath(DeviceId device, std::size_t hidIndex) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    HidState* hid = FindHid(s, device, hidIndex);
    return hid ? hid->path : std::wstring();
}

std::wstring WinUsbPath(DeviceId device, std::size_t functionIndex) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    FunctionState* function = FindFunction(s, device, functionIndex);
    return function ? function->path : std::wstring();
}

std::wstring UsbDevicePath(DeviceId device) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    DevicePtr d = FindDevice(s, device);
    return d ? d->path : std::wstring();
}

// Does nothing for an unknown device or index. A request whose responder is already running
// finishes with the old one; the next request uses the new one.
void SetHidResponder(DeviceId device, std::size_t hidIndex, HidResponder responder) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (HidState* hid = FindHid(s, device, hidIndex)) {
        hid->desc.responder = std::move(responder);
    }
}

// Goes straight to the oldest pending read of the collection if there is one, and otherwise waits
// in the queue for a later StartRead or a GetFeature whose reply has no reports.
void PushHidInputReport(DeviceId device, std::size_t hidIndex, Bytes report) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (HidState* hid = FindHid(s, device, hidIndex)) {
        hid->inputReports.push_back(std::move(report));
        DeliverHidInput(s, FindDevice(s, device), hidIndex);
    }
}

// A copy, which later requests do not change. Removing the device takes it out of reach, and the
// result is then empty, so read the log before calling Remove.
std::vector<HidRequest> HidRequests(DeviceId device, std::size_t hidIndex) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    HidState* hid = FindHid(s, device, hidIndex);
    return hid ? hid->log : std::vector<HidRequest>();
}

void SetPipeResponder(DeviceId device, std::size_t functionIndex, PipeResponder responder) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (FunctionState* function = FindFunction(s, device, functionIndex)) {
        function->desc.responder = std::move(responder);
    }
}

// The pipe id is not checked against the spec. Data for a pipe that the function lacks stays
// queued, since StartReadPipe refuses such a pipe.
void PushPipeData(DeviceId device, std::size_t functionIndex, std::uint8_t pipeId, Bytes data) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (FunctionState* function = FindFunction(s, device, functionIndex)) {
        function->inData[pipeId].push_back(std::move(data));
        DeliverPipeData(s, FindDevice(s, device), functionIndex, pipeId);
    }
}

std::vector<Bytes> PipeWrites(DeviceId device, std::size_t functionIndex, std::uint8_t pipeId) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    FunctionState* function = FindFunction(s, device, functionIndex);
    if (!function) {
        return {};
    }
    // Uses find, so asking about a pipe that was not written adds no entry and gives an empty
    // list.
    auto it = function->written.find(pipeId);
    return it == function->written.end() ? std::vector<Bytes>() : it->second;
}

// Replaces an earlier plan for the same call together with what was left of its skip and times
// counts. The call count itself is not affected.
void FailCall(Call call, Error error, int times, int skip) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failures[call] = Failure{error, skip, times};
}

void ClearFailures() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failures.clear();
}

// Counts since the last Reset; ClearFailures does not set them back. A call that was not made
// gives 0 and adds no entry.
int CallCount(Call call) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.counts.find(call);
    return it == s.counts.end() ? 0 : it->second;
}

std::size_t OpenHandleCount() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.hidHandles.size() + s.fileHandles.size() + s.interfaceHandles.size();
}

std::size_t OpenInterfaceSetCount() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.openSets;
}

// Counts running transfers only. One that has ended is not included, even if the caller still
// holds its object.
std::size_t PendingTransferCount() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.pending.size();
}

}  // namespace zelkor::platform::sim

namespace zelkor::platform {

// Made on the first call and then shared by all callers, who do not own it. It is not deleted,
// like the state behind it, so it can still be used during static destruction. The two functions
// below work the same way.
DeviceRegistry& GetDeviceRegistry() {
    static sim::SimDeviceRegistry* registry = new sim::SimDeviceRegistry();
    return *registry;
}

HidDevice& GetHidDevice() {
    static sim::SimHidDevice* device = new sim::SimHidDevice();
    return *device;
}

WinUsbDevice& GetWinUsbDevice() {
    static sim::SimWinUsbDevice* device = new sim::SimWinUsbDevice();
    return *device;
}

}  // namespace zelkor::platform
