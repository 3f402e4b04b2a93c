// One operation at a time on a device: what holds it, and the refusal of a request asked while
// something else does.

#include "command/Response.h"
#include "device/Device.h"
#include "firmware/LoadAgent.h"

namespace zelkor {

using device::command::MakeResponse;
using device::command::Response;

namespace {

constexpr const char* kUpdateHolds =
    "A firmware update is in progress. Configuration properties cannot be set until it completes.";
constexpr const char* kCalibrationHolds =
    "A fast calibration is in progress. Cannot proceed before it completes.";
constexpr const char* kConfigurationResetHolds =
    "A configuration reset is in progress. Cannot proceed before it completes.";

std::shared_ptr<Response> Refusal(const char* status, const char* message) {
    auto response = MakeResponse(status);
    response->message = message;
    return response;
}

// The refusal of any request while `holder` holds the device.
std::shared_ptr<Response> HeldBy(Device::Claim holder) {
    if (holder == Device::Claim::kCalibration) {
        return Refusal("ErrorAudioPlaybackInProgress", kCalibrationHolds);
    }
    return Refusal("ErrorInvalidCmdContext", kConfigurationResetHolds);
}

}  // namespace

std::shared_ptr<Response> Device::UpdateRefusal() const {
    // Only while the update flag is set: once an update has ended (its motif may still be on its
    // way back) the device takes requests again.
    if (!IsUpdatingFirmware()) {
        return nullptr;
    }
    return Refusal("ErrorFirmwareUpdateInProgress", kUpdateHolds);
}

std::shared_ptr<Response> Device::TakeClaim(Claim claim) {
    std::lock_guard<std::mutex> lock(claimLock_);
    if (auto refusal = UpdateRefusal()) {
        return refusal;
    }
    if (claim_ != Claim::kNone) {
        return HeldBy(claim_);
    }
    claim_ = claim;
    return nullptr;
}

bool Device::ClaimRestart() {
    std::lock_guard<std::mutex> lock(claimLock_);
    if (updatingFirmware_.exchange(true)) {
        return false;
    }
    restartClaimed_.store(true);
    return true;
}

void Device::ReleaseRestart() {
    std::lock_guard<std::mutex> lock(claimLock_);
    if (restartClaimed_.exchange(false)) {
        updatingFirmware_.store(false);
    }
}

void Device::ReleaseClaim(Claim claim) {
    std::lock_guard<std::mutex> lock(claimLock_);
    if (claim_ == claim) {
        claim_ = Claim::kNone;
    }
}

std::uint64_t Device::BeginFirmwareUpdate(std::string* refusal) {
    std::lock_guard<std::mutex> lock(claimLock_);
    if (claim_ != Claim::kNone) {
        if (refusal != nullptr) {
            *refusal = HeldBy(claim_)->message;
        }
        return 0;
    }
    if (updateClaimed_.exchange(true)) {
        return 0;
    }
    if (updatingFirmware_.exchange(true)) {
        // A reset or a resumed update holds the device.
        updateClaimed_.store(false);
        return 0;
    }
    const std::uint64_t operation = NewOperation();
    updateOperation_.store(operation);
    if (const auto agent = FirmwareLoadAgent()) {
        agent->SetIdle();
    }
    return operation;
}

}  // namespace zelkor
