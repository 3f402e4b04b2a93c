/*
 * Keeps a process-wide list of open listeners and passes raised notices to those they concern.
 * RaiseNotice picks the listeners under the state mutex, and Deliver copies the notice into the
 * listener's own queue, where a thread blocked in Next takes it out. Where both mutexes are
 * needed, the state mutex is taken first and the listener's second. Next and Close take only the
 * listener's own mutex, so a blocked listener does not hold up raising or registering.
 */
#include "platform/sim/SimDeviceNotifier.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "platform/DeviceRegistry.h"

namespace zelkor::platform::sim {

namespace {

class SimListener;

// A countdown for scripted failures, changed by each call to Hit. With times 2 and skip 1, the
// first call passes and uses up the skip, the second and third fail, and the fourth passes because
// times has reached 0. A negative times is never decremented, so those failures go on until the
// switch is replaced.
struct Failure {
    Error error = Error::kNone;
    int times = 0;
    int skip = 0;

    // True (and `out` set) when this call is one of those that fail.
    bool Hit(Error& out) {
        if (error == Error::kNone || times == 0) {
            return false;
        }
        if (skip > 0) {
            --skip;
            return false;
        }
        if (times > 0) {
            --times;
        }
        out = error;
        return true;
    }
};

// Global state; every field is guarded by `mutex`.
struct NotifierState {
    std::mutex mutex;
    std::vector<SimListener*> listeners;
    Failure openFailure;
    Failure registerFailure;
    // Handles are unique across all listeners and are not reused; ResetNotifier leaves this
    // counter running.
    NotificationHandle nextHandle = 1;
    // Equals the sum of the registered_ sizes of all open listeners, so each change to a
    // registered_ map must change it too.
    std::size_t registrations = 0;
};

NotifierState& State() {
    // Never destroyed: a thread may still use it while the process ends.
    static auto* state = new NotifierState();
    return *state;
}

class SimListener : public DeviceNoticeListener {
  public:
    SimListener() = default;

    // The state list holds raw pointers, so a listener must leave it before its memory goes.
    // Taking the state mutex makes destruction wait for a RaiseNotice that is still walking the
    // list.
    ~SimListener() override {
        NotifierState& state = State();
        std::lock_guard<std::mutex> lock(state.mutex);
        state.listeners.erase(std::remove(state.listeners.begin(), state.listeners.end(), this),
                              state.listeners.end());
        // Registrations that were not undone through Unregister end with the listener.
        state.registrations -= registered_.size();
    }

    Error Register(const Guid& interfaceClass, NotificationHandle& handle) override {
        NotifierState& state = State();
        std::lock_guard<std::mutex> lock(state.mutex);
        Error error = Error::kNone;
        // Checked before anything changes: a failed call leaves `handle` as it was and adds no
        // registration.
        if (state.registerFailure.Hit(error)) {
            return error;
        }
        handle = state.nextHandle++;
        registered_.emplace(handle, interfaceClass);
        ++state.registrations;
        return Error::kNone;
    }

    Error Unregister(NotificationHandle handle) override {
        NotifierState& state = State();
        std::lock_guard<std::mutex> lock(state.mutex);
        // A handle that is unknown, already unregistered or owned by another listener is refused,
        // and the count stays right.
        if (registered_.erase(handle) == 0) {
            return Error::kInvalidArgument;
        }
        --state.registrations;
        return Error::kNone;
    }

    bool Next(DeviceNotice& notice) override {
        std::unique_lock<std::mutex> lock(mutex_);
        // Set under mutex_, which the wait then releases, so Idle can see the flag while this
        // thread blocks. After a delivery the flag stays true until the thread wakes, which is why
        // Idle also checks the queue.
        waiting_ = true;
        wake_.wait(lock, [this] { return closed_ || !queue_.empty(); });
        waiting_ = false;
        // Closing wins over queued notices: whatever is still in the queue is not handed out.
        if (closed_) {
            return false;
        }
        notice = std::move(queue_.front());
        queue_.pop_front();
        return true;
    }

    void Close() override {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        wake_.notify_all();
    }

