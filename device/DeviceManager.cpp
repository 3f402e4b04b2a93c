#include "device/DeviceManager.h"

#include <algorithm>
#include <cwctype>
#include <deque>
#include <exception>
#include <iostream>
#include <queue>
#include <set>
#include <system_error>
#include <unordered_map>

#include "Utilities/Guid.h"
#include "Utilities/Logging.h"
#include "Utilities/OwnedThread.h"
#include "Utilities/Text.h"
#include "command/ConfigurationAgent.h"
#include "configuration/Codecs.h"
#include "device/Device.h"
#include "device/LookAgain.h"
#include "firmware/Firmware.h"
#include "mock/MockChannel.h"
#include "network/FileConnection.h"
#include "network/FileConnectionMonitor.h"
#include "network/SocketConnectionMonitor.h"
#include "network/SocketMockDeviceConnection.h"
#include "network/UdpDevice.h"
#include "network/UsbConnection.h"
#include "network/UsbConnectionMonitor.h"
#include "network/UvcChannel.h"
#include "protocol/ChannelFacade.h"
#include "protocol/ConnectionFacade.h"
#include "protocol/MockConnectionFacades.h"
#include "protocol/SpiUdpConnectionFacades.h"
#include "protocol/UsbConnectionFacade.h"

namespace zelkor {

namespace physical = network::physical;
namespace transport = network::transport;
namespace pconn = protocol::connection;
namespace logging = utilities::logging;
namespace timing = utilities::timing;
using namespace std::chrono_literals;

// One device of the list with what the manager keeps about it.
struct DeviceManager::Record {
    std::wstring key;
    std::uint64_t arrival = 0;
    // Serialises the work on this device: adding or removing one of its connections.
    std::mutex steps;
    // Set, like `listed`, `dropped` and `former`, under the list lock.
    std::shared_ptr<Device> device;
    bool listed = false;   // created and initialised: part of the device list
    bool dropped = false;  // its creation failed; the record is no longer in the list
    // The devices of other products that had this id before `device` (a document replaced by
    // another product's): one that returns is set up again in its place, as the same object.
    std::vector<std::shared_ptr<Device>> former;
};

// What the manager shares with its devices' handlers (list notices, steps in a source's turn),
// which hold it weakly: a device's thread may still call one while the manager stops.
struct DeviceManager::Shared {
    explicit Shared(utilities::event::Publisher<std::string>& texts)
        : texts(texts), changeFuture(changePromise.get_future().share()) {}

    utilities::event::Publisher<std::string>& texts;
    std::atomic<bool> stopping{false};

    // The device list, in arrival order of the connections that made each device, with the
    // records by key and the latest arrival of a record made so far.
    std::mutex listMutex;
    std::vector<std::shared_ptr<Record>> records;
    std::unordered_map<std::wstring, std::shared_ptr<Record>> byKey;
    std::uint64_t latestArrival = 0;
    // Moves on when a device joins the list (under the list lock) and after each piece of
    // connection work (see GetDevicesIfChanged).
    std::atomic<std::uint64_t> listVersion{0};

    // The device-change signal: `settled` false means a change is pending and readers of the
    // list wait for the future.
    std::mutex changeMutex;
    std::atomic<bool> settled{false};
    std::promise<void> changePromise;
    std::shared_future<void> changeFuture;
    std::uint64_t generation = 0;  // counts the promises made

    // A change is pending; a signal already given is replaced by a new one.
    void ArmChange() {
        std::lock_guard<std::mutex> lock(changeMutex);
        settled.store(false);
        if (changeFuture.wait_for(0s) == std::future_status::ready) {
            changePromise = std::promise<void>();
            changeFuture = changePromise.get_future().share();
            ++generation;
        }
    }

    // The pending change is done: readers stop waiting.
    void Settle() {
        std::lock_guard<std::mutex> lock(changeMutex);
        settled.store(true);
        if (changeFuture.wait_for(0s) != std::future_status::ready) {
            changePromise.set_value();
        }
    }

    std::shared_future<void> ChangeFuture() {
        std::lock_guard<std::mutex> lock(changeMutex);
        return changeFuture;
    }

    std::uint64_t Generation() {
        std::lock_guard<std::mutex> lock(changeMutex);
        return generation;
    }

    // Settles the change of that generation, unless a new one was armed since.
    void SettleIf(std::uint64_t change) {
        std::lock_guard<std::mutex> lock(changeMutex);
        if (generation == change) {
            settled.store(true);
            if (changeFuture.wait_for(0s) != std::future_status::ready) {
                changePromise.set_value();
            }
        }
    }

    // Announces the list with `text` ("device-added", "device-removed"; empty: the one that says
    // whether it grew), unless the manager stops or the list is the one announced last (a notice
    // always brings a change). The stop is raised under the same lock, so that no
    // announcement (from a device's thread, which may outlive the manager) is under way once it is.
    void AnnounceList(const std::string& text) {
        std::lock_guard<std::recursive_timed_mutex> lock(announcing);
        if (stopping.load()) {
            return;
        }
        std::vector<const Device*> now;
        {
            std::lock_guard<std::mutex> list(listMutex);
            for (const auto& record : records) {
                if (record->listed && record->device->Listed()) {
                    now.push_back(record->device.get());
                }
            }
        }
        std::sort(now.begin(), now.end());
        if (now == announced) {
            return;
        }
        // Without a text of the change's own: whether the list grew.
        const std::string said = !text.empty() ? text : now.size() < announced.size() ? "device-removed" : "device-added";
        announced = std::move(now);
        texts.Publish(said);
    }
    std::recursive_timed_mutex announcing;
    // The devices of the list its last notice gave (under `announcing`), sorted.
    std::vector<const Device*> announced;

    // The pool of the connection work while the manager runs (null once it stops), and the
    // option devices are set up with.
    std::mutex poolMutex;
    device::KeyedTaskPool* pool = nullptr;
    std::uint8_t deviceOption = 0;

