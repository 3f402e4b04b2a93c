// Default documents of the QMX room system.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mock/DefaultDocuments.h"
#include "support/StdoutCapture.h"

namespace zelkor::mock {
namespace {

using nlohmann::json;

// Checks the default documents that MakeDefaultMockDevice builds for a QMX hub with its audio bars
// and mic pods. The tests hand it a JSON document that may already hold counts, a serial number or
// state; the call fills that same document in place, and its counts, components and state are read
// back from it. The mixer text and the reading and writing of the status list are also tested on
// their own. Generated serial numbers and addresses are matched by pattern, not by value. Where a
// call throws or answers false, what it had written by then is checked too, which pins the order
// of its steps.
const std::regex kSerial("MK[0-9]{3}[A-Z][0-9]{2}[A-Z][0-9]{6}");
// Twelve characters with upper-case hex digits only; a lower-case address does not match.
const std::regex kAddress("AA[0-9A-F]{10}");

// The kind is asked first because get<std::string>() throws on anything but a string; a null or a
// number simply gives false. regex_match takes the whole text, so extra characters at either end
// fail.
bool Matches(const json& value, const std::regex& pattern) {
    return value.is_string() && std::regex_match(value.get<std::string>(), pattern);
}

using test::StdoutCapture;

TEST(QmxDefaultsTest, CountsComeFromTheDocumentOrTheTypeText) {
    struct Case {
        const char* type;
        json document;
        const char* resultType;
        int hubs, bars, pods;
    };
    // In the type text the first number is the bar count and the second the pod count. Reading
    // stops at a number that cannot be read, so "-x-2" loses its pods too, while "-2-1abc" still
    // gives 1 pod. A standalone type is one component whatever number follows: "QMX_MP-7" is one
    // pod. The last row shows that counts in the document win over the type text, and even turn a
    // bar into a hub.
    const Case cases[] = {
        {"QMX_SystemHub-4-2", json::object(), "QMX_SystemHub", 1, 4, 2},
        {"qmxsys", json::object(), "QMX_SystemHub", 1, 0, 0},
        {"QMX_SystemHub-3", json::object(), "QMX_SystemHub", 1, 3, 0},
        {"QMX_SystemHub-x-2", json::object(), "QMX_SystemHub", 1, 0, 0},
        {"QMX_SystemHub-2-1abc", json::object(), "QMX_SystemHub", 1, 2, 1},
        {"QMX_SP", json::object(), "QMX_AudioBar", 0, 1, 0},
        {"QMX_MP-7", json::object(), "QMX_MicPod", 0, 0, 1},
        {"QMX_SP",
         {{"QMX_SystemHub_count", 1}, {"QMX_AudioBar_count", 2}, {"QMX_MicPod_count", 0}},
         "QMX_SystemHub", 1, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // The call writes into its document and the table is const, so each row works on a copy.
        json document = c.document;
        EXPECT_TRUE(MakeDefaultMockDevice(c.type, document, "release", ""));
        EXPECT_EQ(document["QMX_SystemHub_count"], c.hubs);
        EXPECT_EQ(document["QMX_AudioBar_count"], c.bars);
        EXPECT_EQ(document["QMX_MicPod_count"], c.pods);
        if (c.hubs == 0) {
            EXPECT_EQ(document["type"], c.resultType);
        } else {
            EXPECT_EQ(document["type"], "QMX_SystemHub");
        }
    }
}

TEST(QmxDefaultsTest, HubWithBarsAndPodsHasItsComponentsInOrder) {
    json document = {{"serialNumber", "MK104K07A123459"},
                     {"QMX_SystemHub_count", 1},
                     {"QMX_AudioBar_count", 2},
                     {"QMX_MicPod_count", 1}};
    ASSERT_TRUE(MakeDefaultMockDevice("QMX_SystemHub", document, "release", ""));
    const json& components = document["hardwareComponents"];
    // An assertion that ends the test, because the loop below indexes this const array up to 3 and
    // nlohmann does no bounds check there. The four are the hub, two bars and one pod.
    ASSERT_EQ(components.size(), 4U);
    EXPECT_EQ(components[0], json({{"model", "QMX_SystemHub"}, {"serialNumber", "MK104K07A123459"}}));
    // Bars take ports from 1 up and pods from 5 up, so bar 1 has port 2 and pod 0 has port 5. The
    // device id equals the port.
    const struct {
        const char* key;
        const char* model;
        int port;
    } expected[] = {{"QMXAudioBar0", "QMX_AudioBar", 1}, {"QMXAudioBar1", "QMX_AudioBar", 2}, {"QMXMicPod0", "QMX_MicPod", 5}};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].key);
        const json& component = document[expected[i].key];
        // Entry 0 is the hub, so the component at i is listed at i + 1: bars first, then pods.
        const json& entry = components[i + 1];
        EXPECT_EQ(component["type"], expected[i].model);
        EXPECT_EQ(component["model"], expected[i].model);
        EXPECT_EQ(component["buildType"], "release");
        EXPECT_EQ(component["portNumber"], expected[i].port);
        EXPECT_EQ(component["deviceId"], expected[i].port);
        EXPECT_EQ(component["firmwareVersion"], "0.4.11952212");
        EXPECT_TRUE(Matches(component["serialNumber"], kSerial));
        EXPECT_TRUE(Matches(component["state"]["boardSerialNumber"], kSerial));
        EXPECT_TRUE(Matches(component["state"]["macAddress"], kAddress));
        EXPECT_EQ(component["state"]["activeBootImage"], "F2");
        // Only bars, whose ports here are below 5, have LED levels; the pod must not have the
        // member at all.
        EXPECT_EQ(component["state"].contains("ledLevel"), expected[i].port < 5);
        EXPECT_EQ(document["state"][expected[i].key], component["serialNumber"]);
        EXPECT_EQ(entry,
                  json({{"model", expected[i].model},
                        {"serialNumber", component["serialNumber"]},
                        {"portNumber", expected[i].port},
                        {"deviceId", expected[i].port},
                        {"state",
                         {{"serialNumber", component["serialNumber"]},
                          {"boardSerialNumber", component["state"]["boardSerialNumber"]},
                          {"macAddress", component["state"]["macAddress"]}}}}));
    }
    // The hub's state keeps a slot for components that are not there, filled with fifteen zeros,
    // the length of a serial number.
    for (const char* slot : {"QMXAudioBar2", "QMXAudioBar3", "QMXMicPod1"}) {
        EXPECT_EQ(document["state"][slot], "000000000000000");
    }
    // Byte 10, counted from 0, holds the presence bits: bars from bit 0, pods from bit 4. Two bars
    // and one pod give 0x03 + 0x10 = 0x13.
    EXPECT_EQ(document["state"]["deviceStatus"],
              "0x01,0x20,0x20,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x13,0x00,0x00,0x20,0x00,0x00");
    EXPECT_EQ(document["state"]["serialNumber"], "MK104K07A123459");
    EXPECT_EQ(document["state"]["identifyPod1"], 1);
    EXPECT_EQ(document["state"]["usbSpeed"], 3);
    EXPECT_EQ(document["state"]["geometryInfo"]["bar1_orientation_to_bar0"], 2);
    EXPECT_EQ(document["state"]["geometryInfo"]["bar3_to_bar0_orientation"], 3);
    EXPECT_EQ(document["state"]["geometryInfo"]["bar2_wall_mount_fine"], 1);
    EXPECT_EQ(document["state"]["geometryInfo"]["pod1_y"], 555);
    EXPECT_EQ(document["state"]["roomDimensions"]["z_limit_up"], 2081);
    EXPECT_EQ(document["state"]["apiCompatVer"], json({{"Ver", 1}, {"CompatVer", 1}}));
    EXPECT_EQ(document["dynamicProperties"].size(), 17U);
}

