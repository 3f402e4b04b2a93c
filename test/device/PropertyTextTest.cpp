// Property values given as text: a box address in its written forms, and names the device does
// not have.

#include <gtest/gtest.h>

#include <future>

#include "DeviceTestSupport.h"
#include "firmware/Firmware.h"
#include "support/ConfigDeviceSim.h"
#include "support/UsbSimFixture.h"

namespace zelkor::test {
namespace {

using device::command::Response;

// A firmware record of a recent version, of a manufacturing build unless told otherwise (the
// address can be written only there).
class ManufacturingServices : public RecordingServices {
  public:
    explicit ManufacturingServices(int buildType = 2)
        : RecordingServices(std::make_shared<Log>()), buildType_(buildType) {}
    void ProbeFirmwareVersion(Device& device) override {
        device.SetFirmwareRecord(
            device::firmware::MakeFirmware(device.GetProductKind(), {9, 9, 9}, buildType_));
    }
    using Log = RecordingServices::Log;

  private:
    int buildType_;
};

class PropertyTextTest : public UsbSimTest {
  public:
    std::shared_ptr<Response> Set(Device& device, const std::string& name, const std::string& text) {
        std::promise<std::shared_ptr<Response>> answer;
        device.SetProperty(name, text, [&answer](std::shared_ptr<Response> r) { answer.set_value(r); });
        return answer.get_future().get();
    }

    // A device on the simulator, of a manufacturing build unless told otherwise, initialised.
    static std::shared_ptr<Device> Started(ConfigDeviceSim& sim, int buildType = 2) {
        auto device = std::make_shared<Device>(std::make_unique<ManufacturingServices>(buildType));
        device->AddConnection(sim.Connect());
        device->Initialize(1);
        return device;
    }

    timing::ScopedScale fast_{0.01};
};

TEST_F(PropertyTextTest, BoxAddressTexts) {
    ConfigDeviceSim sim({0x5E9B, 0x0003, 1, L"SIM", true, false});
    auto device = Started(sim);
    ASSERT_TRUE(device->HasCommand("new_box_address"));

    const Bytes address{170, 187, 204, 221, 238, 255};
    struct Case {
        const char* text;
        bool sent;  // a six-byte address reaches the device
    };
    const Case cases[] = {
        {"aa:bb:cc:dd:ee:ff", true},
        {"aabbccddeeff", true},
        {"aa,bb;cc.dd|ee:ff", true},                        // every separator
        {"aa::bb;;cc..dd||ee,,ff", true},                   // runs count as one
        {"aa:bb:cc:dd:ee:ff:", true},                       // a final separator adds no piece
        {"aa:zz:cc:dd:ee:ff", false},                       // stops at the piece that is no number
        {"abc", false},                                     // 171 and 12: not an address
        {"aabbccddeef", false},                             // eleven digits: no six pairs
        {"aabbccddeefff", false},                           // thirteen digits
        {":aa:bb:cc:dd:ee:ff", false},                      // empty first piece: no values
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto before = sim.Requests().size();
        auto response = Set(*device, "new_box_address", c.text);
        ASSERT_TRUE(response);
        std::vector<Bytes> sets;
        const auto requests = sim.Requests();
        for (std::size_t i = before; i < requests.size(); ++i) {
            if (requests[i].set && requests[i].category == 0x07 && requests[i].function == 0x0D) {
                sets.push_back(requests[i].payload);
            }
        }
        if (c.sent) {
            EXPECT_EQ(response->code, 200);
            EXPECT_EQ(sets, std::vector<Bytes>{address});
        } else {
            EXPECT_NE(response->code, 200);
            EXPECT_TRUE(sets.empty());
        }
    }
}

// A text of any length is answered: one that is no value of the property is refused (417) and
// sends nothing, however long it is; the checks take no more stack for a longer text.
TEST_F(PropertyTextTest, TextsOfAnyLengthAreAnswered) {
    ConfigDeviceSim sim({0x5E9B, 0x0003, 1, L"SIM", true, false});
    auto device = Started(sim);
    ASSERT_TRUE(device->HasCommand("fan_speed_percentage"));
    ASSERT_TRUE(device->HasCommand("new_box_address"));

    constexpr std::size_t kLong = 1000000;
    struct Case {
        const char* name;
        std::string text;
        int code;          // of the answer
        Bytes sent;        // the payload of the one set sent, when one is
    };
    const Case cases[] = {
        {"fan_speed_percentage", std::string(kLong, '1'), 417, {}},
        {"fan_speed_percentage", "-" + std::string(kLong, '9'), 417, {}},
        {"fan_speed_percentage", "+" + std::string(kLong, '0') + "x", 417, {}},
        {"fan_speed_percentage", std::string(kLong, '0') + "42", 200, {42}},  // leading zeros
        {"fan_speed_percentage", std::string(kLong, '+'), 417, {}},
        {"new_box_address", std::string(kLong, ':'), 417, {}},
        {"new_box_address", std::string(kLong, 'a'), 417, {}},
        {"new_box_address", std::string(kLong, '0') + ":1:2:3:4:5", 200, {0, 1, 2, 3, 4, 5}},
        {"new_box_address", "aa:bb:cc:dd:ee" + std::string(kLong, ';') + "ff", 200, {170, 187, 204, 221, 238, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(c.text.size()) + " characters");
        const auto before = sim.Requests().size();
        auto response = Set(*device, c.name, c.text);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->code, c.code) << response->message;
        std::vector<Bytes> sets;
        const auto requests = sim.Requests();
        for (std::size_t i = before; i < requests.size(); ++i) {
            if (requests[i].set) {
                sets.push_back(requests[i].payload);
            }
        }
        EXPECT_EQ(sets, c.sent.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{c.sent});
    }
}

TEST_F(PropertyTextTest, UnknownNameIsRefusedWithoutARequest) {
    ConfigDeviceSim sim({0x5E9B, 0x0003, 1, L"SIM", true, false});
    auto device = Started(sim);
    const auto before = sim.Requests().size();
    auto response = Set(*device, "no_such_property", "1");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->code, 417);
    EXPECT_EQ(response->message, "");
    EXPECT_EQ(sim.Requests().size(), before);
}

// Big-endian 32-bit words and a final byte, as the room record travels.
Bytes RoomRecord(const std::vector<std::uint32_t>& words, std::uint8_t orientation) {
    Bytes bytes;
    for (const auto word : words) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<std::uint8_t>(word >> shift));
        }
    }
    bytes.push_back(orientation);
    return bytes;
}

