#include "network/FileChannel.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "Utilities/Logging.h"
#include "Utilities/Text.h"
#include "Utilities/Time.h"
#include "Utilities/WeakRegistry.h"
#include "network/FolderEntries.h"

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

// Creates a new, empty temporary file beside the document `name` in the open folder `folder`,
// whose name cannot pass the device-file extension test (it ends in ".tmp<process id>-<number>"),
// and marks its name as in use until the write is over (ReleaseTemporary). Answers the open
// descriptor, or -1.
int CreateTemporary(int folder, const std::string& name, mode_t mode, std::string& created) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = "." + name + ".tmp" + std::to_string(::getpid()) + "-" +
                                      std::to_string(counter.fetch_add(1));
        ActiveTemporaries::Instance().Add(candidate);
        const int fd = ::openat(folder, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) {
            created = candidate;
            return fd;
        }
        const int error = errno;
        ActiveTemporaries::Instance().Remove(candidate);
        if (error != EEXIST) {
            errno = error;
            return -1;
        }
    }
    return -1;
}

void ReleaseTemporary(const std::string& temporary) {
    ActiveTemporaries::Instance().Remove(temporary);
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

    bool null() { return Go() && More() && inner_.null(); }
    bool boolean(bool value) { return Go() && More() && inner_.boolean(value); }
    bool number_integer(Json::number_integer_t value) {
        return Go() && More() && inner_.number_integer(value);
    }
    bool number_unsigned(Json::number_unsigned_t value) {
        return Go() && More() && inner_.number_unsigned(value);
    }
    bool number_float(Json::number_float_t value, const Json::string_t& text) {
        return Go() && More() && inner_.number_float(value, text);
    }
    bool string(Json::string_t& value) { return Go() && More() && inner_.string(value); }
    bool binary(Json::binary_t& value) { return Go() && More() && inner_.binary(value); }
    bool start_object(std::size_t size) {
        return Go() && More() && Deeper() && inner_.start_object(size);
    }
    bool key(Json::string_t& value) { return Go() && inner_.key(value); }
    bool end_object() { return Shallower() && inner_.end_object(); }
    bool start_array(std::size_t size) {
        return Go() && More() && Deeper() && inner_.start_array(size);
    }
    bool end_array() { return Shallower() && inner_.end_array(); }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        return inner_.parse_error(position, token, error);
    }
    bool Stopped() const { return stopped_; }
    bool TooDeep() const { return tooDeep_; }
    bool TooManyValues() const { return tooManyValues_; }

  private:
    // The parse ends at the first level past the limit, before anything of it is built.
    bool Deeper() {
        tooDeep_ = ++depth_ > kMaxDocumentDepth;
        return !tooDeep_;
    }
    // The parse ends at the first value past the limit.
    bool More() {
        tooManyValues_ = ++values_ > kMaxDocumentValues;
        return !tooManyValues_;
    }
    bool Shallower() {
        --depth_;
        return true;
    }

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
    std::size_t depth_ = 0;
    bool tooDeep_ = false;
    std::size_t values_ = 0;
    bool tooManyValues_ = false;
};

// The written text of a document, refused as soon as it passes the size a read takes: the
// indentation of a deeply nested document grows with the square of its depth.
class BoundedText : public nlohmann::detail::output_adapter_protocol<char> {
  public:
    explicit BoundedText(std::string& text) : text_(text) {}
    void write_character(char c) override {
        Room(1);
        text_.push_back(c);
    }
    void write_characters(const char* characters, std::size_t length) override {
        Room(length);
        text_.append(characters, length);
    }

