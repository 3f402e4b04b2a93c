// The mock-server mock channel: the device document is kept by a mock server and every document
// operation is one numbered request to it over the device's socket channel.

#include "Utilities/MockSession.h"
#include "Utilities/TcpMockClient.h"
#include "Utilities/Time.h"
#include "mock/MockPath.h"
#include "network/SocketChannel.h"
#include "protocol/MockChannelFacades.h"

namespace zelkor::protocol::channel {

namespace {

// Request codes of the document operations: queries travel as gets, changes as sets.
enum MockRequestCode : std::uint8_t {
    kIsDynamic = 1,
    kIsDefaultDynamic = 2,
    kEvaluate = 3,
    kGetString = 4,
    kGetInt = 5,
    kGetInt64 = 6,
    kExists = 7,
    kExistsInDefaults = 8,
    kInputSubscribe = 9,
    kOutputSubscribe = 10,
    kFrames = 11,
    kRestoreDefaults = 33,
    kResetToDefault = 34,
    kSetString = 35,
    kSetInt = 36,
    kSetInt64 = 37,
    kResetMatching = 38,
    kSetArrayElement = 39,
    kPowerCycle = 40,
    kUnsubscribe = 41,
};

Bytes LittleEndian(std::uint64_t value, int width) {
    Bytes bytes;
    for (int i = 0; i < width; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    return bytes;
}

std::uint64_t FromLittleEndian(const Bytes& bytes, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = value << 8 | bytes[static_cast<std::size_t>(i)];
    }
    return value;
}

Bytes TextBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

namespace sock = utilities::socket_library;

// The text of a session error number; the numbers without a text of their own are named.
std::string SessionErrorText(std::int32_t error) {
    if (error == sock::kMockErrorUnexpectedReplyType) {
        return "a reply of another type than the one requested";
    }
    if (error == sock::kMockErrorSuccess || sock::MockSessionError().count(error) == 0) {
        return "session error " + std::to_string(error);
    }
    return sock::MockErrorText(error);
}

std::string StatusText(std::uint8_t status) {
    const auto& names = sock::MockReplyStatus();
    const auto found = names.find(status);
    return found != names.end() ? found->second : "status " + std::to_string(status);
}

std::string Operation(std::uint8_t code, const std::string& name) {
    return "request " + std::to_string(code) + (name.empty() ? std::string() : " (\"" + name + "\")");
}

}  // namespace

// A Read or Write of the facade: the request whose first failure is kept.
class SockChannelFacade::RequestSpan {
  public:
    explicit RequestSpan(SockChannelFacade& facade) : facade_(facade), outer_(!facade.inRequest_) {
        if (outer_) {
            facade_.inRequest_ = true;
            facade_.failure_.clear();
        }
    }
    ~RequestSpan() {
        if (outer_) {
            facade_.inRequest_ = false;
        }
    }
    RequestSpan(const RequestSpan&) = delete;
    RequestSpan& operator=(const RequestSpan&) = delete;

    // Raises the failure of the request, if it had one.
    void Check() const {
        if (outer_ && !facade_.failure_.empty()) {
            throw ChannelFailure(facade_.failure_);
        }
    }

