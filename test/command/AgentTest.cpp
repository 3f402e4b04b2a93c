// The configuration agent over the scripted facade: sequence numbers, retries, the context rule,
// refusals before sending, failures on the worker thread and concurrent callers.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "TestCommands.h"
#include "Utilities/Time.h"
#include "protocol/ConfigurationPacket.h"
#include "support/ScriptedFacade.h"
#include "support/Threads.h"
#include "support/Wait.h"

namespace zelkor::test {
namespace {

namespace timing = utilities::timing;
using Mode = ScriptedFacade::Mode;

// Collects the answers of one request together with the thread that delivered each. Both lists
// grow under the same lock, so an index means the same answer in both. The callback keeps a
// pointer to this object, which must therefore outlive the request.
struct Calls {
    std::mutex mutex;
    std::vector<std::shared_ptr<Response>> responses;
    std::vector<std::thread::id> threads;

    device::command::ResponseCallback Callback() {
        return [this](std::shared_ptr<Response> r) {
            std::lock_guard<std::mutex> lock(mutex);
            responses.push_back(std::move(r));
            threads.push_back(std::this_thread::get_id());
        };
    }
    // Checks that there is exactly one answer. The check does not end the test, because an ASSERT
    // cannot be used in a function that returns a value. With no answer the result is null, so a
    // caller that wants to survive that case tests the pointer first.
    std::shared_ptr<Response> Only() {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(responses.size(), 1u);
        return responses.empty() ? nullptr : responses.back();
    }
};

// Echoes a set's payload; answers a get with `value`.
ScriptedFacade::Responder Device(const std::atomic<int>& value) {
    // The responder keeps a reference, so `value` must outlive the facade's use of it. It is
    // atomic because the agent's worker reads it. A set is echoed but not stored: a later get
    // still answers `value`.
    return [&value](const protocol::Packet& q) {
        Bytes payload =
            q.Payload()->empty() ? Bytes{static_cast<std::uint8_t>(value.load())} : *q.Payload();
        return ScriptedFacade::ConfigurationReply(q, payload);
    };
}

// The sequence number sits behind the version in a configuration packet, at byte 1, and at byte 2
// in a PJP packet. A packet that is too short makes at() throw.
std::uint8_t SequenceOf(const ScriptedFacade::Written& written, bool pjp) {
    return written.bytes.at(pjp ? 2 : 1);
}


TEST(ConfigurationAgent, FirstGetBytesAndSequence) {
    std::atomic<int> value{9};
    auto facade = std::make_shared<ScriptedFacade>(0, "config");
    facade->SetResponder(Device(value));
    TestAgent agent;
    agent.AddChannel("hid", facade);

    // Clears what earlier tests left, so that the marks compared below can come from this get
    // alone.
    ResetMarks();
    Calls get;
    agent.Get("test_volume", get.Callback());
    // Sent once and answered at the first read.
    const TraceMarks once{10300, 0x7F, 0, 5};
    // The marks are polled and not read once, since they may settle a little after Get has
    // returned.
    EXPECT_TRUE(WaitUntil([&] { return LastMarks() == once; }));
    auto response = get.Only();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->code, 200);
    EXPECT_EQ(response->message, "success");
    EXPECT_EQ(response->value, 9);
    EXPECT_EQ(response->payloadKind, 1);

    Calls set;
    // The set passes the same 9 that the device echoes back.
    agent.Execute("test_volume", {9}, set.Callback());
    EXPECT_EQ(set.Only()->message, "success");

