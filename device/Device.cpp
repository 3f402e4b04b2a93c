#include "device/Device.h"

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <iostream>
#include <set>
#include <system_error>

#include "Utilities/Logging.h"
#include "audio/Agent.h"
#include "command/Command.h"
#include "command/ConfigurationAgent.h"
#include "file/TransferAgent.h"
#include "firmware/LoadAgent.h"
#include "network/Channel.h"
#include "network/Connection.h"
#include "network/FileConnection.h"
#include "network/SocketMockDeviceConnection.h"
#include "network/UdpDevice.h"
#include "network/UsbConnection.h"
#include "protocol/ChannelFacade.h"
#include "protocol/MockConnectionFacades.h"
#include "protocol/SpiUdpConnectionFacades.h"
#include "protocol/UsbConnectionFacade.h"

namespace zelkor {

namespace timing = utilities::timing;
namespace physical = network::physical;
namespace transport = network::transport;
namespace pconn = protocol::connection;
using device::configuration::Agent;
using utilities::logging::GlobalTraceAgent;

namespace {

constexpr auto kReconnectWait = std::chrono::seconds(5);
constexpr auto kReturnPause = std::chrono::seconds(5);
constexpr auto kDestroyPause = std::chrono::milliseconds(100);

std::atomic<std::uint64_t> presenceChanges{0};
std::atomic<std::uint64_t> lastOperation{0};

void TraceFailure(const char* where, const char* what) noexcept {
    try {
        GlobalTraceAgent().Trace(utilities::logging::kTraceError, 0, nullptr, "%s: %s",
                                 std::string(where), std::string(what));
    } catch (...) {
    }
}

// Runs a step whose failure must not end the operation around it; the failure is traced.
template <class Step>
void Guarded(const char* where, Step&& step) {
    try {
        step();
    } catch (const std::exception& e) {
        TraceFailure(where, e.what());
    } catch (int code) {
        TraceFailure(where, ("error " + std::to_string(code)).c_str());
    } catch (...) {
        TraceFailure(where, "unknown error");
    }
}

std::int64_t SystemTicksNow() {
    // 100-ns ticks of the system clock.
    return std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int32_t TransportTypeOf(const std::shared_ptr<protocol::channel::Facade>& channel) {
    if (!channel || !channel->TransportChannel()) {
        return -1;
    }
    return channel->TransportChannel()->GetChannelType();
}

// Wraps a physical connection in the facade of its dynamic type; null for any other type.
Device::FacadePtr MakeFacade(const Device::ConnectionPtr& connection) {
    if (auto usb = std::dynamic_pointer_cast<physical::UsbConnection<Guid>>(connection)) {
        return std::make_shared<pconn::Usb>(usb);
    }
    if (auto file = std::dynamic_pointer_cast<physical::FileConnection>(connection)) {
        return std::make_shared<pconn::File>(file);
    }
    if (auto socket = std::dynamic_pointer_cast<physical::SocketMockDeviceConnection>(connection)) {
        return std::make_shared<pconn::SockConnectionFacade>(socket);
    }
    if (auto spi = std::dynamic_pointer_cast<physical::SPIConnection>(connection)) {
        return std::make_shared<pconn::SPI>(spi);
    }
    if (auto udp = std::dynamic_pointer_cast<physical::UDPSocketDeviceConnection>(connection)) {
        return std::make_shared<pconn::UDPSockConnectionFacade>(udp);
    }
    return nullptr;
}

std::int32_t ConnectionTypeOf(const Device::FacadePtr& facade) {
    return facade && facade->Connection() ? facade->Connection()->GetConnectionType() : -1;
}

// The facade of that connection (the same identity) among `facades`, or null.
Device::FacadePtr FacadeOf(const std::vector<Device::FacadePtr>& facades,
                           const Device::ConnectionPtr& connection) {
    if (!connection) {
        return nullptr;
    }
    for (const auto& facade : facades) {
        if (facade->Connection() &&
            facade->Connection()->IdentityName() == connection->IdentityName()) {
            return facade;
        }
    }
    return nullptr;
}

// A mock document in a watched folder or served by a mock server: a whole device by itself.
bool IsMockSource(const Device::FacadePtr& facade) {
    const std::int32_t type = ConnectionTypeOf(facade);
    return type == physical::kConnectionFile || type == physical::kConnectionMockSocket;
}

// The facades a device talks through, in arrival order: all of them but the mock sources that
// came after the first one, which stand by until the sources before them have gone.
std::vector<Device::FacadePtr> InUse(const std::vector<Device::FacadePtr>& facades) {
    std::vector<Device::FacadePtr> used;
    bool mockSource = false;
    for (const auto& facade : facades) {
        if (IsMockSource(facade)) {
            if (mockSource) {
                continue;
            }
            mockSource = true;
        }
        used.push_back(facade);
    }
    return used;
}

}  // namespace

Device::Device(std::unique_ptr<DeviceServices> services)
    : services_(services ? std::move(services) : MakeDeviceServices()),
      refreshReference_(Clock::now() - std::chrono::seconds(30)) {
    reconnectFuture_ = reconnectPromise_.get_future().share();
    // Each queue starts its thread with its first task.
    fileQueue_ = std::make_unique<device::command::WorkerQueue>();
    audioQueue_ = std::make_unique<device::command::WorkerQueue>();
}

void Device::BeginStopping() {
    // An atomic flag rather than std::call_once: a manager tells thousands of devices at once,
    // and a once flag costs a system call each.
    if (!stopBegun_.exchange(true)) {
        pauseEnd_ = timing::Deadline(kDestroyPause);
        stopping_.store(true);
    }
    WakeOwnThreads();
    // An update or reset waiting for the device's return ends now, so that its thread lets the
    // device go instead of keeping it for minutes.
    AbortFirmwareUpdate();
}

void Device::Stop() {
    BeginStopping();
    StopPushEventThread();
    StopComponentRefresh();
    StopStatusPolling();
    StopVamMicRmsMonitor();
    JoinOwnThreads();
}

Device::~Device() {
    // Whether BeginStopping came first, and with it the start of the pause.
    const bool begunBefore = stopBegun_.exchange(true);
    stopping_.store(true);
    // Only a reconnect wait can still run here (the other threads share the device's ownership,
    // unless one of them is letting the device go right now): it ends at once.
    WakeOwnThreads();
    JoinOwnThreads();
    StopPushEventThread();
    const std::int32_t kind = productKind_.load();
    if (kind == pconn::kProductKbr6) {
        StopComponentRefresh();
    }
    if (kind == pconn::kProductKbr7) {
        StopStatusPolling();
    }
    // A running playback ends now; a running calibration at its next step.
    CancelPlayback();
    if (begunBefore) {
        timing::SleepUntil(pauseEnd_);
    } else {
        timing::SleepFor(kDestroyPause);
    }
    fileQueue_.reset();
    audioQueue_.reset();
    {
        std::lock_guard<std::mutex> lock(audioAgentLock_);
        audioAgentToken_.reset();
        audioAgent_.reset();
    }
    std::unique_ptr<PeriodicWorker> refresh, status, level;
    {
        std::lock_guard<std::mutex> lock(workersLock_);
        refresh = std::move(componentRefreshWorker_);
        status = std::move(statusPollingWorker_);
        level = std::move(micLevelWorker_);
    }
    level.reset();
    status.reset();
    refresh.reset();
    services_.reset();
    {
        std::lock_guard<std::mutex> lock(agentLock_);
        agent_.reset();
    }
    // The subscription ends before the load agent it refers to.
    std::unique_ptr<utilities::event::Subscription> subscription;
    std::shared_ptr<device::firmware::LoadAgent> loadAgent;
    {
        std::lock_guard<std::mutex> lock(loadAgentLock_);
        subscription = std::move(loadSubscription_);
        loadAgent = std::move(loadAgent_);
    }
    subscription.reset();
    loadAgent.reset();
}

// ---- Events ------------------------------------------------------------------------------------

void Device::OnEvent(void* /*sender*/,
                     const utilities::event::EventArgs<device::firmware::LoadEvent>& args) {
    OnLoadEvent(args.payload);
}

void Device::OnEvent(void* /*sender*/,
                     const utilities::event::EventArgs<device::audio::PlaybackEvent>& args) {
    OnPlaybackEvent(args.payload);
}

void Device::OnLoadEvent(const device::firmware::LoadEvent& event) {
    services_->OnLoadEvent(*this, event);
}

void Device::OnPlaybackEvent(const device::audio::PlaybackEvent& event) {
    // An event that ends a playback releases the task waiting for it.
    if (event.error || event.status == "complete" || event.status == "canceled") {
        FulfilAudioOperation();
    }
    // The audio agent plays for the task that runs: its events are that task's request's.
    device::audio::PlaybackEvent stamped = event;
    if (stamped.operation == 0) {
        stamped.operation = playbackOperation_.load();
    }
    services_->OnPlaybackEvent(*this, stamped);
}

std::uint64_t Device::NewOperation() {
    return ++lastOperation;
}

void Device::PublishLoadEvent(device::firmware::LoadEvent event) {
    if (event.operation == 0) {
        event.operation = updateOperation_.load();
    }
    // One final event per operation and nothing after it: an operation that ended already (its
    // device was lost, then the load failed for it; a progress report raced the loss) publishes
    // nothing more. Checked and published in one step.
    {
        std::lock_guard<std::recursive_mutex> lock(finalLock_);
        if (event.operation != 0 && FinalEventGiven(event.operation)) {
            return;
        }
        if (event.phase != "complete" && event.phase != "failure") {
            utilities::event::Publisher<device::firmware::LoadEvent>::Publish(event);
            return;
        }
        if (event.operation != 0) {
            recentFinals_[nextFinal_] = event.operation;
            nextFinal_ = (nextFinal_ + 1) % recentFinals_.size();
        }
        utilities::event::Publisher<device::firmware::LoadEvent>::Publish(event);
    }
    // The load is over: a device that went away during it and is not back is gone (once the
    // load's thread has returned, when one runs it).
    if (!updateRunning_.load()) {
        EndAwayDuringLoad();
    }
}

bool Device::FinalEventGiven(std::uint64_t operation) {
    std::lock_guard<std::recursive_mutex> lock(finalLock_);
    return operation != 0 &&
           std::find(recentFinals_.begin(), recentFinals_.end(), operation) != recentFinals_.end();
}

void Device::CreateAudioAgent(std::uint8_t option) {
    services_->CreateAudioAgent(*this, option);
}

void Device::Announce(std::int32_t status) {
    namespace connection = device::connection;
    // A presence event and its manager's list notices go out one at a time: what each says of
    // the list holds while it is given, and the list change it makes is announced with it.
    const auto noticesHeld = listNoticeGuard_ ? listNoticeGuard_() : nullptr;
    bool listChanged = false;
    {
        std::lock_guard<std::mutex> lock(presenceLock_);
        const Presence was = presence_.load();
        Presence next = was;
        switch (status) {
            case connection::kConnected:
            case connection::kReconnected:
                next = Presence::kConnected;
                break;
            case connection::kResetting:
                next = Presence::kAway;
                break;
            case connection::kDisconnected:
                next = Presence::kAbsent;
                break;
            default:
                break;
        }
        // "resetting" is said again while the device is away (a restart's request, then its
        // wait); the others only as the change they are.
        if (next == was && status != connection::kResetting) {
            return;
        }
        if (status != connection::kResetting && Restarting()) {
            return;  // its restart's end says what becomes of it
        }
        listChanged = (was == Presence::kAbsent) != (next == Presence::kAbsent);
        presence_.store(next);
        presenceChanges.fetch_add(1);
    }
    utilities::event::Publisher<connection::Event>::Publish(connection::Event{GetDeviceId(), status});
    if (listChanged && listChangeHandler_) {
        listChangeHandler_();
    }
}

void Device::SetUpAfterLoad() {
    if (!sourceWentDuringLoad_.exchange(false) || !HasConnections() || stopping_.load()) {
        return;
    }
    SourceStep step = [weak = weak_from_this()](std::uint8_t option) {
        if (const auto device = weak.lock(); device && device->HasConnections()) {
            device->Initialize(option);
        }
    };
    const auto ids = GetConnectionIds();
    if (sourceWork_ && !ids.empty()) {
        sourceWork_(ids.front(), std::move(step));
        return;
    }
    StartThread([step = std::move(step), option = lastOption_.load()] { step(option); });
}

void Device::StayListedAway() {
    std::lock_guard<std::mutex> lock(presenceLock_);
    if (presence_.load() == Presence::kConnected) {
        presence_.store(Presence::kAway);
        presenceChanges.fetch_add(1);
    }
}

void Device::AnnounceDeparture() {
    if (HasConnections() || stopping_.load()) {
        return;
    }
    Rest();
    Announce(device::connection::kDisconnected);
}

void Device::EndAwayDuringLoad() {
    if (!awayDuringLoad_.load()) {
        return;
    }
    {
        // It leaves the list as it is announced gone: no list notice comes in between.
        const auto held = listNoticeGuard_ ? listNoticeGuard_() : nullptr;
        if (!awayDuringLoad_.exchange(false) || HasConnections() || Restarting() || stopping_.load()) {
            return;  // back, taken over by a restart, or let go
        }
        Announce(device::connection::kDisconnected);
    }
    Rest();
}

void Device::AnnounceStatus(const std::string& name, std::int32_t value) {
    utilities::event::Publisher<device::configuration::StatusEvent>::Publish(
        device::configuration::StatusEvent{name, value});
}

// ---- Connections -------------------------------------------------------------------------------

std::vector<Device::FacadePtr> Device::Connections() const {
    std::lock_guard<std::mutex> lock(connectionsLock_);
    return InUse(connections_);
}

bool Device::UsesConnection(const ConnectionPtr& connection) const {
    return FacadeOf(Connections(), connection) != nullptr;
}

bool Device::HoldsConnection(const ConnectionPtr& connection) const {
    std::lock_guard<std::mutex> lock(connectionsLock_);
    return connection && std::any_of(connections_.begin(), connections_.end(), [&](const FacadePtr& facade) {
               return facade->Connection() == connection;
           });
}

Device::ConnectionPtr Device::SourceBefore(const ConnectionPtr& connection) const {
    if (!connection) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(connectionsLock_);
    for (const auto& facade : connections_) {
        const auto& held = facade->Connection();
        if (held && held->IdentityName() == connection->IdentityName() && held->Serial() < connection->Serial()) {
            return held;
        }
    }
    return nullptr;
}

bool Device::HasConnections() const {
    std::lock_guard<std::mutex> lock(connectionsLock_);
    return !connections_.empty();
}

bool Device::HasSourceStillThere() const {
    const auto facades = Connections();
    return std::any_of(facades.begin(), facades.end(), [](const FacadePtr& facade) {
        return facade->Connection() && !facade->Connection()->AnnouncedGone();
    });
}

std::uint64_t Device::PresenceChanges() { return presenceChanges.load(); }

std::vector<std::wstring> Device::GetConnectionIds() const {
    std::vector<std::wstring> ids;
    std::lock_guard<std::mutex> lock(connectionsLock_);
    for (const auto& facade : connections_) {
        ids.push_back(facade->Connection() ? facade->Connection()->IdentityName() : L"");
    }
    return ids;
}

Device::FacadePtr Device::FindConnectionById(const ConnectionPtr& connection) const {
    std::lock_guard<std::mutex> lock(connectionsLock_);
    return FacadeOf(connections_, connection);
}

std::shared_ptr<pconn::SockConnectionFacade> Device::FindSockConnection() const {
    for (const auto& facade : Connections()) {
        if (auto socket = std::dynamic_pointer_cast<pconn::SockConnectionFacade>(facade)) {
            return socket;
        }
    }
    return nullptr;
}

std::shared_ptr<pconn::UDPSockConnectionFacade> Device::FindUdpSockConnection() const {
    for (const auto& facade : Connections()) {
        if (ConnectionTypeOf(facade) != physical::kConnectionUdp) {
            continue;
        }
        if (auto udp = std::dynamic_pointer_cast<pconn::UDPSockConnectionFacade>(facade)) {
            return udp;
        }
    }
    return nullptr;
}

std::pair<bool, std::size_t> Device::PutSource(const ConnectionPtr& connection) {
    // The facade opens its channels; built outside the lock.
    FacadePtr facade = MakeFacade(connection);
    FacadePtr replaced;
    bool hadNone = false;
    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(connectionsLock_);
        hadNone = connections_.empty();
        // A connection of a known identity keeps its place: the order of arrival decides which
        // mock source the device talks through.
        auto it = std::find_if(connections_.begin(), connections_.end(), [&](const FacadePtr& f) {
            return f->Connection() && f->Connection()->IdentityName() == connection->IdentityName();
        });
        if (it != connections_.end()) {
            replaced = std::move(*it);
            if (facade) {
                *it = facade;
            } else {
                connections_.erase(it);
            }
        } else if (facade) {
            connections_.push_back(facade);
        }
        count = connections_.size();
    }
    replaced.reset();
    return {hadNone, count};
}

Device::FacadePtr Device::TakeSource(const std::wstring& identity) {
    std::lock_guard<std::mutex> lock(connectionsLock_);
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        if ((*it)->Connection() && (*it)->Connection()->IdentityName() == identity) {
            FacadePtr removed = std::move(*it);
            connections_.erase(it);
            return removed;
        }
    }
    return nullptr;
}