  private:
    SockChannelFacade& facade_;
    bool outer_;
};

template <class Operation>
auto SockChannelFacade::Exchange(Operation operation) {
    std::lock_guard<std::mutex> exchange(network::MockServerMutex());
    return operation();
}

SockChannelFacade::SockChannelFacade(std::shared_ptr<network::transport::SocketChannel> channel)
    : Mock(channel), socket_(std::move(channel)) {}

SockChannelFacade::~SockChannelFacade() {
    if (owner_.load() == std::this_thread::get_id()) {
        depth_ = 1;
        Unlock();
    }
}

void SockChannelFacade::Lock() {
    if (owner_.load() == std::this_thread::get_id()) {
        ++depth_;
        return;
    }
    socket_->DeviceLock().lock();
    owner_ = std::this_thread::get_id();
    depth_ = 1;
}

void SockChannelFacade::Unlock() {
    if (owner_.load() != std::this_thread::get_id()) {
        return;
    }
    if (--depth_ > 0) {
        return;
    }
    owner_ = std::thread::id();
    socket_->DeviceLock().unlock();
}

std::shared_ptr<Packet> SockChannelFacade::Read() {
    FacadeLock lock(*this);
    RequestSpan span(*this);
    std::shared_ptr<Packet> reply = Mock::Read();
    span.Check();
    return reply;
}

bool SockChannelFacade::Write(std::shared_ptr<Packet> packet) {
    FacadeLock lock(*this);
    RequestSpan span(*this);
    const bool written = Mock::Write(std::move(packet));
    span.Check();
    return written;
}

bool SockChannelFacade::NoteFailure(std::uint8_t status, std::uint8_t code, const std::string& name) {
    std::string text;
    if (status == sock::kMockStatusServerError && socket_->LastError() != sock::kMockErrorSuccess) {
        text = "The mock server exchange of " + Operation(code, name) + " failed: " +
               SessionErrorText(socket_->LastError()) + ".";
    } else if (status == sock::kMockStatusInvalidOp && socket_->ForeignReply()) {
        text = "The mock server's reply to " + Operation(code, name) +
               " could not be used: it answers request " +
               std::to_string(*socket_->ForeignReply()) + ".";
    } else if (status == sock::kMockStatusServerError || status == sock::kMockStatusInvalidOp ||
               status == sock::kMockStatusInvalidReplyBuf) {
        text = "The mock server's reply to " + Operation(code, name) + " could not be used: " +
               StatusText(status) + ".";
    } else {
        return false;  // the server's own answer
    }
    Keep(std::move(text));
    return true;
}

void SockChannelFacade::Keep(std::string failure) {
    if (storeFailure_.empty()) {
        storeFailure_ = failure;
    }
    if (inRequest_ && failure_.empty()) {
        failure_ = std::move(failure);
    }
}

bool SockChannelFacade::Query(std::uint8_t code, const std::string& name, Bytes& reply, std::size_t least) {
    reply.clear();
    if (!socket_ || RequestFailed()) {
        return false;
    }
    const std::uint8_t status = Exchange([&] { return socket_->Get(code, name, reply); });
    if (NoteFailure(status, code, name)) {
        reply.clear();
        return false;
    }
    return status == 0 && reply.size() >= least;
}

bool SockChannelFacade::Change(std::uint8_t code, const std::string& name, const Bytes& value) {
    if (!socket_ || RequestFailed()) {
        return false;
    }
    const std::uint8_t status = Exchange([&] { return socket_->Set(code, name, value); });
    return !NoteFailure(status, code, name) && status == 0;
}

bool SockChannelFacade::PowerCycle() {
    if (!Open()) {
        // A server that does not serve the device any more: it is not there.
        const bool absent = socket_ && socket_->LastError() == utilities::socket_library::kMockErrorDeviceIdNotFound;
        ReportRestartEnd(absent ? RestartEnd::kAbsent : RestartEnd::kNotReached);
        return false;
    }
    // Away from the session from the server's answer on: the session's monitor keeps the device
    // while it is, so that its restart alone decides whether it is back. Marked before the
    // request, so that no rescan falls between the device's leaving and the mark.
    const auto client = socket_ ? socket_->Client() : nullptr;
    const std::string device = socket_ ? socket_->GuidText() : std::string();
    if (client) {
        client->SetAwayForRestart(device, true);
    }
    const bool taken = Change(kPowerCycle, "", {});
    const bool withdrawn = !taken && NoLongerServed();
    Close(true);
    if (!taken) {
        if (client) {
            client->SetAwayForRestart(device, false);
        }
        // Not restarted: a device that its server withdrew as the request went is not there any
        // more; one whose server did not take the request (a spoiled reply) still is.
        ReportRestartEnd(withdrawn ? RestartEnd::kAbsent : RestartEnd::kNotReached);
        return false;
    }
    ReportRestartAway();
    // Whether the device is back comes from the server itself, whatever the session's monitor
    // saw of its way out and back.
    const RestartEnd end = WaitForReturn();
    if (client) {
        client->SetAwayForRestart(device, false);
    }
    ReportRestartEnd(end);
    return true;
}

bool SockChannelFacade::NoLongerServed() {
    if (!socket_) {
        return false;
    }
    if (socket_->LastError() == sock::kMockErrorDeviceIdNotFound) {
        return true;
    }
    // Asked anew, whatever the request's own failure was: a selection that the server refuses
    // for want of the device.
    if (Exchange([&] { return socket_->Select(); })) {
        return false;
    }
    return socket_->LastError() == sock::kMockErrorDeviceIdNotFound;
}

Mock::RestartEnd SockChannelFacade::WaitForReturn() {
    // The server restarts a device for a few seconds; past the bound a device's return is no
    // longer waited for anywhere. Each look is one selection, released at once; its failures are
    // no failure of the request that restarted the device.
    constexpr auto kLook = std::chrono::milliseconds(250);
    constexpr auto kBound = std::chrono::minutes(2);
    const auto deadline = utilities::timing::Deadline(kBound);
    const auto client = socket_ ? socket_->Client() : nullptr;
    while (utilities::timing::Clock::now() < deadline) {
        if (!RestartPause(kLook) || !socket_ || (client && client->IsAborted())) {
            return RestartEnd::kStopped;
        }
        if (Exchange([&] { return socket_->Select(); })) {
            Exchange([&] { return socket_->Release(); });
            return RestartEnd::kBack;
        }
    }
    return RestartEnd::kGone;
}

bool SockChannelFacade::Open() {
    if (!socket_ || RequestFailed()) {
        return false;
    }
    if (Exchange([&] { return socket_->Select(); })) {
        SetFailure({});
        storeFailure_.clear();
        return true;
    }
    std::string text = "The mock server did not select the device " + socket_->GuidText() + ": " +
                       SessionErrorText(socket_->LastError()) + ".";
    Keep(text);
    // Also the reason a user of the document outside a request (a device file) gives, as a
    // local document's Open keeps its own.
    SetFailure(std::move(text));
    return false;
}

bool SockChannelFacade::Close(bool) {
    return socket_ && Exchange([&] { return socket_->Release(); });
}

bool SockChannelFacade::IsDynamicProperty(const std::string& name) {
    Bytes reply;
    return Query(kIsDynamic, name, reply, 1) && reply[0] != 0;
}

bool SockChannelFacade::IsDefaultDynamicProperty(const std::string& name) {
    Bytes reply;
    return Query(kIsDefaultDynamic, name, reply, 1) && reply[0] != 0;
}

std::vector<std::uint8_t> SockChannelFacade::EvaluateMockProperty(const std::string& name) {
    Bytes reply;
    return Query(kEvaluate, name, reply, 1) ? reply : Bytes{};
}

std::string SockChannelFacade::GetString(const KeyPath& path) {
    Bytes reply;
    return Query(kGetString, mock::JoinMockPath(path), reply, 1) ? std::string(reply.begin(), reply.end()) : std::string();
}

std::int32_t SockChannelFacade::GetInt(const KeyPath& path) {
    Bytes reply;
    return Query(kGetInt, mock::JoinMockPath(path), reply, 4) ? static_cast<std::int32_t>(FromLittleEndian(reply, 4)) : 0;
}

std::int64_t SockChannelFacade::GetInt64(const KeyPath& path) {
    Bytes reply;
    return Query(kGetInt64, mock::JoinMockPath(path), reply, 8) ? static_cast<std::int64_t>(FromLittleEndian(reply, 8)) : 0;
}

std::uint8_t SockChannelFacade::Exists(const KeyPath& path) {
    Bytes reply;
    return Query(kExists, mock::JoinMockPath(path), reply, 1) ? reply[0] : 0;
}

std::uint8_t SockChannelFacade::ExistsInDefaults(const KeyPath& path) {
    Bytes reply;
    return Query(kExistsInDefaults, mock::JoinMockPath(path), reply, 1) ? reply[0] : 0;
}

std::vector<std::uint8_t> SockChannelFacade::InputAudioStreamSubscribe(std::shared_ptr<std::vector<std::uint8_t>> request) {
    std::string name;
    if (request) {
        for (const auto byte : *request) {
            name += std::to_string(byte) + " ";
        }
    }
    Bytes reply;
    return Query(kInputSubscribe, name, reply, 1) ? reply : Bytes{};
}

std::vector<std::uint8_t> SockChannelFacade::OutputAudioStreamSubscribe(std::uint32_t stream, OutputStreamSettings settings) {
    const std::string name = std::to_string(stream) + "/" + std::to_string(settings.first) + "/" +
                             std::to_string(settings.second) + "/" + std::to_string(settings.third);
    Bytes reply;
    return Query(kOutputSubscribe, name, reply, 1) ? reply : Bytes{};
}

bool SockChannelFacade::AudioStreamUnsubscribe(std::uint32_t stream) {
    return Change(kUnsubscribe, std::to_string(stream), {});
}

std::shared_ptr<std::vector<std::uint8_t>> SockChannelFacade::AudioStreamFrames(std::uint32_t stream) {
    Bytes reply;
    if (!Query(kFrames, std::to_string(stream), reply, 1)) {
        return nullptr;
    }
    return std::make_shared<Bytes>(std::move(reply));
}

void SockChannelFacade::RestoreDefaults() { Change(kRestoreDefaults, "", {}); }

void SockChannelFacade::AddMissingDefaults() {
    // The server keeps the defaults: the whole document is restored from them.
    RestoreDefaults();
}

bool SockChannelFacade::ResetToDefault(const KeyPath& path) {
    return Change(kResetToDefault, mock::JoinMockPath(path), {});
}

bool SockChannelFacade::SetString(const KeyPath& path, const std::string& value) {
    return Change(kSetString, mock::JoinMockPath(path), TextBytes(value));
}

bool SockChannelFacade::SetInt(const KeyPath& path, std::int32_t value) {
    return Change(kSetInt, mock::JoinMockPath(path), LittleEndian(static_cast<std::uint32_t>(value), 4));
}

bool SockChannelFacade::SetInt64(const KeyPath& path, std::int64_t value) {
    return Change(kSetInt64, mock::JoinMockPath(path), LittleEndian(static_cast<std::uint64_t>(value), 8));
}

bool SockChannelFacade::ResetMatchingToDefaults(const KeyPath& path, const std::string& text) {
    return Change(kResetMatching, mock::JoinMockPath(path), TextBytes(text));
}

bool SockChannelFacade::SetArrayElementString(const KeyPath& path, const std::string& arrayName, std::int32_t index,
                                              const KeyPath& innerPath, const std::string& value) {
    std::string name = mock::JoinMockPath(path);
    if (!arrayName.empty()) {
        name += "\\" + arrayName + "[" + std::to_string(index) + "]";
    }
    if (!innerPath.empty()) {
        name += "\\" + mock::JoinMockPath(innerPath);
    }
    return Change(kSetArrayElement, name, TextBytes(value));
}

}  // namespace zelkor::protocol::channel
