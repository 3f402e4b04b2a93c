#pragma once

// The firmware agent of a device: the invoker through which a firmware image reaches the device.
// It holds the device's firmware-load channels, the state of the load in progress (cancel flags,
// progress, block counters, the event being built) and publishes LoadEvents to its subscriber.
//
// A load runs on the thread of the firmware update, never on the agent's worker queue. The agent
// never runs registry commands of its own: its steps write packets on its channels directly; the
// zfwup path runs its commands through the configuration agent it is handed.
//
// Threads: the cancel-requested and device-lost flags are written by other threads and read by the
// load between steps, so they are atomic; cancel requested and cancel allowed are changed together
// under the agent mutex. Everything else belongs to the update thread.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Utilities/Bytes.h"
#include "Utilities/Event.h"
#include "command/Invoker.h"
#include "firmware/LoadEvent.h"
#include "firmware/LoadStepResult.h"

namespace zelkor::device::configuration {
class Agent;
}

namespace zelkor::device::firmware {

// The header the camera receives before its image: name, size and digest of the image.
struct CameraUploadHeader {
    static constexpr std::size_t kNameSize = 128;
    static constexpr std::size_t kRecordSize = 165;

    std::array<std::uint8_t, kNameSize> name{};  // NUL-terminated text, zero-padded
    std::uint32_t size = 0;
    std::array<std::uint8_t, 16> digest{};

    // The 165-byte record: name, size (little-endian), digest, then 17 zero bytes.
    Bytes ToRecord() const;
};

// What a camera firmware package holds once unpacked.
struct CameraPackage {
    SharedBytes configArchive;  // "config.ini.tar.gz", exactly as stored; empty when absent
    SharedBytes image;          // the firmware image member, exactly as stored; null when absent
    std::string imageName;      // the image member's name in the archive
    SharedBytes digestText;     // "md5.txt"; empty when absent
    std::string refusal;        // why the package was refused; empty when it was read
    bool oversized = false;     // refused because it inflates, or claims to, past the bound
};

// Inflates a camera firmware package (zlib or gzip) and reads its tar archive: every header's
// checksum, octal size and name are checked and every member keeps exactly its own bytes. False
// (with `refusal` set and traced) for data that does not inflate, a bad header checksum or size, a
// truncated header or record, an absolute or ".." name, a long name of more than 4096 bytes
// (refused at its header, before it is inflated), a missing image member, a digest that md5.txt
// contradicts, or (with `oversized` set) an archive that inflates, or whose headers claim, more
// than utilities::kDecompressLimit bytes. Each member is inflated into its own buffer.
bool ReadCameraPackage(const SharedBytes& package, CameraPackage& out);

class LoadAgent : public protocol::Invoker, public utilities::event::Publisher<LoadEvent> {
  public:
    using ResetOverride = std::function<bool()>;
    using ProgressRelay = std::function<void(const LoadEvent&)>;

    // Channel preference order of every lookup: the pjp variant of each kind first.
    static const std::vector<std::string> kChannelPreferences;

    static constexpr std::uint16_t kFirstBlockNumber = 132;
    static constexpr std::uint64_t kBlockSize = 65536;
    static constexpr std::uint32_t kFrameSize = 56;
    static constexpr std::uint32_t kCameraFrameSize = 3072;

    LoadAgent(std::int32_t productKind, std::wstring deviceId);
    ~LoadAgent() override;

    // ---- State, cancel and publication ----------------------------------------------------

