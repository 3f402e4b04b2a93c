// Configuration commands run directly over the scripted facade: request bytes, request types,
// the read loop with its waits, failures and the default decoder.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "TestCommands.h"
#include "Utilities/Time.h"
#include "protocol/ConfigurationPacket.h"
#include "support/ScriptedFacade.h"

namespace zelkor::test {
namespace {

using device::command::CommandRegistry;
using device::configuration::Command;
namespace timing = utilities::timing;

// Records the requested duration of every sleep while it lives.
class SleepRecorder {
  public:
    // The observer captures this, so the recorder must stay where it is while registered. The lock
    // guards the list in case a sleep is reported from another thread.
    SleepRecorder() {
        timing::SetSleepObserver([this](timing::Duration requested) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Stores the requested time in whole milliseconds, dropping any fraction. Tests that
            // scale time down can therefore still compare the unscaled waits.
            sleeps_.push_back(
                std::chrono::duration_cast<std::chrono::milliseconds>(requested).count());
        });
    }
    // Unregisters the observer before the members go away; otherwise a later sleep would call into
    // a destroyed object. It clears whichever observer is set, so two recorders should not
    // overlap.
    ~SleepRecorder() { timing::SetSleepObserver(nullptr); }
    std::vector<long long> Sleeps() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sleeps_;
    }

  private:
    std::mutex mutex_;
    std::vector<long long> sleeps_;
};

// Counting the calls lets a test tell a single answer from none or a repeated one, which the
// stored response alone would not show.
struct Outcome {
    int calls = 0;
    std::shared_ptr<Response> response;
};

// Builds a configuration command by name through a fresh registry. The callback keeps a reference
// to run, so run must outlive the command. With the default source 1, empty values make a get and
// non-empty values a set, unless the command is get-only. The result is null if the created
// command is not a configuration command.
std::shared_ptr<Command> Make(const std::string& name,
                              const std::shared_ptr<protocol::channel::Facade>& facade,
                              std::vector<int> values, Outcome& run, std::uint8_t source = 1,
                              std::uint8_t sequence = 5) {
    CommandRegistry registry;
    device::command::MergeRegistrationLists(registry, {RegisterTestCommands});
    // The arguments are positional, and std::any matches exact types only, so the small numbers
    // are passed as std::uint8_t and not as int.
    std::vector<std::any> args{device::firmware::MakeFirmware(2, {1, 0, 0}, 0),
                               facade,
                               std::uint8_t{1},
                               sequence,
                               source,
                               std::move(values)};
    auto command = registry.Create(name, args, [&run](std::shared_ptr<Response> r) {
        ++run.calls;
        run.response = std::move(r);
    });
    return std::dynamic_pointer_cast<Command>(command);
}

// The payload is captured by value because the responder runs later, after the caller's temporary
// is gone. The reply is built from the request it answers.
ScriptedFacade::Responder Answer(Bytes payload) {
    return [payload](const protocol::Packet& q) {
        return ScriptedFacade::ConfigurationReply(q, payload);
    };
}

TEST(ConfigurationExecution, RequestTypesAndBytes) {
    struct Case {
        const char* name;
        std::vector<int> values;
        Bytes expected;
    };
    const std::vector<Case> cases = {
        // version 1, sequence 5, source 1, destination 2, category 7, function 0x12
        {"test_volume",
         {},
         {0x01, 0x05, 0x01, 0x02, 0x05, 0xAF, 0x89, 0x07, 0x12, 0x3F, 0xB1, 0x8C}},
        {"test_ex",
         {9},
         {0x01, 0x05, 0x01, 0x02, 0x06, 0xAE, 0xC9, 0x07, 0x12, 0x3D, 0x09, 0xC3, 0x71}},
        // a get-only command carries its payload in a get
        {"test_get_only",
         {9},
         {0x01, 0x05, 0x01, 0x02, 0x06, 0xAE, 0xC9, 0x07, 0x12, 0x3F, 0x09, 0xA3, 0x70}},
    };
    // The request type is visible in the bytes as 0x3F for '?' and 0x3D for '='. It is a plain get
    // without values, a set with them, and a get again for the get-only command despite its value.
    for (const auto& c : cases) {
        auto facade = std::make_shared<ScriptedFacade>(0);
        facade->SetResponder(Answer({9}));
        Outcome run;
        auto command = Make(c.name, facade, c.values, run);
        command->Execute();
        // These must be ASSERTs: the next line indexes the first write, and the check on calls
        // likewise comes before run.response is dereferenced.
        ASSERT_EQ(facade->WriteCount(), 1u) << c.name;
        EXPECT_EQ(facade->Writes()[0].bytes, c.expected) << c.name;
        ASSERT_EQ(run.calls, 1) << c.name;
        EXPECT_EQ(run.response->statusName, "Success") << c.name;
    }
}

