#pragma once

// Power-over-Ethernet properties of manufacturing builds: the room-system hub's six-port power
// controller (per-port status, voltage and current, global status, run control, reset, port LEDs,
// data test) and the two power channels and interrupt byte of a kbr7/kbr8.

#include "configuration/PropertyTable.h"

namespace zelkor::device::configuration {

// One port of the hub's power controller: kind 0 status, 1 voltage, 2 current.
class PoEStatusBase : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(PoEStatusBase);
    PoEStatusBase(int port, int kind, std::vector<std::any> arguments,
                  const command::ResponseCallback& callback);
    // Appends the port number (mode 0) or the port's bit (any other mode).
    void SetValue(int mode) override;
    void DecodeReply(std::shared_ptr<Response> response) override;

    int Port() const { return port_; }
    int StatusKind() const { return kind_; }

  private:
    int port_;
    int kind_;
};

ZELKOR_PROPERTY_CLASS(PoEGlobalStatus, Command);
ZELKOR_PROPERTY_CLASS(PoERunCtrl, Command);
ZELKOR_PROPERTY_CLASS(PoEReset, CommandEx);
ZELKOR_PROPERTY_CLASS(PoeDataTest, Command);
ZELKOR_PROPERTY_CLASS(PoE0Status, Command);
ZELKOR_PROPERTY_CLASS(PoE1Status, Command);
ZELKOR_PROPERTY_CLASS(PoEInterrupt, Command);

// The enable flag and the LEDs to light, as a 16-bit mask.
class PoELedTest : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(PoELedTest);
    PoELedTest(std::vector<std::any> arguments, const command::ResponseCallback& callback);
    void SetValues(const std::vector<std::uint32_t>& values) override;
    void SetValue(int value) override;
};

namespace codec {
// The decoders of the power properties, pure functions of the reply bytes.
void DecodePoEPortStatus(Response& response, int kind);
void DecodePoEGlobalStatus(Response& response, const ReplyContext& context);
void DecodePoERunControl(Response& response, const ReplyContext& context);
void DecodePoEChannelStatus(Response& response, const ReplyContext& context);
}  // namespace codec

}  // namespace zelkor::device::configuration
