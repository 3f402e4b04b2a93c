#pragma once

// The camera channel facade: camera packets carried out as camera-control, video-processing and
// extension-unit requests on one UVC camera. Its constructor identifies which of the camera's four
// vendor extension units sits behind each extension-unit node of the transport, so that
// extension-unit requests find their node by unit id.
//
// Besides the property requests of a "config" channel it moves camera files, uploads and firmware
// through the transfer unit 0x17 (a command control that selects what is transferred, a one-byte
// status control, a data control carrying chunk records and a flash status control) and keeps the
// IoT credentials on unit 0x19. Operations answer 0 for success, 22 for an absent argument and -1
// for a failure.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "Utilities/Bytes.h"
#include "Utilities/Guid.h"
#include "protocol/ChannelFacade.h"

namespace zelkor::network::transport {
class UvcChannel;
}

namespace zelkor::protocol::camera {
class Packet;
}

namespace zelkor::protocol::channel {

class Uvc : public Facade {
  public:
    // One vendor extension unit of the camera: its id and the property set it answers to.
    struct ExtensionUnit {
        std::uint8_t id;
        Guid propertySet;
    };
    // Tried in this order for every node.
    static const std::array<ExtensionUnit, 4> kExtensionUnits;

    // The extension unit that carries files and firmware, and its controls.
    static constexpr std::uint8_t kTransferUnit = 0x17;
    static constexpr std::uint8_t kStatusSelector = 4;
    static constexpr std::uint8_t kCommandSelector = 5;
    static constexpr std::uint8_t kDataControlSelector = 6;
    static constexpr std::uint8_t kFlashStatusSelector = 7;
    static constexpr std::uint16_t kCommandLength = 5;
    static constexpr std::uint16_t kFlashStatusLength = 14;
    // The header of each chunk record carried by the data control: kind, offset, total, length.
    static constexpr std::int32_t kChunkHeaderSize = 13;
    // The largest length a control can report (its length field has 16 bits).
    static constexpr std::int32_t kMaxDataControlLength = 0xFFFF;
    // Chunk kinds: written header and data chunks; read data, not ready, end and error.
    static constexpr std::uint8_t kChunkHeader = 0;
    static constexpr std::uint8_t kChunkData = 1;
    static constexpr std::uint8_t kChunkNotReady = 2;
    static constexpr std::uint8_t kChunkEnd = 3;
    static constexpr std::uint8_t kChunkError = 4;
    // Transfer command codes written to the command control.
    static constexpr std::uint8_t kSelectNone = 0;
    static constexpr std::uint8_t kSelectUpgrade = 2;
    static constexpr std::uint8_t kSelectFirmwareImage = 32;
    static constexpr std::uint8_t kSelectConfigArchive = 34;
    // Upload header record: name (128 bytes with its NUL), size, MD5 digest, 17 bytes left zero.
    static constexpr std::size_t kUploadHeaderSize = 165;
    static constexpr std::size_t kUploadNameSize = 128;

    // The unit that keeps the IoT credentials, its control and the record length.
    static constexpr std::uint8_t kIotUnit = 0x19;
    static constexpr std::uint8_t kIotSelector = 1;
    static constexpr std::uint16_t kIotRecordSize = 257;

    // Firmware functions of a "fw-load" channel's Write.
    static constexpr std::uint8_t kFunctionImageHeader = 32;
    static constexpr std::uint8_t kFunctionImageChunk = 1;
    static constexpr std::uint8_t kFunctionTransferStatus = 3;

    // Camera-file records of the information block, one after the other (files 42 to 47).
    static constexpr std::uint8_t kFirstInformationFile = 42;
    static constexpr std::array<std::size_t, 6> kInformationRecordSizes{45, 111, 9, 213, 68, 171};
    static constexpr std::size_t kInfoBlockSize = 45 + 111 + 9 + 213 + 68 + 171;
    // The firmware version bytes: bytes 96 to 98 of the record of camera file 43, which follows
    // the 45-byte record of file 42.
    static constexpr std::size_t kVersionOffset = 45 + 96;

    // Not-ready records of a file read are read again for at most this long.
    static constexpr std::int64_t kNotReadyLimitMs = 10000;

    // Identifies the extension units of the transport's nodes (rewriting the node records in
    // place) and asks the camera for the length of the data control. Reports no failure: a node
    // that no unit answers keeps its unit id, and a camera without the transfer unit gives a
    // data control length of 0, as does a length that cannot carry a chunk (13 or less, or more
    // than 0xFFFF), which is traced.
    explicit Uvc(std::shared_ptr<network::transport::UvcChannel> channel);
    ~Uvc() override;

    // Carries out the request stored by the last Write as the protocol kind says: the camera
    // property request for "config"; nothing and an empty reply for "file-transfer"; the firmware
    // version bytes of the information block for "fw-version"; the flash status poll for
    // "fw-load". Throws the integer 42 for any other kind.
    std::shared_ptr<Packet> Read() override;
    // Stores a camera packet as the request (any other packet clears it). True for a "config"
    // kind, whose request the next Read carries out; for "fw-load" runs the packet's firmware
    // function (32 header, 1 chunk, 3 transfer status) and answers its success; false otherwise.
    bool Write(std::shared_ptr<Packet> packet) override;
    void SetProtocol(const std::string& protocol) override;
    // Range of a standard property: the camera-control interface when `cameraControl` is set,
    // the video-processing interface otherwise. False when the transport cannot answer, and
    // always false when `flags` is not 0.
    bool GetPropertyRange(std::int32_t property, std::array<std::int64_t, 3>& range,
                          bool cameraControl, std::int32_t flags) override;

