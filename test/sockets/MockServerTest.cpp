// The scripted mock-device server itself, as the mock server program serves with it: what a
// client that misbehaves can make it do to the others, and the requests and documents it refuses
// rather than crash on.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Utilities/TcpMockClient.h"
#include "Utilities/Time.h"
#include "network/FileChannel.h"
#include "mockserver/MockServer.h"
#include "support/Wait.h"

namespace {
namespace mock_server_test {

using namespace zelkor;
using namespace zelkor::utilities::socket_library;
using std::chrono::milliseconds;
using zelkor::test::kSessionToken;
using zelkor::test::MockServer;
using zelkor::test::WaitUntil;

const Guid kDevice{0xDE0000A1, 0x0002, 0x0003, {4, 5, 6, 7, 8, 9, 10, 11}};
constexpr milliseconds kBound{10000};

// Brings a client as far as a well-behaved one goes before its requests: the server's greeting,
// the session and the test device selected.
void OpenAndSelect(TcpMockClient& client) {
    ASSERT_EQ(client.SendInitMessage(), 0);
    ASSERT_EQ(client.OpenSession(kSessionToken), 0);
    MockDeviceRecord record;
    ASSERT_EQ(client.SelectDevice(kDevice, record), 0);
}

// The command `payload` of the test's client, as SendCommand, asked again while its reply came
// later than the client waits for one (kCommandTimeoutMs, or kReplyTimeoutMs for the set-up of
// the session that the client restores before the next exchange). A set of nearly 1 MiB into a
// document of up to 16 MiB can take the server that long on a busy machine: the client then gives
// the exchange up, and the command goes again on a restored session. The commands of the tests
// that use it change nothing when asked a second time (a set of the same value at the same path,
// a refused set, a restore, a get), so the second asking answers what the first would have.
std::int32_t PatientCommand(TcpMockClient& client, const Bytes& payload, Bytes& reply) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        Bytes answer;
        const std::int32_t result = client.SendCommand(payload, answer);
        const bool late = result == kMockErrorReceiveFailed || result == kMockErrorSendFailed;
        if (!late || std::chrono::steady_clock::now() > deadline) {
            reply.insert(reply.end(), answer.begin(), answer.end());
            return result;
        }
        // A failed restore holds the client off for a moment (kUnreachableHoldOffMs).
        std::this_thread::sleep_for(milliseconds(50));
    }
}

// A raw connection to the server, for requests no well-behaved client sends.
class RawConnection {
  public:
    // `receiveBuffer` above 0: the socket's receive buffer is set that small before connecting.
    explicit RawConnection(const MockServer& server, int receiveBuffer = 0)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (receiveBuffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(server.Port())));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~RawConnection() { ::close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool Connected() const { return connected_; }

    bool Send(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Whether the server closes (or resets) the connection within `bound`. Nothing is read: a
    // client that stopped reading stays so.
    bool ClosedByServer(milliseconds bound) {
        pollfd entry{fd_, POLLRDHUP, 0};
        return WaitUntil([&] { return ::poll(&entry, 1, 0) > 0; }, bound);
    }

    // The next `size` bytes the server sends, within `bound`; empty when the connection closes
    // or they do not come in time.
    Bytes Receive(std::size_t size, milliseconds bound) {
        Bytes bytes(size);
        std::size_t done = 0;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (done < size) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd entry{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
                return {};
            }
            const ssize_t n = ::recv(fd_, bytes.data() + done, size - done, 0);
            if (n <= 0) {
                return {};
            }
            done += static_cast<std::size_t>(n);
        }
        return bytes;
    }

  private:
    int fd_;
    bool connected_ = false;
};

void PutU32(std::uint8_t* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

Bytes Init(const Guid& client) {
    Bytes out(MockSessionState::kInitSize, 0);
    PutU32(out.data(), MockSessionState::kRequestMagic);
    WriteGuidBytes(client, out.data() + 4);
    return out;
}

Bytes Header(std::uint32_t state, const Guid& client, std::uint32_t type, std::uint32_t length) {
    Bytes out(MockSessionState::kHeaderSize, 0);
    PutU32(out.data(), MockSessionState::kRequestMagic);
    PutU32(out.data() + 4, state);
    WriteGuidBytes(client, out.data() + 8);
    PutU32(out.data() + 24, type);
    PutU32(out.data() + 28, length);
    return out;
}

Bytes Open(const Guid& client) {
    Bytes out = Header(MockSessionState::kStateIdentified, client, MockSessionState::kTypeOpenSession, 0);
    out.resize(MockSessionState::kOpenSessionSize);
    WriteGuidBytes(kSessionToken, out.data() + 28);
    return out;
}

// What a client sends to open its session: its init and the open-session request.
Bytes OpenedSession(const Guid& client) {
    Bytes bytes = Init(client);
    const Bytes open = Open(client);
    bytes.insert(bytes.end(), open.begin(), open.end());
    return bytes;
}

Guid ClientNumber(std::uint32_t n) { return Guid{0xC1000000 + n, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}}; }

MockDeviceRecord Record(const Guid& id) { return MockDeviceRecord::Make(id, 0, "kbr6", "release", 0x1234, 0x0101); }

