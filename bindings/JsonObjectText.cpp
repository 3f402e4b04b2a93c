#include "bindings/JsonObjectText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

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

void Check(napi_env env, napi_status status) {
    if (status != napi_ok) {
        throw Napi::Error::New(env);
    }
}

class Writer {
  public:
    Writer(Napi::Env env, std::size_t limit) : env_(env), limit_(limit) {
        objectPrototype_ = env.Global().Get("Object").As<Napi::Object>().Get("prototype");
    }

    void Root(Napi::Value value) {
        if (!value.IsObject() || value.IsArray()) {
            throw JsonObjectRefusal(Kind::kNotAnObject, "no object");
        }
        Container(value, 0);
    }

    std::string Take() { return std::move(out_); }

  private:
    // Whether JSON.stringify leaves the value out of an object (and writes null in an array).
    static bool LeftOut(napi_valuetype type) {
        return type == napi_undefined || type == napi_function || type == napi_symbol;
    }

    // Refuses at once what would take the text past the bound.
    void Expect(std::size_t more) {
        if (more > limit_ || out_.size() > limit_ - more) {
            TooLarge();
        }
    }

    [[noreturn]] void TooLarge() {
        // A value that holds itself, met again and again until the bound, is circular.
        throw JsonObjectRefusal(HoldsItself() ? Kind::kCircular : Kind::kTooLarge, "too large");
    }

    bool HoldsItself() const {
        for (std::size_t i = 0; i < ancestors_.size(); ++i) {
            for (std::size_t j = i + 1; j < ancestors_.size(); ++j) {
                bool same = false;
                if (napi_strict_equals(env_, ancestors_[i], ancestors_[j], &same) == napi_ok && same) {
                    return true;
                }
            }
        }
        return false;
    }

    void Value(napi_value value) {
        napi_valuetype type = napi_undefined;
        Check(env_, napi_typeof(env_, value, &type));
        switch (type) {
            case napi_undefined:
            case napi_function:
            case napi_symbol:
            case napi_null:
                Expect(4);
                out_ += "null";
                return;
            case napi_boolean: {
                bool flag = false;
                Check(env_, napi_get_value_bool(env_, value, &flag));
                Expect(5);
                out_ += flag ? "true" : "false";
                return;
            }
            case napi_number: {
                double number = 0;
                Check(env_, napi_get_value_double(env_, value, &number));
                Number(number);
                return;
            }
            case napi_string:
                Text(value);
                return;
            case napi_bigint:
                throw JsonObjectRefusal(Kind::kNotJsonData, "a BigInt");
            case napi_object:
                Container(Napi::Value(env_, value), ancestors_.size());
                return;
            default:
                throw JsonObjectRefusal(Kind::kNotJsonData, "a value of the module's own");
        }
    }

    // What an object is when it is no plain object or array; empty for one.
    std::string Foreign(const Napi::Value& value) const {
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
        if (!value.IsArray()) {
            napi_value prototype = nullptr;
            Check(env_, napi_get_prototype(env_, value, &prototype));
            napi_valuetype type = napi_undefined;
            Check(env_, napi_typeof(env_, prototype, &type));
            bool plain = type == napi_null;
            if (!plain) {
                Check(env_, napi_strict_equals(env_, prototype, objectPrototype_, &plain));
            }
            if (!plain) {
                return "an object that is no plain object (a Map, a String object, an instance of a class, ...)";
            }
        }
        const Napi::Value toJson = value.As<Napi::Object>().Get("toJSON");
        if (toJson.IsFunction()) {
            return "an object with a toJSON method";
        }
        return "";
    }

    void Container(const Napi::Value& value, std::size_t depth) {
        if (const std::string foreign = Foreign(value); !foreign.empty()) {
            throw JsonObjectRefusal(Kind::kNotJsonData, foreign);
        }
        ancestors_.push_back(value);
        if (depth >= kMaxJsonObjectDepth) {
            throw JsonObjectRefusal(HoldsItself() ? Kind::kCircular : Kind::kTooDeep, "too deep");
        }
        if (value.IsArray()) {
            Array(value.As<Napi::Array>());
        } else {
            Object(value.As<Napi::Object>());
        }
        ancestors_.pop_back();
    }

    void Array(const Napi::Array& array) {
        const std::uint32_t length = array.Length();
        // Each element takes a character at least, and a comma after all but the last.
        Expect(2 + (length == 0 ? 0 : 2 * static_cast<std::size_t>(length) - 1));
        out_ += '[';
        for (std::uint32_t i = 0; i < length;) {
            // The handles of a run of elements at a time.
            Napi::HandleScope scope(env_);
            for (const std::uint32_t end = i + std::min<std::uint32_t>(kRun, length - i); i < end; ++i) {
                if (i > 0) {
                    out_ += ',';
                }
                napi_value element = nullptr;
                Check(env_, napi_get_element(env_, array, i, &element));
                try {
                    Value(element);
                } catch (JsonObjectRefusal& refusal) {
                    refusal.Prepend("[" + std::to_string(i) + "]");
                    throw;
                }
            }
        }
        out_ += ']';
    }

