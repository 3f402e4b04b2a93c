// The device's firmware update: one update at a time, the choice between the block path and the
// zfwup path, the package upload of the zfwup path, one progress scale of 0 to 100, the final
// event, and the motif kept across a load of a kbr5.

#include <cstdio>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>

#include "Utilities/Checksum.h"
#include "Utilities/Logging.h"
#include "Utilities/Time.h"
#include "command/Command.h"
#include "command/ConfigurationAgent.h"
#include "device/Device.h"
#include "file/TransferAgent.h"
#include "firmware/LoadAgent.h"
#include "network/Channel.h"

namespace zelkor {

namespace pconn = protocol::connection;
namespace timing = utilities::timing;
namespace transport = network::transport;
using device::command::Response;
using device::firmware::LoadAgent;
using device::firmware::LoadEvent;
using device::firmware::LoadStepResult;

namespace {

constexpr const char* kAnotherUpdate =
    "Another firmware update is in progress. Cannot proceed before the previous one completes.";
constexpr const char* kAnotherTransfer =
    "Another file transfer is in progress. Cannot proceed before the previous one completes.";
constexpr const char* kNotRecognised = "The provided binary file was not recognized.";
constexpr const char* kCanceled = "Firmware update canceled by external actor.";
constexpr const char* kTransferFailure = "Firmware file transfer failure.";
constexpr const char* kLoadFailure = "Firmware load failure.";
constexpr const char* kDelivered =
    "Firmware payload delivered successfully. Restart the device in order to boot from the new "
    "image.";
constexpr const char* kNotSupported = "Firmware update is not supported on this device.";

constexpr std::uint16_t kPackageBlockFile = 0x0500;
constexpr std::uint16_t kPackageFile = 0x0900;
constexpr auto kMotifPause = std::chrono::seconds(2);
constexpr auto kFailurePause = std::chrono::milliseconds(200);
constexpr auto kPropertyBound = std::chrono::seconds(60);
constexpr const char* kMotif = "selected_motif";
constexpr const char* kClassicMotif = "Classic";

void Trace(const std::string& what) {
    try {
        utilities::logging::GlobalTraceAgent().Trace(utilities::logging::kTraceError, 0, nullptr,
                                                     "Firmware update: %s", what);
    } catch (...) {
    }
}

std::string ErrorLines(const Response& response) {
    return "\n--- Error " + std::to_string(response.code) + ": " + response.message + "\n--- " +
           response.detail;
}

void PrintFailure(const Response& response) {
    if (response.code != 200) {
        std::cout << ErrorLines(response) << std::endl;
    }
}

// Runs a property operation and waits for its callback; failures of the call only reach the
// trace. With `stop`, the wait ends early once `stop` answers true (asked every 20 ms): the request
// goes on, and its answer reaches nobody.
void CallAndWait(const std::function<void(Device::ResponseCallback)>& call,
                 const std::function<void(const Response&)>& onResponse,
                 const std::function<bool()>& stop = {}) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    try {
        call([done, onResponse](std::shared_ptr<Response> response) {
            if (response) {
                onResponse(*response);
            }
            try {
                done->set_value();
            } catch (const std::future_error&) {
            }
        });
    } catch (const std::exception& e) {
        Trace(std::string("motif property: ") + e.what());
        return;
    } catch (...) {
        Trace("motif property: no channel");
        return;
    }
    const auto deadline = timing::Clock::now() + kPropertyBound;
    while (future.wait_for(stop ? std::chrono::milliseconds(20) : kPropertyBound) != std::future_status::ready &&
           timing::Clock::now() < deadline) {
        if (stop && stop()) {
            return;
        }
    }
}

// CallAndWait through the configuration agent `currentAgent` gives at the time, once more (twice at
// most) when the request failed and the device set up a new agent meanwhile (on a source of it
// added or gone): the agent it went to dropped what it still had queued. `onResponse` gets the
// last answer only.
void CallAndWaitOnCurrentAgent(
    const std::function<std::shared_ptr<device::configuration::Agent>()>& currentAgent,
    const std::function<void(Device::ResponseCallback)>& call,
    const std::function<void(const Response&)>& onResponse, const std::function<bool()>& stop = {}) {
    constexpr int kMostAttempts = 3;
    struct Answer {
        std::mutex mutex;
        std::optional<Response> response;
    };
    for (int attempt = 1;; ++attempt) {
        const auto agent = currentAgent();
        // Shared: an answer later than the wait's bound still finds it.
        auto answer = std::make_shared<Answer>();
        CallAndWait(
            call,
            [answer](const Response& response) {
                std::lock_guard<std::mutex> lock(answer->mutex);
                answer->response = response;
            },
            stop);
        std::optional<Response> got;
        {
            std::lock_guard<std::mutex> lock(answer->mutex);
            got = answer->response;
        }
        const bool failed = !got || got->code != 200;
        if (!failed || attempt == kMostAttempts || currentAgent() == agent || (stop && stop())) {
            if (got) {
                onResponse(*got);
            }
            return;
        }
    }
}

}  // namespace

