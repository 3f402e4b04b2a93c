// The set-up of a device as a whole: whether it read what the device's requests need, a device
// taken in only once it has, and the looks again at a device back from its restart whose set-up
// did not (see Device.h).

#include <exception>
#include <string>

#include "Utilities/Logging.h"
#include "device/Device.h"
#include "device/LookAgain.h"
#include "mock/MockChannel.h"
#include "network/Connection.h"
#include "protocol/MockConnectionFacades.h"

namespace zelkor {

namespace timing = utilities::timing;
namespace pconn = protocol::connection;

namespace {

void Trace(const std::string& what) noexcept {
    try {
        utilities::logging::GlobalTraceAgent().Trace(utilities::logging::kTraceError, 0, nullptr, "Set-up: %s",
                                                     what);
    } catch (...) {
    }
}

}  // namespace

std::string Device::SetUpFailure() const {
    std::lock_guard<std::mutex> lock(setUpLock_);
    return setUpFailure_;
}

bool Device::ProbeFirmwareForSetUp() {
    std::string failure;
    try {
        services_->ProbeFirmwareVersion(*this);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "no answer";
    }
    if (!failure.empty()) {
        Trace("firmware probe: " + failure);
    }
    // A served device knows its firmware only from its server: a read that its server gave no
    // usable reply to leaves it without the firmware its requests need (a device set up before
    // keeps the record it had, which its document may have changed since). A version that its
    // document cannot give is the document's, as in a watched folder.
    const auto facades = Connections();
    const bool served = !facades.empty() && std::dynamic_pointer_cast<pconn::SockConnectionFacade>(facades.front());
    const bool unanswered =
        served && !protocol::channel::StoreFailureOf(facades.front()->Channels()["fw-version"]).empty();
    std::lock_guard<std::mutex> lock(setUpLock_);
    setUpFailure_ = unanswered && !failure.empty() ? "its firmware version could not be read: " + failure : "";
    return setUpFailure_.empty();
}

std::string Device::Rejoin(const ConnectionPtr& connection, std::uint8_t option) {
    // Nothing is said of the source, nor is the device listed through it (its presence stays
    // what it was), until the set-up is whole.
    PutSource(connection);
    awayDuringLoad_.store(false);
    Initialize(option);
    std::string failure = SetUpFailure();
    if (!failure.empty()) {
        DetachSource(connection);
        Rest();
    }
    if (failure.empty() && !stopping_.load()) {
        Announce(device::connection::kConnected);
    }
    return failure;
}

std::string Device::LookAgainUntilSetUp(Restart& restart, bool setUp, std::uint8_t option) {
    if (setUp) {
        Initialize(option);
    }
    // A source that its monitor has seen go is no way back: the device is not looked at through it.
    const auto deadline = timing::Deadline(timing::Duration(kSetUpBound));
    for (int looks = 1; !SetUpFailure().empty() && !stopping_.load(); ++looks) {
        const timing::Duration pause = device::PauseAfterFailedLooks(looks);
        if (timing::Clock::now() + timing::Scaled(pause) > deadline || !HasSourceStillThere() || !PauseUnlessStopping(pause)) {
            break;
        }
        Initialize(option);
    }
    std::string failure = SetUpFailure();
    if (failure.empty() || stopping_.load()) {
        return {};
    }
    for (const auto& identity : GetConnectionIds()) {
        if (const FacadePtr taken = TakeSource(identity); taken && taken->Connection()) {
            restart.Defer(taken->Connection());
        }
    }
    return failure;
}

}  // namespace zelkor
