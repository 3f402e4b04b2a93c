/*
 * Plays a UVC camera in memory, so that the real channel and facade code can run without a device.
 * The constructor registers a camera whose extension units forward their requests to Handle, which
 * serves plain controls from a table and hands the transfer unit to HandleTransfer. There, writing
 * a command can fill a queue of records that later data reads drain. Requests and observed sleeps
 * go into one log, so a test can check their order against each other. The simulator and the sleep
 * observer are shared outside the object, and both constructor and destructor reset them, so keep
 * one instance alive at a time.
 */
#include "support/SimulatedCamera.h"

#include <algorithm>
#include <cstring>

#include "Utilities/Checksum.h"
#include "network/UvcChannel.h"
#include "protocol/UvcChannelFacade.h"

namespace zelkor::test {

namespace sim = platform::sim;
using protocol::channel::Uvc;

namespace {

// Registers the camera and is also the key by which Channel finds it again, so both must use this
// same value.
const Guid kCameraContainer{0xCA11E7A0, 0x0001, 0x0002, {3, 4, 5, 6, 7, 8, 9, 10}};

sim::SimCameraProperty Property(std::int32_t minimum, std::int32_t maximum, std::int32_t value,
                                std::int32_t defaultValue = 0) {
    sim::SimCameraProperty p;
    p.minimum = minimum;
    p.maximum = maximum;
    p.value = value;
    p.defaultValue = defaultValue;
    return p;
}

// Writes the lowest byte first: 0x01020304 at index 5 puts 04 03 02 01 into bytes 5 to 8. The
// buffer must already reach that far.
void PutLe32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

}  // namespace

// An id that is not in the table gives a default-constructed Guid instead of an error.
Guid UnitGuid(std::uint8_t id) {
    for (const auto& unit : Uvc::kExtensionUnits) {
        if (unit.id == id) {
            return unit.propertySet;
        }
    }
    return Guid{};
}

Guid SimulatedCamera::Container() {
    return kCameraContainer;
}

SimulatedCamera::SimulatedCamera(std::uint32_t dataControlLength)
    : dataControlLength_(dataControlLength) {
    sim::VideoCaptureSimulator().Reset();
    camera_ = sim::SimCamera::Make(L"USB\\VID_5E9B&PID_0047&MI_00\\7&CAFE&0&0000", kCameraContainer,
                                   L"Simulated camera");
    // Each entry gives minimum, maximum and current value; the default value is left at 0.
    camera_->cameraControl = {
        {0, Property(-100, 100, 0)},   {1, Property(-100, 100, 0)}, {2, Property(0, 100, 0)},
        {3, Property(0, 16384, 100)}, {4, Property(-13, -5, -8)},  {6, Property(0, 101, 50)},
    };
    camera_->procAmp = {
        {0, Property(-20, 400, 7)},   {1, Property(0, 14, 7)},      {2, Property(0, 14, 7)},
        {3, Property(60, 200, 100)},  {4, Property(0, 14, 7)},      {5, Property(159, 238, 200)},
        {7, Property(2500, 8000, 4500)}, {8, Property(0, 1, 0)},    {9, Property(0, 64, 0)},
        {13, Property(0, 2, 1)},
    };
    // Plain controls: one byte each on units 0x10 and 0x14; the records of unit 0x19.
    for (std::uint8_t selector : {0x04, 0x05, 0x0C, 0x0D, 0x0E, 0x0F, 0x11, 0x17, 0x18, 0x19, 0x1B}) {
        controls_[{0x10, selector}] = Bytes(1, 0);
    }
    for (std::uint8_t selector : {0x01, 0x02, 0x03, 0x04, 0x05}) {
        controls_[{0x14, selector}] = Bytes(1, 0);
    }
    // The stored size doubles as the accepted transfer length: Handle refuses a request for this
    // control with any length other than 8.
    controls_[{0x19, 0x05}] = Bytes(8, 0);
    controls_[{0x19, 0x0D}] = Bytes(16, 0);
    controls_[{0x19, Uvc::kIotSelector}] = Bytes(Uvc::kIotRecordSize, 0);

    for (std::uint8_t unit : {0x10, 0x14, 0x17, 0x19}) {
        sim::SimTopologyNode node;
        node.unit = sim::SimExtensionUnit{};
        node.unit->unitGuid = UnitGuid(unit);
        // The unit is captured by value because the loop variable changes. The object is captured
        // by pointer, so it must outlive the hooks.
        node.unit->onRequest = [this, unit](const platform::NodeProperty& property,
                                            std::uint8_t* data, std::uint32_t length,
                                            std::uint32_t& returned) {
            return Handle(unit, property, data, length, returned);
        };
        camera_->nodes.push_back(std::move(node));
    }
    sim::VideoCaptureSimulator().AddCamera(camera_);
    // Logs the requested duration between the requests around it, which lets tests check waits by
    // their place in the log.
    utilities::timing::SetSleepObserver([this](utilities::timing::Duration requested) {
        std::lock_guard guard(lock_);
        Event event;
        event.sleep = requested;
        log_.push_back(std::move(event));
    });
}

SimulatedCamera::~SimulatedCamera() {
    // The observer holds a pointer to this object and writes to its log, so it has to go before
    // the members are destroyed.
    utilities::timing::SetSleepObserver(nullptr);
    sim::VideoCaptureSimulator().Reset();
    // The nodes' hooks point at this object: drop them with the camera's node list.
    std::lock_guard guard(camera_->lock);
    camera_->nodes.clear();
}

std::shared_ptr<network::transport::UvcChannel> SimulatedCamera::Channel() const {
    auto channels = network::transport::GetContainerUvcChannelList(kCameraContainer);
    // Null means that the container lists no channel, or that its first channel is not a
    // UvcChannel.
    return channels.empty() ? nullptr
                            : std::dynamic_pointer_cast<network::transport::UvcChannel>(channels[0]);
}

std::shared_ptr<Uvc> SimulatedCamera::Facade(const std::string& protocol) const {
    auto facade = std::make_shared<Uvc>(Channel());
    facade->SetProtocol(protocol);
    return facade;
}

Bytes SimulatedCamera::Control(std::uint8_t unit, std::uint8_t selector) const {
    std::lock_guard guard(lock_);
    auto it = controls_.find({unit, selector});
    return it == controls_.end() ? Bytes{} : it->second;
}

// Creates the control if it is absent, and the new size becomes the only length Handle accepts for
// it. Nothing is logged or counted.
void SimulatedCamera::SetControl(std::uint8_t unit, std::uint8_t selector, Bytes bytes) {
    std::lock_guard guard(lock_);
    controls_[{unit, selector}] = std::move(bytes);
}

// Occurrences count from 1 for each unit, selector and direction, and 0 fails every request.
// Counting starts with the object, not with this call: after two reads of a control, occurrence 3
// fails the next read. Several calls for one control add up.
void SimulatedCamera::Fail(std::uint8_t unit, std::uint8_t selector, bool set, int occurrence) {
    std::lock_guard guard(lock_);
    failures_[{unit, selector, set}].push_back(occurrence);
}

// Each queued status answers one status read; once they are used up, reads fall back to the value
// from SetStatus.
void SimulatedCamera::QueueStatus(std::uint8_t status) {
    std::lock_guard guard(lock_);
    statuses_.push_back(status);
}

void SimulatedCamera::SetStatus(std::uint8_t status) {
    std::lock_guard guard(lock_);
    status_ = status;
}

void SimulatedCamera::SetCommandEcho(std::optional<std::uint8_t> code) {
    std::lock_guard guard(lock_);
    commandEcho_ = code;
}

// Lays out a data record: kind in byte 0, offset in 1 to 4, total in 5 to 8, data size in 9 to 12,
// data from 13 on, numbers in little-endian order.
Bytes SimulatedCamera::Record(std::uint8_t kind, std::uint32_t offset, std::uint32_t total,
                              const Bytes& data) const {
    // Sized for header and data first, so the copy cannot overrun, then cut to the control's
    // length. With a length of 64, 60 data bytes make 73; the cut leaves 51 of them, while the
    // size field still says 60.
    Bytes record(std::max<std::size_t>(dataControlLength_, 13 + data.size()), 0);
    record[0] = kind;
    PutLe32(record, 1, offset);
    PutLe32(record, 5, total);
    PutLe32(record, 9, static_cast<std::uint32_t>(data.size()));
    std::copy(data.begin(), data.end(), record.begin() + 13);
    record.resize(dataControlLength_);
    return record;
}

void SimulatedCamera::QueueReadRecord(Bytes record) {
    // Padded or cut to the one length that a data read accepts.
    record.resize(dataControlLength_, 0);
    std::lock_guard guard(lock_);
    readRecords_.push_back(std::move(record));
}

// Only stores the file; its records are built when a command naming the id is written. A negative
// notReady means the content never comes, and a given crc is announced in place of the computed
// one.
void SimulatedCamera::ServeFile(std::uint8_t fileId, Bytes content, int notReady,
                                std::optional<std::uint32_t> crc) {
    std::lock_guard guard(lock_);
    files_[fileId] = ServedFile{std::move(content), notReady, crc};
}

void SimulatedCamera::QueueFlashStatus(std::uint8_t state, std::uint32_t flashed,
                                       std::uint32_t total) {
    // The bytes not set below stay zero; the two counters take bytes 6 to 9 and 10 to 13.
    Bytes record(Uvc::kFlashStatusLength, 0);
    record[1] = state;
    PutLe32(record, 6, flashed);
    PutLe32(record, 10, total);
    std::lock_guard guard(lock_);
    flash_.push_back(std::move(record));
}

std::vector<SimulatedCamera::Event> SimulatedCamera::Log() const {
    std::lock_guard guard(lock_);
    return log_;
}

// The request counters are kept, so occurrence numbers given to Fail go on counting across a
// cleared log.
void SimulatedCamera::ClearLog() {
    std::lock_guard guard(lock_);
    log_.clear();
}

platform::ResultCode SimulatedCamera::Handle(std::uint8_t unit,
                                             const platform::NodeProperty& property,
                                             std::uint8_t* data, std::uint32_t length,
                                             std::uint32_t& returned) {
    const bool set = (property.flags & platform::kNodePropertySet) != 0;
    const auto selector = static_cast<std::uint8_t>(property.id);
    // Held through HandleTransfer as well, which therefore uses the queues without locking.
    std::lock_guard guard(lock_);
    // The length query of the data control: a read of no bytes.
    if (!set && data == nullptr && length == 0) {
        returned = unit == Uvc::kTransferUnit && selector == Uvc::kDataControlSelector
                       ? dataControlLength_
                       : 0;
        // Returns before the counter and the log, so length queries neither shift the occurrences
        // of Fail nor appear in the log.
        return platform::kResultMoreData;
    }
    Event event;
    event.set = set;
    event.unit = unit;
    event.selector = selector;
    if (set) {
        // Copied before the failure check, so the log shows what a failed write tried to send.
        event.bytes.assign(data, data + length);
    }
    const auto key = std::make_tuple(unit, selector, set);
    // Requests that fail, by script or by a wrong length, are counted too.
    const int count = ++counts_[key];
    auto failing = failures_.find(key);
    if (failing != failures_.end() &&
        std::any_of(failing->second.begin(), failing->second.end(),
                    [count](int occurrence) { return occurrence == 0 || occurrence == count; })) {
        // A scripted failure leaves the controls and queues untouched, so a retry finds the same
        // state. A failed read is logged with empty bytes.
        log_.push_back(std::move(event));
        return platform::kResultFailed;
    }
    platform::ResultCode result = platform::kResultOk;
    if (unit == Uvc::kTransferUnit) {
        // The event's bytes are passed along so that a successful read can fill in what it
        // answered; for a write they already hold the data sent.
        result = HandleTransfer(set, selector, data, length, returned, event.bytes);
    } else {
        auto control = controls_.find({unit, selector});
        if (control == controls_.end()) {
            result = platform::kResultNotFound;
        } else if (length != control->second.size()) {
            result = platform::kResultInvalidArgument;
        } else if (set) {
            control->second.assign(data, data + length);
            returned = length;
        } else {
            // The length check above guarantees that the copy exactly fills the caller's buffer.
            std::copy(control->second.begin(), control->second.end(), data);
            event.bytes = control->second;
            returned = length;
        }
    }
    // Logged last because a read's bytes are known only now; refused requests are logged as well.
    log_.push_back(std::move(event));
    return result;
}

// Expects the caller to hold the lock. Reads consume scripted state, so repeating one can give a
// different answer.
platform::ResultCode SimulatedCamera::HandleTransfer(bool set, std::uint8_t selector,
                                                     std::uint8_t* data, std::uint32_t length,
                                                     std::uint32_t& returned, Bytes& logged) {
    // Shared end of the reads: the length must match exactly, and on a mismatch neither the buffer
    // nor the log entry is filled.
    const auto answer = [&](const Bytes& bytes) {
        if (bytes.size() != length) {
            return platform::kResultInvalidArgument;
        }
        std::copy(bytes.begin(), bytes.end(), data);
        logged = bytes;
        returned = length;
        return platform::kResultOk;
    };
    switch (selector) {
        case Uvc::kStatusSelector: {
            if (set) {
                return platform::kResultInvalidArgument;
            }
            std::uint8_t status = status_;
            if (!statuses_.empty()) {
                status = statuses_.front();
                // Taken off before the length is checked, so a read with a wrong length uses up a
                // status too.
                statuses_.pop_front();
            }
            return answer(Bytes{status});
        }
        case Uvc::kCommandSelector:
            if (length != Uvc::kCommandLength) {
                return platform::kResultInvalidArgument;
            }
            if (!set) {
                Bytes echo = command_;
                if (commandEcho_) {
                    // Changes only the copy being returned; the stored command keeps its own first
                    // byte.
                    echo[0] = *commandEcho_;
                }
                return answer(echo);
            }
            command_.assign(data, data + length);
            // The first command byte selects the file. A command with byte 0 or an id that is not
            // served is still stored and accepted, but leaves the record queue alone.
            if (auto file = files_.find(command_[0]); file != files_.end() && command_[0] != 0) {
                const ServedFile& served = file->second;
                const auto size = static_cast<std::uint32_t>(served.content.size());
                const std::uint32_t crc =
                    served.crc ? *served.crc
                               : utilities::Crc32(0, served.content.data(), size);
                Bytes first(8, 0);
                PutLe32(first, 0, size);
                PutLe32(first, 4, crc);
                // Drops what an earlier command left unread, so a repeated request starts again
                // from the first record.
                readRecords_.clear();
                // The first record carries no content, just 8 bytes: file size, then checksum.
                readRecords_.push_back(Record(Uvc::kChunkData, 0, 8, first));
                // Set anew for each served file, so a normal file requested later ends the endless
                // not-ready answers.
                neverReady_ = served.notReady < 0;
                if (neverReady_) {
                    returned = length;
                    return platform::kResultOk;
                }
                // These come after the size record and before the first content, one for each read
                // that has to be repeated.
                for (int i = 0; i < served.notReady; ++i) {
                    readRecords_.push_back(Record(Uvc::kChunkNotReady, 0, 0, {}));
                }
                // The header takes 13 bytes of each record. With a length of 64, 51 remain, so a
                // 120-byte file goes out as 51, 51 and 18 bytes at offsets 0, 51 and 102. The
                // length must be above 13 for the loop to advance. An empty file yields no content
                // records.
                const std::size_t room = dataControlLength_ - 13;
                for (std::size_t offset = 0; offset < served.content.size(); offset += room) {
                    const std::size_t chunk = std::min(room, served.content.size() - offset);
                    readRecords_.push_back(
                        Record(Uvc::kChunkData, static_cast<std::uint32_t>(offset), size,
                               Bytes(served.content.begin() + static_cast<long>(offset),
                                     served.content.begin() + static_cast<long>(offset + chunk))));
                }
            }
            returned = length;
            return platform::kResultOk;
        case Uvc::kDataControlSelector:
            if (length != dataControlLength_) {
                return platform::kResultInvalidArgument;
            }
            if (set) {
                // Written data is accepted without being stored here; tests find it in the log.
                returned = length;
                return platform::kResultOk;
            }
            // Reached once the size record has been read; from then on each read is answered
            // afresh, without using the queue.
            if (readRecords_.empty() && neverReady_) {
                return answer(Record(Uvc::kChunkNotReady, 0, 0, {}));
            }
            if (readRecords_.empty()) {
                // Reading past the last record is an error, not an empty record.
                return platform::kResultFailed;
            }
            {
                // Moved out before the pop, which destroys the queue's element. The braces keep
                // the local out of reach of the later case labels.
                Bytes record = std::move(readRecords_.front());
                readRecords_.pop_front();
                return answer(record);
            }
        case Uvc::kFlashStatusSelector:
            // Unlike the plain status there is no resting value: each read needs its own queued
            // record.
            if (set || flash_.empty()) {
                return platform::kResultFailed;
            }
            {
                Bytes record = std::move(flash_.front());
                flash_.pop_front();
                return answer(record);
            }
        default:
            return platform::kResultNotFound;
    }
}

}  // namespace zelkor::test
