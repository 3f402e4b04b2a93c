#pragma once

// One physical device, whatever connections currently reach it. The device manager creates one
// per device id and keeps it while the process runs, so the object survives disconnections,
// resets and firmware restarts: each connection that brings the device back is added to it and
// the device is initialised again.
//
// A device holds its connection facades, its configuration agent (rebuilt by every Initialize),
// its status block, component list and property list, and its periodic workers. Firmware update,
// file transfer and audio plug in through DeviceServices.
//
// Devices are made as shared objects (std::make_shared): the threads a device starts for its
// waits hold it weakly or share its ownership. They are the device's own: Stop (and the
// destructor) wakes and joins them, so that none outlives the device or its manager's shutdown.
//
// Every piece of state below is touched by more than one thread (the device manager's thread,
// the JavaScript thread and promise workers, the periodic workers, its own waits) and has
// its own lock; no operation holds two of these locks at once except where noted.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/Bytes.h"
#include "Utilities/Event.h"
#include "Utilities/OwnedThread.h"
#include "Utilities/Time.h"
#include "audio/PlaybackEvent.h"
#include "command/Response.h"
#include "command/WorkerQueue.h"
#include "device/ConnectionEvent.h"
#include "device/DeviceServices.h"
#include "device/PeriodicWorker.h"
#include "device/PropertyDescriptor.h"
#include "device/Restart.h"
#include "device/RestartRequest.h"
#include "device/StatusEvent.h"
#include "firmware/Firmware.h"
#include "firmware/LoadEvent.h"
#include "firmware/LoadStepResult.h"
#include "protocol/ConnectionFacade.h"

namespace zelkor::network::physical {
class Connection;
class FileConnection;
}  // namespace zelkor::network::physical

namespace zelkor::network::transport {
enum class PlaceHolds;
}

namespace zelkor::protocol::channel {
class Facade;
}

namespace zelkor::protocol::connection {
class Facade;
class File;
class SockConnectionFacade;
class SPI;
class UDPSockConnectionFacade;
class Usb;
}  // namespace zelkor::protocol::connection

namespace zelkor::device::configuration {
class Agent;
}

namespace zelkor::device::firmware {
class LoadAgent;
}

namespace zelkor::device::file {
class TransferAgent;
}

namespace zelkor::device::audio {
class Agent;
}

namespace zelkor::utilities::event {
class Subscription;
}