    // Runs `step` of `device` once the connection work posted so far for `source` is done, under
    // the steps of the device's record, as that work runs. False when the manager stops.
    bool PostDeviceStep(const std::shared_ptr<Shared>& self, const std::weak_ptr<Device>& device,
                        const std::wstring& source, Device::SourceStep step) {
        std::lock_guard<std::mutex> lock(poolMutex);
        if (pool == nullptr || stopping.load()) {
            return false;
        }
        return pool->Post(source, [self, device, step = std::move(step)] {
            const auto target = device.lock();
            if (!target || self->stopping.load()) {
                return;
            }
            std::shared_ptr<Record> record;
            {
                std::lock_guard<std::mutex> list(self->listMutex);
                for (const auto& candidate : self->records) {
                    if (candidate->device == target ||
                        std::find(candidate->former.begin(), candidate->former.end(), target) !=
                            candidate->former.end()) {
                        record = candidate;
                        break;
                    }
                }
            }
            std::unique_lock<std::mutex> steps;
            if (record) {
                steps = std::unique_lock<std::mutex>(record->steps);
            }
            try {
                step(self->deviceOption);
            } catch (const std::exception& e) {
                std::cout << e.what() << std::endl;
            } catch (...) {
            }
        });
    }
};

// The connections one rescan reported, gathered while it publishes them.
struct DeviceManager::BurstWork {
    physical::ConnectionList added;
    physical::ConnectionList removed;
};

// The session thread and the session requests waiting for it.
struct DeviceManager::Sessions {
    struct Request {
        std::ostream* out = nullptr;
        physical::SocketConnectionMonitor* monitor = nullptr;
        physical::MockServerSessionInfo info;
        std::function<void(bool)> done;
    };
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Request> requests;
    bool stopping = false;
    std::thread thread;
};

namespace {

constexpr std::int32_t kNoProduct = pconn::kProductUnrecognised;

// Set while the thread carries out the work of a connection (its arrival or departure), whose
// burst announces the list once all of it is done.
thread_local bool inConnectionTask = false;
struct InConnectionTask {
    InConnectionTask() { inConnectionTask = true; }
    ~InConnectionTask() { inConnectionTask = false; }
    InConnectionTask(const InConnectionTask&) = delete;
    InConnectionTask& operator=(const InConnectionTask&) = delete;
};

// Calls a session request's `done` once; what it throws goes no further.
void Answer(const std::function<void(bool)>& done, bool opened) noexcept {
    if (!done) {
        return;
    }
    try {
        done(opened);
    } catch (const std::exception& e) {
        std::cout << e.what() << std::endl;
    } catch (...) {
    }
}

std::wstring UpperCase(std::wstring text) {
    for (auto& c : text) {
        c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    }
    return text;
}

bool IsConfigurationKind(const std::string& kind) {
    return kind == "config" || kind == "fw-load" || kind == "fw-version" || kind == "fw-file";
}

// Whether a device is in the list: its presence says so.
bool IsPresent(const Device& device) {
    return device.Listed();
}

std::int32_t TransportType(const std::shared_ptr<protocol::channel::Facade>& channel) {
    if (!channel || !channel->TransportChannel()) {
        return -1;
    }
    return channel->TransportChannel()->GetChannelType();
}

// The id of a mock document as its identity gives it (transport::IdentityOf), read through its
// connection's file channel. Nothing for a seed, whose id the read of its id property draws, and
// for a document that cannot be read now (that read says why). Empty, with `why`, for a document
// of another device than the one its connection was made for: its monitor announces that device.
std::optional<std::wstring> DocumentId(const physical::ConnectionPtr& connection, std::string* why) {
    const auto file = std::dynamic_pointer_cast<physical::FileConnection>(connection);
    const transport::ChannelList channels = file ? file->Channels() : transport::ChannelList{};
    const auto channel =
        channels.empty() ? nullptr : std::dynamic_pointer_cast<transport::FileChannel>(channels.front());
    const transport::DocumentRead read = channel ? channel->LoadDocument() : transport::DocumentRead{};
    if (!read.document) {
        return std::nullopt;
    }
    const transport::DeviceIdentity now = transport::IdentityOf(*read.document);
    if (channel->Identity()->IsAnotherDevice(now)) {
        if (why != nullptr) {
            *why = "it holds " + transport::Described(now) + " now, not " + transport::Described(channel->Identity()->Get());
        }
        return std::wstring();
    }
    return now.id.empty() ? std::nullopt : std::optional<std::wstring>(utilities::Utf8ToUtf16(now.id));
}

// Why a probe read no id: what one of its mock channels found wrong with its document, where one
// did (that says best why), otherwise `failure`.
std::string ProbeFailure(const pconn::ChannelMap& channels, std::string failure) {
    for (const auto& [kind, channel] : channels) {
        const auto mock = std::dynamic_pointer_cast<protocol::channel::Mock>(channel);
        if (std::string fault = mock ? mock->UnsaidFault() : std::string(); !fault.empty()) {
            return fault;
        }
    }
    return failure;
}

}  // namespace

// ---- Construction and start ---------------------------------------------------------------------

DeviceManager::DeviceManager(std::promise<void> destroyed, bool monitorUsb, bool monitorFiles,
                             bool /*monitorSpi*/, bool /*monitorUdp*/, std::uint8_t deviceOption,
                             std::uint16_t traceEntries, bool traceEcho, std::int32_t noMonitors)
    : comResult_(platform::ComResult::kFailed),
      noMonitors_(noMonitors),
      deviceOption_(deviceOption),
      destroyed_(std::move(destroyed)),
      managedProducts_{{kVendorId, 0x0001}, {kVendorId, 0x0002}, {kVendorId, 0x0003},
                       {kVendorId, 0x0004}, {kVendorId, 0x8002}, {kVendorId, 0x8003},
                       {kVendorId, 0x8004}, {kVendorId, 0x0104}, {kVendorId, 0x0204},
                       {kVendorId, 0x8104}, {kVendorId, 0x8204}, {kVendorId, 0x0011}},
      shared_(std::make_shared<Shared>(*this)),
      sessions_(std::make_unique<Sessions>()),
      pool_(std::make_unique<device::KeyedTaskPool>(kConnectionThreads)),
      probes_(std::make_unique<Probes>()) {
    {
        std::lock_guard<std::mutex> lock(shared_->poolMutex);
        shared_->pool = pool_.get();
        shared_->deviceOption = deviceOption_;
    }
    logging::GlobalTraceAgent().Initialize(traceEntries, traceEcho);
    Start(monitorUsb, monitorFiles);
}

void DeviceManager::Start(bool monitorUsb, bool monitorFiles) {
    comResult_ = platform::GetCom().Initialize();
    if (noMonitors_ != 0) {
        return;
    }
    if (monitorUsb) {
        monitors_.push_back(std::make_unique<physical::WindowsUsbConnectionMonitor>(managedProducts_));
    }
    if (monitorFiles) {
        monitors_.push_back(std::make_unique<physical::FileConnectionMonitor>(
            managedProducts_, std::vector<std::wstring>{}, 0));
    }
    StartMonitors();
}

std::unique_ptr<utilities::event::Subscription> DeviceManager::SubscribeToMonitor(
    physical::ConnectionMonitor& monitor) {
    return utilities::event::Subscribe<physical::ConnectionState>(monitor, *this);
}

void DeviceManager::StartMonitors() {
    physical::ConnectionList collected;
    for (auto& monitor : monitors_) {
        if (auto* udp = dynamic_cast<physical::UDPSocketConnectionMonitor*>(monitor.get())) {
            if (udp->IsUdpClientConnected()) {
                std::cout << "A UDP socket client connection already exists.\n";
            } else {
                udp->ConnectUdpClient(physical::UdpEndpoint{kUdpClientHost, kUdpClientPort},
                                      std::cout);
            }
        }
        subscriptions_.push_back(SubscribeToMonitor(*monitor));
        physical::ConnectionList present = monitor->GetConnections();
        monitor->SetKnownConnections(present);
        collected.insert(collected.end(), present.begin(), present.end());
        monitor->Start();
    }
    AddAndWait(collected);
    shared_->settled.store(collected.empty());
}

// ---- Destruction --------------------------------------------------------------------------------

DeviceManager::~DeviceManager() {
    Stop();
    // Each device pauses before its members go (the pause counts from when Stop told it to stop,
    // so that the devices share it), then is let go.
    std::vector<std::shared_ptr<Record>> records;
    records.swap(stopped_);
    SideBySide(records, 1, [](std::shared_ptr<Record>& record) { record.reset(); });
    // Threads let go by objects destroyed on them (a queue released by its own task, a monitor
    // by its own thread) have ended when the manager is gone.
    utilities::JoinReleasedThreads();
    destroyed_.set_value();
}

void DeviceManager::Stop() {
    if (stopRan_) {
        return;
    }
    stopRan_ = true;
    {
        std::lock_guard<std::recursive_timed_mutex> lock(shared_->announcing);
        shared_->stopping.store(true);
    }
    // Every wait of a mock-server client ends now; an open in progress returns at once.
    abort_->store(true);
    StopSessions();
    for (auto& monitor : monitors_) {
        if (auto* udp = dynamic_cast<physical::UDPSocketConnectionMonitor*>(monitor.get())) {
            udp->DisconnectUdpClient(std::cout);
        }
    }
    subscriptions_.clear();
    std::vector<std::unique_ptr<physical::ConnectionMonitor>> monitors;
    {
        std::lock_guard<std::mutex> lock(monitorsLock_);
        monitors.swap(monitors_);
    }
    monitors.clear();
    // Every device stops waiting: the pauses of connection work on a returning device and the
    // waits of the devices' own threads end now, and no device starts another thread.
    std::vector<std::shared_ptr<Device>> listed;
    {
        std::lock_guard<std::mutex> lock(shared_->listMutex);
        for (const auto& record : shared_->records) {
            if (record->device) {
                listed.push_back(record->device);
            }
            listed.insert(listed.end(), record->former.begin(), record->former.end());
        }
    }
    for (const auto& device : listed) {
        device->BeginStopping();
    }
    listed.clear();
    // Probe passes still to come are dropped; a pass under way ends first.
    StopProbes();
    // Connection work: the running tasks finish and queued ones are dropped; the pool's threads
    // are joined by the destructor. Devices post no more steps to it.
    {
        std::lock_guard<std::mutex> lock(shared_->poolMutex);
        shared_->pool = nullptr;
    }
    pool_->Close();
    for (std::int32_t id = LastId(); id >= 1; --id) {
        Unsubscribe(id);
    }
    {
        std::lock_guard<std::mutex> lock(shared_->listMutex);
        stopped_.swap(shared_->records);
        shared_->byKey.clear();
        // The former devices of each record are stopped and released with the others.
        const std::size_t records = stopped_.size();
        for (std::size_t i = 0; i < records; ++i) {
            for (std::shared_ptr<Device>& device : stopped_[i]->former) {
                auto record = std::make_shared<Record>();
                record->device = std::move(device);
                stopped_.push_back(std::move(record));
            }
            stopped_[i]->former.clear();
        }
    }
    // Devices made by the connection work since they were told to stop are told now. Each
    // device's pause at its destruction counts from here, so that they all share it.
    for (const auto& record : stopped_) {
        if (record->device) {
            record->device->BeginStopping();
        }
    }
    // Each device stops its periodic workers and push-event listener and joins its own threads
    // (also a device that a JavaScript object still holds). That is quick for a device at rest,
    // so a thread takes many devices: starting threads would cost more than it saves.
    SideBySide(stopped_, kStopsPerThread, [](std::shared_ptr<Record>& record) {
        if (record->device) {
            try {
                record->device->Stop();
            } catch (const std::exception& e) {
                std::cout << e.what() << std::endl;
            }
        }
    });
    // On the thread that initialised it (the constructor's, as Stop is): the count is per thread,
    // and the destructor may run on another one.
    if (noMonitors_ == 1 && (comResult_ == platform::ComResult::kOk ||
                             comResult_ == platform::ComResult::kAlreadyInitialized)) {
        platform::GetCom().Uninitialize();
    }
}

void DeviceManager::SideBySide(std::vector<std::shared_ptr<Record>>& records,
                               std::size_t perThread,
                               const std::function<void(std::shared_ptr<Record>&)>& step) {
    // A step may take a moment per device (a device's release pauses), so the devices are taken
    // side by side, a few threads at a time.
    std::atomic<std::size_t> next{0};
    auto run = [&records, &next, &step] {
        for (std::size_t i = next++; i < records.size(); i = next++) {
            step(records[i]);
        }
    };
    std::vector<std::thread> helpers;
    const std::size_t count =
        std::min<std::size_t>(kReleaseThreads, (records.size() + perThread - 1) / perThread);
    for (std::size_t i = 1; i < count; ++i) {
        try {
            helpers.emplace_back(run);
        } catch (const std::system_error&) {
            break;  // the calling thread takes the rest
        }
    }
    run();
    for (auto& helper : helpers) {
        helper.join();
    }
}

// ---- Managed products, mock sources, cameras ----------------------------------------------------

void DeviceManager::AddManagedProducts(const UvcProduct& product) {
    for (auto& monitor : monitors_) {
        monitor->AddDeviceId({product.vendorId, product.productId});
    }
}

void DeviceManager::RemoveManagedProducts(const UvcProduct& product) {
    for (auto& monitor : monitors_) {
        monitor->RemoveDeviceId({product.vendorId, product.productId});
    }
}

namespace {

std::vector<physical::DeviceIdPair> Pairs(const std::vector<UvcProduct>& products) {
    std::vector<physical::DeviceIdPair> pairs;
    pairs.reserve(products.size());
    for (const UvcProduct& product : products) {
        pairs.emplace_back(product.vendorId, product.productId);
    }
    return pairs;
}

}  // namespace

void DeviceManager::AddManagedProducts(const std::vector<UvcProduct>& products) {
    AddManagedProducts(Pairs(products));
}

void DeviceManager::AddManagedProducts(const std::vector<physical::DeviceIdPair>& pairs) {
    if (pairs.empty()) {
        return;
    }
    for (auto& monitor : monitors_) {
        monitor->AddDeviceIds(pairs);
    }
}

void DeviceManager::RemoveManagedProducts(const std::vector<UvcProduct>& products) {
    RemoveManagedProducts(Pairs(products));
}

void DeviceManager::RemoveManagedProducts(const std::vector<physical::DeviceIdPair>& pairs) {
    if (pairs.empty()) {
        return;
    }
    for (auto& monitor : monitors_) {
        monitor->RemoveDeviceIds(pairs);
    }
}

physical::FileConnectionMonitor* DeviceManager::FileMonitor() const {
    for (const auto& monitor : monitors_) {
        if (auto* files = dynamic_cast<physical::FileConnectionMonitor*>(monitor.get())) {
            return files;
        }
    }
    return nullptr;
}

bool DeviceManager::AddMockDirectory(const std::wstring& path) {
    auto* files = FileMonitor();
    if (files == nullptr) {
        return false;
    }
    bool added = false;
    files->AddDirectory(path, added);
    if (added) {
        shared_->ArmChange();
    }
    return true;
}

std::shared_future<bool> DeviceManager::AddMockDirectoryAsync(const std::wstring& path,
                                                             std::function<void()> settled) {
    auto* files = FileMonitor();
    if (files == nullptr) {
        return {};
    }
    // Readers wait from now on; a directory that brought nothing new releases them.
    shared_->ArmChange();
    return files->AddDirectoryAsync(path, [this, settled = std::move(settled)](bool added) {
        if (!added) {
            SettleIfIdle();
        }
        if (settled) {
            settled();
        }
    });
}

void DeviceManager::SettleIfIdle() {
    std::lock_guard<std::mutex> lock(tasksMutex_);
    if (outstanding_ == 0 && !shared_->stopping.load()) {
        shared_->Settle();
    }
}

bool DeviceManager::RemoveMockDirectory(const std::wstring& path) {
    auto* files = FileMonitor();
    if (files == nullptr) {
        return false;
    }
    files->RemoveDirectory(path);
    return true;
}

std::shared_future<bool> DeviceManager::RemoveMockDirectoryAsync(const std::wstring& path,
                                                                std::function<void()> settled) {
    auto* files = FileMonitor();
    if (files == nullptr) {
        return {};
    }
    return files->RemoveDirectoryAsync(path, [settled = std::move(settled)](bool) {
        if (settled) {
            settled();
        }
    });
}

physical::SocketConnectionMonitor& DeviceManager::SocketMonitor() {
    physical::SocketConnectionMonitor* monitor = nullptr;
    for (auto& candidate : monitors_) {
        monitor = dynamic_cast<physical::SocketConnectionMonitor*>(candidate.get());
        if (monitor != nullptr) {
            break;
        }
    }
    if (monitor == nullptr) {
        std::cout << "pushing a socket monitor in" << std::endl;
        auto made = std::make_unique<physical::SocketConnectionMonitor>(managedProducts_, abort_);
        monitor = made.get();
        std::lock_guard<std::mutex> lock(monitorsLock_);
        monitors_.push_back(std::move(made));
    }
    // One subscription per monitor, however many sessions are tried on it.
    const bool subscribed = std::any_of(
        subscriptions_.begin(), subscriptions_.end(),
        [monitor](const auto& token) { return token->Source() == static_cast<void*>(monitor); });
    if (!subscribed) {
        subscriptions_.push_back(SubscribeToMonitor(*monitor));
    }
    return *monitor;
}

bool DeviceManager::ConnectMockServer(std::ostream& out, const std::string& address,
                                      const std::string& port, const std::string& session) {
    return OpenSession(SocketMonitor(), out, physical::MockServerSessionInfo{address, port, session});
}

bool DeviceManager::OpenSession(physical::SocketConnectionMonitor& monitor, std::ostream& out,
                                const physical::MockServerSessionInfo& info) {
    const auto deadline = timing::Deadline(kMockServerOpenLimit);
    if (monitor.IsMockServerConnected()) {
        out << "A mock client connection already exists.\n";
        return false;
    }
    const bool connected = monitor.ConnectMockServer(info, out);
    if (shared_->stopping.load()) {
        return false;
    }
    // The devices listed now are added here; the monitor's rescans announce later changes.
    const physical::ConnectionList present = monitor.ListAsKnown();
    monitor.Start();
    AddAndWait(present, deadline);
    return connected;
}

void DeviceManager::OpenMockServerSession(std::ostream& out, const std::string& address,
                                          const std::string& port, const std::string& session,
                                          std::function<void(bool)> done) {
    Sessions::Request request{&out, &SocketMonitor(),
                              physical::MockServerSessionInfo{address, port, session},
                              std::move(done)};
    {
        std::lock_guard<std::mutex> lock(sessions_->mutex);
        if (!sessions_->stopping) {
            if (!sessions_->thread.joinable()) {
                sessions_->thread = std::thread([this] { RunSessions(); });
            }
            sessions_->requests.push_back(std::move(request));
            sessions_->wake.notify_one();
            return;
        }
    }
    Answer(request.done, false);
}

void DeviceManager::RunSessions() {
    for (;;) {
        Sessions::Request request;
        {
            std::unique_lock<std::mutex> lock(sessions_->mutex);
            sessions_->wake.wait(lock, [this] {
                return sessions_->stopping || !sessions_->requests.empty();
            });
            if (sessions_->stopping) {
                return;  // StopSessions answers what is left
            }
            request = std::move(sessions_->requests.front());
            sessions_->requests.pop_front();
        }
        bool opened = false;
        try {
            opened = OpenSession(*request.monitor, *request.out, request.info);
        } catch (const std::exception& e) {
            logging::GlobalTraceAgent().Trace(logging::kTraceError, logging::kCategoryBase,
                                              nullptr, "Mock server session failed: %s",
                                              std::string(e.what()));
        } catch (...) {
            logging::GlobalTraceAgent().Trace(logging::kTraceError, logging::kCategoryBase,
                                              nullptr, "Mock server session failed");
        }
        Answer(request.done, opened);
    }
}

void DeviceManager::StopSessions() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(sessions_->mutex);
        sessions_->stopping = true;
        sessions_->wake.notify_all();
        thread = std::move(sessions_->thread);
    }
    if (thread.joinable()) {
        thread.join();
    }
    std::deque<Sessions::Request> left;
    {
        std::lock_guard<std::mutex> lock(sessions_->mutex);
        left.swap(sessions_->requests);
    }
    for (const Sessions::Request& request : left) {
        Answer(request.done, false);
    }
}

