#include "support/MockServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>

#include "Utilities/Text.h"
#include "Utilities/Time.h"
#include "mock/MockDocument.h"
#include "network/FileChannel.h"

namespace zelkor::test {
namespace {

namespace sl = utilities::socket_library;
using nlohmann::json;
using sl::MockSessionState;

namespace timing = utilities::timing;

// Descriptors the process keeps for itself beside the connections (standard streams, the
// listening socket, the wake pipe, a socket being revived, files being read).
constexpr std::size_t kReservedDescriptors = 16;
// How long the server stops accepting when it runs out of descriptors.
constexpr std::chrono::milliseconds kAcceptPause{250};
// What one turn of the server thread reads from a connection, and how much it answers of it: at
// most so many requests, and no more once their replies reached so many bytes (one large reply
// costs as much as many small ones), so that no client's turn holds up the others' for long.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr int kRequestsPerTurn = 4;
constexpr std::size_t kReplyBytesPerTurn = 16 * 1024;

void PutU32Le(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

void PutU32Be(Bytes& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

void PutGuid(Bytes& out, const Guid& g) {
    std::uint8_t b[16];
    sl::WriteGuidBytes(g, b);
    out.insert(out.end(), b, b + 16);
}

std::uint32_t GetU32Be(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// The key path of a name text: its non-empty backslash-separated keys.
mock::KeyPath SplitPath(const std::string& text) {
    mock::KeyPath path;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\\', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > start) {
            path.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return path;
}

// The number of keys of a name text (as SplitPath splits it), counted without splitting.
std::size_t PathKeyCount(const std::string& text) {
    std::size_t count = 0;
    bool inKey = false;
    for (const char c : text) {
        if (c == '\\') {
            inKey = false;
        } else if (!inKey) {
            inKey = true;
            ++count;
        }
    }
    return count;
}

// The array-element form of a name text: outer keys, then "name[index]", then inner keys. The
// first key of the form name[signed decimal] splits the text; without one the whole text is the
// outer path and the array name is empty.
struct ArrayElementName {
    mock::KeyPath outer;
    std::string array;
    std::int32_t index = 0;
    mock::KeyPath inner;
};

ArrayElementName SplitArrayElement(const std::string& text) {
    ArrayElementName result;
    bool found = false;
    for (const std::string& key : SplitPath(text)) {
        if (!found) {
            const std::size_t open = key.rfind('[');
            if (open != std::string::npos && open > 0 && key.back() == ']' && open + 2 < key.size()) {
                const std::string digits = key.substr(open + 1, key.size() - open - 2);
                const std::size_t first = digits[0] == '-' ? 1 : 0;
                if (first < digits.size() && digits.size() - first <= 10 &&
                    std::all_of(digits.begin() + static_cast<std::ptrdiff_t>(first), digits.end(), ::isdigit)) {
                    const long long index = std::stoll(digits);
                    if (index >= INT32_MIN && index <= INT32_MAX) {
                        result.array = key.substr(0, open);
                        result.index = static_cast<std::int32_t>(index);
                        found = true;
                        continue;
                    }
                }
            }
            result.outer.push_back(key);
        } else {
            result.inner.push_back(key);
        }
    }
    return result;
}

Bytes LittleEndian(std::uint64_t v, int n) {
    Bytes out;
    for (int i = 0; i < n; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    return out;
}

std::int64_t FromLittleEndian(const Bytes& b) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        v |= std::uint64_t{b[i]} << (8 * i);
    }
    if (b.size() == 4) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    }
    return static_cast<std::int64_t>(v);
}

// The bytes of a request's value as text, copied in one step (a value may be 1 MiB).
std::string AsText(const Bytes& value) {
    return std::string(reinterpret_cast<const char*>(value.data()), value.size());
}

// The size of the written form of `value` (as a document file holds it: indented by two spaces
// per level, text as it is) when it stands `depth` levels deep. Counted, not written, as a change
// near the bound would write 16 MiB for each set: text that is not UTF-8 counts byte for byte
// (what the document holds), as it cannot be written.
std::size_t WrittenSize(const json& value, std::size_t depth) {
    const auto text = [](const std::string& s) {
        // The quotes, each byte, and what escaping adds: a control character that has a short
        // form, a quote or a backslash takes 2 bytes, any other control character 6. The runs
        // between such bytes are skipped by the C library's span search, not byte by byte: the
        // document may hold 16 MiB of text, and a set counts it all.
        static const std::string escaped = [] {
            std::string bytes = "\"\\";
            for (char b = 1; b < 0x20; ++b) {
                bytes += b;
            }
            return bytes;
        }();
        std::size_t size = 2 + s.size();
        for (std::size_t at = 0; at < s.size(); ++at) {
            at += std::strcspn(s.c_str() + at, escaped.c_str());  // stops at a NUL too
            if (at == s.size()) {
                break;
            }
            const char b = s[at];
            const bool shortForm = b == '"' || b == '\\' || b == '\b' || b == '\f' || b == '\n' || b == '\r' || b == '\t';
            size += shortForm ? 1 : 5;
        }
        return size;
    };
    if (value.is_string()) {
        return text(value.get_ref<const std::string&>());
    }
    if (!value.is_structured()) {
        return value.dump().size();
    }
    if (value.empty()) {
        return 2;  // {} or []
    }
    // "{\n", each member indented and ended by ",\n" (the last by "\n"), the closing indented.
    const std::size_t inner = 2 * (depth + 1);
    std::size_t size = 2 + 2 * value.size() - 1 + 2 * depth + 1;
    for (auto member = value.begin(); member != value.end(); ++member) {
        size += inner + WrittenSize(member.value(), depth + 1);
        if (value.is_object()) {
            size += text(member.key()) + 2;  // the key and ": "
        }
    }
    return size;
}

// What a value set (a text, a number, an array element) adds to the document's written size: at
// least `least` and at most `most` bytes (negative when it shrinks it). A text or number set on a
// path that is there is counted exactly: the value written in place of the one there. Otherwise
// the most is the value written and each key of its path that is created, counted at its depth
// (for an array element, as nested as deep as a document may be, with the array and the
// element), and the least, for a text or number whose path is not all there, the value itself.
// Other changes (a reset to the defaults) have no such bound.
struct Growth {
    std::optional<std::int64_t> least;  // none: it may shrink the document by any amount
    std::int64_t most;
};

std::optional<Growth> ValueSetGrowth(std::uint8_t code, const std::string& name, const Bytes& value,
                                     const json& document) {
    std::int64_t written = 0;
    if (code == 35 || code == 39) {
        written = static_cast<std::int64_t>(WrittenSize(json(AsText(value)), 0));
    } else if (code == 36 && value.size() == 4) {
        written = static_cast<std::int64_t>(json(static_cast<std::int32_t>(FromLittleEndian(value))).dump().size());
    } else if (code == 37 && value.size() == 8) {
        written = static_cast<std::int64_t>(json(FromLittleEndian(value)).dump().size());
    } else if (code == 36 || code == 37) {
        return Growth{0, 0};  // refused for its size, changing nothing
    } else {
        return std::nullopt;
    }
    constexpr std::size_t kDeepest = MockServer::kMaxDocumentDepth + MockServer::kMaxPathKeys + 2;
    constexpr std::size_t kPerKey = 4 * kDeepest + 16;  // indentation, ": ", braces, ",\n"
    Growth growth{std::nullopt,
                  written + static_cast<std::int64_t>(6 * name.size() + (PathKeyCount(name) + 2) * kPerKey)};
    if (code == 39) {
        return growth;
    }
    const mock::KeyPath path = SplitPath(name);
    const json* at = &document;
    std::size_t depth = 0;
    for (std::size_t k = 0; k < path.size(); ++k) {
        const auto member = at->is_object() ? at->find(path[k]) : at->end();
        if (!at->is_object() || member == at->end()) {
            // The keys from here on are created, each a member line at its depth: its
            // indentation, the key written, ": " and the braces of the object it opens.
            growth.least = written - 4;  // a null on the way becomes an object
            growth.most = written;
            for (std::size_t j = k; j < path.size(); ++j) {
                const std::size_t level = depth + (j - k) + 1;
                growth.most += static_cast<std::int64_t>(4 * level + 6 * path[j].size() + 12);
            }
            return growth;
        }
        at = &*member;
        ++depth;
    }
    growth.most = written - static_cast<std::int64_t>(WrittenSize(*at, depth));
    growth.least = growth.most;
    return growth;
}

struct Device {
    sl::MockDeviceRecord record;
    mock::MockDocument document;  // the device document and its defaults
    std::map<std::string, Bytes> generated;
    std::set<std::string> generatedInDocument;
    std::set<std::string> generatedInDefaults;
};

struct ClientSession {
    std::uint32_t state = MockSessionState::kStateIdentified;
    Guid selected;
    // 0 while a connection speaks for the client; else the number of its latest departure (see
    // Impl::departures).
    std::uint64_t departed = 0;
};

// A reply on its way out: its script's delay first, then its bytes, whole or piece by piece.
struct Outgoing {
    Bytes bytes;
    MockReplyScript script;
    bool started = false;       // its delay runs (from `due` on, the bytes may go)
    std::size_t released = 0;   // bytes handed to the connection's output so far
    timing::Clock::time_point due;
};

// One client connection, owned by the server thread.
struct Connection {
    int fd = -1;
    Bytes input;                   // received, not yet answered
    std::deque<Outgoing> replies;  // answered, in order; the front one is on its way
    Bytes output;                  // to be written, from `written` on
    std::size_t written = 0;
    // Where each reply ends, counted in bytes released since the connection began; a reply
    // counts as sent once `writtenTotal` passes its end.
    std::deque<std::uint64_t> replyEnds;
    std::uint64_t releasedTotal = 0;
    std::uint64_t writtenTotal = 0;
    std::optional<Guid> client;    // the client id that spoke last on this connection
    bool pending = false;          // complete requests may be left to answer
    bool closing = false;
    bool abort = false;            // closing with a reset, dropping what is still unsent

    std::size_t Unwritten() const { return output.size() - written; }
};

}  // namespace

struct MockServer::Impl {
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    bool stopping = false;
    bool hangUpRequested = false;

