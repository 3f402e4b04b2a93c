#include "bindings/JsonObjectText.h"

#include <algorithm>

#include "bindings/AddonData.h"

namespace zelkor::bindings {

JsonObjectRefusal::JsonObjectRefusal(Kind kind, std::string what)
    : std::runtime_error(std::move(what)), kind_(kind) {}

void JsonObjectRefusal::Prepend(const std::string& step) {
    if (!where_.empty() && where_.front() != '[') {
        where_.insert(0, 1, '.');
    }
    where_.insert(0, step);
}

namespace {

using Kind = JsonObjectRefusal::Kind;

// The check and the conversion, in JavaScript: a walk over the value as JSON.stringify walks it
// (arrays are what Array.isArray says, proxies of arrays included; an object's members are its
// own enumerable string-keyed ones), which refuses what is no JSON data and adds up the fewest
// characters each part of the text takes, followed by the engine's JSON.stringify of the value,
// which makes the text: what is stored is JSON.stringify's text, whatever the value holds. The
// walk costs less than JSON.stringify does; a value whose text would pass the bound is refused
// before it is converted, most often as soon as an array's or a text's length tells it.
//
// The function answers the text, or a refusal {reason, where, value}: "notObject" (the value is
// no object, an array or a function whose text is none), "foreign" (`value` is no plain object:
// its prototype is neither Object.prototype nor null, or it is a Buffer or typed array whatever
// its prototype), "toJSON", "bigint", "circular", "deep" (a container nested `maxDepth` levels
// below the value) or "large". `where` is the path of the refused part ("" for the value
// itself). An object whose prototype is Object.prototype or null is taken as JSON.stringify takes
// it, a Number, String or Boolean object among them (as the number, text or flag it converts
// to). What the value's own code throws (getters, proxy traps, such conversions; JSON.stringify's
// own TypeErrors too) goes through; that code runs once in the walk and again in the conversion.
// Compiled as a script of the module's own; the engine's functions it uses are taken then.
constexpr const char* kJsonObjectTextSource = R"js((function () {
    'use strict';
    const { isArray } = Array;
    const { getPrototypeOf, keys } = Object;
    const objectPrototype = Object.prototype;
    const { isView } = ArrayBuffer;
    const { stringify } = JSON;
    const { floor } = Math;

    class Refusal {
        constructor(reason, value) {
            this.reason = reason;
            this.where = '';
            this.value = value;
        }
        // Puts a path step ("name" or "[3]") in front of the place.
        prepend(step) {
            const joint = this.where === '' || this.where[0] === '[' ? '' : '.';
            this.where = step + joint + this.where;
        }
    }

    // The fewest characters a number's text takes: exact for whole numbers below 1e21, 3 for
    // fractions ("0.5"), 5 for larger ones ("1e+21").
    function numberSize(number) {
        if (number !== number || number === Infinity || number === -Infinity) {
            return 4;  // null
        }
        const sign = number < 0 ? 1 : 0;
        const magnitude = number < 0 ? -number : number;
        if (magnitude !== floor(magnitude)) {
            return sign + 3;
        }
        if (magnitude >= 1e21) {
            return sign + 5;
        }
        let digits = 1;
        for (let power = 10; power <= magnitude; power *= 10) {
            ++digits;
        }
        return sign + digits;
    }

    return function jsonObjectText(value, limit, maxDepth) {
        let size = 0;  // the fewest characters of the text so far
        const ancestors = [];  // the containers above the one being walked, by depth

        function tooLarge() {
            throw new Refusal('large');
        }

        // A member's value or an array's element.
        function element(x, depth) {
            switch (typeof x) {
                case 'string':
                    size += x.length + 2;
                    break;
                case 'number':
                    size += numberSize(x);
                    break;
                case 'bigint':
                    throw new Refusal('bigint');
                case 'object':
                    if (x !== null) {
                        container(x, depth);
                        return;
                    }
                    size += 4;
                    break;
                default:
                    // true, false; undefined, a function or a symbol in an array is null
                    size += 4;
                    break;
            }
            if (size > limit) {
                tooLarge();
            }
        }

        function container(x, depth) {
            const array = isArray(x);
            if (!array) {
                // The prototype through the inherited accessor first: it is quicker to read.
                if (x.__proto__ !== objectPrototype) {
                    const prototype = getPrototypeOf(x);
                    if (prototype !== objectPrototype && prototype !== null) {
                        throw new Refusal('foreign', x);
                    }
                }
                if (isView(x)) {
                    throw new Refusal('foreign', x);
                }
            }
            if (typeof x.toJSON === 'function') {
                throw new Refusal('toJSON', x);
            }
            for (let i = 0; i < depth; ++i) {
                if (ancestors[i] === x) {
                    throw new Refusal('circular');
                }
            }
            if (depth >= maxDepth) {
                throw new Refusal('deep');
            }
            ancestors[depth] = x;
            if (array) {
                let length = +x.length;
                length = length > 0 ? floor(length) : 0;
                // The brackets and commas; each element takes a character at least.
                size += length === 0 ? 2 : length + 1;
                if (size + length > limit) {
                    tooLarge();
                }
                for (let i = 0; i < length; ++i) {
                    try {
                        element(x[i], depth + 1);
                    } catch (error) {
                        if (error instanceof Refusal) {
                            error.prepend(`[${i}]`);
                        }
                        throw error;
                    }
                }
            } else {
                size += 2;
                const names = keys(x);
                let written = 0;
                for (let i = 0; i < names.length; ++i) {
                    const name = names[i];
                    const member = x[name];
                    const type = typeof member;
                    if (type === 'undefined' || type === 'function' || type === 'symbol') {
                        continue;  // left out
                    }
                    // The quoted name and its colon, and the comma before all but the first.
                    size += name.length + (written++ === 0 ? 3 : 4);
                    try {
                        element(member, depth + 1);
                    } catch (error) {
                        if (error instanceof Refusal) {
                            // The member's name as the text writes it, without its quotes.
                            error.prepend(stringify(name).slice(1, -1));
                        }
                        throw error;
                    }
                }
            }
            if (size > limit) {
                tooLarge();
            }
        }

        // A function is walked as the object it is, to say that it is no plain one.
        const type = typeof value;
        if (value === null || (type !== 'object' && type !== 'function') || isArray(value)) {
            return new Refusal('notObject');
        }
        try {
            container(value, 0);
        } catch (error) {
            if (error instanceof Refusal) {
                return error;
            }
            throw error;
        }
        // A function whose prototype was replaced has no text.
        const text = stringify(value);
        return typeof text === 'string' ? text : new Refusal('notObject');
    };
})())js";

