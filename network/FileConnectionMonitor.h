#pragma once

// The mock-directory monitor: mock devices live as JSON documents in files whose name ends in
// ".json" inside watched directories (and their subdirectories). The monitor polls the watched
// directories every 100 ms on its monitor thread and keeps a table of the device files it knows;
// when the table changes it asks the base monitor for a rescan, which reads every known file and
// answers one FileConnection per usable file. The base then publishes connected and disconnected
// events by comparing connection names (file paths).
//
// A pass is cheap when nothing changed: each folder's own change stamp is checked, and only a
// folder whose stamp changed is listed again (a subfolder has a stamp of its own). An edit of a
// file in place changes no folder, so the stamp of every known file is looked at on every pass:
// a file that is known but not (yet) a valid document and becomes one is taken in as a new one
// would be, and a document whose file changed is read again: one that now holds another device
// (another product, another id) than the one its connection was announced for is announced as
// that device (see Replaced), whether it was renamed into the place or written there in place. A folder
// that cannot be listed is skipped (traced once) and the walk goes on with the others. Stale
// temporary files of document writes whose process has ended are removed when their folder is
// listed, and a document set aside for a restart that no process holds any more (its process was
// killed) is put back.
//
// A usable document that a reader of this process (a device's request, the monitor itself) finds
// unusable is looked at on every pass from then on, and once it is usable again it is announced
// anew (Renewed), so that whatever was set up from it meanwhile reads it again.
//
// A document is read wherever its file leads (a link to a file elsewhere included); its
// connection's channels write it only while its real path lies in the watched directory it was
// found under.
//
// Generic cameras (documents whose "type" is "generic-uvc") get a connection only while their
// (vendor id, product id) pair, read from "state"/"vid" and "state"/"pid", is managed.
//
// A document that cannot be read, is larger than 16 MiB, is not valid JSON, is nested deeper than
// 256 levels, or holds a member of the wrong type is skipped (and traced once); it never stops
// the other files from being reported. One that turns so after it was reported stays reported
// while its file is there. Documents are parsed once per change of their file, shared with the connections'
// channels (DocumentStore), and a read under way gives up when the monitor stops.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "network/ConnectionMonitor.h"
#include "network/FileChannel.h"
#include "network/UvcChannel.h"

namespace zelkor::network::physical {

class FileConnectionMonitor : public ConnectionMonitor {
  public:
    static constexpr std::chrono::milliseconds kPollInterval{100};

    // `deviceIds`: the managed products; `directories`: watched at once, and their device files
    // are taken in without being parsed; `pollConstant` is kept and not consulted. An error while
    // walking an initial directory (a missing one included) is raised to the caller.
    FileConnectionMonitor(std::vector<DeviceIdPair> deviceIds,
                          std::vector<std::wstring> directories, std::int32_t pollConstant);
    ~FileConnectionMonitor() override;

    std::vector<DeviceIdPair> DeviceIds() const { return deviceIds_.Snapshot(); }

    // One FileConnection per known file that parses and, for a generic camera, has a managed pair,
    // and one per known file reported before (KnownConnections) that no longer parses: its device
    // stays, answering with the reason, until the file is usable again or gone.
    ConnectionList GetConnections() override;

    // Watches the directory (a path naming a file, or any name with an extension, watches its
    // parent), takes in its device files that parse as JSON at once and asks for a rescan.
    // `added` is true when at least one new device file was taken in. A directory that does not
    // exist yet is watched all the same and polled once it exists. Runs on the calling thread.
    void AddDirectory(std::wstring path, bool& added);

    // The same, on the monitor thread (on the calling thread while the monitor is not started),
    // between its polling passes and in the order asked, removals (RemoveDirectoryAsync)
    // included. The answer, whether new device files were taken in, comes when the directory's
    // files have been read. `done`, when given, is called with it first, on the thread that read
    // them. A monitor that stops first answers false (and calls `done` with false on the
    // stopping thread). A relative `path` is taken from the working directory of this call.
    std::shared_future<bool> AddDirectoryAsync(std::wstring path,
                                               std::function<void(bool)> done = nullptr);

    // Stops watching the directory and forgets the device files found under it; false when it
    // was not watched. Asks for no rescan: their connections go at the next rescan. Runs on the
    // calling thread, after a polling pass in progress.
    bool RemoveDirectory(std::wstring path);
    // The same as a request of the monitor thread, as AddDirectoryAsync: it never waits for a
    // pass, and it comes after the adds asked before it. The answer is RemoveDirectory's.
    std::shared_future<bool> RemoveDirectoryAsync(std::wstring path,
                                                  std::function<void(bool)> done = nullptr);

    // One entry {vendor id, product id, friendly name} per known generic-camera document,
    // whatever the managed pairs.
    std::vector<transport::UvcCameraInfo> ReadMockCameraFiles();

    // Copies for inspection.
    std::vector<std::wstring> WatchedDirectories() const;
    std::vector<std::string> KnownFiles() const;
    std::int32_t PollConstant() const { return pollConstant_; }

