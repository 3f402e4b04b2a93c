#include "network/FileConnectionMonitor.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <iostream>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "Utilities/Logging.h"
#include "Utilities/Text.h"
#include "Utilities/Time.h"
#include "network/DocumentAside.h"
#include "network/FileConnection.h"

namespace zelkor::network::physical {

namespace {

namespace fs = std::filesystem;
namespace logging = utilities::logging;
using Json = nlohmann::json;

constexpr const char* kGenericCameraType = "generic-uvc";

void TraceSkipped(const std::string& file, const char* why) {
    logging::GlobalTraceAgent().Trace(logging::kTraceWarning, logging::kCategoryBase, nullptr,
                                      "Mock device file skipped: %s: %s", file, why);
}

// The path of a directory as the monitor keeps it: without trailing separators, so that the
// folder of every file found below it is spelled the same way.
fs::path WithoutTrailingSeparators(fs::path path) {
    while (path.has_relative_path() && !path.has_filename()) {
        path = path.parent_path();
    }
    return path;
}

// A folder as one path whatever form it is given in: absolute (from the working directory of the
// moment), without "." or ".." steps and without a trailing separator, so that adding and removing
// compare folders, not texts. Links are not followed: a folder watched through a link is watched
// under that second path too.
fs::path Resolved(const fs::path& path) {
    if (path.empty()) {
        return path;
    }
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    return WithoutTrailingSeparators((error ? path : absolute).lexically_normal());
}

// A relative folder argument made absolute from the working directory of the moment: taken when
// the folder is asked for, on the caller's thread, so that a change of the working directory before
// the monitor carries the request out changes nothing.
std::wstring FromWorkingDirectory(std::wstring given) {
    const fs::path path(utilities::Utf16ToUtf8(given));
    if (path.empty() || path.is_absolute()) {
        return given;
    }
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    return error ? given : utilities::Utf8ToUtf16(absolute.string());
}

fs::path ToPath(const std::wstring& given) {
    return Resolved(fs::path(utilities::Utf16ToUtf8(given)));
}

// A file or directory argument names the directory that holds it when its name has an extension.
fs::path DirectoryArgument(const std::wstring& given) {
    const fs::path path(utilities::Utf16ToUtf8(given));
    if (path.has_filename() && path.filename().has_extension()) {
        return Resolved(path.parent_path());
    }
    return Resolved(path);
}

// The line that says why an added path `given` is not the folder watched now, or empty when it
// is one: a path that is missing or is no folder (watched all the same), or a file's name, whose
// folder `directory` is watched instead.
std::string UnwatchedNote(const fs::path& given, const fs::path& directory) {
    std::error_code error;
    const fs::file_status status = fs::status(given, error);
    const bool exists = fs::exists(status);
    if (fs::is_directory(status)) {
        return {};
    }
    const std::string quoted = "\"" + given.string() + "\"";
    if (given == directory) {
        return exists ? quoted + " is not a folder: it is watched, and its documents are taken in "
                                 "once a folder is there"
                      : quoted + " does not exist: it is watched, and its documents are taken in "
                                 "once it does";
    }
    std::string note = exists ? quoted + " is a file, not a folder: the folder that holds it, \"" +
                                    directory.string() + "\", is watched"
                              : quoted + " does not exist: the folder that would hold it, \"" +
                                    directory.string() + "\", is watched";
    if (!fs::is_directory(directory, error)) {
        note += ", and its documents are taken in once it exists";
    }
    return note;
}

// "type" of an object document; empty when the document is no object or has no "type".
// Throws std::runtime_error when "type" is not a string.
std::string ReadType(const Json& document) {
    if (!document.is_object()) {
        return {};
    }
    const auto found = document.find("type");
    if (found == document.end()) {
        return {};
    }
    if (!found->is_string()) {
        throw std::runtime_error(std::string("type must be string, but is ") + found->type_name());
    }
    return found->get<std::string>();
}

// "state"/`key` as a vendor or product id: a decimal text (leading blanks and a sign allowed,
// reading stops at the first non-digit) or a JSON integer; 0 when missing or of another type.
// Throws std::invalid_argument / std::out_of_range for a text without digits or out of range.
std::int32_t ReadId(const Json& document, const char* key) {
    if (!document.is_object()) {
        return 0;
    }
    const auto state = document.find("state");
    if (state == document.end() || !state->is_object()) {
        return 0;
    }
    const auto value = state->find(key);
    if (value == state->end()) {
        return 0;
    }
    if (value->is_string()) {
        return std::stoi(value->get<std::string>());
    }
    if (value->is_number_integer()) {
        return value->get<std::int32_t>();
    }
    return 0;
}

std::wstring ReadFriendlyName(const Json& document) {
    const auto found = document.find("friendlyName");
    if (found == document.end() || !found->is_string()) {
        throw std::runtime_error(std::string("type must be string, but is ") +
                                 (found == document.end() ? "null" : found->type_name()));
    }
    return utilities::Utf8ToUtf16(found->get<std::string>());
}

// The identity of a folder's list of entries: any entry added, removed or renamed in it changes
// its modification time (and its change time).
struct FolderStamp {
    bool valid = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modified = 0;
    std::int64_t changed = 0;
    bool operator==(const FolderStamp&) const = default;
};

std::int64_t Nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// The stamp of a folder; `error` tells why there is none.
FolderStamp FolderStampOf(const fs::path& folder, std::error_code& error) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        error = std::error_code(errno, std::generic_category());
        return {};
    }
    if (!S_ISDIR(info.st_mode)) {
        error = std::make_error_code(std::errc::not_a_directory);
        return {};
    }
    error.clear();
    return {true, static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
            Nanoseconds(info.st_mtim), Nanoseconds(info.st_ctim)};
}