    int listenFd = -1;
    int wakeRead = -1;
    int wakeWrite = -1;
    int port = 0;
    std::thread thread;

    Guid serverId;
    std::set<Guid> tokens;
    std::map<Guid, Device> devices;  // ordered by id; listing order is insertion order below
    std::vector<Guid> deviceOrder;
    std::map<Guid, Device> withdrawn;  // taken out of the session, documents kept
    std::map<Guid, ClientSession> clients;
    // The clients whose connections are gone, by the number of their departure, oldest first:
    // each is remembered (a client may reconnect and go on with its session) until
    // kMaxRememberedClients other clients departed after it. A client that comes back leaves
    // the list.
    std::deque<std::pair<Guid, std::uint64_t>> departures;
    std::uint64_t departureCount = 0;
    std::map<std::uint8_t, CommandHandler> handlers;
    std::deque<MockReplyScript> scripts;
    MockReplyScript defaultScript;
    std::optional<MockReplyScript> commandScript;
    bool answeredCommand = false;  // the last reply Answer built is a device command reply
    std::optional<Guid> answeredClient;  // the client whose request Answer took last
    std::vector<sl::MockDeviceRecord> listedOnly;

    // Dying and coming back: requests to the server thread, and what it has done.
    bool dieRequested = false;
    int pendingListenFd = -1;
    bool dead = false;

    bool keepRecords = true;
    std::vector<Bytes> requests;
    std::size_t requestCount = 0;
    std::vector<CommandRecord> commands;
    std::size_t repliesSent = 0;
    std::size_t accepted = 0;

