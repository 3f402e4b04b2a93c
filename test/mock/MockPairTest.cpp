// What a generated mock device keeps and answers, in a watched folder and on the mock server
// alike: zone gains and flags, the room system's room record, texts of addresses, the boot image
// and a manufacturing document's self-tests and power-port readings, also for a new manager.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "MockDevicePair.h"

namespace zelkor::test {
namespace {
namespace pairs {

using device::command::Response;
using mock_pair::Seed;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kFolder = 0;
constexpr int kServed = 1;
const char* const kSides[] = {"folder", "served"};

// One request and what it must answer: a set (values or a text) or a get, and the check of its
// response; `readBack` names the property whose get then shows what the set stored (empty: none).
struct Step {
    std::string name;
    std::vector<std::int32_t> values;
    std::string text;
    std::function<std::string(const Response&)> shown;  // what a get of `readBack` answers
    std::string expected;
    std::string readBack;
};

std::string Outcome(const Response& r) {
    return std::to_string(r.code) + " " + r.statusName + " " + r.message + " " + r.detail;
}

std::shared_ptr<Response> Run(Device& device, const Step& step) {
    if (!step.text.empty()) {
        return mock_pair::SetText(device, step.name, step.text);
    }
    return step.values.empty() ? mock_pair::Get(device, step.name) : mock_pair::Set(device, step.name, step.values);
}

std::string Number(const Response& r) {
    return r.payloadKind == device::command::kPayloadNumber64 ? std::to_string(r.value64) : std::to_string(r.value);
}
std::string Text(const Response& r) { return r.valueText; }

// The steps that one seed's device runs.
struct Script {
    Seed seed;
    std::vector<Step> steps;
};

// Runs each seed's steps on its device on both sides (one pair of managers for all seeds): each
// request succeeds, and a set's property reads back what was asked, on each side and for a new
// manager on the same documents.
void RunOnBothSides(const std::vector<Script>& scripts) {
    std::vector<Seed> seeds;
    for (const Script& script : scripts) {
        seeds.push_back(script.seed);
    }
    mock_pair::Pair pair(seeds);
    // Per seed and side, the last value each property was given.
    std::vector<std::map<std::string, const Step*>> kept[2];
    for (int side : {kFolder, kServed}) {
        kept[side].resize(scripts.size());
        for (std::size_t i = 0; i < scripts.size(); ++i) {
            const auto device = pair.DeviceOf(i, side);
            ASSERT_TRUE(device) << kSides[side] << " " << mock_pair::Describe(scripts[i].seed);
            for (const Step& step : scripts[i].steps) {
                SCOPED_TRACE(std::string(kSides[side]) + " " + mock_pair::Describe(scripts[i].seed) + " " + step.name +
                             " " + step.text + " " + testing::PrintToString(step.values));
                const auto r = Run(*device, step);
                if (r->code != 200) {
                    ADD_FAILURE() << Outcome(*r);
                    continue;
                }
                if (step.readBack.empty()) {
                    EXPECT_EQ(step.shown(*r), step.expected);
                    continue;
                }
                const auto read = mock_pair::Get(*device, step.readBack);
                EXPECT_EQ(read->code, 200) << Outcome(*read);
                EXPECT_EQ(step.shown(*read), step.expected);
                kept[side][i][step.readBack] = &step;
            }
        }
    }
    pair.Renew();
    for (int side : {kFolder, kServed}) {
        for (std::size_t i = 0; i < scripts.size(); ++i) {
            const auto device = pair.DeviceOf(i, side);
            ASSERT_TRUE(device) << kSides[side] << " " << mock_pair::Describe(scripts[i].seed);
            for (const auto& [name, step] : kept[side][i]) {
                EXPECT_EQ(step->shown(*mock_pair::Get(*device, name)), step->expected)
                    << kSides[side] << " " << mock_pair::Describe(scripts[i].seed) << " new manager " << name;
            }
        }
    }
}

Step SetNumber(const std::string& name, std::int32_t value) {
    return Step{name, {value}, {}, Number, std::to_string(value), name};
}

TEST(MockPairTest, ZoneGainsAndFlagsAreKeptInEveryZoningMode) {
    std::vector<Step> steps;
    for (const char* mode : {"Disable", "Config", "Enable"}) {
        steps.push_back(Step{"zoning_control_mode", {}, mode, Text, mode, "zoning_control_mode"});
        for (const char* gain : {"zone_inclusion_max_gain", "zone_exclusion_min_gain", "zone_undefined_min_gain"}) {
            for (const std::int32_t value : {-12, 7, 12, 0}) {
                steps.push_back(SetNumber(gain, value));
            }
        }
        for (const char* flags : {"zone_definition_flags", "zone_enable_flags", "zone_type_flags",
                                  "zone_permanence_flags"}) {
            steps.push_back(SetNumber(flags, 0x12345));
            // Its bytes, most significant first.
            steps.push_back(Step{flags, {0x01, 0x02, 0x03}, {}, Number, std::to_string(0x010203), flags});
        }
    }
    RunOnBothSides({{Seed{2, "kbr7-room", 0, 1, 3, 0, "MK900S000000001"}, steps},
                    {Seed{2, "room", 1, 2, 0, 0, "MK900S000000002"}, steps}});
}

std::string Limits(const device::command::response::Limits& l) {
    return std::to_string(l.x_limit_left) + "," + std::to_string(l.x_limit_right) + "," +
           std::to_string(l.y_limit_near) + "," + std::to_string(l.y_limit_far) + "," +
           std::to_string(l.z_limit_down) + "," + std::to_string(l.z_limit_up);
}

// The room system's room record and the kbr7/kbr8's room limits, both six numbers.
TEST(MockPairTest, RoomLimitsAreKept) {
    const auto qmx = [](const Response& r) { return Limits(r.qmxRoomDimensions); };
    const auto bar = [](const Response& r) { return Limits(r.roomDimensions); };
    RunOnBothSides({{Seed{5, "hub-2-1-x", 0, 2, 1, 0, "MK900S000000003"},
                     {Step{"qmx_room_dimensions", {-3000, 3000, 10, 6000, 2000, 2100}, {}, qmx,
                           "-3000,3000,10,6000,2000,2100", "qmx_room_dimensions"},
                      Step{"qmx_room_dimensions", {-1, 1, 0, 2, 3, 4}, {}, qmx, "-1,1,0,2,3,4", "qmx_room_dimensions"}}},
                    {Seed{2, "kbr7-room", 1, 2, 0, 0, "MK900S000000004"},
                     {Step{"room_dimensions", {-3000, 3000, 10, 6000, 2000, 2100, 0, 0, 0, 0}, {}, bar,
                           "-3000,3000,10,6000,2000,2100", "room_dimensions"}}}});
}

// A manufacturing part's address is set as a box address is: six hexadecimal pairs, written with
// any of , ; : . | between them or none, or its six bytes; the text it reads is one it takes.
TEST(MockPairTest, AddressTextsSetTheAddress) {
    std::vector<Step> steps;
    for (const auto& [given, read] : std::vector<std::pair<std::string, std::string>>{
             {"aa:bb:cc:dd:ee:ff", "aabbccddeeff"},
             {"000000000000", "000000000000"},
             {"A1B2C3D4E5F6", "a1b2c3d4e5f6"},
             {"01.02.03.04.05.06", "010203040506"},
             {"1;2|3,4:5.6", "010203040506"}}) {
        steps.push_back(Step{"mac_address", {}, given, Text, read, "mac_address"});
    }
    steps.push_back(Step{"mac_address", {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}, {}, Text, "123456789abc", "mac_address"});
    RunOnBothSides({{Seed{5, "hub-1-1-x", 2, 0, 4, 0, "MK900S000000005"}, steps},
                    {Seed{6, "SP-bar", 2, 1, 0, 0, "MK900S000000006"}, steps},
                    {Seed{7, "MP-pod", 2, 1, 0, 0, "MK900S000000007"}, steps}});
    // A text that is no address is refused with what the property takes, and sets nothing.
    mock_pair::Pair pair({Seed{5, "hub-1-1-x", 2, 0, 4, 0, "MK900S000000008"}});
    for (int side : {kFolder, kServed}) {
        const auto device = pair.DeviceOf(0, side);
        ASSERT_TRUE(device);
        for (const char* text : {"aa:bb", "aabbccddeef", "aa:bb:cc:dd:ee:ff:00", "gg:bb:cc:dd:ee:ff", "aa bb cc dd ee ff"}) {
            const auto r = mock_pair::SetText(*device, "mac_address", text);
            EXPECT_EQ(r->code, 417) << kSides[side] << " " << text;
            EXPECT_EQ(r->message, std::string("ValueFormException: mac_address takes the six bytes of the address: six whole "
                                              "numbers from 0 to 255, or a text such as aa:bb:cc:dd:ee:ff, not the text \"") +
                                      text + "\".")
                << kSides[side];
        }
        EXPECT_EQ(mock_pair::Get(*device, "mac_address")->valueText, "000000000000") << kSides[side];
    }
}

// The boot image a device runs is read from its document ("F2", "F5", or an image's number).
TEST(MockPairTest, TheBootImageIsReadFromTheDocument) {
    const auto image = [](const Response& r) {
        return r.payloadKind == device::command::kPayloadText ? r.valueText : std::to_string(r.value) + " " + r.valueText;
    };
    const struct {
        Seed seed;
        std::string read;
    } cases[] = {
        {Seed{6, "SP-bar", 0, 1, 0, 0, "MK900S000000010"}, "2 "},
        {Seed{6, "SP-bar", 2, 1, 0, 0, "MK900S000000011"}, "5 "},
        {Seed{7, "MP-pod", 1, 1, 0, 0, "MK900S000000012"}, "2 "},
        {Seed{7, "MP-pod", 2, 1, 0, 0, "MK900S000000013"}, "5 "},
        {Seed{5, "hub-1-1-x", 2, 0, 4, 0, "MK900S000000014"}, "Current image: 5; Next image: 5"},
        {Seed{2, "kbr7-room", 0, 1, 1, 0, "MK900S000000015"}, "2 F2"},
        {Seed{0, "kbr5", 0, 1, 0, 0, "MK900S000000016"}, "2 "},
    };
    std::vector<Script> scripts;
    for (const auto& c : cases) {
        scripts.push_back({c.seed, {Step{"active_boot_image", {}, {}, image, c.read, ""}}});
    }
    RunOnBothSides(scripts);
}

// A manufacturing document answers alike in a folder and on the server: the hub's power-port
// readings give their texts, and a bar's self-tests start on a set and read their results.
TEST(MockPairTest, AManufacturingDocumentAnswersAlikeOnBothSides) {
    std::vector<Script> scripts(2);
    scripts[0].seed = Seed{5, "hub-1-1-x", 2, 0, 4, 0, "MK900S000000020"};
    const auto prefix = [](std::size_t length) {
        return [length](const Response& r) { return r.valueText.substr(0, length); };
    };
    for (int port = 0; port < 6; ++port) {
        const std::string n = std::to_string(port);
        scripts[0].steps.push_back(Step{"poe_status_" + n, {}, {}, prefix(10), "Is Fault: ", ""});
        scripts[0].steps.push_back(Step{"poe_voltage_" + n, {}, {}, prefix(22), "PoE Port Voltage(mV): ", ""});
        scripts[0].steps.push_back(Step{"poe_current_" + n, {}, {}, prefix(22), "PoE Port Current(mA): ", ""});
    }
    scripts[1].seed = Seed{2, "kbr7-room", 2, 1, 0, 0, "MK900S000000021"};
    // Each test's set, then the results its reads give: the sequence of its run, then 0.
    const struct {
        const char* name;
        std::vector<int> results;
    } tests[] = {
        {"aux_in_detect", {1, 6, 0}},
        {"aux_out_detect", {1, 6, 0}},
        {"test_eeprom", {1, 128, 6, 0}},
        {"test_emmc", {1, 32768, 4096, 0}},
        {"test_emmc_chip1", {1, 32768, 4096, 0}},
    };
    for (const auto& test : tests) {
        scripts[1].steps.push_back(Step{test.name, {1}, {}, [](const Response&) { return std::string(); }, "", ""});
        for (const int result : test.results) {
            scripts[1].steps.push_back(Step{test.name, {}, {}, Number, std::to_string(result), ""});
        }
    }
    RunOnBothSides(scripts);
}

// A set of a generated value that starts no run (a hub's PoE run control, whose generator draws
// 0 or 1) is taken and answered as a set, whatever the generator draws at that moment; its reads
// go on giving what the generator makes. Asked many times, so that every draw is met.
TEST(MockPairTest, ASetOfAGeneratedValueIsTakenWhateverTheGeneratorDraws) {
    const std::vector<Seed> seeds{Seed{5, "hub-1-1-x", 2, 0, 4, 0, "MK900S000000040"}};
    mock_pair::Pair pair(seeds);
    for (int side : {kFolder, kServed}) {
        SCOPED_TRACE(kSides[side]);
        const auto device = pair.DeviceOf(0, side);
        ASSERT_TRUE(device);
        std::vector<std::string> refused;
        std::set<std::string> read;
        for (int round = 0; round < 200; ++round) {
            const int value = round % 2;
            const auto set = mock_pair::Set(*device, "poe_runctrl", {value});
            if (set->code != 200) {
                refused.push_back(std::to_string(value) + ": " + Outcome(*set));
            }
            read.insert(mock_pair::Get(*device, "poe_runctrl")->valueText);
        }
        EXPECT_EQ(refused, std::vector<std::string>{});
        EXPECT_EQ(read, (std::set<std::string>{"PoE Run Control: active", "PoE Run Control: not active"}));
    }
}

// The identity texts of a manufacturing part read as values their sets take: each set back as
// it was read succeeds and reads the same.
TEST(MockPairTest, ManufacturingIdentitiesReadAsValuesTheirSetsTake) {
    const std::vector<Seed> seeds{Seed{5, "hub-1-1-x", 2, 0, 4, 0, "MK900S000000030"},
                                  Seed{6, "SP-bar", 2, 1, 0, 0, "MK900S000000031"},
                                  Seed{7, "MP-pod", 2, 1, 0, 0, "MK900S000000032"}};
    mock_pair::Pair pair(seeds);
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        for (int side : {kFolder, kServed}) {
            const auto device = pair.DeviceOf(i, side);
            ASSERT_TRUE(device);
            for (const char* name : {"serial_number", "board_serial_number", "mac_address"}) {
                SCOPED_TRACE(std::string(kSides[side]) + " " + mock_pair::Describe(seeds[i]) + " " + name);
                const std::string read = mock_pair::Get(*device, name)->valueText;
                const auto set = mock_pair::SetText(*device, name, read);
                EXPECT_EQ(set->code, 200) << read << ": " << Outcome(*set);
                EXPECT_EQ(mock_pair::Get(*device, name)->valueText, read);
            }
        }
    }
}

// A device reports the firmware version its document holds, every part whole; a version record
// that cannot carry a part refuses to give it, saying so, rather than give its low byte.
TEST(MockPairTest, TheFirmwareVersionIsReportedWhole) {
    const struct {
        Seed seed;
        const char* reported;
        const char* record;  // what "firmware_version" reads; empty: refused
    } cases[] = {
        {Seed{1, "room", 0, 3, 8, 999999, "AA0000000040"}, "3.8.999999", ""},
        {Seed{1, "dual-room", 0, 9, 1, 300, "AA0000000041"}, "9.1.300", ""},
        {Seed{3, "rk47", 0, 9, 1, 300, "MK900S000000042"}, "9.1.300", nullptr},
        {Seed{0, "kbr5", 0, 1, 4, 999999, "MK900S000000043"}, "1.4.999999", "1.4.999999"},
        {Seed{0, "kbr5", 0, 1, 300, 5, "MK900S000000044"}, "1.300.5", ""},
        {Seed{2, "kbr7-room", 0, 1, 1, 206439, "MK900S000000045"}, "1.1.206439", "1.1.206439"},
        {Seed{1, "room", 1, 103, 1, 79, "AA0000000046"}, "103.1.79", "103.1.79"},
    };
    std::vector<Seed> seeds;
    for (const auto& c : cases) {
        seeds.push_back(c.seed);
    }
    mock_pair::Pair pair(seeds);
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        for (int side : {kFolder, kServed}) {
            SCOPED_TRACE(std::string(kSides[side]) + " " + mock_pair::Describe(seeds[i]));
            const auto device = pair.DeviceOf(i, side);
            ASSERT_TRUE(device);
            EXPECT_EQ(device->FirmwareVersionText(), cases[i].reported);
            if (cases[i].record == nullptr) {
                continue;
            }
            const auto read = mock_pair::Get(*device, "firmware_version");
            if (std::string(cases[i].record).empty()) {
                EXPECT_EQ(read->code, 421) << Outcome(*read);
                EXPECT_NE(read->message.find(cases[i].reported), std::string::npos) << read->message;
                EXPECT_NE(read->message.find("255"), std::string::npos) << read->message;
            } else {
                EXPECT_EQ(read->valueText, cases[i].record) << Outcome(*read);
            }
        }
    }
}

// The camera's reset of its settings is listed, as the write-only property it is, and runs.
TEST(MockPairTest, TheCameraListsItsRestoreOfTheDefaults) {
    mock_pair::Pair pair({Seed{3, "rk47", 0, 9, 1, 78, "MK900S000000050"}});
    for (int side : {kFolder, kServed}) {
        const auto device = pair.DeviceOf(0, side);
        ASSERT_TRUE(device);
        EXPECT_TRUE(device->HasCommand("restore_defaults")) << kSides[side];
        const auto list = device->GetPropertyList();
        const PropertyDescriptor* entry = FindProperty(list, "restore_defaults");
        ASSERT_NE(entry, nullptr) << kSides[side];
        EXPECT_EQ(int{entry->readable}, 0);
        EXPECT_EQ(int{entry->writable}, 1);
        EXPECT_EQ(entry->minimum, 1);
        EXPECT_EQ(entry->maximum, 1);
        ASSERT_EQ(mock_pair::Set(*device, "hue", {9})->code, 200);
        EXPECT_EQ(mock_pair::Set(*device, "restore_defaults", {1})->code, 200) << kSides[side];
        EXPECT_EQ(mock_pair::Get(*device, "hue")->value, 7) << kSides[side];
    }
}

// What names a device's hardware in its document: its identity (serial number, box address),
// the system's own board serial number and address, and a room system's parts (the bars' and
// pods' sub-documents, their serial numbers in "state", the counts, the component list and the
// parts' presence bits, item 10 of "deviceStatus"), with a kbr7's and kbr8's bar addresses. A
// kbr6's and a dual bar's bar addresses are left out: a reset gives them new ones.
json Hardware(const json& document) {
    json view = json::object();
    const std::string type = document.value("type", "");
    const bool newBars = type == "kbr6" || type == "dual-kbr";
    const auto isPart = [](const std::string& name) {
        return name.rfind("QMXAudioBar", 0) == 0 || name.rfind("QMXMicPod", 0) == 0;
    };
    for (const auto& [name, value] : document.items()) {
        if (name == "serialNumber" || name == "boxAddress" || isPart(name) || name.find("_count") != std::string::npos ||
            (name == "hardwareComponents" && !newBars)) {
            view[name] = value;
        }
    }
    const json state = document.value("state", json::object());
    for (const auto& [name, value] : state.items()) {
        if (name == "serialNumber" || name == "boxAddress" || name == "boardSerialNumber" || name == "macAddress" ||
            isPart(name) || (name.rfind("barAddress", 0) == 0 && !newBars)) {
            view["state"][name] = value;
        }
    }
    if (type.find("QMX_") != std::string::npos && state.contains("deviceStatus")) {
        std::stringstream items(state["deviceStatus"].get<std::string>());
        std::string item;
        for (int i = 0; i <= 10 && std::getline(items, item, ','); ++i) {
        }
        view["presence"] = item;
    }
    return view;
}

// The components a device lists: kind and serial (or address) of each.
std::vector<std::string> Parts(const Device& device) {
    std::vector<std::string> parts;
    for (const ComponentEntry& entry : device.GetComponents()) {
        parts.push_back(std::to_string(entry.kind) + " " + utilities::Utf16ToUtf8(entry.serial));
    }
    return parts;
}

// What differs between two documents' hardware (empty when nothing does).
std::string Differences(const json& before, const json& after) {
    const json patch = json::diff(before, after);
    return patch.empty() ? std::string() : patch.dump();
}

// Every reset that a product lists (a configuration reset, the camera's restore of its defaults,
// a restart, and the resets of manufacturing firmware) keeps the device's identity and hardware,
// a room system's parts included, in a folder and on the mock server alike: the documents hold
// the same hardware before and after, the device is listed under its id and lists the same parts,
// and so does a new manager.
TEST(MockPairTest, EveryResetKeepsTheIdentityAndARoomSystemsParts) {
    // A restart takes 5 s, shortened.
    utilities::timing::ScopedScale scale{0.05};
    // Each product's whole default document (a mock_document type), the QMX system with its parts.
    const std::vector<std::pair<Seed, std::string>> products = {
        {{0, "kbr5", 0, 1, 4, 67187, "MK700K07A000001"}, "kbr5"},
        {{1, "room", 0, 3, 1, 79, "AA000000C001"}, "kbr6"},
        {{1, "dual-room", 0, 3, 1, 79, "AA000000C002"}, "dual-kbr"},
        // From 1.2.0 a kbr7 restarts on "devadmin_reset".
        {{2, "kbr7", 0, 1, 2, 0, "MK700K07A000003"}, "kbr7"},
        {{2, "kbr8", 0, 1, 1, 206439, "MK700K07A000004"}, "kbr8"},
        {{2, "kbr7", 2, 1, 1, 206439, "MK700K07A000005"}, "kbr7"},
        {{3, "rk47", 0, 9, 1, 78, "MK700K07A000006"}, "rk47"},
        {{5, "hub", 1, 2, 1, 0, "MK700K07A000007"}, "QMX_SystemHub-2-1"},
        {{5, "hub", 2, 2, 1, 0, "000000000000000"}, "QMX_SystemHub-4-2"},
        {{6, "SP-bar", 1, 2, 1, 0, "MK700K07A000008"}, "qmxsys-SP"},
        {{7, "MP-pod", 1, 2, 1, 0, "MK700K07A000009"}, "qmxsys-MP"},
    };
    std::vector<Seed> seeds;
    std::vector<std::string> documents;
    for (const auto& [seed, document] : products) {
        seeds.push_back(seed);
        documents.push_back(document);
    }
    static const std::set<std::string> kResets = {"reset_configuration", "restore_defaults", "devadmin_reset",
                                                  "power_reset", "usb_reset", "poe_reset", "eeprom_reset"};
    mock_pair::Pair pair(seeds, documents);
    std::set<std::string> run;
    std::vector<std::vector<std::string>> components[2];
    for (int side : {kFolder, kServed}) {
        for (std::size_t i = 0; i < seeds.size(); ++i) {
            const std::string what = std::string(kSides[side]) + " " + mock_pair::Describe(seeds[i], documents[i]);
            SCOPED_TRACE(what);
            const auto device = pair.DeviceOf(i, side);
            ASSERT_TRUE(device);
            const json hardware = Hardware(pair.DocumentOf(i, side));
            device->ReadComponents();
            const auto parts = Parts(*device);
            components[side].push_back(parts);
            if (seeds[i].kind >= 5) {
                ASSERT_FALSE(parts.empty());
            }
            for (const PropertyDescriptor& property : device->GetPropertyList()) {
                // The in-process server restarts no device (the mock_server program does): a
                // restart is asked of the folder's device alone.
                if (kResets.count(property.name) == 0 || property.writable == 0 ||
                    (property.name == "devadmin_reset" && side == kServed)) {
                    continue;
                }
                SCOPED_TRACE(property.name);
                run.insert(property.name);
                const auto r = mock_pair::Set(*device, property.name, {static_cast<std::int32_t>(property.minimum)});
                EXPECT_EQ(r->code, 200) << Outcome(*r);
                // A restart leaves for a moment and comes back, and holds the device until then.
                EXPECT_TRUE(WaitUntil(
                    [&] { return !device->IsResetting() && !device->IsUpdatingFirmware() && device->HasConnections(); },
                    30s));
                EXPECT_EQ(Differences(hardware, Hardware(pair.DocumentOf(i, side))), "");
                EXPECT_EQ(utilities::Utf16ToUtf8(device->GetDeviceId()), seeds[i].identity);
                device->ReadComponents();
                const auto after = Parts(*device);
                if (seeds[i].kind == 1) {
                    ASSERT_FALSE(after.empty());
                    EXPECT_EQ(after.front(), parts.front());
                } else {
                    EXPECT_EQ(after, parts);
                }
            }
        }
    }
    // Each of them ran, on every product that lists it.
    EXPECT_EQ(run, (std::set<std::string>{"reset_configuration", "restore_defaults", "devadmin_reset", "usb_reset",
                                          "poe_reset", "eeprom_reset"}));
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        EXPECT_EQ(Differences(Hardware(pair.DocumentOf(i, kFolder)), Hardware(pair.DocumentOf(i, kServed))), "")
            << mock_pair::Describe(seeds[i], documents[i]);
    }
    pair.Renew();
    for (int side : {kFolder, kServed}) {
        for (std::size_t i = 0; i < seeds.size(); ++i) {
            if (seeds[i].kind == 1) {
                continue;  // its bars have new addresses
            }
            const auto device = pair.DeviceOf(i, side);
            ASSERT_TRUE(device) << kSides[side] << " " << mock_pair::Describe(seeds[i], documents[i]);
            device->ReadComponents();
            EXPECT_EQ(Parts(*device), components[side][i])
                << kSides[side] << " new manager " << mock_pair::Describe(seeds[i], documents[i]);
        }
    }
}

}  // namespace pairs
}  // namespace
}  // namespace zelkor::test