// The wall clock the file system stamps changes with.
std::int64_t WallClockNow() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return Nanoseconds(now);
}

// A folder's stamp is trusted to tell a change only once the folder was listed well after its
// last change: the file system stamps changes coarsely, so a change made just after a listing
// may keep the stamp that listing saw.
constexpr std::int64_t kStampSettleNs = 1000000000;

// Removes a temporary file of a document write that a killed process left (once its writer has
// ended).
transport::TemporaryCleanUp RemoveStaleTemporary(const fs::path& path) {
    const auto cleanUp = transport::CleanUpTemporary(path);
    if (cleanUp == transport::TemporaryCleanUp::kRemoved) {
        logging::GlobalTraceAgent().Trace(logging::kTraceInfo, logging::kCategoryBase, nullptr,
                                          "Stale temporary mock document removed: %s", path.string());
    }
    return cleanUp;
}

// Puts back a document that a restart cut short (its process killed) left aside, once no process
// holds it; `landed`, when given, receives where it went.
transport::SetAsideRecovery PutBackInterruptedRestart(const fs::path& path, fs::path* landed = nullptr) {
    fs::path back;
    const auto recovery = transport::RecoverSetAside(path, &back);
    if (recovery == transport::SetAsideRecovery::kPutBack || recovery == transport::SetAsideRecovery::kKept) {
        logging::GlobalTraceAgent().Trace(logging::kTraceInfo, logging::kCategoryBase, nullptr,
                                          "Mock document of an interrupted restart put back: %s", back.string());
        if (landed != nullptr) {
            *landed = back;
        }
    }
    return recovery;
}

}  // namespace

bool IsDeviceFileName(const fs::path& path) {
    return path.filename().extension() == ".json";
}

// ---- State ----------------------------------------------------------------------------------------

struct FileConnectionMonitor::KnownFile {
    enum class Status { kUnread, kInvalid, kValid };

    std::string folder;  // the folder it was found in, as listed
    Status status = Status::kUnread;
    transport::FileStamp stamp;   // the content last read
    transport::FileStamp traced;  // the content whose failure was last traced
    bool hasTraced = false;
    std::shared_ptr<transport::DocumentStore> store;
    // The store's count of failed reads when last looked at.
    std::uint64_t failures = 0;
    // The identity of the content last read, when it was usable.
    transport::DeviceIdentity identity;
};

struct FileConnectionMonitor::Folder {
    std::string parent;  // the folder it was found in; empty for a watched directory
    FolderStamp stamp;   // as last listed; not valid when it must be listed again
    std::int64_t listedAt = 0;
    bool failed = false;  // its last listing failed (traced once)
};

struct FileConnectionMonitor::Listing {
    FolderStamp stamp;
    std::int64_t listedAt = 0;
    std::vector<std::string> files;        // device files
    std::vector<std::string> folders;      // subfolders (links to folders are not followed)
    // Names of temporary files of document writes, and of documents set aside by restarts.
    std::vector<std::string> temporaries;
    std::vector<std::string> setAside;
    std::string failure;
    bool gone = false;  // the folder does not exist (or is no folder)
};

struct FileConnectionMonitor::ScanRequest {
    std::wstring path;
    bool remove = false;  // a removal instead of an add
    std::shared_ptr<std::promise<bool>> answer;
    std::function<void(bool)> done;
};

// ---- Construction and destruction ---------------------------------------------------------------

FileConnectionMonitor::FileConnectionMonitor(std::vector<DeviceIdPair> deviceIds,
                                             std::vector<std::wstring> directories,
                                             std::int32_t pollConstant)
    : deviceIds_(std::move(deviceIds)),
      pollConstant_(pollConstant),
      stop_(std::make_shared<std::atomic<bool>>(false)) {
    SetKind(kConnectionFile);
    for (const std::wstring& directory : directories) {
        const fs::path path = ToPath(directory);
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (std::find(watched_.begin(), watched_.end(), path) == watched_.end()) {
                watched_.push_back(path);
            }
        }
        for (const std::string& file : Walk(path, true)) {
            std::lock_guard<std::mutex> guard(lock_);
            if (known_.count(file) == 0) {
                KnownFile entry;
                entry.folder = fs::path(file).parent_path().string();
                entry.store = transport::DocumentStore::For(file);
                known_.emplace(file, std::move(entry));
            }
        }
    }
}

