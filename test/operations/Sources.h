#pragma once

// What the operation tests share: a device manager over one source of mock devices (a watched
// folder, or a session of an in-process mock server that restarts a device it is asked to power
// cycle as the mock_server program does), ways to make a source or a document go and come back,
// and a record of everything each device publishes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Utilities/Bytes.h"
#include "Utilities/Event.h"
#include "Utilities/Text.h"
#include "Utilities/Time.h"
#include "audio/PlaybackEvent.h"
#include "device/ConnectionEvent.h"
#include "device/Device.h"
#include "device/DeviceManager.h"
#include "firmware/LoadEvent.h"
#include "mockserver/MockServer.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace zelkor::test::operations {

namespace timing = utilities::timing;

// The bundled documents the tests run on, by name ("kbr5", "kbr7", "rk47"); the kbr7's firmware
// has the restart ("devadmin_reset", 1.2.0 and later).
std::map<std::string, std::string> BundledDocuments(const std::vector<std::string>& names);

// The id a device of a bundled document is listed under (its serial number).
std::string IdOf(const std::string& document);

// A plain camera image of version 9.2.5 of `size` bytes (the larger, the longer it loads).
SharedBytes CameraImage(std::size_t size);

// What a restart answers when its device was not back, and when its request did not reach it.
inline constexpr const char* kNoReturnMessage = "The device did not return after its reset.";
inline constexpr const char* kNotReachedMessage = "The device was not restarted: its restart request did not reach it.";

// A product that restarts, as the mock document generator makes it: its generator kind and the
// file stem that gives the product, the firmware version, and whether "devadmin_reset" restarts
// it (the others restart at the end of a firmware load).
struct RestartingProduct {
    const char* name;
    std::int32_t kind;
    const char* stem;
    std::int32_t major, minor, build;
    bool restart;
};
// The seed the generator writes for the product (made once per product and process).
std::string GeneratedSeed(const RestartingProduct& product);
// That seed with `id` as its serial number.
std::string SeedWithId(const RestartingProduct& product, const std::string& id);
// The image of a load that restarts the product's device at its end.
SharedBytes RestartingLoadImage(const RestartingProduct& product);
// Renames `from` to `to` (both in `folder`) as an editor of the folder does, holding its writers'
// lock: over what is there, or with `intoFree` only into a free place. True when renamed.
bool RenameAsAnEditor(const std::filesystem::path& folder, const std::filesystem::path& from,
                      const std::filesystem::path& to, bool intoFree = false);
// Writes `text` beside `place` (in `folder`) and renames it into the place as an editor does
// (RenameAsAnEditor); true when renamed (the text written goes again when not).
bool RenameIn(const std::filesystem::path& folder, const std::filesystem::path& place, const std::string& text,
              bool intoFree = false);

// Edits a document as an editor of the folder does, holding its writers' lock from its read to its
// rename, so that no write of the device's own falls between them and is lost: reads the first of
// `from` that can be read (false when none is found within 2 s), writes what `edit` makes of that
// beside `place` (with `link`, into "<stem>.data" and a link to it) and renames it into the place
// (with `intoFree` only into a free place). True when renamed.
bool EditAsAnEditor(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& from,
                    const std::filesystem::path& place, const std::function<std::string(const std::string&)>& edit,
                    bool link, bool intoFree = false);

// A device manager over one source of mock devices.
// The names in a folder, sorted, each after a space; " (no folder)" when it cannot be listed.
std::string FilesOf(const std::filesystem::path& folder);

class Source {
  public:
    virtual ~Source();
    virtual std::string Name() const = 0;
    DeviceManager& Manager() { return *manager_; }
    // The device listed under the id, or null.
    std::shared_ptr<Device> Find(const std::string& id) const;
    // Waits until every id is listed with a connection; false after the (real) bound.
    bool WaitForListed(const std::vector<std::string>& ids,
                       std::chrono::milliseconds bound = std::chrono::seconds(20)) const;
    // The document leaves the source (it is deleted, or leaves the session) and, with PutBack,
    // comes back as it was; false when it cannot be taken away now (it is away already, or
    // aside for a restart).
    virtual bool TakeAway(const std::string& name) = 0;
    virtual void PutBack(const std::string& name) = 0;
    // A new document joins the source (written into the folder, served by the server).
    virtual void Add(const std::string& name, const std::string& document) = 0;
    // The document is taken away and `other` (another product's document) takes its place;
    // PutBack takes that one away again and puts the document back.
    virtual void Replace(const std::string& name, const std::string& other) = 0;
    // The whole source goes (the folder is removed, the server stops) and comes back.
    virtual void Die() = 0;
    virtual void Revive() = 0;
    // The source goes for good (the folder is removed, the server is killed).
    virtual void Kill() = 0;
    // Everything taken away is put back and what a restart left aside is in its place again (once
    // no operation runs).
    virtual void Restore() = 0;
    // The document as it is now (away: as it left).
    virtual nlohmann::json Document(const std::string& name) const = 0;
    // Whether the document's device is restarting now: its document waits aside (a served
    // device is out of its session for its restart).
    virtual bool Restarting(const std::string& name) const = 0;
    // The watched folder of a folder source (wherever it was moved: a descriptor of it follows
    // it); empty for other sources.
    virtual std::filesystem::path Folder() const { return {}; }
    // The in-process server of a source that has one, for the faults it offers; null otherwise.
    virtual MockServer* Server() { return nullptr; }
    // Runs `step` once, the moment a served device is served again after its restart (before any
    // client can have asked it anything); never for a source that serves none.
    virtual void WhenServedAgain(std::function<void()> step) { (void)step; }
    // The manager stops and goes, as the program that used it ends; the documents and the server
    // stay for what a test then checks.
    virtual void EndManager() { manager_.reset(); }

