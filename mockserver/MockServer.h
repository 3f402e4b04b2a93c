#pragma once

// The mock-device server of the mock_server program, which the tests also start in-process: it
// listens on 127.0.0.1 (ephemeral port), speaks the session protocol of the mock-server client
// (init, open session, device list, select, release, device commands) and answers the numbered
// document requests of the device commands from an in-memory JSON document per device (with a
// defaults document beside it).
//
// Replies can be delayed, split into pieces, dropped, edited (corrupted) or replaced by a hang-up,
// one reply at a time (ScriptNextReply), for every reply (SetDefaultScript) or for every device
// command reply (SetCommandScript). The server can also die (stop listening and drop every
// connection) and come back on the same port, stand still for a while (Freeze, as a process
// stopped by a signal), and list records that cannot be selected.
// Everything the clients sent is recorded for the test to inspect (KeepRecords turns that off).
//
// One thread serves every connection through non-blocking sockets, so that no client can hold up
// another: it answers one request of each connection in turn, a request costs what it names (a
// change counts its effect on the document's size along its key path, never walking nor copying
// the rest of the document), a scripted delay or a gap between pieces holds back only the replies
// of its own connection, and a reply waits in its connection's output queue until the client
// reads it. Its accept queue is as long as the system allows, and each turn takes up to 64 of
// what waits there, after the connections it has were served. A connection must show the session token (a request of a client whose session is open)
// within kTokenTimeLimit, and a request that began must arrive whole within kRequestTimeLimit, or
// the connection is closed. What clients can make it hold is bounded: connections
// (kMaxConnections, fewer where the process's descriptor limit is lower; one more takes the place
// of a connection that has not shown the token: one whose client hung up, else the oldest that
// has said nothing, else the oldest, so that a client in the middle of its set-up is never shut
// out by connections that say nothing; it is accepted and closed at once when all have shown the
// token; out of descriptors the server stops accepting for a moment), the size of a
// request (kMaxCommandPayload for a device
// command of a selected device, kMaxSessionPayload for any other; a larger announcement closes
// the connection before its bytes are read), the output waiting for a client that does not read
// (kMaxQueuedOutput; beyond it the client is dropped, its connection reset),
// the clients it remembers after their connection closed (kMaxRememberedClients), the keys of a
// request's key path (kMaxPathKeys: a document request with more is answered as a failed read
// or change), the nesting of a document (kMaxDocumentDepth) and its size (a change that would
// take its written form past the size a document file may have is answered as a failed change and
// undone).
//
// Document requests (command byte, key path with backslash-separated keys, value), each answered
// by the mock document core (mock/MockDocument.h) that the local-file channel uses too, so one
// document answers alike over both transports:
//   queries  1 generated in document?  2 generated in defaults?  3 evaluate generated property
//            4 string  5 int32  6 int64  7 kind in document  8 kind in defaults
//            9, 10, 11 audio streams (only through SetCommandHandler; 0x84 otherwise)
//   changes  33 restore defaults  34 reset path to default  35 set string  36 set int32
//            37 set int64  38 reset members whose names contain the value text
//            39 set string in an array element ("outer\array[index]\inner")  40 power cycle
//            41 end an audio stream (status 0)
// A query answers the value reply (code, status, u32 BE length, value); a change answers the
// status reply (code, status). A read of a missing value (4: of a value that is no string; 3: of
// no generated value) answers 0x86, a failed change 0x87, an unknown code
// 0x84, a malformed payload 0x85, a device removed while selected 0x82. Integers travel least
// significant byte first. Session-level refusals use the session error numbers: unknown token 12,
// unknown device id 17, a request the client's state does not allow 14, an unknown type 10.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Utilities/Bytes.h"
#include "Utilities/Guid.h"
#include "Utilities/MockSession.h"

