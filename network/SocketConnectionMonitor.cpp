#include "network/SocketConnectionMonitor.h"

#include <algorithm>
#include <iostream>

#include "Utilities/Logging.h"
#include "Utilities/MockSession.h"
#include "Utilities/TcpMockClient.h"
#include "Utilities/Time.h"
#include "network/SocketChannel.h"
#include "network/SocketMockDeviceConnection.h"

namespace zelkor::network::physical {

namespace {

namespace sock = utilities::socket_library;
namespace logging = utilities::logging;
namespace timing = utilities::timing;

constexpr const char* kGenericCameraType = "generic-uvc";

}  // namespace

SocketConnectionMonitor::SocketConnectionMonitor(std::vector<DeviceIdPair> deviceIds,
                                                 std::shared_ptr<const std::atomic<bool>> abort)
    : deviceIds_(std::move(deviceIds)), abort_(std::move(abort)) {
    SetKind(kConnectionMockSocket);
}

SocketConnectionMonitor::~SocketConnectionMonitor() {
    stopping_ = true;
    try {
        Stop();
    } catch (const std::exception& e) {
        logging::GlobalTraceAgent().Trace(logging::kTraceError, logging::kCategoryBase, nullptr,
                                          "Mock server monitor stop failed: %s", e.what());
    }
    StopRescans();
    std::shared_ptr<sock::TcpMockClient> client;
    {
        std::lock_guard<std::mutex> guard(MockServerMutex());
        client = std::move(client_);
    }
    // Connections and channels still handed out keep the client; the last owner closes it.
}

bool SocketConnectionMonitor::ConnectMockServer(MockServerSessionInfo session, std::ostream& out) {
    auto client =
        std::make_shared<sock::TcpMockClient>(session.address, session.port, kClientRole, abort_);
    client->SetOutputStream(out, true);
    Guid token{};
    const bool tokenRead = sock::StringToGuid(session.session, token) == 0;
    const bool opened = [&] {
        if (!client->IsConnected()) {
            out << "Connection to server failed. " << client->ConnectFailure() << "." << std::endl;
            return false;
        }
        const std::int32_t initError = client->SendInitMessage();
        if (initError != sock::kMockErrorSuccess) {
            out << "Connection initialization message failed. " << sock::MockErrorText(initError)
                << std::endl;
            return false;
        }
        out << "Connection to server started and initialized." << std::endl;
        if (!tokenRead) {
            out << "Invalid session token." << std::endl;
            return false;
        }
        const std::int32_t openError = client->OpenSession(token);
        if (openError != sock::kMockErrorSuccess) {
            out << "Open session failed. " << sock::MockErrorText(openError) << std::endl;
            return false;
        }
        // The session token is a credential: it is never written to the log.
        out << "Session opened." << std::endl;
        return true;
    }();
    if (!opened && !tokenRead) {
        return false;  // nothing to open a session with
    }

    std::shared_ptr<sock::TcpMockClient> previous;
    {
        std::lock_guard<std::mutex> guard(MockServerMutex());
        if (!opened) {
            // A session that is open and connected stays; else the failed set-up takes the place
            // of what is installed, to be tried again by the rescans (ListConnections).
            if (client_ && !client_->IsSetUpPending() && client_->IsConnected()) {
                return false;
            }
            client->SetUpBeforeNextExchange(token);
            setUpDue_ = timing::Deadline(kSetUpRetryInterval);
        }
        previous = std::move(client_);
        client_ = client;
        client_->SetOutputStream(out, false);
    }
    // The previous client closes once no connection or channel holds it any more.
    return opened;
}

bool SocketConnectionMonitor::IsMockServerConnected() const {
    std::lock_guard<std::mutex> guard(MockServerMutex());
    return client_ && !client_->IsSetUpPending() && client_->IsConnected();
}

std::shared_ptr<sock::TcpMockClient> SocketConnectionMonitor::Client() const {
    std::lock_guard<std::mutex> guard(MockServerMutex());
    return client_;
}

void SocketConnectionMonitor::Refresh() {
    std::lock_guard<std::mutex> order(scanOrder_);
    RescanNow();
}

ConnectionList SocketConnectionMonitor::ListAsKnown() {
    std::lock_guard<std::mutex> order(scanOrder_);
    ConnectionList present = GetConnections();
    SetKnownConnections(present);
    return present;
}

ConnectionList SocketConnectionMonitor::GetConnections() {
    ConnectionList result;
    ListConnections(result);
    return result;
}

bool SocketConnectionMonitor::ListConnections(ConnectionList& result) {
    result.clear();
    if (stopping_) {
        return false;
    }
    const std::vector<DeviceIdPair> managed = deviceIds_.Snapshot();
    std::lock_guard<std::mutex> guard(MockServerMutex());
    if (!client_) {
        return true;  // no session: no devices
    }
    if (client_->IsSetUpPending()) {
        // A set-up that failed is tried again (by the list's exchange) once it is due.
        if (timing::Clock::now() < setUpDue_) {
            return false;
        }
        setUpDue_ = timing::Deadline(kSetUpRetryInterval);
    }
    // A selection found here is a device's whose request is under way between two exchanges
    // (its next command selects it again), or one left by a request whose release failed (the
    // server went away meanwhile). The device list cannot be asked for while a device is
    // selected: release it, or give it up when the server does not take the release, which
    // restores the session without it.
    if (client_->SelectedDevice()) {
        const std::int32_t released = client_->ReleaseDevice();
        if (released != sock::kMockErrorSuccess) {
            logging::GlobalTraceAgent().Trace(
                logging::kTraceWarning, logging::kCategoryBase, nullptr,
                "Mock server selection left by a failed request not released (%s): given up",
                sock::MockErrorText(released));
            client_->AbandonSelection();
        }
    }
    const bool settingUp = client_->IsSetUpPending();
    std::vector<sock::MockDeviceRecord> records;
    const std::int32_t listed = client_->ListDevices(records);
    if (settingUp && !client_->IsSetUpPending()) {
        // The set-up that failed when the session was asked for has opened it now.
        std::cout << "Session opened on a retry." << std::endl;
    }
    if (listed != sock::kMockErrorSuccess) {
        logging::GlobalTraceAgent().Trace(logging::kTraceError, logging::kCategoryBase, nullptr,
                                          "Mock server device list failed: %s",
                                          sock::MockErrorText(listed));
        // Whatever failed (no server, a server that lost or refuses the session, a reply out of
        // step), the next list starts from a session restored on a new connection.
        client_->RestoreBeforeNextExchange();
        if (failedLists_ < kFailedListsBeforeLoss) {
            ++failedLists_;
        }
        if (failedLists_ < kFailedListsBeforeLoss) {
            return false;
        }
        logging::GlobalTraceAgent().Trace(
            logging::kTraceError, logging::kCategoryBase, nullptr,
            "Mock server session not restored for %d lists in a row: its devices are gone",
            kFailedListsBeforeLoss);
        KeepAwayForRestart(result);
        return true;
    }
    failedLists_ = 0;
    for (const sock::MockDeviceRecord& record : records) {
        if (record.ProductType() == kGenericCameraType) {
            const DeviceIdPair pair{record.VendorId(), record.ProductId()};
            if (std::find(managed.begin(), managed.end(), pair) == managed.end()) {
                continue;
            }
        }
        result.push_back(std::make_shared<SocketMockDeviceConnection>(client_, record));
    }
    KeepAwayForRestart(result);
    return true;
}

void SocketConnectionMonitor::ReplaceAtNextRescan(const std::wstring& identity) {
    {
        std::lock_guard<std::mutex> lock(replaceLock_);
        replace_.insert(identity);
    }
    // A device not listed at the next rescan goes as it would have; the mark goes with it.
}

bool SocketConnectionMonitor::Replaced(const Connection& known, const Connection& fresh) {
    std::lock_guard<std::mutex> lock(replaceLock_);
    return replace_.erase(fresh.IdentityName()) != 0 && known.IdentityName() == fresh.IdentityName();
}

void SocketConnectionMonitor::KeepAwayForRestart(ConnectionList& result) {
    // A device asked to be announced anew that this rescan does not list goes as it would have.
    {
        std::lock_guard<std::mutex> lock(replaceLock_);
        std::erase_if(replace_, [&result](const std::wstring& identity) {
            return std::none_of(result.begin(), result.end(), [&identity](const ConnectionPtr& fresh) {
                return fresh && fresh->IdentityName() == identity;
            });
        });
    }
    // A device that a restart of this process took out of the session is still this session's
    // while that restart waits for it: its restart, not a rescan, tells whether it is back.
    for (const ConnectionPtr& known : KnownConnections()) {
        const auto device = std::dynamic_pointer_cast<SocketMockDeviceConnection>(known);
        if (!device || device->Client() != client_ || !client_->IsAwayForRestart(device->GuidText())) {
            continue;
        }
        const bool listed = std::any_of(result.begin(), result.end(), [&known](const ConnectionPtr& fresh) {
            return fresh && fresh->IdentityName() == known->IdentityName();
        });
        if (!listed) {
            result.push_back(known);
        }
    }
}

std::chrono::milliseconds SocketConnectionMonitor::NextRescanWait() const {
    const std::chrono::milliseconds interval = rescanInterval_.load();
    std::lock_guard<std::mutex> guard(MockServerMutex());
    return client_ && client_->IsSetUpPending() ? std::min(interval, kSetUpRetryInterval) : interval;
}

void SocketConnectionMonitor::Run() {
    SignalReady();
    while (!WaitForStop(NextRescanWait())) {
        Refresh();
    }
}

}  // namespace zelkor::network::physical
