/*
 * Answers queries about one device: its id, components, product and build names, the details of a
 * generic camera and its USB speed. The id and component list are copied out under separate locks,
 * so callers hold snapshots that may age. The camera details and the speed both look for a USB
 * connection first; without one, the former fall back to a mock document on file and the latter to
 * the mock configuration channel. Kinds and builds with no name here give a fallback text, while
 * an unusable document or a missing configuration channel throws.
 */
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Utilities/Text.h"
#include "device/Device.h"
#include "network/Channel.h"
#include "network/FileChannel.h"
#include "network/FileConnection.h"
#include "network/UsbConnection.h"
#include "network/UvcChannel.h"
#include "command/ConfigurationAgent.h"
#include "mock/MockChannel.h"
#include "protocol/MockConnectionFacades.h"
#include "protocol/UsbConnectionFacade.h"

namespace zelkor {

namespace pconn = protocol::connection;
namespace physical = network::physical;

namespace {

// An entry with an empty serial counts as absent, so four entries of which one has no serial give
// 3.
std::size_t PresentCount(const std::vector<ComponentEntry>& components) {
    std::size_t count = 0;
    for (const auto& entry : components) {
        if (!entry.serial.empty()) {
            ++count;
        }
    }
    return count;
}

// "state"/key of a mock camera document: a text is read as a decimal number, an integer taken as
// it is, anything else (or nothing) gives 0.
int StateNumber(const nlohmann::json& document, const char* key) {
    // On a document that is no JSON object, find gives end(), so an array or a plain number ends
    // in 0 here too.
    const auto state = document.find("state");
    if (state == document.end() || !state->is_object()) {
        return 0;
    }
    const auto value = state->find(key);
    if (value == state->end()) {
        return 0;
    }
    if (value->is_string()) {
        // Reads leading digits only, so "12ab" gives 12 and "0x10" gives 0; a text that starts
        // with no number, or one beyond int, throws.
        return std::stoi(value->get<std::string>(), nullptr, 10);
    }
    if (value->is_number_integer()) {
        return value->get<int>();
    }
    return 0;
}

}  // namespace

std::wstring Device::GetDeviceId() const {
    std::lock_guard<std::mutex> lock(idLock_);
    return deviceId_;
}

// Takes the non-recursive componentsLock_, so a caller must not already hold it.
std::vector<ComponentEntry> Device::GetComponents() const {
    std::lock_guard<std::mutex> lock(componentsLock_);
    return components_;
}

std::string Device::GetProductTypeName() const {
    const std::int32_t kind = productKind_.load();
    // Exactly three components with a serial turn a kbr6 into "dual-kbr" and a kbr7 into "kbr8";
    // two or four leave the plain kind name.
    if ((kind == pconn::kProductKbr6 || kind == pconn::kProductKbr7) &&
        PresentCount(GetComponents()) == 3) {
        return kind == pconn::kProductKbr6 ? "dual-kbr" : "kbr8";
    }
    return ProductKindName(kind);
}

// Works from the kind alone, so the manager can also name the product of a connection it leaves
// out, which has no device.
std::string Device::ProductKindName(std::int32_t kind) {
    switch (kind) {
        case pconn::kProductKbr5:
            return "kbr5";
        case pconn::kProductKbr6:
            return "kbr6";
        case pconn::kProductKbr7:
            return "kbr7";
        case pconn::kProductRk47:
            return "rk47";
        case pconn::kProductGenericUvc:
            return "generic-uvc";
        case pconn::kProductQmxSystemHub:
            return "QMX";
        case pconn::kProductQmxAudioBar:
            return "QMX_AudioBar";
        case pconn::kProductQmxMicPod:
            return "QMX_MicPod";
        default:
            return "Unrecognized device";
    }
}

std::string Device::GetFirmwareBuildTypeName() const {
    const auto firmware = FirmwareRecord();
    // Without a firmware record the switch runs on -1 instead of dereferencing null.
    switch (firmware ? firmware->buildType : -1) {
        case pconn::kBuildRelease:
            return "release";
        case pconn::kBuildDevelopment:
            return "development";
        case pconn::kBuildManufacturing:
            return "manufacturing";
        default:
            return "unknown";
    }
}

std::string Device::GetGenericCameraInfo() const {
    if (productKind_.load() != pconn::kProductGenericUvc) {
        return "generic uvc cameras only";
    }
    // Fetched once, so that the USB search and the file search below walk the same set.
    const auto facades = Connections();
    nlohmann::json info;
    bool found = false;
    for (const auto& facade : facades) {
        auto usb = std::dynamic_pointer_cast<pconn::Usb>(facade);
        if (!usb || usb->Connection()->GetConnectionType() != physical::kConnectionUsb) {
            continue;
        }
        std::wstring friendlyName;
        for (const auto& channel : usb->Connection()->Channels()) {
            if (channel && channel->GetChannelType() == network::transport::kChannelUvc) {
                if (auto camera = std::dynamic_pointer_cast<network::transport::UvcChannel>(channel)) {
                    friendlyName = camera->FriendlyName();
                }
                // The first UVC channel ends the search even when its cast fails; the name then
                // stays empty.
                break;
            }
        }
        info["vid"] = usb->UsbConnection()->VendorId();
        info["pid"] = usb->UsbConnection()->ProductId();
        info["friendlyName"] = utilities::Utf16ToUtf8(friendlyName);
        found = true;
        break;
    }
    if (!found) {
        for (const auto& facade : facades) {
            auto file = std::dynamic_pointer_cast<pconn::File>(facade);
            if (!file || file->Connection()->GetConnectionType() != physical::kConnectionFile) {
                continue;
            }
            // The shared parsed document of the file: no parse while the file is unchanged, and
            // never one of a document too large to be a device's.
            const std::filesystem::path path = file->FileConnection()->Path();
            const auto read = network::transport::DocumentStore::For(path)->Load();
            if (!read.document) {
                // Content that is no JSON raises the JSON layer's own error, as a parse of the
                // file's text gives it; a file too large to be read at all says so.
                if (network::transport::StampOf(path).size <=
                    static_cast<std::int64_t>(network::transport::kMaxDocumentBytes)) {
                    try {
                        (void)network::transport::ParseDocumentText(file->FileConnection()->ReadWholeFile().str());
                    } catch (const network::transport::DocumentBeyondBounds&) {
                        // Said by the store's failure, with the file's name.
                    }
                }
                // Reached when the file is over the limit, when the parse stopped at its bounds,
                // or when this second read parsed after all, as the file may have changed in
                // between.
                throw std::runtime_error(read.failure);
            }
            // Refers into what read holds, so read must outlive its use.
            const nlohmann::json& document = *read.document;
            info["vid"] = StateNumber(document, "vid");
            info["pid"] = StateNumber(document, "pid");
            // A missing name yields a null value, whose conversion to a string throws, whereas a
            // missing vid or pid gives 0.
            info["friendlyName"] =
                document.value("friendlyName", nlohmann::json()).get<std::string>();
            found = true;
            break;
        }
    }
    if (!found) {
        return "unable to parse info";
    }
    // Keys come out sorted: vid "12", pid 7 and name "Cam" in a document give
    // {"friendlyName":"Cam","pid":7,"vid":12}.
    return info.dump();
}

std::int32_t Device::GetUsbSpeed() {
    for (const auto& facade : Connections()) {
        auto usb = std::dynamic_pointer_cast<pconn::Usb>(facade);
        if (usb && usb->Connection()->GetConnectionType() == physical::kConnectionUsb) {
            return usb->UsbConnection()->Speed();
        }
    }
    auto agent = ConfigurationAgent();
    if (!agent) {
        throw std::runtime_error("The device has no configuration agent.");
    }
    std::shared_ptr<protocol::channel::Facade> channel;
    try {
        channel = agent->GetChannel("pjp", "config");
    } catch (...) {
        // Whatever the lookup threw is replaced by this one message.
        throw std::runtime_error("The device has no configuration channel.");
    }
    auto mock = std::dynamic_pointer_cast<protocol::channel::Mock>(channel);
    // A channel that is no mock gives 0, not an error.
    return mock ? protocol::channel::GetMockUsbSpeed(*mock) : 0;
}

}  // namespace zelkor