    // Whether the camera offers a standard property: on the camera-control interface when
    // `cameraControl` is set, on the video-processing interface otherwise. False only when the
    // camera reports the property as not present; asks the transport and touches no member, so it
    // may run beside a request in flight.
    bool IsPropertySupported(std::int32_t property, bool cameraControl) const;

    // One GET_CUR or SET_CUR of an extension-unit control; 0 when the transport succeeded, -1
    // otherwise. The forms without a unit address the transfer unit.
    std::int32_t GetCur(std::uint8_t selector, std::uint8_t unit, std::uint8_t* buffer,
                        std::uint16_t length);
    std::int32_t GetCur(std::uint8_t selector, std::uint8_t* buffer, std::uint16_t length);
    std::int32_t SetCur(std::uint8_t selector, std::uint8_t unit, const std::uint8_t* data,
                        std::uint16_t length);
    std::int32_t SetCur(std::uint8_t selector, const std::uint8_t* data, std::uint16_t length);

    // Writes a 5-byte transfer command, then checks that the status is 0 and that the command
    // reads back with the same code. 22 for an absent command.
    std::int32_t SelectTransfer(const std::uint8_t* command);
    // Writes one chunk record of the data control length. 22 for an absent record.
    std::int32_t WriteChunk(const std::uint8_t* record);
    // Reads camera file `fileId` into `destination`, which holds `capacity` bytes, and checks its
    // CRC-32. A file larger than the destination, a record that would pass the reported size, an
    // error record and a camera that stays not ready for kNotReadyLimitMs are failures.
    std::int32_t ReadCameraFile(std::uint8_t fileId, std::uint8_t* destination,
                                std::size_t capacity);
    // Uploads `data` under `name` (at most 127 characters): the header record in header chunks,
    // each followed by a status read, the data in data chunks, then after 1 s one status read.
    std::int32_t UploadFile(std::uint8_t kind, const char* name, Bytes data);
    // The configuration archive of a firmware package, then a 1 s pause whatever the result.
    std::int32_t UploadConfigArchive(Bytes data);
    // Writes the command that starts flashing; nothing is verified.
    std::int32_t SendUpgradeCommand();
    // The IoT credentials as " id:<device id>|key:<access key>", zero-padded to 257 bytes.
    std::int32_t WriteIotRegistration(const std::string& deviceId, const std::string& accessKey);
    // Reads the credentials back: a record marked absent empties both texts, one marked present
    // gives both, a record of any other mark leaves them as they were. A present record without
    // room for the id or without "|key:" is a failure that leaves the texts unchanged.
    std::int32_t ReadIotRegistration(std::string& deviceId, std::string& accessKey);

    // Fills the header record of an upload: the name zero-padded to 128 bytes, the data size and
    // the data's MD5 digest. 22 for an absent name; -1 for a name longer than 127 characters or
    // empty data.
    static std::int32_t BuildUploadHeader(const char* name, const Bytes& data,
                                          std::array<std::uint8_t, kUploadHeaderSize>& header);
    // Fills a chunk record (kind, offset, total, length, data) at the start of `record`, which
    // must hold kChunkHeaderSize + `length` bytes.
    static void FillChunkRecord(std::uint8_t* record, std::uint8_t kind, std::uint32_t offset,
                                std::uint32_t total, const std::uint8_t* data,
                                std::uint32_t length);

    // The record of information file `fileId` (42 to 47) inside the information block, for the
    // version probe to read into; empty for any other id.
    std::span<std::uint8_t> InformationRecord(std::uint8_t fileId);

    const std::shared_ptr<network::transport::UvcChannel>& Camera() const { return camera_; }
    // Length of the transfer unit's data control, and the chunk data that one record carries.
    std::int32_t DataControlLength() const { return dataControlLength_; }
    std::int32_t ChunkDataSize() const { return chunkDataSize_; }
    // Progress of the previous in-progress flash status poll.
    std::uint8_t LastReportedProgress() const;

  private:
    std::string Kind() const;
    std::shared_ptr<camera::Packet> StoredRequest() const;
    // The camera-property request: the reply packet with its result.
    std::shared_ptr<Packet> CarryOutPropertyRequest();
    std::int32_t WriteProperty(const camera::Packet& request);
    std::int32_t ReadProperty(const camera::Packet& request);
    // The flash status poll of a "fw-load" channel.
    std::shared_ptr<Packet> PollFlashStatus();
    bool RunFirmwareFunction(const camera::Packet& packet);
    // Sends `length` bytes as chunk records of `kind`; header chunks are each followed by a
    // status check.
    bool WriteChunked(std::uint8_t kind, const std::uint8_t* data, std::uint32_t length);
    // Reads the status control; true when it reads 0.
    bool StatusAccepted();
    // False when the data control leaves no room for data.
    bool HasChunkRoom() const { return chunkDataSize_ > 0; }

    std::shared_ptr<network::transport::UvcChannel> camera_;
    std::int32_t dataControlLength_ = 0;
    std::int32_t chunkDataSize_ = 0;
    std::array<std::uint8_t, kInfoBlockSize> infoBlock_{};
    std::array<std::uint8_t, kFlashStatusLength> flashStatus_{};
    std::uint8_t lastProgress_ = 0;
    std::shared_ptr<camera::Packet> storedRequest_;
    // The kind, the stored request, the information block and the flash state are set and read
    // by the agents that take the facade.
    mutable std::mutex kindLock_;
};

}  // namespace zelkor::protocol::channel