// ---- Update entry ------------------------------------------------------------------------------

void Device::ReleaseFirmwareUpdate(std::uint64_t operation) {
    if (operation == 0 || updateOperation_.load() != operation || !updateClaimed_.load()) {
        return;
    }
    updatingFirmware_.store(false);
    updateClaimed_.store(false);
}

bool Device::CancelFirmwareUpdate(std::uint64_t operation) {
    if (operation == 0 || updateOperation_.load() != operation || !updateClaimed_.load() ||
        !updatingFirmware_.load()) {
        return false;
    }
    const auto agent = FirmwareLoadAgent();
    if (!agent || !agent->RequestCancel()) {
        return false;  // past the point of no return
    }
    // A package upload in progress stops at its next block; another transfer of the file agent is
    // not the update's to stop (an upload about to begin hears the cancel at its first block).
    if (uploadingPackage_.load()) {
        if (auto files = FileAgent()) {
            files->Cancel();
        }
    }
    return true;
}

LoadEvent Device::FirmwareUpdateRefusal(std::uint64_t operation, const std::string& reason) const {
    return LoadEvent{
        0, 100, "failure", reason.empty() ? kAnotherUpdate : reason, GetDeviceId(), 0, operation};
}

void Device::LoadFirmware(SharedBytes image, bool resetWhenDone, bool sizedErase,
                          bool waitForReturn) {
    std::string refusal;
    const std::uint64_t operation = BeginFirmwareUpdate(&refusal);
    if (operation == 0) {
        // Nothing of what holds the device is touched, and its caller does not hear this.
        utilities::event::Publisher<LoadEvent>::Publish(
            FirmwareUpdateRefusal(NewOperation(), refusal));
        return;
    }
    RunFirmwareUpdate(operation, std::move(image), resetWhenDone, sizedErase, waitForReturn);
}

void Device::EndFirmwareUpdateClaim(std::uint64_t operation) {
    // The kept claim is the operation's whatever ran on the device since (a restart takes an
    // operation of its own); no other update can claim the device while it is kept.
    std::lock_guard<std::mutex> lock(claimLock_);
    std::uint64_t kept = operation;
    if (operation != 0 && keptUpdateClaim_.compare_exchange_strong(kept, 0)) {
        updateClaimed_.store(false);
    }
}

