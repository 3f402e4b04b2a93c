/*
 * Fills JSON documents that stand for mock devices with the values a device of the given product
 * type and build starts with. MakeDefaultMockDevice is the entry: it stores type and build type,
 * settles the identity and hands the document to the maker of that product. The makers here work
 * on a copy of "state", overwrite the members they list, keep a few that were already there, and
 * put the copy back at the end. For an unsupported build type they answer false, though the
 * document has been changed by then. New identities combine the clock with random characters, and
 * a process-wide memory guards against repeats.
 */
#include "mock/DefaultDocuments.h"

#include <cctype>

#include <chrono>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "Utilities/TextToInt.h"
#include "mock/DocumentParts.h"
#include "mock/DynamicProperties.h"
#include "mock/MockPath.h"

namespace zelkor::mock {

using nlohmann::json;

namespace parts {

// Existing members of the same name are overwritten, others stay. A null `object` becomes an
// object at the first assignment, which is why callers may pass a state that the document did not
// have; a text, number or array raises nlohmann's type error.
void Write(json& object, Members members) {
    for (const auto& [name, value] : members) {
        object[name] = value;
    }
}

// A copy of the document's "state", null when absent.
json StateCopy(const json& document) {
    // The caller edits a copy, so the document keeps its old state until the copy is moved back,
    // also when a type error is raised in between.
    const auto state = document.find("state");
    return state == document.end() ? json() : *state;
}

// The string member `name` of `object` when present (raising the type error for another kind),
// else `fallback`.
std::string KeptString(const json& object, const char* name, const std::string& fallback) {
    if (object.is_object()) {
        if (const auto member = object.find(name); member != object.end()) {
            return member->get<std::string>();
        }
    }
    return fallback;
}

std::string Given(const std::string& firmwareVersion, const char* fallback) {
    return firmwareVersion.empty() ? std::string(fallback) : firmwareVersion;
}

// A clock set before 1970 gives 0 instead of a negative count that the unsigned cast would turn
// into a huge one.
static std::uint64_t SecondsSince1970() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// The separator goes between items, not after the last: "00" three times with "," gives
// "00,00,00". A count of 0 or less gives an empty text.
std::string Repeat(const std::string& item, int count, const std::string& separator) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            text += separator;
        }
        text += item;
    }
    return text;
}

// Gives eight members, segment0 to segment7, each a text of sixteen times 0x0400.
json MicrophoneEq() {
    json eq = json::object();
    for (int i = 0; i < 8; ++i) {
        eq["segment" + std::to_string(i)] = Repeat("0x0400", 16, ", ");
    }
    return eq;
}

// Fifty zero bytes as text: 50 x 2 digits and 49 commas, 149 characters.
std::string RpiDataStorage() { return Repeat("00", 50, ","); }

json Limits(std::int64_t left, std::int64_t right, std::int64_t far) {
    return json{{"x_limit_left", left}, {"x_limit_right", right}, {"y_limit_near", 0},
                {"y_limit_far", far},   {"z_limit_down", 2079},   {"z_limit_up", 2081}};
}

json ZeroMembers(std::initializer_list<const char*> names) {
    json object = json::object();
    for (const char* name : names) {
        object[name] = 0;
    }
    return object;
}

json UserRoomDimensions() {
    return ZeroMembers({"x_limit_left", "x_limit_right", "y_limit_near", "y_limit_far",
                        "z_limit_down", "z_limit_up"});
}

// A member that is present but null counts as present and is kept. `value` is taken over even when
// it is not stored, so a caller must not use again what it moved in.
void SetWhenAbsent(json& state, const char* name, json value) {
    if (!state.is_object() || !state.contains(name)) {
        state[name] = std::move(value);
    }
}

// The eight zone definitions carry eight points each, with coordinates and numberOfVertices at 0.
// nlohmann turns a list of name and value pairs into an object, so each point is an object with x,
// y and z.
json ZoningDefaults() {
    json zoning = {{"zoningMasterSwitch", "Off"}, {"zoningControlMode", "Disable"}};
    for (const char* flag : {"zoneDefinitionFlags", "zoneEnableFlags", "zoneTypeFlags",
                             "zonePermanenceFlags", "zoneInclusionMaxGain", "zoneExclusionMinGain",
                             "zoneUndefinedMinGain"}) {
        zoning[flag] = "0x00";
    }
    for (int i = 0; i < 8; ++i) {
        json zone = json::object();
        for (int p = 0; p < 8; ++p) {
            zone["point" + std::to_string(p)] = {{"x", 0}, {"y", 0}, {"z", 0}};
        }
        zone["bitShift"] = 0;
        zone["zonePriority"] = 0;
        zone["numberOfVertices"] = 0;
        zoning["zoneDefinitionIndex" + std::to_string(i)] = std::move(zone);
    }
    return zoning;
}