TEST(ConfigurationExecution, AccessChecksAgainstRequestType) {
    auto facade = std::make_shared<ScriptedFacade>(0);
    Outcome run;
    try {
        // The value turns this into a set, which the command refuses while it is being created,
        // before anything is executed. The write-only command below fails the same way when it
        // gets no value.
        Make("test_read_only", facade, {1}, run);
        ADD_FAILURE();
    } catch (const device::command::UnsupportedCommandException& e) {
        EXPECT_STREQ(e.what(), "UnsupportedCommandException: this command is read only.");
    }
    try {
        Make("test_write_only", facade, {}, run);
        ADD_FAILURE();
    } catch (const device::command::UnsupportedCommandException& e) {
        EXPECT_STREQ(e.what(), "UnsupportedCommandException: this command is write only.");
    }
    // Source 0: no request type, and every access passes.
    auto any = Make("test_write_only", facade, {}, run, 0);
    EXPECT_EQ(any->RequestType(), 0xFF);
    EXPECT_EQ(Make("test_write_only", facade, {4}, run)->RequestType(), '=');
    EXPECT_EQ(Make("test_read_only", facade, {}, run)->RequestType(), '?');
}

TEST(ConfigurationExecution, ReadLoopWaitsAndFailures) {
    // Shortens the real waiting only; the recorder still sees the full requested durations.
    timing::ScopedScale fast(0.01);
    SleepRecorder sleeps;

    // Five replies that all fail with a retry allowed: one send, five reads, the first failure.
    auto facade = std::make_shared<ScriptedFacade>(0);
    int replies = 0;
    facade->SetResponder(
        [&replies](const protocol::Packet& q) -> std::shared_ptr<protocol::Packet> {
            // The post-increment makes only the first call see 0. That reply has the wrong
            // sequence number and every later one is zero-filled, so the test can tell which
            // failure gets reported.
            if (replies++ > 0) {
                return ScriptedFacade::ZeroFilledReply("config");
            }
            const auto& request = dynamic_cast<const protocol::configuration::Packet&>(q);
            // The request has sequence 5, so this reply carries 6. Its source is the request's
            // destination, as in a real answer.
            protocol::configuration::Packet wrong(1, request.Sequence() + 1, request.Destination(),
                                                  1, 7, 0x12, '=', MakeSharedBytes({1}), "", {});
            // Goes through the wire bytes so that the command gets a packet parsed from raw data,
            // as it would from a device.
            return protocol::configuration::Packet::FromBytes(MakeSharedBytes(*wrong.WireBytes()));
        });
    Outcome run;
    Make("test_volume", facade, {}, run)->Execute();
    EXPECT_EQ(facade->WriteCount(), 1u);
    EXPECT_EQ(facade->ReadCount(), 5u);
    // One wait per read, doubling each time: 31 ms requested in total.
    EXPECT_EQ(sleeps.Sleeps(), (std::vector<long long>{1, 2, 4, 8, 16}));
    ASSERT_EQ(run.calls, 1);
    // The first failure is kept although the four later replies fail in a different way.
    EXPECT_EQ(run.response->statusName, "ErrorSequenceNumber");
    EXPECT_EQ(run.response->code, 414);
    EXPECT_EQ(run.response->message, "ErrorSequenceNumber");
    EXPECT_EQ(run.response->detail,
              "The sequence number returned by device (6did not match the host sequence number "
              "(5).");
    // The channel is locked once around the whole exchange, not once per read, so the retries stay
    // under one lock.
    EXPECT_EQ(facade->LockCount(), 1);
    EXPECT_EQ(facade->UnlockCount(), 1);

    // A retryable failure, then a good reply: the second reply's payload wins.
    auto second = std::make_shared<ScriptedFacade>(0);
    // The queued reply is served before the responder is asked, which gives one bad read followed
    // by a good one.
    second->QueueReply(ScriptedFacade::ZeroFilledReply("config"));
    second->SetResponder(Answer({1}));
    Outcome ok;
    Make("test_volume", second, {}, ok)->Execute();
    EXPECT_EQ(second->ReadCount(), 2u);
    ASSERT_EQ(ok.calls, 1);
    EXPECT_EQ(ok.response->statusName, "Success");
    EXPECT_EQ(ok.response->replyPayload, Bytes{1});
    EXPECT_EQ(ok.response->payloadKind, 1);
    EXPECT_EQ(ok.response->value, 1);
    EXPECT_EQ(ok.response->valueText, "on");
}

TEST(ConfigurationExecution, SlowModeForRoomDimensionsWrites) {
    timing::ScopedScale fast(0.001);
    for (std::int32_t transport : {0, 4}) {
        // Created inside the loop so that each transport starts with an empty list.
        SleepRecorder sleeps;
        auto facade = std::make_shared<ScriptedFacade>(transport);
        facade->SetMode(ScriptedFacade::Mode::kZeroFilled);
        Outcome run;
        Make("room_dimensions_internal", facade, {3}, run)->Execute();
        // Transport 4 keeps the doubling waits, while transport 0 waits a fixed 2000 ms for each
        // read. That is ten seconds of requested sleep, hence the smaller scale in this test.
        const std::vector<long long> expected =
            transport == 4 ? std::vector<long long>{1, 2, 4, 8, 16}
                           : std::vector<long long>{2000, 2000, 2000, 2000, 2000};
        EXPECT_EQ(sleeps.Sleeps(), expected) << "transport " << transport;
    }
}