bool Device::AttachSource(const ConnectionPtr& connection) {
    if (!connection) {
        return false;
    }
    PutSource(connection);
    return true;
}

bool Device::DetachSource(const ConnectionPtr& connection) {
    return connection && DetachSource(connection->IdentityName());
}

bool Device::DetachSource(const std::wstring& identity) {
    return TakeSource(identity) != nullptr;
}

void Device::AddConnection(const ConnectionPtr& connection) {
    if (!connection) {
        return;
    }
    if (Restarting()) {
        // The restart under way takes it in: what a program sees of the device is its to say.
        if (const auto restart = RunningRestart()) {
            restart->NoteSourcesChanged();
        }
        AttachSource(connection);
        return;
    }
    const auto [hadNone, count] = PutSource(connection);
    // Back while its load runs: the load goes on with it.
    awayDuringLoad_.store(false);

    bool expectedBack = false;
    {
        std::lock_guard<std::mutex> lock(resetLock_);
        if (resetting_ && !IsUpdatingFirmware()) {
            expectedBack = true;
            // A second connection before Initialize clears the flag finds the wait already
            // woken.
            if (!reconnectFulfilled_) {
                reconnectFulfilled_ = true;
                reconnectPromise_.set_value();
            }
        }
    }
    // Only the step from no connection to one is an arrival: a connection of the same identity
    // replaces its facade without the device having gone.
    if (!expectedBack && hadNone && count == 1 && !IsStatusPollingSuspended() && !IsBusy() &&
        !stopping_.load()) {
        Announce(device::connection::kConnected);
    }
}

