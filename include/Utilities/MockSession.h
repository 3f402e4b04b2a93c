#pragma once

// The session protocol of the mock-device server: its error and reply-status tables, the device
// record, the command payloads and their replies, GUID helpers, and the session state that writes
// every request and checks every reply. Pure functions and data; the connection lives in
// TcpMockClient.
//
// Wire format: every header integer is 32-bit little-endian; a GUID travels as its 16-byte memory
// layout (Data1 u32 LE, Data2 and Data3 u16 LE, Data4 in order). The two lengths inside a command
// payload and a command reply are big-endian.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Utilities/Bytes.h"
#include "Utilities/Guid.h"
#include "Utilities/SocketLibrary.h"

namespace zelkor::utilities::socket_library {

// ---------------------------------------------------------------------------------------------
// Session error numbers. 1..9 and 11 (and 19) come from the client itself; every number may also
// arrive in the error field of a server reply.
enum MockSessionErrorCode : std::int32_t {
    kMockErrorSuccess = 0,
    kMockErrorInvalidClientState = 1,
    kMockErrorInvalidServerState = 2,
    kMockErrorPrepareMsgFailed = 3,
    kMockErrorSendFailed = 4,
    kMockErrorReceiveFailed = 5,
    kMockErrorNullAnswer = 6,
    kMockErrorInvalidSignature = 7,
    kMockErrorInvalidClientId = 8,
    kMockErrorInvalidServerId = 9,
    kMockErrorInvalidCommand = 10,
    kMockErrorInvalidRepliedCmd = 11,
    kMockErrorTokenNotFound = 12,
    kMockErrorCreateSessionFailed = 13,
    kMockErrorInvalidSession = 14,
    kMockErrorCreateDeviceFailed = 15,
    kMockErrorInvalidMessageBuffer = 16,
    kMockErrorDeviceIdNotFound = 17,
    kMockErrorCommandFailed = 18,
    // A reply type other than the one requested (session requests); it has no text.
    kMockErrorUnexpectedReplyType = 19,
};

// Status byte of a command reply, and the results of ParseMockCommandReply.
enum MockReplyStatusCode : std::uint8_t {
    kMockStatusSuccess = 0x00,
    kMockStatusTaskRunning = 0x01,
    kMockStatusTaskCancelled = 0x02,
    kMockStatusInvalidProperty = 0x81,
    kMockStatusServerError = 0x82,
    kMockStatusInvalidOp = 0x83,
    kMockStatusOpNotImplemented = 0x84,
    kMockStatusInvalidReplyBuf = 0x85,
    kMockStatusMockGetError = 0x86,
    kMockStatusMockSetError = 0x87,
    kMockStatusTaskAlreadyInProgressError = 0x88,
    kMockStatusTaskExecuteError = 0x89,
    kMockStatusAudioStreamSubscriptionError = 0x8A,
    kMockStatusBarAlreadyConnectedError = 0x90,
    kMockStatusBarNotConnectedError = 0x91,
};

// The session-error table: 0..18 with their texts ("Error: Success", ...).
const std::map<std::int32_t, std::string>& MockSessionError();
// The reply-status table: the 15 named status bytes ("Success", "TaskRunning", ...).
const std::map<std::uint8_t, std::string>& MockReplyStatus();
// The text of an error number; a number without an entry gives the text of 0.
const std::string& MockErrorText(std::int32_t error);

// ---------------------------------------------------------------------------------------------
// The 181-byte device record that the device list and the select reply carry.
struct MockDeviceRecord {
    static constexpr std::size_t kSize = 181;
    static constexpr std::size_t kProductTypeOffset = 17;
    static constexpr std::size_t kProductTypeSize = 32;
    static constexpr std::size_t kBuildTypeOffset = 49;
    static constexpr std::size_t kBuildTypeSize = 96;
    static constexpr std::size_t kVendorIdOffset = 145;
    static constexpr std::size_t kProductIdOffset = 147;

    // A record with the fields filled; texts longer than their field are cut so that a NUL stays.
    static MockDeviceRecord Make(const Guid& deviceId, std::uint8_t flag,
                                 const std::string& productType, const std::string& buildType,
                                 std::uint16_t vendorId, std::uint16_t productId);

    Guid DeviceId() const;
    std::uint8_t Flag() const { return bytes[16]; }
    // The texts end at their NUL or at the end of their field, whichever comes first.
    std::string ProductType() const;
    std::string BuildType() const;
    std::uint16_t VendorId() const;
    std::uint16_t ProductId() const;

