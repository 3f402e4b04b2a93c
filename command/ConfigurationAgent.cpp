/*
 * Carries a property request from the caller to the device and brings back one answer. Execute and
 * Submit pack the request into a Call; Run takes it through its attempts, each with a new command
 * and an Attempt that catches the command's answer, and Conclude decides whether another attempt
 * follows. The sequence bytes and context rules live in a State shared by the agent and its tasks,
 * under one mutex that is released before a command or a callback runs. Execute must not queue and
 * wait on the worker thread, since it would wait for itself.
 */
#include "command/ConfigurationAgent.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <future>

#include "Utilities/Logging.h"
#include "Utilities/Time.h"
#include "network/Channel.h"

namespace zelkor::device::configuration {

using command::MakeResponse;
using command::Response;
using utilities::logging::GlobalTraceAgent;

struct Agent::State {
    mutable std::mutex lock;  // sequence bytes and context table
    // Starts at the upper end: with the default range the first configuration request carries 0x7F
    // and the next attempt wraps to 0x00.
    std::uint8_t configurationSequence = kConfigurationSequenceMax;
    std::uint8_t configurationMin = kConfigurationSequenceMin;
    std::uint8_t configurationMax = kConfigurationSequenceMax;
    std::uint8_t configurationStep = kSequenceStep;
    std::uint8_t pjpSequence = kPjpSequenceMin;
    // The key is the command that a rule restricts; the rule itself names the property it watches.
    std::map<std::string, ContextRule> contextTable;
};

// One caller's request across its attempts. Only its task touches it once queued.
struct Agent::Call {
    std::string name;
    bool hasValues = false;
    std::vector<int> values;
    bool isPjp = false;
    std::shared_ptr<protocol::channel::Facade> channel;
    std::shared_ptr<firmware::Firmware> firmware;
    // A shared reference, so that a task which outlives the agent can still create its commands.
    std::shared_ptr<const command::CommandRegistry> registry;
    ResponseCallback callback;
    int attempt = 0;
    // When the caller asked for it: its attempts work for a request asked then.
    utilities::timing::Clock::time_point asked;
};

// One command's run: the first answer is kept, later ones are ignored.
struct Agent::Attempt {
    std::mutex mutex;
    bool answered = false;
    std::shared_ptr<Response> response;

    void Answer(std::shared_ptr<Response> r) {
        std::lock_guard<std::mutex> guard(mutex);
        if (!answered) {
            answered = true;
            response = std::move(r);
        }
    }
    // The answer, or null when the command gave none (later answers are then ignored).
    std::shared_ptr<Response> Take() {
        std::lock_guard<std::mutex> guard(mutex);
        // Closes the attempt even when no answer has come. The command's callback holds a
        // reference to this object, so a late answer finds it alive and is ignored.
        answered = true;
        return std::move(response);
    }
};

namespace {

// Owned by the queued task alone: when the task is destroyed without having run (its queue
// stopped), the caller gets "ErrorTransport".
class DroppedTaskGuard {
  public:
    using Answer = std::function<void()>;
    explicit DroppedTaskGuard(Answer answer) : answer_(std::move(answer)) {}
    DroppedTaskGuard(const DroppedTaskGuard&) = delete;
    DroppedTaskGuard& operator=(const DroppedTaskGuard&) = delete;
    // Nothing may leave a destructor as an exception, so whatever the answer throws is swallowed
    // here.
    ~DroppedTaskGuard() {
        if (!ran_ && answer_) {
            try {
                answer_();
            } catch (...) {
            }
        }
    }
    void MarkRan() { ran_ = true; }

  private:
    Answer answer_;
    bool ran_ = false;
};

// The agent whose task runs on this thread, if any. A response callback runs inside that task,
// so a request it makes to the same agent and then waits for could never be served.
thread_local const void* runningAgent = nullptr;

class RunningAgentMark {
  public:
    // The marker is the address of the agent's State, not of the agent, because Run only knows the
    // State. Execute compares against the same address.
    explicit RunningAgentMark(const void* agent) : previous_(runningAgent) {
        runningAgent = agent;
    }
    ~RunningAgentMark() { runningAgent = previous_; }
    RunningAgentMark(const RunningAgentMark&) = delete;
    RunningAgentMark& operator=(const RunningAgentMark&) = delete;

