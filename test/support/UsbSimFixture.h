#pragma once

// Test fixtures for code on the simulated USB backend: a clean simulator per test, a trace
// capture, and builders for the usual simulated devices.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/sim/UsbSimulator.h"

namespace zelkor::test {

// Resets the simulator before and after each test.
class UsbSimTest : public ::testing::Test {
  protected:
    void SetUp() override { platform::sim::Reset(); }
    void TearDown() override { platform::sim::Reset(); }
};

// Turns tracing on for its lifetime and keeps every line the trace agent writes.
class TraceCapture {
  public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::vector<std::string> Lines() const;
    // True when some line contains `text`.
    bool Contains(const std::string& text) const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A container id that differs for each `n`.
Guid ContainerId(std::uint32_t n);

// A HID collection of the given usage page and usage.
platform::sim::HidInterfaceSpec HidCollection(std::uint16_t usagePage, std::uint16_t usage = 1);

// A WinUSB function whose interface 0, alternate setting 0, has a bulk IN pipe 0x81 and a bulk
// OUT pipe 0x02 of `maxPacketSize` bytes.
platform::sim::WinUsbFunctionSpec BulkFunction(std::uint16_t maxPacketSize = 512);

}  // namespace zelkor::test
