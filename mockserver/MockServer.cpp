#include "mockserver/MockServer.h"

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
// What one turn of the server thread reads from a connection (it answers one request of it).
constexpr std::size_t kReadChunk = 64 * 1024;
// The accept queue: as long as the system lets it be, so that a burst of connections never makes
// a client's connection wait for the kernel's retries.
constexpr int kAcceptBacklog = SOMAXCONN;
// What one turn of the server thread accepts at most; the rest waits in the queue for the next
// turns. So a churn of connects never keeps the turn that answers the open connections long.
constexpr std::size_t kAcceptsPerTurn = 64;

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

std::uint32_t GetU32Le(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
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

// The written size of a text (as a document file holds it): the quotes, each byte, and what
// escaping adds: a control character that has a short form, a quote or a backslash takes 2 bytes,
// any other control character 6. Text that is not UTF-8 counts byte for byte (what the document
// holds), as it cannot be written. The runs between such bytes are skipped by the C library's span
// search, not byte by byte: a value may hold 16 MiB of text.
std::size_t TextSize(const std::string& s) {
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
}

// The written form of a container at `depth` levels: "{" or "[", a line end, each member on a line
// of its own indented by two spaces per level and ended by ",\n" (the last by "\n"), and the
// closing brace indented; an empty one is "{}" or "[]". So a container's size is its braces (below)
// and the sum of its members' lines: a change inside one value changes the document's size by
// what it changes of that value alone.
std::int64_t Braces(const json& container, std::size_t depth) {
    return container.empty() ? 2 : static_cast<std::int64_t>(2 * depth + 2);
}

// The line of an object's member `key` (less its value) and of an array's element, at `depth`.
std::int64_t MemberLine(const std::string& key, std::size_t depth) {
    return static_cast<std::int64_t>(2 * depth + 6 + TextSize(key));
}
std::int64_t ElementLine(std::size_t depth) {
    return static_cast<std::int64_t>(2 * depth + 4);
}

// The size of the written form of `value` (as a document file holds it, indented by two spaces per
// level) when it stands `depth` levels deep. Counted, not written.
std::size_t WrittenSize(const json& value, std::size_t depth) {
    if (value.is_string()) {
        return TextSize(value.get_ref<const std::string&>());
    }
    // Numbers are counted, not written (a document may hold a million of them).
    const auto digits = [](std::uint64_t magnitude) {
        std::size_t size = 1;
        for (; magnitude >= 10; magnitude /= 10) {
            ++size;
        }
        return size;
    };
    if (value.is_number_unsigned()) {
        return digits(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        return number < 0 ? 1 + digits(0 - static_cast<std::uint64_t>(number)) : digits(static_cast<std::uint64_t>(number));
    }
    if (value.is_boolean() || value.is_null()) {
        return value.is_boolean() && !value.get<bool>() ? 5 : 4;
    }
    if (!value.is_structured()) {
        return value.dump().size();
    }
    auto size = static_cast<std::size_t>(Braces(value, depth));
    for (auto member = value.begin(); member != value.end(); ++member) {
        size += WrittenSize(member.value(), depth + 1);
        size += static_cast<std::size_t>(value.is_object() ? MemberLine(member.key(), depth) : ElementLine(depth));
    }
    return size;
}

// One step of a path into a document: the member `key` of an object, or, with `element`, that
// element of an array.
struct PathStep {
    std::string key;
    std::optional<std::size_t> element;
};

// What a change can alter in a document: the containers along its path (a member or an element
// added, a null made a container) and, where the path ends, the value there, or, with `members`,
// only those members of it. Nothing beside the path: a change leaves it as it is.
struct ChangeScope {
    std::vector<PathStep> path;
    std::optional<std::vector<std::string>> members;
};

// The values along `path` that the document holds, the document itself first.
std::vector<json*> Walk(json& document, const std::vector<PathStep>& path) {
    std::vector<json*> nodes{&document};
    for (const PathStep& step : path) {
        json& node = *nodes.back();
        if (step.element) {
            if (!node.is_array() || *step.element >= node.size()) {
                break;
            }
            nodes.push_back(&node[*step.element]);
        } else {
            if (!node.is_object()) {
                break;
            }
            const auto member = node.find(step.key);
            if (member == node.end()) {
                break;
            }
            nodes.push_back(&*member);
        }
    }
    return nodes;
}

// The part of the document's written size that a change within `scope` can alter: the braces of
// each container along the path and the line of the member or element it goes on to, and where the
// path ends the value there (or its braces and the lines of the scope's members). The difference
// of this figure before and after a change is the change in the document's size, and it costs
// the path and the values at its end, never the rest of the document.
std::int64_t Footprint(const json& document, const ChangeScope& scope) {
    std::int64_t size = 0;
    const json* node = &document;
    for (std::size_t depth = 0;; ++depth) {
        if (depth == scope.path.size()) {
            if (!scope.members || node->is_null()) {
                return size + static_cast<std::int64_t>(WrittenSize(*node, depth));
            }
            if (!node->is_object()) {
                return size;  // no change makes members of it
            }
            size += Braces(*node, depth);
            for (const std::string& name : *scope.members) {
                const auto member = node->find(name);
                if (member != node->end()) {
                    size += MemberLine(name, depth) + static_cast<std::int64_t>(WrittenSize(*member, depth + 1));
                }
            }
            return size;
        }
        if (node->is_null()) {
            return size + 4;  // "null", which a change makes the container of the next step
        }
        const PathStep& step = scope.path[depth];
        const json* next = nullptr;
        if (step.element && node->is_array()) {
            size += Braces(*node, depth);
            if (*step.element < node->size()) {
                next = &(*node)[*step.element];
                size += ElementLine(depth);
            }
        } else if (!step.element && node->is_object()) {
            size += Braces(*node, depth);
            const auto member = node->find(step.key);
            if (member != node->end()) {
                next = &*member;
                size += MemberLine(step.key, depth);
            }
        } else {
            return size;  // a value of another kind: no change goes through it
        }
        if (next == nullptr) {
            return size;
        }
        node = next;
    }
}

// A change of a device document within its scope, counted and undone without a copy of the
// document: the value (or the members) at the end of the path is moved aside while the change
// runs, put back when the change fails, and restored, with whatever the change made along the
// path taken away, when it is undone.
class ScopedChange {
  public:
    ScopedChange(json& document, ChangeScope scope) : document_(document), scope_(std::move(scope)) {
        before_ = Footprint(document_, scope_);
        const std::vector<json*> nodes = Walk(document_, scope_.path);
        existing_ = nodes.size() - 1;
        json& stop = *nodes.back();
        wasNull_ = stop.is_null();
        if (existing_ < scope_.path.size()) {
            arraySize_ = stop.is_array() ? stop.size() : 0;
            return;
        }
        if (!scope_.members) {
            saved_ = std::move(stop);
            stop = nullptr;
        } else if (stop.is_object()) {
            for (const std::string& name : *scope_.members) {
                const auto member = stop.find(name);
                if (member == stop.end()) {
                    savedMembers_.emplace_back(name, std::nullopt);
                } else {
                    savedMembers_.emplace_back(name, std::move(*member));
                    *member = nullptr;
                }
            }
        }
    }
    ScopedChange(const ScopedChange&) = delete;
    ScopedChange& operator=(const ScopedChange&) = delete;

    // Once the change has run (`done`: it succeeded): what it changed of the document's size.
    std::int64_t Finish(bool done) {
        if (!done) {
            PutBack(false);
        }
        return Footprint(document_, scope_) - before_;
    }

    // Takes the change back.
    void Undo() {
        const std::vector<json*> nodes = Walk(document_, scope_.path);
        if (existing_ < scope_.path.size()) {
            json& stop = *nodes[existing_];  // the change only added below it
            const PathStep& step = scope_.path[existing_];
            if (wasNull_) {
                stop = nullptr;
            } else if (!step.element && stop.is_object()) {
                stop.erase(step.key);
            } else if (step.element && stop.is_array() && stop.size() > arraySize_) {
                stop.erase(stop.begin() + static_cast<std::ptrdiff_t>(arraySize_), stop.end());
            }
            return;
        }
        PutBack(true);
    }

  private:
    // Puts what was moved aside back at the end of the path; `whole`: also takes away the
    // members the change added.
    void PutBack(bool whole) {
        if (existing_ < scope_.path.size()) {
            return;
        }
        json& end = *Walk(document_, scope_.path).back();
        if (!scope_.members) {
            end = std::move(saved_);
            return;
        }
        if (wasNull_) {
            end = nullptr;
            return;
        }
        if (!end.is_object()) {
            return;
        }
        for (auto& [name, value] : savedMembers_) {
            if (value) {
                end[name] = std::move(*value);
            } else if (whole) {
                end.erase(name);
            }
        }
    }

    json& document_;
    ChangeScope scope_;
    std::int64_t before_ = 0;
    std::size_t existing_ = 0;   // the steps of the path that the document held
    bool wasNull_ = false;       // where the path stopped (or ended) there was null
    std::size_t arraySize_ = 0;  // the size of the array where the path stopped
    json saved_;                 // the value at the end of the path, moved aside
    std::vector<std::pair<std::string, std::optional<json>>> savedMembers_;
};

// The written size of `value` standing `depth` levels deep less the lines of the members at
// `paths` (key paths from the top of the document, of which the first `depth` keys led to
// `value`), which are neither walked nor counted; a container counts its braces as it is, those
// members included.
std::int64_t SizeBeside(const json& value, const std::vector<const mock::KeyPath*>& paths, std::size_t depth) {
    if (paths.empty() || !value.is_object()) {
        return static_cast<std::int64_t>(WrittenSize(value, depth));
    }
    std::int64_t size = Braces(value, depth);
    for (auto member = value.begin(); member != value.end(); ++member) {
        std::vector<const mock::KeyPath*> below;
        bool left = false;
        for (const mock::KeyPath* path : paths) {
            if ((*path)[depth] == member.key()) {
                if (path->size() == depth + 1) {
                    left = true;
                } else {
                    below.push_back(path);
                }
            }
        }
        if (!left) {
            size += MemberLine(member.key(), depth) + SizeBeside(member.value(), below, depth + 1);
        }
    }
    return size;
}

std::int64_t SizeBeside(const json& document, const std::vector<mock::KeyPath>& paths) {
    std::vector<const mock::KeyPath*> all;
    for (const mock::KeyPath& path : paths) {
        if (!path.empty()) {
            all.push_back(&path);
        }
    }
    return SizeBeside(document, all, 0);
}

// Those of `paths` (key paths from the top of `document`) at which `document` holds a text (a
// registration member is kept only as the text a device reads).
std::vector<mock::KeyPath> HeldPaths(const json& document, const std::vector<mock::KeyPath>& paths) {
    std::vector<mock::KeyPath> held;
    for (const mock::KeyPath& path : paths) {
        const json* value = path.empty() ? nullptr : mock::FindMockValue(path, document);
        if (value != nullptr && value->is_string()) {
            held.push_back(path);
        }
    }
    return held;
}

// The members of a document at some of its paths (its IoT registration, a room system's
// hardware), moved out of it and into another document, never copied.
class Registration {
  public:
    explicit Registration(const std::vector<mock::KeyPath>& paths) {
        for (const mock::KeyPath& path : paths) {
            if (!path.empty()) {
                members_.push_back(Member{&path, json(), false});
            }
        }
    }

    // Moves each member that `document` holds out of it (its containers stay), but for those
    // still held here.
    void TakeFrom(json& document) {
        for (Member& member : members_) {
            if (member.held) {
                continue;
            }
            json* container = &document;
            for (std::size_t i = 0; container != nullptr && i + 1 < member.path->size(); ++i) {
                const auto found = container->is_object() ? container->find((*member.path)[i]) : container->end();
                container = found != container->end() ? &*found : nullptr;
            }
            if (container == nullptr || !container->is_object()) {
                continue;
            }
            const auto found = container->find(member.path->back());
            if (found != container->end()) {
                member.value = std::move(*found);
                member.held = true;
                container->erase(found);
            }
        }
    }

    // Moves every member held into `document`, at its path (making a missing or null container
    // on the way); false, with those that could not be placed still held, when a container on
    // the way is of another kind.
    bool PutInto(json& document) {
        bool all = true;
        for (Member& member : members_) {
            if (!member.held) {
                continue;
            }
            json* container = &document;
            for (std::size_t i = 0; container != nullptr && i + 1 < member.path->size(); ++i) {
                container = container->is_object() || container->is_null() ? &(*container)[(*member.path)[i]] : nullptr;
            }
            if (container == nullptr || !(container->is_object() || container->is_null())) {
                all = false;
                continue;
            }
            (*container)[member.path->back()] = std::move(member.value);
            member.held = false;
        }
        return all;
    }

  private:
    struct Member {
        const mock::KeyPath* path;
        json value;
        bool held;
    };
    std::vector<Member> members_;
};

struct Device {
    sl::MockDeviceRecord record;
    mock::MockDocument document;  // the device document and its defaults
    std::map<std::string, Bytes> generated;
    std::set<std::string> generatedInDocument;
    std::set<std::string> generatedInDefaults;
    // The size of the device document's written form, counted once and then kept up to date by
    // each change, which counts only what it changed.
    std::int64_t written = 0;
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
    std::uint64_t number = 0;      // in the order of acceptance
    Bytes input;                   // received; answered up to `inputStart`
    std::size_t inputStart = 0;
    std::deque<Outgoing> replies;  // answered, in order; the front one is on its way
    Bytes output;                  // to be written, from `written` on
    std::size_t written = 0;
    // Where each reply ends, counted in bytes released since the connection began; a reply
    // counts as sent once `writtenTotal` passes its end.
    std::deque<std::uint64_t> replyEnds;
    std::uint64_t releasedTotal = 0;
    std::uint64_t writtenTotal = 0;
    std::optional<Guid> client;    // the client id that spoke last on this connection
    // Whether a request of a client with an open session came on it (the client showed the
    // session token); until then the connection is closed at `tokenDue`.
    bool shownToken = false;
    // Whether anything came on it: a connection that has said nothing gives way first when the
    // server needs room.
    bool spoke = false;
    timing::Clock::time_point tokenDue;
    // A request begun and not yet whole must be whole by then, or the connection is closed.
    std::optional<timing::Clock::time_point> requestDue;
    bool pending = false;          // complete requests may be left to answer
    bool closing = false;
    bool abort = false;            // closing with a reset, dropping what is still unsent

    std::size_t Unwritten() const { return output.size() - written; }
    std::size_t Unanswered() const { return input.size() - inputStart; }
};

}  // namespace

struct MockServer::Impl {
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    bool stopping = false;
    bool hangUpRequested = false;
    bool frozen = false;  // the server thread stands still at the start of its turns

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
    std::set<std::uint8_t> leavingCommands;  // a served device leaves the session with their answer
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
    std::uint64_t connectionCount = 0;
    std::size_t openConnections = 0;  // of `connections`, those whose descriptor is open
    std::size_t maxConnections = kMaxConnections;
    std::optional<timing::Clock::time_point> acceptPausedUntil;
    // What one read takes in before it goes to its connection's input, which keeps only what
    // came: a connection that sends a few bytes costs a few bytes, not a chunk to allocate and
    // clear (connections without the token may come and go by thousands a second).
    Bytes readBuffer = Bytes(kReadChunk);

    // Wakes the server thread: from its poll, or from standing still (frozen).
    void Wake() {
        const char c = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeWrite, &c, 1);
        changed.notify_all();
    }

    void Run();
    // Once Run has ended, for whatever reason: closes every connection and the listening
    // socket, and marks the server dead and stopping, so that nothing waits for the thread.
    void Finish();
    // Takes what waits in the accept queue, until it is empty or kAcceptsPerTurn are taken: a
    // connection beyond the bound
    // takes the place of one that has not shown the session token (see GiveWay), or is closed at
    // once when every connection has shown it; out of descriptors, it takes the descriptor of
    // one that has not shown the token, or, when every connection has, the server stops
    // accepting for kAcceptPause.
    void Accept();
    // Room for one more connection: false when the bound is reached and every connection has
    // shown the session token; else true, after closing one that has not (GiveWay), when the
    // bound is reached.
    bool MakeRoom();
    // Closes a connection without the session token: one whose client hung up, else, once what
    // the others sent has been taken in (LookAtWaiting), the oldest that has said nothing, else
    // the oldest. So a client that exchanges its set-up keeps its connection while connections
    // that say nothing come, however fast they come. False when every connection has shown the
    // token.
    bool GiveWay();
    // Takes in, at once, what the open connections without the session token sent (one poll
    // without waiting): those whose client hung up are closed. True when one was closed.
    bool LookAtWaiting();
    // The open connection without the session token that goes first: the oldest that has said
    // nothing, else the oldest; nullptr when none.
    Connection* FirstToGo();
    // Closes the connection in the middle of a turn (the list drops it at the turn's end).
    void Drop(Connection& connection);
    // Closes the connection when it has not shown the session token, or not completed a request
    // it began, in time; else answers when it must have.
    std::optional<timing::Clock::time_point> CheckTimes(Connection& connection, timing::Clock::time_point now);
    // Reads what the client sent; at its end (or an error) the connection is closing.
    void Receive(Connection& connection);
    // Answers the next complete request of the connection's input (each connection has one
    // request answered per turn, so that a client's pipeline never holds up another's answer
    // for more than one of its requests), unless a reply of it waits for its script; true when
    // input is left over.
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
    void Record(const std::uint8_t* request, std::size_t size);
    // Builds the reply to the request at the start of `buffer`, `size` bytes received (lock held).
    std::optional<Bytes> Answer(const std::uint8_t* buffer, std::size_t size, std::size_t& consumed, bool& malformed);
    Bytes Header(std::uint32_t state, std::uint32_t error, std::uint32_t type) const;
    Bytes Command(const Guid& device, const std::uint8_t* payload, std::size_t size);
    // A change of a device document, refused and undone when it would take the document past the
    // size a document file may have.
    std::pair<std::uint8_t, Bytes> Change(Device& device, std::uint8_t code, const std::string& name,
                                          const Bytes& value);
    std::pair<std::uint8_t, Bytes> Document(Device& device, std::uint8_t code,
                                            const std::string& name, const Bytes& value);
    // Takes a served device out of the session, its documents kept (the lock held).
    bool Withdraw(const Guid& id);
    // Drops the records listed without a device of the id. The lock is held.
    void DropListedOnly(const Guid& id);
};