    void Object(const Napi::Object& object) {
        napi_value names = nullptr;
        Check(env_, napi_get_all_property_names(
                        env_, object, napi_key_own_only,
                        static_cast<napi_key_filter>(napi_key_enumerable | napi_key_skip_symbols),
                        napi_key_numbers_to_strings, &names));
        std::uint32_t count = 0;
        Check(env_, napi_get_array_length(env_, names, &count));
        Expect(2);
        out_ += '{';
        bool first = true;
        for (std::uint32_t i = 0; i < count; ++i) {
            Napi::HandleScope scope(env_);
            napi_value name = nullptr;
            napi_value member = nullptr;
            Check(env_, napi_get_element(env_, names, i, &name));
            Check(env_, napi_get_property(env_, object, name, &member));
            napi_valuetype type = napi_undefined;
            Check(env_, napi_typeof(env_, member, &type));
            if (LeftOut(type)) {
                continue;
            }
            if (!first) {
                out_ += ',';
            }
            first = false;
            const std::size_t start = out_.size();
            Text(name);
            const std::size_t end = out_.size();
            Expect(1);
            out_ += ':';
            try {
                Value(member);
            } catch (JsonObjectRefusal& refusal) {
                // The member's name as it was written, without its quotes.
                refusal.Prepend(out_.substr(start + 1, end - start - 2));
                throw;
            }
        }
        Expect(1);
        out_ += '}';
    }

    // As JSON.stringify quotes a text: the escapes of JSON, lower-case \u escapes for the other
    // control characters and for unpaired surrogates, everything else as UTF-8.
    void Text(napi_value text) {
        std::size_t length = 0;
        Check(env_, napi_get_value_string_utf16(env_, text, nullptr, 0, &length));
        Expect(length + 2);  // every unit takes a byte at least
        units_.resize(length + 1);
        const auto& units = units_;
        Check(env_, napi_get_value_string_utf16(env_, text, units_.data(), units_.size(), &length));
        out_ += '"';
        static const char* const hex = "0123456789abcdef";
        const auto escape = [this](unsigned unit) {
            const char sequence[] = {'\\', 'u', hex[(unit >> 12) & 0xF], hex[(unit >> 8) & 0xF],
                                     hex[(unit >> 4) & 0xF], hex[unit & 0xF]};
            out_.append(sequence, sizeof sequence);
        };
        for (std::size_t i = 0; i < length; ++i) {
            if (out_.size() > limit_) {
                TooLarge();
            }
            const char16_t unit = units[i];
            switch (unit) {
                case u'"': out_ += "\\\""; continue;
                case u'\\': out_ += "\\\\"; continue;
                case u'\b': out_ += "\\b"; continue;
                case u'\f': out_ += "\\f"; continue;
                case u'\n': out_ += "\\n"; continue;
                case u'\r': out_ += "\\r"; continue;
                case u'\t': out_ += "\\t"; continue;
                default: break;
            }
            if (unit < 0x20) {
                escape(unit);
            } else if (unit < 0x80) {
                out_ += static_cast<char>(unit);
            } else if (unit < 0x800) {
                out_ += static_cast<char>(0xC0 | (unit >> 6));
                out_ += static_cast<char>(0x80 | (unit & 0x3F));
            } else if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length && units[i + 1] >= 0xDC00 &&
                       units[i + 1] <= 0xDFFF) {
                const std::uint32_t point = 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) +
                                            (static_cast<std::uint32_t>(units[i + 1]) - 0xDC00);
                out_ += static_cast<char>(0xF0 | (point >> 18));
                out_ += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
                out_ += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
                out_ += static_cast<char>(0x80 | (point & 0x3F));
                ++i;
            } else if (unit >= 0xD800 && unit <= 0xDFFF) {
                escape(unit);
            } else {
                out_ += static_cast<char>(0xE0 | (unit >> 12));
                out_ += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
                out_ += static_cast<char>(0x80 | (unit & 0x3F));
            }
        }
        Expect(1);
        out_ += '"';
    }

    // As JavaScript writes a number (Number::toString): the shortest digits that give the number
    // back, in plain notation from 1e-6 up to 1e21 and in exponent notation beyond; what is not
    // finite is null.
    void Number(double number) {
        if (!std::isfinite(number)) {
            Expect(4);
            out_ += "null";
            return;
        }
        if (number == 0) {
            Expect(1);
            out_ += '0';  // -0 too
            return;
        }
        char buffer[64];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
        const std::string scientific(buffer, result.ptr);
        // [-]d[.ddd]e(+|-)xx
        const bool negative = scientific.front() == '-';
        const std::size_t e = scientific.find('e');
        std::string digits;
        for (std::size_t i = negative ? 1 : 0; i < e; ++i) {
            if (scientific[i] != '.') {
                digits += scientific[i];
            }
        }
        const int n = std::atoi(scientific.c_str() + e + 1) + 1;  // the point goes after n digits
        const int k = static_cast<int>(digits.size());
        std::string text = negative ? "-" : "";
        if (k <= n && n <= 21) {
            text += digits + std::string(static_cast<std::size_t>(n - k), '0');
        } else if (0 < n && n <= 21) {
            text += digits.substr(0, static_cast<std::size_t>(n)) + "." + digits.substr(static_cast<std::size_t>(n));
        } else if (-6 < n && n <= 0) {
            text += "0." + std::string(static_cast<std::size_t>(-n), '0') + digits;
        } else {
            text += digits.substr(0, 1);
            if (k > 1) {
                text += "." + digits.substr(1);
            }
            text += (n - 1 >= 0 ? "e+" : "e-") + std::to_string(std::abs(n - 1));
        }
        Expect(text.size());
        out_ += text;
    }

    // Elements whose handles one scope holds.
    static constexpr std::uint32_t kRun = 256;

    Napi::Env env_;
    std::size_t limit_;
    std::vector<char16_t> units_;  // the text being quoted
    std::string out_;
    Napi::Value objectPrototype_;
    // The containers from the value itself down to the one being written.
    std::vector<Napi::Value> ancestors_;
};

}  // namespace

std::string JsonObjectText(Napi::Env env, Napi::Value value, std::size_t limit) {
    Writer writer(env, limit);
    writer.Root(value);
    return writer.Take();
}

}  // namespace zelkor::bindings