void Device::RunFirmwareUpdate(std::uint64_t operation, SharedBytes image, bool resetWhenDone,
                               bool sizedErase, bool waitForReturn, bool keepClaim) {
    if (operation == 0) {
        return;  // refused: nothing was claimed
    }
    // The claim ends once the motif is back, whatever the update's end (or later, when kept).
    struct ClaimEnd {
        Device& device;
        std::uint64_t operation;
        bool keep;
        ~ClaimEnd() {
            if (keep) {
                device.keptUpdateClaim_.store(operation);
            } else {
                device.updateClaimed_.store(false);
            }
        }
    } claimEnd{*this, operation, keepClaim};
    // A device that went away during the load is announced gone as the load ends (below), with
    // its final event, not before.
    struct Running {
        std::atomic<bool>& flag;
        explicit Running(std::atomic<bool>& f) : flag(f) { flag.store(true); }
        ~Running() { flag.store(false); }
    } running{updateRunning_};
    const auto canceled = [this] {
        const auto agent = FirmwareLoadAgent();
        return agent && agent->IsCancelRequested();
    };
    // A cancel asked before the load reached the device ends the update here, at once.
    const auto endIfCanceled = [&] {
        if (!canceled()) {
            return false;
        }
        EndUpdate("failure", kCanceled);
        return true;
    };
    if (!endIfCanceled()) {
        // The motif is put aside only for an image that the load will take: one that it refuses
        // ends the load at once, with nothing sent.
        if (const auto agent = FirmwareLoadAgent(); agent && agent->ValidateImage(image)) {
            SaveSelectedMotif();
        }
        if (!endIfCanceled()) {
            RunUpdateSteps(std::move(image), resetWhenDone, sizedErase, waitForReturn);
        }
    }
    // The update ends with one final event, whatever ended it (one that its steps lost, such as
    // a step's event that a restart swallowed, is a failure). Without the wait for the device's
    // return, the return handler ends it later.
    if (waitForReturn && !FinalEventGiven(operation)) {
        EndUpdate("failure", kLoadFailure);
    }
    // Also after an update ended for good (the device is being released): the device, or its
    // mock document, would otherwise keep "Classic" for good. The write is one request; the pause
    // after it is cut short then.
    RestoreSelectedMotif();
    updateRunning_.store(false);
    EndAwayDuringLoad();
    SetUpAfterLoad();
}

bool Device::IsUpdateAborted() const {
    const auto agent = FirmwareLoadAgent();
    return stopping_.load() || (agent && agent->IsAborted());
}

bool Device::PauseUnlessUpdateAborted(timing::Duration pause) {
    std::unique_lock<std::mutex> lock(stopWakeLock_);
    return !timing::SleepUnless(stopWake_, lock, pause, [this] { return IsUpdateAborted(); });
}

void Device::RunUpdateSteps(SharedBytes image, bool resetWhenDone, bool sizedErase,
                            bool waitForReturn) {
    try {
        waitForReturn_.store(waitForReturn);
        resetSeen_.store(false);
        StoreFirmwareImage(image);
        loadResult_ = LoadStepResult{};
        SetUpdateProgress(0);
        uploadShare_ = 60;
        zfwupSpan_ = 40;

        const auto agent = FirmwareLoadAgent();
        if (!agent) {
            throw device::command::kMissingChannelOrArgument;
        }
        const bool pjp = agent->HasPjpChannel();
        const auto channel = pjp ? agent->GetChannel("pjp", "")
                                      : agent->GetChannel("fw-load", "");
        const std::int32_t type =
            channel && channel->TransportChannel() ? channel->TransportChannel()->GetChannelType()
                                                   : -1;
        const auto firmware = FirmwareRecord();
        const std::int32_t kind = productKind_.load();
        const bool newKbr7 =
            kind == pconn::kProductKbr7 && firmware &&
            (firmware->major > 0 || firmware->minor > 10 || firmware->build > 192787);
        zfwup_ = (kind == pconn::kProductQmxSystemHub || newKbr7) &&
                 type != transport::kChannelFile && type != transport::kChannelMockSocket;
        imageSize_ = 0;

        // (The claim made the agent idle: a cancel asked since then stays asked.)
        agent->SetImage(image ? image->size() : 0);

        loadResult_ = PrepareLoad(image, sizedErase);
        if (loadResult_.success) {
            if (pjp) {
                const std::uint16_t checksum =
                    image ? utilities::Crc16Bytes(image->data(), image->size())
                          : utilities::Crc16Bytes(nullptr, 0);
                agent->SetProgressRelay(
                    [this](const LoadEvent& event) { RelayZfwupProgress(event); });
                auto configuration = ConfigurationAgent();
                if (!configuration) {
                    throw device::command::kMissingChannelOrArgument;
                }
                loadResult_ = agent->RunZfwup(*configuration, checksum, resetWhenDone);
            } else {
                loadResult_ = agent->CriticalSection(imageText_, resetWhenDone);
            }
        }
    } catch (int) {
        // No firmware channel, or a product kind without firmware blocks: nothing was loaded.
        Trace("no firmware channel or no block size for this device");
        ReleaseFirmwareImage();
        EndUpdate("failure", kNotSupported);
        return;
    } catch (const std::exception& e) {
        Trace(std::string("the load failed: ") + e.what());
        ReleaseFirmwareImage();
        // The reason follows: a channel's failure names what failed (the mock server that went).
        const std::string failure = std::string(kLoadFailure) + " " + e.what();
        if (!EndLoadAtRestart(failure.c_str())) {
            EndUpdate("failure", failure.c_str());
        }
        return;
    } catch (...) {
        Trace("the load failed");
        ReleaseFirmwareImage();
        if (!EndLoadAtRestart(kLoadFailure)) {
            EndUpdate("failure", kLoadFailure);
        }
        return;
    }
    CompleteLoad();
}

