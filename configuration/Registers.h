#pragma once

// General-purpose input states (the hub's calibration button, a kbr7/kbr8 GPIO line) and the
// hub's direct access to hardware registers of its audio codecs, power controller and Ethernet
// MAC and PHY in manufacturing builds.

#include "configuration/PropertyTable.h"

namespace zelkor::device::configuration {

ZELKOR_PROPERTY_CLASS(GpioCalibButton, Command);
ZELKOR_PROPERTY_CLASS(GpioStatus, Command);

// One register space: 0 audio codecs, 1 power controller, 2 MAC, 3 PHY, 4 MMD. A read carries the
// register's address values, a set one value more.
class HwRegistersBase : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(HwRegistersBase);
    HwRegistersBase(int index, std::vector<std::any> arguments,
                    const command::ResponseCallback& callback);
    ~HwRegistersBase() override;
    void SetValues(const std::vector<std::uint32_t>& values) override;
    void SetValue(int value) override;
    void DecodeReply(std::shared_ptr<Response> response) override;
    // The address values, and one more to write the register.
    ValueCounts CountsTaken() const override;
    std::string OwnValueForm() const override;
};

namespace codec {
void DecodeCalibButton(Response& response, const ReplyContext& context);
void DecodeGpioStatus(Response& response, const ReplyContext& context);
void DecodeRegister(Response& response, int index);
}  // namespace codec

}  // namespace zelkor::device::configuration
