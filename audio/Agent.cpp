#include "audio/Agent.h"

#include <chrono>
#include <cstring>
#include <memory>

#include <miniaudio.h>

#include "Utilities/Logging.h"
#include "Utilities/Time.h"
#include "audio/AudioBackends.h"
#include "audio/MediaEndpoints.h"
#include "audio/TestToneAsset.h"
#include "command/Exceptions.h"

namespace zelkor::device::audio {
namespace {

using utilities::logging::GlobalTraceAgent;

// What a playback device's user data points at: the agent that handles its callbacks and the
// decoder (or encoder) they read from (or write to).
struct CallbackTarget {
    Agent* agent = nullptr;
    ma_decoder* decoder = nullptr;
    ma_encoder* encoder = nullptr;
};

void PlaybackDataTrampoline(ma_device* device, void* output, const void* input,
                            ma_uint32 frameCount) {
    auto* target = static_cast<CallbackTarget*>(device->pUserData);
    if (target != nullptr && target->agent != nullptr) {
        target->agent->OnPlaybackData(device, output, input, frameCount);
    }
}

void PlaybackStopTrampoline(ma_device* device) {
    auto* target = static_cast<CallbackTarget*>(device->pUserData);
    if (target != nullptr && target->agent != nullptr) {
        target->agent->OnPlaybackStopped(device);
    }
}

void Trace(const char* format) {
    GlobalTraceAgent().Trace(utilities::logging::kTraceInfo, utilities::logging::kCategoryBase,
                             nullptr, format);
}

constexpr const char* kDecoderFailed = "Failed to initialize playback decoder memory.";
constexpr const char* kDeviceInitFailed = "Failed to initialize playback device.";
constexpr const char* kDeviceStartFailed = "Failed to start playback device.";
constexpr const char* kStoppedEarly = "Playback device stopped unexpectedly.";
// How many 1 ms checks a playback makes for a device that stopped by itself to come to rest.
constexpr int kStopSettleChecks = 1000;

}  // namespace

Agent::Agent(int productKind) : protocol::Invoker(productKind) {
    channelPreferences_ = {"mock", "udp-audio-out", "udp-audio-in"};
}

Agent::Agent(int productKind, const Guid& containerId) : Agent(productKind) {
    containerId_ = containerId;
    mock_ = false;
}

Agent::~Agent() = default;

std::uint64_t Agent::PlaybackMilliseconds(std::uint64_t assetLength, std::uint32_t sampleRate,
                                          std::uint32_t formatCode, std::uint32_t channels) {
    if (sampleRate == 0 || formatCode == 0 || channels == 0) {
        return 0;
    }
    return assetLength / sampleRate * 1000 / formatCode / channels;
}

PlaybackEvent Agent::StoredResult() const {
    std::lock_guard<std::mutex> lock(resultLock_);
    return result_;
}

void Agent::SetResult(bool error, const char* status, const char* message) {
    std::lock_guard<std::mutex> lock(resultLock_);
    result_.error = error;
    result_.status = status;
    result_.message = message;
}

void Agent::PublishResultOnce() {
    PlaybackEvent event;
    {
        std::lock_guard<std::mutex> lock(resultLock_);
        if (published_) {
            return;
        }
        published_ = true;
        event = result_;
    }
    Publish(event);
}

void Agent::Play() {
    // 1. The device's own playback endpoint (a mock agent uses the system's default device).
    AudioDeviceId endpoint;
    if (!mock_) {
        endpoint = LookupDevicePlaybackAudioEndpoint(GetAudioDeviceState(), containerId_);
    }
    {
        std::lock_guard<std::mutex> lock(resultLock_);
        published_ = false;
    }
    {
        std::lock_guard<std::mutex> lock(waitLock_);
        armed_ = false;
        canceled_ = false;
        stoppedEarly_ = false;
        releasing_ = false;
    }

    // 2. The decoder, in the asset's own format.
    const auto& asset = TestToneAsset();
    auto decoder = std::make_unique<ma_decoder>();
    if (ma_decoder_init_memory(asset.data(), asset.size(), nullptr, decoder.get()) != MA_SUCCESS) {
        SetResult(true, "failure", kDecoderFailed);
        PublishResultOnce();
        return;
    }

    // 3. The playback device's configuration; its user data routes the callbacks here.
    CallbackTarget target{this, decoder.get(), nullptr};
    ma_device_config config = ma_device_config_init(ma_device_type_playback);
    config.playback.format = decoder->outputFormat;
    config.playback.channels = decoder->outputChannels;
    config.sampleRate = decoder->outputSampleRate;
    ma_device_id deviceId;
    if (!mock_) {
        std::memcpy(&deviceId, endpoint.bytes.data(), sizeof(deviceId));
        config.playback.pDeviceID = &deviceId;
    }
    config.dataCallback = PlaybackDataTrampoline;
    config.stopCallback = PlaybackStopTrampoline;
    config.pUserData = &target;

    // 4. How long the tone plays.
    const std::uint64_t waitMs =
        PlaybackMilliseconds(asset.size(), decoder->outputSampleRate,
                             static_cast<std::uint32_t>(decoder->outputFormat),
                             decoder->outputChannels);

    // 5, 6. The device, on a context of the playback's own.
    auto context = std::make_unique<ma_context>();
    const bool haveContext = InitAudioContext(context.get()) == MA_SUCCESS;
    auto device = std::make_unique<ma_device>();
    if (!haveContext || ma_device_init(context.get(), &config, device.get()) != MA_SUCCESS) {
        SetResult(true, "failure", kDeviceInitFailed);
        ma_decoder_uninit(decoder.get());
        if (haveContext) {
            ma_context_uninit(context.get());
        }
        PublishResultOnce();
        return;
    }

    // 7. Start.
    if (ma_device_start(device.get()) != MA_SUCCESS) {
        SetResult(true, "failure", kDeviceStartFailed);
        {
            std::lock_guard<std::mutex> lock(waitLock_);
            releasing_ = true;
        }
        ma_device_uninit(device.get());
        ma_decoder_uninit(decoder.get());
        ma_context_uninit(context.get());
        PublishResultOnce();
        return;
    }

    // 8, 9. Wait for the end of the tone, a cancel or the device stopping by itself.
    {
        std::unique_lock<std::mutex> lock(waitLock_);
        armed_ = true;
        const bool woken =
            utilities::timing::WaitFor(waitWake_, lock, std::chrono::milliseconds(waitMs),
                                       [this] { return canceled_ || stoppedEarly_; });
        armed_ = false;
        if (!stoppedEarly_) {
            releasing_ = true;
            lock.unlock();
            if (woken) {
                SetResult(false, "canceled", "Playback was canceled by an external actor.");
            } else {
                SetResult(false, "complete", "Reached end of playback.");
            }
        }
    }

    bool stoppedEarly = false;
    {
        std::lock_guard<std::mutex> lock(waitLock_);
        stoppedEarly = stoppedEarly_;
    }
    if (stoppedEarly) {
        // The device's thread calls the stop callback before it marks the device stopped; the
        // device is released once it is at rest.
        for (int i = 0; i < kStopSettleChecks &&
                        ma_device_get_state(device.get()) != ma_device_state_stopped;
             ++i) {
            utilities::timing::SleepFor(std::chrono::milliseconds(1));
        }
    }

    // 10. Releasing the device makes its thread leave the data loop and call the stop callback,
    // which publishes the result, before the release returns.
    ma_device_uninit(device.get());
    // 11.
    ma_decoder_uninit(decoder.get());
    ma_context_uninit(context.get());
    // A backend that reports no stop still ends the playback with its result.
    PublishResultOnce();
}

void Agent::Cancel() {
    std::lock_guard<std::mutex> lock(waitLock_);
    if (!armed_ || canceled_) {
        return;
    }
    canceled_ = true;
    waitWake_.notify_all();
}

void Agent::OnPlaybackData(ma_device* device, void* output, const void* /*input*/,
                           std::uint32_t frameCount) {
    auto* target = static_cast<CallbackTarget*>(device->pUserData);
    if (target != nullptr && target->decoder != nullptr) {
        ma_decoder_read_pcm_frames(target->decoder, output, frameCount, nullptr);
    }
}

void Agent::OnCaptureData(ma_device* device, void* /*output*/, const void* input,
                          std::uint32_t frameCount) {
    auto* target = static_cast<CallbackTarget*>(device->pUserData);
    if (target != nullptr && target->encoder != nullptr && input != nullptr) {
        ma_encoder_write_pcm_frames(target->encoder, input, frameCount, nullptr);
    }
}

void Agent::OnPlaybackStopped(ma_device* /*device*/) {
    {
        std::lock_guard<std::mutex> lock(waitLock_);
        if (!releasing_) {
            // The device stopped before the playback released it (removed, disabled): the
            // playback ends now, as a failure.
            SetResult(true, "failure", kStoppedEarly);
            stoppedEarly_ = true;
            releasing_ = true;
            waitWake_.notify_all();
        }
    }
    PublishResultOnce();
}

bool Agent::HasPlaybackEndpoint() {
    try {
        LookupDevicePlaybackAudioEndpoint(GetAudioDeviceState(), containerId_);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void Agent::CleanMediaDescriptorsIfNecessary(int productKind, bool& cleanUpRan, bool& ok) {
    Trace("CleanMediaDescriptorsIfNecessary ==>");
    if (HasPlaybackEndpoint()) {
        Trace("   LookupDevicePlaybackAudioEndpoint succeeded.");
        cleanUpRan = false;
        ok = true;
    } else {
        cleanUpRan = true;
        std::string message;
        CleanMediaDescriptors(productKind, ok, message);
    }
    Trace("<== CleanMediaDescriptorsIfNecessary");
}

}  // namespace zelkor::device::audio