std::vector<UvcProduct> DeviceManager::GetGenericUvcProducts() {
    std::vector<UvcProduct> products;
    auto managed = [](const std::vector<physical::DeviceIdPair>& ids, std::int32_t vid,
                      std::int32_t pid) {
        return std::find(ids.begin(), ids.end(), physical::DeviceIdPair{vid, pid}) != ids.end();
    };
    for (auto& monitor : monitors_) {
        std::vector<transport::UvcCameraInfo> cameras;
        std::vector<physical::DeviceIdPair> ids;
        if (auto* files = dynamic_cast<physical::FileConnectionMonitor*>(monitor.get())) {
            cameras = files->ReadMockCameraFiles();
            ids = files->DeviceIds();
        } else if (auto* usb = dynamic_cast<physical::BaseUsbConnectionMonitor*>(monitor.get())) {
            cameras = transport::GetAllUvcChannels();
            ids = usb->DeviceIds();
        } else {
            continue;
        }
        for (const auto& camera : cameras) {
            if (!managed(ids, camera.vendorId, camera.productId)) {
                products.push_back({camera.vendorId, camera.productId, camera.friendlyName});
            }
        }
    }
    return products;
}

// ---- The device list ----------------------------------------------------------------------------

std::vector<std::shared_ptr<Device>> DeviceManager::GetDevices() {
    const auto announced = AwaitAnnouncedList();
    return ListDevices();
}

std::vector<std::shared_ptr<Device>> DeviceManager::ListedNow() {
    return ListDevices();
}

std::optional<std::vector<std::shared_ptr<Device>>> DeviceManager::GetDevicesIfChanged(
    std::uint64_t& seen) {
    const auto announced = AwaitAnnouncedList();
    // Read before the list: a change that the list read misses moves the version on after it.
    const std::uint64_t version = shared_->listVersion.load() + Device::PresenceChanges();
    if (version == seen) {
        return std::nullopt;
    }
    seen = version;
    return ListDevices();
}