namespace zelkor::test {

// How one reply goes out. Waits go through the time helper (ScopedScale shortens them).
struct MockReplyScript {
    std::chrono::milliseconds delay{0};     // before the first byte
    std::size_t pieceSize = 0;              // above 0: send in pieces of this many bytes
    std::chrono::milliseconds pieceGap{0};  // between two pieces
    bool drop = false;                      // send nothing
    bool hangUp = false;                    // close the connection instead of replying
    std::function<void(Bytes&)> edit;       // changes the reply bytes before they go out
};

// The session token the tests open their sessions with, as a Guid and as the text a session
// file holds.
inline const Guid kSessionToken{0xA1A2A3A4, 0xB1B2, 0xC1C2, {0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7}};
inline constexpr const char* kSessionTokenText = "{A1A2A3A4-B1B2-C1C2-D0D1-D2D3D4D5D6D7}";

// The name under which a client lists the served device `id`: the text of its id.
std::wstring ListedName(const Guid& id);

class MockServer {
  public:
    // Bounds on what clients can make the server hold (see above). A real session uses one
    // connection, requests of a few hundred bytes, replies it reads at once and key paths of a
    // few keys.
    // Well above the connections a burst of connects keeps open at once (64 of a process that
    // makes them as fast as it can), so that a client's connection among them is never the one
    // that must go while it has not yet sent its first request.
    static constexpr std::size_t kMaxConnections = 256;
    static constexpr std::size_t kMaxCommandPayload = std::size_t{1} << 20;
    static constexpr std::size_t kMaxSessionPayload = 4096;
    static constexpr std::size_t kMaxQueuedOutput = std::size_t{1} << 20;
    static constexpr std::size_t kMaxRememberedClients = 256;
    static constexpr std::size_t kMaxPathKeys = 64;
    static constexpr int kMaxDocumentDepth = 256;
    // How long a connection may go without showing the session token, and how long a request
    // that began may take to arrive whole (on loopback a client sends each request at once).
    // Through the time helper: ScopedScale shortens them.
    static constexpr std::chrono::milliseconds kTokenTimeLimit{2000};
    static constexpr std::chrono::milliseconds kRequestTimeLimit{2000};

    // Answers (status, value bytes) for one document request of a device.
    using CommandHandler = std::function<std::pair<std::uint8_t, Bytes>(
        const Guid& device, std::uint8_t code, const std::string& name, const Bytes& value)>;

    struct CommandRecord {
        Guid device;
        std::uint8_t code = 0;
        std::string name;
        Bytes value;
    };

    // Starts listening and serving at once. Throws std::runtime_error when it cannot listen.
    MockServer();
    // Stops serving, closes every connection and joins the server thread.
    ~MockServer();
    MockServer(const MockServer&) = delete;
    MockServer& operator=(const MockServer&) = delete;

    std::string Host() const { return "127.0.0.1"; }
    std::string Port() const;

    // --- Session set-up ---------------------------------------------------------------------
    void SetServerId(const Guid& id);
    Guid ServerId() const;
    // Tokens that open a session; while none was added every token opens one. An unknown token
    // gets the session error 12 (TokenNotFound).
    void AcceptToken(const Guid& token);
    // Adds (or replaces) a device: its record as listed and selected, its document and defaults
    // as JSON text (throws as ParseServedDocument does). Empty defaults are built from the
    // document's identity, as a local mock file builds them, as the device is added.
    void AddDevice(const utilities::socket_library::MockDeviceRecord& record,
                   const std::string& document, const std::string& defaults = "{}");
    void RemoveDevice(const Guid& id);
    // Takes a device out of the session (no longer listed or selectable), keeping its documents;
    // false when it is not served.
    bool WithdrawDevice(const Guid& id);
    // Serves a withdrawn device again, listed last; false when none is withdrawn under the id.
    bool RestoreDevice(const Guid& id);
    // The ids of the served devices in listing order.
    std::vector<Guid> DeviceIds() const;
    // The device's document as compact JSON text, also while it is withdrawn ("" for an unknown
    // device).
    std::string Document(const Guid& id) const;
    // The length of the device's document in the form a watched folder writes it (0 for an
    // unknown device), measured on the document itself: no text to parse again.
    std::size_t DocumentTextSize(const Guid& id) const;
    void SetDocument(const Guid& id, const std::string& document);
    // A generated property: codes 1 and 2 answer 1 for it, code 3 answers `evaluation`.
    void SetGeneratedProperty(const Guid& id, const std::string& name, Bytes evaluation,
                              bool inDocument = true, bool inDefaults = true);
    // Replaces the built-in answer to one request code (for every device). The handler runs on
    // the server thread with the server's lock held: it must not call the server. One that
    // throws (as an edit script that throws) ends the server thread: the server stops as Die
    // leaves it, for good.
    void SetCommandHandler(std::uint8_t code, CommandHandler handler);
    // Makes request `code` one that takes its device out of the session (a restart): a served
    // device whose request `code` the handler answers with success leaves the session with that
    // answer, as WithdrawDevice takes it out, so that a client that has the answer never finds it
    // still there. The request of a device that is not served is refused with a server error,
    // and its handler is not called.
    void SetLeavingCommand(std::uint8_t code);