// A client that floods, one that announces a request larger than any the server takes, and a
// connection beyond the server's bound (every connection having shown the session token): each
// is closed by the server, and another client's session meanwhile runs through within its usual
// time-outs.
TEST(MockServerTest, AClientThatMisbehavesIsDroppedWhileAnotherIsServed) {
    struct Case {
        const char* name;
        // Opens the connections of the misbehaving client (and any it needs beside them) and
        // answers the one the server must close.
        std::function<RawConnection*(MockServer&, std::vector<std::unique_ptr<RawConnection>>&)> misbehave;
        bool sessionFirst = false;  // the other client opens its session before
    };
    const Case cases[] = {
        {"list requests sent without ever reading a reply",
         [](MockServer& server, std::vector<std::unique_ptr<RawConnection>>& held) {
             // Each list reply holds 1,000 records (181 KB): 400 of them overflow any socket buffer.
             server.AddRandomRecords(1000, 7);
             held.push_back(std::make_unique<RawConnection>(server, 4096));
             const Guid client = ClientNumber(1);
             Bytes flood = OpenedSession(client);
             for (int i = 0; i < 400; ++i) {
                 const Bytes list = Header(MockSessionState::kStateSessionOpen, client, MockSessionState::kTypeListDevices, 0);
                 flood.insert(flood.end(), list.begin(), list.end());
             }
             const std::size_t before = server.RequestCount();
             EXPECT_TRUE(held.back()->Send(flood));
             EXPECT_TRUE(server.WaitForRequests(before + 3, kBound));  // the flood is being answered
             return held.back().get();
         }},
        {"a request announced at 8 MiB by a client without a session",
         [](MockServer& server, std::vector<std::unique_ptr<RawConnection>>& held) {
             held.push_back(std::make_unique<RawConnection>(server));
             const Guid client = ClientNumber(2);
             Bytes request = Init(client);
             const Bytes list = Header(MockSessionState::kStateSessionOpen, client, MockSessionState::kTypeListDevices, 8u << 20);
             request.insert(request.end(), list.begin(), list.end());
             request.resize(request.size() + 4096);  // the first bytes of what it announced
             EXPECT_TRUE(held.back()->Send(request));
             return held.back().get();
         }},
        {"a connection beyond the bound",
         [](MockServer& server, std::vector<std::unique_ptr<RawConnection>>& held) {
             // The other client holds one connection already.
             const std::size_t before = server.RequestCount();
             for (std::uint32_t i = 1; i < MockServer::kMaxConnections; ++i) {
                 held.push_back(std::make_unique<RawConnection>(server));
                 EXPECT_TRUE(held.back()->Send(OpenedSession(ClientNumber(10 + i))));
             }
             EXPECT_TRUE(server.WaitForRequests(before + 2 * (MockServer::kMaxConnections - 1), kBound));
             held.push_back(std::make_unique<RawConnection>(server));
             return held.back().get();
         },
         true},
    };
    const auto check = [](const Case& c) {
        SCOPED_TRACE(c.name);
        MockServer server;
        server.KeepRecords(false);  // 17 MiB of requests
        server.AddDevice(Record(kDevice), R"({"type":"kbr6","state":{"volume":5}})", "");
        TcpMockClient other(server.Host(), server.Port(), 1);
        ASSERT_TRUE(server.WaitForConnections(1, kBound));
        const auto session = [&] {
            ASSERT_EQ(other.SendInitMessage(), 0);
            ASSERT_EQ(other.OpenSession(kSessionToken), 0);
        };
        if (c.sessionFirst) {
            ASSERT_NO_FATAL_FAILURE(session());
        }
        std::vector<std::unique_ptr<RawConnection>> held;
        RawConnection* misbehaving = c.misbehave(server, held);
        ASSERT_TRUE(misbehaving->Connected());

        if (!c.sessionFirst) {
            ASSERT_NO_FATAL_FAILURE(session());
        }
        std::vector<MockDeviceRecord> devices;
        ASSERT_EQ(other.ListDevices(devices), 0);
        EXPECT_EQ(devices.front().DeviceId(), kDevice);
        EXPECT_TRUE(misbehaving->ClosedByServer(kBound));
    };
    for (const Case& c : cases) {
        check(c);
    }
}

// Connections that have not shown the session token hold no slot that a client with it needs:
// while as many of them as the server takes are held (sending nothing, part of an init, or a
// whole init without ever opening a session), another client sets up its session, and a client
// whose session was open before goes on with it once its connection broke and it connected
// again. The held connections are closed soon after.
TEST(MockServerTest, ConnectionsWithoutTheTokenNeverKeepAClientWithItOut) {
    struct Case {
        const char* name;
        std::function<Bytes(std::uint32_t)> sends;  // what the n-th held connection sends
    };
    const Case cases[] = {
        {"nothing", [](std::uint32_t) { return Bytes{}; }},
        {"20 bytes of an init",
         [](std::uint32_t n) {
             Bytes init = Init(ClientNumber(n));
             init.resize(20);
             return init;
         }},
        {"an init, and no session", [](std::uint32_t n) { return Init(ClientNumber(n)); }},
    };
    const auto check = [](const Case& c) {
        SCOPED_TRACE(c.name);
        MockServer server;
        server.AcceptToken(kSessionToken);
        server.AddDevice(Record(kDevice), R"({"type":"kbr6","state":{"volume":5}})", "");
        TcpMockClient settled(server.Host(), server.Port(), 1);
        ASSERT_EQ(settled.SendInitMessage(), 0);
        ASSERT_EQ(settled.OpenSession(kSessionToken), 0);

        std::vector<std::unique_ptr<RawConnection>> held;
        for (std::uint32_t i = 0; i < MockServer::kMaxConnections; ++i) {
            held.push_back(std::make_unique<RawConnection>(server));
            ASSERT_TRUE(held.back()->Connected());
            const Bytes bytes = c.sends(i);
            ASSERT_TRUE(held.back()->Send(bytes));
        }
        ASSERT_TRUE(server.WaitForConnections(MockServer::kMaxConnections, kBound));

        TcpMockClient fresh(server.Host(), server.Port(), 1);
        ASSERT_EQ(fresh.SendInitMessage(), 0);
        ASSERT_EQ(fresh.OpenSession(kSessionToken), 0);
        std::vector<MockDeviceRecord> devices;
        EXPECT_EQ(fresh.ListDevices(devices), 0);
        EXPECT_EQ(devices.size(), 1u);

        settled.Stop();  // its next exchange connects again
        devices.clear();
        EXPECT_EQ(settled.ListDevices(devices), 0);
        EXPECT_EQ(devices.size(), 1u);

        for (const auto& connection : held) {
            EXPECT_TRUE(connection->ClosedByServer(kBound));
        }
    };
    for (const Case& c : cases) {
        check(c);
    }
}

