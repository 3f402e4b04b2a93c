// The device's audio operations: its audio agent, test-tone playback, fast calibration, the
// default-device test and the audio stream frame read.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>

#include "Utilities/Logging.h"
#include "Utilities/Time.h"
#include "audio/Agent.h"
#include "audio/MediaEndpoints.h"
#include "command/Command.h"
#include "command/ConfigurationAgent.h"
#include "command/Exceptions.h"
#include "device/Device.h"
#include "network/Connection.h"
#include "network/UsbConnection.h"
#include "protocol/MockConnectionFacades.h"
#include "protocol/SpiUdpConnectionFacades.h"
#include "protocol/UsbConnectionFacade.h"

namespace zelkor {

namespace pconn = protocol::connection;
namespace physical = network::physical;
namespace timing = utilities::timing;
using device::command::MakeResponse;
using device::command::Response;
using utilities::logging::GlobalTraceAgent;

namespace {

constexpr const char* kNoPlayback = "This device does not support audio playback.";
constexpr const char* kNoCalibration = "This device does not support audio calibration.";
constexpr const char* kBusy = "An audio playback event is already underway.";
constexpr const char* kPlaybackFailed = "Failed to initialize playback device.";
constexpr const char* kCalibrationUnderway = "Fast calibrate operation underway.";
constexpr const char* kCalibrationFinished = "Fast calibrate operation finished.";
constexpr const char* kCalibrationFailed = "Fast calibrate operation failed.";

constexpr int kTimelineSteps = 17;
constexpr int kKbr7MostEvents = 45;
constexpr auto kStep = std::chrono::seconds(1);
// How long a playback task waits for its agent's last event after Play returned (the agent
// publishes it before Play returns; only an agent replaced meanwhile is not heard).
constexpr auto kEndEventWait = std::chrono::seconds(1);
// The bound of one frame request's answer.
constexpr auto kChunkWait = std::chrono::seconds(30);

void Answer(const Device::ResponseCallback& callback, std::shared_ptr<Response> response) {
    if (callback) {
        callback(std::move(response));
    }
}

std::shared_ptr<Response> Refusal(const char* status, const std::string& message) {
    auto response = MakeResponse(status);
    response->message = message;
    return response;
}

void TraceError(const char* where, const std::string& what) {
    try {
        GlobalTraceAgent().Trace(utilities::logging::kTraceError, 0, nullptr, "%s: %s",
                                 std::string(where), what);
    } catch (...) {
    }
}

// The text of whatever a task caught.
std::string CurrentFailureText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (int code) {
        return "error " + std::to_string(code);
    } catch (...) {
        return "unknown error";
    }
}

// The first reply a synchronous agent request delivers (the agent calls back before Execute
// returns; the record is shared so that a late call touches nothing of the caller's stack).
struct Reply {
    std::mutex mutex;
    std::condition_variable answered;
    std::shared_ptr<Response> response;
    bool done = false;

    Device::ResponseCallback Callback(const std::shared_ptr<Reply>& self) {
        return [self](std::shared_ptr<Response> response) {
            std::lock_guard<std::mutex> lock(self->mutex);
            if (!self->done) {
                self->response = std::move(response);
                self->done = true;
                self->answered.notify_all();
            }
        };
    }
    // The response once delivered, waiting at most `bound`; null when none came.
    std::shared_ptr<Response> Wait(timing::Duration bound) {
        std::unique_lock<std::mutex> lock(mutex);
        timing::WaitFor(answered, lock, bound, [this] { return done; });
        return response;
    }
};

int Truncated(int step, int steps) {
    return static_cast<int>(static_cast<double>(step) * 100.0 / steps);
}

// The low 32 bits of a numeric response.
std::uint32_t NumberOf(const Response& response) {
    if (response.payloadKind == device::command::kPayloadNumber64) {
        return static_cast<std::uint32_t>(response.value64);
    }
    return static_cast<std::uint32_t>(response.value);
}

// The first facade of the given class whose connection is of the given physical type, or null.
template <class Facade>
std::shared_ptr<Facade> FirstFacadeOf(const std::vector<Device::FacadePtr>& facades,
                                      std::int32_t connectionType) {
    for (const auto& facade : facades) {
        if (facade && facade->Connection() &&
            facade->Connection()->GetConnectionType() == connectionType) {
            if (auto typed = std::dynamic_pointer_cast<Facade>(facade)) {
                return typed;
            }
        }
    }
    return nullptr;
}

}  // namespace