    // The server thread's own: the connections, their bound, and until when it does not accept
    // (out of descriptors).
    std::vector<std::unique_ptr<Connection>> connections;
    std::size_t maxConnections = kMaxConnections;
    std::optional<timing::Clock::time_point> acceptPausedUntil;

    void Wake() {
        const char c = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeWrite, &c, 1);
    }

    void Run();
    // Once Run has ended, for whatever reason: closes every connection and the listening
    // socket, and marks the server dead and stopping, so that nothing waits for the thread.
    void Finish();
    // Takes what waits in the accept queue: a connection beyond the bound is closed at once; out
    // of descriptors the server stops accepting for kAcceptPause.
    void Accept();
    // Reads what the client sent; at its end (or an error) the connection is closing.
    void Receive(Connection& connection);
    // Answers the complete requests of the connection's input, in order, while no reply of it
    // waits for its script, within the turn's share (kRequestsPerTurn, kReplyBytesPerTurn);
    // true when it stopped at the share with input left over.
    bool Serve(Connection& connection);
    // Hands each reply whose time has come to the connection's output and writes it.
    void Advance(Connection& connection);
    // Writes what the output holds, as far as the socket takes it.
    void Flush(Connection& connection);
    // Closes the connection; its client is remembered as departed (lock held).
    void Close(Connection& connection);
    void CloseAll();
    // The client now speaks on `connection` (lock held).
    void Attach(Connection& connection, const Guid& client);
    // `connection` no longer speaks for its client (lock held).
    void Detach(Connection& connection);
    // Keeps the record of a request (lock held).
    void Record(const Bytes& buffer, std::size_t size);
    // Builds the reply to one request (lock held).
    std::optional<Bytes> Answer(const Bytes& request, std::size_t& consumed, bool& malformed);
    Bytes Header(std::uint32_t state, std::uint32_t error, std::uint32_t type) const;
    Bytes Command(const Guid& device, const std::uint8_t* payload, std::size_t size);
    std::pair<std::uint8_t, Bytes> Document(Device& device, std::uint8_t code,
                                            const std::string& name, const Bytes& value);
};

void MockServer::Impl::Record(const Bytes& buffer, std::size_t size) {
    ++requestCount;
    if (keepRecords) {
        requests.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
    }
}

Bytes MockServer::Impl::Header(std::uint32_t state, std::uint32_t error, std::uint32_t type) const {
    Bytes out;
    PutU32Le(out, MockSessionState::kReplyMagic);
    PutGuid(out, serverId);
    PutU32Le(out, state);
    PutU32Le(out, error);
    PutU32Le(out, type);
    return out;
}

std::optional<Bytes> MockServer::Impl::Answer(const Bytes& buffer, std::size_t& consumed,
                                              bool& malformed) {
    consumed = 0;
    malformed = false;
    answeredCommand = false;
    answeredClient.reset();
    if (buffer.size() < 8) {
        return std::nullopt;
    }
    const std::uint32_t magic = sl::ReadU32Le(buffer, 0);
    if (magic != MockSessionState::kRequestMagic && magic != MockSessionState::kRequestMagicRole0) {
        malformed = true;
        return std::nullopt;
    }
    const std::uint32_t state = sl::ReadU32Le(buffer, 4);
    const bool header = state >= 1 && state <= 4 && buffer.size() >= 24 &&
                        clients.count(sl::ReadGuidBytes(buffer.data() + 8)) != 0;
    if (!header) {
        if (buffer.size() < MockSessionState::kInitSize) {
            return std::nullopt;
        }
        consumed = MockSessionState::kInitSize;
        Record(buffer, MockSessionState::kInitSize);
        const Guid client = sl::ReadGuidBytes(buffer.data() + 4);
        clients[client] = ClientSession{};
        answeredClient = client;
        Bytes out;
        PutU32Le(out, MockSessionState::kReplyMagic);
        PutGuid(out, client);
        PutGuid(out, serverId);
        return out;
    }
    if (buffer.size() < 28) {
        return std::nullopt;
    }
    const std::uint32_t type = sl::ReadU32Le(buffer, 24);
    std::size_t size = 0;
    if (state == MockSessionState::kStateIdentified && type == MockSessionState::kTypeOpenSession) {
        size = MockSessionState::kOpenSessionSize;
    } else {
        if (buffer.size() < 32) {
            return std::nullopt;
        }
        // Only a device command of a selected device carries more than a device id. A larger
        // announcement ends the connection before its bytes are taken in.
        const std::uint32_t length = sl::ReadU32Le(buffer, 28);
        const bool command = state == MockSessionState::kStateDeviceSelected && type == MockSessionState::kTypeCommand &&
                             clients.at(sl::ReadGuidBytes(buffer.data() + 8)).state == state;
        if (length > (command ? kMaxCommandPayload : kMaxSessionPayload)) {
            malformed = true;
            return std::nullopt;
        }
        size = 32 + std::size_t{length};
    }
    if (buffer.size() < size) {
        return std::nullopt;
    }
    consumed = size;
    Record(buffer, size);
    changed.notify_all();
    answeredClient = sl::ReadGuidBytes(buffer.data() + 8);
    ClientSession& client = clients[*answeredClient];
    if (state != client.state) {
        return Header(state, sl::kMockErrorInvalidSession, type);
    }
    const std::uint8_t* payload = buffer.data() + 32;
    const std::size_t payloadSize = size - 32;
    switch (state) {
        case MockSessionState::kStateIdentified: {
            if (type != MockSessionState::kTypeOpenSession) {
                return Header(state, sl::kMockErrorInvalidCommand, type);
            }
            const Guid token = sl::ReadGuidBytes(buffer.data() + 28);
            if (!tokens.empty() && tokens.count(token) == 0) {
                return Header(state, sl::kMockErrorTokenNotFound, type);
            }
            client.state = MockSessionState::kStateSessionOpen;
            return Header(state, 0, type);
        }
        case MockSessionState::kStateSessionOpen: {
            if (type == MockSessionState::kTypeListDevices) {
                Bytes out = Header(state, 0, type);
                out.reserve(out.size() + 4 + (deviceOrder.size() + listedOnly.size()) * sl::MockDeviceRecord::kSize);
                PutU32Le(out, static_cast<std::uint32_t>(deviceOrder.size() + listedOnly.size()));
                for (const Guid& id : deviceOrder) {
                    const auto& record = devices.at(id).record.bytes;
                    out.insert(out.end(), record.begin(), record.end());
                }
                for (const sl::MockDeviceRecord& record : listedOnly) {
                    out.insert(out.end(), record.bytes.begin(), record.bytes.end());
                }
                return out;
            }
            if (type == MockSessionState::kTypeSelectDevice) {
                if (payloadSize < 16) {
                    return Header(state, sl::kMockErrorInvalidMessageBuffer, type);
                }
                const Guid id = sl::ReadGuidBytes(payload);
                const auto found = devices.find(id);
                if (found == devices.end()) {
                    return Header(state, sl::kMockErrorDeviceIdNotFound, type);
                }
                client.state = MockSessionState::kStateDeviceSelected;
                client.selected = id;
                Bytes out = Header(state, 0, type);
                out.insert(out.end(), found->second.record.bytes.begin(),
                           found->second.record.bytes.end());
                return out;
            }
            return Header(state, sl::kMockErrorInvalidCommand, type);
        }
        case MockSessionState::kStateDeviceSelected: {
            if (type == MockSessionState::kTypeRelease) {
                client.state = MockSessionState::kStateSessionOpen;
                return Header(state, 0, type);
            }
            if (type == MockSessionState::kTypeCommand) {
                answeredCommand = true;
                const Bytes reply = Command(client.selected, payload, payloadSize);
                Bytes out = Header(state, 0, type);
                PutU32Le(out, static_cast<std::uint32_t>(reply.size()));
                out.insert(out.end(), reply.begin(), reply.end());
                return out;
            }
            return Header(state, sl::kMockErrorInvalidCommand, type);
        }
        default:
            return Header(state, sl::kMockErrorInvalidCommand, type);
    }
}

Bytes MockServer::Impl::Command(const Guid& deviceId, const std::uint8_t* payload,
                                std::size_t size) {
    if (size < 5) {
        return Bytes{size > 0 ? payload[0] : std::uint8_t{0}, sl::kMockStatusInvalidReplyBuf};
    }
    const std::uint8_t code = payload[0];
    const bool change = code >= 32;
    const std::uint64_t nameLength = GetU32Be(payload + 1);
    std::uint64_t valueLength = 0;
    std::size_t offset = 5;
    if (change) {
        if (size < 9) {
            return Bytes{code, sl::kMockStatusInvalidReplyBuf};
        }
        valueLength = GetU32Be(payload + 5);
        offset = 9;
    }
    if (offset + nameLength + valueLength != size) {
        return Bytes{code, sl::kMockStatusInvalidReplyBuf};
    }
    const std::string name(payload + offset, payload + offset + nameLength);
    const Bytes value(payload + offset + nameLength, payload + size);
    if (keepRecords) {
        commands.push_back(CommandRecord{deviceId, code, name, value});
    }

    std::pair<std::uint8_t, Bytes> result{sl::kMockStatusOpNotImplemented, {}};
    const auto handler = handlers.find(code);
    const auto device = devices.find(deviceId);
    if (handler != handlers.end()) {
        result = handler->second(deviceId, code, name, value);
    } else if (device == devices.end()) {
        result = {sl::kMockStatusServerError, {}};
    } else if (PathKeyCount(name) > kMaxPathKeys) {
        // Deeper than any document the server serves, and a document as deep would be copied
        // (its defaults are built from it) by a recursion as deep.
        result = {change ? sl::kMockStatusMockSetError : sl::kMockStatusMockGetError, {}};
    } else if (!change) {
        result = Document(device->second, code, name, value);
    } else {
        // A change may not take the document past the size a document file may have (a watched
        // folder's document refuses to be written so large): without the bound, a client could
        // grow the document by a command's size at each set. A value set that cannot reach the
        // bound is applied as it is, one that surely passes it is refused; any other change is
        // applied to a copy of the document, which is dropped when the change went past the bound.
        mock::MockDocument& doc = device->second.document;
        const json& document = std::as_const(doc).Device();
        const auto bound = static_cast<std::int64_t>(network::transport::kMaxDocumentBytes);
        const auto growth = ValueSetGrowth(code, name, value, document);
        const auto size = growth ? static_cast<std::int64_t>(WrittenSize(document, 0)) : 0;
        if (growth && growth->least && size + *growth->least > bound) {
            result = {sl::kMockStatusMockSetError, {}};
        } else if (growth && size + growth->most <= bound) {
            result = Document(device->second, code, name, value);
        } else {
            doc.ShareChanges();
            result = Document(device->second, code, name, value);
            if (result.first == sl::kMockStatusSuccess && WrittenSize(std::as_const(doc).Device(), 0) > bound) {
                doc.DropChanges();
                result = {sl::kMockStatusMockSetError, {}};
            }
        }
    }
    Bytes out{code, result.first};
    if (!change && result.first == sl::kMockStatusSuccess) {
        PutU32Be(out, static_cast<std::uint32_t>(result.second.size()));
        out.insert(out.end(), result.second.begin(), result.second.end());
    }
    return out;
}

std::pair<std::uint8_t, Bytes> MockServer::Impl::Document(Device& device, std::uint8_t code,
                                                          const std::string& name,
                                                          const Bytes& value) {
    const std::uint8_t getError = sl::kMockStatusMockGetError;
    const std::uint8_t setError = sl::kMockStatusMockSetError;
    const auto changed = [](bool done) {
        return std::pair<std::uint8_t, Bytes>{static_cast<std::uint8_t>(done ? 0 : sl::kMockStatusMockSetError), {}};
    };
    mock::MockDocument& doc = device.document;
    const mock::KeyPath path = SplitPath(name);
    try {
        switch (code) {
            case 1:
            case 2: {
                const auto& scripted = code == 1 ? device.generatedInDocument : device.generatedInDefaults;
                const bool generated = device.generated.count(name) != 0
                                           ? scripted.count(name) != 0
                                           : (code == 1 ? doc.IsDynamicProperty(name) : doc.IsDefaultDynamicProperty(name));
                return {0, Bytes{std::uint8_t(generated ? 1 : 0)}};
            }
            case 3: {
                const auto found = device.generated.find(name);
                Bytes bytes = found != device.generated.end() ? found->second : doc.EvaluateMockProperty(name);
                if (bytes.empty()) {
                    return {getError, {}};
                }
                return {0, std::move(bytes)};
            }
            case 4: {
                if (doc.Exists(path) != 3) {
                    return {getError, {}};
                }
                const std::string s = doc.GetString(path);
                return {0, Bytes(s.begin(), s.end())};
            }
            case 5:
                if (doc.Exists(path) == 0) {
                    return {getError, {}};
                }
                return {0, LittleEndian(static_cast<std::uint32_t>(doc.GetInt(path)), 4)};
            case 6:
                if (doc.Exists(path) == 0) {
                    return {getError, {}};
                }
                return {0, LittleEndian(static_cast<std::uint64_t>(doc.GetInt64(path)), 8)};
            case 7:
                return {0, Bytes{doc.Exists(path)}};
            case 8:
                return {0, Bytes{doc.ExistsInDefaults(path)}};
            case 33:
                doc.RestoreDefaults();
                return {0, {}};
            case 34:
                return changed(doc.ResetToDefault(path));
            case 35:
                return changed(doc.SetString(path, AsText(value)));
            case 36:
                return changed(value.size() == 4 &&
                               doc.SetInt(path, static_cast<std::int32_t>(FromLittleEndian(value))));
            case 37:
                return changed(value.size() == 8 && doc.SetInt64(path, FromLittleEndian(value)));
            case 38:
                return changed(doc.ResetMatchingToDefaults(path, AsText(value)));
            case 39: {
                const ArrayElementName element = SplitArrayElement(name);
                return changed(doc.SetArrayElementString(element.outer, element.array, element.index,
                                                         element.inner, AsText(value)));
            }
            case 40:
            case 41:
                return {0, {}};
            default:
                return {sl::kMockStatusOpNotImplemented, {}};
        }
    } catch (const std::exception&) {
        return {code >= 32 ? setError : getError, {}};
    }
}

void MockServer::Impl::Attach(Connection& connection, const Guid& client) {
    if (connection.client != client) {
        Detach(connection);
        connection.client = client;
        // A client that comes back no longer pushes out those that left before it (an init
        // cleared its departure number already).
        std::erase_if(departures, [&](const auto& entry) { return entry.first == client; });
    }
    clients[client].departed = 0;  // (a client forgotten meanwhile came back with an init)
}

void MockServer::Impl::Detach(Connection& connection) {
    if (!connection.client) {
        return;
    }
    const Guid client = *connection.client;
    connection.client.reset();
    const bool stays = std::any_of(connections.begin(), connections.end(), [&](const auto& other) {
        return other.get() != &connection && !other->closing && other->client == client;
    });
    const auto found = clients.find(client);
    if (stays || found == clients.end()) {
        return;
    }
    found->second.departed = ++departureCount;
    departures.emplace_back(client, departureCount);
    while (departures.size() > kMaxRememberedClients) {
        const auto [id, number] = departures.front();
        departures.pop_front();
        const auto old = clients.find(id);
        if (old != clients.end() && old->second.departed == number) {
            clients.erase(old);
        }
    }
}

void MockServer::Impl::Close(Connection& connection) {
    connection.closing = true;
    Detach(connection);
    if (connection.fd >= 0) {
        if (connection.abort) {
            const linger reset{1, 0};
            ::setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        }
        ::close(connection.fd);
        connection.fd = -1;
    }
}

void MockServer::Impl::CloseAll() {
    std::lock_guard<std::mutex> guard(lock);
    for (auto& connection : connections) {
        Close(*connection);
    }
    connections.clear();
    acceptPausedUntil.reset();
}

void MockServer::Impl::Accept() {
    for (int i = 0; i < 16; ++i) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The queue stays readable while nothing can be taken from it: wait for a
                // descriptor (a connection that closes) or the pause, not in a busy loop.
                acceptPausedUntil = timing::Deadline(kAcceptPause);
            }
            return;
        }
        if (connections.size() >= maxConnections) {
            ::close(fd);
            continue;
        }
        // Pieces go out when sent, not when the previous one was acknowledged.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connections.push_back(std::move(connection));
        std::lock_guard<std::mutex> guard(lock);
        ++accepted;
        changed.notify_all();
    }
}

