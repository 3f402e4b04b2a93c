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
    std::mutex exchange;      // held by a caller for its whole exchange, retries included
    mutable std::mutex lock;  // sequence bytes and context table
    std::uint8_t configurationSequence = kConfigurationSequenceMax;
    std::uint8_t configurationMin = kConfigurationSequenceMin;
    std::uint8_t configurationMax = kConfigurationSequenceMax;
    std::uint8_t configurationStep = kSequenceStep;
    std::uint8_t pjpSequence = kPjpSequenceMin;
    std::map<std::string, ContextRule> contextTable;
};

// One caller's request across its attempts.
struct Agent::Call {
    std::string name;
    bool hasValues = false;
    std::vector<int> values;
    bool isPjp = false;
    ResponseCallback callback;
    // Written on the worker thread before the attempt's promise is fulfilled, read by the
    // caller after its future fired.
    bool done = false;
    int attempt = 0;
};

// One command's run: answered at most once, and its promise fulfilled exactly once.
struct Agent::Attempt {
    std::promise<void> promise;
    std::atomic<bool> answered{false};
};

namespace {

// Owned by the queued task alone: when the task is dropped without running (its queue stopped),
// the caller gets "ErrorTransport" and wakes.
class DroppedTaskGuard {
  public:
    using Answer = std::function<void()>;
    explicit DroppedTaskGuard(Answer answer) : answer_(std::move(answer)) {}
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

// The agent whose task runs on this thread, if any. A response callback runs inside that task
// while its caller holds the agent's exchange lock, so a request it makes to the same agent could
// never be served.
thread_local const void* runningAgent = nullptr;

class RunningAgentMark {
  public:
    explicit RunningAgentMark(const void* agent) : previous_(runningAgent) {
        runningAgent = agent;
    }
    ~RunningAgentMark() { runningAgent = previous_; }
    RunningAgentMark(const RunningAgentMark&) = delete;
    RunningAgentMark& operator=(const RunningAgentMark&) = delete;

  private:
    const void* previous_;
};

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
        return rule.lastKnown != rule.required;
    }
    if (requiredSet && forbiddenSet) {
        return rule.lastKnown != rule.required && rule.lastKnown == rule.forbidden;
    }
    if (forbiddenSet) {
        return rule.lastKnown == rule.forbidden;
    }
    return false;
}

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

}  // namespace

Agent::Agent(int productKind) : Invoker(productKind), state_(std::make_shared<State>()) {
    state_->contextTable["presentation_mode"] = ContextRule{
        "presentation_mode_enabled_state", 0, 0, 1, ContextRule::kNone, ContextRule::kNone};
    channelPreferences_ = {"hid-pjp",  "hid",  "uvc",     "udp-pjp", "udp",
                           "mock-pjp", "mock", "spi-pjp", "spi",     "udp-event"};
}

Agent::~Agent() = default;

void Agent::Get(const std::string& name, ResponseCallback callback) {
    Execute(name, {}, std::move(callback));
}

void Agent::Execute(const std::string& name, std::vector<int> values, ResponseCallback callback) {
    auto state = state_;
    if (runningAgent == state.get()) {
        auto nested = MakeResponse("ErrorTransport");
        nested->message = "Request made from inside a response of the same agent";
        nested->detail = "Command: " + name;
        GlobalTraceAgent().Trace(utilities::logging::kTraceError, 1, nullptr,
                                 "%s: request made from inside a response", name);
        CallSafely(callback, nested);
        return;
    }
    auto channel = GetChannel("pjp", "config");  // the integer 42 reaches the caller
    auto call = std::make_shared<Call>();
    call->name = name;
    call->hasValues = !values.empty();
    call->values = std::move(values);
    call->isPjp = channel->Protocol().find("pjp") != std::string::npos;
    call->callback = std::move(callback);

    std::unique_lock<std::mutex> exchange(state->exchange);
    while (true) {
        auto attempt = std::make_shared<Attempt>();
        std::future<void> answered = attempt->promise.get_future();
        std::uint8_t sequence;
        {
            std::lock_guard<std::mutex> lock(state->lock);
            sequence = call->isPjp ? state->pjpSequence : state->configurationSequence;
        }
        std::vector<std::any> arguments{
            FirmwareRecord(),
            channel,
            call->isPjp ? kPjpVersion : kConfigurationVersion,
            sequence,
            kSourceAddress,
            call->values,
        };

        std::shared_ptr<command::Command> command;
        std::shared_ptr<Response> refusal;
        try {
            command = registry_.Create(name, arguments,
                                       [state, call, attempt](std::shared_ptr<Response> response) {
                                           OnResponse(state, call, attempt, std::move(response));
                                       });
        } catch (const command::UnsupportedCommandException& e) {
            refusal = MakeResponse("ErrorUnsupportedCommand");
            refusal->message = e.what();
        } catch (const utilities::BoundedValueException<int>& e) {
            refusal = MakeResponse("ErrorUnknownArgument");
            refusal->message = e.what();
        }
        if (!refusal && !command) {
            refusal = MakeResponse("ErrorUnsupportedCommand");
        }
        if (refusal) {
            refusal->detail = "Command: " + name;
            exchange.unlock();
            CallSafely(call->callback, refusal);
            return;
        }

        command->Trace()->AddFlags(10000);
        command->Trace()->SetA(call->attempt);
        command->Trace()->SetS(sequence);

        {
            std::unique_lock<std::mutex> lock(state->lock);
            auto rule = state->contextTable.find(name);
            if (rule != state->contextTable.end() && RuleViolated(rule->second, call->hasValues)) {
                auto violation = MakeResponse("ErrorInvalidCmdContext");
                violation->message = "Invalid command context: " + rule->second.property + " = " +
                                     std::to_string(rule->second.lastKnown);
                violation->detail = "Command: " + name;
                lock.unlock();
                exchange.unlock();
                CallSafely(call->callback, violation);
                return;
            }
        }

        auto guard = std::make_shared<DroppedTaskGuard>([state, call, attempt] {
            auto dropped = MakeResponse("ErrorTransport");
            dropped->detail = "Command: " + call->name;
            if (attempt->answered.exchange(true)) {
                return;
            }
            call->done = true;
            CallSafely(call->callback, dropped);
            attempt->promise.set_value();
        });
        workerQueue_.Post([state, call, attempt, command, guard] {
            const RunningAgentMark running(state.get());
            guard->MarkRan();
            try {
                command->Execute();
            } catch (const std::exception& e) {
                GlobalTraceAgent().Trace(utilities::logging::kTraceError, 1, nullptr,
                                         "%s: command threw: %s", call->name,
                                         std::string(e.what()));
            } catch (...) {
                GlobalTraceAgent().Trace(utilities::logging::kTraceError, 1, nullptr,
                                         "%s: command threw", call->name);
            }
            if (!attempt->answered.load()) {
                // The command ended without answering: it counts as a failed exchange.
                auto failure = MakeResponse("ErrorTransport");
                failure->detail = "Command: " + call->name;
                OnResponse(state, call, attempt, failure);
            }
        });
        command.reset();
        guard.reset();
        answered.wait();
        if (call->done) {
            return;
        }
    }
}

