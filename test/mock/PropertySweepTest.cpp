// Every property that a mock device lists, in every listing (access, bounds, labels) it has on a
// product, build type and firmware of the property tables that the generator makes, in a watched
// folder and on the mock server alike: a read answers a value (within the property's bounds where
// it has them), a valid set is stored and read back, and a new manager on the same documents
// reads what was set.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "MockDevicePair.h"
#include "camera/CameraCommand.h"
#include "command/ConfigurationAgent.h"
#include "configuration/PropertyTable.h"
#include "configuration/ValueForms.h"
#include "firmware/Firmware.h"
#include "mock/MockDocument.h"
#include "mock/MockPath.h"
#include "network/FileChannel.h"
#include "protocol/MockChannelFacades.h"

namespace zelkor::test {
namespace {
namespace sweep {

using device::command::Response;
using mock_pair::Seed;
using nlohmann::json;
namespace cfg = device::configuration;

struct Version {
    std::uint32_t major = 0, minor = 0, build = 0;
    auto operator<=>(const Version&) const = default;
};

// The property list a device of the kind, build type and version has: one line per property,
// with its access, bounds and labels.
std::set<std::string> ListLines(cfg::Agent& agent,
                                const std::shared_ptr<protocol::channel::Facade>& channel,
                                std::int32_t kind, std::int32_t buildType, Version v) {
    const auto list = Device::BuildPropertyList(
        agent, channel,
        device::firmware::MakeFirmware(kind, {v.major, v.minor, v.build}, buildType));
    std::set<std::string> lines;
    for (const auto& d : list) {
        std::ostringstream text;
        text << d.name << ' ' << int{d.readable} << int{d.writable} << ' ' << d.minimum << ' '
             << d.maximum << ' ' << d.step;
        for (const auto& [value, label] : d.valueLabels) {
            text << ' ' << int{value} << '=' << label;
        }
        lines.insert(text.str());
    }
    return lines;
}

// The versions a product kind and build type is swept at, and the properties swept at each.
struct Stops {
    std::size_t thresholds = 0;  // the versions at which its property list changes
    std::set<Version> changes;   // those versions
    std::vector<std::pair<Version, std::set<std::string>>> versions;
};

// The versions at which the property list of a product kind may change: the bounds of every
// firmware range of the property tables for the kind and the lowest firmware of each camera
// property (`bounds`), and a grid of majors and minors (`grid`: a few classes decide what they
// offer by the version themselves).
struct Candidates {
    std::set<Version> bounds{{0, 0, 0}};
    std::set<Version> grid;
};

Candidates CandidatesOf(std::int32_t kind, cfg::Agent& agent) {
    Candidates candidates;
    for (std::uint32_t major = 0; major <= 3; ++major) {
        for (std::uint32_t minor = 0; minor <= 12; ++minor) {
            candidates.grid.insert({major, minor, 0});
        }
    }
    const auto reduced = [](std::uint32_t major) { return major >= 100 ? major - 100 : major; };
    for (const auto& entry : cfg::ConfigurationRegistrations()) {
        for (const auto& cell : entry.row->cells) {
            if (std::find(cell.kinds.begin(), cell.kinds.end(), kind) == cell.kinds.end()) {
                continue;
            }
            for (const auto& range : cell.firmware) {
                if (range.lowerMajor != UINT32_MAX) {
                    candidates.bounds.insert(
                        {reduced(range.lowerMajor), range.lowerMinor, range.lowerBuild});
                }
                if (range.upperMajor != UINT32_MAX) {
                    candidates.bounds.insert(
                        {reduced(range.upperMajor), range.upperMinor, range.upperBuild});
                }
            }
        }
    }
    for (const auto& name : agent.Registry().Names()) {
        try {
            const auto& lowest = device::camera::Describe(name).lowest;
            candidates.bounds.insert({lowest.major, lowest.minor, lowest.build});
        } catch (const std::out_of_range&) {
        }
    }
    return candidates;
}

// The versions a product kind and build type is swept at, and the properties swept at each, from
// its property lists at the versions given: the thresholds are the versions where the list
// differs from the one of the version before it.
//
// Every listing of a property (its access, bounds and labels) is swept once, at a version where
// the property is listed so: the document of a product and build type, which answers it, is the
// same at every version (its firmware version aside), and so is the request, which the listing
// describes. The versions are as few as cover every listing: each listing holds over a run of
// thresholds (from where it first appears to where it changes or goes), and runs taken by their
// ends, the end of a run that no version chosen so far falls in is chosen.
Stops Thresholds(cfg::Agent& agent, std::int32_t kind, std::int32_t buildType,
                 const std::set<Version>& candidates) {
    // A mock file's channel: the list a mock device builds (no document is read).
    const auto channel = std::make_shared<protocol::channel::File>(
        std::make_shared<network::transport::FileChannel>(L"/nonexistent/threshold.json"));
    std::vector<Version> versions;
    std::vector<std::set<std::string>> lists;
    for (const Version& v : candidates) {
        auto lines = ListLines(agent, channel, kind, buildType, v);
        if (lists.empty() || lines != lists.back()) {
            versions.push_back(v);
            lists.push_back(std::move(lines));
        }
    }
    // The first run of thresholds of each listing: (last, first) index.
    std::map<std::string, std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t i = 0; i < lists.size(); ++i) {
        for (const auto& line : lists[i]) {
            const auto [run, fresh] = runs.try_emplace(line, i, i);
            if (!fresh && run->second.first + 1 == i) {
                run->second.first = i;
            }
        }
    }
    std::vector<std::pair<std::pair<std::size_t, std::size_t>, std::string>> byEnd;
    for (const auto& [line, run] : runs) {
        byEnd.push_back({run, line});
    }
    std::sort(byEnd.begin(), byEnd.end());
    Stops stops;
    stops.thresholds = versions.size();
    stops.changes.insert(versions.begin(), versions.end());
    std::map<std::size_t, std::set<std::string>> chosen;
    std::optional<std::size_t> last;
    for (const auto& [run, line] : byEnd) {
        if (!last || run.second > *last) {
            last = run.first;
        }
        chosen[*last].insert(line.substr(0, line.find(' ')));
    }
    for (auto& [index, names] : chosen) {
        stops.versions.push_back({versions[index], std::move(names)});
    }
    return stops;
}

// Every product the generator makes: its kind and a file name that chooses it.
struct Product {
    std::int32_t kind;
    const char* stem;
};
const Product kProducts[] = {
    {0, "kbr5"}, {1, "room"},      {1, "dual-room"}, {2, "kbr7-room"}, {2, "room"},
    {3, "rk47"}, {5, "hub-4-2-x"}, {6, "SP-bar"},    {7, "MP-pod"},
};

// The stops of each build type of a product kind. The grid is taken for the first build type
// only: the classes that decide by the version decide alike for every build type, so the other
// build types are listed at the bounds and where the first one's list changed.
std::map<std::int32_t, Stops> KindStops(std::int32_t kind,
                                        const std::vector<std::int32_t>& buildTypes) {
    cfg::Agent agent(kind);
    const Candidates candidates = CandidatesOf(kind, agent);
    std::map<std::int32_t, Stops> stops;
    std::set<Version> all = candidates.bounds;
    all.insert(candidates.grid.begin(), candidates.grid.end());
    std::set<Version> others = candidates.bounds;
    for (const std::int32_t buildType : buildTypes) {
        Stops found = Thresholds(agent, kind, buildType, stops.empty() ? all : others);
        if (stops.empty()) {
            others.insert(found.changes.begin(), found.changes.end());
        }
        stops[buildType] = std::move(found);
    }
    return stops;
}

// A seed of each product, build type and version it is swept at, with an identity of its own,
// and the properties its device is swept for.
struct Sweep {
    std::vector<Seed> seeds;
    std::vector<std::set<std::string>> names;
    std::size_t thresholds = 0;
};

Sweep AllSeeds() {
    Sweep sweep;
    // The kbr6 and the dual bar have no manufacturing firmware: such a seed becomes no device.
    const auto made = [](const Product& product, std::int32_t buildType) {
        return !(product.kind == 1 && buildType == 2);
    };
    // The stops of each product kind, found side by side.
    std::map<std::int32_t, std::future<std::map<std::int32_t, Stops>>> pending;
    for (const Product& product : kProducts) {
        std::vector<std::int32_t> buildTypes;
        for (std::int32_t buildType = 0; buildType <= 2; ++buildType) {
            if (made(product, buildType)) {
                buildTypes.push_back(buildType);
            }
        }
        if (pending.count(product.kind) == 0) {
            pending[product.kind] =
                std::async(std::launch::async, KindStops, product.kind, buildTypes);
        }
    }
    std::map<std::pair<std::int32_t, std::int32_t>, Stops> found;
    for (auto& [kind, future] : pending) {
        for (auto& [buildType, stops] : future.get()) {
            found[{kind, buildType}] = std::move(stops);
        }
    }
    for (const Product& product : kProducts) {
        for (std::int32_t buildType = 0; buildType <= 2; ++buildType) {
            if (!made(product, buildType)) {
                continue;
            }
            const Stops& stops = found[{product.kind, buildType}];
            sweep.thresholds += stops.thresholds;
            for (const auto& [v, names] : stops.versions) {
                Seed seed{product.kind, product.stem, buildType, v.major, v.minor, v.build, {}};
                char identity[32];
                if (product.kind == 1) {
                    std::snprintf(identity, sizeof identity, "AA%010zX", sweep.seeds.size() + 1);
                } else {
                    std::snprintf(identity, sizeof identity, "MK900S%09zu", sweep.seeds.size() + 1);
                }
                seed.identity = identity;
                sweep.seeds.push_back(seed);
                sweep.names.push_back(names);
            }
        }
    }
    return sweep;
}

// The value a read answered, as text: what the property's payload kind fills.
std::string ValueText(const Response& r) {
    std::ostringstream out;
    const auto list = [&out](std::initializer_list<long long> values) {
        const char* separator = "";
        for (const long long value : values) {
            out << separator << value;
            separator = ",";
        }
    };
    switch (r.payloadKind) {
        case device::command::kPayloadText:
            out << '"' << r.valueText << '"';
            break;
        case device::command::kPayloadNumber:
            out << r.value;
            break;
        case device::command::kPayloadNumber64:
            out << r.value64;
            break;
        case device::command::kPayloadZone: {
            const char* separator = "";
            for (const auto& p : r.zone.points) {
                out << separator << p.x << ',' << p.y << ',' << p.z;
                separator = ",";
            }
            out << ',' << int{r.zone.bitShift} << ',' << int{r.zone.zonePriority} << ','
                << int{r.zone.numberOfVertices};
            break;
        }
        case device::command::kPayloadRoomDimensions: {
            const auto& d = r.roomDimensions;
            list({d.x_limit_left, d.x_limit_right, d.y_limit_near, d.y_limit_far, d.z_limit_down,
                  d.z_limit_up, d.bar1_x, d.bar1_y, d.bar1_z, d.bar1_to_bar0_orientation});
            break;
        }
        case device::command::kPayloadQmxRoomDimensions: {
            const auto& d = r.qmxRoomDimensions;
            list({d.x_limit_left, d.x_limit_right, d.y_limit_near, d.y_limit_far, d.z_limit_down,
                  d.z_limit_up});
            break;
        }
        case device::command::kPayloadMicrophoneEq:
            list({r.microphoneEq.low, r.microphoneEq.mid, r.microphoneEq.high});
            break;
        case device::command::kPayloadQmxComponentGeometry: {
            const auto& c = r.componentGeometry;
            list({c.x, c.y, c.z, c.orientation_to_bar0, c.mount_type, c.wall_mount_fine,
                  c.wall_mount_gross, c.ceiling_mount_gross, c.accelerometer, c.magnetometer});
            break;
        }
        case device::command::kPayloadUdpInfo:
            list({r.udpInfo.first, r.udpInfo.second, r.udpInfo.third});
            break;
        default:
            out << "kind " << r.payloadKind << " [" << r.replyPayload.size() << " bytes]";
    }
    return out.str();
}

std::string Joined(const std::vector<std::int32_t>& values) {
    std::string text;
    for (const auto value : values) {
        text += (text.empty() ? "" : ",") + std::to_string(value);
    }
    return text;
}

// One valid set of a property and what a read answers once it is stored: the read's value text
// begins with `readBack` (a clock reads the seconds that passed since), or, for a room view that
// reads a record shared with another view, `part` picks what this set stored.
struct Form {
    std::vector<std::int32_t> values;
    std::string text;      // set as a text instead, when not empty
    std::string readBack;  // what ValueText of a read begins with
    std::function<std::string(const std::string&)> part = [](const std::string& read) {
        return read;
    };
};

// The first `count` comma-separated values of a record's text, or those after them.
std::string Fields(const std::string& read, std::size_t count, bool after) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < count && at != std::string::npos; ++i) {
        at = read.find(',', at == 0 ? 0 : at + 1);
    }
    if (at == std::string::npos) {
        return read;
    }
    return after ? read.substr(at + 1) : read.substr(0, at);
}

