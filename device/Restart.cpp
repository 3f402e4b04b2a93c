// A restart of a device: its claim, its wait, its end and the device's presence while it runs
// (see Restart.h).

#include "device/Restart.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <utility>

#include "Utilities/Logging.h"
#include "Utilities/Text.h"
#include "command/Command.h"
#include "device/Device.h"
#include "firmware/LoadAgent.h"
#include "network/Channel.h"
#include "network/Connection.h"
#include "network/DocumentAside.h"
#include "network/FileConnection.h"

namespace zelkor {

namespace pconn = protocol::connection;
namespace physical = network::physical;
namespace timing = utilities::timing;
using device::command::MakeResponse;
using device::command::Response;
using device::firmware::LoadEvent;

namespace {

constexpr const char* kResetRefused =
    "A firmware update is in progress. Device cannot be reset until it completes.";
constexpr const char* kNotReset =
    "The device was not restarted: its restart request did not reach it.";
constexpr const char* kNoReturn = "The device did not return after its reset.";
constexpr const char* kLetGo = "The device was let go before it was back from its restart.";
constexpr const char* kLoadFailure = "Firmware load failure.";
constexpr const char* kNotSetUp = "The device came back from its reset but could not be set up: ";
constexpr const char* kUpdateHolds =
    "A firmware update is in progress. Configuration properties cannot be set until it completes.";
// How long a device back from a restart pauses before it says so (a kbr6, a QMX hub).
constexpr auto kReturnPause = std::chrono::seconds(5);
// How long the waiter of a restart that passed its bound waits for the end it asked for.
constexpr auto kEndAfterBound = std::chrono::seconds(30);
// How long a load's restart waits at its end for the load to tell how it came out of its
// restart step (a moment after its request went, in practice).
constexpr auto kLoadOutcomeBound = std::chrono::seconds(5);
// How long a device that its place says is back waits for a source of it to come back (its
// monitor's next passes) before its restart ends without it; and a request that found its place
// empty, for its monitor to see that place go. A monitor's look takes what the machine gives it,
// so this bound is real time, at whatever scale the simulated waits run.
constexpr auto kReturnGrace = std::chrono::seconds(2);
timing::Clock::time_point ReturnGraceEnd() {
    return timing::Clock::now() + std::chrono::duration_cast<timing::Clock::duration>(kReturnGrace);
}
constexpr auto kReturnGraceStep = std::chrono::milliseconds(20);

std::shared_ptr<Response> Failure(const char* message) {
    auto response = MakeResponse("ErrorNoActiveConnection");
    response->message = message;
    return response;
}

void Trace(const std::string& what) noexcept {
    try {
        utilities::logging::GlobalTraceAgent().Trace(utilities::logging::kTraceError, 0, nullptr, "Restart: %s",
                                                     what);
    } catch (...) {
    }
}

template <class Step>
void Guarded(const char* where, Step&& step) noexcept {
    try {
        step();
    } catch (const std::exception& e) {
        Trace(std::string(where) + ": " + e.what());
    } catch (...) {
        Trace(std::string(where) + ": unknown error");
    }
}

// The pause between two "Resetting" events of a load's restart.
std::chrono::seconds ResetInterval(std::int32_t productKind) {
    switch (productKind) {
        case pconn::kProductKbr7:
        case pconn::kProductRk47:
            return std::chrono::seconds(3);
        case pconn::kProductQmxSystemHub:
            return std::chrono::seconds(4);
        default:
            return std::chrono::seconds(1);
    }
}

bool IsMockTransport(std::int32_t type) {
    return type == network::transport::kChannelFile || type == network::transport::kChannelMockSocket;
}

}  // namespace

// ---- The restart itself ---------------------------------------------------------------------------

Restart::Restart(Cause cause, std::uint64_t operation, bool reportedByPlace, std::shared_ptr<RestartRequest> request)
    : cause_(cause),
      operation_(operation),
      reportedByPlace_(reportedByPlace),
      request_(std::move(request)),
      ended_(promise_.get_future().share()) {}

bool Restart::Running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return end_ == End::kRunning && !ending_;
}

Restart::End Restart::Outcome() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return end_;
}

Restart::End Restart::Await(timing::Duration bound) const {
    if (timing::WaitFor(ended_, bound) != std::future_status::ready) {
        return End::kRunning;
    }
    return ended_.get();
}

bool Restart::Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !std::exchange(taken_, true);
}

bool Restart::Taken() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return taken_;
}

