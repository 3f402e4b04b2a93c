// One operation at a time on a device: what holds it, and the refusal of a request asked while
// something else does.

#include <utility>

#include "command/Response.h"
#include "device/Device.h"
#include "firmware/LoadAgent.h"

namespace zelkor {

using device::command::MakeResponse;
using device::command::Response;

namespace {

constexpr const char* kUpdateHolds =
    "A firmware update is in progress. Configuration properties cannot be set until it completes.";
constexpr const char* kFileUpdateHolds =
    "A firmware update is in progress. File access will be blocked until it completes.";
constexpr const char* kCalibrationHolds =
    "A fast calibration is in progress. Cannot proceed before it completes.";
constexpr const char* kConfigurationResetHolds =
    "A configuration reset is in progress. Cannot proceed before it completes.";
constexpr const char* kTransferBusy = "Another file transfer is in progress. Retry later";
constexpr const char* kFileWriteHolds =
    "Another file transfer is in progress. Cannot proceed before the previous one completes.";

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

Device::HeldClaim::HeldClaim(Device& device, Claim claim) : device_(&device), claim_(claim) {}

Device::HeldClaim::HeldClaim(HeldClaim&& other) noexcept
    : owner_(std::move(other.owner_)),
      device_(std::exchange(other.device_, nullptr)),
      claim_(other.claim_),
      refusal_(std::move(other.refusal_)) {}

Device::HeldClaim& Device::HeldClaim::operator=(HeldClaim&& other) noexcept {
    if (this != &other) {
        Release();
        owner_ = std::move(other.owner_);
        device_ = std::exchange(other.device_, nullptr);
        claim_ = other.claim_;
        refusal_ = std::move(other.refusal_);
    }
    return *this;
}

void Device::HeldClaim::Release() {
    if (device_ != nullptr) {
        device_->ReleaseClaim(claim_);
        device_ = nullptr;
    }
    owner_.reset();
}

std::shared_ptr<Response> Device::UpdateRefusal() const {
    // Only while the update flag is set: once an update has ended (its motif may still be on its
    // way back) the device takes reads and writes again; the operations that claim it wait for
    // the motif (HolderRefusal).
    if (!IsUpdatingFirmware()) {
        return nullptr;
    }
    return Refusal("ErrorFirmwareUpdateInProgress", kUpdateHolds);
}

std::shared_ptr<Response> Device::HolderRefusal(Claim asking, bool restart) const {
    // An update holds the device until its motif is back; a restart sets the update flag.
    if (updatingFirmware_.load() || updateClaimed_.load()) {
        return Refusal("ErrorFirmwareUpdateInProgress",
                       asking == Claim::kFileWrite ? kFileUpdateHolds : kUpdateHolds);
    }
    if (asking == Claim::kFileWrite) {
        return nullptr;  // file writes share the device with a calibration, a reset, one another
    }
    if (claim_ != Claim::kNone) {
        return HeldBy(claim_);
    }
    if (restart && fileWrites_ > 0) {
        return Refusal("ErrorTransfer", kTransferBusy);
    }
    return nullptr;
}

std::shared_ptr<Response> Device::TakeClaim(Claim claim) {
    std::lock_guard<std::mutex> lock(claimLock_);
    if (auto refusal = HolderRefusal(claim, false)) {
        return refusal;
    }
    if (claim == Claim::kFileWrite) {
        ++fileWrites_;
    } else {
        claim_ = claim;
    }
    return nullptr;
}

Device::HeldClaim Device::Take(Claim claim) {
    HeldClaim held;
    if (auto refusal = TakeClaim(claim)) {
        held.refusal_ = std::move(refusal);
        return held;
    }
    held.device_ = this;
    held.claim_ = claim;
    held.owner_ = weak_from_this().lock();
    return held;
}

Device::HeldClaim Device::TakeUnlessHeld(HeldClaim held, Claim claim) {
    if (held.device_ == this && held.claim_ == claim) {
        return held;
    }
    held.Release();
    return Take(claim);
}

void Device::ReleaseClaim(Claim claim) {
    std::lock_guard<std::mutex> lock(claimLock_);
    if (claim == Claim::kFileWrite) {
        if (fileWrites_ > 0) {
            --fileWrites_;
        }
    } else if (claim_ == claim) {
        claim_ = Claim::kNone;
    }
}

std::uint64_t Device::BeginFirmwareUpdate(std::string* refusal) {
    std::lock_guard<std::mutex> lock(claimLock_);
    const char* reason = nullptr;
    if (claim_ != Claim::kNone) {
        reason = claim_ == Claim::kCalibration ? kCalibrationHolds : kConfigurationResetHolds;
    } else if (fileWrites_ > 0) {
        reason = kFileWriteHolds;
    }
    if (reason != nullptr) {
        if (refusal != nullptr) {
            *refusal = reason;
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