json LedLevelDefaults() {
    return {{"D23", "0x05, 0, 0, 0, 0"}, {"D24", "0x06, 0, 0, 0, 0"}, {"D25", "0x07, 0, 0, 0, 0"},
            {"D26", "0x04, 0, 0, 0, 0"}, {"D30", "0x00, 0, 0, 0, 0"}, {"D31", "0x01, 0, 0, 0, 0"},
            {"D32", "0x02, 0, 0, 0, 0"}, {"D33", "0x03, 0, 0, 0, 0"}};
}

}  // namespace parts

using namespace parts;

// Writes the last `width` digits of the value, padded with zeros in front. 1712345678 in base 10
// with width 8 is reduced modulo 100000000 to "12345678"; 1234 in base 16 with width 4 gives
// "04D2". In base 16 with width 8 the power, 4294967296, exceeds the int range, so a larger value
// comes out with more than eight digits.
std::string ToBaseNText(std::uint64_t value, int base, int width) {
    // The modulus is base^width as an int; a power beyond the int range reduces nothing.
    const double power = std::pow(static_cast<double>(base), static_cast<double>(width));
    if (power >= 1.0 && power <= static_cast<double>(std::numeric_limits<int>::max())) {
        value %= static_cast<std::uint64_t>(static_cast<int>(power));
    }
    const unsigned radix = (base == 8 || base == 16) ? static_cast<unsigned>(base) : 10U;
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    // The body runs at least once, so that 0 gives "0".
    do {
        text.insert(text.begin(), digits[value % radix]);
        value /= radix;
    } while (value != 0);
    if (width > 0 && text.size() < static_cast<std::size_t>(width)) {
        text.insert(0, static_cast<std::size_t>(width) - text.size(), '0');
    }
    return text;
}

namespace {

// The identities this process drew in the current period of their time part (a second for a
// serial number, a minute for an address): a draw met again is drawn anew, so that seeds read at
// once never share an id. An identity of another period differs in its time part anyway.
class DrawnIdentities {
  public:
    // True when `identity`, of period `period`, was not drawn before; it is then kept.
    bool Take(std::uint64_t period, const std::string& identity) {
        // Callers on several threads share one object, so the look-up and the insertion must be
        // one step.
        std::lock_guard<std::mutex> lock(mutex_);
        // Clearing at a change of period keeps the set as small as one period's draws.
        if (period != period_) {
            period_ = period;
            drawn_.clear();
        }
        return drawn_.insert(identity).second;
    }

  private:
    std::mutex mutex_;
    std::uint64_t period_ = 0;
    std::unordered_set<std::string> drawn_;
};

// Draws with `draw` (given its period) until an identity not drawn before in its period comes,
// at most a few hundred times (the period's identities all taken: the last draw stands).
std::string DrawDistinct(DrawnIdentities& drawn, const std::function<std::string(std::uint64_t&)>& draw) {
    std::string identity;
    // The bound keeps the loop finite: a second holds at most 1000 x 26 = 26000 serial numbers and
    // a minute at most 16^4 = 65536 addresses.
    for (int attempt = 0; attempt < 500; ++attempt) {
        // `draw` sets the period from the same clock reading that it builds the identity from; a
        // second reading here could fall into the next period and file the identity under the
        // wrong one.
        std::uint64_t period = 0;
        identity = draw(period);
        if (drawn.Take(period, identity)) {
            break;
        }
    }
    return identity;
}

// Example with t = 1712345678, a drawn number 7 and a drawn letter C: the last eight digits are
// 12345678, t / 10518912 truncates to 162, and 162 % 26 = 6 gives the letter G, so the serial
// number is MK007C12G345678. The length is 15 characters whatever is drawn.
std::string DrawSerialNumber(std::uint64_t& period) {
    auto& engine = MockRandomEngine::Instance();
    const std::uint64_t t = SecondsSince1970();
    period = t;
    const std::string time = ToBaseNText(t, 10, 8);
    // The eight digits repeat after 100000000 seconds; the letter has then moved on by 9 or 10
    // places, so the two times still give different serial numbers.
    const auto timeLetter =
        static_cast<char>('A' + static_cast<std::uint64_t>(std::trunc(static_cast<double>(t) / 10518912.0)) % 26);
    std::string serial = "MK";
    serial += ToBaseNText(static_cast<std::uint64_t>(engine.RandomInRange(0, 999)), 10, 3);
    serial.push_back(static_cast<char>('A' + engine.RandomInRange(0, 25)));
    serial += time.substr(0, 2);
    serial.push_back(timeLetter);
    serial += time.substr(2);
    return serial;
}

// Two fixed letters, four drawn hexadecimal digits and six digits of the minute make twelve
// characters. Minute 28539094 is reduced modulo 16^6 = 16777216 to 11761878 and written as B378D6.
// Within one minute the four drawn digits alone tell addresses apart.
std::string DrawAddress(std::uint64_t& period) {
    auto& engine = MockRandomEngine::Instance();
    const std::uint64_t minute = SecondsSince1970() / 60;
    period = minute;
    std::string address = "AA";
    for (int i = 0; i < 4; ++i) {
        if (engine.RandomReal() > 0.5) {
            address.push_back(static_cast<char>('A' + engine.RandomInRange(0, 5)));
        } else {
            address.push_back(static_cast<char>('0' + engine.RandomInRange(0, 9)));
        }
    }
    address += ToBaseNText(minute, 16, 6);
    return address;
}

}  // namespace