void Restart::MarkAway(const std::wstring& source) {
    std::lock_guard<std::mutex> lock(mutex_);
    away_ = true;
    source_ = source;
}

void Restart::SetSource(const std::wstring& source) {
    std::lock_guard<std::mutex> lock(mutex_);
    source_ = source;
}

bool Restart::Away() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return away_;
}

std::wstring Restart::Source() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return source_;
}

void Restart::NoteUnreached(End end) {
    std::lock_guard<std::mutex> lock(mutex_);
    unreached_ = end;
}

Restart::End Restart::Unreached() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unreached_;
}

void Restart::NoteSourcesChanged() {
    std::lock_guard<std::mutex> lock(mutex_);
    sourcesChanged_ = true;
}

bool Restart::SourcesChanged() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sourcesChanged_;
}

bool Restart::TakeReturnGrace() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !std::exchange(returnGraceTaken_, true);
}

void Restart::Defer(ConnectionPtr connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    deferred_.push_back(std::move(connection));
}

std::vector<Restart::ConnectionPtr> Restart::TakeDeferred() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(deferred_, {});
}

void Restart::ExpectLoadOutcome() {
    std::lock_guard<std::mutex> lock(mutex_);
    expectsLoadOutcome_ = true;
}

bool Restart::ExpectsLoadOutcome() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return expectsLoadOutcome_;
}

void Restart::SetLoadOutcome(std::string failure) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!loadOutcome_) {
            loadOutcome_ = std::move(failure);
        }
    }
    loadOutcomeTold_.notify_all();
}

void Restart::ExpectVersion(std::string version) {
    std::lock_guard<std::mutex> lock(mutex_);
    expectedVersion_ = std::move(version);
}

std::string Restart::ExpectedVersion() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return expectedVersion_;
}

void Restart::LoadGaveFinalEvent() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        loadGaveFinalEvent_ = true;
        if (!loadOutcome_) {
            loadOutcome_ = std::string();
        }
    }
    loadOutcomeTold_.notify_all();
}

bool Restart::FinalEventGivenByLoad() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return loadGaveFinalEvent_;
}

std::optional<std::string> Restart::AwaitLoadOutcome(timing::Duration bound) const {
    std::unique_lock<std::mutex> lock(mutex_);
    timing::WaitFor(loadOutcomeTold_, lock, bound,
                    [this] { return loadOutcome_.has_value() || end_ == End::kStopping; });
    return loadOutcome_;
}

bool Restart::BeginEnd() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (end_ != End::kRunning || ending_) {
        return false;
    }
    ending_ = true;
    return true;
}

bool Restart::Finish(End end) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (end_ != End::kRunning || end == End::kRunning) {
            return false;
        }
        ending_ = true;
        end_ = end;
    }
    promise_.set_value(end);
    loadOutcomeTold_.notify_all();  // an end let go waits for no load's outcome
    return true;
}

void Restart::Answer(std::shared_ptr<Response> response) {
    if (request_) {
        request_->Answer(std::move(response));
    }
}

// ---- The claim: a restart holds the device from its call to its end ------------------------------

std::shared_ptr<Response> Device::ClaimRestart(const std::shared_ptr<RestartRequest>& request) {
    std::lock_guard<std::mutex> lock(claimLock_);
    if (auto refusal = HolderRefusal(Claim::kNone, true)) {
        return refusal;
    }
    if (stopping_.load()) {
        return Failure(kLetGo);  // a device let go restarts no more
    }
    if (Restarting()) {
        // One the device began by itself holds it as well.
        auto refusal = MakeResponse("ErrorFirmwareUpdateInProgress");
        refusal->message = kUpdateHolds;
        return refusal;
    }
    updatingFirmware_.store(true);
    BeginRestart(Restart::Cause::kAsked, NewOperation(), true, request);
    return nullptr;
}

std::shared_ptr<Response> Device::RestartRefusal() const {
    std::lock_guard<std::mutex> lock(claimLock_);
    return HolderRefusal(Claim::kNone, true);
}

std::shared_ptr<Restart> Device::BeginRestart(Restart::Cause cause, std::uint64_t operation, bool reportedByPlace,
                                              std::shared_ptr<RestartRequest> request) {
    std::shared_ptr<Restart> restart;
    {
        std::lock_guard<std::mutex> lock(restartLock_);
        if (restart_ && restart_->Running()) {
            return restart_;  // one at a time: a load's "resetting" during its own restart joins it
        }
        restart_ = std::make_shared<Restart>(cause, operation, reportedByPlace, std::move(request));
        restart = restart_;
    }
    // A device away during its load is the restart's from now on: it keeps it listed and ends it.
    awayDuringLoad_.store(false);
    if (stopping_.load()) {
        // A device let go is waited for by nobody.
        LetGo(restart);
    }
    return restart;
}