  private:
    void Room(std::size_t more) const {
        if (more > kMaxDocumentBytes - text_.size()) {
            throw DocumentTooLarge();
        }
    }
    std::string& text_;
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

// ---- Writing ----------------------------------------------------------------------------------------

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

bool ReadUpTo(int fd, std::size_t most, std::string& text, std::size_t expected) {
    constexpr std::size_t kPiece = 65536;
    text.resize(std::min(expected, most) + (expected > most ? 1 : 0));
    std::size_t done = 0;
    for (;;) {
        if (done == text.size()) {
            if (done > most) {
                break;
            }
            // The file may be longer than it claimed: read on, within the bound.
            text.resize(std::min(done + kPiece, most + 1));
        }
        const ssize_t got = ::read(fd, text.data() + done, text.size() - done);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            text.resize(done);
            errno = error;
            return false;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    text.resize(done);
    return true;
}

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

DocumentTooDeep::DocumentTooDeep()
    : DocumentBeyondBounds("nested deeper than " + std::to_string(kMaxDocumentDepth) + " levels") {}

DocumentTooManyValues::DocumentTooManyValues()
    : DocumentBeyondBounds("holds more than " + std::to_string(kMaxDocumentValues) + " values") {}

DocumentTooLarge::DocumentTooLarge() : std::runtime_error("larger than 16 MiB") {}

nlohmann::json ParseDocumentText(std::string_view text, const std::atomic<bool>* stop) {
    nlohmann::json document;
    StoppableDomParser parser(document, stop);
    const bool complete = nlohmann::json::sax_parse(text, &parser, nlohmann::json::input_format_t::json,
                                                    true, false);
    if (parser.Stopped()) {
        throw std::runtime_error("the read was stopped");
    }
    if (parser.TooDeep()) {
        throw DocumentTooDeep();
    }
    if (parser.TooManyValues()) {
        throw DocumentTooManyValues();
    }
    if (!complete) {
        // The DOM builder raises every parse error itself; this is only a guard.
        throw std::runtime_error("the document is not valid JSON");
    }
    return document;
}

namespace {

// Raises what a read of the document's text would raise for its nesting or its number of values
// (ParseDocumentText), without making the text: the walk keeps its own stack, and goes no deeper
// than the limit.
void CheckDocumentBounds(const nlohmann::json& document) {
    struct Level {
        const nlohmann::json* container;
        nlohmann::json::const_iterator next;
    };
    std::vector<Level> levels;
    std::size_t values = 0;
    const auto enter = [&](const nlohmann::json& value) {
        if (++values > kMaxDocumentValues) {
            throw DocumentTooManyValues();
        }
        if (value.is_structured()) {
            if (levels.size() + 1 > kMaxDocumentDepth) {
                throw DocumentTooDeep();
            }
            levels.push_back({&value, value.cbegin()});
        }
    };
    enter(document);
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.container->cend()) {
            levels.pop_back();
            continue;
        }
        const nlohmann::json& value = *level.next;
        ++level.next;
        enter(value);
    }
}

}  // namespace

std::string DocumentText(const nlohmann::json& document) {
    CheckDocumentBounds(document);
    std::string text;
    nlohmann::detail::serializer<nlohmann::json> serializer(std::make_shared<BoundedText>(text), ' ',
                                                           nlohmann::json::error_handler_t::strict);
    serializer.dump(document, true, false, 2);
    return text;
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
    const std::uint64_t marks = awayMarks_.load();
    DocumentRead read = LoadOnce(stop);
    // A read made while the document was away, wholly or in part, failed for that.
    if (!read.document && !read.stopped && marks % 2 == 0 && awayMarks_.load() == marks) {
        failures_.fetch_add(1);
    }
    return read;
}

void DocumentStore::MarkAway(bool away) {
    std::uint64_t marks = awayMarks_.load();
    while ((marks % 2 == 1) != away && !awayMarks_.compare_exchange_weak(marks, marks + 1)) {
    }
}