std::string MakeMockSerialNumber() {
    // Serial numbers have a set of their own: their period counts seconds and that of addresses
    // minutes, so a shared set would be cleared whenever a draw of one kind followed the other.
    static DrawnIdentities drawn;
    return DrawDistinct(drawn, DrawSerialNumber);
}

std::string MakeMockAddress() {
    static DrawnIdentities drawn;
    return DrawDistinct(drawn, DrawAddress);
}

bool IsMockProductType(const std::string& type) {
    for (const char* product : {"kbr5", "kbr6", "dual-kbr", "kbr7", "kbr8", "rk47", "generic-uvc"}) {
        if (type == product) {
            return true;
        }
    }
    // QMX types carry counts or a suffix, as in qmxsys-4-2, so a part of the text is enough here;
    // letter case matters.
    return type.find("QMX_") != std::string::npos || type.find("qmxsys") != std::string::npos;
}

// Nothing ties this text to the list in IsMockProductType or to the branches of
// MakeDefaultMockDevice; a new product needs a change in each.
const char* const kMockProductTypesText =
    "kbr5, kbr6, dual-kbr, kbr7, kbr8, rk47, generic-uvc, and for a QMX system qmxsys-BARS-PODS or "
    "QMX_SystemHub-BARS-PODS (a hub with that many audio bars and microphone pods), qmxsys-SP (an "
    "audio bar) and qmxsys-MP (a microphone pod)";

// Answers false for an unknown type or when the product's maker does. Type and build type are
// written first because makers read them back from the document; they are therefore changed even
// when the answer is false.
bool MakeDefaultMockDevice(const std::string& type, json& document, const std::string& buildType,
                           const std::string& firmwareVersion) {
    document["type"] = type;
    document["buildType"] = buildType;

    // An identity already in the document wins, in the order serialNumber, boxAddress, the state's
    // boxAddress, so that filling a document again passes on the same one. A new one is drawn only
    // when none is there. A member of another kind than text raises the type error.
    std::string identity;
    if (document.contains("serialNumber")) {
        identity = document["serialNumber"].get<std::string>();
    } else if (document.contains("boxAddress")) {
        identity = document["boxAddress"].get<std::string>();
    } else if (document.contains("state") && document["state"].is_object() &&
               document["state"].contains("boxAddress")) {
        identity = document["state"]["boxAddress"].get<std::string>();
    } else if (type == "kbr6" || type == "dual-kbr") {
        identity = MakeMockAddress();
    } else {
        identity = MakeMockSerialNumber();
    }

    if (type == "kbr5") {
        return MakeKbr5Defaults(document, identity, firmwareVersion);
    }
    if (type == "kbr6" || type == "dual-kbr") {
        return MakeKbr6Defaults(document, identity, firmwareVersion);
    }
    if (type == "kbr8" || type == "kbr7") {
        return MakeKbr7Kbr8Defaults(document, identity, firmwareVersion);
    }
    if (type == "rk47") {
        return MakeRk47Defaults(document, identity, firmwareVersion);
    }
    if (type == "generic-uvc") {
        return MakeGenericUvcDefaults(document, firmwareVersion);
    }
    // The single products have returned above, so a type that passes here is a QMX one.
    if (!IsMockProductType(type)) {
        return false;
    }

    // A QMX system: the counts come from the document or, failing that, from the type text.
    document["type"] = "QMX_SystemHub";
    // The counts are used only if the three are present; if one is missing, the three are worked
    // out from the type and overwrite what was there.
    if (!(document.contains("QMX_SystemHub_count") && document.contains("QMX_MicPod_count") &&
          document.contains("QMX_AudioBar_count"))) {
        int hubs = 1;
        int bars = 0;
        int pods = 0;
        if (type.find("SP") != std::string::npos) {
            document["type"] = "QMX_AudioBar";
            hubs = 0;
            bars = 1;
        } else if (type.find("MP") != std::string::npos) {
            document["type"] = "QMX_MicPod";
            hubs = 0;
            pods = 1;
        } else {
            std::vector<std::string> pieces;
            std::size_t start = 0;
            while (true) {
                const auto dash = type.find('-', start);
                // For the last piece `dash` is npos, and substr cuts the huge length that results
                // to the rest of the text. qmxsys-4-2 gives the pieces qmxsys, 4 and 2, so 4 bars
                // and 2 pods under one hub.
                pieces.push_back(type.substr(start, dash - start));
                if (dash == std::string::npos) {
                    break;
                }
                start = dash + 1;
            }
            try {
                // Bars are read before pods: qmxsys-4 gives 4 bars and 0 pods, qmxsys-x-2 gives 0
                // of both.
                bars = utilities::TextToInt(pieces.at(1), 10);
                pods = utilities::TextToInt(pieces.at(2), 10);
            } catch (const std::exception&) {
                // A missing or unreadable piece leaves its count (and the ones after it) 0.
            }
        }
        document["QMX_SystemHub_count"] = hubs;
        document["QMX_MicPod_count"] = pods;
        document["QMX_AudioBar_count"] = bars;
    }
    return MakeQmxSystemDefaults(document, identity, firmwareVersion);
}