TEST(QmxDefaultsTest, StandaloneComponentsAndCountLimits) {
    struct Case {
        int hubs, bars, pods;
        const char* build;
        std::size_t components;
        std::uint8_t byte10;
    };
    // Without a hub, several bars or several pods shrink to one component, yet one bar plus one
    // pod gives two. Bit 0 of byte 10 is set in every row, even with no bar: pods alone give 0x11.
    // Four bars and two pods give 0x0F + 0x30 = 0x3F, while five bars give 0x01 and not a fifth
    // bit, which would be that of a pod.
    const Case cases[] = {
        {0, 3, 0, "release", 1, 0x01},
        {0, 0, 2, "release", 1, 0x11},
        {0, 1, 1, "release", 2, 0x11},
        {0, 2, 2, "release", 1, 0x01},
        {0, 0, 0, "release", 0, 0x01},
        {1, 4, 2, "release", 7, 0x3F},
        {1, 5, 0, "release", 6, 0x01},
        {1, 1, 0, "manufacturing", 2, 0x01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.hubs) + "/" + std::to_string(c.bars) + "/" + std::to_string(c.pods));
        json document = {{"QMX_SystemHub_count", c.hubs}, {"QMX_AudioBar_count", c.bars}, {"QMX_MicPod_count", c.pods}};
        ASSERT_TRUE(MakeDefaultMockDevice("QMX_SystemHub", document, c.build, ""));
        // With all counts at zero the list may be absent, which counts as no components.
        const std::size_t count = document.contains("hardwareComponents") ? document["hardwareComponents"].size() : 0;
        EXPECT_EQ(count, c.components);
        const std::string status = document["state"]["deviceStatus"];
        char item[8];
        std::snprintf(item, sizeof item, "0x%02x", c.byte10);
        // Each item takes five characters with its comma, "0x00,", so byte 10 starts at 10 * 5 =
        // 50 and is four characters long. The hex digits are lower case, as in the expected item.
        EXPECT_EQ(status.substr(50, 4), item) << status;
    }

    json bar = {{"QMX_SystemHub_count", 0}, {"QMX_AudioBar_count", 3}, {"QMX_MicPod_count", 0}};
    ASSERT_TRUE(MakeDefaultMockDevice("QMX_SystemHub", bar, "release", ""));
    EXPECT_EQ(bar["model"], "QMX_AudioBar");
    // The document is not const, so operator[] adds a missing member as null: this holds both for
    // a null port and for no port at all.
    EXPECT_TRUE(bar["hardwareComponents"][0]["portNumber"].is_null());
    EXPECT_TRUE(bar["hardwareComponents"][0]["deviceId"].is_null());
    // A standalone bar is the document itself, with no nested component under a slot name.
    EXPECT_FALSE(bar.contains("QMXAudioBar0"));

    json pod = {{"QMX_SystemHub_count", 0}, {"QMX_AudioBar_count", 0}, {"QMX_MicPod_count", 2}};
    ASSERT_TRUE(MakeDefaultMockDevice("QMX_SystemHub", pod, "release", ""));
    // A standalone pod keeps its port 5, whereas a standalone bar has none.
    EXPECT_EQ(pod["portNumber"], 5);
    EXPECT_EQ(pod["hardwareComponents"][0]["deviceId"], 5);

    json fifth = {{"QMX_SystemHub_count", 1}, {"QMX_AudioBar_count", 5}, {"QMX_MicPod_count", 0}};
    ASSERT_TRUE(MakeDefaultMockDevice("QMX_SystemHub", fifth, "release", ""));
    // A fifth bar is still built and gets port 5, the number that the first pod has in a system
    // with pods.
    EXPECT_EQ(fifth["QMXAudioBar4"]["portNumber"], 5);
    EXPECT_EQ(fifth["state"]["QMXAudioBar4"], fifth["QMXAudioBar4"]["serialNumber"]);

    // A count far beyond any system is cut rather than built without bound.
    json huge = {{"QMX_SystemHub_count", 1}, {"QMX_AudioBar_count", 4000000000U}, {"QMX_MicPod_count", 1e300}};
    ASSERT_TRUE(MakeDefaultMockDevice("QMX_SystemHub", huge, "release", ""));
    // The hub and 128 others. Neither count fits a 32-bit int, and 1e300 fits no integer type, so
    // a count has to be limited before it is converted.
    EXPECT_EQ(huge["hardwareComponents"].size(), 129U);
}

