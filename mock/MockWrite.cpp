// Applying written requests to a mock device's document: property sets, commands, and the reset
// at the end of a firmware load.

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>

#include "Utilities/TextToInt.h"
#include "Utilities/Time.h"
#include "mock/DynamicProperties.h"
#include "mock/MockChannel.h"
#include "protocol/CameraPacket.h"
#include "protocol/FirmwarePackets.h"

namespace zelkor::protocol::channel {

namespace {

using Bytes = std::vector<std::uint8_t>;
using KeyPath = mock::KeyPath;

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

std::string Hex(std::uint64_t value, int digits) {
    char text[24];
    std::snprintf(text, sizeof text, "%0*llx", digits, static_cast<unsigned long long>(value));
    return text;
}

std::int32_t BigEndian32(const Bytes& b, std::size_t at) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(b.at(at)) << 24 | static_cast<std::uint32_t>(b.at(at + 1)) << 16 |
                                     static_cast<std::uint32_t>(b.at(at + 2)) << 8 | b.at(at + 3));
}

std::int16_t Signed16(const Bytes& b, std::size_t at) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(b.at(at) << 8 | b.at(at + 1)));
}

// The six limits of a room record, in the order a request carries them.
constexpr std::array<const char*, 6> kRoomLimits{"x_limit_left", "x_limit_right", "y_limit_near",
                                                 "y_limit_far",  "z_limit_down",  "z_limit_up"};

std::uint64_t LittleEndian64(const Bytes& b) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = value << 8 | b.at(static_cast<std::size_t>(i));
    }
    return value;
}

class PropertyWriter {
  public:
    PropertyWriter(Mock& mock, const Packet& request, MockAutoClose& guard)
        : mock_(mock), request_(request), guard_(guard), payload_(*request.Payload()),
          set_(request.GetSetId() == '='), name_(request.PropertyName()) {}

    bool Run();
    // Whether the set started a run (a self-test's) or named a generated value: its reads then
    // give the run's results or what the generator makes, not the value sent, so the device
    // acknowledges the set with the value it was sent.
    bool AcknowledgedWithPayload() const { return startedRun_ || generated_; }

  private:
    KeyPath State() const { return {"state", key_}; }
    bool Equaliser();
    void TableA();
    void TableB();
    bool TableC();
    bool Zoning();
    // Stores a one-byte value at the path: its label where it has one, else the number as a
    // decimal text (with its sign where the property's values go below 0).
    void StoreByte(const KeyPath& path, std::uint8_t value);
    void RealTimeClock();
    // Puts the generator of the key back from the defaults when the document lacks it.
    void RestoreGenerator();
    // A set of a generated value (a self-test): its run starts over, from the first value of its
    // sequence at the next read.
    bool StartGenerated();
    void ComponentInformation();
    void RoomDimensions();

    Mock& mock_;
    const Packet& request_;
    MockAutoClose& guard_;
    const Bytes& payload_;
    const bool set_;
    const std::string name_;
    std::string key_;
    bool kbr6OrDual_ = false;
    bool kbr7OrKbr8_ = false;
    bool qmx_ = false;
    bool startedRun_ = false;
    bool generated_ = false;  // the set named a generated value
};