void MockServer::Impl::Receive(Connection& connection) {
    const std::size_t size = connection.input.size();
    connection.input.resize(size + kReadChunk);
    ssize_t count = -1;
    int error = 0;
    do {
        count = ::recv(connection.fd, connection.input.data() + size, kReadChunk, MSG_DONTWAIT);
        error = errno;
    } while (count < 0 && error == EINTR);
    connection.input.resize(size + static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
    if (count == 0 || (count < 0 && error != EAGAIN && error != EWOULDBLOCK)) {
        connection.closing = true;
    }
}

bool MockServer::Impl::Serve(Connection& connection) {
    std::size_t replied = 0;
    for (int answered = 0; !connection.closing && connection.replies.empty(); ++answered) {
        if (answered == kRequestsPerTurn || replied >= kReplyBytesPerTurn) {
            return !connection.input.empty();
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            std::size_t consumed = 0;
            bool malformed = false;
            std::optional<Bytes> reply = Answer(connection.input, consumed, malformed);
            if (malformed) {
                connection.closing = true;
                return false;
            }
            if (consumed == 0) {
                break;
            }
            connection.input.erase(connection.input.begin(),
                                   connection.input.begin() + static_cast<std::ptrdiff_t>(consumed));
            if (answeredClient) {
                Attach(connection, *answeredClient);
            }
            changed.notify_all();
            if (!reply) {
                continue;
            }
            MockReplyScript script = answeredCommand && commandScript ? *commandScript : defaultScript;
            if (!scripts.empty()) {
                script = std::move(scripts.front());
                scripts.pop_front();
            }
            replied += reply->size();
            Outgoing outgoing;
            outgoing.bytes = std::move(*reply);
            outgoing.script = std::move(script);
            connection.replies.push_back(std::move(outgoing));
        }
        Advance(connection);
    }
    if (connection.input.empty() && connection.input.capacity() > kReadChunk * 2) {
        Bytes().swap(connection.input);
    }
    return false;
}

void MockServer::Impl::Advance(Connection& connection) {
    const auto now = timing::Clock::now();
    while (!connection.closing && !connection.replies.empty()) {
        Outgoing& reply = connection.replies.front();
        MockReplyScript& script = reply.script;
        if (!reply.started) {
            reply.started = true;
            reply.due = script.delay.count() > 0 ? timing::Deadline(script.delay) : now;
        }
        if (now < reply.due) {
            return;
        }
        if (script.hangUp) {
            // After what went before it has gone out, the connection is closed instead.
            if (connection.Unwritten() == 0) {
                connection.closing = true;
            }
            return;
        }
        if (script.drop) {
            connection.replies.pop_front();
            continue;
        }
        if (reply.released == 0) {
            // A client that does not read what it asked for gets no more of it: it is dropped,
            // and what the socket still holds for it is thrown away with it.
            if (connection.Unwritten() > kMaxQueuedOutput) {
                connection.closing = connection.abort = true;
                return;
            }
            if (script.edit) {
                script.edit(reply.bytes);
            }
        }
        const std::size_t left = reply.bytes.size() - reply.released;
        const std::size_t piece = script.pieceSize > 0 ? std::min(script.pieceSize, left) : left;
        connection.output.insert(connection.output.end(), reply.bytes.begin() + static_cast<std::ptrdiff_t>(reply.released),
                                 reply.bytes.begin() + static_cast<std::ptrdiff_t>(reply.released + piece));
        reply.released += piece;
        connection.releasedTotal += piece;
        if (reply.released == reply.bytes.size()) {
            connection.replyEnds.push_back(connection.releasedTotal);
            connection.replies.pop_front();
        } else {
            reply.due = script.pieceGap.count() > 0 ? timing::Deadline(script.pieceGap) : now;
        }
        // Each piece is written by itself, so that it goes out as a segment of its own.
        Flush(connection);
    }
}

void MockServer::Impl::Flush(Connection& connection) {
    while (!connection.closing && connection.Unwritten() > 0) {
        const ssize_t count = ::send(connection.fd, connection.output.data() + connection.written,
                                     connection.Unwritten(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                connection.closing = true;
            }
            break;
        }
        connection.written += static_cast<std::size_t>(count);
        connection.writtenTotal += static_cast<std::size_t>(count);
    }
    std::size_t sent = 0;
    while (!connection.replyEnds.empty() && connection.replyEnds.front() <= connection.writtenTotal) {
        connection.replyEnds.pop_front();
        ++sent;
    }
    if (sent > 0) {
        std::lock_guard<std::mutex> guard(lock);
        repliesSent += sent;
        changed.notify_all();
    }
    if (connection.Unwritten() == 0) {
        connection.output.clear();
        connection.written = 0;
        if (connection.output.capacity() > kMaxQueuedOutput) {
            Bytes().swap(connection.output);
        }
    } else if (connection.written > kReadChunk && connection.written * 2 > connection.output.size()) {
        connection.output.erase(connection.output.begin(),
                                connection.output.begin() + static_cast<std::ptrdiff_t>(connection.written));
        connection.written = 0;
    }
}

void MockServer::Impl::Run() {
    std::vector<pollfd> entries;
    for (;;) {
        // Every connection takes its turn: what it sent, what it is due, what it can be written.
        const auto now = timing::Clock::now();
        if (acceptPausedUntil && now >= *acceptPausedUntil) {
            acceptPausedUntil.reset();
        }
        std::optional<timing::Clock::time_point> wakeAt = acceptPausedUntil;
        bool busy = false;  // requests are left to answer: poll without waiting
        entries.clear();
        entries.push_back(pollfd{wakeRead, POLLIN, 0});
        // A dead server has no listening socket; poll skips a negative descriptor.
        entries.push_back(pollfd{acceptPausedUntil ? -1 : listenFd, POLLIN, 0});
        for (const auto& c : connections) {
            short events = 0;
            if (c->input.size() < MockSessionState::kHeaderSize + kMaxCommandPayload) {
                events |= POLLIN;
            }
            if (c->Unwritten() > 0) {
                events |= POLLOUT;
            }
            if (!c->replies.empty() && c->replies.front().started) {
                const Outgoing& front = c->replies.front();
                if (front.due > now) {
                    wakeAt = wakeAt ? std::min(*wakeAt, front.due) : front.due;
                } else if (!front.script.hangUp || c->Unwritten() == 0) {
                    busy = true;  // due since its turn (a hang-up waits for POLLOUT instead)
                }
            }
            busy = busy || c->pending;
            entries.push_back(pollfd{c->fd, events, 0});
        }
        int timeout = -1;
        if (busy) {
            timeout = 0;
        } else if (wakeAt) {
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*wakeAt - now);
            timeout = static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 60000));
        }
        if (::poll(entries.data(), entries.size(), timeout) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if ((entries[0].revents & POLLIN) != 0) {
            char drain[64];
            [[maybe_unused]] const ssize_t n = ::read(wakeRead, drain, sizeof(drain));
            bool closeAll = false;
            bool die = false;
            {
                std::lock_guard<std::mutex> guard(lock);
                if (stopping) {
                    break;
                }
                if (hangUpRequested) {
                    hangUpRequested = false;
                    closeAll = true;
                }
                if (dieRequested) {
                    dieRequested = false;
                    closeAll = die = true;
                    if (listenFd >= 0) {
                        ::close(listenFd);
                        listenFd = -1;
                    }
                } else if (pendingListenFd >= 0) {
                    listenFd = pendingListenFd;
                    pendingListenFd = -1;
                    dead = false;
                    changed.notify_all();
                }
            }
            if (closeAll) {
                // Replies still waiting for their script go with their connections.
                CloseAll();
                std::lock_guard<std::mutex> guard(lock);
                dead = dead || die;
                changed.notify_all();
                continue;
            }
        }
        // The connections of this turn's poll entries (Accept adds to the list).
        const std::size_t polled = connections.size();
        if ((entries[1].revents & POLLIN) != 0 && listenFd >= 0) {
            Accept();
        }
        for (std::size_t i = 0; i < polled; ++i) {
            Connection& c = *connections[i];
            const short revents = entries[i + 2].revents;
            if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                Receive(c);
            }
            if ((revents & POLLOUT) != 0) {
                Flush(c);
            }
            Advance(c);
            c.pending = Serve(c);
            if (c.closing) {
                // At once, so that its client's departure comes before what later connections
                // of this turn bring.
                std::lock_guard<std::mutex> guard(lock);
                Close(c);
                acceptPausedUntil.reset();  // a descriptor is free again
            }
        }
        std::erase_if(connections, [](const auto& c) { return c->closing; });
    }
}

