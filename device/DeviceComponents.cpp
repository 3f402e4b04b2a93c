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
#include "protocol/SpiUdpConnectionFacades.h"
#include "protocol/UsbConnectionFacade.h"

namespace zelkor {

namespace pconn = protocol::connection;
using device::command::Response;

namespace {

const std::wstring kNoBar = L"000000000000";
const std::wstring kNoRoomComponent = L"000000000000000";

std::vector<ComponentEntry> Present(std::vector<ComponentEntry> entries) {
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [](const ComponentEntry& e) { return e.serial.empty(); }),
                  entries.end());
    return entries;
}

bool HasSerial(const std::vector<ComponentEntry>& entries, const std::wstring& serial) {
    return std::any_of(entries.begin(), entries.end(),
                       [&serial](const ComponentEntry& e) { return e.serial == serial; });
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

std::vector<ComponentEntry> Device::ReadComponentList() {
    std::vector<ComponentEntry> list;
    auto text = [this](const std::string& name, std::uint16_t* code = nullptr) {
        auto response = RunAndWait(name, {}, true);
        if (code) {
            *code = response->code;
        }
        return utilities::Utf8ToUtf16(response->valueText);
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
    switch (productKind_.load()) {
        case 0:
        case 6:
        case 7: {
            const std::int32_t kind = productKind_.load();
            const std::wstring serial = text("serial_number");
            setId(serial);
            list.push_back({kind, 0, serial});
            break;
        }
        case 1: {
            const std::wstring address = text("box_address");
            if (!address.empty() || GetDeviceId().empty()) {
                setId(address);
            }
            list.push_back({1, 1, GetDeviceId()});
            for (const char* name : {"bar_address_primary", "bar_address_secondary"}) {
                const std::wstring bar = text(name);
                if (bar != kNoBar) {
                    list.push_back({3, 1, bar});
                }
            }
            break;
        }
        case 2: {
            const std::wstring serial = text("serial_number");
            setId(serial);
            list.push_back({2, 0, serial});
            for (const char* name : {"bar_address_primary", "bar_address_secondary"}) {
                std::uint16_t code = 0;
                const std::wstring bar = text(name, &code);
                if (code == 200 && bar != kNoBar) {
                    list.push_back({3, 1, bar});
                }
            }
            break;
        }
        case 3: {
            const std::wstring serial = text("camera_serial_number");
            setId(serial);
            list.push_back({4, 0, serial});
            break;
        }
        case 4: {
            auto agent = ConfigurationAgent();
            if (!agent) {
                throw device::command::kMissingChannelOrArgument;
            }
            auto channel = agent->GetChannel("config", "");
            const auto& transport = channel->TransportChannel();
            if (transport && transport->GetChannelType() == network::transport::kChannelFile) {
                const std::wstring serial = text("camera_serial_number");
                setId(serial);
                list.push_back({4, 0, serial});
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
        case 5: {
            // The id is what the device manager's probe reads for the same connection: the
            // identity text of a UDP device, otherwise the serial number.
            const auto facades = Connections();
            auto udp = facades.empty()
                           ? nullptr
                           : std::dynamic_pointer_cast<pconn::UDPSockConnectionFacade>(facades[0]);
            const auto firmware = FirmwareRecord();
            const bool development = firmware && firmware->buildType == 1;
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
            list.push_back({5, 0, GetDeviceId()});
            if (!development) {
                break;
            }
            const std::pair<const char*, std::int32_t> parts[] = {
                {"QMX_AudioBar_0", 6}, {"QMX_AudioBar_1", 6}, {"QMX_AudioBar_2", 6},
                {"QMX_AudioBar_3", 6}, {"QMX_MicPod_0", 7},   {"QMX_MicPod_1", 7}};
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
    if (IsUpdatingFirmware()) {
        return;
    }
    // The reads run without the list's lock, so readers of the list are not held up by them.
    auto list = ReadComponentList();
    std::lock_guard<std::mutex> lock(componentsLock_);
    components_ = std::move(list);
}

void Device::RefreshComponents(bool announceAdditions, bool announceRemovals) {
    if (IsResetting()) {
        return;  // expected back after a reset
    }
    // The periodic refresh, the status poll and callers may refresh at once; serialised, no
    // change is announced twice and no older read replaces a newer one.
    std::lock_guard<std::mutex> serial(refreshLock_);
    RefreshComponentsSerialised(announceAdditions, announceRemovals);
}

bool Device::TryRefreshComponents() {
    if (IsResetting()) {
        return true;  // expected back after a reset
    }
    std::unique_lock<std::mutex> serial(refreshLock_, std::try_to_lock);
    if (!serial.owns_lock()) {
        return false;
    }
    RefreshComponentsSerialised(true, true);
    return true;
}

void Device::RefreshComponentsSerialised(bool announceAdditions, bool announceRemovals) {
    const auto before = Present(GetComponents());
    ReadComponents();
    const auto after = Present(GetComponents());
    if (announceAdditions && !before.empty() && after.size() > before.size()) {
        for (const auto& entry : after) {
            if (!HasSerial(before, entry.serial)) {
                utilities::event::Publisher<device::connection::Event>::Publish(
                    {entry.serial, device::connection::kConnected});
            }
        }
    }
    if (announceRemovals && !before.empty() && before.size() > after.size()) {
        for (const auto& entry : before) {
            if (!HasSerial(after, entry.serial)) {
                utilities::event::Publisher<device::connection::Event>::Publish(
                    {entry.serial, device::connection::kDisconnected});
            }
        }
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
