#include "network/FileChannel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Utilities/Logging.h"
#include "Utilities/Text.h"
#include "Utilities/WeakRegistry.h"

namespace zelkor::network::transport {

namespace {

namespace fs = std::filesystem;
namespace logging = utilities::logging;

fs::path NarrowPath(const std::wstring& path) {
    return fs::path(utilities::Utf16ToUtf8(path));
}

bool SyncFile(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool SyncDirectory(const fs::path& directory) {
    const int fd = ::open(directory.empty() ? "." : directory.c_str(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool synced = SyncFile(fd);
    ::close(fd);
    return synced;
}

// Writes every byte; false on the first error that is not an interruption.
bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

// The temporary files this process is writing now, by name: a scan must not take one of them for
// the leftover of a killed process that had the same process id.
class ActiveTemporaries {
  public:
    static ActiveTemporaries& Instance() {
        // Never destroyed: a thread may still use it while the process ends.
        static auto* instance = new ActiveTemporaries();
        return *instance;
    }
    void Add(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        names_.insert(name);
    }
    void Remove(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        names_.erase(name);
    }
    bool Contains(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        return names_.count(name) != 0;
    }

  private:
    std::mutex mutex_;
    std::set<std::string> names_;
};

// Creates a new, empty temporary file beside `target` whose name cannot pass the device-file
// extension test (it ends in ".tmp<process id>-<number>"), and marks its name as in use until
// the write is over (ReleaseTemporary). Answers the open descriptor, or -1.
int CreateTemporary(const fs::path& target, mode_t mode, fs::path& created) {
    static std::atomic<unsigned> counter{0};
    const fs::path directory = target.parent_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = "." + target.filename().string() + ".tmp" +
                                 std::to_string(::getpid()) + "-" +
                                 std::to_string(counter.fetch_add(1));
        const fs::path candidate = directory.empty() ? fs::path(name) : directory / name;
        ActiveTemporaries::Instance().Add(name);
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            created = candidate;
            return fd;
        }
        const int error = errno;
        ActiveTemporaries::Instance().Remove(name);
        if (error != EEXIST) {
            return -1;
        }
    }
    return -1;
}

void ReleaseTemporary(const fs::path& temporary) {
    ActiveTemporaries::Instance().Remove(temporary.filename().string());
}

FileStamp StampOfStat(const struct stat& info) {
    FileStamp stamp;
    stamp.valid = true;
    stamp.device = static_cast<std::uint64_t>(info.st_dev);
    stamp.inode = static_cast<std::uint64_t>(info.st_ino);
    stamp.size = static_cast<std::int64_t>(info.st_size);
    stamp.modified = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    stamp.changed = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    return stamp;
}

// Whether two stamps name the same content, their status-change times aside: a rename of the file
// moves that time on by itself.
bool SameContent(const FileStamp& a, const FileStamp& b) {
    return a.valid && b.valid && a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified == b.modified;
}

// Builds the document like the JSON layer's own parser and gives up when `stop` is raised,
// looking at it every few thousand values.
class StoppableDomParser {
  public:
    using Json = nlohmann::json;
    StoppableDomParser(Json& root, const std::atomic<bool>* stop) : inner_(root, true), stop_(stop) {}

    bool null() { return Go() && inner_.null(); }
    bool boolean(bool value) { return Go() && inner_.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return Go() && inner_.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return Go() && inner_.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const Json::string_t& text) {
        return Go() && inner_.number_float(value, text);
    }
    bool string(Json::string_t& value) { return Go() && inner_.string(value); }
    bool binary(Json::binary_t& value) { return Go() && inner_.binary(value); }
    bool start_object(std::size_t size) { return Go() && inner_.start_object(size); }
    bool key(Json::string_t& value) { return Go() && inner_.key(value); }
    bool end_object() { return inner_.end_object(); }
    bool start_array(std::size_t size) { return Go() && inner_.start_array(size); }
    bool end_array() { return inner_.end_array(); }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        return inner_.parse_error(position, token, error);
    }
    bool Stopped() const { return stopped_; }

  private:
    bool Go() {
        if (stop_ != nullptr && (++count_ & 0xFFF) == 0 && stop_->load()) {
            stopped_ = true;
        }
        return !stopped_;
    }

    nlohmann::detail::json_sax_dom_parser<Json> inner_;
    const std::atomic<bool>* stop_;
    std::uint32_t count_ = 0;
    bool stopped_ = false;
};

// How long after a file's last change a read of it is known to have seen that change: more than
// the file systems' stamping tick.
constexpr std::int64_t kStampSettleNs = 100 * 1000 * 1000;

std::int64_t RealTimeNow() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::string Quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

}  // namespace

// ---- Stamps and parsing --------------------------------------------------------------------------

std::uint64_t ContentDigest(std::string_view bytes) {
    const std::uint64_t digest = std::hash<std::string_view>{}(bytes);
    return digest != 0 ? digest : 1;
}

FileStamp StampOf(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return {};
    }
    return StampOfStat(info);
}

