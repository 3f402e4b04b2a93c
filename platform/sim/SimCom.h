#pragma once

// The simulated component runtime: per-thread initialisation counts and process-wide tallies of
// the calls, for tests.

#include "platform/Com.h"

namespace zelkor::platform::sim {

struct ComCalls {
    int initialize = 0;
    int uninitialize = 0;
};

// The calls made since the last ResetCom, by every thread.
ComCalls ComCallCounts();
// The calling thread's current initialisation count.
int ComThreadCount();
// Makes every later Initialize fail (true) or work again (false).
void FailComInitialize(bool fail);
// Clears the tallies and the failure switch (not the per-thread counts).
void ResetCom();

}  // namespace zelkor::platform::sim