std::shared_future<void> Device::ReconnectFuture() const {
    std::lock_guard<std::mutex> lock(resetLock_);
    return reconnectFuture_;
}

bool Device::RemoveConnection(const ConnectionPtr& connection) {
    if (!connection) {
        return false;
    }
    if (const auto restart = RunningRestart()) {
        // The restart under way takes it in: what a program sees of the device is its to say.
        restart->NoteSourcesChanged();
        DetachSource(connection);
        return false;
    }
    const bool used = UsesConnection(connection);
    FacadePtr removed = TakeSource(connection->IdentityName());
    if (HasConnections()) {
        if (used && updateRunning_.load()) {
            // Its load goes on through the sources it had; once it has ended the device is set up
            // on the source that remains (SetUpAfterLoad).
            sourceWentDuringLoad_.store(true);
        }
        return false;
    }
    // A kbr6 drops off its link while it restarts by itself, so one that leaves the bus may be
    // back in a moment; a mock source that goes (a document taken out of its folder, a device its
    // server withdrew) is a departure like any other product's.
    const std::int32_t linkType = connection ? connection->GetConnectionType() : -1;
    const bool mayBeRestarting =
        linkType != physical::kConnectionFile && linkType != physical::kConnectionMockSocket;
    removed.reset();

    // The last connection is gone.
    const std::int32_t kind = productKind_.load();
    if (kind == pconn::kProductQmxSystemHub) {
        StopPushEventThread();
    } else if (kind == pconn::kProductKbr7) {
        StopStatusPolling();
    } else if (kind == pconn::kProductKbr6) {
        StopComponentRefresh();
    }

    const bool suspended = IsStatusPollingSuspended();
    const bool updating = IsUpdatingFirmware();
    std::shared_future<void> back;
    bool resetting = false;
    {
        std::lock_guard<std::mutex> lock(resetLock_);
        if (kind == pconn::kProductKbr6 && mayBeRestarting && !suspended && !updating) {
            // A kbr6 that leaves its link is taken to be resetting until the wait says otherwise.
            resetting_ = true;
            reconnectPromise_ = std::promise<void>();
            reconnectFuture_ = reconnectPromise_.get_future().share();
            reconnectFulfilled_ = false;
        }
        resetting = resetting_;
        back = reconnectFuture_;
    }

    if (resetting && !updating && !suspended) {
        StayListedAway();
        StartThread([weak = weak_from_this(), back] {
            WaitAndReannounce(weak, back, timing::Duration(kReconnectWait));
        });
        return false;
    }
    if (!suspended && !IsBusy() && !updating && !stopping_.load()) {
        Rest();
        Announce(device::connection::kDisconnected);
        return false;
    }
    if (updating && !suspended && !stopping_.load()) {
        // Its load runs: the device stays listed, away, until a source of it is back, a restart
        // takes it over, or the load has ended (EndAwayDuringLoad): it is announced gone then, with
        // the load's final event. A camera goes while it flashes and restarts: only while its
        // image is still being sent is it lost, and its load then ends for good (it is not
        // resumed when the camera comes back); a bar is lost whatever its load was doing.
        awayDuringLoad_.store(true);
        StayListedAway();
        const bool camera = kind == pconn::kProductRk47;
        if (!camera || services_->IsLoadingImage(*this)) {
            services_->MarkDeviceLost(*this);
            const bool wasLoading = camera || services_->IsLoading(*this);
            {
                std::lock_guard<std::mutex> lock(updateLock_);
                loadWasRunning_ = wasLoading;
                if (wasLoading) {
                    storedImage_.reset();
                }
            }
            PublishLoadEvent(device::firmware::LoadEvent{
                0, 100, "failure", "Device was disconnected during firmware load.", GetDeviceId(), 0});
        } else if (FinalEventGiven(updateOperation_.load())) {
            EndAwayDuringLoad();  // its load ended already, before it went
        }
        return true;
    }
    // Otherwise it is expected back from a reset of its own (its status said so): listed, away,
    // for as long as a kbr6 off its link may take, and gone after that.
    StayListedAway();
    StartOwnThread([](std::shared_ptr<Device> device) {
        const auto until = timing::Deadline(timing::Duration(kReconnectWait));
        while (!device->HasConnections() && timing::Clock::now() < until &&
               device->PauseUnlessStopping(timing::Duration(std::chrono::milliseconds(50)))) {
        }
        if (device->GetPresence() == Presence::kAway && !device->Restarting()) {
            device->AnnounceDeparture();
        }
    });
    return false;
}

