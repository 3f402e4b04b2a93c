// A watched document whose device cannot tell its id when it is found (its serial number is no
// text) is said once, in one line that names its file and what is wrong with it, and probed again
// while its file is there, on the back-off of its rounds: fixed in place (which changes no folder
// listing, so discovery reports nothing new), it is listed; replaced by one still of no use, it is
// said once more; gone, it is tried no more.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Utilities/Text.h"
#include "Utilities/Time.h"
#include "device/Device.h"
#include "device/DeviceManager.h"
#include "support/StdoutCapture.h"
#include "support/TempDir.h"
#include "support/Threads.h"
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

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The line said for the document at `path` that cannot tell its id because of `fault`.
std::string Said(const fs::path& path, const std::string& fault) {
    return "unable to probe device id of \"" + path.string() + "\": " + fault;
}

TEST(UnprobedDocumentTest, ADocumentThatCannotTellItsIdIsProbedAgainUntilItCanOrItsFileGoes) {
    // The pauses between the rounds of probes (1 s growing to 8 s), shortened.
    const timing::ScopedScale scale{0.05};
    const struct {
        const char* what;
        bool fixed;     // fixed in place: listed under its id
        bool replaced;  // replaced by a document still of no use: said once more, for what it holds
        bool removed;   // its file goes: no device, and the manager stops at once
    } cases[] = {
        {"fixed in place", true, false, false},
        {"replaced by one still of no use", false, true, false},
        {"its file goes", false, false, true},
        {"still broken when the manager stops", false, false, false},
    };
    // The pauses before each round of probes (of 1 s and more), counted: they tell that rounds
    // went by.
    std::atomic<int> rounds{0};
    timing::SetSleepObserver([&rounds](timing::Duration requested) {
        if (requested >= 1s) {
            ++rounds;
        }
    });
    struct Unobserve {
        ~Unobserve() { timing::SetSleepObserver(nullptr); }
    } unobserve;
    const auto roundsLater = [&rounds] {
        const int from = rounds.load();
        return WaitUntil([&] { return rounds.load() >= from + 3; }, 60s);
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
        // Some rounds of probes later, still no device, and said once: nothing else is printed.
        ASSERT_TRUE(roundsLater());
        EXPECT_TRUE(manager->GetDevices().empty());
        const std::string number = Said(path, "\"serialNumber\" is a number, not a text") + "\n";
        EXPECT_EQ(printed.Text(), number);

        if (c.replaced) {
            // In one step, so that no pass meets a document half written.
            dir.Write("bar.part", Bar(nlohmann::json::array()));
            fs::rename(dir.Path() / "bar.part", path);
            const std::string list = Said(path, "\"serialNumber\" is a list, not a text") + "\n";
            EXPECT_TRUE(WaitUntil([&] { return printed.Text() == number + list; }));
            ASSERT_TRUE(roundsLater());
            EXPECT_EQ(printed.Text(), number + list);
            EXPECT_TRUE(manager->GetDevices().empty());
        }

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
            // Its file gone, the rounds end: no round is begun any more (the longest pause is
            // 8 s, 0.4 s at this scale).
            EXPECT_TRUE(WaitUntil([&] {
                const int before = rounds.load();
                const bool quiet = !WaitUntil([&] { return rounds.load() > before; }, 1500ms);
                return quiet;
            }));
            EXPECT_TRUE(manager->GetDevices().empty());
        }
        manager.reset();
    }
}