// The valid values of the properties whose set takes a list or a text, by name (these are what
// their value forms say); nothing for a name it does not know, which the sweep reports.
std::optional<Form> OwnForm(const std::string& name, const std::string& readText) {
    if ((name.starts_with("bar_") || name.starts_with("pod_")) && name.ends_with("_info")) {
        const std::vector<std::int32_t> v{120, -340, 2080, 2, 1, 70000, 3, 4, -5, 6};
        return Form{v, {}, Joined(v)};
    }
    if (name.starts_with("zone_definition_index")) {
        std::vector<std::int32_t> v;
        for (int i = 0; i < 24; ++i) {
            v.push_back((i % 2 == 0 ? 1 : -1) * (100 * i + 7));
        }
        v.insert(v.end(), {1, 2, 4});
        return Form{v, {}, Joined(v)};
    }
    if (name.starts_with("zone_") && name.ends_with("_flags")) {
        return Form{{0x12345}, {}, std::to_string(0x12345)};
    }
    if (name == "qmx_room_dimensions") {
        const std::vector<std::int32_t> v{-3000, 3000, 10, 6000, 2000, 2100};
        return Form{v, {}, Joined(v)};
    }
    // The two views of the kbr7/kbr8's room record: the room's limits, and the second bar.
    if (name == "room_dimensions") {
        return Form{{-3000, 3000, 10, 6000, 2000, 2100, 0, 0, 0, 0},
                    {},
                    "-3000,3000,10,6000,2000,2100",
                    [](const std::string& read) { return Fields(read, 6, false); }};
    }
    if (name == "second_bar_info") {
        return Form{{0, 0, 0, 0, 0, 0, 120, -340, 2080, 3},
                    {},
                    "120,-340,2080,3",
                    [](const std::string& read) { return Fields(read, 6, true); }};
    }
    if (name == "microphone_eq") {
        return Form{{3, -4, 5}, {}, "3,-4,5"};
    }
    if (name == "time") {
        return Form{{2, 14, 5, 9}, {}, "\"14:05:09\""};
    }
    if (name == "real_time_clock") {
        return Form{{2031, 6, 15, 10, 20, 0}, {}, "\"2031-06-15 10:2"};  // the clock runs on
    }
    if (name.starts_with("rpi_data_storage_")) {
        std::vector<std::int32_t> v;
        std::string read = "\"";
        for (int i = 0; i < 50; ++i) {
            v.push_back((i * 37) % 256);
            char pair[4];
            std::snprintf(pair, sizeof pair, "%02X ", static_cast<unsigned>(v.back()));
            read += pair;
        }
        return Form{v, {}, read + "\""};
    }
    if (name == "udp_info") {
        return Form{{1, 2, 3}, {}, "1,2,3"};
    }
    if (name == "audio_clock_vco") {
        return Form{{0}, {}, "0"};  // stop adjusting the clock
    }
    // The identity texts: the one read is one that a set takes.
    if (name == "mac_address" || name == "board_serial_number" || name == "serial_number") {
        const std::string text =
            readText.size() >= 2 ? readText.substr(1, readText.size() - 2) : readText;
        return Form{{}, text, readText};
    }
    return std::nullopt;
}