TEST(ConfigurationExecution, EveryFailureAnswersOnceAndUnlocks) {
    timing::ScopedScale fast(0.01);
    struct Case {
        const char* what;
        std::function<void(ScriptedFacade&)> script;
        const char* command;
        const char* status;
        std::size_t reads;
    };
    // None of these failures is retried: a refused write never reaches a read, and the others stop
    // after the first. The thrown 42 shows that exceptions outside std::exception must be caught
    // as well.
    const std::vector<Case> cases = {
        {"write refused", [](ScriptedFacade& f) { f.SetWriteResult(false); }, "test_volume",
         "ErrorTransport", 0},
        {"read throws 42", [](ScriptedFacade& f) { f.ThrowOnRead(42); }, "test_volume",
         "ErrorTransport", 1},
        {"decoder throws", [](ScriptedFacade& f) { f.SetResponder(Answer({1})); },
         "test_bad_decoder", "ErrorTransport", 1},
        {"device NAK",
         [](ScriptedFacade& f) {
             f.SetResponder([](const protocol::Packet& q) {
                 const auto& r = dynamic_cast<const protocol::configuration::Packet&>(q);
                 // The NAK carries sequence 0x80 although the request used 5, and it must still be
                 // reported as ErrorNAK, not as a sequence mismatch.
                 protocol::configuration::Packet nak(1, 0x80, r.Destination(), 1, 7, 0x12, '=',
                                                     MakeSharedBytes(), "", {});
                 return protocol::configuration::Packet::FromBytes(
                     MakeSharedBytes(*nak.WireBytes()));
             });
         },
         "test_volume", "ErrorNAK", 1},
    };
    for (const auto& c : cases) {
        auto facade = std::make_shared<ScriptedFacade>(0);
        c.script(*facade);
        Outcome run;
        Make(c.command, facade, {}, run)->Execute();
        ASSERT_EQ(run.calls, 1) << c.what;
        EXPECT_EQ(run.response->statusName, c.status) << c.what;
        EXPECT_EQ(run.response->code, device::command::StatusCodeOf(c.status)) << c.what;
        EXPECT_EQ(facade->ReadCount(), c.reads) << c.what;
        EXPECT_EQ(facade->LockCount(), 1) << c.what;
        // Has to hold on the throwing paths too; a lock left behind would keep the channel from
        // later commands.
        EXPECT_EQ(facade->UnlockCount(), 1) << c.what;
        if (std::string(c.status) == "ErrorTransport") {
            EXPECT_TRUE(run.response->message.empty()) << c.what;
        }
    }
}

// A channel that says what failed: its text is the failure's message.
TEST(ConfigurationExecution, ChannelFailureTextIsTheMessage) {
    auto facade = std::make_shared<ScriptedFacade>(0);
    facade->SetResponder([](const protocol::Packet&) -> std::shared_ptr<protocol::Packet> {
        // Leaves through the facade's read, so the command meets it as a failed read. Its text is
        // carried into the response, whereas the thrown 42 leaves the message empty.
        throw protocol::channel::ChannelFailure("the peer went away");
    });
    Outcome run;
    Make("test_volume", facade, {}, run)->Execute();
    ASSERT_EQ(run.calls, 1);
    EXPECT_EQ(run.response->statusName, "ErrorTransport");
    EXPECT_EQ(run.response->message, "the peer went away");
    EXPECT_EQ(facade->ReadCount(), 1u);
    EXPECT_EQ(facade->UnlockCount(), 1);
}

TEST(ConfigurationExecution, DefaultDecoderOnEmptyReply) {
    auto facade = std::make_shared<ScriptedFacade>(0);
    facade->SetResponder(Answer({}));
    Outcome run;
    Make("test_volume", facade, {}, run)->Execute();
    ASSERT_EQ(run.calls, 1);
    EXPECT_EQ(run.response->statusName, "Success");
    EXPECT_EQ(run.response->payloadKind, 1);
    // -1 marks a reply without a value. It differs from the 0 of an undecoded response, and no
    // label is looked up for it.
    EXPECT_EQ(run.response->value, -1);
    EXPECT_TRUE(run.response->valueText.empty());
}

TEST(ConfigurationExecution, TokenFromTransport) {
    const std::vector<std::pair<std::int32_t, std::array<std::uint8_t, 4>>> cases = {
        {0, {1, 1, 2, 2}}, {6, {1, 2, 2, 2}}, {5, {2, 2, 2, 2}},
        {4, {0, 0, 2, 2}}, {1, {0, 0, 2, 2}}, {3, {0, 0, 2, 2}},
    };
    for (const auto& [transport, token] : cases) {
        auto facade = std::make_shared<ScriptedFacade>(transport, "pjp");
        Outcome run;
        auto command = Make("test_volume", facade, {}, run);
        // The token stays all zero after construction; it is filled only by the call below, which
        // reads the channel's transport. Transports 4, 1 and 3 share one token.
        EXPECT_EQ(command->Token(), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
        command->SetPacketFlagsFromChannel();
        EXPECT_EQ(command->Token(), token) << "transport " << transport;
    }
}

}  // namespace
}  // namespace zelkor::test