std::shared_ptr<Restart> Device::RunningRestart() const {
    std::lock_guard<std::mutex> lock(restartLock_);
    return restart_ && restart_->Running() ? restart_ : nullptr;
}

std::shared_ptr<Restart> Device::RestartOf(std::uint64_t operation) const {
    std::lock_guard<std::mutex> lock(restartLock_);
    return restart_ && restart_->Operation() == operation ? restart_ : nullptr;
}

bool Device::Restarting() const {
    return RunningRestart() != nullptr;
}

bool Device::AbandonRestart(const std::shared_ptr<RestartRequest>& request, bool answeredOtherwise) {
    std::shared_ptr<Restart> restart;
    {
        std::lock_guard<std::mutex> lock(restartLock_);
        if (!request || !restart_ || restart_->Request() != request || !restart_->Running() || restart_->Taken()) {
            return false;
        }
        restart = restart_;
    }
    if (answeredOtherwise) {
        request->Withdraw();
    }
    PostRestartEnd(restart, Restart::End::kNotReached);
    return true;
}

// ---- What a program sees of the device while it restarts -----------------------------------------

bool Device::HandOver(const ConnectionPtr& connection, SourceChange change, std::uint8_t option) {
    const auto restart = RunningRestart();
    if (!restart || !connection) {
        return false;
    }
    if (change == SourceChange::kArrivedOfAnotherProduct) {
        restart->Defer(connection);
        return true;
    }
    restart->NoteSourcesChanged();
    if (change == SourceChange::kWent) {
        std::lock_guard<std::mutex> lock(handOverLock_);
        const bool used = UsesConnection(connection);
        DetachSource(connection);
        if (used && !restart->Away() && HasConnections()) {
            // The source its request was to go through went before the request reached the
            // device (its document renamed within the folder, say): the request goes through a
            // source that remains, as every request of the device does.
            SetUpConfigurationAgent();
            Guarded("load agent", [this] { services_->CreateLoadAgent(*this); });
        }
        return true;
    }
    AttachSource(connection);
    if (!restart->ReportedByPlace()) {
        // A device on a bus is back once a source of it arrives: it is set up again on it.
        Initialize(option);
        EndRestart(restart, Restart::End::kBack, option);
    }
    return true;
}

void Device::OnRestartAway(const std::wstring& source) {
    if (const auto restart = RunningRestart()) {
        restart->MarkAway(source);
    }
}

void Device::OnPlaceReport(const std::wstring& source, Restart::End end) {
    const auto restart = RunningRestart();
    if (!restart || end == Restart::End::kRunning || end == Restart::End::kStopping) {
        return;  // ended already (its bound, the device let go), or cut short by the release
    }
    // A report of another source than the one the restart went from is not this restart's (an
    // earlier restart's power cycle that outlived it).
    if (restart->Away() && restart->Source() != source) {
        return;
    }
    const bool notReached = end == Restart::End::kNotReached || end == Restart::End::kAbsent;
    if (notReached && restart->Away()) {
        return;
    }
    // The report names the source its request went to (the device went from it, or is not there).
    if (notReached) {
        restart->SetSource(source);
        if (restart->Taken() && restart->GetCause() != Restart::Cause::kLoad) {
            // Told as the request returns unanswered: the wait that sent it follows the device to
            // a source that remains, or ends the restart with this.
            restart->NoteUnreached(end);
            return;
        }
    } else if (!restart->Away()) {
        restart->MarkAway(source);
    }
    PostRestartEnd(restart, end);
}

