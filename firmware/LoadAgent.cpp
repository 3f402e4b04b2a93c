/*
 * Carries a firmware image to a device in two stages, first as blocks over the load channel, then
 * as a copy to primary memory. LoadFirmware chains them: RecognizeImage runs LoadBlocks and hands
 * back the version text, and CriticalSection runs CopyBlocksToPrimary and resets where asked. The
 * stages share blockCount_, phaseShare_, progress_ and event_, so the copy relies on what the
 * block load left there. Cancel, device loss and abort arrive as flags that the loops test between
 * steps. The camera kind, kProductRk47, takes its own packets and a single block, while the other
 * kinds take numbered requests confirmed by status replies.
 */
#include "firmware/LoadAgent.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "Utilities/DataChunker.h"
#include "Utilities/Time.h"
#include "command/Command.h"
#include "network/Channel.h"
#include "protocol/CameraPacket.h"
#include "protocol/ConnectionFacade.h"
#include "protocol/FirmwarePackets.h"
#include "protocol/MockChannelFacades.h"
#include "protocol/SpiUdpChannelFacades.h"
#include "protocol/UvcChannelFacade.h"

namespace zelkor::device::firmware {

namespace pconn = protocol::connection;

namespace {

using namespace std::chrono_literals;
using protocol::ParseResult;
using protocol::camera::FirmwarePacket;
using protocol::firmware_load::CommandPacket;
using utilities::timing::SleepFor;
using Facade = protocol::channel::Facade;

constexpr const char* kLoadProtocol = "fw-load";
constexpr const char* kCanceledDuringLoad = "Firmware update canceled by external actor.";
constexpr const char* kDisconnectedDuringLoad = "Device disconnected during update.";
constexpr const char* kNotCommitted = "The camera took no commit of its image.";
constexpr const char* kCanceledBeforeCopy = "Firmware update canceled by external actor;";
constexpr const char* kAborted = "The firmware load was ended: its device is being released.";
// Ends in a space because CriticalSection appends the copy's own message to it.
constexpr const char* kCriticalFailure =
    "FIRMWARE UPDATE FAILED IN CRITICAL SECTION. DO NOT UNPLUG YOUR DEVICE. REATTEMPT THE UPDATE. "
    "IF THIS FAILURE OCCURS ON SUCCESSIVE UPDATES CONTACT SUPPORT. ";

// Reads of one erase or block write: the first and up to five more while the device is busy.
constexpr int kStatusRetries = 5;
// Reads of one copy to primary memory: the first and up to 100 more.
constexpr int kCopyRetries = 100;

// Camera firmware functions.
constexpr std::uint8_t kCameraFrame = 1;
constexpr std::uint8_t kCameraReset = 2;
constexpr std::uint8_t kCameraEndOfTransfer = 3;
constexpr std::uint8_t kCameraFileInfo = 32;
// One leading byte and three 32-bit values: 1 + 3 * 4 = 13. The values are the frame's offset, the
// image size and the frame's length, filled in by LoadBlocks.
constexpr std::size_t kCameraFrameHeader = 13;

// Tells a channel failure from a refusal by the device through the wording of the reply's message.
// The search is case-sensitive, so a parser message reworded to gain or lose "channel" changes
// channelFailure, and with it whether RecognizeImage goes on to Cancel.
bool NamesChannel(const std::string& message) {
    return message.find("channel") != std::string::npos;
}

LoadStepResult Failed(std::string message, bool channelFailure) {
    return LoadStepResult{false, std::move(message), channelFailure};
}

std::uint8_t Low(std::uint64_t value) {
    return static_cast<std::uint8_t>(value & 0xFF);
}
// Bits above the sixteenth are dropped: 0x1234 gives 0x12 here and 0x34 from Low.
std::uint8_t High(std::uint64_t value) {
    return static_cast<std::uint8_t>((value >> 8) & 0xFF);
}

// A firmware-load request: kind 1, the command byte, then two 16-bit values low byte first.
Bytes Request(std::uint8_t command, std::uint16_t first, std::uint16_t second) {
    // Request(0, 5, 300) gives 1, 0, 0, 5, 0, 44, 1, as 300 is 1 * 256 + 44.
    return Bytes{1, command, 0, Low(first), High(first), Low(second), High(second)};
}

// Overwrites four bytes in place and does not grow the buffer, so the caller must have sized it to
// at least at + 4. The value 259 is stored as 3, 1, 0, 0.
void PutLe32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// A channel without a transport answers -1, so callers can compare the type without a null check
// of their own.
std::int32_t TransportType(const std::shared_ptr<Facade>& channel) {
    const auto& transport = channel->TransportChannel();
    return transport ? transport->GetChannelType() : -1;
}

bool IsUvc(const std::shared_ptr<Facade>& channel) {
    return TransportType(channel) == network::transport::kChannelUvc;
}

// A simulated camera: a mock document read from a file or held by the mock server.
bool IsSimulated(const std::shared_ptr<Facade>& channel) {
    const std::int32_t type = TransportType(channel);
    return type == network::transport::kChannelFile ||
           type == network::transport::kChannelMockSocket;
}

// A simulated camera takes the version of the image it flashes as its firmware version.
void GiveVersion(const std::shared_ptr<Facade>& channel, const std::string& versionText) {
    if (!IsSimulated(channel)) {
        return;
    }
    // The transport type alone does not prove the facade's class; a channel that is not a Mock is
    // left as it is.
    if (auto mock = std::dynamic_pointer_cast<protocol::channel::Mock>(channel)) {
        mock->SetFirmwareVersion(versionText);
    }
}

// On SPI the device answers only after a one-byte prompt; its own result tells nothing.
void PromptReply(const std::shared_ptr<Facade>& channel) {
    if (TransportType(channel) != network::transport::kChannelSpi) {
        return;
    }
    if (auto spi = std::dynamic_pointer_cast<protocol::channel::SPI>(channel)) {
        spi->RequestFirmwareLoadReply();
    }
}

// Releases the channel's lock on every exit of a locked stretch.
class ChannelLock {
  public:
    // Waits for the lock with no way out, so held_ keeps its default of true and the destructor
    // unlocks.
    explicit ChannelLock(std::shared_ptr<Facade> channel) : channel_(std::move(channel)) {
        channel_->Lock();
    }
    // Gives up waiting for the lock once `stop` answers true: nothing is held then (Held).
    ChannelLock(std::shared_ptr<Facade> channel, const std::function<bool()>& stop)
        : channel_(std::move(channel)), held_(channel_->LockUnless(stop)) {}
    ~ChannelLock() {
        if (held_) {
            channel_->Unlock();
        }
    }
    // A copy would unlock the channel a second time.
    ChannelLock(const ChannelLock&) = delete;
    ChannelLock& operator=(const ChannelLock&) = delete;
    bool Held() const { return held_; }