    // Bytes per firmware block: 64 KiB for kProductKbr5, kProductKbr6, kProductKbr7 and
    // kProductQmxSystemHub, the whole image for kProductRk47; throws the integer 42 for any other
    // kind.
    std::uint64_t BlockSize() const;
    // Cancels what the product kind allows: kProductKbr5 and kProductKbr7 send the cancel
    // requests, kProductKbr6 resets the device, other kinds do nothing.
    void Cancel();
    // Under the agent mutex: cancel requested cleared, cancel allowed set.
    void SetIdle();
    // Sets cancel requested, only while cancel is allowed; true when it was set. The device's
    // update cancel. A cancel asked is kept until the next SetIdle and stops the load at its next
    // step (recognition, each block, each camera frame, the entry of the copy to primary memory,
    // which then fails as a failure of the critical section, or of the updater's run); from the
    // copy, the updater's run or a camera's configuration upload on, cancel is not allowed.
    bool RequestCancel();
    // Cancel allowed: a load may be cancelled right now.
    bool IsLoading() const;
    // Whether LoadBlocks is sending the image right now (a camera's too, which cannot be
    // cancelled then).
    bool IsLoadingBlocks() const { return loadingBlocks_.load(); }
    // Gives a simulated camera's channel, set up again while the load's critical section runs,
    // the version of the image the load handed over (a new channel starts from the device's).
    void KeepHandedOverVersion();
    // The version of the image a camera's load handed over, until its critical section ends;
    // empty otherwise.
    std::string VersionHandedOver() const;
    // Ends the load in progress for good, because its device is being released: the load's
    // loops stop at their next step, its pauses end at once, and no reset is sent afterwards.
    // Unlike RequestCancel it holds whatever the load's phase (a camera's too). Any thread.
    void Abort();
    bool IsAborted() const { return aborted_.load(); }
    bool IsCancelRequested() const { return cancelRequested_.load(); }
    // Set by the device when its connection vanishes during a load.
    void SetDeviceLost(bool lost) { deviceLost_.store(lost); }
    bool IsDeviceLost() const { return deviceLost_.load(); }
    double Progress() const { return progress_.load(); }
    void SetProgress(double progress) { progress_.store(progress); }

    // Hands the current event to the progress relay when one is set, else to the subscribers.
    void PublishEvent();
    LoadEvent CurrentEvent() const { return event_; }
    const std::wstring& DeviceId() const { return deviceId_; }

    void SetResetOverride(ResetOverride override) { resetOverride_ = std::move(override); }
    void SetProgressRelay(ProgressRelay relay) { progressRelay_ = std::move(relay); }
    void SetCameraImageSize(std::uint64_t size) { cameraImageSize_ = size; }
    // The image of the load about to start: its size and its block count (BlockSize, which throws
    // the integer 42 for a kind without blocks).
    void SetImage(std::uint64_t size) {
        imageSize_ = size;
        const std::uint64_t blockSize = BlockSize();
        blockCount_ = blockSize == 0 ? 0 : (size + blockSize - 1) / blockSize;
    }
    // The accumulator and the current event's progress back to 0.
    void ResetProgress() {
        progress_.store(0.0);
        event_.progress = 0;
    }
    // True when a channel speaks the "pjp" protocol; a failed lookup of any kind is false.
    bool HasPjpChannel();
    std::uint64_t CameraImageSize() const { return cameraImageSize_; }
    const CameraUploadHeader& UploadHeader() const { return uploadHeader_; }
    std::uint64_t ImageSize() const { return imageSize_; }
    std::uint64_t BlockCount() const { return blockCount_; }
    std::uint64_t BlockIndex() const { return blockIndex_; }

    // ---- Recognition ----------------------------------------------------------------------

    // Recognises the image for the product kind (unpacking a camera package), publishes
    // "starting" and loads its blocks. On success the message is the image's version text.
    LoadStepResult RecognizeImage(const SharedBytes& image, bool sizedErase);
    // More than 256 bytes, and for kProductKbr7 the signature word 0xBF098AC1 in front.
    bool ValidateImage(const SharedBytes& image) const;
    // "A.B.C" read from the image header; "0.0.0" for an image of 112 bytes or fewer.
    static std::string ReadImageVersion(const SharedBytes& image);

    // ---- Block load path ------------------------------------------------------------------

    // Loads the first `length` bytes (0: all) block by block on the "fw-load" channel.
    LoadStepResult LoadBlocks(const SharedBytes& image, std::uint64_t length, bool sizedErase);
    // Data bytes per frame: 56, or for the camera the channel's chunk size capped at 3072 (0 when
    // the channel has no room for data). Throws the integer 42 for a kind that is not loaded.
    std::uint32_t FrameSize();
    LoadStepResult EraseBlock(std::uint16_t blockNumber, std::uint16_t value);
    LoadStepResult WriteDataPacket(std::uint16_t frameIndex, const SharedBytes& frame);
    LoadStepResult WriteBlock(std::uint16_t blockNumber);
    LoadStepResult SendFileInfo();
    bool SendConfigArchive(const SharedBytes& archive);
    LoadStepResult CancelLoad();

