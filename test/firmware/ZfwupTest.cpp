/*
 * Runs LoadAgent::RunZfwup through its start command, status polls and optional reset, and checks
 * the events, waits and commands that result. A ScriptedAgent takes the place of the device: it
 * answers each command from a list set beforehand and records the call, while an EventLog attached
 * before the run collects the phases. The fixture's load agent sits on a UDP socket channel,
 * because the run is refused on a HID one. The last test uses the ordinary configuration agent
 * instead, to check the bytes written.
 */
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Utilities/UDPSocket.h"
#include "command/ConfigurationAgent.h"
#include "firmware/FirmwareTestSupport.h"
#include "firmware/LoadAgent.h"
#include "network/UdpDevice.h"
#include "protocol/SpiUdpChannelFacades.h"
#include "support/ScriptedFacade.h"
#include "support/UdpPeer.h"
#include "support/UsbSimFixture.h"

namespace {

using zelkor::device::command::MakeResponse;
using zelkor::device::command::Response;
using zelkor::device::firmware::LoadAgent;
using zelkor::device::firmware::LoadEvent;
using zelkor::test::EventLog;
using zelkor::test::SleepLog;
using Status = zelkor::device::command::response::ZfwupStatus;

struct CommandCall {
    std::string name;
    std::vector<int> values;
};

// A configuration agent whose commands are answered by the test: each "zfwup_stat" takes the next
// poll answer (a status, or silence as an unanswered command); the last answer repeats.
class ScriptedAgent : public zelkor::device::configuration::Agent {
  public:
    ScriptedAgent() : Agent(5) {}

    // Chooses the answer by command name and calls back before returning, so each command is
    // complete when Execute ends. A name other than the two handled first, in these tests
    // power_reset, is answered according to resetAnswered_.
    void Execute(const std::string& name, std::vector<int> values,
                 ResponseCallback callback) override {
        std::shared_ptr<Response> response;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back({name, values});
            if (name == "zfwup_stat") {
                // Once the list is used up the index stays on its last entry: with 3 answers the
                // fifth poll has next_ at 4 and takes min(4, 2) = 2. polls_ must hold at least one
                // entry before a poll arrives, since size() - 1 wraps around on an empty vector.
                const auto& poll = polls_[std::min(next_, polls_.size() - 1)];
                ++next_;
                response = poll ? Answered(*poll) : Unanswered();
            } else if (name == "zfwup") {
                response = startAnswered_ ? MakeResponse("Success") : Unanswered();
            } else {
                response = resetAnswered_ ? MakeResponse("Success") : Unanswered();
            }
        }
        // Called after the lock is released, because mutex_ is not recursive and a callback
        // leading back to Execute, Calls or Count would block on it.
        callback(response);
    }

    static std::shared_ptr<Response> Answered(const Status& status) {
        auto response = MakeResponse("Success");
        response->payloadKind = zelkor::device::command::kPayloadZfwupStatus;
        response->zfwupStatus = status;
        return response;
    }
    // The expected messages show these three texts run together behind 421, as
    // "421ErrorTransportno replyCommand: x".
    static std::shared_ptr<Response> Unanswered() {
        auto response = MakeResponse("ErrorTransport");
        response->message = "no reply";
        response->detail = "Command: x";
        return response;
    }

    // Execute reads this and the two flags under the lock, but tests write them without it, so
    // they must be set before the run starts.
    std::vector<std::optional<Status>> polls_;
    bool startAnswered_ = true;
    bool resetAnswered_ = true;

    std::vector<CommandCall> Calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    int Count(const std::string& name) const {
        int n = 0;
        for (const CommandCall& c : Calls()) {
            n += c.name == name ? 1 : 0;
        }
        return n;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<CommandCall> calls_;
    // Counts the polls taken and is not reset between runs, so a table test needs a new
    // ScriptedAgent for each case.
    std::size_t next_ = 0;
};

// Builds a status from the three values the tests vary. The fixed 4 and 3 turn up in the poll
// trace as Comp: 4 and StProg: 3.
Status S(std::uint8_t gstat, std::uint8_t fwProg, std::uint8_t state) {
    return Status{gstat, fwProg, 4, state, 3};
}

class ZfwupTest : public ::testing::Test {
  protected:
    // A load agent of the QMX hub whose "pjp" channel runs over the UDP socket transport.
    std::unique_ptr<LoadAgent> Agent(int kind = 5) {
        auto agent = std::make_unique<LoadAgent>(kind, L"hub");
        auto socket = std::make_shared<zelkor::utilities::socket_library::UDPSocket>(
            false, "127.0.0.1", peer_.Port(), false);
        auto facade = std::make_shared<zelkor::protocol::channel::UDPSockChannelFacade>(
            std::make_shared<zelkor::network::transport::UDPSocketChannel>(L"udp", socket));
        facade->SetProtocol("pjp");
        agent->AddChannel("udp-pjp", facade);
        return agent;
    }