// A client in the middle of its set-up (its init answered, or begun) keeps its connection when
// as many connections as the server takes arrive after it and say nothing: one of those goes in
// its place, and the client's session opens.
TEST(MockServerTest, ConnectionsThatSaidNothingGoBeforeAClientInItsSetUp) {
    struct Case {
        const char* name;
        std::size_t before;  // bytes of its init the client sent before the others came
        bool answered;       // it read the init's reply before they came
    };
    const Case cases[] = {
        {"its init answered", MockSessionState::kInitSize, true},
        {"its init sent", MockSessionState::kInitSize, false},
        {"20 bytes of its init", 20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MockServer server;
        server.AcceptToken(kSessionToken);
        server.AddDevice(Record(kDevice), R"({"type":"kbr6","state":{"volume":5}})", "");
        const Guid client = ClientNumber(1);
        const Bytes init = Init(client);
        RawConnection victim(server);
        ASSERT_TRUE(victim.Connected());
        const std::size_t requests = server.RequestCount();
        ASSERT_TRUE(victim.Send(Bytes(init.begin(), init.begin() + static_cast<std::ptrdiff_t>(c.before))));
        Bytes initReply;
        if (c.answered) {
            initReply = victim.Receive(MockSessionState::kInitSize, kBound);
            ASSERT_EQ(initReply.size(), MockSessionState::kInitSize);
        } else if (c.before == init.size()) {
            ASSERT_TRUE(server.WaitForRequests(requests + 1, kBound));
        }

        std::vector<std::unique_ptr<RawConnection>> silent;
        for (std::size_t i = 0; i < MockServer::kMaxConnections; ++i) {
            silent.push_back(std::make_unique<RawConnection>(server));
            ASSERT_TRUE(silent.back()->Connected());
        }
        ASSERT_TRUE(server.WaitForConnections(1 + MockServer::kMaxConnections, kBound));
        // The bound holds: the oldest of them is closed at once.
        EXPECT_TRUE(silent.front()->ClosedByServer(milliseconds(1000)));

        ASSERT_TRUE(victim.Send(Bytes(init.begin() + static_cast<std::ptrdiff_t>(c.before), init.end())));
        if (!c.answered) {
            initReply = victim.Receive(MockSessionState::kInitSize, kBound);
            ASSERT_EQ(initReply.size(), MockSessionState::kInitSize);
        }
        ASSERT_TRUE(victim.Send(Open(client)));
        const Bytes opened = victim.Receive(MockSessionState::kHeaderSize, kBound);
        ASSERT_EQ(opened.size(), MockSessionState::kHeaderSize) << "the open-session request was not answered";
        EXPECT_EQ(ReadU32Le(opened, 24), 0u);  // no session error
        EXPECT_EQ(ReadU32Le(opened, 28), MockSessionState::kTypeOpenSession);
    }
}

// A connect churn (a thread that connects and closes as fast as it can) or bursts of 64 connects,
// one after the other, never shut another client out in the middle of its session set-up, however
// many of their connections arrive between its steps: theirs give way. (The client is a raw
// connection that waits long for each reply: a busy server may answer late, and nothing connects
// again behind the test's back.)
TEST(MockServerTest, SetUpsRunThroughUnderConnectChurnAndBursts) {
    struct Case {
        const char* name;
        std::size_t burst;  // connects held open at once before they are closed (1: churn)
    };
    const Case cases[] = {
        {"churn", 1},
        {"bursts", 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MockServer server;
        server.KeepRecords(false);
        server.AcceptToken(kSessionToken);
        server.AddDevice(Record(kDevice), R"({"type":"kbr6","state":{"volume":5}})", "");
        std::atomic<bool> attacking{true};
        std::atomic<std::size_t> connects{0};
        std::thread attacker([&] {
            while (attacking.load()) {
                std::vector<std::unique_ptr<RawConnection>> burst;
                for (std::size_t i = 0; i < c.burst; ++i) {
                    burst.push_back(std::make_unique<RawConnection>(server));
                    connects += burst.back()->Connected() ? 1 : 0;
                }
            }
        });
        // Between two steps of the client, more connections arrive than the server takes.
        const auto others = [&] {
            const std::size_t mark = connects.load();
            const std::size_t arriving = MockServer::kMaxConnections + MockServer::kMaxConnections / 4;
            return WaitUntil([&] { return connects.load() >= mark + arriving; }, kBound);
        };
        int failed = 0;
        for (std::uint32_t i = 0; i < 5; ++i) {
            const Guid client = ClientNumber(i);
            RawConnection victim(server);
            // Each step answered in full (a list of its one device), with no session error.
            const auto step = [&](const Bytes& request, std::size_t size) {
                if (!victim.Send(request)) {
                    return false;
                }
                const Bytes reply = victim.Receive(size, kBound);
                return reply.size() == size && (size == MockSessionState::kInitSize || ReadU32Le(reply, 24) == 0);
            };
            const bool done =
                victim.Connected() && step(Init(client), MockSessionState::kInitSize) && others() &&
                step(Open(client), MockSessionState::kHeaderSize) && others() &&
                step(Header(MockSessionState::kStateSessionOpen, client, MockSessionState::kTypeListDevices, 0),
                     MockSessionState::kHeaderSize + 4 + MockDeviceRecord::kSize);
            failed += done ? 0 : 1;
        }
        attacking = false;
        attacker.join();
        EXPECT_EQ(failed, 0);
    }
}

// A connection that stops half-way through a request is closed, whether or not its client has a
// session; a connection whose client has a session and that waits between whole requests (as a
// client does between its rescans) stays open meanwhile.
TEST(MockServerTest, AConnectionThatStopsHalfWayThroughARequestIsClosed) {
    struct Case {
        const char* name;
        std::function<Bytes(const Guid&)> sends;
    };
    const Case cases[] = {
        {"20 bytes of an init, without a session",
         [](const Guid& client) {
             Bytes init = Init(client);
             init.resize(20);
             return init;
         }},
        {"half a list request of a session",
         [](const Guid& client) {
             Bytes bytes = OpenedSession(client);
             const Bytes list = Header(MockSessionState::kStateSessionOpen, client, MockSessionState::kTypeListDevices, 0);
             bytes.insert(bytes.end(), list.begin(), list.begin() + 16);
             return bytes;
         }},
        {"the first 100 bytes of a device command of 1 KiB",
         [](const Guid& client) {
             Bytes bytes = OpenedSession(client);
             Bytes select = Header(MockSessionState::kStateSessionOpen, client, MockSessionState::kTypeSelectDevice, 16);
             select.resize(select.size() + 16);
             WriteGuidBytes(kDevice, select.data() + MockSessionState::kHeaderSize);
             bytes.insert(bytes.end(), select.begin(), select.end());
             const Bytes command = Header(MockSessionState::kStateDeviceSelected, client, MockSessionState::kTypeCommand, 1024);
             bytes.insert(bytes.end(), command.begin(), command.end());
             bytes.resize(bytes.size() + 100, 0);
             return bytes;
         }},
    };
    MockServer server;
    server.AddDevice(Record(kDevice), R"({"type":"kbr6","state":{"volume":5}})", "");
    TcpMockClient waiting(server.Host(), server.Port(), 1);
    ASSERT_EQ(waiting.SendInitMessage(), 0);
    ASSERT_EQ(waiting.OpenSession(kSessionToken), 0);

    std::vector<std::unique_ptr<RawConnection>> stopped;
    for (std::uint32_t i = 0; i < std::size(cases); ++i) {
        stopped.push_back(std::make_unique<RawConnection>(server));
        ASSERT_TRUE(stopped.back()->Connected());
        ASSERT_TRUE(stopped.back()->Send(cases[i].sends(ClientNumber(i))));
    }
    for (std::uint32_t i = 0; i < std::size(cases); ++i) {
        EXPECT_TRUE(stopped[i]->ClosedByServer(kBound)) << cases[i].name;
    }
    const std::size_t accepted = server.ConnectionsAccepted();
    std::vector<MockDeviceRecord> devices;
    EXPECT_EQ(waiting.ListDevices(devices), 0);
    EXPECT_EQ(devices.size(), 1u);
    EXPECT_EQ(server.ConnectionsAccepted(), accepted);  // on the connection it had all along
}

// A client whose connection closed is still known on a new one (a client reconnects after a
// hang-up and goes on with its session), until the connections of kMaxRememberedClients other
// clients closed after its own: then it is forgotten, and once it has restored its session it is
// served again. Others that leave and come back again and again count once each.
TEST(MockServerTest, AClientIsRememberedAfterItsConnectionClosedUntilEnoughOthersLeft) {
    struct Case {
        std::size_t laterDepartures;
        std::size_t others;  // the distinct clients among them, taking turns
        bool remembered;
    };
    constexpr std::size_t kMax = MockServer::kMaxRememberedClients;
    const Case cases[] = {{kMax - 1, kMax, true}, {kMax, kMax + 1, false}, {kMax * 2, 2, true}};
    const auto check = [](const Case& c) {
        SCOPED_TRACE(testing::Message() << c.laterDepartures << " departures of " << c.others << " clients");
        MockServer server;
        server.AddDevice(Record(kDevice), R"({"type":"kbr6"})", "");
        TcpMockClient client(server.Host(), server.Port(), 1);
        ASSERT_EQ(client.SendInitMessage(), 0);
        ASSERT_EQ(client.OpenSession(kSessionToken), 0);
        client.Stop();

        // One connection speaks for one client after the other: each init leaves the client
        // before it departed (the last one stays).
        RawConnection others(server);
        Bytes inits;
        for (std::uint32_t i = 0; i <= c.laterDepartures; ++i) {
            const Bytes init = Init(ClientNumber(100 + i % static_cast<std::uint32_t>(c.others)));
            inits.insert(inits.end(), init.begin(), init.end());
        }
        const std::size_t before = server.RequestCount();
        ASSERT_TRUE(others.Send(inits));
        ASSERT_TRUE(server.WaitForRequests(before + c.laterDepartures + 1, kBound));

        std::vector<MockDeviceRecord> devices;
        {
            // A forgotten client's list waits in vain: shortened. A remembered one's reply gets
            // the whole of its time-out, which a busy machine may need.
            std::optional<utilities::timing::ScopedScale> fast;
            if (!c.remembered) {
                fast.emplace(0.2);
            }
            EXPECT_EQ(client.ListDevices(devices) == 0, c.remembered);
        }
        devices.clear();
        EXPECT_EQ(client.ListDevices(devices), 0);
        EXPECT_EQ(devices.size(), 1u);
    };
    for (const Case& c : cases) {
        check(c);
    }
}

// A key path of more keys than the server takes is refused, whether it is short enough to arrive
// in one piece or runs to 200,001 keys; a path at the bound is taken. Afterwards the defaults,
// built from the changed document, are still answered.
TEST(MockServerTest, KeyPathsBeyondTheBoundAreRefusedAndTheServerAnswersOn) {
    struct Case {
        std::size_t keys;
        std::uint8_t status;
    };
    const Case cases[] = {{MockServer::kMaxPathKeys, 0}, {MockServer::kMaxPathKeys + 1, 0x87}, {200001, 0x87}};
    const auto check = [](const Case& c) {
        SCOPED_TRACE(c.keys);
        MockServer server;  // its defaults are built from the document at the first defaults query
        server.AddDevice(Record(kDevice), R"({"type":"kbr6","state":{"volume":5}})", "");
        TcpMockClient client(server.Host(), server.Port(), 1);
        ASSERT_NO_FATAL_FAILURE(OpenAndSelect(client));

        std::string path = "state\\barAddressPrimary";  // copied into the defaults as it is
        for (std::size_t i = 2; i < c.keys; ++i) {
            path += "\\k";
        }
        Bytes payload, reply, value;
        BuildMockSetCommand(35, path, Bytes{'x'}, payload);
        ASSERT_EQ(client.SendCommand(payload, reply), 0);
        EXPECT_EQ(ParseMockCommandReply(reply, value), c.status);

        const auto query = [&](std::uint8_t code, const std::string& name) {
            BuildMockGetCommand(code, name, payload);
            reply.clear();
            value.clear();
            EXPECT_EQ(client.SendCommand(payload, reply), 0);
            EXPECT_EQ(ParseMockCommandReply(reply, value), 0);
            return value;
        };
        EXPECT_EQ(query(8, "state\\barAddressPrimary"), Bytes{3});
        EXPECT_EQ(query(7, "state\\barAddressPrimary"), Bytes{std::uint8_t(c.status == 0 ? 1 : 0)});
        EXPECT_EQ(query(5, "state\\volume"), (Bytes{5, 0, 0, 0}));
    };
    for (const Case& c : cases) {
        check(c);
    }
}

// A document nested deeper than the server takes is refused when it is added, however deep; one
// at the bound is served, its defaults built from it.
TEST(MockServerTest, DocumentsNestedBeyondTheBoundAreRefused) {
    const auto nested = [](int depth) {  // the document and its state are two levels
        const auto arrays = static_cast<std::size_t>(depth - 2);
        return R"({"type":"kbr6","state":{"barAddressPrimary":)" + std::string(arrays, '[') +
               std::string(arrays, ']') + "}}";
    };
    for (const int depth : {MockServer::kMaxDocumentDepth + 1, 100000}) {
        SCOPED_TRACE(depth);
        MockServer server;
        EXPECT_THROW(server.AddDevice(Record(kDevice), nested(depth), ""), std::invalid_argument);
        EXPECT_TRUE(server.DeviceIds().empty());
    }

    MockServer server;
    server.AddDevice(Record(kDevice), nested(MockServer::kMaxDocumentDepth), "");
    TcpMockClient client(server.Host(), server.Port(), 1);
    ASSERT_NO_FATAL_FAILURE(OpenAndSelect(client));
    for (const auto& [code, kind] : {std::pair{7, 2}, std::pair{8, 3}}) {
        Bytes payload, reply, value;
        BuildMockGetCommand(static_cast<std::uint8_t>(code), "state\\barAddressPrimary", payload);
        ASSERT_EQ(client.SendCommand(payload, reply), 0);
        ASSERT_EQ(ParseMockCommandReply(reply, value), 0);
        EXPECT_EQ(value, Bytes{std::uint8_t(kind)}) << code;
    }
}

// A change that would take the device document's written form past the size a document file
// may have (as a watched folder's document refuses it) is refused and leaves the document as it
// was, however its value is written: the sets of values of nearly 1 MiB to new keys are taken
// until the next would pass 16 MiB. Text that is not UTF-8 is bounded too.
TEST(MockServerTest, AChangeThatWouldTakeTheDocumentPastTheSizeBoundIsRefusedAndUndone) {
    struct Case {
        const char* name;
        std::uint8_t byte;
        int firstRefused;  // the index of the first set refused; -1: any before the 17th
    };
    const Case cases[] = {{"text", 'x', 16}, {"bytes that are not UTF-8", 0xFF, -1}};
    constexpr std::size_t kValueSize = MockServer::kMaxCommandPayload - 64;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MockServer server;
        server.KeepRecords(false);  // 17 MiB of requests
        server.AddDevice(Record(kDevice), R"({"type":"kbr6","state":{"volume":5}})", "");
        TcpMockClient client(server.Host(), server.Port(), 1);
        ASSERT_NO_FATAL_FAILURE(OpenAndSelect(client));

        const auto exists = [&](const std::string& name) {
            Bytes payload, reply, value;
            BuildMockGetCommand(7, name, payload);
            EXPECT_EQ(PatientCommand(client, payload, reply), 0);
            EXPECT_EQ(ParseMockCommandReply(reply, value), 0);
            return value != Bytes{0};
        };
        int refused = -1;
        for (int i = 0; i <= 16 && refused < 0; ++i) {
            Bytes payload, reply, value;
            BuildMockSetCommand(35, "state\\big" + std::to_string(i), Bytes(kValueSize, c.byte), payload);
            ASSERT_EQ(PatientCommand(client, payload, reply), 0);
            const int status = ParseMockCommandReply(reply, value);
            if (status != 0) {
                EXPECT_EQ(status, 0x87);
                refused = i;
            }
        }
        ASSERT_GE(refused, 1);
        if (c.firstRefused >= 0) {
            EXPECT_EQ(refused, c.firstRefused);
        }
        EXPECT_FALSE(exists("state\\big" + std::to_string(refused)));
        EXPECT_TRUE(exists("state\\big" + std::to_string(refused - 1)));
        // A change that keeps the document within the bound is still taken.
        Bytes payload, reply, value;
        BuildMockSetCommand(36, "state\\volume", Bytes{7, 0, 0, 0}, payload);
        ASSERT_EQ(PatientCommand(client, payload, reply), 0);
        EXPECT_EQ(ParseMockCommandReply(reply, value), 0);
    }
}

// Fills a served document to within one set of the size bound with large texts at new keys below
// `under` ("state\\fill0", ...), measuring the document only before and after (parsing 16 MiB is
// slow in the sanitizer build), and answers the room left to the bound, less than one set.
std::size_t FillToWithinASetOfTheBound(const std::function<int(const std::string&, const Bytes&)>& set,
                                       const std::function<std::size_t()>& size, const std::string& under) {
    const auto bound = static_cast<std::size_t>(network::transport::kMaxDocumentBytes);
    constexpr std::size_t kFill = MockServer::kMaxCommandPayload - 256;
    const std::size_t room = bound - size();
    for (std::size_t i = 0, left = room > kFill / 2 ? room - kFill / 2 : 0; left > 0; ++i) {
        const std::size_t piece = std::min(left, kFill) - std::min<std::size_t>(std::min(left, kFill), 64);
        EXPECT_EQ(set(under + "\\fill" + std::to_string(i), Bytes(piece, 'y')), 0);
        left = left > kFill ? left - kFill : 0;
    }
    const std::size_t exact = bound - size();
    EXPECT_GT(exact, 0u);
    EXPECT_LT(exact, kFill);
    return exact;
}

// The bound is exact however the document was changed before: values set on new and existing
// paths, array elements set and appended, paths and members reset to the defaults, the document
// restored from them, generated values that keep what they made. A set that takes the written form
// to the bound exactly is taken; one byte more is refused and changes nothing.
TEST(MockServerTest, TheSizeBoundIsExactWhateverChangedTheDocumentBefore) {
    struct Step {
        std::uint8_t code;
        std::string name;
        Bytes value;
    };
    const auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    const Bytes seven{7, 0, 0, 0};
    const Bytes large{1, 2, 3, 4, 5, 6, 7, 0x7F};
    constexpr const char* kDocument =
        R"({"type":"kbr7","buildType":"release","serialNumber":"S1","dynamicProperties":{"rt60":["randomRange",100,200000]},)"
        R"("state":{"speakerVolume":"13","n":5,"on":false,"ratio":-1.5,"nothing":null,"empty":{},"none":[],"list":[{"a":"b"}]}})";
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::string document = kDocument;
    };
    const Case cases[] = {
        {"values set on new and existing paths",
         {{35, "state\\speakerVolume", text("14")}, {35, "state\\new\\deeper\\still", text("x\"\n")},
          {35, "state\\empty\\x", text("y")}, {36, "state\\on", Bytes{0xF9, 0xFF, 0xFF, 0xFF}},
          {37, "state\\ratio", Bytes{0, 0, 0, 0, 0, 0, 0, 0x80}},
          {36, "state\\n", seven}, {37, "state\\big", large}, {35, "state\\nothing\\now", text("an object")},
          {35, "state\\n\\below", text("a number has no members")}, {35, "top", text("")}}},
        {"array elements set and appended",
         {{39, "state\\list[0]\\a", text("c")}, {39, "state\\list[1]\\a", text("d")}, {39, "state\\none[0]", text("g")},
          {39, "state\\other[0]", text("e")}, {39, "state\\list[5]\\a", text("too far")},
          {39, "state\\nothing[0]\\a", text("f")}}},
        {"paths and members reset to the defaults",
         {{34, "state\\speakerVolume", {}}, {34, "state", {}}, {38, "state", text("speaker")},
          {38, "", text("")}, {34, "state\\missing\\path", {}}}},
        {"the document restored from the defaults",
         {{35, "state\\speakerVolume", text("15")}, {33, "", {}}, {35, "state\\speakerVolume", text("3")}}},
        {"the document restored from the defaults, its registration kept",
         {{35, "credentials\\c", text("d")}, {35, "state\\accessKey", text("k\"1")}, {33, "", {}},
          {35, "state\\deviceId", text("D")}, {33, "", {}}, {35, "credentials\\list", text("e")}},
         R"({"type":"kbr7","buildType":"release","serialNumber":"S1","credentials":{"a":[1,{"b":null}]},)"
         R"("state":{"speakerVolume":"13","iotBlock":"{}"}})"},
        {"a registration that is all its state holds, restored twice",
         {{33, "", {}}, {33, "", {}}},
         R"({"type":"kbr7","buildType":"release","serialNumber":"S1","credentials":"text",)"
         R"("state":{"deviceId":"D","accessKey":"K"}})"},
        {"generated values that keep what they made",
         {{3, "rt60", {}}, {3, "rt60", {}}, {3, "locationInformation", {}}, {3, "unknown", {}}}},
        {"a generated value of a document without generators",
         {{3, "rt60", {}}, {3, "upTime", {}}},
         R"({"type":"kbr7","buildType":"release","serialNumber":"S1"})"},
    };
    const auto check = [&](const Case& c) {
        SCOPED_TRACE(c.name);
        MockServer server;
        server.KeepRecords(false);  // 17 MiB of requests
        server.AddDevice(Record(kDevice), c.document, "");
        TcpMockClient client(server.Host(), server.Port(), 1);
        ASSERT_NO_FATAL_FAILURE(OpenAndSelect(client));
        const auto send = [&](const Step& step) {
            Bytes payload, reply, value;
            if (step.code >= 32) {
                BuildMockSetCommand(step.code, step.name, step.value, payload);
            } else {
                BuildMockGetCommand(step.code, step.name, payload);
            }
            EXPECT_EQ(PatientCommand(client, payload, reply), 0);
            return ParseMockCommandReply(reply, value);
        };
        const auto size = [&] { return server.DocumentTextSize(kDevice); };
        for (const Step& step : c.steps) {
            send(step);
        }
        ASSERT_EQ(send({35, "state\\pad", {}}), 0);
        const std::size_t exact = FillToWithinASetOfTheBound(
            [&](const std::string& name, const Bytes& value) { return send({35, name, value}); }, size, "state");
        ASSERT_FALSE(::testing::Test::HasFailure());
        EXPECT_EQ(send({35, "state\\pad", Bytes(exact + 1, 'z')}), 0x87);
        Bytes payload, reply, value;  // the pad is as it was
        BuildMockGetCommand(4, "state\\pad", payload);
        ASSERT_EQ(PatientCommand(client, payload, reply), 0);
        EXPECT_EQ(ParseMockCommandReply(reply, value), 0);
        EXPECT_TRUE(value.empty());
        EXPECT_EQ(send({35, "state\\pad", Bytes(exact, 'z')}), 0);
    };
    for (const Case& c : cases) {
        check(c);
    }
}