// A second valid value of the identity texts, after the one read.
std::optional<Form> OtherIdentity(const std::string& name) {
    if (name == "mac_address") {
        return Form{{}, "a1:b2:c3:d4:e5:f6", "\"a1b2c3d4e5f6\""};
    }
    if (name == "board_serial_number") {
        return Form{{}, "BSN0000000000000019", "\"BSN0000000000000019\""};
    }
    return std::nullopt;  // a new serial number would be a new device id
}

// Sets made before a property's own, for a value of it to be taken: presentation mode only while
// it is enabled; the auxiliary input of voice amplification reads "Line" while voice
// amplification is off.
const std::map<std::string, std::pair<std::string, std::string>> kPreconditions{
    {"presentation_mode", {"presentation_mode_enabled_state", "Enabled"}},
    {"voice_amplification_aux_in", {"voice_amplification", "On"}},
};

// Sets that restart the device: it leaves for a while.
const std::set<std::string> kRestarts{"usb_speed_mode"};

// Reads made of other reads (the equaliser of its segments) or of no request (the build type of
// the firmware record): their response carries no reply of its own.
const std::set<std::string> kComposedReads{"microphone_eq", "fw_build_type"};

// The hub's hardware registers: every read names the register (a get without its address is
// refused, saying so, before anything is sent), and a mock models no register file.
const std::set<std::string> kAddressedReads{"audio_codec_register", "poe_direct_register",
                                            "emac_direct_register", "emac_physical_direct_register",
                                            "emac_direct_mmd_register"};