FileConnectionMonitor::~FileConnectionMonitor() {
    // Reads under way (of this monitor and of its connections' channels) give up at once.
    stop_->store(true);
    {
        std::lock_guard<std::mutex> guard(lock_);
        wake_.notify_all();
    }
    // The polling thread first (it may ask for a rescan), then the rescans: neither may touch the
    // table once the members below are released.
    try {
        Stop();
    } catch (const std::exception& e) {
        logging::GlobalTraceAgent().Trace(logging::kTraceError, logging::kCategoryBase, nullptr,
                                          "Mock directory monitor stop failed: %s", e.what());
    }
    StopRescans();
    std::vector<ScanRequest> requests;
    {
        std::lock_guard<std::mutex> guard(lock_);
        requests.swap(requests_);
    }
    for (ScanRequest& request : requests) {
        AnswerScanRequest(request, false);
    }
}

// ---- Polling ---------------------------------------------------------------------------------------

void FileConnectionMonitor::Run() {
    SignalReady();
    while (!stop_->load() && !IsStopping()) {
        HandleScanRequests();
        bool changed = false;
        try {
            std::lock_guard<std::mutex> scan(scanMutex_);
            changed = Poll();
        } catch (const std::exception& e) {
            logging::GlobalTraceAgent().Trace(logging::kTraceError, logging::kCategoryBase, nullptr,
                                              "Mock directory poll failed: %s", e.what());
        }
        if (changed) {
            Refresh();
        }
        std::unique_lock<std::mutex> guard(lock_);
        utilities::timing::WaitFor(wake_, guard, kPollInterval,
                                   [this] { return stop_->load() || !requests_.empty(); });
    }
}

void FileConnectionMonitor::HandleScanRequests() {
    std::vector<ScanRequest> requests;
    {
        std::lock_guard<std::mutex> guard(lock_);
        requests.swap(requests_);
    }
    for (ScanRequest& request : requests) {
        RunScanRequest(request);
    }
}

void FileConnectionMonitor::RunScanRequest(ScanRequest& request) {
    bool result = false;
    try {
        if (request.remove) {
            result = RemoveDirectory(request.path);
        } else {
            AddDirectory(request.path, result);
        }
    } catch (const std::exception& e) {
        logging::GlobalTraceAgent().Trace(logging::kTraceError, logging::kCategoryBase, nullptr,
                                          "Mock directory %s failed: %s",
                                          request.remove ? "removal" : "scan", e.what());
    }
    AnswerScanRequest(request, result);
}

void FileConnectionMonitor::AnswerScanRequest(ScanRequest& request, bool added) {
    if (request.done) {
        try {
            request.done(added);
        } catch (...) {
            // The answer below is given whatever the caller's own step did.
        }
    }
    request.answer->set_value(added);
}