bool PropertyWriter::Run() {
    const std::string type = mock_.GetString({"type"});
    kbr6OrDual_ = type == "kbr6" || type == "dual-kbr";
    kbr7OrKbr8_ = type == "kbr8" || type == "kbr7";
    qmx_ = Contains(type, "QMX_") || Contains(type, "qmxsys");

    key_ = mock::SnakeToCamelCase(name_);
    if ((type == "rk47" || type == "generic-uvc") && key_ == "cameraSerialNumber") {
        key_ = "serialNumber";
    }
    if (key_ == "powerReset" || key_ == "usbReset" || key_ == "poeReset") {
        return true;
    }
    if (key_ == "resetConfiguration" || key_ == "restoreDefaults") {
        guard_.SetPersist(true);
        mock_.RestoreDefaults();
        return true;
    }
    static const std::pair<const char*, const char*> renames[] = {{"serialNumberU", "serialNumber"},
                                                                  {"newSerialNumber", "serialNumber"},
                                                                  {"newBoxAddress", "boxAddress"},
                                                                  {"newMacAddress", "macAddress"},
                                                                  {"newBoardSerialNumber", "boardSerialNumber"},
                                                                  {"qmxRoomDimensions", "roomDimensions"}};
    for (const auto& [from, to] : renames) {
        if (key_ == from) {
            key_ = to;
        }
    }
    if (set_ && IsComponentInfoName(name_)) {
        key_ = BarPodInfoKey(name_);
    }
    if (Contains(key_, "microphoneEq")) {
        return Equaliser();
    }
    if (set_ && !Contains(key_, "locationInfo") && mock_.IsWritable(name_) &&
        (mock_.IsDynamicProperty(key_) || mock_.IsDefaultDynamicProperty(key_))) {
        return StartGenerated();
    }
    if (key_ == "serialNumber" && mock_.Exists({"serialNumber"}) == 0) {
        mock_.ResetToDefault({"serialNumber"});
        if (mock_.Exists({"buildType"}) != 0 && mock_.GetString({"buildType"}) != "manufacturing") {
            // A seed document gets what it lacks; what its user wrote stays.
            mock_.AddMissingDefaults();
        }
        guard_.SetPersist(true);
    }
    if (mock_.Exists(State()) == 0) {
        mock_.ResetToDefault(State());
        guard_.SetPersist(true);
    }
    if (mock_.Exists(State()) != 0) {
        if (set_) {
            TableA();
        }
        return true;
    }
    return TableC();
}

bool PropertyWriter::Equaliser() {
    if (!set_) {
        return true;
    }
    std::string text;
    for (std::size_t i = 0; i + 1 < payload_.size(); i += 2) {
        if (!text.empty()) {
            text += ",";
        }
        text += "0x" + Hex(static_cast<std::uint16_t>(payload_[i] << 8 | payload_[i + 1]), 4);
    }
    if (name_.size() < 14) {
        throw std::out_of_range("invalid string position");
    }
    mock_.SetString({"state", "microphoneEq", name_.substr(14)}, text);
    return true;
}

void PropertyWriter::TableA() {
    // An identity (a serial number, an address) is stored as its text whatever its length: a
    // payload of one, two, four or eight bytes is no number there.
    if (key_ == "serialNumber" || key_ == "boardSerialNumber" || key_ == "boxAddress" || key_ == "macAddress") {
        TableB();
        return;
    }
    const auto& labels = request_.Labels();
    switch (payload_.size()) {
        case 0:
            mock_.SetInt(State(), 0);
            return;
        case 1: {
            const std::uint8_t b0 = payload_[0];
            if (labels.count(b0) != 0) {
                if (key_ == "usbSpeedMode") {
                    mock_.SetInt({"state", "usbSpeed"}, b0 + 1);
                }
                StoreByte(State(), b0);
            } else if (key_ == "testEeprom" || key_ == "testEthernetLoopback" || key_ == "testAccel" ||
                       key_ == "testMag" || key_ == "captureSweep" || key_ == "playSweep") {
                mock_.SetInt(State(), 0);
                startedRun_ = true;
            } else {
                StoreByte(State(), b0);
            }
            return;
        }
        case 2:
            mock_.SetInt64(State(), payload_[0] << 8 | payload_[1]);
            return;
        case 4:
            if (name_ == "microphone_threshold") {
                mock_.SetString(State(), std::to_string(static_cast<std::uint32_t>(BigEndian32(payload_, 0))));
                return;
            }
            break;
        case 7:
            if (name_ == "real_time_clock") {
                RealTimeClock();
            }
            return;
        case 8:
            if (const auto field = camera::TrackingRecordField(name_)) {
                // A tracking record: the property's own byte is its value; the other two bytes
                // belong to the other tracking properties, which keep theirs.
                StoreByte(State(), payload_[*field]);
            } else if (const auto label = labels.find(payload_[0]); label != labels.end()) {
                mock_.SetString(State(), label->second);
            } else {
                mock_.SetInt64(State(), static_cast<std::int64_t>(LittleEndian64(payload_)));
            }
            return;
        default:
            break;
    }
    TableB();
}

void PropertyWriter::StoreByte(const KeyPath& path, std::uint8_t value) {
    const auto& labels = request_.Labels();
    if (const auto label = labels.find(value); label != labels.end()) {
        mock_.SetString(path, label->second);
    } else if (mock_.TakesNegativeValues(name_)) {
        // A property whose values go below 0 (a gain of -10) holds the number it was given.
        mock_.SetString(path, std::to_string(static_cast<std::int8_t>(value)));
    } else {
        mock_.SetString(path, std::to_string(value));
    }
}