TEST(QmxDefaultsTest, ManufacturingIdentitiesAreZeros) {
    json document = {{"serialNumber", "MK104K07A123459"},
                     {"QMX_SystemHub_count", 1},
                     {"QMX_AudioBar_count", 1},
                     {"QMX_MicPod_count", 0}};
    // A manufacturing build replaces even the serial number given in the document; a release build
    // keeps it.
    ASSERT_TRUE(MakeDefaultMockDevice("QMX_SystemHub", document, "manufacturing", ""));
    for (const json* part : {&document, &document["QMXAudioBar0"]}) {
        EXPECT_EQ((*part)["serialNumber"], "000000000000000");
        // A board serial number has 19 characters, as its property takes.
        EXPECT_EQ((*part)["state"]["boardSerialNumber"], "0000000000000000000");
        EXPECT_EQ((*part)["state"]["macAddress"], "000000000000");
        EXPECT_EQ((*part)["state"]["activeBootImage"], "F5");
    }
    // Only the presence byte is set, to 0x01 for the one bar; the other bytes that a release build
    // fills stay zero.
    EXPECT_EQ(document["state"]["deviceStatus"],
              "0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x01,0x00,0x00,0x00,0x00,0x00");
    EXPECT_EQ(document["state"]["audioClockVco"], "30");
    EXPECT_EQ(document["state"]["ledLevel"]["D30"], "0x00, 0, 0, 0, 0");
    EXPECT_FALSE(document["state"].contains("speakerVolume"));
    // The property list depends on the build: a release hub has 17.
    EXPECT_EQ(document["dynamicProperties"].size(), 40U);
    EXPECT_EQ(document["QMXAudioBar0"]["dynamicProperties"].size(), 47U);
}

