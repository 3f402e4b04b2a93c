// The file channel and the file connection: whole-document reads, and writes that replace the
// document in one step or not at all.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <streambuf>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/TempDir.h"
#include "network/FileChannel.h"
#include "network/FileConnection.h"

// The process's fsync and rename, recorded in their order while a test listens; both go on to
// the system calls.
namespace {

std::atomic<bool> recording{false};
std::mutex recordedMutex;
std::vector<std::string> recorded;

std::string PathOfDescriptor(int fd) {
    char buffer[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof(buffer) - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

void Record(std::string entry) {
    if (recording.load()) {
        std::lock_guard<std::mutex> lock(recordedMutex);
        recorded.push_back(std::move(entry));
    }
}

// While set, runs before each rename (or exchange) onto `replaceTarget`, with the number of that
// step (1, 2, ...): a hand edit that lands just before the step.
std::function<void(int)> beforeReplace;
std::string replaceTarget;
int replaceSteps = 0;
// While set, an exchange of two names fails as on a file system that has none.
bool exchangeUnsupported = false;

void BeforeReplace(const char* to) {
    if (beforeReplace && replaceTarget == to) {
        beforeReplace(++replaceSteps);
    }
}

}  // namespace

extern "C" int fsync(int fd) {
    Record("fsync " + PathOfDescriptor(fd));
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int rename(const char* from, const char* to) {
    Record(std::string("rename ") + from + " " + to);
    BeforeReplace(to);
    return static_cast<int>(::syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
}

extern "C" int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags) {
    Record(std::string("renameat2 ") + from + " " + to);
    if (exchangeUnsupported && (flags & RENAME_EXCHANGE) != 0) {
        errno = EINVAL;
        return -1;
    }
    BeforeReplace(to);
    return static_cast<int>(::syscall(SYS_renameat2, fromFolder, from, toFolder, to, flags));
}

namespace {

using namespace zelkor;
using namespace zelkor::network;
using zelkor::test::TempDir;
using zelkor::test::Wide;
namespace fs = std::filesystem;

std::string Slurp(const fs::path& path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::size_t EntryCount(const fs::path& directory) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(directory), fs::directory_iterator()));
}

// A stream buffer whose reads fail after a few characters.
class FailingBuffer : public std::streambuf {
  protected:
    int_type underflow() override {
        if (served_++ < 3) {
            current_ = 'x';
            setg(&current_, &current_, &current_ + 1);
            return traits_type::to_int_type(current_);
        }
        throw std::ios_base::failure("device gone");
    }

  private:
    char current_ = 0;
    int served_ = 0;
};

TEST(FileChannelTest, ConnectionCarriesOneFileChannelNamedByThePath) {
    TempDir dir;
    const fs::path file = dir.Write("dev.json", "{}");
    physical::FileConnection connection(Wide(file));
    EXPECT_EQ(connection.IdentityName(), Wide(file));
    EXPECT_EQ(connection.GetConnectionType(), physical::kConnectionFile);
    ASSERT_EQ(connection.Channels().size(), 1u);
    const auto channel =
        std::dynamic_pointer_cast<transport::FileChannel>(connection.Channels()[0]);
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->Name(), Wide(file));
    EXPECT_EQ(channel->GetChannelType(), transport::kChannelFile);
    EXPECT_EQ(channel->MaxReadSize(), 64u);
    EXPECT_EQ(channel->MaxWriteSize(), 64u);
}

TEST(FileChannelTest, ReadsTheWholeDocumentAndEmptyWhenMissing) {
    TempDir dir;
    const std::string text = "{\"type\":\"kbr6\",\n\"name\":\"" + std::string(5000, 'a') + "\"}";
    const fs::path file = dir.Write("dev.json", text);
    transport::FileChannel channel(Wide(file));
    EXPECT_EQ(channel.ReadDocument().str(), text);
    physical::FileConnection connection(Wide(file));
    EXPECT_EQ(connection.ReadWholeFile().str(), text);

    transport::FileChannel missing(Wide(dir.Path() / "none.json"));
    EXPECT_EQ(missing.ReadDocument().str(), "");
}

TEST(FileChannelTest, WriteReplacesTheDocumentKeepsItsModeAndLeavesNoTemporary) {
    TempDir dir;
    const fs::path file =
        dir.Write("dev.json", "{\"old\":true, \"long\":\"" + std::string(300, 'z') + "\"}");
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    transport::FileChannel channel(Wide(file));
    std::stringstream document("{\"new\":1}");
    EXPECT_TRUE(channel.WriteDocument(document));
    EXPECT_EQ(Slurp(file), "{\"new\":1}");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(EntryCount(dir.Path()), 1u);

    // A missing document is created; an empty stream gives an empty document.
    transport::FileChannel created(Wide(dir.Path() / "new.json"));
    std::stringstream empty;
    EXPECT_TRUE(created.WriteDocument(empty));
    EXPECT_TRUE(fs::exists(dir.Path() / "new.json"));
    EXPECT_EQ(Slurp(dir.Path() / "new.json"), "");
    EXPECT_EQ(EntryCount(dir.Path()), 2u);
}

// The new document's bytes are on the disk before the rename makes it the document, and the
// rename is on the disk before the write answers.
TEST(FileChannelTest, WriteFlushesTheNewDocumentBeforeTheRenameAndTheFolderAfter) {
    TempDir dir;
    const fs::path file = dir.Write("dev.json", "{\"old\":true}");
    const std::string folder = fs::canonical(dir.Path()).string();
    const std::string target = fs::canonical(file).string();
    transport::FileChannel channel(Wide(fs::canonical(file)));
    std::stringstream document("{\"new\":1}");
    {
        std::lock_guard<std::mutex> lock(recordedMutex);
        recorded.clear();
    }
    recording = true;
    const bool written = channel.WriteDocument(document);
    recording = false;
    EXPECT_TRUE(written);
    std::vector<std::string> calls;
    {
        std::lock_guard<std::mutex> lock(recordedMutex);
        calls = recorded;
    }
    ASSERT_EQ(calls.size(), 3u) << ::testing::PrintToString(calls);
    const std::string syncTemporary = "fsync " + folder + "/";
    ASSERT_EQ(calls[0].rfind(syncTemporary, 0), 0u) << calls[0];
    const std::string temporary = calls[0].substr(6);
    EXPECT_NE(temporary, target);
    EXPECT_EQ(calls[1], "rename " + temporary + " " + target);
    EXPECT_EQ(calls[2], "fsync " + folder);
    EXPECT_EQ(Slurp(file), "{\"new\":1}");
}

TEST(FileChannelTest, WriteThatCannotCompleteAnswersFalseAndKeepsTheOldDocument) {
    TempDir dir;
    const std::string old = "{\"old\":true}";
    const fs::path file = dir.Write("dev.json", old);
    transport::FileChannel channel(Wide(file));

    // The file system refuses the bytes: a file-size limit below the new document's size.
    {
        struct rlimit previous {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = previous;
        small.rlim_cur = 64;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        std::stringstream big("{\"new\":\"" + std::string(4096, 'n') + "\"}");
        const bool written = channel.WriteDocument(big);
        ::setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, oldHandler);
        EXPECT_FALSE(written);
    }
    EXPECT_EQ(Slurp(file), old);
    EXPECT_EQ(EntryCount(dir.Path()), 1u);

    // The stream fails while it is read.
    FailingBuffer failing;
    std::istream broken(&failing);
    broken.exceptions(std::ios::badbit);
    EXPECT_FALSE(channel.WriteDocument(broken));
    EXPECT_EQ(Slurp(file), old);

    // The directory of the document is gone.
    transport::FileChannel orphan(Wide(dir.Path() / "gone" / "dev.json"));
    std::stringstream document("{}");
    EXPECT_FALSE(orphan.WriteDocument(document));

    // The path names a directory.
    fs::create_directory(dir.Path() / "sub.json");
    transport::FileChannel directory(Wide(dir.Path() / "sub.json"));
    std::stringstream other("{}");
    EXPECT_FALSE(directory.WriteDocument(other));
    EXPECT_TRUE(fs::is_directory(dir.Path() / "sub.json"));
    EXPECT_EQ(EntryCount(dir.Path()), 2u);
}

TEST(FileChannelTest, ReaderNeverSeesAPartialDocument) {
    TempDir dir;
    const std::string first = "{\"a\":\"" + std::string(200000, 'a') + "\"}";
    const std::string second = "{\"b\":\"" + std::string(150000, 'b') + "\"}";
    const fs::path file = dir.Write("dev.json", first);
    transport::FileChannel writer(Wide(file));
    transport::FileChannel reader(Wide(file));

    std::atomic<bool> done{false};
    std::thread writing([&] {
        for (int i = 0; i < 100; ++i) {
            std::stringstream document(i % 2 == 0 ? second : first);
            EXPECT_TRUE(writer.WriteDocument(document));
        }
        done = true;
    });
    std::size_t reads = 0;
    std::size_t partial = 0;
    while (!done || reads == 0) {
        const std::string seen = reader.ReadDocument().str();
        if (seen != first && seen != second) {
            partial = seen.size();
            break;
        }
        ++reads;
    }
    writing.join();
    EXPECT_EQ(partial, 0u) << "a reader saw a partial document";
    EXPECT_EQ(EntryCount(dir.Path()), 1u);
}

// Gives a file a modification time well in the past: a change the file system has long stamped.
void Age(const fs::path& path, int hours) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(hours));
}