void PropertyWriter::RealTimeClock() {
    std::tm local{};
    local.tm_year = payload_[0] + 256 * payload_[1] - 1900;
    local.tm_mon = payload_[2] - 1;
    local.tm_mday = payload_[3];
    local.tm_hour = payload_[4];
    local.tm_min = payload_[5];
    local.tm_sec = payload_[6];
    // The date is local time as the clock shows it, summer time where it is in force: the reply
    // turns the offset back into local time the same way, so a date reads back as it was set.
    local.tm_isdst = -1;
    const std::time_t t = std::mktime(&local);
    const std::time_t now = std::time(nullptr);
    mock_.SetInt64(State(), static_cast<std::int64_t>(now) - static_cast<std::int64_t>(t));
}

void PropertyWriter::TableB() {
    const auto& b = payload_;
    if (key_ == "testEmmc" || key_ == "testEmmcChip1") {
        mock_.SetInt(State(), 0);
        startedRun_ = true;
    } else if (key_ == "ledLevel") {
        const std::string text = "0x" + Hex(b.at(0), 2) + ", " + std::to_string(b.at(1)) + ", " + std::to_string(b.at(2)) +
                                 ", " + std::to_string(b.at(3)) + ", " + std::to_string(b.at(4));
        if (const char* led = LedDesignator(b[0])) {
            mock_.SetString({"state", "ledLevel", led}, text);
        }
    } else if (key_ == "rpiLedState") {
        const std::string text = "0x" + Hex(b.at(0), 2) + ", " + std::to_string(b.at(1)) + ", " + std::to_string(b.at(2));
        if (b[0] == 0) {
            mock_.SetString({"state", "rpiLedState", "linkStatus"}, text);
        } else if (b[0] == 1) {
            mock_.SetString({"state", "rpiLedState", "cloudStatus"}, text);
        }
    } else if (key_ == "rpiDataStorage1" || key_ == "rpiDataStorage2") {
        // The block's bytes as a read of it takes them back: hexadecimal with their prefix.
        std::string text;
        for (const auto byte : b) {
            text += (text.empty() ? "0x" : ",0x") + Hex(byte, 2);
        }
        mock_.SetString(State(), text);
    } else if (key_ == "boardSerialNumber") {
        mock_.SetString({"state", "boardSerialNumber"}, std::string(b.begin(), b.end()));
    } else if (key_ == "serialNumber") {
        const std::string text(b.begin(), b.end());
        mock_.SetArrayElementString({"state"}, "hardwareComponents", 0, {"serialNumber"}, text);
        mock_.SetString({"state", "serialNumber"}, text);
        mock_.SetString({"serialNumber"}, text);
    } else if (key_ == "boxAddress" || key_ == "macAddress") {
        std::string text;
        for (const auto byte : b) {
            if (!text.empty()) {
                text += ":";
            }
            text += Hex(byte, 2);
        }
        mock_.SetString(State(), text);
    } else if (key_ == "time") {
        std::uint8_t hour = b.at(1);
        std::string suffix;
        if (b.at(0) == 1) {
            suffix = b[1] >= 12 ? " PM" : " AM";
            hour = (b[1] == 0 || b[1] == 12) ? 12 : b[1] % 12;
        }
        char text[32];
        std::snprintf(text, sizeof text, "%02u:%02u:%02u%s", hour, b.at(2), b.at(3) % 60, suffix.c_str());
        mock_.SetString(State(), text);
    } else if (IsComponentInfoName(name_)) {
        ComponentInformation();
    } else if (key_ == "roomDimensionsInternal") {
        RoomDimensions();
    } else if (name_ == "qmx_room_dimensions") {
        // The room system's room record: its six limits, where a read of it takes them.
        (void)b.at(23);
        for (std::size_t i = 0; i < kRoomLimits.size(); ++i) {
            mock_.SetInt({"state", key_, kRoomLimits[i]}, BigEndian32(b, i * 4));
        }
    }
}

void PropertyWriter::RestoreGenerator() {
    const KeyPath entry = {"dynamicProperties", "/" + key_};
    if (mock_.Exists(entry) != 0) {
        return;
    }
    if (mock_.ExistsInDefaults(entry) != 0) {
        mock_.ResetToDefault(entry);
    } else {
        mock_.ResetMatchingToDefaults({"dynamicProperties"}, key_);
    }
}