nlohmann::json ParseDocumentText(std::string_view text, const std::atomic<bool>* stop) {
    nlohmann::json document;
    StoppableDomParser parser(document, stop);
    const bool complete = nlohmann::json::sax_parse(text, &parser, nlohmann::json::input_format_t::json,
                                                    true, false);
    if (parser.Stopped()) {
        throw std::runtime_error("the read was stopped");
    }
    if (!complete) {
        // The DOM builder raises every parse error itself; this is only a guard.
        throw std::runtime_error("the document is not valid JSON");
    }
    return document;
}

// ---- DocumentStore ---------------------------------------------------------------------------------

std::shared_ptr<DocumentStore> DocumentStore::For(const fs::path& path) {
    // The paths nobody reads any more are forgotten as the table grows. Never destroyed: a
    // thread may still use it while the process ends.
    static auto* registry = new utilities::WeakRegistry<fs::path, DocumentStore>();
    return registry->Acquire(path, [&path] { return std::make_shared<DocumentStore>(path); });
}

DocumentStore::DocumentStore(fs::path path) : path_(std::move(path)) {}

DocumentRead DocumentStore::Load(const std::atomic<bool>* stop) {
    DocumentRead read;
    // The common case, a file unchanged since it was read: one status query.
    {
        struct stat info {};
        if (::stat(path_.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            const FileStamp stamp = StampOfStat(info);
            std::lock_guard<std::mutex> lock(mutex_);
            if (document_ && settled_ && stamp_ == stamp) {
                read.stamp = stamp_;
                read.document = document_;
                return read;
            }
        }
    }
    // Never blocks on a special file (a pipe would wait for a writer); only regular files pass.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        read.failure = "The mock document " + Quoted(path_) + " cannot be opened: " + std::strerror(errno);
        return read;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        read.failure = "The mock document " + Quoted(path_) + " cannot be queried: " + std::strerror(errno);
        return read;
    }
    read.stamp = StampOfStat(info);
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        read.failure = "The mock document " + Quoted(path_) + " is not a regular file";
        return read;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (document_ && stamp_ == read.stamp && settled_) {
            ::close(fd);
            read.stamp = stamp_;
            read.document = document_;
            return read;
        }
        // The same content failed before: it fails alike without being read again.
        if (!failure_.empty() && failedStamp_ == read.stamp && settled_) {
            ::close(fd);
            read.failure = failure_;
            return read;
        }
    }
    if (stop != nullptr && stop->load()) {
        ::close(fd);
        read.stopped = true;
        read.failure = "The mock document " + Quoted(path_) + " was not read: its monitor has stopped";
        return read;
    }
    if (static_cast<std::uint64_t>(info.st_size) > kMaxDocumentBytes) {
        ::close(fd);
        read.failure = "The mock document " + Quoted(path_) + " is larger than 16 MiB (" +
                       std::to_string(info.st_size) + " bytes) and is left out";
        return read;
    }
    // File systems stamp changes coarsely: a change made in the same tick as the content read
    // keeps its stamp. Content read soon after its change is read again by the next reader.
    const bool settled = RealTimeNow() - read.stamp.modified > kStampSettleNs;
    std::string text;
    text.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    bool failed = false;
    for (;;) {
        if (done == text.size()) {
            // The file may have grown since: read on, within the limit.
            if (text.size() > kMaxDocumentBytes) {
                break;
            }
            text.resize(text.size() + 4096);
        }
        const ssize_t got = ::read(fd, text.data() + done, text.size() - done);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            failed = true;
            break;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    const int readError = errno;
    ::close(fd);
    text.resize(done);
    read.stamp.digest = ContentDigest(text);
    if (failed) {
        read.failure = "The mock document " + Quoted(path_) + " cannot be read: " + std::strerror(readError);
        return read;
    }
    if (text.size() > kMaxDocumentBytes) {
        read.failure = "The mock document " + Quoted(path_) + " is larger than 16 MiB and is left out";
        return read;
    }
    try {
        read.document = std::make_shared<const nlohmann::json>(ParseDocumentText(text, stop));
    } catch (const nlohmann::json::exception& e) {
        read.failure = "The mock document " + Quoted(path_) + " is not valid JSON: " + e.what();
        std::lock_guard<std::mutex> lock(mutex_);
        failedStamp_ = read.stamp;
        failure_ = read.failure;
        settled_ = settled;
        return read;
    } catch (const std::runtime_error& e) {
        read.stopped = stop != nullptr && stop->load();
        read.failure = "The mock document " + Quoted(path_) + " was not read: " + e.what();
        return read;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    stamp_ = read.stamp;
    document_ = read.document;
    settled_ = settled;
    failure_.clear();
    ++parses_;
    return read;
}

bool DocumentStore::Store(const std::string& text, SharedDocument document, const FileStamp* base,
                          FileStamp* stored, std::string* failure) {
    FileStamp written;
    if (!ReplaceFileContent(utilities::Utf8ToUtf16(path_.string()), text, &written, base, failure)) {
        return false;
    }
    if (stored != nullptr) {
        *stored = written;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    stamp_ = written;
    document_ = std::move(document);
    // Written here: the document is what the file holds, whatever the stamp's coarseness.
    settled_ = true;
    return true;
}

std::uint64_t DocumentStore::Parses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return parses_;
}

// ---- FileChannel -----------------------------------------------------------------------------------

FileChannel::FileChannel(std::wstring path, StopFlag stop)
    : Channel(path, kChannelFile),
      path_(std::move(path)),
      stop_(std::move(stop)),
      store_(DocumentStore::For(NarrowPath(path_))) {}

FileChannel::~FileChannel() = default;

std::stringstream FileChannel::ReadDocument() const {
    return ReadWholeFileAt(path_);
}

bool FileChannel::WriteDocument(std::istream& document) const {
    std::string text;
    try {
        text.assign(std::istreambuf_iterator<char>(document), std::istreambuf_iterator<char>());
    } catch (const std::exception& e) {
        logging::GlobalTraceAgent().Trace(logging::kTraceError, logging::kCategoryBase, nullptr,
                                          "Mock document not written, stream unreadable: %s",
                                          e.what());
        return false;
    }
    if (document.bad()) {
        return false;
    }
    return ReplaceFileContent(path_, text);
}

DocumentRead FileChannel::LoadDocument() const {
    return store_->Load(stop_.get());
}

bool FileChannel::StoreDocument(const std::string& text, SharedDocument document,
                                const FileStamp* base, FileStamp* stored, std::string* failure) const {
    return store_->Store(text, std::move(document), base, stored, failure);
}

ChannelList CreateFileChannels(const std::wstring& path, StopFlag stop) {
    return ChannelList{std::make_shared<FileChannel>(path, std::move(stop))};
}

std::stringstream ReadWholeFileAt(const std::wstring& path) {
    std::stringstream content;
    std::ifstream file(NarrowPath(path), std::ios::in);
    if (!file.is_open()) {
        return content;
    }
    // Copying an empty file marks the copy as failed; an empty text is what it gives all the same.
    std::ostringstream copy;
    copy << file.rdbuf();
    if (file.bad()) {
        return content;
    }
    content.str(copy.str());
    return content;
}

namespace {

// How the new document took the old one's place.
enum class Placement {
    kPlaced,       // the new document is in place; the old one is gone
    kChanged,      // the old one had been changed meanwhile: it is in place again, the new one gone
    kUnsupported,  // the file system exchanges no names: nothing was done
    kFailed,       // nothing was done (`error` says why)
    kStranded,     // changed meanwhile, and it could not be put back: it has the temporary name
};

// The ContentDigest of the file at `path` (a link is not followed); 0 when it cannot be read or is
// larger than a document is.
std::uint64_t DigestOfFile(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return 0;
    }
    std::string text;
    char buffer[65536];
    bool failed = false;
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0 || text.size() > kMaxDocumentBytes) {
            failed = got < 0 || text.size() > kMaxDocumentBytes;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return failed ? 0 : ContentDigest(text);
}

// Puts the new document, the file `ours` named `temporary`, in the place of `target` when `target`
// still holds the content `expected` names. The two names are exchanged in one step, and what
// came out of the place is looked at after it (its stamp, and its bytes against the digest when
// `expected` has one): when it is not that content (a hand edit replaced or rewrote the document
// after its stamp was checked), it is put back the same way. Nothing is passed over: an exchange
// removes no file, and only a file known to be the old content or the new one is removed.
// `temporary` still names the new document when nothing was done (kFailed, kUnsupported), the
// changed document when it could not be put back (kStranded), and nothing otherwise. (Readers may
// see the new document for the moment between the two exchanges of a refused one.)
Placement ExchangeIfUnchanged(const fs::path& temporary, const fs::path& target, const struct stat& ours,
                              const FileStamp& expected, int& error) {
    const auto exchange = [&] {
        return ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0;
    };
    if (!exchange()) {
        error = errno;
        if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
            return Placement::kUnsupported;
        }
        if (error == ENOENT) {
            // A document that is gone was changed as well: it is not made again.
            ::unlink(temporary.c_str());
            return Placement::kChanged;
        }
        return Placement::kFailed;
    }
    struct stat taken {};
    if (::lstat(temporary.c_str(), &taken) == 0 && SameContent(StampOfStat(taken), expected) &&
        (expected.digest == 0 || DigestOfFile(temporary) == expected.digest)) {
        ::unlink(temporary.c_str());  // the old document
        return Placement::kPlaced;
    }
    if (!exchange()) {
        error = errno;
        logging::GlobalTraceAgent().Trace(logging::kTraceError, logging::kCategoryBase, nullptr,
                                          "Mock document changed meanwhile and could not be put back; "
                                          "it is kept as %s: %s", temporary.string(), std::strerror(error));
        return Placement::kStranded;
    }
    struct stat back {};
    if (::lstat(temporary.c_str(), &back) == 0 && back.st_dev == ours.st_dev && back.st_ino == ours.st_ino) {
        ::unlink(temporary.c_str());  // the new document, refused
        return Placement::kChanged;
    }
    // What came out the second time is no longer the new document: a still later edit had
    // replaced it after the first exchange. That edit is the newest content and takes the place;
    // the one just put back came before it.
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
    }
    return Placement::kChanged;
}

}  // namespace