LoadStepResult Device::PrepareLoad(const SharedBytes& image, bool sizedErase) {
    if (zfwup_) {
        return UploadPackage(image);
    }
    const auto agent = FirmwareLoadAgent();
    imageSize_ = image ? image->size() : 0;
    agent->SetCameraImageSize(imageSize_);
    LoadStepResult result = agent->RecognizeImage(StoredFirmwareImage(), sizedErase);
    if (result.success) {
        imageText_ = result.message;
    }
    return result;
}

LoadStepResult Device::UploadPackage(const SharedBytes& image) {
    if (!TryBeginFileTransfer()) {
        PublishLoadEvent(LoadEvent{0, 100, "failure", kAnotherTransfer, GetDeviceId(), 0});
        return LoadStepResult{};
    }
    const auto agent = FirmwareLoadAgent();
    if (!agent->ValidateImage(image)) {
        PublishLoadEvent(LoadEvent{0, 100, "failure", kNotRecognised, GetDeviceId(), 0});
        transferInProgress_.store(false);
        return LoadStepResult{};
    }
    PublishLoadEvent(LoadEvent{0, 0, "starting", "", GetDeviceId(), 0});

    auto outcome = std::make_shared<LoadStepResult>();
    auto uploaded = std::make_shared<std::promise<void>>();
    auto finished = uploaded->get_future();
    auto finish = [outcome, uploaded, agent](std::shared_ptr<Response> response) {
        if (response && response->code == 200) {
            outcome->success = true;
        } else {
            outcome->message = response ? std::to_string(response->code) + ": " + response->message
                                        : std::string("no response");
        }
        agent->ResetProgress();
        try {
            uploaded->set_value();
        } catch (const std::future_error&) {
        }
    };

    const auto files = FileAgent();
    uploadingPackage_.store(true);
    try {
        if (!files) {
            throw device::command::kMissingChannelOrArgument;
        }
        files->SetProgressCallback([this](std::uint8_t percent) { OnUploadProgress(percent); });
        files->SetCompletionCallback(finish);
        if (files->HasPjpChannel()) {
            files->BlockTransfer(kPackageBlockFile, image, "");
        } else {
            files->SetTransferContext(kPackageFile, image->size(), {0, 0, 60, 40});
            files->WriteFile(image);
        }
    } catch (...) {
        auto failed = device::command::MakeResponse("ErrorTransport");
        failed->message = "The package could not be sent.";
        finish(failed);
    }
    finished.wait();
    uploadingPackage_.store(false);
    if (files) {
        files->SetCompletionCallback({});
        files->SetProgressCallback({});
    }

    transferInProgress_.store(false);
    const bool canceled = agent->IsCancelRequested();
    if (!outcome->success) {
        Trace("package upload: " + outcome->message);
        PublishLoadEvent(LoadEvent{0, 100, "failure", canceled ? kCanceled : kTransferFailure,
                                   GetDeviceId(), 0});
    }
    return LoadStepResult{outcome->success, outcome->message, false};
}