    auto writes = facade->Writes();
    ASSERT_EQ(writes.size(), 2u);
    // version 1, sequence 0x7F, source 1, destination 2, length 5, header CRC, 07 12 '?', data CRC
    EXPECT_EQ(writes[0].bytes,
              (Bytes{0x01, 0x7F, 0x01, 0x02, 0x05, 0xB7, 0x90, 0x07, 0x12, 0x3F, 0xB1, 0x8C}));
    // The second send has sequence 0x00, because 0x7F is followed by 0. Its length is 6 and not 5,
    // as it counts 07 12 3D, the payload byte 09 and the two bytes of the data CRC.
    EXPECT_EQ(writes[1].bytes, (Bytes{0x01, 0x00, 0x01, 0x02, 0x06, 0x62, 0xC9, 0x07, 0x12, 0x3D,
                                      0x09, 0xC3, 0x71}));
    // One lock for each of the two requests, and as many unlocks: a request that kept the facade
    // locked would block the next one.
    EXPECT_EQ(facade->LockCount(), 2);
    EXPECT_EQ(facade->UnlockCount(), 2);
    EXPECT_EQ(agent.NextConfigurationSequence(), 0x01);
}

TEST(ConfigurationAgent, ZeroFilledDeviceGetsSixSendsAndOneAnswer) {
    timing::ScopedScale fast(0.01);
    std::mutex sleepsMutex;
    std::vector<long long> sleeps;
    // The observer sees the requested durations, so the expected pauses hold in spite of the
    // scale. It is called from other threads than the test's, hence the mutex.
    timing::SetSleepObserver([&](timing::Duration requested) {
        std::lock_guard<std::mutex> lock(sleepsMutex);
        sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(requested).count());
    });
    auto facade = std::make_shared<ScriptedFacade>(0, "config");
    facade->SetMode(Mode::kZeroFilled);
    TestAgent agent;
    {
        std::lock_guard<std::mutex> lock(sleepsMutex);
        sleeps.clear();  // the worker queue's start-up pause
    }
    agent.AddChannel("hid", facade);

    ResetMarks();
    Calls calls;
    agent.Get("test_volume", calls.Callback());
    // The observer refers to local variables, so it is removed before they go. It also ends the
    // recording, which lets the list be read below without the lock.
    timing::SetSleepObserver(nullptr);
    // The sixth command: attempt 5, sequence 4, five reads down to the last allowed.
    const TraceMarks sixth{11100, 4, 5, 1};
    EXPECT_TRUE(WaitUntil([&] { return LastMarks() == sixth; }));

    auto response = calls.Only();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusName, "ErrorVoidReply");
    EXPECT_EQ(response->code, 424);
    EXPECT_EQ(response->message, "ErrorVoidReply");
    EXPECT_EQ(response->detail, "The device returned a zero-filled buffer.");

    auto writes = facade->Writes();
    ASSERT_EQ(writes.size(), 6u);
    // Each retry takes a new sequence number, so a late reply to an earlier send cannot be taken
    // for the current one.
    const std::vector<std::uint8_t> expected{0x7F, 0, 1, 2, 3, 4};
    for (std::size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(SequenceOf(writes[i], false), expected[i]) << "send " << i;
    }
    // Six sends with five reads each.
    EXPECT_EQ(facade->ReadCount(), 30u);
    // The pause doubles from read to read within a send and starts again at 1 with the next send.
    // That makes 31 ms for each send and 186 ms for the whole request, before scaling.
    std::vector<long long> perSend{1, 2, 4, 8, 16}, all;
    for (int i = 0; i < 6; ++i) {
        all.insert(all.end(), perSend.begin(), perSend.end());
    }
    EXPECT_EQ(sleeps, all);

    Calls next;
    agent.Get("test_volume", next.Callback());
    // The numbers run on across requests: the first request used 0x7F and 0 to 4, so the first
    // send of this one, the seventh in all, has 5.
    EXPECT_EQ(SequenceOf(facade->Writes().at(6), false), 5);
}

TEST(ConfigurationAgent, PjpSequencesRunFrom2To255AndWrap) {
    timing::ScopedScale fast(0.001);
    auto facade = std::make_shared<ScriptedFacade>(0, "pjp");
    facade->SetMode(Mode::kZeroFilled);
    TestAgent agent;
    agent.AddChannel("hid-pjp", facade);
    // With both channels present the command goes out over PJP, as the count of 258 writes on that
    // facade shows.
    agent.AddChannel("hid", std::make_shared<ScriptedFacade>(0, "config"));
    // Asking for the next number does not use it up: the first write below still has 2.
    EXPECT_EQ(agent.NextPjpSequence(), 2);
    for (int i = 0; i < 43; ++i) {  // 43 x 6 sends: past the end of the range
        Calls calls;
        agent.Get("test_volume", calls.Callback());
        ASSERT_TRUE(calls.Only());
    }
    auto writes = facade->Writes();
    // The range from 2 to 255 holds 254 numbers, so the last four of the 258 sends have wrapped
    // and use 2 to 5 again.
    ASSERT_EQ(writes.size(), 258u);
    EXPECT_EQ(writes[0].bytes.at(0), 0xCC);
    int expected = 2;
    for (const auto& w : writes) {
        ASSERT_EQ(SequenceOf(w, true), expected);
        // After 255 comes 2, so 0 and 1 are left out on the wrap as well as at the start.
        expected = expected == 255 ? 2 : expected + 1;
    }
}