// Every reader of one file shares one parsed document while the file is unchanged: a change is
// parsed once, by the first reader after it; a write through the store is shared as written.
TEST(DocumentStoreTest, OneParsePerChangeSharedByEveryReader) {
    TempDir dir;
    const fs::path path = dir.Write("d.json", R"({"type":"kbr5","n":1})");
    Age(path, 2);
    transport::FileChannel first(Wide(path));
    transport::FileChannel second(Wide(path));
    const auto store = transport::DocumentStore::For(path);
    EXPECT_EQ(first.Store(), store);
    EXPECT_EQ(second.Store(), store);

    const auto a = first.LoadDocument();
    const auto b = second.LoadDocument();
    ASSERT_TRUE(a.document);
    EXPECT_EQ(a.document, b.document);
    EXPECT_EQ(store->Parses(), 1u);

    // An edit by hand is seen by the next reader, and parsed once for all.
    std::ofstream(path) << R"({"type":"kbr5","n":22})";
    Age(path, 1);
    const auto c = second.LoadDocument();
    ASSERT_TRUE(c.document);
    EXPECT_EQ((*c.document)["n"], 22);
    EXPECT_EQ(first.LoadDocument().document, c.document);
    EXPECT_EQ(store->Parses(), 2u);

    // A document written through the store is what readers get, without a parse.
    auto written = std::make_shared<const nlohmann::json>(nlohmann::json{{"type", "kbr5"}, {"n", 3}});
    ASSERT_TRUE(first.StoreDocument(written->dump(), written));
    EXPECT_EQ(second.LoadDocument().document, written);
    EXPECT_EQ(store->Parses(), 2u);
    EXPECT_EQ(nlohmann::json::parse(Slurp(path))["n"], 3);
}