// A restore of a document at the size bound keeps the registration texts it holds (a large one
// included) and drops what a client piled up in a registration member's place; the size of the
// document it makes is counted exactly, so that a set that lands on the bound is taken and one
// byte more is refused.
TEST(MockServerTest, ARestoreAtTheSizeBoundKeepsItsTextsAndCountsItsSizeExactly) {
    MockServer server;
    server.KeepRecords(false);  // 16 MiB of requests
    server.AddDevice(Record(kDevice), R"({"type":"kbr7","buildType":"release","serialNumber":"S1","state":{"speakerVolume":"13"}})", "");
    TcpMockClient client(server.Host(), server.Port(), 1);
    ASSERT_NO_FATAL_FAILURE(OpenAndSelect(client));
    const auto send = [&](std::uint8_t code, const std::string& name, const Bytes& value, Bytes* read = nullptr) {
        Bytes payload, reply, answer;
        if (code >= 32) {
            BuildMockSetCommand(code, name, value, payload);
        } else {
            BuildMockGetCommand(code, name, payload);
        }
        EXPECT_EQ(PatientCommand(client, payload, reply), 0);
        const int status = ParseMockCommandReply(reply, answer);
        if (read != nullptr) {
            *read = answer;
        }
        return status;
    };
    const auto size = [&] { return server.DocumentTextSize(kDevice); };
    const auto set = [&](const std::string& name, const Bytes& value) { return send(35, name, value); };
    const auto bound = static_cast<std::size_t>(network::transport::kMaxDocumentBytes);
    // A large registration text, then a container in the place of "credentials" up to the bound.
    const Bytes key(MockServer::kMaxCommandPayload - 320, 'k');
    ASSERT_EQ(send(35, "state\\accessKey", key), 0);
    ASSERT_EQ(send(35, "credentials\\pad", {}), 0);
    const std::size_t before = FillToWithinASetOfTheBound(set, size, "credentials");
    ASSERT_EQ(send(35, "credentials\\pad", Bytes(before, 'z')), 0);
    ASSERT_FALSE(HasFailure());

    ASSERT_EQ(send(33, "", {}), 0);
    const nlohmann::json restored = nlohmann::json::parse(server.Document(kDevice));
    EXPECT_FALSE(restored.contains("credentials"));
    EXPECT_EQ(restored["state"]["accessKey"], std::string(key.begin(), key.end()));
    // Counted exactly: a text that takes the document to the bound is taken, a byte more is not.
    ASSERT_EQ(send(35, "state\\pad", {}), 0);
    const std::size_t room = FillToWithinASetOfTheBound(set, size, "state");
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(send(35, "state\\pad", Bytes(room + 1, 'p')), 0x87);
    EXPECT_EQ(send(35, "state\\pad", Bytes(room, 'p')), 0);
    EXPECT_EQ(size(), bound);
}

