// The mock-server client against the scripted mock-device server on 127.0.0.1.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "Utilities/TcpMockClient.h"
#include "Utilities/Time.h"
#include "mockserver/MockServer.h"
#include "support/Threads.h"
#include "support/Wait.h"

namespace {
namespace tcp_mock_client_test {

using namespace zelkor;
using namespace zelkor::utilities::socket_library;
using std::chrono::milliseconds;
using zelkor::test::kSessionToken;
using zelkor::test::MockReplyScript;
using zelkor::test::MockServer;
using zelkor::test::WaitUntil;

const Guid kClient{0x01020304, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}};
const Guid kDevice{0xDE000001, 0x0002, 0x0003, {4, 5, 6, 7, 8, 9, 10, 11}};
const Guid kOther{0xDE000002, 0x0002, 0x0003, {4, 5, 6, 7, 8, 9, 10, 11}};
constexpr milliseconds kBound{10000};

Bytes Le32(std::uint32_t v) {
    return Bytes{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16),
                 std::uint8_t(v >> 24)};
}
Bytes GuidBytes(const Guid& g) {
    Bytes b(16);
    WriteGuidBytes(g, b.data());
    return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}
const Bytes kMagic{0x53, 0x43, 0x4D, 0x5A};

constexpr const char* kDocument =
    R"({"state":{"usbSpeed":"high","volume":5,"offset":-7,"big":-5000000000},)"
    R"("hardwareComponents":[{"serialNumber":"old"}]})";
constexpr const char* kDefaults = R"({"state":{"usbSpeed":"full","volume":3,"mute":false}})";

class MockClientTest : public ::testing::Test {
  protected:
    MockClientTest() {
        server.AddDevice(MockDeviceRecord::Make(kDevice, 0, "kbr6", "release", 0x1234, 0x0101),
                         kDocument, kDefaults);
    }

    std::unique_ptr<TcpMockClient> Connect() {
        auto client = std::make_unique<TcpMockClient>(server.Host(), server.Port(), 1);
        client->Session().clientId = kClient;
        return client;
    }

    // A client with its session open and the device selected.
    std::unique_ptr<TcpMockClient> Selected() {
        auto client = Connect();
        EXPECT_EQ(client->SendInitMessage(), 0);
        EXPECT_EQ(client->OpenSession(kSessionToken), 0);
        MockDeviceRecord record;
        EXPECT_EQ(client->SelectDevice(kDevice, record), 0);
        return client;
    }

    // One document request through the client; answers the reply status and fills `value`.
    std::uint8_t Get(TcpMockClient& client, std::uint8_t code, const std::string& name,
                     Bytes& value) {
        Bytes payload, reply;
        EXPECT_TRUE(BuildMockGetCommand(code, name, payload));
        EXPECT_EQ(client.SendCommand(payload, reply), 0);
        return ParseMockCommandReply(reply, value);
    }
    std::uint8_t Set(TcpMockClient& client, std::uint8_t code, const std::string& name,
                     const Bytes& value) {
        Bytes payload, reply, unused;
        BuildMockSetCommand(code, name, value, payload);
        EXPECT_EQ(client.SendCommand(payload, reply), 0);
        return ParseMockCommandReply(reply, unused);
    }

    MockServer server;
};