TEST(QmxDefaultsTest, MixerEngineText) {
    const std::string& text = MixerEngineDefaultText();
    EXPECT_EQ(text.size(), 3701U);
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
    // ordered_json keeps the members in the order of the text; plain json would sort them by name
    // and hide a change of order.
    const auto engine = nlohmann::ordered_json::parse(text);
    std::vector<std::string> members;
    for (const auto& [name, value] : engine.items()) {
        members.push_back(name);
    }
    EXPECT_EQ(members, (std::vector<std::string>{"microphoneConfiguration", "auxIn1", "auxIn2", "auxIn3", "auxIn4",
                                                 "auxOut1", "auxOut2", "subwoofer", "speakerEq", "audioBar1",
                                                 "audioBar2", "audioBar3", "audioBar4", "micPod1", "micPod2",
                                                 "nonPCVolumeLevel"}));
    EXPECT_EQ(engine["auxIn3"].size(), 21U);
    EXPECT_TRUE(engine["auxIn4"]["fullSyncMuteMode"].is_null());
    EXPECT_EQ(engine["auxIn1"]["auxGateLevel"], -40);
    EXPECT_EQ(engine["auxOut2"]["outputMix"].size(), 7U);
    EXPECT_EQ(engine["subwoofer"]["crossoverFrequencyHz"], 125);
    EXPECT_EQ(engine["speakerEq"]["uccAudioEq"]["high"], 0);
    EXPECT_EQ(engine["micPod2"]["noiseReductionLevel"], 1);
    EXPECT_EQ(engine["nonPCVolumeLevel"], 25);

    json document = {{"QMX_SystemHub_count", 0}, {"QMX_AudioBar_count", 0}, {"QMX_MicPod_count", 0}};
    ASSERT_TRUE(MakeDefaultMockDevice("QMX_SystemHub", document, "development", ""));
    EXPECT_EQ(document["state"]["mixer-engine"], text);
    // The state holds the engine as text, not as an object, so at() with a member name throws; a
    // reader has to parse the string first.
    EXPECT_THROW((void)document["state"]["mixer-engine"].at("auxIn1"), json::exception);
}

TEST(QmxDefaultsTest, DeviceStatusTexts) {
    struct Case {
        const char* text;
        DeviceStatusBytes bytes;
    };
    // Commas, blanks and tabs separate items and a run of them counts once, but a leading comma
    // gives a zero item. A word that is no number is 0. Prefixes choose the base, so 040, 32 and
    // 0x20 are all 0x20. Only the low eight bits stay: -1 becomes 0xFF and 257 becomes 0x01.
    // Reading ends after sixteen items, so the huge number in twentieth place raises nothing.
    const Case cases[] = {
        {"0x01,0x20,0x20", {0x01, 0x20, 0x20}},
        {"1, abc, 3", {0x01, 0x00, 0x03}},
        {"1,,2", {0x01, 0x02}},
        {"1 ,\t 2,, ,3", {0x01, 0x02, 0x03}},
        {",5", {0x00, 0x05}},
        {"7,", {0x07}},
        {"040 32 0x20 -1 257", {0x20, 0x20, 0x20, 0xFF, 0x01}},
        {"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,99999999999", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseDeviceStatusList({{"state", {{"deviceStatus", c.text}}}}), c.bytes);
    }
    // A status that is not a string reads as sixteen zeros and raises nothing.
    EXPECT_EQ(ParseDeviceStatusList({{"state", {{"deviceStatus", 5}}}}), DeviceStatusBytes{});
    try {
        // 2147483648 is one more than a 32-bit int holds. Unlike a word, which reads as 0, such a
        // number raises an error.
        ParseDeviceStatusList({{"state", {{"deviceStatus", "1,2147483648"}}}});
        ADD_FAILURE() << "no error";
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "stoi argument out of range");
    }

    json document;
    // The document starts as null, so the write has to create the state object, and it writes all
    // sixteen bytes although two are given.
    EXPECT_TRUE(WriteDeviceStatusList({0xAB, 0x01}, document));
    EXPECT_EQ(document["state"]["deviceStatus"],
              "0xab,0x01,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00");

    // A status text too large to read keeps the stored state but not the presence bits.
    json tooLarge = {{"QMX_SystemHub_count", 0}, {"QMX_AudioBar_count", 1}, {"QMX_MicPod_count", 0},
                     {"state", {{"deviceStatus", "99999999999"}}}};
    // The presence bits are put into the status already stored, so its text is read again after
    // the state defaults are in. 99999999999 does not fit an int and raises there: the caller is
    // left with a partly filled document, whose own status text is untouched.
    EXPECT_THROW(MakeDefaultMockDevice("QMX_SystemHub", tooLarge, "manufacturing", ""), std::out_of_range);
    EXPECT_EQ(tooLarge["state"]["deviceStatus"], "99999999999");
    EXPECT_EQ(tooLarge["state"]["fanSpeedPercentage"], "50");
}

