#pragma once

// Location and geometry reports: where the bars hear the talker (three levels of detail), the
// room geometry of a bar pair, and the room geometry of a QMX system.

#include "configuration/PropertyTable.h"

namespace zelkor::device::configuration {

ZELKOR_PROPERTY_CLASS(BubbleLocation, Command);
ZELKOR_PROPERTY_CLASS(LocationInfoTDoA, Command);
ZELKOR_PROPERTY_CLASS(GeometryInfo, Command);
ZELKOR_PROPERTY_CLASS(GeometryQMXInfo, Command);

// Older kbr7/kbr8 firmware does not report voice activity; the flag is forced on for it.
class LocationInfoEx : public Described<Command> {
    ZELKOR_PROPERTY_MEMBERS(LocationInfoEx);
    LocationInfoEx(std::vector<std::any> arguments, const command::ResponseCallback& callback);
    void DecodeReply(std::shared_ptr<Response> response) override;
};

}  // namespace zelkor::device::configuration