// A path keeps its store while someone holds it, however many other paths come and go; the table
// of stores holds none of them itself, so a path read again after its last holder went gets a
// new store, which parses the file afresh.
TEST(DocumentStoreTest, AStoreIsSharedWhileHeldAndMadeAfreshAfterItsLastHolder) {
    TempDir dir;
    const fs::path path = dir.Write("held.json", R"({"type":"kbr5"})");
    Age(path, 2);
    auto held = transport::DocumentStore::For(path);
    ASSERT_TRUE(held->Load().document);
    for (int i = 0; i < 2000; ++i) {
        std::weak_ptr<transport::DocumentStore> passing =
            transport::DocumentStore::For(dir.Path() / ("passing" + std::to_string(i) + ".json"));
        ASSERT_TRUE(passing.expired()) << i;
    }
    EXPECT_EQ(transport::DocumentStore::For(path), held);
    EXPECT_EQ(held->Parses(), 1u);

    std::weak_ptr<transport::DocumentStore> gone = held;
    held.reset();
    EXPECT_TRUE(gone.expired());
    const auto fresh = transport::DocumentStore::For(path);
    EXPECT_EQ(fresh->Parses(), 0u);
    ASSERT_TRUE(fresh->Load().document);
    EXPECT_EQ(fresh->Parses(), 1u);
}

