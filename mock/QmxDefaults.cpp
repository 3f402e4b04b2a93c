// Default documents of the QMX room system: the hub, its audio bars and microphone pods, and the
// system state shared by them.

#include <cstdio>
#include <iostream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Utilities/TextToInt.h"
#include "mock/DefaultDocuments.h"
#include "mock/DocumentParts.h"
#include "mock/DynamicProperties.h"
#include "mock/MockPath.h"

namespace zelkor::mock {

using nlohmann::json;
using namespace parts;

namespace {

// Besides being the serial of a manufacturing build, this value is a request: outside
// manufacturing, MakeQmxIdentity replaces it with a generated serial number. Its text is compared
// there, so both uses must keep sharing this constant.
constexpr const char* kZeroSerial = "000000000000000";
constexpr const char* kZeroAddress = "000000000000";
// A board serial number is 19 characters long: the zeros of a manufacturing build are a value its
// property takes.
constexpr const char* kZeroBoardSerial = "0000000000000000000";
constexpr const char* kQmxFirmware = "0.4.11952212";
// The block transfer record of a manufacturing build (its eight bytes: two sizes, the block count
// and the transfer size).
constexpr const char* kBlockTransferInfo = "0x01, 0x01, 0x40, 0x00, 0x00, 0x00, 0x10, 0x00";

// Reads the build type from the document on each call. A value other than the exact text
// "manufacturing", an unknown one included, counts as not manufacturing.
bool Manufacturing(const json& document) {
    return GetMockString({"buildType"}, document) == "manufacturing";
}

// Components of one kind a document may ask for; a larger count is cut to it, so that a document
// cannot make the builder run without bound.
constexpr int kMaxComponents = 64;

// A count member as an int (booleans read as 0 or 1, floating-point counts truncated), at most
// kMaxComponents; 0 when absent. Raises the JSON layer's type error for any other kind.
int Count(const json& document, const char* name) {
    const auto member = document.find(name);
    if (member == document.end()) {
        return 0;
    }
    // The count is gathered in a double so that the full signed and unsigned 64-bit ranges fit and
    // can be compared with the limit before anything is narrowed to int.
    double count = 0;
    if (member->is_boolean()) {
        count = member->get<bool>() ? 1 : 0;
    } else if (member->is_number_float()) {
        count = member->get<double>();
    } else if (member->is_number_unsigned()) {
        count = static_cast<double>(member->get<std::uint64_t>());
    } else {
        // Signed integers are read here, and strings, arrays, objects and null reach this branch
        // too, where get throws. MakeQmxSystemDefaults catches that.
        count = static_cast<double>(member->get<std::int64_t>());
    }
    // The comparison is negated so that a NaN, for which every ordering test is false, is also cut
    // to the limit instead of reaching the cast below.
    if (!(count < kMaxComponents)) {
        return kMaxComponents;
    }
    // Negative counts and fractions below one give 0. The test comes before the cast, so a hugely
    // negative double is not converted to an int that cannot hold it. A count of 2.9 gives 2.
    return count < 1 ? 0 : static_cast<int>(count);
}

// What sets one kind of component apart in MakeComponent: the prefix plus a zero-based index names
// its document member, and firstPort plus the same index gives its port.
struct ComponentKind {
    const char* model;
    const char* prefix;
    int firstPort;
    bool isBar;
};

// Bars 0 to 3 take ports 1 to 4, and pods start at port 5, so pod 1 gets port 6. The prefixes must
// match the slot names that MakeQmxSystemHubDefaults writes.
constexpr ComponentKind kAudioBar{"QMX_AudioBar", "QMXAudioBar", 1, true};
constexpr ComponentKind kMicPod{"QMX_MicPod", "QMXMicPod", 5, false};

void AppendComponent(json& document, const json& entry) {
    // Starts an array when the document has none yet, so callers need not prepare the member.
    // Entries are added in call order, without a check for duplicates.
    json components = document.contains("hardwareComponents") ? document["hardwareComponents"] : json::array();
    components.push_back(entry);
    document["hardwareComponents"] = std::move(components);
}

// Builds one bar or pod in either of two forms. A standalone component takes over the whole
// document; otherwise it becomes a member of the hub's document, named for instance QMXAudioBar0,
// and its serial number is also recorded in the hub's state. Both forms end with an entry in
// hardwareComponents.
bool MakeComponent(const ComponentKind& kind, json& document, const std::string& identity, int index,
                   bool standalone, const std::string& firmwareVersion) {
    const int port = index + kind.firstPort;
    const std::string name = kind.prefix + std::to_string(index);
    // A standalone component starts as a copy of the document and so keeps its members. A nested
    // one starts almost empty but needs the build type, because MakeQmxIdentity decides from it
    // whether to use zeros. If buildType is absent, at() throws.
    json component = standalone ? document
                                : json{{"type", kind.model}, {"buildType", document.at("buildType")}};
    if (standalone) {
        MakeQmxIdentity(component, identity, firmwareVersion);
    } else {
        // The identity passed in belongs to the system, so a nested component does not take it.
        // The zero serial makes MakeQmxIdentity generate a separate one, or keep the zeros in a
        // manufacturing build.
        MakeQmxIdentity(component, kZeroSerial, "");
        // Replaces the zeros that the hub builder put in this slot, which is why the hub has to be
        // built before its components.
        document["state"][name] = component["serialNumber"];
        component["portNumber"] = port;
        component["deviceId"] = port;
    }
    component["model"] = kind.model;
    // A standalone pod still gets its port, 5 for index 0, while a standalone bar is given none
    // here. That is why the entry below checks whether the two members exist.
    if (standalone && !kind.isBar) {
        component["portNumber"] = port;
        component["deviceId"] = port;
    }
    MakeDynamicProperties(kind.model, component);

    // The state is copied after MakeDynamicProperties has run and moved back once complete.
    // Copying it earlier would drop whatever that call had put into the component's state.
    json state = StateCopy(component);
    Write(state, {{"activeBootImage", Manufacturing(document) ? "F5" : "F2"},
                  {"firmwareVersion", Given(firmwareVersion, kQmxFirmware)},
                  {"testAccel", "0"},
                  {"testMag", "0"},
                  {"ethLoopbackMode", "0"},
                  {"i2cLedState", "1"},
                  {"fpgaState", "1"},
                  {"ddr4State", "1"},
                  {"captureSweep", "0"},
                  {"playSweep", "0"}});
    if (Manufacturing(document)) {
        Write(state, {{"accelPosition", "X: 0 Y: 0 Z: 1000"},
                      {"accelTemp", "25"},
                      {"magPosition", "X: 0 Y: 0 Z: 0"},
                      {"jtagLock", "0x00, 0x00"},
                      {"blockTransferInfo", kBlockTransferInfo}});
    }
    if (kind.isBar) {
        state["ledLevel"] = LedLevelDefaults();
    }
    component["state"] = std::move(state);

    // This refers into component, so the entry has to be built before component is moved away
    // below. Looking up a missing key through a const json is undefined behaviour; the three
    // members read here come from MakeQmxIdentity.
    const json& componentState = component["state"];
    // The entry is a short summary holding copies of the values, so later changes to the component
    // do not reach it. A port or device id the component lacks is listed as null.
    json entry = {{"model", component["model"]},
                  {"serialNumber", component["serialNumber"]},
                  {"portNumber", component.contains("portNumber") ? component["portNumber"] : json()},
                  {"deviceId", component.contains("deviceId") ? component["deviceId"] : json()},
                  {"state",
                   {{"serialNumber", componentState["serialNumber"]},
                    {"boardSerialNumber", componentState["boardSerialNumber"]},
                    {"macAddress", componentState["macAddress"]}}}};
    if (standalone) {
        document = std::move(component);
    } else {
        document[name] = std::move(component);
    }
    // Appending has to follow the move above. In the standalone form the component replaces the
    // document, so an entry added to the old document after the copy was taken would be lost.
    AppendComponent(document, entry);
    return true;
}

// Returns one flat object in which the unit's name is part of the key: bar 1 yields bar1_x,
// bar1_y, bar1_z and so on, next to the members that Limits supplies.
json GeometryInfo() {
    struct Place {
        const char* prefix;
        int x;
        int mount;
        int sensors;
        const char* orientation;
        int orientationValue;
    };
    // The orientation keys are spelled out in full because bar 1 orders the words differently from
    // the other units. Bar 0 has a null key, being the unit the others are measured against, and
    // gets no such member.
    static const Place places[] = {{"bar0", 0, 0, 0, nullptr, 0},
                                   {"bar1", 111, 1, 1, "bar1_orientation_to_bar0", 2},
                                   {"bar2", 222, 1, 0, "bar2_to_bar0_orientation", 2},
                                   {"bar3", 333, 0, 0, "bar3_to_bar0_orientation", 3},
                                   {"pod0", 444, 0, 0, "pod0_to_bar0_orientation", 0},
                                   {"pod1", 555, 0, 0, "pod1_to_bar0_orientation", 0}};
    json geometry = Limits(-3750, 3750, 7500);
    for (const auto& place : places) {
        const std::string p = place.prefix;
        geometry[p + "_x"] = place.x;
        // The table holds one number for both axes, so bar 2 stands at x 222 and y 222.
        geometry[p + "_y"] = place.x;
        geometry[p + "_z"] = 2080;
        geometry[p + "_mount_type"] = 0;
        geometry[p + "_wall_mount_gross"] = place.mount;
        geometry[p + "_wall_mount_fine"] = place.mount;
        geometry[p + "_ceiling_mount_gross"] = 0;
        geometry[p + "_accelerometer"] = place.sensors;
        geometry[p + "_magnetometer"] = place.sensors;
        if (place.orientation != nullptr) {
            geometry[place.orientation] = place.orientationValue;
        }
    }
    return geometry;
}

json ComponentPlacement() {
    return ZeroMembers({"x", "y", "z", "mount_type", "orientation_to_bar0", "wall_mount_gross",
                        "wall_mount_fine", "ceiling_mount_gross", "accelerometer", "magnetometer"});
}

// Fills the state of release and development builds. It shares hwRevision,
// recoveryFirmwareVersion, rpiDetectStatus and upTime with the common list in
// MakeQmxSystemDefaults, the first two with different values, so the order of the two writes
// matters.
void WriteSystemState(json& state) {
    Write(state, {{"accessKey", ""},
                  {"deviceId", ""},
                  {"auxiliaryOutputState", "Microphone-out-line-level"},
                  {"defaultDeviceStatus", "default"},
                  {"echoReductionLevel", "Medium"},
                  {"hwRevision", "30"}});
    SetWhenAbsent(state, "geometryInfo", GeometryInfo());
    Write(state, {{"microphoneEq", MicrophoneEq()},
                  {"microphonicPickup", "Mono"},
                  {"microphoneArrayMute", "false"},
                  {"microphoneMute", "false"},
                  {"microphoneVolume", "12"},
                  {"microphoneGain", "6"},
                  {"microphoneOpen", "Closed"},
                  {"noiseReductionLevel", "Medium"},
                  {"presentationMode", "Off"},
                  {"presentationModeEnabledState", "Disabled"},
                  {"recoveryFirmwareVersion", "0.10.184803"},
                  {"dynamicBoostEnabled", "Disabled"},
                  {"microphoneDuckingEnabled", "Disabled"},
                  {"usbConnectionStatus", "USB status: connected"},
                  {"udpInfo", 0}});
    SetWhenAbsent(state, "roomDimensions", Limits(-3750, 3750, 7500));
    SetWhenAbsent(state, "userRoomDimensions", UserRoomDimensions());
    // Bar 0 is the room's reference: its placement stands where the geometry puts it.
    json reference = ComponentPlacement();
    reference["z"] = 2080;
    SetWhenAbsent(state, "firstBarInfo", std::move(reference));
    // These names count from one while the units count from zero: secondBarInfo belongs to bar 1
    // and firstPodInfo to pod 0.
    for (const char* info : {"secondBarInfo", "thirdBarInfo", "fourthBarInfo", "firstPodInfo", "secondPodInfo"}) {
        SetWhenAbsent(state, info, ComponentPlacement());
    }
    // The deviceStatus text below lists sixteen bytes. MakeQmxSystemDefaults later parses it and
    // adds bits for the components to the byte at index 10, which starts as 0x01, so the position
    // of each value matters.
    Write(state, {{"rpiDataStorage1", RpiDataStorage()},
                  {"rpiDataStorage2", RpiDataStorage()},
                  {"rpiDetectStatus", "1"},
                  {"speakerBassLevel", "13"},
                  {"speakerTrebleLevel", "90"},
                  {"speakerMute", "not_muted"},
                  {"speakerOpen", "Closed"},
                  {"speakerVolume", "13"},
                  {"stereophonicOutput", "Stereo"},
                  {"voiceAmplification", "Off"},
                  {"voiceAmplificationAuxIn", "Line"},
                  {"voiceAmplificationLevel", "25"},
                  {"voiceAmpMicGain", "10"},
                  {"voiceLiftEnabled", "Disabled"},
                  {"microphoneThreshold", "64"},
                  {"upTime", "123456"},
                  {"deviceStatus", "0x01,0x20,0x20,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x01,0x00,0x00,0x20,0x00,0x00"},
                  {"zoning", ZoningDefaults()},
                  {"apiCompatVer", {{"Ver", 1}, {"CompatVer", 1}}}});
}

// Fills the state of a manufacturing build. It supplies no deviceStatus, so unless the document
// already has one, the status list written afterwards holds just the component bits.
void WriteManufacturingState(json& state) {
    Write(state, {{"upTimeChip1", "123456"},
                  {"firmwareVersionChip1", "1.1.206439"},
                  {"bootloaderVersionChip1", "0.9.180093"},
                  {"audioClockVco", "30"},
                  {"hwRevisionChip1", "30"},
                  {"fanSpeedPercentage", "50"},
                  {"secondaryChipId", "1"},
                  {"gpioCalibButton", "0"},
                  {"blockTransferInfo", kBlockTransferInfo}});
    for (const char* zero : {"factoryRestoreSwitch", "ledFlags", "fanSpeedRpm", "lowPowerMode",
                             "lowPowerModeChip1", "primaryChipId", "powerResetState", "spiStatus",
                             "calibrationSwitch", "testAuxLoopback", "testEthernetLoopback",
                             "lcdColour", "lcdControl", "microphoneSelect"}) {
        // Plain assignment: a value the document brought along for one of these members is
        // replaced by the text "0".
        state[zero] = "0";
    }
    state["ledLevel"] = LedLevelDefaults();
    state["apiCompatVer"] = {{"Ver", 1}, {"CompatVer", 1}};
}

}  // namespace

// Builds the text on the first call and returns the same string from then on. The static lives
// until the program ends, so callers may hold the reference. An ordered_json is used because the
// plain json type sorts its keys, which would change the order of the members in the text.
const std::string& MixerEngineDefaultText() {
    static const std::string text = [] {
        using ordered = nlohmann::ordered_json;
        const auto eq = [] { return ordered{{"low", 0}, {"mid", 0}, {"high", 0}}; };
        ordered engine;
        engine["microphoneConfiguration"] = {{"eq", eq()},
                                             {"automaticGainControlEnabled", true},
                                             {"noiseSuppressionEnabled", false}};
        for (const char* aux : {"auxIn1", "auxIn2", "auxIn3", "auxIn4"}) {
            engine[aux] = {{"channelType", 0},
                           {"intendedUse", 0},
                           {"channelEnabled", false},
                           {"configured", false},
                           {"auxGateLevel", -40},
                           {"signalLevelGain", 0},
                           {"vamGateEnabled", false},
                           {"vamGateThresholdLevel", 64},
                           {"vamGateAttackTimeMilliseconds", 40},
                           {"vamGateHoldTimeMilliseconds", 160},
                           {"vamGateCloseThresholdPercentage", 100},
                           {"vamGateDecayTimeMilliseconds", 160},
                           {"microphoneDuckingEnabled", false},
                           {"sendToUSBEnabled", false},
                           {"additionalSpeakerGainLevel", 0},
                           {"additionalUSBGainLevel", 0},
                           {"hostVolumeControlEnabled", true},
                           {"presenterModeUseEnabled", false},
                           {"compressorEnabled", false},
                           {"limiterEnabled", true},
                           {"fullSyncMuteMode", nullptr}};
        }
        for (const char* aux : {"auxOut1", "auxOut2"}) {
            ordered mix;
            for (const char* source : {"qmxMicEnabled", "usbSpeakerEnabled", "rpiInputEnabled", "auxIn1Enabled",
                                       "auxIn2Enabled", "auxIn3Enabled", "auxIn4Enabled"}) {
                mix[source] = false;
            }
            engine[aux] = {{"channelType", 0},
                           {"channelEnabled", false},
                           {"configured", false},
                           {"signalLevelGain", 0},
                           {"noiseSuppressionEnabled", false},
                           {"outputMix", mix}};
        }
        // The double braces matter: a list holding one key and value pair becomes an object,
        // whereas single braces would give an array of a string and a number.
        engine["subwoofer"] = {{"crossoverFrequencyHz", 125}};
        engine["speakerEq"] = {{"programAudioEq", eq()}, {"uccAudioEq", eq()}};
        for (const char* unit : {"audioBar1", "audioBar2", "audioBar3", "audioBar4", "micPod1", "micPod2"}) {
            engine[unit] = {{"signalInputType", 0}, {"roomPlacement", 0}, {"attenuation", 0}, {"noiseReductionLevel", 1}};
        }
        engine["nonPCVolumeLevel"] = 25;
        // The result is serialized because the state carries the mixer settings as one string
        // member, not as a nested object.
        return engine.dump();
    }();
    return text;
}

// Gives the document its serial number, firmware version, board serial and address. The serial and
// firmware version are stored both at the top level and in the state, so the two places agree. The
// build type must be in the document beforehand, since it decides between zeros and generated
// values.
bool MakeQmxIdentity(json& document, const std::string& serial, const std::string& firmwareVersion) {
    std::string serialText = kZeroSerial;
    std::string boardSerial = kZeroBoardSerial;
    std::string macAddress = kZeroAddress;
    if (!Manufacturing(document)) {
        // A manufacturing build ignores the serial passed in. Otherwise the fifteen zeros ask for
        // a generated serial, and any other text, even an empty one, is used as it stands. The
        // board serial and address are generated in both cases.
        serialText = serial == kZeroSerial ? MakeMockSerialNumber() : serial;
        boardSerial = MakeMockSerialNumber();
        macAddress = MakeMockAddress();
    }
    document["serialNumber"] = serialText;
    document["firmwareVersion"] = Given(firmwareVersion, kQmxFirmware);
    json state = StateCopy(document);
    Write(state, {{"serialNumber", serialText},
                  {"firmwareVersion", document["firmwareVersion"]},
                  {"boardSerialNumber", boardSerial},
                  {"macAddress", macAddress}});
    document["state"] = std::move(state);
    return true;
}

// Turns the document itself into the hub. The identity comes first because the hardwareComponents
// entry below reads the serial number it stores.
bool MakeQmxSystemHubDefaults(json& document, const std::string& identity, const std::string& firmwareVersion) {
    MakeQmxIdentity(document, identity, firmwareVersion);
    MakeDynamicProperties("QMX_SystemHub", document);
    json state = StateCopy(document);
    for (const char* slot : {"QMXAudioBar0", "QMXAudioBar1", "QMXAudioBar2", "QMXAudioBar3", "QMXMicPod0", "QMXMicPod1"}) {
        // Slots start as zeros so that a bar or pod that is not built still has a member.
        // MakeComponent later overwrites those it builds: with two bars, QMXAudioBar2 and
        // QMXAudioBar3 keep the zeros.
        state[slot] = kZeroSerial;
    }
    for (const char* test : {"poeLedTest", "emacSnakeTest", "rpiGpioTest", "poeDataTest", "audioAttenuation",
                             "audioLoopback", "audioClockVco"}) {
        state[test] = "0";
    }
    state["tapeLoopMode"] = "Normal";
    for (const char* identify : {"identifyBar0", "identifyBar1", "identifyBar2", "identifyBar3", "identifyPod0",
                                 "identifyPod1"}) {
        state[identify] = 1;
    }
    AppendComponent(document, {{"model", "QMX_SystemHub"}, {"serialNumber", document["serialNumber"]}});
    document["state"] = std::move(state);
    return true;
}

bool MakeQmxAudioBarDefaults(json& document, const std::string& identity, int index, bool standalone,
                             const std::string& firmwareVersion) {
    return MakeComponent(kAudioBar, document, identity, index, standalone, firmwareVersion);
}

bool MakeQmxMicPodDefaults(json& document, const std::string& identity, int index, bool standalone,
                           const std::string& firmwareVersion) {
    return MakeComponent(kMicPod, document, identity, index, standalone, firmwareVersion);
}

// Builds the whole system from the counts in the document: the hub, then the components, then the
// common state, then the part that depends on the build type, and last the status bytes. Returns
// false for a build type other than release, development or manufacturing, though the document has
// been changed by then.
bool MakeQmxSystemDefaults(json& document, const std::string& identity, const std::string& firmwareVersion) {
    int bars = 0;
    int pods = 0;
    // An exception from a count or a builder ends the building of components but not the function.
    // The message is printed, what was already written stays, and the state below is still filled
    // in.
    try {
        const int hubs = Count(document, "QMX_SystemHub_count");
        if (hubs > 0) {
            MakeQmxSystemHubDefaults(document, identity, firmwareVersion);
        }
        // Without a hub the document stands for a single device, so counts above one are cut down
        // below.
        const bool standalone = hubs == 0;
        int barCount = Count(document, "QMX_AudioBar_count");
        if (barCount > 1 && standalone) {
            barCount = 1;
        }
        bars = barCount;
        int podCount = Count(document, "QMX_MicPod_count");
        if (podCount > 1 && standalone) {
            // Three pods without a hub become one pod, or none when a bar is present, because the
            // bar then takes the document.
            podCount = bars > 0 ? 0 : 1;
        }
        pods = podCount;
        for (int i = 0; i < bars; ++i) {
            MakeQmxAudioBarDefaults(document, identity, i, standalone, firmwareVersion);
        }
        for (int i = 0; i < pods; ++i) {
            MakeQmxMicPodDefaults(document, identity, i, standalone, firmwareVersion);
        }
    } catch (const std::exception& error) {
        std::cout << error.what() << "\n";
    }

    const std::string buildType = GetMockString({"buildType"}, document);
    json state = StateCopy(document);
    const std::string iotBlock = KeptString(state, "iotBlock", "{}");
    Write(state, {{"activeBootImage", buildType == "manufacturing" ? "F5" : "F2"},
                  {"iotBlock", iotBlock},
                  {"boot02FirmwareVersion", "1.0.0"},
                  {"boot03FirmwareVersion", "1.0.0"},
                  {"bootloaderVersion", "0.0.1"},
                  {"hwRevision", "1"},
                  {"mixer-engine", MixerEngineDefaultText()},
                  {"realTimeClock", 0},
                  {"zfwupStat", "0x00, 0x00, 0x00, 0x00, 0x00"},
                  {"rpiDetectStatus", "1"},
                  {"rpiRunningStatus", "1"},
                  {"upTime", "123456"},
                  {"usbSpeed", 3},
                  {"usbSpeedMode", 2},
                  {"recoveryFirmwareVersion", "0.0.1"}});
    bool supported = true;
    if (buildType == "release" || buildType == "development") {
        WriteSystemState(state);
    } else if (buildType == "manufacturing") {
        WriteManufacturingState(state);
    } else {
        supported = false;
    }
    // The state has to be back in the document before the status is parsed, since
    // ParseDeviceStatusList reads it from there.
    document["state"] = std::move(state);

    if (supported) {
        DeviceStatusBytes status = ParseDeviceStatusList(document);
        // Indexed by the number of units, with one bit set for each: bars fill the low four bits
        // and pods the next two. Two bars and one pod give 0x03 | 0x10 = 0x13.
        static constexpr std::uint8_t barBits[] = {0x00, 0x01, 0x03, 0x07, 0x0F};
        static constexpr std::uint8_t podBits[] = {0x00, 0x10, 0x30};
        // The range keeps the index inside the table, as Count allows up to 64. With more than
        // four bars no bar bits are added. Bits already in the byte survive, because the new ones
        // are merged with OR.
        if (bars >= 1 && bars <= 4) {
            status[10] |= barBits[bars];
        }
        if (pods >= 1 && pods <= 2) {
            status[10] |= podBits[pods];
        }
        WriteDeviceStatusList(status, document);
    }
    return supported;
}

// Reads the status text into a fixed number of bytes. Bytes without a matching piece stay zero, so
// an empty text gives all zeros, and pieces beyond the array's size are ignored.
DeviceStatusBytes ParseDeviceStatusList(const json& document) {
    DeviceStatusBytes bytes{};
    const std::string text = GetMockString({"state", "deviceStatus"}, document);
    if (text.empty()) {
        return bytes;
    }
    const auto separator = [](char c) {
        return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    // Pieces between runs of separators; a leading run yields one empty first piece, a trailing
    // run none.
    std::size_t position = 0;
    std::size_t start = 0;
    while (position < bytes.size() && start < text.size()) {
        std::size_t end = start;
        while (end < text.size() && !separator(text[end])) {
            ++end;
        }
        const std::string piece = text.substr(start, end - start);
        try {
            // The cast keeps the low eight bits, so a piece worth 288 is stored as 32. A piece
            // rejected with invalid_argument becomes zero and still uses up its position, which
            // keeps later bytes at their index. Other exception types leave the function.
            bytes[position] = static_cast<std::uint8_t>(utilities::TextToInt(piece, 0));
        } catch (const std::invalid_argument&) {
            bytes[position] = 0;
        }
        ++position;
        // Skips the whole run, so "0x01, 0x02" and "0x01,,0x02" both give two bytes and no empty
        // piece between them.
        while (end < text.size() && separator(text[end])) {
            ++end;
        }
        start = end;
    }
    return bytes;
}

// Counterpart of ParseDeviceStatusList: writes the bytes as comma-separated text that the parser
// splits into the same number of pieces. The result is that of storing the text at its path.
bool WriteDeviceStatusList(const DeviceStatusBytes& bytes, json& document) {
    std::string text;
    // The longest item, such as ",0xff", takes five characters and the terminator, so eight are
    // enough.
    char item[8];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The comma goes before each item but the first, so the text has no separator at either
        // end; a leading one would shift the bytes by one when parsed. A byte of 10 is written as
        // 0x0a.
        std::snprintf(item, sizeof item, "%s0x%02x", i == 0 ? "" : ",", bytes[i]);
        text += item;
    }
    return SetJsonValueAtPath({"state", "deviceStatus"}, document, text);
}

}  // namespace zelkor::mock
