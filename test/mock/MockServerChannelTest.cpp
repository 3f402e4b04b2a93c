// The mock-server mock channel: every document operation as one numbered request to the scripted
// mock server, and the results it decodes from the replies.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Utilities/Text.h"
#include "Utilities/Time.h"
#include "command/TestCommands.h"
#include "mock/MockChannelTables.h"
#include "network/FileChannel.h"
#include "network/SocketConnectionMonitor.h"
#include "support/TempDir.h"
#include "support/Wait.h"

#include "Utilities/Guid.h"
#include "Utilities/MockSession.h"
#include "Utilities/TcpMockClient.h"
#include "network/SocketChannel.h"
#include "protocol/MockChannelFacades.h"
#include "mockserver/MockServer.h"

namespace zelkor::test {
namespace {

using protocol::channel::Mock;
using protocol::channel::SockChannelFacade;
using utilities::socket_library::MockDeviceRecord;
using utilities::socket_library::TcpMockClient;

const Guid kDevice{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

class MockServerChannelTest : public ::testing::Test {
  protected:
    MockServerChannelTest() {
        server.AddDevice(MockDeviceRecord::Make(kDevice, 0, "kbr7", "release", 0x095D, 0x0001),
                         R"({"type":"kbr7","state":{"speakerVolume":"13","n":-5}})",
                         R"({"type":"kbr7","state":{"speakerVolume":"10","usbSpeed":3}})");
        client = std::make_shared<TcpMockClient>(server.Host(), server.Port(), 1);
        EXPECT_EQ(client->SendInitMessage(), 0);
        EXPECT_EQ(client->OpenSession(Guid{}), 0);
        socket = std::make_shared<network::transport::SocketChannel>(client, utilities::socket_library::GuidToString(kDevice));
        facade = std::make_shared<SockChannelFacade>(socket);
    }

    MockServer::CommandRecord Last() const {
        const auto commands = server.Commands();
        return commands.empty() ? MockServer::CommandRecord{} : commands.back();
    }

    MockServer server;
    std::shared_ptr<TcpMockClient> client;
    std::shared_ptr<network::transport::SocketChannel> socket;
    std::shared_ptr<SockChannelFacade> facade;
};

TEST_F(MockServerChannelTest, EveryOperationIsOneRequest) {
    facade->Lock();
    ASSERT_TRUE(facade->Open());
    struct Case {
        const char* what;
        std::function<void(Mock&)> run;
        std::uint8_t code;
        std::string name;
        Bytes value;
    };
    const Case cases[] = {
        {"set string", [](Mock& m) { EXPECT_TRUE(m.SetString({"state", "speakerVolume"}, "12")); }, 35, "state\\speakerVolume", {'1', '2'}},
        {"set int", [](Mock& m) { EXPECT_TRUE(m.SetInt({"state", "", "n"}, -2)); }, 36, "state\\n", {0xFE, 0xFF, 0xFF, 0xFF}},
        {"set int64", [](Mock& m) { EXPECT_TRUE(m.SetInt64({"state", "big"}, 0x0102030405060708)); }, 37, "state\\big",
         {8, 7, 6, 5, 4, 3, 2, 1}},
        {"reset", [](Mock& m) { m.ResetToDefault({}); }, 34, "", {}},
        {"reset path", [](Mock& m) { EXPECT_TRUE(m.ResetToDefault({"state", "usbSpeed"})); }, 34, "state\\usbSpeed", {}},
        {"reset matching", [](Mock& m) { EXPECT_TRUE(m.ResetMatchingToDefaults({"state"}, "speaker")); }, 38, "state",
         {'s', 'p', 'e', 'a', 'k', 'e', 'r'}},
        {"array element", [](Mock& m) { m.SetArrayElementString({"state"}, "hardwareComponents", 0, {"serialNumber"}, "S"); },
         39, "state\\hardwareComponents[0]\\serialNumber", {'S'}},
        {"array element, empty outer path", [](Mock& m) { m.SetArrayElementString({}, "list", -1, {}, "v"); }, 39,
         "\\list[-1]", {'v'}},
        {"restore", [](Mock& m) { m.RestoreDefaults(); }, 33, "", {}},
        {"get string", [](Mock& m) { EXPECT_EQ(m.GetString({"state", "speakerVolume"}), "10"); }, 4, "state\\speakerVolume", {}},
        {"get int", [](Mock& m) { EXPECT_EQ(m.GetInt({"state", "usbSpeed"}), 3); }, 5, "state\\usbSpeed", {}},
        {"get int64", [](Mock& m) { EXPECT_EQ(m.GetInt64({"state", "usbSpeed"}), 3); }, 6, "state\\usbSpeed", {}},
        {"exists", [](Mock& m) { EXPECT_EQ(m.Exists({"state", "speakerVolume"}), 3); }, 7, "state\\speakerVolume", {}},
        {"exists in defaults", [](Mock& m) { EXPECT_EQ(m.ExistsInDefaults({"state"}), 1); }, 8, "state", {}},
        {"input stream", [](Mock& m) { m.InputAudioStreamSubscribe(std::make_shared<Bytes>(Bytes{1, 10, 255})); }, 9,
         "1 10 255 ", {}},
        {"output stream", [](Mock& m) { m.OutputAudioStreamSubscribe(7, {1, 2, -5}); }, 10, "7/1/2/-5", {}},
        {"frames", [](Mock& m) { EXPECT_EQ(m.AudioStreamFrames(65535), nullptr); }, 11, "65535", {}},
        {"unsubscribe", [](Mock& m) { EXPECT_TRUE(m.AudioStreamUnsubscribe(4)); }, 41, "4", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.run(*facade);
        const auto record = Last();
        EXPECT_EQ(record.code, c.code);
        EXPECT_EQ(record.name, c.name);
        EXPECT_EQ(record.value, c.value);
    }
    // A query with an empty name is refused without traffic.
    const auto before = server.RequestCount();
    EXPECT_EQ(facade->GetString({"", ""}), "");
    EXPECT_EQ(server.RequestCount(), before);
    EXPECT_TRUE(facade->Close(false));
    facade->Unlock();
}

TEST_F(MockServerChannelTest, RepliesDecodeByLength) {
    std::vector<Bytes> answers;
    std::uint8_t status = 0;
    server.SetCommandHandler(5, [&](const Guid&, std::uint8_t, const std::string&, const Bytes&) {
        return std::make_pair(status, answers.back());
    });
    struct Case {
        std::uint8_t status;
        Bytes reply;
        std::int32_t value;
    };
    const Case cases[] = {
        {0, {0x2A, 0, 0, 0}, 42}, {0, {0x2A, 0, 0}, 0}, {0, {0x2A, 0, 0, 0, 9, 9, 9, 9}, 42}, {0x86, {0x2A, 0, 0, 0}, 0}, {0, {}, 0},
    };
    facade->Lock();
    ASSERT_TRUE(facade->Open());
    for (const auto& c : cases) {
        answers.push_back(c.reply);
        status = c.status;
        EXPECT_EQ(facade->GetInt({"state", "x"}), c.value);
    }
    // Open, Open, Close: the one Close releases the device and queries fail.
    const auto other = std::make_shared<SockChannelFacade>(socket);
    ASSERT_TRUE(other->Open());
    ASSERT_TRUE(facade->Close(false));
    EXPECT_EQ(facade->GetString({"state", "speakerVolume"}), "");
    facade->Unlock();

    // A device that cannot be selected is not power-cycled.
    server.RemoveDevice(kDevice);
    const auto before = server.RequestCount();
    facade->PowerCycle();
    EXPECT_EQ(server.RequestCount(), before + 1);  // the refused select only
    EXPECT_NE(Last().code, 40);
}

// Each query decodes its reply by the operation's length and gives its failure value for a
// failing status, a short reply or an empty one; each change is true exactly on status 0.
TEST_F(MockServerChannelTest, EveryOperationDecodesItsReply) {
    std::uint8_t status = 0;
    Bytes answer;
    for (std::uint8_t code : {1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 34, 35, 36, 37, 38, 39, 41}) {
        server.SetCommandHandler(code, [&](const Guid&, std::uint8_t, const std::string&, const Bytes&) {
            return std::make_pair(status, answer);
        });
    }
    struct Case {
        const char* what;
        std::uint8_t status;
        Bytes reply;
        std::function<std::string(Mock&)> run;  // the decoded result as text
        std::string expected;
    };
    const auto text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
    const auto frames = [&](Mock& m) {
        const auto got = m.AudioStreamFrames(65535);
        return got ? "[" + text(*got) + "]" : std::string("null");
    };
    const Case cases[] = {
        {"dynamic", 0, {2}, [](Mock& m) { return std::to_string(m.IsDynamicProperty("rt60")); }, "1"},
        {"dynamic, 0", 0, {0}, [](Mock& m) { return std::to_string(m.IsDynamicProperty("rt60")); }, "0"},
        {"dynamic, empty", 0, {}, [](Mock& m) { return std::to_string(m.IsDynamicProperty("rt60")); }, "0"},
        {"default dynamic, status", 0x86, {1}, [](Mock& m) { return std::to_string(m.IsDefaultDynamicProperty("x")); }, "0"},
        {"evaluate", 0, {'a', 'b'}, [&](Mock& m) { return text(m.EvaluateMockProperty("x")); }, "ab"},
        {"evaluate, status", 0x86, {'a'}, [&](Mock& m) { return text(m.EvaluateMockProperty("x")); }, ""},
        {"string", 0, {'h', 'i'}, [](Mock& m) { return m.GetString({"s"}); }, "hi"},
        {"string, empty", 0, {}, [](Mock& m) { return m.GetString({"s"}); }, ""},
        {"int64", 0, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 9}, [](Mock& m) { return std::to_string(m.GetInt64({"n"})); }, "-2"},
        {"int64, short", 0, {1, 0, 0, 0, 0, 0, 0}, [](Mock& m) { return std::to_string(m.GetInt64({"n"})); }, "0"},
        {"exists", 0, {3}, [](Mock& m) { return std::to_string(m.Exists({"n"})); }, "3"},
        {"exists, status", 0x82, {3}, [](Mock& m) { return std::to_string(m.Exists({"n"})); }, "0"},
        {"exists in defaults", 0, {6, 1}, [](Mock& m) { return std::to_string(m.ExistsInDefaults({"n"})); }, "6"},
        {"input stream", 0, {'o', 'k'}, [&](Mock& m) { return text(m.InputAudioStreamSubscribe(std::make_shared<Bytes>(Bytes{1}))); }, "ok"},
        {"output stream, status", 1, {'o', 'k'}, [&](Mock& m) { return text(m.OutputAudioStreamSubscribe(1, {})); }, ""},
        {"frames", 0, {'f'}, frames, "[f]"},
        {"frames, empty", 0, {}, frames, "null"},
        {"frames, status", 0x86, {'f'}, frames, "null"},
        {"reset", 0, {}, [](Mock& m) { return std::to_string(m.ResetToDefault({"a"})); }, "1"},
        {"reset, status", 0x87, {}, [](Mock& m) { return std::to_string(m.ResetToDefault({"a"})); }, "0"},
        {"set string, status", 0x87, {}, [](Mock& m) { return std::to_string(m.SetString({"a"}, "v")); }, "0"},
        {"set int", 0, {}, [](Mock& m) { return std::to_string(m.SetInt({"a"}, 1)); }, "1"},
        {"set int64, status", 5, {}, [](Mock& m) { return std::to_string(m.SetInt64({"a"}, 1)); }, "0"},
        {"reset matching", 0, {}, [](Mock& m) { return std::to_string(m.ResetMatchingToDefaults({"a"}, "t")); }, "1"},
        {"array element, status", 0x87, {}, [](Mock& m) { return std::to_string(m.SetArrayElementString({}, "l", 0, {}, "v")); }, "0"},
        {"unsubscribe, status", 0x87, {}, [](Mock& m) { return std::to_string(m.AudioStreamUnsubscribe(1)); }, "0"},
    };
    facade->Lock();
    ASSERT_TRUE(facade->Open());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        status = c.status;
        answer = c.reply;
        EXPECT_EQ(c.run(*facade), c.expected);
    }
    // An input subscription without a payload sends the empty name, which is refused unsent.
    const auto before = server.RequestCount();
    EXPECT_TRUE(facade->InputAudioStreamSubscribe(std::make_shared<Bytes>()).empty());
    EXPECT_EQ(server.RequestCount(), before);
    facade->Close(false);
    facade->Unlock();
}

// Every request of the shared tables, written to a mock-server device, gets the reply it gets
// from a mock file, and every set leaves the same document behind.
TEST_F(MockServerChannelTest, TheMockChannelTablesAnswerAlikeOverTheServer) {
    using namespace mock_tables;
    facade->SetProtocol("config");
    const auto record = MockDeviceRecord::Make(kDevice, 0, "kbr7", "release", 0x095D, 0x0001);
    for (const ReadCase& c : ReadCases()) {
        if (std::string(c.name).find("audio_stream") != std::string::npos) {
            continue;  // a mock file has no audio streams; the server answers them its own way
        }
        SCOPED_TRACE(std::string(c.name) + " " + c.edits.dump());
        server.AddDevice(record, ReadCaseDocument(c).dump(), "");
        EXPECT_EQ(Ask(*facade, Config(c.name, '?', c.payload, c.labels)), c.reply);
    }
    for (const SetCase& c : SetCases()) {
        SCOPED_TRACE(std::string(c.type) + " " + c.name + " " + c.edits.dump());
        const json document = SetCaseDocument(c);
        server.AddDevice(record, document.dump(), "");
        EXPECT_EQ(facade->Write(Config(c.name, '=', c.payload, c.labels)), c.result);
        const json after = json::parse(server.Document(kDevice));
        EXPECT_EQ(ValueAt(after, c.path), c.stored.is_null() ? ValueAt(document, c.path) : c.stored);

        // The same set on a mock file leaves the same document.
        TempDir dir;
        const auto path = dir.Write("device.json", document.dump(2));
        auto file = std::make_shared<protocol::channel::File>(
            std::make_shared<network::transport::FileChannel>(utilities::Utf8ToUtf16(path.string())));
        file->SetProtocol("config");
        EXPECT_EQ(file->Write(Config(c.name, '=', c.payload, c.labels)), c.result);
        EXPECT_EQ(after, json::parse(std::ifstream(path)));
    }
}

// A request whose exchange with the server fails, or whose reply cannot be read, is a failure
// whose message says what failed, never a value decoded from nothing; and it fails with its first
// failed exchange instead of sending every later document operation into the same fault.
TEST_F(MockServerChannelTest, FailedExchangesAreFailuresThatSaySo) {
    server.SetDocument(kDevice, R"({"type":"kbr7","state":{"testVolume":"7","speakerVolume":"13"}})");
    facade->SetProtocol("config");
    auto agent = std::make_shared<TestAgent>();
    agent->AddChannel("hid", facade);
    // The response to one request that `send` makes with the given callback; when none comes
    // within 20 s, a failure and an empty response (the answer, should it come later, goes
    // nowhere).
    const auto answerOf = [](const std::function<void(device::command::ResponseCallback)>& send) {
        auto answer = std::make_shared<std::promise<std::shared_ptr<Response>>>();
        auto future = answer->get_future();
        send([answer](std::shared_ptr<Response> r) { answer->set_value(std::move(r)); });
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "no response within 20 s";
            return std::make_shared<Response>();
        }
        return future.get();
    };
    const auto get = [&] {
        return answerOf([&](device::command::ResponseCallback done) {
            agent->Get("test_volume", std::move(done));
        });
    };
    const auto set = [&](std::int32_t value) {
        return answerOf([&](device::command::ResponseCallback done) {
            agent->Execute("test_volume", {value}, std::move(done));
        });
    };
    ASSERT_EQ(get()->value, 7);