void Device::Rest() {
    // Its periodic work ends (a kbr7's, a kbr6's and a hub's own workers stopped above already).
    StopStatusPolling();
    StopComponentRefresh();
    StopPushEventThread();
    LetQueueThreadsGo();
}

void Device::LetQueueThreadsGo() {
    // Its queues (of its agents, its file and audio tasks) keep a thread from their first task
    // on: each lets it go once it has done what it has under way. A task that comes meanwhile
    // starts one again; a return sets the device up with new agents.
    const auto configuration = ConfigurationAgent();
    const auto load = FirmwareLoadAgent();
    const auto file = FileAgent();
    const auto audio = AudioAgent();
    for (protocol::Invoker* agent : std::initializer_list<protocol::Invoker*>{
             configuration.get(), load.get(), file.get(), audio.get()}) {
        if (agent != nullptr) {
            agent->Queue().ReleaseThreadWhenIdle();
        }
    }
    fileQueue_->ReleaseThreadWhenIdle();
    audioQueue_->ReleaseThreadWhenIdle();
}

void Device::WaitAndReannounce(std::weak_ptr<Device> weak, std::shared_future<void> back,
                               timing::Duration timeout) {
    try {
        bool timedOut = true;
        if (back.valid()) {
            timedOut = timing::WaitFor(back, timeout) != std::future_status::ready;
        }
        if (auto device = weak.lock()) {
            device->EndReconnectWait(timedOut);
        }
    } catch (const std::exception& e) {
        TraceFailure("reconnect wait", e.what());
    } catch (...) {
        TraceFailure("reconnect wait", "unknown error");
    }
}