// The cameras' exposure compensation, within the property's bounds (-13 to -5), as every
// camera default is: a value read can be written back.
constexpr int kExposureCompensationValue = -9;

// The listed members are reset to their defaults on each call; of a state that was there, iotBlock
// and members not listed survive. Version and serial number are written both to the state and to
// the document itself. The state is stored whatever the build type, but the answer is true only
// for release and development.
bool MakeRk47Defaults(json& document, const std::string& identity,
                      const std::string& firmwareVersion) {
    document["serialNumber"] = identity;
    json state = StateCopy(document);
    const std::string iotBlock = KeptString(state, "iotBlock", "{}");
    const std::string version = Given(firmwareVersion, "9.1.78");
    state["firmwareVersion"] = version;
    document["firmwareVersion"] = version;
    // Some values are texts and others numbers (focusDepth "0", panValue 0). Keep the kind when
    // changing a value: reading a number with get<std::string> raises nlohmann's type error.
    Write(state, {{"accessKey", ""},
                  {"antiFlicker", "SixtyHz"},
                  {"autoFrameBehaviour", "ZoomOutFully"},
                  {"autoFrameControl", "Off"},
                  {"autoTracking", "Off"},
                  {"backlightCompensation", "Off"},
                  {"blueGain", "1"},
                  {"cameraBrightness", "7"},
                  {"cameraInUse", "not_in_use"},
                  {"colourEnabled", "On"},
                  {"colourLevel", "4"},
                  {"contrastLevel", "7"},
                  {"dcrStrength", "2"},
                  {"deviceId", ""},
                  {"exposureCompensationAuto", "Off"},
                  {"exposureCompensationValue", kExposureCompensationValue},
                  {"flipHorizontalValue", "Normal"},
                  {"flipVerticalValue", "Normal"},
                  {"focusArea", "MiddleArea"},
                  {"focusAuto", "Off"},
                  {"focusDepth", "0"},
                  {"gain", "45"},
                  {"gamma", "200"},
                  {"getCurrentPreset", "127"},
                  {"hue", "7"},
                  {"iotBlock", iotBlock},
                  {"numberOfPresets", "128"},
                  {"panValue", 0},
                  {"redGain", "0"},
                  {"restoreDefaults", "1"},
                  {"rollValue", "0"},
                  {"saturation", 130},
                  {"serialNumber", identity},
                  {"sharpnessLevel", 2},
                  {"style", "Clarity"},
                  {"tiltValue", 0},
                  {"trackingArea", "Full"},
                  {"trackingMode", "Mode1"},
                  {"trackingRetainSeconds", "3"},
                  {"usbSpeed", 4},
                  {"webrtc", "On"},
                  {"whiteBalanceAuto", "Off"},
                  {"whiteBalanceValue", "6500"},
                  {"writePreset", "127"},
                  {"zoomLimit", "TwoX"},
                  {"zoomValue", "0"},
                  {"goToPreset", 127},
                  {"homeButton", 0}});
    document["state"] = std::move(state);
    const std::string buildType = GetMockString({"buildType"}, document);
    return buildType == "release" || buildType == "development";
}

