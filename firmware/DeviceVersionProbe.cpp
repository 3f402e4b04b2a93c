// Finding what firmware a device runs (build type and version) and giving the device's load agent
// its firmware channels.

#include <chrono>
#include <future>
#include <stdexcept>

#include "Utilities/Logging.h"
#include "Utilities/Text.h"
#include "Utilities/Time.h"
#include "command/ConfigurationAgent.h"
#include "command/Invoker.h"
#include "device/Device.h"
#include "firmware/LoadAgent.h"
#include "firmware/VersionPacket.h"
#include "network/Channel.h"
#include "network/Connection.h"
#include "network/FileConnection.h"
#include "network/UsbConnection.h"
#include "protocol/CameraPacket.h"
#include "protocol/ConfigurationPacket.h"
#include "protocol/FirmwarePackets.h"
#include "protocol/MockChannelFacades.h"
#include "protocol/MockConnectionFacades.h"
#include "protocol/SpiUdpConnectionFacades.h"
#include "protocol/UsbConnectionFacade.h"
#include "protocol/UvcChannelFacade.h"

namespace zelkor {

namespace pconn = protocol::connection;
namespace physical = network::physical;
namespace transport = network::transport;
namespace timing = utilities::timing;
using device::firmware::FirmwareVersion;
using device::firmware::LoadAgent;
using device::firmware::MakeFirmware;
using ChannelPtr = std::shared_ptr<protocol::channel::Facade>;

namespace {

// This pause is spent twice in the "config" branch of ProbeBuildType, between the write and the
// read and again after the read, so an answering device costs that branch at least 100 ms.
constexpr auto kProbePause = std::chrono::milliseconds(50);
// A configuration agent answers every command; this only keeps a lost answer from hanging the
// initialisation.
constexpr auto kCommandBound = std::chrono::seconds(60);

// A null channel, or one with no transport under it yet, gives -1 instead of a null dereference.
// Callers only compare the result with particular channel types.
std::int32_t TransportTypeOf(const ChannelPtr& channel) {
    return channel && channel->TransportChannel() ? channel->TransportChannel()->GetChannelType()
                                                  : -1;
}

std::int32_t ConnectionTypeOf(const Device::FacadePtr& facade) {
    return facade && facade->Connection() ? facade->Connection()->GetConnectionType() : -1;
}

// Both simulated transports count as one here. QueryFirmwareVersion asks this so that a simulated
// kbr7 keeps the build type ProbeBuildType found instead of having it read again from the reply.
bool IsMockTransport(std::int32_t type) {
    return type == transport::kChannelFile || type == transport::kChannelMockSocket;
}

// Nothing is checked here: the caller must make sure that `b` holds at least `at` + 4 bytes. For
// example 00 02 F1 13 gives 0x0002F113, which is 192787. The casts come before the shifts because
// a byte is promoted to a signed int, and one of 0x80 or more shifted by 24 would not fit in it.
std::uint32_t BigEndian32(const Bytes& b, std::size_t at) {
    return (static_cast<std::uint32_t>(b[at]) << 24) | (static_cast<std::uint32_t>(b[at + 1]) << 16) |
           (static_cast<std::uint32_t>(b[at + 2]) << 8) | b[at + 3];
}

// The build type that byte 7 of a firmware-version reply names; `current` for other values.
std::int32_t BuildTypeFromByte(std::uint8_t b7, std::int32_t current) {
    switch (b7) {
        case 0:
        case 6:
            return pconn::kBuildRelease;
        case 1:
            return pconn::kBuildDevelopment;
        case 3:
            return pconn::kBuildManufacturing;
        // Values such as 2, 4 or 5 change nothing, so a caller that passes its result so far keeps
        // it, kBuildUnknown included when nothing has decided before.
        default:
            return current;
    }
}

// Called from within catch handlers, so a failure of the trace itself must stay here: thrown on,
// it would end a probe that was about to carry on with the next channel.
void TraceProbe(const char* what) {
    try {
        utilities::logging::GlobalTraceAgent().Trace(utilities::logging::kTraceError, 0, nullptr,
                                                     "Firmware version probe: %s",
                                                     std::string(what));
    } catch (...) {
    }
}

// Runs a command without values through a configuration agent and waits for its one answer.
std::shared_ptr<device::command::Response> RunCommandAndWait(device::configuration::Agent& agent,
                                                      const std::string& name) {
    // The promise is shared with the callback because the wait below may give up first; an answer
    // that comes after that still finds a promise to set.
    auto answer = std::make_shared<std::promise<std::shared_ptr<device::command::Response>>>();
    auto future = answer->get_future();
    agent.Get(name, [answer](std::shared_ptr<device::command::Response> response) {
        try {
            // A second answer makes set_value throw future_error. It is dropped, and the first
            // answer stands.
            answer->set_value(std::move(response));
        } catch (const std::future_error&) {
        }
    });
    // A timeout looks to the caller like a null response, so both callers test the pointer before
    // they read the code. What `Get` throws is not caught here: ProbeBuildType catches it,
    // QueryFirmwareVersion lets it through.
    if (future.wait_for(kCommandBound) != std::future_status::ready) {
        return nullptr;
    }
    return future.get();
}

// Reads the camera's information files 42 to 47 into its channel; the integer 42 when one fails.
void ReadInformationFiles(protocol::channel::Uvc& camera) {
    // The files are read in ascending order and the first failure ends the loop, leaving the later
    // ones unread.
    for (std::uint8_t file = protocol::channel::Uvc::kFirstInformationFile;
         file < protocol::channel::Uvc::kFirstInformationFile + 6; ++file) {
        auto record = camera.InformationRecord(file);
        if (camera.ReadCameraFile(file, record.data(), record.size()) != 0) {
            // This is a plain int, which a handler for std::exception does not catch. Neither
            // QueryFirmwareVersion nor CreateLoadAgent catches it, so it reaches their callers.
            throw 42;
        }
    }
}

// The PJP channel name of a connection facade, by its connection type; empty for one without.
std::string PjpName(const Device::FacadePtr& facade, bool mockAllowed, bool udpAllowed) {
    // The two flags let the callers differ: the build type probe passes false for both and so asks
    // only USB and SPI connections, while the version query passes true and takes simulated and
    // UDP ones as well. An empty name means that the channel must not be given to an agent.
    switch (ConnectionTypeOf(facade)) {
        case physical::kConnectionUsb:
            return "hid-pjp";
        case physical::kConnectionSpi:
            return "spi-pjp";
        case physical::kConnectionFile:
        case physical::kConnectionMockSocket:
            return mockAllowed ? "mock-pjp" : "";
        case physical::kConnectionUdp:
            return udpAllowed ? "udp-pjp" : "";
        default:
            return "";
    }
}

}  // namespace

std::shared_ptr<protocol::firmware_version::Packet> device::firmware::MakeFirmwareVersionPacket(
    const SharedBytes& bytes) {
    return protocol::firmware_version::Packet::FromBytes(bytes);
}

// The record is replaced only in the last step, so an exception from either query leaves the
// device with the firmware record it had.
void Device::ProbeFirmwareVersion() {
    const std::int32_t kind = productKind_.load();
    // A generic camera is not asked anything: it gets an empty version and counts as a release
    // build.
    if (kind == pconn::kProductGenericUvc) {
        SetFirmwareRecord(MakeFirmware(kind, {}, pconn::kBuildRelease));
        return;
    }
    std::int32_t buildType = ProbeBuildType(kind);
    // The build type goes in by reference and may come back changed, for instance by byte 7 of a
    // kbr7's reply. The query therefore needs a statement of its own before MakeFirmware: as an
    // argument of that call it could run after `buildType` had been read.
    const FirmwareVersion version = QueryFirmwareVersion(kind, buildType);
    SetFirmwareRecord(MakeFirmware(kind, version, buildType));
}

// Sources are tried from the most certain to the least, and the first that decides returns: USB
// product ids over all connections, then a mock document, the mock socket, UDP, the product kind,
// and only then requests on the channels. Nothing is sent to the device before that last stage.
std::int32_t Device::ProbeBuildType(std::int32_t productKind) {
    const auto facades = Connections();
    for (const auto& facade : facades) {
        if (auto usb = std::dynamic_pointer_cast<pconn::Usb>(facade)) {
            // A facade without its USB connection gives product id 0, which matches none of the
            // three ids, so the search simply goes on.
            const auto product = usb->UsbConnection() ? usb->UsbConnection()->ProductId() : 0;
            if (product == 0x8002 || product == 0x8003 || product == 0x8004) {
                return pconn::kBuildManufacturing;
            }
        }
    }
    for (const auto& facade : facades) {
        if (auto file = std::dynamic_pointer_cast<pconn::File>(facade)) {
            // Nothing to tell the firmware by just now (the document is away for a moment, or
            // unusable): the device keeps the firmware it knew. One read decides, so that a
            // document away between two reads gives no build type of its own.
            const auto buildType = file->DocumentBuildType();
            if (!buildType) {
                // The exception passes through ProbeFirmwareVersion before it sets a record, which
                // is how the known firmware is kept.
                throw std::runtime_error("the mock document cannot be read");
            }
            // An rk47 is a release build whatever its document says, but only once the document
            // could be read: an unreadable one throws for an rk47 too.
            return productKind == pconn::kProductRk47 ? pconn::kBuildRelease : *buildType;
        }
    }
    // For a socket, and for UDP below, the product type the connection itself reports decides the
    // rk47 case, not the `productKind` argument.
    if (auto socket = FindSockConnection()) {
        return socket->GetProductType() == pconn::kProductRk47 ? pconn::kBuildRelease
                                                               : socket->GetBuildType();
    }
    if (auto udp = FindUdpSockConnection()) {
        return udp->GetProductType() == pconn::kProductRk47 ? pconn::kBuildRelease
                                                            : udp->GetBuildType();
    }
    if (productKind == pconn::kProductRk47) {
        return pconn::kBuildRelease;
    }

    // Unless a branch returns at once, a later channel's finding replaces an earlier one, so the
    // order of the walk matters. With no usable answer at all the build type stays kBuildUnknown.
    std::int32_t result = pconn::kBuildUnknown;
    protocol::Invoker invoker(productKind);
    for (const auto& facade : facades) {
        for (const auto& [name, channel] : facade->Channels()) {
            if (!channel) {
                continue;
            }
            if (name == "config") {
                // Other product kinds pass over this channel and are judged by their "fw-version"
                // or "pjp" channel.
                if (productKind != pconn::kProductKbr5 && productKind != pconn::kProductKbr6 &&
                    productKind != pconn::kProductGenericUvc &&
                    productKind != pconn::kProductUnrecognised) {
                    continue;
                }
                // A device that answers the manufacturing request is a manufacturing build; one
                // that does not is taken as a release build.
                bool passed = false;
                try {
                    invoker.AddChannel(name, channel);
                    channel->SetProtocol("config");
                    auto request = protocol::configuration::Packet::MakeRequest(
                        1, 0, 1, 4, 4, 1, MakeSharedBytes(), "firmware_version", {});
                    // A write that fails leaves `passed` false without a trace, and so ends in the
                    // same result as a device that does not answer.
                    if (channel->Write(request)) {
                        timing::SleepFor(kProbePause);
                        const auto reply = channel->Read();
                        timing::SleepFor(kProbePause);
                        passed = request->ParseReply(reply).success;
                    }
                } catch (...) {
                    TraceProbe("the configuration probe found no answer");
                }
                // This return ends the whole probe, over anything that a channel walked earlier
                // had put into `result`.
                return passed ? pconn::kBuildManufacturing : pconn::kBuildRelease;
            }
            if (name == "fw-version") {
                protocol::ParseResult check;
                try {
                    invoker.AddChannel(name, channel);
                    channel->SetProtocol("fw-version");
                    auto request = device::firmware::MakeFirmwareVersionPacket(MakeSharedBytes());
                    channel->Write(request);
                    check = request->ParseReply(channel->Read());
                } catch (...) {
                    TraceProbe("the firmware-version channel did not answer");
                    // `result` keeps what it had, and the next channel gets its chance.
                    continue;
                }
                // A reply without byte 7 does not tell the build type.
                if (!check.success || check.payload.size() < 8) {
                    continue;
                }
                const std::uint8_t b7 = check.payload[7];
                switch (productKind) {
                    // These kinds only note their finding and the walk goes on, so a "pjp" or
                    // "config" channel further on can still overrule it.
                    case pconn::kProductKbr5:
                    case pconn::kProductQmxSystemHub:
                    case pconn::kProductQmxAudioBar:
                    case pconn::kProductQmxMicPod:
                        result = BuildTypeFromByte(b7, result);
                        break;
                    case pconn::kProductKbr7:
                        // A kbr7 is settled by its first usable reply. Even a byte that names no
                        // build type ends the walk, with the result found so far.
                        return BuildTypeFromByte(b7, result);
                    case pconn::kProductKbr6:
                        // Every value other than 0x52 counts as a development build, so the
                        // earlier result is never kept here. QueryFirmwareVersion sets a kbr6's
                        // build type again from the major version when it gets a version reply.
                        result = b7 == 0x52 ? pconn::kBuildRelease : pconn::kBuildDevelopment;
                        break;
                    default:
                        break;
                }
                continue;
            }
            if (name == "pjp") {
                const std::string kind = PjpName(facade, false, false);
                if (kind.empty()) {
                    continue;
                }
                try {
                    // The agent lives for this one request. The real version and build type are
                    // not known yet, so it is given an empty version and a release build to work
                    // with.
                    device::configuration::Agent agent(productKind);
                    channel->SetProtocol("pjp");
                    agent.AddChannel(kind, channel);
                    agent.SetFirmware(MakeFirmware(productKind, {}, pconn::kBuildRelease));
                    // The discovery text names the build.
                    const auto response = RunCommandAndWait(agent, "pjp_discover");
                    if (response && response->code == 200) {
                        // "-Release" is looked for first and wins if the text holds both words. A
                        // text with neither, a failed request or no answer leaves `result` as it
                        // was.
                        if (response->valueText.find("-Release") != std::string::npos) {
                            result = pconn::kBuildRelease;
                        } else if (response->valueText.find("-Manufacturing") !=
                                   std::string::npos) {
                            result = pconn::kBuildManufacturing;
                        }
                    }
                } catch (...) {
                    TraceProbe("the discovery request failed");
                }
            }
        }
    }
    return result;
}

// `buildType` is both input and output: it arrives as ProbeBuildType found it and is overwritten
// only where a reply tells more. The first channel that yields a version ends the walk; when none
// does, the default version is returned and the build type is unchanged.
FirmwareVersion Device::QueryFirmwareVersion(std::int32_t productKind, std::int32_t& buildType) {
    FirmwareVersion version;
    protocol::Invoker invoker(productKind);
    for (const auto& facade : Connections()) {
        for (const auto& [name, channel] : facade->Channels()) {
            if (!channel) {
                continue;
            }
            if (name == "fw-version") {
                invoker.AddChannel("fw-version", channel);
                // A mock device reports the version its document holds, every part whole (the
                // version reply's bytes could not carry a part of a kbr6's above 255).
                if (auto mock = std::dynamic_pointer_cast<protocol::channel::Mock>(channel)) {
                    // When the mock holds no version, the code falls through to reading a reply
                    // like that of a real device. Returning here leaves `buildType` as it came in.
                    if (const auto held = protocol::channel::MockFirmwareVersion(*mock)) {
                        return {(*held)[0], (*held)[1], (*held)[2]};
                    }
                }
                const std::int32_t type = TransportTypeOf(channel);
                // The camera's information files are read ahead of its version. A file that fails
                // ends the query with the thrown integer, and no version is read.
                if (productKind == pconn::kProductRk47 && type == transport::kChannelUvc) {
                    if (auto camera = std::dynamic_pointer_cast<protocol::channel::Uvc>(channel)) {
                        ReadInformationFiles(*camera);
                    }
                }
                channel->SetProtocol("fw-version");
                const auto reply = channel->Read();
                // Tested before the reply is looked at, because otherwise an unreadable document
                // would end as a default version and overwrite the record the device had.
                if (const auto file = std::dynamic_pointer_cast<protocol::channel::File>(channel);
                    file && !file->FailureText().empty()) {
                    // Its document could not be read just now: nothing to tell the firmware by.
                    throw std::runtime_error(file->FailureText());
                }
                if (auto packet =
                        std::dynamic_pointer_cast<protocol::firmware_version::Packet>(reply)) {
                    // The conditional yields a temporary copy whose life the reference extends, so
                    // `b` stays valid for the whole switch. A packet that received nothing gives
                    // an empty `b`, which fails the size checks below.
                    const Bytes& b = packet->Received() ? *packet->Received() : Bytes{};
                    switch (productKind) {
                        case pconn::kProductKbr5:
                        case pconn::kProductKbr7:
                        case pconn::kProductQmxSystemHub:
                        case pconn::kProductQmxAudioBar:
                        case pconn::kProductQmxMicPod: {
                            // Byte 7 is needed only when it will be used, hence 8 bytes for a real
                            // kbr7 and 6 for the rest.
                            const bool readsBuildType =
                                productKind == pconn::kProductKbr7 && !IsMockTransport(type);
                            if (b.size() < (readsBuildType ? 8u : 6u)) {
                                // A short reply here ends the whole probe and keeps the old
                                // record, unlike a short camera reply, which only moves on to the
                                // next channel.
                                throw std::out_of_range("firmware version reply too short");
                            }
                            // The bytes 01 02 00 02 F1 13 give version 1.2.192787: one byte each
                            // for major and minor, four for the build.
                            version = {b[0], b[1], BigEndian32(b, 2)};
                            if (readsBuildType) {
                                buildType = BuildTypeFromByte(b[7], buildType);
                            }
                            return version;
                        }
                        case pconn::kProductKbr6:
                            if (b.size() < 5) {
                                throw std::out_of_range("firmware version reply too short");
                            }
                            // Bytes 0 and 3 are not used: 00 03 07 00 2A gives 3.7.42. Each part
                            // is a single byte here, so none can exceed 255.
                            version = {b[1], b[2], b[4]};
                            // The major version alone decides, over what ProbeBuildType found: 99
                            // is still a release build, 100 a development build.
                            buildType = version.major > 99 ? pconn::kBuildDevelopment
                                                           : pconn::kBuildRelease;
                            return version;
                        default:
                            // Inside the switch, `continue` acts on the channel loop, so the
                            // camera check below is not reached for this reply.
                            continue;
                    }
                }
                // A null reply fails both casts without harm and ends at the `continue` below.
                if (auto camera = std::dynamic_pointer_cast<protocol::camera::Packet>(reply)) {
                    const Bytes& payload = camera->Result().payload;
                    // A reply without the three version bytes counts as no answer.
                    if (payload.size() < 3) {
                        TraceProbe("the camera's version reply is too short");
                        continue;
                    }
                    version = {payload[0], payload[1], payload[2]};
                    buildType = pconn::kBuildRelease;
                    return version;
                }
                continue;
            }
            // The walk ends at the first PJP channel, whatever comes of it: a failed request, a
            // timeout or a short reply returns the version as it stands. Exceptions from the agent
            // are not caught here, unlike in ProbeBuildType.
            if (name == "pjp") {
                const std::string kind = PjpName(facade, true, true);
                if (kind.empty()) {
                    return version;
                }
                device::configuration::Agent agent(productKind);
                channel->SetProtocol("pjp");
                agent.AddChannel(kind, channel);
                agent.SetFirmware(MakeFirmware(productKind, version, buildType));
                const auto response = RunCommandAndWait(agent, "firmware_version");
                if (response && response->code == 200) {
                    const auto& p = response->replyPayload;
                    // A reply without the version bytes counts as no answer.
                    if (p.size() >= 10) {
                        version = {p[4], p[5], BigEndian32(p, 6)};
                    } else {
                        TraceProbe("the firmware_version reply is too short");
                    }
                }
                return version;
            }
        }
    }
    return version;
}

// Returns a copy of the pointer, so the agent outlives the lock for as long as the caller holds
// it. It is null until CreateLoadAgent has run, which callers such as ResumeUpdate and
// RunUpdateSteps check for.
std::shared_ptr<LoadAgent> Device::FirmwareLoadAgent() const {
    std::lock_guard<std::mutex> lock(loadAgentLock_);
    return loadAgent_;
}

// Can run again for the same device: an existing agent is kept, with its subscription, and gets
// the current firmware and channels. It should follow ProbeFirmwareVersion, whose record it hands
// to the agent and to a simulated channel.
void Device::CreateLoadAgent() {
    std::shared_ptr<LoadAgent> agent;
    {
        std::lock_guard<std::mutex> lock(loadAgentLock_);
        if (!loadAgent_) {
            // The agent is created and subscribed to under one lock, so no other thread can get it
            // from FirmwareLoadAgent before the device hears its events.
            loadAgent_ = std::make_shared<LoadAgent>(productKind_.load(), GetDeviceId());
            utilities::event::Resubscribe<device::firmware::LoadEvent>(loadSubscription_,
                                                                        *loadAgent_, *this);
        }
        agent = loadAgent_;
    }
    const auto firmware = FirmwareRecord();
    agent->SetFirmware(firmware);

    const auto facades = Connections();
    // Holds the name of the channel added last over all connection kinds; only the choice of the
    // reset override at the end uses it.
    std::string last;
    // One connection of each kind, the first; USB first, then the simulated, UDP and SPI ones.
    for (const std::int32_t connectionType :
         {physical::kConnectionUsb, physical::kConnectionFile, physical::kConnectionMockSocket,
          physical::kConnectionUdp, physical::kConnectionSpi}) {
        Device::FacadePtr facade;
        for (const auto& candidate : facades) {
            if (ConnectionTypeOf(candidate) == connectionType) {
                facade = candidate;
                break;
            }
        }
        if (!facade) {
            continue;
        }
        const bool usb = connectionType == physical::kConnectionUsb;
        const bool mock = connectionType == physical::kConnectionFile ||
                          connectionType == physical::kConnectionMockSocket;
        // The name tells the agent what lies under the channel: an rk47 on USB loads through
        // "uvc", any other product on USB through "hid".
        const std::string plain = usb    ? (productKind_.load() == pconn::kProductRk47 ? "uvc" : "hid")
                                  : mock ? "mock"
                                  : connectionType == physical::kConnectionUdp ? "udp"
                                                                               : "spi";
        for (const auto& [key, channel] : facade->Channels()) {
            if (!channel || (key != "fw-load" && key != "pjp")) {
                continue;
            }
            std::string name;
            if (key == "fw-load") {
                name = plain;
            } else if (usb) {
                // On USB a PJP channel counts only over a HID transport; any other is passed over
                // and the walk goes on.
                if (TransportTypeOf(channel) != transport::kChannelHid) {
                    continue;
                }
                name = "hid-pjp";
            } else {
                // This gives "mock-pjp", "udp-pjp" or "spi-pjp", the same names PjpName uses.
                name = plain + "-pjp";
            }
            channel->SetProtocol(key);
            if (usb && key == "fw-load" && productKind_.load() == pconn::kProductRk47) {
                if (auto camera = std::dynamic_pointer_cast<protocol::channel::Uvc>(channel)) {
                    ReadInformationFiles(*camera);
                }
            }
            agent->AddChannel(name, channel);
            last = name;
            if (mock) {
                if (auto simulated = std::dynamic_pointer_cast<protocol::channel::Mock>(channel)) {
                    // The text is "0.0.0" when the device has no firmware record.
                    simulated->SetFirmwareVersion(FirmwareVersionText());
                    // A restart of its document goes aside only with the device's own document
                    // (its id), tells the device when it went and how it ended, and is cut
                    // short when the device is let go.
                    const auto connection = facade->Connection();
                    const std::wstring source = connection ? connection->IdentityName() : std::wstring();
                    // The channel keeps these hooks, so they must not own the device: a shared
                    // pointer in them would keep it alive for as long as the channel holds them.
                    // Each hook locks the weak pointer when it is called and copes with a device
                    // that is gone.
                    const std::weak_ptr<Device> weak = weak_from_this();
                    protocol::channel::Mock::RestartHooks hooks;
                    if (const auto file = std::dynamic_pointer_cast<physical::FileConnection>(connection)) {
                        hooks.product = file->ProductWhenFound();
                    }
                    hooks.deviceId = [weak] {
                        const auto device = weak.lock();
                        return device ? utilities::Utf16ToUtf8(device->GetDeviceId()) : std::string();
                    };
                    hooks.away = [weak, source] {
                        if (const auto device = weak.lock()) {
                            device->OnRestartAway(source);
                        }
                    };
                    hooks.ended = [weak, source](protocol::channel::Mock::RestartEnd end) {
                        if (const auto device = weak.lock()) {
                            using Reported = protocol::channel::Mock::RestartEnd;
                            // The channel's ending is translated value by value into the device's
                            // own type. The last branch takes whatever the four tests leave, so an
                            // ending added to the channel's type would be reported as kStopping
                            // until it is given its own test.
                            device->OnPlaceReport(source, end == Reported::kBack         ? Restart::End::kBack
                                                          : end == Reported::kGone       ? Restart::End::kGone
                                                          : end == Reported::kAbsent     ? Restart::End::kAbsent
                                                          : end == Reported::kNotReached ? Restart::End::kNotReached
                                                                                         : Restart::End::kStopping);
                        }
                    };
                    hooks.pause = [weak](utilities::timing::Duration pause) {
                        const auto device = weak.lock();
                        // A device already gone answers false, just as one being let go does, so
                        // the restart's wait is cut short in both cases.
                        return device ? device->PauseUnlessStopping(pause) : false;
                    };
                    simulated->SetRestartHooks(std::move(hooks));
                }
            }
            // Only a USB connection's PJP channel lets the walk go on.
            if (!(usb && key == "pjp")) {
                // This leaves only the channels of this connection; the next connection kind is
                // still walked. On USB, "pjp" followed by "fw-load" registers both, while a
                // "fw-load" met first ends the walk before any "pjp" after it.
                break;
            }
        }
    }

    agent->KeepHandedOverVersion();

    // The build number plays no part: 1.2 and 2.0 qualify, 1.1 and 0.12 do not. Without a firmware
    // record no override is set.
    if (productKind_.load() == pconn::kProductKbr7 && firmware && firmware->major != 0 &&
        (firmware->major > 1 || firmware->minor > 1) && last != "mock") {
        // The lambda holds a plain `this`, unlike the hooks above, so the agent may call it only
        // while the device exists. SendDevadminReset answers false when the request cannot be sent
        // or is refused in time, and true when no answer comes within its one-second wait.
        agent->SetResetOverride([this] { return SendDevadminReset(); });
    }
}

}  // namespace zelkor
