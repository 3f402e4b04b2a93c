/*
 * Checks how string and configuration descriptors are read through a hub handle and which replies
 * are turned down. ScriptedHub takes the place of the handle: it records the header of each
 * request and replies with the next Answer, whose reported length can be made to disagree with its
 * data. ErrorLines catches the trace, which tells a test which check ended the read. The
 * allocation functions are replaced for the whole executable so that one test can make a single
 * buffer allocation fail.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "Utilities/Logging.h"
#include "network/UsbHubWalk.h"
#include "platform/DebugOutput.h"

// This executable's allocation functions: a test can make the next allocation of one exact size on
// its own thread fail, as an exhausted heap would. Every other allocation is served by malloc, and
// every form is replaced so that each block is released by the family that made it.
namespace hubwalk_allocation {
// 0 means that no failure is armed.
thread_local std::size_t failNextOfSize = 0;

void* Allocate(std::size_t size) {
    if (size != 0 && size == failNextOfSize) {
        // Disarmed before the throw, so later allocations of the same size, including those made
        // while the error is handled, are served again.
        failNextOfSize = 0;
        throw std::bad_alloc();
    }
    // malloc(0) may return null, but operator new must give a non-null pointer even for size 0, so
    // at least one byte is requested.
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}

// The nothrow forms must report failure as null; an exception leaving a noexcept function would
// end the program.
void* AllocateOrNull(std::size_t size) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
}  // namespace hubwalk_allocation

void* operator new(std::size_t size) { return hubwalk_allocation::Allocate(size); }
void* operator new[](std::size_t size) { return hubwalk_allocation::Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return hubwalk_allocation::AllocateOrNull(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return hubwalk_allocation::AllocateOrNull(size);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace {

using zelkor::Bytes;
using zelkor::network::physical::ReadConfigurationDescriptor;
using zelkor::network::physical::ReadStringDescriptor;
using zelkor::platform::HubControl;

// A hub whose descriptor answers are scripted: each request gets the next answer.
struct Answer {
    bool ok = true;
    Bytes descriptor;            // copied after the 12-byte header, up to wLength
    std::int64_t returned = -1;  // -1: 12 + the bytes copied
};

class ScriptedHub : public zelkor::platform::UsbHubHandle {
  public:
    // Request and reply share the buffer: bytes 0 to 11 are the header and the descriptor follows.
    // outLength must be at least 12, as the room for the descriptor is found by subtracting that.
    bool Control(HubControl code, std::uint8_t* buffer, std::uint32_t inLength,
                 std::uint32_t outLength, std::uint32_t& returned, std::uint32_t& error) override {
        EXPECT_EQ(code, HubControl::DescriptorFromNodeConnection);
        EXPECT_EQ(inLength, outLength);
        requests.emplace_back(buffer, buffer + 12);
        // The request was recorded first, so its position gives the index of its answer. at()
        // throws if more requests arrive than were scripted.
        const Answer answer = answers.at(requests.size() - 1);
        if (!answer.ok) {
            error = 31;
            return false;
        }
        // wLength is in the last two header bytes, low byte first. It limits the copy: a 25-byte
        // descriptor requested with wLength 9 yields 9 bytes and a returned count of 21.
        const std::size_t wLength = buffer[10] | (buffer[11] << 8);
        const std::size_t n =
            std::min({answer.descriptor.size(), wLength, static_cast<std::size_t>(outLength - 12)});
        std::memcpy(buffer + 12, answer.descriptor.data(), n);
        returned = answer.returned >= 0 ? static_cast<std::uint32_t>(answer.returned)
                                        : static_cast<std::uint32_t>(12 + n);
        return true;
    }

    std::vector<Answer> answers;
    std::vector<Bytes> requests;  // the 12-byte headers sent
};

class ErrorLines {
  public:
    // Sink and trace agent are global, so only one ErrorLines can collect at a time. The sink
    // captures this, so the destructor has to remove it before the object is gone.
    ErrorLines() {
        zelkor::platform::SetDebugOutputSink([this](const std::string& line) {
            std::lock_guard guard(lock_);
            text_ += line;
        });
        zelkor::utilities::logging::GlobalTraceAgent().Initialize(256, true);
    }
    ~ErrorLines() {
        zelkor::utilities::logging::GlobalTraceAgent().Initialize(0, false);
        zelkor::platform::SetDebugOutputSink({});
    }
    bool Contains(const std::string& message) {
        std::lock_guard guard(lock_);
        // The search includes the level in front and the " \n" behind, so a message that is only
        // the beginning of a longer one does not count.
        return text_.find("(Error-Base) " + message + " \n") != std::string::npos;
    }

  private:
    std::mutex lock_;
    std::string text_;
};

Bytes StringDescriptor(const std::u16string& text) {
    // The length byte counts itself, the type byte and two bytes per unit: "AB" gives 6, 3, 'A',
    // 0, 'B', 0. Up to 126 units fit, as 2 + 126 * 2 = 254.
    Bytes d{static_cast<std::uint8_t>(2 + text.size() * 2), 3};
    for (char16_t c : text) {
        d.push_back(static_cast<std::uint8_t>(c));
        d.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return d;
}

TEST(DescriptorReadTest, StringDescriptorRequestAndChecks) {
    struct Case {
        const char* what;
        Answer answer;
        std::wstring text;
        const char* error;
    };
    Bytes odd = StringDescriptor(u"AB");
    // 5 agrees with the 12 + 5 bytes reported in the last case, so the length comparison passes
    // and the odd check is reached. In the mismatch case the descriptor says 6 while only 4 bytes
    // are reported.
    odd[0] = 5;
    const Case cases[] = {
        {"valid", {true, StringDescriptor(u"A1B2C3")}, L"A1B2C3", nullptr},
        {"ends at a NUL unit",
         {true, StringDescriptor(std::u16string(u"AB\0C", 4))},
         L"AB",
         nullptr},
        {"surrogate pair", {true, StringDescriptor(u"x\U0001F600")}, L"x\U0001F600", nullptr},
        {"empty string", {true, Bytes{2, 3}}, L"", nullptr},
        {"request fails",
         {false, {}},
         L"",
         "DeviceIoControl(IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION) failed: 31"},
        {"too short", {true, StringDescriptor(u"AB"), 1}, L"", "Invalid buffer length returned."},
        {"not a string", {true, Bytes{4, 2, 'A', 0}}, L"", "Invalid descriptor type returned."},
        {"length mismatch",
         {true, StringDescriptor(u"AB"), 12 + 4},
         L"",
         "Invalid descriptor length returned."},
        {"odd length", {true, odd, 12 + 5}, L"", "Odd descriptor length returned."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ErrorLines errors;
        ScriptedHub hub;
        hub.answers = {c.answer};
        EXPECT_EQ(ReadStringDescriptor(hub, 7, 3, 0x0409), c.text);
        ASSERT_EQ(hub.requests.size(), 1u);
        // Port 7 in four bytes, two bytes left at zero, string index 3 and type 3, language 0x0409
        // and length 255, with the low byte first.
        EXPECT_EQ(hub.requests[0], (Bytes{7, 0, 0, 0, 0, 0, 0x03, 0x03, 0x09, 0x04, 255, 0}));
        if (c.error != nullptr) {
            EXPECT_TRUE(errors.Contains(c.error));
        }
    }
}

TEST(DescriptorReadTest, ConfigurationDescriptorInTwoReads) {
    // 9 configuration, 9 interface and 7 endpoint bytes add up to the total of 25 held in bytes 2
    // and 3. The first request asks for 9 bytes, enough to learn that total, and the second for
    // all 25. The result keeps the 12-byte header in front, hence 37 bytes.
    const Bytes full{9, 2,    25, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0,
                     1, 0xFF, 0,  0, 0, 7, 5, 0x81, 2,  0, 2, 0};
    ScriptedHub hub;
    hub.answers = {{true, full}, {true, full}};
    const auto cfg = ReadConfigurationDescriptor(hub, 2, 0);
    ASSERT_TRUE(cfg.has_value());
    ASSERT_EQ(cfg->size(), 12u + 25u);
    EXPECT_TRUE(std::equal(full.begin(), full.end(), cfg->begin() + 12));
    ASSERT_EQ(hub.requests.size(), 2u);
    EXPECT_EQ(hub.requests[0], (Bytes{2, 0, 0, 0, 0, 0, 0x00, 0x02, 0, 0, 9, 0}));
    EXPECT_EQ(hub.requests[1], (Bytes{2, 0, 0, 0, 0, 0, 0x00, 0x02, 0, 0, 25, 0}));
}

TEST(DescriptorReadTest, ConfigurationDescriptorChecks) {
    const Bytes full{9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 0xFF, 0, 0, 0};
    Bytes grown = full;
    grown[2] = 20;
    Bytes shortTotal = full;
    shortTotal[2] = 8;
    struct Case {
        const char* what;
        std::vector<Answer> answers;
        const char* error;
    };
    // The first read needs 12 + 9 = 21 bytes, so 20 is short; the second needs 12 + 18 = 30, so 29
    // is short. In the last case the count of 30 is right, but the descriptor now gives a total of
    // 20 where the first read gave 18.
    const Case cases[] = {
        {"first read fails",
         {{false, {}}},
         "DeviceIoControl(IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION) failed: 31"},
        {"first read short", {{true, full, 20}}, "Invalid buffer length returned."},
        {"total under 9",
         {{true, shortTotal}},
         "Invalid configuration descriptor length returned."},
        {"second read fails",
         {{true, full}, {false, {}}},
         "DeviceIoControl(IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION) failed: 31"},
        {"second read short",
         {{true, full}, {true, full, 12 + 17}},
         "Invalid buffer length returned."},
        {"total changed",
         {{true, full}, {true, grown, 12 + 18}},
         "Invalid configuration descriptor length returned."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ErrorLines errors;
        ScriptedHub hub;
        hub.answers = c.answers;
        EXPECT_FALSE(ReadConfigurationDescriptor(hub, 1, 0).has_value());
        EXPECT_EQ(hub.requests.size(), c.answers.size());
        EXPECT_TRUE(errors.Contains(c.error));
    }
}

// A descriptor buffer that cannot be had ends the read with its own trace, not the walk's.
TEST(DescriptorReadTest, ConfigurationDescriptorAllocationFailure) {
    const Bytes full{9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 0xFF, 0, 0, 0};
    ErrorLines errors;
    ScriptedHub hub;
    hub.answers = {{true, full}};
    // Reserved ahead so that recording a request does not grow the vector while the failure is
    // armed.
    hub.requests.reserve(4);
    // 30 bytes is the size for the second read, 12 of header and 18 of descriptor. The first read
    // is smaller and still goes out, so one request is recorded.
    hubwalk_allocation::failNextOfSize = 12 + full.size();
    EXPECT_FALSE(ReadConfigurationDescriptor(hub, 1, 0).has_value());
    hubwalk_allocation::failNextOfSize = 0;
    EXPECT_EQ(hub.requests.size(), 1u);
    EXPECT_TRUE(errors.Contains("Memory allocation error."));
}

}  // namespace