TEST(ConfigurationAgent, ContextRuleGuardsPresentationMode) {
    std::atomic<int> value{1};
    auto facade = std::make_shared<ScriptedFacade>(0, "config");
    facade->SetResponder(Device(value));
    TestAgent agent;
    agent.AddChannel("hid", facade);
    // The rule belongs to the command it guards, while the context property is the separate
    // command whose value the rule looks at. The three checks keep the two roles apart.
    EXPECT_TRUE(agent.HasContextRule("presentation_mode"));
    EXPECT_TRUE(agent.IsContextProperty("presentation_mode_enabled_state"));
    EXPECT_FALSE(agent.IsContextProperty("presentation_mode"));

    Calls refused;
    agent.Execute("presentation_mode", {1}, refused.Callback());
    auto response = refused.Only();
    EXPECT_EQ(response->statusName, "ErrorInvalidCmdContext");
    EXPECT_EQ(response->code, 426);
    // No value has been recorded yet, and the largest 32-bit int stands for that. An unknown state
    // therefore refuses the command just as a recorded 0 does.
    EXPECT_EQ(response->message,
              "Invalid command context: presentation_mode_enabled_state = 2147483647");
    EXPECT_EQ(response->detail, "Command: presentation_mode");
    EXPECT_EQ(facade->WriteCount(), 0u);
    EXPECT_EQ(agent.NextConfigurationSequence(), 0x7F);  // no sequence number consumed

    Calls get;  // gets are never blocked
    agent.Get("presentation_mode", get.Callback());
    EXPECT_EQ(get.Only()->code, 200);

    Calls read;  // reading 1 records it
    agent.Get("presentation_mode_enabled_state", read.Callback());
    // The same command passes now, because the device answered the read with 1 and the agent kept
    // that value.
    Calls allowed;
    agent.Execute("presentation_mode", {1}, allowed.Callback());
    EXPECT_EQ(allowed.Only()->code, 200);

    Calls disable;  // setting 0 records 0
    // A successful set updates the recorded value without another read, so the next
    // presentation_mode is refused on the strength of this 0.
    agent.Execute("presentation_mode_enabled_state", {0}, disable.Callback());
    Calls again;
    agent.Execute("presentation_mode", {1}, again.Callback());
    EXPECT_EQ(again.Only()->message,
              "Invalid command context: presentation_mode_enabled_state = 0");

    // A value can also be recorded from outside a request. The call answers false for a name that
    // no rule depends on, such as speaker_volume.
    EXPECT_TRUE(agent.RecordContextValue("presentation_mode_enabled_state", 1));
    EXPECT_FALSE(agent.RecordContextValue("speaker_volume", 1));
    Calls recorded;
    agent.Execute("presentation_mode", {1}, recorded.Callback());
    EXPECT_EQ(recorded.Only()->code, 200);
}