struct Faults {
    std::mutex mutex;
    std::vector<std::string> list;
    void Add(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        list.push_back(text);
    }
};

std::string Outcome(const Response& r) {
    return std::to_string(r.code) + " " + r.statusName + " " + r.message + " " + r.detail;
}

std::string ReadText(const Response& r) {
    return r.code == 200 ? ValueText(r) : Outcome(r);
}

// What one device's sweep stored: the form of each property's last set.
using Stored = std::map<std::string, Form>;

// Whether the property's set takes a form of its own (a list or a text): made as its property
// list makes it.
std::set<std::string> OwnForms(Device& device) {
    std::set<std::string> out;
    cfg::Agent agent(device.GetProductKind());
    const std::vector<std::any> arguments{
        device.FirmwareRecord(), std::shared_ptr<protocol::channel::Facade>{},
        std::uint8_t{255},       std::uint8_t{1},
        std::uint8_t{0},         std::vector<int>{}};
    for (const auto& d : device.GetPropertyList()) {
        try {
            const auto command =
                agent.Registry().Create(d.name, arguments, [](std::shared_ptr<Response>) {});
            const auto* source = dynamic_cast<const cfg::ValueFormSource*>(command.get());
            if (source != nullptr && !source->OwnValueForm().empty()) {
                out.insert(d.name);
            }
        } catch (...) {
        }
    }
    out.insert("room_dimensions");  // the device sends it as its room record, of ten values
    out.insert("second_bar_info");
    return out;
}

