#pragma once

// One restart of a device, from the first "resetting" it announces to its one end. While it runs,
// the restart alone decides what a program sees of its device:
// - the device is away (Device::Presence::kAway: listed, not connected) from its "resetting",
//   whatever becomes of its sources meanwhile;
// - a source of the device that its manager sees arrive or go is handed to the restart
//   (Device::HandOver), which takes it in without a word: no presence event, no list change, no
//   set-up; another product's arrival with the device's id waits for the restart's end;
// - the restart ends once, decided from what its own place holds once its wait is over (a mock
//   channel's report), from a source that arrives (a device on a bus), from what kept its request
//   from reaching the device, from its bound, or from the device's release. Its end
//   (Device::EndRestart) gives the device's one closing event, "reconnected" while the device
//   has a source and "disconnected" with the list change otherwise, its final load event, its
//   caller's answer, and wakes whoever waits for it. The end runs in the device's turn of its
//   manager's connection work, so that no arrival or departure of a source falls in its middle.
//
// The restart's claim of its device is the update flag that its call sets (Device::ClaimRestart);
// its wait is Await; its end and the hand-over of sources while it runs are Device's members
// defined in Restart.cpp.

#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Utilities/Time.h"
#include "command/Response.h"
#include "device/RestartRequest.h"

namespace zelkor::network::physical {
class Connection;
}

namespace zelkor {

class Restart {
  public:
    // What restarts the device: a caller's request (a set of "devadmin_reset"; the restart answers
    // it), a firmware load at its end (the load's final event is the restart's), or the device's
    // own reset that nobody waits for (a USB speed change, a restart the device announced itself).
    enum class Cause { kAsked, kLoad, kOwn };
    // How it ended: the device is back; it did not come back; its request did not reach the
    // device because it is not there (its place holds no document of it, its server does not
    // serve it); its request did not reach the device otherwise; the device is let go (its
    // program ends). The device of kAbsent is not restarted, and gone as for kGone.
    enum class End { kRunning, kBack, kGone, kAbsent, kNotReached, kStopping };

    using ConnectionPtr = std::shared_ptr<network::physical::Connection>;

    // `reportedByPlace`: a mock device's restart, whose end its channel reports from what the
    // device's place holds once the wait is over; otherwise (a device on a bus) the end is the
    // return of a source of the device.
    Restart(Cause cause, std::uint64_t operation, bool reportedByPlace,
            std::shared_ptr<RestartRequest> request = nullptr);
    Restart(const Restart&) = delete;
    Restart& operator=(const Restart&) = delete;

    Cause GetCause() const { return cause_; }
    std::uint64_t Operation() const { return operation_; }
    bool ReportedByPlace() const { return reportedByPlace_; }
    const std::shared_ptr<RestartRequest>& Request() const { return request_; }

    bool Running() const;
    End Outcome() const;
    // Fulfilled with the end, once it has come.
    std::shared_future<End> Ended() const { return ended_; }
    // Waits for the end at most `bound`: the end, or kRunning when it has not come by then.
    End Await(utilities::timing::Duration bound) const;

    // The wait that carries the restart out takes it over: true for the first call only. An asked
    // restart is claimed by its call (Device::ClaimRestart) and taken over by its wait
    // (Device::Reset) on a thread of its own; one that no wait took over never went further.
    bool Take();
    bool Taken() const;

    // The restart's request reached the device, which is away now (its document aside, or out of
    // its session): `source` names the source it went from.
    void MarkAway(const std::wstring& source);
    bool Away() const;
    // The source the restart's request went to, without the device going (it was not there).
    void SetSource(const std::wstring& source);
    // The identity of the source the restart's request went to (empty before it went).
    std::wstring Source() const;

    // Why the request did not reach the device, as its place told it (kAbsent: no document of
    // it there; kNotReached), before the request returned; kRunning while nothing was told. The
    // wait that carries the restart out (Device::Reset) decides what follows from it.
    void NoteUnreached(End end);
    End Unreached() const;

    // A source of the device arrived or went while the restart ran.
    void NoteSourcesChanged();
    bool SourcesChanged() const;

    // Its place says the device is back while no source of it has come back yet (its monitor saw
    // the source go, its folder moved away and back, say, and has yet to announce it again): true
    // for the first call only, whose end waits a moment for that arrival before it is taken.
    bool TakeReturnGrace();

    // Another product's source with the device's id that arrived while the restart ran: taken up
    // once it has ended (TakeDeferred), as the device of its product when this one is gone, or
    // left out when this one is back. Also a source of the device that its end could not set it
    // up on (Device::SetUpOnReturn): taken up as a source that arrives.
    void Defer(ConnectionPtr connection);
    std::vector<ConnectionPtr> TakeDeferred();

    // The end begins: true for the one call that ends it (the restart runs no longer: what its
    // manager sees of the device's sources is the manager's again); false once it has begun.
    bool BeginEnd();
    // A load's restart: its end gives the load's final event, from how the restart ended and
    // from how the load itself came out of its restart step, which the load's thread tells as
    // soon as it knows it (SetLoadOutcome: "" when the step succeeded, else why the load failed).
    // ExpectLoadOutcome: the end waits for that (bounded) before it gives the final event.
    void ExpectLoadOutcome();
    bool ExpectsLoadOutcome() const;
    void SetLoadOutcome(std::string failure);
    // A camera's load: the version it handed the camera, which the camera must have once it is
    // back for its load to be complete.
    void ExpectVersion(std::string version);
    std::string ExpectedVersion() const;
    // The load failed at a step that gave its own final event: the end gives none.
    void LoadGaveFinalEvent();
    bool FinalEventGivenByLoad() const;
    // The load's outcome once told within `bound`; nothing otherwise.
    std::optional<std::string> AwaitLoadOutcome(utilities::timing::Duration bound) const;

    // Ends the restart: fulfils Ended, once; later calls change nothing. A restart let go ends at
    // once (kStopping), whether its end had begun or not: true when this call ended it.
    bool Finish(End end);
    // Answers the caller of an asked restart, once (nothing for the other causes).
    void Answer(std::shared_ptr<device::command::Response> response);

  private:
    const Cause cause_;
    const std::uint64_t operation_;
    const bool reportedByPlace_;
    const std::shared_ptr<RestartRequest> request_;

    mutable std::mutex mutex_;
    End end_ = End::kRunning;
    bool ending_ = false;
    bool taken_ = false;
    bool away_ = false;
    std::wstring source_;
    bool sourcesChanged_ = false;
    End unreached_ = End::kRunning;
    bool returnGraceTaken_ = false;
    std::vector<ConnectionPtr> deferred_;
    bool expectsLoadOutcome_ = false;
    std::optional<std::string> loadOutcome_;
    std::string expectedVersion_;
    bool loadGaveFinalEvent_ = false;
    mutable std::condition_variable loadOutcomeTold_;
    std::promise<End> promise_;
    std::shared_future<End> ended_;
};

}  // namespace zelkor