bool PropertyWriter::StartGenerated() {
    RestoreGenerator();
    // A sequence (a self-test, a detection) runs from its start; any other generated value goes
    // on as its generator makes it.
    guard_.SetPersist(true);
    generated_ = true;
    if (mock::IsSequenceRun(key_)) {
        mock_.SetInt(State(), 0);
        startedRun_ = true;
    }
    return true;
}

void PropertyWriter::ComponentInformation() {
    const auto& b = payload_;
    (void)b.at(27);
    const auto store = [&](const char* member, std::int32_t value) { mock_.SetInt({"state", key_, member}, value); };
    store("x", BigEndian32(b, 0));
    store("y", BigEndian32(b, 4));
    store("z", BigEndian32(b, 8));
    store("orientation_to_bar0", b[12]);
    store("mount_type", b[13]);
    store("wall_mount_fine", BigEndian32(b, 14));
    store("wall_mount_gross", b[18]);
    store("ceiling_mount_gross", b[19]);
    store("accelerometer", BigEndian32(b, 20));
    store("magnetometer", BigEndian32(b, 24));
}

void PropertyWriter::RoomDimensions() {
    const auto& b = payload_;
    (void)b.at(36);
    const auto& limits = kRoomLimits;
    bool limitsZero = true;
    for (int i = 0; i < 6; ++i) {
        limitsZero = limitsZero && BigEndian32(b, i * 4) == 0;
    }
    const std::int32_t x = BigEndian32(b, 24);
    const std::int32_t y = BigEndian32(b, 28);
    const std::int32_t z = BigEndian32(b, 32);
    const bool barZero = x == 0 && y == 0 && z == 0;
    if (barZero) {
        for (int i = 0; i < 6; ++i) {
            mock_.SetInt({"state", "userRoomDimensions", limits[i]}, BigEndian32(b, i * 4));
        }
    }
    if (limitsZero) {
        mock_.SetInt({"state", "secondBarInfo", "x"}, x);
        mock_.SetInt({"state", "secondBarInfo", "y"}, y);
        mock_.SetInt({"state", "secondBarInfo", "z"}, z);
        mock_.SetInt({"state", "secondBarInfo", "orientation_to_bar0"}, b[36]);
    }
    if (!barZero && !limitsZero) {
        for (int i = 0; i < 6; ++i) {
            mock_.SetInt({"state", "roomDimensionsInternal", limits[i]}, BigEndian32(b, i * 4));
        }
        mock_.SetInt({"state", "roomDimensionsInternal", "bar1_x"}, x);
        mock_.SetInt({"state", "roomDimensionsInternal", "bar1_y"}, y);
        mock_.SetInt({"state", "roomDimensionsInternal", "bar1_z"}, z);
        mock_.SetInt({"state", "roomDimensionsInternal", "orientation_to_bar0"}, b[36]);
    }
}