void Device::RelayZfwupProgress(const LoadEvent& event) {
    std::lock_guard<std::mutex> lock(eventMutex_);
    auto relayed = std::make_shared<LoadEvent>(event);
    relayed->progress = (zfwupSpan_ / 2) * event.progress / 100 + uploadShare_;
    latestEvent_ = relayed;
    if (const auto agent = FirmwareLoadAgent()) {
        agent->Publish(*relayed);
    }
}

void Device::CompleteLoad() {
    const auto agent = FirmwareLoadAgent();
    if (loadResult_.success) {
        ReleaseFirmwareImage();
        // A device that restarted (asked to, or a camera, which boots from its new image once it
        // has flashed it, whatever it was asked) is waited for: the update ends once it is back.
        if (resetSeen_.load()) {
            // Its restart's end gives the update's final event ("complete" once the device is
            // back, a "failure" when it is not) and ends it; without the wait for the return, it
            // ends by itself later.
            const auto restart = RestartOf(updateOperation_.load());
            if (waitForReturn_.load()) {
                EndLoadWithRestart(restart);
            } else if (restart) {
                restart->SetLoadOutcome("");
            }
            return;
        }
        // Nothing restarts the device: the update ends here.
        EndDelivered();
        return;
    }
    if (agent && agent->IsLoading()) {
        // The failed step published its own "failure".
        ReleaseFirmwareImage();
        if (!loadResult_.channelFailure) {
            updatingFirmware_.store(false);
        } else {
            // The device lost its channel: it stays held until it returns (its return ends the
            // update), and no longer than a return may take; a device that can start no thread
            // (it is stopping) is not held.
            if (!StartOwnThread(ReleaseUnlessBack)) {
                updatingFirmware_.store(false);
            }
            EndLoadAtRestart(nullptr);
        }
        timing::SleepFor(kFailurePause);
        return;
    }
    // Its restart was announced, but the load failed at it: the restart ends with the load's
    // failure, given once what a program sees of the device is settled (back, or gone).
    if (!EndLoadAtRestart(kLoadFailure)) {
        EndUpdate("failure", kLoadFailure);
    }
}

void Device::ReleaseUnlessBack(std::shared_ptr<Device> device) {
    const std::uint64_t operation = device->updateOperation_.load();
    const auto held = [&device, operation] {
        return device->IsUpdatingFirmware() && device->updateOperation_.load() == operation &&
               !device->StoredFirmwareImage();
    };
    const auto deadline = timing::Deadline(timing::Duration(kReturnBound));
    while (timing::Clock::now() < deadline) {
        if (!device->PauseUnlessStopping(std::chrono::seconds(1)) || !held()) {
            return;
        }
    }
    {
        std::lock_guard<std::mutex> lock(device->claimLock_);
        if (!held()) {
            return;
        }
        Trace("the device did not return after it lost its channel: its update is given up");
        device->updatingFirmware_.store(false);
    }
    // Not back: it is gone (announced once, when it was not already).
    device->EndSuspension();
    device->AnnounceDeparture();
}

void Device::EndUpdate(const char* phase, const char* message) {
    {
        std::lock_guard<std::mutex> lock(eventMutex_);
        latestEvent_ =
            std::make_shared<LoadEvent>(LoadEvent{0, 100, phase, message, GetDeviceId(), 0});
        PublishLoadEvent(*latestEvent_);
    }
    updatingFirmware_.store(false);
}

void Device::EndDelivered() {
    EndUpdate("complete", kDelivered);
}

// ---- Motif -------------------------------------------------------------------------------------

// The motif's requests are the update's own: they go to the device while the update holds it
// (a caller's property requests are refused then).