void MockServer::Impl::Finish() {
    {
        // Refused first, so that no one connects once the connections are being closed.
        std::lock_guard<std::mutex> guard(lock);
        for (int* fd : {&listenFd, &pendingListenFd}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
    }
    CloseAll();
    std::lock_guard<std::mutex> guard(lock);
    dead = true;
    stopping = true;
    changed.notify_all();
}

namespace {

// A listening socket on 127.0.0.1 at `port` (0: an ephemeral one); -1 when it cannot be had.
int Listen(int port, int backlog) {
    // Non-blocking: the server thread takes what waits in the queue until nothing is left.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    // The port of a server that died is taken again while its old connections linger.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int BoundPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

}  // namespace

MockServer::MockServer() : impl_(std::make_unique<Impl>()) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error("mock server: no wake pipe");
    }
    impl_->wakeRead = pipeFds[0];
    impl_->wakeWrite = pipeFds[1];
    impl_->listenFd = Listen(0, 16);
    impl_->port = impl_->listenFd >= 0 ? BoundPort(impl_->listenFd) : 0;
    if (impl_->port == 0) {
        if (impl_->listenFd >= 0) {
            ::close(impl_->listenFd);
        }
        ::close(impl_->wakeRead);
        ::close(impl_->wakeWrite);
        throw std::runtime_error("mock server: cannot listen on 127.0.0.1");
    }
    impl_->serverId = Guid{0x5E57E1D0, 0x1234, 0x4321, {0x80, 1, 2, 3, 4, 5, 6, 7}};
    // Fewer connections than kMaxConnections where the process may hold fewer descriptors.
    rlimit descriptors{};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY) {
        const auto available = static_cast<std::size_t>(descriptors.rlim_cur);
        impl_->maxConnections = std::clamp<std::size_t>(available > kReservedDescriptors ? available - kReservedDescriptors : 1,
                                                        1, kMaxConnections);
    }
    impl_->thread = std::thread([impl = impl_.get()] {
        try {
            impl->Run();
        } catch (...) {
            // A fixture thread must never take the test process down (a command handler or an
            // edit script of the test threw): the server stops as one that died.
        }
        try {
            impl->Finish();
        } catch (...) {
        }
    });
}