bool PropertyWriter::TableC() {
    // A member of the zone record that the document lacks is first restored from the defaults,
    // so that a set made before any read of it is kept.
    if ((kbr7OrKbr8_ || qmx_) && mock_.Exists({"state", "zoning"}) != 0 &&
        (mock_.Exists({"state", "zoning", key_}) != 0 || key_ == "zoneEnable")) {
        return Zoning();
    }
    if ((kbr7OrKbr8_ || qmx_) && set_ && mock_.ExistsInDefaults({"state", "zoning", key_}) != 0) {
        mock_.ResetToDefault({"state", "zoning", key_});
        guard_.SetPersist(true);
        return Zoning();
    }
    if (Contains(name_, "location") && mock_.Exists({"dynamicProperties"}) != 1) {
        mock_.ResetToDefault({"dynamicProperties"});
        guard_.SetPersist(true);
        return true;
    }
    if (mock_.IsDynamicProperty(key_)) {
        return true;
    }
    if (key_ == "serialNumber" || (key_ == "boxAddress" && kbr6OrDual_)) {
        if (!mock_.GetString(State()).empty()) {
            return false;
        }
        // The document gets what it lacks; what is there (the user's values, members of its own,
        // the bar addresses) stays.
        guard_.SetPersist(true);
        mock_.AddMissingDefaults();
        return true;
    }
    if (key_ == "speakerVolumeUp" || key_ == "speakerVolumeDown") {
        const std::int64_t volume = mock_.GetInt({"state", "speakerVolume"});
        const std::int64_t next = key_ == "speakerVolumeUp" ? volume + 1 : volume - 1;
        if (key_ == "speakerVolumeUp" ? next <= 100 : next > 0) {
            mock_.SetInt({"state", "speakerVolume"}, static_cast<std::int32_t>(next));
        }
        mock_.SetInt({"state", "speakerMute"}, 0);
        return true;
    }
    for (const auto& property : mock_.CopyPropertyList()) {
        if (mock::SnakeToCamelCase(property.name) != key_) {
            continue;
        }
        if (mock_.IsDefaultDynamicProperty(key_)) {
            RestoreGenerator();
        } else if (IsZoneName(key_)) {
            mock_.ResetToDefault({"state", "zoning", key_});
        } else if (key_ == "fastCalibration") {
            mock_.ResetToDefault({"state", "calibratedSecondBarInfo"});
        }
        guard_.SetPersist(true);
        return true;
    }
    if (key_ == "usbSpeedMode" || key_ == "usbSpeed") {
        const bool mode = key_ == "usbSpeedMode";
        const KeyPath other = {"state", mode ? "usbSpeed" : "usbSpeedMode"};
        if (mock_.Exists(other) != 0) {
            const std::int32_t value = mock_.GetInt(other);
            mock_.SetInt(State(), mode ? value - 1 : value + 1);
        } else {
            mock_.ResetToDefault({"state", "usbSpeed"});
            mock_.ResetToDefault({"state", "usbSpeedMode"});
        }
        guard_.SetPersist(true);
        return true;
    }
    return false;
}

bool PropertyWriter::Zoning() {
    if (!set_) {
        return true;
    }
    const bool configuring = mock_.GetString({"state", "zoning", "zoningControlMode"}) == "Config";
    const KeyPath zone = {"state", "zoning", key_};
    const auto leaveConfiguration = [&] { mock_.SetString({"state", "zoning", "zoningControlMode"}, "Disable"); };
    // A value of the zone record is kept whatever the mode (a set that answers "success" is
    // held); a zone written in configuration mode ends that mode, as the bar leaves it then.
    if (payload_.size() == 1) {
        StoreByte(zone, payload_[0]);
    } else if (payload_.size() == 2 && key_ == "zoneEnable") {
        if (!configuring) {
            return true;
        }
        const int bit = payload_[0] % 64;
        const std::string text = mock_.GetString({"state", "zoning", "zoneEnableFlags"});
        std::uint64_t flags = text.empty() ? 0 : utilities::TextToUInt64(text, 0);
        if (payload_[1] != 0) {
            flags |= std::uint64_t{1} << bit;
        } else {
            flags &= ~(std::uint64_t{1} << bit);
        }
        mock_.SetString({"state", "zoning", "zoneEnableFlags"}, "0x" + Hex(flags, 16));
        leaveConfiguration();
    } else if (payload_.size() == 8) {
        mock_.SetString(zone, "0x" + Hex(LittleEndian64(payload_), 16));
        if (configuring) {
            leaveConfiguration();
        }
    } else if (payload_.size() == 51) {
        for (int point = 0; point < 8; ++point) {
            static const char* axes[] = {"x", "y", "z"};
            for (int axis = 0; axis < 3; ++axis) {
                KeyPath path = zone;
                path.push_back("point" + std::to_string(point));
                path.push_back(axes[axis]);
                mock_.SetInt(path, Signed16(payload_, static_cast<std::size_t>((point * 3 + axis) * 2)));
            }
        }
        static const char* members[] = {"bitShift", "zonePriority", "numberOfVertices"};
        for (int i = 0; i < 3; ++i) {
            KeyPath path = zone;
            path.push_back(members[i]);
            mock_.SetInt(path, payload_[48 + static_cast<std::size_t>(i)]);
        }
        if (configuring) {
            leaveConfiguration();
        }
    }
    return true;
}

}  // namespace

bool Mock::Write(std::shared_ptr<Packet> packet) {
    FacadeLock lock(*this);
    request_ = packet;
    carried_ = false;
    taken_ = false;
    acknowledgeWithPayload_ = false;
    SetFailure({});
    const std::string kind = protocol_;
    if (Contains(kind, "config") || Contains(kind, "pjp")) {
        taken_ = WriteProperty(packet);
        return taken_;
    }
    if (Contains(kind, "fw-load")) {
        return WriteFirmwareLoad(packet);
    }
    if (Contains(kind, "fw-version") || Contains(kind, "file-transfer")) {
        return true;
    }
    SetFailure("A mock channel of kind \"" + kind + "\" takes no requests");
    return false;
}