DocumentRead DocumentStore::LoadOnce(const std::atomic<bool>* stop) {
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
                HandOutKept(read);
                return read;
            }
        }
    }
    // Never blocks on a special file (a pipe would wait for a writer); only regular files pass.
    Descriptor file(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    const int fd = file.Get();
    if (fd < 0) {
        read.failure = "The mock document " + Quoted(path_) + " cannot be opened: " + std::strerror(errno);
        return read;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        read.failure = "The mock document " + Quoted(path_) + " cannot be queried: " + std::strerror(errno);
        return read;
    }
    read.stamp = StampOfStat(info);
    if (!S_ISREG(info.st_mode)) {
        read.failure = "The mock document " + Quoted(path_) + " is not a regular file";
        return read;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (document_ && stamp_ == read.stamp && settled_) {
            read.stamp = stamp_;
            read.document = document_;
            HandOutKept(read);
            return read;
        }
        // The same content failed before: it fails alike without being read again.
        if (!failure_.empty() && failedStamp_ == read.stamp && settled_) {
            read.failure = failure_;
            return read;
        }
    }
    if (stop != nullptr && stop->load()) {
        read.stopped = true;
        read.failure = "The mock document " + Quoted(path_) + " was not read: its monitor has stopped";
        return read;
    }
    if (static_cast<std::uint64_t>(info.st_size) > kMaxDocumentBytes) {
        read.failure = "The mock document " + Quoted(path_) + " is larger than 16 MiB (" +
                       std::to_string(info.st_size) + " bytes) and is left out";
        return read;
    }
    // File systems stamp changes coarsely: a change made in the same tick as the content read
    // keeps its stamp. Content read soon after its change is read again by the next reader.
    const bool settled = RealTimeNow() - read.stamp.modified > kStampSettleNs;
    std::string text;
    const bool failed =
        !ReadUpTo(fd, kMaxDocumentBytes, text, static_cast<std::size_t>(info.st_size));
    const int readError = errno;
    file.Reset();
    read.stamp.digest = ContentDigest(text);
    if (failed) {
        read.failure = "The mock document " + Quoted(path_) + " cannot be read: " + std::strerror(readError);
        return read;
    }
    if (text.size() > kMaxDocumentBytes) {
        read.failure = "The mock document " + Quoted(path_) + " is larger than 16 MiB and is left out";
        return read;
    }
    // A content that fails for what it holds fails alike for the next reader, without a parse.
    const auto refuse = [&](std::string why) {
        read.failure = "The mock document " + Quoted(path_) + " " + std::move(why);
        std::lock_guard<std::mutex> lock(mutex_);
        failedStamp_ = read.stamp;
        failure_ = read.failure;
        settled_ = settled;
        return read;
    };
    try {
        read.document = std::make_shared<const nlohmann::json>(ParseDocumentText(text, stop));
    } catch (const nlohmann::json::exception& e) {
        return refuse(std::string("is not valid JSON: ") + e.what());
    } catch (const DocumentTooDeep& e) {
        return refuse(std::string("is ") + e.what() + " and is left out");
    } catch (const DocumentTooManyValues& e) {
        return refuse(std::string(e.what()) + " and is left out");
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
    HandOutKept(read);
    return read;
}

void DocumentStore::HandOutKept(DocumentRead& read) {
    if (!kept_) {
        return;
    }
    // The same bytes read again (a content read soon after its change is read once more) are
    // still the content the kept document was made from.
    if (read.stamp == keptStamp_ && read.stamp.digest == keptStamp_.digest) {
        read.document = kept_;
        read.unwritten = keptPending_;
        return;
    }
    kept_.reset();
    keptPending_ = false;
}

bool DocumentStore::Store(const std::string& text, SharedDocument document, const FileStamp* base,
                          FileStamp* stored, std::string* failure, const fs::path& folder, WriteTurn turn,
                          SourceIdentity* device) {
    FileStamp written;
    if (!ReplaceFileContent(utilities::Utf8ToUtf16(path_.string()), text, &written, base, failure, folder, turn,
                            device)) {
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
    kept_.reset();
    keptPending_ = false;
    return true;
}

void DocumentStore::KeepUnwritten(const FileStamp& stamp, SharedDocument document, bool pending) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (document && document_ && stamp_ == stamp && stamp.digest == stamp_.digest) {
        kept_ = std::move(document);
        keptStamp_ = stamp;
        keptPending_ = pending;
    }
}

std::uint64_t DocumentStore::Parses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return parses_;
}

// ---- FileChannel -----------------------------------------------------------------------------------

FileChannel::FileChannel(std::wstring path, StopFlag stop, std::wstring folder,
                         std::shared_ptr<SourceIdentity> identity)
    : Channel(path, kChannelFile),
      path_(std::move(path)),
      stop_(std::move(stop)),
      folder_(std::move(folder)),
      store_(DocumentStore::For(NarrowPath(path_))),
      identity_(identity ? std::move(identity) : std::make_shared<SourceIdentity>()) {}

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
    return ReplaceFileContent(path_, text, nullptr, nullptr, nullptr, NarrowPath(folder_), WriteTurn::kWait,
                              identity_.get());
}

DocumentRead FileChannel::LoadDocument() const {
    return store_->Load(stop_.get());
}

bool FileChannel::StoreDocument(const std::string& text, SharedDocument document,
                                const FileStamp* base, FileStamp* stored, std::string* failure,
                                WriteTurn turn) const {
    // While it is written, the document may show the identity it is given: that one is the device's too.
    const SourceIdentity::Write writing(*identity_, document ? IdentityOf(*document) : DeviceIdentity{});
    return writing.Done(store_->Store(text, std::move(document), base, stored, failure, NarrowPath(folder_), turn,
                                      identity_.get()));
}

