/*
 * Gives mock devices property values that change from read to read. MakeDynamicProperties copies
 * generator rules for the product and build type from one shared table into the document's
 * "dynamicProperties", under keys with a leading slash. EvaluateMockProperty later finds the rules
 * matching a property name, draws numbers or steps a sequence, and encodes the result as the bytes
 * of a device answer. Sequences keep their position in the document's "state", so evaluating such
 * a property changes the document and the next answer. Location properties gather one draw per
 * letter key first, and members held in "state" take precedence over those draws.
 */
#include "mock/DynamicProperties.h"
#include "Utilities/Bytes.h"

#include <cmath>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "mock/MockPath.h"

namespace zelkor::mock {

using nlohmann::json;

// The function-local static is created on the first call, and the language guarantees that
// concurrent first calls create it just once.
MockRandomEngine& MockRandomEngine::Instance() {
    static MockRandomEngine engine;
    return engine;
}

MockRandomEngine::MockRandomEngine() : engine_(std::random_device{}()) {}

// Both bounds are inclusive. Reversed bounds are swapped first because the standard distribution
// requires low <= high; a rule of 70 to -30 therefore draws from -30 to 70. The distribution is
// local to the call, so the lock only has to cover the shared engine.
std::int32_t MockRandomEngine::RandomInRange(std::int32_t low, std::int32_t high) {
    if (low > high) {
        std::swap(low, high);
    }
    std::uniform_int_distribution<std::int32_t> distribution(low, high);
    std::lock_guard lock(mutex_);
    return distribution(engine_);
}

// Separate from the signed overload so that ranges above 2147483647 can be drawn. Callers must
// cast both arguments to the same type to select the overload they mean.
std::uint32_t MockRandomEngine::RandomInRange(std::uint32_t low, std::uint32_t high) {
    if (low > high) {
        std::swap(low, high);
    }
    std::uniform_int_distribution<std::uint32_t> distribution(low, high);
    std::lock_guard lock(mutex_);
    return distribution(engine_);
}

// The result lies in the half-open range from 0 up to, but not including, 1.
double MockRandomEngine::RandomReal() {
    std::uniform_real_distribution<double> distribution(0.0, 1.0);
    std::lock_guard lock(mutex_);
    return distribution(engine_);
}

namespace {

// ---- Default tables ---------------------------------------------------------------------------

json RandomRange(std::int64_t low, std::int64_t high) { return json::array({"randomRange", low, high}); }

// The generator of every member a default table may hold.
const std::map<std::string, json>& Generators() {
    // A rule is an array: the generator's name, then its arguments. Ranges and "randomByte" take
    // low and high, "randomBytes" takes count, low and high, and a sequence takes its count
    // followed by that many values. Keys here have no leading slash; AddSet adds it.
    static const std::map<std::string, json> table = [] {
        std::map<std::string, json> t;
        for (const char* name : {"coreMaxTemperature", "coreTemperature", "core1MaxTemperature",
                                 "core1Temperature", "roomTemperature"}) {
            t[name] = RandomRange(64, 72);
        }
        t["ambientLightSensor"] = RandomRange(40, 100);
        t["backgroundNoiseLevel"] = RandomRange(0, 100);
        t["rt60"] = RandomRange(0, 100);
        // The echo attenuation is read as a signed number, the signal-to-noise ratio as an
        // unsigned one: a negative ratio would read as 65,506 and more.
        t["echoAttenuationLevel"] = RandomRange(-30, 70);
        t["signalToNoiseRatio"] = RandomRange(0, 70);
        for (const char* location : {"locationInformation", "locationInfoext", "locationInfoTdoa"}) {
            const std::string prefix = std::string(location) + "/";
            t[prefix + "x"] = RandomRange(-4500, 4500);
            t[prefix + "y"] = RandomRange(0, 9000);
            t[prefix + "z"] = RandomRange(0, 1000);
        }
        // The upper bound does not fit a signed 32-bit number: Argument turns 4294967295 into -1,
        // and the cast back to unsigned in EvaluateMockProperty restores it.
        const json unsignedFull = json::array({"unsignedRandomRange", 0, 4294967295U});
        for (const char* name : {"locationInformation/p", "locationInfoext/r", "locationInfoext/s",
                                 "locationInfoTdoa/r", "locationInfoTdoa/s"}) {
            t[name] = unsignedFull;
        }
        for (const char* name :
             {"locationInfoext/n", "locationInfoext/f", "locationInfoTdoa/n", "locationInfoTdoa/f"}) {
            t[name] = RandomRange(0, 1);
        }
        // Equal bounds make the draw a constant 1.
        t["locationInfoext/d"] = RandomRange(1, 1);
        t["locationInfoTdoa/d"] = RandomRange(1, 1);
        // The count must match the number of values pushed after it, since SequenceStep reads the
        // value for position i from element i + 2.
        json levels = json::array({"byteSequence", 20});
        for (int i = 1; i <= 20; ++i) {
            levels.push_back(i);
        }
        t["voiceAmpRmsLevel"] = levels;
        t["gpioStatus"] = json::array({"randomByte", 0, 1});
        t["poeRunctrl"] = json::array({"randomByte", 0, 1});
        t["poeInterrupt"] = json::array({"randomByte", 0, 255});
        t["ampVoltage"] = json::array({"randomByte", 10, 100});
        t["auxInDetect"] = json::array({"byteSequence", 2, 1, 6});
        t["auxOutDetect"] = json::array({"byteSequence", 2, 1, 6});
        for (const char* name : {"testEeprom", "testAccel", "testMag", "captureSweep", "playSweep"}) {
            t[name] = json::array({"byteSequence", 3, 1, 128, 6});
        }
        // Two-byte steps, because 32768 and 4096 do not fit in one byte; 32768 is sent as 80 00.
        t["testEmmc"] = json::array({"wordSequence", 3, 1, 32768, 4096});
        t["testEmmcChip1"] = json::array({"wordSequence", 3, 1, 32768, 4096});
        const auto bytes = [](int count) { return json::array({"randomBytes", count, 0, 255}); };
        t["poe0Status"] = bytes(9);
        t["poe1Status"] = bytes(9);
        for (int i = 0; i <= 5; ++i) {
            t["poeStatus" + std::to_string(i)] = bytes(10);
            t["poeCurrent" + std::to_string(i)] = bytes(3);
            t["poeVoltage" + std::to_string(i)] = bytes(3);
        }
        t["poeGlobalStatus"] = bytes(7);
        for (const char* name : {"accelState", "magState", "audioCodecRegister", "poeControllerRegister"}) {
            t[name] = bytes(8);
        }
        for (int i = 0; i <= 6; ++i) {
            t["poeGigabitRegister" + std::to_string(i)] = bytes(8);
        }
        return t;
    }();
    return table;
}

using NameList = std::vector<std::string>;

// Makes one name per letter: "locationInfoext" with "xy" gives "locationInfoext/x" and
// "locationInfoext/y". The letter at the end is what EvaluateMockProperty later uses to file the
// draw.
NameList Location(const std::string& name, const std::string& letters) {
    NameList names;
    for (char letter : letters) {
        names.push_back(name + "/" + letter);
    }
    return names;
}

// `last` is included, so a last of 5 gives six names, ending in 0 to 5.
NameList Numbered(const std::string& prefix, int last) {
    NameList names;
    for (int i = 0; i <= last; ++i) {
        names.push_back(prefix + std::to_string(i));
    }
    return names;
}

NameList Join(std::initializer_list<NameList> lists) {
    NameList names;
    for (const auto& list : lists) {
        names.insert(names.end(), list.begin(), list.end());
    }
    return names;
}

const NameList& SetK5() {
    static const NameList names = Join({{"ambientLightSensor", "backgroundNoiseLevel", "echoAttenuationLevel"},
                                        Location("locationInformation", "xyzp"),
                                        {"roomTemperature", "rt60", "signalToNoiseRatio"}});
    return names;
}

const NameList& SetK6() {
    static const NameList names = Join({{"backgroundNoiseLevel", "echoAttenuationLevel"},
                                        Location("locationInformation", "xyzp"),
                                        {"rt60", "signalToNoiseRatio"}});
    return names;
}

const NameList& SetK7R() {
    static const NameList names =
        Join({{"backgroundNoiseLevel", "coreMaxTemperature", "coreTemperature", "echoAttenuationLevel"},
              Location("locationInformation", "xyzp"), Location("locationInfoext", "xyzrsnfd"),
              Location("locationInfoTdoa", "xyzrsnfd"),
              {"rt60", "signalToNoiseRatio", "voiceAmpRmsLevel"}});
    return names;
}

const NameList& SetK7M() {
    static const NameList names = {"gpioStatus",  "coreMaxTemperature", "coreTemperature",
                                   "core1MaxTemperature", "core1Temperature", "auxInDetect",
                                   "auxOutDetect", "poeInterrupt", "poe0Status", "poe1Status",
                                   "testEeprom", "testEmmc", "testEmmcChip1"};
    return names;
}

// "locationInfoext" has no "d" rule here, unlike in SetK7R, so its voice activity bit stays clear
// unless the stored location object sets it.
const NameList& SetQR() {
    static const NameList names =
        Join({{"backgroundNoiseLevel", "coreMaxTemperature", "coreTemperature", "echoAttenuationLevel"},
              Location("locationInformation", "xyzp"), Location("locationInfoext", "xyzrsnf"),
              {"rt60", "signalToNoiseRatio"}});
    return names;
}

const NameList& SetQM() {
    static const NameList names =
        Join({{"gpioStatus", "coreMaxTemperature", "coreTemperature", "core1MaxTemperature",
               "core1Temperature", "auxInDetect", "auxOutDetect", "poeInterrupt"},
              Numbered("poeStatus", 5), Numbered("poeCurrent", 5), Numbered("poeVoltage", 5),
              {"poeGlobalStatus", "poeRunctrl", "audioCodecRegister", "poeControllerRegister"},
              Numbered("poeGigabitRegister", 6), {"testEeprom", "testEmmc", "testEmmcChip1"}});
    return names;
}

const NameList& SetQP() {
    static const NameList names = {"accelState", "magState", "testAccel", "testMag",
                                   "ampVoltage", "captureSweep", "playSweep"};
    return names;
}

// Each name must exist in Generators(), otherwise at() raises std::out_of_range. A name already in
// the table is simply written again with the same rule, so overlapping sets do no harm.
void AddSet(json& table, const NameList& names) {
    for (const auto& name : names) {
        table["/" + name] = Generators().at(name);
    }
}

// ---- Evaluation -------------------------------------------------------------------------------

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Tests the first place where the name occurs, which must reach the end of the key.
// "/testEmmcChip1" is thus not taken for "testEmmc": the match starts at 1 and ends at 9, but the
// key has 14 characters.
bool EndsWithFirstOccurrence(const std::string& key, const std::string& name) {
    const auto position = key.find(name);
    return position != std::string::npos && position + name.size() == key.size();
}

// Argument `index` of a generator rule as a signed 32-bit number: integers wrap to 32
// bits, booleans read as 0 or 1, floating-point values are truncated. Anything else raises.
std::int32_t Argument(const json& rule, std::size_t index) {
    const json& value = rule.at(index);
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // The limits lie one beyond the 32-bit range because the fraction is cut off:
        // -2147483648.5 still becomes -2147483648. Written as a negated test so that NaN, which
        // fails both comparisons, raises too; converting an out-of-range double would be undefined
        // behaviour.
        if (!(number > -2147483649.0 && number < 2147483648.0)) {
            throw json::out_of_range::create(406, "generator argument out of range", &value);
        }
        return static_cast<std::int32_t>(number);
    }
    return value.get<std::int32_t>();
}

// Writes the lowest `width` bytes, highest first, and drops anything above them. A signed value
// cast to unsigned keeps its two's complement form: -30 in two bytes is FF E2.
void AppendBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// Appends the next value of a sequence and moves the position kept in "state".<name>.
void SequenceStep(const std::string& name, const json& rule, int width, json& document,
                  std::vector<std::uint8_t>& out) {
    // The position is a zero-based index into the rule's values, and -1 means idle. With values 1,
    // 128, 6 and a stored position of 0, three calls give 1, 128 and 6 and store 1, 2 and -1;
    // further calls give 0 until the position is set to 0 again.
    const std::int32_t count = Argument(rule, 1);
    json& state = document["state"];
    const bool cycles = name == "voiceAmpRmsLevel";
    if (cycles) {
        // This sequence starts by itself when no position is stored, and restarts when the stored
        // one is at or past the count. The other sequences stay idle until a position is put into
        // the state.
        json& position = state[name];
        if (position.is_null() ||
            (position.is_number() && std::trunc(position.get<double>()) >= count)) {
            position = 0;
        }
    }
    // A missing position or one that is not an integer counts as idle.
    std::int64_t index = -1;
    if (const auto member = state.find(name); member != state.end() && member->is_number_integer()) {
        if (member->is_number_unsigned()) {
            const auto value = member->get<std::uint64_t>();
            // A number too large for the signed type would turn negative in an
            // unpredictable-looking way, so it is mapped to idle explicitly.
            index = value > static_cast<std::uint64_t>(INT64_MAX) ? -1 : static_cast<std::int64_t>(value);
        } else {
            index = member->get<std::int64_t>();
        }
    }
    std::int32_t value = 0;
    if (index >= 0 && index < count) {
        value = Argument(rule, static_cast<std::size_t>(index) + 2);
        ++index;
    } else {
        index = -1;
    }
    // An idle sequence still appends its full width, as zeros, so the answer's length does not
    // depend on the position.
    AppendBigEndian(out, static_cast<std::uint32_t>(value), width);
    if (cycles && index != -1) {
        // A count of 0 or less never gets here: the index is then always -1.
        index %= count;
    }
    // Past the last value a one-shot sequence goes idle. A cycling one has already wrapped: with
    // 20 values, position 19 gives the value 20 and stores 0.
    state[name] = index < count ? index : -1;
}

// One location value: the member of the state's location object when it holds it, else the
// generated value of its letter, else 0.
std::int32_t LocationValue(const json& stored, const std::string& member,
                           const std::map<char, std::int32_t>& generated, char letter) {
    // Members are looked up one at a time, so a stored object holding only "x" fixes x while the
    // other coordinates keep changing.
    if (stored.is_object() && stored.contains(member)) {
        return GetMockInt({member}, stored);
    }
    const auto found = generated.find(letter);
    return found == generated.end() ? 0 : found->second;
}

void AppendLocation(const std::string& name, const json& stored,
                    const std::map<char, std::int32_t>& generated, std::vector<std::uint8_t>& out) {
    const auto value = [&](const char* member, char letter) {
        return static_cast<std::uint32_t>(LocationValue(stored, member, generated, letter));
    };
    // This layout is 22 bytes, high byte first: x, y, z, smoothed level and raw level in four
    // bytes each, then two bytes of flags. The order of the list is the order on the wire.
    if (name == "locationInfoext") {
        for (auto v : {value("x", 'x'), value("y", 'y'), value("z", 'z'),
                       value("bp_level_smooth", 's'), value("bp_level_raw", 'r')}) {
            AppendBigEndian(out, v, 4);
        }
        const auto bit = [&](const char* member, char letter, int position) {
            // Only a value of exactly 1 sets the bit; other non-zero values leave it clear. With
            // "d" and "n" at 1 and the rest at 0 the flags are 0x12, sent as 00 12.
            return value(member, letter) == 1 ? (1u << position) : 0u;
        };
        const std::uint32_t flags = bit("bp_voice_activity_detected", 'd', 4) |
                                    bit("bp_voice_amp_signal", 'a', 3) | bit("bp_speaker", 'p', 2) |
                                    bit("bp_noise", 'n', 1) | bit("bp_far_end", 'f', 0);
        AppendBigEndian(out, flags, 2);
        return;
    }
    // The other location properties use 16 bytes with the low byte first, the opposite order to
    // the layout above.
    for (auto v : {value("x", 'x'), value("y", 'y'), value("z", 'z'), value("power", 'p')}) {
        AppendLittleEndian(out, v, 4);
    }
}

// Bytes 0 and 255 become "0x00, 0xff"; an empty list becomes "0" rather than an empty string.
std::string HexByteList(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) {
        return "0";
    }
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += "0x";
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

}  // namespace

