#include "protocol/ChannelFacade.h"

namespace zelkor::protocol::channel {

// Defined here, where nothing needs the transport channel's full type: shared_ptr releases it
// through the deleter captured when it was made.
Facade::~Facade() = default;

}  // namespace zelkor::protocol::channel