    // ---- Critical section and reset -------------------------------------------------------

    // Recognition and block load, then the critical section.
    LoadStepResult LoadFirmware(const SharedBytes& image, bool resetWhenDone, bool sizedErase);
    // Copies the loaded blocks to primary memory and resets the device; cancel is refused from
    // here on.
    LoadStepResult CriticalSection(const std::string& versionText, bool resetWhenDone);
    LoadStepResult CopyBlocksToPrimary(std::uint16_t blockCount);
    // Publishes "resetting" with the given progress, waits 1 s and asks the device to restart:
    // false when the request did not go out or was not taken (a simulated camera whose document
    // is gone takes no commit of its image), true otherwise (what a device answers is not read).
    bool ResetDevice(int progress);

    // ---- Zfwup path -----------------------------------------------------------------------

    // Starts the device's own updater with the image checksum, polls it to its end and, with
    // `resetWhenDone`, power-resets the device. Only a "pjp" channel over the UDP socket
    // transport is served.
    LoadStepResult RunZfwup(configuration::Agent& agent, std::uint16_t checksum,
                            bool resetWhenDone);
    LoadStepResult PollZfwupStatus(configuration::Agent& agent, std::uint16_t checksum);
    bool PowerReset(configuration::Agent& agent);

    // Polls of one zfwup run before it is given up (about 30 minutes).
    static constexpr int kZfwupMaxPolls = 1800;
    static constexpr int kZfwupMaxSilentPolls = 10;

  private:
    std::shared_ptr<protocol::channel::Facade> LoadChannel();
    // Under the agent mutex: clears cancel allowed (the point of no return) unless a cancel was
    // asked, and answers false then, the window left open.
    bool CloseCancelWindow();
    // Publishes the "failure" of a cancelled load and answers it.
    LoadStepResult EndCanceled(int progress);
    // Waits `duration` unless Abort ends the wait first; false when aborted.
    bool PauseUnlessAborted(std::chrono::milliseconds duration);
    // Sends a firmware-load request and reads its status until it is confirmed (at most
    // 1 + `maxRetries` reads).
    LoadStepResult ConfirmedRequest(const Bytes& request, bool lengthForm, std::int64_t firstWaitMs,
                                    const char* refusal);
    // Progress as an integer, stored in the event.
    int StoreProgress();
    // Publishes when the progress passed `threshold` and neither cancel nor loss stops it.
    void PublishIfRisen(int& threshold, bool waitFirst);
    void PublishNotRecognised();
    void SetEvent(std::uint8_t code, int progress, std::string phase, std::string message);

    // Hands a simulated camera's load channel the image's version, and keeps it for a channel
    // set up again until the critical section ends.
    void HandOverVersion(const std::string& versionText);

    mutable std::mutex agentMutex_;
    std::string versionHandedOver_;  // guarded by agentMutex_
    std::atomic<bool> cancelRequested_{false};
    std::atomic<bool> aborted_{false};
    std::mutex abortMutex_;
    std::condition_variable abortWake_;
    bool cancelAllowed_ = false;  // guarded by agentMutex_
    std::atomic<bool> deviceLost_{false};
    std::atomic<bool> loadingBlocks_{false};
    // The block load took the channel: something of it may have reached the device, which a load
    // that ends early then tells to cancel.
    std::atomic<bool> blocksSent_{false};
    std::atomic<double> progress_{0.0};
    double phaseShare_ = 0.0;
    ResetOverride resetOverride_;
    LoadEvent event_;
    std::wstring deviceId_;
    std::uint64_t imageSize_ = 0;
    std::uint64_t blockCount_ = 0;
    std::uint64_t blockIndex_ = 0;
    CameraUploadHeader uploadHeader_;
    std::uint64_t cameraImageSize_ = 0;
    ProgressRelay progressRelay_;
};

}  // namespace zelkor::device::firmware