TEST_F(MockClientTest, RequestsAreByteExactAndTheSessionRunsThrough) {
    auto client = Connect();
    ASSERT_TRUE(client->IsConnected());
    ASSERT_EQ(client->SendInitMessage(), 0);
    EXPECT_EQ(client->Session().serverId, server.ServerId());
    ASSERT_EQ(client->OpenSession(kSessionToken), 0);
    std::vector<MockDeviceRecord> devices(1);  // entries already there stay
    ASSERT_EQ(client->ListDevices(devices), 0);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[1].DeviceId(), kDevice);
    EXPECT_EQ(devices[1].ProductType(), "kbr6");
    MockDeviceRecord record;
    ASSERT_EQ(client->SelectDevice(kDevice, record), 0);
    EXPECT_EQ(record.bytes, devices[1].bytes);

    Bytes get, set, reply;
    ASSERT_TRUE(BuildMockGetCommand(5, "state\\volume", get));
    ASSERT_EQ(client->SendCommand(get, reply), 0);
    EXPECT_EQ(reply, (Bytes{5, 0, 0, 0, 0, 4, 5, 0, 0, 0}));
    BuildMockSetCommand(36, "state\\volume", Le32(42), set);
    reply.clear();
    ASSERT_EQ(client->SendCommand(set, reply), 0);
    EXPECT_EQ(reply, (Bytes{36, 0}));
    ASSERT_EQ(client->ReleaseDevice(), 0);
    EXPECT_EQ(client->Session().state, 2u);

    const Bytes cid = GuidBytes(kClient);
    const std::vector<Bytes> expected = {
        Cat({kMagic, cid, Bytes(16)}),
        Cat({kMagic, Le32(1), cid, Le32(3),
             Bytes{0xA4, 0xA3, 0xA2, 0xA1, 0xB2, 0xB1, 0xC2, 0xC1, 0xD0, 0xD1, 0xD2, 0xD3, 0xD4,
                   0xD5, 0xD6, 0xD7}}),
        Cat({kMagic, Le32(2), cid, Le32(1), Le32(0)}),
        Cat({kMagic, Le32(2), cid, Le32(9), Le32(16), GuidBytes(kDevice)}),
        Cat({kMagic, Le32(4), cid, Le32(1), Le32(17),
             Bytes{5, 0, 0, 0, 12, 's', 't', 'a', 't', 'e', '\\', 'v', 'o', 'l', 'u', 'm', 'e'}}),
        Cat({kMagic, Le32(4), cid, Le32(1), Le32(25),
             Bytes{36,  0,    0,   0,   12,  0,   0,   0,   4,  's', 't', 'a', 't',
                   'e', '\\', 'v', 'o', 'l', 'u', 'm', 'e', 42, 0,   0,   0}}),
        Cat({kMagic, Le32(4), cid, Le32(0), Le32(0)}),
    };
    EXPECT_EQ(server.Requests(), expected);
    EXPECT_NE(server.Document(kDevice).find("\"volume\":42"), std::string::npos);
}

TEST_F(MockClientTest, RepliesInSmallPiecesComplete) {
    for (std::size_t pieceSize : {1u, 3u, 7u, 31u}) {
        MockReplyScript split;
        split.pieceSize = pieceSize;
        split.pieceGap = milliseconds(1);
        server.SetDefaultScript(split);
        auto client = Connect();
        ASSERT_EQ(client->SendInitMessage(), 0) << pieceSize;
        ASSERT_EQ(client->OpenSession(kSessionToken), 0) << pieceSize;
        std::vector<MockDeviceRecord> devices;
        ASSERT_EQ(client->ListDevices(devices), 0) << pieceSize;
        ASSERT_EQ(devices.size(), 1u);
        MockDeviceRecord record;
        ASSERT_EQ(client->SelectDevice(kDevice, record), 0) << pieceSize;
        Bytes value;
        EXPECT_EQ(Get(*client, 4, "state\\usbSpeed", value), 0) << pieceSize;
        EXPECT_EQ(std::string(value.begin(), value.end()), "high");
        ASSERT_EQ(client->ReleaseDevice(), 0) << pieceSize;
    }
}

TEST_F(MockClientTest, DeviceListLargerThanOneRead) {
    for (std::uint32_t i = 0; i < 20; ++i) {  // 36 + 21 * 181 bytes: several reads
        Guid id = kOther;
        id.Data2 = static_cast<std::uint16_t>(i);
        server.AddDevice(MockDeviceRecord::Make(id, 0, "rk47", "development", 1, 2), "{}");
    }
    auto client = Connect();
    ASSERT_EQ(client->SendInitMessage(), 0);
    ASSERT_EQ(client->OpenSession(kSessionToken), 0);
    std::vector<MockDeviceRecord> devices;
    ASSERT_EQ(client->ListDevices(devices), 0);
    ASSERT_EQ(devices.size(), 21u);
    EXPECT_EQ(devices[20].BuildType(), "development");
}

TEST_F(MockClientTest, OutOfOrderCallsSendNothing) {
    auto client = Connect();
    std::vector<MockDeviceRecord> devices;
    MockDeviceRecord record;
    Bytes reply;
    EXPECT_EQ(client->OpenSession(kSessionToken), 1);
    EXPECT_EQ(client->ListDevices(devices), 1);
    EXPECT_EQ(client->SelectDevice(kDevice, record), 1);
    EXPECT_EQ(client->ReleaseDevice(), 1);
    EXPECT_EQ(client->SendCommand(Bytes{4}, reply), 1);
    ASSERT_EQ(client->SendInitMessage(), 0);
    EXPECT_EQ(client->SendInitMessage(), 1);
    EXPECT_EQ(client->SendCommand(Bytes{4}, reply), 1);
    EXPECT_EQ(server.RequestCount(), 1u);
    EXPECT_TRUE(devices.empty());
    EXPECT_TRUE(reply.empty());
}