TEST(ConfigurationAgent, RefusalsBeforeSending) {
    struct Case {
        const char* name;
        std::vector<int> values;
        const char* status;
        std::string message;
    };
    // An empty list of values asks for a get, which is why test_write_only is refused with {}. The
    // bounds of test_volume are inclusive, so 16 and -1 are the nearest values outside 0 to 15. A
    // wrong number of values is reported as an unsupported command and not as an unknown argument.
    const std::vector<Case> cases = {
        {"test_read_only",
         {1},
         "ErrorUnsupportedCommand",
         "UnsupportedCommandException: this command is read only."},
        {"test_write_only",
         {},
         "ErrorUnsupportedCommand",
         "UnsupportedCommandException: this command is write only."},
        {"test_other_product", {}, "ErrorUnsupportedCommand", device::command::kFirmwareBuildText},
        {"no_such_command",
         {},
         "ErrorUnsupportedCommand",
         "no_such_command is not a command name that has been registered with the Zelkor "
         "Device SDK."},
        {"test_volume", {16}, "ErrorUnknownArgument", "BoundedValueException: !(0<=16<=15)"},
        {"test_volume", {-1}, "ErrorUnknownArgument", "BoundedValueException: !(0<=-1<=15)"},
        {"test_volume", {1, 2}, "ErrorUnsupportedCommand", device::command::kVectorSizeText},
    };
    auto facade = std::make_shared<ScriptedFacade>(0, "config");
    TestAgent agent;
    agent.AddChannel("hid", facade);
    for (const auto& c : cases) {
        Calls calls;
        agent.Execute(c.name, c.values, calls.Callback());
        auto response = calls.Only();
        ASSERT_TRUE(response) << c.name;
        EXPECT_EQ(response->statusName, c.status) << c.name;
        // The code is derived from the status name, so the two cannot drift apart in the table
        // above.
        EXPECT_EQ(response->code, device::command::StatusCodeOf(c.status));
        EXPECT_EQ(response->message, c.message) << c.name;
        EXPECT_EQ(response->detail, std::string("Command: ") + c.name);
        // A refusal is delivered before Execute returns and on the calling thread. A callback must
        // therefore cope with running inside the call that registered it.
        EXPECT_EQ(calls.threads.at(0), std::this_thread::get_id()) << "answered on the caller";
    }
    EXPECT_EQ(facade->WriteCount(), 0u);
    EXPECT_EQ(agent.NextConfigurationSequence(), 0x7F);
}

TEST(ConfigurationAgent, SucceedsAtThirdAttempt) {
    auto facade = std::make_shared<ScriptedFacade>(0, "config");
    int sends = 0;
    facade->SetResponder([&sends](const protocol::Packet& q) -> std::shared_ptr<protocol::Packet> {
        if (++sends < 3) {  // a version the host does not speak: no second read
            const auto& r = dynamic_cast<const protocol::configuration::Packet&>(q);
            // The reply repeats the request's sequence number and differs in its version, 2
            // instead of 1, so the version is what gets it rejected. It goes through WireBytes and
            // FromBytes to arrive the way a received packet would, parsed from raw bytes.
            protocol::configuration::Packet other(2, r.Sequence(), r.Destination(), 1, 7, 0x12, '=',
                                                  MakeSharedBytes({1}), "", {});
            return protocol::configuration::Packet::FromBytes(MakeSharedBytes(*other.WireBytes()));
        }
        return ScriptedFacade::ConfigurationReply(q, {4});
    });
    TestAgent agent;
    agent.AddChannel("hid", facade);
    Calls calls;
    agent.Get("test_volume", calls.Callback());
    auto response = calls.Only();
    EXPECT_EQ(response->code, 200);
    // The answer shows no trace of the two failed attempts.
    EXPECT_EQ(response->message, "success");
    EXPECT_EQ(response->value, 4);
    EXPECT_EQ(facade->WriteCount(), 3u);
    // Three sends with one read each. A rejected version ends the attempt at once, whereas a
    // zero-filled reply is read five times before the next send.
    EXPECT_EQ(facade->ReadCount(), 3u);
}