  private:
    const void* previous_;
};

// Answers whether the last known value forbids this request. The switch and the get/set exemption
// come first, so that an exempt request passes whatever the value is.
bool RuleViolated(const ContextRule& rule, bool hasValues) {
    if (rule.disabled != 0) {
        return false;
    }
    if ((rule.exempt == 0 && !hasValues) || (rule.exempt == 1 && hasValues)) {
        return false;
    }
    const bool requiredSet = rule.required != ContextRule::kNone;
    const bool forbiddenSet = rule.forbidden != ContextRule::kNone;
    if (requiredSet && !forbiddenSet) {
        // With only a required value, an unknown one counts as a violation: required 1 and
        // lastKnown kNone refuse the request.
        return rule.lastKnown != rule.required;
    }
    if (requiredSet && forbiddenSet) {
        // With both set, only the forbidden value refuses. For required 1 and forbidden 0, a
        // lastKnown of 0 is refused, while 1, 5 and kNone pass.
        return rule.lastKnown != rule.required && rule.lastKnown == rule.forbidden;
    }
    if (forbiddenSet) {
        return rule.lastKnown == rule.forbidden;
    }
    return false;
}

// Keeps a throwing callback from ending the worker's task, and from skipping the step in Execute
// that wakes the waiting caller. An empty callback is allowed and ignored.
void CallSafely(const ResponseCallback& callback, const std::shared_ptr<Response>& response) {
    if (!callback) {
        return;
    }
    try {
        callback(response);
    } catch (const std::exception& e) {
        GlobalTraceAgent().Trace(utilities::logging::kTraceError, 1, nullptr,
                                 "response callback threw: %s", std::string(e.what()));
    } catch (...) {
        GlobalTraceAgent().Trace(utilities::logging::kTraceError, 1, nullptr,
                                 "response callback threw");
    }
}

// The position and exact type of each element are a contract with the command constructors:
// std::any gives a value back only as the type it was stored with, so a byte must stay a
// std::uint8_t.
std::vector<std::any> CommandArguments(const std::shared_ptr<firmware::Firmware>& firmware,
                                       const std::shared_ptr<protocol::channel::Facade>& channel,
                                       bool isPjp, std::uint8_t sequence,
                                       const std::vector<int>& values) {
    return {
        firmware,
        channel,
        isPjp ? Agent::kPjpVersion : Agent::kConfigurationVersion,
        sequence,
        Agent::kSourceAddress,
        values,
    };
}

// Creates the command; a refusal of the registry (or of the command's own checks) becomes the
// response the caller gets, with `command` left null.
std::shared_ptr<Response> CreateCommand(const command::CommandRegistry& registry,
                                        const std::string& name, std::vector<std::any> arguments,
                                        command::ResponseCallback answer,
                                        std::shared_ptr<command::Command>& command) {
    std::shared_ptr<Response> refusal;
    try {
        command = registry.Create(name, arguments, std::move(answer));
    } catch (const command::UnsupportedCommandException& e) {
        refusal = MakeResponse("ErrorUnsupportedCommand");
        refusal->message = e.what();
    } catch (const utilities::BoundedValueException<int>& e) {
        refusal = MakeResponse("ErrorUnknownArgument");
        refusal->message = e.what();
    } catch (const std::exception& e) {
        refusal = MakeResponse("ErrorTransport");
        refusal->message = std::string("The command could not be created: ") + e.what();
    } catch (...) {
        // Also catches the integer 42 that stands for a missing or mistyped argument, since the
        // registry lets it through unchanged.
        refusal = MakeResponse("ErrorTransport");
        refusal->message = "The command could not be created.";
    }
    // A factory may return null without throwing; callers rely on having either a refusal or a
    // command.
    if (!refusal && !command) {
        refusal = MakeResponse("ErrorUnsupportedCommand");
    }
    if (refusal) {
        command.reset();
        refusal->detail = "Command: " + name;
    }
    return refusal;
}

// The context rule's refusal of the request, or null.
std::shared_ptr<Response> ContextRefusal(const std::map<std::string, ContextRule>& table,
                                         const std::string& name, bool hasValues) {
    // Reads the shared table without locking, so the caller must hold the state's lock.
    auto rule = table.find(name);
    if (rule == table.end() || !RuleViolated(rule->second, hasValues)) {
        return nullptr;
    }
    auto violation = MakeResponse("ErrorInvalidCmdContext");
    violation->message = "Invalid command context: " + rule->second.property + " = " +
                         std::to_string(rule->second.lastKnown);
    violation->detail = "Command: " + name;
    return violation;
}

}  // namespace

Agent::Agent(int productKind) : Invoker(productKind), state_(std::make_shared<State>()) {
    // Setting presentation_mode needs a last known presentation_mode_enabled_state of 1. That
    // value starts as kNone, so sets are refused until a successful request or RecordContextValue
    // has stored a 1; gets are exempt.
    state_->contextTable["presentation_mode"] = ContextRule{
        "presentation_mode_enabled_state", 0, 0, 1, ContextRule::kNone, ContextRule::kNone};
    channelPreferences_ = {"hid-pjp",  "hid",  "uvc",     "udp-pjp", "udp",
                           "mock-pjp", "mock", "spi-pjp", "spi",     "udp-event"};
}

// The agent's reference to the State goes before the base class is destroyed. Tasks still queued
// or running hold references of their own.
Agent::~Agent() = default;

void Agent::Get(const std::string& name, ResponseCallback callback) {
    Execute(name, {}, std::move(callback));
}

// Builds a throwaway command with an empty callback, just to let the factory and the command's
// constructor raise their objections. The sequence byte is only read, so the real request can
// still use it.
std::shared_ptr<Response> Agent::RefusalBeforeSending(const std::string& name,
                                                      const std::vector<int>& values) {
    auto channel = GetChannel("pjp", "config");
    const bool isPjp = channel->Protocol().find("pjp") != std::string::npos;
    std::uint8_t sequence;
    {
        std::lock_guard<std::mutex> lock(state_->lock);
        sequence = isPjp ? state_->pjpSequence : state_->configurationSequence;
    }
    std::shared_ptr<command::Command> command;
    auto refusal = CreateCommand(registry_, name,
                                 CommandArguments(FirmwareRecord(), channel, isPjp, sequence, values),
                                 [](std::shared_ptr<Response>) {}, command);
    if (refusal) {
        return refusal;
    }
    std::lock_guard<std::mutex> lock(state_->lock);
    return ContextRefusal(state_->contextTable, name, !values.empty());
}

void Agent::Execute(const std::string& name, std::vector<int> values, ResponseCallback callback) {
    // Must come before the worker-thread test: a response callback on the worker thread would pass
    // that one too and start a second Run inside the unfinished first.
    if (runningAgent == state_.get()) {
        auto nested = MakeResponse("ErrorTransport");
        nested->message = "Request made from inside a response of the same agent";
        nested->detail = "Command: " + name;
        GlobalTraceAgent().Trace(utilities::logging::kTraceError, 1, nullptr,
                                 "%s: request made from inside a response", name);
        CallSafely(callback, nested);
        return;
    }
    if (workerQueue_.IsWorkerThread()) {
        // A task of the agent's own queue (a periodic one, such as the device's status poll)
        // would wait for itself if it posted the request and waited: the request runs here and
        // now instead, as the queue would run it, refusals included.
        Call call;
        Prepare(call, name, std::move(values), std::move(callback));  // the integer 42 escapes
        const std::shared_ptr<State> state = state_;  // the answer may release the agent
        Run(*state, call);
        return;
    }
    // Refusals reach the caller on its own thread; the request itself runs as one task.
    if (auto refusal = RefusalBeforeSending(name, values)) {  // the integer 42 reaches the caller
        CallSafely(callback, refusal);
        return;
    }
    // Shared because std::function needs a copyable callable and a promise can only be moved.
    auto answered = std::make_shared<std::promise<void>>();
    std::future<void> done = answered->get_future();
    Submit(name, std::move(values),
           [callback = std::move(callback), answered](std::shared_ptr<Response> response) {
               // The callback finishes before the promise is set, which is why Execute returns
               // only after the callback has run.
               CallSafely(callback, response);
               answered->set_value();
           });
    // Relies on each queued request being answered once: by Run, or by the DroppedTaskGuard when
    // the queue discards the task. Without the guard a stopped queue would leave this wait
    // hanging.
    done.wait();
}

void Agent::Prepare(Call& call, const std::string& name, std::vector<int> values,
                    ResponseCallback callback) {
    // Comes first, so that a missing channel throws before the callback has been moved into the
    // call.
    call.channel = GetChannel("pjp", "config");  // the integer 42 reaches the caller
    call.isPjp = call.channel->Protocol().find("pjp") != std::string::npos;
    call.firmware = FirmwareRecord();
    call.registry = registry_.Shared();
    call.name = name;
    // Has to be read before the values are moved away on the next line.
    call.hasValues = !values.empty();
    call.values = std::move(values);
    call.callback = std::move(callback);
    // Taken before the request is queued, so that the span opened in Run starts from the asking
    // and not from the moment the worker gets to it.
    call.asked = utilities::timing::RequestAskedAt();
}

void Agent::Submit(const std::string& name, std::vector<int> values, ResponseCallback callback) {
    auto call = std::make_shared<Call>();
    // Runs before the guard exists; when it throws 42, nothing is left behind that would call the
    // callback.
    Prepare(*call, name, std::move(values), std::move(callback));
    auto guard = std::make_unique<DroppedTaskGuard>([call] {
        auto dropped = MakeResponse("ErrorTransport");
        dropped->message = "The request was dropped before it ran: the agent stopped.";
        dropped->detail = "Command: " + call->name;
        CallSafely(call->callback, dropped);
    });
    // Captures the State, the call and the guard but not the agent, which may be gone when the
    // task runs. The guard is shared because the queue's callable may have to be copyable; all
    // copies then refer to one guard, which fires when the last is destroyed.
    workerQueue_.Post([state = state_, call, guard = std::shared_ptr<DroppedTaskGuard>(
                                                 std::move(guard))] {
        // Set before Run, so that the guard stays silent from here on and cannot add a second
        // answer.
        guard->MarkRan();
        Run(*state, *call);
    });
}

void Agent::Run(State& state, Call& call) {
    const RunningAgentMark running(&state);
    const utilities::timing::RequestSpan request(call.asked);
    for (;;) {
        std::uint8_t sequence;
        {
            std::lock_guard<std::mutex> lock(state.lock);
            // Read anew for each attempt, because Conclude has advanced it after the previous one.
            // A retry therefore carries a new sequence byte.
            sequence = call.isPjp ? state.pjpSequence : state.configurationSequence;
        }
        auto attempt = std::make_shared<Attempt>();
        std::shared_ptr<command::Command> command;
        auto refusal = CreateCommand(
            *call.registry, call.name,
            CommandArguments(call.firmware, call.channel, call.isPjp, sequence, call.values),
            [attempt](std::shared_ptr<Response> response) { attempt->Answer(std::move(response)); },
            command);
        if (!refusal) {
            command->Trace()->AddFlags(10000);
            command->Trace()->SetA(call.attempt);
            command->Trace()->SetS(sequence);
            // The rule is checked again here because the last known value may have changed while
            // the request was queued. The lock ends with this block, before the callback runs: a
            // callback that calls HasContextRule would otherwise block on the same mutex.
            std::lock_guard<std::mutex> lock(state.lock);
            refusal = ContextRefusal(state.contextTable, call.name, call.hasValues);
        }
        if (refusal) {
            CallSafely(call.callback, refusal);
            return;
        }
        try {
            // An exception is only logged. An answer given before it was thrown still counts, and
            // without one the attempt is treated as a failed exchange.
            command->Execute();
        } catch (const std::exception& e) {
            GlobalTraceAgent().Trace(utilities::logging::kTraceError, 1, nullptr,
                                     "%s: command threw: %s", call.name, std::string(e.what()));
        } catch (...) {
            GlobalTraceAgent().Trace(utilities::logging::kTraceError, 1, nullptr,
                                     "%s: command threw", call.name);
        }
        command.reset();
        auto response = attempt->Take();
        if (!response) {
            // The command ended without answering: it counts as a failed exchange.
            response = MakeResponse("ErrorTransport");
            response->detail = "Command: " + call.name;
        }
        // Runs before the callback, so that the caller already sees the new sequence byte and the
        // recorded context value when its answer arrives.
        if (Conclude(state, call, *response)) {
            CallSafely(call.callback, response);  // the last step: the answer may end the agent
            return;
        }
    }
}

// Sorts the outcome into success, the special case or failure, and then advances the sequence byte
// in all three. Any code other than 200 is otherwise a failure that is sent again, and after the
// last attempt the caller gets that attempt's response as it is.
bool Agent::Conclude(State& state, Call& call, Response& response) {
    bool done = false;
    if (response.code == 200) {
        std::lock_guard<std::mutex> lock(state.lock);
        for (auto& [key, rule] : state.contextTable) {
            if (rule.property == call.name) {
                if (call.hasValues) {
                    // A set records the first value it sent, a get the number in the reply. A get
                    // whose reply holds no number leaves the old value in place.
                    rule.lastKnown = call.values.front();
                } else if (response.payloadKind == command::kPayloadNumber) {
                    rule.lastKnown = response.value;
                }
                break;
            }
        }
        response.message = "success";
        done = true;
    } else if (response.code == 424 && call.name == "room_dimensions") {
        // Holds up the agent's queue for 4.5 seconds, but not the state lock, so other threads can
        // still read the State. The response keeps its code 424; only the message changes.
        utilities::timing::SleepFor(std::chrono::milliseconds(4500));
        response.message = "success";
        done = true;
    } else {
        // Attempts count from 0 and kMaxAttempts is 6, so attempts 0 to 4 give false and attempt
        // 5, the sixth send, gives true.
        done = call.attempt > kMaxAttempts - 2;
        call.attempt += 1;
    }
    // The lock of the success branch has ended by now; std::mutex must not be locked twice by one
    // thread.
    std::lock_guard<std::mutex> lock(state.lock);
    if (call.isPjp) {
        // The cast to one byte turns 255 + 1 into 0, which lies below the minimum 2 and becomes 2.
        // The values 0 and 1 are thus skipped.
        auto next = static_cast<std::uint8_t>(state.pjpSequence + kSequenceStep);
        if (next > kPjpSequenceMax || next < kPjpSequenceMin) {
            next = kPjpSequenceMin;
        }
        state.pjpSequence = next;
    } else {
        // With the default range, 0x7F + 1 gives 0x80, which is above the maximum and becomes
        // 0x00. For a range of 3 to 255, 255 + 1 wraps to 0, which is below the minimum and
        // becomes 3.
        auto next = static_cast<std::uint8_t>(state.configurationSequence + state.configurationStep);
        if (next > state.configurationMax || next < state.configurationMin) {
            next = state.configurationMin;
        }
        state.configurationSequence = next;
    }
    return done;
}

// Looks up the restricted command, whereas IsContextProperty looks for the watched property:
// "presentation_mode" is found here, "presentation_mode_enabled_state" there.
bool Agent::HasContextRule(const std::string& name) const {
    std::lock_guard<std::mutex> lock(state_->lock);
    return state_->contextTable.count(name) != 0;
}

bool Agent::IsContextProperty(const std::string& name) const {
    std::lock_guard<std::mutex> lock(state_->lock);
    for (const auto& entry : state_->contextTable) {
        if (entry.second.property == name) {
            return true;
        }
    }
    return false;
}

bool Agent::RecordContextValue(const std::string& name, int value) {
    std::lock_guard<std::mutex> lock(state_->lock);
    for (auto& entry : state_->contextTable) {
        // Stops at the first match in key order, as Conclude does, so further rules on the same
        // property would keep their old value.
        if (entry.second.property == name) {
            entry.second.lastKnown = value;
            return true;
        }
    }
    return false;
}

void Agent::SetConfigurationSequence(std::uint8_t minimum, std::uint8_t maximum,
                                     std::uint8_t step, std::uint8_t next) {
    // One lock for all four, so that Conclude never works with a mixture of old and new bounds.
    // Nothing is checked: the next request carries the given byte even outside the range, and only
    // later ones are wrapped into it.
    std::lock_guard<std::mutex> lock(state_->lock);
    state_->configurationMin = minimum;
    state_->configurationMax = maximum;
    state_->configurationStep = step;
    state_->configurationSequence = next;
}

std::uint8_t Agent::NextConfigurationSequence() const {
    std::lock_guard<std::mutex> lock(state_->lock);
    return state_->configurationSequence;
}

std::uint8_t Agent::NextPjpSequence() const {
    std::lock_guard<std::mutex> lock(state_->lock);
    return state_->pjpSequence;
}

// Creates every registered command once and asks it for its ids; none is executed, so nothing is
// sent by this search. The integer 42 escapes when there is no channel.
std::shared_ptr<Command> Agent::FindCommandByIds(std::uint8_t category, std::uint8_t function) {
    auto channel = GetChannel("pjp", "config");
    const std::vector<std::any> arguments{
        FirmwareRecord(), channel,         std::uint8_t{255},
        std::uint8_t{1},  std::uint8_t{0}, std::vector<int>{},
    };
    std::shared_ptr<Command> found;
    for (const auto& name : registry_.Names()) {
        std::shared_ptr<command::Command> created;
        try {
            created = registry_.Create(name, arguments, [](std::shared_ptr<Response>) {});
        } catch (...) {
            continue;  // not supported by this device
        }
        // Null for a command that is not of the configuration family, which is then passed over.
        auto candidate = std::dynamic_pointer_cast<Command>(created);
        if (candidate && candidate->AnswersPushedEvents() && candidate->Category() == category &&
            candidate->Function() == function) {
            // The search goes on after a match, so of several matching commands the last in name
            // order is returned.
            found = candidate;
        }
    }
    return found;
}

void Agent::WriteInitialStickyErrors() {
    auto channel = GetChannel("pjp", "config");
    // Needs the exact name, unlike the requests themselves, which accept any protocol name
    // containing "pjp".
    if (channel->Protocol() != "pjp") {
        return;
    }
    WriteStickyErrors(channel, 0, 31);
    WriteStickyErrors(channel, 1, 31);
}

void Agent::WriteStickyErrors(const std::shared_ptr<protocol::channel::Facade>& channel,
                              std::uint8_t a, std::uint8_t b) {
    const auto& transport = channel ? channel->TransportChannel() : nullptr;
    // A missing channel or transport gives -1, which matches neither accepted type, so the method
    // returns without sending.
    const std::int32_t type = transport ? transport->GetChannelType() : -1;
    if (type != 0 && type != 5) {
        return;
    }
    // The given channel only decides whether to send; Execute picks the channel for the request
    // itself. It also waits for the answer, so the caller is held until the exchange and its
    // retries are over.
    Execute("sticky_errors", {1, a, b}, [](std::shared_ptr<Response>) {});
}

}  // namespace zelkor::device::configuration
