#pragma once

// The construction rule of the classes that only the module itself makes: their constructors are
// called by a native factory with a Node-API External first. A call from JavaScript gets a plain
// Error (not a TypeError) with the class's own text.

#include <napi.h>

#include <cstddef>

namespace zelkor::bindings {

// How many arguments a natively made class accepts.
enum class ArgumentCount { kAtLeastOne, kExactlyOne, kExactlyFour };

// Throws Napi::Error(message) unless the argument count fits and argument 0 is an External.
inline void RequireNativeConstruction(const Napi::CallbackInfo& info, ArgumentCount count,
                                      const char* message) {
    const std::size_t n = info.Length();
    bool fits = n >= 1;
    if (count == ArgumentCount::kExactlyOne) {
        fits = n == 1;
    } else if (count == ArgumentCount::kExactlyFour) {
        fits = n == 4;
    }
    if (!fits || !info[0].IsExternal()) {
        throw Napi::Error::New(info.Env(), message);
    }
}

}  // namespace zelkor::bindings
