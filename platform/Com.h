#pragma once

// The operating-system seam for the component runtime that the USB and audio code of a device
// manager's thread expects to be initialised (multithreaded apartment). Initialisation is counted
// per thread: the first Initialize of a thread answers kOk, each further one kAlreadyInitialized,
// and every successful Initialize wants one Uninitialize on the same thread.

#include <cstdint>

namespace zelkor::platform {

enum class ComResult : std::int32_t {
    kOk = 0,                  // initialised by this call
    kAlreadyInitialized = 1,  // the thread was initialised already; the count went up
    kFailed = -1,             // not initialised; nothing to undo
};

class Com {
  public:
    virtual ~Com() = default;
    virtual ComResult Initialize() = 0;
    virtual void Uninitialize() = 0;
};

// The process-wide runtime (the simulated backend on this machine).
Com& GetCom();

}  // namespace zelkor::platform
