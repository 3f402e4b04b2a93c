/*
 * Stands in for the component runtime with a per-thread count of initialisations and process-wide
 * atomic tallies of the calls, so tests can check that the two kinds of call balance.
 */
#include "platform/sim/SimCom.h"

#include <atomic>

namespace zelkor::platform::sim {
namespace {

thread_local int tThreadCount = 0;
std::atomic<int> gInitializeCalls{0};
std::atomic<int> gUninitializeCalls{0};
std::atomic<bool> gFail{false};

class SimCom : public Com {
  public:
    ComResult Initialize() override {
        gInitializeCalls.fetch_add(1);
        if (gFail.load()) {
            return ComResult::kFailed;
        }
        // The first successful call on a thread raises the count from 0 to 1 and gives kOk; the
        // next raises it to 2 and gives kAlreadyInitialized. A failed call returns earlier and
        // leaves the count alone.
        return tThreadCount++ == 0 ? ComResult::kOk : ComResult::kAlreadyInitialized;
    }

    void Uninitialize() override {
        gUninitializeCalls.fetch_add(1);
        if (tThreadCount > 0) {
            --tThreadCount;
        }
    }
};

}  // namespace

ComCalls ComCallCounts() { return ComCalls{gInitializeCalls.load(), gUninitializeCalls.load()}; }

int ComThreadCount() { return tThreadCount; }

void FailComInitialize(bool fail) { gFail.store(fail); }

void ResetCom() {
    gInitializeCalls.store(0);
    gUninitializeCalls.store(0);
    gFail.store(false);
}

}  // namespace zelkor::platform::sim

namespace zelkor::platform {

Com& GetCom() {
    // Never destroyed: a thread may still use it while the process ends.
    static auto* com = new sim::SimCom();
    return *com;
}

}  // namespace zelkor::platform