  protected:
    std::unique_ptr<DeviceManager> manager_;
};

using MakeSource = std::unique_ptr<Source> (*)(const std::map<std::string, std::string>&);

// A folder of documents that the manager watches.
std::unique_ptr<Source> MakeFolderSource(const std::map<std::string, std::string>& documents);
// A session of an in-process mock server serving the documents.
std::unique_ptr<Source> MakeServerSource(const std::map<std::string, std::string>& documents);
// One manager over a watched folder of `documents` and, opened after it, a session of an
// in-process mock server serving the documents named in `served` (the same text, so that each is
// a second source of the folder's device). What the interface does to a document is done to the
// folder's; Server() gives the server.
std::unique_ptr<Source> MakeFolderAndServerSource(const std::map<std::string, std::string>& documents,
                                                  const std::vector<std::string>& served);

// Everything a device publishes from its subscription on, with the time it came.
class DeviceRecord {
  public:
    struct Load {
        device::firmware::LoadEvent event;
        timing::Clock::time_point at;
    };
    explicit DeviceRecord(Device& device);
    ~DeviceRecord();
    DeviceRecord(const DeviceRecord&) = delete;
    DeviceRecord& operator=(const DeviceRecord&) = delete;

    // The load events of each operation, in order.
    std::map<std::uint64_t, std::vector<Load>> LoadsByOperation() const;
    // The playback events of each operation, in order.
    std::map<std::uint64_t, std::vector<device::audio::PlaybackEvent>> PlaybackByOperation() const;
    // The connection statuses published, in order (0 connected .. 3 reconnected).
    std::vector<std::int32_t> Connection() const;
    // Those published under that id (the device's own, not its parts').
    std::vector<std::int32_t> ConnectionOf(const std::wstring& id) const;
    // When the last one of that status was published; nothing when none was.
    std::optional<timing::Clock::time_point> LastConnection(std::int32_t status) const;
    // Every connection status with when it came, for a failure's report.
    std::vector<std::pair<std::int32_t, timing::Clock::time_point>> ConnectionTimeline() const;
    // Whether the operation has had its final load event.
    bool LoadEnded(std::uint64_t operation) const;
    bool PlaybackEnded(std::uint64_t operation) const;
    // Every breach of "one final event per operation, nothing after it", as text.
    std::vector<std::string> Breaches() const;

  private:
    // Shared with the handlers: a publish under way as the record goes (unsubscribing does not
    // wait for a call in progress) still writes into live memory.
    struct Data {
        std::mutex mutex;
        std::map<std::uint64_t, std::vector<Load>> loads;
        std::map<std::uint64_t, std::vector<device::audio::PlaybackEvent>> playback;
        std::vector<std::int32_t> connection;
        std::vector<std::wstring> connectionIds;
        std::vector<timing::Clock::time_point> connectionAt;
    };
    std::shared_ptr<Data> data_ = std::make_shared<Data>();
    std::unique_ptr<utilities::event::Subscription> loadToken_;
    std::unique_ptr<utilities::event::Subscription> playbackToken_;
    std::unique_ptr<utilities::event::Subscription> connectionToken_;
};

// The changes of the device list that a manager announces ("device-added", "device-removed"),
// with the time each came.
class ListChanges {
  public:
    explicit ListChanges(DeviceManager& manager);
    ~ListChanges();
    ListChanges(const ListChanges&) = delete;
    ListChanges& operator=(const ListChanges&) = delete;
    // How many times `text` was announced at `since` or later.
    std::size_t Count(const std::string& text, timing::Clock::time_point since = {}) const;
    // Every change with when it came, for a failure's report.
    std::vector<std::pair<std::string, timing::Clock::time_point>> Timeline() const;

  private:
    struct Data {
        std::mutex mutex;
        std::vector<std::pair<std::string, timing::Clock::time_point>> texts;
    };
    std::shared_ptr<Data> data_ = std::make_shared<Data>();
    std::unique_ptr<utilities::event::Subscription> token_;
};

// Whether the manager lists the device (a device listed as one that restarts included).
bool Lists(DeviceManager& manager, const Device& device);

// What a mock server may do wrong: spoil every device command reply (the mock_server program's
// "fault garbage", "fault hangup", "fault short"), send no reply at all ("fault stall"), stand
// still as a stopped process does (SIGSTOP: MockServer::Freeze), or die (and come back).
enum class ServerFault { kGarbage, kHangUp, kShort, kStall, kFreeze, kDeath };
const char* Name(ServerFault fault);
// The fault begins; EndFault ends it (the server answers well again, the dead one revived).
void BeginFault(MockServer& server, ServerFault fault);
void EndFault(MockServer& server, ServerFault fault);

// The name of a connection status as JavaScript hears it ("connected" .. "reconnected").
const char* PresenceName(std::int32_t status);

bool IsFinalLoad(const device::firmware::LoadEvent& event);
bool IsFinalPlayback(const device::audio::PlaybackEvent& event);

// Whether nothing holds the device: a firmware update could be taken now (it is given up again).
bool IsFree(Device& device);

}  // namespace zelkor::test::operations