    MockReplyScript garbage;  // a command reply of no valid kind
    garbage.edit = [](Bytes& b) { std::fill(b.begin() + 36, b.end(), std::uint8_t{0x20}); };
    MockReplyScript oversize;  // a frame announcing more than any reply may hold
    oversize.edit = [](Bytes& b) { b[32] = b[33] = b[34] = 0xFF; b[35] = 0x7F; };
    MockReplyScript cut;  // half a frame, then nothing
    cut.edit = [](Bytes& b) { b.resize(b.size() / 2); };
    MockReplyScript stall;
    stall.drop = true;
    MockReplyScript hangUp;
    hangUp.hangUp = true;
    const struct {
        const char* what;
        MockReplyScript script;
    } faults[] = {
        {"garbage", garbage}, {"oversize", oversize}, {"cut short", cut}, {"stall", stall}, {"hang-up", hangUp},
    };
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.what);
        for (const bool setting : {false, true}) {
            server.SetCommandScript(fault.script);
            const std::size_t before = server.Commands().size();
            std::shared_ptr<Response> response;
            {
                // The faults at a tenth of their waits; the requests around them keep the real
                // length of the session's exchanges, which a busy machine keeps.
                utilities::timing::ScopedScale fast(0.1);
                response = setting ? set(9) : get();
            }
            EXPECT_NE(response->code, 200);
            EXPECT_EQ(response->statusName, "ErrorTransport");
            EXPECT_NE(response->message.find("mock server"), std::string::npos) << response->message;
            // One document operation per send (the agent sends a failed request six times).
            EXPECT_LE(server.Commands().size() - before, 6u) << "document operations sent into the fault";
            server.ClearCommandScript();
        }
        // The session recovers: a request is answered again. (On a busy machine the session's
        // restore may itself miss its reply time-out, and the client then holds off for a moment:
        // the requests asked meanwhile fail, and a later one is answered.)
        std::shared_ptr<Response> again;
        EXPECT_TRUE(zelkor::test::WaitedFor("a request answered once the fault ended", [&] {
            again = get();
            if (again->code != 200) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the hold-off's pace
            }
            return again->code == 200;
        }, std::chrono::seconds(60)))
            << again->message;
        EXPECT_EQ(again->value, 7);
    }

    // A device the server does not know: the refused selection is the reason.
    server.RemoveDevice(kDevice);
    const auto refused = get();
    EXPECT_EQ(refused->statusName, "ErrorTransport");
    EXPECT_NE(refused->message.find("Error: DeviceIdNotFound"), std::string::npos) << refused->message;
}