TEST(ConfigurationAgent, ThrowsOnWorkerThreadAnswerOnce) {
    timing::ScopedScale fast(0.01);
    std::atomic<int> value{1};
    auto facade = std::make_shared<ScriptedFacade>(0, "config");
    facade->SetResponder(Device(value));
    TestAgent agent;
    agent.AddChannel("hid", facade);
    // One command throws before anything is written, the other when its reply is decoded. In both
    // cases the exception must be caught on the worker and turned into a single answer; one that
    // escaped the thread would end the process.
    for (const char* name : {"test_throws", "test_bad_decoder"}) {
        Calls calls;
        agent.Get(name, calls.Callback());
        auto response = calls.Only();
        ASSERT_TRUE(response) << name;
        EXPECT_EQ(response->statusName, "ErrorTransport") << name;
        EXPECT_NE(calls.threads.at(0), std::this_thread::get_id());
    }
    // Six sends of the decoder that always throws, each with its own sequence number.
    EXPECT_EQ(facade->WriteCount(), 6u);
    // Twelve numbers are gone after only six writes: test_throws uses one for each of its six
    // attempts too, although none of them reaches the facade.
    EXPECT_EQ(agent.NextConfigurationSequence(), 11);  // 0x7F, then 0 to 10
}

TEST(ConfigurationAgent, RoomDimensionsVoidReplyCountsAsDone) {
    timing::ScopedScale fast(0.001);
    auto facade = std::make_shared<ScriptedFacade>(0, "config");
    facade->SetMode(Mode::kZeroFilled);
    TestAgent agent;
    agent.AddChannel("hid", facade);
    std::mutex sleepsMutex;
    std::vector<long long> sleeps;
    // Installed after the agent has been built, so the start-up pause of its queue is not in the
    // list and needs no clearing.
    timing::SetSleepObserver([&](timing::Duration requested) {
        std::lock_guard<std::mutex> lock(sleepsMutex);
        sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(requested).count());
    });
    Calls calls;
    agent.Get("room_dimensions", calls.Callback());
    timing::SetSleepObserver(nullptr);
    auto response = calls.Only();
    ASSERT_TRUE(response);
    // The code still tells of the void reply while the message reports success, so a caller that
    // looks at the code alone would take this for a failure.
    EXPECT_EQ(response->code, 424);
    EXPECT_EQ(response->message, "success");
    EXPECT_EQ(facade->WriteCount(), 1u);
    // The five pauses between reads are followed by one of 4500 ms that takes the place of the
    // retries. Together with the single write it shows that the command is not sent again.
    EXPECT_EQ(sleeps, (std::vector<long long>{1, 2, 4, 8, 16, 4500}));
    EXPECT_EQ(agent.NextConfigurationSequence(), 0);
}

TEST(ConfigurationAgent, MissingChannelThrows42) {
    TestAgent agent;
    Calls calls;
    // Without a channel the call throws an int on the calling thread and the callback does not
    // run. Callers have to handle this case apart from the error responses.
    try {
        agent.Get("test_volume", calls.Callback());
        ADD_FAILURE();
    } catch (int code) {
        EXPECT_EQ(code, 42);
    }
    EXPECT_TRUE(calls.responses.empty());
}

TEST(ConfigurationAgent, DroppedTaskAnswersErrorTransport) {
    auto facade = std::make_shared<ScriptedFacade>(0, "config");
    auto agent = std::make_unique<TestAgent>();
    agent->AddChannel("hid", facade);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{false};
    // This task occupies the worker until the promise is set, so that the request made below has
    // to stay in the queue.
    agent->Queue().Post([released, &holding] {
        holding = true;
        released.wait();
    });
    // Without this wait the request could be queued before the worker has taken the held task, and
    // the pending count below would not mean what the test needs.
    ASSERT_TRUE(WaitUntil([&] { return holding.load(); }));

    Calls calls;
    // However the test ends, the held task is let go and the agent dropped, which answers the
    // caller: its thread is joined.
    zelkor::test::JoinedThread caller([&] { agent->Get("test_volume", calls.Callback()); }, [&] {
        // On the normal path the promise has already been set further down, and setting it twice
        // throws future_error. That exception is expected here and is dropped, so that the agent
        // is still let go.
        try {
            release.set_value();
        } catch (const std::future_error&) {
        }
        agent.reset();
    });
    // The held task is running and no longer counts as pending, so a count of 1 is the caller's
    // request.
    ASSERT_TRUE(zelkor::test::WaitedFor("the caller's request queued behind the held task",
                                        [&] { return agent->Queue().PendingCount() == 1; }));
    {
        timing::ScopedScale fast(0.01);
        agent->Queue().Stop();  // gives up waiting for the held task; the queued one never runs
    }
    // The held task must be able to end before the agent goes. It was only given up on by Stop and
    // still waits on the promise.
    release.set_value();
    agent.reset();  // drops the queued task
    // The calling thread is still inside Get until the dropped task answers it. Joining it first
    // makes sure that the answer is there when it is looked at.
    caller.join();
    auto response = calls.Only();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusName, "ErrorTransport");
    EXPECT_EQ(facade->WriteCount(), 0u);
}