bool ReplaceFileContent(const std::wstring& path, const std::string& text, FileStamp* written,
                        const FileStamp* expected, std::string* failure) {
    fs::path target = NarrowPath(path);
    const auto fail = [&](const std::string& why) {
        if (failure != nullptr) {
            *failure = "The mock document " + Quoted(target) + " was not written: " + why;
        }
        return false;
    };
    std::error_code ec;
    // Replacing a link would turn it into a plain file; write where it points instead.
    if (fs::is_symlink(fs::symlink_status(target, ec))) {
        const fs::path resolved = fs::canonical(target, ec);
        if (!ec) {
            target = resolved;
        }
    }
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        logging::GlobalTraceAgent().Trace(logging::kTraceError, logging::kCategoryBase, nullptr,
                                          "Mock document not written, not a file: %s",
                                          target.string());
        return fail("it is not a regular file");
    }
    const mode_t mode = exists ? (existing.st_mode & 07777) : 0666;

    fs::path temporary;
    const int fd = CreateTemporary(target, mode, temporary);
    if (fd < 0) {
        const int error = errno;
        logging::GlobalTraceAgent().Trace(logging::kTraceError, logging::kCategoryBase, nullptr,
                                          "Mock document not written, no temporary file: %s",
                                          target.string());
        return fail(std::string("no temporary file could be made beside it: ") + std::strerror(error));
    }
    // The new file keeps the old one's permissions (open applied the creation mask to them).
    // Its bytes reach the disk before the rename makes it the document, so that a power loss
    // leaves the old document or the new one, never an empty or partial one.
    bool ok = WriteAll(fd, text) && (!exists || ::fchmod(fd, mode) == 0) && SyncFile(fd);
    struct stat ours {};
    ok = ok && ::fstat(fd, &ours) == 0;
    int error = ok ? 0 : errno;
    Placement placement = Placement::kFailed;
    bool held = true;  // the temporary name still holds the new document
    if (ok) {
        const bool checked = expected != nullptr && expected->valid;
        if (checked && !(StampOf(target) == *expected)) {
            // A document changed by someone else since the content written here was read from it
            // keeps that change: writing over it would lose it without a word.
            placement = Placement::kChanged;
        } else {
            placement = checked ? ExchangeIfUnchanged(temporary, target, ours, *expected, error)
                                : Placement::kUnsupported;
            if (placement == Placement::kUnsupported) {
                placement = ::rename(temporary.c_str(), target.c_str()) == 0 ? Placement::kPlaced
                                                                             : Placement::kFailed;
                error = placement == Placement::kFailed ? errno : 0;
            }
            held = placement == Placement::kFailed;
        }
    }
    // The new content's stamp, taken once it is in place: the rename moved its status-change time.
    struct stat info = ours;
    if (placement == Placement::kPlaced && written != nullptr && ::fstat(fd, &info) != 0) {
        info = ours;
    }
    ::close(fd);  // its bytes are on the disk already
    if (placement != Placement::kPlaced) {
        if (held) {
            fs::remove(temporary, ec);
        }
        // A changed document that could not be put back keeps its name in use, so that no
        // clean-up of this process takes it for a leftover.
        if (placement != Placement::kStranded) {
            ReleaseTemporary(temporary);
        }
        const bool changedMeanwhile = placement == Placement::kChanged || placement == Placement::kStranded;
        logging::GlobalTraceAgent().Trace(
            changedMeanwhile ? logging::kTraceWarning : logging::kTraceError,
            logging::kCategoryBase, nullptr, "Mock document not written%s: %s",
            changedMeanwhile ? ", it changed since it was read" : "", target.string());
        if (!changedMeanwhile) {
            return fail(error != 0 ? std::strerror(error) : "the file system refused it");
        }
        if (failure != nullptr) {
            *failure = "The mock document " + Quoted(target) +
                       " changed meanwhile (it was edited after the request read it): the request's "
                       "change was not written over the edit";
            if (placement == Placement::kStranded) {
                *failure += ", which could not be put back in its place and is kept as " + Quoted(temporary);
            }
        }
        return false;
    }
    ReleaseTemporary(temporary);
    if (written != nullptr) {
        *written = StampOfStat(info);
        written->digest = ContentDigest(text);
    }
    // The rename itself lasts once the folder's entry is on the disk.
    if (!SyncDirectory(target.parent_path())) {
        logging::GlobalTraceAgent().Trace(logging::kTraceWarning, logging::kCategoryBase, nullptr,
                                          "Mock document folder not synced: %s", target.string());
    }
    return true;
}

