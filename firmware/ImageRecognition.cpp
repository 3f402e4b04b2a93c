// Recognition of a firmware image for the agent's product kind, its version text, and the start
// of its block load.

#include <algorithm>
#include <cstring>
#include <string>

#include "Utilities/Checksum.h"
#include "Utilities/Logging.h"
#include "firmware/LoadAgent.h"
#include "protocol/ConnectionFacade.h"

namespace zelkor::device::firmware {

namespace pconn = protocol::connection;

namespace {

constexpr std::uint32_t kKbr7Signature = 0xBF098AC1;
constexpr std::uint32_t kShortHeaderSignature = 0xC39AF487;
constexpr std::size_t kMinimumImageSize = 257;
constexpr std::size_t kVersionHeaderSize = 113;  // byte 112 says which header layout follows
constexpr std::size_t kLongVersionEnd = 119;     // that layout ends with bytes 115 to 118

std::uint32_t Le32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

std::uint16_t Le16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::string VersionText(std::int32_t a, std::int32_t b, std::int32_t c) {
    return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}

// A zlib stream (0x78 and a known level byte) or a gzip stream (0x1F 0x8B): a buffer that begins
// with either header is a package, however short (a header alone is a package that does not
// inflate), never a plain image.
bool IsCompressedPackage(const Bytes& b) {
    if (b.size() < 2) {
        return false;
    }
    if (b[0] == 0x78) {
        return b[1] == 0x01 || b[1] == 0x5E || b[1] == 0x9C || b[1] == 0xDA;
    }
    return b[0] == 0x1F && b[1] == 0x8B;
}

void TraceNotRecognised(const char* reason) {
    utilities::logging::GlobalTraceAgent().Trace(utilities::logging::kTraceError, 0, nullptr,
                                                 "Firmware image not recognized: %s", reason);
}

}  // namespace

bool LoadAgent::ValidateImage(const SharedBytes& image) const {
    if (!image || image->size() < kMinimumImageSize) {
        return false;
    }
    return productKind_ != pconn::kProductKbr7 || Le32(*image, 0) == kKbr7Signature;
}

std::string LoadAgent::ReadImageVersion(const SharedBytes& image) {
    if (!image || image->size() < kVersionHeaderSize) {
        return "0.0.0";
    }
    const Bytes& b = *image;
    if (b[112] == 1 && b.size() >= kLongVersionEnd) {
        const std::uint32_t build = (static_cast<std::uint32_t>(b[115]) << 24) |
                                    (static_cast<std::uint32_t>(b[116]) << 16) |
                                    (static_cast<std::uint32_t>(b[117]) << 8) | b[118];
        return VersionText(b[113], b[114], static_cast<std::int32_t>(build));
    }
    const std::uint32_t signature = Le32(b, 0);
    if (signature == kKbr7Signature) {
        return VersionText(static_cast<std::int32_t>(Le32(b, 8)),
                           static_cast<std::int32_t>(Le32(b, 12)),
                           static_cast<std::int32_t>(Le32(b, 16)));
    }
    if (signature == kShortHeaderSignature) {
        return VersionText(Le16(b, 8), Le16(b, 10), static_cast<std::int32_t>(Le32(b, 12)));
    }
    return VersionText(b[12], b[13], b[14]);
}

void LoadAgent::PublishNotRecognised() {
    // Straight to the subscribers, leaving the current event as it is.
    Publish(LoadEvent{0, 100, "failure", "The provided binary file was not recognized.", deviceId_,
                      0});
}

LoadStepResult LoadAgent::RecognizeImage(const SharedBytes& buffer, bool sizedErase) {
    progress_.store(0);
    const LoadStepResult notRecognised{false, "firmware payload is corrupt", false};

    SharedBytes image = buffer ? buffer : MakeSharedBytes();
    SharedBytes configArchive = MakeSharedBytes();
    if (productKind_ == pconn::kProductRk47) {
        std::string name;
        if (IsCompressedPackage(*image)) {
            CameraPackage package;
            if (!ReadCameraPackage(image, package)) {
                if (package.oversized) {
                    // Possibly a genuine package, but larger than any camera image: say so.
                    Publish(LoadEvent{0, 100, "failure",
                                      "The camera firmware package is too large: it inflates to "
                                      "more than " +
                                          std::to_string(utilities::kDecompressLimit) +
                                          " bytes (" +
                                          std::to_string(utilities::kDecompressLimit >> 20) +
                                          " MiB).",
                                      deviceId_, 0});
                } else {
                    PublishNotRecognised();
                }
                return notRecognised;
            }
            image = package.image;
            name = package.imageName;
            configArchive = package.configArchive;
        }
        if (!image || image->empty()) {
            TraceNotRecognised("the camera image is empty");
            PublishNotRecognised();
            return notRecognised;
        }
        // The name travels NUL-terminated in a 128-byte field.
        if (name.size() >= CameraUploadHeader::kNameSize) {
            TraceNotRecognised("the image name does not fit the upload header");
            PublishNotRecognised();
            return notRecognised;
        }
        uploadHeader_ = CameraUploadHeader{};
        utilities::Md5(image->data(), static_cast<std::uint32_t>(image->size()),
                       uploadHeader_.digest.data());
        std::copy(name.begin(), name.end(), uploadHeader_.name.begin());
        uploadHeader_.size = static_cast<std::uint32_t>(image->size());
    } else if (!ValidateImage(image)) {
        PublishNotRecognised();
        return notRecognised;
    }

    const std::string version = ReadImageVersion(image);
    {
        // A cancel asked since the update began (the device made the agent idle then) is kept:
        // the load stops here, before anything reached the device.
        std::lock_guard<std::mutex> lock(agentMutex_);
        cancelAllowed_ = true;
    }
    if (cancelRequested_.load()) {
        return EndCanceled(0);
    }
    if (productKind_ == pconn::kProductRk47) {
        // The camera keeps the configuration it is sent: from here on the load is not stopped.
        if (!CloseCancelWindow()) {
            return EndCanceled(0);
        }
        SendConfigArchive(configArchive);
        imageSize_ = image->size();
        const std::uint64_t blockSize = BlockSize();
        blockCount_ = (imageSize_ + blockSize - 1) / blockSize;
    }

    SetEvent(0, 0, "starting", "");
    PublishEvent();
    if (productKind_ != pconn::kProductRk47) {
        imageSize_ = 0;
    }

    LoadStepResult result = LoadBlocks(image, 0, sizedErase);
    if (result.success) {
        result.message = version;
        return result;
    }
    event_.phase = "failure";
    event_.message = result.message;
    event_.channelFailure = result.channelFailure ? 1 : 0;
    if (result.channelFailure) {
        PublishEvent();
    } else if (!deviceLost_.load()) {
        PublishEvent();
        // A load that never took the channel (it stopped while another load of the device held
        // it) sent the device nothing to cancel.
        if (blocksSent_.load()) {
            Cancel();
        }
    }
    return result;
}

}  // namespace zelkor::device::firmware
