// Default documents of the cameras and audio bars, the identity generators and the bundled mock
// devices.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "mock/DefaultDocuments.h"
#include "mock/MockPath.h"

namespace zelkor::mock {
namespace {

using nlohmann::json;

// The JSON patch from `a` to `b`, short enough to read when documents differ.
std::string Differences(const json& a, const json& b) {
    // Equal documents give the empty patch, whose text is "[]", and callers compare with exactly
    // that. The cut at 2000 characters only shortens a failure message; it can't turn a difference
    // into "[]".
    return json::diff(a, b).dump().substr(0, 2000);
}

// The document comes in by value, so a caller's seed stays as it was, and the copy filled in place
// by MakeDefaultMockDevice is returned. That also happens for a refused type or build, which lets
// the tests see what was written then. With `result` left null the answer is dropped.
json Build(const std::string& type, const std::string& buildType, json document = json::object(),
           const std::string& firmware = "", bool* result = nullptr) {
    const bool supported = MakeDefaultMockDevice(type, document, buildType, firmware);
    if (result != nullptr) {
        *result = supported;
    }
    return document;
}

// Counts members instead of comparing whole documents, since addresses and serial numbers are
// drawn anew when none are given. A member added to a product's defaults changes the numbers in
// this table.
TEST(DefaultDocumentsTest, ProductsAndBuildTypes) {
    struct Case {
        const char* type;
        const char* build;
        // A refused pair can still leave a filled document: "kbr5" with "beta" returns false but
        // has 13 state members. Only the return value tells whether the pair is supported.
        bool result;
        std::size_t stateMembers;
        std::size_t components;  // "hardwareComponents" entries, 0 when absent
        bool dynamic;
        // String members expected beside "type", "buildType" and "state"; they also enter the
        // total checked at the end of the loop.
        std::vector<const char*> topLevel;
    };
    const Case cases[] = {
        {"kbr5", "release", true, 49, 0, true, {"serialNumber"}},
        {"kbr5", "development", true, 49, 0, true, {"serialNumber"}},
        {"kbr5", "manufacturing", true, 17, 0, true, {"serialNumber"}},
        {"kbr5", "beta", false, 13, 0, true, {"serialNumber"}},
        {"kbr6", "release", true, 43, 2, true, {"boxAddress", "firmwareVersion"}},
        {"kbr6", "manufacturing", false, 1, 0, false, {}},
        {"dual-kbr", "development", true, 43, 3, true, {"boxAddress", "firmwareVersion"}},
        {"kbr7", "release", true, 54, 2, true, {"serialNumber"}},
        {"kbr7", "manufacturing", true, 36, 0, true, {"serialNumber"}},
        {"kbr8", "release", true, 54, 3, true, {"serialNumber"}},
        {"rk47", "release", true, 49, 0, false, {"serialNumber", "firmwareVersion"}},
        {"rk47", "manufacturing", false, 49, 0, false, {"serialNumber", "firmwareVersion"}},
        {"generic-uvc", "development", true, 21, 0, false, {"serialNumber", "friendlyName"}},
        {"generic-uvc", "manufacturing", false, 21, 0, false, {"serialNumber", "friendlyName"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.build);
        bool result = false;
        const json document = Build(c.type, c.build, json::object(), "", &result);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(document["type"], c.type);
        EXPECT_EQ(document["buildType"], c.build);
        EXPECT_EQ(document["state"].size(), c.stateMembers);
        // The document is const, and operator[] with a missing key is undefined on a const object,
        // so contains has to come first.
        EXPECT_EQ(document.contains("hardwareComponents") ? document["hardwareComponents"].size() : 0U,
                  c.components);
        EXPECT_EQ(document.contains("dynamicProperties"), c.dynamic);
        for (const char* member : c.topLevel) {
            EXPECT_TRUE(document[member].is_string()) << member;
        }
        // The exact total catches members that no other check names. The 3 stands for "type",
        // "buildType" and "state": "kbr6" with "release" must have 3 + 2 + 1 + 1 = 7 members,
        // "kbr6" with "manufacturing" just 3.
        EXPECT_EQ(document.size(), 3 + c.topLevel.size() + (c.dynamic ? 1 : 0) + (c.components ? 1 : 0));
    }

    // Types must match exactly: a trailing space, other letter case or an empty text is refused.
    // The document then gets the two texts it was asked for and nothing else, not even a "state".
    for (const char* type : {"kbr7 ", "KBR7", "unknown", ""}) {
        // Starts as true so that the check below passes only if Build really wrote false.
        bool result = true;
        const json document = Build(type, "release", json::object(), "", &result);
        EXPECT_FALSE(result);
        EXPECT_EQ(document, json({{"type", type}, {"buildType", "release"}}));
    }
}

TEST(DefaultDocumentsTest, StateValues) {
    struct Case {
        const char* type;
        const char* build;
        // Keys from the document's root, so one table reaches both the state and top-level members
        // such as the "firmwareVersion" of "kbr6".
        KeyPath path;
        // JSON equality tells texts from numbers: "activeBootImage" has to be the text "2", while
        // "usbSpeed" has to be the number 3.
        json value;
    };
    // Sixteen equal entries, separated by a comma and a space; the text must match to the
    // character.
    const std::string flatEq = "0x0400, 0x0400, 0x0400, 0x0400, 0x0400, 0x0400, 0x0400, 0x0400, "
                               "0x0400, 0x0400, 0x0400, 0x0400, 0x0400, 0x0400, 0x0400, 0x0400";
    const Case cases[] = {
        {"kbr5", "release", {"state", "firmwareVersion"}, "1.4.67187"},
        {"kbr5", "release", {"state", "activeBootImage"}, "2"},
        {"kbr5", "release", {"state", "displayBrightness"}, 300},
        {"kbr5", "release", {"state", "usbSpeed"}, 3},
        {"kbr5", "release", {"state", "speakerBassLevel"}, "25"},
        {"kbr5", "release", {"state", "time"}, "12:00:00"},
        {"kbr5", "release", {"state", "iotBlock"}, "{}"},
        {"kbr5", "manufacturing", {"state", "microphoneSelect"}, "0"},
        {"kbr6", "release", {"state", "firmwareVersion"}, "3.1.79"},
        {"kbr6", "development", {"state", "firmwareVersion"}, "103.1.79"},
        {"kbr6", "development", {"firmwareVersion"}, "103.1.79"},
        {"kbr6", "release", {"state", "echoReductionLevel"}, "High"},
        {"kbr6", "release", {"state", "barAddressSecondary"}, "000000000000"},
        {"kbr6", "manufacturing", {"state", "defaultDeviceStatus"}, "default"},
        {"kbr7", "release", {"state", "firmwareVersion"}, "1.1.206439"},
        {"kbr7", "release", {"state", "speakerVolume"}, "13"},
        {"kbr7", "release", {"state", "microphoneEq", "segment7"}, flatEq},
        {"kbr7", "release", {"state", "rpiDataStorage1"}, std::string(149, '0').replace(2, 145, [] {
             std::string s;
             // Builds 49 times ",00", which is 147 characters, two more than the gap to fill.
             for (int i = 1; i < 50; ++i) s += ",00";
             // The cut to 145 characters drops the last "00" and leaves its comma. The outer text
             // keeps two zeros at each end, so the result is fifty "00" groups with 49 commas: 100
             // + 49 = 149 characters.
             return s.substr(0, 145);
         }())},
        {"kbr7", "release", {"state", "deviceStatus"},
         "0x01,0x20,0x20,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x01,0x00,0x00,0x20,0x00,0x00"},
        {"kbr8", "release", {"state", "deviceStatus"},
         "0x01,0x20,0x20,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x03,0x00,0x00,0x20,0x00,0x00"},
        {"kbr7", "release", {"state", "geometryInfo", "y_limit_far"}, 7500},
        {"kbr8", "release", {"state", "geometryInfo", "bar1_y"}, 10660},
        {"kbr8", "release", {"state", "roomDimensionsInternal", "x_limit_left"}, -9000},
        {"kbr8", "release", {"state", "calibratedSecondBarInfo", "x"}, 3000},
        {"kbr7", "release", {"state", "geometryInfo", "orientation_to_bar0"}, 2},
        {"kbr7", "release", {"state", "zoning", "zoningControlMode"}, "Disable"},
        {"kbr7", "release", {"state", "zoning", "zoneDefinitionIndex7", "point7", "z"}, 0},
        {"kbr7", "release", {"state", "identifyBarLed"}, 1},
        {"kbr7", "manufacturing", {"state", "ledLevel", "D33"}, "0x03, 0, 0, 0, 0"},
        {"kbr7", "manufacturing", {"state", "clock12mhz"}, "30"},
        {"rk47", "release", {"state", "panValue"}, 0},
        {"rk47", "release", {"state", "exposureCompensationValue"}, -9},
        {"generic-uvc", "release", {"state", "focusAuto"}, "Off"},
        {"rk47", "release", {"state", "firmwareVersion"}, "9.1.78"},
        {"rk47", "release", {"state", "usbSpeed"}, 4},
        {"rk47", "release", {"state", "goToPreset"}, 127},
        {"generic-uvc", "release", {"state", "whiteBalanceValue"}, "4000"},
        {"generic-uvc", "release", {"friendlyName"}, "Mock camera"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.build + " " + JoinMockPath(c.path));
        json document = Build(c.type, c.build);
        // A pointer can be moved one level down per key without copying the subtree, which a
        // reference could not do.
        const json* value = &document;
        for (const auto& key : c.path) {
            // Must stay ahead of the lookup, because operator[] on a const object needs the key to
            // exist. contains is also false for a value that is no object, so a path that runs
            // through a plain value fails here. The assertion ends the whole test, not just this
            // case.
            ASSERT_TRUE(value->contains(key));
            value = &(*value)[key];
        }
        EXPECT_EQ(*value, c.value);
    }
    // A firmware version passed by the caller replaces the product's default; the empty text used
    // in the table above selects the default.
    EXPECT_EQ(Build("kbr5", "release", json::object(), "2.0.1")["state"]["firmwareVersion"], "2.0.1");
    // The "development" default of "kbr6" is "103.1.79" against "3.1.79" for "release", but a
    // version that is passed in is taken literally, without such a change.
    EXPECT_EQ(Build("kbr6", "development", json::object(), "2.0.1")["firmwareVersion"], "2.0.1");
    EXPECT_EQ(Build("generic-uvc", "release", json::object(), "2.0.1")["state"]["firmwareVersion"], "2.0.1");
}

TEST(DefaultDocumentsTest, IdentitiesAreKeptAndComponentsFollowTheAddresses) {
    // The identity choice: serial number, box address, state box address, else a new one.
    EXPECT_EQ(Build("kbr5", "release", {{"serialNumber", "S1"}, {"boxAddress", "B"}})["state"]["serialNumber"], "S1");
    EXPECT_EQ(Build("kbr5", "release", {{"boxAddress", "B2"}})["serialNumber"], "B2");
    EXPECT_EQ(Build("rk47", "release", {{"state", {{"boxAddress", "B3"}}}})["serialNumber"], "B3");

    // This product keeps its identity in "boxAddress", so a seed that has only a serial number
    // must hand it over to that member and to the first hardware component.
    const json kbr6 = Build("kbr6", "release", {{"serialNumber", "AA0000000001"}});
    EXPECT_EQ(kbr6["boxAddress"], "AA0000000001");
    // Compared as a whole object, so the first entry has exactly these three members and, unlike
    // the bars after it, no "portNumber".
    EXPECT_EQ(kbr6["hardwareComponents"][0],
              json({{"deviceId", 0}, {"macAddress", "AA0000000001"}, {"model", "LinkUnit"}}));
    // The bar's address is drawn, so it can only be compared with the copy in the state. Both
    // places have to name the same bar.
    EXPECT_EQ(kbr6["hardwareComponents"][1]["macAddress"], kbr6["state"]["barAddressPrimary"]);
    EXPECT_EQ(kbr6["hardwareComponents"][1]["portNumber"], 1);

    const json dual = Build("dual-kbr", "release");
    EXPECT_EQ(dual["hardwareComponents"][2]["macAddress"], dual["state"]["barAddressSecondary"]);
    EXPECT_EQ(dual["hardwareComponents"][2]["portNumber"], 2);

    // The seed mixes members the defaults know, members they don't know and a partly filled nested
    // object, to show that defaults fill gaps and never replace what is stored here.
    const json kept = Build("kbr8", "release",
                            {{"state", {{"boxAddress", "AABOX0000001"},
                                        {"barAddressPrimary", "AAPRI0000001"},
                                        {"barAddressSecondary", "000000000000"},
                                        {"iotBlock", "{\"a\":1}"},
                                        {"userValue", "mine"},
                                        {"geometryInfo", {{"orientation_to_bar0", 0}, {"extra", 1}}}}}});
    // "kbr8" has three components by default. A secondary address of twelve zeros means no second
    // bar, which leaves the box and the primary bar.
    EXPECT_EQ(kept["hardwareComponents"].size(), 2U);
    EXPECT_EQ(kept["hardwareComponents"][0]["macAddress"], "AABOX0000001");
    EXPECT_EQ(kept["hardwareComponents"][1]["macAddress"], "AAPRI0000001");
    EXPECT_EQ(kept["state"]["iotBlock"], "{\"a\":1}");
    EXPECT_EQ(kept["state"]["userValue"], "mine");
    EXPECT_EQ(kept["state"]["geometryInfo"]["orientation_to_bar0"], 0);
    EXPECT_EQ(kept["state"]["geometryInfo"]["extra"], 1);
    // This limit was not in the seed. Its presence shows that nested objects are merged member by
    // member: a stored "geometryInfo" is completed, not taken as finished.
    EXPECT_EQ(kept["state"]["geometryInfo"]["x_limit_left"], -9000);

    // A generic camera keeps the ids and the name that identify it.
    const json camera = Build("generic-uvc", "release",
                              {{"friendlyName", "Desk cam"}, {"state", {{"vid", "0x1234"}, {"pid", "0xabcd"}}}});
    EXPECT_EQ(camera["state"]["vid"], "0x1234");
    EXPECT_EQ(camera["state"]["pid"], "0xabcd");
    EXPECT_EQ(camera["friendlyName"], "Desk cam");
    // A generic camera's drawn serial number ends with its friendly name in parentheses, as in
    // "MK123A45B678901(Desk cam)". regex_match needs the whole text to fit, so nothing may follow.
    EXPECT_TRUE(std::regex_match(camera["serialNumber"].get<std::string>(),
                                 std::regex("MK[0-9]{3}[A-Z][0-9]{2}[A-Z][0-9]{6}\\(Desk cam\\)")));
    // Without stored ids both are drawn, as "0x" and four lower-case hex digits. The values differ
    // from run to run, so only their form can be checked.
    const json drawn = Build("generic-uvc", "release");
    EXPECT_TRUE(std::regex_match(drawn["state"]["vid"].get<std::string>(), std::regex("0x[0-9a-f]{4}")));
    EXPECT_TRUE(std::regex_match(drawn["state"]["pid"].get<std::string>(), std::regex("0x[0-9a-f]{4}")));
}

// Shows how far a build gets before it throws. A caller that catches the error holds a document
// with "type" set and its state unchanged, and perhaps with a serial number.
TEST(DefaultDocumentsTest, WrongMemberKindsRaiseTheTypeError) {
    struct Case {
        const char* type;
        json document;
        const char* text;
        // Tells on which side of the identity step the error falls. A wrong identity member throws
        // before a serial number is written; a wrong "iotBlock" or second bar address is met only
        // afterwards.
        bool serialWritten;
    };
    const Case cases[] = {
        {"kbr5", {{"serialNumber", 5}}, "type must be string, but is number", false},
        {"kbr6", {{"boxAddress", nullptr}}, "type must be string, but is null", false},
        {"kbr7", {{"state", {{"boxAddress", {1}}}}}, "type must be string, but is array", false},
        {"kbr5", {{"state", {{"iotBlock", json::object()}}}}, "type must be string, but is object", true},
        {"rk47", {{"state", {{"iotBlock", 1}}}}, "type must be string, but is number", true},
        {"kbr7", {{"state", {{"barAddressSecondary", true}}}}, "type must be string, but is boolean", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document.dump());
        json document = c.document;
        // EXPECT_THROW would not give access to the message, so the error is caught by hand. An
        // exception of another type leaves the loop and fails the test.
        try {
            MakeDefaultMockDevice(c.type, document, "release", "");
            ADD_FAILURE() << "no error";
        } catch (const json::type_error& error) {
            // A search, not a comparison, because the JSON library puts its own prefix with an
            // error number in front of this text.
            EXPECT_NE(std::string(error.what()).find(c.text), std::string::npos) << error.what();
        }
        EXPECT_EQ(document["type"], c.type);
        // The state must equal the given one, so no defaults may be left half merged. A null value
        // stands for an absent state on both sides, which keeps a newly created state from passing
        // unnoticed.
        EXPECT_EQ(document.contains("state") ? document["state"] : json(),
                  c.document.contains("state") ? c.document["state"] : json());
        EXPECT_EQ(document.contains("serialNumber") && document["serialNumber"].is_string(), c.serialWritten);
    }
}

// Identities drawn by one process are never drawn twice, also many within one second (a folder of
// seeds read at once): two devices never share an id.
TEST(DefaultDocumentsTest, IdentitiesDrawnByOneProcessAreAllDistinct) {
    const struct {
        const char* what;
        std::string (*draw)();
    } kinds[] = {{"serial numbers", MakeMockSerialNumber}, {"addresses", MakeMockAddress}};
    for (const auto& kind : kinds) {
        std::set<std::string> drawn;
        std::vector<std::string> twice;
        for (int i = 0; i < 3000; ++i) {
            const std::string identity = kind.draw();
            // insert reports false when the value is already in the set. Repeats are collected
            // instead of failing at once, so that one message lists them all.
            if (!drawn.insert(identity).second) {
                twice.push_back(identity);
            }
        }
        EXPECT_EQ(twice, std::vector<std::string>{}) << kind.what;
    }
}

TEST(DefaultDocumentsTest, IdentityTexts) {
    // Fifteen characters in all; the address form below has twelve, "AA" and ten upper-case hex
    // digits. Other tests mask drawn identities by these same forms, so a change here has to be
    // made there too.
    const std::regex serial("MK[0-9]{3}[A-Z][0-9]{2}[A-Z][0-9]{6}");
    const std::regex address("AA[0-9A-F]{10}");
    for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(std::regex_match(MakeMockSerialNumber(), serial));
        EXPECT_TRUE(std::regex_match(MakeMockAddress(), address));
    }
    // The number is padded with zeros to `width` digits and loses its high digits when it is too
    // long: 5 becomes "005", and 1000 in base 10 with width 3 becomes "000". Width counts digits,
    // not characters: 35 is one digit in base 36 and is written "35".
    struct Case {
        std::uint64_t value;
        int base;
        int width;
        const char* text;
    };
    const Case cases[] = {
        {255, 16, 2, "FF"}, {256, 16, 2, "00"},      {5, 10, 3, "005"},  {1000, 10, 3, "000"},
        {999, 10, 3, "999"}, {8, 8, 2, "10"},        {64, 8, 2, "00"},   {35, 36, 1, "35"},
        {123456789, 10, 8, "23456789"},              {0, 16, 6, "000000"},
        {0xFFFFFF, 16, 6, "FFFFFF"}, {0x1000000, 16, 6, "000000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ToBaseNText(c.value, c.base, c.width), c.text) << c.value << " " << c.base << " " << c.width;
    }
}

TEST(DefaultDocumentsTest, BundledDevicesAreTheDefaultsOfTheirIdentity) {
    // Three steps up from test/mock/DefaultDocumentsTest.cpp lead to the root that holds
    // "mock-devices". The path is fixed when compiling, so the source tree must still be reachable
    // from there when the test runs.
    const auto folder = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "mock-devices";
    std::vector<std::string> seen;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".json") {
            continue;
        }
        SCOPED_TRACE(entry.path().string());
        seen.push_back(entry.path().filename().string());
        const json bundled = json::parse(std::ifstream(entry.path()));
        // The hub's defaults depend on how many devices it has, so it takes a longer seed below
        // and is left out of the rebuild check.
        const bool qmx = bundled["type"] == "QMX_SystemHub";
        if (!qmx) {
            // Building defaults over a whole bar or camera document keeps it as it is.
            json rebuilt = bundled;
            ASSERT_TRUE(MakeDefaultMockDevice(bundled["type"], rebuilt, bundled["buildType"], ""));
            EXPECT_EQ(Differences(rebuilt, bundled), "[]");
        }

        // From the identity alone: equal up to the addresses and serial numbers the builders draw.
        json seed = {{"serialNumber", bundled["serialNumber"]}};
        if (qmx) {
            // The seed needs these counts besides the identity, or the hub would be built without
            // the bundled number of devices.
            for (const char* count : {"QMX_SystemHub_count", "QMX_AudioBar_count", "QMX_MicPod_count"}) {
                seed[count] = bundled[count];
            }
        }
        ASSERT_TRUE(MakeDefaultMockDevice(bundled["type"], seed, bundled["buildType"], ""));
        const std::regex drawn("MK[0-9]{3}[A-Z][0-9]{2}[A-Z][0-9]{6}|AA[0-9A-F]{10}");
        const std::string identity = bundled["serialNumber"];
        // Replaces drawn identities in the dumped text, which reaches them at any depth and inside
        // longer texts: "AA0000000001" becomes "ID" wherever it stands. Parsing the text again
        // allows a readable patch.
        const auto masked = [&](const json& document) {
            std::string text = document.dump();
            text = std::regex_replace(text, drawn, "ID");
            return json::parse(text);
        };
        // Checked on its own, since masking would hide a changed serial number that still has the
        // drawn form.
        EXPECT_EQ(seed["serialNumber"], identity);
        EXPECT_EQ(Differences(masked(seed), masked(bundled)), "[]");
    }
    // A directory iterator gives no fixed order. The sorted list then proves that the loop really
    // met these files, as an empty folder would otherwise pass without a single check.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"kbr5.json", "kbr7.json", "qmx-hub.json", "rk47.json"}));
}

TEST(DefaultDocumentsTest, ManyThreadsBuildDocumentsAtOnce) {
    std::vector<std::thread> threads;
    // Sized before the first thread starts and never resized. Each thread writes only its own
    // element, so no lock is needed.
    std::vector<int> failures(16, 0);
    for (int t = 0; t < 16; ++t) {
        // `t` is copied because the loop goes on changing it while the thread runs. `failures` may
        // be a reference because all threads are joined before it goes out of scope.
        threads.emplace_back([t, &failures] {
            static const char* types[] = {"kbr5", "kbr6", "dual-kbr", "kbr7", "kbr8", "rk47", "generic-uvc",
                                          "QMX_SystemHub-4-2"};
            for (int i = 0; i < 20; ++i) {
                json document = json::object();
                // Threads start at different types and move on together, so different products are
                // built at the same time: thread 0 begins with "kbr5", thread 9 with "kbr6".
                // Twenty rounds take each thread through all eight types at least twice.
                if (!MakeDefaultMockDevice(types[(t + i) % 8], document, "release", "")) {
                    ++failures[t];
                }
            }
        });
    }
    // Joining has to come before the results are read, and destroying a thread that was not joined
    // would end the process.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, std::vector<int>(16, 0));
}

}  // namespace
}  // namespace zelkor::mock
