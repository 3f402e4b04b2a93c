#pragma once

#include <functional>
#include <string>

namespace zelkor::platform {

// The debugger-output sink: receives one finished trace line (line end included).
// The default sink writes to standard error; tests install a capturing sink.
using DebugOutputSink = std::function<void(const std::string& line)>;

// Installs a sink; an empty function restores the default. Thread-safe.
void SetDebugOutputSink(DebugOutputSink sink);

// Hands one line to the current sink. Thread-safe.
void WriteDebugOutput(const std::string& line);

}  // namespace zelkor::platform