    // State().mutex is held by the caller.
    bool Concerns(const DeviceNotice& notice) const {
        if (notice.subject != DeviceNoticeSubject::kDeviceInterface) {
            return true;
        }
        // Two registrations for the same class still deliver a notice once, since this asks only
        // whether one matches.
        return std::any_of(registered_.begin(), registered_.end(), [&](const auto& entry) {
            return entry.second == notice.interfaceClass;
        });
    }

    // Waiting in Next with nothing queued: every notice taken so far has been handled.
    bool Idle() {
        std::lock_guard<std::mutex> lock(mutex_);
        return waiting_ && queue_.empty();
    }

    void Deliver(const DeviceNotice& notice) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) {
            return;
        }
        queue_.push_back(notice);
        wake_.notify_all();
    }

  private:
    std::map<NotificationHandle, Guid> registered_;  // guarded by State().mutex

    std::mutex mutex_;  // guards the queue and the closed flag
    std::condition_variable wake_;
    std::deque<DeviceNotice> queue_;
    bool closed_ = false;
    bool waiting_ = false;
};

class SimDeviceNotifier : public DeviceNotifier {
  public:
    Error OpenListener(std::unique_ptr<DeviceNoticeListener>& listener) override {
        NotifierState& state = State();
        std::lock_guard<std::mutex> lock(state.mutex);
        Error error = Error::kNone;
        if (state.openFailure.Hit(error)) {
            return error;
        }
        auto created = std::make_unique<SimListener>();
        // The list only observes; the caller owns the listener, and its destructor takes this
        // entry out again.
        state.listeners.push_back(created.get());
        listener = std::move(created);
        return Error::kNone;
    }
};

}  // namespace

void RaiseNotice(const DeviceNotice& notice) {
    NotifierState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    for (SimListener* listener : state.listeners) {
        if (listener->Concerns(notice)) {
            listener->Deliver(notice);
        }
    }
}

void RaiseDeviceChange(bool arrival, const std::wstring& devicePath, std::size_t notices,
                       bool withUnrelated) {
    const DeviceChange change = arrival ? DeviceChange::kArrival : DeviceChange::kRemoveComplete;
    for (std::size_t i = 0; i < notices; ++i) {
        DeviceNotice notice;
        notice.change = change;
        notice.subject = DeviceNoticeSubject::kDeviceInterface;
        // Three notices go out as USB, WinUSB, USB. Each is raised on its own, so a listener
        // registered for just one class gets only its share.
        notice.interfaceClass = (i % 2 == 0) ? kUsbDeviceInterfaceClass : kWinUsbInterfaceClass;
        notice.devicePath = devicePath;
        RaiseNotice(notice);
    }
    if (withUnrelated) {
        DeviceNotice tree;
        tree.change = DeviceChange::kNodesChanged;
        RaiseNotice(tree);
        DeviceNotice handle;
        handle.change = change;
        handle.subject = DeviceNoticeSubject::kHandle;
        RaiseNotice(handle);
    }
}

void FailOpenListener(Error error, int times, int skip) {
    NotifierState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.openFailure = Failure{error, times, skip};
}

void FailRegister(Error error, int times, int skip) {
    NotifierState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.registerFailure = Failure{error, times, skip};
}

std::size_t OpenListenerCount() {
    NotifierState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.listeners.size();
}

std::size_t IdleListenerCount() {
    NotifierState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    std::size_t idle = 0;
    for (SimListener* listener : state.listeners) {
        // Idle takes the listener's mutex inside the state mutex, the same order as in
        // RaiseNotice.
        idle += listener->Idle() ? 1 : 0;
    }
    return idle;
}

std::size_t RegistrationCount() {
    NotifierState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.registrations;
}

void ResetNotifier() {
    NotifierState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Only the failure switches are cleared. Zeroing `registrations` as well would make the
    // unsigned count wrap when a listener that still holds registrations is destroyed.
    state.openFailure = Failure{};
    state.registerFailure = Failure{};
}

}  // namespace zelkor::platform::sim

namespace zelkor::platform {

DeviceNotifier& GetDeviceNotifier() {
    // Never destroyed: a thread may still use it while the process ends.
    static auto* notifier = new sim::SimDeviceNotifier();
    return *notifier;
}

}  // namespace zelkor::platform