Napi::Function JsonObjectTextFunction(Napi::Env env) {
    AddonData& addon = AddonData::Of(env);
    if (addon.jsonObjectText.IsEmpty()) {
        napi_value function = nullptr;
        NAPI_THROW_IF_FAILED(
            env, napi_run_script(env, Napi::String::New(env, kJsonObjectTextSource), &function),
            Napi::Function());
        addon.jsonObjectText = Napi::Persistent(Napi::Value(env, function).As<Napi::Function>());
    }
    return addon.jsonObjectText.Value();
}

// What a refused object is, for the refusal's text.
std::string ObjectKind(const Napi::Value& value, const std::string& reason) {
    if (value.IsBuffer() || value.IsTypedArray()) {
        return "a Buffer or typed array";
    }
    if (value.IsArrayBuffer() || value.IsDataView()) {
        return "binary data";
    }
    if (value.IsDate()) {
        return "a Date";
    }
    if (value.IsPromise()) {
        return "a Promise";
    }
    if (reason == "toJSON") {
        return "an object with a toJSON method";
    }
    return "an object that is no plain object "
           "(a Map, a String object, an instance of a class, ...)";
}

JsonObjectRefusal Refusal(const Napi::Object& answer) {
    const std::string reason = answer.Get("reason").As<Napi::String>().Utf8Value();
    JsonObjectRefusal refusal = [&] {
        if (reason == "notObject") {
            return JsonObjectRefusal(Kind::kNotAnObject, "no object");
        }
        if (reason == "foreign" || reason == "toJSON") {
            return JsonObjectRefusal(Kind::kNotJsonData, ObjectKind(answer.Get("value"), reason));
        }
        if (reason == "bigint") {
            return JsonObjectRefusal(Kind::kNotJsonData, "a BigInt");
        }
        if (reason == "circular") {
            return JsonObjectRefusal(Kind::kCircular, "circular");
        }
        if (reason == "deep") {
            return JsonObjectRefusal(Kind::kTooDeep, "too deep");
        }
        return JsonObjectRefusal(Kind::kTooLarge, "too large");
    }();
    const std::string where = answer.Get("where").As<Napi::String>().Utf8Value();
    if (!where.empty()) {
        refusal.Prepend(where);
    }
    return refusal;
}

// The UTF-8 text of a string, as much of it as `room` bytes take (whole characters only).
std::string Utf8Text(Napi::Env env, napi_value string, std::size_t room) {
    std::string text(room, '\0');
    std::size_t length = 0;
    NAPI_THROW_IF_FAILED(env,
                         napi_get_value_string_utf8(env, string, text.data(), room + 1, &length),
                         std::string());
    text.resize(length);
    return text;
}

}  // namespace

std::string JsonObjectText(Napi::Env env, Napi::Value value, std::size_t limit) {
    const Napi::Value answer = JsonObjectTextFunction(env).Call(
        {value, Napi::Number::New(env, static_cast<double>(limit)),
         Napi::Number::New(env, static_cast<double>(kMaxJsonObjectDepth))});
    if (!answer.IsString()) {
        throw Refusal(answer.As<Napi::Object>());
    }
    // The walk counted characters; the bound is on the bytes of the UTF-8 text, which is written
    // without counting them first (that takes about as long again). A text of ASCII characters
    // takes a byte for each: room for that many holds it all. Any other text is written again into
    // room for a few bytes beyond the bound (or for three bytes a character, which it never
    // passes), so that one of more bytes than the bound fills more than the bound.
    std::size_t units = 0;
    NAPI_THROW_IF_FAILED(env, napi_get_value_string_utf16(env, answer, nullptr, 0, &units),
                         std::string());
    if (units > limit) {
        throw JsonObjectRefusal(Kind::kTooLarge, "too large");
    }
    std::string text = Utf8Text(env, answer, units);
    const auto ascii = [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; };
    if (text.size() != units || !std::all_of(text.begin(), text.end(), ascii)) {
        text = Utf8Text(env, answer, std::min(3 * units, limit + 4));
        if (text.size() > limit) {
            throw JsonObjectRefusal(Kind::kTooLarge, "too large");
        }
    }
    // A Number, String or Boolean object of Object.prototype is written as what it converts to.
    if (text.empty() || text.front() != '{') {
        throw JsonObjectRefusal(Kind::kNotAnObject, "no object");
    }
    return text;
}

}  // namespace zelkor::bindings
