#pragma once

// The sleep floors of the property-read benchmark (bench/addon/SleepFloors.cpp).

#include <napi.h>

namespace zelkor::bench {

// Adds "sleepWorker" and "SleepThread" to the exports.
void RegisterSleepFloors(Napi::Env env, Napi::Object exports);

}  // namespace zelkor::bench
