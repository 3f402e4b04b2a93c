#pragma once

// The front end of device discovery. The manager creates the connection monitors its options ask
// for, turns every connection they report into a Device (probing the device's id through a
// temporary configuration agent and finding a returning device again by that id), keeps the
// device list and announces changes of it to its own subscribers as the texts "device-added" and
// "device-removed".
//
// Threads. The constructor, the destructor, the mock file generator and the mock-source operations
// that answer at once (AddMockDirectory, RemoveMockDirectory, ConnectMockServer) run on the
// caller's thread. The others, which the JavaScript bindings use, never hold their caller up:
// AddMockDirectoryAsync and RemoveMockDirectoryAsync run on the mock-file monitor's thread, and the
// opening of a mock-server session asked for with OpenMockServerSession on the manager's session
// thread (started on first use, stopped and joined by the destructor). Monitors report on their own
// threads; the work of each connection then runs on the manager's connection pool: one connection's
// events in arrival order, distinct connections at the same time. Work on one device (adding or
// removing one of its connections) is serialised by the device's own step lock; a device id is
// looked up and claimed under the list lock, so two connections of one device never create two
// devices. A burst of connection events is announced once, by the last of its tasks to finish.
//
// The device-change signal lets readers of the list wait for a change that a monitor reported
// and that is still being handled: GetDevices waits at most 2 s (once: a wait that ran out gives
// up on that change), GetDefaultDevice as long as the caller allows. The signal is given when the
// first device of the change has been added and initialised (the others of a burst keep nobody
// waiting), or when the change is over without one.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Utilities/Event.h"
#include "Utilities/Time.h"
#include "device/KeyedTaskPool.h"
#include "network/Connection.h"
#include "network/ConnectionMonitor.h"
#include "platform/Com.h"
#include "protocol/ConnectionFacade.h"

namespace zelkor::protocol::connection {
class Facade;
}

namespace zelkor::network::physical {
class FileConnectionMonitor;
class SocketConnectionMonitor;
struct MockServerSessionInfo;
}