    zelkor::test::UdpPeer peer_;
    SleepLog sleeps_;
    ScriptedAgent config_;
};

struct Expected {
    std::string phase;
    int progress;
    std::string message;
};

// Progress is fwProg scaled from 0..255 to percent and cut off: 128 gives 50, 200 gives 78, 10
// gives 3 and 1 gives 0. A poll raises an event when phase, progress or text changes, so the
// second S(0, 128, 5) raises none, while S(17, 10, 4) after S(0, 10, 4) does, as its text differs.
TEST_F(ZfwupTest, PhasesProgressAndOutcomeOfScriptedPolls) {
    const std::string transport = "421ErrorTransportno replyCommand: x";
    struct Case {
        const char* what;
        std::vector<std::optional<Status>> polls;
        bool success;
        std::string message;
        std::vector<Expected> events;  // after "Enabling"
        int polled;
    };
    const std::string busy = "Parsing engine is busy processing the current state.";
    const std::string entered = "The current state has just been entered.";
    const std::string done = "The current state has completed successfully.";
    const std::string emmc = "An error occurred while writing to the EMMC.";
    // In the second case the silent poll repeats the progress and text of the poll before it, and
    // its transport error stays in the result message although the run succeeds. In the last case
    // gstat 26 has no text, so its own event has an empty message and the failure falls back on
    // the reason left by the silent poll.
    const Case cases[] = {
        {"done at the first poll",
         {S(2, 255, 11)},
         true,
         "",
         {{"Enabling.Done", 100, done}},
         1},
        {"unchanged polls are silent, a silent poll is counted, unknown state has no name",
         {S(0, 128, 5), S(0, 128, 5), std::nullopt, S(1, 1, 12), S(2, 255, 11)},
         true,
         transport,
         {{"Enabling.Transfer", 50, busy},
          {"Enabling.Waiting: 0", 50, busy},
          {"Enabling.", 0, entered},
          {"Enabling.Done", 100, done}},
         5},
        {"final state wins over an error gstat", {S(20, 200, 11)}, true, "",
         {{"Enabling.Done", 78,
           "The type of the incoming package cannot be parsed in this version of FW."}},
         1},
        {"gstat with a text",
         {S(0, 10, 4), S(17, 10, 4)},
         false,
         "ZFWUP command failed: " + emmc,
         {{"Enabling.Copy", 3, busy}, {"Enabling.Copy", 3, emmc}, {"Failure", 3,
                                                                    "ZFWUP command failed: " + emmc}},
         2},
        {"gstat without a text keeps the last reason",
         {std::nullopt, S(26, 10, 4)},
         false,
         "ZFWUP command failed: " + transport,
         {{"Enabling.Waiting: 0", 0, ""},
          {"Enabling.Copy", 3, ""},
          {"Failure", 3, "ZFWUP command failed: " + transport}},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedAgent config;
        config.polls_ = c.polls;
        auto agent = Agent();
        EventLog log(*agent);
        // sleeps_ is shared by all cases of the table, so only the increase counts.
        const auto before = sleeps_.Sleeps().size();

        const auto result = agent->RunZfwup(config, 0xBEEF, false);

        EXPECT_EQ(result.success, c.success);
        EXPECT_EQ(result.message, c.message);
        EXPECT_FALSE(result.channelFailure);
        const auto events = log.Events();
        ASSERT_EQ(events.size(), c.events.size() + 1);
        EXPECT_EQ(events[0].phase, "Enabling");
        EXPECT_EQ(events[0].progress, 0);
        for (std::size_t i = 0; i < c.events.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(events[i + 1].phase, c.events[i].phase);
            EXPECT_EQ(events[i + 1].progress, c.events[i].progress);
            EXPECT_EQ(events[i + 1].message, c.events[i].message);
            EXPECT_EQ(events[i + 1].code, 0);
            EXPECT_EQ(events[i + 1].deviceId, L"hub");
        }
        const auto calls = config.Calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls[0].name, "zfwup");
        EXPECT_EQ(calls[0].values, (std::vector<int>{3, 0xBEEF}));
        EXPECT_EQ(config.Count("zfwup_stat"), c.polled);
        EXPECT_EQ(config.Count("power_reset"), 0);
        // A wait of one second after every poll that did not end the run.
        EXPECT_EQ(sleeps_.Sleeps().size() - before, static_cast<std::size_t>(c.polled - 1));
        // A successful run leaves the agent marked as loading; a failed one clears the mark.
        EXPECT_EQ(agent->IsLoading(), c.success);
    }
}

// Ten unanswered polls in all end the run, wherever they fall; nine do not.
TEST_F(ZfwupTest, TenSilentPollsAcrossTheRunEndIt) {
    // Nine pairs of a silent and an answered poll plus a last silent one make 19 polls, 10 of them
    // silent. The answered polls in between do not set the count back, which the Waiting numbers 0
    // to 9 confirm.
    std::vector<std::optional<Status>> polls;
    for (int i = 0; i < 9; ++i) {
        polls.push_back(std::nullopt);
        polls.push_back(S(0, static_cast<std::uint8_t>(i), 5));
    }
    polls.push_back(std::nullopt);
    config_.polls_ = polls;
    auto agent = Agent();
    EventLog log(*agent);

    const auto result = agent->RunZfwup(config_, 1, true);

    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "ZFWUP command failed: 421ErrorTransportno replyCommand: x");
    std::vector<std::string> waiting;
    for (const auto& phase : log.Phases()) {
        if (phase.rfind("Enabling.Waiting: ", 0) == 0) {
            // The prefix is 18 characters long, 9 for "Enabling." and 9 for "Waiting: ", so only
            // the number remains.
            waiting.push_back(phase.substr(18));
        }
    }
    EXPECT_EQ(waiting, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8",
                                                 "9"}));
    EXPECT_EQ(config_.Count("zfwup_stat"), 19);
    EXPECT_EQ(sleeps_.Count(1000), 19);  // the tenth silent poll still waits its second
    EXPECT_EQ(log.Phases().back(), "Failure");
    EXPECT_EQ(config_.Count("power_reset"), 0);
}