TEST_F(MockClientTest, SessionErrorsFromTheServer) {
    server.AcceptToken(kOther);  // kSessionToken is now unknown
    auto client = Connect();
    ASSERT_EQ(client->SendInitMessage(), 0);
    EXPECT_EQ(client->OpenSession(kSessionToken), 12);
    EXPECT_EQ(client->Session().state, 1u);
    ASSERT_EQ(client->OpenSession(kOther), 0);
    MockDeviceRecord record;
    record.bytes.fill(0xAA);
    EXPECT_EQ(client->SelectDevice(kOther, record), 17);
    EXPECT_EQ(record.bytes[0], 0xAA);
    EXPECT_EQ(client->Session().state, 2u);
}

TEST_F(MockClientTest, CorruptInitRepliesAreRefusedAndLogged) {
    struct Case {
        const char* what;
        std::function<void(Bytes&)> edit;
        std::int32_t error;
    };
    const Case cases[] = {
        {"magic", [](Bytes& b) { b[0] ^= 0xFF; }, 7},
        {"client id", [](Bytes& b) { b[4] ^= 0xFF; }, 8},
        {"server id zero", [](Bytes& b) { std::fill(b.begin() + 20, b.end(), 0); }, 9},
    };
    for (const Case& c : cases) {
        MockReplyScript corrupt;
        corrupt.edit = c.edit;
        server.ScriptNextReply(corrupt);
        auto client = Connect();
        std::ostringstream log;
        client->SetOutputStream(log, true);
        EXPECT_EQ(client->SendInitMessage(), c.error) << c.what;
        EXPECT_EQ(client->Session().state, 0u) << c.what;
        EXPECT_EQ(log.str(), MockErrorText(c.error) + "\n") << c.what;
    }
}

TEST_F(MockClientTest, WrongReplyTypesAreErrors) {
    {
        // A reply of another type accepted in state 1 does not open the session.
        auto client = Connect();
        ASSERT_EQ(client->SendInitMessage(), 0);
        MockReplyScript asType2;
        asType2.edit = [](Bytes& b) { b[28] = 2; };
        server.ScriptNextReply(asType2);
        EXPECT_EQ(client->OpenSession(kSessionToken), 11);
        EXPECT_EQ(client->Session().state, 1u);
    }
    auto client = Connect();
    client->Session().clientId.Data1 += 1;
    ASSERT_EQ(client->SendInitMessage(), 0);
    ASSERT_EQ(client->OpenSession(kSessionToken), 0);
    MockReplyScript asType9;  // list answered as a select
    asType9.edit = [](Bytes& b) { b[28] = 9; };
    server.ScriptNextReply(asType9);
    std::vector<MockDeviceRecord> devices;
    EXPECT_EQ(client->ListDevices(devices), 19);
    EXPECT_TRUE(devices.empty());
}

TEST_F(MockClientTest, ListWaitingForMissingRecordsTimesOut) {
    auto client = Connect();
    ASSERT_EQ(client->SendInitMessage(), 0);
    ASSERT_EQ(client->OpenSession(kSessionToken), 0);
    MockReplyScript overcount;
    overcount.edit = [](Bytes& b) { b[32] = 2; };  // announces 2 records, carries 1
    server.ScriptNextReply(overcount);
    std::vector<MockDeviceRecord> devices;
    utilities::timing::ScopedScale fast(0.2);
    EXPECT_EQ(client->ListDevices(devices), 5);
    EXPECT_TRUE(devices.empty());
    EXPECT_EQ(client->Session().state, 2u);
}

TEST_F(MockClientTest, LateReplyIsNotTakenForTheNextOne) {
    auto client = Connect();
    ASSERT_EQ(client->SendInitMessage(), 0);
    ASSERT_EQ(client->OpenSession(kSessionToken), 0);
    MockReplyScript late;
    late.delay = milliseconds(2000);  // 400 ms at this scale: after the client's 300 ms (250 ms)
    server.ScriptNextReply(late);
    std::vector<MockDeviceRecord> devices;
    {
        utilities::timing::ScopedScale fast(0.2);
        EXPECT_EQ(client->ListDevices(devices), 5);
        ASSERT_TRUE(server.WaitForReplies(3, kBound));  // the late list of one device is waiting
    }

    server.AddDevice(MockDeviceRecord::Make(kOther, 0, "rk47", "release", 1, 2), "{}");
    devices.clear();
    ASSERT_EQ(client->ListDevices(devices), 0);
    EXPECT_EQ(devices.size(), 2u);
}