// Builds the table aside and replaces any earlier "dynamicProperties" as a whole at the end. An
// unknown product leaves the document unchanged, but "buildType" is read first, so a missing or
// non-string one raises for any product.
void MakeDynamicProperties(const std::string& productType, json& document) {
    const auto buildType = document.at("buildType").get<std::string>();
    const bool release = buildType == "release" || buildType == "development";
    json table = json::object();
    if (productType == "kbr5") {
        AddSet(table, {"coreMaxTemperature", "coreTemperature"});
        if (release) {
            AddSet(table, SetK5());
        }
    } else if (productType == "kbr6" || productType == "dual-kbr") {
        AddSet(table, SetK6());
    } else if (productType == "kbr8" || productType == "kbr7") {
        AddSet(table, release ? SetK7R() : SetK7M());
    } else if (Contains(productType, "QMX_")) {
        if (release) {
            AddSet(table, SetQR());
        } else {
            AddSet(table, SetQM());
            // The bar and the pod get the SetQP rules on top of the SetQM ones; the two sets share
            // no names.
            if (productType == "QMX_AudioBar" || productType == "QMX_MicPod") {
                AddSet(table, SetQP());
            }
        }
    } else {
        return;
    }
    document["dynamicProperties"] = std::move(table);
}

bool IsDynamicProperty(const std::string& name, const json& document) {
    if (!document.is_object()) {
        return false;
    }
    const auto table = document.find("dynamicProperties");
    if (table == document.end() || !table->is_object()) {
        return false;
    }
    const bool location =
        name == "locationInformation" || name == "locationInfoext" || name == "locationInfoTdoa";
    for (const auto& [key, rule] : table->items()) {
        if (EndsWithFirstOccurrence(key, name) || (location && key.size() >= name.size() + 3)) {
            return true;
        }
    }
    return false;
}

