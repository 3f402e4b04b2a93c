#pragma once

// A simulated USB device that speaks the configuration protocol on its "config" HID collection
// (usage page 0xFFA2): gets are answered from a table of property values by (category, function),
// sets store their payload and are echoed. A "pjp" collection (0xFFCC) may be added; it only
// records what it is sent. Every configuration request is logged.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Utilities/Bytes.h"
#include "Utilities/Guid.h"
#include "network/UsbConnection.h"
#include "platform/sim/UsbSimulator.h"

namespace zelkor::test {

class ConfigDeviceSim {
  public:
    struct Request {
        std::uint8_t category = 0;
        std::uint8_t function = 0;
        bool set = false;
        Bytes payload;
    };

    struct Options {
        std::uint16_t vendorId = 0x5E9B;
        std::uint16_t productId = 0x0003;
        std::uint32_t container = 1;
        std::wstring serial = L"SIM0001";
        bool config = true;    // a "config" collection
        bool pjp = false; // a "pjp" collection
        bool firmware = false; // a silent firmware collection ("fw-load", "fw-version", "fw-file")
    };

    explicit ConfigDeviceSim(Options options);
    ~ConfigDeviceSim();
    ConfigDeviceSim(const ConfigDeviceSim&) = delete;
    ConfigDeviceSim& operator=(const ConfigDeviceSim&) = delete;

    // A new physical connection to the device, as the USB monitor would make it.
    std::shared_ptr<network::physical::UsbConnection<Guid>> Connect() const;
    // Takes the device away (its handles fail from then on); false when it was gone already.
    bool Remove();

    void SetValue(std::uint8_t category, std::uint8_t function, Bytes payload);
    // Requests with these ids are not answered.
    void SetSilent(std::uint8_t category, std::uint8_t function);

    std::vector<Request> Requests() const;
    std::vector<Bytes> PjpWrites() const;
    platform::sim::DeviceId Id() const { return id_; }

  private:
    platform::sim::Reply Answer(const platform::sim::HidRequest& request);

    Options options_;
    platform::sim::DeviceId id_ = 0;
    bool removed_ = false;
    std::size_t pjpIndex_ = 0;
    mutable std::mutex lock_;
    std::map<std::pair<std::uint8_t, std::uint8_t>, Bytes> values_;
    std::map<std::pair<std::uint8_t, std::uint8_t>, bool> silent_;
    std::vector<Request> requests_;
};

}  // namespace zelkor::test
