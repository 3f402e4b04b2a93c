#pragma once

// A simulated camera on the camera backend: standard camera-control and video-processing
// properties, and the four vendor extension units behind their own topology nodes. Units 0x10,
// 0x14 and 0x19 keep their controls (0x19 also the IoT record); unit 0x17 runs the transfer
// exchange: the command control (select), the status control, chunk records on the data control
// (recorded when written, served from a queue or from a served file when read) and a scripted
// flash status sequence. Every request is logged with the sleeps between them, and any request
// can be made to fail.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Utilities/Bytes.h"
#include "Utilities/Guid.h"
#include "Utilities/Time.h"
#include "platform/sim/SimVideoCapture.h"

namespace zelkor::network::transport {
class UvcChannel;
}

namespace zelkor::protocol::channel {
class Uvc;
}

namespace zelkor::test {

// The property set that the camera channel facade probes for extension unit `id`; null for an id
// it does not know.
Guid UnitGuid(std::uint8_t id);

class SimulatedCamera {
  public:
    // One extension-unit request, or a sleep of the code under test (`sleep` set).
    struct Event {
        bool set = false;
        std::uint8_t unit = 0;
        std::uint8_t selector = 0;
        Bytes bytes;  // written, or read back
        std::optional<utilities::timing::Duration> sleep;
    };

    // Adds the camera to the simulator (reset first); `dataControlLength` is the length of the
    // transfer unit's data control.
    explicit SimulatedCamera(std::uint32_t dataControlLength = 64);
    // Removes the camera and stops noting sleeps.
    ~SimulatedCamera();
    SimulatedCamera(const SimulatedCamera&) = delete;
    SimulatedCamera& operator=(const SimulatedCamera&) = delete;

    const std::shared_ptr<platform::sim::SimCamera>& Camera() const { return camera_; }
    // The container id the camera is found under.
    static Guid Container();
    // The camera's transport channel, as discovery finds it.
    std::shared_ptr<network::transport::UvcChannel> Channel() const;
    // A camera channel facade speaking `protocol`.
    std::shared_ptr<protocol::channel::Uvc> Facade(const std::string& protocol) const;

    // Controls of units 0x10, 0x14 and 0x19.
    Bytes Control(std::uint8_t unit, std::uint8_t selector) const;
    void SetControl(std::uint8_t unit, std::uint8_t selector, Bytes bytes);

    // Failure of the `occurrence`-th request (counted from 1; 0: every one) of one control and
    // direction.
    void Fail(std::uint8_t unit, std::uint8_t selector, bool set, int occurrence = 0);

    // Transfer unit. Status bytes answered in order, then `status` for good.
    void QueueStatus(std::uint8_t status);
    void SetStatus(std::uint8_t status);
    // The command code that the command control reads back in place of the one written.
    void SetCommandEcho(std::optional<std::uint8_t> code);
    // Records that reads of the data control answer, padded to its length.
    void QueueReadRecord(Bytes record);
    // When file `fileId` is selected the camera queues its records: the first record (size and
    // CRC-32, or `crc` in its place), `notReady` not-ready records, then the data chunks. A
    // negative `notReady` makes the camera answer not ready for ever after the first record.
    void ServeFile(std::uint8_t fileId, Bytes content, int notReady = 0,
                   std::optional<std::uint32_t> crc = std::nullopt);
    // One flash status record: the state, the amount flashed and the total.
    void QueueFlashStatus(std::uint8_t state, std::uint32_t flashed, std::uint32_t total);
    // Every request since the start (or the last ClearLog), with the sleeps between them.
    std::vector<Event> Log() const;
    void ClearLog();

    // A chunk record of the data control: header and data, zero-padded to the control length.
    Bytes Record(std::uint8_t kind, std::uint32_t offset, std::uint32_t total,
                 const Bytes& data) const;

  private:
    platform::ResultCode Handle(std::uint8_t unit, const platform::NodeProperty& property,
                                std::uint8_t* data, std::uint32_t length, std::uint32_t& returned);
    platform::ResultCode HandleTransfer(bool set, std::uint8_t selector, std::uint8_t* data,
                                        std::uint32_t length, std::uint32_t& returned,
                                        Bytes& logged);

    std::uint32_t dataControlLength_;
    std::shared_ptr<platform::sim::SimCamera> camera_;
    mutable std::mutex lock_;
    std::map<std::pair<std::uint8_t, std::uint8_t>, Bytes> controls_;
    std::map<std::tuple<std::uint8_t, std::uint8_t, bool>, std::vector<int>> failures_;
    std::map<std::tuple<std::uint8_t, std::uint8_t, bool>, int> counts_;
    std::deque<std::uint8_t> statuses_;
    std::uint8_t status_ = 0;
    Bytes command_ = Bytes(5, 0);
    std::optional<std::uint8_t> commandEcho_;
    std::deque<Bytes> readRecords_;
    bool neverReady_ = false;
    struct ServedFile {
        Bytes content;
        int notReady;
        std::optional<std::uint32_t> crc;
    };
    std::map<std::uint8_t, ServedFile> files_;
    std::deque<Bytes> flash_;
    std::vector<Event> log_;
};

}  // namespace zelkor::test