// A change made in the same stamping tick as a read keeps the file's stamp (same size, same
// modification time): content read that soon after its change is read again by the next reader.
TEST(DocumentStoreTest, AChangeInTheTickOfARecentReadIsSeen) {
    TempDir dir;
    const fs::path path = dir.Write("d.json", R"({"n":1})");
    const auto stamped = fs::last_write_time(path);
    const auto store = transport::DocumentStore::For(path);
    ASSERT_TRUE(store->Load().document);
    EXPECT_EQ((*store->Load().document)["n"], 1);
    std::ofstream(path, std::ios::in | std::ios::out | std::ios::trunc) << R"({"n":2})";
    fs::last_write_time(path, stamped);
    const auto read = store->Load();
    ASSERT_TRUE(read.document);
    EXPECT_EQ((*read.document)["n"], 2);
}

// What no document comes of, each with a sentence that names the file: a missing file, one that
// is no regular file (a pipe is never waited on), one larger than 16 MiB, one that is not JSON.
TEST(DocumentStoreTest, FailuresSayWhyAndNameTheFile) {
    TempDir dir;
    const fs::path pipe = dir.Path() / "pipe.json";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const fs::path big = dir.Write("big.json", "[\"" + std::string(transport::kMaxDocumentBytes, 'x') + "\"]");
    const struct {
        fs::path path;
        const char* says;
    } cases[] = {
        {dir.Path() / "missing.json", "cannot be opened"},
        {pipe, "not a regular file"},
        {big, "larger than 16 MiB"},
        {dir.Write("broken.json", "{{{{"), "not valid JSON"},
        {dir.Write("empty.json", ""), "not valid JSON"},
    };
    for (const auto& c : cases) {
        const auto read = transport::DocumentStore::For(c.path)->Load();
        EXPECT_FALSE(read.document) << c.path;
        EXPECT_NE(read.failure.find(c.says), std::string::npos) << read.failure;
        EXPECT_NE(read.failure.find(c.path.string()), std::string::npos) << read.failure;
    }
}

// A read whose stop flag is raised gives up: before it reads, and while it parses. It leaves no
// trace in the store: the next read without the flag parses the document.
TEST(DocumentStoreTest, AStoppedReadGivesUp) {
    std::string text = "[";
    for (int i = 0; i < 100000; ++i) {
        text += (i ? ",{\"a\":" : "{\"a\":") + std::to_string(i) + "}";
    }
    text += "]";
    std::atomic<bool> stop{true};
    EXPECT_THROW(transport::ParseDocumentText(text, &stop), std::runtime_error);
    EXPECT_EQ(transport::ParseDocumentText(text).size(), 100000u);

    TempDir dir;
    const fs::path path = dir.Write("d.json", text);
    const auto store = transport::DocumentStore::For(path);
    const auto stopped = store->Load(&stop);
    EXPECT_TRUE(stopped.stopped);
    EXPECT_FALSE(stopped.document);
    stop = false;
    const auto read = store->Load(&stop);
    ASSERT_TRUE(read.document);
    EXPECT_EQ(read.document->size(), 100000u);
}

// How a hand edit reaches the document.
enum class Edit {
    kByRename,          // a new file renamed over it
    kInPlace,           // written into it
    kInPlaceSameStamp,  // written into it keeping its size, its modification time put back
};

// A hand edit of the document made on the editor's side, bypassing the recording above.
void EditByHand(const fs::path& path, const std::string& text, Edit how) {
    if (how != Edit::kByRename) {
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        if (how == Edit::kInPlaceSameStamp) {
            ASSERT_EQ(before.st_size, static_cast<off_t>(text.size()));
            const struct timespec times[2] = {before.st_atim, before.st_mtim};
            ASSERT_EQ(::futimens(fd, times), 0);
        }
        ::close(fd);
        return;
    }
    const fs::path next = path.string() + ".hand";
    std::ofstream(next) << text;
    ASSERT_EQ(::syscall(SYS_renameat, AT_FDCWD, next.c_str(), AT_FDCWD, path.c_str()), 0);
}

