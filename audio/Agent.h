#pragma once

// The audio agent of an audio product: plays the built-in test tone on the device's own playback
// endpoint and reports the outcome as PlaybackEvent records on its publisher.
//
// A USB agent finds its endpoint through the container id of the device's USB connection; a mock
// agent (mock file, SPI, mock server, UDP) plays on the system's default playback device. Each
// playback opens an audio context of its own (AudioBackends.h) and a playback device whose user
// data routes the library's callbacks to this agent and its decoder, so that agents of several
// devices play at the same time without sharing anything.
//
// Threads: Play runs on the device's task thread and returns when the playback has ended; the
// data and stop callbacks run on the audio library's device thread; Cancel comes from any thread.

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "Utilities/Event.h"
#include "Utilities/Guid.h"
#include "audio/PlaybackEvent.h"
#include "command/Invoker.h"

struct ma_device;

namespace zelkor::device::audio {

class Agent : public protocol::Invoker, public utilities::event::Publisher<PlaybackEvent> {
  public:
    // A mock agent.
    explicit Agent(int productKind);
    // A USB agent of the device with that container id.
    Agent(int productKind, const Guid& containerId);
    ~Agent() override;

    // Plays the tone once and returns when the playback has ended and its result was published.
    // Throws UnsupportedCommandException "Media device not found." when the device's playback
    // endpoint is missing (nothing is published then) and the integer 42 when the audio context
    // of the endpoint lookup cannot be created.
    void Play();

    // Ends a running playback as "canceled". Nothing happens while no playback waits, or when
    // this playback was cancelled already.
    void Cancel();

    // Whether the endpoint lookup finds the device's playback endpoint (the integer 42 passes).
    bool HasPlaybackEndpoint();
    // Runs the media-node clean-up when the playback endpoint is missing.
    void CleanMediaDescriptorsIfNecessary(int productKind, bool& cleanUpRan, bool& ok);

    // The library's callbacks. The data callback runs on the audio library's real-time thread:
    // it only copies decoded frames (no allocation, no lock, no trace).
    virtual void OnPlaybackData(ma_device* device, void* output, const void* input,
                                std::uint32_t frameCount);
    // Writes captured frames to the encoder in the device's user data; nothing installs it.
    virtual void OnCaptureData(ma_device* device, void* output, const void* input,
                               std::uint32_t frameCount);
    // Publishes the stored result; a device that stops before its playback ended ends the
    // playback as a failure.
    virtual void OnPlaybackStopped(ma_device* device);

    bool IsMock() const { return mock_; }
    const Guid& ContainerId() const { return containerId_; }
    PlaybackEvent StoredResult() const;

    // The wait of a playback in milliseconds, from the asset's total length and the decoder's
    // output format: length / rate * 1000 / format code / channels, in integer steps.
    static std::uint64_t PlaybackMilliseconds(std::uint64_t assetLength, std::uint32_t sampleRate,
                                              std::uint32_t formatCode, std::uint32_t channels);

  private:
    void SetResult(bool error, const char* status, const char* message);
    // Publishes the stored result unless this playback published it already.
    void PublishResultOnce();

    Guid containerId_;
    bool mock_ = true;

    mutable std::mutex resultLock_;
    PlaybackEvent result_;
    bool published_ = false;

    // The cancel signal of the running playback and the device's early stop.
    std::mutex waitLock_;
    std::condition_variable waitWake_;
    bool armed_ = false;      // a playback waits and may be cancelled
    bool canceled_ = false;   // fulfilled for this playback
    bool stoppedEarly_ = false;
    bool releasing_ = false;  // the playback released its device (an expected stop)
};

}  // namespace zelkor::device::audio