    std::array<std::uint8_t, kSize> bytes{};
};

// ---------------------------------------------------------------------------------------------
// Command payloads (the payload of a device command request) and command replies.

// False and `out` unchanged when the name is empty; else `out` = command byte, name length (u32
// big-endian), name.
bool BuildMockGetCommand(std::uint8_t command, const std::string& name, Bytes& out);
// Always true; `out` = command byte, name length, value length (both u32 big-endian), name, value.
bool BuildMockSetCommand(std::uint8_t command, const std::string& name, const Bytes& value,
                         Bytes& out);
// Classifies a command reply (first byte with bit 7 ignored) and answers a MockReplyStatusCode or
// the status byte the reply carries; a value reply of status 0 puts its value into `value`.
// Never reads past `size` bytes.
std::uint8_t ParseMockCommandReply(const std::uint8_t* data, std::size_t size, Bytes& value);
std::uint8_t ParseMockCommandReply(const Bytes& reply, Bytes& value);
// A command reply names the request it answers: its first byte is the request's command byte
// (the server sets bit 7 in it). Answers the command byte (bit 7 aside) that a reply names when it
// is not `command`'s; empty when it names `command` (bit 7 ignored on both sides), when its first
// byte is of no reply kind (32, 64, 80, 96: it names no request) or when it is empty.
std::optional<std::uint8_t> MockReplyNamesOther(std::uint8_t command, const Bytes& reply);

// ---------------------------------------------------------------------------------------------
// GUIDs.

// A new random (version 4) GUID; true when it was made.
bool NewGuid(Guid& guid);
// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", lower case.
std::string GuidToString(const Guid& guid);
// Parses the braced text form (either case). Answers 0 on success and kInvalidGuidText (the guid
// is left unchanged) otherwise.
inline constexpr std::int32_t kInvalidGuidText = static_cast<std::int32_t>(0x800401F3u);
std::int32_t StringToGuid(const std::string& text, Guid& guid);
// Writes the braced lower-case text; the stream's formatting state is restored afterwards.
void PrintGuid(const Guid& guid, std::ostream& out);

// 16 wire bytes <-> GUID.
void WriteGuidBytes(const Guid& guid, std::uint8_t* out);
Guid ReadGuidBytes(const std::uint8_t* in);

// ---------------------------------------------------------------------------------------------
// Protocol state of one client: writes every request into a message and checks every reply.
class MockSessionState {
  public:
    static constexpr std::uint32_t kReplyMagic = 0x5A4D5353;
    static constexpr std::uint32_t kRequestMagic = 0x5A4D4353;       // role not 0
    static constexpr std::uint32_t kRequestMagicRole0 = 0x5A4D4D53;  // role 0
    static constexpr std::size_t kInitSize = 36;
    static constexpr std::size_t kOpenSessionSize = 44;
    static constexpr std::size_t kHeaderSize = 32;
    // Most a reply may announce or hold; a larger announcement or reply is refused with
    // kMockErrorInvalidMessageBuffer instead of waiting for (and buffering) what a peer claims.
    static constexpr std::uint32_t kMaxRecords = 4096;
    static constexpr std::size_t kMaxReplySize = std::size_t{16} << 20;

    // Session states.
    static constexpr std::uint32_t kStateNew = 0;
    static constexpr std::uint32_t kStateIdentified = 1;
    static constexpr std::uint32_t kStateSessionOpen = 2;
    static constexpr std::uint32_t kStateDeviceTaken = 3;
    static constexpr std::uint32_t kStateDeviceSelected = 4;

    // Request types.
    static constexpr std::uint32_t kTypeRelease = 0;
    static constexpr std::uint32_t kTypeListDevices = 1;
    static constexpr std::uint32_t kTypeCommand = 1;
    static constexpr std::uint32_t kTypeOpenSession = 3;
    static constexpr std::uint32_t kTypeSelectDevice = 9;

    // Results of the prepare steps and of the reply check.
    enum Result : int {
        kComplete = 0,      // prepared / reply complete
        kWrongState = 1,    // prepare: not allowed in this state; reply: more bytes needed
        kFailed = 3,        // prepare: no message; reply: check failed (lastError says why)
        kStateInvalid = 4,  // reply: the state is outside 0..4
    };
    static constexpr int kIncomplete = 1;

    // Client id from NewGuid; request magic by role.
    explicit MockSessionState(std::int32_t role);

    int PrepareInit(const SocketMessagePtr& message);
    int PrepareOpenSession(const SocketMessagePtr& message, const Guid& token);
    int PrepareSessionRequest(const SocketMessagePtr& message, std::uint32_t type,
                              const Bytes* payload = nullptr);
    int PrepareDeviceRequest(const SocketMessagePtr& message, std::uint32_t type,
                             const Bytes* payload = nullptr);

    // Adds the piece to the reply buffer and checks the whole reply.
    int OnReply(const SocketMessagePtr& piece);
    // The state-2 part of the check, on the reply buffer (header already checked).
    int OnSessionReply();
    // True when the last failed check was the server's own error number in a whole header.
    bool ServerReportedError() const { return serverReported_; }

    std::uint32_t state = kStateNew;
    Guid clientId;
    Guid serverId;
    std::uint32_t role = 0;
    std::uint32_t requestMagic = kRequestMagic;
    SocketMessagePtr replyBuffer;  // empty after every prepare step
    std::uint32_t lastError = kMockErrorSuccess;
    std::uint32_t lastRequestType = 0;

  private:
    int PrepareHeaderRequest(const SocketMessagePtr& message, std::uint32_t allowedState,
                             std::uint32_t type, const Bytes* payload);
    int Fail(std::uint32_t error);
    // Complete when `size` holds 36 bytes and `count` entries of `entrySize` after them; refused
    // beyond kMaxRecords entries or kMaxReplySize bytes.
    int Counted(std::uint64_t size, std::uint32_t count, std::uint64_t entrySize,
                std::uint32_t maxCount);

    bool serverReported_ = false;
};

// Little-endian u32 at `offset` of `bytes` (the caller checks the size).
std::uint32_t ReadU32Le(const Bytes& bytes, std::size_t offset);

// ---------------------------------------------------------------------------------------------
// What the client takes out of a complete reply. Each checks the reply's size itself and takes
// nothing (answering false) from a reply that cannot hold what it announces.

// A device-list reply: appends its records to `devices`.
bool ReadListedDevices(const Bytes& reply, std::vector<MockDeviceRecord>& devices);
// A select reply: its device record.
bool ReadSelectedDevice(const Bytes& reply, MockDeviceRecord& record);
// A device-command reply: appends the command reply it carries to `out`.
bool ReadCommandReplyBytes(const Bytes& reply, Bytes& out);

}  // namespace zelkor::utilities::socket_library