bool MakeGenericUvcDefaults(json& document, const std::string& firmwareVersion) {
    auto& engine = MockRandomEngine::Instance();
    json state = StateCopy(document);
    // A camera keeps the vendor and product ids and the name it already has: they identify it.
    for (const char* id : {"vid", "pid"}) {
        if (!state.is_object() || !state.contains(id) || state[id].is_null()) {
            const auto number = static_cast<std::uint64_t>(engine.RandomInRange(0, 65535));
            // ToBaseNText writes capital digits, which the loop below lowers in place: a drawn
            // 1234 becomes 0x04D2 and then 0x04d2.
            state[id] = "0x" + ToBaseNText(number, 16, 4);
            auto& text = state[id].get_ref<std::string&>();
            for (auto& c : text) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
        }
    }
    // There is no default version here: with an empty argument a version already in the state
    // stays, and without one the member remains absent.
    if (!firmwareVersion.empty()) {
        state["firmwareVersion"] = firmwareVersion;
    }
    const std::string friendlyName = KeptString(document, "friendlyName", "Mock camera");
    document["friendlyName"] = friendlyName;
    // Drawn anew on each call, also over a serial number that the document already has; the
    // friendly name is appended, as in MK007C12G345678(Mock camera).
    const std::string serial = MakeMockSerialNumber() + "(" + friendlyName + ")";
    document["serialNumber"] = serial;
    state["serialNumber"] = serial;
    // Every property a generic camera lists has a value to store and read back; the camera's own
    // switches start as the rk47's do.
    Write(state, {{"antiFlicker", "SixtyHz"},
                  {"backlightCompensation", "Off"},
                  {"cameraBrightness", "3"},
                  {"contrastLevel", "10"},
                  {"exposureCompensationAuto", "Off"},
                  {"exposureCompensationValue", kExposureCompensationValue},
                  {"focusAuto", "Off"},
                  {"whiteBalanceAuto", "Off"},
                  {"focusDepth", "25"},
                  {"gamma", "200"},
                  {"gain", "32"},
                  {"hue", "7"},
                  {"panValue", "0"},
                  {"saturation", "100"},
                  {"sharpnessLevel", "12"},
                  {"tiltValue", "0"},
                  {"whiteBalanceValue", "4000"},
                  {"zoomValue", "1000"}});
    document["state"] = std::move(state);
    const std::string buildType = GetMockString({"buildType"}, document);
    return buildType == "release" || buildType == "development";
}

// Works in two layers: members common to the build types first, then those of the build. Release
// and development share one list, manufacturing has its own short one, and for another build type
// the common members are still stored but the answer is false.
bool MakeKbr5Defaults(json& document, const std::string& identity,
                      const std::string& firmwareVersion) {
    document["serialNumber"] = identity;
    json state = StateCopy(document);
    const std::string iotBlock = KeptString(state, "iotBlock", "{}");
    // A given version changes only firmwareVersion; the boot image and recovery versions stay
    // fixed.
    Write(state, {{"defaultDeviceStatus", "default"},
                  {"serialNumber", identity},
                  {"activeBootImage", "2"},
                  {"firmwareVersion", Given(firmwareVersion, "1.4.67187")},
                  {"boot02FirmwareVersion", "1.4.67187"},
                  {"boot03FirmwareVersion", "1.4.73325"},
                  {"bootloaderVersion", "0.9.180093"},
                  {"hwRevision", "1"},
                  {"iotBlock", iotBlock},
                  {"upTime", "123456"},
                  {"usbSpeed", 3},
                  {"usbSpeedMode", 2},
                  {"recoveryFirmwareVersion", "1.4.57507"}});
    // At this point the document still has its old state. The edited copy replaces that state as a
    // whole at the end, so only changes made outside "state" would outlast this function.
    MakeDynamicProperties("kbr5", document);

    const std::string buildType = GetMockString({"buildType"}, document);
    bool supported = true;
    if (buildType == "release" || buildType == "development") {
        Write(state, {{"accessKey", ""},
                      {"deviceId", ""},
                      {"displayBrightness", 300},
                      {"echoReductionLevel", "Medium"},
                      {"maximumBubbleDistanceX", "100"},
                      {"maximumBubbleDistanceY", "100"},
                      {"microphoneGain", "6"},
                      {"microphoneInputLevel", "6"},
                      {"microphoneInputMixLevel", "undefined"},
                      {"microphoneMute", "false"},
                      {"microphoneOpen", "Closed"},
                      {"microphoneVolume", "12"},
                      {"microphonicPickup", "Mono"},
                      {"noiseReductionLevel", "Medium"},
                      {"presentationMode", "Off"},
                      {"presentationModeEnabledState", "Disabled"},
                      {"presenterBarId", "0"},
                      {"selectedMotif", "Dot"},
                      {"sleepMode", "Enabled"},
                      {"speakerBassLevel", "25"},
                      {"speakerInputMixLevel", "undefined"},
                      {"speakerMute", "not_muted"},
                      {"speakerOpen", "Closed"},
                      {"speakerTrebleLevel", "90"},
                      {"speakerVolume", "10"},
                      {"stereophonicOutput", "Stereo"},
                      {"time", "12:00:00"},
                      {"voiceAmplification", "Off"},
                      {"voiceAmplificationLevel", "25"},
                      {"xLimitLeft", "-2250"},
                      {"xLimitRight", "2250"},
                      {"yLimitNear", "0"},
                      {"yLimitFar", "4500"},
                      {"zLimitLow", "750"},
                      {"zLimitHigh", "2080"},
                      {"zoningFlags", "6"}});
    } else if (buildType == "manufacturing") {
        Write(state, {{"backlightLevel", "2000"}, {"lcdColour", "0"}, {"lcdControl", "0"}, {"microphoneSelect", "0"}});
    } else {
        supported = false;
    }
    document["state"] = std::move(state);
    return supported;
}