TEST_F(ZfwupTest, AnUpdaterThatNeverFinishesIsGivenUp) {
    // Scales the waits down for this scope, as the run goes through every poll up to the limit.
    const zelkor::utilities::timing::ScopedScale faster(0.0001);
    // One entry is enough, since the last answer repeats: each poll sees state 5 with the same
    // progress.
    config_.polls_ = {S(0, 5, 5)};
    auto agent = Agent();
    const auto result = agent->RunZfwup(config_, 1, true);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message,
              "ZFWUP command failed: The updater did not finish within 30 minutes.");
    EXPECT_EQ(config_.Count("zfwup_stat"), LoadAgent::kZfwupMaxPolls);
}

TEST_F(ZfwupTest, StartRefusedResetAndUnsupportedKinds) {
    struct Case {
        const char* what;
        int kind;
        bool startAnswered;
        bool resetAnswered;
        bool success;
        std::string message;
        std::vector<std::string> phases;
    };
    // A refused start ends the run before any poll raises an event. Kind 6 is turned down after
    // "Enabling" but before a command is sent, so nothing follows the colon in its message.
    // "Resetting" is reported before the answer to the reset is known, and a refusal then adds
    // "Failure".
    const Case cases[] = {
        {"start refused", 5, false, true, false,
         "ZFWUP command failed: 421ErrorTransportno replyCommand: x", {"Enabling", "Failure"}},
        {"not the hub", 6, true, true, false, "ZFWUP command failed: ", {"Enabling", "Failure"}},
        {"reset", 5, true, true, true, "", {"Enabling", "Enabling.Done", "Resetting"}},
        {"reset refused", 5, true, false, false, "Reset failed.",
         {"Enabling", "Enabling.Done", "Resetting", "Failure"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedAgent config;
        config.polls_ = {S(2, 255, 11)};
        config.startAnswered_ = c.startAnswered;
        config.resetAnswered_ = c.resetAnswered;
        auto agent = Agent(c.kind);
        EventLog log(*agent);
        const auto result = agent->RunZfwup(config, 7, true);
        EXPECT_EQ(result.success, c.success);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(log.Phases(), c.phases);
        if (c.kind != 5) {
            EXPECT_TRUE(config.Calls().empty());
        }
        if (c.success) {
            EXPECT_EQ(config.Calls().back().name, "power_reset");
            EXPECT_EQ(config.Calls().back().values, std::vector<int>{0});
            // The closing Resetting event carries code 1, where the events of a run without reset
            // carry 0.
            EXPECT_EQ(log.Events().back().code, 1);
        }
    }
}

TEST_F(ZfwupTest, RefusedOffTheUdpSocketTransport) {
    LoadAgent agent(5, L"hub");
    agent.AddChannel("hid-pjp", std::make_shared<zelkor::test::ScriptedFacade>(
                                    zelkor::network::transport::kChannelHid, "pjp"));
    EventLog log(agent);
    agent.SetIdle();
    // The channel is checked before anything else happens, so the only event is Failure, without
    // Enabling, and no command goes out.
    const auto result = agent.RunZfwup(config_, 7, true);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Unsupported - Not available on this channel.");
    ASSERT_EQ(log.Events().size(), 1u);
    EXPECT_EQ(log.Events()[0].phase, "Failure");
    EXPECT_EQ(log.Events()[0].message, result.message);
    EXPECT_TRUE(config_.Calls().empty());
    EXPECT_FALSE(agent.IsLoading());  // no cancel from here on
}

TEST_F(ZfwupTest, WithARelaySubscribersSeeNothingAndPollsAreTraced) {
    zelkor::test::TraceCapture trace;
    config_.polls_ = {S(0, 128, 5), S(2, 255, 11)};
    auto agent = Agent();
    EventLog log(*agent);
    std::vector<LoadEvent> relayed;
    agent->SetProgressRelay([&](const LoadEvent& e) { relayed.push_back(e); });
    ASSERT_TRUE(agent->RunZfwup(config_, 7, true).success);
    EXPECT_TRUE(log.Events().empty());
    // Enabling, Enabling.Transfer, Enabling.Done and Resetting: the relay gets the events in place
    // of the subscribers.
    ASSERT_EQ(relayed.size(), 4u);
    EXPECT_EQ(relayed.back().phase, "Resetting");
    EXPECT_TRUE(trace.Contains(
        "ZfwupStat response: State: Transfer Gstat: 00 FwProg: 128, StProg: 3, Comp: 4"));
}


namespace zfwup_agent_test {

// The run through the configuration agent and the hub's own commands on a scripted PJP channel:
// the start carries action 3 and the checksum low byte first.
TEST_F(ZfwupTest, RunThroughTheConfigurationAgentOverPjp) {
    // The load agent keeps the fixture's UDP channel, while the commands go out through the
    // configuration agent on this one, so its writes show the whole exchange.
    auto pjp = std::make_shared<zelkor::test::ScriptedFacade>(
        zelkor::network::transport::kChannelUdpSocket, "pjp");
    pjp->SetResponder([](const zelkor::protocol::Packet& request) {
        const std::string& name = request.PropertyName();
        // The five bytes follow the order in which S fills a Status: gstat 2, progress 255, then
        // 0, state 11 and 0. State 11 ends the run at the first poll, so just two writes are
        // expected. Other requests get an empty payload.
        const zelkor::Bytes payload =
            name == "zfwup_stat" ? zelkor::Bytes{2, 255, 0, 11, 0} : zelkor::Bytes{};
        return zelkor::test::ScriptedFacade::ReplyTo(request, payload);
    });
    zelkor::device::configuration::Agent config(5);
    config.SetFirmware(zelkor::device::firmware::MakeFirmware(5, {1, 0, 0}, 0));
    config.AddChannel("udp-pjp", pjp);
    auto agent = Agent();
    EventLog log(*agent);

    const auto result = agent->RunZfwup(config, 0xBEEF, false);

    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(log.Phases(), (std::vector<std::string>{"Enabling", "Enabling.Done"}));
    const auto writes = pjp->Writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].packet->PropertyName(), "zfwup");
    EXPECT_EQ(*writes[0].packet->Payload(), (zelkor::Bytes{0x03, 0xEF, 0xBE}));
    EXPECT_EQ(writes[1].packet->PropertyName(), "zfwup_stat");
}

}  // namespace zfwup_agent_test

}  // namespace