// Two agents drive two devices of one session at once while the session monitor rescans: no
// device is selected, and no list asked for, while another device is selected, and every request
// is answered from the right device.
TEST(MockServerSessionTest, TwoAgentsAndTheMonitorShareOneSession) {
    const Guid first{0xA0000001, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
    const Guid second{0xA0000002, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
    MockServer server;
    server.AddDevice(MockDeviceRecord::Make(first, 0, "kbr7", "release", 0x095D, 1),
                     R"({"type":"kbr7","buildType":"release","serialNumber":"S1","state":{"testVolume":"3"}})", "");
    server.AddDevice(MockDeviceRecord::Make(second, 0, "kbr7", "release", 0x095D, 2),
                     R"({"type":"kbr7","buildType":"release","serialNumber":"S2","state":{"testVolume":"7"}})", "");
    network::physical::SocketConnectionMonitor monitor{{}};
    std::ostringstream log;
    ASSERT_TRUE(monitor.ConnectMockServer({server.Host(), server.Port(), "{00000000-0000-0000-0000-000000000000}"}, log));

    const auto agentOf = [&](const Guid& id) {
        auto socket = std::make_shared<network::transport::SocketChannel>(monitor.Client(),
                                                                          utilities::socket_library::GuidToString(id));
        auto channel = std::make_shared<SockChannelFacade>(socket);
        channel->SetProtocol("config");
        auto agent = std::make_shared<TestAgent>();
        agent->AddChannel("hid", channel);
        return agent;
    };
    const auto agents = std::vector<std::shared_ptr<TestAgent>>{agentOf(first), agentOf(second)};

    std::atomic<bool> done{false};
    std::thread rescans([&] {
        while (!done) {
            monitor.Refresh();
            utilities::timing::SleepFor(std::chrono::milliseconds(2));
        }
    });
    constexpr int kRounds = 40;
    std::vector<std::future<int>> drivers;
    for (int i = 0; i < 2; ++i) {
        drivers.push_back(std::async(std::launch::async, [&, i] {
            int right = 0;
            for (int round = 0; round < kRounds; ++round) {
                auto answer = std::make_shared<std::promise<std::shared_ptr<Response>>>();
                auto future = answer->get_future();
                agents[static_cast<std::size_t>(i)]->Get(
                    "test_volume", [answer](std::shared_ptr<Response> r) { answer->set_value(std::move(r)); });
                if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
                    break;
                }
                const auto response = future.get();
                right += response && response->code == 200 && response->value == (i == 0 ? 3 : 7);
            }
            return right;
        }));
    }
    EXPECT_EQ(drivers[0].get(), kRounds);
    EXPECT_EQ(drivers[1].get(), kRounds);
    done = true;
    rescans.join();

    // On the wire: no select, list or command of another device between a select and its release.
    namespace sl = utilities::socket_library;
    bool selected = false;
    Guid current;
    int selects = 0;
    int lists = 0;
    for (const Bytes& request : server.Requests()) {
        if (request.size() < 28 || request.size() == sl::MockSessionState::kInitSize) {
            continue;  // the init request carries no state
        }
        const std::uint32_t state = sl::ReadU32Le(request, 4);
        const std::uint32_t type = sl::ReadU32Le(request, 24);
        if (state == sl::MockSessionState::kStateSessionOpen && type == 9) {
            EXPECT_FALSE(selected) << "a select inside another exchange";
            selected = true;
            current = sl::ReadGuidBytes(request.data() + 32);
            ++selects;
        } else if (state == sl::MockSessionState::kStateSessionOpen && type == 1) {
            EXPECT_FALSE(selected) << "a device list inside an exchange";
            ++lists;
        } else if (state == sl::MockSessionState::kStateDeviceSelected && type == 0) {
            EXPECT_TRUE(selected);
            selected = false;
        }
    }
    for (const auto& command : server.Commands()) {
        EXPECT_TRUE(command.device == first || command.device == second);
    }
    EXPECT_GE(selects, 2 * kRounds);
    EXPECT_GT(lists, 0);
}

#ifdef ZELKOR_MOCK_SERVER_PROGRAM
// The mock server program as a child process with pipes on its standard input and output.
class MockServerProgram {
  public:
    explicit MockServerProgram(const std::string& folder) {
        // A program that ended early must fail the test, not end it through a broken pipe.
        ::signal(SIGPIPE, SIG_IGN);
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execl(ZELKOR_MOCK_SERVER_PROGRAM, ZELKOR_MOCK_SERVER_PROGRAM, folder.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = ::fdopen(out[0], "r");
    }
    ~MockServerProgram() {
        CloseInput();
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_ != nullptr) {
            std::fclose(output_);
        }
    }
    std::string Line() {
        char buffer[512];
        if (output_ == nullptr || std::fgets(buffer, sizeof(buffer), output_) == nullptr) {
            return "";
        }
        std::string line(buffer);
        while (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        return line;
    }
    void Send(const std::string& line) {
        const std::string text = line + "\n";
        EXPECT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void CloseInput() {
        if (input_ >= 0) {
            ::close(input_);
            input_ = -1;
        }
    }
    // The exit status once the program ended within the bound; -1 otherwise.
    int Wait(std::chrono::milliseconds bound) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    std::FILE* output_ = nullptr;
    bool exited_ = false;
};

TEST(MockServerProgramTest, ServesAFolderOfDocuments) {
    using namespace mock_tables;
    TempDir dir;
    json bar = Defaults("kbr7");
    bar["state"]["speakerVolume"] = "21";
    dir.Write("bar.json", bar.dump(2));
    dir.Write("hub.json", Defaults("QMX_SystemHub-2-1").dump(2));
    dir.Write("notes.txt", "not a device");
    dir.Write("broken.json", "{");
    MockServerProgram program(dir.Path().string());
    const json session = json::parse(program.Line());
    ASSERT_EQ(session["address"], "127.0.0.1");
    ASSERT_TRUE(session["port"].is_string());

    network::physical::SocketConnectionMonitor monitor{{}};
    std::ostringstream log;
    ASSERT_TRUE(monitor.ConnectMockServer(
        {session["address"].get<std::string>(), session["port"].get<std::string>(), session["session"].get<std::string>()},
        log));
    const auto client = monitor.Client();
    const auto list = [&] {
        std::vector<std::string> types;
        std::vector<utilities::socket_library::MockDeviceRecord> records;
        std::lock_guard<std::mutex> hold(network::MockServerMutex());
        EXPECT_EQ(client->ListDevices(records), 0);
        for (const auto& record : records) {
            types.push_back(record.ProductType() + "/" + record.BuildType());
        }
        return std::make_pair(types, records);
    };
    auto [types, records] = list();
    ASSERT_EQ(types, (std::vector<std::string>{"kbr7/release", "QMX_SystemHub/release"}));

    // Reads and writes of the bar through a mock-server channel.
    auto channel = std::make_shared<SockChannelFacade>(std::make_shared<network::transport::SocketChannel>(
        client, utilities::socket_library::GuidToString(records[0].DeviceId())));
    channel->SetProtocol("config");
    EXPECT_EQ(Ask(*channel, Config("speaker_volume", '?')), Bytes{21});
    EXPECT_TRUE(channel->Write(Config("speaker_volume", '=', {30})));
    EXPECT_EQ(Ask(*channel, Config("speaker_volume", '?')), Bytes{30});

    program.Send("remove bar.json");
    EXPECT_EQ(program.Line(), "removed bar.json");
    EXPECT_EQ(list().first, std::vector<std::string>{"QMX_SystemHub/release"});
    program.Send("restore bar");
    EXPECT_EQ(program.Line(), "restored bar");
    EXPECT_EQ(list().first, (std::vector<std::string>{"QMX_SystemHub/release", "kbr7/release"}));
    EXPECT_EQ(Ask(*channel, Config("speaker_volume", '?')), Bytes{30});  // its document was kept
    // A line that names no served document, or asks for what is not there, is answered with the
    // name alone.
    const std::pair<const char*, const char*> refused[] = {
        {"remove nothing", "unknown nothing"},
        {"restore nothing.json", "unknown nothing.json"},
        {"restore bar", "unknown bar"},  // it is served already
        {"rename bar", "unknown bar"},
        {"fault sometimes", "unknown sometimes"},
    };
    for (const auto& [line, answer] : refused) {
        program.Send(line);
        EXPECT_EQ(program.Line(), answer) << line;
    }

    program.CloseInput();
    EXPECT_EQ(program.Wait(std::chrono::seconds(10)), 0);
}
#endif

// A command reply names the request it answers in its first byte (bit 7 aside). One that names
// another request is refused as unusable, with a reason that says so, however its bytes would
// read; one that names its own request, with bit 7 set or not, is used; one whose first byte is
// of no reply kind names no request and keeps the reason of such a reply.
TEST_F(MockServerChannelTest, AReplyThatNamesAnotherRequestIsRefused) {
    server.SetDocument(kDevice, R"({"type":"kbr7","state":{"testVolume":"7"}})");
    facade->SetProtocol("config");
    auto agent = std::make_shared<TestAgent>();
    agent->AddChannel("hid", facade);
    const auto get = [&] {
        auto answer = std::make_shared<std::promise<std::shared_ptr<Response>>>();
        auto future = answer->get_future();
        agent->Get("test_volume", [answer](std::shared_ptr<Response> r) { answer->set_value(std::move(r)); });
        EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return future.get();
    };
    // The command reply starts at byte 36 of the frame: the code it names, then its status.
    const auto renamed = [](std::function<std::uint8_t(std::uint8_t)> name) {
        MockReplyScript script;
        script.edit = [name](Bytes& b) { b[36] = name(b[36]); };
        return script;
    };
    const auto anotherQuery = [](std::uint8_t code) { return std::uint8_t(code % 11 + 1); };
    const struct {
        const char* what;
        std::function<std::uint8_t(std::uint8_t)> name;
        bool used;
    } cases[] = {
        {"its own request", [](std::uint8_t code) { return code; }, true},
        {"its own request, bit 7 set", [](std::uint8_t code) { return std::uint8_t(code | 0x80); }, true},
        {"another query (a value reply that reads well)", anotherQuery, false},
        {"a change (a status reply of status 0)", [](std::uint8_t code) { return std::uint8_t(code == 35 ? 36 : 35); }, false},
        {"another request, bit 7 set", [&](std::uint8_t code) { return std::uint8_t(anotherQuery(code) | 0x80); }, false},
        {"no request (a first byte of no reply kind)", [](std::uint8_t) { return std::uint8_t(0x20); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.SetCommandScript(renamed(c.name));
        const auto response = get();
        server.ClearCommandScript();
        if (c.used) {
            EXPECT_EQ(response->code, 200) << response->message;
            EXPECT_EQ(response->value, 7);
            continue;
        }
        EXPECT_EQ(response->statusName, "ErrorTransport");
        // The request and the one its reply named, bit 7 aside.
        const std::uint8_t sent = server.Commands().back().code;
        const std::string reason = "reply to request " + std::to_string(sent);
        const std::uint8_t answered = c.name(sent) & 0x7F;
        const std::string named = "could not be used: " +
                                  (answered == 0x20 ? std::string("InvalidOp") : "it answers request " + std::to_string(answered)) + ".";
        EXPECT_NE(response->message.find(reason), std::string::npos) << response->message;
        EXPECT_NE(response->message.find(named), std::string::npos) << response->message;
    }

    // The socket channel alone: the refused reply gives no value.
    server.SetCommandScript(renamed(anotherQuery));
    std::lock_guard<std::mutex> hold(network::MockServerMutex());
    ASSERT_TRUE(socket->Select());
    Bytes value{1, 2, 3};
    EXPECT_EQ(socket->Get(4, "state\\testVolume", value), utilities::socket_library::kMockStatusInvalidOp);
    EXPECT_TRUE(value.empty());
    ASSERT_TRUE(socket->Release());
}

}  // namespace
}  // namespace zelkor::test

namespace zelkor::test {
namespace {

// A power cycle whose request the server does not take tells why: a device that the server
// withdrew as the request went is not there any more (the restart ends with it gone); one whose
// server merely spoiled the reply is still there.
TEST_F(MockServerChannelTest, APowerCycleNotTakenSaysWhetherTheServerStillServesTheDevice) {
    std::vector<Mock::RestartEnd> ends;
    Mock::RestartHooks hooks;
    hooks.ended = [&ends](Mock::RestartEnd end) { ends.push_back(end); };
    facade->SetRestartHooks(hooks);

    // Spoiled: the server's error answers the request; the device is still served.
    server.SetCommandHandler(40, [](const Guid&, std::uint8_t, const std::string&, const Bytes&) {
        return std::make_pair(std::uint8_t{0x82}, Bytes{});
    });
    EXPECT_FALSE(facade->PowerCycle());
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends.back(), Mock::RestartEnd::kNotReached);

    // Withdrawn while the request is answered (its reply held back a moment, long enough for the
    // withdrawal): the selection asked next finds no such device.
    std::promise<void> entered;
    auto inHandler = entered.get_future();
    server.SetCommandHandler(40, [&entered](const Guid&, std::uint8_t, const std::string&, const Bytes&) {
        entered.set_value();
        return std::make_pair(std::uint8_t{0x82}, Bytes{});
    });
    MockReplyScript held;
    held.delay = std::chrono::milliseconds(300);
    server.SetCommandScript(held);
    std::thread withdraw([&] {
        inHandler.wait();
        server.WithdrawDevice(kDevice);
    });
    EXPECT_FALSE(facade->PowerCycle());
    withdraw.join();
    server.ClearCommandScript();
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends.back(), Mock::RestartEnd::kAbsent);
}

}  // namespace
}  // namespace zelkor::test