bool FileConnectionMonitor::Poll() {
    bool changed = false;
    std::vector<std::pair<std::string, Folder>> folders;
    std::vector<std::string> newRoots;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Device files a directory scan could not read are entered now; the rescan reads them.
        for (const std::string& file : unentered_) {
            if (known_.count(file) == 0) {
                KnownFile entry;
                entry.folder = fs::path(file).parent_path().string();
                entry.store = transport::DocumentStore::For(file);
                known_.emplace(file, std::move(entry));
                changed = true;
            }
        }
        unentered_.clear();
        for (const fs::path& root : watched_) {
            if (folders_.count(root.string()) == 0) {
                newRoots.push_back(root.string());
            }
        }
        folders.assign(folders_.begin(), folders_.end());
    }

    const auto enter = [this, &changed](const std::vector<std::string>& files) {
        std::lock_guard<std::mutex> guard(lock_);
        for (const std::string& file : files) {
            if (known_.count(file) == 0 && unentered_.count(file) == 0) {
                KnownFile entry;
                entry.folder = fs::path(file).parent_path().string();
                entry.store = transport::DocumentStore::For(file);
                known_.emplace(file, std::move(entry));
                changed = true;
            }
        }
    };

    // Watched directories not listed yet (new ones, or ones that did not exist before).
    for (const std::string& root : newRoots) {
        enter(Walk(root, false));
    }

    // Every folder listed before: listed again only when its stamp says it changed.
    for (const auto& [folder, before] : folders) {
        if (stop_->load()) {
            return changed;
        }
        std::error_code error;
        const FolderStamp stamp = FolderStampOf(folder, error);
        if (stamp.valid && stamp == before.stamp && !before.failed &&
            before.stamp.modified < before.listedAt - kStampSettleNs) {
            continue;
        }
        Listing listing;
        const bool listed = List(folder, listing);
        std::vector<std::string> newFolders;
        {
            std::lock_guard<std::mutex> guard(lock_);
            const auto entry = folders_.find(folder);
            if (entry == folders_.end()) {
                continue;  // forgotten meanwhile
            }
            if (!listed) {
                if (listing.gone) {
                    changed = ForgetFolder(folder) || changed;
                } else if (!entry->second.failed) {
                    entry->second.failed = true;
                    entry->second.stamp = {};
                    logging::GlobalTraceAgent().Trace(logging::kTraceWarning, logging::kCategoryBase,
                                                      nullptr, "Mock folder skipped: %s: %s", folder,
                                                      listing.failure);
                }
                continue;
            }
            changed = Reconcile(folder, listing, newFolders) || changed;
        }
        for (const std::string& added : newFolders) {
            enter(Walk(added, false, folder));
        }
    }

    // Usable documents whose file changed (a document put in the place of another keeps the
    // folder's list of names, one written in place changes no folder): each is read, and a
    // document of another device than the one its connection was announced for (another product,
    // another id) is a change of the table: that device went, and another one is there now.
    std::vector<std::tuple<std::string, transport::FileStamp, transport::DeviceIdentity>> usable;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& [file, entry] : known_) {
            // One that a reader found unusable meanwhile is looked at below, and announced anew.
            if (entry.status == KnownFile::Status::kValid && !entry.identity.product.empty() && entry.store &&
                entry.store->Failures() == entry.failures && heldAside_.count(file) == 0) {
                usable.emplace_back(file, entry.stamp, entry.identity);
            }
        }
    }
    for (const auto& [file, stamp, before] : usable) {
        if (stop_->load()) {
            return changed;
        }
        if (transport::StampOf(file) == stamp) {
            continue;
        }
        const transport::DocumentRead read = Classify(file);
        if (!read.document) {
            continue;  // looked at on every pass from now on (below)
        }
        changed = AnotherDevice(file, before, transport::IdentityOf(*read.document)) || changed;
    }

    // Usable documents that a reader of this process found unusable since they were last looked
    // at: looked at now (and on every pass while they are unusable), and announced anew once
    // usable.
    std::vector<std::string> failed;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& [file, entry] : known_) {
            if (entry.status == KnownFile::Status::kValid && entry.store &&
                entry.store->Failures() != entry.failures && heldAside_.count(file) == 0) {
                failed.push_back(file);
            }
        }
    }
    for (const std::string& file : failed) {
        if (stop_->load()) {
            return changed;
        }
        if (Classify(file).document) {
            changed = true;  // usable again already
        }
    }

    // Files known but not valid documents: an edit in place changes no folder, so each is looked
    // at on every pass, and read again when its content changed.
    std::vector<std::pair<std::string, transport::FileStamp>> invalid;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const std::string& file : invalid_) {
            const auto entry = known_.find(file);
            if (entry != known_.end() && heldAside_.count(file) == 0) {
                invalid.emplace_back(file, entry->second.stamp);
            }
        }
    }
    for (const auto& [file, stamp] : invalid) {
        if (stop_->load()) {
            return changed;
        }
        if (transport::StampOf(file) == stamp) {
            continue;
        }
        if (Classify(file).document) {
            changed = true;  // valid now: taken in as a new document would be
        }
    }

    // Temporary files whose writer still ran: removed once it has ended. Documents set aside by a
    // restart under way: put back once no process holds them (its process was killed).
    std::vector<std::string> temporaries;
    std::vector<std::string> setAside;
    {
        std::lock_guard<std::mutex> guard(lock_);
        temporaries.assign(temporaries_.begin(), temporaries_.end());
        setAside.assign(setAside_.begin(), setAside_.end());
    }
    for (const std::string& temporary : temporaries) {
        if (RemoveStaleTemporary(temporary) != transport::TemporaryCleanUp::kPending) {
            std::lock_guard<std::mutex> guard(lock_);
            temporaries_.erase(temporary);
        }
    }
    for (const std::string& aside : setAside) {
        if (PutBackInterruptedRestart(aside) != transport::SetAsideRecovery::kHeld) {
            std::lock_guard<std::mutex> guard(lock_);
            setAside_.erase(aside);
        }
    }
    return changed;
}

bool FileConnectionMonitor::List(const fs::path& folder, Listing& listing) {
    listing.listedAt = WallClockNow();
    std::error_code error;
    listing.stamp = FolderStampOf(folder, error);
    if (!listing.stamp.valid) {
        listing.gone = error == std::errc::no_such_file_or_directory ||
                       error == std::errc::not_a_directory;
        listing.failure = error.message();
        return false;
    }
    fs::directory_iterator it(folder, error);
    const fs::directory_iterator end;
    for (; !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        if (IsDeviceFileName(path)) {
            listing.files.push_back(path.string());
        }
        std::error_code kind;
        if (it->is_directory(kind) && !it->is_symlink(kind)) {
            listing.folders.push_back(path.string());
        }
        if (transport::IsTemporaryFileName(name)) {
            listing.temporaries.push_back(name);
        } else if (transport::IsSetAsideName(name)) {
            listing.setAside.push_back(name);
        }
    }
    if (error) {
        listing.failure = error.message();
        return false;
    }
    return true;
}

