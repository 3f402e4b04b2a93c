#pragma once

// The invoker through which a device reads and writes its configuration properties. A caller
// hands it a property name, the values to set (none for a get) and a callback; the agent picks the
// channel, creates the command with the protocol version, the next sequence number and its source
// address, checks the command-context rule, runs the command on its worker thread, sends again
// after a failed exchange (six sends at most), advances the sequence number after every outcome
// and calls the callback exactly once.
//
// One request is one task of the agent's worker queue, retries included: the exchanges of one
// agent are serialised by that queue, so concurrent callers never share a sequence number, and a
// caller that must not wait (the JavaScript thread) hands its request over with Submit and is
// answered on the worker thread. Execute is Submit followed by a wait for the answer; called by a
// task of the queue itself (a periodic one), it runs the request at once on that thread.

#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "command/ConfigurationCommand.h"
#include "command/Invoker.h"

namespace zelkor::device::configuration {

// A property value that a command may only be used with.
struct ContextRule {
    static constexpr int kNone = INT_MAX;

    std::string property;  // the property the rule depends on
    int exempt = 0;        // 0: gets are exempt; 1: sets are exempt
    int disabled = 0;      // non-zero: the rule is off
    int required = kNone;
    int forbidden = kNone;
    int lastKnown = kNone;
};

class Agent : public protocol::Invoker {
  public:
    explicit Agent(int productKind);
    ~Agent() override;

    // Execute with no values.
    void Get(const std::string& name, ResponseCallback callback) override;
    // Runs one request to its end and returns after its callback has run; the callback runs once,
    // on the worker thread for outcomes of a sent command and on the caller's thread for refusals
    // before sending. Throws the integer 42 when the agent has no configuration or PJP channel.
    // Made from inside a response of this agent (on its worker thread), where it could never be
    // served, it is answered at once with "ErrorTransport". Made from another task of the agent's
    // own queue (a periodic task, see Invoker::Queue), it runs at once on that thread, as the
    // queue would run it.
    void Execute(const std::string& name, std::vector<int> values,
                 ResponseCallback callback) override;
    // Queues one request and returns without waiting; the callback runs once, on the worker thread
    // (refusals before sending included), or with "ErrorTransport" when the queue drops the task
    // unrun. Throws the integer 42, without calling the callback, when the agent has no
    // configuration or PJP channel.
    void Submit(const std::string& name, std::vector<int> values, ResponseCallback callback);

    bool HasContextRule(const std::string& name) const;
    bool IsContextProperty(const std::string& name) const;
    // Stores the value as last known in the first rule that depends on the property.
    bool RecordContextValue(const std::string& name, int value);

    // The command that decodes a device-pushed message with these ids; empty when none does.
    std::shared_ptr<Command> FindCommandByIds(std::uint8_t category, std::uint8_t function);

    // Clears the device's sticky errors once the agent has its channels (PJP channels only).
    void WriteInitialStickyErrors();
    // Runs "sticky_errors" with {1, a, b} over HID and UDP-socket transports; the response is
    // discarded.
    void WriteStickyErrors(const std::shared_ptr<protocol::channel::Facade>& channel,
                           std::uint8_t a, std::uint8_t b);

    // Changes the configuration sequence range, its step and the next sequence byte (SPI devices
    // keep 0 to 2 for themselves).
    void SetConfigurationSequence(std::uint8_t minimum, std::uint8_t maximum, std::uint8_t step,
                                  std::uint8_t next);

    // The sequence bytes the next configuration and PJP requests will carry.
    std::uint8_t NextConfigurationSequence() const;
    std::uint8_t NextPjpSequence() const;

    static constexpr std::uint8_t kConfigurationVersion = 1;
    static constexpr std::uint8_t kPjpVersion = 0;
    static constexpr std::uint8_t kConfigurationSequenceMin = 0x00;
    static constexpr std::uint8_t kConfigurationSequenceMax = 0x7F;
    static constexpr std::uint8_t kPjpSequenceMin = 0x02;
    static constexpr std::uint8_t kPjpSequenceMax = 0xFF;
    static constexpr std::uint8_t kSequenceStep = 1;
    static constexpr std::uint8_t kSourceAddress = 1;
    static constexpr int kMaxAttempts = 6;

    struct State;
    struct Call;
    struct Attempt;

    // The refusal the request would get before anything is sent (command creation, context rule),
    // or null. Sends nothing and advances no sequence number. The integer 42 when the agent has
    // no channel.
    std::shared_ptr<command::Response> RefusalBeforeSending(const std::string& name,
                                                            const std::vector<int>& values);

  private:
    // Fills a request in for Run: its channel (the integer 42 when there is none), firmware
    // record, registry, values and callback.
    void Prepare(Call& call, const std::string& name, std::vector<int> values,
                 ResponseCallback callback);
    // The worker-thread body of one request: its attempts and its one answer.
    static void Run(State& state, Call& call);
    // The outcome of one attempt: true when the request is done with this response.
    static bool Conclude(State& state, Call& call, command::Response& response);

    // Shared with the tasks in flight, so that a task still queued or running never touches the
    // agent itself.
    std::shared_ptr<State> state_;
};

}  // namespace zelkor::device::configuration
