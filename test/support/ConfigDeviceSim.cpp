/*
 * Describes a USB device from the options, attaches it to the simulator and answers the
 * configuration requests sent to it. Answer is the responder of the config collection: it parses
 * the report, logs the request, stores or looks up the value and packs it into one reply report.
 * SetValue and SetSilent change the same tables from the test's side, so lock_ guards them
 * together with the log. The responder holds a pointer to this object, which is why the destructor
 * detaches the device.
 */
#include "support/ConfigDeviceSim.h"

#include "network/UsbConnection.h"
#include "protocol/ConfigurationPacket.h"
#include "support/UsbSimFixture.h"

namespace zelkor::test {

namespace sim = platform::sim;
namespace configuration = protocol::configuration;

namespace {

constexpr std::uint8_t kConfigReportId = 0x6A;

}  // namespace

ConfigDeviceSim::ConfigDeviceSim(Options options) : options_(std::move(options)) {
    sim::UsbDeviceSpec desc;
    desc.vendorId = options_.vendorId;
    desc.productId = options_.productId;
    desc.containerId = ContainerId(options_.container);
    desc.serial = options_.serial;
    if (options_.config) {
        auto collection = HidCollection(0xFFA2);
        collection.responder = [this](const sim::HidRequest& request) { return Answer(request); };
        desc.hidInterfaces.push_back(collection);
    }
    if (options_.firmware) {
        desc.hidInterfaces.push_back(HidCollection(0xFFA0));
    }
    if (options_.pjp) {
        // The count before the push is the index of the new collection: 2 after config and
        // firmware, 0 when pjp stands alone.
        pjpIndex_ = desc.hidInterfaces.size();
        desc.hidInterfaces.push_back(HidCollection(0xFFCC));
    }
    id_ = sim::Attach(desc);
}

ConfigDeviceSim::~ConfigDeviceSim() {
    Remove();
}

std::shared_ptr<network::physical::UsbConnection<Guid>> ConfigDeviceSim::Connect() const {
    return std::make_shared<network::physical::UsbConnection<Guid>>(
        ContainerId(options_.container), options_.vendorId, options_.productId, options_.serial,
        3);
}

bool ConfigDeviceSim::Remove() {
    std::lock_guard<std::mutex> lock(lock_);
    // A test may call Remove before the destructor does; the simulator is asked only the first
    // time.
    if (removed_) {
        return false;
    }
    removed_ = true;
    return sim::Remove(id_);
}

void ConfigDeviceSim::SetValue(std::uint8_t category, std::uint8_t function, Bytes payload) {
    std::lock_guard<std::mutex> lock(lock_);
    values_[{category, function}] = std::move(payload);
    silent_.erase({category, function});
}

void ConfigDeviceSim::SetSilent(std::uint8_t category, std::uint8_t function) {
    std::lock_guard<std::mutex> lock(lock_);
    silent_[{category, function}] = true;
}

std::vector<ConfigDeviceSim::Request> ConfigDeviceSim::Requests() const {
    std::lock_guard<std::mutex> lock(lock_);
    return requests_;
}

std::vector<Bytes> ConfigDeviceSim::PjpWrites() const {
    std::vector<Bytes> writes;
    // Without a pjp collection pjpIndex_ stays 0 and would name another collection.
    if (!options_.pjp) {
        return writes;
    }
    for (const auto& request : sim::HidRequests(id_, pjpIndex_)) {
        if (request.kind != sim::HidRequestKind::kGetFeature) {
            writes.push_back(request.data);
        }
    }
    return writes;
}

sim::Reply ConfigDeviceSim::Answer(const sim::HidRequest& request) {
    // Two bytes are the least that keep the skip below, 2 at most, inside the data.
    if (request.kind == sim::HidRequestKind::kGetFeature || request.data.size() < 2) {
        return sim::Reply::Silent();
    }
    // Report id, then the leading zero that product 1 expects, then the packet.
    const std::size_t skip = options_.productId == 1 ? 2 : 1;
    std::shared_ptr<configuration::Packet> asked;
    try {
        asked = configuration::Packet::FromBytes(
            MakeSharedBytes(Bytes(request.data.begin() + static_cast<std::ptrdiff_t>(skip),
                                  request.data.end())));
    } catch (const std::exception&) {
        return sim::Reply::Silent();
    }
    const auto ids = std::make_pair(asked->CategoryId(), asked->FunctionId());
    const Bytes sent = asked->Payload() ? *asked->Payload() : Bytes{};
    Bytes value;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Logged before the silence check, so an unanswered request still shows in Requests(). A
        // payload marks a set; a set to silent ids is logged but not stored.
        requests_.push_back({ids.first, ids.second, !sent.empty(), sent});
        if (silent_.count(ids) != 0) {
            return sim::Reply::Silent();
        }
        if (!sent.empty()) {
            values_[ids] = sent;
        }
        // After a set this is the payload just stored, hence the echo. Ids without a value get an
        // empty one.
        value = values_[ids];
    }
    configuration::Packet reply(asked->Version(), asked->Sequence(), asked->Destination(),
                                asked->Source(), ids.first, ids.second, '=',
                                MakeSharedBytes(value), "", {});
    Bytes report{kConfigReportId};
    report.insert(report.end(), reply.WireBytes()->begin(), reply.WireBytes()->end());
    return sim::Reply::Answer({report});
}

}  // namespace zelkor::test
