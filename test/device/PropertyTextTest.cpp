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

// A manufacturing firmware record of a recent version, so that the address can be written.
class ManufacturingServices : public RecordingServices {
  public:
    ManufacturingServices() : RecordingServices(std::make_shared<Log>()) {}
    void ProbeFirmwareVersion(Device& device) override {
        device.SetFirmwareRecord(
            device::firmware::MakeFirmware(device.GetProductKind(), {9, 9, 9}, 2));
    }
    using Log = RecordingServices::Log;
};

class PropertyTextTest : public UsbSimTest {
  public:
    std::shared_ptr<Response> Set(Device& device, const std::string& name, const std::string& text) {
        std::promise<std::shared_ptr<Response>> answer;
        device.SetProperty(name, text, [&answer](std::shared_ptr<Response> r) { answer.set_value(r); });
        return answer.get_future().get();
    }

    timing::ScopedScale fast_{0.01};
};

TEST_F(PropertyTextTest, BoxAddressTexts) {
    ConfigDeviceSim sim({0x5E9B, 0x0003, 1, L"SIM", true, false});
    auto device = std::make_shared<Device>(std::make_unique<ManufacturingServices>());
    device->AddConnection(sim.Connect());
    device->Initialize(1);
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

TEST_F(PropertyTextTest, UnknownNameIsRefusedWithoutARequest) {
    ConfigDeviceSim sim({0x5E9B, 0x0003, 1, L"SIM", true, false});
    auto device = std::make_shared<Device>(std::make_unique<ManufacturingServices>());
    device->AddConnection(sim.Connect());
    device->Initialize(1);
    const auto before = sim.Requests().size();
    auto response = Set(*device, "no_such_property", "1");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->code, 417);
    EXPECT_EQ(response->message, "");
    EXPECT_EQ(sim.Requests().size(), before);
}

}  // namespace
}  // namespace zelkor::test