// A restore of the defaults keeps the IoT registration as a device reads it: its members that
// hold texts. One that a client made a container of (members set below "credentials", say, one
// request each) is no registration the device reads, and is not kept: a restore costs what it
// restores, never a copy of what clients piled up there.
TEST(MockServerTest, ARestoreKeepsTheRegistrationTextsAndNoContainerMadeInItsPlace) {
    using nlohmann::json;
    const auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    struct Step {
        std::string name;
        std::string value;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        json kept;  // the document's registration members after the restore
    };
    std::vector<Step> pile;
    for (int i = 0; i < 100; ++i) {
        pile.push_back({"credentials\\k" + std::to_string(i), "v"});
    }
    pile.push_back({"state\\accessKey", "KEY2"});
    const Case cases[] = {
        {"texts", {{"credentials", "CRED"}, {"state\\accessKey", "KEY2"}},
         {{"credentials", "CRED"}, {"deviceId", "ID"}, {"accessKey", "KEY2"}}},
        {"a container made below a member", pile, {{"credentials", nullptr}, {"deviceId", "ID"}, {"accessKey", "KEY2"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MockServer server;
        server.AddDevice(MockDeviceRecord::Make(kDevice, 0, "kbr5", "release", 0x1234, 0x0101),
                         R"({"type":"kbr5","buildType":"release","serialNumber":"S1",)"
                         R"("state":{"deviceId":"ID","accessKey":"KEY","speakerVolume":"3"}})",
                         "");
        TcpMockClient client(server.Host(), server.Port(), 1);
        ASSERT_NO_FATAL_FAILURE(OpenAndSelect(client));
        const auto send = [&](std::uint8_t code, const std::string& name, const Bytes& value) {
            Bytes payload, reply, answer;
            BuildMockSetCommand(code, name, value, payload);
            EXPECT_EQ(client.SendCommand(payload, reply), 0);
            return ParseMockCommandReply(reply, answer);
        };
        for (const Step& step : c.steps) {
            ASSERT_EQ(send(35, step.name, text(step.value)), 0) << step.name;
        }
        ASSERT_EQ(send(33, "", {}), 0);
        const json document = json::parse(server.Document(kDevice));
        EXPECT_EQ(document["state"]["speakerVolume"], "10");  // restored
        EXPECT_EQ(document.contains("credentials") ? document["credentials"] : json(), c.kept["credentials"]);
        EXPECT_EQ(document["state"]["deviceId"], c.kept["deviceId"]);
        EXPECT_EQ(document["state"]["accessKey"], c.kept["accessKey"]);
    }
}

// A restart request (request 40 made a leaving command, as the mock_server program and the test
// sessions make it) takes its device out of the session with its answer: a client that has the
// answer never finds the device still there, however late the thread that serves it again runs.
// The device keeps its document while it is out, comes back by RestoreDevice, and a restart of a
// device that is not served is refused without asking the handler.
TEST(MockServerTest, ARestartRequestTakesItsDeviceOutWithItsAnswer) {
    MockServer server;
    server.AddDevice(Record(kDevice), R"({"type":"kbr6","state":{"volume":5}})", "");
    std::atomic<int> asked{0};
    server.SetCommandHandler(40, [&asked](const Guid&, std::uint8_t, const std::string&, const Bytes&) {
        ++asked;
        return std::pair<std::uint8_t, Bytes>{0, {}};
    });
    server.SetLeavingCommand(40);
    TcpMockClient client(server.Host(), server.Port(), 1);
    ASSERT_NO_FATAL_FAILURE(OpenAndSelect(client));
    const auto restart = [&] {
        Bytes payload, reply, answer;
        BuildMockSetCommand(40, "", {}, payload);
        EXPECT_EQ(client.SendCommand(payload, reply), 0);
        return ParseMockCommandReply(reply, answer);
    };
    ASSERT_EQ(restart(), 0);
    EXPECT_EQ(asked.load(), 1);
    EXPECT_EQ(server.DeviceIds(), std::vector<Guid>{});
    TcpMockClient other(server.Host(), server.Port(), 2);
    ASSERT_EQ(other.SendInitMessage(), 0);
    ASSERT_EQ(other.OpenSession(kSessionToken), 0);
    MockDeviceRecord record;
    EXPECT_NE(other.SelectDevice(kDevice, record), 0);
    EXPECT_EQ(server.Document(kDevice), R"({"state":{"volume":5},"type":"kbr6"})");

    // Out of the session, it is not restarted again.
    EXPECT_NE(restart(), 0);
    EXPECT_EQ(asked.load(), 1);

    ASSERT_TRUE(server.RestoreDevice(kDevice));
    EXPECT_EQ(other.SelectDevice(kDevice, record), 0);
}

// A command handler that throws ends the server thread: the server then stops as one that died
// (its clients' connections closed, connecting refused) rather than leave them waiting, and Die
// and Revive answer instead of waiting for a thread that is gone.
TEST(MockServerTest, AnExceptionOnTheServerThreadStopsTheServerAndNothingWaitsForIt) {
    MockServer server;
    server.AddDevice(Record(kDevice), R"({"type":"kbr6"})", "");
    server.SetCommandHandler(7, [](const Guid&, std::uint8_t, const std::string&, const Bytes&)
                                    -> std::pair<std::uint8_t, Bytes> { throw std::runtime_error("handler failed"); });
    // It has shown the session token, so nothing but the end of the thread closes it.
    RawConnection idle(server);
    ASSERT_TRUE(idle.Connected());
    ASSERT_TRUE(idle.Send(OpenedSession(ClientNumber(1))));
    ASSERT_TRUE(server.WaitForRequests(2, kBound));
    TcpMockClient client(server.Host(), server.Port(), 1);
    ASSERT_NO_FATAL_FAILURE(OpenAndSelect(client));
    Bytes payload, reply;
    BuildMockGetCommand(7, "state", payload);
    EXPECT_NE(client.SendCommand(payload, reply), 0);

    // (Asserted: were the thread gone unnoticed, Die would wait for ever.)
    ASSERT_TRUE(idle.ClosedByServer(kBound));
    EXPECT_FALSE(RawConnection(server).Connected());
    server.Die();
    EXPECT_FALSE(server.Revive());
}

}  // namespace mock_server_test
}  // namespace