std::vector<std::string> FileConnectionMonitor::Walk(const fs::path& root, bool raise,
                                                    const std::string& parent) {
    std::vector<std::string> files;
    std::deque<std::pair<std::string, std::string>> queue{{root.string(), parent}};
    bool first = true;
    while (!queue.empty() && !stop_->load()) {
        const auto [folder, parent] = queue.front();
        queue.pop_front();
        Listing listing;
        const bool listed = List(folder, listing);
        if (!listed && first && raise) {
            throw fs::filesystem_error("cannot list the directory", fs::path(folder),
                                       std::make_error_code(std::errc::no_such_file_or_directory));
        }
        first = false;
        std::lock_guard<std::mutex> guard(lock_);
        if (!listed) {
            if (listing.gone) {
                continue;  // not there (yet): polling looks again
            }
            // Skipped, traced once; the walk goes on with the next folder.
            Folder& entry = folders_[folder];
            entry.parent = parent;
            if (!entry.failed) {
                entry.failed = true;
                entry.stamp = {};
                logging::GlobalTraceAgent().Trace(logging::kTraceWarning, logging::kCategoryBase,
                                                  nullptr, "Mock folder skipped: %s: %s", folder,
                                                  listing.failure);
            }
            continue;
        }
        Folder& entry = folders_[folder];
        entry.parent = parent;
        entry.stamp = listing.stamp;
        entry.listedAt = listing.listedAt;
        entry.failed = false;
        std::vector<std::string> restored;
        SweepTemporaries(folder, listing.temporaries);
        RecoverSetAsideDocuments(folder, listing.setAside, &restored);
        files.insert(files.end(), listing.files.begin(), listing.files.end());
        for (const std::string& file : restored) {
            if (std::find(listing.files.begin(), listing.files.end(), file) == listing.files.end()) {
                files.push_back(file);
            }
        }
        for (const std::string& sub : listing.folders) {
            queue.emplace_back(sub, folder);
        }
    }
    return files;
}