// ---- Agent ---------------------------------------------------------------------------------------

std::shared_ptr<pconn::Usb> Device::FindUsbConnection() const {
    return FirstFacadeOf<pconn::Usb>(Connections(), physical::kConnectionUsb);
}

std::shared_ptr<pconn::File> Device::FindFileConnection() const {
    return FirstFacadeOf<pconn::File>(Connections(), physical::kConnectionFile);
}

std::shared_ptr<pconn::SPI> Device::FindSpiConnection() const {
    return FirstFacadeOf<pconn::SPI>(Connections(), physical::kConnectionSpi);
}

std::shared_ptr<device::audio::Agent> Device::AudioAgent() const {
    std::lock_guard<std::mutex> lock(audioAgentLock_);
    return audioAgent_;
}

void Device::MakeAudioAgent(std::uint8_t cleanUpMedia) {
    const std::int32_t kind = GetProductKind();
    std::shared_ptr<device::audio::Agent> agent;
    bool usb = false;
    if (auto connection = FindUsbConnection()) {
        const Guid container =
            connection->UsbConnection() ? connection->UsbConnection()->GetContainerId() : Guid{};
        agent = std::make_shared<device::audio::Agent>(kind, container);
        usb = true;
    } else if (FindFileConnection() || FindSpiConnection() || FindSockConnection() ||
               FindUdpSockConnection()) {
        agent = std::make_shared<device::audio::Agent>(kind);
    } else {
        return;
    }

    std::shared_ptr<device::audio::Agent> previous;
    std::unique_ptr<utilities::event::Subscription> previousToken;
    {
        std::lock_guard<std::mutex> lock(audioAgentLock_);
        previousToken = std::move(audioAgentToken_);
        previous = std::move(audioAgent_);
        audioAgent_ = agent;
    }
    previousToken.reset();
    if (previous) {
        // A playback of the replaced agent ends now; its task still holds the agent.
        previous->Cancel();
        previous.reset();
    }

    if (usb && cleanUpMedia != 0) {
        try {
            bool cleanUpRan = false;
            bool ok = false;
            agent->CleanMediaDescriptorsIfNecessary(kind, cleanUpRan, ok);
        } catch (...) {
            TraceError("media clean-up", CurrentFailureText());
        }
    }

    auto token = utilities::event::Subscribe<device::audio::PlaybackEvent>(*agent, *this);
    std::lock_guard<std::mutex> lock(audioAgentLock_);
    if (audioAgent_ == agent) {
        audioAgentToken_ = std::move(token);
    }
}

// ---- Task queue ----------------------------------------------------------------------------------

bool Device::IsTaskQueueBusy() {
    std::lock_guard<std::mutex> lock(taskLock_);
    return AudioQueue().PendingCount() > 0 || AudioQueue().IsRunningTask();
}

std::shared_ptr<Response> Device::PostAudioTask(std::uint64_t operation, std::function<void()> task,
                                                Claim claim, const std::function<void()>& onPost) {
    std::lock_guard<std::mutex> lock(taskLock_);
    // The busy test, the claim and the post are one step: of two requests the first is posted
    // and the later refused, whatever their threads.
    if (AudioQueue().PendingCount() > 0 || AudioQueue().IsRunningTask()) {
        return Refusal("ErrorAudioPlaybackInProgress", kBusy);
    }
    if (claim != Claim::kNone) {
        if (auto refusal = TakeClaim(claim)) {
            return refusal;
        }
    }
    playbackOperation_.store(operation);
    if (onPost) {
        onPost();
    }
    try {
        AudioQueue().Post(std::move(task));
    } catch (...) {
        ReleaseClaim(claim);
        throw;
    }
    return nullptr;
}

std::shared_future<void> Device::RenewAudioOperation() {
    std::lock_guard<std::mutex> lock(audioOperationLock_);
    audioOperation_ = std::promise<void>();
    audioOperationFulfilled_ = false;
    return audioOperation_.get_future().share();
}