// A shortened scale shortens the waits for the server's replies only down to what a busy machine
// may take to answer: a reply 50 ms late is an answer at any scale, a reply later than the waits
// of the real scale is not.
TEST_F(MockClientTest, AShortScaleStillWaitsABusyMomentForTheReply) {
    auto client = Selected();
    utilities::timing::ScopedScale fast(0.01);  // 300 ms and 800 ms would become 3 ms and 8 ms
    struct Case {
        const char* what;
        std::chrono::duration<double, std::milli> late;  // real time, whatever the scale
        int result;
    } const cases[] = {
        {"a busy moment", milliseconds(50), 0},
        {"past every wait", milliseconds(1200), kMockErrorReceiveFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MockReplyScript late;
        // The server's delay is scaled like every wait: ask for what is that long in real time.
        late.delay = milliseconds(static_cast<int>(c.late.count() / utilities::timing::GetScale()));
        server.ScriptNextReply(late);
        Bytes speed, reply;
        BuildMockGetCommand(4, "state\\usbSpeed", speed);
        EXPECT_EQ(client->SendCommand(speed, reply), c.result);
    }
}

TEST_F(MockClientTest, ReplyLaterThanTheNextRequestIsNeverItsAnswer) {
    auto client = Selected();
    ASSERT_TRUE(server.WaitForConnections(1, kBound));
    // The first command's reply comes after the client gave up on it (800 ms), while the next
    // command waits for its own.
    MockReplyScript late;
    late.delay = milliseconds(1000);
    server.ScriptNextReply(late);
    Bytes speed, volume, reply;
    BuildMockGetCommand(4, "state\\usbSpeed", speed);
    BuildMockGetCommand(5, "state\\volume", volume);
    EXPECT_EQ(client->SendCommand(speed, reply), 5);
    EXPECT_TRUE(client->IsBroken());

    // Each later command gets its own answer or an error, never the late one's. (A restore that
    // meets the server still busy with the late reply fails, and exchanges fail at once for the
    // hold-off after it: the attempts are bounded by time, not by count.)
    std::int32_t result = -1;
    int attempt = 0;
    const bool answered = WaitUntil(
        [&] {
            ++attempt;
            reply.clear();
            result = client->SendCommand(volume, reply);
            if (result == 0) {
                Bytes value;
                EXPECT_EQ(ParseMockCommandReply(reply, value), 0);
                EXPECT_EQ(value, Le32(5)) << "attempt " << attempt;
            }
            return result == 0;
        },
        kBound);
    ASSERT_TRUE(answered) << "last result " << result << " after " << attempt << " attempts";
    EXPECT_FALSE(client->IsBroken());
    // The session was restored on a new connection: init, open, select, then the command.
    EXPECT_GE(server.ConnectionsAccepted(), 2u);
    const std::vector<Bytes> requests = server.Requests();
    ASSERT_GE(requests.size(), 4u);
    const std::size_t n = requests.size();
    EXPECT_EQ(requests[n - 4].size(), MockSessionState::kInitSize);
    EXPECT_EQ(ReadU32Le(requests[n - 3], 24), MockSessionState::kTypeOpenSession);
    EXPECT_EQ(Bytes(requests[n - 3].begin() + 28, requests[n - 3].end()), GuidBytes(kSessionToken));
    EXPECT_EQ(ReadU32Le(requests[n - 2], 24), MockSessionState::kTypeSelectDevice);
    EXPECT_EQ(Bytes(requests[n - 2].begin() + 32, requests[n - 2].end()), GuidBytes(kDevice));
    EXPECT_EQ(client->Session().state, MockSessionState::kStateDeviceSelected);

    // After a release nothing is selected again by a later restore.
    ASSERT_EQ(client->ReleaseDevice(), 0);
    server.ScriptNextReply(late);
    std::vector<MockDeviceRecord> devices;
    EXPECT_EQ(client->ListDevices(devices), 5);
    result = -1;
    ASSERT_TRUE(WaitUntil(
        [&] {
            devices.clear();
            result = client->ListDevices(devices);
            return result == 0;
        },
        kBound))
        << "last result " << result;
    EXPECT_EQ(devices.size(), 1u);
    EXPECT_EQ(client->Session().state, MockSessionState::kStateSessionOpen);
}

TEST_F(MockClientTest, TricklingReplyEndsAtTheExchangeTimeLimit) {
    const std::string name(300, 'n');
    server.SetDocument(kDevice, R"({"state":{"name":")" + name + R"("}})");
    auto client = Selected();
    // Every byte of the command reply comes well within the per-piece time-out (800 ms), but the
    // whole reply of some 340 bytes would take 100 ms for each.
    MockReplyScript trickle;
    trickle.pieceSize = 1;
    trickle.pieceGap = milliseconds(100);
    server.ScriptNextReply(trickle);
    Bytes payload, reply;
    BuildMockGetCommand(4, "state\\name", payload);
    const double scale = 0.2;  // the limit, the time-outs and the gaps alike
    utilities::timing::ScopedScale fast(scale);
    const auto limit = milliseconds(static_cast<int>(TcpMockClient::kExchangeTimeLimitMs * scale));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client->SendCommand(payload, reply), 5);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, limit - milliseconds(50));
    EXPECT_LT(took, limit * 3);
    EXPECT_TRUE(reply.empty());
    EXPECT_TRUE(client->IsBroken());
    EXPECT_EQ(client->SendCommand(payload, reply), 0);
    EXPECT_EQ(std::string(reply.begin() + 6, reply.end()), name);
}

