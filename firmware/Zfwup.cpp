// The zfwup path: the device's own updater, started with "zfwup", followed with "zfwup_stat" once a
// second and ended with "power_reset", all through the device's configuration agent.

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "Utilities/Logging.h"
#include "Utilities/Time.h"
#include "command/ConfigurationAgent.h"
#include "firmware/LoadAgent.h"
#include "firmware/ZfwupTables.h"
#include "network/UdpDevice.h"
#include "protocol/ConnectionFacade.h"

namespace zelkor::device::firmware {

namespace pconn = protocol::connection;

// States above 11 have no entry, so every use has to cope with a missing name; Lookup turns one
// into an empty string.
const std::map<std::uint8_t, std::string> ZfwupStateNames = {
    {0, "Idle"},      {1, "CheckAndCopy"}, {2, "InitFWUpdateInfo"}, {3, "LoadHeaderInfo"},
    {4, "Copy"},      {5, "Transfer"},     {6, "Validate"},         {7, "LinuxFwup"},
    {8, "Decrypt"},   {9, "NextFile"},     {10, "Finalize"},        {11, "Done"},
};

// Codes 3 to 15 have no text and, being below kFirstErrorGstat, do not end the run either.
const std::map<std::uint8_t, std::string> ZfwupGstatTexts = {
    {0, "Parsing engine is busy processing the current state."},
    {1, "The current state has just been entered."},
    {2, "The current state has completed successfully."},
    {16, "An error occurred trying to start the current state."},
    {17, "An error occurred while writing to the EMMC."},
    {18, "An error occurred while reading from the EMMC."},
    {19, "The magic number in the FW package header does not match the expected value."},
    {20, "The type of the incoming package cannot be parsed in this version of FW."},
    {21, "An error occurred while processing the current state."},
    {22, "The expected hash of a file did not match the calculated hash of the file."},
    {23, "Decrypting the target file failed."},
    {24, "An error occurred while accessing QSPI."},
    {25, "An unsupported operation or state was attempted by the parsing engine"},
};

namespace {

using namespace std::chrono_literals;
using utilities::logging::GlobalTraceAgent;
using utilities::logging::kTraceInfo;

constexpr const char* kPjp = "pjp";
constexpr std::uint8_t kFinalState = 11;
constexpr std::uint8_t kFirstErrorGstat = 16;
constexpr int kStartParse = 3;
// The configuration agent answers before Execute returns; this only bounds a broken one.
constexpr auto kAnswerWait = 30s;

// One command's outcome as the update thread sees it.
struct Outcome {
    bool answered = false;  // status 200
    std::string reason;     // code, status name, message and detail of an unanswered command
    command::response::ZfwupStatus status;
};

// Turns the agent's callback into a blocking call: the callback fulfils a promise and this thread
// waits on its future. Failures come back as `answered` false with a reason, and `status` is then
// left at its default.
Outcome RunCommand(configuration::Agent& agent, const std::string& name, std::vector<int> values) {
    // Shared with the callback, which may still run after the wait has timed out and this function
    // has returned; a promise on the stack would be gone by then.
    auto promise = std::make_shared<std::promise<std::shared_ptr<command::Response>>>();
    auto once = std::make_shared<std::once_flag>();
    std::future<std::shared_ptr<command::Response>> answer = promise->get_future();
    agent.Execute(name, std::move(values),
                  [promise, once](std::shared_ptr<command::Response> response) {
                      // A second set_value on the same promise would throw std::future_error, so a
                      // repeated callback is ignored.
                      std::call_once(*once, [&] { promise->set_value(std::move(response)); });
                  });
    Outcome outcome;
    if (utilities::timing::WaitFor(answer, kAnswerWait) != std::future_status::ready) {
        outcome.reason = "No answer to " + name + ".";
        return outcome;
    }
    const std::shared_ptr<command::Response> response = answer.get();
    // A null response counts as no answer and gets the same text as a timeout.
    if (!response) {
        outcome.reason = "No answer to " + name + ".";
        return outcome;
    }
    if (response->code != 200) {
        // The parts are joined without separators: code 404 with status name "Missing" starts the
        // reason as "404Missing".
        outcome.reason = std::to_string(response->code) + response->statusName +
                         response->message + response->detail;
        return outcome;
    }
    outcome.answered = true;
    // An answer with another payload kind still counts as answered, with `status` at its default.
    // The start and reset commands use only `answered`.
    if (response->payloadKind == command::kPayloadZfwupStatus) {
        outcome.status = response->zfwupStatus;
    }
    return outcome;
}

std::string Lookup(const std::map<std::uint8_t, std::string>& table, std::uint8_t key) {
    const auto it = table.find(key);
    return it == table.end() ? std::string() : it->second;
}

}  // namespace

// Runs the updater to its end and then, if asked, resets the device. The steps below fill the
// shared event_, so each failure path rewrites its phase and message before it is published.
LoadStepResult LoadAgent::RunZfwup(configuration::Agent& agent, std::uint16_t checksum,
                                   bool resetWhenDone) {
    if (!CloseCancelWindow()) {
        return EndCanceled(0);  // cancelled once the package was up, before the updater started
    }
    auto channel = GetChannel(kPjp, "");
    event_.progress = 0;
    // Only fills the event; publishing is left to the caller because the reset path does so
    // conditionally. The code goes back to 0 because PowerReset sets it to 1.
    auto fail = [this](const std::string& message) {
        event_.code = 0;
        event_.phase = "Failure";
        event_.message = message;
    };
    if (!std::dynamic_pointer_cast<network::transport::UDPSocketChannel>(
            channel->TransportChannel())) {
        const std::string message = "Unsupported - Not available on this channel.";
        fail(message);
        PublishEvent();
        return LoadStepResult{false, message, false};
    }

    const LoadStepResult run = PollZfwupStatus(agent, checksum);
    if (!run.success) {
        const std::string message = "ZFWUP command failed: " + run.message;
        fail(message);
        PublishEvent();
        return LoadStepResult{false, message, run.channelFailure};
    }
    // Reached only after a successful run, so a failed update never resets the device from here.
    if (resetWhenDone && !PowerReset(agent)) {
        fail("Reset failed.");
        // Once progress_ has reached 100 the failed reset is not published as an event; the caller
        // learns of it from the returned result alone.
        if (progress_.load() < 100) {
            PublishEvent();
        }
        return LoadStepResult{false, "Reset failed.", run.channelFailure};
    }
    SetIdle();
    return LoadStepResult{true, run.message, run.channelFailure};
}

// Starts the updater and polls it until it reports the final state, reports an error, stays
// unanswered too often or uses up the polls. Every result has channelFailure false.
LoadStepResult LoadAgent::PollZfwupStatus(configuration::Agent& agent, std::uint16_t checksum) {
    event_.code = 0;
    event_.progress = 0;
    event_.phase = "Enabling";
    event_.deviceId = deviceId_;
    PublishEvent();
    GetChannel(kPjp, "");
    // Checked after "Enabling" has been published, so other products see that event too. The
    // refusal carries no text of its own.
    if (productKind_ != pconn::kProductQmxSystemHub) {
        return LoadStepResult{false, "", false};
    }

    // An unanswered start ends the run at once, unlike an unanswered status poll, which is
    // tolerated up to a limit.
    const Outcome start = RunCommand(agent, "zfwup", {kStartParse, checksum});
    if (!start.answered) {
        return LoadStepResult{false, start.reason, false};
    }

    // 255 is in neither table, so a first answer of state 0, gstat 0 and progress 0 still differs
    // from these values and is published.
    std::uint8_t previousState = 255;
    std::uint8_t previousGstat = 255;
    std::uint8_t previousProgress = 0;
    int silent = 0;
    std::string lastReason;
    for (int poll = 0;; ++poll) {
        // Counts polls, answered or not, rather than time: a round lasts the one-second sleep plus
        // the wait for the answer.
        if (poll >= kZfwupMaxPolls) {
            return LoadStepResult{false, "The updater did not finish within 30 minutes.", false};
        }
        const Outcome outcome = RunCommand(agent, "zfwup_stat", {0});
        if (outcome.answered) {
            const auto& s = outcome.status;
            const std::string stateName = Lookup(ZfwupStateNames, s.state);
            GlobalTraceAgent().Trace(
                kTraceInfo, 0, nullptr,
                "ZfwupStat response: State: %s Gstat: %02x FwProg: %u, StProg: %u, Comp: %u",
                stateName, static_cast<unsigned>(s.gstat), static_cast<unsigned>(s.fwProg),
                static_cast<unsigned>(s.stProg), static_cast<unsigned>(s.comp));
            // Publishes only on a change, so repeated identical answers add no events. stProg and
            // comp are traced but do not trigger one.
            if (s.state != previousState || s.fwProg != previousProgress ||
                s.gstat != previousGstat) {
                event_.phase = "Enabling." + stateName;
                // Scales 0..255 to 0..100, rounding down: 128 gives 50, 254 gives 99, and only 255
                // gives 100.
                event_.progress = s.fwProg * 100 / 255;
                const auto text = ZfwupGstatTexts.find(s.gstat);
                if (text != ZfwupGstatTexts.end()) {
                    event_.message = text->second;
                }
                PublishEvent();
            }
            previousState = s.state;
            previousProgress = s.fwProg;
            previousGstat = s.gstat;
            // Tested before the error codes, so state 11 ends the run as a success whatever gstat
            // holds. The message is the reason of the last unanswered poll, or empty if there was
            // none.
            if (s.state == kFinalState) {
                return LoadStepResult{true, lastReason, false};
            }
            // For example, 22 returns the hash mismatch text, while 30 has no text and returns
            // lastReason.
            if (s.gstat >= kFirstErrorGstat) {
                const auto text = ZfwupGstatTexts.find(s.gstat);
                return LoadStepResult{
                    false, text != ZfwupGstatTexts.end() ? text->second : lastReason, false};
            }
        } else {
            // Uses the count before it is raised, so the first unanswered poll shows
            // "Enabling.Waiting: 0".
            event_.phase = "Enabling.Waiting: " + std::to_string(silent);
            PublishEvent();
            ++silent;
            lastReason = outcome.reason;
            GlobalTraceAgent().Trace(kTraceInfo, 0, nullptr, "ZfwupStat failure response: %s",
                                     outcome.reason);
        }
        utilities::timing::SleepFor(1000ms);
        // `silent` is not reset by an answer, so it totals the unanswered polls of the whole run.
        if (!outcome.answered && silent >= kZfwupMaxSilentPolls) {
            return LoadStepResult{false, lastReason, false};
        }
    }
}

// Announces the reset with code 1 a second before sending the command. True means only that the
// command was answered with 200, not that the device has come back up.
bool LoadAgent::PowerReset(configuration::Agent& agent) {
    event_.code = 1;
    event_.phase = "Resetting";
    event_.deviceId = deviceId_;
    PublishEvent();
    utilities::timing::SleepFor(1s);
    GetChannel(kPjp, "");
    if (productKind_ != pconn::kProductQmxSystemHub) {
        return false;
    }
    return RunCommand(agent, "power_reset", {0}).answered;
}

}  // namespace zelkor::device::firmware