namespace zelkor {

// One part of a device: the device itself, a second bar, a room system's bar or pod.
struct ComponentEntry {
    // The product kind of a kbr or QMX device and of a room system's part; 3 for a bar found by
    // its address and 4 for a camera (an rk47 or a generic camera), component kinds of their own.
    std::int32_t kind = 0;
    std::int32_t flag = 0;  // 1 for the kbr6 itself and for entries found by bar address
    std::wstring serial;
    bool operator==(const ComponentEntry&) const = default;
};

class Device : public utilities::event::Subscriber<device::firmware::LoadEvent>,
               public utilities::event::Publisher<device::firmware::LoadEvent>,
               public utilities::event::Publisher<device::connection::Event>,
               public utilities::event::Publisher<device::configuration::StatusEvent>,
               public utilities::event::Subscriber<device::audio::PlaybackEvent>,
               public utilities::event::Publisher<device::audio::PlaybackEvent>,
               public std::enable_shared_from_this<Device> {
  public:
    using ResponseCallback = std::function<void(std::shared_ptr<device::command::Response>)>;
    using ConnectionPtr = std::shared_ptr<network::physical::Connection>;
    using FacadePtr = std::shared_ptr<protocol::connection::Facade>;
    using StatusBlock = std::array<std::uint8_t, 16>;

    static constexpr std::int32_t kComponentRefreshPeriodMs = 15000;
    static constexpr std::int32_t kStatusPollPeriodMs = 1000;
    static constexpr std::int32_t kMicLevelPeriodMs = 200;
    static constexpr std::uint16_t kPushEventPort = 50024;

    // Makes both worker queues (each starts its thread with its first task). `services` null:
    // MakeDeviceServices().
    explicit Device(std::unique_ptr<DeviceServices> services = nullptr);
    // Stops the workers and the push-event listener, then lets every member go, no sooner than
    // 100 ms after the device began stopping.
    ~Device() override;

    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Marks the device as stopping, as its destruction does first, and starts the destructor's
    // 100 ms pause: a device let go 100 ms or more later is destroyed without pausing again. The
    // device manager calls it for every device before it lets them go, so that they all share
    // one pause. It also wakes every wait of the device's own threads and of the pauses of its
    // reconnection (an update or reset waiting for the device's return ends, see
    // AbortFirmwareUpdate) and starts no thread of the device afterwards. Returns at once; later
    // calls only wake again.
    void BeginStopping();
    // Stops the device for good: BeginStopping, then its push-event listener and its periodic
    // workers are stopped and its own threads (reconnect wait, reset wait and count, resumed
    // update) joined. Called on one of those threads (the device's last share let go there), that
    // thread is handed to the process's reaper instead of being joined. The device still answers
    // requests afterwards. The device manager's shutdown stops every device it listed.
    void Stop();

    // ---- Events --------------------------------------------------------------------------------
    utilities::event::Publisher<device::connection::Event>& ConnectionEvents() { return *this; }
    utilities::event::Publisher<device::configuration::StatusEvent>& StatusEvents() {
        return *this;
    }
    utilities::event::Publisher<device::firmware::LoadEvent>& LoadEvents() { return *this; }
    utilities::event::Publisher<device::audio::PlaybackEvent>& PlaybackEvents() { return *this; }

    void OnEvent(void* sender,
                 const utilities::event::EventArgs<device::firmware::LoadEvent>& args) override;
    void OnEvent(void* sender,
                 const utilities::event::EventArgs<device::audio::PlaybackEvent>& args) override;

    // ---- Overridable operations ----------------------------------------------------------------
    virtual void OnLoadEvent(const device::firmware::LoadEvent& event);
    virtual void CreateAudioAgent(std::uint8_t option);
    // Builds the agents for the current connections and starts the background work.
    virtual void Initialize(std::uint8_t option);
    // Handles one 16-byte status block.
    virtual void OnDeviceStatus(StatusBlock block);
    virtual void OnPlaybackEvent(const device::audio::PlaybackEvent& event);

    // ---- Connections ---------------------------------------------------------------------------
    // Wraps the connection in the facade of its type (replacing a facade of the same identity, in
    // its place) and fulfils the reconnect wait or announces "connected". While a restart runs,
    // the source is handed to it instead (HandOver), which announces nothing.
    void AddConnection(const ConnectionPtr& connection);
    // Drops the facade of that connection; when it was the last one, decides whether the device
    // is gone, resetting, or lost during an update, and announces accordingly. While a restart
    // runs, the source is handed to it instead (HandOver). True when the device's departure is
    // left to its load (AwayDuringLoad): its manager says nothing of it now.
    bool RemoveConnection(const ConnectionPtr& connection);
    // Called by the manager after AddConnection and Initialize of a device expected back that no
    // restart awaits (a kbr6 that dropped off its link by itself, one busy with a reset of its
    // own).
    void CompleteReconnection();
    // Called when the device joins or leaves its manager's list (its presence changes from or to
    // kAbsent), right after the event that says so and before any other list notice: its manager
    // announces the list. Set by the manager before the device is shared with other threads.
    void SetListChangeHandler(std::function<void()> handler) { listChangeHandler_ = std::move(handler); }
    // Takes up again, as its manager takes up an arrival, a source that a restart held back (one
    // of another product with the device's id). Set by the manager before the device is shared.
    void SetRetake(std::function<void(const ConnectionPtr&)> retake) { retake_ = std::move(retake); }
    // Has the monitors take the endpoint of that identity for another device at their next look
    // (a place of the device that holds another id's document once its restart found it gone).
    // Set by the manager before the device is shared.
    void SetSourceReplacement(std::function<void(const std::wstring&)> replace) {
        replaceSource_ = std::move(replace);
    }
    // Holds back its manager's list notices and the presence events of its devices while held
    // (the guard it returns, null without a manager): a device that leaves the list and says so
    // does both between two of them, so that none lists it gone before it is announced gone. Set
    // by the manager before the device is shared.
    void SetListNoticeGuard(std::function<std::shared_ptr<void>()> guard) { listNoticeGuard_ = std::move(guard); }
    // Runs a step of the device after the connection work of one of its sources (named by its
    // identity) that its manager has under way or queued, with the option the manager sets
    // devices up with; false when it will not run (the manager stops). Set by the manager before
    // the device is shared with other threads; a device without one runs such steps on a thread
    // of its own.
    using SourceStep = std::function<void(std::uint8_t option)>;
    using SourceWork = std::function<bool(const std::wstring& source, SourceStep step)>;
    void SetSourceWork(SourceWork work) { sourceWork_ = std::move(work); }

    // ---- Presence ------------------------------------------------------------------------------
    // What a program sees of the device, one fact from which its manager's list (getDevices() and
    // every list notice), isConnected() and the device's connection events are all read: it
    // changes only with the event that says so (Announce), or without one where nothing is said
    // of a device that is away for a moment. kAbsent: not listed. kConnected: listed, connected.
    // kAway: listed, not connected: from its "resetting" until its restart ends with
    // "reconnected" or "disconnected" (whatever becomes of its sources meanwhile: the restart
    // alone changes it), or, with nothing said, while it has no source and is expected back (a
    // kbr6 off its link, a device busy with a reset of its own, a camera whose source went during
    // its load: its load's final event ends that).
    enum class Presence { kAbsent, kConnected, kAway };
    Presence GetPresence() const { return presence_.load(); }
    // In its manager's list.
    bool Listed() const { return GetPresence() != Presence::kAbsent; }
    // Connected as a program sees it: listed and not away.
    bool IsConnected() const { return GetPresence() == Presence::kConnected; }
    // Moves on with every change of any device's presence, before the change is announced: what
    // was built from the devices' presence is up to date while it has not moved.
    static std::uint64_t PresenceChanges();

    // ---- Restart (device/Restart.cpp) ------------------------------------------------------------
    // The restart under way, or null; the restart of that operation (under way or ended), or
    // null; whether one is under way.
    std::shared_ptr<Restart> RunningRestart() const;
    std::shared_ptr<Restart> RestartOf(std::uint64_t operation) const;
    bool Restarting() const;
    // The manager's one hand-off of what it sees of a restarting device's sources: one of them
    // arrived or went, or a source of another product with the device's id arrived. The restart
    // takes it in without a word (a device on a bus is back with the source that arrives; another
    // product's source is taken up once the restart has ended); false when no restart runs, and
    // the manager handles the source itself. Runs in the device's turn of its manager's work.
    enum class SourceChange { kArrived, kWent, kArrivedOfAnotherProduct };
    bool HandOver(const ConnectionPtr& connection, SourceChange change, std::uint8_t option);
    // The reports of a mock channel's power cycle of the source `source`: the device went (its
    // document aside, out of its session), and how the power cycle ended. The restart under way
    // ends with the latter, in the device's turn of its manager's work.
    void OnRestartAway(const std::wstring& source);
    void OnPlaceReport(const std::wstring& source, Restart::End end);

    // The identities of every connection of the device, those standing by included.
    std::vector<std::wstring> GetConnectionIds() const;
    // The facades the device talks through, in arrival order. Of several mock sources (a document
    // in a watched folder, a device of a mock server) only the first is one: the device keeps the
    // source it was set up on while that stays, and the others stand by until it goes.
    std::vector<FacadePtr> Connections() const;
    // Whether the device talks through that connection (false for one that stands by).
    bool UsesConnection(const ConnectionPtr& connection) const;
    // Whether one of its sources is that very connection object (not merely one of its identity:
    // a source that went and came back is a new object under the same name).
    bool HoldsConnection(const ConnectionPtr& connection) const;
    // The source it holds of the identity of `connection` made before it, if any: the one that a
    // newer look at the same endpoint would have replaced had its arrival been taken in (it came
    // after the endpoint had gone); when that newer one is announced gone, so is this one.
    ConnectionPtr SourceBefore(const ConnectionPtr& connection) const;
    bool HasConnections() const;
    // Whether one of its sources has not been announced gone by its monitor (one that has is no
    // way to the device, though its departure's work may be still to run).
    bool HasSourceStillThere() const;
    FacadePtr FindConnectionById(const ConnectionPtr& connection) const;
    std::shared_ptr<protocol::connection::SockConnectionFacade> FindSockConnection() const;
    std::shared_ptr<protocol::connection::UDPSockConnectionFacade> FindUdpSockConnection() const;

    bool IsUsbConnected();
    bool IsBusy() const;
    bool IsStatusPollingSuspended() const;
    void SuspendStatusPolling();
    // The device is no longer resetting: its status polling and its events go on.
    void EndSuspension();
    bool IsResetting() const;
    // The wait that AddConnection ends when a resetting device comes back.
    std::shared_future<void> ReconnectFuture() const;

    // Entry of the reset-wait thread: carries out `request` (null for a reset that no caller waits
    // for); its restart answers it once.
    static void RunResetWait(std::shared_ptr<Device> device, std::shared_ptr<RestartRequest> request);

    // ---- Information texts ---------------------------------------------------------------------
    std::wstring GetDeviceId() const;
    // The key the device manager found the device by. A QMX hub that cannot read an id of its
    // own (a firmware without "serial_number") takes it, so that it has an id and is found again
    // by the same key when it returns.
    void SetProbedId(std::wstring id);
    std::int32_t GetProductKind() const { return productKind_.load(); }
    std::string GetProductTypeName() const;
    // The name of a product kind alone: "kbr6" and "kbr7" also for a dual bar and a kbr8.
    static std::string ProductKindName(std::int32_t kind);
    std::string GetFirmwareBuildTypeName() const;
    std::vector<ComponentEntry> GetComponents() const;
    // Vendor id, product id and friendly name of a generic camera as compact JSON. Throws the
    // JSON library's or the standard library's error for a mock document it cannot read.
    std::string GetGenericCameraInfo() const;
    // The USB speed code (0 unknown, 1 low .. 5 SuperSpeedPlus): the first USB facade's
    // connection decides; without one, a mock device's document ("state"/"usbSpeed"); otherwise
    // 0. Throws when the configuration agent has no channel to ask.
    std::int32_t GetUsbSpeed();

    // ---- Initialisation steps ------------------------------------------------------------------
    void DetectProductKind();
    // The product its sources tell now (unrecognised when they tell none).
    std::int32_t SourceProductKind() const;
    // Takes the product its sources tell, unless they tell none; with `stayKnown`, also unless
    // it is already another recognised one.
    void TakeProductKind(bool stayKnown);
    // A device with no source left whose id another product's device took: the return a restart
    // of it awaits will not come, and the restart ends now as for a device not back. In the
    // device's turn of its manager's work.
    void GiveUpReturn(std::uint8_t option);
    // Replaces the configuration agent by one for the current product kind and connections.
    void SetUpConfigurationAgent();

    // ---- The set-up as a whole (device/DeviceSetUp.cpp) ----------------------------------------
    // Whether the last set-up (Initialize) read what the device's requests need: its firmware
    // version, which decides its commands (its product comes with its source). Empty when it did;
    // otherwise why not. A device that its mock server serves knows its firmware only by reading
    // it, and is not set up when that read is not answered; a watched document that cannot be read
    // just now leaves its device the firmware it had, and other sources keep what they could tell.
    // The one answer to whether a device is set up: its manager asks it before it lists a device or
    // announces it back, and the end of a restart or load before it says the device is back.
    std::string SetUpFailure() const;
    // Takes a first source in for a device at rest (it has none, and nothing expects it back: no
    // restart, reset or load) and sets the device up on it: announced "connected" once it is set
    // up; otherwise the source is taken out again, with nothing said, and the device rests.
    // Answers SetUpFailure. In the device's turn of its manager's work.
    std::string Rejoin(const ConnectionPtr& connection, std::uint8_t option);
    // How long a device back from a restart is looked at again (with the pauses of
    // device/LookAgain.h) while its set-up does not read what it needs: past it, the restart ends
    // as one whose device could not be set up.
    static constexpr std::chrono::seconds kSetUpBound{20};

    // ---- One operation at a time ---------------------------------------------------------------
    // A firmware update (and a restart of the device, which holds it as an update does), a fast
    // calibration, a configuration reset and the file writes never overlap: each claims the
    // device at the call that asks for it, before anything is sent and however long it then waits
    // for its turn, and one asked while another holds the device is refused at once with the
    // holder's reason and does nothing. File writes share the device with one another, and with a
    // calibration or a configuration reset; a firmware update and a restart share it with
    // nothing. An update holds the device until its motif is back. Nothing else writes the
    // device's configuration while an update holds it either.
    enum class Claim { kNone, kCalibration, kConfigurationReset, kFileWrite };
    // Takes the device for `claim`: null when taken, otherwise the refusal to answer with (the
    // update's 419, or the reason of the calibration or configuration reset that holds it).
    std::shared_ptr<device::command::Response> TakeClaim(Claim claim);
    // Gives up a claim of that kind; nothing when the device is not held for it.
    void ReleaseClaim(Claim claim);
    // A claim held for one operation, from the call that asked for it to where the operation runs,
    // given up by Release or when it goes, whichever comes first. Made by Take, or around a claim
    // taken by TakeClaim. Movable; it keeps the device alive while it holds it.
    class HeldClaim {
      public:
        HeldClaim() noexcept : device_(nullptr), claim_(Claim::kNone) {}
        HeldClaim(Device& device, Claim claim);
        ~HeldClaim() { Release(); }
        HeldClaim(HeldClaim&& other) noexcept;
        HeldClaim& operator=(HeldClaim&& other) noexcept;
        HeldClaim(const HeldClaim&) = delete;
        HeldClaim& operator=(const HeldClaim&) = delete;
        bool Taken() const { return device_ != nullptr; }
        // Why the claim was refused (Take); null when it was taken.
        const std::shared_ptr<device::command::Response>& Refusal() const { return refusal_; }
        void Release();

      private:
        friend class Device;
        std::shared_ptr<Device> owner_;
        Device* device_;
        Claim claim_;
        std::shared_ptr<device::command::Response> refusal_;
    };
    // TakeClaim for an operation that runs later: the held claim, or one that holds nothing and
    // gives the refusal.
    HeldClaim Take(Claim claim);
    // `held` when it holds this device for `claim` (taken when the operation was asked),
    // otherwise (given up) a claim taken now.
    HeldClaim TakeUnlessHeld(HeldClaim held, Claim claim);
    // The refusal of a configuration write while a firmware update holds the device, or null.
    std::shared_ptr<device::command::Response> UpdateRefusal() const;
    // Holds the device for the restart asked by `request`, which the reset wait (Reset) carries
    // out on its own thread, from the call that asks for it: the restart begins (it holds the
    // device as an update does). Null when taken, otherwise the refusal (whatever holds the
    // device: an update or a restart 419, a calibration 431, a configuration reset 426, a file
    // write 409).
    std::shared_ptr<device::command::Response> ClaimRestart(const std::shared_ptr<RestartRequest>& request);
    // The refusal ClaimRestart would give, without taking anything (a restart that no reset wait
    // carries out); null when the device is free.
    std::shared_ptr<device::command::Response> RestartRefusal() const;
    // Ends the restart asked by `request` while its reset wait has not taken it over (it went no
    // further), as one that did not reach its device: its end answers the caller as it gives the
    // restart's final event, unless `answeredOtherwise` (the caller gets the error it throws).
    // False when the restart is another's, ended, or taken over.
    bool AbandonRestart(const std::shared_ptr<RestartRequest>& request, bool answeredOtherwise);

    // ---- Property operations -------------------------------------------------------------------
    // Each answers through the callback exactly once. A refusal (no connection, an update in
    // progress, an unknown name) is answered at once on the calling thread; a plain read or write
    // is handed to the configuration agent and answered later on the agent's worker thread, so
    // that the call itself returns without waiting for the device. The writes that
    // WriteWaitsOnDevice names wait on the device on the calling thread.
    void GetProperty(const std::string& name, ResponseCallback callback);
    void ExecuteCommand(const std::string& name, std::vector<std::int32_t> values,
                        ResponseCallback callback);
    // A set of "reset_configuration" holds the device as a configuration reset: with `held`, the
    // claim taken when it was asked (Take), otherwise one taken now. A set of "devadmin_reset"
    // restarts the device: refused at once, doing nothing, while anything holds it (a mock's
    // restart then holds it until its reset wait ends).
    void SetProperty(const std::string& name, const std::string& valueText,
                     ResponseCallback callback, HeldClaim held = {});
    void SetPropertyValues(const std::string& name, std::vector<std::int32_t> values,
                           ResponseCallback callback, HeldClaim held = {});
    void SetPropertyValue(const std::string& name, std::int32_t value, ResponseCallback callback,
                          HeldClaim held = {});
    // A whole number of any size up to 64 bits (a BigInt, or a Number beyond 32 bits), by its
    // sign and magnitude: one that 32 bits hold is SetPropertyValue's; a larger one is taken
    // where the property holds any number of 64 bits without sign (sent as its bytes, the form
    // such a property takes it in), and refused with the property's bounds otherwise
    // (RefuseSetNumber).
    void SetPropertyWide(const std::string& name, bool negative, std::uint64_t magnitude,
                         ResponseCallback callback, HeldClaim held = {});
    // Answers a set of `name` with a value of a form that it does not take (`what` names the
    // value: "an empty list", "a Date"): as any set of the property when it is read-only (or
    // unknown), otherwise with "ErrorUnknownArgument" and what the property takes. Nothing is sent.
    void RefuseSetValue(const std::string& name, const std::string& what, ResponseCallback callback);
    // Answers a set of `name` with a number that is no finite 32-bit integer (`number` is its text:
    // "NaN", "1.5", "4294967301"): as any set of the property when it takes none, otherwise with
    // "ErrorUnknownArgument" and the bounds of the property as listed (the 32-bit bounds when it
    // is not listed as writable). Nothing is sent.
    void RefuseSetNumber(const std::string& name, const std::string& number,
                         ResponseCallback callback);
    // The refusal of every set of `name` whatever its value (a firmware update under way, a
    // read-only property in the list), or null.
    std::shared_ptr<device::command::Response> RefusalOfAnySet(const std::string& name) const;
    // `restart`: the claim of a restart of a mock taken when it was asked (SetPropertyValues).
    void SendProperty(const std::string& name, std::vector<std::int32_t> values,
                      ResponseCallback callback, HeldClaim held = {},
                      std::shared_ptr<RestartRequest> restart = nullptr);
    // Whether a write of this property waits on the device on its caller's thread beyond handing
    // the exchange to the agent: a pause after it ("usb_speed_mode"), reads or a clean-up around
    // it ("reset_configuration", "new_serial_number", "room_dimensions", "second_bar_info").
    static bool WriteWaitsOnDevice(const std::string& name);

    // ---- Property list and reset lists ---------------------------------------------------------
    void ReadAllProperties();
    // Hands the property list the device already knows to its configuration agent's mock
    // channel, if it has one (a device set up again).
    void ShareKnownPropertyList();
    // The list of the properties the agent's product takes; empty once `stop` (when given) is
    // raised while it is made.
    static std::vector<PropertyDescriptor> BuildPropertyList(
        device::configuration::Agent& agent,
        const std::shared_ptr<protocol::channel::Facade>& channel,
        const std::shared_ptr<device::firmware::Firmware>& firmware,
        const std::atomic<bool>* stop = nullptr);
    std::vector<PropertyDescriptor> GetPropertyList() const;
    bool HasCommand(const std::string& name) const;
    // Whether the property list names the property as readable and not writable.
    bool IsReadOnlyProperty(const std::string& name) const;
    // Each holds the device as a configuration reset: with `held`, the claim taken when it was
    // asked (Take), otherwise one taken now (a refusal answers at once).
    void ResetAudioSettings(ResponseCallback callback, HeldClaim held = {});
    void PostConfigResetSettingsCleanUp(ResponseCallback callback, HeldClaim held = {});

    // ---- Status block, components, push events -------------------------------------------------
    // The poll runs on the configuration agent's worker thread (on a thread of its own while
    // the device has no agent); a started poll moves to each new agent.
    void StartStatusPolling();
    void StopStatusPolling();
    void PollDeviceStatus();
    bool StartVamMicRmsMonitor();
    void StopVamMicRmsMonitor();
    void PollVamMicRms();
    StatusBlock GetStatusBlock() const;
    bool IsTransferInProgress() const { return transferInProgress_.load(); }
    // Clears the status-received flag and waits (at most `timeout`) for the next handled block.
    bool WaitForNextStatusBlock(utilities::timing::Duration timeout);

    // Reads the component list and the device id again. Announces only the components that were
    // announced gone and are listed again.
    void ReadComponents();
    // Reads the list again and announces, as asked, the components it gained (when it grew) and
    // lost (when it shrank) since the last list read whole, never the device itself. A read that
    // is not answered whole leaves that list as it was and announces nothing.
    void RefreshComponents(bool announceAdditions, bool announceRemovals);
    // RefreshComponents with both kinds of announcement, unless another refresh is running:
    // false then, without waiting for it.
    bool TryRefreshComponents();
    void StartComponentRefresh();
    void StopComponentRefresh();

    bool StartPushEventThread();
    void StopPushEventThread();

    // Which background work is installed.
    bool IsStatusPollingStarted();
    bool IsComponentRefreshStarted();
    bool IsPushListenerRunning() const;

    // ---- Audio (audio/DeviceAudio.cpp) -----------------------------------------------------------
    // Test-tone playback and fast calibration run as tasks on the device's task queue
    // (AudioQueue), one at a time; a request made while one is queued or running is refused.
    // Outcomes are PlaybackEvent records on the device's playback publisher.

    // Replaces the audio agent by one for the current connections (USB: the device's container
    // id; mock file, SPI, mock server, UDP: a mock agent; otherwise none). With `cleanUpMedia`
    // a USB device whose playback endpoint is missing gets its stale media nodes removed.
    void MakeAudioAgent(std::uint8_t cleanUpMedia);
    std::shared_ptr<device::audio::Agent> AudioAgent() const;
    // Each request below answers its operation: every playback event of the request carries it
    // (a refusal too, published at once on the calling thread), and no other request's does.
    //
    // Queues a playback of the test tone; refusals are answered at once, on the calling thread.
    virtual std::uint64_t PlayTestToneWithCallback(ResponseCallback callback);
    std::uint64_t PlayTestTone();
    // Ends a running playback as "canceled"; nothing without an agent or a running playback.
    void CancelPlayback();
    // CancelPlayback for the request that `operation` names only: nothing when the playback task
    // queued last is another request's (a refused request's cancel leaves the running one alone).
    void CancelPlayback(std::uint64_t operation);
    // Whether a playback or calibration task is queued or running.
    bool IsTaskQueueBusy();
    // Queues the device's fast calibration (a kbr7's first requests to the device are part of
    // its task: the call never waits on the device); the callback runs at its end on the task
    // thread, or at once on a refusal.
    std::uint64_t FastCalibrate(ResponseCallback callback);
    // Whether the device's speaker and microphone are the system's default endpoints (the mock
    // document's answer for a mock file, true over SPI, false without an audio agent).
    bool IsDefaultAudioDevice();
    // Reads `frames` audio frames through "audio_stream_frames" in requests of at most 65,535
    // frames into `buffer` (`capacity` bytes), stopping at the first request that fails or whose
    // reply does not fit. Adds the frames not read to *counter and returns it (the frames not read
    // when `counter` is null).
    struct AudioStreamCaller {
        std::uint32_t* counter = nullptr;
    };
    virtual std::uint32_t ReadAudioStreamFrames(AudioStreamCaller caller, std::uint8_t* buffer,
                                                std::size_t capacity, std::uint32_t frames);
    // Fulfils the promise the running playback task waits on (once per task).
    void FulfilAudioOperation();

    // The first connection facade of the physical type and facade class named, or null.
    std::shared_ptr<protocol::connection::Usb> FindUsbConnection() const;
    std::shared_ptr<protocol::connection::File> FindFileConnection() const;
    std::shared_ptr<protocol::connection::SPI> FindSpiConnection() const;

    static constexpr std::uint32_t kAudioStreamChunkFrames = 65535;

    // ---- What the firmware, file and audio subsystems use --------------------------------------
    std::shared_ptr<device::configuration::Agent> ConfigurationAgent() const;
    std::shared_ptr<device::firmware::Firmware> FirmwareRecord() const;
    void SetFirmwareRecord(std::shared_ptr<device::firmware::Firmware> firmware);
    DeviceServices& Services() { return *services_; }
    device::command::WorkerQueue& FileQueue() { return *fileQueue_; }
    device::command::WorkerQueue& AudioQueue() { return *audioQueue_; }
    // System time of the last Initialize in 100-ns ticks.
    std::int64_t LastInitializeTicks() const { return lastInitialize_.load(); }

    // ---- Device files --------------------------------------------------------------------------
    // Makes the device's file agent (replacing the previous one) and hands it the file-transfer
    // and PJP channels of the device's connections.
    void AttachFileTransferChannels();
    // The file agent; null before AttachFileTransferChannels.
    std::shared_ptr<device::file::TransferAgent> FileAgent() const;
    // Takes the device's transfer-in-progress flag: true when the caller now holds it. On a
    // kProductKbr7 device it first waits (at most 10 s) for the next status poll.
    bool TryBeginFileTransfer();
    // Whether the device is far enough past start-up for file access (asks "up_time" on
    // kProductKbr6 and kProductKbr7).
    bool BarsInitialized();
    // Each checks its guards on the calling thread, answers a refusal at once, and otherwise
    // queues the file task on the device's file queue; the callback is called exactly once.
    void ReadFile(const std::string& category, const std::string& fileName,
                  ResponseCallback callback);
    // A write or delete holds the device as a file write from its call to its answer: with
    // `held`, the claim taken when it was asked (Take), otherwise one taken now.
    void WriteFile(const std::string& category, const std::string& fileName,
                   const std::string& payload, ResponseCallback callback, HeldClaim held = {});
    void DeleteFile(const std::string& category, const std::string& fileName,
                    ResponseCallback callback, HeldClaim held = {});

    bool IsUpdatingFirmware() const { return updatingFirmware_.load(); }
    // Whether a firmware update's steps run now (RunFirmwareUpdate), rather than the update only
    // holding the device (until it is back after its channel was lost, say).
    bool IsLoadRunning() const { return updateRunning_.load(); }
    void SetUpdatingFirmware(bool updating) { updatingFirmware_.store(updating); }
    bool LoadWasRunning() const;
    SharedBytes StoredFirmwareImage() const;
    void StoreFirmwareImage(SharedBytes image);
    void ReleaseFirmwareImage();
    std::uint8_t UpdateProgress() const;
    void SetUpdateProgress(std::uint8_t progress);

    // ---- Firmware update (firmware/DeviceUpdate.cpp, DeviceReset.cpp, DeviceVersionProbe.cpp) --
    // An update is claimed, then run. Every load event of the update (the load agent's, the
    // device's own, the reset wait's and the return's) carries the update's operation; a refusal
    // carries an operation of its own, so that it reaches no other caller.
    //
    // Claims the device for one firmware update: the update's operation, or 0 when an update, a
    // reset, a claimed update, a fast calibration or a configuration reset holds the device (then
    // nothing changes, and `refusal`, when given, receives the reason). The claim lasts until
    // RunFirmwareUpdate with that operation has returned, the motif given back, or until
    // ReleaseFirmwareUpdate. It clears the load's cancel state: a cancel asked from here on is
    // kept for this update. Any thread; returns at once.
    std::uint64_t BeginFirmwareUpdate(std::string* refusal = nullptr);
    // Runs the update claimed as `operation` on the calling thread; its outcome reaches the
    // caller only as LoadEvents of that operation.
    // With `keepClaim` the claim outlasts the return, until EndFirmwareUpdateClaim: a caller
    // whose own caller hears the end later (JavaScript, on a later turn) keeps the device until
    // then, so that what that caller asks in the meantime is refused as while the update ran.
    void RunFirmwareUpdate(std::uint64_t operation, SharedBytes image, bool resetWhenDone,
                           bool sizedErase, bool waitForReturn, bool keepClaim = false);
    // Ends the claim of an update run with `keepClaim`; nothing once another update is claimed.
    void EndFirmwareUpdateClaim(std::uint64_t operation);
    // Gives up a claim whose update never ran.
    void ReleaseFirmwareUpdate(std::uint64_t operation);
    // Asks the update claimed as `operation` to stop at its next step: true when it was asked in
    // time, false once the load is past its point of no return (the copy to primary memory, the
    // device's own updater, or a camera's configuration upload), when the update no longer runs or
    // is another one. Any thread.
    bool CancelFirmwareUpdate(std::uint64_t operation);
    // The refusal of an update asked while the device is held, as the event its caller gets:
    // `reason` as BeginFirmwareUpdate gave it (another update's when empty).
    device::firmware::LoadEvent FirmwareUpdateRefusal(std::uint64_t operation,
                                                      const std::string& reason = {}) const;
    // Claims and runs one update; a refused one is published as its own "failure" event.
    void LoadFirmware(SharedBytes image, bool resetWhenDone, bool sizedErase, bool waitForReturn);
    // A new operation, never 0, unique in the process: names one request's events.
    static std::uint64_t NewOperation();
    // Renews the return promise, then uploads the package (zfwup path) or recognises and loads
    // the image (block path).
    device::firmware::LoadStepResult PrepareLoad(const SharedBytes& image, bool sizedErase);
    device::firmware::LoadStepResult UploadPackage(const SharedBytes& image);
    // The load agent's relay on the zfwup path: the run's 0-100 becomes 60-80.
    void RelayZfwupProgress(const device::firmware::LoadEvent& event);
    void CompleteLoad();
    // kProductKbr5 only: prints "selected_motif", and (not on a mock) saves it and sets it to
    // "Classic" for the load. Its requests pass while the update holds the device.
    void SaveSelectedMotif();
    // Writes back the motif saved before a load, when one was saved, also while an update holds
    // the device; the motif stays saved when the write fails (a later initialisation tries again).
    void RestoreSelectedMotif();
    // The firmware record's version as "major.minor.build".
    std::string FirmwareVersionText() const;
    // The file transfer agent's progress (0-100) while the package goes up: 0-60 on the scale.
    void OnUploadProgress(std::uint8_t percentage);

    // Replaces the firmware record with the probed one.
    void ProbeFirmwareVersion();
    std::int32_t ProbeBuildType(std::int32_t productKind);
    device::firmware::FirmwareVersion QueryFirmwareVersion(std::int32_t productKind,
                                                           std::int32_t& buildType);
    // Ends a firmware update or reset wait in progress because the device is being released: the
    // file transfer is cancelled, the load agent aborted (Abort) and the waits for the device's
    // return released, so that the threads running them end promptly and let the device go.
    // Any thread; nothing when no update runs.
    void AbortFirmwareUpdate();
    // Makes the load agent once and gives it the firmware channels of the current connections.
    void CreateLoadAgent();
    std::shared_ptr<device::firmware::LoadAgent> FirmwareLoadAgent() const;

    // The body of OnLoadEvent: resetting state (a load's restart begins with its first
    // "resetting"), the reset wait, republication.
    void HandleLoadEvent(const device::firmware::LoadEvent& event);
    // Publishes "Resetting" until the device is back (bounded).
    void WaitForReset();
    // Resets the device through the load agent and waits for its restart's end (bounded).
    // `request`, a restart asked of a mock (set "devadmin_reset"), takes over the restart its call
    // claimed, whose end answers it: once the device is back and takes requests again, or with
    // what kept it from being back (its request did not reach it, it did not return); null: a
    // reset of the device's own (a USB speed change), which claims the device here and answers
    // nobody.
    void Reset(const std::shared_ptr<RestartRequest>& request = nullptr);
    // A restart's request found no document of the device in its place (Restart::Unreached), one
    // of the file `sources` the device had as the request went: waits (at most a moment) until its
    // monitor has seen that place go, and sends the request again through a source of the device
    // that remains. Whether the request was taken.
    bool FollowToAnotherSource(const std::shared_ptr<Restart>& restart, const std::vector<FacadePtr>& sources);
    // The load agent's reset override: "devadmin_reset"; false only when the device refused it.
    bool SendDevadminReset();
    // Runs an interrupted update once more with the kept image.
    void ResumeUpdate();
    // How long an update or restart waits for the device's return once it restarts it: a device
    // that is not back by then (its source went, or it never came up again) ends the operation
    // with "The device did not return after its reset." and is announced "disconnected".
    static constexpr std::chrono::minutes kReturnBound{2};

  protected:
    // Publishing on the device's own publishers. A connection event is the change of presence it
    // names, made as it is published: "connected" and "reconnected" make the device kConnected,
    // "resetting" kAway and "disconnected" kAbsent. One that would change nothing is not
    // published (a device connected already is not announced back, one gone not gone again), nor
    // is a "connected", "reconnected" or "disconnected" from outside a restart while it runs: its
    // end alone says what becomes of the device. A change to or from kAbsent is followed by the
    // list change handler, in the same step.
    void Announce(std::int32_t status);
    // Publishes a load event of the update or reset in hand, stamped with its operation unless the
    // event carries one already.
    void PublishLoadEvent(device::firmware::LoadEvent event);
    void AnnounceStatus(const std::string& name, std::int32_t value = 0);

  private:
    using Clock = std::chrono::steady_clock;

    // Waits for the reconnect future on a thread of its own, then ends the reset wait.
    static void WaitAndReannounce(std::weak_ptr<Device> device, std::shared_future<void> back,
                                  utilities::timing::Duration timeout);
    // Starts one of the device's own threads (refused once the device stops, with a trace);
    // std::system_error (resource_unavailable_try_again) when it cannot be created. Threads that
    // have ended are joined on the way. False when it was not started.
    bool StartThread(std::function<void()> body);
    // The same for a body that shares the device's ownership while it runs.
    bool StartOwnThread(std::function<void(std::shared_ptr<Device>)> body);
    // Starts no thread any more and wakes the waits of the device's own threads and pauses.
    void WakeOwnThreads();
    // Joins the device's own threads (the calling one goes to the reaper); starts none afterwards.
    void JoinOwnThreads();
    // Sleeps `pause` unless the device begins stopping first; false when it did.
    bool PauseUnlessStopping(utilities::timing::Duration pause);
    void EndReconnectWait(bool timedOut);
    // ---- Restart (device/Restart.cpp) ----
    // Begins a restart (one at a time: the one under way is answered when one runs); under
    // claimLock_ when the caller holds it.
    std::shared_ptr<Restart> BeginRestart(Restart::Cause cause, std::uint64_t operation, bool reportedByPlace,
                                          std::shared_ptr<RestartRequest> request = nullptr);
    // Ends `restart` with `end`, in the device's turn of its manager's work: see Restart.h.
    void EndRestart(const std::shared_ptr<Restart>& restart, Restart::End end, std::uint8_t option);
    // EndRestart's steps. AwaitReturningSource: a device whose place says it is back while no
    // source of it has come back yet (its monitor saw its source go, and has yet to announce it
    // again) has its end taken again once one is back or a moment has passed: true when it is.
    // LetGoOfLostPlaces: the sources whose places hold no document of it any more are none of it
    // (the restart's own when `end` says so): whether it let go of one. SetUpOnReturn: the
    // device set up again (LookAgainUntilSetUp; `notSetUp` receives why it could not be) and,
    // once set up, paused as one back from a restart is (`paused`: it paused); false when it was
    // told to stop meanwhile. JudgeAfterPause: the end of a device back from its restart once
    // its return pause is over, from what its place holds then: back, or gone (its place let go
    // of). PlaceNow: what the document file `source` (when it is one of the device's sources)
    // holds for the device now; one aside for another program's restart counts as its own.
    // EndBack and EndAway: the device's closing event, the final load event and the answer of a
    // restart that brought it back, or that did not (`sourcesChanged`: it goes on through a
    // source that remains, set up anew; `notSetUp`: it came back and could not be set up).
    bool AwaitReturningSource(const std::shared_ptr<Restart>& restart, Restart::End end);
    bool LetGoOfLostPlaces(const Restart& restart, Restart::End end);
    bool SetUpOnReturn(Restart& restart, bool sourcesChanged, std::uint8_t option, bool& paused,
                       std::string& notSetUp);
    Restart::End JudgeAfterPause(const Restart& restart, bool& sourcesChanged);
    network::transport::PlaceHolds PlaceNow(const std::wstring& source) const;
    void EndBack(const std::shared_ptr<Restart>& restart);
    void EndAway(const std::shared_ptr<Restart>& restart, Restart::End end, bool sourcesChanged,
                 const std::string& notSetUp, std::uint8_t option);
    // The firmware step of Initialize: probes the firmware and keeps whether the set-up read what
    // it needs (SetUpFailure); false when it did not.
    bool ProbeFirmwareForSetUp();
    // The set-up of a device at the end of `restart` (Initialize first, with `setUp`): looked at
    // again while it does not read what the device needs, for at most kSetUpBound, while a source
    // of the device stays. Empty once set up, or when the device is let go meanwhile. Otherwise why
    // not: every source is then taken out of the device, with nothing said, and handed to the
    // restart, whose end has its manager take them up again as arrivals (Restart::Defer); the
    // device is gone until one of them sets it up.
    std::string LookAgainUntilSetUp(Restart& restart, bool setUp, std::uint8_t option);
    // Runs EndRestart in the device's turn of its manager's work (on a thread of its own without a
    // manager), never on the calling thread.
    void PostRestartEnd(const std::shared_ptr<Restart>& restart, Restart::End end);
    // The restart under way ends as the device is let go: its caller hears so, and nothing is
    // announced. LetGo: the same of `restart`.
    void StopRestart();
    void LetGo(const std::shared_ptr<Restart>& restart);
    // Waits for the restart's end at most kReturnBound, then has it end as one whose device did
    // not come back: its end.
    Restart::End AwaitRestart(const std::shared_ptr<Restart>& restart);
    // AwaitRestart on a thread of the device's own, for a restart that no thread waits for.
    void WatchRestart(const std::shared_ptr<Restart>& restart);
    // The load's side of its restart's end: the load's step succeeded, and it waits for the end
    // (which gives the load's final event). EndLoadAtRestart: the load failed after its device
    // began to restart: the restart ends now (unless its end came first) and gives `failure` as
    // the load's final event; false when the load has no restart (the load ends by itself
    // then); a null `failure`: the load's failed step gave its final event already.
    // LeaveRestart(restart): has `restart` end as one that did not reach its device
    // unless its end came first, and waits for it.
    void EndLoadWithRestart(const std::shared_ptr<Restart>& restart);
    bool EndLoadAtRestart(const char* failure);
    // At a restart's end: lets go of the sources (but the one `except`) whose documents are not
    // there any more; true when it let go of one.
    bool DropVanishedDocuments(const std::wstring& except);
    Restart::End LeaveRestart(const std::shared_ptr<Restart>& restart);
    // The final load event of `operation`, kept as the latest.
    void PublishFinalEvent(std::uint64_t operation, const char* phase, const char* message);
    // The message of a restart's end that was no return.
    static const char* FailureOf(const Restart& restart, Restart::End end);
    // A source added or removed without any announcement (a restart's hand-over): whether the
    // device's sources changed. DetachSource by identity too.
    bool AttachSource(const ConnectionPtr& connection);
    bool DetachSource(const ConnectionPtr& connection);
    bool DetachSource(const std::wstring& identity);
    // The list changes of AttachSource and DetachSource: whether the device had no source before
    // the facade was put in (and how many it has after); the facade taken out (null: none).
    std::pair<bool, std::size_t> PutSource(const ConnectionPtr& connection);
    FacadePtr TakeSource(const std::wstring& identity);
    // The end of a wait for the device's return that found it gone (no source left, the device
    // not stopping): it rests and is announced "disconnected".
    void AnnounceDeparture();
    // The source the device talked through went while its load ran, and another remains: once
    // the load has ended, the device is set up on that one, in its turn of its manager's work.
    void SetUpAfterLoad();
    // The device lost its last source and is expected back, with nothing said: it stays listed,
    // away (kAway), until it is back or announced gone.
    void StayListedAway();
    // The load whose device was away (awayDuringLoad_) ended: unless the device is back or a
    // restart took it over, it is gone: "disconnected", with its manager's list without it.
    void EndAwayDuringLoad();
    // A device whose last connection went for good holds no thread: its periodic work stops and
    // its queues let their threads go once idle.
    void Rest();
    // The queues of its agents and of its file and audio tasks end their threads once idle; each
    // starts one again with its next task. Any thread.
    void LetQueueThreadsGo();
    // The transport type of the agent's "pjp"/"config" channel; -1 without agent or channel.
    std::int32_t AgentTransportType() const;
    void FinishUpdateAfterInitialize();
    // Whether the update in hand was ended for good (the device is being released), and a pause
    // of the update that such an end cuts short (false then).
    bool IsUpdateAborted() const;
    bool PauseUnlessUpdateAborted(utilities::timing::Duration pause);
    // The steps of a claimed update, from the kept image to the end of CompleteLoad.
    void RunUpdateSteps(SharedBytes image, bool resetWhenDone, bool sizedErase,
                        bool waitForReturn);
    // Body of the thread that lets go a device whose update failed for its lost channel, when it
    // does not return within kReturnBound (its return ends the update otherwise).
    static void ReleaseUnlessBack(std::shared_ptr<Device> device);
    // Ends an update: the final event (kept as the latest), then the update flag cleared.
    void EndUpdate(const char* phase, const char* message);
    // "complete": the payload is delivered and the device restarts only when told.
    void EndDelivered();
    // Installs a worker in a slot and destroys the one it replaces, outside the slot lock.
    void InstallWorker(std::unique_ptr<PeriodicWorker>& slot,
                       std::unique_ptr<PeriodicWorker> worker);
    // Reads the device's components, its own entry first; `complete` tells whether every read
    // was answered.
    std::vector<ComponentEntry> ReadComponentList(bool& complete);
    // Reads the list and keeps it, announcing what the flags ask for and every component that
    // was announced gone and is listed again. A read that was not answered whole leaves a list
    // read whole as it was.
    void UpdateComponents(bool announceAdditions, bool announceRemovals);
    // Restarts a started status poll on the current agent's queue.
    void MoveStatusPollingToAgent();
    std::shared_ptr<device::command::Response> RunAndWait(
        const std::string& name, std::vector<std::int32_t> values, bool get);
    void RunPushEventListener();
    std::uint16_t SetupPushEventChannels(std::uint16_t port);
    std::shared_ptr<device::command::Response> ReadPushEvent(std::uint16_t port);
    void TearDownPushEventChannels(std::uint16_t port);
    // Writes the default list (the shorter clean-up list with `cleanUp`) through the agent and
    // answers the results; the caller holds the configuration-reset claim.
    std::shared_ptr<device::command::Response> WriteDefaults(bool cleanUp);
    // ResetAudioSettings and PostConfigResetSettingsCleanUp: claim, write, release, answer.
    void RunConfigurationReset(bool cleanUp, ResponseCallback callback, HeldClaim held);
    // The clean-up list written once the device ends a factory reset of its own (its status
    // block says so): under the configuration-reset claim when it is free, and otherwise all the
    // same while a calibration or a configuration reset of the host holds the device, since the
    // device reset itself whatever the host was doing; nothing while a firmware update holds it.
    void CleanUpFactoryReset();
    void PublishChangedBits(const StatusBlock& previous, const StatusBlock& block,
                            std::int32_t transportType);
    void ReadFileTask(const std::string& category, const std::string& fileName,
                      const ResponseCallback& callback);
    void WriteFileTask(const std::string& category, const std::string& fileName,
                       const std::string& payload, const ResponseCallback& callback);
    void DeleteFileTask(const std::string& category, const std::string& fileName,
                        const ResponseCallback& callback);
    // Queues a file task; the callback is answered with "ErrorTransport" when the task throws
    // or is dropped unrun.
    void QueueFileTask(std::function<void(const ResponseCallback&)> task, ResponseCallback callback,
                       HeldClaim held = {});
    // Audio tasks and their helpers (audio/DeviceAudio.cpp).
    // Posts an audio task of that operation unless one is queued or running, or (with a claim)
    // the device is held for another operation: null when posted, otherwise the refusal. A task
    // posted with a claim holds the device for it until the task gives it up; `onPost` runs just
    // before the post, under the same lock.
    std::shared_ptr<device::command::Response> PostAudioTask(
        std::uint64_t operation, std::function<void()> task, Claim claim = Claim::kNone,
        const std::function<void()>& onPost = {});
    void PlaybackTask(std::uint64_t operation, ResponseCallback callback);
    void FastCalibrateTask(std::uint64_t operation, ResponseCallback callback,
                           std::shared_ptr<device::command::Response> response);
    void FastCalibrateKbr7Task(std::uint64_t operation, ResponseCallback callback);
    void PublishPlayback(std::uint64_t operation, bool error, std::int32_t progress,
                         const std::string& status, const std::string& message);
    std::shared_future<void> RenewAudioOperation();

    // 1. Push-event listener.
    std::thread pushThread_;
    mutable std::mutex pushLock_;
    std::atomic<bool> pushStop_{false};
    bool pushRunning_ = false;
    std::mutex pushControlLock_;  // one start or stop at a time

    // 2. Connection facades in arrival order.
    mutable std::mutex connectionsLock_;
    std::vector<FacadePtr> connections_;

    // 3. Status block.
    mutable std::mutex statusLock_;
    StatusBlock status_{};
    bool statusReceived_ = false;
    std::condition_variable statusChanged_;
    std::atomic<bool> transferInProgress_{false};

    // 4, 5. Product kind and device id.
    std::atomic<std::int32_t> productKind_{protocol::connection::kProductUnrecognised};
    mutable std::mutex idLock_;
    std::wstring deviceId_;
    std::wstring probedId_;

    // 6. Component list.
    mutable std::mutex componentsLock_;
    // One refresh at a time: each compares the list before and after its own read.
    std::mutex refreshLock_;
    // Held from a list change to the end of its announcements; taken before componentsLock_.
    std::mutex componentAnnounceLock_;
    std::vector<ComponentEntry> components_;
    // Whether components_ comes from a read whose every request was answered.
    bool componentsKnown_ = false;
    // The components announced "disconnected" and not listed since.
    std::set<std::wstring> departedComponents_;

    // 7. Agents and the firmware record.
    mutable std::mutex agentLock_;
    std::shared_ptr<device::configuration::Agent> agent_;
    mutable std::mutex firmwareLock_;
    std::shared_ptr<device::firmware::Firmware> firmware_;
    std::unique_ptr<DeviceServices> services_;
    mutable std::mutex fileAgentLock_;
    std::shared_ptr<device::file::TransferAgent> fileAgent_;

    // 8, 11. Firmware update. The claim of a firmware update (BeginFirmwareUpdate) outlasts the
    // update flag by the motif's return; the operation is the one of the update or reset in hand.
    std::atomic<bool> updatingFirmware_{false};
    std::atomic<bool> updateClaimed_{false};
    // RunFirmwareUpdate is under way: the end of a load whose device went away is its own.
    std::atomic<bool> updateRunning_{false};
    // The operation whose claim outlasted its run (keepClaim) until EndFirmwareUpdateClaim; 0
    // when none.
    std::atomic<std::uint64_t> keptUpdateClaim_{0};
    // The update's package upload runs on the file agent: an update cancel may stop the agent.
    std::atomic<bool> uploadingPackage_{false};
    std::atomic<std::uint64_t> updateOperation_{0};
    mutable std::mutex updateLock_;
    bool loadWasRunning_ = true;
    SharedBytes storedImage_;
    std::uint8_t updateProgress_ = 0;
    // The restart under way, or the last one (see Restart.h). Taken after claimLock_ when both are.
    mutable std::mutex restartLock_;
    std::shared_ptr<Restart> restart_;
    // A source that goes while a restart runs and the agents set up again on the sources that
    // remain are one step for the restart's request (HandOver): the request never finds the
    // source gone and the agents still on it. Taken before connectionsLock_ and the agents' locks.
    mutable std::mutex handOverLock_;

    // 9. What holds the device besides a firmware update (whose flags above are changed under
    // this lock too when it is claimed), and the file writes asked and not yet answered.
    mutable std::mutex claimLock_;
    Claim claim_ = Claim::kNone;
    std::size_t fileWrites_ = 0;
    // Under claimLock_: the refusal of a claim of that kind (with `restart`, of a restart) while
    // something else holds the device, or null.
    std::shared_ptr<device::command::Response> HolderRefusal(Claim asking, bool restart) const;

    // 10. Status polling suspended.
    mutable std::mutex suspendLock_;
    bool statusPollingSuspended_ = false;

    // 12. Property list.
    mutable std::mutex propertiesLock_;
    std::vector<PropertyDescriptor> properties_;

    // 13. Reset flag, USB-speed reset and the reconnect promise.
    mutable std::mutex resetLock_;
    bool resetting_ = false;
    bool usbSpeedReset_ = false;
    std::promise<void> reconnectPromise_;
    std::shared_future<void> reconnectFuture_;
    bool reconnectFulfilled_ = true;
    // The presence (see GetPresence), changed under presenceLock_ and read without it.
    std::mutex presenceLock_;
    std::atomic<Presence> presence_{Presence::kAbsent};
    std::function<void()> listChangeHandler_;
    SourceWork sourceWork_;
    std::function<void(const ConnectionPtr&)> retake_;
    std::function<void(const std::wstring&)> replaceSource_;
    std::function<std::shared_ptr<void>()> listNoticeGuard_;
    // The option of the device's last Initialize: a step that sets it up again without its
    // manager uses it.
    std::atomic<std::uint8_t> lastOption_{0};
    // Why the last set-up did not read what the device's requests need (SetUpFailure).
    mutable std::mutex setUpLock_;
    std::string setUpFailure_;

    // 14. Time of the last Initialize.
    std::atomic<std::int64_t> lastInitialize_{0};

    // 15. Component refresh scheduled by the status block (only the status worker touches it).
    bool componentRefreshDue_ = true;
    Clock::time_point refreshReference_;

    // 16. Periodic workers.
    std::mutex workersLock_;
    std::unique_ptr<PeriodicWorker> componentRefreshWorker_;
    std::unique_ptr<PeriodicWorker> statusPollingWorker_;
    std::unique_ptr<PeriodicWorker> micLevelWorker_;

    // 17. Worker queues for file operations and audio tasks.
    std::unique_ptr<device::command::WorkerQueue> fileQueue_;
    std::unique_ptr<device::command::WorkerQueue> audioQueue_;

    // 18. Set first by the destructor (or BeginStopping): silences "connected" and
    // "disconnected". The end of the destructor's pause is set with it.
    std::atomic<bool> stopping_{false};
    std::atomic<bool> awayDuringLoad_{false};
    std::atomic<bool> sourceWentDuringLoad_{false};
    // Set by the first BeginStopping (or the destructor); that call alone writes pauseEnd_, which
    // only the destructor reads (after every holder, the caller included, has let go).
    std::atomic<bool> stopBegun_{false};
    utilities::timing::Clock::time_point pauseEnd_;
    // Woken when the device begins stopping: the pauses of its reconnection and resumed update.
    std::mutex stopWakeLock_;
    std::condition_variable stopWake_;
    // The device's own threads: reconnect wait, reset wait and count, resumed update.
    std::mutex threadsLock_;
    bool threadsClosed_ = false;  // stopping: no thread starts any more
    std::vector<utilities::OwnedThread> threads_;

    // 19. Firmware update: the load agent, the device's subscription to it and the state of the
    // update in hand (its promise, kept image, progress byte and abandon flag are members 8, 11).
    mutable std::mutex loadAgentLock_;
    std::shared_ptr<device::firmware::LoadAgent> loadAgent_;
    std::unique_ptr<utilities::event::Subscription> loadSubscription_;
    std::atomic<bool> waitForReturn_{true};
    std::mutex eventMutex_;  // builds and publishes the device's own load events
    // Of the running update; only its thread touches them.
    device::firmware::LoadStepResult loadResult_;
    std::string imageText_;
    std::uint8_t uploadShare_ = 60;
    std::uint8_t zfwupSpan_ = 40;
    bool zfwup_ = false;
    std::uint64_t imageSize_ = 0;
    std::shared_ptr<device::firmware::LoadEvent> latestEvent_;
    std::atomic<std::int32_t> savedMotif_{-1};
    // A code-1 event ("resetting", "Resetting") passed during the update: the device restarts.
    std::atomic<bool> resetSeen_{false};
    // The operations whose final load events ("complete" or "failure") went out most recently
    // (finalLock_): an update or restart ends with one final event, and a later one of the same
    // operation is dropped, also when another operation's final event came in between (a
    // restart's end given just after a load that began as it ended).
    std::array<std::uint64_t, 8> recentFinals_{};
    std::size_t nextFinal_ = 0;
    std::recursive_mutex finalLock_;
    // Whether the final event of `operation` (not 0) went out.
    bool FinalEventGiven(std::uint64_t operation);

    // 20. Audio agent with the subscription of OnPlaybackEvent on it (released before the agent),
    // the promise a playback task waits on, and the lock that serialises posting audio tasks.
    mutable std::mutex audioAgentLock_;
    std::shared_ptr<device::audio::Agent> audioAgent_;
    std::unique_ptr<utilities::event::Subscription> audioAgentToken_;
    std::mutex audioOperationLock_;
    std::promise<void> audioOperation_;
    bool audioOperationFulfilled_ = true;
    std::mutex taskLock_;
    // The operation of the playback or calibration last queued: the audio agent's events carry it.
    std::atomic<std::uint64_t> playbackOperation_{0};
};

}  // namespace zelkor
