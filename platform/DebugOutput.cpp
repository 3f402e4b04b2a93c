/*
 * Keeps one process-wide sink behind a mutex and hands it each trace line unchanged, falling back
 * to standard error.
 */
#include "platform/DebugOutput.h"

#include <cstdio>
#include <mutex>

namespace zelkor::platform {
namespace {

std::mutex g_mutex;
DebugOutputSink g_sink;

}  // namespace

void SetDebugOutputSink(DebugOutputSink sink) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sink = std::move(sink);
}

void WriteDebugOutput(const std::string& line) {
    DebugOutputSink sink;
    {
        // Copied so the sink runs unlocked; one that calls SetDebugOutputSink would otherwise
        // relock a mutex its own thread holds.
        std::lock_guard<std::mutex> lock(g_mutex);
        sink = g_sink;
    }
    if (sink) {
        sink(line);
    } else {
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
}

}  // namespace zelkor::platform