void Device::FulfilAudioOperation() {
    std::lock_guard<std::mutex> lock(audioOperationLock_);
    if (!audioOperationFulfilled_) {
        audioOperationFulfilled_ = true;
        audioOperation_.set_value();
    }
}

void Device::PublishPlayback(std::uint64_t operation, bool error, std::int32_t progress,
                             const std::string& status, const std::string& message) {
    PlaybackEvents().Publish(
        device::audio::PlaybackEvent{error, progress, status, message, operation});
}

// ---- Test-tone playback --------------------------------------------------------------------------

std::uint64_t Device::PlayTestTone() {
    return PlayTestToneWithCallback([](std::shared_ptr<Response>) {});
}

std::uint64_t Device::PlayTestToneWithCallback(ResponseCallback callback) {
    const std::uint64_t operation = NewOperation();
    // The rk47 camera, and the products without an audio agent, cannot play.
    if (GetProductKind() == pconn::kProductRk47 || !AudioAgent()) {
        PublishPlayback(operation, true, 0, "failure", kNoPlayback);
        Answer(callback, Refusal("ErrorUnsupportedCommand", kNoPlayback));
        return operation;
    }
    // The tone plays on the device's own speaker, which an update is rewriting.
    auto refusal = UpdateRefusal();
    if (!refusal) {
        refusal = PostAudioTask(operation,
                                [this, callback, operation] { PlaybackTask(operation, callback); });
    }
    if (refusal) {
        PublishPlayback(operation, true, 0, "failure", refusal->message);
        Answer(callback, std::move(refusal));
    }
    return operation;
}

void Device::PlaybackTask(std::uint64_t operation, ResponseCallback callback) {
    auto response = MakeResponse("Success");
    const auto agent = AudioAgent();
    const auto ended = RenewAudioOperation();
    try {
        if (!agent) {
            throw device::command::UnsupportedCommandException(kNoPlayback);
        }
        agent->Play();
        if (timing::WaitFor(ended, kEndEventWait) != std::future_status::ready) {
            // The agent was replaced while it played: its last event went to nobody.
            auto result = agent->StoredResult();
            result.operation = operation;
            FulfilAudioOperation();
            PlaybackEvents().Publish(result);
        }
    } catch (const device::command::UnsupportedCommandException& e) {
        // The device's playback endpoint is missing: stale media nodes are removed so that the
        // next attempt can find it. No event; the response tells.
        response = MakeResponse("ErrorMediaDevice");
        response->message = e.what();
        response->detail = "Command: play";
        try {
            response->message += device::audio::CleanupResultText(
                device::audio::KBRMediaDevnodeCleanup(GetProductKind()));
        } catch (...) {
            TraceError("media clean-up", CurrentFailureText());
        }
    } catch (...) {
        // The audio system could not be reached: the playback ends as a failure.
        TraceError("playback", CurrentFailureText());
        FulfilAudioOperation();
        PublishPlayback(operation, true, 0, "failure", kPlaybackFailed);
        response = Refusal("ErrorMediaDevice", kPlaybackFailed);
        response->detail = "Command: play";
    }
    Answer(callback, response);
}

void Device::CancelPlayback() {
    if (GetProductKind() == pconn::kProductRk47) {
        return;
    }
    if (const auto agent = AudioAgent()) {
        agent->Cancel();
    }
}

void Device::CancelPlayback(std::uint64_t operation) {
    if (operation == 0 || playbackOperation_.load() != operation) {
        return;
    }
    CancelPlayback();
}

// ---- Fast calibration ----------------------------------------------------------------------------