std::unique_lock<std::recursive_timed_mutex> DeviceManager::AwaitAnnouncedList() {
    const auto until = timing::Deadline(2s);
    for (;;) {
        // Under the list notices' lock, with no change pending, the list is the one last
        // announced: every change made while none is pending is announced in the step that
        // makes it, under this lock. A notice under way is waited for within the same bound and
        // no longer: its handlers may wait for something the reader holds, and the reader then
        // reads the list as it is.
        std::unique_lock<std::recursive_timed_mutex> held(shared_->announcing, until);
        if (!held.owns_lock() || shared_->settled.load()) {
            return held;
        }
        const std::uint64_t generation = shared_->Generation();
        const auto change = shared_->ChangeFuture();
        if (change.wait_for(0s) == std::future_status::ready) {
            return held;  // its change is done
        }
        held.unlock();
        if (change.wait_until(until) != std::future_status::ready) {
            // Gives up on a change that is not all set up within the wait (a document without a
            // connection, a device that cannot be set up): the next reader does not wait again,
            // and the list it reads is announced (unless a notice is under way this moment).
            if (held.try_lock()) {
                shared_->SettleIf(generation);
                shared_->AnnounceList("");
            }
            return held;
        }
    }
}

std::vector<std::shared_ptr<Device>> DeviceManager::ListDevices() {
    std::vector<std::shared_ptr<Device>> devices;
    std::lock_guard<std::mutex> lock(shared_->listMutex);
    auto present = [](const std::shared_ptr<Record>& record) {
        return record->listed && IsPresent(*record->device);
    };
    auto end = std::stable_partition(shared_->records.begin(), shared_->records.end(), present);
    for (auto it = shared_->records.begin(); it != end; ++it) {
        devices.push_back((*it)->device);
    }
    return devices;
}

std::shared_ptr<Device> DeviceManager::FindDevice(const std::wstring& id) {
    std::shared_ptr<Device> found;
    std::lock_guard<std::mutex> lock(shared_->listMutex);
    for (const auto& record : shared_->records) {
        if (!record->listed || record->device->GetDeviceId() != id) {
            continue;
        }
        if (IsPresent(*record->device)) {
            return record->device;
        }
        if (!found) {
            found = record->device;
        }
    }
    return found;
}

std::shared_ptr<Device> DeviceManager::GetDefaultDevice(std::optional<timing::Duration> limit) {
    if (!shared_->settled.load()) {
        const std::shared_future<void> change = shared_->ChangeFuture();
        if (limit) {
            timing::WaitFor(change, *limit);
        } else {
            change.wait();
        }
    }
    const auto devices = ListDevices();
    return devices.empty() ? nullptr : devices.front();
}

// ---- Connection events --------------------------------------------------------------------------

void DeviceManager::OnEvent(void*,
                            const utilities::event::EventArgs<physical::ConnectionState>& args) {
    OnConnectionState(args.payload);
}

void DeviceManager::OnConnectionState(const physical::ConnectionState& state) {
    if (!state.connection) {
        return;
    }
    // Marked at once: an arrival of it still to be handled (one taken up again after its burst's
    // removals) then knows that it went.
    if (state.connected != state.disconnected) {
        state.connection->MarkAnnounced(state.connected);
    }
    shared_->ArmChange();
    if (state.burst) {
        std::shared_ptr<BurstWork> work;
        bool first = false;
        {
            std::lock_guard<std::mutex> lock(tasksMutex_);
            std::shared_ptr<BurstWork>& entry = bursts_[state.burst.get()];
            if (!entry) {
                entry = std::make_shared<BurstWork>();
                first = true;
                // The burst holds its announcement until its removals are posted.
                ++outstanding_;
            }
            work = entry;
            (state.connected ? work->added : work->removed).push_back(state.connection);
        }
        if (first) {
            state.burst->WhenPublished([this, key = state.burst.get(), work] {
                {
                    std::lock_guard<std::mutex> lock(tasksMutex_);
                    bursts_.erase(key);
                }
                RunBurst(work);
            });
        }
        return;
    }
    if (state.connected) {
        Post(state.connection, true);
    }
    if (state.disconnected) {
        Post(state.connection, false);
    }
}

void DeviceManager::RunBurst(const std::shared_ptr<BurstWork>& work) {
    // The arrivals that a listed device of another product kept out, gathered as their work ends;
    // only a burst with removals gathers them (without, they were said and stay out).
    struct LeftOut {
        std::mutex mutex;
        physical::ConnectionList connections;
    };
    auto leftOut = std::make_shared<LeftOut>();
    const bool retakes = !work->removed.empty();
    // The removals; once their work is done, the arrivals left out are taken again. The burst's
    // own task ends once everything is posted.
    const auto removals = [this, work, leftOut] {
        physical::ConnectionList again;
        {
            std::lock_guard<std::mutex> lock(leftOut->mutex);
            again.swap(leftOut->connections);
        }
        if (again.empty()) {
            for (const auto& connection : work->removed) {
                Post(connection, false);
            }
            FinishTask(Outcome::kNone);
            return;
        }
        auto left = std::make_shared<std::atomic<std::size_t>>(work->removed.size());
        const auto removed = [this, left, again](Outcome) {
            if (left->fetch_sub(1) == 1) {
                for (const auto& connection : again) {
                    Post(connection, true);
                }
                FinishTask(Outcome::kNone);
            }
        };
        for (const auto& connection : work->removed) {
            if (!PostTask(connection, false, removed)) {
                removed(Outcome::kNone);
            }
        }
    };
    if (work->added.empty()) {
        removals();
        return;
    }
    auto left = std::make_shared<std::atomic<std::size_t>>(work->added.size());
    for (const auto& connection : work->added) {
        const auto arrived = [left, removals, leftOut, connection, retakes](Outcome outcome) {
            if (retakes && outcome == Outcome::kLeftOut) {
                std::lock_guard<std::mutex> lock(leftOut->mutex);
                leftOut->connections.push_back(connection);
            }
            if (left->fetch_sub(1) == 1) {
                removals();
            }
        };
        if (!PostTask(connection, true, arrived, retakes)) {
            arrived(Outcome::kNone);
        }
    }
}

void DeviceManager::AddAndWait(const physical::ConnectionList& connections,
                               std::optional<timing::Clock::time_point> deadline) {
    struct Latch {
        std::mutex mutex;
        std::condition_variable done;
        std::size_t remaining = 0;
    };
    auto latch = std::make_shared<Latch>();
    latch->remaining = connections.size();
    for (const auto& connection : connections) {
        const bool posted = PostTask(connection, true, [latch](Outcome) {
            std::lock_guard<std::mutex> lock(latch->mutex);
            if (--latch->remaining == 0) {
                latch->done.notify_all();
            }
        });
        if (!posted) {
            std::lock_guard<std::mutex> lock(latch->mutex);
            --latch->remaining;
        }
    }
    std::unique_lock<std::mutex> lock(latch->mutex);
    if (!deadline) {
        latch->done.wait(lock, [&] { return latch->remaining == 0; });
        return;
    }
    // In slices, so that the manager's stop ends the wait too; tasks still running when it ends
    // finish on their own (the latch is theirs as much as ours).
    while (latch->remaining != 0 && !shared_->stopping.load() &&
           timing::Clock::now() < *deadline) {
        latch->done.wait_until(lock, std::min(*deadline, timing::Clock::now() + 20ms));
    }
}

void DeviceManager::Post(const physical::ConnectionPtr& connection, bool added) {
    PostTask(connection, added, nullptr);
}

bool DeviceManager::PostTask(const physical::ConnectionPtr& connection, bool added,
                             std::function<void(Outcome)> done, bool retakeIfLeftOut) {
    std::uint64_t arrival = 0;
    {
        std::lock_guard<std::mutex> lock(tasksMutex_);
        ++outstanding_;
        arrival = ++arrivals_;
    }
    const bool posted = pool_->Post(connection->IdentityName(), [this, connection, added, arrival,
                                                                  done, retakeIfLeftOut] {
        Outcome outcome = Outcome::kNone;
        try {
            const InConnectionTask task;
            outcome = added ? OnConnectionAdded(connection, arrival, retakeIfLeftOut)
                            : OnConnectionRemoved(connection);
            if (!added) {
                TakeUpArrivalsAfterDepartures();
            }
        } catch (const std::exception& e) {
            std::cout << e.what() << std::endl;
        } catch (...) {
            std::cout << "unable to initialize device" << std::endl;
        }
        shared_->listVersion.fetch_add(1);
        FinishTask(outcome == Outcome::kLeftOut ? Outcome::kNone : outcome);
        if (done) {
            done(outcome);
        }
    });
    if (!posted) {
        std::lock_guard<std::mutex> lock(tasksMutex_);
        --outstanding_;
    }
    return posted;
}

void DeviceManager::OnListChange(bool joined) {
    shared_->listVersion.fetch_add(1);
    if (inConnectionTask && !shared_->settled.load()) {
        // A change of the connection work in hand: its burst announces it once all of it is done,
        // and readers of the list wait for that (once they no longer wait, the change is
        // announced at once).
        std::lock_guard<std::mutex> lock(tasksMutex_);
        pendingOutcome_ = joined ? Outcome::kAdded : Outcome::kRemoved;
        return;
    }
    shared_->AnnounceList(joined ? "device-added" : "device-removed");
}

void DeviceManager::FinishTask(Outcome outcome) {
    std::string text;
    {
        std::lock_guard<std::mutex> lock(tasksMutex_);
        if (outcome != Outcome::kNone) {
            pendingOutcome_ = outcome;
        }
        if (--outstanding_ != 0) {
            return;
        }
        if (pendingOutcome_ == Outcome::kAdded) {
            text = "device-added";
        } else if (pendingOutcome_ == Outcome::kRemoved) {
            text = "device-removed";
        }
        pendingOutcome_ = Outcome::kNone;
    }
    if (shared_->stopping.load()) {
        return;
    }
    // The last task of a burst: whatever the burst brought (nothing, for a connection that was
    // ignored or a removal of an unknown connection), readers stop waiting, and read the list once
    // its notice is out.
    std::lock_guard<std::recursive_timed_mutex> held(shared_->announcing);
    shared_->Settle();
    shared_->AnnounceList(text);
}