void Device::PostRestartEnd(const std::shared_ptr<Restart>& restart, Restart::End end) {
    if (!restart || !restart->Running()) {
        return;
    }
    SourceStep step = [weak = weak_from_this(), restart, end](std::uint8_t option) {
        if (const auto device = weak.lock()) {
            device->EndRestart(restart, end, option);
        }
    };
    // In the turn of the restart's source (or of any source of the device) in its manager's
    // connection work, so that an arrival or departure its monitor saw is taken in first.
    std::wstring key = restart->Source();
    if (key.empty()) {
        const auto ids = GetConnectionIds();
        key = ids.empty() ? GetDeviceId() : ids.front();
    }
    if (sourceWork_) {
        // False once the manager stops: it stops the device, which ends the restart.
        sourceWork_(key, std::move(step));
        return;
    }
    // No manager: on a thread of the device's own, never on the thread that reports (a channel's,
    // whose request is under way). Without one (the device stops) its release ends the restart.
    try {
        StartThread([step = std::move(step), option = lastOption_.load()] {
            Guarded("restart end", [&] { step(option); });
        });
    } catch (const std::system_error& e) {
        Trace(std::string("restart end: ") + e.what());
    }
}

void Device::StopRestart() {
    if (const auto restart = RunningRestart()) {
        LetGo(restart);
    }
}

void Device::LetGo(const std::shared_ptr<Restart>& restart) {
    if (!restart->Finish(Restart::End::kStopping)) {
        return;
    }
    // It holds the device no longer (a load's update flag is the load's own to let go).
    if (restart->GetCause() != Restart::Cause::kLoad) {
        updatingFirmware_.store(false);
    }
    restart->Answer(Failure(kLetGo));
}

void Device::EndRestart(const std::shared_ptr<Restart>& restart, Restart::End end, std::uint8_t option) {
    if (!restart || end == Restart::End::kRunning) {
        return;
    }
    if (stopping_.load() || end == Restart::End::kStopping) {
        LetGo(restart);
        return;
    }
    if (AwaitReturningSource(restart, end)) {
        return;  // taken again once its source is back
    }
    // One end: from here on the restart runs no longer, and what a program sees of the device
    // follows from its sources again.
    if (!restart->BeginEnd()) {
        return;
    }
    bool sourcesChanged = LetGoOfLostPlaces(*restart, end);
    std::string notSetUp;
    if (end == Restart::End::kBack && HasConnections()) {
        // Set up again (one whose set-up cannot read what it needs is not back), and paused as a
        // device back from a restart does (a kbr6, a hub): what its place holds once that pause
        // is over decides.
        bool paused = false;
        if (!SetUpOnReturn(*restart, sourcesChanged || restart->SourcesChanged(), option, paused, notSetUp)) {
            LetGo(restart);  // told to stop meanwhile
            return;
        }
        if (!notSetUp.empty()) {
            end = Restart::End::kGone;
        } else if (paused) {
            end = JudgeAfterPause(*restart, sourcesChanged);
        }
    }
    if (end == Restart::End::kBack && !HasConnections()) {
        end = Restart::End::kGone;  // nothing to be back through
    }
    if (end == Restart::End::kBack) {
        EndBack(restart);
    } else {
        EndAway(restart, end, sourcesChanged || restart->SourcesChanged(), notSetUp, option);
    }
    // Another product's sources with its id that arrived meanwhile are taken up now.
    for (const auto& connection : restart->TakeDeferred()) {
        if (retake_) {
            Guarded("retake", [&] { retake_(connection); });
        }
    }
}

bool Device::AwaitReturningSource(const std::shared_ptr<Restart>& restart, Restart::End end) {
    if (end != Restart::End::kBack || !restart->ReportedByPlace() || HasConnections() || !restart->Running() ||
        !restart->TakeReturnGrace()) {
        return false;
    }
    // Its place holds its document, but its monitor saw its source go (its folder moved away and
    // back, say) and has yet to announce it again: that arrival is handed over in the device's
    // turn, so the end is taken again, in a later turn, once a source is back or the grace is over.
    try {
        StartOwnThread([restart](std::shared_ptr<Device> device) {
            const auto until = ReturnGraceEnd();
            while (!device->HasConnections() && restart->Running() && timing::Clock::now() < until &&
                   device->PauseUnlessStopping(timing::Duration(kReturnGraceStep))) {
            }
            device->PostRestartEnd(restart, Restart::End::kBack);
        });
        return true;
    } catch (const std::system_error& e) {
        Trace(std::string("restart return grace: ") + e.what());
        return false;
    }
}

bool Device::LetGoOfLostPlaces(const Restart& restart, Restart::End end) {
    bool changed = false;
    const std::wstring source = restart.Source();
    const bool placeLost = end == Restart::End::kGone || end == Restart::End::kAbsent;
    if (placeLost && restart.ReportedByPlace() && !source.empty()) {
        // Its place holds no document of it: the source it went from is none of it any more. Its
        // monitor takes what is there now for another device (one of another id stays in place).
        changed = DetachSource(source);
        if (replaceSource_) {
            Guarded("source replacement", [&] { replaceSource_(source); });
        }
    }
    // Other sources whose documents are gone (their monitor has yet to say so) are none of it:
    // a device does not go on through them.
    return DropVanishedDocuments(source) || changed;
}