void Device::EndReconnectWait(bool timedOut) {
    if (timedOut) {
        std::lock_guard<std::mutex> lock(resetLock_);
        resetting_ = false;
    }
    if (!HasConnections() && !stopping_.load()) {
        // Gone for good: its periodic work stopped when it left. Its queues let their threads go
        // (harmless should it come back right now: a queue starts a thread with its next task).
        LetQueueThreadsGo();
        Announce(device::connection::kDisconnected);
    }
}

void Device::CompleteReconnection() {
    // A device expected back that no restart of it awaits (a kbr6 that dropped off its link by
    // itself, one busy with a factory reset of its own) is back: a restart's return is its
    // restart's.
    EndSuspension();
    const std::int32_t kind = productKind_.load();
    if (kind == pconn::kProductKbr6) {
        PauseUnlessStopping(kReturnPause);
    } else if (kind == pconn::kProductQmxSystemHub) {
        Guarded("component refresh", [this] { RefreshComponents(true, true); });
        PauseUnlessStopping(kReturnPause);
    }
    Announce(device::connection::kReconnected);
}

bool Device::IsStatusPollingSuspended() const {
    std::lock_guard<std::mutex> lock(suspendLock_);
    return statusPollingSuspended_;
}

void Device::SuspendStatusPolling() {
    std::lock_guard<std::mutex> lock(suspendLock_);
    statusPollingSuspended_ = true;
}