namespace {

// `state` must already hold both bar addresses: [] on a const JSON object cannot create a missing
// member, and its behaviour is undefined for one. The link unit comes first and has no port; the
// bars are on ports 1 and 2.
json BarComponents(const std::string& linkAddress, const json& state) {
    json components = json::array();
    components.push_back({{"deviceId", 0}, {"macAddress", linkAddress}, {"model", "LinkUnit"}});
    components.push_back({{"deviceId", 0},
                          {"macAddress", state["barAddressPrimary"]},
                          {"model", "Bar"},
                          {"portNumber", 1}});
    // kNoSecondBar marks a single bar, so the list has two entries then and three otherwise.
    if (state["barAddressSecondary"].get<std::string>() != kNoSecondBar) {
        components.push_back({{"deviceId", 0},
                              {"macAddress", state["barAddressSecondary"]},
                              {"model", "Bar"},
                              {"portNumber", 2}});
    }
    return components;
}

}  // namespace

// Refuses a build type other than release and development before the main list is written; the
// document then gets only defaultDeviceStatus in its state. The identity is stored as boxAddress,
// not as a serial number.
bool MakeKbr6Defaults(json& document, const std::string& identity,
                      const std::string& firmwareVersion) {
    json state = StateCopy(document);
    const std::string iotBlock = KeptString(state, "iotBlock", "{}");
    state["defaultDeviceStatus"] = "default";
    const std::string buildType = GetMockString({"buildType"}, document);
    if (buildType != "release" && buildType != "development") {
        document["state"] = std::move(state);
        return false;
    }
    const std::string type = GetMockString({"type"}, document);
    std::string version = firmwareVersion;
    if (version.empty()) {
        // The default depends on the build, 103.1.79 for development and 3.1.79 for release; a
        // given version is taken as it is for both.
        version = buildType == "development" ? "103.1.79" : "3.1.79";
    }
    document["firmwareVersion"] = version;
    document["boxAddress"] = identity;
    // The bar addresses are drawn anew on each call, and only a dual-kbr gets a second one;
    // otherwise kNoSecondBar is stored, which BarComponents tests.
    Write(state, {{"accessKey", ""},
                  {"deviceId", ""},
                  {"firmwareVersion", version},
                  {"boxAddress", identity},
                  {"auxiliaryInputState", "Input-line-level"},
                  {"auxiliaryOutputState", "Microphone-out-line-level"},
                  {"auxiliaryUsbInputMixValue", "undefined"},
                  {"barAddressPrimary", MakeMockAddress()},
                  {"barAddressSecondary", type == "dual-kbr" ? MakeMockAddress() : kNoSecondBar},
                  {"echoReductionLevel", "High"},
                  {"iotBlock", iotBlock},
                  {"maximumBubbleDistanceX", "100"},
                  {"maximumBubbleDistanceY", "100"},
                  {"microphoneArrayMute", "false"},
                  {"microphoneGain", "6"},
                  {"microphoneInputLevel", "6"},
                  {"microphoneInputMixLevel", "undefined"},
                  {"microphoneMute", "false"},
                  {"microphoneOpen", "Closed"},
                  {"microphoneThreshold", "64"},
                  {"microphoneVolume", "12"},
                  {"microphonicPickup", "Mono"},
                  {"noiseReductionLevel", "Medium"},
                  {"presentationMode", "Off"},
                  {"presentationModeEnabledState", "Disabled"},
                  {"presenterBarId", "0"},
                  {"sleepMode", "Enabled"},
                  {"speakerBassLevel", "13"},
                  {"speakerInputLevel", "50"},
                  {"speakerInputMixLevel", "undefined"},
                  {"speakerMute", "not_muted"},
                  {"speakerOpen", "Closed"},
                  {"speakerTrebleLevel", "90"},
                  {"speakerVolume", "10"},
                  {"stereophonicOutput", "Stereo"},
                  {"upTime", "123456"},
                  {"usbInputLevel", "50"},
                  {"usbSpeed", 3},
                  {"voiceAmplification", "Off"},
                  {"voiceAmplificationAuxIn", "Line"},
                  {"voiceAmplificationLevel", "25"},
                  {"voiceAmpMicGain", "10"}});
    MakeDynamicProperties(type, document);
    // Must come after the list above, which sets the bar addresses, and before `state` is moved
    // away.
    document["hardwareComponents"] = BarComponents(identity, state);
    document["state"] = std::move(state);
    return true;
}