bool Device::SetUpOnReturn(Restart& restart, bool sourcesChanged, std::uint8_t option, bool& paused,
                           std::string& notSetUp) {
    // On its document (a mock's is read anew), or on the source that brought it back (set up by
    // its hand-over).
    notSetUp = LookAgainUntilSetUp(restart, restart.ReportedByPlace() || sourcesChanged, option);
    if (stopping_.load()) {
        return false;
    }
    if (!notSetUp.empty()) {
        return true;  // not back: its end says why
    }
    EndSuspension();
    const std::int32_t kind = productKind_.load();
    paused = kind == pconn::kProductKbr6 || kind == pconn::kProductQmxSystemHub;
    if (kind == pconn::kProductQmxSystemHub) {
        Guarded("component refresh", [this] { RefreshComponents(true, true); });
    }
    if (paused) {
        PauseUnlessStopping(kReturnPause);
    }
    return !stopping_.load();
}

Restart::End Device::JudgeAfterPause(const Restart& restart, bool& sourcesChanged) {
    if (network::transport::HoldsTheDevice(PlaceNow(restart.Source()))) {
        return Restart::End::kBack;
    }
    // Its place holds no document of it any more: it did not come back (its document renamed
    // meanwhile is announced by its monitor once this end is over, as an arrival of its own).
    sourcesChanged = LetGoOfLostPlaces(restart, Restart::End::kGone) || sourcesChanged;
    return Restart::End::kGone;
}

network::transport::PlaceHolds Device::PlaceNow(const std::wstring& source) const {
    namespace transport = network::transport;
    for (const auto& facade : Connections()) {
        const auto file = std::dynamic_pointer_cast<physical::FileConnection>(facade->Connection());
        if (!file || file->Path() != source) {
            continue;
        }
        // One that another program's restart holds aside for a moment is its own still.
        const std::filesystem::path path(utilities::Utf16ToUtf8(file->Path()));
        std::error_code error;
        if (std::filesystem::exists(path.string() + transport::kSetAsideSuffix, error)) {
            return transport::PlaceHolds::kOwn;
        }
        return transport::JudgePlace(path, file->ProductWhenFound(), utilities::Utf16ToUtf8(GetDeviceId()));
    }
    return transport::PlaceHolds::kOwn;  // no document of its own to look at: its source says it is back
}

void Device::EndBack(const std::shared_ptr<Restart>& restart) {
    // A load's restart gives the load's final event: whether the load failed at its restart step
    // is known by its thread, which tells it as the device is back (or soon after).
    std::string loadFailure;
    if (restart->ExpectsLoadOutcome()) {
        loadFailure = restart->AwaitLoadOutcome(timing::Duration(kLoadOutcomeBound)).value_or("");
        if (restart->Outcome() == Restart::End::kStopping) {
            return;  // let go meanwhile
        }
    }
    if (const std::string expected = restart->ExpectedVersion();
        loadFailure.empty() && !expected.empty() && FirmwareVersionText() != expected) {
        // A camera back without the version it was handed (its document could not be read as it
        // came back, say) did not take its image.
        loadFailure = kLoadFailure;
    }
    SetUpdateProgress(100);
    {
        std::lock_guard<std::mutex> lock(updateLock_);
        updatingFirmware_.store(false);
    }
    // The answer (an asked restart's, a load's final event) goes out last: once it does, what a
    // program sees of the device agrees with it (listed, connected and taking requests).
    Announce(device::connection::kReconnected);
    if (!restart->FinalEventGivenByLoad()) {
        PublishFinalEvent(restart->Operation(), loadFailure.empty() ? "complete" : "failure", loadFailure.c_str());
    }
    restart->Finish(Restart::End::kBack);
    restart->Answer(MakeResponse("Success"));
    bool speedReset = false;
    {
        std::lock_guard<std::mutex> lock(resetLock_);
        speedReset = std::exchange(usbSpeedReset_, false);
    }
    if (speedReset) {
        AnnounceStatus("usb-speed-reset-finished");
    }
}

