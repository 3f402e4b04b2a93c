#pragma once

// A simulated file-transfer device behind a "file-transfer" channel facade: it answers the
// requests of the file commands as a device does (acknowledgements, busy statuses on script, data
// frames of the file being read, idle or in-progress transfer status), keeps the files written,
// and can refuse a block, a command or a write. Optionally it paces the link at one request per
// millisecond, as a full-speed interrupt endpoint does.
//
// The same device serves as a HID collection of the USB simulator (HidResponder): its requests
// then arrive as 64-byte output reports with the report id 0x6C and its replies leave as input
// reports with that id, as on a real device; pacing then holds each output report for its slot.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Utilities/Bytes.h"
#include "network/Channel.h"
#include "platform/sim/UsbSimulator.h"
#include "protocol/ChannelFacade.h"
#include "protocol/FileTransferPacket.h"

namespace zelkor::test {

class FileTransferDevice : public protocol::channel::Facade {
  public:
    // One request as the device received it.
    struct Request {
        std::uint8_t kind = 0;
        std::uint16_t command = 0;
        std::uint16_t fileId = 0;
        std::uint8_t argument = 0;
        Bytes payload;
        std::chrono::steady_clock::time_point at;
    };

    // `transportType`: the type of the transport under the facade (HID by default).
    explicit FileTransferDevice(std::int32_t transportType = 0);

    std::shared_ptr<protocol::Packet> Read() override;
    bool Write(std::shared_ptr<protocol::Packet> packet) override;
    void SetProtocol(const std::string& protocol) override;
    bool GetPropertyRange(std::int32_t, std::array<std::int64_t, 3>&, bool, std::int32_t) override {
        return false;
    }
    void Lock() override;
    void Unlock() override;

    // Script. Status bytes answered to the status requests of `command` before its
    // acknowledgement (0: an empty reply); taken in order by the runs of the command.
    void ScriptStatuses(std::uint16_t command, std::vector<std::uint8_t> statuses);
    // The commit of block `block` (from 1) is answered with `status` every time.
    void RefuseBlock(int block, std::uint8_t status);
    // The `occurrence`-th write (from 1) of requests of `kind` and `command` is rejected;
    // occurrence 0 rejects every one.
    void RejectWrite(std::uint8_t kind, std::uint16_t command, int occurrence = 0);
    // The transfer status the device reports: idle or in progress.
    void SetIdle(bool idle);
    // The device keeps sending full frames when a file is read.
    void SendFramesForever(bool forever);
    // One request per millisecond.
    void SetPaced(bool paced);
    void SetFile(std::uint16_t fileId, Bytes content);
    // The device as a HID collection: each output report is taken as a request, and every reply
    // it then has ready (the data frames of a file being read included) goes back as an input
    // report. Frames sent for ever are not offered in this form.
    platform::sim::HidResponder HidResponder();

    // Observations.
    Bytes File(std::uint16_t fileId) const;
    bool HasFile(std::uint16_t fileId) const;
    std::vector<Request> Requests() const;
    std::size_t CountOf(std::uint8_t kind, std::uint16_t command) const;
    int LockCount() const;
    int UnlockCount() const;
    std::size_t ReadCount() const;

  private:
    static constexpr std::uint8_t kReportId = 0x6C;
    static constexpr std::size_t kReportSize = 64;

    void QueueReply(std::uint8_t kind, std::uint16_t command, Bytes payload);
    // The next data frame of the file being read (lock held).
    std::shared_ptr<protocol::Packet> NextFrame();
    void AnswerStatusRequest(const Request& request);

    mutable std::mutex lock_;
    std::map<std::uint16_t, Bytes> files_;
    std::map<std::uint16_t, std::deque<std::uint8_t>> scripts_;
    std::map<int, std::uint8_t> refusedBlocks_;
    std::vector<std::tuple<std::uint8_t, std::uint16_t, int>> rejections_;
    std::map<std::pair<std::uint8_t, std::uint16_t>, int> writeCounts_;
    std::deque<std::shared_ptr<protocol::Packet>> replies_;
    std::vector<Request> requests_;
    // The command awaiting its acknowledgement, and the file it names.
    std::uint16_t pending_ = 0;
    std::uint16_t pendingFile_ = 0;
    Bytes block_;
    int blocks_ = 0;
    std::uint16_t writing_ = 0;
    bool writingOpen_ = false;
    Bytes reading_;
    std::size_t readOffset_ = 0;
    bool readingOpen_ = false;
    bool idle_ = true;
    bool forever_ = false;
    bool paced_ = false;
    std::chrono::steady_clock::time_point nextSlot_{};
    int locks_ = 0;
    int unlocks_ = 0;
    std::size_t reads_ = 0;
};

}  // namespace zelkor::test