MockServer::~MockServer() {
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        impl_->stopping = true;
    }
    impl_->Wake();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
    ::close(impl_->wakeRead);
    ::close(impl_->wakeWrite);
}

std::string MockServer::Port() const {
    return std::to_string(impl_->port);
}

void MockServer::SetServerId(const Guid& id) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->serverId = id;
}

Guid MockServer::ServerId() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->serverId;
}

void MockServer::AcceptToken(const Guid& token) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->tokens.insert(token);
}

void MockServer::AddDevice(const sl::MockDeviceRecord& record, const std::string& document,
                           const std::string& defaults) {
    Device device;
    device.record = record;
    device.document.SetDevice(ParseServedDocument(document));
    if (!defaults.empty()) {
        device.document.SetDefaults(ParseServedDocument(defaults));
    }
    const Guid id = record.DeviceId();
    std::lock_guard<std::mutex> guard(impl_->lock);
    if (impl_->devices.count(id) == 0) {
        impl_->deviceOrder.push_back(id);
    }
    impl_->devices[id] = std::move(device);
}

void MockServer::RemoveDevice(const Guid& id) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->devices.erase(id);
    auto& order = impl_->deviceOrder;
    order.erase(std::remove(order.begin(), order.end(), id), order.end());
}

bool MockServer::WithdrawDevice(const Guid& id) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    const auto found = impl_->devices.find(id);
    if (found == impl_->devices.end()) {
        return false;
    }
    impl_->withdrawn[id] = std::move(found->second);
    impl_->devices.erase(found);
    auto& order = impl_->deviceOrder;
    order.erase(std::remove(order.begin(), order.end(), id), order.end());
    return true;
}