DeviceManager::Outcome DeviceManager::OnConnectionAdded(const physical::ConnectionPtr& connection,
                                                        std::uint64_t arrival, bool retakeIfLeftOut) {
    if (connection->AnnouncedGone()) {
        return Outcome::kNone;  // announced gone since: nothing of it to set up
    }
    ConnectionInfo info = MakeConnectionFacade(connection);
    bool ok = CheckChannels(info);
    // A mock-server connection is its device record: refreshing it changes nothing.
    const bool mockServer = connection->GetConnectionType() == physical::kConnectionMockSocket;
    timing::Duration delay = 150ms;
    for (std::uint32_t attempt = 1; !ok && !mockServer && attempt <= 3; ++attempt) {
        if (shared_->stopping.load()) {
            return Outcome::kNone;
        }
        timing::SleepFor(delay);
        delay *= 2;
        logging::GlobalTraceAgent().Trace(logging::kTraceWarning, logging::kCategoryBase, nullptr,
                                          "Refreshing channels, attempt: %u", attempt);
        connection->RefreshChannels();
        info = MakeConnectionFacade(connection);
        ok = CheckChannels(info);
    }
    if (!ok) {
        // A document that cannot be read just now (aside for a restart, on its way back, being
        // replaced) says nothing of what it holds: it is looked at again later, as one whose id
        // cannot be read is, rather than dropped while its monitor takes it as announced.
        if (std::string failure = UnreadableDocument(info); !failure.empty()) {
            ProbeAgainLater(connection, failure);
            return Outcome::kNone;
        }
        logging::GlobalTraceAgent().Trace(logging::kTraceError, logging::kCategoryBase, nullptr,
                                          "Refreshing channels failed.");
        std::cout << "unable to initialize device" << std::endl;
        return Outcome::kNone;
    }
    if (mockServer && !ServedNow(connection, info)) {
        return Outcome::kNone;
    }

    // The first probe pass. It is done when it read an id, or the device is a QMX hub or a
    // manufacturing build (both accepted without an id). The passes after it are timed by the
    // probe thread, which posts the arrival again once one is done.
    std::string why;
    const std::wstring id = ProbeDeviceId(info, &why);
    if (!IdProbeSettles(info, id)) {
        ProbeAgainLater(connection, why, info.idRequestLost);
        return Outcome::kNone;
    }
    ForgetUnprobed(connection.get(), true);
    if (mockServer) {
        NoteSelected(*connection);
    }
    const std::wstring key = DeviceKey(info, id);

    for (;;) {
        // A new record's steps are locked before it can be listed, and outside the list lock, so
        // that a record's steps are never taken while the list lock is held: a device's steps
        // take the list lock themselves.
        auto fresh = std::make_shared<Record>();
        fresh->key = key;
        fresh->arrival = arrival;
        std::unique_lock<std::mutex> steps(fresh->steps);
        std::shared_ptr<Record> record;
        bool created = false;
        {
            std::lock_guard<std::mutex> lock(shared_->listMutex);
            auto& records = shared_->records;
            auto found = shared_->byKey.find(key);
            if (found != shared_->byKey.end()) {
                record = found->second;
            } else {
                record = fresh;
                // Keep the list in arrival order of the connections that made the devices: in
                // front of the first record of a later arrival. Most records come after every
                // other, and go to the end without a search.
                if (arrival > shared_->latestArrival) {
                    records.push_back(record);
                    shared_->latestArrival = arrival;
                } else {
                    auto later = std::find_if(records.begin(), records.end(),
                                              [&](const auto& r) { return r->arrival > arrival; });
                    records.insert(later, record);
                }
                shared_->byKey.emplace(key, record);
                created = true;
            }
        }
        if (!created) {
            steps.unlock();
            fresh.reset();
            steps = std::unique_lock<std::mutex>(record->steps);
            bool dropped = false;
            {
                std::lock_guard<std::mutex> lock(shared_->listMutex);
                dropped = record->dropped;
            }
            if (dropped) {
                continue;  // its creator failed: look again
            }
            std::shared_ptr<Device> device = record->device;
            // A device that could not tell its product when it was set up (its document could not
            // be read then) takes the product its source now tells; unless the id's earlier device
            // of that product comes back (a document back in the place of another product's, which
            // was read while neither was there): that one is the device, once the other's source
            // is gone (an arrival of a change that also takes that source away is taken again
            // after it).
            if (device->GetProductKind() == kNoProduct && !device->Restarting()) {
                std::lock_guard<std::mutex> lock(shared_->listMutex);
                const auto found = std::find_if(record->former.begin(), record->former.end(),
                                                [&info](const std::shared_ptr<Device>& former) {
                                                    return former->GetProductKind() == info.productKind;
                                                });
                if (found != record->former.end()) {
                    if (device->HasConnections()) {
                        if (retakeIfLeftOut) {
                            return Outcome::kLeftOut;
                        }
                    } else {
                        std::swap(*found, record->device);
                        device = record->device;
                        shared_->listVersion.fetch_add(1);
                    }
                }
            }
            if (device->GetProductKind() != info.productKind && device->GetProductKind() != kNoProduct) {
                // Another product with the id of a device that restarts waits for the restart's
                // end: taken up then as the device of its product when that one is gone, and
                // left out otherwise.
                if (device->HandOver(connection, Device::SourceChange::kArrivedOfAnotherProduct, deviceOption_)) {
                    return Outcome::kNone;
                }
                if (device->HasConnections() || device->IsResetting()) {
                    return LeaveOut(device, connection, info.productKind, key, retakeIfLeftOut);
                }
                // Another product with the id of a device that has gone takes its place: the
                // device of that product that had the id before, set up again as any device that
                // comes back is, or a new one. The gone one stays what it was for whoever still
                // holds it, and comes back in its turn when its product does.
                std::shared_ptr<Device> returning;
                {
                    std::lock_guard<std::mutex> lock(shared_->listMutex);
                    const auto found = std::find_if(record->former.begin(), record->former.end(),
                                                    [&info](const std::shared_ptr<Device>& former) {
                                                        return former->GetProductKind() == info.productKind;
                                                    });
                    if (found != record->former.end()) {
                        returning = *found;
                        *found = device;
                        record->device = returning;
                        shared_->listVersion.fetch_add(1);
                    }
                }
                if (returning) {
                    // The gone one awaits no return from a restart any longer: its place holds
                    // another product's document now.
                    device->GiveUpReturn(deviceOption_);
                    return AddToKnownDevice(returning, connection);
                }
                auto replacement = MakeDevice(key, connection);
                if (replacement->GetProductKind() != info.productKind) {
                    // The document changed again while the device was set up (it holds another
                    // product's by now, the gone one's again, say): this arrival is out of date,
                    // and the monitor announces what the file holds now. The gone device stays
                    // the id's, to come back as itself.
                    replacement->Stop();
                    return Outcome::kNone;
                }
                PutOnList(record, std::move(replacement), device);
                device->GiveUpReturn(deviceOption_);
                return Outcome::kAdded;
            }
            return AddToKnownDevice(device, connection);
        }
        return ListNewDevice(record, connection);
    }
}

DeviceManager::Outcome DeviceManager::LeaveOut(const std::shared_ptr<Device>& holder,
                                               const physical::ConnectionPtr& connection, std::int32_t productKind,
                                               const std::wstring& key, bool retakeIfLeftOut) {
    // Another product with the id of a listed device is not a source of it.
    if (retakeIfLeftOut) {
        return Outcome::kLeftOut;
    }
    // A holder whose sources discovery has all seen go (their departures still to be worked) was
    // gone before this arrival: the arrival is taken up once that work is done. The record's steps
    // are held, so no departure of the holder's can pass between the look and the note.
    if (holder->HasConnections() && !holder->HasSourceStillThere()) {
        std::lock_guard<std::mutex> lock(tasksMutex_);
        afterDeparture_.emplace_back(holder, connection);
        return Outcome::kLeftOut;
    }
    // One write of the whole line, which no other thread's output cuts in two.
    const std::string line = "\"" + utilities::Utf16ToUtf8(connection->IdentityName()) + "\" is left out: it is a " +
                             Device::ProductKindName(productKind) + ", and the listed device " +
                             utilities::Utf16ToUtf8(key) + " is a " + holder->GetProductTypeName() + "\n";
    std::cout << line << std::flush;
    return Outcome::kLeftOut;
}

void DeviceManager::TakeUpArrivalsAfterDepartures() {
    physical::ConnectionList due;
    {
        std::lock_guard<std::mutex> lock(tasksMutex_);
        std::erase_if(afterDeparture_, [&due](const auto& waiting) {
            // One announced gone meanwhile is dropped: nothing of it is left to take up.
            if (waiting.second->AnnouncedGone()) {
                return true;
            }
            const auto holder = waiting.first.lock();
            if (holder && holder->HasConnections()) {
                return false;
            }
            due.push_back(waiting.second);
            return true;
        });
    }
    for (const auto& connection : due) {
        Post(connection, true);
    }
}

