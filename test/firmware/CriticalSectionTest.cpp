/*
 * Checks the last stage of a firmware load, from the copy request to the reset, by driving a
 * LoadAgent against a simulated device. The fixture builds an agent with one channel into that
 * device; a test then compares what the call left behind: requests at the device, pauses in the
 * sleep log, events from the agent. An EventLog has to be attached before the call it observes.
 * Table tests reset the simulator and replace the device for each row before building the agent,
 * because the agent's channel is opened on the device current at that moment.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "firmware/FirmwareTestSupport.h"
#include "firmware/LoadAgent.h"
#include "support/FirmwareLoadDevice.h"
#include "support/UsbSimFixture.h"

namespace {

using zelkor::Bytes;
using zelkor::device::firmware::LoadAgent;
using zelkor::test::EventLog;
using zelkor::test::FirmwareLoadDevice;
using zelkor::test::Image;
using zelkor::test::SleepLog;
using Request = FirmwareLoadDevice::Request;

const std::string kCritical =
    "FIRMWARE UPDATE FAILED IN CRITICAL SECTION. DO NOT UNPLUG YOUR DEVICE. REATTEMPT THE UPDATE. "
    "IF THIS FAILURE OCCURS ON SUCCESSIVE UPDATES CONTACT SUPPORT. ";
// Byte 0 marks a firmware-load command and byte 1 says which one, so this is the request that
// Commands(3) selects.
const Bytes kReset{1, 3, 0, 0, 0, 0, 0};

class CriticalSectionTest : public zelkor::test::UsbSimTest {
  protected:
    void SetUp() override {
        UsbSimTest::SetUp();
        device_ = std::make_unique<FirmwareLoadDevice>();
    }
    void TearDown() override {
        // Reverse order of SetUp: the device is released while the base fixture is still set up.
        device_.reset();
        UsbSimTest::TearDown();
    }
    std::unique_ptr<LoadAgent> Agent(int kind) {
        auto agent = std::make_unique<LoadAgent>(kind, L"bar");
        agent->AddChannel("hid", device_->OpenChannel());
        return agent;
    }
    // Requests of one kind (byte 1) among the firmware-load commands.
    std::vector<Bytes> Commands(std::uint8_t command) const {
        std::vector<Bytes> found;
        for (const Bytes& r : device_->Requests()) {
            if (r[0] == 1 && r[1] == command) {
                found.push_back(r);
            }
        }
        return found;
    }

    // Lives for the whole test while device_ is replaced per row, so its entries accumulate across
    // rows.
    SleepLog sleeps_;
    std::unique_ptr<FirmwareLoadDevice> device_;
};

// The copy polls until the device confirms it, at most 101 reads; a status that never confirms
// fails the critical section.
TEST_F(CriticalSectionTest, CopyPollingByReply) {
    struct Case {
        const char* what;
        int kind;
        std::vector<std::uint8_t> copyStatuses;
        bool success;
        int reads;
        long long pause;  // between reads
    };
    // The script {5, 0, 3} takes three reads: 5 and 0 keep the polling going and 3 confirms, which
    // leaves two pauses of 2000. The same 5 and 0 on kind 0 give pauses of 1000 and 100, so there
    // the pause follows the status. In the failing rows one scripted status has to serve all 101
    // reads.
    const Case cases[] = {
        {"done at once", 0, {3}, true, 1, 0},
        {"done with 4", 5, {4}, true, 1, 0},
        {"always 0", 0, {0}, false, 101, 100},
        {"always busy", 0, {5}, false, 101, 1000},
        {"kind 2 every 2 s", 2, {5, 0, 3}, true, 3, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zelkor::platform::sim::Reset();
        device_ = std::make_unique<FirmwareLoadDevice>();
        device_->Script(Request::kCopy, c.copyStatuses);
        auto agent = Agent(c.kind);
        EventLog log(*agent);
        // Pauses of earlier rows are still in the log, so only entries past this index belong to
        // this row.
        const auto before = sleeps_.Sleeps().size();

        const auto result = agent->CriticalSection("1.2.3", false);

        EXPECT_EQ(result.success, c.success);
        EXPECT_EQ(result.message, c.success ? "" : kCritical);  // ends with its trailing blank
        EXPECT_EQ(device_->StatusReads(), c.reads);
        // Polling only reads the status again; even after 101 reads the copy itself was requested
        // once.
        EXPECT_EQ(Commands(2), (std::vector<Bytes>{{1, 2, 0, 0, 0, 0, 0}}));
        const auto all = sleeps_.Sleeps();
        std::vector<long long> ours(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        ASSERT_FALSE(ours.empty());
        // One pause of 20 precedes the polling. With it removed, n reads must leave n - 1 equal
        // pauses, so a copy confirmed at the first read leaves none.
        EXPECT_EQ(ours.front(), 20);
        ours.erase(ours.begin());
        EXPECT_EQ(ours, std::vector<long long>(static_cast<std::size_t>(c.reads - 1), c.pause));
        EXPECT_EQ(log.Phases().front(), "copying blocks to primary memory");
        if (c.kind == 2) {
            EXPECT_EQ(log.Events().front().progress, 60);
        }
        EXPECT_EQ(log.Phases().back(), c.success ? "copying blocks to primary memory" : "failure");
        EXPECT_EQ(agent->IsLoading(), c.success);  // a failed critical section stays closed
    }
}

TEST_F(CriticalSectionTest, CancelBeforeTheCopyEndsItWithoutACopyRequest) {
    auto agent = Agent(0);
    agent->SetIdle();
    // The cancel must be accepted here, or the failure below would not show that the critical
    // section honours it.
    ASSERT_TRUE(agent->RequestCancel());
    EventLog log(*agent);
    const auto result = agent->CriticalSection("1.2.3", true);
    EXPECT_FALSE(result.success);
    // The trailing blank of kCritical separates the warning from the appended reason.
    EXPECT_EQ(result.message, kCritical + "Firmware update canceled by external actor;");
    EXPECT_TRUE(device_->Requests().empty());
    EXPECT_EQ(log.Phases(), std::vector<std::string>{"failure"});
    // Cancel is closed for the rest of this update.
    EXPECT_FALSE(agent->RequestCancel());
}

// Kinds 0, 1 and 2 end with "resetting" and the reset request (or the override); the device drops
// off and returns. Kind 5 is not reset.
TEST_F(CriticalSectionTest, ResetAfterTheCopy) {
    struct Case {
        int kind;
        bool withOverride;
        bool resetRequest;
    };
    const Case cases[] = {{0, false, true}, {1, false, true}, {2, false, true},
                          {2, true, false}, {5, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        zelkor::platform::sim::Reset();
        device_ = std::make_unique<FirmwareLoadDevice>();
        auto agent = Agent(c.kind);
        std::atomic<int> overrides{0};
        if (c.withOverride) {
            // Counts its calls and returns true on each one, so the row can require exactly one
            // call and no reset request.
            agent->SetResetOverride([&] { return ++overrides > 0; });
        }
        EventLog log(*agent);

        const auto result = agent->LoadFirmware(Image(c.kind, 70000), true, false);

        EXPECT_TRUE(result.success) << result.message;
        EXPECT_EQ(Commands(3), c.resetRequest ? std::vector<Bytes>{kReset} : std::vector<Bytes>{});
        EXPECT_EQ(overrides.load(), c.withOverride ? 1 : 0);
        const auto events = log.Events();
        const bool reset = c.kind != 5;
        EXPECT_EQ(events.back().phase, reset ? "resetting" : "copying blocks to primary memory");
        EXPECT_EQ(events.back().code, reset ? 1 : 0);
        if (reset) {
            // The reset event repeats the progress of the event before it, so announcing the reset
            // does not move the progress.
            EXPECT_EQ(events.back().progress, events[events.size() - 2].progress);
            EXPECT_EQ(sleeps_.Sleeps().back(), 1000);
        }
        // Only the reset request makes the simulated device drop off. With the override nothing
        // reaches it, so there is no return to wait for.
        if (c.resetRequest) {
            EXPECT_TRUE(device_->WaitForReturn());
            EXPECT_EQ(device_->OpenChannel() != nullptr, true);
        }
        EXPECT_TRUE(agent->IsLoading());
    }
}

TEST_F(CriticalSectionTest, ResetDeviceOfAKindWithoutResetOnlyPublishes) {
    auto agent = Agent(5);
    EventLog log(*agent);
    const auto before = sleeps_.Sleeps().size();
    agent->ResetDevice(42);
    const auto events = log.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].phase, "resetting");
    EXPECT_EQ(events[0].code, 1);
    EXPECT_EQ(events[0].progress, 42);
    // The pause after the event is taken even though this kind gets no request; exactly one is
    // added.
    EXPECT_EQ(sleeps_.Sleeps().size(), before + 1);
    EXPECT_EQ(sleeps_.Sleeps().back(), 1000);
    EXPECT_TRUE(device_->Requests().empty());
}

// The agent's cancel by kind: the cancel requests, a reset, or nothing.
TEST_F(CriticalSectionTest, CancelByKind) {
    // The complete request log is compared, so order counts: command 4 comes before command 5, and
    // any extra request fails the row.
    const std::pair<int, std::vector<Bytes>> cases[] = {
        {0, {{1, 4, 0, 0, 0, 0, 0, 0}, {1, 5, 0, 0, 0, 0, 0, 0}}},
        {2, {{1, 4, 0, 0, 0, 0, 0, 0}, {1, 5, 0, 0, 0, 0, 0, 0}}},
        {1, {kReset}},
        {5, {}},
    };
    for (const auto& [kind, requests] : cases) {
        SCOPED_TRACE(kind);
        zelkor::platform::sim::Reset();
        device_ = std::make_unique<FirmwareLoadDevice>();
        auto agent = Agent(kind);
        agent->Cancel();
        EXPECT_EQ(device_->Requests(), requests);
    }
}

}  // namespace