bool MockServer::RestoreDevice(const Guid& id) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    const auto found = impl_->withdrawn.find(id);
    if (found == impl_->withdrawn.end() || impl_->devices.count(id) != 0) {
        return false;
    }
    impl_->devices[id] = std::move(found->second);
    impl_->withdrawn.erase(found);
    impl_->deviceOrder.push_back(id);
    return true;
}

std::vector<Guid> MockServer::DeviceIds() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->deviceOrder;
}

std::string MockServer::Document(const Guid& id) const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    const auto found = impl_->devices.find(id);
    return found == impl_->devices.end() ? std::string() : found->second.document.Device().dump();
}

void MockServer::SetDocument(const Guid& id, const std::string& document) {
    json parsed = ParseServedDocument(document);
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->devices.at(id).document.SetDevice(std::move(parsed));
}

void MockServer::SetGeneratedProperty(const Guid& id, const std::string& name, Bytes evaluation,
                                      bool inDocument, bool inDefaults) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    Device& device = impl_->devices.at(id);
    device.generated[name] = std::move(evaluation);
    if (inDocument) {
        device.generatedInDocument.insert(name);
    }
    if (inDefaults) {
        device.generatedInDefaults.insert(name);
    }
}

void MockServer::SetCommandHandler(std::uint8_t code, CommandHandler handler) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->handlers[code] = std::move(handler);
}