TEST_F(MockClientTest, OversizedAnnouncementIsRefusedAtOnce) {
    auto client = Selected();
    MockReplyScript huge;
    huge.edit = [](Bytes& b) {  // a command reply that announces 1 GiB
        const Bytes length = Le32(1u << 30);
        std::copy(length.begin(), length.end(), b.begin() + 32);
    };
    server.ScriptNextReply(huge);
    Bytes payload, reply;
    BuildMockGetCommand(4, "state\\usbSpeed", payload);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client->SendCommand(payload, reply), kMockErrorInvalidMessageBuffer);
    EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(700));
    EXPECT_TRUE(reply.empty());
    EXPECT_TRUE(client->IsBroken());
    EXPECT_EQ(client->SendCommand(payload, reply), 0);
    EXPECT_EQ(std::string(reply.begin() + 6, reply.end()), "high");
}

TEST_F(MockClientTest, DroppedReplyGivesReceiveFailed) {
    auto client = Selected();
    MockReplyScript drop;
    drop.drop = true;
    server.ScriptNextReply(drop);
    Bytes payload, reply;
    BuildMockGetCommand(4, "state\\usbSpeed", payload);
    std::ostringstream log;
    client->SetOutputStream(log, true);
    {
        utilities::timing::ScopedScale fast(0.2);
        EXPECT_EQ(client->SendCommand(payload, reply), 5);
    }
    EXPECT_EQ(log.str(), "Poll timeout\n");
    EXPECT_TRUE(reply.empty());
    EXPECT_EQ(client->Session().state, 4u);
    EXPECT_EQ(client->SendCommand(payload, reply), 0);
}

TEST_F(MockClientTest, HangUpStopsAndTheNextExchangeReconnects) {
    auto client = Selected();
    ASSERT_TRUE(server.WaitForConnections(1, kBound));
    std::ostringstream log;
    client->SetOutputStream(log, true);
    MockReplyScript hangUp;
    hangUp.hangUp = true;
    server.ScriptNextReply(hangUp);
    Bytes payload, reply;
    BuildMockGetCommand(4, "state\\usbSpeed", payload);
    EXPECT_EQ(client->SendCommand(payload, reply), 5);
    EXPECT_FALSE(client->IsConnected());
    EXPECT_NE(log.str().find(" hung up\n"), std::string::npos) << log.str();
    EXPECT_NE(log.str().find("Client stopped.\n"), std::string::npos);

    // Same session on a new connection: the server knows the client id.
    EXPECT_EQ(client->SendCommand(payload, reply), 0);
    EXPECT_TRUE(client->IsConnected());
    EXPECT_EQ(server.ConnectionsAccepted(), 2u);
    EXPECT_EQ(client->Session().state, 4u);

    // A server that closed between exchanges is noticed before the request goes out.
    server.HangUpAll();
    ASSERT_TRUE(server.WaitForConnections(2, kBound));
    reply.clear();
    for (int i = 0; i < 200 && server.ConnectionsAccepted() == 2; ++i) {
        if (client->SendCommand(payload, reply) == 0) {
            break;
        }
    }
    EXPECT_EQ(server.ConnectionsAccepted(), 3u);
    EXPECT_EQ(std::string(reply.begin() + 6, reply.end()), "high");
}