bool WithinBounds(const PropertyDescriptor& d, std::int64_t value) {
    const bool labelled =
        value >= 0 && value <= 255 && d.valueLabels.count(static_cast<std::uint8_t>(value)) != 0;
    return labelled || (value >= d.minimum && value <= d.maximum);
}

void SweepDevice(const std::string& what, Device& device, const std::string& seedText,
                 const std::set<std::string>& names, Faults& faults, Stored& stored) {
    mock::MockDocument document;
    document.SetDevice(json::parse(seedText));
    const auto own = OwnForms(device);
    for (const auto& d : device.GetPropertyList()) {
        if (names.count(d.name) == 0 || kAddressedReads.count(d.name) != 0) {
            continue;
        }
        const std::string at = what + " " + d.name;
        // A generated value is drawn anew at each read (a self-test's reads follow its run).
        const bool generated = document.IsDefaultDynamicProperty(mock::SnakeToCamelCase(d.name));
        std::string first;
        if (d.readable) {
            const auto r = mock_pair::Get(device, d.name);
            if (r->code != 200) {
                faults.Add(at + ": get " + Outcome(*r));
                continue;
            }
            first = ValueText(*r);
            if (r->replyPayload.empty() && kComposedReads.count(d.name) == 0) {
                faults.Add(at + ": reads nothing (" + first + ")");
            } else if (d.writable && !generated && own.count(d.name) == 0 &&
                       ((r->payloadKind == device::command::kPayloadNumber &&
                         !WithinBounds(d, r->value)) ||
                        (r->payloadKind == device::command::kPayloadNumber64 &&
                         !WithinBounds(d, r->value64)))) {
                faults.Add(at + ": reads " + first + ", outside " + std::to_string(d.minimum) +
                           ".." + std::to_string(d.maximum));
            }
        }
        if (!d.readable || !d.writable || kRestarts.count(d.name) != 0) {
            continue;
        }
        if (const auto before = kPreconditions.find(d.name); before != kPreconditions.end()) {
            const auto r = mock_pair::SetText(device, before->second.first, before->second.second);
            if (r->code != 200) {
                faults.Add(at + ": the set before it, " + before->second.first + ", " +
                           Outcome(*r));
            }
        }
        std::vector<Form> sets;
        if (own.count(d.name) != 0) {
            const auto form = OwnForm(d.name, first);
            if (!form) {
                faults.Add(at + ": no valid value of its form is known to the sweep");
                continue;
            }
            sets.push_back(*form);
            if (const auto other = OtherIdentity(d.name)) {
                sets.push_back(*other);
            }
        } else {
            std::set<std::int32_t> values{d.minimum, d.maximum};
            for (const auto& [value, label] : d.valueLabels) {
                if (value < d.minimum || value > d.maximum) {
                    values.insert(value);
                }
            }
            for (const auto value : values) {
                sets.push_back(Form{{value}, {}, std::to_string(value)});
            }
        }
        for (const Form& form : sets) {
            const std::string asked =
                form.text.empty() ? Joined(form.values) : "\"" + form.text + "\"";
            const auto s = form.text.empty() ? mock_pair::Set(device, d.name, form.values)
                                             : mock_pair::SetText(device, d.name, form.text);
            if (s->code != 200) {
                faults.Add(at + " set " + asked + ": " + Outcome(*s));
                continue;
            }
            if (generated) {
                continue;
            }
            const auto r = mock_pair::Get(device, d.name);
            // A number set of a self-test reads its result, a text: only a read of nothing is
            // wrong.
            const bool result = own.count(d.name) == 0 && r->code == 200 &&
                                r->payloadKind == device::command::kPayloadText;
            const std::string read = ReadText(*r);
            if (result ? r->replyPayload.empty() : !form.part(read).starts_with(form.readBack)) {
                faults.Add(at + " set " + asked + ": \"success\", but reads " + read);
            }
            if (!result) {
                stored[d.name] = form;
            }
        }
    }
}