std::uint64_t Device::FastCalibrate(ResponseCallback callback) {
    const std::uint64_t operation = NewOperation();
    const std::int32_t kind = GetProductKind();
    if (kind == pconn::kProductRk47) {
        PublishPlayback(operation, true, 0, "failure", kNoCalibration);
        Answer(callback, Refusal("ErrorUnsupportedCommand", kNoCalibration));
        return operation;
    }
    // The run holds the device from here until its final event: no firmware update and no
    // configuration reset starts meanwhile, and it starts during neither.
    auto refusal = UpdateRefusal();
    if (!refusal && kind != pconn::kProductKbr7) {
        auto response = MakeResponse("Success");
        refusal = PostAudioTask(
            operation,
            [this, operation, callback, response] {
                FastCalibrateTask(operation, callback, response);
            },
            Claim::kCalibration, [this] { AnnounceStatus("FastTrainInProgress", 0); });
    } else if (!refusal) {
        // A kProductKbr7 device reports its own progress in its status block; its task starts
        // the calibration itself, so that the caller's thread never waits on the device.
        refusal = PostAudioTask(
            operation, [this, operation, callback] { FastCalibrateKbr7Task(operation, callback); },
            Claim::kCalibration);
    }
    if (refusal) {
        PublishPlayback(operation, true, 0, "failure", refusal->message);
        Answer(callback, std::move(refusal));
    }
    return operation;
}

void Device::FastCalibrateTask(std::uint64_t operation, ResponseCallback callback,
                               std::shared_ptr<Response> response) {
    // Given up before the final event, so that a caller that goes on at once finds the device free.
    HeldClaim held(*this, Claim::kCalibration);
    std::int32_t progress = 0;
    try {
        const auto agent = ConfigurationAgent();
        if (!agent) {
            throw device::command::kMissingChannelOrArgument;
        }
        auto start = std::make_shared<Reply>();
        agent->Execute("fast_calibration", {1}, start->Callback(start));
        auto written = start->Wait(kStep);
        if (!written || written->code != 200) {
            // The device refused to calibrate: the run ends with the device's answer.
            if (!written) {
                written = Refusal("ErrorTransport", kCalibrationFailed);
                written->detail = "Command: fast_calibration";
            }
            held.Release();
            PublishPlayback(operation, true, 0, "failure",
                            written->message.empty() ? written->statusName : written->message);
            AnnounceStatus("LocationCalibrationFinished", 0);
            Answer(callback, written);
            return;
        }
        // The progress runs on this thread, leaving the configuration agent free meanwhile.
        for (int step = 0; step <= kTimelineSteps; ++step) {
            // The pause ends early when the device stops (cleanUp, the process's exit).
            if (!PauseUnlessStopping(kStep)) {
                Answer(callback, Refusal("ErrorTransport", kCalibrationFailed));
                return;
            }
            progress = Truncated(step, kTimelineSteps);
            PublishPlayback(operation, false, progress, "fast-calibrate", kCalibrationUnderway);
        }
        held.Release();
        PublishPlayback(operation, false, 100, "complete", kCalibrationFinished);
        AnnounceStatus("LocationCalibrationFinished", 0);
    } catch (...) {
        TraceError("fast calibration", CurrentFailureText());
        held.Release();
        PublishPlayback(operation, true, progress, "failure", kCalibrationFailed);
        AnnounceStatus("LocationCalibrationFinished", 0);
        auto failure = Refusal("ErrorTransport", kCalibrationFailed);
        failure->detail = "Command: fast_calibration";
        response = failure;
    }
    Answer(callback, response);
}