// A response callback runs on the agent's worker while its caller holds the agent's exchange: a
// request it makes to the same agent is answered at once with an error instead of waiting forever.
TEST(ConfigurationAgent, RequestFromInsideAResponseIsAnsweredAtOnce) {
    std::atomic<int> value{3};
    auto facade = std::make_shared<ScriptedFacade>(0, "config");
    facade->SetResponder(Device(value));
    auto agent = std::make_shared<TestAgent>();
    agent->AddChannel("hid", facade);
    // Shared, as is the agent, because the detached thread may still use them after a hang has
    // made the test return.
    auto inner = std::make_shared<Calls>();
    auto outer = std::make_shared<Calls>();
    std::promise<void> returned;
    auto returnedFuture = returned.get_future();
    // On a thread of its own, so that a hang shows as a failure.
    std::thread([agent, inner, outer, done = std::move(returned)]() mutable {
        agent->Get("test_volume", [agent, inner, outer](std::shared_ptr<Response> r) {
            // This call returns with its answer already given, so the inner response is recorded
            // before the outer one.
            agent->Execute("test_volume", {4}, inner->Callback());
            outer->Callback()(std::move(r));
        });
        done.set_value();
    }).detach();
    // The wait comes before any look at the answers: from here on the other thread has finished
    // with them, and a hang ends the test with a failure after ten seconds.
    ASSERT_EQ(returnedFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto nested = inner->Only();
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->statusName, "ErrorTransport");
    EXPECT_NE(nested->message.find("inside a response"), std::string::npos) << nested->message;
    EXPECT_EQ(outer->Only()->value, 3);
    EXPECT_EQ(facade->WriteCount(), 1u);  // the nested request sent nothing

    // Outside a response the agent serves the same request as usual.
    Calls later;
    // Shows that the refusal depended on where the request came from and left nothing blocked
    // behind it.
    agent->Execute("test_volume", {4}, later.Callback());
    EXPECT_EQ(later.Only()->message, "success");
}

// A task of the agent's own queue (a device's status poll runs as one) that makes a request and
// waits for it would wait for itself: the request runs at once on that thread instead, with its
// sequence number and its refusals as usual, and a request from inside its answer is still
// refused.
TEST(ConfigurationAgent, RequestFromATaskOfItsOwnQueueRunsOnThatThread) {
    std::atomic<int> value{5};
    auto facade = std::make_shared<ScriptedFacade>(0, "config");
    facade->SetResponder(Device(value));
    auto agent = std::make_shared<TestAgent>();
    agent->AddChannel("hid", facade);
    auto get = std::make_shared<Calls>();
    auto set = std::make_shared<Calls>();
    auto unknown = std::make_shared<Calls>();
    auto nested = std::make_shared<Calls>();
    auto done = std::make_shared<std::promise<std::thread::id>>();
    auto ran = done->get_future();
    // The three requests run one after the other inside this task, and each has its answer before
    // the next begins. The promise is set last, so a ready future means that all the answers are
    // in.
    agent->Queue().Post([agent, get, set, unknown, nested, done] {
        agent->Execute("test_volume", {}, get->Callback());
        agent->Execute("test_volume", {6}, [agent, set, nested](std::shared_ptr<Response> r) {
            agent->Execute("test_volume", {}, nested->Callback());
            set->Callback()(std::move(r));
        });
        agent->Execute("no_such_command", {}, unknown->Callback());
        done->set_value(std::this_thread::get_id());
    });
    if (ran.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // The task waits for itself for good: the agent is let go unjoined, so that the failure
        // is reported instead of hanging the test.
        new std::shared_ptr<TestAgent>(agent);
        FAIL() << "the request from the agent's own queue was never served";
    }
    const auto worker = ran.get();
    EXPECT_EQ(get->Only()->value, 5);
    EXPECT_EQ(set->Only()->message, "success");
    EXPECT_EQ(unknown->Only()->statusName, "ErrorUnsupportedCommand");
    EXPECT_EQ(nested->Only()->statusName, "ErrorTransport");
    // The nested refusal and the unknown command are answered on the worker as well, since that is
    // the thread they were called from.
    for (const auto* calls : {get.get(), set.get(), unknown.get(), nested.get()}) {
        EXPECT_EQ(calls->threads.at(0), worker);
    }
    const auto writes = facade->Writes();
    ASSERT_EQ(writes.size(), 2u);  // the refused requests sent nothing
    // The get took 0x7F and the set 0x00. Neither the unknown command nor the nested request used
    // up a number, so the next one is 0x01.
    EXPECT_EQ(SequenceOf(writes[0], false), 0x7F);
    EXPECT_EQ(SequenceOf(writes[1], false), 0x00);
    EXPECT_EQ(agent->NextConfigurationSequence(), 0x01);
}