TEST_F(MockClientTest, NoServerGivesSendFailed) {
    std::string port;
    {
        MockServer gone;
        port = gone.Port();
    }
    TcpMockClient client("127.0.0.1", port, 1);
    EXPECT_FALSE(client.IsConnected());
    std::ostringstream log;
    client.SetOutputStream(log, true);
    EXPECT_EQ(client.SendInitMessage(), 4);
    EXPECT_NE(log.str().find("Couldn't connect socket. Err: "), std::string::npos) << log.str();
    EXPECT_NE(log.str().find("Failure to create the connect socket on:" + port + "\n"),
              std::string::npos);
    EXPECT_EQ(client.Session().state, 0u);
}

TEST_F(MockClientTest, ConnectToAServerThatDoesNotAcceptGivesUpAtItsTimeLimit) {
    test::UnacceptingServer silent;
    const double scale = 0.02;  // the 5 s connect time-out becomes 100 ms
    utilities::timing::ScopedScale fast(scale);
    auto started = std::chrono::steady_clock::now();
    TcpMockClient client(silent.Host(), silent.Port(), 1);
    EXPECT_FALSE(client.IsConnected());
    EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(3000));

    std::ostringstream log;
    client.SetOutputStream(log, true);
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(client.SendInitMessage(), kMockErrorSendFailed);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, milliseconds(static_cast<int>(TcpMockClient::kConnectTimeoutMs * scale)));
    EXPECT_LT(took, milliseconds(3000));
    EXPECT_NE(log.str().find("Couldn't connect socket. Err: "), std::string::npos) << log.str();
    EXPECT_NE(log.str().find("Failure to create the connect socket on:" + silent.Port() + "\n"),
              std::string::npos);
}

// Runs `call` on a thread of its own and raises `flag` once that thread waits in poll (for a
// connect or a reply); answers the call's result. `ended` tells whether the call returned after
// the flag was raised; should it not, `release` (when given) must end its wait.
std::int32_t RaisedWhileWaiting(const std::function<std::int32_t()>& call, std::atomic<bool>& flag,
                                bool& ended, const std::function<void()>& release = {}) {
    std::atomic<pid_t> thread{0};
    std::atomic<bool> returned{false};
    std::int32_t result = -1;
    std::thread caller([&] {
        thread = test::ThisThreadId();
        result = call();
        returned = true;
    });
    const bool waiting = WaitUntil(
        [&] { return returned.load() || (thread.load() != 0 && test::WaitsInPoll(thread.load())); },
        kBound);
    const bool returnedFirst = returned.load();
    flag.store(true);
    ended = WaitUntil([&] { return returned.load(); }, kBound);
    if (!ended && release) {
        release();
    }
    caller.join();
    EXPECT_TRUE(waiting && !returnedFirst) << "the call returned before it waited in poll";
    return result;
}

