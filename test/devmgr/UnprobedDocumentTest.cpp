// A watched document whose device cannot tell its id when it is found (its serial number is no
// text) is said once and probed again while its file is there: fixed in place (which changes no
// folder listing, so discovery reports nothing new), it is listed; gone, it is tried no more.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "Utilities/Text.h"
#include "Utilities/Time.h"
#include "device/Device.h"
#include "device/DeviceManager.h"
#include "support/StdoutCapture.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace zelkor::test {
namespace {
namespace unprobed_document_test {

namespace fs = std::filesystem;
namespace timing = utilities::timing;
using namespace std::chrono_literals;

std::string Bar(const nlohmann::json& serial) {
    nlohmann::json document = {{"type", "kbr7"}, {"buildType", "release"}, {"serialNumber", serial}};
    return document.dump();
}

// Writes the text into the file in place: the folder's listing stays as it was.
void WriteInPlace(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
}

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(UnprobedDocumentTest, ADocumentThatCannotTellItsIdIsProbedAgainUntilItCanOrItsFileGoes) {
    // The pauses between the rounds of probes (1 s growing to 8 s), shortened.
    const timing::ScopedScale scale{0.05};
    const struct {
        const char* what;
        bool fixed;    // fixed in place: listed under its id
        bool removed;  // its file goes: no device, and the manager stops at once
    } cases[] = {
        {"fixed in place", true, false},
        {"its file goes", false, true},
        {"still broken when the manager stops", false, false},
    };
    // The waits between two rounds pause in slices of 20 ms: counted, they tell that rounds
    // went by (the first pause is 20 slices, the next 40).
    std::atomic<int> slices{0};
    timing::SetSleepObserver([&slices](timing::Duration requested) {
        if (requested == 20ms) {
            ++slices;
        }
    });
    struct Unobserve {
        ~Unobserve() { timing::SetSleepObserver(nullptr); }
    } unobserve;
    const auto roundsLater = [&slices] {
        const int from = slices.load();
        return WaitUntil([&] { return slices.load() >= from + 80; }, 60s);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StdoutCapture printed;
        TempDir dir;
        const fs::path path = dir.Path() / "bar.json";
        WriteInPlace(path, Bar(5));
        auto manager = std::make_unique<DeviceManager>(std::promise<void>(), false, true, false,
                                                       false, 1, 0, false, 0);
        ASSERT_TRUE(manager->AddMockDirectory(dir.Path().wstring()));
        ASSERT_TRUE(WaitUntil([&] { return Count(printed.Text(), "unable to probe device id") > 0; }));
        // Some rounds of probes later, still no device, and said once.
        ASSERT_TRUE(roundsLater());
        EXPECT_TRUE(manager->GetDevices().empty());
        EXPECT_EQ(Count(printed.Text(), "unable to probe device id"), 1u);

        if (c.fixed) {
            WriteInPlace(path, Bar("FIXED0001"));
            EXPECT_TRUE(WaitUntil([&] {
                const auto devices = manager->GetDevices();
                return devices.size() == 1 &&
                       utilities::Utf16ToUtf8(devices.front()->GetDeviceId()) == "FIXED0001";
            }));
        }
        if (c.removed) {
            fs::remove(path);
            // Its file gone, the rounds end: no slice is paused any more.
            EXPECT_TRUE(WaitUntil([&] {
                const int before = slices.load();
                const bool quiet = !WaitUntil([&] { return slices.load() > before; }, 200ms);
                return quiet;
            }));
            EXPECT_TRUE(manager->GetDevices().empty());
        }
        manager.reset();
    }
}

}  // namespace unprobed_document_test
}  // namespace
}  // namespace zelkor::test