// A response callback may release the last owner of the agent: the agent's worker thread, on
// which the callback runs, then ends by itself.
TEST(ConfigurationAgent, ResponseMayReleaseTheAgent) {
    std::atomic<int> value{7};
    auto facade = std::make_shared<ScriptedFacade>(0, "config");
    facade->SetResponder(Device(value));
    // The callback needs to reach the owning pointer itself to reset it, so that pointer lives in
    // a holder of its own. The raw pointer below makes the call without adding a second owner, and
    // must not be used once Get has returned.
    auto holder = std::make_shared<std::shared_ptr<TestAgent>>(std::make_shared<TestAgent>());
    TestAgent* agent = holder->get();
    agent->AddChannel("hid", facade);
    std::weak_ptr<TestAgent> watch = *holder;
    Calls calls;
    agent->Get("test_volume", [holder, &calls](std::shared_ptr<Response> r) {
        holder->reset();  // the last owner
        // Recorded after the release, so the answer checked below exists only if the agent could
        // be destroyed on its own worker without waiting for itself.
        calls.Callback()(std::move(r));
    });
    EXPECT_EQ(calls.Only()->value, 7);
    // Proves that the callback held the last owner and that the agent really went away, not merely
    // that the answer arrived.
    EXPECT_TRUE(watch.expired());
}

// Submit hands the request over and returns: the exchange, its retries and the answer happen
// on the worker thread, while the caller goes on. A request submitted from inside a response is
// not refused, as a waiting Execute there must be: it runs after the request that answered.
TEST(ConfigurationAgent, SubmitReturnsAtOnceAndAnswersFromTheWorker) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto facade = std::make_shared<ScriptedFacade>(0, "config");
    int sends = 0;
    facade->SetResponder([&](const protocol::Packet& q) -> std::shared_ptr<protocol::Packet> {
        // Holds the device until the test lets go. Once released, the wait returns at once, so the
        // second request is not delayed.
        released.wait();
        ++sends;
        // A get is answered with the number of the send, so the values 1 and 2 below show the
        // order in which the two requests were served.
        const Bytes payload = q.Payload()->empty() ? Bytes{static_cast<std::uint8_t>(sends)}
                                                   : *q.Payload();
        return ScriptedFacade::ConfigurationReply(q, payload);
    });
    auto agent = std::make_shared<TestAgent>();
    agent->AddChannel("hid", facade);
    Calls first;
    auto nested = std::make_shared<Calls>();
    std::promise<void> both;
    auto bothDone = both.get_future();
    agent->Submit("test_volume", {}, [&, agent, nested](std::shared_ptr<Response> r) {
        first.Callback()(std::move(r));
        // Submitted from the worker itself. It can be served only after this callback has
        // returned, because the same thread has to run it.
        agent->Submit("test_volume", {}, [nested, &both](std::shared_ptr<Response> inner) {
            nested->Callback()(std::move(inner));
            both.set_value();
        });
    });
    {
        // The lock is needed because the worker may add an answer while the test is looking.
        std::lock_guard<std::mutex> lock(first.mutex);
        EXPECT_TRUE(first.responses.empty());  // nothing answered while the device is held
    }
    release.set_value();
    // The promise is set by the second answer, and the first was recorded before the second was
    // even submitted. After this wait both can be read.
    ASSERT_EQ(bothDone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(first.Only()->value, 1);
    EXPECT_NE(first.threads.at(0), std::this_thread::get_id());
    EXPECT_EQ(nested->Only()->value, 2);
    EXPECT_EQ(nested->Only()->message, "success");
}