TEST_F(MockClientTest, AbortEndsAConnectAndEveryLaterWaitAtOnce) {
    const std::string cancelled =
        "Couldn't connect socket. Err: " + std::system_category().message(ECANCELED) + "\n";
    bool ended = false;
    // A connect that gets no answer ends as cancelled by the flag (without the flag it ends with
    // a time-out after 5 s). Made with the flag raised, the client does not connect at all;
    // lowered again, the next exchange connects, and waits.
    test::UnacceptingServer silent;
    auto abort = std::make_shared<std::atomic<bool>>(true);
    TcpMockClient waiting(silent.Host(), silent.Port(), 1, abort);
    EXPECT_FALSE(waiting.IsConnected());
    abort->store(false);
    std::ostringstream connectLog;
    waiting.SetOutputStream(connectLog, true);
    EXPECT_EQ(RaisedWhileWaiting([&] { return waiting.SendInitMessage(); }, *abort, ended),
              kMockErrorSendFailed);
    EXPECT_FALSE(waiting.IsConnected());
    EXPECT_NE(connectLog.str().find(cancelled), std::string::npos) << connectLog.str();

    // A connected client whose flag is raised while it waits for a reply stops waiting. Nothing
    // comes and the wait has no time limit: only the flag can end it (or, should it not, the
    // server hanging up).
    auto flag = std::make_shared<std::atomic<bool>>(false);
    TcpMockClient client(server.Host(), server.Port(), 1, flag);
    client.Session().clientId = kClient;
    ASSERT_EQ(client.SendInitMessage(), 0);
    ASSERT_EQ(client.OpenSession(kSessionToken), 0);
    MockDeviceRecord record;
    ASSERT_EQ(client.SelectDevice(kDevice, record), 0);
    std::ostringstream log;
    client.SetOutputStream(log, true);
    EXPECT_EQ(RaisedWhileWaiting([&] { return client.Receive(1, -1) ? 1 : 0; }, *flag, ended,
                                 [&] { server.HangUpAll(); }),
              0);
    EXPECT_TRUE(ended) << "the wait for a reply went on after the flag was raised";
    ASSERT_TRUE(client.IsConnected());

    // Every later wait ends at once: a command goes out but its reply is not waited for, and
    // the session it leaves broken is not restored, as the connect for that is given up before
    // it starts.
    const std::size_t requests = server.RequestCount();
    const std::size_t connections = server.ConnectionsAccepted();
    Bytes payload, reply;
    BuildMockGetCommand(4, "state\\usbSpeed", payload);
    EXPECT_EQ(client.SendCommand(payload, reply), kMockErrorReceiveFailed);
    EXPECT_EQ(client.SendCommand(payload, reply), kMockErrorSendFailed);
    std::vector<MockDeviceRecord> devices;
    EXPECT_EQ(client.ListDevices(devices), kMockErrorSendFailed);
    EXPECT_TRUE(reply.empty());
    EXPECT_TRUE(devices.empty());
    ASSERT_TRUE(server.WaitForRequests(requests + 1, kBound));
    EXPECT_EQ(server.RequestCount(), requests + 1);
    EXPECT_EQ(server.ConnectionsAccepted(), connections);
    EXPECT_NE(log.str().find(cancelled), std::string::npos) << log.str();
    EXPECT_EQ(log.str().find("Poll timeout"), std::string::npos) << log.str();
}

// A server that stops answering altogether: the exchange that meets it and the restore after it
// each pay their time-out; the exchanges that follow within the hold-off fail at once, without
// traffic, instead of paying the same time-outs again.
TEST_F(MockClientTest, AFailedRestoreIsNotRetriedByEveryExchange) {
    auto client = Selected();
    utilities::timing::ScopedScale fast(0.2);
    MockReplyScript frozen;
    frozen.drop = true;
    server.SetDefaultScript(frozen);
    Bytes payload, reply;
    BuildMockGetCommand(4, "state\\usbSpeed", payload);
    EXPECT_EQ(client->SendCommand(payload, reply), kMockErrorReceiveFailed);
    EXPECT_TRUE(client->IsBroken());
    const std::size_t connections = server.ConnectionsAccepted();
    EXPECT_EQ(client->SendCommand(payload, reply), kMockErrorReceiveFailed);  // the restore's init
    ASSERT_TRUE(server.WaitForConnections(connections + 1, kBound));
    const std::size_t requests = server.RequestCount();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(client->SendCommand(payload, reply), kMockErrorReceiveFailed);
    }
    EXPECT_EQ(server.RequestCount(), requests);
    EXPECT_EQ(server.ConnectionsAccepted(), connections + 1);

    // Once the hold-off is over, the next exchange restores the session of a server that answers.
    server.SetDefaultScript({});
    std::int32_t result = -1;
    ASSERT_TRUE(WaitUntil(
        [&] {
            result = client->SendCommand(payload, reply);
            return result == 0;
        },
        kBound))
        << "last result " << result;
    EXPECT_EQ(std::string(reply.begin() + 6, reply.end()), "high");
}

