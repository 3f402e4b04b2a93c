/*
 * Keeps one process-wide backend choice in an atomic and applies it whenever a context is
 * initialised, so a change reaches contexts created later and leaves existing ones as they are.
 */
#include "audio/AudioBackends.h"

#include <atomic>

#include <miniaudio.h>

namespace zelkor::device::audio {
namespace {

std::atomic<BackendChoice> gChoice{BackendChoice::kLibraryOrder};

}  // namespace

void SetBackendChoice(BackendChoice choice) {
    gChoice.store(choice);
}

BackendChoice GetBackendChoice() {
    return gChoice.load();
}

int InitAudioContext(ma_context* context) {
    if (gChoice.load() == BackendChoice::kNull) {
        const ma_backend backends[] = {ma_backend_null};
        return ma_context_init(backends, 1, nullptr, context);
    }
    return ma_context_init(nullptr, 0, nullptr, context);
}

}  // namespace zelkor::device::audio