namespace zelkor {

class Device;

// A USB camera product: JavaScript sees {vid, pid, name}.
struct UvcProduct {
    std::int32_t vendorId = 0;
    std::int32_t productId = 0;
    std::wstring name;
};

// One connection being checked and probed.
struct ConnectionInfo {
    std::shared_ptr<protocol::connection::Facade> facade;
    std::int32_t productKind = protocol::connection::kProductUnrecognised;
    std::int32_t buildType = protocol::connection::kBuildRelease;
    // Why the channel check could not read the mock document of a file connection; empty when it
    // read it (or did not read one).
    std::string readFailure;
    // The id probe of a served device got no usable reply from its server (none came, or it was
    // spoiled): nothing is known of its id yet, and the device is looked at again.
    bool idRequestLost = false;
};

class DeviceManager
    : public utilities::event::Subscriber<network::physical::ConnectionState>,
      public utilities::event::Publisher<std::string> {
  public:
    static constexpr std::uint32_t kVendorId = 0x5E9B;
    // The UDP device client's endpoint when a UDP-socket monitor is present.
    static constexpr const char* kUdpClientHost = "192.168.1.100";
    static constexpr const char* kUdpClientPort = "50024";
    // Threads of the connection pool.
    static constexpr std::size_t kConnectionThreads = 16;
    // Threads that stop the devices, and then let them go, at the end: each device pauses when it
    // is destroyed. Stopping a device at rest takes a fraction of a millisecond: a thread stops
    // kStopsPerThread devices.
    static constexpr std::size_t kReleaseThreads = 64;
    static constexpr std::size_t kStopsPerThread = 64;
    // Bound of opening a mock-server session with its first device list: connecting, opening
    // the session, listing, and adding the listed devices (which go on being set up in the
    // background if they take longer).
    static constexpr std::chrono::seconds kMockServerOpenLimit{30};

    // Runs Start: the monitors asked for are created, subscribed and started, and every device
    // present is added and initialised before the constructor returns. `destroyed` is fulfilled
    // as the destructor's last step. The SPI and UDP flags are accepted and create nothing.
    DeviceManager(std::promise<void> destroyed, bool monitorUsb, bool monitorFiles,
                  bool monitorSpi, bool monitorUdp, std::uint8_t deviceOption,
                  std::uint16_t traceEntries, bool traceEcho, std::int32_t noMonitors);
    // Stop, then releases the devices (each pauses 100 ms from when Stop told it to stop before
    // its members go); last, it joins the threads that objects destroyed on them handed to the
    // reaper (utilities::JoinReleasedThreads). Any thread once Stop has run; otherwise the thread
    // that constructed the manager, as for Stop.
    ~DeviceManager() override;

    // Stops announcing, the sessions, the monitors and the connection work,
    // and stops every device it listed (Device::Stop: periodic workers, push-event listener, the
    // device's own threads joined, also for a device still held elsewhere), keeping them for the
    // destructor to release: once it returns, nothing of the manager or its devices runs on its
    // own any more, and nothing the manager holds is let go before the destructor. With
    // noMonitors 1 it also uninitialises the COM it initialised. Later calls do nothing. See the
    // .cpp for the order. The thread that constructed the manager.
    void Stop();

    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    utilities::event::Publisher<std::string>& TextEvents() { return *this; }

    // A monitor's connection event (any monitor thread): marks a change pending and queues the
    // connection's work.
    void OnEvent(void* sender,
                 const utilities::event::EventArgs<network::physical::ConnectionState>& args)
        override;
    void OnConnectionState(const network::physical::ConnectionState& state);

    void AddManagedProducts(const UvcProduct& product);
    void RemoveManagedProducts(const UvcProduct& product);
    // The same for many products, as one call per product in turn would, but with one rescan of
    // each monitor and in time linear in the products given plus those held.
    void AddManagedProducts(const std::vector<UvcProduct>& products);
    void RemoveManagedProducts(const std::vector<UvcProduct>& products);
    // The same with (vendor id, product id) pairs.
    void AddManagedProducts(const std::vector<network::physical::DeviceIdPair>& pairs);
    void RemoveManagedProducts(const std::vector<network::physical::DeviceIdPair>& pairs);
    // False without a mock-file monitor. The directory's files are read on the calling thread.
    bool AddMockDirectory(const std::wstring& path);
    // The same with the directory's files read on the mock-file monitor's thread: the answer,
    // whether new device files were taken in, comes when they have been read (false when the
    // monitor stopped first); no answer (an invalid future) without a mock-file monitor. From the
    // call on, readers of the list wait as after AddMockDirectory: until the first new device is
    // set up, or until the files have been read when they brought nothing new.
    // `settled`, when given, is called once the answer is known (also when the monitor stops
    // first), on the thread that read the files or stopped the monitor.
    std::shared_future<bool> AddMockDirectoryAsync(const std::wstring& path,
                                                   std::function<void()> settled = {});
    // False without a mock-file monitor. The directory is forgotten on the calling thread, after
    // a polling pass in progress.
    bool RemoveMockDirectory(const std::wstring& path);
    // The same on the mock-file monitor's thread, after the directories asked to be added before
    // (AddMockDirectoryAsync); the calling thread never waits. The answer is whether the
    // directory was watched; no answer (an invalid future) without a mock-file monitor.
    // `settled` as for AddMockDirectoryAsync.
    std::shared_future<bool> RemoveMockDirectoryAsync(const std::wstring& path,
                                                      std::function<void()> settled = {});
    // Opens a session with the mock server (creating the mock-server monitor on first use) and
    // adds its devices before it returns, within kMockServerOpenLimit; messages go to `out`.
    // False when a session is open already or the connection failed; a set-up that failed is
    // tried again by the monitor, whose rescans add the devices once the session opens.
    bool ConnectMockServer(std::ostream& out, const std::string& address, const std::string& port,
                           const std::string& session);
    // As ConnectMockServer, but returns at once: the monitor is created (or found) on the
    // calling thread, the session is opened on the manager's session thread, one request after
    // the other, and `done` is called there with the outcome, exactly once. The destructor ends
    // an open in progress at once and calls `done` with false for every request not yet done.
    // `out` must outlive the manager or the call of `done`, whichever comes first.
    void OpenMockServerSession(std::ostream& out, const std::string& address,
                               const std::string& port, const std::string& session,
                               std::function<void(bool)> done);
    std::vector<UvcProduct> GetGenericUvcProducts();

    // Writes a new mock device file (a seed document: product type, build type, firmware version,
    // and a few members of some products) at `path`; never overwrites. `productKind` 0 kbr5, 1
    // kbr6 or dual bar, 2 kbr8 or kbr7, 3 rk47, 4 generic camera, 5 QMX hub, 6 QMX bar, 7 QMX pod;
    // `buildType` 0 release, 1 development, 2 manufacturing; a product id of 0 draws the next
    // one (the first draw of a manager gives 33). Messages go to the standard output. Runs on
    // the calling thread; not to be called from two threads at once.
    bool GenerateMockDeviceFile(std::int32_t productKind, std::int32_t major, std::int32_t minor,
                                std::int32_t build, std::int32_t buildType, const std::wstring& path,
                                std::int32_t productId);

    // The devices whose presence lists them (Device::Listed: connected, or away for a restart or
    // for a moment), in list order.
    std::vector<std::shared_ptr<Device>> GetDevices();
    // The same as it is now, without waiting for a change or a list notice under way.
    std::vector<std::shared_ptr<Device>> ListedNow();
    // GetDevices, but only when the list's version has moved on since `seen`, which is then set
    // to it; nothing when it has not (after the same wait for a pending change). The version
    // moves on when a device joins the list and when a device's connection is added or removed
    // (before either is announced), so that what a caller built from the list and its devices'
    // connections is up to date while the version stays. A caller that starts from a version it
    // never received (the largest value, say) gets the list. (A device without a connection
    // whose reset wait runs out leaves the list without moving the version.)
    std::optional<std::vector<std::shared_ptr<Device>>> GetDevicesIfChanged(std::uint64_t& seen);
    // The device known by that id (exact): of the devices that had it (a document replaced by
    // another product's gives the id to a device of that product), the one that has it now, a
    // device listed before one that is not; null when no device has it.
    std::shared_ptr<Device> FindDevice(const std::wstring& id);
    // The first device of the list or null; waits for a pending change first, at most `limit`
    // when one is given.
    std::shared_ptr<Device> GetDefaultDevice(
        std::optional<utilities::timing::Duration> limit = std::nullopt);

    // The steps of the connection work, public for tests.
    static ConnectionInfo MakeConnectionFacade(const network::physical::ConnectionPtr& connection);
    // Why the channel check (CheckChannels) of a file connection could not read its mock document;
    // empty when it could, or for another kind of connection.
    static std::string UnreadableDocument(const ConnectionInfo& info);
    static bool CheckChannels(ConnectionInfo& info);
    // The id the device tells; empty when it tells none, and then `why`, when given, receives
    // what stopped it where that is known (what is wrong with a mock document, say).
    static std::wstring ProbeDeviceId(ConnectionInfo& info, std::string* why = nullptr);
    static bool IsIdProbeDone(ConnectionInfo& info, std::string* why = nullptr);
    // Whether a probe that read `id` (empty: none) settles the id of the connection's device: it
    // read one, or the device is one taken without an id (a QMX hub, which may have none to tell,
    // or a manufacturing build) and its request was answered.
    static bool IdProbeSettles(const ConnectionInfo& info, const std::wstring& id);
    // The id under which a connection's device is kept: the probed id, or where none could be
    // read, the USB serial, else the connection's identity name.
    static std::wstring DeviceKey(const ConnectionInfo& info, const std::wstring& probed);

    // Monitors, for tests.
    const std::vector<std::unique_ptr<network::physical::ConnectionMonitor>>& Monitors() const {
        return monitors_;
    }

  private:
    struct Record;
    struct Shared;
    struct Sessions;
    struct BurstWork;
    // kLeftOut: an arrival that a listed device of another product kept out of the list.
    enum class Outcome { kNone, kAdded, kRemoved, kLeftOut };

    void Start(bool monitorUsb, bool monitorFiles);
    void StartMonitors();
    std::unique_ptr<utilities::event::Subscription> SubscribeToMonitor(
        network::physical::ConnectionMonitor& monitor);
    // Runs OnConnectionAdded for the connections on the pool and waits until each is done, or
    // until the deadline when one is given, or until the manager stops.
    void AddAndWait(const network::physical::ConnectionList& connections,
                    std::optional<utilities::timing::Clock::time_point> deadline = std::nullopt);
    // The mock-server monitor, created and subscribed to on first use.
    network::physical::SocketConnectionMonitor& SocketMonitor();
    // The mock-file monitor, or null.
    network::physical::FileConnectionMonitor* FileMonitor() const;
    // The body of ConnectMockServer once the monitor is there; any thread.
    bool OpenSession(network::physical::SocketConnectionMonitor& monitor, std::ostream& out,
                     const network::physical::MockServerSessionInfo& info);
    // The session thread: runs the queued session requests one after the other.
    void RunSessions();
    // Stops the session thread: the open in progress is aborted, the rest answered false.
    void StopSessions();

    // GetDevices' steps: the wait for a pending change and for a list notice under way, at most
    // 2 s, which returns holding the list notices' lock unless the bound ran out (the list read
    // under it is the one last announced), and the list as it is.
    std::unique_lock<std::recursive_timed_mutex> AwaitAnnouncedList();
    std::vector<std::shared_ptr<Device>> ListDevices();

    void Post(const network::physical::ConnectionPtr& connection, bool added);
    // Queues the connection's work; `done` runs after it with its outcome. False when the pool
    // is stopped.
    // With `retakeIfLeftOut`, an arrival left out is not said: it is taken again once the burst's
    // removals are done, and said then if it is still left out.
    bool PostTask(const network::physical::ConnectionPtr& connection, bool added,
                  std::function<void(Outcome)> done, bool retakeIfLeftOut = false);
    Outcome OnConnectionAdded(const network::physical::ConnectionPtr& connection,
                              std::uint64_t arrival, bool retakeIfLeftOut = false);
    // An arrival of another product with the id of `holder`, a listed device (its record's steps
    // held): left out, and said so, unless it is taken again after its burst's removals
    // (`retakeIfLeftOut`) or the holder's every source is announced gone already; then it waits
    // for that departure's work, and is taken up after it (TakeUpArrivalsAfterDepartures).
    Outcome LeaveOut(const std::shared_ptr<Device>& holder, const network::physical::ConnectionPtr& connection,
                     std::int32_t productKind, const std::wstring& key, bool retakeIfLeftOut);
    // After a departure's work: the arrivals that waited for a holder that no longer has a source
    // are posted again.
    void TakeUpArrivalsAfterDepartures();
    // A new device of the id `key`, set up through its first connection.
    std::shared_ptr<Device> MakeDevice(const std::wstring& key,
                                       const network::physical::ConnectionPtr& connection);
    // Makes the device of a new record (its steps held) and lists it once its set-up read what its
    // requests need (Device::SetUpFailure); otherwise the record goes again, as one whose device
    // was never made, and the connection is looked at again later.
    Outcome ListNewDevice(const std::shared_ptr<Record>& record,
                          const network::physical::ConnectionPtr& connection);
    // Makes a device that is set up the record's listed device (`former`, when given, stays the
    // id's earlier device) and announces the list that holds it.
    void PutOnList(const std::shared_ptr<Record>& record, std::shared_ptr<Device> device,
                   std::shared_ptr<Device> former);
    // After a set-up of the connection's device that read what the device needs (`failure`
    // empty: Device::SetUpFailure): its probe passes are over. Otherwise its next pass is due
    // later, with nothing said. Whether the set-up was whole.
    bool SetUpWhole(const network::physical::ConnectionPtr& connection, const std::string& failure);
    Outcome AddToKnownDevice(const std::shared_ptr<Device>& device,
                             const network::physical::ConnectionPtr& connection);
    Outcome OnConnectionRemoved(const network::physical::ConnectionPtr& connection);
    // Runs `step` for every record, several records at a time, and returns once all are done:
    // on one thread (the calling one included) for every `perThread` records, at most
    // kReleaseThreads.
    static void SideBySide(std::vector<std::shared_ptr<Record>>& records, std::size_t perThread,
                           const std::function<void(std::shared_ptr<Record>&)>& step);
    // The connections a rescan reported (its burst), once it has published the last: the
    // arrivals first, and once their work is done the removals, so that a source that comes takes
    // over from one that goes (a renamed document) before that one is found gone. An arrival that
    // a listed device of another product kept out is taken again once the removals are done: its
    // document may have taken the place of that device's in the same change (a document replaced
    // by another product's with its id). The burst counts as a task of its own until then: it is
    // announced once, after all of it.
    void RunBurst(const std::shared_ptr<BurstWork>& burst);
    // End of one connection task: the last of a burst settles the change and announces it.
    void FinishTask(Outcome outcome);
    // A device joined or left the list by a change of its presence (any thread, under the list
    // notices' lock): the list is announced now, or, when the change is part of the work of a
    // connection, by that work's burst once it has all been done.
    void OnListChange(bool joined);
    // Settles the pending change when no connection work is under way.
    void SettleIfIdle();

    std::vector<std::unique_ptr<network::physical::ConnectionMonitor>> monitors_;
    // Taken where the list of monitors changes (on the thread that constructed the manager) and
    // where another thread goes through it (a device's source replacement).
    std::mutex monitorsLock_;
    platform::ComResult comResult_;
    std::int32_t noMonitors_;
    std::int32_t lastDrawnProductId_ = 32;  // the mock file generator's last drawn product id
    std::uint8_t deviceOption_;
    std::promise<void> destroyed_;
    std::vector<network::physical::DeviceIdPair> managedProducts_;
    std::vector<std::unique_ptr<utilities::event::Subscription>> subscriptions_;

    // State shared with the devices' handlers.
    std::shared_ptr<Shared> shared_;
    // Raised when the manager shuts down: the mock-server clients give up their waits at once.
    std::shared_ptr<std::atomic<bool>> abort_ = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<Sessions> sessions_;

    // Connection work. Tasks posted and not finished, and the announcement of the burst.
    std::mutex tasksMutex_;
    std::size_t outstanding_ = 0;
    Outcome pendingOutcome_ = Outcome::kNone;
    std::uint64_t arrivals_ = 0;
    // The connections of rescans still publishing, by their burst.
    std::unordered_map<const network::physical::ConnectionBurst*, std::shared_ptr<BurstWork>> bursts_;
    std::unique_ptr<device::KeyedTaskPool> pool_;
    // Arrivals that wait for the departure of the device that holds their id (LeaveOut).
    std::vector<std::pair<std::weak_ptr<Device>, network::physical::ConnectionPtr>> afterDeparture_;

    // Connections whose device could not tell its id at the first probe pass, or whose set-up
    // could not read what the device needs. Their further passes run on one probe thread of the
    // manager (started on first use, joined by Stop), at the time each is due, so that they never
    // hold a thread of the connection pool, and cost one thread however many there are: four more
    // passes 300 ms apart, after which "unable to probe device id of" the connection's source is
    // said, with what stopped the last pass (once per connection, and again only when a later
    // pass is stopped by something else: its document edited and still of no use; never for a
    // pass stopped by its transport, a served device's request that got no usable reply, nor by
    // a set-up); and a mock document (fixed in place, its folder's writers' lock let go) or a
    // served device is probed again while its monitor has it, after pauses of 1 s growing to 8 s
    // (device/LookAgain.h). A pass that reads an id posts the connection's arrival again, whose
    // set-up, when it fails again, counts as the next failed pass.
    struct Probes;
    std::unique_ptr<Probes> probes_;
    // Notes a failed pass of the connection (`why`: what stopped it; `quiet`: a failure of its
    // transport or its set-up, never said) and when its next pass is due.
    void ProbeAgainLater(const network::physical::ConnectionPtr& connection, const std::string& why,
                         bool quiet = false);
    // Whether the server of a served connection selects its device now (true for any other
    // connection). A record it will not select is no device, said once; unless its server has
    // selected it for this manager before (withdrawn for a moment): then it is looked at again.
    bool ServedNow(const network::physical::ConnectionPtr& connection, const ConnectionInfo& info);
    // Notes that the server of a served connection selected its device and told its id.
    void NoteSelected(const network::physical::Connection& connection);
    // Forgets the connection (but while its arrival that a pass posted is under way); with
    // `sameSource` (it told its id) also any other that stands for the same source (a document
    // announced anew meanwhile).
    void ForgetUnprobed(const network::physical::Connection* connection, bool sameSource);
    // The probe thread: runs the passes as they come due.
    void RunProbes();
    // Stops and joins the probe thread; the passes not run are dropped.
    void StopProbes();

    // Set by Stop: the devices it stopped, which the destructor releases.
    bool stopRan_ = false;
    std::vector<std::shared_ptr<Record>> stopped_;
};

}  // namespace zelkor
