// The load agent's "devadmin_reset" override and the resumption of an update interrupted by a
// disconnection. (A restart itself, its reset and its wait, is device/Restart.cpp's.)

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

constexpr auto kResumePause = std::chrono::seconds(2);
constexpr auto kDevadminAnswer = std::chrono::seconds(1);

void Trace(const char* what) {
    try {
        utilities::logging::GlobalTraceAgent().Trace(utilities::logging::kTraceError, 0, nullptr,
                                                     "Device reset: %s", std::string(what));
    } catch (...) {
    }
}

}  // namespace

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
    // One run. A cancel asked of the interrupted load does not carry over.
    agent->SetIdle();
    resetSeen_.store(false);
    LoadStepResult result;
    try {
        result = agent->LoadFirmware(StoredFirmwareImage(), true, true);
    } catch (...) {
        Trace("the resumed load found no firmware channel");
        result = LoadStepResult{};
    }
    if (result.success) {
        if (resetSeen_.load()) {
            // Its restart ends the update: the device back, or gone (or let go meanwhile).
            EndLoadWithRestart(RestartOf(updateOperation_.load()));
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
