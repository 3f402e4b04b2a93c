/*
 * Writes the requests of a device session into message buffers, then collects and checks the
 * replies piece by piece. Each prepare step demands a particular session state and, on success,
 * drops the previous reply buffer; OnReply gathers the pieces into a new one and moves the state
 * on when a complete reply calls for it. After that, ReadListedDevices, ReadSelectedDevice or
 * ReadCommandReplyBytes take the content out of the buffer. Command payloads form an inner layer
 * with big-endian lengths, built by the BuildMock functions and decoded by ParseMockCommandReply.
 * The GUID and integer helpers shift bytes explicitly, so the wire layout does not depend on the
 * host.
 */
#include "Utilities/MockSession.h"

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <optional>
#include <random>
#include <sstream>

namespace zelkor::utilities::socket_library {
namespace {

// Needs four writable bytes at `out`. 0x01020304 is stored as 04 03 02 01.
void WriteU32Le(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// Used for the lengths inside command payloads, which run opposite to the header integers:
// 0x01020304 is appended as 01 02 03 04.
void AppendU32Be(Bytes& out, std::uint32_t value) {
    for (int i = 3; i >= 0; --i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

std::uint32_t ReadU32Be(const std::uint8_t* in) {
    // Each byte is widened to 32 bits unsigned before the shift; a plain byte would be promoted to
    // int, and a top byte of 0x80 or more would then reach the sign bit.
    return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
           (std::uint32_t{in[2]} << 8) | std::uint32_t{in[3]};
}

std::string BoundedText(const std::uint8_t* field, std::size_t size) {
    // Without a NUL in the field, find answers the end of the field, so a completely filled field
    // gives all its bytes and the search stays inside it.
    const auto* end = std::find(field, field + size, std::uint8_t{0});
    return std::string(field, end);
}

void PutText(std::uint8_t* field, std::size_t size, const std::string& text) {
    // Copies at most size - 1 bytes and writes no terminator itself, so the field must be zeroed
    // beforehand. A 40-character text in a 32-byte field keeps its first 31 characters, and the
    // last byte stays 0.
    std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    // A negative answer marks a character that is no hex digit; valid digits give 0 to 15.
    return -1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
const std::map<std::int32_t, std::string>& MockSessionError() {
    // Built on the first call and kept until the program ends, so references to the table and its
    // texts can be held.
    static const std::map<std::int32_t, std::string> table{
        {0, "Error: Success"},
        {1, "Error: InvalidClientState"},
        {2, "Error: InvalidServerState"},
        {3, "Error: PrepareMsgFailed"},
        {4, "Error: SendFailed"},
        {5, "Error: ReceiveFailed"},
        {6, "Error: NullAnswer"},
        {7, "Error: InvalidSignature"},
        {8, "Error: InvalidClientId"},
        {9, "Error: InvalidServerId"},
        {10, "Error: InvalidCommand"},
        {11, "Error: InvalidRepliedCmd"},
        {12, "Error: TokenNotFound"},
        {13, "Error: CreateSessionFailed"},
        {14, "Error: InvalidSession"},
        {15, "Error: CreateDeviceFailed"},
        {16, "Error: InvalidMessageBuffer"},
        {17, "Error: DeviceIdNotFound"},
        {18, "Error: CommandFailed"},
    };
    return table;
}

const std::map<std::uint8_t, std::string>& MockReplyStatus() {
    static const std::map<std::uint8_t, std::string> table{
        {0x00, "Success"},
        {0x01, "TaskRunning"},
        {0x02, "TaskCancelled"},
        {0x81, "InvalidProperty"},
        {0x82, "ServerError"},
        {0x83, "InvalidOp"},
        {0x84, "OpNotImplemented"},
        {0x85, "InvalidReplyBuf"},
        {0x86, "MockGetError"},
        {0x87, "MockSetError"},
        {0x88, "TaskAlreadyInProgressError"},
        {0x89, "TaskExecuteError"},
        {0x8A, "AudioStreamSubscriptionError"},
        {0x90, "BarAlreadyConnectedError"},
        {0x91, "BarNotConnectedError"},
    };
    return table;
}

const std::string& MockErrorText(std::int32_t error) {
    const auto& table = MockSessionError();
    const auto found = table.find(error);
    // Entry 0 must stay in the table: at() throws when its key is missing, and this fallback
    // relies on finding it.
    return found != table.end() ? found->second : table.at(0);
}

// ---------------------------------------------------------------------------------------------
MockDeviceRecord MockDeviceRecord::Make(const Guid& deviceId, std::uint8_t flag,
                                        const std::string& productType,
                                        const std::string& buildType, std::uint16_t vendorId,
                                        std::uint16_t productId) {
    // The record starts zeroed, which supplies the NUL after each text and leaves bytes 149 to
    // 180, which are not set here, at 0.
    MockDeviceRecord record;
    WriteGuidBytes(deviceId, record.bytes.data());
    // The flag sits directly behind the 16 GUID bytes. The fields then follow without gaps: 17 +
    // 32 = 49 for the build type, 49 + 96 = 145 for the vendor id, and 147 for the product id.
    record.bytes[16] = flag;
    PutText(record.bytes.data() + kProductTypeOffset, kProductTypeSize, productType);
    PutText(record.bytes.data() + kBuildTypeOffset, kBuildTypeSize, buildType);
    // Low byte first: 0x1234 is stored as 34 12, which VendorId() puts together again.
    record.bytes[kVendorIdOffset] = static_cast<std::uint8_t>(vendorId);
    record.bytes[kVendorIdOffset + 1] = static_cast<std::uint8_t>(vendorId >> 8);
    record.bytes[kProductIdOffset] = static_cast<std::uint8_t>(productId);
    record.bytes[kProductIdOffset + 1] = static_cast<std::uint8_t>(productId >> 8);
    return record;
}

Guid MockDeviceRecord::DeviceId() const {
    return ReadGuidBytes(bytes.data());
}

std::string MockDeviceRecord::ProductType() const {
    return BoundedText(bytes.data() + kProductTypeOffset, kProductTypeSize);
}

std::string MockDeviceRecord::BuildType() const {
    return BoundedText(bytes.data() + kBuildTypeOffset, kBuildTypeSize);
}

std::uint16_t MockDeviceRecord::VendorId() const {
    return static_cast<std::uint16_t>(bytes[kVendorIdOffset] | (bytes[kVendorIdOffset + 1] << 8));
}

std::uint16_t MockDeviceRecord::ProductId() const {
    return static_cast<std::uint16_t>(bytes[kProductIdOffset] | (bytes[kProductIdOffset + 1] << 8));
}

// ---------------------------------------------------------------------------------------------
bool BuildMockGetCommand(std::uint8_t command, const std::string& name, Bytes& out) {
    // Tested before the clear, so a refused call leaves the earlier content of `out` alone.
    if (name.empty()) {
        return false;
    }
    out.clear();
    out.push_back(command);
    // With command 5 and name "abc" the result is 05, 00 00 00 03, 61 62 63.
    AppendU32Be(out, static_cast<std::uint32_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    return true;
}

bool BuildMockSetCommand(std::uint8_t command, const std::string& name, const Bytes& value,
                         Bytes& out) {
    out.clear();
    out.push_back(command);
    // Both lengths come before both bodies. Name "ab" with a one-byte value gives 1 + 4 + 4 + 2 +
    // 1 = 12 bytes. Unlike the get command, an empty name is accepted and written with length 0.
    AppendU32Be(out, static_cast<std::uint32_t>(name.size()));
    AppendU32Be(out, static_cast<std::uint32_t>(value.size()));
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), value.begin(), value.end());
    return true;
}

// The result mixes two sources: the status byte sent in the reply and the codes chosen here for
// malformed input. A caller cannot tell from the number alone whether InvalidReplyBuf or InvalidOp
// was sent or was decided here.
std::uint8_t ParseMockCommandReply(const std::uint8_t* data, std::size_t size, Bytes& value) {
    if (data == nullptr || size == 0) {
        return kMockStatusInvalidReplyBuf;
    }
    // Bit 7 is masked off before classifying, so 0x85 and 0x05 are both kind 5, which is a value
    // reply. Kinds outside the two value ranges and the four refused numbers carry just a status.
    const unsigned c = data[0] & 0x7Fu;
    const bool valueReply = c <= 31 || (c >= 65 && c <= 79);
    const bool invalid = c == 32 || c == 64 || c == 80 || c == 96;
    if (invalid) {
        return kMockStatusInvalidOp;
    }
    if (size < 2) {
        return kMockStatusInvalidReplyBuf;
    }
    // Cleared once a status byte is known to exist, so an error status or a reply without a value
    // leaves `value` empty. The earlier returns leave it as the caller passed it.
    value.clear();
    const std::uint8_t status = data[1];
    // A failed value reply ends here, so it needs no length field: two bytes are enough to report
    // an error.
    if (!valueReply || status != 0) {
        return status;
    }
    // Command byte, status byte and four length bytes come before the value.
    if (size < 6) {
        return kMockStatusInvalidReplyBuf;
    }
    // 64-bit arithmetic: a length near 2^32 must not wrap around the bound.
    const std::uint64_t length = ReadU32Be(data + 2);
    // Bytes beyond the announced length are tolerated and ignored. A length of 2 needs at least 8
    // bytes, and the value is then bytes 6 and 7.
    if (std::uint64_t{size} < length + 6) {
        return kMockStatusInvalidReplyBuf;
    }
    value.assign(data + 6, data + 6 + length);
    return kMockStatusSuccess;
}

std::uint8_t ParseMockCommandReply(const Bytes& reply, Bytes& value) {
    return ParseMockCommandReply(reply.data(), reply.size(), value);
}

std::optional<std::uint8_t> MockReplyNamesOther(std::uint8_t command, const Bytes& reply) {
    if (reply.empty()) {
        return std::nullopt;
    }
    const std::uint8_t named = reply[0] & 0x7Fu;
    // A first byte of no reply kind names no request; ParseMockCommandReply refuses it as such.
    const bool noKind = named == 32 || named == 64 || named == 80 || named == 96;
    // For command 0x05 a reply starting with 0x85 matches and gives an empty result, while one
    // starting with 0x87 gives 7.
    if (noKind || named == (command & 0x7Fu)) {
        return std::nullopt;
    }
    return named;
}

// ---------------------------------------------------------------------------------------------
bool NewGuid(Guid& guid) {
    // Random version-4 GUID from the system's random source.
    try {
        // The random source may throw when it is unavailable; that becomes a false answer, and
        // `guid` is still untouched because it is assigned after the last draw.
        std::random_device source;
        std::uint8_t bytes[16];
        for (int i = 0; i < 16; i += 4) {
            const std::uint32_t r = source();
            std::memcpy(bytes + i, &r, 4);
        }
        guid = ReadGuidBytes(bytes);
        // The top four bits of Data3 hold the version and the top two bits of Data4[0] the
        // variant. 0xABCD becomes 0x4BCD, and 0xFF becomes 0xBF; the other bits stay random.
        guid.Data3 = static_cast<std::uint16_t>((guid.Data3 & 0x0FFF) | 0x4000);
        guid.Data4[0] = static_cast<std::uint8_t>((guid.Data4[0] & 0x3F) | 0x80);
        return true;
    } catch (...) {
        return false;
    }
}

void PrintGuid(const Guid& guid, std::ostream& out) {
    const std::ios_base::fmtflags flags = out.flags();
    const char fill = out.fill();
    // The width applies to the next insertion alone, so it is set again for each number and placed
    // after the brace and dashes. Without the zero fill, short values would be padded with the
    // stream's own fill character.
    out << std::hex << std::nouppercase << std::setfill('0') << "{" << std::setw(8) << guid.Data1
        << "-" << std::setw(4) << guid.Data2 << "-" << std::setw(4) << guid.Data3 << "-";
    for (int i = 0; i < 8; ++i) {
        if (i == 2) {
            out << "-";
        }
        // Widened to unsigned because a stream prints an 8-bit value as a character, not as a
        // number.
        out << std::setw(2) << static_cast<unsigned>(guid.Data4[i]);
    }
    out << "}";
    out.flags(flags);
    out.fill(fill);
}

std::string GuidToString(const Guid& guid) {
    std::ostringstream text;
    PrintGuid(guid, text);
    return text.str();
}

std::int32_t StringToGuid(const std::string& text, Guid& guid) {
    // {8-4-4-4-12}
    static constexpr std::size_t kLength = 38;
    if (text.size() != kLength || text.front() != '{' || text.back() != '}') {
        return kInvalidGuidText;
    }
    std::uint8_t digits[32];
    std::size_t count = 0;
    // Walks the 36 characters between the braces. Four of them are dashes, so exactly 32 digits
    // are stored and `digits` is filled completely without running over.
    for (std::size_t i = 1; i + 1 < kLength; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash) {
            if (text[i] != '-') {
                return kInvalidGuidText;
            }
            continue;
        }
        const int d = HexDigit(text[i]);
        if (d < 0) {
            return kInvalidGuidText;
        }
        digits[count++] = static_cast<std::uint8_t>(d);
    }
    // Joins n digits with the most significant first, as the text shows them: the digits 1, 2, a,
    // b give 0x12ab.
    auto field = [&](std::size_t from, std::size_t n) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            v = (v << 4) | digits[from + i];
        }
        return v;
    };
    Guid parsed;
    parsed.Data1 = static_cast<std::uint32_t>(field(0, 8));
    parsed.Data2 = static_cast<std::uint16_t>(field(8, 4));
    parsed.Data3 = static_cast<std::uint16_t>(field(12, 4));
    // Data4 is a run of bytes, so each digit pair becomes one byte in text order, and the dash
    // inside it has already been skipped.
    for (std::size_t i = 0; i < 8; ++i) {
        parsed.Data4[i] = static_cast<std::uint8_t>(field(16 + 2 * i, 2));
    }
    // Assigned after the whole text has passed, so a bad character near the end cannot leave a
    // half-changed GUID with the caller.
    guid = parsed;
    return 0;
}

// Needs 16 writable bytes. The three integers go low byte first while Data4 is copied as it
// stands, so Data1 0x11223344 travels as 44 33 22 11 although its text reads 11223344.
void WriteGuidBytes(const Guid& guid, std::uint8_t* out) {
    WriteU32Le(out, guid.Data1);
    out[4] = static_cast<std::uint8_t>(guid.Data2);
    out[5] = static_cast<std::uint8_t>(guid.Data2 >> 8);
    out[6] = static_cast<std::uint8_t>(guid.Data3);
    out[7] = static_cast<std::uint8_t>(guid.Data3 >> 8);
    std::memcpy(out + 8, guid.Data4, 8);
}

// Exact inverse of WriteGuidBytes and needs 16 readable bytes; a change of layout has to be made
// in both.
Guid ReadGuidBytes(const std::uint8_t* in) {
    Guid guid;
    guid.Data1 = std::uint32_t{in[0]} | (std::uint32_t{in[1]} << 8) | (std::uint32_t{in[2]} << 16) |
                 (std::uint32_t{in[3]} << 24);
    guid.Data2 = static_cast<std::uint16_t>(in[4] | (in[5] << 8));
    guid.Data3 = static_cast<std::uint16_t>(in[6] | (in[7] << 8));
    std::memcpy(guid.Data4, in + 8, 8);
    return guid;
}

std::uint32_t ReadU32Le(const Bytes& bytes, std::size_t offset) {
    return std::uint32_t{bytes[offset]} | (std::uint32_t{bytes[offset + 1]} << 8) |
           (std::uint32_t{bytes[offset + 2]} << 16) | (std::uint32_t{bytes[offset + 3]} << 24);
}

// ---------------------------------------------------------------------------------------------
bool ReadListedDevices(const Bytes& reply, std::vector<MockDeviceRecord>& devices) {
    if (reply.size() < 36) {
        return false;
    }
    const std::uint64_t count = ReadU32Le(reply, 32);
    // The count is held in 64 bits, so multiplying even the largest 32-bit count by 181 cannot
    // wrap. Two records need 36 + 362 = 398 bytes.
    if (reply.size() < 36 + count * MockDeviceRecord::kSize) {
        return false;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        MockDeviceRecord record;
        // Records are packed back to back after the 32-byte header and the 4-byte count, so the
        // second one starts at 36 + 181 = 217.
        const auto from = reply.begin() + 36 + static_cast<std::ptrdiff_t>(i * MockDeviceRecord::kSize);
        std::copy(from, from + MockDeviceRecord::kSize, record.bytes.begin());
        devices.push_back(record);
    }
    return true;
}

bool ReadSelectedDevice(const Bytes& reply, MockDeviceRecord& record) {
    // No count precedes the single record: it starts right behind the header, so 32 + 181 = 213
    // bytes are required.
    if (reply.size() < 32 + MockDeviceRecord::kSize) {
        return false;
    }
    std::copy(reply.begin() + 32, reply.begin() + 32 + MockDeviceRecord::kSize,
              record.bytes.begin());
    return true;
}

bool ReadCommandReplyBytes(const Bytes& reply, Bytes& out) {
    if (reply.size() < 36) {
        return false;
    }
    // This outer length is little-endian, like the header. The bytes it covers are the inner
    // command reply, whose own length ParseMockCommandReply reads as big-endian.
    const std::uint64_t length = ReadU32Le(reply, 32);
    if (reply.size() < 36 + length) {
        return false;
    }
    out.insert(out.end(), reply.begin() + 36,
               reply.begin() + 36 + static_cast<std::ptrdiff_t>(length));
    return true;
}

// ---------------------------------------------------------------------------------------------
MockSessionState::MockSessionState(std::int32_t role)
    : role(static_cast<std::uint32_t>(role)),
      requestMagic(role != 0 ? kRequestMagic : kRequestMagicRole0) {
    NewGuid(clientId);
}

int MockSessionState::PrepareInit(const SocketMessagePtr& message) {
    if (state != kStateNew) {
        return kWrongState;
    }
    if (!message || !message->data) {
        return kFailed;
    }
    Bytes& bytes = *message->data;
    if (bytes.size() != kInitSize) {
        bytes.resize(kInitSize);
    }
    // The message may hold bytes of an earlier request. Only the first 20 are written below, so
    // clearing keeps bytes 20 to 35 at 0.
    std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
    WriteU32Le(bytes.data(), requestMagic);
    WriteGuidBytes(clientId, bytes.data() + 4);
    // Dropping the buffer makes OnReply start a new one; otherwise the next reply would be
    // appended to the previous one and checked against its old header.
    replyBuffer.reset();
    lastError = kMockErrorSuccess;
    return kComplete;
}

int MockSessionState::PrepareOpenSession(const SocketMessagePtr& message, const Guid& token) {
    if (state != kStateIdentified) {
        return kWrongState;
    }
    if (!message || !message->data) {
        return kFailed;
    }
    Bytes& bytes = *message->data;
    if (bytes.size() != kOpenSessionSize) {
        bytes.resize(kOpenSessionSize);
    }
    WriteU32Le(bytes.data(), requestMagic);
    // The request carries the state it was made in. The state itself does not change here but in
    // OnReply, once the server has confirmed the session.
    WriteU32Le(bytes.data() + 4, state);
    WriteGuidBytes(clientId, bytes.data() + 8);
    WriteU32Le(bytes.data() + 24, kTypeOpenSession);
    // The token fills the last 16 bytes, 28 to 43. The writes cover all 44 bytes, so a reused
    // message needs no clearing.
    WriteGuidBytes(token, bytes.data() + 28);
    replyBuffer.reset();
    lastError = kMockErrorSuccess;
    return kComplete;
}

// Common path for session and device requests: a 32-byte header followed by an optional payload.
// `payload` may be null, but must not be the message's own byte buffer, which is resized before
// the payload is copied.
int MockSessionState::PrepareHeaderRequest(const SocketMessagePtr& message,
                                           std::uint32_t allowedState, std::uint32_t type,
                                           const Bytes* payload) {
    // Checked first, so a request refused for its state changes neither the message nor a reply
    // still being collected.
    if (state != allowedState) {
        return kWrongState;
    }
    if (!message || !message->data) {
        return kFailed;
    }
    const std::size_t payloadSize = payload != nullptr ? payload->size() : 0;
    Bytes& bytes = *message->data;
    if (bytes.size() != kHeaderSize + payloadSize) {
        bytes.resize(kHeaderSize + payloadSize);
    }
    WriteU32Le(bytes.data(), requestMagic);
    WriteU32Le(bytes.data() + 4, state);
    WriteGuidBytes(clientId, bytes.data() + 8);
    WriteU32Le(bytes.data() + 24, type);
    // Written even when there is no payload, as 0, so the header has the same shape for each
    // request.
    WriteU32Le(bytes.data() + 28, static_cast<std::uint32_t>(payloadSize));
    if (payloadSize != 0) {
        std::copy(payload->begin(), payload->end(), bytes.begin() + kHeaderSize);
    }
    replyBuffer.reset();
    lastError = kMockErrorSuccess;
    return kComplete;
}

int MockSessionState::PrepareSessionRequest(const SocketMessagePtr& message, std::uint32_t type,
                                            const Bytes* payload) {
    const int result = PrepareHeaderRequest(message, kStateSessionOpen, type, payload);
    // Remembered after a successful prepare, because OnSessionReply compares the reply type with
    // it. A refused prepare must not replace the type whose reply may still be on its way.
    if (result == kComplete) {
        lastRequestType = type;
    }
    return result;
}

int MockSessionState::PrepareDeviceRequest(const SocketMessagePtr& message, std::uint32_t type,
                                           const Bytes* payload) {
    // A taken device is not enough: state 3 is refused here, although OnReply handles replies in
    // both state 3 and state 4.
    return PrepareHeaderRequest(message, kStateDeviceSelected, type, payload);
}

// Records the reason and gives the common failure result. The session state and the collected
// bytes stay as they are.
int MockSessionState::Fail(std::uint32_t error) {
    lastError = error;
    return kFailed;
}

int MockSessionState::Counted(std::uint64_t size, std::uint32_t count, std::uint64_t entrySize,
                              std::uint32_t maxCount) {
    // Counted in 64 bits: a count the received bytes cannot hold keeps the reply incomplete
    // instead of wrapping around.
    const std::uint64_t needed = 36 + entrySize * count;
    if (count > maxCount || needed > kMaxReplySize) {
        return Fail(kMockErrorInvalidMessageBuffer);
    }
    return size < needed ? kIncomplete : kComplete;
}

// Call again with the next piece while the answer is kIncomplete. Each call checks the collected
// reply from its first byte, so it does not matter where the transport splits it. After kComplete,
// prepare a new request before passing more bytes, since the buffer still holds the finished
// reply.
int MockSessionState::OnReply(const SocketMessagePtr& piece) {
    serverReported_ = false;
    if (!piece || !piece->data || piece->data->empty()) {
        return Fail(kMockErrorNullAnswer);
    }
    if (state > kStateDeviceSelected) {
        return kStateInvalid;
    }
    if (!replyBuffer) {
        replyBuffer = MakeSocketMessage(piece->id, 0);
    }
    Bytes& reply = *replyBuffer->data;
    // Tested before appending, so the buffer never grows past the limit here.
    if (reply.size() + piece->data->size() > kMaxReplySize) {
        return Fail(kMockErrorInvalidMessageBuffer);
    }
    reply.insert(reply.end(), piece->data->begin(), piece->data->end());

    // The first reply has its own layout without state, error or type: magic at 0, the echoed
    // client id at 4, the server id at 20, ending at 36.
    if (state == kStateNew) {
        if (reply.size() < kInitSize) {
            return kIncomplete;
        }
        if (ReadU32Le(reply, 0) != kReplyMagic) {
            return Fail(kMockErrorInvalidSignature);
        }
        // The server must echo the id sent by PrepareInit, which ties the reply to this client.
        if (ReadGuidBytes(reply.data() + 4) != clientId) {
            return Fail(kMockErrorInvalidClientId);
        }
        const Guid server = ReadGuidBytes(reply.data() + 20);
        if (server.IsNull()) {
            return Fail(kMockErrorInvalidServerId);
        }
        // Stored once all checks have passed; later replies are compared with this id.
        serverId = server;
        state = kStateIdentified;
        lastError = kMockErrorSuccess;
        return kComplete;
    }

    // From here on the header is magic at 0, server id at 4, state at 20, error at 24 and type at
    // 28. Nothing is judged until all 32 bytes have arrived.
    if (reply.size() < kHeaderSize) {
        return kIncomplete;
    }
    if (ReadU32Le(reply, 0) != kReplyMagic) {
        return Fail(kMockErrorInvalidSignature);
    }
    if (ReadGuidBytes(reply.data() + 4) != serverId) {
        return Fail(kMockErrorInvalidServerId);
    }
    // The server answers with the state the request was made in, so the reply that opens the
    // session still carries 1, and the local state moves to 2 afterwards.
    if (ReadU32Le(reply, 20) != state) {
        return Fail(kMockErrorInvalidServerState);
    }
    // This number comes from the peer, not from a local check. The flag set below lets
    // ServerReportedError tell the two apart, since both use the same numbering.
    lastError = ReadU32Le(reply, 24);
    if (lastError != kMockErrorSuccess) {
        serverReported_ = true;
        return kFailed;
    }
    const std::uint64_t size = reply.size();
    auto counted = [&](std::uint64_t entrySize, std::uint32_t maxCount) -> int {
        // ReadU32Le does no bounds check, so the count at bytes 32 to 35 may be read only once
        // they have arrived.
        if (size < 36) {
            return kIncomplete;
        }
        return Counted(size, ReadU32Le(reply, 32), entrySize, maxCount);
    };
    const std::uint32_t type = ReadU32Le(reply, 28);
    switch (state) {
        case kStateIdentified:
            switch (type) {
                case 0:
                    // Entries of 20 bytes follow the count, so three of them make a reply of 36 +
                    // 60 = 96 bytes.
                    return counted(20, kMaxRecords);
                case 1:
                    return size < 48 ? kIncomplete : kComplete;
                case 2:
                    return kComplete;
                case kTypeOpenSession:
                    state = kStateSessionOpen;
                    return kComplete;
                default:
                    return Fail(kMockErrorInvalidRepliedCmd);
            }
        case kStateSessionOpen:
            return OnSessionReply();
        // Larger states were turned away at the top, so this branch stands for states 3 and 4.
        default:  // device taken or selected
            switch (type) {
                case kTypeRelease:
                    // Release goes back one level: with a device held it returns to the open
                    // session, while type 0 in an open session returns to the identified state.
                    state = kStateSessionOpen;
                    return kComplete;
                case kTypeCommand:
                    // Here the count is a number of bytes, hence the entry size of 1.
                    return counted(1, static_cast<std::uint32_t>(kMaxReplySize));
                default:
                    return Fail(kMockErrorInvalidRepliedCmd);
            }
    }
}

int MockSessionState::OnSessionReply() {
    // This method can also be called directly, so it confirms that the header is there before
    // reading from it.
    if (!replyBuffer || replyBuffer->data->size() < kHeaderSize) {
        return kIncomplete;
    }
    const Bytes& reply = *replyBuffer->data;
    const std::uint64_t size = reply.size();
    const std::uint32_t type = ReadU32Le(reply, 28);
    // Type numbers decide how the body is read and which state follows, so a reply to some other
    // request must not be interpreted as this one.
    if (type != lastRequestType) {
        return Fail(kMockErrorUnexpectedReplyType);
    }
    if (type > 9) {
        return Fail(kMockErrorInvalidRepliedCmd);
    }
    switch (type) {
        case 0:
            state = kStateIdentified;
            return kComplete;
        case 1:
            if (size < 36) {
                return kIncomplete;
            }
            return Counted(size, ReadU32Le(reply, 32), MockDeviceRecord::kSize, kMaxRecords);
        case 2:
        case 3:
        case 4:
            // The header plus 16 more bytes.
            return size < 48 ? kIncomplete : kComplete;
        case 5:
        case 6:
        case 7:
            return kComplete;
        case 8:
        case 9:
            // The state changes only when the whole 213-byte reply has arrived. An earlier change
            // would make OnReply reject the next piece, because the header's state field would no
            // longer match.
            if (size < 32 + MockDeviceRecord::kSize) {
                return kIncomplete;
            }
            state = type == 8 ? kStateDeviceTaken : kStateDeviceSelected;
            return kComplete;
        default:
            return Fail(kMockErrorInvalidRepliedCmd);
    }
}

}  // namespace zelkor::utilities::socket_library