void MockServer::Impl::Record(const std::uint8_t* request, std::size_t size) {
    ++requestCount;
    if (keepRecords) {
        requests.emplace_back(request, request + size);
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

std::optional<Bytes> MockServer::Impl::Answer(const std::uint8_t* buffer, std::size_t received,
                                              std::size_t& consumed, bool& malformed) {
    consumed = 0;
    malformed = false;
    answeredCommand = false;
    answeredClient.reset();
    if (received < 8) {
        return std::nullopt;
    }
    const std::uint32_t magic = GetU32Le(buffer);
    if (magic != MockSessionState::kRequestMagic && magic != MockSessionState::kRequestMagicRole0) {
        malformed = true;
        return std::nullopt;
    }
    const std::uint32_t state = GetU32Le(buffer + 4);
    const bool header = state >= 1 && state <= 4 && received >= 24 &&
                        clients.count(sl::ReadGuidBytes(buffer + 8)) != 0;
    if (!header) {
        if (received < MockSessionState::kInitSize) {
            return std::nullopt;
        }
        consumed = MockSessionState::kInitSize;
        Record(buffer, MockSessionState::kInitSize);
        const Guid client = sl::ReadGuidBytes(buffer + 4);
        clients[client] = ClientSession{};
        answeredClient = client;
        Bytes out;
        PutU32Le(out, MockSessionState::kReplyMagic);
        PutGuid(out, client);
        PutGuid(out, serverId);
        return out;
    }
    if (received < 28) {
        return std::nullopt;
    }
    const std::uint32_t type = GetU32Le(buffer + 24);
    std::size_t size = 0;
    if (state == MockSessionState::kStateIdentified && type == MockSessionState::kTypeOpenSession) {
        size = MockSessionState::kOpenSessionSize;
    } else {
        if (received < 32) {
            return std::nullopt;
        }
        // Only a device command of a selected device carries more than a device id. A larger
        // announcement ends the connection before its bytes are taken in.
        const std::uint32_t length = GetU32Le(buffer + 28);
        const bool command = state == MockSessionState::kStateDeviceSelected && type == MockSessionState::kTypeCommand &&
                             clients.at(sl::ReadGuidBytes(buffer + 8)).state == state;
        if (length > (command ? kMaxCommandPayload : kMaxSessionPayload)) {
            malformed = true;
            return std::nullopt;
        }
        size = 32 + std::size_t{length};
    }
    if (received < size) {
        return std::nullopt;
    }
    consumed = size;
    Record(buffer, size);
    changed.notify_all();
    answeredClient = sl::ReadGuidBytes(buffer + 8);
    ClientSession& client = clients[*answeredClient];
    if (state != client.state) {
        return Header(state, sl::kMockErrorInvalidSession, type);
    }
    const std::uint8_t* payload = buffer + 32;
    const std::size_t payloadSize = size - 32;
    switch (state) {
        case MockSessionState::kStateIdentified: {
            if (type != MockSessionState::kTypeOpenSession) {
                return Header(state, sl::kMockErrorInvalidCommand, type);
            }
            const Guid token = sl::ReadGuidBytes(buffer + 28);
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
    const bool leaving = leavingCommands.count(code) != 0;
    if (leaving && device == devices.end()) {
        result = {sl::kMockStatusServerError, {}};
    } else if (handler != handlers.end()) {
        result = handler->second(deviceId, code, name, value);
        if (leaving && result.first == sl::kMockStatusSuccess) {
            Withdraw(deviceId);
        }
    } else if (device == devices.end()) {
        result = {sl::kMockStatusServerError, {}};
    } else if (PathKeyCount(name) > kMaxPathKeys) {
        // Deeper than any document the server serves, and a document as deep would be copied
        // (its defaults are built from it) by a recursion as deep.
        result = {change ? sl::kMockStatusMockSetError : sl::kMockStatusMockGetError, {}};
    } else if (!change) {
        result = Document(device->second, code, name, value);
    } else {
        result = Change(device->second, code, name, value);
    }
    Bytes out{code, result.first};
    if (!change && result.first == sl::kMockStatusSuccess) {
        PutU32Be(out, static_cast<std::uint32_t>(result.second.size()));
        out.insert(out.end(), result.second.begin(), result.second.end());
    }
    return out;
}

std::pair<std::uint8_t, Bytes> MockServer::Impl::Change(Device& device, std::uint8_t code, const std::string& name,
                                                        const Bytes& value) {
    // A change may not take the document past the size a document file may have (a watched
    // folder's document refuses to be written so large): without the bound, a client could grow
    // the document by a command's size at each set. Each change counts what it changes of the
    // document's written size, within the path it names and the values it puts there, and is
    // undone when the count passes the bound; the rest of the document is never walked nor copied.
    const auto bound = static_cast<std::int64_t>(network::transport::kMaxDocumentBytes);
    const std::pair<std::uint8_t, Bytes> refused{sl::kMockStatusMockSetError, {}};
    mock::MockDocument& doc = device.document;
    if (code == 33) {
        // The document is replaced by one made from the defaults, but for its IoT registration
        // and a room system's hardware, which it keeps as they are: they are moved aside and
        // back, never copied nor walked, and the new size is the old one less what the old
        // document held beside them plus what the new one holds beside them (their lines are the
        // same in both). So a restore costs the defaults and what it replaces, never what it
        // keeps, which a client could otherwise grow to the bound and have copied at each
        // restore. The document it replaces stays readable while the new one is made, and is
        // taken back should the new one not fit.
        try {
            if (!doc.MakeDefaults()) {
                return {0, {}};  // nothing to restore from
            }
        } catch (const std::exception&) {
            return refused;
        }
        // Only what the document holds is kept: the defaults' own registration members count as
        // any other of their members.
        std::vector<mock::KeyPath> paths = HeldPaths(doc.Device(), mock::MockDocument::RegistrationPaths());
        const std::vector<mock::KeyPath> hardware = doc.HardwarePaths();
        paths.insert(paths.end(), hardware.begin(), hardware.end());
        const std::int64_t besideBefore = SizeBeside(doc.Device(), paths);
        Registration registration(paths);
        registration.TakeFrom(doc.Device());
        const auto previous = std::make_shared<json>(std::move(doc.Device()));
        doc.Share(previous);
        const auto takeBack = [&] {
            if (doc.Changed()) {
                registration.TakeFrom(doc.Device());
            }
            registration.PutInto(*previous);
            doc.SetDevice(std::move(*previous));
        };
        auto result = Document(device, code, name, value);
        if (!doc.Changed()) {
            takeBack();
            return result;
        }
        if (!registration.PutInto(doc.Device())) {
            takeBack();
            return refused;
        }
        const std::int64_t size = device.written - besideBefore + SizeBeside(std::as_const(doc).Device(), paths);
        if (size > bound) {
            takeBack();
            return refused;
        }
        doc.SetDevice(std::move(doc.Device()));  // no longer shares the document it replaced
        device.written = size;
        return result;
    }
    const auto keys = [](const mock::KeyPath& path, std::vector<PathStep>& steps) {
        for (const std::string& key : path) {
            steps.push_back(PathStep{key, std::nullopt});
        }
    };
    ChangeScope scope;
    switch (code) {
        case 34:
        case 35:
        case 36:
        case 37:
            keys(SplitPath(name), scope.path);
            break;
        case 38: {
            // The members it resets: those of the defaults at the path whose names hold the text.
            const mock::KeyPath path = SplitPath(name);
            keys(path, scope.path);
            try {
                doc.MakeDefaults();
            } catch (const std::exception&) {
                return refused;
            }
            const json* defaults = &doc.Defaults();
            for (const std::string& key : path) {
                const auto member = defaults->is_object() ? defaults->find(key) : defaults->end();
                defaults = member != defaults->end() ? &*member : nullptr;
                if (defaults == nullptr) {
                    break;
                }
            }
            const std::string text = AsText(value);
            scope.members.emplace();
            if (defaults != nullptr && defaults->is_object()) {
                for (auto member = defaults->begin(); member != defaults->end(); ++member) {
                    if (member.key().find(text) != std::string::npos) {
                        scope.members->push_back(member.key());
                    }
                }
            }
            break;
        }
        case 39: {
            const ArrayElementName element = SplitArrayElement(name);
            keys(element.outer, scope.path);
            scope.path.push_back(PathStep{element.array, std::nullopt});
            scope.path.push_back(PathStep{{}, static_cast<std::size_t>(static_cast<std::int64_t>(element.index))});
            keys(element.inner, scope.path);
            break;
        }
        default:
            return Document(device, code, name, value);  // no document change
    }
    ScopedChange change(doc.Device(), std::move(scope));
    auto result = Document(device, code, name, value);
    const std::int64_t size = device.written + change.Finish(result.first == sl::kMockStatusSuccess);
    if (size > bound) {
        change.Undo();
        return refused;
    }
    device.written = size;
    return result;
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
                Bytes bytes;
                if (found != device.generated.end()) {
                    bytes = found->second;
                } else {
                    // Evaluating may keep what it made in the state member of the property (and
                    // add "state" and a null "dynamicProperties"): counted as a change of them.
                    json& document = doc.Device();
                    const ChangeScope member{{PathStep{"state", std::nullopt}, PathStep{name, std::nullopt}}, std::nullopt};
                    const bool hadTable = document.is_object() && document.contains("dynamicProperties");
                    const std::int64_t before = Footprint(document, member);
                    const auto count = [&] {
                        device.written += Footprint(document, member) - before;
                        if (!hadTable && document.is_object() && document.contains("dynamicProperties")) {
                            device.written += MemberLine("dynamicProperties", 0) +
                                              static_cast<std::int64_t>(WrittenSize(document["dynamicProperties"], 1));
                        }
                    };
                    try {
                        bytes = doc.EvaluateMockProperty(name);
                    } catch (...) {
                        count();
                        throw;
                    }
                    count();
                }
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
        --openConnections;
    }
}

void MockServer::Impl::CloseAll() {
    std::lock_guard<std::mutex> guard(lock);
    for (auto& connection : connections) {
        Close(*connection);
    }
    connections.clear();
    openConnections = 0;
    acceptPausedUntil.reset();
}

void MockServer::Impl::Accept() {
    for (std::size_t i = 0; i < kAcceptsPerTurn; ++i) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const bool descriptors = errno == EMFILE || errno == ENFILE;
            if (descriptors || errno == ENOBUFS || errno == ENOMEM) {
                // A connection that has not shown the session token gives its descriptor to the
                // one waiting. Else the queue stays readable while nothing can be taken from
                // it: wait for a descriptor (a connection that closes) or the pause, not in a
                // busy loop.
                if (descriptors && GiveWay()) {
                    continue;
                }
                acceptPausedUntil = timing::Deadline(kAcceptPause);
            }
            return;
        }
        if (!MakeRoom()) {
            ::close(fd);
            continue;
        }
        // Pieces go out when sent, not when the previous one was acknowledged.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->number = ++connectionCount;
        connection->tokenDue = timing::Deadline(kTokenTimeLimit);
        connections.push_back(std::move(connection));
        ++openConnections;
        std::lock_guard<std::mutex> guard(lock);
        ++accepted;
        changed.notify_all();
    }
}

bool MockServer::Impl::MakeRoom() {
    return openConnections < maxConnections || GiveWay();
}

bool MockServer::Impl::GiveWay() {
    // What came since the turn's poll counts: a client that hung up goes first, and one whose
    // request came meanwhile has said something.
    if (LookAtWaiting()) {
        return true;
    }
    Connection* first = FirstToGo();
    if (first == nullptr) {
        return false;
    }
    Drop(*first);
    return true;
}

bool MockServer::Impl::LookAtWaiting() {
    std::vector<pollfd> entries;
    std::vector<Connection*> waiting;
    for (const auto& connection : connections) {
        if (connection->fd >= 0 && !connection->shownToken && !connection->closing) {
            entries.push_back(pollfd{connection->fd, POLLIN, 0});
            waiting.push_back(connection.get());
        }
    }
    if (entries.empty() || ::poll(entries.data(), entries.size(), 0) <= 0) {
        return false;
    }
    bool closed = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Connection& connection = *waiting[i];
        if ((entries[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0 ||
            connection.Unanswered() >= MockSessionState::kHeaderSize + kMaxCommandPayload) {
            continue;
        }
        Receive(connection);
        if (connection.closing) {
            Drop(connection);
            closed = true;
        } else {
            connection.pending = true;  // what came is answered in the next turn, without waiting
        }
    }
    return closed;
}

Connection* MockServer::Impl::FirstToGo() {
    Connection* first = nullptr;
    for (const auto& connection : connections) {
        if (connection->fd < 0 || connection->shownToken) {
            continue;
        }
        if (first == nullptr || (connection->spoke == first->spoke ? connection->number < first->number : !connection->spoke)) {
            first = connection.get();
        }
    }
    return first;
}

void MockServer::Impl::Drop(Connection& connection) {
    connection.closing = true;
    std::lock_guard<std::mutex> guard(lock);
    Close(connection);
}

std::optional<timing::Clock::time_point> MockServer::Impl::CheckTimes(Connection& connection,
                                                                     timing::Clock::time_point now) {
    // While a reply of the connection waits for its script, the server keeps the client waiting.
    if (connection.closing || !connection.replies.empty()) {
        return std::nullopt;
    }
    std::optional<timing::Clock::time_point> next;
    if (!connection.shownToken) {
        next = connection.tokenDue;
    }
    if (connection.requestDue) {
        next = next ? std::min(*next, *connection.requestDue) : *connection.requestDue;
    }
    if (next && now >= *next) {
        connection.closing = true;
        return std::nullopt;
    }
    return next;
}

void MockServer::Impl::Receive(Connection& connection) {
    ssize_t count = -1;
    int error = 0;
    do {
        count = ::recv(connection.fd, readBuffer.data(), readBuffer.size(), MSG_DONTWAIT);
        error = errno;
    } while (count < 0 && error == EINTR);
    if (count > 0) {
        connection.input.insert(connection.input.end(), readBuffer.begin(), readBuffer.begin() + count);
        connection.spoke = true;
    }
    if (count == 0 || (count < 0 && error != EAGAIN && error != EWOULDBLOCK)) {
        connection.closing = true;
    }
}

bool MockServer::Impl::Serve(Connection& connection) {
    std::size_t consumed = 0;
    if (!connection.closing && connection.replies.empty()) {
        {
            std::lock_guard<std::mutex> guard(lock);
            bool malformed = false;
            std::optional<Bytes> reply = Answer(connection.input.data() + connection.inputStart, connection.Unanswered(),
                                                consumed, malformed);
            if (malformed) {
                connection.closing = true;
                return false;
            }
            if (consumed > 0) {
                connection.inputStart += consumed;
                if (answeredClient) {
                    Attach(connection, *answeredClient);
                    const auto client = clients.find(*answeredClient);
                    if (client != clients.end() && client->second.state >= MockSessionState::kStateSessionOpen) {
                        connection.shownToken = true;
                    }
                }
                changed.notify_all();
            }
            if (reply) {
                MockReplyScript script = answeredCommand && commandScript ? *commandScript : defaultScript;
                if (!scripts.empty()) {
                    script = std::move(scripts.front());
                    scripts.pop_front();
                }
                Outgoing outgoing;
                outgoing.bytes = std::move(*reply);
                outgoing.script = std::move(script);
                connection.replies.push_back(std::move(outgoing));
            }
        }
        Advance(connection);
    }
    // What was answered is dropped from the front only once it is more than what follows it, so
    // that each byte received is moved at most once however many requests a client queues.
    Bytes& input = connection.input;
    if (connection.inputStart == input.size()) {
        input.clear();
        connection.inputStart = 0;
        if (input.capacity() > kReadChunk * 2) {
            Bytes().swap(input);
        }
    } else if (connection.inputStart > kReadChunk && connection.inputStart * 2 > input.size()) {
        input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(connection.inputStart));
        connection.inputStart = 0;
    }
    // Input left after a request: the next turn looks for another one without waiting.
    return consumed > 0 && connection.Unanswered() > 0;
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
            if (c->Unanswered() < MockSessionState::kHeaderSize + kMaxCommandPayload) {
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
            // A connection out of time is closed in this turn, without waiting for it.
            if (const auto due = CheckTimes(*c, now)) {
                wakeAt = wakeAt ? std::min(*wakeAt, *due) : *due;
            }
            busy = busy || c->closing;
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
                std::unique_lock<std::mutex> guard(lock);
                changed.wait(guard, [this] { return !frozen || stopping; });  // frozen: nothing at all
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
        // The connections of this turn's poll entries; those that waited are served before the
        // turn takes new ones (Accept adds to the list), so that a churn of connects costs an
        // open session's request no more than the turn it arrives in.
        const std::size_t polled = connections.size();
        const auto turn = timing::Clock::now();
        for (std::size_t i = 0; i < polled; ++i) {
            Connection& c = *connections[i];
            if (c.fd < 0) {
                continue;  // closed already
            }
            const short revents = entries[i + 2].revents;
            if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                Receive(c);
            }
            if ((revents & POLLOUT) != 0) {
                Flush(c);
            }
            Advance(c);
            c.pending = Serve(c);
            // A request that began and is not yet whole has its time to arrive; none runs while
            // the server holds back a reply or answers what is there.
            if (c.Unanswered() == 0 || c.pending || !c.replies.empty()) {
                c.requestDue.reset();
            } else if (!c.requestDue) {
                c.requestDue = timing::Deadline(kRequestTimeLimit);
            }
            CheckTimes(c, turn);
            if (c.closing) {
                // At once, so that its client's departure comes before what later connections
                // of this turn bring.
                std::lock_guard<std::mutex> guard(lock);
                Close(c);
                acceptPausedUntil.reset();  // a descriptor is free again
            }
        }
        if ((entries[1].revents & POLLIN) != 0 && listenFd >= 0) {
            Accept();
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
    impl_->listenFd = Listen(0, kAcceptBacklog);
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
    device.written = static_cast<std::int64_t>(WrittenSize(std::as_const(device.document).Device(), 0));
    if (!defaults.empty()) {
        device.document.SetDefaults(ParseServedDocument(defaults));
    } else {
        // From the document as it is served, so that nothing a client changes goes into them (a
        // reset then costs the defaults of the served document, whatever a client made of it).
        // Identity members of the wrong kind leave them to be built when first needed, and fail
        // there as they would have failed here.
        try {
            device.document.MakeDefaults();
        } catch (const std::exception&) {
        }
    }
    const Guid id = record.DeviceId();
    std::lock_guard<std::mutex> guard(impl_->lock);
    if (impl_->devices.count(id) == 0) {
        impl_->deviceOrder.push_back(id);
    }
    impl_->devices[id] = std::move(device);
    impl_->DropListedOnly(id);
}

void MockServer::RemoveDevice(const Guid& id) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->devices.erase(id);
    auto& order = impl_->deviceOrder;
    order.erase(std::remove(order.begin(), order.end(), id), order.end());
}

void MockServer::Impl::DropListedOnly(const Guid& id) {
    // A device served under the id is listed as such: a record listed without it goes.
    std::erase_if(listedOnly, [&id](const sl::MockDeviceRecord& record) { return record.DeviceId() == id; });
}

bool MockServer::Impl::Withdraw(const Guid& id) {
    const auto found = devices.find(id);
    if (found == devices.end()) {
        return false;
    }
    withdrawn[id] = std::move(found->second);
    devices.erase(found);
    deviceOrder.erase(std::remove(deviceOrder.begin(), deviceOrder.end(), id), deviceOrder.end());
    return true;
}

bool MockServer::WithdrawDevice(const Guid& id) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->Withdraw(id);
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
    impl_->DropListedOnly(id);
    return true;
}