bool FileConnectionMonitor::Reconcile(const std::string& folder, const Listing& listing,
                                      std::vector<std::string>& newFolders) {
    bool changed = false;
    // Documents that an interrupted restart left aside go back first (the next listing finds
    // them in their places); those that a restart under way holds are still the documents of
    // their places: the device is away for its restart, which alone tells whether it is back.
    std::vector<std::string> restored;
    RecoverSetAsideDocuments(folder, listing.setAside, &restored);
    std::set<std::string> files(listing.files.begin(), listing.files.end());
    files.insert(restored.begin(), restored.end());
    std::set<std::string> wasHeld;
    std::erase_if(heldAside_, [&folder, &wasHeld](const std::string& file) {
        const bool here = fs::path(file).parent_path().string() == folder;
        if (here) {
            wasHeld.insert(file);
        }
        return here;
    });
    for (const std::string& name : listing.setAside) {
        const std::string aside = (fs::path(folder) / name).string();
        const std::string place = aside.substr(0, aside.size() - std::strlen(transport::kSetAsideSuffix));
        if (setAside_.count(aside) != 0 && files.insert(place).second) {
            heldAside_.insert(place);
        }
    }
    // A document back from aside that no rescan has read yet (it was taken in just before its
    // restart set it aside, and the rescans that met it aside said nothing of it) is read and
    // announced by the next one; one read before was announced, or is looked at as unusable.
    for (const std::string& file : wasHeld) {
        const auto entry = known_.find(file);
        if (heldAside_.count(file) == 0 && entry != known_.end() &&
            entry->second.status == KnownFile::Status::kUnread) {
            changed = true;
        }
    }
    const std::set<std::string> subfolders(listing.folders.begin(), listing.folders.end());
    for (auto it = known_.begin(); it != known_.end();) {
        if (it->second.folder == folder && files.count(it->first) == 0) {
            invalid_.erase(it->first);
            it = known_.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    for (auto it = unentered_.begin(); it != unentered_.end();) {
        it = fs::path(*it).parent_path().string() == folder && files.count(*it) == 0 ? unentered_.erase(it)
                                                                                      : std::next(it);
    }
    for (const std::string& file : listing.files) {
        if (known_.count(file) == 0 && unentered_.count(file) == 0) {
            KnownFile entry;
            entry.folder = folder;
            entry.store = transport::DocumentStore::For(file);
            known_.emplace(file, std::move(entry));
            changed = true;
        }
    }
    std::vector<std::string> goneFolders;
    for (const auto& [path, entry] : folders_) {
        if (entry.parent == folder && subfolders.count(path) == 0) {
            goneFolders.push_back(path);
        }
    }
    for (const std::string& gone : goneFolders) {
        changed = ForgetFolder(gone) || changed;
    }
    for (const std::string& sub : listing.folders) {
        if (folders_.count(sub) == 0) {
            newFolders.push_back(sub);
        }
    }
    Folder& entry = folders_[folder];
    // A document put back just now is in a listing the folder's next change brings; until then
    // the folder is listed again on every pass.
    entry.stamp = restored.empty() ? listing.stamp : FolderStamp{};
    entry.listedAt = listing.listedAt;
    entry.failed = false;
    SweepTemporaries(folder, listing.temporaries);
    return changed;
}

bool FileConnectionMonitor::ForgetFolder(const std::string& folder) {
    std::set<std::string> forgotten{folder};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [path, entry] : folders_) {
            if (forgotten.count(entry.parent) != 0 && forgotten.insert(path).second) {
                grew = true;
            }
        }
    }
    for (const std::string& path : forgotten) {
        folders_.erase(path);
    }
    const auto under = [&forgotten](const std::string& file) {
        return forgotten.count(fs::path(file).parent_path().string()) != 0;
    };
    bool changed = false;
    for (auto it = known_.begin(); it != known_.end();) {
        if (forgotten.count(it->second.folder) != 0) {
            invalid_.erase(it->first);
            it = known_.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    std::erase_if(unentered_, under);
    std::erase_if(temporaries_, under);
    std::erase_if(setAside_, under);
    std::erase_if(heldAside_, under);
    return changed;
}

void FileConnectionMonitor::SweepTemporaries(const fs::path& folder, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        const fs::path path = folder / name;
        if (RemoveStaleTemporary(path) == transport::TemporaryCleanUp::kPending) {
            temporaries_.insert(path.string());
        } else {
            temporaries_.erase(path.string());
        }
    }
}

void FileConnectionMonitor::RecoverSetAsideDocuments(const fs::path& folder, const std::vector<std::string>& names,
                                                     std::vector<std::string>* restored) {
    for (const std::string& name : names) {
        const fs::path path = folder / name;
        fs::path back;
        switch (PutBackInterruptedRestart(path, &back)) {
            case transport::SetAsideRecovery::kPutBack:
                setAside_.erase(path.string());
                if (restored != nullptr && IsDeviceFileName(back)) {
                    restored->push_back(back.string());
                }
                break;
            case transport::SetAsideRecovery::kHeld:
                setAside_.insert(path.string());
                break;
            case transport::SetAsideRecovery::kKept:
            case transport::SetAsideRecovery::kLeft: {
                setAside_.erase(path.string());
                // Its restart may have put it back since the folder was listed: a listing that
                // found it aside found nothing in its place, and its device is not gone.
                const fs::path place = path.parent_path() / path.stem();
                std::error_code error;
                if (restored != nullptr && IsDeviceFileName(place) && fs::exists(fs::symlink_status(place, error))) {
                    restored->push_back(place.string());
                }
                break;
            }
        }
    }
}

transport::DocumentRead FileConnectionMonitor::Classify(
    const std::string& file, std::shared_ptr<transport::DocumentStore>* used) {
    std::shared_ptr<transport::DocumentStore> store;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto known = known_.find(file);
        store = known != known_.end() ? known->second.store : nullptr;
    }
    if (!store) {
        store = transport::DocumentStore::For(file);
    }
    transport::DocumentRead read = store->Load(stop_.get());
    if (used != nullptr) {
        *used = store;
    }
    if (read.stopped) {
        return read;
    }
    bool trace = !read.document;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto known = known_.find(file);
        if (known != known_.end()) {
            KnownFile& entry = known->second;
            entry.failures = store->Failures();
            entry.status = read.document ? KnownFile::Status::kValid : KnownFile::Status::kInvalid;
            if (read.document) {
                invalid_.erase(file);
                entry.identity = transport::IdentityOf(*read.document);
            } else {
                invalid_.insert(file);
            }
            entry.stamp = read.stamp;
            if (trace) {
                // Once per content: a pass or a rescan that meets it again says nothing new.
                trace = !(entry.hasTraced && entry.traced == read.stamp);
                entry.hasTraced = true;
                entry.traced = read.stamp;
            }
        }
    }
    if (trace) {
        TraceSkipped(file, read.failure.c_str());
    }
    return read;
}

bool FileConnectionMonitor::Renewed(const Connection& known, const Connection& fresh) {
    const auto* announced = dynamic_cast<const FileConnection*>(&known);
    const auto* now = dynamic_cast<const FileConnection*>(&fresh);
    if (announced == nullptr || now == nullptr ||
        now->FailedReadsWhenFound() == announced->FailedReadsWhenFound()) {
        return false;
    }
    std::lock_guard<std::mutex> guard(lock_);
    const auto entry = known_.find(utilities::Utf16ToUtf8(fresh.IdentityName()));
    return entry != known_.end() && entry->second.status == KnownFile::Status::kValid;
}