void Device::EndAway(const std::shared_ptr<Restart>& restart, Restart::End end, bool sourcesChanged,
                     const std::string& notSetUp, std::uint8_t option) {
    const std::string message = notSetUp.empty() ? FailureOf(*restart, end) : kNotSetUp + notSetUp;
    EndSuspension();
    bool present = HasConnections();
    if (present && sourcesChanged) {
        // It goes on through a source that remains, once set up on it.
        present = LookAgainUntilSetUp(*restart, true, option).empty();
    }
    updatingFirmware_.store(false);
    if (present) {
        Announce(device::connection::kReconnected);
    } else {
        Rest();
        Announce(device::connection::kDisconnected);  // it leaves the list with it
    }
    // The answer goes out last: what a program sees of the device agrees with it then.
    if (!restart->FinalEventGivenByLoad()) {
        PublishFinalEvent(restart->Operation(), "failure", message.c_str());
    }
    restart->Finish(end);
    restart->Answer(Failure(message.c_str()));
}

bool Device::DropVanishedDocuments(const std::wstring& except) {
    bool dropped = false;
    for (const auto& facade : Connections()) {
        const auto file = std::dynamic_pointer_cast<physical::FileConnection>(facade->Connection());
        if (!file || file->Path() == except) {
            continue;
        }
        const std::filesystem::path path(utilities::Utf16ToUtf8(file->Path()));
        if (network::transport::JudgePlace(path, "", "") != network::transport::PlaceHolds::kNothing) {
            continue;
        }
        if (DetachSource(file->Path())) {
            dropped = true;
            // Its monitor announces whatever is there at its next look anew.
            if (replaceSource_) {
                Guarded("source replacement", [&] { replaceSource_(file->Path()); });
            }
        }
    }
    return dropped;
}

void Device::PublishFinalEvent(std::uint64_t operation, const char* phase, const char* message) {
    std::lock_guard<std::mutex> lock(eventMutex_);
    latestEvent_ = std::make_shared<LoadEvent>(LoadEvent{0, 100, phase, message, GetDeviceId(), 0, operation});
    PublishLoadEvent(*latestEvent_);
}

const char* Device::FailureOf(const Restart& restart, Restart::End end) {
    // Not restarted, the device there or not; a load whose device is not there any more for its
    // restart says that it is not back after it, as one that did not come back does.
    const bool load = restart.GetCause() == Restart::Cause::kLoad;
    return end == Restart::End::kGone || (end == Restart::End::kAbsent && load) ? kNoReturn : kNotReset;
}

void Device::EndLoadWithRestart(const std::shared_ptr<Restart>& restart) {
    if (!restart) {
        return;
    }
    // The load's step succeeded: its restart's end gives its final event.
    restart->SetLoadOutcome("");
    AwaitRestart(restart);
}

bool Device::EndLoadAtRestart(const char* failure) {
    const auto restart = resetSeen_.load() ? RestartOf(updateOperation_.load()) : nullptr;
    if (!restart) {
        return false;  // no restart of the load: the load ends by itself
    }
    if (restart->Outcome() != Restart::End::kRunning) {
        // Its end gave the load's final event (a device not back), or its release ends the update.
        return true;
    }
    // The load failed after its device began to restart: the restart ends now (unless its end
    // came first) and gives the load's failure as its final event once what a program sees of
    // the device is settled.
    if (failure != nullptr) {
        restart->SetLoadOutcome(failure);
    } else {
        restart->LoadGaveFinalEvent();
    }
    LeaveRestart(restart);
    return true;
}

Restart::End Device::AwaitRestart(const std::shared_ptr<Restart>& restart) {
    if (!restart) {
        return Restart::End::kGone;
    }
    Restart::End end = restart->Await(timing::Duration(kReturnBound));
    if (end != Restart::End::kRunning) {
        return end;
    }
    // Not back within the bound: it did not come back. The end runs in the device's turn.
    PostRestartEnd(restart, Restart::End::kGone);
    end = restart->Await(timing::Duration(kEndAfterBound));
    return end == Restart::End::kRunning ? Restart::End::kGone : end;
}

void Device::WatchRestart(const std::shared_ptr<Restart>& restart) {
    // A restart that no thread of the device waits for is bounded all the same.
    try {
        StartOwnThread([restart](std::shared_ptr<Device> device) {
            Guarded("restart watch", [&] { device->AwaitRestart(restart); });
        });
    } catch (const std::system_error& e) {
        Trace(std::string("restart watch: ") + e.what());
    }
}

