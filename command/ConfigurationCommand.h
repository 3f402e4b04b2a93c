#pragma once

// The base of every configuration property command: the protocol id bytes of the property, the
// addressing and sequence bytes handed in by the agent, the request type and the PJP token; and
// the execution of one exchange: build a configuration or PJP packet (by the protocol of the
// channel), send it, read and check the reply with growing waits, decode the value and deliver
// one Response.
//
// Argument vector positions read here, after the base's: [2] uint8_t protocol version,
// [3] uint8_t sequence, [4] uint8_t source, [5] std::vector<int> values.

#include <any>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "command/Command.h"

namespace zelkor::protocol {
class Packet;
}

namespace zelkor::device::configuration {

using command::ResponseCallback;

inline constexpr std::uint8_t kRequestGet = '?';
inline constexpr std::uint8_t kRequestSet = '=';
inline constexpr std::uint8_t kRequestNone = 0xFF;

inline constexpr const char* kReadOnlyAccessText =
    "UnsupportedCommandException: this command is read only.";
inline constexpr const char* kWriteOnlyAccessText =
    "UnsupportedCommandException: this command is write only.";

class Command : public command::Command {
  public:
    Command(std::vector<std::any> arguments, ResponseCallback callback);

    void Execute() override;
    // Default decoder: payload kind 1; value = the first reply byte (-1 for an empty reply) and
    // its label as value text when it has one.
    void DecodeReply(std::shared_ptr<command::Response> response) override;
    // The support check followed by the access check against the request type.
    void CheckFirmwareSupport() override;
    void Validate() { CheckFirmwareSupport(); }

    // Sets the PJP token from the transport under the channel.
    void SetPacketFlagsFromChannel();

    std::uint8_t Category() const { return category_; }
    std::uint8_t Function() const { return function_; }
    std::uint8_t Destination() const { return destination_; }
    std::uint8_t Sequence() const { return sequence_; }
    std::uint8_t Source() const { return source_; }
    std::uint8_t ProtocolVersion() const { return protocolVersion_; }
    std::uint8_t RequestType() const { return requestType_; }
    const std::array<std::uint8_t, 4>& Token() const { return token_; }
    const std::vector<int>& Values() const { return values_; }
    bool AnswersPushedEvents() const { return answersPushedEvents_; }
    bool NoWaitBeforeRead() const { return noWaitBeforeRead_; }

  protected:
    // Sends the request, reads and checks up to five replies, decodes, unlocks and calls the
    // callback exactly once. Never throws.
    void SendAndAwait(const std::shared_ptr<protocol::Packet>& request);
    // Builds the request for the channel's protocol; `explicitType` gives the configuration
    // packet its get/set byte instead of deriving it from the payload.
    std::shared_ptr<protocol::Packet> BuildRequest(bool explicitType);
    // Builds and sends; a request that cannot be built answers "ErrorTransport".
    void BuildAndSend(bool explicitType);
    bool IsPjpChannel() const;
    // The type of the transport under the channel; -1 when there is none.
    std::int32_t TransportType() const;

    std::vector<int> values_;
    std::uint8_t protocolVersion_ = 1;
    std::uint8_t category_ = 0;
    std::uint8_t function_ = 0;
    std::uint8_t sequence_ = 0;
    std::uint8_t source_ = 1;
    std::uint8_t destination_ = 0;
    std::uint8_t requestType_ = kRequestGet;
    std::array<std::uint8_t, 4> token_{0, 0, 0, 0};
    bool noWaitBeforeRead_ = false;
    bool answersPushedEvents_ = false;
};

// Chooses the request type from the values on a configuration channel and gives it to the packet.
class CommandEx : public Command {
  public:
    using Command::Command;
    void Execute() override;
};

// Always a get, even when it carries payload bytes.
class CommandGetOnly : public Command {
  public:
    using Command::Command;
    void Execute() override;
};

}  // namespace zelkor::device::configuration