bool FileConnectionMonitor::Replaced(const Connection& known, const Connection& fresh) {
    const auto* announced = dynamic_cast<const FileConnection*>(&known);
    const auto* now = dynamic_cast<const FileConnection*>(&fresh);
    if (announced == nullptr || now == nullptr) {
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (replace_.erase(fresh.IdentityName()) != 0) {
            return true;
        }
    }
    return announced->Identity()->IsAnotherDevice(now->IdentityWhenFound());
}

bool FileConnectionMonitor::AnotherDevice(const std::string& file, const transport::DeviceIdentity& before,
                                          const transport::DeviceIdentity& now) const {
    const std::wstring name = utilities::Utf8ToUtf16(file);
    for (const ConnectionPtr& connection : KnownConnections()) {
        if (connection->IdentityName() == name) {
            const auto* source = dynamic_cast<const FileConnection*>(connection.get());
            return source != nullptr && source->Identity()->IsAnotherDevice(now);
        }
    }
    // Not announced yet: the next rescan announces it as what it holds then, unless it is the
    // document it was (or that document with the id it drew).
    return transport::SourceIdentity(before).IsAnotherDevice(now);
}

void FileConnectionMonitor::ReplaceAtNextRescan(const std::wstring& identity) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        replace_.insert(identity);
    }
    Refresh();
}

// ---- Connections and cameras ----------------------------------------------------------------------

ConnectionList FileConnectionMonitor::GetConnections() {
    ConnectionList result;
    if (stop_->load()) {
        return result;
    }
    std::vector<std::string> files;
    std::vector<fs::path> watched;
    {
        std::lock_guard<std::mutex> guard(lock_);
        files.reserve(known_.size());
        for (const auto& [file, entry] : known_) {
            files.push_back(file);
        }
        watched = watched_;
        // A file asked to be announced anew that went meanwhile is announced gone anyway.
        std::erase_if(replace_, [this](const std::wstring& identity) {
            return known_.count(utilities::Utf16ToUtf8(identity)) == 0;
        });
    }
    // The watched directory a file was found under: its document is written only while its real
    // path lies there (a link to a file elsewhere is read, never written).
    const auto watchedFolderOf = [&watched](const std::string& file) {
        for (const fs::path& directory : watched) {
            const std::string prefix = directory.string() + (directory.string().ends_with('/') ? "" : "/");
            if (file.rfind(prefix, 0) == 0) {
                return utilities::Utf8ToUtf16(directory.string());
            }
        }
        return std::wstring();
    };
    const std::vector<DeviceIdPair> managed = deviceIds_.Snapshot();
    // A document reported before stays a connection while its file is there, whatever it holds
    // meanwhile: its device answers every request with the reason, until the document is usable
    // again or gone, and no other file's change takes it out of the list.
    std::set<std::wstring> reported;
    for (const ConnectionPtr& connection : KnownConnections()) {
        reported.insert(connection->IdentityName());
    }
    for (const std::string& file : files) {
        if (stop_->load()) {
            return {};
        }
        const std::wstring name = utilities::Utf8ToUtf16(file);
        {
            // A document aside for a restart under way is its device's as it was when it went.
            std::lock_guard<std::mutex> guard(lock_);
            const auto known = known_.find(file);
            if (heldAside_.count(file) != 0 && known != known_.end()) {
                if (reported.count(name) != 0) {
                    result.push_back(std::make_shared<FileConnection>(name, stop_, watchedFolderOf(file),
                                                                      known->second.failures, known->second.identity));
                }
                continue;
            }
        }
        std::shared_ptr<transport::DocumentStore> store;
        const transport::DocumentRead read = Classify(file, &store);
        // Read failures from now on may have misled what is set up from this connection.
        const std::uint64_t failures = store->Failures();
        if (!read.document) {
            if (!read.stopped && reported.count(name) != 0) {
                result.push_back(std::make_shared<FileConnection>(name, stop_, watchedFolderOf(file), failures));
            }
            continue;
        }
        try {
            const Json& document = *read.document;
            const std::string type = ReadType(document);
            if (type == kGenericCameraType) {
                const DeviceIdPair pair{ReadId(document, "vid"), ReadId(document, "pid")};
                if (std::find(managed.begin(), managed.end(), pair) == managed.end()) {
                    continue;
                }
            }
            result.push_back(std::make_shared<FileConnection>(utilities::Utf8ToUtf16(file), stop_, watchedFolderOf(file),
                                                              failures, transport::IdentityOf(document)));
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            TraceSkipped(file, e.what());
        }
    }
    return result;
}