std::vector<Guid> MockServer::DeviceIds() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->deviceOrder;
}

std::string MockServer::Document(const Guid& id) const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    for (const auto* devices : {&impl_->devices, &impl_->withdrawn}) {
        const auto found = devices->find(id);
        if (found != devices->end()) {
            return found->second.document.Device().dump();
        }
    }
    return {};
}

std::size_t MockServer::DocumentTextSize(const Guid& id) const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    const auto found = impl_->devices.find(id);
    return found == impl_->devices.end() ? 0 : network::transport::DocumentText(found->second.document.Device()).size();
}

void MockServer::SetDocument(const Guid& id, const std::string& document) {
    json parsed = ParseServedDocument(document);
    const auto written = static_cast<std::int64_t>(WrittenSize(parsed, 0));
    std::lock_guard<std::mutex> guard(impl_->lock);
    Device& device = impl_->devices.at(id);
    device.document.SetDevice(std::move(parsed));
    device.written = written;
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

void MockServer::SetLeavingCommand(std::uint8_t code) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->leavingCommands.insert(code);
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

namespace {

// The script of a fault kind of SetFault; false for a kind it does not know.
bool FaultScript(const std::string& kind, MockReplyScript& script) {
    script = MockReplyScript{};
    if (kind == "none") {
        return true;
    }
    if (kind == "garbage") {
        // The command reply (after the 36-byte frame head) starts with a byte of no reply kind.
        script.edit = [](Bytes& bytes) {
            for (std::size_t i = 36; i < bytes.size(); ++i) {
                bytes[i] = 0x20;
            }
        };
        return true;
    }
    if (kind == "oversize") {
        script.edit = [](Bytes& bytes) {
            if (bytes.size() >= 36) {
                bytes[32] = bytes[33] = bytes[34] = 0xFF;
                bytes[35] = 0x7F;
            }
        };
        return true;
    }
    if (kind == "short") {
        // The frame stays whole; the command reply inside it lacks its last byte.
        script.edit = [](Bytes& bytes) {
            if (bytes.size() > 36) {
                bytes.pop_back();
                const std::uint32_t length = static_cast<std::uint32_t>(bytes.size() - 36);
                for (int i = 0; i < 4; ++i) {
                    bytes[32 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
                }
            }
        };
        return true;
    }
    if (kind == "stall") {
        script.drop = true;  // for every reply: see SetFault
        return true;
    }
    if (kind == "hangup") {
        script.hangUp = true;
        return true;
    }
    if (kind == "slow") {
        script.delay = std::chrono::milliseconds(500);
        return true;
    }
    return false;
}

}  // namespace

bool MockServer::SetFault(const std::string& kind) {
    MockReplyScript script;
    if (!FaultScript(kind, script)) {
        return false;
    }
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->commandScript.reset();
    impl_->defaultScript = {};
    if (kind == "stall") {
        impl_->defaultScript = std::move(script);
    } else if (kind != "none") {
        impl_->commandScript = std::move(script);
    }
    return true;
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
    const int fd = Listen(impl_->port, kAcceptBacklog);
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

void MockServer::Freeze() {
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        impl_->frozen = true;
    }
    impl_->Wake();  // it stands still from its next look at what it was asked
}

void MockServer::Thaw() {
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        impl_->frozen = false;
    }
    impl_->Wake();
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