// One function serves both products, which differ in room size, in having a second bar and its
// position, and in the deviceStatus text. The work runs in the same two layers as in
// MakeKbr5Defaults, with geometry, zoning and the component list added for release and
// development.
bool MakeKbr7Kbr8Defaults(json& document, const std::string& identity,
                          const std::string& firmwareVersion) {
    const std::string newBox = MakeMockAddress();
    const std::string newPrimary = MakeMockAddress();
    const std::string newSecondary = MakeMockAddress();
    document["serialNumber"] = identity;
    json state = StateCopy(document);
    // Addresses found in the state are kept, so that a filled document keeps its bars; the three
    // drawn above serve only where one is missing.
    const std::string boxAddress = KeptString(state, "boxAddress", newBox);
    const std::string primary = KeptString(state, "barAddressPrimary", newPrimary);
    const std::string secondary = KeptString(state, "barAddressSecondary", newSecondary);
    const std::string iotBlock = KeptString(state, "iotBlock", "{}");
    const std::string type = GetMockString({"type"}, document);
    const bool kbr8 = type == "kbr8";

    Write(state, {{"defaultDeviceStatus", "default"},
                  {"serialNumber", identity},
                  {"activeBootImage", "F2"},
                  {"firmwareVersion", Given(firmwareVersion, "1.1.206439")},
                  {"boot02FirmwareVersion", "1.1.206439"},
                  {"boot03FirmwareVersion", "1.1.206439"},
                  {"bootloaderVersion", "0.9.180093"},
                  {"boxAddress", boxAddress},
                  {"dynamicBoostEnabled", "Disabled"},
                  {"hwRevision", "30"},
                  {"rpiDetectStatus", "1"},
                  {"rpiRunningStatus", "1"},
                  {"upTime", "123456"},
                  {"usbSpeed", 3},
                  {"usbSpeedMode", 2},
                  {"recoveryFirmwareVersion", "0.10.184803"},
                  {"microphoneDuckingEnabled", "Disabled"},
                  {"microphoneEq", MicrophoneEq()}});
    MakeDynamicProperties(type, document);

    const std::string buildType = GetMockString({"buildType"}, document);
    bool supported = true;
    if (buildType == "release" || buildType == "development") {
        const std::int64_t left = kbr8 ? -9000 : -3750;
        const std::int64_t right = kbr8 ? 9000 : 3750;
        const std::int64_t far = kbr8 ? 18000 : 7500;
        const std::int64_t barX = kbr8 ? 3000 : 0;
        const std::int64_t barY = kbr8 ? 10660 : 0;
        // hwRevision, recoveryFirmwareVersion, rpiDetectStatus and upTime stand in both lists with
        // equal values; this later write wins, so a change must be made in both places.
        Write(state, {{"accessKey", ""},
                      {"deviceId", ""},
                      {"auxiliaryOutputState", "Microphone-out-line-level"},
                      {"barAddressPrimary", primary},
                      {"barAddressSecondary", kbr8 ? secondary : kNoSecondBar},
                      {"echoReductionLevel", "Medium"},
                      {"hwRevision", "30"},
                      {"identifyBarLed", 1},
                      {"iotBlock", iotBlock},
                      {"microphoneArrayMute", "false"},
                      {"microphoneGain", "6"},
                      {"microphoneMute", "false"},
                      {"microphoneOpen", "Closed"},
                      {"microphoneThreshold", "64"},
                      {"microphoneVolume", "12"},
                      {"microphonicPickup", "Mono"},
                      {"noiseReductionLevel", "Medium"},
                      {"recoveryFirmwareVersion", "0.10.184803"},
                      {"rpiDataStorage1", RpiDataStorage()},
                      {"rpiDataStorage2", RpiDataStorage()},
                      {"rpiDetectStatus", "1"},
                      {"speakerBassLevel", "16"},
                      {"speakerMute", "not_muted"},
                      {"speakerOpen", "Closed"},
                      {"speakerTrebleLevel", "90"},
                      {"speakerVolume", "13"},
                      {"stereophonicOutput", "Stereo"},
                      {"tapeLoopMode", "Normal"},
                      {"upTime", "123456"},
                      {"voiceAmplification", "Off"},
                      {"voiceAmplificationAuxIn", "Line"},
                      {"voiceAmplificationLevel", "25"},
                      {"voiceAmpMicGain", "10"},
                      {"deviceStatus", kbr8 ? "0x01,0x20,0x20,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x03,0x00,0x00,0x20,0x00,0x00"
                                            : "0x01,0x20,0x20,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x01,0x00,0x00,0x20,0x00,0x00"}});
        // [] creates a null member when there is none, and Write turns it into an object. An
        // existing geometry has its limits and bar positions reset, but an orientation already
        // there is kept.
        json& geometry = state["geometryInfo"];
        const bool hadOrientation = geometry.is_object() && geometry.contains("orientation_to_bar0");
        Write(geometry, {{"x_limit_left", left},
                         {"x_limit_right", right},
                         {"y_limit_near", 0},
                         {"y_limit_far", far},
                         {"z_limit_down", 2079},
                         {"z_limit_up", 2081},
                         {"bar0_x", 0},
                         {"bar0_y", 0},
                         {"bar0_z", 2080},
                         {"bar1_x", barX},
                         {"bar1_y", barY},
                         {"bar1_z", 2080}});
        if (!hadOrientation) {
            geometry["orientation_to_bar0"] = 2;
        }
        // The same limits and second bar position as in geometryInfo, but stored only when absent,
        // so that a room the document already describes is not reset.
        json internal = Limits(left, right, far);
        Write(internal, {{"bar1_x", barX}, {"bar1_y", barY}, {"bar1_z", 2080}, {"orientation_to_bar0", 2}});
        SetWhenAbsent(state, "roomDimensionsInternal", std::move(internal));
        SetWhenAbsent(state, "calibratedSecondBarInfo",
                      {{"x", barX}, {"y", barY}, {"z", 2080}, {"orientation_to_bar0", 2}});
        SetWhenAbsent(state, "userRoomDimensions", UserRoomDimensions());
        SetWhenAbsent(state, "secondBarInfo", ZeroMembers({"x", "y", "z", "orientation_to_bar0"}));
        // Unlike the room members above, zoning is reset on each call.
        state["zoning"] = ZoningDefaults();
        // Reads barAddressSecondary as written above: kbr7 stores kNoSecondBar there and so gets
        // two components.
        document["hardwareComponents"] = BarComponents(boxAddress, state);
    } else if (buildType == "manufacturing") {
        // This branch writes no geometry, zoning or component list; what the document already had
        // of them stays.
        Write(state, {{"upTimeChip1", "123456"},
                      {"firmwareVersionChip1", "1.1.206439"},
                      {"bootloaderVersionChip1", "0.9.180093"},
                      {"clock12mhz", "30"},
                      {"hwRevisionChip1", "30"},
                      {"fanSpeedPercentage", "50"},
                      {"secondaryChipId", "1"},
                      {"factoryRestoreSwitch", "0"},
                      {"ledFlags", "0"},
                      {"fanSpeedRpm", "0"},
                      {"lowPowerMode", "0"},
                      {"lowPowerModeChip1", "0"},
                      {"primaryChipId", "0"},
                      {"powerResetState", "0"},
                      {"spiStatus", "0"},
                      {"testAuxLoopback", "0"},
                      {"testEthernetLoopback", "0"},
                      {"ledLevel", LedLevelDefaults()}});
    } else {
        supported = false;
    }
    document["state"] = std::move(state);
    return supported;
}

}  // namespace zelkor::mock
