#pragma once

// The base of every packet that travels between the host and a device, and the record that a
// reply check returns.
//
// A request packet is built by a device command, framed and sent by a channel facade, and judged
// against each reply that the facade reads back for it: `request->ParseReply(reply)`. Reply checks
// never throw; every outcome, malformed and empty replies included, is a `ParseResult`.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Utilities/Bytes.h"

namespace zelkor::protocol {

// Which reply check produced a result.
enum ProtocolNumber : std::int32_t {
    kProtocolConfiguration = 0,
    kProtocolFileTransfer = 1,
    kProtocolFirmwareLoad = 2,
    kProtocolPjp = 3,
};

// A property's value labels, carried along with its packets and never interpreted by them.
using ValueLabels = std::map<std::uint8_t, std::string>;

// Outcome of a reply check. Every rejected reply has `error` set and `success` clear; callers
// decide on `success` and map `statusName` to a status number through their status table.
struct ParseResult {
    ParseResult() = default;
    ParseResult(const ParseResult&) = default;
    ParseResult& operator=(const ParseResult&) = default;
    // Moving leaves the source's texts and payload empty and its data buffer null.
    ParseResult(ParseResult&& other) noexcept;
    ParseResult& operator=(ParseResult&& other) noexcept;
    ~ParseResult() = default;

    // Empties both texts and the payload and drops the data buffer; the numbers and flags are
    // left for each check to set from its own starting values.
    void Reset();

    std::int32_t protocol = 0;  // a ProtocolNumber
    std::int32_t status = 0;    // the whole status code where one wider than a byte applies
    bool success = false;       // the reply was accepted
    bool error = false;         // the reply was rejected
    bool retry = false;         // the rejection may be transient: the request may be sent again
    std::uint8_t statusByte = 0xFF;  // 0xFF where no device status applies
    std::int64_t retryDelay = 0;     // milliseconds to wait before sending again
    std::string statusName;          // "Success" or the name of the failure
    std::string message;             // detail of the failure; empty for an accepted reply
    Bytes payload;                   // the value bytes of an accepted reply
    SharedBytes dataBuffer;          // a block of reply data shared with the caller, or null
};

class Packet {
  public:
    // Empty wire and payload buffers, empty name and labels, ids 0, not framed.
    Packet();
    // Shares `payload` (a null payload becomes a new empty buffer), copies the name and labels and
    // starts with a new empty wire buffer that the derived writer fills.
    Packet(std::uint8_t categoryId, std::uint8_t functionId, char getSetId, SharedBytes payload,
           std::string propertyName, ValueLabels valueLabels);
    virtual ~Packet();

    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;

    // Judges `reply` (which may be null) against this request.
    virtual ParseResult ParseReply(const std::shared_ptr<Packet>& reply) = 0;
    // True when the packet carries nothing (an all-zero buffer from a read that timed out).
    virtual bool IsVoid() const;

    std::uint8_t CategoryId() const { return categoryId_; }
    std::uint8_t FunctionId() const { return functionId_; }
    char GetSetId() const { return getSetId_; }
    void SetCategoryId(std::uint8_t id) { categoryId_ = id; }
    void SetFunctionId(std::uint8_t id) { functionId_ = id; }
    void SetGetSetId(char id) { getSetId_ = id; }

    // The bytes as they travel; a channel facade frames them in place. Never null.
    const SharedBytes& WireBytes() const { return wireBytes_; }
    // The value bytes. Never null.
    const SharedBytes& Payload() const { return payload_; }
    const std::string& PropertyName() const { return propertyName_; }
    const ValueLabels& Labels() const { return valueLabels_; }

    // Set by a channel facade once it has put its report id in front of the wire bytes.
    bool IsFramed() const { return framed_; }
    void SetFramed(bool framed) { framed_ = framed; }

  protected:
    std::uint8_t categoryId_ = 0;
    std::uint8_t functionId_ = 0;
    SharedBytes wireBytes_;
    char getSetId_ = 0;
    SharedBytes payload_;
    std::string propertyName_;
    ValueLabels valueLabels_;
    bool framed_ = false;
};

}  // namespace zelkor::protocol
