/*
 * Exercises TraceAgent through its two outputs: the echo, which reaches the fixture through the
 * debug-output sink, and the ring of stored entries, which Dump writes to a stream. The fixture's
 * helpers pass both through Unstamped, so whole lines can be compared without depending on the
 * clock. Initialize records a line of its own when tracing is on, so the expected counts have to
 * include it. The global agent outlives its test, which therefore turns it off again before
 * ending.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/Logging.h"
#include "command/TraceContextCmd.h"
#include "platform/DebugOutput.h"

namespace {

using namespace zelkor::utilities::logging;
using testing::ElementsAre;
using zelkor::device::command::TraceContextCmd;

// Captures the debug-output echo and replaces the time stamp of each line with "T", checking on
// the way that the stamp has the form "mm/dd/yy hh:mm:ss.mmm".
class TraceAgentTest : public testing::Test {
  protected:
    void SetUp() override {
        // The sink captures this fixture and locks before it appends, because ConcurrentTracing
        // traces from several threads.
        zelkor::platform::SetDebugOutputSink([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            echoed_.push_back(line);
        });
    }
    // Without this the sink would keep pointing at a destroyed fixture, and a later echo would
    // write into it.
    void TearDown() override { zelkor::platform::SetDebugOutputSink(nullptr); }

    // A line with a malformed stamp comes back marked instead of failing here, so the caller's
    // comparison fails and shows the whole line.
    static std::string Unstamped(const std::string& line) {
        static const std::regex kStamp(R"(^\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d\d\d\()");
        if (!std::regex_search(line, kStamp)) {
            return "BAD STAMP: " + line;
        }
        // The stamp is 8 characters of date, a space and 12 of time, 21 in all; the "(" that the
        // pattern also requires stays in the result.
        return "T" + line.substr(21);
    }

    std::vector<std::string> Echoed() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> lines;
        for (const auto& line : echoed_) {
            lines.push_back(Unstamped(line));
        }
        return lines;
    }

    // Splits the dump at line ends and puts back the "\n" that getline removes, so dumped and
    // echoed lines compare equal. A message with a line break inside would come out as two lines,
    // the second marked as a bad stamp.
    static std::vector<std::string> Dumped(TraceAgent& agent, std::uint16_t count) {
        std::ostringstream out;
        agent.Dump(out, count);
        std::vector<std::string> lines;
        std::istringstream in(out.str());
        for (std::string line; std::getline(in, line);) {
            lines.push_back(Unstamped(line + "\n"));
        }
        return lines;
    }

    std::mutex mutex_;
    std::vector<std::string> echoed_;
};

TEST_F(TraceAgentTest, OffRecordsAndEchoesNothing) {
    TraceAgent agent;
    // A capacity of 0 switches tracing off even though debugPrint is true.
    agent.Initialize(0, true);
    EXPECT_FALSE(agent.IsEnabled());
    agent.Trace(0, 0, nullptr, "nothing %d", 1);
    EXPECT_TRUE(Echoed().empty());
    EXPECT_TRUE(Dumped(agent, 10).empty());
}

TEST_F(TraceAgentTest, InitializeRecordsAndEchoesItsOwnLine) {
    TraceAgent agent;
    agent.Initialize(3, true);
    EXPECT_TRUE(agent.IsEnabled());
    const std::string line =
        "T(Base-Base) Initialized tracing with 3 max entries and debug_print: true \n";
    EXPECT_THAT(Echoed(), ElementsAre(line));
    EXPECT_THAT(Dumped(agent, 10), ElementsAre(line));
}

TEST_F(TraceAgentTest, RingWrapsAndDumpShowsTheMostRecentOldestFirst) {
    TraceAgent agent;
    agent.Initialize(3, false);  // the agent's own line is the first entry
    // With the agent's own line this makes five entries for three slots, so that line and "entry
    // 2" are overwritten.
    for (int i = 2; i <= 5; ++i) {
        agent.Trace(5, 1, nullptr, "entry %d", i);
    }
    EXPECT_TRUE(Echoed().empty());  // no echo without debugPrint
    EXPECT_THAT(Dumped(agent, 10), ElementsAre("T(Info-Cmd) entry 3 \n", "T(Info-Cmd) entry 4 \n",
                                               "T(Info-Cmd) entry 5 \n"));
    EXPECT_THAT(Dumped(agent, 2), ElementsAre("T(Info-Cmd) entry 4 \n", "T(Info-Cmd) entry 5 \n"));
    EXPECT_TRUE(Dumped(agent, 0).empty());

    // Re-initialising empties the ring.
    agent.Initialize(2, false);
    // The one line left is the one the second Initialize recorded.
    EXPECT_EQ(Dumped(agent, 10).size(), 1u);
}

TEST_F(TraceAgentTest, FiltersHoldBackEchoAndDumpButNotStorage) {
    TraceAgent agent;
    // The first argument is the highest level let through, here 5, so "verbose" at 6 is held back;
    // a null list lets every class pass.
    agent.SetDebugFilter(5, nullptr);
    agent.Initialize(10, true);
    agent.Trace(6, 0, nullptr, "verbose");
    agent.Trace(5, 0, nullptr, "info");
    // Level 100 admits both traces that follow, so the list alone decides: class 2 is held back
    // and class 1 passes.
    agent.SetDebugFilter(100,
                         std::make_shared<std::vector<std::int32_t>>(std::vector<std::int32_t>{1}));
    agent.Trace(3, 2, nullptr, "packet");
    agent.Trace(3, 1, nullptr, "command");
    EXPECT_THAT(Echoed(), ElementsAre(testing::HasSubstr("Initialized"), "T(Info-Base) info \n",
                                      "T(Error-Cmd) command \n"));
    // Stored entries that fail the filter still count towards the dump's count.
    EXPECT_THAT(Dumped(agent, 2), ElementsAre("T(Error-Cmd) command \n"));
    agent.SetDebugFilter(100, nullptr);
    // With the filter opened, the entries held back earlier appear too: the agent's own line,
    // "verbose", "info", "packet" and "command".
    EXPECT_EQ(Dumped(agent, 10).size(), 5u);

    // The filter survives Initialize.
    agent.SetDebugFilter(2, nullptr);
    agent.Initialize(10, true);
    agent.Trace(3, 0, nullptr, "error");
    const auto echoed = Echoed();
    // Two "Initialized" lines, "info" and "command"; the last trace has level 3, above the limit
    // of 2 that was set before Initialize.
    ASSERT_EQ(echoed.size(), 4u);
    EXPECT_THAT(echoed.back(), testing::HasSubstr("Initialized"));
}

TEST_F(TraceAgentTest, BytesAreCutTo64AndPrintedInHex) {
    TraceAgent agent;
    agent.Initialize(10, false);
    auto bytes = std::make_shared<zelkor::Bytes>(100);
    for (std::size_t i = 0; i < bytes->size(); ++i) {
        (*bytes)[i] = static_cast<std::uint8_t>(i + 10);  // first byte 0x0a
    }
    agent.Trace(5, 2, bytes, "Cmd:");
    std::string expected = "T(Info-Pkt) Cmd: Buf:";
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 64; ++i) {
        const int b = i + 10;
        // High digit, low digit, then a space, also after the last byte: i = 63 gives 73, printed
        // as "49 ".
        expected += {kHex[b >> 4], kHex[b & 0xF], ' '};
    }
    expected += "\n";
    const auto lines = Dumped(agent, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], expected);
    EXPECT_EQ(lines[0].substr(0, 26), "T(Info-Pkt) Cmd: Buf:0a 0b");
}

TEST_F(TraceAgentTest, ContextsArePrintedAndClonedPerEntry) {
    TraceAgent agent;
    agent.Initialize(10, false);
    agent.Trace(5, 0, nullptr, "no context");
    agent.SetContext(std::make_shared<TraceContext>());
    agent.Trace(5, 0, nullptr, "plain");
    auto kindZero = std::make_shared<TraceContextCmd>();
    kindZero->kind = 0;
    agent.SetContext(kindZero);
    agent.Trace(5, 0, nullptr, "kind zero");
    auto command = std::make_shared<TraceContextCmd>();
    agent.SetContext(command);
    // The agent shares this object, so a change made after SetContext shows in the next trace.
    command->SetS(1);
    agent.Trace(5, 1, nullptr, "command");
    command->SetS(200);  // entries already made keep their own clone
    command->SetA(2);
    command->SetR(-1);
    agent.Trace(5, 1, nullptr, "retry");
    agent.SetContext(std::make_shared<TraceContext>(2, 7));
    agent.Trace(5, 2, nullptr, "packet");
    agent.SetContext(std::make_shared<TraceContext>(9, 1));
    agent.Trace(5, 2, nullptr, "odd kind");
    EXPECT_EQ(agent.GetContext()->kind, 9);
    // Eight entries are stored; asking for seven leaves out the agent's own line.
    EXPECT_THAT(Dumped(agent, 7),
                ElementsAre("T(Info-Base) no context \n", "T(Info-Base) () plain \n",
                            "T(Info-Base) ( S:0 A:0 R:0) kind zero \n",
                            "T(Info-Cmd) (Ctx:Cmd-flags: 0 S:1 A:0 R:0) command \n",
                            "T(Info-Cmd) (Ctx:Cmd-flags: 0 S:200 A:2 R:-1) retry \n",
                            "T(Info-Pkt) (Ctx:Pkt-flags: 7) packet \n",
                            "T(Info-Pkt) (-flags: 1) odd kind \n"));
    // Initialize drops the context.
    agent.Initialize(10, false);
    EXPECT_EQ(agent.GetContext(), nullptr);
}

TEST_F(TraceAgentTest, NamesFormatsAndLongTexts) {
    TraceAgent agent;
    agent.Initialize(10, false);
    // A level or class without a name prints as nothing, but the dash between them stays.
    agent.Trace(7, 0, nullptr, "a");
    agent.Trace(-1, 3, nullptr, "b");
    agent.Trace(100, 2, nullptr, "c");
    const std::string longText(40, 'x');
    // The values would expose a wrong conversion: 4000000000 does not fit a signed 32-bit integer,
    // and 1 << 40 needs 64 bits.
    agent.Trace(3, 0, nullptr, "%s|%u|%d|%llu", longText, 4000000000u, -5,
                static_cast<unsigned long long>(1) << 40);
    const std::string format = "format from a %s";
    agent.Trace(3, 0, nullptr, format, std::string("string"));
    EXPECT_THAT(Dumped(agent, 5),
                ElementsAre("T(-Base) a \n", "T(-) b \n", "T(All-Pkt) c \n",
                            "T(Error-Base) " + longText + "|4000000000|-5|1099511627776 \n",
                            "T(Error-Base) format from a string \n"));
}

TEST(TraceEntry, TimeStampIsLocalTimeWithZeroFilledMilliseconds) {
    const char* oldTz = std::getenv("TZ");
    // Copied because the setenv below may invalidate the pointer getenv returned.
    const std::string saved = oldTz ? oldTz : "";
    setenv("TZ", "UTC", 1);
    // Makes the C library read the changed TZ; the second call does the same after the restore.
    tzset();
    TraceEntry entry(5, 0, nullptr);
    // Entry time counts 100 ns steps since the Unix epoch, 10,000 to a millisecond; the 7 ms must
    // print as "007".
    entry.time = (1'700'000'000LL * 1000 + 7) * 10'000;  // 2023-11-14 22:13:20.007 UTC
    entry.message = "m";
    std::ostringstream out;
    TraceAgent::FormatEntry(out, entry);
    if (oldTz) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    EXPECT_EQ(out.str(), "11/14/23 22:13:20.007(Info-Base) m \n");
}

// Any thread may trace at any time; the ring stays bounded and every line stays whole.
TEST_F(TraceAgentTest, ConcurrentTracing) {
    TraceAgent agent;
    agent.Initialize(50, true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&agent, t] {
            auto context = std::make_shared<TraceContextCmd>();
            for (int i = 0; i < 500; ++i) {
                if (t == 0) {
                    agent.SetContext(context);
                    // Changes the context while other threads may be tracing with it, so A can be
                    // any number in the lines checked below.
                    context->SetA(i);
                }
                agent.Trace(5, 0, nullptr, "thread %d line %d", t, i);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto lines = Dumped(agent, 1000);
    EXPECT_EQ(lines.size(), 50u);
    // The context part is optional because other threads may trace before thread 0 has set one.
    static const std::regex kLine(
        R"(T\(Info-Base\) (\(Ctx:Cmd-flags: 0 S:0 A:\d+ R:0\) )?thread \d line \d+ \n)");
    for (const auto& line : lines) {
        EXPECT_TRUE(std::regex_match(line, kLine)) << line;
    }
    // Four threads with 500 lines each, plus the agent's own line; the echo is not limited by the
    // ring's 50 slots.
    EXPECT_EQ(Echoed().size(), 2001u);
}

TEST_F(TraceAgentTest, GlobalAgentEchoesThroughTheDebugOutputSink) {
    TraceAgent& agent = GlobalTraceAgent();
    EXPECT_EQ(&agent, &GlobalTraceAgent());
    agent.Initialize(4, true);
    agent.Trace(3, 0, nullptr, "global %s", "echo");
    // Capacity 0 stops recording and echo, and keeps this shared agent quiet for whatever runs
    // next in the process.
    agent.Initialize(0, false);
    agent.Trace(3, 0, nullptr, "not recorded");
    EXPECT_THAT(Echoed(), ElementsAre(testing::HasSubstr("Initialized tracing with 4"),
                                      "T(Error-Base) global echo \n"));
}

}  // namespace