DeviceManager::Outcome DeviceManager::ListNewDevice(const std::shared_ptr<Record>& record,
                                                    const physical::ConnectionPtr& connection) {
    const auto drop = [this, &record] {
        std::lock_guard<std::mutex> lock(shared_->listMutex);
        record->dropped = true;
        std::erase(shared_->records, record);
        shared_->byKey.erase(record->key);
    };
    std::shared_ptr<Device> device;
    try {
        device = MakeDevice(record->key, connection);
    } catch (...) {
        drop();
        throw;
    }
    if (!SetUpWhole(connection, device->SetUpFailure())) {
        drop();  // no device yet: nothing of it was listed or said
        device->Stop();
        return Outcome::kNone;
    }
    PutOnList(record, std::move(device), nullptr);
    return Outcome::kAdded;
}

void DeviceManager::PutOnList(const std::shared_ptr<Record>& record, std::shared_ptr<Device> device,
                              std::shared_ptr<Device> former) {
    std::lock_guard<std::recursive_timed_mutex> held(shared_->announcing);
    {
        std::lock_guard<std::mutex> lock(shared_->listMutex);
        if (former) {
            record->former.push_back(std::move(former));
        }
        record->device = std::move(device);
        record->listed = true;
    }
    // Its "connected" came as it was set up, before it was the record's: the list that holds it
    // is announced now (or readers wait for the burst's notice), never later than it is read.
    OnListChange(true);
}

std::shared_ptr<Device> DeviceManager::MakeDevice(const std::wstring& key,
                                                  const physical::ConnectionPtr& connection) {
    auto device = std::make_shared<Device>();
    device->SetProbedId(key);
    // Whenever the device joins or leaves the list (its presence changes with the event that
    // says so), the list is announced: in the same step, or with the rest of the connection work
    // under way. The device calls it while it holds the list notices (its guard below), so that
    // the manager's stop, raised under the same lock, cannot pass it.
    device->SetListChangeHandler([this, weak = std::weak_ptr<Shared>(shared_), of = std::weak_ptr<Device>(device)] {
        const auto shared = weak.lock();
        const auto changed = of.lock();
        if (!shared || !changed) {
            return;
        }
        std::lock_guard<std::recursive_timed_mutex> held(shared->announcing);
        if (!shared->stopping.load()) {
            OnListChange(changed->Listed());
        }
    });
    // What a device settles after the work of one of its sources (the end of a restart of its
    // document) runs in that source's turn.
    device->SetSourceWork([weak = std::weak_ptr<Shared>(shared_), of = std::weak_ptr<Device>(device)](
                              const std::wstring& source, Device::SourceStep step) {
        const auto shared = weak.lock();
        return shared && shared->PostDeviceStep(shared, of, source, std::move(step));
    });
    // What its restart held back is taken up as an arrival is; a place it found holding another
    // id's document is announced anew by the monitors, as another device.
    device->SetRetake([this, weak = std::weak_ptr<Shared>(shared_)](const physical::ConnectionPtr& held) {
        const auto shared = weak.lock();
        if (!shared || shared->stopping.load() || !held || held->AnnouncedGone()) {
            return;
        }
        shared->ArmChange();
        Post(held, true);
    });
    device->SetListNoticeGuard([weak = std::weak_ptr<Shared>(shared_)]() -> std::shared_ptr<void> {
        auto shared = weak.lock();
        if (!shared) {
            return nullptr;
        }
        shared->announcing.lock();
        Shared* raw = shared.get();
        return std::shared_ptr<void>(raw, [shared = std::move(shared)](void*) { shared->announcing.unlock(); });
    });
    device->SetSourceReplacement([this, weak = std::weak_ptr<Shared>(shared_)](const std::wstring& source) {
        const auto shared = weak.lock();
        if (!shared || shared->stopping.load()) {
            return;
        }
        std::lock_guard<std::mutex> lock(monitorsLock_);
        for (const auto& monitor : monitors_) {
            monitor->ReplaceAtNextRescan(source);
        }
    });
    device->AddConnection(connection);
    device->Initialize(deviceOption_);
    return device;
}

bool DeviceManager::SetUpWhole(const physical::ConnectionPtr& connection, const std::string& failure) {
    if (failure.empty()) {
        ForgetUnprobed(connection.get(), false);
        return true;
    }
    logging::GlobalTraceAgent().Trace(logging::kTraceWarning, logging::kCategoryBase, nullptr,
                                      "Set-up failed, looked at again: %s", failure);
    ProbeAgainLater(connection, failure, true);
    return false;
}

DeviceManager::Outcome DeviceManager::AddToKnownDevice(const std::shared_ptr<Device>& device,
                                                       const physical::ConnectionPtr& connection) {
    // A device that restarts: its restart takes the source in, and says what becomes of it.
    if (device->HandOver(connection, Device::SourceChange::kArrived, deviceOption_)) {
        return Outcome::kNone;
    }
    const bool expectedBack =
        device->IsStatusPollingSuspended() || device->IsBusy() || device->IsResetting();
    // Only a device that had no source rejoins the list, once it is set up (otherwise its source is
    // looked at again): a further source of a listed device (a copy of its document, its folder
    // watched under another path, a session serving it too) changes no list.
    if (!device->HasConnections() && !expectedBack) {
        return SetUpWhole(connection, device->Rejoin(connection, deviceOption_)) ? Outcome::kAdded : Outcome::kNone;
    }
    device->AddConnection(connection);
    // A further source that stands by changes nothing: the device goes on through the source it
    // was set up on, which the further one takes over only when that goes. Nor does one of a
    // device whose firmware update runs: the update goes on through the sources it had (set up
    // again under it, the device would take the update for one that its return interrupted and
    // end it); the new source is taken up at the device's next set-up (a source gone, a return).
    if (!expectedBack && (!device->UsesConnection(connection) || device->IsUpdatingFirmware())) {
        return Outcome::kNone;
    }
    device->Initialize(deviceOption_);
    if (expectedBack) {
        device->CompleteReconnection();
    }
    return Outcome::kNone;
}

// ---- Probe passes after the first --------------------------------------------------------------

namespace {

// The passes of a connection's first round, its first one included (the pauses between passes:
// device/LookAgain.h).
constexpr int kFirstRoundPasses = device::kFirstRoundLooks;

}  // namespace

struct DeviceManager::Probes {
    struct Entry {
        physical::ConnectionPtr connection;
        int passes = 0;  // failed passes
        std::uint64_t pass = 0;  // the number of its next pass among all the passes scheduled
        bool posted = false;  // a pass read an id: its arrival is posted and not yet handled
        std::string said;  // what stopped the pass after which it was said last
        bool quiet = false;  // its last pass failed for its transport or its set-up: nothing is said
    };
    // A pass that is due at a time. It stands only while its entry is there and waits for that
    // very pass: an entry forgotten, or posted meanwhile, leaves it to be dropped when it is due.
    struct Due {
        timing::Clock::time_point at;
        std::uint64_t pass;
        const physical::Connection* key;
        bool operator>(const Due& other) const { return at > other.at; }
    };
    std::mutex mutex;
    std::condition_variable wake;
    std::map<const physical::Connection*, Entry> entries;
    // The passes by their time, the earliest first.
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due;
    std::uint64_t passes = 0;
    bool stopping = false;
    std::thread thread;
    // The served records (by identity) that their server has selected for this manager, and that
    // it told its id through (NoteSelected).
    std::set<std::wstring> selected;

    // After a failed pass of the entry (`why`: what stopped it, where known): schedules its next
    // one, or answers false when there is none (a connection that is neither a mock document nor
    // a served device, after its first round). Says that its id cannot be probed, and why, when
    // its first round ends, and again after a later pass only when something else stopped it (its
    // document edited, and still of no use): a document that stays as it is is said once; a pass
    // stopped by its transport or a set-up (`quiet`) is not said. The lock is held.
    bool Failed(Entry& entry, const std::string& why, bool quiet) {
        ++entry.passes;
        entry.quiet = quiet;
        const bool said = entry.passes == kFirstRoundPasses || (!why.empty() && why != entry.said);
        if (entry.passes >= kFirstRoundPasses && said && !entry.quiet) {
            // One write of the whole line, which no other thread's output cuts in two.
            std::cout << "unable to probe device id of \"" + utilities::Utf16ToUtf8(entry.connection->IdentityName()) +
                             "\"" + (why.empty() ? std::string() : ": " + why) + "\n"
                      << std::flush;
            entry.said = why;
        }
        const std::int32_t type = entry.connection->GetConnectionType();
        if (entry.passes >= kFirstRoundPasses && type != physical::kConnectionFile &&
            type != physical::kConnectionMockSocket) {
            return false;
        }
        const timing::Duration pause = device::PauseAfterFailedLooks(entry.passes);
        timing::ObserveSleep(pause);
        entry.pass = ++passes;
        due.push({timing::Deadline(pause), entry.pass, entry.connection.get()});
        return true;
    }
};

void DeviceManager::ProbeAgainLater(const physical::ConnectionPtr& connection, const std::string& why, bool quiet) {
    std::lock_guard<std::mutex> lock(probes_->mutex);
    if (probes_->stopping) {
        return;
    }
    // A connection that stands for the same source in its place (its document announced anew)
    // is no longer probed.
    std::erase_if(probes_->entries, [&connection](const auto& entry) {
        return entry.first != connection.get() &&
               entry.second.connection->IdentityName() == connection->IdentityName();
    });
    auto [entry, fresh] = probes_->entries.try_emplace(connection.get());
    if (fresh) {
        entry->second.connection = connection;
    } else if (!entry->second.posted) {
        return;  // its next pass is due already
    }
    entry->second.posted = false;
    if (!probes_->Failed(entry->second, why, quiet)) {
        probes_->entries.erase(entry);
        return;
    }
    if (!probes_->thread.joinable()) {
        probes_->thread = std::thread([this] {
            // Nothing the passes throw leaves the thread; the passes still due are then dropped.
            try {
                RunProbes();
            } catch (const std::exception& e) {
                std::cout << e.what() << std::endl;
            } catch (...) {
            }
        });
    }
    probes_->wake.notify_one();
}

