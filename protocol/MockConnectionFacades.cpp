/*
 * Works out what a mock device is and registers a channel facade for each channel kind of its
 * connection. The file side loads the document again for each question, so two calls in a row may
 * answer from different content. The server side takes product and build type from the
 * connection's record, while IsServedByServer tries a real selection. Both sides ask
 * ProductKindFromTypeText first and fall back to searching the text for QMX names. Channels are
 * registered by the constructors alone, so the transport channel must be first in the connection
 * by then.
 */
#include "protocol/MockConnectionFacades.h"

#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "Utilities/MockSession.h"
#include "Utilities/Text.h"
#include "network/FileChannel.h"
#include "network/FileConnection.h"
#include "network/SocketChannel.h"
#include "network/SocketMockDeviceConnection.h"
#include "protocol/MockChannelFacades.h"

namespace zelkor::protocol::connection {

namespace {

using Json = nlohmann::json;

bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// The connection's shared document (see DocumentStore), read with its channel's stop flag; null
// when it cannot be read or parsed.
network::transport::DocumentRead LoadDocument(const network::physical::FileConnection& connection) {
    const auto channels = connection.Channels();
    if (!channels.empty()) {
        if (const auto file = std::dynamic_pointer_cast<network::transport::FileChannel>(channels.front())) {
            return file->LoadDocument();
        }
    }
    // Without a file channel in front, a temporary one over the same path and stop flag does the
    // read, so callers get a DocumentRead either way.
    return network::transport::FileChannel(connection.Path(), connection.Stop()).LoadDocument();
}

// The document of the connection's device: its read, raising (with a reason that names the file)
// when it cannot be read, or when the file now holds the document of another device.
network::transport::SharedDocument DeviceDocument(const network::physical::FileConnection& connection) {
    const network::transport::DocumentRead read = LoadDocument(connection);
    if (!read.document) {
        throw std::runtime_error(read.failure);
    }
    // The identity is taken from the very document that is returned, so a file replaced after this
    // read cannot slip past the check.
    const network::transport::DeviceIdentity now = network::transport::IdentityOf(*read.document);
    if (connection.Identity()->IsAnotherDevice(now)) {
        throw std::runtime_error("The mock document \"" + utilities::Utf16ToUtf8(connection.Path()) + "\" now holds " +
                                 network::transport::Described(now) + ", not the document of this device (" +
                                 network::transport::Described(connection.Identity()->Get()) + ")");
    }
    return read.document;
}

// A top-level text member of an object document; empty when missing or of another type.
std::optional<std::string> TextMember(const Json& document, const char* key) {
    if (!document.is_object()) {
        return std::nullopt;
    }
    const auto found = document.find(key);
    if (found == document.end() || !found->is_string()) {
        return std::nullopt;
    }
    // A member holding an empty text still gives a value, which callers can tell from a missing
    // member.
    return found->get<std::string>();
}

// The QMX component that a file document describes through its count members or, without them,
// through its type text.
ProductKind QmxKindOfDocument(const Json& document, const std::string& type) {
    static const char* const kCounts[] = {"QMX_SystemHub_count", "QMX_MicPod_count",
                                          "QMX_AudioBar_count"};
    bool allPresent = document.is_object();
    for (const char* key : kCounts) {
        allPresent = allPresent && document.contains(key);
    }
    // One missing count is enough to ignore the other two and go by the text. "SP" is tested
    // before "MP", so a text with both gives the audio bar; a text with neither gives the hub.
    if (!allPresent) {
        if (Contains(type, "SP")) {
            return kProductQmxAudioBar;
        }
        if (Contains(type, "MP")) {
            return kProductQmxMicPod;
        }
        return kProductQmxSystemHub;
    }
    std::int64_t hub = 0;
    std::int64_t pod = 0;
    std::int64_t bar = 0;
    // The keys are known to exist here, but a count that is a text or null makes get throw; the
    // device is then unrecognised rather than the error reaching the caller.
    try {
        hub = document.at(kCounts[0]).get<std::int64_t>();
        pod = document.at(kCounts[1]).get<std::int64_t>();
        bar = document.at(kCounts[2]).get<std::int64_t>();
    } catch (const Json::exception&) {
        return kProductUnrecognised;
    }
    // A hub count other than 0 wins whatever the others say, while pod and bar must be exactly 1.
    // With hub 0, pod 2 and bar 1 the pod test fails and the answer is the audio bar; with bar 0
    // as well it is unrecognised.
    if (hub != 0) {
        return kProductQmxSystemHub;
    }
    if (pod == 1) {
        return kProductQmxMicPod;
    }
    if (bar == 1) {
        return kProductQmxAudioBar;
    }
    return kProductUnrecognised;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

File::File(std::shared_ptr<network::physical::FileConnection> connection)
    : Facade(connection), file_(std::move(connection)) {
    // Comes after the initialisers because it reads file_. The base is initialised before the
    // members, so it gets its copy of the pointer before the move empties the parameter.
    OpenChannels();
}

File::~File() = default;

void File::OpenChannels() {
    if (!file_ || file_->Channels().empty()) {
        return;
    }
    const auto channel =
        std::dynamic_pointer_cast<network::transport::FileChannel>(file_->Channels().front());
    if (!channel) {
        return;
    }
    // Each kind gets a facade of its own, but all four hold the same transport channel.
    for (const char* kind : {"fw-load", "fw-version", "fw-file", "config"}) {
        SetChannel(kind, std::make_shared<channel::File>(channel));
    }
}

ProductKind File::GetProductType(std::string* readFailure) const {
    const network::transport::DocumentRead read = LoadDocument(*file_);
    const network::transport::SharedDocument& document = read.document;
    // Cleared even when the read succeeded, so that a caller can tell a readable document of
    // unknown type from one that could not be read.
    if (readFailure != nullptr) {
        readFailure->clear();
    }
    if (!document) {
        // A failure without a text gets a general one, so the reason is never empty when the
        // document is missing.
        if (readFailure != nullptr) {
            *readFailure = read.failure.empty() ? "the document cannot be read" : read.failure;
        }
        return kProductUnrecognised;
    }
    const std::optional<std::string> type = TextMember(*document, "type");
    if (!type) {
        return kProductUnrecognised;
    }
    if (const std::optional<ProductKind> kind = ProductKindFromTypeText(*type)) {
        return *kind;
    }
    // Only texts that the lookup above does not know get here, and the counts are consulted only
    // for those that carry a QMX mark.
    if (!Contains(*type, "QMX_") && !Contains(*type, "qmxsys")) {
        return kProductUnrecognised;
    }
    return QmxKindOfDocument(*document, *type);
}

FirmwareBuildType File::GetBuildType() const { return DocumentBuildType().value_or(kBuildUnknown); }

std::optional<FirmwareBuildType> File::DocumentBuildType() const {
    const network::transport::SharedDocument document = LoadDocument(*file_).document;
    if (!document) {
        return std::nullopt;
    }
    const std::optional<std::string> buildType = TextMember(*document, "buildType");
    if (!buildType) {
        return kBuildRelease;
    }
    return BuildTypeFromText(*buildType);
}

bool File::IsDefaultAudioDevice() const {
    // Holds the shared document for the whole method, since the reference below points into it.
    const network::transport::SharedDocument read = DeviceDocument(*file_);
    const Json& document = *read;
    // A file whose whole content is the JSON value null counts as having no state, unlike other
    // documents that are no object.
    if (document.is_null()) {
        return true;
    }
    if (!document.is_object()) {
        // The reader's type error for an array, number, boolean or text document.
        (void)document.at("state");
    }
    const auto state = document.find("state");
    if (state == document.end() || !state->is_object()) {
        return true;
    }
    const auto status = state->find("defaultDeviceStatus");
    if (status == state->end()) {
        return true;
    }
    // The comparison is exact: "Default" answers false. A value that is no text makes get throw.
    return status->get<std::string>() == "default";
}

// ---------------------------------------------------------------------------------------------

SockConnectionFacade::SockConnectionFacade(
    std::shared_ptr<network::physical::SocketMockDeviceConnection> connection)
    : Facade(connection), socket_(std::move(connection)) {
    OpenChannels();
}

SockConnectionFacade::~SockConnectionFacade() = default;

void SockConnectionFacade::OpenChannels() {
    if (!socket_ || socket_->Channels().empty()) {
        return;
    }
    const auto channel =
        std::dynamic_pointer_cast<network::transport::SocketChannel>(socket_->Channels().front());
    if (!channel) {
        return;
    }
    for (const char* kind : {"fw-load", "fw-version", "fw-file", "config", "pjp"}) {
        SetChannel(kind, std::make_shared<channel::SockChannelFacade>(channel));
    }
}

ProductKind SockConnectionFacade::GetProductType() const {
    const std::string type = socket_->Record().ProductType();
    if (const std::optional<ProductKind> kind = ProductKindFromTypeText(type)) {
        return *kind;
    }
    if (!Contains(type, "QMX_")) {
        return kProductUnrecognised;
    }
    // Any other text with "QMX_" that the lookup did not know ends as the hub, so a new component
    // needs its own test before the last return.
    if (Contains(type, "QMX_AudioBar")) {
        return kProductQmxAudioBar;
    }
    if (Contains(type, "QMX_MicPod")) {
        return kProductQmxMicPod;
    }
    return kProductQmxSystemHub;
}

FirmwareBuildType SockConnectionFacade::GetBuildType() const {
    return BuildTypeFromText(socket_->Record().BuildType());
}

bool SockConnectionFacade::IsRecordFlagClear() const {
    return socket_->Record().Flag() == 0;
}

bool SockConnectionFacade::IsServedByServer() const {
    if (!socket_ || socket_->Channels().empty()) {
        return false;
    }
    const auto channel =
        std::dynamic_pointer_cast<network::transport::SocketChannel>(socket_->Channels().front());
    if (!channel) {
        return false;
    }
    // The device's own users are kept apart by its lock; the session's exchanges by
    // MockServerMutex.
    std::lock_guard<std::recursive_mutex> device(channel->DeviceLock());
    // Taken after the device's lock, so that waiting for a busy device does not hold up the
    // session's other exchanges. Code that needs both must keep this order, or two threads can
    // block each other. The mutex is not recursive: the calling thread must not hold it already,
    // for instance through SockChannelFacade::Lock.
    std::lock_guard<std::mutex> guard(network::MockServerMutex());
    // Only a selection that succeeded is released, which leaves the device unselected after the
    // probe.
    if (channel->Select()) {
        channel->Release();
        return true;
    }
    // Read while both locks are still held, so that another user of the channel who takes them
    // cannot replace the error first.
    return channel->LastError() != utilities::socket_library::kMockErrorDeviceIdNotFound;
}

}  // namespace zelkor::protocol::connection