void MockServer::ScriptNextReply(MockReplyScript script) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->scripts.push_back(std::move(script));
}

void MockServer::SetDefaultScript(MockReplyScript script) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->defaultScript = std::move(script);
}

void MockServer::SetCommandScript(MockReplyScript script) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->commandScript = std::move(script);
}

void MockServer::ClearCommandScript() {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->commandScript.reset();
}

void MockServer::Die() {
    std::unique_lock<std::mutex> guard(impl_->lock);
    if (impl_->dead) {
        return;
    }
    impl_->dieRequested = true;
    impl_->Wake();
    impl_->changed.wait(guard, [this] { return impl_->dead || impl_->stopping; });
}

bool MockServer::Revive() {
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        if (!impl_->dead || impl_->stopping) {
            return !impl_->dead;
        }
    }
    const int fd = Listen(impl_->port, 16);
    if (fd < 0) {
        return false;
    }
    std::unique_lock<std::mutex> guard(impl_->lock);
    if (impl_->stopping) {  // the server thread has ended meanwhile
        ::close(fd);
        return false;
    }
    impl_->pendingListenFd = fd;
    impl_->Wake();
    impl_->changed.wait(guard, [this] { return !impl_->dead || impl_->stopping; });
    return !impl_->dead;
}

void MockServer::ForgetClients() {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->clients.clear();
    impl_->departures.clear();
}

void MockServer::AddListedOnly(const sl::MockDeviceRecord& record) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->listedOnly.push_back(record);
}

void MockServer::AddRandomRecords(std::size_t count, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<sl::MockDeviceRecord> records(count);
    for (sl::MockDeviceRecord& record : records) {
        for (std::uint8_t& b : record.bytes) {
            b = static_cast<std::uint8_t>(byte(random));
        }
    }
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->listedOnly.insert(impl_->listedOnly.end(), records.begin(), records.end());
}

void MockServer::HangUpAll() {
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        impl_->hangUpRequested = true;
    }
    impl_->Wake();
}

void MockServer::KeepRecords(bool keep) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->keepRecords = keep;
    if (!keep) {
        std::vector<Bytes>().swap(impl_->requests);
        std::vector<CommandRecord>().swap(impl_->commands);
    }
}

std::vector<Bytes> MockServer::Requests() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->requests;
}

std::size_t MockServer::RequestCount() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->requestCount;
}

std::vector<MockServer::CommandRecord> MockServer::Commands() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->commands;
}

std::size_t MockServer::RepliesSent() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->repliesSent;
}

std::size_t MockServer::ConnectionsAccepted() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->accepted;
}

bool MockServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(impl_->lock);
    return utilities::timing::WaitFor(impl_->changed, guard, timeout,
                                      [&] { return impl_->requestCount >= count; });
}

bool MockServer::WaitForReplies(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(impl_->lock);
    return utilities::timing::WaitFor(impl_->changed, guard, timeout,
                                      [&] { return impl_->repliesSent >= count; });
}

bool MockServer::WaitForConnections(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(impl_->lock);
    return utilities::timing::WaitFor(impl_->changed, guard, timeout,
                                      [&] { return impl_->accepted >= count; });
}

}  // namespace zelkor::test

namespace zelkor::test {

static_assert(MockServer::kMaxDocumentDepth == network::transport::kMaxDocumentDepth,
              "a served document may be nested as deep as a document in a watched folder");

json ParseServedDocument(const std::string& text) {
    // The mock documents' own parse, which checks the depth as it goes, so that nothing deeper is
    // ever built.
    try {
        return network::transport::ParseDocumentText(text);
    } catch (const network::transport::DocumentTooDeep& e) {
        throw std::invalid_argument(std::string("the document is ") + e.what());
    } catch (const network::transport::DocumentTooManyValues& e) {
        throw std::invalid_argument(std::string("the document ") + e.what());
    }
}

std::wstring ListedName(const Guid& id) {
    return utilities::Utf8ToUtf16(utilities::socket_library::GuidToString(id));
}

UnacceptingServer::UnacceptingServer() {
    // A backlog of 0: the queue holds one connection (or two, by the kernel's count) that is
    // never accepted; further handshakes get no answer.
    listenFd_ = Listen(0, 0);
    port_ = listenFd_ >= 0 ? BoundPort(listenFd_) : 0;
    if (port_ == 0) {
        if (listenFd_ >= 0) {
            ::close(listenFd_);
        }
        throw std::runtime_error("unaccepting server: cannot listen on 127.0.0.1");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    for (int i = 0; i < 8; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            break;
        }
        fillers_.push_back(fd);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            continue;
        }
        if (errno != EINPROGRESS) {
            break;
        }
        pollfd entry{fd, POLLOUT, 0};
        if (::poll(&entry, 1, 200) <= 0) {
            break;  // this one waits for an answer too: the queue is full
        }
    }
}

UnacceptingServer::~UnacceptingServer() {
    for (const int fd : fillers_) {
        ::close(fd);
    }
    ::close(listenFd_);
}

}  // namespace zelkor::test
