#include <algorithm>
#include <future>

#include "Utilities/Text.h"
#include "command/Command.h"
#include "command/ConfigurationAgent.h"
#include "configuration/Codecs.h"
#include "device/Device.h"
#include "network/Channel.h"
#include "network/Connection.h"
#include "network/UsbConnection.h"
#include "protocol/ConnectionFacade.h"
#include "protocol/SpiUdpConnectionFacades.h"
#include "protocol/UsbConnectionFacade.h"

namespace zelkor {

namespace pconn = protocol::connection;
using device::command::Response;

namespace {

const std::wstring kNoBar = L"000000000000";
const std::wstring kNoRoomComponent = L"000000000000000";

// The component kinds that are not product kinds: a bar found by its address, and a camera (an
// rk47 or a generic camera). The device itself and a room system's parts carry their product kind.
constexpr std::int32_t kComponentBarByAddress = 3;
constexpr std::int32_t kComponentCamera = 4;

// Whether a read's answer tells what the device has: a value, or the device's (or the command
// set's) word that it knows no such property, which a room system gives for a part it does not
// have. Any other failure (no exchange, a reply that could not be used, an error of the device)
// tells nothing about the component.
bool Answered(std::uint16_t code) {
    using device::command::StatusCodeOf;
    static const std::uint16_t kNoSuchProperty[] = {
        StatusCodeOf("ErrorUnsupportedCommand"),
        StatusCodeOf("ErrorUnrecognizedCategoryOrFunction"),
        StatusCodeOf("ErrorUnrecognizedGetSetIdentifier"),
    };
    return code == 200 || std::find(std::begin(kNoSuchProperty), std::end(kNoSuchProperty),
                                    code) != std::end(kNoSuchProperty);
}

// The components of a list that can come and go: every entry with a serial but the first, which
// is the device itself, and any other entry under the device's own id.
std::vector<std::wstring> Parts(const std::vector<ComponentEntry>& entries,
                                const std::wstring& deviceId) {
    std::vector<std::wstring> parts;
    for (std::size_t i = 1; i < entries.size(); ++i) {
        const std::wstring& serial = entries[i].serial;
        if (!serial.empty() && serial != deviceId) {
            parts.push_back(serial);
        }
    }
    return parts;
}

bool Contains(const std::vector<std::wstring>& serials, const std::wstring& serial) {
    return std::find(serials.begin(), serials.end(), serial) != serials.end();
}

}  // namespace

std::shared_ptr<Response> Device::RunAndWait(const std::string& name,
                                             std::vector<std::int32_t> values, bool get) {
    auto agent = ConfigurationAgent();
    if (!agent) {
        throw device::command::kMissingChannelOrArgument;
    }
    auto done = std::make_shared<std::promise<std::shared_ptr<Response>>>();
    auto answered = done->get_future();
    auto callback = [done](std::shared_ptr<Response> response) {
        try {
            done->set_value(std::move(response));
        } catch (const std::future_error&) {
            // A second answer is ignored.
        }
    };
    if (get) {
        agent->Get(name, callback);
    } else {
        agent->Execute(name, std::move(values), callback);
    }
    auto response = answered.get();
    return response ? response : device::command::MakeResponse("ErrorTransport");
}

void Device::SetProbedId(std::wstring id) {
    std::lock_guard<std::mutex> lock(idLock_);
    probedId_ = std::move(id);
}

std::vector<ComponentEntry> Device::ReadComponentList(bool& complete) {
    complete = true;
    std::vector<ComponentEntry> list;
    auto text = [this, &complete](const std::string& name, std::uint16_t* code = nullptr) {
        auto response = RunAndWait(name, {}, true);
        if (!Answered(response->code)) {
            complete = false;
        }
        if (code) {
            *code = response->code;
        }
        return response->code == 200 ? utilities::Utf8ToUtf16(response->valueText)
                                      : std::wstring();
    };
    auto setId = [this](std::wstring id) {
        // A read that failed (a device gone before its connection is, or one that cannot tell
        // its serial: an empty reply decodes to the failure text) keeps the known id, under
        // which the device is listed and announced; a device that has none yet takes the key
        // the device manager found it by.
        static const std::wstring kFailed =
            utilities::Utf8ToUtf16(device::configuration::codec::kFailedToGetString);
        std::lock_guard<std::mutex> lock(idLock_);
        if (id.empty() || id == kFailed) {
            if (deviceId_.empty()) {
                deviceId_ = probedId_;
            }
            return;
        }
        deviceId_ = std::move(id);
    };
    // The device's own entry comes first, under its id.
    switch (productKind_.load()) {
        case pconn::kProductKbr5:
        case pconn::kProductQmxAudioBar:
        case pconn::kProductQmxMicPod: {
            const std::int32_t kind = productKind_.load();
            setId(text("serial_number"));
            list.push_back({kind, 0, GetDeviceId()});
            break;
        }
        case pconn::kProductKbr6: {
            const std::wstring address = text("box_address");
            if (!address.empty() || GetDeviceId().empty()) {
                setId(address);
            }
            list.push_back({pconn::kProductKbr6, 1, GetDeviceId()});
            for (const char* name : {"bar_address_primary", "bar_address_secondary"}) {
                const std::wstring bar = text(name);
                if (bar != kNoBar) {
                    list.push_back({kComponentBarByAddress, 1, bar});
                }
            }
            break;
        }
        case pconn::kProductKbr7: {
            setId(text("serial_number"));
            list.push_back({pconn::kProductKbr7, 0, GetDeviceId()});
            for (const char* name : {"bar_address_primary", "bar_address_secondary"}) {
                std::uint16_t code = 0;
                const std::wstring bar = text(name, &code);
                if (code == 200 && bar != kNoBar) {
                    list.push_back({kComponentBarByAddress, 1, bar});
                }
            }
            break;
        }
        case pconn::kProductRk47: {
            setId(text("camera_serial_number"));
            list.push_back({kComponentCamera, 0, GetDeviceId()});
            break;
        }
        case pconn::kProductGenericUvc: {
            auto agent = ConfigurationAgent();
            if (!agent) {
                throw device::command::kMissingChannelOrArgument;
            }
            auto channel = agent->GetChannel("config", "");
            const auto& transport = channel->TransportChannel();
            if (transport && transport->GetChannelType() == network::transport::kChannelFile) {
                setId(text("camera_serial_number"));
                list.push_back({kComponentCamera, 0, GetDeviceId()});
                break;
            }
            for (const auto& facade : Connections()) {
                auto usb = std::dynamic_pointer_cast<pconn::Usb>(facade);
                if (usb && facade->Connection()->GetConnectionType() ==
                               network::physical::kConnectionUsb) {
                    setId(usb->UsbConnection()->Serial() + L"(" +
                          (transport ? transport->Name() : L"") + L")");
                    break;
                }
            }
            break;
        }
        case pconn::kProductQmxSystemHub: {
            // The id is what the device manager's probe reads for the same connection: the
            // identity text of a UDP device, otherwise the serial number.
            const auto facades = Connections();
            auto udp = facades.empty()
                           ? nullptr
                           : std::dynamic_pointer_cast<pconn::UDPSockConnectionFacade>(facades[0]);
            const auto firmware = FirmwareRecord();
            const bool development = firmware && firmware->buildType == pconn::kBuildDevelopment;
            std::wstring serial;
            if (development || !udp) {
                serial = text("serial_number");
            }
            std::wstring id = udp ? utilities::Utf8ToUtf16(udp->GetIdentityText()) : serial;
            if (id.empty()) {
                std::lock_guard<std::mutex> lock(idLock_);
                id = probedId_;
            }
            setId(std::move(id));
            list.push_back({pconn::kProductQmxSystemHub, 0, GetDeviceId()});
            if (!development) {
                break;
            }
            const std::pair<const char*, std::int32_t> parts[] = {
                {"QMX_AudioBar_0", pconn::kProductQmxAudioBar},
                {"QMX_AudioBar_1", pconn::kProductQmxAudioBar},
                {"QMX_AudioBar_2", pconn::kProductQmxAudioBar},
                {"QMX_AudioBar_3", pconn::kProductQmxAudioBar},
                {"QMX_MicPod_0", pconn::kProductQmxMicPod},
                {"QMX_MicPod_1", pconn::kProductQmxMicPod}};
            for (const auto& [name, kind] : parts) {
                std::uint16_t code = 0;
                const std::wstring part = text(name, &code);
                if (code == 200 && part != kNoBar && part != kNoRoomComponent) {
                    list.push_back({kind, 0, part});
                }
            }
            break;
        }
        default:
            break;
    }
    return list;
}

void Device::ReadComponents() {
    UpdateComponents(false, false);
}

void Device::RefreshComponents(bool announceAdditions, bool announceRemovals) {
    if (IsResetting()) {
        return;  // expected back after a reset
    }
    // The periodic refresh, the status poll and callers may refresh at once; serialised, no
    // change is announced twice and no older read replaces a newer one.
    std::lock_guard<std::mutex> serial(refreshLock_);
    UpdateComponents(announceAdditions, announceRemovals);
}

bool Device::TryRefreshComponents() {
    if (IsResetting()) {
        return true;  // expected back after a reset
    }
    std::unique_lock<std::mutex> serial(refreshLock_, std::try_to_lock);
    if (!serial.owns_lock()) {
        return false;
    }
    UpdateComponents(true, true);
    return true;
}

void Device::UpdateComponents(bool announceAdditions, bool announceRemovals) {
    if (IsUpdatingFirmware()) {
        return;
    }
    // The reads run without the list's lock, so readers of the list are not held up by them.
    bool complete = false;
    auto list = ReadComponentList(complete);
    const std::wstring id = GetDeviceId();
    // One list change and its announcements at a time, so that they go out in the order of the
    // changes.
    std::lock_guard<std::mutex> announcing(componentAnnounceLock_);
    std::vector<device::connection::Event> events;
    {
        std::lock_guard<std::mutex> lock(componentsLock_);
        if (!complete && componentsKnown_) {
            // A read that failed is no component that left: the list read last stays.
            return;
        }
        const bool known = componentsKnown_;
        const auto before = Parts(components_, id);
        components_ = std::move(list);
        componentsKnown_ = complete;
        if (!complete) {
            // The best the device has until a whole read; nothing is told from it.
            return;
        }
        const auto after = Parts(components_, id);
        // A component announced gone and listed again is back, whatever else changed.
        std::vector<std::wstring> back;
        std::vector<std::wstring> others;
        for (const auto& serial : after) {
            (departedComponents_.erase(serial) > 0 ? back : others).push_back(serial);
        }
        for (const auto& serial : back) {
            events.push_back({serial, device::connection::kConnected});
        }
        // The others count against the list before, read whole: only a longer list announces
        // what it adds, only a shorter one what it lost.
        if (known && announceAdditions && others.size() > before.size()) {
            for (const auto& serial : others) {
                if (!Contains(before, serial)) {
                    events.push_back({serial, device::connection::kConnected});
                }
            }
        }
        if (known && announceRemovals && before.size() > others.size()) {
            for (const auto& serial : before) {
                if (!Contains(after, serial)) {
                    events.push_back({serial, device::connection::kDisconnected});
                    departedComponents_.insert(serial);
                }
            }
        }
    }
    for (const auto& event : events) {
        utilities::event::Publisher<device::connection::Event>::Publish(event);
    }
}

void Device::StartComponentRefresh() {
    InstallWorker(componentRefreshWorker_,
                  std::make_unique<PeriodicWorker>(
                      [this] {
                          try {
                              RefreshComponents(true, true);
                          } catch (...) {
                              // The next period tries again.
                          }
                      },
                      kComponentRefreshPeriodMs));
}

void Device::StopComponentRefresh() {
    InstallWorker(componentRefreshWorker_, nullptr);
}

}  // namespace zelkor