namespace {

// One probe pass of a connection that its monitor still has: whether its arrival can be taken up
// now; otherwise `why` says what stopped it, and `quiet` whether that was its transport.
bool PassDone(const physical::ConnectionPtr& connection, std::string& why, bool& quiet) {
    try {
        ConnectionInfo info = DeviceManager::MakeConnectionFacade(connection);
        if (DeviceManager::CheckChannels(info)) {
            const bool done = DeviceManager::IsIdProbeDone(info, &why);
            quiet = info.idRequestLost;
            // A record that its server lists and will not select is taken up as an arrival, which
            // says once that it is no device (or looks again at one its server served before).
            const auto socket = std::dynamic_pointer_cast<pconn::SockConnectionFacade>(info.facade);
            return done || (quiet && socket && !socket->IsServedByServer());
        }
        if (connection->GetConnectionType() == physical::kConnectionFile) {
            // Readable now: what it holds is taken up (and said, when it is no device) as any
            // arrival is.
            why = DeviceManager::UnreadableDocument(info);
            return why.empty();
        }
    } catch (const std::exception& e) {
        logging::GlobalTraceAgent().Trace(logging::kTraceError, logging::kCategoryBase, nullptr,
                                          "Probe pass failed: %s", std::string(e.what()));
    } catch (...) {
        logging::GlobalTraceAgent().Trace(logging::kTraceError, logging::kCategoryBase, nullptr,
                                          "Probe pass failed");
    }
    return false;
}

}  // namespace

void DeviceManager::RunProbes() {
    std::unique_lock<std::mutex> lock(probes_->mutex);
    while (!probes_->stopping) {
        if (probes_->due.empty()) {
            probes_->wake.wait(lock);
            continue;
        }
        const Probes::Due next = probes_->due.top();
        if (timing::Clock::now() < next.at) {
            probes_->wake.wait_until(lock, next.at);
            continue;  // woken for a stop or an earlier pass: look again
        }
        probes_->due.pop();
        const auto entry = probes_->entries.find(next.key);
        if (entry == probes_->entries.end() || entry->second.pass != next.pass || entry->second.posted) {
            continue;  // a pass that no longer stands
        }
        const physical::ConnectionPtr connection = entry->second.connection;
        entry->second.posted = true;  // nothing else of it runs while its pass does
        lock.unlock();
        std::string why;
        bool quiet = false;
        const bool done = !connection->AnnouncedGone() && PassDone(connection, why, quiet);
        lock.lock();
        const auto after = probes_->entries.find(connection.get());
        if (after == probes_->entries.end() || after->second.connection != connection || probes_->stopping) {
            continue;  // forgotten meanwhile
        }
        if (connection->AnnouncedGone()) {
            probes_->entries.erase(after);
            continue;
        }
        if (!done) {
            after->second.posted = false;
            if (!probes_->Failed(after->second, why, quiet)) {
                probes_->entries.erase(after);
            }
            continue;
        }
        // Its arrival is set up on the pool, which forgets the entry or notes a failed pass.
        lock.unlock();
        shared_->ArmChange();
        Post(connection, true);
        lock.lock();
    }
}

void DeviceManager::StopProbes() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(probes_->mutex);
        probes_->stopping = true;
        probes_->entries.clear();
        probes_->due = {};
        thread = std::move(probes_->thread);
    }
    probes_->wake.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}

bool DeviceManager::ServedNow(const physical::ConnectionPtr& connection, const ConnectionInfo& info) {
    const auto socket = std::dynamic_pointer_cast<pconn::SockConnectionFacade>(info.facade);
    if (!socket) {
        return true;
    }
    if (socket->IsServedByServer()) {
        return true;
    }
    bool before = false;
    {
        std::lock_guard<std::mutex> lock(probes_->mutex);
        before = probes_->selected.contains(connection->IdentityName());
    }
    if (before) {
        // A device its server served before, withdrawn for a moment: looked at again, quietly,
        // while its record is listed, and set up once its server selects it again.
        ProbeAgainLater(connection, "", true);
        return false;
    }
    // A record the server lists but will not select is no device: one refused selection says
    // so, where every probe pass would pay for it again.
    logging::GlobalTraceAgent().Trace(logging::kTraceError, logging::kCategoryBase, nullptr,
                                      "The mock server does not serve a device it lists.");
    std::cout << "unable to initialize device" << std::endl;
    return false;
}

void DeviceManager::NoteSelected(const physical::Connection& connection) {
    std::lock_guard<std::mutex> lock(probes_->mutex);
    probes_->selected.insert(connection.IdentityName());
}

void DeviceManager::ForgetUnprobed(const physical::Connection* connection, bool sameSource) {
    std::lock_guard<std::mutex> lock(probes_->mutex);
    std::erase_if(probes_->entries, [connection, sameSource](const auto& entry) {
        return entry.first == connection ? !(sameSource && entry.second.posted)
                                         : sameSource && entry.second.connection->IdentityName() == connection->IdentityName();
    });
}

DeviceManager::Outcome DeviceManager::OnConnectionRemoved(
    const physical::ConnectionPtr& removed) {
    ForgetUnprobed(removed.get(), false);
    physical::ConnectionPtr connection = removed;
    std::shared_ptr<Record> record;
    {
        std::lock_guard<std::mutex> lock(shared_->listMutex);
        // The device that holds this very connection: a source that went and is back under the
        // same name (its new connection was taken before this removal's turn came) stays.
        for (const auto& candidate : shared_->records) {
            if (candidate->listed && candidate->device->HoldsConnection(connection)) {
                record = candidate;
                break;
            }
        }
        // Or one that holds an older connection of its identity: its monitor looked at the
        // endpoint anew (a document read anew after reads of it failed) and announced the new
        // connection, whose arrival found the endpoint gone already; what goes is that source.
        for (const auto& candidate : shared_->records) {
            if (record) {
                break;
            }
            if (candidate->listed) {
                if (auto held = candidate->device->SourceBefore(removed)) {
                    connection = std::move(held);
                    record = candidate;
                }
            }
        }
    }
    if (!record) {
        return Outcome::kNone;
    }
    std::lock_guard<std::mutex> steps(record->steps);
    const std::shared_ptr<Device>& device = record->device;
    // A device that restarts: its restart takes the departure in, and says what becomes of it.
    if (device->HandOver(connection, Device::SourceChange::kWent, deviceOption_)) {
        return Outcome::kNone;
    }
    const bool expected = device->IsStatusPollingSuspended() || device->IsBusy();
    const bool updating = !expected && device->IsUpdatingFirmware();
    const bool used = device->UsesConnection(connection);
    const bool leftToItsLoad = device->RemoveConnection(connection);
    const bool remaining = device->HasConnections();
    const bool resetting = device->IsResetting();
    if (remaining && !expected && !resetting && (!updating || !device->IsLoadRunning())) {
        // The device goes on through the sources that remain: when it talked through the one
        // that went, its agents are set up again on them (also when an update that lost its
        // channel only holds it: that update ends as with its return); a source that stood by
        // changes nothing. A load under way goes on through the sources it had, and the device is
        // set up again once it has ended.
        if (used) {
            device->Initialize(deviceOption_);
        }
        return Outcome::kNone;
    }
    // A device that is taken to be restarting (a kbr6 that left its link, a device reset by an
    // update) stays listed; it is announced gone, with the list without it, only when it is not
    // back within its wait.
    if (resetting) {
        return Outcome::kNone;
    }
    if (!remaining && !expected && !leftToItsLoad) {
        return Outcome::kRemoved;
    }
    return Outcome::kNone;
}

// ---- Channel check and id probe -----------------------------------------------------------------

std::string DeviceManager::UnreadableDocument(const ConnectionInfo& info) {
    // The check's own read decides: a document read again now may be back in its place since,
    // and would pass for one that names no product.
    return info.readFailure;
}

ConnectionInfo DeviceManager::MakeConnectionFacade(const physical::ConnectionPtr& connection) {
    ConnectionInfo info;
    if (!connection) {
        return info;
    }
    switch (connection->GetConnectionType()) {
        case physical::kConnectionUsb:
            if (auto usb = std::dynamic_pointer_cast<physical::UsbConnection<Guid>>(connection)) {
                info.facade = std::make_shared<pconn::Usb>(usb);
            }
            break;
        case physical::kConnectionSpi:
            if (auto spi = std::dynamic_pointer_cast<physical::SPIConnection>(connection)) {
                info.facade = std::make_shared<pconn::SPI>(spi);
            }
            break;
        case physical::kConnectionFile:
            if (auto file = std::dynamic_pointer_cast<physical::FileConnection>(connection)) {
                info.facade = std::make_shared<pconn::File>(file);
            }
            break;
        case physical::kConnectionMockSocket:
            if (auto socket =
                    std::dynamic_pointer_cast<physical::SocketMockDeviceConnection>(connection)) {
                info.facade = std::make_shared<pconn::SockConnectionFacade>(socket);
            }
            break;
        case physical::kConnectionUdp:
            if (auto udp =
                    std::dynamic_pointer_cast<physical::UDPSocketDeviceConnection>(connection)) {
                info.facade = std::make_shared<pconn::UDPSockConnectionFacade>(udp);
            }
            break;
        default:
            break;
    }
    return info;
}

