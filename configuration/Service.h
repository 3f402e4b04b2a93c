#pragma once

// Service commands of the room system's own tagged-message protocol: component discovery, ping,
// the hub's UDP endpoint information, published opcodes, block-transfer capabilities, and the
// hub's firmware updater ("zfwup" actions and their status).

#include "configuration/PropertyTable.h"

namespace zelkor::device::configuration {

ZELKOR_PROPERTY_CLASS(PjpDiscover, Command);
ZELKOR_PROPERTY_CLASS(BlockTransferInfo, Command);

// A set without payload, whatever the values.
class PjpPing : public Described<CommandEx> {
    ZELKOR_PROPERTY_MEMBERS(PjpPing);
    PjpPing(std::vector<std::any> arguments, const command::ResponseCallback& callback);
};

// Request type from the value count: fewer than two a get, two or more a set.
class UdpInfo : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(UdpInfo);
    UdpInfo(std::vector<std::any> arguments, const command::ResponseCallback& callback);
    void SetValues(const std::vector<std::uint32_t>& values) override;
};

// Request type from the value count: none 0x00, one a get, two or more a set.
class PublishOpcode : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(PublishOpcode);
    PublishOpcode(std::vector<std::any> arguments, const command::ResponseCallback& callback);
    void SetValues(const std::vector<std::uint32_t>& values) override;
};

// An updater action with its argument.
class ZfwupCmd : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(ZfwupCmd);
    ZfwupCmd(std::vector<std::any> arguments, const command::ResponseCallback& callback);
    void SetValues(const std::vector<std::uint32_t>& values) override;
    void SetValue(int value) override;
};

// The updater's status, asked with one parameter byte.
class ZfwupStat : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(ZfwupStat);
    ZfwupStat(std::vector<std::any> arguments, const command::ResponseCallback& callback);
    void SetValues(const std::vector<std::uint32_t>& values) override;
    void SetValue(int value) override;
};

namespace codec {
void DecodeDiscovery(Response& response, const ReplyContext& context);
void DecodeUdpInfo(Response& response, const ReplyContext& context);
void DecodePublishOpcode(Response& response, const ReplyContext& context);
void DecodeBlockTransferInfo(Response& response, const ReplyContext& context);
void DecodeZfwupStatus(Response& response, const ReplyContext& context);
}  // namespace codec

}  // namespace zelkor::device::configuration
