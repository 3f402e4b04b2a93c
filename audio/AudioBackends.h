#pragma once

// Which backends of the audio library the process uses. Every audio context of the system (the
// playback's own and those of the endpoint lookups) is created with this list, never on the
// library's implicit default context. Production keeps the library's own order, so a machine
// with sound hardware plays for real; tests choose the null backend, which plays into nothing at
// real-time pace.

struct ma_context;

namespace zelkor::device::audio {

enum class BackendChoice {
    kLibraryOrder,  // the library's default order of the backends built in
    kNull,          // the null backend only
};

void SetBackendChoice(BackendChoice choice);
BackendChoice GetBackendChoice();

// Initialises `context` with the chosen backends and default settings; the library's result code
// (0 on success). A context that was initialised is released with ma_context_uninit.
int InitAudioContext(ma_context* context);

}  // namespace zelkor::device::audio