void Device::EndSuspension() {
    std::lock_guard<std::mutex> lock(suspendLock_);
    statusPollingSuspended_ = false;
}

bool Device::IsResetting() const {
    std::lock_guard<std::mutex> lock(resetLock_);
    return resetting_;
}

bool Device::IsBusy() const {
    if (productKind_.load() != pconn::kProductKbr7) {
        return false;
    }
    std::lock_guard<std::mutex> lock(statusLock_);
    return (status_[8] & 0xF0) != 0;
}

std::int32_t Device::AgentTransportType() const {
    auto agent = ConfigurationAgent();
    if (!agent) {
        return -1;
    }
    try {
        return TransportTypeOf(agent->GetChannel("pjp", "config"));
    } catch (...) {
        return -1;  // no channel
    }
}

bool Device::IsUsbConnected() {
    for (const auto& facade : Connections()) {
        if (ConnectionTypeOf(facade) == physical::kConnectionUsb &&
            std::dynamic_pointer_cast<pconn::Usb>(facade)) {
            return true;
        }
    }
    const std::int32_t type = AgentTransportType();
    const bool mock = type == transport::kChannelFile || type == transport::kChannelMockSocket;
    const std::int32_t kind = productKind_.load();
    auto usbBit = [this] {
        std::lock_guard<std::mutex> lock(statusLock_);
        return (status_[11] & 0x01) != 0;
    };
    if (kind == pconn::kProductQmxSystemHub) {
        return mock && usbBit();
    }
    if (kind == pconn::kProductKbr7) {
        return (type == transport::kChannelSpi || mock) && usbBit();
    }
    if (!mock) {
        return false;
    }
    auto socket = FindSockConnection();
    return socket && socket->IsRecordFlagClear();
}

// ---- The device's own threads -------------------------------------------------------------------

bool Device::StartThread(std::function<void()> body) {
    std::vector<utilities::OwnedThread> ended;  // joined after the lock is released
    std::lock_guard<std::mutex> lock(threadsLock_);
    if (threadsClosed_) {
        TraceFailure("device thread", "not started: the device is stopping");
        return false;
    }
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->HasEnded()) {
            ended.push_back(std::move(*it));
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
    try {
        threads_.emplace_back(std::move(body));
    } catch (const std::system_error&) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return true;
}

bool Device::StartOwnThread(std::function<void(std::shared_ptr<Device>)> body) {
    auto self = weak_from_this().lock();
    if (!self) {
        TraceFailure("device thread", "the device is not a shared object");
        return false;
    }
    return StartThread([body = std::move(body), self = std::move(self)]() mutable { body(std::move(self)); });
}

void Device::WakeOwnThreads() {
    {
        std::lock_guard<std::mutex> lock(threadsLock_);
        threadsClosed_ = true;
    }
    {
        // Taken once, so that a pause that has just found the device running is waiting by the
        // time it is woken.
        std::lock_guard<std::mutex> lock(stopWakeLock_);
    }
    stopWake_.notify_all();
    // The reconnect wait ends now, as if the device were back; it announces nothing, since the
    // device is stopping.
    std::lock_guard<std::mutex> lock(resetLock_);
    if (!reconnectFulfilled_) {
        reconnectFulfilled_ = true;
        reconnectPromise_.set_value();
    }
}

void Device::JoinOwnThreads() {
    std::vector<utilities::OwnedThread> threads;
    {
        std::lock_guard<std::mutex> lock(threadsLock_);
        threadsClosed_ = true;
        threads.swap(threads_);
    }
    threads.clear();
}

bool Device::PauseUnlessStopping(timing::Duration pause) {
    std::unique_lock<std::mutex> lock(stopWakeLock_);
    return !timing::SleepUnless(stopWake_, lock, pause, [this] { return stopping_.load(); });
}

// ---- Initialisation ----------------------------------------------------------------------------

void Device::DetectProductKind() {
    TakeProductKind(false);
}

void Device::TakeProductKind(bool stayKnown) {
    if (Connections().empty()) {
        return;
    }
    const std::int32_t kind = SourceProductKind();
    const std::int32_t known = productKind_.load();
    // A source that cannot tell the product just now (a mock document that cannot be read) tells
    // nothing: a device once recognised stays what it is. One set up again stays it as well when
    // its source tells another product.
    if (known != pconn::kProductUnrecognised &&
        (kind == pconn::kProductUnrecognised || (stayKnown && kind != known))) {
        return;
    }
    productKind_.store(kind);
}

std::int32_t Device::SourceProductKind() const {
    const auto facades = Connections();
    std::int32_t kind = pconn::kProductUnrecognised;
    bool decided = false;
    auto first = [&facades](auto predicate) -> FacadePtr {
        for (const auto& facade : facades) {
            if (predicate(facade)) {
                return facade;
            }
        }
        return nullptr;
    };
    if (auto usb = std::dynamic_pointer_cast<pconn::Usb>(first([](const FacadePtr& f) {
            return ConnectionTypeOf(f) == physical::kConnectionUsb &&
                   std::dynamic_pointer_cast<pconn::Usb>(f);
        }))) {
        kind = usb->GetProductType();
        decided = true;
    }
    if (!decided) {
        if (auto file = std::dynamic_pointer_cast<pconn::File>(first([](const FacadePtr& f) {
                return ConnectionTypeOf(f) == physical::kConnectionFile &&
                       std::dynamic_pointer_cast<pconn::File>(f);
            }))) {
            kind = file->GetProductType();
            decided = true;
        }
    }
    if (!decided) {
        if (auto socket = FindSockConnection()) {
            kind = socket->GetProductType();
            decided = true;
        }
    }
    if (!decided) {
        if (auto udp = FindUdpSockConnection()) {
            kind = udp->GetProductType();
            decided = true;
        }
    }
    if (!decided && first([](const FacadePtr& f) {
            return ConnectionTypeOf(f) == physical::kConnectionSpi &&
                   std::dynamic_pointer_cast<pconn::SPI>(f);
        })) {
        kind = pconn::kProductKbr7;
    }
    return kind;
}