// A document write made from content that a hand edit replaced just before the write's last step
// (after its check of the document's stamp) never passes over that edit: the write is refused,
// and the document is the newest edit, with no temporary file left beside it.
TEST(DocumentStoreTest, AWriteNeverPassesOverAnEditJustBeforeItsLastStep) {
    const struct {
        const char* what;
        std::map<int, std::pair<std::string, Edit>> edits;  // by step: text, how
        bool exchangeUnsupported;
        bool written;
        std::string document;  // what the file holds after the write
    } cases[] = {
        {"no edit", {}, false, true, "{\"n\":2}"},
        {"no edit, no exchange on the file system", {}, true, true, "{\"n\":2}"},
        {"an edit by rename", {{1, {"{\"hand\":1}", Edit::kByRename}}}, false, false, "{\"hand\":1}"},
        {"an edit in place", {{1, {"{\"hand\":11}", Edit::kInPlace}}}, false, false, "{\"hand\":11}"},
        {"an edit in place that keeps the stamp", {{1, {"{\"m\":7}", Edit::kInPlaceSameStamp}}}, false, false,
         "{\"m\":7}"},
        {"an edit, then a later one over the write",
         {{1, {"{\"hand\":1}", Edit::kByRename}}, {2, {"{\"hand\":2}", Edit::kByRename}}}, false, false,
         "{\"hand\":2}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path path = fs::canonical(dir.Write("d.json", "{\"n\":1}"));
        const auto store = transport::DocumentStore::For(path);
        const auto read = store->Load();
        ASSERT_TRUE(read.document);

        replaceTarget = path.string();
        replaceSteps = 0;
        exchangeUnsupported = c.exchangeUnsupported;
        beforeReplace = [&](int step) {
            const auto edit = c.edits.find(step);
            if (edit != c.edits.end()) {
                EditByHand(path, edit->second.first, edit->second.second);
            }
        };
        const auto next = std::make_shared<const nlohmann::json>(nlohmann::json{{"n", 2}});
        transport::FileStamp stored;
        std::string failure;
        const bool written = store->Store(next->dump(), next, &read.stamp, &stored, &failure);
        beforeReplace = nullptr;
        exchangeUnsupported = false;

        EXPECT_EQ(written, c.written);
        if (!written) {
            EXPECT_NE(failure.find("changed meanwhile"), std::string::npos) << failure;
            EXPECT_NE(failure.find(path.string()), std::string::npos) << failure;
        }
        EXPECT_EQ(Slurp(path), c.document);
        EXPECT_EQ(EntryCount(dir.Path()), 1u);
        const auto after = store->Load();
        ASSERT_TRUE(after.document);
        EXPECT_EQ(*after.document, nlohmann::json::parse(c.document));
        if (written) {
            // The stamp a write answers is the file's: a write made from it goes through.
            EXPECT_TRUE(stored == transport::StampOf(path));
            const auto third = std::make_shared<const nlohmann::json>(nlohmann::json{{"n", 3}});
            EXPECT_TRUE(store->Store(third->dump(), third, &stored));
            EXPECT_EQ(Slurp(path), "{\"n\":3}");
        }
    }
}

// The names of temporary files of document writes, and which of them are stale.
TEST(TemporaryFileTest, NamesAndStaleness) {
    const std::string own = std::to_string(::getpid());
    const struct {
        std::string name;
        bool temporary;
        bool stale;
    } cases[] = {
        {".a.json.tmp1-0", true, false},  // process 1 runs
        {".a.json.tmp" + own + "-77777", true, true},  // this process, no write under way
        {".a.json.tmp999999999-0", true, true},
        {"a.json.tmp1-0", false, false},
        {".a.json.tmp1", false, false},
        {".a.json.tmp-1-0", false, false},
        {".a.txt.tmp1-0", false, false},
        {"..json.tmp1-0", false, false},
        {".a.json.tmp1-0x", false, false},
        {".a.json.tmp0-1", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(transport::IsTemporaryFileName(c.name), c.temporary) << c.name;
        EXPECT_EQ(transport::IsStaleTemporaryFile(c.name), c.stale) << c.name;
    }
}

}  // namespace