ChannelList CreateFileChannels(const std::wstring& path, StopFlag stop, std::wstring folder,
                               std::shared_ptr<SourceIdentity> identity) {
    return ChannelList{
        std::make_shared<FileChannel>(path, std::move(stop), std::move(folder), std::move(identity))};
}

std::stringstream ReadWholeFileAt(const std::wstring& path) {
    std::stringstream content;
    // As a document is read: never blocks on a special file (a pipe would wait for a writer),
    // and never takes more than a document may hold.
    const Descriptor file(::open(NarrowPath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    std::string text;
    const bool read = file.Get() >= 0 && ::fstat(file.Get(), &info) == 0 && S_ISREG(info.st_mode) &&
                      ReadUpTo(file.Get(), kMaxDocumentBytes, text, static_cast<std::size_t>(info.st_size)) &&
                      text.size() <= kMaxDocumentBytes;
    if (read) {
        content.str(std::move(text));
    }
    return content;
}

namespace {

// The real path of `path`, every link followed; empty (and `error` set) when it has none.
fs::path RealPath(const fs::path& path, int& error) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        error = errno;
        return {};
    }
    fs::path real(resolved);
    std::free(resolved);
    return real;
}

// The path of an open folder as the system knows it; empty where it does not tell.
fs::path PathOfFolder(int fd) {
    char buffer[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
    return length > 0 && static_cast<std::size_t>(length) < sizeof buffer && buffer[0] == '/'
               ? fs::path(std::string(buffer, static_cast<std::size_t>(length)))
               : fs::path();
}

// Whether the real path `path` is the real path `folder` or lies below it.
bool WithinFolder(const fs::path& path, const fs::path& folder) {
    const std::string& inner = path.native();
    std::string outer = folder.native();
    if (inner == outer) {
        return true;
    }
    if (outer.empty() || outer.back() != '/') {
        outer.push_back('/');
    }
    return inner.compare(0, outer.size(), outer) == 0;
}

// Where a write puts a document: its real folder, open, and its name there.
struct Place {
    Descriptor folder;
    fs::path folderPath;  // real
    std::string name;
    fs::path Target() const { return folderPath / name; }
};

// Finds where the document `given` is written: where its real path lies (a new document: in the
// real folder that is to hold it), which must be `confine` or below it (by default the folder
// that holds `given`). False, with `why`, when it has no such place.
bool Locate(const fs::path& given, const fs::path& confine, Place& place, std::string& why) {
    const fs::path holder = given.has_parent_path() ? given.parent_path() : fs::path(".");
    const fs::path allowed = confine.empty() ? holder : confine;
    int error = 0;
    const fs::path folder = RealPath(allowed, error);
    if (folder.empty()) {
        why = "its folder " + Quoted(allowed) + " cannot be resolved: " + std::strerror(error);
        return false;
    }
    fs::path real;
    struct stat entry {};
    if (::lstat(given.c_str(), &entry) == 0) {
        real = RealPath(given, error);
        if (real.empty()) {
            why = S_ISLNK(entry.st_mode) ? std::string("it is a link that leads to no file")
                                         : std::string("it cannot be resolved: ") + std::strerror(error);
            return false;
        }
    } else if (errno == ENOENT && given.has_filename() && given.filename() != "." && given.filename() != "..") {
        const fs::path parent = RealPath(holder, error);
        if (parent.empty()) {
            why = "its folder " + Quoted(holder) + " cannot be resolved: " + std::strerror(error);
            return false;
        }
        real = parent / given.filename();
    } else {
        why = std::string("it cannot be looked at: ") + std::strerror(errno == 0 ? ENOENT : errno);
        return false;
    }
    const auto outside = [&](const fs::path& where) {
        why = "it leads to " + Quoted(where) + ", outside its folder " + Quoted(folder) +
              " (a document there is read, never written)";
        return false;
    };
    if (!WithinFolder(real.parent_path(), folder)) {
        return outside(real);
    }
    place.folder.Reset(::open(real.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (place.folder.Get() < 0) {
        why = "its folder " + Quoted(real.parent_path()) + " cannot be opened: " + std::strerror(errno);
        return false;
    }
    // The folder opened is the one looked at, unless a link was put in the way meanwhile; every
    // later step names the document within the folder opened.
    const fs::path opened = PathOfFolder(place.folder.Get());
    place.folderPath = opened.empty() ? real.parent_path() : opened;
    place.name = real.filename().string();
    if (!WithinFolder(place.folderPath, folder)) {
        return outside(place.Target());
    }
    return true;
}

// How the new document took the old one's place.
enum class Placement {
    kPlaced,       // the new document is in place; the old one is gone
    kChanged,      // the old one had been changed meanwhile: it is in place again, the new one gone
    kUnsupported,  // the file system exchanges no names: nothing was done
    kFailed,       // nothing was done (`error` says why)
    kKept,         // changed meanwhile, and it could not be put back: it is kept under `kept`
    kKeptEarlier,  // changed twice meanwhile: the later change is in place, the earlier kept under `kept`
    kStranded,     // a change could not be put back nor kept aside: it has the temporary name
};

// The stamp of the entry `name` of the open folder (a link is not followed).
FileStamp StampAt(int folder, const std::string& name) {
    struct stat info {};
    return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 ? StampOfStat(info) : FileStamp{};
}

// The ContentDigest of the file `name` of the open folder (a link is not followed); 0 when it
// cannot be read or is larger than a document is.
std::uint64_t DigestOfFile(int folder, const std::string& name) {
    const Descriptor file(::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    std::string text;
    const bool read = file.Get() >= 0 && ReadUpTo(file.Get(), kMaxDocumentBytes, text) &&
                      text.size() <= kMaxDocumentBytes;
    return read ? ContentDigest(text) : 0;
}

// The identity of the document that the entry `name` of the open folder holds (a link is not
// followed); nothing when there is no regular file there or it cannot be read or parsed now.
std::optional<DeviceIdentity> IdentityAt(int folder, const std::string& name) {
    const Descriptor file(::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat info {};
    std::string text;
    if (file.Get() < 0 || ::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        !ReadUpTo(file.Get(), kMaxDocumentBytes, text) || text.size() > kMaxDocumentBytes) {
        return std::nullopt;
    }
    try {
        return IdentityOf(ParseDocumentText(text));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Whether the entry `name` of the open folder still holds the content `expected` names: its
// stamp, and its bytes when `expected` has their digest. The stamp is looked at again last.
bool StillHolds(int folder, const std::string& name, const FileStamp& expected) {
    return StampAt(folder, name) == expected &&
           (expected.digest == 0 || DigestOfFile(folder, name) == expected.digest) &&
           StampAt(folder, name) == expected;
}

// Puts the new document, the file `ours` named `temporary`, in the place of `name` (both in the
// open `folder`) when `name` still holds the content `expected` names. The two names are exchanged
// in one step, and what came out of the place is looked at after it (its stamp, and its bytes
// against the digest when `expected` has one): when it is not that content (a hand edit replaced
// or rewrote the document after its stamp was checked), it is put back the same way, or kept
// aside (`kept`) when it cannot be. Nothing is passed over: an exchange removes no file, and only
// a file known to be the old content or the new one is removed. `temporary` still names the new
// document when nothing was done (kFailed, kUnsupported), the changed document when it could not
// be kept aside (kStranded), and nothing otherwise. (Readers may see the new document for the
// moment between the two exchanges of a refused one.)
Placement ExchangeIfUnchanged(int folder, const std::string& temporary, const std::string& name,
                              const struct stat& ours, const FileStamp& expected, int& error, std::string& kept) {
    const auto exchange = [&] {
        return ::renameat2(folder, temporary.c_str(), folder, name.c_str(), RENAME_EXCHANGE) == 0;
    };
    if (!exchange()) {
        error = errno;
        if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
            return Placement::kUnsupported;
        }
        if (error == ENOENT) {
            // A document that is gone was changed as well: it is not made again.
            ::unlinkat(folder, temporary.c_str(), 0);
            return Placement::kChanged;
        }
        return Placement::kFailed;
    }
    struct stat taken {};
    if (::fstatat(folder, temporary.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameContent(StampOfStat(taken), expected) &&
        (expected.digest == 0 || DigestOfFile(folder, temporary) == expected.digest)) {
        ::unlinkat(folder, temporary.c_str(), 0);  // the old document
        return Placement::kPlaced;
    }
    if (!exchange()) {
        // The edit cannot go back (the document was removed meanwhile, or the file system
        // refused): it stays beside the document, under a name of its own.
        error = errno;
        kept = KeepAside(folder, temporary, name);
        return kept.empty() ? Placement::kStranded : Placement::kKept;
    }
    struct stat back {};
    if (::fstatat(folder, temporary.c_str(), &back, AT_SYMLINK_NOFOLLOW) == 0 && back.st_dev == ours.st_dev &&
        back.st_ino == ours.st_ino) {
        ::unlinkat(folder, temporary.c_str(), 0);  // the new document, refused
        return Placement::kChanged;
    }
    // What came out the second time is no longer the new document: a still later edit had
    // replaced it after the first exchange (other writers of the folder wait for its lock). That
    // edit is the newest content and takes the place; the one just put back, which came before
    // it (and which the later one may not hold: its editor may have read the new document in
    // between), is kept aside.
    if (!exchange()) {
        error = errno;
        kept = KeepAside(folder, temporary, name);
        return kept.empty() ? Placement::kStranded : Placement::kKept;
    }
    kept = KeepAside(folder, temporary, name);
    error = errno;
    return kept.empty() ? Placement::kStranded : Placement::kKeptEarlier;
}

}  // namespace

// ---- The writers' lock of a folder ------------------------------------------------------------

namespace {

// The ways a lock cannot be taken that say the file system keeps no such locks, rather than that
// another writer holds it.
bool LocksUnsupported(int error) {
    return error == EINVAL || error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS;
}

// Whether the folder's lock file is the file `opened`.
bool IsLockFile(int folder, const struct stat& opened) {
    return IsEntry(folder, kWritersLockName, opened);
}

}  // namespace

FolderWriteLock::~FolderWriteLock() { Release(); }

bool FolderWriteLock::Take(int folder, const fs::path& folderPath, WriteTurn turn, std::string* why) {
    Release();
    const auto limit = turn == WriteTurn::kWait
                           ? utilities::timing::RequestAskedAt() + utilities::timing::Scaled(kWriteTurn)
                           : utilities::timing::Clock::now();
    // Why the last try failed; empty when another writer held the lock.
    std::string refused;
    for (;;) {
        // Made when it is missing (by this user, for this user alone: a writer of another user
        // that finds it waits for its removal, as for a held lock), opened for writing when it is
        // there. Never a link, never a wait on a special file.
        Descriptor file(::openat(folder, kWritersLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                                 0600));
        struct stat opened {};
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        bool busy = true;  // worth another try after a pause
        if (file.Get() < 0) {
            const int error = errno;
            refused = std::strerror(error);
            busy = error != EINTR;
        } else if (::fstat(file.Get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink != 1) {
            refused = "it is not a file of its own";
        } else if (::fcntl(file.Get(), F_OFD_SETLK, &whole) != 0) {
            const int error = errno;
            refused.clear();
            busy = error != EINTR;
            if (LocksUnsupported(error)) {
                // Written without the lock, as on a file system that keeps none; the file made
                // for it goes again.
                if (IsLockFile(folder, opened)) {
                    ::unlinkat(folder, kWritersLockName, 0);
                }
                return true;
            }
        } else if (IsLockFile(folder, opened)) {
            folder_ = folder;
            fd_ = file.Release();
            return true;
        } else {
            // The writer before removed the file at the end of its turn, after it was opened
            // here: it is no longer the folder's lock. The next one is.
            busy = false;
        }
        if (utilities::timing::Clock::now() >= limit) {
            break;
        }
        if (busy) {
            utilities::timing::SleepFor(std::chrono::milliseconds(1));
        }
    }
    if (why != nullptr) {
        const std::string lock = Quoted(folderPath / kWritersLockName);
        const std::string within =
            turn == WriteTurn::kWait
                ? " the " + std::to_string(kWriteTurn.count()) + " s a write waits for its turn"
                : std::string();
        *why = refused.empty() ? "another writer held the lock of its folder, " + lock +
                                     (within.empty() ? "" : ", through" + within)
                               : "the lock of its folder, " + lock + ", could not be taken" +
                                     (within.empty() ? "" : " within" + within) + ": " + refused;
    }
    return false;
}

void FolderWriteLock::Release() {
    if (fd_ < 0) {
        return;
    }
    // The file goes while it is still locked, so that whoever opened it meanwhile sees, once it
    // has the lock, that it is no longer the folder's.
    struct stat own {};
    if (::fstat(fd_, &own) == 0 && IsLockFile(folder_, own)) {
        ::unlinkat(folder_, kWritersLockName, 0);
    }
    ::close(fd_);
    fd_ = -1;
    folder_ = -1;
}

namespace {

// Takes the turn of a write of the document `place` names (the lock of its folder, see
// FolderWriteLock::Take) and, once it has it, checks that the document in place is still the
// device's (see ReplaceFileContent): the content `expected` names (judged when it was read), or
// a document of the device. False, with `refused` and no lock held, when either fails.
bool TakeTurn(FolderWriteLock& lock, int folder, const Place& place, WriteTurn turn, const FileStamp* expected,
              SourceIdentity* device, std::string& refused) {
    if (!lock.Take(folder, place.folderPath, turn, &refused)) {
        return false;
    }
    if (device == nullptr || (expected != nullptr && StampAt(folder, place.name) == *expected)) {
        return true;
    }
    const std::optional<DeviceIdentity> there = IdentityAt(folder, place.name);
    if (there && device->IsAnotherDevice(*there)) {
        lock.Release();
        refused = "it now holds " + Described(*there) + ", not the document of this device (" +
                  Described(device->Get()) + ")";
        return false;
    }
    return true;
}

}  // namespace

bool ReplaceFileContent(const std::wstring& path, const std::string& text, FileStamp* written,
                        const FileStamp* expected, std::string* failure, const fs::path& confine,
                        WriteTurn turn, SourceIdentity* device) {
    const fs::path given = NarrowPath(path);
    const auto fail = [&](const std::string& why) {
        logging::GlobalTraceAgent().Trace(logging::kTraceError, logging::kCategoryBase, nullptr,
                                          "Mock document not written, %s: %s", why, given.string());
        if (failure != nullptr) {
            *failure = "The mock document " + Quoted(given) + " was not written: " + why;
        }
        return false;
    };
    if (text.size() > kMaxDocumentBytes) {
        return fail("it would be larger than 16 MiB (" + std::to_string(text.size()) + " bytes)");
    }
    Place place;
    std::string why;
    if (!Locate(given, confine, place, why)) {
        return fail(why);
    }
    const int folder = place.folder.Get();
    const std::string& name = place.name;
    struct stat existing {};
    const bool exists = ::fstatat(folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        return fail("it is not a regular file");
    }
    // Of the old mode, the read and write bits alone: a document is never made executable,
    // set-user-id or set-group-id by a write.
    const mode_t mode = exists ? (existing.st_mode & 0666) : 0666;

    std::string temporary;
    Descriptor file(CreateTemporary(folder, name, exists ? 0600 : 0666, temporary));
    if (file.Get() < 0) {
        return fail(std::string("no temporary file could be made beside it: ") + std::strerror(errno));
    }
    const int fd = file.Get();
    const auto discard = [&] {
        ::unlinkat(folder, temporary.c_str(), 0);
        ReleaseTemporary(temporary);
    };
    // The new file keeps the old one's owner and group (it was made by this process, as this
    // process's user): a process that cannot give them writes nothing rather than hand the
    // document to another owner.
    if (exists) {
        struct stat made {};
        if (::fstat(fd, &made) != 0 || ((made.st_uid != existing.st_uid || made.st_gid != existing.st_gid) &&
                                        ::fchown(fd, existing.st_uid, existing.st_gid) != 0)) {
            const int error = errno;
            discard();
            return fail("it belongs to user " + std::to_string(existing.st_uid) + " and group " +
                        std::to_string(existing.st_gid) + ", and this process cannot give a new document that owner (" +
                        std::strerror(error) + ")");
        }
    }
    // Its bytes reach the disk before the rename makes it the document, so that a power loss
    // leaves the old document or the new one, never an empty or partial one. (open applied the
    // creation mask to a new document's mode.)
    bool ok = WriteAll(fd, text) && (!exists || ::fchmod(fd, mode) == 0) && SyncFile(fd);
    struct stat ours {};
    ok = ok && ::fstat(fd, &ours) == 0;
    if (!ok) {
        const int error = errno;
        discard();
        return fail(error != 0 ? std::strerror(error) : "the file system refused it");
    }

    FolderWriteLock lock;
    std::string refused;
    const bool checked = expected != nullptr && expected->valid;
    if (!TakeTurn(lock, folder, place, turn, checked ? expected : nullptr, device, refused)) {
        discard();
        return fail(refused);
    }
    int error = 0;
    std::string kept;
    Placement placement = Placement::kFailed;
    bool held = true;  // the temporary name still holds the new document
    if (checked && !(StampAt(folder, name) == *expected)) {
        // A document changed by someone else since the content written here was read from it
        // keeps that change: writing over it would lose it without a word.
        placement = Placement::kChanged;
    } else {
        placement = checked ? ExchangeIfUnchanged(folder, temporary, name, ours, *expected, error, kept)
                            : Placement::kUnsupported;
        if (placement == Placement::kUnsupported) {
            // Nothing to look at, or no exchange of names on this file system: the content in
            // place is looked at last (its bytes too), then a plain rename replaces it.
            if (checked && !StillHolds(folder, name, *expected)) {
                placement = Placement::kChanged;
            } else {
                placement = ::renameat(folder, temporary.c_str(), folder, name.c_str()) == 0 ? Placement::kPlaced
                                                                                            : Placement::kFailed;
                error = placement == Placement::kFailed ? errno : 0;
                held = placement == Placement::kFailed;
            }
        } else {
            held = placement == Placement::kFailed;
        }
    }
    lock.Release();
    // The new content's stamp, taken once it is in place: the rename moved its status-change time.
    struct stat info = ours;
    if (placement == Placement::kPlaced && written != nullptr && ::fstat(fd, &info) != 0) {
        info = ours;
    }
    if (placement != Placement::kPlaced) {
        if (held) {
            discard();
        } else if (placement != Placement::kStranded) {
            // A changed document that could not be put back or kept aside keeps its name in use,
            // so that no clean-up of this process takes it for a leftover.
            ReleaseTemporary(temporary);
        }
        if (placement == Placement::kFailed) {
            return fail(error != 0 ? std::strerror(error) : "the file system refused it");
        }
        logging::GlobalTraceAgent().Trace(logging::kTraceWarning, logging::kCategoryBase, nullptr,
                                          "Mock document not written, it changed since it was read: %s",
                                          given.string());
        if (failure != nullptr) {
            *failure = "The mock document " + Quoted(given) +
                       " changed meanwhile (it was edited after the request read it): the request's "
                       "change was not written over the edit";
            if (placement == Placement::kKept) {
                *failure += ", which could not be put back in its place (" + std::string(std::strerror(error)) +
                            ") and is kept as " + Quoted(place.folderPath / kept);
            } else if (placement == Placement::kKeptEarlier) {
                *failure += "; it was edited twice meanwhile: the later edit is in place, and the earlier one is kept as " +
                            Quoted(place.folderPath / kept);
            } else if (placement == Placement::kStranded) {
                *failure += ", which could not be put back in its place nor kept under another name (" +
                            std::string(std::strerror(error)) + "): it is left as " +
                            Quoted(place.folderPath / temporary) + " until this process ends";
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
    if (!SyncFile(folder)) {
        logging::GlobalTraceAgent().Trace(logging::kTraceWarning, logging::kCategoryBase, nullptr,
                                          "Mock document folder not synced: %s", place.Target().string());
    }
    return true;
}

PlaceHolds JudgeDocument(const nlohmann::json& document, const std::string& product, const std::string& id) {
    // A value that names no product (no object, no "type") is no device's document either.
    const IdentityMatch match = Match({product, id}, IdentityOf(document));
    return match == IdentityMatch::kSame        ? PlaceHolds::kOwn
           : match == IdentityMatch::kAnotherId ? PlaceHolds::kAnotherId
                                                : PlaceHolds::kAnotherProduct;
}

PlaceHolds JudgeOpenFile(int fd, const std::string& product, const std::string& id) {
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return PlaceHolds::kNothing;
    }
    std::string text;
    if (!ReadUpTo(fd, kMaxDocumentBytes, text) || text.size() > kMaxDocumentBytes) {
        return PlaceHolds::kUnreadable;
    }
    try {
        return JudgeDocument(ParseDocumentText(text), product, id);
    } catch (const std::exception&) {
        return PlaceHolds::kUnreadable;
    }
}

PlaceHolds JudgePlace(const std::filesystem::path& path, const std::string& product, const std::string& id) {
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.Get() < 0) {
        return errno == ENOENT || errno == ENOTDIR ? PlaceHolds::kNothing : PlaceHolds::kUnreadable;
    }
    return JudgeOpenFile(file.Get(), product, id);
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
