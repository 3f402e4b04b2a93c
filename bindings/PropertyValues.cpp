/*
 * Turns a decoded device reply into the JavaScript object that a property read gives, and helps
 * the set path by naming wrong values and turning dates into integers. The reply's payload kind
 * picks one case, which reads the matching member of the Response and sets its keys on an object
 * the caller made. Small helpers write the groups of keys that several payloads share, such as
 * limits, flag bits and bar components. The functions keep no state between calls, but those that
 * make JavaScript values need an env and so belong on the JavaScript thread.
 */
#include "bindings/PropertyValues.h"

#include <cmath>
#include <cstdint>
#include <ctime>
#include <iostream>

namespace zelkor::bindings {

namespace {

using device::command::Response;
namespace response = device::command::response;

// A Number holds whole values exactly up to here. Past it neighbouring integers can fall on the
// same double, so a larger 64-bit reply is given as a BigInt.
constexpr std::int64_t kLargestExactInteger = 9007199254740991;  // 2^53 - 1

// Numeric fields pass through double on their way to JavaScript, which keeps integers of up to 32
// bits exact.
Napi::Number Num(Napi::Env env, double value) { return Napi::Number::New(env, value); }

// Writes the six limits straight onto the given object, beside whatever keys it has. The geometry
// and room dimension payloads are passed here as Limits, so their own fields are added by the
// caller.
void SetLimits(Napi::Env env, Napi::Object object, const response::Limits& limits) {
    object.Set("x_limit_left", Num(env, limits.x_limit_left));
    object.Set("x_limit_right", Num(env, limits.x_limit_right));
    object.Set("y_limit_near", Num(env, limits.y_limit_near));
    object.Set("y_limit_far", Num(env, limits.y_limit_far));
    object.Set("z_limit_down", Num(env, limits.z_limit_down));
    object.Set("z_limit_up", Num(env, limits.z_limit_up));
}

// The five flag bits of a location record.
void SetFlags(Napi::Env env, Napi::Object object, std::uint16_t flags) {
    // Each key tests one bit, so the flags are independent: 0x12 gives true for bp_noise (0x02)
    // and bp_voice_activity_detected (0x10) and false for the other three. Bits above 0x10 are
    // ignored.
    object.Set("bp_far_end", Napi::Boolean::New(env, (flags & 0x01) != 0));
    object.Set("bp_noise", Napi::Boolean::New(env, (flags & 0x02) != 0));
    object.Set("bp_speaker", Napi::Boolean::New(env, (flags & 0x04) != 0));
    object.Set("bp_voice_amp_signal", Napi::Boolean::New(env, (flags & 0x08) != 0));
    object.Set("bp_voice_activity_detected", Napi::Boolean::New(env, (flags & 0x10) != 0));
}

// One component of the room system's geometry; the system's first bar has no orientation.
Napi::Object QmxComponent(Napi::Env env, const response::Component& c, bool withOrientation) {
    Napi::Object object = Napi::Object::New(env);
    object.Set("x", Num(env, c.x));
    object.Set("y", Num(env, c.y));
    object.Set("z", Num(env, c.z));
    object.Set("mount_type", Num(env, c.mount_type));
    // Without an orientation the key is left out altogether, so a reader sees undefined and not a
    // 0 that could pass for a direction.
    if (withOrientation) {
        object.Set("orientation_to_bar0", Num(env, c.orientation_to_bar0));
    }
    object.Set("wall_mount_gross", Num(env, c.wall_mount_gross));
    object.Set("wall_mount_fine", Num(env, c.wall_mount_fine));
    object.Set("ceiling_mount_gross", Num(env, c.ceiling_mount_gross));
    object.Set("accelerometer", Num(env, c.accelerometer));
    object.Set("magnetometer", Num(env, c.magnetometer));
    return object;
}

// The number is taken as a general Value because it may be a Number or a BigInt. The key "string"
// exists only where the reply brought a label; an empty label leaves it out.
void SetNumberAndLabel(Napi::Env env, Napi::Object result, Napi::Value number,
                       const std::string& label) {
    result.Set("number", number);
    if (!label.empty()) {
        result.Set("string", Napi::String::New(env, label));
    }
}

}  // namespace

// The texts are literals, so the pointer stays valid and nobody frees it. Any value from 4 up
// gives "UNKNOWN" and is not an error.
const char* OrientationText(unsigned orientation) {
    switch (orientation) {
        case 0:
            return "SOUTH";
        case 1:
            return "EAST";
        case 2:
            return "NORTH";
        case 3:
            return "WEST";
        default:
            return "UNKNOWN";
    }
}

bool FillPropertyValue(Napi::Env env, const std::string& name, const Response& r,
                       Napi::Object result) {
    // The payload kind alone decides which member of the Response is read. The property name
    // matters in just two cases below: the 64-bit number and the room dimensions.
    switch (r.payloadKind) {
        case device::command::kPayloadText:
            result.Set("string", Napi::String::New(env, r.valueText));
            return true;
        case device::command::kPayloadNumber:
            SetNumberAndLabel(env, result, Num(env, r.value), r.valueText);
            return true;
        case device::command::kPayloadNumber64: {
            const std::int64_t v = r.value64;
            // A number without sign (a flag set) reads as the whole of its 64 bits.
            const auto u = static_cast<std::uint64_t>(v);
            // The comparison follows the sign flag: an unsigned value with its top bit set would
            // look negative as v and miss the test. 9007199254740991 is still a Number,
            // 9007199254740992 is the first to become a BigInt.
            const bool large =
                r.value64Unsigned ? u > static_cast<std::uint64_t>(kLargestExactInteger)
                                  : v > kLargestExactInteger;
            Napi::Value number;
            // zoom_value stays a Number whatever its size, so its readers never meet a BigInt.
            if (name != "zoom_value" && large) {
                if (r.value64Unsigned) {
                    // Passing u or v picks the unsigned or the signed form of BigInt::New. With v,
                    // an unsigned value of 2^63 or more would come out negative.
                    number = Napi::BigInt::New(env, u);
                    std::cout << "64long: " << u << std::endl;
                } else {
                    number = Napi::BigInt::New(env, v);
                    std::cout << "64long: " << v << std::endl;
                }
            } else {
                // For an unsigned value that is not large, v and u are the same number, so
                // converting v serves both forms.
                number = Num(env, static_cast<double>(v));
            }
            SetNumberAndLabel(env, result, number, r.valueText);
            return true;
        }
        case device::command::kPayloadLocation: {
            Napi::Object o = Napi::Object::New(env);
            o.Set("x", Num(env, r.location.x));
            o.Set("y", Num(env, r.location.y));
            o.Set("z", Num(env, r.location.z));
            o.Set("power", Num(env, static_cast<std::uint32_t>(r.location.power)));
            result.Set("location", o);
            return true;
        }
        case device::command::kPayloadHexBytes: {
            static const char* kDigits = "0123456789abcdef";
            std::string text;
            // The high half of the byte comes first, and each byte ends with a space, the last one
            // too: the bytes 0x3f and 0x0a give "0x3f 0x0a ". No bytes give an empty string.
            for (const std::uint8_t byte : r.hexBytes) {
                text += "0x";
                text += kDigits[byte >> 4];
                text += kDigits[byte & 0x0F];
                text += ' ';
            }
            result.Set("string", Napi::String::New(env, text));
            return true;
        }
        case device::command::kPayloadLocationEx: {
            const auto& l = r.locationEx;
            Napi::Object o = Napi::Object::New(env);
            o.Set("x", Num(env, l.x));
            o.Set("y", Num(env, l.y));
            o.Set("z", Num(env, l.z));
            o.Set("bp_level_smooth", Num(env, static_cast<std::uint32_t>(l.bp_level_smooth)));
            o.Set("bp_level_raw", Num(env, static_cast<std::uint32_t>(l.bp_level_raw)));
            SetFlags(env, o, l.flags);
            result.Set("location_ex", o);
            return true;
        }
        case device::command::kPayloadLocationTdoa: {
            const auto& l = r.locationTdoa;
            Napi::Object o = Napi::Object::New(env);
            o.Set("x", Num(env, l.x));
            o.Set("y", Num(env, l.y));
            o.Set("z", Num(env, l.z));
            o.Set("tdoa_x", Num(env, l.tdoa_x));
            o.Set("tdoa_y", Num(env, l.tdoa_y));
            // The reply record is not asked for a third difference; the key is set to 0 so that
            // the object has the same x, y, z pattern as the position.
            o.Set("tdoa_z", Num(env, 0));
            o.Set("bp_level_smooth", Num(env, static_cast<std::uint32_t>(l.bp_level_smooth)));
            o.Set("bp_level_raw", Num(env, static_cast<std::uint32_t>(l.bp_level_raw)));
            SetFlags(env, o, l.flags);
            result.Set("location_tdoa", o);
            return true;
        }
        case device::command::kPayloadGeometry: {
            const auto& g = r.geometry;
            Napi::Object o = Napi::Object::New(env);
            SetLimits(env, o, g);
            o.Set("bar0_x", Num(env, g.bar0_x));
            o.Set("bar0_y", Num(env, g.bar0_y));
            o.Set("bar0_z", Num(env, g.bar0_z));
            o.Set("bar1_x", Num(env, g.bar1_x));
            o.Set("bar1_y", Num(env, g.bar1_y));
            o.Set("bar1_z", Num(env, g.bar1_z));
            // The direction goes out as a word, not as the number in the reply, so readers compare
            // it with texts such as "NORTH".
            o.Set("bar1_to_bar0_orientation",
                  Napi::String::New(env, OrientationText(g.bar1_to_bar0_orientation)));
            result.Set("geometry", o);
            return true;
        }
        case device::command::kPayloadZone: {
            // The points go directly onto the result as point0, point1 and so on, not into an
            // object of their own. The loop covers the whole container whatever numberOfVertices
            // says; that count is given separately below, so a reader can tell how many points the
            // device reported.
            for (std::size_t i = 0; i < r.zone.points.size(); ++i) {
                const auto& p = r.zone.points[i];
                Napi::Object point = Napi::Object::New(env);
                point.Set("x", Num(env, p.x));
                point.Set("y", Num(env, p.y));
                point.Set("z", Num(env, p.z));
                result.Set("point" + std::to_string(i), point);
            }
            result.Set("bitShift", Num(env, r.zone.bitShift));
            result.Set("zonePriority", Num(env, r.zone.zonePriority));
            result.Set("numberOfVertices", Num(env, r.zone.numberOfVertices));
            return true;
        }
        case device::command::kPayloadRoomDimensions: {
            const auto& d = r.roomDimensions;
            Napi::Object o = Napi::Object::New(env);
            // One payload kind serves two sorts of property, told apart by name: the exact name
            // "room_dimensions" gives the limits, and a name containing "second_bar_info" gives
            // the second bar's place. Any other name gets an empty object.
            if (name == "room_dimensions") {
                SetLimits(env, o, d);
            } else if (name.find("second_bar_info") != std::string::npos) {
                o.Set("bar1_x", Num(env, d.bar1_x));
                o.Set("bar1_y", Num(env, d.bar1_y));
                o.Set("bar1_z", Num(env, d.bar1_z));
                o.Set("bar1_to_bar0_orientation",
                      Napi::String::New(env, OrientationText(d.bar1_to_bar0_orientation)));
            }
            // The key is "room_dimensions" for the second bar's properties too, so a reader of
            // those looks under the same key.
            result.Set("room_dimensions", o);
            return true;
        }
        case device::command::kPayloadMicrophoneEq: {
            Napi::Object o = Napi::Object::New(env);
            o.Set("low", Num(env, r.microphoneEq.low));
            o.Set("mid", Num(env, r.microphoneEq.mid));
            o.Set("high", Num(env, r.microphoneEq.high));
            result.Set("microphone_eq", o);
            return true;
        }
        case device::command::kPayloadQmxGeometry: {
            const auto& g = r.qmxGeometry;
            Napi::Object o = Napi::Object::New(env);
            SetLimits(env, o, g);
            o.Set("bar0", QmxComponent(env, g.bar0, false));
            o.Set("bar1", QmxComponent(env, g.bar1, true));
            o.Set("bar2", QmxComponent(env, g.bar2, true));
            o.Set("bar3", QmxComponent(env, g.bar3, true));
            o.Set("pod0", QmxComponent(env, g.pod0, true));
            o.Set("pod1", QmxComponent(env, g.pod1, true));
            result.Set("qmx_geometry_info", o);
            return true;
        }
        case device::command::kPayloadQmxRoomDimensions: {
            Napi::Object o = Napi::Object::New(env);
            // Shares its result key with the other room dimensions payload but does not depend on
            // the property name: the limits are always written.
            SetLimits(env, o, r.qmxRoomDimensions);
            result.Set("room_dimensions", o);
            return true;
        }
        case device::command::kPayloadQmxComponentGeometry: {
            const auto& c = r.componentGeometry;
            // Written out here and not through QmxComponent, since the keys come in another order
            // (the orientation before the mount type) and the orientation is always present.
            Napi::Object o = Napi::Object::New(env);
            o.Set("x", Num(env, c.x));
            o.Set("y", Num(env, c.y));
            o.Set("z", Num(env, c.z));
            o.Set("orientation_to_bar0", Num(env, c.orientation_to_bar0));
            o.Set("mount_type", Num(env, c.mount_type));
            o.Set("wall_mount_gross", Num(env, c.wall_mount_gross));
            o.Set("wall_mount_fine", Num(env, c.wall_mount_fine));
            o.Set("ceiling_mount_gross", Num(env, c.ceiling_mount_gross));
            o.Set("accelerometer", Num(env, c.accelerometer));
            o.Set("magnetometer", Num(env, c.magnetometer));
            result.Set("qmx_component_geometry", o);
            return true;
        }
        case device::command::kPayloadBlockTransferInfo: {
            const auto& b = r.blockTransferInfo;
            Napi::Object o = Napi::Object::New(env);
            o.Set("first", Num(env, b.first));
            o.Set("second", Num(env, b.second));
            o.Set("third", Num(env, b.third));
            o.Set("fourth", Num(env, b.fourth));
            result.Set("block_transfer_info", o);
            return true;
        }
        case device::command::kPayloadZfwupStatus: {
            const auto& z = r.zfwupStatus;
            Napi::Object o = Napi::Object::New(env);
            o.Set("gstat", Num(env, z.gstat));
            o.Set("fwProg", Num(env, z.fwProg));
            o.Set("comp", Num(env, z.comp));
            o.Set("state", Num(env, z.state));
            o.Set("stProg", Num(env, z.stProg));
            result.Set("zfwup_status", o);
            return true;
        }
        case device::command::kPayloadUdpInfo: {
            Napi::Object o = Napi::Object::New(env);
            o.Set("first", Num(env, r.udpInfo.first));
            o.Set("second", Num(env, r.udpInfo.second));
            o.Set("third", Num(env, r.udpInfo.third));
            result.Set("udp_info", o);
            return true;
        }
        // No key has been set when this is reached, so the caller may still fill the result in
        // another way.
        default:
            return false;
    }
}

// Arrays, Dates and Buffers all fall to the default and read as "an object", since Node-API gives
// them the type object. The texts carry their article because they are put after "is" in the
// refusal.
std::string KindText(const Napi::Value& value) {
    switch (value.Type()) {
        case napi_undefined:
            return "undefined";
        case napi_null:
            return "null";
        case napi_boolean:
            return "a boolean";
        case napi_number:
            return "a number";
        case napi_string:
            return "a string";
        case napi_symbol:
            return "a symbol";
        case napi_function:
            return "a function";
        case napi_bigint:
            return "a bigint";
        default:
            return "an object";
    }
}

std::optional<std::vector<std::int32_t>> DateValues(const std::string& name, double milliseconds) {
    const bool timeOfDay = name == "time";
    // The finite test has to come before the conversion below: an invalid Date has the time value
    // NaN, and turning that into an integer is undefined in C++.
    if ((!timeOfDay && name != "real_time_clock") || !std::isfinite(milliseconds)) {
        return std::nullopt;
    }
    // Whole seconds, rounded down also before 1970.
    const auto seconds = static_cast<std::time_t>(std::floor(milliseconds / 1000.0));
    // For example, -1500 milliseconds is -1.5 seconds and becomes -2, where a plain cast would
    // give -1 and show a moment later than the Date.
    std::tm local{};
    // localtime_r writes into the caller's own record, so a call on another thread cannot
    // overwrite it. It fails when the year does not fit the record, which is then treated like an
    // invalid Date.
    if (localtime_r(&seconds, &local) == nullptr) {
        return std::nullopt;
    }
    // Four values, of which the first is a constant and not part of the Date; the date itself is
    // dropped.
    if (timeOfDay) {
        return std::vector<std::int32_t>{2, local.tm_hour, local.tm_min, local.tm_sec};
    }
    // The C record counts years from 1900 and months from 0, so March 2024 is held as 124 and 2
    // and leaves here as 2024 and 3.
    return std::vector<std::int32_t>{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                     local.tm_hour,        local.tm_min,     local.tm_sec};
}

}  // namespace zelkor::bindings
