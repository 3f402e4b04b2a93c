/*
 * Moves reply results without leaving stale data in the source, and gives packets their starting
 * buffers. Both move operations copy the numbers and flags, move the texts and buffers, and then
 * call Reset on the source. Both packet constructors allocate any buffer they are not given, so
 * derived classes can fill them without a null check.
 */
#include "protocol/Packet.h"

#include <utility>

namespace zelkor::protocol {

ParseResult::ParseResult(ParseResult&& other) noexcept
    : protocol(other.protocol),
      status(other.status),
      success(other.success),
      error(other.error),
      retry(other.retry),
      statusByte(other.statusByte),
      retryDelay(other.retryDelay),
      statusName(std::move(other.statusName)),
      message(std::move(other.message)),
      payload(std::move(other.payload)),
      dataBuffer(std::move(other.dataBuffer)) {
    // A moved-from string or vector is valid but its content is unspecified; Reset makes it empty
    // for certain.
    other.Reset();
}

ParseResult& ParseResult::operator=(ParseResult&& other) noexcept {
    // Without this test, assigning a result to itself would end in Reset and lose its texts and
    // payload.
    if (this != &other) {
        protocol = other.protocol;
        status = other.status;
        success = other.success;
        error = other.error;
        retry = other.retry;
        statusByte = other.statusByte;
        retryDelay = other.retryDelay;
        statusName = std::move(other.statusName);
        message = std::move(other.message);
        payload = std::move(other.payload);
        dataBuffer = std::move(other.dataBuffer);
        other.Reset();
    }
    return *this;
}

void ParseResult::Reset() {
    statusName.clear();
    message.clear();
    payload.clear();
    dataBuffer.reset();
}

Packet::Packet() : wireBytes_(MakeSharedBytes()), payload_(MakeSharedBytes()) {}

Packet::Packet(std::uint8_t categoryId, std::uint8_t functionId, char getSetId, SharedBytes payload,
               std::string propertyName, ValueLabels valueLabels)
    : categoryId_(categoryId),
      functionId_(functionId),
      wireBytes_(MakeSharedBytes()),
      getSetId_(getSetId),
      payload_(payload ? std::move(payload) : MakeSharedBytes()),
      propertyName_(std::move(propertyName)),
      valueLabels_(std::move(valueLabels)) {}

Packet::~Packet() = default;

// The base does not look at its bytes; a derived packet that can come from an empty read has to
// override this.
bool Packet::IsVoid() const {
    return false;
}

}  // namespace zelkor::protocol