bool Mock::Listed(const std::string& name, bool (*test)(const PropertyDescriptor&)) const {
    std::lock_guard<std::mutex> lock(sharedLock_);
    const PropertyDescriptor* property = FindProperty(properties_, name);
    return property != nullptr && test(*property);
}

bool Mock::IsAction(const std::string& name) const {
    return Listed(name, [](const PropertyDescriptor& p) { return p.writable != 0 && p.readable == 0; });
}

bool Mock::IsWritable(const std::string& name) const {
    return Listed(name, [](const PropertyDescriptor& p) { return p.writable != 0; });
}

bool Mock::TakesNegativeValues(const std::string& name) const {
    return Listed(name, [](const PropertyDescriptor& p) { return p.writable != 0 && p.minimum < 0; });
}

bool Mock::WriteProperty(const std::shared_ptr<Packet>& request) {
    if (!request) {
        SetFailure("No request was given to the mock channel");
        return false;
    }
    if (Contains(request->PropertyName(), "audio_stream")) {
        return true;
    }
    const std::string& name = request->PropertyName();
    const bool changes = request->GetSetId() == '=';
    bool written = false;
    // A get that drew a seed's identity is made again when another writer's draw reached the
    // document first (ReadAgain); once it holds one, nothing is drawn, so a few tries suffice.
    constexpr int kTries = 3;
    for (int attempt = 1;; ++attempt) {
        written = false;
        // A get writes only the defaults it fills in.
        const FillInSpan fillIn(*this, !changes);
        MockAutoClose guard(this, changes);
        if (!guard.IsOpen()) {
            if (FailureText().empty()) {
                SetFailure("The mock document of \"" + name + "\" cannot be opened");
            }
            return false;
        }
        try {
            PropertyWriter writer(*this, *request, guard);
            written = writer.Run();
            acknowledgeWithPayload_ = writer.AcknowledgedWithPayload();
        } catch (const std::exception& error) {
            DocumentUnusable(name, error.what());
        }
        // A set whose change the channel did not store did not take place, whatever it
        // answered: the channel said why. A get only stores the defaults it filled in, which it
        // answers from memory either way (a document that cannot be written, such as one the
        // process may only read, is still read), so its write stays best effort; but for an
        // identity that another writer's beat to the document, which is never answered.
        if (!guard.Close() && !FailureText().empty()) {
            if (changes) {
                written = false;
            } else {
                SetFailure({});
                if (ReadAgain() && attempt < kTries) {
                    continue;
                }
                KeepUnstored();
            }
        }
        break;
    }
    // The read that answers this request goes on with the document as this write left it.
    carried_ = true;
    if (!written && FailureText().empty()) {
        SetFailure("The mock document has no \"" + mock::SnakeToCamelCase(name) +
                   "\" and nothing in it or its defaults answers \"" + name + "\"");
    }
    return written;
}

bool Mock::WriteFirmwareLoad(const std::shared_ptr<Packet>& request) {
    const auto command = std::dynamic_pointer_cast<firmware_load::CommandPacket>(request);
    const auto camera = std::dynamic_pointer_cast<camera::FirmwarePacket>(request);
    if (!command && !camera) {
        return true;
    }
    if (command ? command->Command() != 0x0300 : camera->FunctionId() != 2) {
        if (camera) {
            utilities::timing::SleepFor(std::chrono::microseconds(1));
        }
        // A device whose document cannot be opened is not there (it was removed, or it left its
        // session): what is sent to it goes nowhere, and the write fails as on a device that went.
        MockAutoClose present(this, false);
        return present.IsOpen();
    }
    bool stored = false;
    {
        MockAutoClose guard(this, true);
        if (guard.IsOpen()) {
            SetString({"state", "firmwareVersion"}, FirmwareVersion());
            stored = guard.Close() || FailureText().empty();
        }
    }
    // The device restarts either way. A bar's request is its restart: it succeeds when the bar
    // restarted, whatever became of the version it writes back (its own). A camera's takes the
    // loaded image as well: a version the channel did not store fails it, with the channel's
    // reason.
    const bool restarted = PowerCycle();
    return camera ? stored && restarted : restarted;
}

}  // namespace zelkor::protocol::channel