  private:
    // Shared ownership keeps the channel alive until the destructor has unlocked it, even if the
    // agent is given another one meanwhile.
    std::shared_ptr<Facade> channel_;
    bool held_ = true;
};

}  // namespace

const std::vector<std::string> LoadAgent::kChannelPreferences = {
    "uvc", "hid-pjp", "hid", "udp-pjp", "udp", "mock-pjp", "mock", "spi-pjp", "spi"};

// Lays out the name field, then the size low byte first, then the digest. With a 128-byte name
// field the size sits at 128 and the digest starts at 132. The record starts zero-filled, so a
// shorter name stays NUL-terminated and bytes past the digest are zero.
Bytes CameraUploadHeader::ToRecord() const {
    Bytes record(kRecordSize, 0);
    std::copy(name.begin(), name.end(), record.begin());
    PutLe32(record, kNameSize, size);
    std::copy(digest.begin(), digest.end(), record.begin() + kNameSize + 4);
    return record;
}

LoadAgent::LoadAgent(std::int32_t productKind, std::wstring deviceId)
    : Invoker(productKind), deviceId_(std::move(deviceId)) {
    channelPreferences_ = kChannelPreferences;
}

LoadAgent::~LoadAgent() = default;

// ---- State, cancel and publication ---------------------------------------------------------

std::uint64_t LoadAgent::BlockSize() const {
    // The camera's image is one block as large as itself, so imageSize_ must be set before this is
    // called for it. RecognizeImage does so, and an image of 1000 bytes then counts (1000 + 1000 -
    // 1) / 1000 = 1 block. A kind not listed throws instead of loading with a guessed size.
    switch (productKind_) {
        case pconn::kProductKbr5:
        case pconn::kProductKbr6:
        case pconn::kProductKbr7:
        case pconn::kProductQmxSystemHub:
            return kBlockSize;
        case pconn::kProductRk47:
            return imageSize_;
        default:
            throw command::kMissingChannelOrArgument;
    }
}

// Called by RecognizeImage when blocks may have reached the device and the load then failed. Kbr5
// and Kbr7 take a cancel command, Kbr6 is reset instead, and the remaining kinds are sent nothing.
// Passing event_.progress keeps the reset event at the progress already reached.
void LoadAgent::Cancel() {
    switch (productKind_) {
        case pconn::kProductKbr5:
        case pconn::kProductKbr7:
            CancelLoad();
            break;
        case pconn::kProductKbr6:
            ResetDevice(event_.progress);
            break;
        default:
            break;
    }
}

// Drops a pending cancel and reopens the window under one lock, so RequestCancel cannot slip in
// between and have its request erased after being accepted.
void LoadAgent::SetIdle() {
    std::lock_guard<std::mutex> lock(agentMutex_);
    cancelRequested_.store(false);
    cancelAllowed_ = true;
}

bool LoadAgent::RequestCancel() {
    std::lock_guard<std::mutex> lock(agentMutex_);
    if (!cancelAllowed_) {
        return false;
    }
    cancelRequested_.store(true);
    return true;
}

// Shares agentMutex_ with RequestCancel, which settles their race: a cancel accepted first makes
// this return false, and one that comes later is refused. RecognizeImage calls it just before the
// camera gets its configuration.
bool LoadAgent::CloseCancelWindow() {
    std::lock_guard<std::mutex> lock(agentMutex_);
    if (cancelRequested_.load()) {
        return false;
    }
    cancelAllowed_ = false;
    return true;
}

// Runs before the "starting" event is set, when event_ may still describe an earlier load, so
// SetEvent fills in the whole event first.
LoadStepResult LoadAgent::EndCanceled(int progress) {
    SetEvent(0, progress, "failure", kCanceledDuringLoad);
    PublishEvent();
    return Failed(kCanceledDuringLoad, false);
}

bool LoadAgent::IsLoading() const {
    std::lock_guard<std::mutex> lock(agentMutex_);
    return cancelAllowed_;
}

// The flag is set under abortMutex_ so that a thread in PauseUnlessAborted cannot test it, find it
// clear and then miss the wake-up.
void LoadAgent::Abort() {
    {
        std::lock_guard<std::mutex> lock(abortMutex_);
        aborted_.store(true);
    }
    abortWake_.notify_all();
}

// Returns false when the agent was aborted, during the pause or before it. Callers then stop what
// they were doing rather than send the next packet.
bool LoadAgent::PauseUnlessAborted(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(abortMutex_);
    return !utilities::timing::SleepUnless(abortWake_, lock, duration,
                                           [this] { return aborted_.load(); });
}

// A relay takes the event in place of the subscribers, not in addition to them.
void LoadAgent::PublishEvent() {
    if (progressRelay_) {
        progressRelay_(event_);
    } else {
        Publish(event_);
    }
}

// Clears channelFailure, so the flag of a failed load does not carry over into the next one. Steps
// that assign only phase or message leave the other fields standing.
void LoadAgent::SetEvent(std::uint8_t code, int progress, std::string phase, std::string message) {
    event_.code = code;
    event_.progress = progress;
    event_.phase = std::move(phase);
    event_.message = std::move(message);
    event_.deviceId = deviceId_;
    event_.channelFailure = 0;
}

// Truncates to a whole percent: 13.33 becomes 13 and 99.9 becomes 99. The fraction stays in
// progress_, so small steps still add up.
int LoadAgent::StoreProgress() {
    event_.progress = static_cast<std::int32_t>(progress_.load());
    return event_.progress;
}

void LoadAgent::PublishIfRisen(int& threshold, bool waitFirst) {
    const int progress = StoreProgress();
    if (progress <= threshold || cancelRequested_.load() || deviceLost_.load() ||
        aborted_.load()) {
        return;
    }
    threshold = progress;
    // The threshold is already raised here, so an abort during the pause drops this event.
    if (waitFirst && !PauseUnlessAborted(1s)) {
        return;
    }
    PublishEvent();
}

// A lookup that throws counts as having no such channel, which lets callers ask without a handler.
bool LoadAgent::HasPjpChannel() {
    try {
        return GetChannel("pjp", "") != nullptr;
    } catch (...) {
        return false;
    }
}

std::shared_ptr<Facade> LoadAgent::LoadChannel() {
    return GetChannel(kLoadProtocol, "");
}

// ---- Block load path -----------------------------------------------------------------------

std::uint32_t LoadAgent::FrameSize() {
    auto channel = LoadChannel();
    switch (productKind_) {
        case pconn::kProductKbr5:
        case pconn::kProductKbr6:
        case pconn::kProductKbr7:
        case pconn::kProductQmxSystemHub:
            return kFrameSize;
        case pconn::kProductRk47: {
            if (!IsUvc(channel)) {
                return kCameraFrameSize;
            }
            // The data control carries a 13-byte chunk header before its data; a control with
            // no room for data gives no frame size at all.
            auto uvc = std::dynamic_pointer_cast<protocol::channel::Uvc>(channel);
            // A UVC transport whose facade is not a Uvc counts as having no room. The resulting 0
            // makes LoadBlocks end with a channel failure before it sends anything.
            const std::int32_t room = uvc ? uvc->ChunkDataSize() : 0;
            if (room <= 0) {
                return 0;
            }
            return std::min<std::uint32_t>(static_cast<std::uint32_t>(room), kCameraFrameSize);
        }
        default:
            throw command::kMissingChannelOrArgument;
    }
}

// Writes one request, then reads its status until the reply no longer asks for a retry or the
// sixth read is in. The refusal text serves a write that the channel rejects; a bad status comes
// back with an empty message, to which EraseBlock's and WriteBlock's caller adds its own words.
LoadStepResult LoadAgent::ConfirmedRequest(const Bytes& request, bool lengthForm,
                                           std::int64_t firstWaitMs, const char* refusal) {
    auto channel = LoadChannel();
    auto packet = std::make_shared<CommandPacket>(MakeSharedBytes(request), lengthForm);
    if (!channel->Write(packet)) {
        return Failed(refusal, true);
    }
    // Only WriteBlock asks for a wait before the first read, of 20 ms; EraseBlock passes 0.
    if (firstWaitMs > 0) {
        SleepFor(std::chrono::milliseconds(firstWaitMs));
    }
    ParseResult check;
    for (int retries = 0;; ++retries) {
        // Inside the loop because an SPI device needs a fresh prompt for each reply, retries
        // included.
        PromptReply(channel);
        check = packet->ParseReply(channel->Read());
        if (!check.retry || retries >= kStatusRetries) {
            break;
        }
        SleepFor(std::chrono::milliseconds(check.retryDelay));
    }
    // A device that never gave the expected status has not done the work.
    return LoadStepResult{check.success && !check.retry, "", NamesChannel(check.message)};
}

// The camera has no erase step and reports success with nothing sent. For the others, LoadBlocks
// puts the number of blocks, or 0, in value.
LoadStepResult LoadAgent::EraseBlock(std::uint16_t blockNumber, std::uint16_t value) {
    if (productKind_ == pconn::kProductRk47) {
        return LoadStepResult{true, "", false};
    }
    return ConfirmedRequest(Request(0, blockNumber, value), false, 0,
                            "Failed to write erase block packet to channel.");
}

// Must follow the block's data packets, as it asks the device to write what they delivered. Its
// status is the first confirmation of them, since WriteDataPacket reads no reply.
LoadStepResult LoadAgent::WriteBlock(std::uint16_t blockNumber) {
    if (productKind_ == pconn::kProductRk47) {
        return LoadStepResult{true, "", false};
    }
    return ConfirmedRequest(Request(1, blockNumber, 0), true, 20,
                            "Failed to write erase block packet to the channel.");
}

// Puts a 7-byte header before the data: the frame index sits low byte first at bytes 3 and 4, so
// index 258 is sent as 2, 1. The length has a single byte, which limits a frame to 255 bytes. A
// null frame goes out as a header with length 0.
LoadStepResult LoadAgent::WriteDataPacket(std::uint16_t frameIndex, const SharedBytes& frame) {
    auto channel = LoadChannel();
    const std::size_t length = frame ? frame->size() : 0;
    Bytes bytes{0, 0, 0, Low(frameIndex), High(frameIndex), static_cast<std::uint8_t>(length), 0};
    if (frame) {
        bytes.insert(bytes.end(), frame->begin(), frame->end());
    }
    auto packet = std::make_shared<CommandPacket>(MakeSharedBytes(std::move(bytes)), true);
    if (!channel->Write(packet)) {
        return Failed("Failed to write data packet to channel.", true);
    }
    return LoadStepResult{true, "", false};
}

LoadStepResult LoadAgent::SendFileInfo() {
    auto channel = LoadChannel();
    // Held in a local because the packet is given only a pointer to its bytes, which must stay
    // valid through the write.
    Bytes record = uploadHeader_.ToRecord();
    auto packet = std::make_shared<FirmwarePacket>(0, kCameraFileInfo, record.data());
    if (!channel->Write(packet)) {
        return Failed("Channel rejected the packet write command.", true);
    }
    return LoadStepResult{true, "", false};
}

// A null archive is uploaded as an empty one. RecognizeImage does not look at the result, so a
// refused archive does not stop the load.
bool LoadAgent::SendConfigArchive(const SharedBytes& archive) {
    if (productKind_ != pconn::kProductRk47) {
        return false;
    }
    auto channel = LoadChannel();
    if (IsUvc(channel)) {
        auto uvc = std::dynamic_pointer_cast<protocol::channel::Uvc>(channel);
        return uvc && uvc->UploadConfigArchive(archive ? *archive : Bytes{}) == 0;
    }
    // A simulated camera keeps no configuration of its own.
    return TransportType(channel) == network::transport::kChannelFile;
}

// Success means that both packets were written. The single reply is read after the status request
// and feeds only channelFailure; it does not show whether the device dropped the load.
LoadStepResult LoadAgent::CancelLoad() {
    auto channel = LoadChannel();
    auto cancel = std::make_shared<CommandPacket>(MakeSharedBytes({1, 4, 0, 0, 0, 0, 0, 0}), true);
    if (!channel->Write(cancel)) {
        return Failed("Failed to write cancel packet to the channel.", true);
    }
    auto status = std::make_shared<CommandPacket>(MakeSharedBytes({1, 5, 0, 0, 0, 0, 0, 0}), true);
    if (!channel->Write(status)) {
        return Failed("Failed to write request cancel status packet to the channel.", true);
    }
    const ParseResult check = status->ParseReply(channel->Read());
    return LoadStepResult{true, "", NamesChannel(check.message)};
}

// Sends the image under the channel lock, block by block: an erase where one is due, the frames,
// then the write request with its confirmation. A length of 0, or one beyond the image, stands for
// the whole image.
LoadStepResult LoadAgent::LoadBlocks(const SharedBytes& image, std::uint64_t length,
                                     bool sizedErase) {
    // A loss noted during an earlier load must not end this one. An abort is left standing, so one
    // asked before the load still ends it.
    deviceLost_.store(false);
    blocksSent_.store(false);
    loadingBlocks_.store(true);
    struct Loaded {
        std::atomic<bool>& loading;
        // Clears the flag on each way out, including an exception thrown by FrameSize or BlockSize
        // for an unlisted kind.
        ~Loaded() { loading.store(false); }
    } loaded{loadingBlocks_};
    const SharedBytes bytes = image ? image : MakeSharedBytes();
    if (length == 0 || length > bytes->size()) {
        length = bytes->size();
    }

    const std::uint32_t frameSize = FrameSize();
    if (frameSize == 0) {
        return Failed("The camera channel has no room for firmware data.", true);
    }
    // The lower bound of 1 keeps the chunker from being given a block size of 0, which BlockSize
    // returns for a camera whose imageSize_ is 0.
    const std::uint64_t blockSize = std::max<std::uint64_t>(BlockSize(), 1);
    utilities::DataChunker blocks(bytes, length, blockSize);
    // An imageSize_ of 0 marks a new load, and RecognizeImage sets it for the kinds other than the
    // camera. While it is nonzero, a further call goes on from the current blockIndex_. The camera
    // comes with its size and block count already set.
    if (imageSize_ == 0) {
        imageSize_ = bytes->size();
        blockCount_ = blocks.chunkCount;
        blockIndex_ = 0;
    }

    event_.phase = "loading blocks";
    PublishEvent();

    auto channel = LoadChannel();
    const bool uvc = IsUvc(channel);
    std::size_t recordSize = 0;
    if (uvc) {
        if (auto camera = std::dynamic_pointer_cast<protocol::channel::Uvc>(channel)) {
            recordSize = static_cast<std::size_t>(std::max(camera->DataControlLength(), 0));
        }
    }
    // Both divisors are at least 1, so an empty image does not divide by zero.
    const double blocksForStep = static_cast<double>(std::max<std::uint64_t>(blockCount_, 1));
    const double imageForStep = static_cast<double>(std::max<std::uint64_t>(imageSize_, 1));
    double blockStep = 0.0;
    // The percentage that the block load may fill, leaving the rest to the copy. It is a member
    // because CopyBlocksToPrimary builds the camera's progress on it: 30 plus half of a reported
    // 100 gives 80.
    switch (productKind_) {
        case pconn::kProductKbr5:
            phaseShare_ = 99.9;
            break;
        case pconn::kProductKbr6:
            phaseShare_ = 40;
            break;
        case pconn::kProductRk47:
            phaseShare_ = 30;
            break;
        default:
            phaseShare_ = 80;
            break;
    }
    if (productKind_ != pconn::kProductRk47) {
        // Kbr6 with 8 blocks gains 40 / 8 = 5 per block. The camera has one block and counts by
        // frame bytes instead.
        blockStep = phaseShare_ / blocksForStep;
    }
    // Request fields are 16 bits wide, so block counts and numbers are narrowed to fit them.
    const auto blockCount16 = static_cast<std::uint16_t>(blockCount_);
    int published = static_cast<int>(progress_.load());

    {
        // The channel may be busy with another load of the same device (another manager's, on the
        // same document) for as long as that one runs: this load still stops at once when asked.
        const ChannelLock lock(channel, [this] {
            return cancelRequested_.load() || deviceLost_.load() || aborted_.load();
        });
        // The lock was not taken, so nothing was sent and blocksSent_ is still false, which keeps
        // RecognizeImage from cancelling the other load. An abort is named before a loss, and a
        // loss before a cancel, when several are set.
        if (!lock.Held()) {
            return Failed(aborted_.load()     ? kAborted
                          : deviceLost_.load() ? kDisconnectedDuringLoad
                                               : kCanceledDuringLoad,
                          false);
        }
        // From here on the device may hold part of an image, so a failed load has something to
        // cancel.
        blocksSent_.store(true);
        for (std::uint64_t taken = 0; taken < blocks.chunkCount; ++taken) {
            if (cancelRequested_.load()) {
                return Failed(kCanceledDuringLoad, false);
            }
            if (deviceLost_.load()) {
                return Failed(kDisconnectedDuringLoad, false);
            }
            if (aborted_.load()) {
                return Failed(kAborted, false);
            }
            // blockIndex_ counts from 0, while requests number the blocks from kFirstBlockNumber.
            const auto blockNumber = static_cast<std::uint16_t>(blockIndex_ + kFirstBlockNumber);

            // Kbr6 erases each block just before filling it; the other listed kinds erase once,
            // ahead of the first block. Testing blockIndex_ rather than taken keeps a continuing
            // call from erasing blocks already written.
            const bool eraseNow =
                productKind_ == pconn::kProductKbr6 ||
                ((productKind_ == pconn::kProductKbr5 || productKind_ == pconn::kProductKbr7 ||
                  productKind_ == pconn::kProductQmxSystemHub) &&
                 blockIndex_ == 0);
            if (eraseNow) {
                const std::uint16_t value =
                    (productKind_ == pconn::kProductKbr5 && !sizedErase) ? 0 : blockCount16;
                LoadStepResult erase = EraseBlock(blockNumber, value);
                // A refused erase gets one more try after a cancel and a short wait. That second
                // request carries the block count even where the first, for Kbr5 without
                // sizedErase, carried 0.
                if (!erase.success &&
                    (productKind_ == pconn::kProductKbr5 || productKind_ == pconn::kProductKbr7)) {
                    CancelLoad();
                    SleepFor(100ms);
                    erase = EraseBlock(blockNumber, blockCount16);
                }
                if (!erase.success) {
                    return Failed("Failed to erase block " + std::to_string(value) + ". " +
                                      erase.message,
                                  erase.channelFailure);
                }
            }

            if (productKind_ == pconn::kProductRk47) {
                const LoadStepResult info = SendFileInfo();
                if (!info.success) {
                    return Failed("Failed to send file info to device: " + info.message,
                                  info.channelFailure);
                }
            }

            blocks.Next();
            utilities::DataChunker frames(blocks.current.bytes, frameSize);
            bool lastFrame = false;
            // The frame is sent after Next has reported it as the last, so the final, possibly
            // shorter, frame still goes out. The index starts again at 0 in each block.
            for (std::uint64_t i = 0; !lastFrame; ++i) {
                lastFrame = frames.Next();
                const SharedBytes& frame = frames.current.bytes;
                // For the kinds other than the camera, only an abort ends the load between the
                // frames of a block. A cancel or a loss waits for the next block, or for
                // CopyBlocksToPrimary after the last one.
                if (aborted_.load()) {
                    return Failed(kAborted, false);
                }
                if (productKind_ == pconn::kProductRk47) {
                    if (cancelRequested_.load()) {
                        return Failed(kCanceledDuringLoad, false);
                    }
                    // The camera's image is one block: its loss ends the load at the next frame.
                    if (deviceLost_.load()) {
                        return Failed(kDisconnectedDuringLoad, false);
                    }
                    Bytes record(kCameraFrameHeader, 0);
                    record[0] = 1;
                    // The offset uses the nominal frame size, as only the last frame may be
                    // shorter: with frames of 1000 bytes, frame 3 starts at 3000. The true length
                    // goes into the last header field, which lets the padding be told from data.
                    PutLe32(record, 1, static_cast<std::uint32_t>(i * frameSize));
                    PutLe32(record, 5, static_cast<std::uint32_t>(imageSize_));
                    PutLe32(record, 9, static_cast<std::uint32_t>(frame->size()));
                    record.insert(record.end(), frame->begin(), frame->end());
                    // The camera channel writes whole data-control records: a short frame travels
                    // zero-padded.
                    record.resize(std::max<std::size_t>(kCameraFrameHeader + frameSize,
                                                        recordSize),
                                  0);
                    auto packet = std::make_shared<FirmwarePacket>(0, kCameraFrame, record.data());
                    if (!channel->Write(packet)) {
                        return Failed("The channel refused the packet write.", true);
                    }
                    // The frame's share of the phase by its bytes: a last frame shorter than the
                    // others (an image smaller than a frame) counts its own, so that the phase
                    // never counts past its share.
                    progress_.store(progress_.load() +
                                    phaseShare_ * static_cast<double>(frame->size()) / imageForStep);
                    // Without UVC each new percent is preceded by a one-second pause, so the load
                    // is held back each time its progress rises.
                    PublishIfRisen(published, !uvc);
                } else {
                    const LoadStepResult data =
                        WriteDataPacket(static_cast<std::uint16_t>(i), frame);
                    if (!data.success) {
                        return Failed("The data channel rejected packet write on block " +
                                          std::to_string(blockIndex_) + " at packet " +
                                          std::to_string(i) + ".",
                                      true);
                    }
                }
            }

            if (productKind_ != pconn::kProductRk47) {
                const LoadStepResult written = WriteBlock(blockNumber);
                if (!written.success) {
                    return Failed("Failed to write block " + std::to_string(blockIndex_) + ". " +
                                      written.message,
                                  written.channelFailure);
                }
                // The index and the progress move only once the device has confirmed the block, so
                // a failure message names the block that failed.
                ++blockIndex_;
                progress_.store(progress_.load() + blockStep);
                PublishIfRisen(published, false);
            }
        }
    }

    if (productKind_ == pconn::kProductRk47) {
        // An abort during this pause leaves the end-of-transfer packet unsent.
        if (!PauseUnlessAborted(1s)) {
            return Failed(kAborted, false);
        }
        auto end = std::make_shared<FirmwarePacket>(0, kCameraEndOfTransfer);
        if (!channel->Write(end)) {
            return Failed("Error transferring file to device. " + std::to_string(blockIndex_) +
                              " blocks written to secondary memory.",
                          true);
        }
    }
    return LoadStepResult{true, "", false};
}

// ---- Critical section and reset ------------------------------------------------------------

LoadStepResult LoadAgent::LoadFirmware(const SharedBytes& image, bool resetWhenDone,
                                       bool sizedErase) {
    LoadStepResult result = RecognizeImage(image, sizedErase);
    if (!result.success) {
        return result;
    }
    // On success RecognizeImage puts the image's version text in message. A failed block load has
    // returned above, so the copy is not asked for.
    return CriticalSection(result.message, resetWhenDone);
}

// Storing and applying the version under one lock keeps KeepHandedOverVersion from seeing it half
// done. LoadChannel runs with agentMutex_ held, so nothing it reaches may take that mutex again.
void LoadAgent::HandOverVersion(const std::string& versionText) {
    std::lock_guard<std::mutex> lock(agentMutex_);
    versionHandedOver_ = versionText;
    GiveVersion(LoadChannel(), versionText);
}

// Applies the version again to the channel in use now. The empty string means that no camera load
// is in its critical section, and then nothing is touched.
void LoadAgent::KeepHandedOverVersion() {
    std::lock_guard<std::mutex> lock(agentMutex_);
    if (!versionHandedOver_.empty()) {
        GiveVersion(LoadChannel(), versionHandedOver_);
    }
}

std::string LoadAgent::VersionHandedOver() const {
    std::lock_guard<std::mutex> lock(agentMutex_);
    return versionHandedOver_;
}

LoadStepResult LoadAgent::CriticalSection(const std::string& versionText, bool resetWhenDone) {
    {
        // New cancels are refused from here. One accepted earlier is not lost, as
        // CopyBlocksToPrimary tests cancelRequested_ before it sends anything.
        std::lock_guard<std::mutex> lock(agentMutex_);
        cancelAllowed_ = false;
    }
    // The version a camera is handed goes with the load to a channel its device is set up with
    // again meanwhile (its source went and came back), until the load's critical section ends.
    struct Forget {
        LoadAgent& agent;
        // Takes agentMutex_ itself, so no return from this function may happen with that mutex
        // held; the scopes that lock it close first.
        ~Forget() {
            std::lock_guard<std::mutex> lock(agent.agentMutex_);
            agent.versionHandedOver_.clear();
        }
    } forget{*this};
    if (productKind_ == pconn::kProductRk47) {
        HandOverVersion(versionText);
    }
    const LoadStepResult copy = CopyBlocksToPrimary(static_cast<std::uint16_t>(blockCount_));
    if (!copy.success) {
        const std::string message = kCriticalFailure + copy.message;
        event_.phase = "failure";
        event_.message = message;
        if (progress_.load() < 100) {
            PublishEvent();
        }
        return Failed(message, copy.channelFailure);
    }
    if (productKind_ == pconn::kProductRk47) {
        HandOverVersion(versionText);
    }
    // The range test relies on Kbr5, Kbr6 and Kbr7 having neighbouring values. A simulated camera
    // has had its reset inside the copy.
    if (resetWhenDone && productKind_ >= pconn::kProductKbr5 &&
        productKind_ <= pconn::kProductKbr7) {
        ResetDevice(event_.progress);
    }
    SetIdle();
    return LoadStepResult{true, copy.message, copy.channelFailure};
}

// Asks the device to move the loaded blocks to primary memory and polls until it confirms, fails
// or runs out of retries. The early checks come before any packet, so a load stopped by then
// leaves primary memory as it was.
LoadStepResult LoadAgent::CopyBlocksToPrimary(std::uint16_t blockCount) {
    if (cancelRequested_.load()) {
        return Failed(kCanceledBeforeCopy, false);
    }
    // A device lost as its last block went out is not asked to copy (nor reset).
    if (deviceLost_.load()) {
        return Failed(kDisconnectedDuringLoad, false);
    }
    if (aborted_.load()) {
        return Failed(kAborted, false);
    }
    double step = 0.0;
    // What one poll adds to the progress. For Kbr5, which comes in at 99.9, even 101 polls add
    // only about 0.017, so it stays at 99. The camera adds nothing here and takes its progress
    // from the reply's payload.
    switch (productKind_) {
        case pconn::kProductKbr5:
            step = 1.0 / 6000.0;
            break;
        case pconn::kProductKbr6:
            step = 2.0 / 3.0;
            break;
        case pconn::kProductKbr7:
            step = 2.0 / 3.0;
            progress_.store(60);
            event_.progress = 60;
            break;
        case pconn::kProductQmxSystemHub:
            step = 1.0 / 3.0;
            break;
        default:
            break;
    }
    // The progress published last; a poll publishes once the accumulator passes it.
    double threshold = event_.progress + step;
    if (productKind_ == pconn::kProductKbr7) {
        threshold = 60;
    } else if (productKind_ == pconn::kProductRk47) {
        threshold = event_.progress;
    }

    event_.code = 0;
    event_.phase = "copying blocks to primary memory";
    if (!cancelRequested_.load() && !deviceLost_.load()) {
        PublishEvent();
    }

    auto channel = LoadChannel();
    const bool camera = productKind_ == pconn::kProductRk47;
    const bool uvc = IsUvc(channel);
    // Held over the whole polling loop. ResetDevice is called under it for a simulated camera,
    // which works because its camera branch does not lock the channel again.
    ChannelLock lock(channel);
    std::shared_ptr<CommandPacket> copy;
    if (!camera) {
        copy = std::make_shared<CommandPacket>(MakeSharedBytes(Request(2, 0, blockCount)), false);
        if (!channel->Write(copy)) {
            return Failed("Failed to write copy memory packet to the channel.", true);
        }
    }
    SleepFor(20ms);

    LoadStepResult outcome;
    bool committed = true;
    for (int polls = 0;; ) {
        ParseResult result;
        if (camera) {
            if (uvc) {
                FirmwarePacket request;
                result = request.ParseReply(channel->Read());
            } else {
                // A simulated camera flashes at once: the poll count stands for its progress.
                result.success = true;
                // Starting at 30, poll n sets the progress to 31 + n / 2 in whole numbers. Poll 98
                // reaches 80, so poll 99 no longer asks for a retry and leads to the reset at 80.
                result.retry = progress_.load() < 80;
                result.payload = Bytes{static_cast<std::uint8_t>(polls)};
                if (!PauseUnlessAborted(100ms)) {
                    return Failed(kAborted, false);
                }
            }
        } else {
            PromptReply(channel);
            result = copy->ParseReply(channel->Read());
        }
        // Compared before polls is raised, so the retry that follows poll 99 is still allowed and
        // the one after poll 100 is not.
        const bool retry = result.retry && polls < kCopyRetries;
        ++polls;

        if (camera) {
            if (!result.payload.empty()) {
                // The halving is done in whole numbers: a payload of 45 gives 30 + 22 = 52.
                // Setting the progress one above the threshold makes the check below publish this
                // poll, unless a cancel or a loss is set.
                threshold = phaseShare_ + result.payload[0] / 2;
                progress_.store(threshold + 1);
            }
            if (!retry) {
                if (uvc) {
                    event_.code = 1;
                    event_.phase = "resetting";
                } else if (IsSimulated(channel) && !aborted_.load()) {
                    // A simulated camera that took no commit (its document went) flashed nothing.
                    committed = ResetDevice(80);
                }
            }
        }
        // Kbr7 is polled at a fixed two seconds, the others at the delay their reply asks for.
        if (retry && !PauseUnlessAborted(productKind_ == pconn::kProductKbr7
                                             ? std::chrono::milliseconds(2000)
                                             : std::chrono::milliseconds(result.retryDelay))) {
            return Failed(kAborted, false);
        }
        progress_.store(progress_.load() + step);
        const int progress = StoreProgress();
        // Compares the truncated progress with a threshold that may hold a fraction. Kbr6 entering
        // at 40 starts with 40.67: the first poll reaches 40.67, truncated to 40, and stays
        // silent; the second reaches 41.33 and publishes 41.
        if (progress > threshold && !cancelRequested_.load() && !deviceLost_.load()) {
            threshold = progress;
            PublishEvent();
        }
        // Done only when the device confirmed it: still busy after the last poll is a failure.
        outcome.success = result.success && !result.retry && committed;
        if (!committed) {
            outcome.message = kNotCommitted;
        }
        outcome.channelFailure = NamesChannel(result.message);
        if (!retry) {
            break;
        }
    }
    return outcome;
}

// Announces the reset, waits a second, then sends what the kind needs. For a simulated camera the
// result decides whether the image counts as committed, so false there turns the whole copy into a
// failure.
bool LoadAgent::ResetDevice(int progress) {
    event_.code = 1;
    event_.phase = "resetting";
    event_.progress = progress;
    event_.deviceId = deviceId_;
    // Published before the reset is sent, while the device is still there to be reported on.
    PublishEvent();
    if (!PauseUnlessAborted(1s)) {
        return false;  // the device is being released: no reset
    }
    auto channel = LoadChannel();
    if (productKind_ >= pconn::kProductKbr5 && productKind_ <= pconn::kProductKbr7) {
        // An override replaces the reset packet altogether and runs without the channel lock.
        if (resetOverride_) {
            return resetOverride_();
        }
        auto reset = std::make_shared<CommandPacket>(MakeSharedBytes(Request(3, 0, 0)), false);
        // Callers must not hold the lock when they reach this branch. Cancel and CriticalSection
        // come here after LoadBlocks and CopyBlocksToPrimary have released theirs.
        ChannelLock lock(channel);
        try {
            return channel->Write(reset);
        } catch (...) {
            // The device may already be gone; a reset that cannot be sent changes nothing.
            return false;
        }
    } else if (productKind_ == pconn::kProductRk47) {
        if (IsUvc(channel)) {
            if (auto uvc = std::dynamic_pointer_cast<protocol::channel::Uvc>(channel)) {
                uvc->SendUpgradeCommand();
            }
        } else {
            // The write's result is passed on, as CopyBlocksToPrimary takes it for the simulated
            // camera's commit.
            return channel->Write(std::make_shared<FirmwarePacket>(0, kCameraReset));
        }
    }
    return true;
}

}  // namespace zelkor::device::firmware