namespace {

// The process id of a temporary file's name, or 0 when the name is not of the pattern.
pid_t TemporaryFileProcess(const std::string& fileName) {
    // "." NAME ".tmp" PID "-" N, NAME ending in ".json".
    const std::size_t tmp = fileName.rfind(".tmp");
    if (fileName.empty() || fileName[0] != '.' || tmp == std::string::npos || tmp < 1 + 5 + 1) {
        return 0;
    }
    const std::string name = fileName.substr(1, tmp - 1);
    if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0) {
        return 0;
    }
    const std::string suffix = fileName.substr(tmp + 4);
    const std::size_t dash = suffix.find('-');
    const auto digits = [](const std::string& text) {
        return !text.empty() && text.size() <= 9 &&
               text.find_first_not_of("0123456789") == std::string::npos;
    };
    if (dash == std::string::npos || !digits(suffix.substr(0, dash)) || !digits(suffix.substr(dash + 1))) {
        return 0;
    }
    return static_cast<pid_t>(std::stol(suffix.substr(0, dash)));
}

}  // namespace

bool IsTemporaryFileName(const std::string& fileName) {
    return TemporaryFileProcess(fileName) > 0;
}

bool IsStaleTemporaryFile(const std::string& fileName) {
    const pid_t pid = TemporaryFileProcess(fileName);
    if (pid <= 0) {
        return false;
    }
    if (pid == ::getpid()) {
        return !ActiveTemporaries::Instance().Contains(fileName);
    }
    // A process that exists, even one this process may not signal, may still be writing.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

TemporaryCleanUp CleanUpTemporary(const fs::path& path) {
    const std::string name = path.filename().string();
    struct stat info {};
    // Only the name and the entry itself count: a link is no file a write made, whatever it names.
    if (!IsTemporaryFileName(name) || ::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return TemporaryCleanUp::kLeft;
    }
    if (!IsStaleTemporaryFile(name)) {
        return TemporaryCleanUp::kPending;
    }
    // Removing the name removes the entry itself, never what a link put there since would name.
    return ::unlink(path.c_str()) == 0 ? TemporaryCleanUp::kRemoved : TemporaryCleanUp::kLeft;
}

}  // namespace zelkor::network::transport