void Device::SetUpConfigurationAgent() {
    auto agent = std::make_shared<Agent>(productKind_.load());
    agent->SetFirmware(FirmwareRecord());
    std::set<std::string> done;  // one connection of each kind, the first one
    for (const auto& facade : Connections()) {
        std::string configName, pjpName, kindName;
        bool spi = false;
        bool usb = false;
        if (ConnectionTypeOf(facade) == physical::kConnectionUsb &&
            std::dynamic_pointer_cast<pconn::Usb>(facade)) {
            kindName = "usb";
            usb = true;
        } else if (ConnectionTypeOf(facade) == physical::kConnectionFile &&
                   std::dynamic_pointer_cast<pconn::File>(facade)) {
            kindName = "file";
            configName = "mock";
            pjpName = "mock-pjp";
        } else if (std::dynamic_pointer_cast<pconn::SockConnectionFacade>(facade)) {
            kindName = "socket";
            configName = "mock";
            pjpName = "mock-pjp";
        } else if (ConnectionTypeOf(facade) == physical::kConnectionUdp &&
                   std::dynamic_pointer_cast<pconn::UDPSockConnectionFacade>(facade)) {
            kindName = "udp";
            configName = "udp";
            pjpName = "udp-pjp";
        } else if (ConnectionTypeOf(facade) == physical::kConnectionSpi &&
                   std::dynamic_pointer_cast<pconn::SPI>(facade)) {
            kindName = "spi";
            configName = "spi";
            spi = true;
        } else {
            continue;
        }
        if (!done.insert(kindName).second) {
            continue;
        }
        const auto channels = facade->Channels();
        if (auto config = channels.find("config"); config != channels.end() && config->second) {
            const std::int32_t type = TransportTypeOf(config->second);
            std::string name = configName;
            if (usb) {
                name = type == transport::kChannelHid   ? "hid"
                       : type == transport::kChannelUvc ? "uvc"
                                                        : "";
            }
            if (!name.empty()) {
                if (spi) {
                    agent->SetConfigurationSequence(3, 0x7F, 1, 0x7F);
                }
                config->second->SetProtocol("config");
                agent->AddChannel(name, config->second);
            }
        }
        if (auto pjp = channels.find("pjp"); pjp != channels.end() && pjp->second && !spi) {
            std::string name = pjpName;
            if (usb) {
                name = TransportTypeOf(pjp->second) == transport::kChannelHid ? "hid-pjp" : "";
            }
            if (!name.empty()) {
                pjp->second->SetProtocol("pjp");
                agent->AddChannel(name, pjp->second);
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(agentLock_);
        agent_.swap(agent);
    }
    // A started status poll runs on the agent's queue: it follows to the new agent before the
    // previous one goes.
    MoveStatusPollingToAgent();
    agent.reset();  // the previous agent, once nobody uses it any longer
    Guarded("sticky errors", [this] { ConfigurationAgent()->WriteInitialStickyErrors(); });
}

void Device::Initialize(std::uint8_t option) {
    lastInitialize_.store(SystemTicksNow());
    lastOption_.store(option);
    // The push listener reads through the agent that is about to be replaced.
    StopPushEventThread();

    // A device set up again stays the product it is: a source that tells another one now (a
    // document replaced by another product's with its id) is no longer one of it, and its
    // monitor takes it away; the device never becomes that product.
    TakeProductKind(true);
    // A device told to stop is set up no further (nothing uses it any more, and its manager's
    // stop waits for this), nor one whose firmware could not be read (SetUpFailure says why).
    if (!ProbeFirmwareForSetUp() || stopping_.load()) {
        return;
    }
    if (!FirmwareRecord()) {
        SetFirmwareRecord(
            device::firmware::MakeFirmware(productKind_.load(), {}, pconn::kBuildUnknown));
    }
    SetUpConfigurationAgent();
    // A device set up again (its connection came back) takes requests before its property list
    // is read again below: its new mock channel looks names up in the list the device knew.
    Guarded("known property list", [this] { ShareKnownPropertyList(); });
    Guarded("load agent", [this] { services_->CreateLoadAgent(*this); });
    Guarded("file transfer", [this] { services_->AttachFileTransferChannels(*this); });

    const std::int32_t kind = productKind_.load();
    bool resetting = false;
    {
        std::lock_guard<std::mutex> lock(resetLock_);
        resetting = resetting_;
    }
    if (resetting) {
        if (kind == pconn::kProductKbr6) {
            StopComponentRefresh();
            StartComponentRefresh();
        }
        PauseUnlessStopping(kReturnPause);
        {
            std::lock_guard<std::mutex> lock(resetLock_);
            resetting_ = false;
        }
    } else if (!IsStatusPollingSuspended()) {
        Guarded("components", [this] { ReadComponents(); });
    }

    if (stopping_.load()) {
        return;
    }
    Guarded("property list", [this] { ReadAllProperties(); });
    if (stopping_.load()) {
        return;
    }

    if (kind != pconn::kProductRk47 && kind != pconn::kProductGenericUvc) {
        Guarded("audio agent", [this, option] { CreateAudioAgent(option); });
    }
    if (kind == pconn::kProductKbr6 && !resetting) {
        StartComponentRefresh();
    }

    const std::int32_t buildType = FirmwareRecord()->buildType;
    const std::int32_t type = AgentTransportType();
    // A QMX hub reached as a mock (served, or a document in a watched folder) is polled as well:
    // its status block tells when its bars and pods come and go.
    const bool mockHub = kind == pconn::kProductQmxSystemHub &&
                         (type == transport::kChannelMockSocket || type == transport::kChannelFile);
    if (buildType != pconn::kBuildManufacturing && (kind == pconn::kProductKbr7 || mockHub)) {
        StartStatusPolling();
    }
    if (kind == pconn::kProductQmxSystemHub && type == transport::kChannelUdpSocket &&
        buildType != pconn::kBuildManufacturing) {
        StartPushEventThread();
    }

    if (IsUpdatingFirmware() && !IsStatusPollingSuspended()) {
        FinishUpdateAfterInitialize();
    }
}

void Device::FinishUpdateAfterInitialize() {
    const bool wasRunning = LoadWasRunning();
    const bool hub = productKind_.load() == pconn::kProductQmxSystemHub;
    if (wasRunning || hub) {
        // A hub's update ends here: its image is released and it cannot be resumed.
        Guarded("load cancel", [this] { services_->CancelLoad(*this); });
        ReleaseFirmwareImage();
        updatingFirmware_.store(false);
    } else {
        StartOwnThread([](std::shared_ptr<Device> device) {
            Guarded("resume update", [&device] { device->services_->ResumeUpdate(device); });
        });
    }
    Guarded("motif", [this] { services_->RestoreSelectedMotif(*this); });
}

// ---- Property operations: which writes wait ----------------------------------------------------

bool Device::WriteWaitsOnDevice(const std::string& name) {
    return name == "usb_speed_mode" || name == "reset_configuration" ||
           name == "new_serial_number" || name == "room_dimensions" || name == "second_bar_info";
}

// ---- Members the firmware, file and audio subsystems use ---------------------------------------

std::shared_ptr<Agent> Device::ConfigurationAgent() const {
    std::lock_guard<std::mutex> lock(agentLock_);
    return agent_;
}

std::shared_ptr<device::firmware::Firmware> Device::FirmwareRecord() const {
    std::lock_guard<std::mutex> lock(firmwareLock_);
    return firmware_;
}

void Device::SetFirmwareRecord(std::shared_ptr<device::firmware::Firmware> firmware) {
    std::lock_guard<std::mutex> lock(firmwareLock_);
    firmware_ = std::move(firmware);
}

bool Device::LoadWasRunning() const {
    std::lock_guard<std::mutex> lock(updateLock_);
    return loadWasRunning_;
}

SharedBytes Device::StoredFirmwareImage() const {
    std::lock_guard<std::mutex> lock(updateLock_);
    return storedImage_;
}

void Device::StoreFirmwareImage(SharedBytes image) {
    std::lock_guard<std::mutex> lock(updateLock_);
    storedImage_ = std::move(image);
}

void Device::ReleaseFirmwareImage() {
    std::lock_guard<std::mutex> lock(updateLock_);
    storedImage_.reset();
}

std::uint8_t Device::UpdateProgress() const {
    std::lock_guard<std::mutex> lock(updateLock_);
    return updateProgress_;
}

void Device::SetUpdateProgress(std::uint8_t progress) {
    std::lock_guard<std::mutex> lock(updateLock_);
    updateProgress_ = progress;
}

void Device::AbortFirmwareUpdate() {
    if (auto files = FileAgent()) {
        Guarded("abort: file transfer", [&files] { files->Cancel(); });
    }
    if (auto loader = FirmwareLoadAgent()) {
        loader->Abort();
    }
    {
        // The update's own pauses (the motif's) end too.
        std::lock_guard<std::mutex> lock(stopWakeLock_);
    }
    stopWake_.notify_all();
    StopRestart();
}

// ---- Periodic workers --------------------------------------------------------------------------

void Device::InstallWorker(std::unique_ptr<PeriodicWorker>& slot,
                           std::unique_ptr<PeriodicWorker> worker) {
    {
        std::lock_guard<std::mutex> lock(workersLock_);
        slot.swap(worker);
    }
    worker.reset();  // the replaced worker stops after the new one started
}

bool Device::IsStatusPollingStarted() {
    std::lock_guard<std::mutex> lock(workersLock_);
    return statusPollingWorker_ != nullptr;
}

bool Device::IsComponentRefreshStarted() {
    std::lock_guard<std::mutex> lock(workersLock_);
    return componentRefreshWorker_ != nullptr;
}

bool Device::IsPushListenerRunning() const {
    std::lock_guard<std::mutex> lock(pushLock_);
    return pushRunning_ && !pushStop_.load();
}

}  // namespace zelkor