void Device::GiveUpReturn(std::uint8_t option) {
    if (const auto restart = RunningRestart(); restart && !HasConnections()) {
        EndRestart(restart, Restart::End::kGone, option);
    }
}

Restart::End Device::LeaveRestart(const std::shared_ptr<Restart>& restart) {
    // The load failed after its device began to restart, without waiting for its return: the
    // restart ends now unless it is ending already, and the device is there or gone as its
    // sources (or its place's report, when that came first) say.
    PostRestartEnd(restart, Restart::End::kNotReached);
    const Restart::End end = restart->Await(timing::Duration(kEndAfterBound));
    return end == Restart::End::kRunning ? Restart::End::kGone : end;
}

// ---- The reset and its wait -----------------------------------------------------------------------

void Device::HandleLoadEvent(const LoadEvent& event) {
    if (event.code != 0) {
        // A load's restart is one: once it has ended (or the load has, or its device was
        // announced gone without a source left), what its agent still reports of it begins no
        // other.
        const std::uint64_t operation = updateOperation_.load();
        const auto earlier = RestartOf(operation);
        const bool gone = GetPresence() == Presence::kAbsent && !HasConnections();
        if ((earlier && !earlier->Running()) || FinalEventGiven(operation) || gone) {
            return;
        }
        resetSeen_.store(true);
    }
    bool wasSuspended = false;
    {
        std::lock_guard<std::mutex> lock(suspendLock_);
        wasSuspended = statusPollingSuspended_;
        statusPollingSuspended_ = event.code != 0;
    }
    if (wasSuspended) {
        // While the device is resetting only the reset wait's own events reach subscribers.
        return;
    }
    if (event.code != 0) {
        const std::uint64_t operation = updateOperation_.load();
        const auto restart = BeginRestart(Restart::Cause::kLoad, operation, IsMockTransport(AgentTransportType()));
        if (restart->GetCause() == Restart::Cause::kLoad && restart->Operation() == operation) {
            if (updateClaimed_.load()) {
                // The load's thread tells how it came out of its restart step.
                restart->ExpectLoadOutcome();
            }
            if (const auto agent = FirmwareLoadAgent()) {
                restart->ExpectVersion(agent->VersionHandedOver());
            }
            if (!waitForReturn_.load()) {
                // Nothing of the load waits for this restart's end: it is bounded by itself.
                WatchRestart(restart);
            }
        }
        Announce(device::connection::kResetting);
    }
    // The reset wait counts on from this event's progress, and its counts follow the event: both
    // are in place before it starts.
    SetUpdateProgress(static_cast<std::uint8_t>(event.progress & 0xFF));
    PublishLoadEvent(event);
    if (event.code != 0 && waitForReturn_.load()) {
        StartOwnThread([](std::shared_ptr<Device> device) {
            try {
                device->WaitForReset();
            } catch (...) {
                Trace("the reset wait failed");
            }
        });
    }
}

void Device::WaitForReset() {
    const std::int32_t kind = productKind_.load();
    const auto interval = ResetInterval(kind);
    const auto deadline = timing::Deadline(timing::Duration(kReturnBound));
    // The count is the operation's in hand: it ends with it, and never counts for a later one.
    const std::uint64_t operation = updateOperation_.load();
    const auto restart = RestartOf(operation);
    const auto ended = [this, operation, &restart] {
        return updateOperation_.load() != operation || FinalEventGiven(operation) ||
               !restart || !restart->Running();
    };
    while (UpdateProgress() < 100 && !ended()) {
        if (restart->Await(timing::Duration(interval)) != Restart::End::kRunning) {
            return;
        }
        if (timing::Clock::now() > deadline || ended()) {
            // The waiter of the update or reset reports the device that did not come back.
            return;
        }
        std::uint8_t progress = 0;
        {
            std::lock_guard<std::mutex> lock(updateLock_);
            if (updateProgress_ >= 100) {
                return;
            }
            if (kind != pconn::kProductKbr5 && updateProgress_ < 99) {
                ++updateProgress_;
            }
            progress = updateProgress_;
        }
        PublishLoadEvent(LoadEvent{1, progress, "Resetting", "", GetDeviceId(), 0, operation});
    }
}