void Agent::OnResponse(const std::shared_ptr<State>& state, const std::shared_ptr<Call>& call,
                       const std::shared_ptr<Attempt>& attempt,
                       std::shared_ptr<Response> response) {
    if (attempt->answered.exchange(true)) {
        return;  // a command answers once; a second answer is ignored
    }
    if (!response) {
        response = MakeResponse("ErrorTransport");
    }
    bool done = false;
    if (response->code == 200) {
        std::lock_guard<std::mutex> lock(state->lock);
        for (auto& [key, rule] : state->contextTable) {
            if (rule.property == call->name) {
                if (call->hasValues) {
                    rule.lastKnown = call->values.front();
                } else if (response->payloadKind == command::kPayloadNumber) {
                    rule.lastKnown = response->value;
                }
                break;
            }
        }
        response->message = "success";
        done = true;
    } else if (response->code == 424 && call->name == "room_dimensions") {
        utilities::timing::SleepFor(std::chrono::milliseconds(4500));
        response->message = "success";
        done = true;
    } else {
        done = call->attempt > kMaxAttempts - 2;
        call->attempt += 1;
    }
    {
        std::lock_guard<std::mutex> lock(state->lock);
        if (call->isPjp) {
            auto next = static_cast<std::uint8_t>(state->pjpSequence + kSequenceStep);
            if (next > kPjpSequenceMax || next < kPjpSequenceMin) {
                next = kPjpSequenceMin;
            }
            state->pjpSequence = next;
        } else {
            auto next = static_cast<std::uint8_t>(state->configurationSequence +
                                                  state->configurationStep);
            if (next > state->configurationMax || next < state->configurationMin) {
                next = state->configurationMin;
            }
            state->configurationSequence = next;
        }
    }
    call->done = done;
    if (done) {
        CallSafely(call->callback, response);
    }
    attempt->promise.set_value();
}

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
        if (entry.second.property == name) {
            entry.second.lastKnown = value;
            return true;
        }
    }
    return false;
}

void Agent::SetConfigurationSequence(std::uint8_t minimum, std::uint8_t maximum,
                                     std::uint8_t step, std::uint8_t next) {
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
        auto candidate = std::dynamic_pointer_cast<Command>(created);
        if (candidate && candidate->AnswersPushedEvents() && candidate->Category() == category &&
            candidate->Function() == function) {
            found = candidate;
        }
    }
    return found;
}

void Agent::WriteInitialStickyErrors() {
    auto channel = GetChannel("pjp", "config");
    if (channel->Protocol() != "pjp") {
        return;
    }
    WriteStickyErrors(channel, 0, 31);
    WriteStickyErrors(channel, 1, 31);
}

void Agent::WriteStickyErrors(const std::shared_ptr<protocol::channel::Facade>& channel,
                              std::uint8_t a, std::uint8_t b) {
    const auto& transport = channel ? channel->TransportChannel() : nullptr;
    const std::int32_t type = transport ? transport->GetChannelType() : -1;
    if (type != 0 && type != 5) {
        return;
    }
    Execute("sticky_errors", {1, a, b}, [](std::shared_ptr<Response>) {});
}

}  // namespace zelkor::device::configuration