TEST(QmxDefaultsTest, WrongKindsAreReportedOrRaised) {
    {
        StdoutCapture output;
        // A bar count of the wrong kind is reported on standard output and the call still answers
        // true. The components then stop at the hub: the pod is dropped as well, though its own
        // count is valid.
        json document = {{"QMX_SystemHub_count", 1}, {"QMX_AudioBar_count", "2"}, {"QMX_MicPod_count", 1}};
        EXPECT_TRUE(MakeDefaultMockDevice("QMX_SystemHub", document, "release", ""));
        EXPECT_NE(output.Text().find("type must be number, but is string"), std::string::npos) << output.Text();
        EXPECT_EQ(document["hardwareComponents"].size(), 1U);
        EXPECT_FALSE(document.contains("QMXMicPod0"));
        EXPECT_EQ(document["state"]["deviceStatus"].get<std::string>().substr(50, 4), "0x01");
    }
    {
        // Booleans and fractions are taken as counts: true is 1 and 1.9 is cut to 1, which makes a
        // hub and one bar.
        json document = {{"QMX_SystemHub_count", true}, {"QMX_AudioBar_count", 1.9}, {"QMX_MicPod_count", false}};
        EXPECT_TRUE(MakeDefaultMockDevice("QMX_SystemHub", document, "release", ""));
        EXPECT_EQ(document["hardwareComponents"].size(), 2U);
    }
    {
        json document = {{"QMX_SystemHub_count", 1}, {"QMX_AudioBar_count", 1}, {"QMX_MicPod_count", 0},
                         {"state", {{"iotBlock", {{"a", 1}}}}}};
        // Unlike a wrong count, a wrong kind inside the state is raised to the caller. The bar is
        // in the document by then and the mixer text is not, so components are built before the
        // state is complete.
        try {
            MakeDefaultMockDevice("QMX_SystemHub", document, "release", "");
            ADD_FAILURE() << "no error";
        } catch (const json::type_error& error) {
            EXPECT_NE(std::string(error.what()).find("type must be string, but is object"), std::string::npos);
        }
        EXPECT_TRUE(document.contains("QMXAudioBar0"));
        EXPECT_FALSE(document["state"].contains("mixer-engine"));
    }
    {
        json document = {{"QMX_SystemHub_count", 1}, {"QMX_AudioBar_count", 1}, {"QMX_MicPod_count", 0}};
        // An unknown build answers false, but some defaults are already written: false does not
        // mean that the document is unchanged.
        EXPECT_FALSE(MakeDefaultMockDevice("QMX_SystemHub", document, "beta", ""));
        EXPECT_EQ(document["state"]["usbSpeedMode"], 2);
        EXPECT_FALSE(document["state"].contains("deviceStatus"));
    }
    {
        // State members that the document brings are kept whatever their kind; the defaults
        // neither replace them nor merge into them.
        json document = {{"state", {{"geometryInfo", "mine"}, {"roomDimensions", 1}}}};
        EXPECT_TRUE(MakeDefaultMockDevice("QMX_SystemHub-0-0", document, "development", ""));
        EXPECT_EQ(document["state"]["geometryInfo"], "mine");
        EXPECT_EQ(document["state"]["roomDimensions"], 1);
    }
}

}  // namespace
}  // namespace zelkor::mock