void Device::SaveSelectedMotif() {
    if (productKind_.load() != pconn::kProductKbr5) {
        return;
    }
    // A simulated bar's motif is only read: its document has nothing to clear for the load, and
    // one changed for it would keep "Classic" when the program ends while the bar restarts (its
    // document aside, no write-back possible), so it is left as it is.
    const std::int32_t transport = AgentTransportType();
    const bool simulated =
        transport == transport::kChannelFile || transport == transport::kChannelMockSocket;
    // The update may be asked to stop while the read waits for its turn on the device (another
    // manager's load of the same document holds it): it stops at once, and nothing is changed.
    const auto stopped = [this] {
        const auto agent = FirmwareLoadAgent();
        return (agent && agent->IsCancelRequested()) || IsUpdateAborted();
    };
    CallAndWaitOnCurrentAgent(
        [this] { return ConfigurationAgent(); },
        [this](ResponseCallback callback) {
            const auto agent = ConfigurationAgent();
            if (!agent || !HasConnections()) {
                throw device::command::kMissingChannelOrArgument;
            }
            agent->Submit(kMotif, {}, std::move(callback));
        },
        [this, simulated](const Response& response) {
            if (response.code != 200) {
                std::cout << ErrorLines(response) << std::endl;
                return;
            }
            if (response.payloadKind == device::command::kPayloadText) {
                std::cout << response.valueText << std::endl;
            } else if (response.payloadKind == device::command::kPayloadNumber) {
                std::cout << (response.valueText.empty() ? "" : response.valueText + " | ")
                          << response.value << std::endl;
                // A motif that an earlier load could not write back stays the one to restore.
                std::int32_t none = -1;
                if (!simulated) {
                    savedMotif_.compare_exchange_strong(none, response.value);
                }
            } else {
                std::cout << std::endl;
            }
        },
        stopped);
    if (simulated || stopped()) {
        return;
    }
    CallAndWaitOnCurrentAgent(
        [this] { return ConfigurationAgent(); },
        [this](ResponseCallback callback) {
            // "Classic" by its label, as a property write of that text would send it.
            for (const auto& descriptor : GetPropertyList()) {
                if (descriptor.name != kMotif) {
                    continue;
                }
                for (const auto& [value, label] : descriptor.valueLabels) {
                    if (label == kClassicMotif) {
                        SendProperty(kMotif, {value}, std::move(callback));
                        return;
                    }
                }
            }
            callback(device::command::MakeResponse("ErrorUnknownArgument"));
        },
        PrintFailure);
    PauseUnlessUpdateAborted(kMotifPause);
}

void Device::RestoreSelectedMotif() {
    const std::int32_t saved = savedMotif_.load();
    if (productKind_.load() != pconn::kProductKbr5 || saved < 0) {
        return;
    }
    bool restored = false;
    CallAndWaitOnCurrentAgent(
        [this] { return ConfigurationAgent(); },
        [this, saved](ResponseCallback callback) {
            SendProperty(kMotif, {saved}, std::move(callback));
        },
        [&restored](const Response& response) {
            PrintFailure(response);
            restored = response.code == 200;
        });
    if (!restored) {
        return;  // kept for the device's next initialisation
    }
    PauseUnlessUpdateAborted(kMotifPause);
    std::int32_t expected = saved;
    savedMotif_.compare_exchange_strong(expected, -1);
}

// ---- Texts and progress ------------------------------------------------------------------------

std::string Device::FirmwareVersionText() const {
    const auto firmware = FirmwareRecord();
    if (!firmware) {
        return "0.0.0";
    }
    return std::to_string(firmware->major) + "." + std::to_string(firmware->minor) + "." +
           std::to_string(firmware->build);
}

void Device::OnUploadProgress(std::uint8_t percentage) {
    std::lock_guard<std::mutex> lock(eventMutex_);
    const unsigned progress = static_cast<unsigned>(uploadShare_) * percentage / 100u;
    latestEvent_ = std::make_shared<LoadEvent>(LoadEvent{
        0, static_cast<std::int32_t>(progress), "firmware file transfer", "", GetDeviceId(), 0});
    PublishLoadEvent(*latestEvent_);
    // A cancel or an abort asked before the upload began was not seen by it (each transfer starts
    // with its cancel cleared): it reaches the upload at its next block.
    const auto agent = FirmwareLoadAgent();
    if ((agent && agent->IsCancelRequested()) || IsUpdateAborted()) {
        if (auto files = FileAgent()) {
            files->Cancel();
        }
    }
}

}  // namespace zelkor