void Device::Reset(const std::shared_ptr<RestartRequest>& request) {
    std::shared_ptr<Restart> restart;
    bool refused = false;
    {
        // Under the claims' lock, so that a claim checked at the same moment sees the flag. A
        // restart asked of a mock claimed the device when it was asked (ClaimRestart): its wait
        // takes that restart over, and only its own.
        std::lock_guard<std::mutex> lock(claimLock_);
        const auto running = RunningRestart();
        if (request && running && running->Request() == request && running->Take()) {
            restart = running;
        } else {
            refused = updatingFirmware_.exchange(true);
        }
    }
    if (refused) {
        // The refusal is the reset's own: the update in hand does not hear it.
        utilities::event::Publisher<LoadEvent>::Publish(
            LoadEvent{0, 100, "failure", kResetRefused, GetDeviceId(), 0, NewOperation()});
        if (request) {
            auto response = MakeResponse("ErrorFirmwareUpdateInProgress");
            response->message = kResetRefused;
            request->Answer(std::move(response));
        }
        return;
    }
    if (!restart) {
        // A restart of the device's own (a USB speed change) begins here: away from now on.
        restart = BeginRestart(request ? Restart::Cause::kAsked : Restart::Cause::kOwn, NewOperation(),
                               IsMockTransport(AgentTransportType()), request);
        restart->Take();
        Announce(device::connection::kResetting);
    }
    updateOperation_.store(restart->Operation());
    SuspendStatusPolling();
    // The sources the request may go through (the one it went to may be gone by its answer), and
    // the agent on them, as one.
    std::shared_ptr<device::firmware::LoadAgent> agent;
    std::vector<FacadePtr> sources;
    {
        std::lock_guard<std::mutex> lock(handOverLock_);
        sources = Connections();
        agent = FirmwareLoadAgent();
    }
    bool taken = false;
    try {
        if (!agent) {
            throw device::command::kMissingChannelOrArgument;
        }
        taken = agent->ResetDevice(0);
    } catch (...) {
        Trace("no firmware channel to reset the device with");
        taken = false;
    }
    if (!taken) {
        taken = FollowToAnotherSource(restart, sources);
    }
    if (!taken) {
        // The request did not reach the device (it went, or its source did, or there was no
        // channel to send it on): it does not restart, and the restart ends now rather than wait
        // for a return, as its place told.
        const Restart::End unreached = restart->Unreached();
        PostRestartEnd(restart, unreached == Restart::End::kAbsent ? unreached : Restart::End::kNotReached);
    }
    // Answered by its end: once the device is back and takes requests again, or with why it is not.
    AwaitRestart(restart);
}

bool Device::FollowToAnotherSource(const std::shared_ptr<Restart>& restart, const std::vector<FacadePtr>& sources) {
    const std::wstring failed = restart->Source();
    const auto isFailed = [&failed](const FacadePtr& facade) {
        return facade->Connection() && facade->Connection()->IdentityName() == failed;
    };
    const auto place = std::find_if(sources.begin(), sources.end(), isFailed);
    if (restart->Unreached() != Restart::End::kAbsent || place == sources.end() ||
        !std::dynamic_pointer_cast<physical::FileConnection>((*place)->Connection())) {
        return false;
    }
    // Its document is not in its place: renamed within its folder (or copied, then removed), it
    // is seen by its monitor within a pass or two (or was already, as the request went), and
    // handed over to the restart, the arrival before the departure. The request follows it as
    // every request of the device does: once the place is found gone, through a source that
    // remains.
    const auto stillHeld = [&] {
        std::lock_guard<std::mutex> lock(handOverLock_);
        const auto now = Connections();
        return std::any_of(now.begin(), now.end(), isFailed);
    };
    const auto until = ReturnGraceEnd();
    while (restart->Running() && stillHeld() && timing::Clock::now() < until &&
           PauseUnlessStopping(timing::Duration(kReturnGraceStep))) {
    }
    if (!restart->Running() || stillHeld() || !HasConnections()) {
        return false;
    }
    restart->NoteUnreached(Restart::End::kRunning);
    const auto agent = FirmwareLoadAgent();
    try {
        return agent && agent->ResetDevice(0);
    } catch (...) {
        Trace("no firmware channel to reset the device with");
        return false;
    }
}

void Device::RunResetWait(std::shared_ptr<Device> device, std::shared_ptr<RestartRequest> request) {
    if (!device) {
        return;
    }
    Guarded("reset wait", [&device, &request] { device->services_->Reset(device, request); });
    if (!request) {
        return;
    }
    // A restart whose wait never took it over (the wait failed, or the services carry out no
    // restart) ends as one that did not reach its device, there or gone as its sources say; its
    // end answers it, as it answers one that was carried out.
    device->AbandonRestart(request, false);
}

}  // namespace zelkor