// Answers the encoded bytes, or an empty vector when nothing matches and the name has no fixed
// layout. Names in `widths` and location names still give their full length without a rule, filled
// with zeros or stored members.
std::vector<std::uint8_t> EvaluateMockProperty(const std::string& name, json& document) {
    std::vector<std::uint8_t> out;
    std::int32_t value = 0;
    std::map<char, std::int32_t> locationMembers;
    auto& engine = MockRandomEngine::Instance();
    const bool location = Contains(name, "locationInfo");

    // This reference, and `rule` below, stay valid while "state" is added or changed, because the
    // JSON object is a std::map by default and inserting does not move its other members. Indexing
    // a missing table creates a null one, over which the loop does nothing.
    const json& table = document["dynamicProperties"];
    for (const auto& [key, rule] : table.items()) {
        // A location name also accepts keys that merely contain it, since its rules end in a
        // letter: "locationInfoext" must find "/locationInfoext/x".
        if (!Contains(key, name) || !(EndsWithFirstOccurrence(key, name) || location)) {
            continue;
        }
        const auto generator = rule.at(0).get<std::string>();
        // Leaving out the first letter catches both "randomRange" and "unsignedRandomRange", whose
        // "R" differs in case.
        if (Contains(generator, "andomRange")) {
            if (location) {
                const std::int32_t high = Argument(rule, 2);
                std::int32_t draw = 0;
                bool drawn = false;
                if (generator == "randomRange") {
                    const std::int32_t low = Argument(rule, 1);
                    // A high bound of 4294967295 arrives here as -1. Drawn as signed from 0, the
                    // swapped bounds would yield only -1 or 0, so this member is drawn unsigned
                    // and its bits are kept in the signed variable.
                    draw = Contains(key, "locationInformation/p") && high < 0
                               ? static_cast<std::int32_t>(engine.RandomInRange(
                                     static_cast<std::uint32_t>(low), static_cast<std::uint32_t>(high)))
                               : engine.RandomInRange(low, high);
                    drawn = true;
                } else if (generator == "unsignedRandomRange") {
                    draw = static_cast<std::int32_t>(engine.RandomInRange(
                        static_cast<std::uint32_t>(Argument(rule, 1)), static_cast<std::uint32_t>(high)));
                    drawn = true;
                }
                if (drawn && !key.empty()) {
                    locationMembers[key.back()] = draw;
                }
            } else {
                // Nothing is appended yet: the width depends on the property's name and is applied
                // after the loop.
                value = engine.RandomInRange(Argument(rule, 1), Argument(rule, 2));
            }
        } else if (generator == "randomBoolean") {
            out.push_back(engine.RandomReal() > 0.5 ? 1 : 0);
        } else if (generator == "randomByte") {
            value = engine.RandomInRange(Argument(rule, 1), Argument(rule, 2));
            out.push_back(static_cast<std::uint8_t>(value));
        } else if (generator == "randomBytes") {
            const std::int32_t count = Argument(rule, 1);
            const std::int32_t low = Argument(rule, 2);
            const std::int32_t high = Argument(rule, 3);
            // Checked before the loop so that a huge count in a rule raises instead of filling
            // memory. A count of zero or less passes and adds no bytes.
            if (count > kMaxGeneratedBytes) {
                throw json::out_of_range::create(406, "generator byte count out of range", &rule);
            }
            for (std::int32_t i = 0; i < count; ++i) {
                out.push_back(static_cast<std::uint8_t>(engine.RandomInRange(low, high)));
            }
        } else if (generator == "byteSequence") {
            SequenceStep(name, rule, 1, document, out);
        } else if (generator == "wordSequence") {
            SequenceStep(name, rule, 2, document, out);
        } else if (generator == "dwordSequence") {
            SequenceStep(name, rule, 4, document, out);
        }
    }

    if (location) {
        // An absent entry is created as null, which LocationValue treats as holding no members.
        // The draws themselves are not stored, so they cannot become fixed values on the next
        // read.
        const json& stored = document["state"][name];
        AppendLocation(name, stored, locationMembers, out);
        return out;
    }
    static const std::map<std::string, int> widths = {
        {"rt60", 2}, {"echoAttenuationLevel", 2}, {"signalToNoiseRatio", 2},
        {"backgroundNoiseLevel", 2}, {"ambientLightSensor", 4}, {"coreTemperature", 4},
        {"coreMaxTemperature", 4}, {"core1Temperature", 4}, {"core1MaxTemperature", 4},
        {"upTime", 4}, {"upTimeChip1", 4}};
    // Numbers get the width listed for their name, and the signed value is kept in the state: an
    // echo attenuation of -30 is sent as FF E2 but stored as -30.
    if (const auto width = widths.find(name); width != widths.end()) {
        AppendBigEndian(out, static_cast<std::uint32_t>(value), width->second);
        document["state"][name] = value;
    } else if (name == "roomTemperature") {
        out.push_back(static_cast<std::uint8_t>(value));
    } else if (name == "poe0Status" || name == "poe1Status") {
        document["state"][name] = HexByteList(out);
    }
    return out;
}

// Looks the name up in the default table, not in a document, so the answer is the same for all
// products and ignores rules changed in a document. The name is given without the leading slash;
// an unknown one gives false.
bool IsSequenceRun(const std::string& name) {
    const auto found = Generators().find(name);
    if (found == Generators().end() || !found->second.is_array() || found->second.empty() ||
        !found->second[0].is_string()) {
        return false;
    }
    const auto& generator = found->second[0].get_ref<const std::string&>();
    return generator == "byteSequence" || generator == "wordSequence" || generator == "dwordSequence";
}

}  // namespace zelkor::mock
