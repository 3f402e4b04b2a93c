#include "support/FirmwareLoadDevice.h"

#include <chrono>
#include <future>

#include "Utilities/Time.h"
#include "network/HidChannel.h"
#include "support/UsbSimFixture.h"

namespace zelkor::test {

namespace sim = platform::sim;

namespace {

constexpr std::uint8_t kOutReport = 0x66;
constexpr std::uint8_t kStatusReport = 0x68;
constexpr std::uint8_t kVersionReport = 0x67;
constexpr std::uint8_t kFileReport = 0x6C;
constexpr std::uint16_t kFeatureUsagePage = 0xFFA0;
constexpr std::size_t kReportSize = 64;
constexpr std::size_t kHeaderSize = 7;

}  // namespace

FirmwareLoadDevice::FirmwareLoadDevice(std::uint32_t container, std::uint16_t vendorId,
                                       std::uint16_t productId, sim::HidResponder files,
                                       sim::HidResponder pjpResponder)
    : files_(std::move(files)) {
    scripts_ = {{kErase, {1}}, {kBlockWrite, {2}}, {kCopy, {3}}, {kCancelStatus, {1}}};
    spec_.vendorId = vendorId;
    spec_.productId = productId;
    spec_.containerId = ContainerId(container);
    auto collection = HidCollection(kFeatureUsagePage);
    collection.responder = [this](const sim::HidRequest& request) { return Answer(request); };
    spec_.hidInterfaces = {collection};
    if (pjpResponder) {
        auto pjp = HidCollection(0xFFCC);
        pjp.responder = std::move(pjpResponder);
        spec_.hidInterfaces.push_back(pjp);
    }
    id_ = sim::Attach(spec_);
}

FirmwareLoadDevice::~FirmwareLoadDevice() {
    if (returning_.joinable()) {
        returning_.join();
    }
}

std::shared_ptr<network::physical::UsbConnection<Guid>> FirmwareLoadDevice::Connect() const {
    return std::make_shared<network::physical::UsbConnection<Guid>>(
        spec_.containerId, spec_.vendorId, spec_.productId, L"SN", 3);
}

std::shared_ptr<protocol::channel::Hid> FirmwareLoadDevice::OpenChannel() const {
    auto channels = network::transport::GetHidChannelList(spec_.containerId);
    if (channels.empty()) {
        return nullptr;
    }
    auto facade = std::make_shared<protocol::channel::Hid>(
        std::dynamic_pointer_cast<network::transport::HidChannel>(channels.front()));
    facade->SetProtocol("fw-load");
    return facade;
}

void FirmwareLoadDevice::Script(Request kind, std::vector<std::uint8_t> statuses) {
    std::lock_guard<std::mutex> lock(lock_);
    scripts_[kind] = std::move(statuses);
}

void FirmwareLoadDevice::Refuse(Request kind, bool refuse) {
    std::lock_guard<std::mutex> lock(lock_);
    refused_[kind] = refuse;
}

void FirmwareLoadDevice::SetVersionReport(Bytes report) {
    std::lock_guard<std::mutex> lock(lock_);
    versionReport_ = std::move(report);
}

std::vector<Bytes> FirmwareLoadDevice::Requests() const {
    std::lock_guard<std::mutex> lock(lock_);
    return requests_;
}

int FirmwareLoadDevice::StatusReads() const {
    std::lock_guard<std::mutex> lock(lock_);
    return statusReads_;
}

int FirmwareLoadDevice::Resets() const {
    std::lock_guard<std::mutex> lock(lock_);
    return resets_;
}

bool FirmwareLoadDevice::WaitForReturn(int resets) const {
    std::unique_lock<std::mutex> lock(lock_);
    // The bound is the test's patience, not a delay of the device: it stays ten seconds of real
    // time however much the test has shortened the system's waits, so that a busy machine which
    // takes longer than usual to detach and re-attach the device does not fail the test.
    const auto patience = std::chrono::duration_cast<utilities::timing::Duration>(
        std::chrono::duration<double>(10.0 / utilities::timing::GetScale()));
    return utilities::timing::WaitFor(changed_, lock, patience, [&] { return returns_ >= resets; });
}

sim::Reply FirmwareLoadDevice::Answer(const sim::HidRequest& request) {
    if (files_ && !request.data.empty() && request.data[0] == kFileReport) {
        // A file-transfer request, however the host sends it, is an output report to the file
        // device; its replies wait as input reports, which a feature read takes.
        if (request.kind == sim::HidRequestKind::kGetFeature) {
            return sim::Reply::Silent();
        }
        return files_(sim::HidRequest{sim::HidRequestKind::kOutputReport, request.data});
    }
    std::unique_lock<std::mutex> lock(lock_);
    if (request.data.empty()) {
        return sim::Reply::Fail();
    }
    const std::uint8_t report = request.data[0];

    if (request.kind == sim::HidRequestKind::kGetFeature) {
        Bytes answer(kReportSize, 0);
        if (report == kVersionReport) {
            std::copy(versionReport_.begin(),
                      versionReport_.begin() +
                          static_cast<std::ptrdiff_t>(std::min(versionReport_.size(), kReportSize)),
                      answer.begin());
        } else if (report == kStatusReport) {
            ++statusReads_;
            if (!pending_.empty()) {
                answer[0] = pending_[std::min(cursor_, pending_.size() - 1)];
                ++cursor_;
            }
        }
        return sim::Reply::Answer({answer});
    }

    if (request.kind != sim::HidRequestKind::kSetFeature || report != kOutReport ||
        request.data.size() < 1 + kHeaderSize) {
        return sim::Reply::Silent();
    }
    const Bytes body(request.data.begin() + 1, request.data.end());
    const Request kind = body[0] == 0 ? kData : static_cast<Request>(body[1]);
    std::size_t length = kHeaderSize;
    if (kind == kData) {
        length += body[5];
    } else if (kind == kCancel || kind == kCancelStatus) {
        length = kHeaderSize + 1;
    }
    requests_.emplace_back(body.begin(),
                           body.begin() + static_cast<std::ptrdiff_t>(std::min(length, body.size())));
    if (refused_[kind]) {
        return sim::Reply::Fail();
    }
    const auto script = scripts_.find(kind);
    if (script != scripts_.end()) {
        pending_ = script->second;
    } else {
        pending_.clear();
    }
    cursor_ = 0;

    if (kind == kReset) {
        ++resets_;
        if (returning_.joinable()) {
            lock.unlock();
            returning_.join();
            lock.lock();
        }
        // The device restarts once it has taken the request, as a real one does: the host's write
        // completes, and then the device leaves the bus and comes back as a new attachment. (One
        // that left while the request was still being written would fail the write, and the host
        // would rightly take it for a device that did not get its reset.) A write that fails after
        // all (the device was removed meanwhile) never calls `then`: its promise goes with the
        // reply, and the device, which did not take the request, does not restart.
        auto taken = std::make_shared<std::promise<void>>();
        returning_ = std::thread([this, done = taken->get_future()]() mutable {
            try {
                done.get();
            } catch (const std::future_error&) {
                return;
            }
            sim::DeviceId gone = 0;
            {
                std::lock_guard<std::mutex> guard(lock_);
                gone = id_;
            }
            sim::Remove(gone);
            const sim::DeviceId back = sim::Attach(spec_);
            std::lock_guard<std::mutex> guard(lock_);
            id_ = back;
            ++returns_;
            changed_.notify_all();
        });
        sim::Reply reply = sim::Reply::Silent();
        reply.then = [taken = std::move(taken)] { taken->set_value(); };
        return reply;
    }
    return sim::Reply::Silent();
}

}  // namespace zelkor::test
