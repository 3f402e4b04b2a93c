// The registration lists of the subsystems whose commands have not been written yet. Each one is
// empty here; a subsystem that brings its commands removes its list from this file and defines it
// beside its command classes.

#include "command/CommandRegistry.h"

namespace zelkor::device::command {

void RegisterAudioStreamCommands(CommandRegistry& /*registry*/) {}

}  // namespace zelkor::device::command