// The room and the second bar are two views of one record: a write of one reads the record and
// keeps the other's part.
TEST_F(PropertyTextTest, RoomAndSecondBarWritesKeepTheOtherPart) {
    ConfigDeviceSim sim({0x5E9B, 0x0003, 1, L"SIM", true, false});
    sim.SetValue(0x08, 0x17, RoomRecord({1, 2, 3, 4, 5, 6, 7, 8, 9}, 2));
    auto device = Started(sim, 0);

    const auto written = [&sim](std::size_t from) {
        std::vector<Bytes> sets;
        const auto requests = sim.Requests();
        for (std::size_t i = from; i < requests.size(); ++i) {
            if (requests[i].set && requests[i].category == 0x08 && requests[i].function == 0x17) {
                sets.push_back(requests[i].payload);
            }
        }
        return sets;
    };
    const auto setValues = [&device](const std::string& name, std::vector<std::int32_t> values) {
        std::promise<std::shared_ptr<Response>> answer;
        device->SetPropertyValues(name, std::move(values),
                                  [&answer](std::shared_ptr<Response> r) { answer.set_value(r); });
        return answer.get_future().get();
    };

    auto from = sim.Requests().size();
    EXPECT_EQ(setValues("room_dimensions", {11, 12, 13, 14, 15, 16, 0, 0, 0, 0})->code, 200);
    EXPECT_EQ(written(from),
              std::vector<Bytes>{RoomRecord({11, 12, 13, 14, 15, 16, 7, 8, 9}, 2)});

    from = sim.Requests().size();
    EXPECT_EQ(setValues("second_bar_info", {0, 0, 0, 0, 0, 0, 21, 22, 23, 3})->code, 200);
    EXPECT_EQ(written(from),
              std::vector<Bytes>{RoomRecord({11, 12, 13, 14, 15, 16, 21, 22, 23}, 3)});

    // Any count but ten is refused before the record is read or written (the status poll of
    // this release build may ask the device for other things meanwhile).
    const auto recordRequests = [&sim](std::size_t from) {
        std::size_t count = 0;
        const auto requests = sim.Requests();
        for (std::size_t i = from; i < requests.size(); ++i) {
            count += requests[i].category == 0x08 && requests[i].function == 0x17;
        }
        return count;
    };
    from = sim.Requests().size();
    auto refused = setValues("room_dimensions", {1, 2, 3, 4, 5, 6, 7, 8, 9});
    EXPECT_EQ(refused->statusName, "ErrorUnsupportedCommand");
    EXPECT_EQ(refused->message,
              "UnsupportedCommandException: this function requires 10 integers as its arguments. ");
    EXPECT_EQ(recordRequests(from), 0u);

    // A record that cannot be read is not written over.
    sim.SetSilent(0x08, 0x17);
    from = sim.Requests().size();
    EXPECT_NE(setValues("second_bar_info", {0, 0, 0, 0, 0, 0, 1, 1, 1, 1})->code, 200);
    EXPECT_TRUE(written(from).empty());
}

}  // namespace
}  // namespace zelkor::test
