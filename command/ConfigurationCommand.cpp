/*
 * Carries one configuration property command from its argument vector to a single response. The
 * constructor reads the addressing and values and settles on get, set or none; an Execute variant
 * decides how that type reaches the packet, BuildAndSend builds for the protocol of channel_, and
 * SendAndAwait does the locked write and the read loop before handing the result to callback_.
 * Exceptions while building or exchanging end as an ErrorTransport response, whereas
 * CheckFirmwareSupport throws to its caller and is not called by any Execute here.
 */
#include "command/ConfigurationCommand.h"

#include <chrono>
#include <exception>

#include "Utilities/Logging.h"
#include "Utilities/Time.h"
#include "network/Channel.h"
#include "protocol/ConfigurationPacket.h"
#include "protocol/PjpPacket.h"

namespace zelkor::device::configuration {

using command::MakeResponse;
using command::Response;
using command::StatusCodeOf;
using utilities::logging::GlobalTraceAgent;

namespace {

constexpr int kMaxReads = 5;
constexpr std::int64_t kSlowWaitMs = 2000;
// A wait doubles only while it is below this limit, so the 2000 ms slow wait stays constant. Five
// retryable failures thus sleep 10 s on the slow path, against 1 + 2 + 4 + 8 + 16 = 31 ms on the
// normal one.
constexpr std::int64_t kWaitDoublingLimitMs = 1000;

// The pointer form of any_cast gives null on a type mismatch instead of throwing, and the match is
// exact: an int where std::uint8_t is expected counts as missing. On failure out is untouched, so
// the field keeps its default.
template <class T>
bool ReadArgument(const std::vector<std::any>& arguments, std::size_t index, T& out) {
    if (index >= arguments.size()) {
        return false;
    }
    const T* value = std::any_cast<T>(&arguments[index]);
    if (value == nullptr) {
        return false;
    }
    out = *value;
    return true;
}

}  // namespace

Command::Command(std::vector<std::any> arguments, ResponseCallback callback)
    : command::Command(std::move(arguments), std::move(callback)) {
    // Reading stops at the first missing or mistyped argument.
    ReadArgument(arguments_, 2, protocolVersion_) && ReadArgument(arguments_, 3, sequence_) &&
        ReadArgument(arguments_, 4, source_) && ReadArgument(arguments_, 5, values_);
    // source_ defaults to 1, so a vector that ends before position 4 still yields a get. An
    // explicit 0 selects kRequestNone whatever the values are.
    if (source_ == 0) {
        requestType_ = kRequestNone;
    } else {
        requestType_ = values_.empty() ? kRequestGet : kRequestSet;
    }
}

// The base check runs first, so its refusal takes precedence over an access error. With readable_
// and writable_ both set or both clear, the access check lets every request type pass.
void Command::CheckFirmwareSupport() {
    command::Command::CheckFirmwareSupport();
    if (requestType_ == kRequestNone) {
        return;
    }
    if (readable_ && !writable_ && (requestType_ == '=' || requestType_ == 'M')) {
        throw command::UnsupportedCommandException(kReadOnlyAccessText);
    }
    if (writable_ && !readable_ && (requestType_ == '?' || requestType_ == 'O')) {
        throw command::UnsupportedCommandException(kWriteOnlyAccessText);
    }
}

std::int32_t Command::TransportType() const {
    if (!channel_ || !channel_->TransportChannel()) {
        return -1;
    }
    return channel_->TransportChannel()->GetChannelType();
}

bool Command::IsPjpChannel() const {
    return channel_ && channel_->Protocol() == "pjp";
}

// Kind 0 gives 1,1,2,2, kind 6 gives 1,2,2,2 and kind 5 gives 2,2,2,2; other kinds, including the
// -1 for no transport, give 0,0,2,2. Execute does not call this, so it must run beforehand for a
// PJP request to carry these bytes.
void Command::SetPacketFlagsFromChannel() {
    const std::int32_t kind = TransportType();
    token_[0] = (kind == 0 || kind == 6) ? 1 : kind == 5 ? 2 : 0;
    token_[1] = kind == 0 ? 1 : (kind == 5 || kind == 6) ? 2 : 0;
    token_[2] = 2;
    token_[3] = 2;
}

std::shared_ptr<protocol::Packet> Command::BuildRequest(bool explicitType) {
    if (IsPjpChannel()) {
        const auto& transport = channel_->TransportChannel();
        const auto reserve = static_cast<std::uint32_t>(transport ? transport->MaxWriteSize() : 0);
        // Byte 0 of the token lands in the lowest eight bits: 1,1,2,2 becomes 0x02020101.
        const std::uint32_t token = static_cast<std::uint32_t>(token_[0]) |
                                    static_cast<std::uint32_t>(token_[1]) << 8 |
                                    static_cast<std::uint32_t>(token_[2]) << 16 |
                                    static_cast<std::uint32_t>(token_[3]) << 24;
        return protocol::pjp::Packet::MakeTagged(
            reserve, protocolVersion_, sequence_, 0, category_, function_,
            static_cast<char>(requestType_), token, payload_, name_, valueLabels_, false);
    }
    // The flag matters only from here on, since the PJP branch above passes requestType_ in either
    // case.
    if (explicitType) {
        return std::make_shared<protocol::configuration::Packet>(
            protocolVersion_, sequence_, source_, destination_, category_, function_,
            static_cast<char>(requestType_), payload_, name_, valueLabels_);
    }
    return protocol::configuration::Packet::MakeRequest(protocolVersion_, sequence_, source_,
                                                        destination_, category_, function_,
                                                        payload_, name_, valueLabels_);
}

void Command::BuildAndSend(bool explicitType) {
    std::shared_ptr<protocol::Packet> request;
    try {
        if (!channel_) {
            // An integer rather than a std::exception, so it lands in the catch-all below and
            // leaves request null.
            throw command::kMissingChannelOrArgument;
        }
        request = BuildRequest(explicitType);
    } catch (const std::exception& e) {
        GlobalTraceAgent().Trace(utilities::logging::kTraceError, 1, nullptr,
                                 "%s: request not built: %s", name_, std::string(e.what()));
    } catch (...) {
        GlobalTraceAgent().Trace(utilities::logging::kTraceError, 1, nullptr,
                                 "%s: request not built", name_);
    }
    if (!request) {
        if (callback_) {
            callback_(MakeResponse("ErrorTransport"));
        }
        return;
    }
    SendAndAwait(request);
}

void Command::Execute() {
    // A get that carries parameters (a port, an entry, a register's address) stays a get over a
    // configuration channel too, as it is over PJP: the packet would take a payload for a set.
    BuildAndSend(requestType_ == kRequestGet && !payload_->empty());
}

void CommandEx::Execute() {
    // Over PJP the type set earlier stands, kRequestNone included. Elsewhere it is recomputed, so
    // even a source of 0 gives a get or a set here.
    if (!IsPjpChannel()) {
        requestType_ = values_.empty() ? kRequestGet : kRequestSet;
    }
    BuildAndSend(true);
}

void CommandGetOnly::Execute() {
    // Replaces the set that the constructor picks when values are present.
    requestType_ = kRequestGet;
    BuildAndSend(true);
}

void Command::SendAndAwait(const std::shared_ptr<protocol::Packet>& request) {
    std::shared_ptr<Response> response = MakeResponse("Success");
    bool locked = false;
    try {
        channel_->Lock();
        // Set only once Lock() has returned, so a throw from Lock() itself skips the Unlock() at
        // the end.
        locked = true;
        traceContext_->AddFlags(100);
        if (!channel_->Write(request)) {
            response = MakeResponse("ErrorTransport");
            // The channel's own account of the refusal, where it has one (a mock document that
            // cannot be used says which and why).
            response->message = channel_->FailureText();
        } else {
            // A set of this property waits 2000 ms before each read instead of starting at 1 ms,
            // except over transport type 4.
            const bool slow =
                request->PropertyName().find("room_dimensions_internal") != std::string::npos &&
                TransportType() != 4 && request->GetSetId() == '=';
            std::int64_t waitMs = slow ? kSlowWaitMs : 1;
            bool failed = false;
            // The request is written once; a further pass only reads again, until a reply parses,
            // a failure is not retryable or the reads run out.
            for (int readsLeft = kMaxReads; readsLeft >= 1; --readsLeft) {
                if (!noWaitBeforeRead_) {
                    utilities::timing::SleepFor(std::chrono::milliseconds(waitMs));
                }
                traceContext_->SetR(readsLeft);
                traceContext_->AddFlags(200);
                const auto reply = channel_->Read();
                protocol::ParseResult result = request->ParseReply(reply);
                if (result.success) {
                    response = MakeResponse("Success");
                    response->replyPayload = std::move(result.payload);
                    // Still inside the try: a decoder that throws turns the exchange into
                    // ErrorTransport although the reply parsed.
                    DecodeReply(response);
                    break;
                }
                // The first failure is the one reported. If read 1 fails with a retryable status
                // and read 2 with a final one, the response keeps the status of read 1; a later
                // success replaces the response altogether.
                if (!failed) {
                    failed = true;
                    response->statusName = result.statusName;
                    response->code = StatusCodeOf(result.statusName);
                    response->message = result.statusName;
                    response->detail = result.message;
                }
                if (!result.retry) {
                    break;
                }
                if (waitMs < kWaitDoublingLimitMs) {
                    waitMs *= 2;
                }
            }
        }
    } catch (const protocol::channel::ChannelFailure& e) {
        GlobalTraceAgent().Trace(utilities::logging::kTraceError, 1, nullptr,
                                 "%s: exchange failed: %s", name_, std::string(e.what()));
        response = MakeResponse("ErrorTransport");
        // What failed, as the channel said it.
        response->message = e.what();
    } catch (const std::exception& e) {
        GlobalTraceAgent().Trace(utilities::logging::kTraceError, 1, nullptr,
                                 "%s: exchange failed: %s", name_, std::string(e.what()));
        response = MakeResponse("ErrorTransport");
    } catch (...) {
        // A channel that cannot read its protocol throws the integer 42.
        GlobalTraceAgent().Trace(utilities::logging::kTraceError, 1, nullptr, "%s: exchange failed",
                                 name_);
        response = MakeResponse("ErrorTransport");
    }
    // Unlocking comes before the callback, so a callback that starts another exchange does not
    // find the channel still held by this one.
    if (locked) {
        channel_->Unlock();
    }
    if (callback_) {
        callback_(response);
    }
}

// A reply of {3, 7} gives value 3, plus the label stored under 3 if there is one; the 7 stays
// available in replyPayload. Real bytes span 0 to 255, so -1 cannot be confused with one.
void Command::DecodeReply(std::shared_ptr<Response> response) {
    response->payloadKind = command::kPayloadNumber;
    if (response->replyPayload.empty()) {
        response->value = -1;
        return;
    }
    const std::uint8_t first = response->replyPayload.front();
    response->value = first;
    auto label = valueLabels_.find(first);
    if (label != valueLabels_.end()) {
        response->valueText = label->second;
    }
}

}  // namespace zelkor::device::configuration