void Device::FastCalibrateKbr7Task(std::uint64_t operation, ResponseCallback callback) {
    // Given up before the final event, as the fixed timeline does.
    HeldClaim held(*this, Claim::kCalibration);
    // The dynamic boost is noted first, so that it can be turned back on afterwards; then the
    // device is asked to calibrate.
    bool boostWasOn = false;
    std::shared_ptr<Response> refused;
    try {
        const auto agent = ConfigurationAgent();
        if (!agent) {
            throw device::command::kMissingChannelOrArgument;
        }
        auto boost = std::make_shared<Reply>();
        agent->Get("dynamic_boost_enabled", boost->Callback(boost));
        if (const auto read = boost->Wait(kStep)) {
            boostWasOn = read->code == 200 && NumberOf(*read) == 1;
        }
        auto start = std::make_shared<Reply>();
        agent->Execute("fast_calibration", {1}, start->Callback(start));
        const auto written = start->Wait(kStep);
        if (written && written->code != 200) {
            refused = written;
        }
    } catch (...) {
        TraceError("fast calibration", CurrentFailureText());
        refused = Refusal("ErrorTransport", kCalibrationFailed);
        refused->detail = "Command: fast_calibration";
    }
    if (refused) {
        held.Release();
        PublishPlayback(operation, true, 0, "failure",
                        refused->message.empty() ? refused->statusName : refused->message);
        Answer(callback, refused);
        return;
    }

    auto response = MakeResponse("Success");
    std::int32_t progress = 0;
    try {
        for (int i = 1;; ++i) {
            // Two steps before the first look at the status block; each ends early when the
            // device stops (cleanUp, the process's exit).
            if (!PauseUnlessStopping(i == 1 ? 2 * kStep : kStep)) {
                Answer(callback, Refusal("ErrorTransport", kCalibrationFailed));
                return;
            }
            progress = Truncated(i, kKbr7MostEvents);
            PublishPlayback(operation, false, progress, "fast-calibrate", kCalibrationUnderway);
            // Bit 7: fast train in progress; bit 6: location calibration in progress.
            const std::uint8_t bits = GetStatusBlock()[12];
            if ((bits & 0xC0) == 0 || i >= kKbr7MostEvents) {
                break;
            }
        }
        if (boostWasOn) {
            const auto agent = ConfigurationAgent();
            if (!agent) {
                throw device::command::kMissingChannelOrArgument;
            }
            auto restore = std::make_shared<Reply>();
            agent->Execute("dynamic_boost_enabled", {1}, restore->Callback(restore));
            restore->Wait(kStep);
        }
        held.Release();
        PublishPlayback(operation, false, 100, "complete", kCalibrationFinished);
    } catch (...) {
        TraceError("fast calibration", CurrentFailureText());
        held.Release();
        PublishPlayback(operation, true, progress, "failure", kCalibrationFailed);
        auto failure = Refusal("ErrorTransport", kCalibrationFailed);
        failure->detail = "Command: fast_calibration";
        response = failure;
    }
    Answer(callback, response);
}

// ---- Default device --------------------------------------------------------------------------------

bool Device::IsDefaultAudioDevice() {
    // A camera has no audio endpoint, whatever its connection or document says.
    const std::int32_t kind = GetProductKind();
    if (kind == pconn::kProductRk47 || kind == pconn::kProductGenericUvc) {
        return false;
    }
    if (const auto file = FindFileConnection()) {
        return file->IsDefaultAudioDevice();
    }
    if (FindSpiConnection()) {
        return true;
    }
    const auto agent = AudioAgent();
    if (!agent) {
        return false;
    }
    try {
        return device::audio::IsDefaultAudioEndpoint(device::audio::GetAudioDeviceState(),
                                                     agent->ContainerId());
    } catch (...) {
        TraceError("default audio device", CurrentFailureText());
        return false;
    }
}

// ---- Audio stream frames -------------------------------------------------------------------------

std::uint32_t Device::ReadAudioStreamFrames(AudioStreamCaller caller, std::uint8_t* buffer,
                                            std::size_t capacity, std::uint32_t frames) {
    std::uint32_t remaining = frames;
    std::size_t offset = 0;
    const auto agent = ConfigurationAgent();
    if (agent && !IsUpdatingFirmware() && HasConnections()) {
        while (remaining > 0) {
            const std::uint32_t chunk = std::min(remaining, kAudioStreamChunkFrames);
            auto reply = std::make_shared<Reply>();
            try {
                agent->Execute("audio_stream_frames", {static_cast<std::int32_t>(chunk)},
                               reply->Callback(reply));
            } catch (...) {
                TraceError("audio_stream_frames", CurrentFailureText());
                break;
            }
            const auto response = reply->Wait(kChunkWait);
            if (!response || response->code != 200) {
                break;
            }
            const auto& bytes = response->replyPayload;
            if (bytes.size() > capacity - offset || (buffer == nullptr && !bytes.empty())) {
                TraceError("audio_stream_frames", "reply larger than the space left in the buffer");
                break;
            }
            if (!bytes.empty()) {
                std::memcpy(buffer + offset, bytes.data(), bytes.size());
            }
            offset += bytes.size();
            remaining -= chunk;
        }
    }
    if (caller.counter == nullptr) {
        return remaining;
    }
    *caller.counter += remaining;
    return *caller.counter;
}

}  // namespace zelkor