    // --- Scripting --------------------------------------------------------------------------
    // Each reply takes the front script of the queue, or the default script when it is empty.
    void ScriptNextReply(MockReplyScript script);
    void SetDefaultScript(MockReplyScript script);
    // Applies to every device command reply (state 4, type 1) in place of the default script;
    // a script queued with ScriptNextReply still goes first. An empty script ends it.
    void SetCommandScript(MockReplyScript script);
    void ClearCommandScript();
    // A fault of the mock_server program's "fault KIND" command, in place of the one before:
    // "garbage" (every device command reply starts with a byte of no reply kind), "oversize" (it
    // announces more than any reply may hold), "short" (one byte shorter than its own layout
    // says), "hangup" (the connection is closed instead), "slow" (sent 500 ms late), "stall" (no
    // reply of any kind is sent) or "none" (as normal again). False for another kind (nothing
    // changes).
    bool SetFault(const std::string& kind);
    // Closes every client connection (as a server that went away would).
    void HangUpAll();
    // The server stands still, as a process that was stopped does (SIGSTOP): from its next turn on
    // it takes, reads and answers nothing, while the system still queues connections and requests
    // for it; Thaw lets it go on with everything that waited, in the order it came. A frozen server
    // carries out Die, Revive and HangUpAll only once it is thawed (Die and Revive wait for that).
    void Freeze();
    void Thaw();
    // The server goes away: it stops listening and closes every connection, so that connecting
    // is refused; a reply still waiting for its scripted delay is never sent. Revive listens
    // again on the same port, with the same devices, tokens and clients. Both wait until the
    // server thread has done it; Revive answers false when the port cannot be had again or the
    // server thread has ended.
    void Die();
    bool Revive();
    // Forgets every client, as a server process started anew would: each must identify itself
    // and open its session again (a request of a client it does not know is read as an init).
    void ForgetClients();

    // --- Records that cannot be selected ---------------------------------------------------
    // Listed after the served devices; a selection of one is refused with DeviceIdNotFound. A
    // device served under its id (added or restored) takes its place in the list.
    void AddListedOnly(const utilities::socket_library::MockDeviceRecord& record);
    // `count` records of random bytes (seeded), listed after the served devices.
    void AddRandomRecords(std::size_t count, std::uint32_t seed);

    // --- Observation --------------------------------------------------------------------------
    // Whether Requests and Commands keep what arrives (the default). A server that serves for
    // long turns it off: then they stay empty and only RequestCount counts.
    void KeepRecords(bool keep);
    // Every request received, whole, in order.
    std::vector<Bytes> Requests() const;
    std::size_t RequestCount() const;
    // Every device command received (decoded), in order.
    std::vector<CommandRecord> Commands() const;
    std::size_t RepliesSent() const;  // replies fully sent (dropped ones not counted)
    std::size_t ConnectionsAccepted() const;
    // Wait until the count reaches `count`; false after the (scaled) time-out.
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
    bool WaitForReplies(std::size_t count, std::chrono::milliseconds timeout) const;
    bool WaitForConnections(std::size_t count, std::chrono::milliseconds timeout) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A mock document as the server reads one. Throws the JSON layer's parse error for text that is
// not valid JSON, and std::invalid_argument for nesting deeper than MockServer::kMaxDocumentDepth
// (which no copy of it could take without a recursion as deep).
nlohmann::json ParseServedDocument(const std::string& text);

// A server that listens on 127.0.0.1 and never accepts: its accept queue is filled by connections
// of its own, so that a further connect gets no answer at all (its handshake is never completed).
class UnacceptingServer {
  public:
    // Throws std::runtime_error when it cannot listen.
    UnacceptingServer();
    ~UnacceptingServer();
    UnacceptingServer(const UnacceptingServer&) = delete;
    UnacceptingServer& operator=(const UnacceptingServer&) = delete;

    std::string Host() const { return "127.0.0.1"; }
    std::string Port() const { return std::to_string(port_); }

  private:
    int listenFd_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

}  // namespace zelkor::test
