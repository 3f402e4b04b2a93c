/*
 * Ties status names to numeric codes and creates responses that carry both. MakeResponse looks its
 * code up through StatusCodeOf, which searches one constant table; callers that change the status
 * of an existing response have to set name and code together, as nothing here keeps them in step
 * afterwards.
 */
#include "command/Response.h"

#include <map>
#include <utility>

namespace zelkor::device::command {

namespace {

// Being a function-local static, the table is built on the first call, so a lookup from another
// file's static initializer also finds it complete. Every name used as a status needs an entry
// here, since a missing one raises no error and merely yields 499. If a name were listed twice,
// std::map would keep only one entry for it.
const std::map<std::string, std::uint16_t>& Table() {
    static const std::map<std::string, std::uint16_t> table = {
        {"ProgressTransfer", 111},
        {"BusyTransfer", 199},
        {"Success", 200},
        {"SuccessOpenFileWrite", 201},
        {"SuccessOpenFileRead", 202},
        {"SuccessWrite", 206},
        {"SuccessTransfer", 208},
        {"SuccessRead", 212},
        {"SuccessDeleteFile", 214},
        {"ErrorOpenFile", 403},
        {"ErrorPacketSize", 404},
        {"ErrorBufferFull", 405},
        {"ErrorWrite", 407},
        {"ErrorTransfer", 409},
        {"ErrorRead", 411},
        {"ErrorDeleteFile", 412},
        {"ErrorUnknownVersion", 413},
        {"ErrorSequenceNumber", 414},
        {"ErrorUnknownDestination", 415},
        {"ErrorUnknownCategoryId", 416},
        {"ErrorUnknownArgument", 417},
        {"ErrorUnsupportedCommand", 418},
        {"ErrorFirmwareUpdateInProgress", 419},
        {"ErrorTransport", 421},
        {"ErrorCrcHeader", 422},
        {"ErrorCrcData", 423},
        {"ErrorVoidReply", 424},
        {"ErrorUnknownSupportedFunction", 425},
        {"ErrorInvalidCmdContext", 426},
        {"ErrorInternalOnlyCmd", 427},
        {"ErrorInvalidTaggedMessage", 428},
        {"ErrorFileTransferInProgress", 430},
        {"ErrorAudioPlaybackInProgress", 431},
        {"ErrorTransferCanceled", 432},
        {"ErrorNAK", 433},
        {"ErrorDeviceError", 434},
        {"ErrorSrcDestMismatch", 435},
        {"ErrorInvalidLength", 436},
        {"ErrorUnrecognizedCategoryOrFunction", 437},
        {"ErrorUnrecognizedGetSetIdentifier", 438},
        {"ErrorOutOfRange", 439},
        {"ErrorInvalidStreamingHandleArgument", 441},
        {"ErrorWritePastEndOfFile", 442},
        {"ErrorStreamingHandleNotSet", 443},
        {"ErrorStreamAgentInUse", 444},
        {"ErrorStreamTimedOut", 445},
        {"ErrorStreamingHandleIncorrect", 446},
        {"ErrorInvalidStreamingOperation", 447},
        {"ErrorStreamWriteError", 448},
        {"ErrorStreamReadError", 449},
        {"ErrorStreamReadBufferTooSmall", 450},
        {"ErrorStreamWriteIncomplete", 451},
        {"ErrorAudioStreamInfoFailed", 461},
        {"ErrorAudioStreamSubscriptionFailed", 462},
        {"ErrorAudioStreamUnsubscribeFailed", 463},
        {"ErrorAudioStreamSendBufferFailed", 464},
        {"ErrorAudioStreamGetFileBufferFailed", 465},
        {"ErrorAudioStreamCaptureFailed", 466},
        {"ErrorPJPChannelNotFound", 470},
        {"ErrorParsingPJPReply", 471},
        {"ErrorPJPInvalidBTPacket", 472},
        {"ErrorPJPInvalidBTReply", 473},
        {"ErrorPJPBTNAKReply", 474},
        {"ErrorPJPBTInvalidBufferSize", 475},
        {"ErrorPJPBTInvalidArgument", 476},
        {"ErrorPJPBTTransferAborted", 477},
        {"ErrorUnknown", 499},
    };
    return table;
}

// Built at module load so that the table is complete before any thread reads it.
[[maybe_unused]] const auto& kTableAtLoad = Table();

}  // namespace

// The match is exact and case-sensitive: "Success" gives 200, while "success" gives 499. As
// ErrorUnknown has the code 499 too, the number alone cannot tell a listed ErrorUnknown from an
// unlisted name.
std::uint16_t StatusCodeOf(const std::string& statusName) {
    const auto& table = Table();
    auto it = table.find(statusName);
    return it == table.end() ? 499 : it->second;
}

// The name is stored as given even when the table lacks it, so the text survives beside the code
// 499. Each call allocates a new response, which lets the caller fill in message, payload or value
// without affecting another one.
std::shared_ptr<Response> MakeResponse(const std::string& statusName) {
    auto response = std::make_shared<Response>();
    response->statusName = statusName;
    response->code = StatusCodeOf(statusName);
    return response;
}

}  // namespace zelkor::device::command
