// Device files: the device's file agent with its channels, the transfer flag, and the read, write
// and delete operations. The entries check their guards on the caller's thread; the tasks run on
// the device's file queue and serve the IoT registration and mixer-engine files of cameras and
// simulated devices themselves, and move every other file through the file agent.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command/ConfigurationAgent.h"
#include "command/Exceptions.h"
#include "device/Device.h"
#include "file/FileCatalog.h"
#include "file/TransferAgent.h"
#include "mock/MockChannel.h"
#include "network/Channel.h"
#include "network/Connection.h"
#include "network/FileChannel.h"
#include "protocol/ConnectionFacade.h"
#include "protocol/MockConnectionFacades.h"
#include "protocol/SpiUdpConnectionFacades.h"
#include "protocol/UsbConnectionFacade.h"
#include "protocol/UvcChannelFacade.h"

namespace zelkor {

namespace pconn = protocol::connection;
using device::command::MakeResponse;
using device::command::Response;
using device::file::FileCatalog;
using device::file::TransferAgent;
using json = nlohmann::json;

namespace {

constexpr const char* kUpdateInProgress =
    "A firmware update is in progress. File access will be blocked until it completes.";
constexpr const char* kNoConnection = "The current device has no active connection.";
constexpr const char* kBusy = "Another file transfer is in progress. Retry later";
constexpr const char* kUnsupportedPair = "Unsupported file category/name";
constexpr const char* kIotPayloadMissing =
    "Unable to find iot registration data in payload. Add 'accessKey' and 'deviceId'.";
constexpr const char* kIotPayloadNotText =
    "The iot registration data must give 'accessKey' and 'deviceId' as texts.";
constexpr const char* kIotNotObject =
    "The IoT registration must be a JSON object with \"accessKey\" and \"deviceId\".";
// Put in place of the code that MakeResponse gives for "ErrorRead" or "ErrorWrite", so a caller
// can tell bars that are still starting from a transfer that failed.
constexpr std::uint16_t kBarsNotReady = 11;
constexpr auto kStatusPollWait = std::chrono::seconds(10);

const TransferAgent::ProgressBytes kReadWriteProgress{0x00, 0x02, 0x60, 0x02};
const TransferAgent::ProgressBytes kDeleteProgress{0, 0, 0, 0};

std::shared_ptr<Response> Answer(const char* status, const std::string& message,
                                 const std::string& detail = "") {
    auto response = MakeResponse(status);
    response->message = message;
    response->detail = detail;
    return response;
}

std::string PairDetail(const std::string& category, const std::string& fileName) {
    return "file category/name: " + category + " / " + fileName;
}

// Answers on the caller's own thread and does nothing for an empty callback. It keeps no record of
// earlier calls: the answer stays single because the entries return right after it, before
// anything is queued.
void CallOnce(const Device::ResponseCallback& callback, const std::shared_ptr<Response>& response) {
    if (callback) {
        callback(response);
    }
}

// A callback that passes on only its first answer.
Device::ResponseCallback Once(Device::ResponseCallback callback,
                              std::shared_ptr<std::atomic<bool>> answered) {
    // Copies of the returned callback share one flag through `answered`, so the limit holds across
    // the copies kept by the queued task, the backstop and the file agent.
    return [callback = std::move(callback), answered](std::shared_ptr<Response> response) {
        // The exchange returns the old value, so of several threads answering at once just one
        // sees false and goes on. The flag is tested first, so it is set even when there is no
        // callback to run.
        if (!answered->exchange(true) && callback) {
            callback(std::move(response));
        }
    };
}

// What kind of device answers the file-transfer protocol.
struct Views {
    // Owns the object that the two raw pointers below look into; they are valid only as long as
    // this Views or another owner keeps the channel alive.
    std::shared_ptr<protocol::channel::Facade> channel;
    protocol::channel::Mock* mock = nullptr;
    protocol::channel::Uvc* camera = nullptr;
};

// Both pointers stay null when there is no agent, no "file-transfer" channel, or a channel of
// another type. The callers then treat the device as one that takes plain transfers, and
// PlainTransfer answers for a missing agent.
Views FileViews(const std::shared_ptr<TransferAgent>& agent) {
    Views views;
    if (!agent) {
        return views;
    }
    try {
        views.channel = agent->GetChannel("file-transfer", "");
    } catch (...) {
        return views;
    }
    views.mock = dynamic_cast<protocol::channel::Mock*>(views.channel.get());
    views.camera = dynamic_cast<protocol::channel::Uvc*>(views.channel.get());
    return views;
}

// Why a mock's document could not be used: the channel's own account where it has one (a mock
// document names the file and what is wrong with it), else a plain sentence.
std::string DocumentFailure(const protocol::channel::Mock& mock, const char* plain) {
    const std::string reason = mock.FailureText();
    return reason.empty() ? plain : reason;
}

constexpr const char* kCannotOpen = "The device document cannot be opened.";
constexpr const char* kNotStored = "The device document did not take the change.";

// The mock document texts of the IoT and mixer-engine files, each read or stored in one span.
std::string ReadDocumentText(protocol::channel::Mock& mock, const mock::KeyPath& path) {
    // The document is open only for this one read. Callers that need several values to agree hold
    // a FacadeLock around all their calls, as ReadFileTask does.
    protocol::channel::MockAutoClose open(&mock, false);
    if (!open.IsOpen()) {
        // The exception carries the reason up to ReadFileTask, which turns it into an "ErrorRead"
        // answer.
        throw std::runtime_error(DocumentFailure(mock, kCannotOpen));
    }
    return mock.GetString(path);
}

// Stores every (path, text) in one span; nothing when all were stored and written, else why not.
// (An Open that succeeds clears the mock's reason, so that the reasons read here are this span's.)
std::optional<std::string> WriteDocumentTexts(
    protocol::channel::Mock& mock,
    const std::vector<std::pair<mock::KeyPath, std::string>>& texts) {
    protocol::channel::MockAutoClose open(&mock, true);
    if (!open.IsOpen()) {
        return DocumentFailure(mock, kCannotOpen);
    }
    bool stored = true;
    for (const auto& [path, text] : texts) {
        // SetString stands before `&& stored` so that it runs for each text, even after one was
        // refused. With the operands the other way round, the first refusal would skip the rest.
        stored = mock.SetString(path, text) && stored;
    }
    if (!stored) {
        // Persisting is switched off before the close, so that a span in which one text was
        // refused does not write the ones that were accepted. The order matters: Close acts on the
        // setting it finds.
        open.SetPersist(false);
        open.Close();
        return DocumentFailure(mock, kNotStored);
    }
    // A close that fails without a reason wrote nothing of its own: a served device's changes
    // were made as they came.
    if (!open.Close() && !mock.FailureText().empty()) {
        return mock.FailureText();
    }
    return std::nullopt;
}

bool WriteDocumentText(protocol::channel::Mock& mock, const mock::KeyPath& path,
                       const std::string& text) {
    // WriteDocumentTexts returns a reason on failure and nothing on success, hence the negation:
    // true here means stored.
    return !WriteDocumentTexts(mock, {{path, text}});
}

// The answer to a write of a mock's file: success, or the write's failure and why.
std::shared_ptr<Response> WriteAnswer(const std::optional<std::string>& failure) {
    return failure ? Answer("ErrorWrite", *failure) : Answer("Success", "Success");
}

// A registration text as JSON; null for one that is not JSON, or is nested deeper than a
// document may be (its copies would recurse once per level).
json ParseOrEmpty(const std::string& text) {
    try {
        return network::transport::ParseDocumentText(text);
    } catch (const std::exception&) {
        // A null value is no object, so WriteFileTask answers text that cannot be parsed just as
        // it answers a registration with missing members.
        return json();
    }
}

// Whether a registration object names a member that is not a text.
bool HasNonTextMember(const json& value) {
    // False for a value that is no object, since there are no members to look at; callers test for
    // an object themselves. A missing member does not count either, but one set to null does:
    // {"accessKey": null} gives true.
    if (!value.is_object()) {
        return false;
    }
    for (const char* member : {"accessKey", "deviceId"}) {
        if (value.contains(member) && !value[member].is_string()) {
            return true;
        }
    }
    return false;
}

// The members of an IoT registration that a mock device keeps ("deviceId", "accessKey"), each
// given one replacing the stored one; or the refusal of a registration that holds neither, as a
// JSON object of texts.
std::shared_ptr<Response> IotPair(const std::string& payload,
                                  std::vector<std::pair<mock::KeyPath, std::string>>& texts) {
    // The checks run from the outside in: parsable text, then an object, then members that are
    // texts. Only after these does the loop below call get<std::string>(), which would throw on a
    // member of another type.
    json value;
    try {
        value = network::transport::ParseDocumentText(payload);
    } catch (const std::exception& e) {
        // The library's text after its bracketed id: where and why the parse stopped.
        std::string why = e.what();
        if (const auto end = why.find("] "); end != std::string::npos) {
            why.erase(0, end + 2);
        }
        return Answer("ErrorUnknownArgument", "The IoT registration is not JSON text: " + why);
    }
    if (!value.is_object()) {
        return Answer("ErrorUnknownArgument", kIotNotObject);
    }
    if (HasNonTextMember(value)) {
        return Answer("ErrorUnknownArgument", kIotPayloadNotText);
    }
    // One member is enough here, while a camera needs both. {"deviceId": "d1"} yields a single
    // entry for state/deviceId, and the stored accessKey is left as it was.
    for (const char* member : {"deviceId", "accessKey"}) {
        if (value.contains(member)) {
            texts.push_back({{"state", member}, value[member].get<std::string>()});
        }
    }
    if (texts.empty()) {
        return Answer("ErrorUnknownArgument", kIotPayloadMissing);
    }
    // Null means accepted, with `texts` holding one or two entries ready for WriteDocumentTexts.
    return nullptr;
}

// The key comes first here, while the camera's ReadIotRegistration and WriteIotRegistration take
// the id first. Both are strings, so swapped arguments would compile. The result is JSON indented
// by two spaces, and empty values are kept as "".
std::string RegistrationText(const std::string& accessKey, const std::string& deviceId) {
    json object = json::object();
    object["accessKey"] = accessKey;
    object["deviceId"] = deviceId;
    return object.dump(2);
}

// The message is set to the status name; a caller that wants a sentence there replaces it
// afterwards, as the camera read does. The payload kind marks `valueText` as the part that holds
// the content.
std::shared_ptr<Response> TextAnswer(const char* status, std::string text) {
    auto response = MakeResponse(status);
    response->message = status;
    response->valueText = std::move(text);
    response->payloadKind = device::command::kPayloadText;
    return response;
}

// Compares major, then minor, then build, and moves on only when the parts are equal. The lowest
// version accepted is 9.1.12: 9.1.11 and 8.5.20 fail, while 9.2.0 passes on its minor number and
// 10.0.0 on its major, whatever their builds.
bool CameraSupportsIot(const device::firmware::Firmware& fw) {
    if (fw.major != 9) {
        return fw.major > 9;
    }
    if (fw.minor != 1) {
        return fw.minor > 1;
    }
    return fw.build >= 12;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Agent and flag

void Device::AttachFileTransferChannels() {
    // The new agent is filled completely before it is put in place at the end, so a task that
    // fetches the file agent meanwhile gets the old one and not one with half its channels.
    auto agent = std::make_shared<TransferAgent>(GetProductKind());
    agent->SetFirmware(FirmwareRecord());

    struct Kind {
        std::int32_t connectionType;  // -1: any
        std::function<bool(const pconn::Facade&)> matches;
        const char* base;  // nullptr: USB
    };
    // Each entry is matched on its own, so a device reached over several connections can give the
    // agent channels from each of them. A facade has to pass the class test and, unless the type
    // is -1, the physical connection's type as well.
    const std::vector<Kind> kinds{
        {network::physical::kConnectionUsb,
         [](const pconn::Facade& f) { return dynamic_cast<const pconn::Usb*>(&f) != nullptr; },
         nullptr},
        {network::physical::kConnectionFile,
         [](const pconn::Facade& f) { return dynamic_cast<const pconn::File*>(&f) != nullptr; },
         "mock"},
        {-1,
         [](const pconn::Facade& f) {
             return dynamic_cast<const pconn::SockConnectionFacade*>(&f) != nullptr;
         },
         "mock"},
        {network::physical::kConnectionUdp,
         [](const pconn::Facade& f) {
             return dynamic_cast<const pconn::UDPSockConnectionFacade*>(&f) != nullptr;
         },
         "udp"},
        {network::physical::kConnectionSpi,
         [](const pconn::Facade& f) { return dynamic_cast<const pconn::SPI*>(&f) != nullptr; },
         "spi"},
    };
    const auto connections = Connections();
    for (const auto& kind : kinds) {
        for (const auto& facade : connections) {
            if (!facade || !kind.matches(*facade)) {
                continue;
            }
            const auto& physical = facade->Connection();
            // A facade of the right class but with no physical connection, or one of another type,
            // is passed over and the search goes on to the next facade of this kind.
            if (kind.connectionType >= 0 &&
                (!physical || physical->GetConnectionType() != kind.connectionType)) {
                continue;
            }
            for (const auto& [key, entry] : facade->Channels()) {
                if (!entry) {
                    continue;
                }
                const auto& transport = entry->TransportChannel();
                const std::int32_t transportType = transport ? transport->GetChannelType() : -1;
                // USB goes through all its channels and may add up to three kinds: "hid",
                // "hid-pjp" and "bulk". The last two are added only when the transport below is of
                // the matching type, though their protocol is set in either case.
                if (kind.base == nullptr) {
                    if (key == "fw-file") {
                        entry->SetProtocol("file-transfer");
                        agent->AddChannel("hid", entry);
                    } else if (key == "pjp") {
                        entry->SetProtocol("pjp");
                        if (transportType == network::transport::kChannelHid) {
                            agent->AddChannel("hid-pjp", entry);
                        }
                    } else if (key == "bulk-transfer") {
                        entry->SetProtocol("loopback");
                        if (transportType == network::transport::kChannelBulk) {
                            agent->AddChannel("bulk", entry);
                        }
                    }
                    continue;
                }
                // The other connections give one channel each: the loop ends at the first
                // "fw-file" or "pjp" that Channels() yields. The agent knows it by the base name,
                // or by that name with "-pjp" added, as in "udp" and "udp-pjp".
                if (key == "fw-file") {
                    entry->SetProtocol("file-transfer");
                    agent->AddChannel(kind.base, entry);
                    break;
                }
                if (key == "pjp") {
                    entry->SetProtocol("pjp");
                    agent->AddChannel(std::string(kind.base) + "-pjp", entry);
                    break;
                }
            }
            break;  // only the first facade of each kind
        }
    }

    std::shared_ptr<TransferAgent> previous;
    {
        std::lock_guard<std::mutex> lock(fileAgentLock_);
        // A task already running holds its own reference from FileAgent(), so the old agent lives
        // on until that task lets go of it. Later tasks pick up the new one.
        previous = std::move(fileAgent_);
        fileAgent_ = std::move(agent);
    }
    // The previous agent (and its worker thread) ends here, outside the lock.
}

// Returns a counted reference taken under the lock, so the caller can go on using the agent after
// AttachFileTransferChannels has replaced it.
std::shared_ptr<TransferAgent> Device::FileAgent() const {
    std::lock_guard<std::mutex> lock(fileAgentLock_);
    return fileAgent_;
}

// True means that the flag was clear and this call has set it. A kbr7 first waits on its status
// block, on the caller's thread and before the flag is touched, so that the wait does not make
// other requests look busy.
bool Device::TryBeginFileTransfer() {
    if (GetProductKind() == pconn::kProductKbr7) {
        WaitForNextStatusBlock(kStatusPollWait);
    }
    return !transferInProgress_.exchange(true);
}

bool Device::BarsInitialized() {
    const std::int32_t kind = GetProductKind();
    if (kind != pconn::kProductKbr6 && kind != pconn::kProductKbr7) {
        return true;
    }
    // In seconds, and to be exceeded, not just reached: a kbr6 reporting an up time of 30 is not
    // ready by that measure, and 31 is. The same limit serves the fallback on the time since
    // initialisation.
    const std::int32_t threshold = kind == pconn::kProductKbr7 ? 3 : 30;
    bool up = false;
    if (auto agent = ConfigurationAgent()) {
        try {
            agent->Get("up_time", [&up, threshold](std::shared_ptr<Response> response) {
                up = response && response->code == 200 && threshold < response->value;
            });
        } catch (...) {
            // No channel to ask: the time since initialisation decides.
        }
    }
    if (up) {
        return true;
    }
    // The duration has units of one ten-millionth of a second, counted from the system clock's
    // epoch. LastInitializeTicks() has to use the same unit and epoch for the subtraction below to
    // mean anything.
    const std::int64_t ticks = std::chrono::duration_cast<
        std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    // The division drops the fraction, so a further whole second has to pass. 305,000,000 ticks
    // give 30, which is not above a kbr6's limit of 30; 310,000,000 give 31 and pass. For a kbr7,
    // 40,000,000 ticks give 4, above its limit of 3.
    const std::int64_t seconds = (ticks - LastInitializeTicks()) / 10000000;
    return seconds > threshold;
}

// ------------------------------------------------------------------------------------------------
// Entries

void Device::QueueFileTask(std::function<void(const ResponseCallback&)> task,
                           ResponseCallback callback, HeldClaim held) {
    // Shared by everything that may answer this request: the task, the handlers around it and the
    // backstop. Whichever comes first reaches the caller, and the rest are dropped.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // What the request holds the device with is given up before its answer: a caller that goes
    // on at once finds the device free.
    auto hold = std::make_shared<HeldClaim>(std::move(held));
    // A HeldClaim can be moved but not copied, while this callback is copied several times.
    // Keeping the claim behind a shared pointer lets all copies release the same one, and
    // releasing it again does nothing.
    auto once = Once(
        [hold, callback = std::move(callback)](std::shared_ptr<Response> response) {
            hold->Release();
            if (callback) {
                callback(std::move(response));
            }
        },
        answered);
    // Answers a task that ends without answering, throws, or is dropped unrun.
    class Backstop {
      public:
        explicit Backstop(ResponseCallback answer) : answer_(std::move(answer)) {}
        // Runs when the last reference goes, either the local one below or the one in the queued
        // task. It answers without checking, since Once drops the answer if there has been one.
        // The caller's callback may run from here for the first time, so it must not throw: an
        // exception leaving a destructor ends the program.
        ~Backstop() { answer_(Answer("ErrorTransport", "Transport error.")); }
        // A copy would answer when it was destroyed, possibly before the task had run, and its
        // transport error would then take the place of the real answer.
        Backstop(const Backstop&) = delete;
        Backstop& operator=(const Backstop&) = delete;

      private:
        ResponseCallback answer_;
    };
    auto backstop = std::make_shared<Backstop>(once);
    // Captured beside the raw `this` to keep the device alive until the task has run. It is null
    // for a device that no shared pointer owns; the owner then has to keep the device alive
    // itself.
    auto self = weak_from_this().lock();
    // The task works for the request asked now (a document write's turn counts from then).
    FileQueue().Post([this, self, task = std::move(task), once, backstop,
                      asked = utilities::timing::RequestAskedAt()] {
        const utilities::timing::RequestSpan request(asked);
        // An update that began while the task waited its turn holds the device: nothing is sent.
        if (IsUpdatingFirmware()) {
            once(Answer("ErrorFirmwareUpdateInProgress", kUpdateInProgress));
            return;
        }
        try {
            task(once);
        } catch (const std::exception& e) {
            // If the task answered before it threw, this answer is dropped and the caller keeps
            // the first one.
            once(Answer("ErrorTransport", e.what()));
        } catch (...) {
            once(Answer("ErrorTransport", "Transport error."));
        }
    });
}

void Device::ReadFile(const std::string& category, const std::string& fileName,
                      ResponseCallback callback) {
    // Needed only to tell whether the file is served from a mock document. Unlike a write or a
    // delete, a read takes no claim on the device, so it does not stop an update from beginning;
    // the queued task tests for an update again before it runs.
    const Views views = FileViews(FileAgent());
    if (IsUpdatingFirmware()) {
        return CallOnce(callback, Answer("ErrorFirmwareUpdateInProgress", kUpdateInProgress));
    }
    if (!HasConnections()) {
        return CallOnce(callback, Answer("ErrorNoActiveConnection", kNoConnection));
    }
    if (!BarsInitialized()) {
        auto refusal = Answer("ErrorRead", "Still waiting for bars to initialize.");
        refusal->code = kBarsNotReady;
        return CallOnce(callback, refusal);
    }
    // A mock is tested for first, so its reads neither take the transfer flag nor go through the
    // kbr7's wait for a status block.
    if (views.mock == nullptr && !TryBeginFileTransfer()) {
        return CallOnce(callback, Answer("ErrorTransfer", kBusy));
    }
    QueueFileTask(
        [this, category, fileName](const ResponseCallback& answer) {
            ReadFileTask(category, fileName, answer);
        },
        std::move(callback));
    transferInProgress_.store(false);
}

void Device::WriteFile(const std::string& category, const std::string& fileName,
                       const std::string& payload, ResponseCallback callback, HeldClaim held) {
    // The write holds the device from its call: an update or a restart asked meanwhile is
    // refused, and this write is not refused by one asked after it.
    held = TakeUnlessHeld(std::move(held), Claim::kFileWrite);
    // A file write is refused only because of an update. HolderRefusal lets it through beside a
    // calibration, a reset or other file writes, which are counted and not exclusive.
    if (!held.Taken()) {
        return CallOnce(callback, held.Refusal());
    }
    if (!HasConnections()) {
        return CallOnce(callback, Answer("ErrorNoActiveConnection", kNoConnection));
    }
    if (!BarsInitialized()) {
        auto refusal =
            Answer("ErrorWrite", "Still waiting for bars to initialize. Try again later.");
        refusal->code = kBarsNotReady;
        return CallOnce(callback, refusal);
    }
    // The last of the guards, since it is the one that changes something: once the flag is set, no
    // early return is left that could leave it set.
    if (!TryBeginFileTransfer()) {
        return CallOnce(callback, Answer("ErrorTransfer", kBusy));
    }
    // The names and the payload are copied into the task, which may run after the caller's strings
    // are gone. The claim moves along with the request and is released just before the answer.
    QueueFileTask(
        [this, category, fileName, payload](const ResponseCallback& answer) {
            WriteFileTask(category, fileName, payload, answer);
        },
        std::move(callback), std::move(held));
    transferInProgress_.store(false);
}

void Device::DeleteFile(const std::string& category, const std::string& fileName,
                        ResponseCallback callback, HeldClaim held) {
    // A file-write claim on this device that the caller passes in is kept; any other is released
    // first and a new one is taken. The claim is counted, so several writes and deletes may be
    // waiting together, and an update is refused until the last has been given up.
    held = TakeUnlessHeld(std::move(held), Claim::kFileWrite);
    if (!held.Taken()) {
        return CallOnce(callback, held.Refusal());
    }
    if (!HasConnections()) {
        return CallOnce(callback, Answer("ErrorNoActiveConnection", kNoConnection));
    }
    if (!TryBeginFileTransfer()) {
        // The shared busy text ends without a full stop, so one is added here, and the status is
        // the delete's own.
        return CallOnce(callback, Answer("ErrorDeleteFile", std::string(kBusy) + "."));
    }
    QueueFileTask(
        [this, category, fileName](const ResponseCallback& answer) {
            DeleteFileTask(category, fileName, answer);
        },
        std::move(callback), std::move(held));
    transferInProgress_.store(false);
}

// ------------------------------------------------------------------------------------------------
// Tasks

namespace {

// What a file task starts from: the file id of the pair, the file agent and the kind of channel
// it offers. Empty after answering a pair outside the catalogue.
struct TaskStart {
    std::uint16_t id = 0;
    // Held for the length of the task, so that replacing the device's agent meanwhile does not end
    // the one in use.
    std::shared_ptr<TransferAgent> agent;
    Views views;
};

// An empty result means that the request has been answered, and the caller just returns. Only an
// unsupported pair is handled here; any other exception goes up to the queued task, which answers
// it as a transport error.
std::optional<TaskStart> StartTask(const std::string& category, const std::string& fileName,
                                   const Device::ResponseCallback& answer,
                                   std::shared_ptr<TransferAgent> agent) {
    TaskStart start;
    try {
        start.id = FileCatalog::FileId(category, fileName);
    } catch (const device::command::UnsupportedCommandException& e) {
        answer(Answer("ErrorUnsupportedCommand", e.what(), PairDetail(category, fileName)));
        return std::nullopt;
    }
    // Has to come before the move below, which leaves `agent` empty; FileViews would then find no
    // channel and report neither a mock nor a camera.
    start.views = FileViews(agent);
    start.agent = std::move(agent);
    return start;
}

std::shared_ptr<Response> Unsupported(const std::string& category, const std::string& fileName) {
    return Answer("ErrorUnsupportedCommand", kUnsupportedPair, PairDetail(category, fileName));
}

// Runs a plain transfer with the agent's completion callback set to the request's answer.
template <class Body>
void PlainTransfer(const std::shared_ptr<TransferAgent>& agent, std::uint16_t id,
                   std::uint64_t size, const TransferAgent::ProgressBytes& progress,
                   const Device::ResponseCallback& answer, Body body) {
    // The body does not answer the request itself: the agent does, through the completion
    // callback. If the agent never calls it, the backstop in QueueFileTask answers once the task
    // has ended.
    if (!agent) {
        answer(Answer("ErrorTransport", "Transport error."));
        return;
    }
    // The context and callbacks are set on an agent that all requests share, so they must be in
    // place before the body runs, and two plain transfers must not overlap on it. The progress
    // callback is cleared to drop one left by another user.
    agent->SetTransferContext(id, size, progress);
    agent->SetCompletionCallback(answer);
    agent->SetProgressCallback(nullptr);
    try {
        body(*agent);
    } catch (...) {
        // The agent outlives the request, so the callback is taken off on this path as well as on
        // the normal one. Left there, it could be called for a later transfer. The exception then
        // goes on to the queued task, which answers it.
        agent->SetCompletionCallback(nullptr);
        throw;
    }
    agent->SetCompletionCallback(nullptr);
}

}  // namespace

void Device::ReadFileTask(const std::string& category, const std::string& fileName,
                          const ResponseCallback& answer) {
    const auto start = StartTask(category, fileName, answer, FileAgent());
    if (!start) {
        return;
    }
    const auto& [id, agent, views] = *start;
    const std::int32_t kind = GetProductKind();

    if (views.mock != nullptr && id == device::file::kIotCredentialsFileId) {
        std::shared_ptr<Response> response;
        {
            // Covers all the reads below, each of which opens and closes the document on its own,
            // so that the four texts belong together. The block ends before the answer is given,
            // so the caller's callback runs without the lock.
            protocol::channel::FacadeLock lock(*views.mock);
            try {
                auto& mock = *views.mock;
                const std::string iotBlock = ReadDocumentText(mock, {"state", "iotBlock"});
                const std::string deviceId = ReadDocumentText(mock, {"state", "deviceId"});
                const std::string accessKey = ReadDocumentText(mock, {"state", "accessKey"});
                const std::string credentials = ReadDocumentText(mock, {"credentials"});
                std::string text;
                // The pair counts only when both halves are there. With deviceId "d1" and an empty
                // accessKey it is passed over, and the credentials text and then the iotBlock text
                // are tried, each given back as stored.
                if (!deviceId.empty() && !accessKey.empty()) {
                    text = RegistrationText(accessKey, deviceId);
                } else if (!credentials.empty()) {
                    text = credentials;
                } else if (!iotBlock.empty()) {
                    text = iotBlock;
                } else if (kind == pconn::kProductKbr7) {
                    // Stores the empty object so that the next read finds it as iotBlock. The
                    // result of the store is not looked at: the answer is "{}" either way.
                    WriteDocumentText(mock, {"state", "iotBlock"}, "{}");
                    text = "{}";
                } else {
                    WriteDocumentText(mock, {"state", "accessKey"}, "");
                    WriteDocumentText(mock, {"state", "deviceId"}, "");
                    text = RegistrationText("", "");
                }
                response = TextAnswer("Success", std::move(text));
            } catch (const std::exception& e) {
                response = Answer("ErrorRead", e.what());
                response->payloadKind = device::command::kPayloadText;
            }
        }
        return answer(response);
    }
    if (views.mock != nullptr && id == device::file::kMixerEngineFileId) {
        std::shared_ptr<Response> response;
        {
            protocol::channel::FacadeLock lock(*views.mock);
            try {
                response =
                    TextAnswer("Success", ReadDocumentText(*views.mock, {"state", "mixer-engine"}));
            } catch (const std::exception& e) {
                response = Answer("ErrorRead", e.what());
            }
        }
        return answer(response);
    }
    if (views.camera != nullptr && id == device::file::kIotCredentialsFileId) {
        const auto fw = FirmwareRecord();
        // A camera whose firmware version is not known is treated as one too old, and is not
        // asked.
        if (!fw || !CameraSupportsIot(*fw)) {
            return answer(Answer("ErrorUnsupportedCommand",
                                 "Camera firmware support for IotRegistration begins at version "
                                 "9.1.12"));
        }
        std::string deviceId;
        std::string accessKey;
        const char* status = "Success";
        std::string message = "Success";
        // Zero is success. On a failure the answer still carries a registration text, made from
        // whatever the two strings hold, so callers have to go by the status and not by the
        // presence of text.
        if (views.camera->ReadIotRegistration(deviceId, accessKey) != 0) {
            status = "ErrorRead";
            message = "Unable to read the iot registration data.";
        }
        auto response = TextAnswer(status, RegistrationText(accessKey, deviceId));
        response->message = message;
        return answer(response);
    }
    // Has to stay below the pairs served above. Mocks and cameras do not go on to the agent's
    // transfer, so whatever was not handled by now is refused.
    if (views.mock != nullptr || views.camera != nullptr) {
        return answer(Unsupported(category, fileName));
    }
    PlainTransfer(agent, id, 0, kReadWriteProgress, answer, [](TransferAgent& a) {
        std::vector<std::uint8_t> bytes;
        // ReadPayload runs only if the file was opened. Finish is called on both paths, after the
        // close when the read went well and before it when it did not.
        if (a.OpenFileForRead() && a.ReadPayload(bytes, 0)) {
            a.CloseFile();
            a.Finish(0);
        } else {
            a.Finish(0);
            a.CloseFile();
        }
    });
}

void Device::WriteFileTask(const std::string& category, const std::string& fileName,
                           const std::string& payload, const ResponseCallback& answer) {
    const auto start = StartTask(category, fileName, answer, FileAgent());
    if (!start) {
        return;
    }
    const auto& [id, agent, views] = *start;
    const std::int32_t kind = GetProductKind();

    if (views.mock != nullptr && id == device::file::kIotCredentialsFileId) {
        // A kbr7 keeps any text; the others the id and key of a JSON registration.
        std::vector<std::pair<mock::KeyPath, std::string>> texts;
        if (kind == pconn::kProductKbr7) {
            // Kept as it came, with no check that it is JSON. An empty text counts as no
            // registration in ReadFileTask, so with no pair or credentials stored, writing ""
            // reads back as "{}".
            texts.push_back({{"state", "iotBlock"}, payload});
        } else if (auto refusal = IotPair(payload, texts)) {
            return answer(refusal);
        }
        std::optional<std::string> failure;
        {
            protocol::channel::FacadeLock lock(*views.mock);
            // All texts go in one span, so an id and a key given together are stored together or
            // refused together. The answer is again left until the lock is released.
            failure = WriteDocumentTexts(*views.mock, texts);
        }
        return answer(WriteAnswer(failure));
    }
    if (views.mock != nullptr && id == device::file::kMixerEngineFileId) {
        std::optional<std::string> failure;
        {
            protocol::channel::FacadeLock lock(*views.mock);
            failure = WriteDocumentTexts(*views.mock, {{{"state", "mixer-engine"}, payload}});
        }
        return answer(WriteAnswer(failure));
    }
    if (views.camera != nullptr && id == device::file::kIotCredentialsFileId) {
        const json value = ParseOrEmpty(payload);
        // Both members are required, since the camera's write takes the pair as a whole. A payload
        // that could not be parsed is null here and ends in this refusal too.
        if (!value.is_object() || !value.contains("accessKey") || !value.contains("deviceId")) {
            return answer(Answer("ErrorUnknownArgument", kIotPayloadMissing));
        }
        if (HasNonTextMember(value)) {
            return answer(Answer("ErrorUnknownArgument", kIotPayloadNotText));
        }
        const auto deviceId = value["deviceId"].get<std::string>();
        const auto accessKey = value["accessKey"].get<std::string>();
        // The limit is on the sum, in bytes: 36 + 44 = 80 passes, 36 + 45 = 81 does not. The
        // single lengths are not tested, so 30 + 50 passes as well, although the text names 36 and
        // 44.
        if (deviceId.size() + accessKey.size() > 80) {
            return answer(Answer("ErrorWrite",
                                 "The iot registration data is longer than expected.\n"
                                 "Id length expected to be 36 and was " +
                                     std::to_string(deviceId.size()) +
                                     ", Key length expected to be 44 and was " +
                                     std::to_string(accessKey.size()) + ".\n"));
        }
        if (views.camera->WriteIotRegistration(deviceId, accessKey) != 0) {
            return answer(Answer("ErrorWrite", "Unable to write the iot registration data."));
        }
        return answer(Answer("Success", "Success"));
    }
    if (views.mock != nullptr || views.camera != nullptr) {
        return answer(Unsupported(category, fileName));
    }
    // The size is given to the agent before the file is opened. The body may hold the payload by
    // reference because PlainTransfer runs it before returning.
    PlainTransfer(agent, id, payload.size(), kReadWriteProgress, answer,
                  [&payload](TransferAgent& a) {
                      const std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
                      if (a.OpenFileForWrite() && a.WritePayload(bytes, bytes.size())) {
                          a.CloseFile();
                      }
                      a.Finish(0);
                  });
}

void Device::DeleteFileTask(const std::string& category, const std::string& fileName,
                            const ResponseCallback& answer) {
    const auto start = StartTask(category, fileName, answer, FileAgent());
    if (!start) {
        return;
    }
    const auto& [id, agent, views] = *start;
    const std::int32_t kind = GetProductKind();

    if (views.mock != nullptr && id == device::file::kIotCredentialsFileId) {
        std::optional<std::string> failure;
        {
            protocol::channel::FacadeLock lock(*views.mock);
            // A kbr7 gets "{}" and not an empty text, the same content that a read stores when it
            // finds no registration. The other kinds have both halves emptied in one span.
            if (kind == pconn::kProductKbr7) {
                failure = WriteDocumentTexts(*views.mock, {{{"state", "iotBlock"}, "{}"}});
            } else {
                failure = WriteDocumentTexts(*views.mock,
                                             {{{"state", "accessKey"}, ""}, {{"state", "deviceId"}, ""}});
            }
        }
        return answer(WriteAnswer(failure));
    }
    if (views.camera != nullptr && id == device::file::kIotCredentialsFileId) {
        // The camera keeps its registration; there is nothing to delete.
        return answer(Answer("Success", "Success"));
    }
    // This takes in the mixer-engine file of a mock, which can be read and written but not
    // deleted.
    if (views.mock != nullptr || views.camera != nullptr) {
        return answer(Unsupported(category, fileName));
    }
    // No size to announce, and a progress pattern of its own. The body calls DeleteFile alone,
    // without the Finish that reads and writes end with.
    PlainTransfer(agent, id, 0, kDeleteProgress, answer,
                  [](TransferAgent& a) { a.DeleteFile(); });
}

}  // namespace zelkor