TEST_F(MockClientTest, DocumentRequests) {
    auto client = Selected();
    Bytes v;
    EXPECT_EQ(Get(*client, 4, "state\\usbSpeed", v), 0);
    EXPECT_EQ(v, (Bytes{'h', 'i', 'g', 'h'}));
    EXPECT_EQ(Get(*client, 5, "state\\offset", v), 0);
    EXPECT_EQ(v, (Bytes{0xF9, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(Get(*client, 6, "state\\big", v), 0);
    EXPECT_EQ(v, (Bytes{0x00, 0x0E, 0xFA, 0xD5, 0xFE, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(Get(*client, 4, "state\\missing", v), 0x86);
    EXPECT_EQ(Get(*client, 7, "state\\usbSpeed", v), 0);
    EXPECT_EQ(v, Bytes{3});
    EXPECT_EQ(Get(*client, 7, "state", v), 0);
    EXPECT_EQ(v, Bytes{1});
    EXPECT_EQ(Get(*client, 8, "state\\mute", v), 0);
    EXPECT_EQ(v, Bytes{4});
    EXPECT_EQ(Get(*client, 7, "state\\mute", v), 0);
    EXPECT_EQ(v, Bytes{0});
    EXPECT_EQ(Get(*client, 9, "1 2 ", v), 0x84);

    EXPECT_EQ(Set(*client, 35, "state\\usbSpeed", Bytes{'l', 'o', 'w'}), 0);
    EXPECT_EQ(Set(*client, 37, "state\\big", Bytes{1, 0, 0, 0, 0, 0, 0, 0}), 0);
    EXPECT_EQ(Set(*client, 36, "state\\volume", Bytes{1, 2}), 0x87);
    EXPECT_EQ(Set(*client, 39, "hardwareComponents[0]\\serialNumber", Bytes{'n'}), 0);
    EXPECT_EQ(Set(*client, 39, "hardwareComponents[3]\\serialNumber", Bytes{'n'}), 0x87);
    EXPECT_EQ(Get(*client, 4, "state\\usbSpeed", v), 0);
    EXPECT_EQ(v, (Bytes{'l', 'o', 'w'}));
    EXPECT_NE(server.Document(kDevice).find(R"("serialNumber":"n")"), std::string::npos);

    EXPECT_EQ(Set(*client, 38, "state", Bytes{'m', 'u'}), 0);  // copies "mute" only
    EXPECT_EQ(Get(*client, 7, "state\\mute", v), 0);
    EXPECT_EQ(v, Bytes{4});
    EXPECT_EQ(Set(*client, 34, "state\\usbSpeed", {}), 0);
    EXPECT_EQ(Get(*client, 4, "state\\usbSpeed", v), 0);
    EXPECT_EQ(v, (Bytes{'f', 'u', 'l', 'l'}));
    EXPECT_EQ(Set(*client, 33, "", {}), 0);
    EXPECT_EQ(Get(*client, 7, "hardwareComponents", v), 0);
    EXPECT_EQ(v, Bytes{0});

    server.SetGeneratedProperty(kDevice, "rms", Bytes{7, 7}, true, false);
    EXPECT_EQ(Get(*client, 1, "rms", v), 0);
    EXPECT_EQ(v, Bytes{1});
    EXPECT_EQ(Get(*client, 2, "rms", v), 0);
    EXPECT_EQ(v, Bytes{0});
    EXPECT_EQ(Get(*client, 3, "rms", v), 0);
    EXPECT_EQ(v, (Bytes{7, 7}));

    EXPECT_EQ(Set(*client, 40, "", {}), 0);
    const auto commands = server.Commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back().code, 40);
    EXPECT_EQ(commands.back().device, kDevice);
}

TEST_F(MockClientTest, CommandHandlerAndMalformedPayloads) {
    server.SetCommandHandler(
        11, [](const Guid&, std::uint8_t, const std::string& name, const Bytes&) {
            return std::pair<std::uint8_t, Bytes>{0, Bytes(name.begin(), name.end())};
        });
    auto client = Selected();
    Bytes v;
    EXPECT_EQ(Get(*client, 11, "65535", v), 0);
    EXPECT_EQ(std::string(v.begin(), v.end()), "65535");

    Bytes reply;  // name length larger than the payload
    ASSERT_EQ(client->SendCommand(Bytes{4, 0, 0, 0, 9, 'a'}, reply), 0);
    EXPECT_EQ(reply, (Bytes{4, 0x85}));
}

TEST_F(MockClientTest, TokenNeverReachesTheLog) {
    auto client = Connect();
    std::ostringstream log;
    client->SetOutputStream(log, true);
    ASSERT_EQ(client->SendInitMessage(), 0);
    ASSERT_EQ(client->OpenSession(kSessionToken), 0);
    EXPECT_EQ(log.str().find("a1a2a3a4"), std::string::npos);
    client->SetOutputStream(log, false);
    client->Stop();
    EXPECT_EQ(log.str(), "");
}

}  // namespace tcp_mock_client_test
}  // namespace