bool DeviceManager::CheckChannels(ConnectionInfo& info) {
    info.productKind = kNoProduct;
    info.readFailure.clear();
    if (!info.facade) {
        return false;
    }
    const pconn::ChannelMap channels = info.facade->Channels();
    if (channels.empty()) {
        return false;
    }
    switch (info.facade->Connection()->GetConnectionType()) {
        case physical::kConnectionUsb: {
            auto usb = std::dynamic_pointer_cast<pconn::Usb>(info.facade);
            if (!usb) {
                return false;
            }
            const auto& connection = usb->UsbConnection();
            if (static_cast<std::uint32_t>(connection->VendorId()) != kVendorId) {
                for (const auto& [kind, channel] : channels) {
                    if (TransportType(channel) == transport::kChannelUvc) {
                        info.productKind = pconn::kProductGenericUvc;
                    }
                }
                return info.productKind != kNoProduct;
            }
            std::int32_t kind = kNoProduct;
            int required = 0;
            switch (connection->ProductId()) {
                case 0x0001: kind = pconn::kProductKbr6; required = 4; break;
                case 0x0002:
                case 0x8002: kind = pconn::kProductKbr5; required = 4; break;
                case 0x0003:
                case 0x8003: kind = pconn::kProductKbr7; required = 4; break;
                case 0x0004:
                case 0x8004: kind = pconn::kProductQmxSystemHub; required = 1; break;
                case 0x0011: kind = pconn::kProductRk47; required = 0; break;
                default: break;
            }
            info.productKind = kind;
            int hid = 0;
            int uvc = 0;
            for (const auto& [protocolKind, channel] : channels) {
                const bool counts = kind == pconn::kProductQmxSystemHub
                                        ? protocolKind == "pjp"
                                        : IsConfigurationKind(protocolKind);
                const std::int32_t type = TransportType(channel);
                if (type == transport::kChannelHid && counts) {
                    ++hid;
                } else if (type == transport::kChannelUvc && IsConfigurationKind(protocolKind)) {
                    ++uvc;
                }
            }
            if (hid != required && !(kind == pconn::kProductRk47 && uvc > 0)) {
                return false;
            }
            return info.productKind != kNoProduct;
        }
        case physical::kConnectionSpi:
            info.productKind = std::static_pointer_cast<pconn::SPI>(info.facade)->GetProductType();
            return info.productKind != kNoProduct;
        case physical::kConnectionFile:
            info.productKind = std::static_pointer_cast<pconn::File>(info.facade)->GetProductType(&info.readFailure);
            return info.productKind != kNoProduct;
        case physical::kConnectionMockSocket:
            info.productKind =
                std::static_pointer_cast<pconn::SockConnectionFacade>(info.facade)->GetProductType();
            return info.productKind != kNoProduct;
        case physical::kConnectionUdp:
            info.productKind = std::static_pointer_cast<pconn::UDPSockConnectionFacade>(info.facade)
                                   ->GetProductType();
            return info.productKind != kNoProduct;
        default:
            return false;
    }
}

std::wstring DeviceManager::ProbeDeviceId(ConnectionInfo& info, std::string* why) {
    if (!info.facade) {
        return {};
    }
    const std::int32_t type = info.facade->Connection()->GetConnectionType();
    const pconn::ChannelMap channels = info.facade->Channels();
    std::shared_ptr<pconn::Usb> usb;
    std::string transportName;
    switch (type) {
        case physical::kConnectionUsb: {
            transportName = "hid";
            usb = std::dynamic_pointer_cast<pconn::Usb>(info.facade);
            const std::int32_t pid = usb ? usb->UsbConnection()->ProductId() : 0;
            const std::wstring serial = usb ? UpperCase(usb->UsbConnection()->Serial()) : L"";
            if (info.productKind == pconn::kProductKbr5 &&
                (pid == 0x8002 || serial.find(L"ZELKOR_MFG") != std::wstring::npos)) {
                info.buildType = pconn::kBuildManufacturing;
            } else if ((info.productKind == pconn::kProductKbr7 && pid == 0x8003) ||
                       (info.productKind == pconn::kProductQmxSystemHub && pid == 0x8004)) {
                info.buildType = pconn::kBuildManufacturing;
            } else if (info.productKind == pconn::kProductRk47 ||
                       info.productKind == pconn::kProductGenericUvc) {
                transportName = "uvc";
                info.buildType = pconn::kBuildRelease;
            }
            break;
        }
        case physical::kConnectionSpi: transportName = "spi"; break;
        case physical::kConnectionFile:
            // A document's id is its identity, as every program reads it; a seed's is drawn below.
            if (const std::optional<std::wstring> id = DocumentId(info.facade->Connection(), why)) {
                return *id;
            }
            [[fallthrough]];
        case physical::kConnectionMockSocket: transportName = "mock"; break;
        case physical::kConnectionUdp:
            transportName = "udp";
            info.buildType = std::static_pointer_cast<pconn::UDPSockConnectionFacade>(info.facade)
                                 ->GetBuildType();
            break;
        default: return {};
    }

    auto agent = std::make_shared<device::configuration::Agent>(info.productKind);
    for (const auto& [kind, channel] : channels) {
        // What a mock channel finds wrong with its document is said once by the probe passes,
        // not by the channel at every pass and retry.
        if (const auto mock = std::dynamic_pointer_cast<protocol::channel::Mock>(channel)) {
            mock->KeepFaultsUnsaid();
        }
        if (kind == "config") {
            channel->SetProtocol("config");
            agent->AddChannel(transportName, channel);
        } else if (kind == "pjp" && transportName != "spi") {
            channel->SetProtocol("pjp");
            agent->AddChannel(transportName + "-pjp", channel);
        }
    }
    agent->SetFirmware(device::firmware::MakeFirmware(info.productKind, {99, 99, 99},
                                                      info.buildType));

    std::string property;
    switch (info.productKind) {
        case pconn::kProductKbr5:
        case pconn::kProductKbr7: property = "serial_number"; break;
        case pconn::kProductKbr6: property = "box_address"; break;
        case pconn::kProductRk47: property = "camera_serial_number"; break;
        case pconn::kProductQmxSystemHub:
        case pconn::kProductQmxAudioBar:
        case pconn::kProductQmxMicPod:
            if (type == physical::kConnectionFile || type == physical::kConnectionMockSocket) {
                property = "serial_number";
            } else if (type == physical::kConnectionUdp) {
                return utilities::Utf8ToUtf16(
                    std::static_pointer_cast<pconn::UDPSockConnectionFacade>(info.facade)
                        ->GetIdentityText());
            } else {
                return {};  // no identity record over USB: the device is kept by its USB serial
            }
            break;
        case pconn::kProductGenericUvc: {
            std::shared_ptr<protocol::channel::Facade> config;
            try {
                config = agent->GetChannel("config", "");
            } catch (...) {
            }
            if (TransportType(config) == transport::kChannelFile) {
                property = "camera_serial_number";
            } else if (usb) {
                for (const auto& [kind, channel] : channels) {
                    if (TransportType(channel) == transport::kChannelUvc) {
                        return usb->UsbConnection()->Serial() + L"(" +
                               channel->TransportChannel()->Name() + L")";
                    }
                }
                return usb->UsbConnection()->Serial() + L"()";
            } else {
                return {};
            }
            break;
        }
        default: break;
    }

    std::wstring id;
    std::string failure;
    bool replied = false;
    try {
        std::promise<void> answered;
        std::future<void> wait = answered.get_future();
        agent->Get(property, [&id, &failure, &replied, &answered, &info, &property, type](
                                 std::shared_ptr<device::command::Response> response) {
            if (type == physical::kConnectionUdp) {
                id = utilities::Utf8ToUtf16(
                    std::static_pointer_cast<pconn::UDPSockConnectionFacade>(info.facade)
                        ->GetIdentityText());
            } else if (response && response->code == 200 &&
                       response->valueText != device::configuration::codec::kFailedToGetString) {
                // An empty reply decodes to the failure text: no id, or every device that
                // cannot tell its serial would become one device.
                id = utilities::Utf8ToUtf16(response->valueText);
            }
            if (id.empty() && response) {
                failure = response->code == 200 ? "\"" + property + "\" reads empty" : response->message;
            }
            replied = response != nullptr;
            answered.set_value();
        });
        wait.wait();
    } catch (...) {
        // No channel for the request, or a channel that cannot answer: no id.
        id.clear();
    }
    // A served device whose server gave no usable reply (none, or one that could not be used).
    info.idRequestLost = id.empty() && type == physical::kConnectionMockSocket &&
                         (!replied || std::any_of(channels.begin(), channels.end(), [](const auto& entry) {
                              return !protocol::channel::StoreFailureOf(entry.second).empty();
                          }));
    if (id.empty() && why != nullptr) {
        *why = ProbeFailure(channels, std::move(failure));
    }
    return id;
}

bool DeviceManager::IsIdProbeDone(ConnectionInfo& info, std::string* why) {
    return IdProbeSettles(info, ProbeDeviceId(info, why));
}

bool DeviceManager::IdProbeSettles(const ConnectionInfo& info, const std::wstring& id) {
    return !id.empty() || (!info.idRequestLost && (info.productKind == pconn::kProductQmxSystemHub ||
                                                   info.buildType == pconn::kBuildManufacturing));
}

std::wstring DeviceManager::DeviceKey(const ConnectionInfo& info, const std::wstring& probed) {
    if (!probed.empty()) {
        return probed;
    }
    if (info.facade) {
        if (auto usb = std::dynamic_pointer_cast<pconn::Usb>(info.facade)) {
            if (!usb->UsbConnection()->Serial().empty()) {
                return usb->UsbConnection()->Serial();
            }
        }
        return info.facade->Connection()->IdentityName();
    }
    return {};
}

}  // namespace zelkor