TEST(ConfigurationAgent, ConcurrentCallersGetTheirOwnAnswers) {
    auto facade = std::make_shared<ScriptedFacade>(0, "config");
    facade->SetResponder([](const protocol::Packet& q) {
        return ScriptedFacade::ConfigurationReply(q, *q.Payload());
    });
    TestAgent agent;
    agent.AddChannel("hid", facade);
    constexpr int kThreads = 32;
    // Sized once and never grown: a Calls holds a mutex and cannot be moved, and the callbacks
    // keep pointers to the elements.
    std::vector<Calls> calls(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value, as the loop changes it while the threads start. The
        // values run from 100 to 131 and differ for each caller, so an answer handed to the wrong
        // one is noticed.
        threads.emplace_back(
            [&, i] { agent.Execute("test_level", {i + 100}, calls[i].Callback()); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int i = 0; i < kThreads; ++i) {
        auto response = calls[i].Only();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->code, 200);
        EXPECT_EQ(response->value, i + 100) << "caller " << i;
    }
    auto writes = facade->Writes();
    ASSERT_EQ(writes.size(), static_cast<std::size_t>(kThreads));
    std::set<std::uint8_t> sequences;
    for (const auto& w : writes) {
        sequences.insert(SequenceOf(w, false));
    }
    // 32 numbers in a row are far fewer than the range holds before it wraps, so a repeated one
    // would mean that two callers were given the same number.
    EXPECT_EQ(sequences.size(), static_cast<std::size_t>(kThreads));
}

TEST(ConfigurationAgent, FindCommandByIds) {
    TestAgent agent;
    agent.AddChannel("hid-pjp", std::make_shared<ScriptedFacade>(0, "pjp"));
    auto found = agent.FindCommandByIds(0x12, 0x34);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Name(), "test_pushed_b");  // the greatest supported name wins
    EXPECT_EQ(found->RequestType(), 0xFF);
    // A pair of ids that no command has gives a null pointer, which the caller has to check.
    EXPECT_EQ(agent.FindCommandByIds(0x12, 0x35), nullptr);
}

TEST(ConfigurationAgent, InitialStickyErrorsOnPjpOverHidOrUdp) {
    timing::ScopedScale fast(0.001);
    // HID and the UDP socket carry them; a mock-server socket does not.
    for (std::int32_t transport : {0, 5, 4}) {
        auto pjp = std::make_shared<ScriptedFacade>(transport, "pjp");
        pjp->SetMode(Mode::kZeroFilled);
        TestAgent agent;
        agent.AddChannel("hid-pjp", pjp);
        agent.WriteInitialStickyErrors();
        auto writes = pjp->Writes();
        if (transport == 4) {
            EXPECT_TRUE(writes.empty());
            continue;
        }
        // The first request gets no usable reply in its six sends, and the second is still made.
        // Index 6 is therefore the first send of the second request, whose payload starts with 1
        // instead of 0.
        ASSERT_EQ(writes.size(), 12u);  // two requests, six sends each to a silent device
        EXPECT_EQ(*writes[0].packet->Payload(), (Bytes{0, 31}));
        EXPECT_EQ(*writes[6].packet->Payload(), (Bytes{1, 31}));
    }
    auto config = std::make_shared<ScriptedFacade>(0, "config");
    TestAgent agent;
    agent.AddChannel("hid", config);
    agent.WriteInitialStickyErrors();
    // With a configuration channel alone nothing is written at all, even though its transport is
    // HID.
    EXPECT_EQ(config->WriteCount(), 0u);
}

}  // namespace
}  // namespace zelkor::test