void FileConnectionMonitor::AddDirectory(std::wstring path, bool& added) {
    added = false;
    const fs::path directory = DirectoryArgument(path);
    if (const std::string note = UnwatchedNote(ToPath(path), directory); !note.empty()) {
        std::cout << note << std::endl;
    }
    std::lock_guard<std::mutex> scan(scanMutex_);
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (std::find(watched_.begin(), watched_.end(), directory) == watched_.end()) {
            watched_.push_back(directory);
        }
    }
    for (const std::string& file : Walk(directory, false)) {
        if (stop_->load()) {
            break;
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (known_.count(file) != 0) {
                continue;
            }
        }
        // Only documents that parse count now; the others are entered by the next pass.
        // The store that read it is kept, so that the rescan finds the document parsed.
        std::shared_ptr<transport::DocumentStore> store;
        const transport::DocumentRead read = Classify(file, &store);
        std::lock_guard<std::mutex> guard(lock_);
        if (read.document) {
            if (known_.count(file) == 0) {
                KnownFile entry;
                entry.folder = fs::path(file).parent_path().string();
                entry.status = KnownFile::Status::kValid;
                entry.stamp = read.stamp;
                entry.failures = store->Failures();
                entry.store = std::move(store);
                entry.identity = transport::IdentityOf(*read.document);
                known_.emplace(file, std::move(entry));
                unentered_.erase(file);
                added = true;
            }
        } else if (!read.stopped) {
            unentered_.insert(file);
        }
    }
    if (!stop_->load()) {
        Refresh();
    }
}

std::shared_future<bool> FileConnectionMonitor::AddDirectoryAsync(std::wstring path,
                                                                   std::function<void(bool)> done) {
    return Ask({FromWorkingDirectory(std::move(path)), false, std::make_shared<std::promise<bool>>(), std::move(done)});
}

std::shared_future<bool> FileConnectionMonitor::RemoveDirectoryAsync(
    std::wstring path, std::function<void(bool)> done) {
    return Ask({FromWorkingDirectory(std::move(path)), true, std::make_shared<std::promise<bool>>(), std::move(done)});
}

std::shared_future<bool> FileConnectionMonitor::Ask(ScanRequest request) {
    std::shared_future<bool> answer = request.answer->get_future().share();
    if (stop_->load()) {
        request.answer->set_value(false);
        return answer;
    }
    if (!IsStarted()) {
        // No monitor thread to hand it to: carried out here.
        RunScanRequest(request);
        return answer;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        requests_.push_back(std::move(request));
        wake_.notify_all();
    }
    return answer;
}

bool FileConnectionMonitor::RemoveDirectory(std::wstring path) {
    const fs::path directory = DirectoryArgument(path);
    // Not in the middle of a pass, which would enter again what is forgotten here.
    std::lock_guard<std::mutex> scan(scanMutex_);
    std::lock_guard<std::mutex> guard(lock_);
    const auto watched = std::find(watched_.begin(), watched_.end(), directory);
    if (watched == watched_.end()) {
        return false;
    }
    ForgetFolder(directory.string());
    // Files below it that another watched directory also holds are found again by the next
    // pass, which lists every folder once more.
    for (auto& [folder, entry] : folders_) {
        entry.stamp = {};
    }
    const std::string prefix = directory.string() + "/";
    std::erase_if(unentered_, [&prefix](const std::string& file) { return file.rfind(prefix, 0) == 0; });
    std::erase_if(invalid_, [&prefix](const std::string& file) { return file.rfind(prefix, 0) == 0; });
    std::erase_if(heldAside_, [&prefix](const std::string& file) { return file.rfind(prefix, 0) == 0; });
    for (auto it = known_.begin(); it != known_.end();) {
        it = it->first.rfind(prefix, 0) == 0 ? known_.erase(it) : std::next(it);
    }
    watched_.erase(watched);
    return true;
}

std::vector<transport::UvcCameraInfo> FileConnectionMonitor::ReadMockCameraFiles() {
    std::vector<transport::UvcCameraInfo> cameras;
    std::vector<std::string> files;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& [file, entry] : known_) {
            files.push_back(file);
        }
    }
    for (const std::string& file : files) {
        const transport::DocumentRead read = Classify(file);
        if (!read.document) {
            continue;
        }
        try {
            const Json& document = *read.document;
            if (ReadType(document) != kGenericCameraType) {
                continue;
            }
            transport::UvcCameraInfo camera;
            camera.vendorId = ReadId(document, "vid");
            camera.productId = ReadId(document, "pid");
            camera.friendlyName = ReadFriendlyName(document);
            cameras.push_back(std::move(camera));
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            TraceSkipped(file, e.what());
        }
    }
    return cameras;
}

std::vector<std::wstring> FileConnectionMonitor::WatchedDirectories() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::wstring> result;
    for (const fs::path& directory : watched_) {
        result.push_back(utilities::Utf8ToUtf16(directory.string()));
    }
    return result;
}

std::vector<std::string> FileConnectionMonitor::KnownFiles() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> files;
    for (const auto& [file, entry] : known_) {
        files.push_back(file);
    }
    return files;
}

}  // namespace zelkor::network::physical