std::string SideName(int side) {
    return side == 0 ? "folder " : "served ";
}

// Calls `ask` for the device of every seed on both sides, four at a time, the seeds of most
// properties (`sizes`) first; a device that is not there is a fault.
void ForEachDevice(
    mock_pair::Pair& pair, const std::vector<Seed>& seeds, const std::vector<std::size_t>& sizes,
    Faults& faults, const std::string& absent,
    const std::function<void(std::size_t seed, int side, const std::string& what, Device&)>& ask) {
    std::vector<std::size_t> order(seeds.size() * 2);
    for (std::size_t task = 0; task < order.size(); ++task) {
        order[task] = task;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return sizes[a / 2] > sizes[b / 2]; });
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t at = next++; at < order.size(); at = next++) {
            const std::size_t seed = order[at] / 2;
            const int side = static_cast<int>(order[at] % 2);
            const auto device = pair.DeviceOf(seed, side);
            const std::string what = SideName(side) + mock_pair::Describe(seeds[seed]);
            if (!device) {
                faults.Add(what + ": " + absent);
                continue;
            }
            ask(seed, side, what, *device);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back(work);
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

TEST(PropertySweepTest, EveryListedPropertyReadsAValueAndKeepsAValidSetInAFolderAndOnTheServer) {
    const Sweep sweep = AllSeeds();
    const auto& seeds = sweep.seeds;
    mock_pair::Pair pair(seeds);
    Faults faults;
    std::vector<std::array<Stored, 2>> stored(seeds.size());
    {
        // The devices are asked in real time: a served device's replies keep their real
        // time-outs, which a sanitizer on a busy machine needs.
        utilities::timing::ScopedScale scale{1.0};
        std::vector<std::size_t> sizes;
        for (const auto& names : sweep.names) {
            sizes.push_back(names.size());
        }
        ForEachDevice(pair, seeds, sizes, faults, "no device",
                      [&](std::size_t seed, int side, const std::string& what, Device& device) {
                          SweepDevice(what + " (" + device.GetProductTypeName() + ")", device,
                                      pair.Text(seed), sweep.names[seed], faults,
                                      stored[seed][side]);
                      });
    }
    // A new manager on the same folder, and a new session of the same server, read what was set.
    pair.Renew();
    std::vector<std::size_t> sizes;
    for (const auto& kept : stored) {
        sizes.push_back(kept[0].size() + kept[1].size());
    }
    ForEachDevice(pair, seeds, sizes, faults, "no device for a new manager",
                  [&](std::size_t seed, int side, const std::string& what, Device& device) {
                      for (const auto& [name, form] : stored[seed][side]) {
                          const std::string read = ReadText(*mock_pair::Get(device, name));
                          if (!form.part(read).starts_with(form.readBack)) {
                              faults.Add(what + " " + name + ": a new manager reads " + read +
                                         ", not " + form.readBack);
                          }
                      }
                  });
    std::sort(faults.list.begin(), faults.list.end());
    std::ostringstream shown;
    for (const auto& fault : faults.list) {
        shown << fault << "\n";
    }
    std::size_t swept = 0;
    for (const auto& names : sweep.names) {
        swept += names.size();
    }
    // Every product and build type has thresholds, and every listing is swept once.
    EXPECT_GT(sweep.thresholds, 150U);
    EXPECT_GT(seeds.size(), 30U);
    EXPECT_GT(swept, 950U);
    EXPECT_TRUE(faults.list.empty())
        << faults.list.size() << " faults over " << seeds.size() << " seeds of " << sweep.thresholds
        << " thresholds, " << swept << " listings:\n"
        << shown.str();
}

}  // namespace sweep
}  // namespace
}  // namespace zelkor::test