// Documents that cannot tell their id, however many, delay no other document: while hundreds of
// them are probed and probed again, a valid document written beside them is listed about as soon
// as one written into the folder alone (the rescan's settle delay and the set-up), and their
// probes cost a bounded number of threads, not one each.
TEST(UnprobedDocumentTest, DocumentsThatCannotTellTheirIdDelayNoOtherDocument) {
    const timing::ScopedScale real{1.0};
    constexpr std::size_t kUnprobed = 240;
    StdoutCapture printed;
    TempDir dir;
    auto manager = std::make_unique<DeviceManager>(std::promise<void>(), false, true, false, false,
                                                   1, 0, false, 0);
    ASSERT_TRUE(manager->AddMockDirectory(dir.Path().wstring()));
    std::size_t listed = 0;
    // Writes a valid document into the folder and answers how long it took to be listed.
    const auto listValid = [&] {
        const std::string serial = "VALID000" + std::to_string(listed);
        dir.Write(serial + ".part", Bar(serial));
        const auto written = std::chrono::steady_clock::now();
        fs::rename(dir.Path() / (serial + ".part"), dir.Path() / (serial + ".json"));
        ++listed;
        EXPECT_TRUE(WaitUntil([&] { return manager->GetDevices().size() == listed; }, 30s));
        return std::chrono::steady_clock::now() - written;
    };
    // How long a document alone takes is the machine's (some 0.5 s, more on a busy machine or
    // under a sanitizer): the documents below are measured against it.
    const auto alone = listValid();
    const std::size_t idle = ThreadCount();

    // Ids of the wrong kind, where the defaults are built around them and where the document
    // holds what is read, and an empty one: each said in its own way.
    const struct {
        nlohmann::json document;
        const char* fault;
    } kinds[] = {
        {nlohmann::json::parse(Bar(12345)), "\"serialNumber\" is a number, not a text"},
        {nlohmann::json::parse(Bar("")), "\"serial_number\" reads empty"},
        {{{"type", "kbr7"}, {"serialNumber", {1}}, {"state", {{"serialNumber", "MK1"}}}},
         "\"serialNumber\" is a list, not a text"},
        {{{"type", "kbr6"}, {"state", {{"boxAddress", true}, {"firmwareVersion", "3.1.79"}}}},
         "\"state\".\"boxAddress\" is a boolean, not a text"},
    };
    std::set<std::string> expected;
    for (std::size_t i = 0; i < kUnprobed; ++i) {
        const fs::path path = dir.Path() / ("unprobed-" + std::to_string(i) + ".json");
        const auto& kind = kinds[i % std::size(kinds)];
        WriteInPlace(path, kind.document.dump());
        expected.insert(Said(path, kind.fault));
    }
    // Written while the others are first probed, and once each of them has been found unable to
    // tell its id and is probed again from time to time.
    const struct {
        const char* when;
        std::size_t said;  // how many of the others said they cannot tell their id
    } moments[] = {{"while they are first probed", 1}, {"while they are probed again", kUnprobed}};
    for (const auto& moment : moments) {
        SCOPED_TRACE(moment.when);
        ASSERT_TRUE(WaitUntil([&] { return Count(printed.Text(), "unable to probe device id") >= moment.said; },
                              60s));
        const auto beside = listValid();
        // Held up by the others, it would take their rounds of probes, many seconds.
        EXPECT_LT(beside, alone * 2 + 1500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(beside).count()
                                         << " ms beside them, "
                                         << std::chrono::duration_cast<std::chrono::milliseconds>(alone).count()
                                         << " ms alone";
        EXPECT_LE(ThreadCount(), idle + 8) << idle << " threads before";
    }
    // One line per document, naming it, and nothing else.
    const std::vector<std::string> lines = Lines(printed.Text());
    EXPECT_EQ(lines.size(), kUnprobed);
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected);
    const auto stopping = std::chrono::steady_clock::now();
    manager.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
}

// Beside a valid document, one and 200 that cannot tell their id are probed on the documented
// schedule, whatever their number: a first round of five passes 300 ms apart, then rounds after
// pauses of 1, 2, 4 and 8 s, so nine passes in their first 20 s; and each is said once.
TEST(UnprobedDocumentTest, EachIsProbedOnTheBackOffAndSaidOnce) {
    // 20 s in 2.
    const timing::ScopedScale scale{0.1};
    // The pauses a probe pass takes before the next one, counted by length: no other wait of a
    // manager watching a folder asks for these.
    constexpr timing::Duration kPauses[] = {300ms, 1s, 2s, 4s, 8s};
    std::array<std::atomic<std::size_t>, std::size(kPauses)> pauses{};
    timing::SetSleepObserver([&pauses, &kPauses](timing::Duration requested) {
        for (std::size_t i = 0; i < std::size(kPauses); ++i) {
            if (requested == kPauses[i]) {
                ++pauses[i];
            }
        }
    });
    struct Unobserve {
        ~Unobserve() { timing::SetSleepObserver(nullptr); }
    } unobserve;
    for (const std::size_t unprobed : {std::size_t{1}, std::size_t{200}}) {
        SCOPED_TRACE(std::to_string(unprobed) + " beside the valid one");
        for (auto& count : pauses) {
            count = 0;
        }
        StdoutCapture printed;
        TempDir dir;
        WriteInPlace(dir.Path() / "valid.json", Bar("VALID0001"));
        std::set<std::string> expected;
        for (std::size_t i = 0; i < unprobed; ++i) {
            const fs::path path = dir.Path() / ("unprobed-" + std::to_string(i) + ".json");
            WriteInPlace(path, Bar(12345 + i));
            expected.insert(Said(path, "\"serialNumber\" is a number, not a text"));
        }
        const auto began = timing::Clock::now();
        auto manager = std::make_unique<DeviceManager>(std::promise<void>(), false, true, false,
                                                       false, 1, 0, false, 0);
        ASSERT_TRUE(manager->AddMockDirectory(dir.Path().wstring()));
        EXPECT_TRUE(WaitUntil([&] { return manager->GetDevices().size() == 1; }));
        // Each of them has begun its second pause of 8 s: it made nine passes, the last one at
        // 16.2 s, and its next is due at 24.2 s. The passes of 200 documents are some 1,800
        // probes on one thread, a few milliseconds each under a sanitizer: on a machine busy
        // with many such tests at once they take a minute and more.
        ASSERT_TRUE(WaitUntil([&] { return pauses[4].load() >= 2 * unprobed; }, 240s));
        EXPECT_GE(timing::Clock::now() - began, timing::Scaled(16200ms));
        EXPECT_EQ(pauses[0].load(), 4 * unprobed);
        for (std::size_t i = 1; i < 4; ++i) {
            EXPECT_EQ(pauses[i].load(), unprobed) << "pauses of " << kPauses[i].count() << " ns";
        }
        const std::vector<std::string> lines = Lines(printed.Text());
        EXPECT_EQ(lines.size(), unprobed);
        EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected);
        manager.reset();
    }
}

}  // namespace unprobed_document_test
}  // namespace
}  // namespace zelkor::test