  protected:
    void Run() override;
    // A document that a reader of this process found unusable since its connection was announced
    // is announced anew once it is usable: whatever was set up from it meanwhile (a device whose
    // product and firmware it could not tell) reads it again.
    bool Renewed(const Connection& known, const Connection& fresh) override;
    // A document that another device's document took the place of (one of another product, or
    // of another id: transport::SourceIdentity::IsAnotherDevice of the device its connection was
    // announced for) is another device: its old connection goes and the new one comes, as a
    // removal followed by an arrival, so that the old device is not kept on the new document, nor
    // the new one left out (nor the old one, once its document is back).
    bool Replaced(const Connection& known, const Connection& fresh) override;
    // The file of that identity is announced anew at the next pass (see Replaced).
    void ReplaceAtNextRescan(const std::wstring& identity) override;

  private:
    struct KnownFile;
    struct Folder;
    struct Listing;
    struct ScanRequest;

    // One polling pass; true when the table changed.
    bool Poll();
    // Lists `root` and every folder below it, remembering each folder's stamp; answers the device
    // files found. A folder that cannot be listed is skipped (traced once); with `raise`, a root
    // that cannot be listed raises std::filesystem::filesystem_error instead. `parent` is the
    // folder `root` was found in (empty for a watched directory), so that forgetting that folder
    // forgets `root` too.
    std::vector<std::string> Walk(const std::filesystem::path& root, bool raise,
                                  const std::string& parent = {});
    // Lists one folder (not below it); false when it cannot be listed.
    bool List(const std::filesystem::path& folder, Listing& listing);
    // Brings the table in line with a fresh listing of a folder that was listed before; true
    // when known files were found gone or new ones taken in. The lock is held.
    bool Reconcile(const std::string& folder, const Listing& listing, std::vector<std::string>& newFolders);
    // Forgets a folder, the folders below it and the files known in them; true when a known file
    // was forgotten. The lock is held.
    bool ForgetFolder(const std::string& folder);
    // Removes the stale temporary files among `names` (in `folder`: regular files only, see
    // CleanUpTemporary); remembers those whose writer may still run to look at them again. The
    // lock is held.
    void SweepTemporaries(const std::filesystem::path& folder, const std::vector<std::string>& names);
    // Puts back the documents among `names` (in `folder`) that restarts set aside and nobody holds
    // any more (RecoverSetAside); remembers those whose restart may still run to look at them
    // again. `restored`, when given, receives the device files put back. The lock is held.
    void RecoverSetAsideDocuments(const std::filesystem::path& folder, const std::vector<std::string>& names,
                                  std::vector<std::string>* restored = nullptr);
    // Whether `now`, the identity of what the known file holds, is another device than the one
    // its announced connection is of (or, not announced yet, than `before`, what it last held).
    bool AnotherDevice(const std::string& file, const transport::DeviceIdentity& before,
                       const transport::DeviceIdentity& now) const;
    // Reads the document of a known file (shared with its channels) and notes what it gave;
    // `used`, when given, receives the store that read it.
    transport::DocumentRead Classify(const std::string& file,
                                     std::shared_ptr<transport::DocumentStore>* used = nullptr);
    void HandleScanRequests();
    // Hands the request to the monitor thread (carries it out here while there is none).
    std::shared_future<bool> Ask(ScanRequest request);
    // Adds or removes the request's directory, then answers it.
    void RunScanRequest(ScanRequest& request);
    // Calls the request's `done` with the answer, then gives the answer.
    static void AnswerScanRequest(ScanRequest& request, bool added);

    DeviceIdList* ManagedIds() override { return &deviceIds_; }
    DeviceIdList deviceIds_;
    const std::int32_t pollConstant_;
    // Raised when the monitor stops: ends document reads of the monitor and of its connections.
    const std::shared_ptr<std::atomic<bool>> stop_;

    // One walk at a time: a polling pass and a directory being added on another thread never
    // take in the same files at once, so the add sees the files it brought as new.
    std::mutex scanMutex_;

    mutable std::mutex lock_;  // guards the members below
    std::vector<std::filesystem::path> watched_;
    std::unordered_map<std::string, KnownFile> known_;
    // The known files that are not valid documents: looked at on every pass.
    std::set<std::string> invalid_;
    // Device files a directory scan found unreadable: entered by the next pass.
    std::set<std::string> unentered_;
    std::map<std::string, Folder> folders_;
    // Temporary files of document writes whose process still ran when they were seen.
    std::set<std::string> temporaries_;
    // Documents set aside by restarts under way when they were seen.
    std::set<std::string> setAside_;
    // The known files whose documents are aside for a restart under way (and whose places hold
    // nothing else): still their devices' documents, unread until they are back.
    std::set<std::string> heldAside_;
    // Identities of files to be announced as another device at the next rescan.
    std::set<std::wstring> replace_;
    std::vector<ScanRequest> requests_;
    std::condition_variable wake_;
};

// The extension test of device files: the extension of the entry's file name is exactly ".json"
// (case-sensitive; a dot-file has no extension).
bool IsDeviceFileName(const std::filesystem::path& path);

}  // namespace zelkor::network::physical
