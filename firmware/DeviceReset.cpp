// The device's side of a restart: the resetting state entered on the load agent's "resetting"
// events with its "Resetting" count, a plain device reset through the load agent, the
// "devadmin_reset" override and the resumption of an update interrupted by a disconnection.
// Every wait on the device's return is bounded.

#include <future>

#include "Utilities/Logging.h"
#include "Utilities/Time.h"
#include "command/Command.h"
#include "device/Device.h"
#include "firmware/LoadAgent.h"

namespace zelkor {

namespace pconn = protocol::connection;
namespace timing = utilities::timing;
using device::firmware::LoadEvent;
using device::firmware::LoadStepResult;

namespace {

constexpr const char* kResetRefused =
    "A firmware update is in progress. Device cannot be reset until it completes.";
constexpr const char* kNotReset =
    "The device was not restarted: its restart request did not reach it.";
constexpr const char* kNoReturn = "The device did not return after its reset.";
constexpr const char* kLetGo = "The device was let go before it was back from its restart.";
constexpr auto kResumePause = std::chrono::seconds(2);
constexpr auto kDevadminAnswer = std::chrono::seconds(1);

std::shared_ptr<device::command::Response> RestartFailure(const char* status, const char* message) {
    auto response = device::command::MakeResponse(status);
    response->message = message;
    return response;
}

void Trace(const char* what) {
    try {
        utilities::logging::GlobalTraceAgent().Trace(utilities::logging::kTraceError, 0, nullptr,
                                                     "Device reset: %s", std::string(what));
    } catch (...) {
    }
}

// The pause between two "Resetting" events.
std::chrono::seconds ResetInterval(std::int32_t productKind) {
    switch (productKind) {
        case pconn::kProductKbr7:
        case pconn::kProductRk47:
            return std::chrono::seconds(3);
        case pconn::kProductQmxSystemHub:
            return std::chrono::seconds(4);
        default:
            return std::chrono::seconds(1);
    }
}

}  // namespace

void Device::HandleLoadEvent(const LoadEvent& event) {
    if (event.code != 0) {
        resetSeen_.store(true);
    }
    bool wasSuspended = false;
    {
        std::lock_guard<std::mutex> lock(suspendLock_);
        wasSuspended = statusPollingSuspended_;
        statusPollingSuspended_ = event.code != 0;
    }
    if (wasSuspended) {
        // While the device is resetting only the reset wait's own events reach subscribers.
        return;
    }
    if (event.code != 0) {
        Announce(device::connection::kResetting);
    }
    // The reset wait counts on from this event's progress, and its counts follow the event: both
    // are in place before it starts.
    SetUpdateProgress(static_cast<std::uint8_t>(event.progress & 0xFF));
    PublishLoadEvent(event);
    if (event.code != 0 && waitForReturn_.load()) {
        StartOwnThread([](std::shared_ptr<Device> device) {
            try {
                device->WaitForReset();
            } catch (...) {
                Trace("the reset wait failed");
            }
        });
    }
}

void Device::WaitForReset() {
    const std::int32_t kind = productKind_.load();
    const auto interval = ResetInterval(kind);
    const auto deadline = timing::Deadline(timing::Duration(kReturnBound));
    // The count is the operation's in hand: it ends with it, and never counts for a later one.
    const std::uint64_t operation = updateOperation_.load();
    const auto ended = [this, operation] {
        return updateOperation_.load() != operation ||
               (operation != 0 && finalOperation_.load() == operation);
    };
    while (UpdateProgress() < 100 && !ended()) {
        if (timing::WaitFor(UpdateCompletion(), timing::Duration(interval)) ==
            std::future_status::ready) {
            return;
        }
        if (timing::Clock::now() > deadline || ended()) {
            // The waiter of the update or reset reports the device that did not come back.
            return;
        }
        std::uint8_t progress = 0;
        {
            std::lock_guard<std::mutex> lock(updateLock_);
            if (updateProgress_ >= 100) {
                return;
            }
            if (kind != pconn::kProductKbr5 && updateProgress_ < 99) {
                ++updateProgress_;
            }
            progress = updateProgress_;
        }
        PublishLoadEvent(LoadEvent{1, progress, "Resetting", "", GetDeviceId(), 0, operation});
    }
}

void Device::Reset(const std::shared_ptr<RestartRequest>& restart) {
    const auto answer = [&restart](std::shared_ptr<device::command::Response> response) {
        if (restart) {
            restart->Answer(std::move(response));
        }
    };
    bool refused = false;
    {
        // Under the claims' lock, so that a claim checked at the same moment sees the flag. A
        // restart asked of a mock set the flag when it was asked (ClaimRestart): its wait takes
        // that claim over, and only its own.
        std::lock_guard<std::mutex> lock(claimLock_);
        if (restart && claimedRestart_ == restart) {
            claimedRestart_.reset();
        } else {
            refused = updatingFirmware_.exchange(true);
        }
    }
    if (refused) {
        // The refusal is the reset's own: the update in hand does not hear it.
        utilities::event::Publisher<LoadEvent>::Publish(
            LoadEvent{0, 100, "failure", kResetRefused, GetDeviceId(), 0, NewOperation()});
        answer(RestartFailure("ErrorFirmwareUpdateInProgress", kResetRefused));
        return;
    }
    updateOperation_.store(NewOperation());
    RenewUpdateCompletion();
    const auto back = UpdateCompletion();
    SuspendStatusPolling();
    const auto agent = FirmwareLoadAgent();
    bool taken = false;
    try {
        if (!agent) {
            throw device::command::kMissingChannelOrArgument;
        }
        taken = agent->ResetDevice(0);
    } catch (...) {
        Trace("no firmware channel to reset the device with");
        taken = false;
    }
    if (!taken) {
        // The request did not reach the device (it went, or its source did, or there was no
        // channel to send it on): it does not restart, and the restart ends now rather than wait
        // for a return. A "resetting" may have gone out before the request failed: the restart
        // ends with its one final event. A device whose source went meanwhile (kept listed as one
        // that restarts) is gone.
        // Its final event goes out before the device stops being taken as restarting, so that a
        // departure seen in between is not taken for one during a firmware load.
        EndUpdate("failure", kNotReset);
        EndSuspension();
        AnnounceDeparture();
        answer(RestartFailure("ErrorNoActiveConnection", kNotReset));
        return;
    }
    // Answered once the device is back and takes requests again (its return clears the update
    // flag before it ends this wait), or with why it is not.
    switch (AwaitReturn(back)) {
        case ReturnEnd::kBack:
            answer(device::command::MakeResponse("Success"));
            break;
        case ReturnEnd::kGone:
            EndWithoutReturn();
            answer(RestartFailure("ErrorNoActiveConnection", kNoReturn));
            break;
        case ReturnEnd::kStopping:
            answer(RestartFailure("ErrorNoActiveConnection", kLetGo));
            break;
        case ReturnEnd::kTakenOver:
            // Another operation's wait took the place of this one's: its device's return is not
            // this restart's to report.
            answer(RestartFailure("ErrorNoActiveConnection", kNoReturn));
            break;
    }
}

bool Device::SendDevadminReset() {
    struct Answer {
        std::atomic<bool> result{true};
        std::promise<void> done;
    };
    auto answer = std::make_shared<Answer>();
    auto answered = answer->done.get_future();
    try {
        SendProperty("devadmin_reset", {0}, [answer](std::shared_ptr<device::command::Response> r) {
            if (!r || r->code != 200) {
                answer->result.store(false);
            }
            try {
                answer->done.set_value();
            } catch (const std::future_error&) {
            }
        });
    } catch (...) {
        Trace("devadmin_reset could not be sent");
        return false;
    }
    timing::WaitFor(answered, timing::Duration(kDevadminAnswer));
    return answer->result.load();
}

void Device::ResumeUpdate() {
    if (!PauseUnlessStopping(kResumePause)) {
        return;  // the device is being let go
    }
    const auto agent = FirmwareLoadAgent();
    if (!agent) {
        ReleaseFirmwareImage();
        updatingFirmware_.store(false);
        return;
    }
    // One run: the return promise is renewed before the run whose reset it waits for. A cancel
    // asked of the interrupted load does not carry over.
    agent->SetIdle();
    resetSeen_.store(false);
    RenewUpdateCompletion();
    const auto back = UpdateCompletion();
    LoadStepResult result;
    try {
        result = agent->LoadFirmware(StoredFirmwareImage(), true, true);
    } catch (...) {
        Trace("the resumed load found no firmware channel");
        result = LoadStepResult{};
    }
    if (result.success) {
        if (resetSeen_.load()) {
            if (AwaitReturn(back) == ReturnEnd::kGone) {
                ReleaseFirmwareImage();
                EndWithoutReturn();
                return;
            }
            ReleaseFirmwareImage();
            updatingFirmware_.store(false);
            return;
        }
        // Nothing restarts the device: the update ends here.
        ReleaseFirmwareImage();
        EndDelivered();
        return;
    }
    if (agent->IsLoading()) {
        ReleaseFirmwareImage();
        if (!result.channelFailure) {
            updatingFirmware_.store(false);
        }
    }
}

}  // namespace zelkor
