/*
 * Collects what the process-wide trace agent writes in a mutex-guarded list that a test can
 * search, and builds the device descriptions for the USB simulator.
 */
#include "support/UsbSimFixture.h"

#include "Utilities/Logging.h"
#include "platform/DebugOutput.h"

namespace zelkor::test {

TraceCapture::TraceCapture() {
    // The lambda captures `this`, so the sink must not outlive the object.
    platform::SetDebugOutputSink([this](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    });
    utilities::logging::GlobalTraceAgent().Initialize(4096, true);
}

TraceCapture::~TraceCapture() {
    // Undoes the constructor in reverse order, so the agent stops before its sink goes.
    utilities::logging::GlobalTraceAgent().Initialize(0, false);
    platform::SetDebugOutputSink({});
}

std::vector<std::string> TraceCapture::Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied under the lock, so the caller can walk the result while new lines arrive.
    return lines_;
}

bool TraceCapture::Contains(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& line : lines_) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

Guid ContainerId(std::uint32_t n) {
    // `n` is added whole here but cut to 8 bits in the last byte: 0x101 gives 0xC0DE0101 and 0x01.
    return Guid{0xC0DE0000u + n,
                0x1234,
                0xABCD,
                {0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, static_cast<std::uint8_t>(n)}};
}

platform::sim::HidInterfaceSpec HidCollection(std::uint16_t usagePage, std::uint16_t usage) {
    platform::sim::HidInterfaceSpec desc;
    desc.usagePage = usagePage;
    desc.usage = usage;
    return desc;
}

platform::sim::WinUsbFunctionSpec BulkFunction(std::uint16_t maxPacketSize) {
    using platform::UsbPipeType;
    platform::sim::WinUsbFunctionSpec desc;
    desc.interfaces = {{0,
                        {{0,
                          {{UsbPipeType::kBulk, 0x81, maxPacketSize},
                           {UsbPipeType::kBulk, 0x02, maxPacketSize}}}}}};
    return desc;
}

}  // namespace zelkor::test
