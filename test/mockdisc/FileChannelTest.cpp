// The file channel and the file connection: whole-document reads, and writes that replace the
// document in one step or not at all.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <streambuf>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/FileSizeLimit.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "network/DocumentAside.h"
#include "network/FileChannel.h"
#include "network/FileConnection.h"
#include "network/FileConnectionMonitor.h"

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
// step (1, 2, ...): a hand edit that lands just before the step. Steps are counted across threads.
std::function<void(int)> beforeReplace;
std::string replaceTarget;
std::atomic<int> replaceSteps{0};
// While set, an exchange of two names fails as on a file system that has none.
bool exchangeUnsupported = false;

// The full path a name of a *at call stands for, without "." steps: `folder` is AT_FDCWD or an
// open folder.
std::string FullPath(int folder, const char* name) {
    std::string path = name;
    if (folder != AT_FDCWD && !path.empty() && path[0] != '/') {
        path = PathOfDescriptor(folder) + "/" + path;
    }
    return std::filesystem::path(path).lexically_normal().string();
}

void BeforeReplace(const std::string& to) {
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
    Record("rename " + FullPath(AT_FDCWD, from) + " " + FullPath(AT_FDCWD, to));
    BeforeReplace(FullPath(AT_FDCWD, to));
    return static_cast<int>(::syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
}

extern "C" int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
    Record("rename " + FullPath(fromFolder, from) + " " + FullPath(toFolder, to));
    BeforeReplace(FullPath(toFolder, to));
    return static_cast<int>(::syscall(SYS_renameat, fromFolder, from, toFolder, to));
}

extern "C" int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags) {
    Record("renameat2 " + FullPath(fromFolder, from) + " " + FullPath(toFolder, to));
    if (exchangeUnsupported && (flags & RENAME_EXCHANGE) != 0) {
        errno = EINVAL;
        return -1;
    }
    BeforeReplace(FullPath(toFolder, to));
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

// A whole-file read gives nothing for what no document comes of either: a pipe (never waited on
// for a writer) and a file larger than 16 MiB (never read into memory).
TEST(FileChannelTest, AWholeFileReadNeitherWaitsOnAPipeNorTakesMoreThanADocument) {
    TempDir dir;
    const fs::path pipe = dir.Path() / "pipe.json";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const fs::path big = dir.Write("big.json", "[\"" + std::string(transport::kMaxDocumentBytes, 'x') + "\"]");
    for (const fs::path& path : {pipe, big}) {
        SCOPED_TRACE(path.filename().string());
        auto read = std::async(std::launch::async, [&path] {
            return physical::FileConnection(Wide(path)).ReadWholeFile().str();
        });
        const bool answered = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!answered) {
            // A read blocked on the pipe is let go by a writer that opens it and closes it.
            const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) {
                ::close(writer);
            }
        }
        EXPECT_TRUE(answered) << "the read waited for a writer";
        EXPECT_EQ(read.get().size(), 0u);
    }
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
        const test::FileSizeLimit limit(64);
        ASSERT_TRUE(limit.Set());
        std::stringstream big("{\"new\":\"" + std::string(4096, 'n') + "\"}");
        EXPECT_FALSE(channel.WriteDocument(big));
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

// A bounded read takes a file to its end however long it claimed to be (it may have grown since
// its size was asked), and never more than one byte past its bound.
TEST(DocumentStoreTest, BoundedReadsGoToTheEndWithinTheirBound) {
    TempDir dir;
    const std::string text(200000, 'x');
    const fs::path path = dir.Write("text.json", text);
    const struct {
        std::size_t most;
        std::size_t expected;
        std::size_t read;
    } cases[] = {
        {300000, 0, 200000},       // no size claimed
        {300000, 10, 200000},      // grown past its claimed size
        {300000, 200000, 200000},  // as claimed
        {200000, 200000, 200000},  // exactly the bound
        {150000, 200000, 150001},  // past the bound: cut one byte after it
        {150000, 0, 150001},
    };
    for (const auto& c : cases) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string read;
        EXPECT_TRUE(transport::ReadUpTo(fd, c.most, read, c.expected));
        ::close(fd);
        EXPECT_EQ(read.size(), c.read) << c.most << " " << c.expected;
        EXPECT_EQ(read, text.substr(0, c.read));
    }
    std::string read;
    EXPECT_FALSE(transport::ReadUpTo(-1, 10, read));
    EXPECT_EQ(errno, EBADF);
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
        {dir.Write("deep.json", "{\"type\":\"kbr5\",\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}"),
         "nested deeper than 256 levels"},
        // 5 million empty lists in 15 MB would take hundreds of MiB once parsed.
        {dir.Write("wide.json", "{\"type\":\"kbr5\",\"a\":[[]" + [] {
             std::string many;
             for (int i = 0; i < 5000000; ++i) {
                 many += ",[]";
             }
             return many;
         }() + "]}"),
         "holds more than 1000000 values"},
    };
    // The nesting limit: a document 256 levels deep is read, one level more is not.
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_NO_THROW(transport::ParseDocumentText(nested(256)));
    EXPECT_THROW(transport::ParseDocumentText(nested(257)), transport::DocumentTooDeep);
    // The value limit: a document of a million values is read, one more is not.
    const auto values = [](std::size_t count) {
        std::string text = "[";
        for (std::size_t i = 1; i < count; ++i) {
            text += i == 1 ? "0" : ",0";
        }
        return text + "]";
    };
    EXPECT_NO_THROW(transport::ParseDocumentText(values(transport::kMaxDocumentValues)));
    EXPECT_THROW(transport::ParseDocumentText(values(transport::kMaxDocumentValues + 1)),
                 transport::DocumentTooManyValues);
    // A document is written only in a form that a read takes: the same nesting and value limits.
    const auto nestedDocument = [](int depth) {
        nlohmann::json document = nlohmann::json::array();
        for (int level = 1; level < depth; ++level) {
            document = nlohmann::json::array({document});
        }
        return document;
    };
    const auto valuesDocument = [](std::size_t count) {
        nlohmann::json document = nlohmann::json::object();
        document["list"] = std::vector<int>(count - 2, 0);  // the object, the list and its elements
        return document;
    };
    EXPECT_NO_THROW(transport::ParseDocumentText(transport::DocumentText(nestedDocument(256))));
    EXPECT_THROW(transport::DocumentText(nestedDocument(257)), transport::DocumentTooDeep);
    EXPECT_NO_THROW(transport::ParseDocumentText(transport::DocumentText(valuesDocument(transport::kMaxDocumentValues))));
    EXPECT_THROW(transport::DocumentText(valuesDocument(transport::kMaxDocumentValues + 1)),
                 transport::DocumentTooManyValues);
    for (const auto& c : cases) {
        const auto read = transport::DocumentStore::For(c.path)->Load();
        EXPECT_FALSE(read.document) << c.path;
        EXPECT_NE(read.failure.find(c.says), std::string::npos) << read.failure;
        EXPECT_NE(read.failure.find(c.path.string()), std::string::npos) << read.failure;
    }
}

// A read whose stop flag is raised gives up: before it reads, and while it parses. It leaves no
// trace in the store: the next read without the flag parses the document.
// A read that meets the document set aside for its device's restart by this process is no
// failure a reader acted on (its device is set up again once it is back); one that finds it
// missing before or after is, and so is one that found it missing while the set-aside failed.
TEST(DocumentStoreTest, AReadThatMeetsTheDocumentAsideForARestartIsNoFailure) {
    TempDir dir;
    const fs::path path = dir.Write("d.json", R"({"type":"kbr7"})");
    const auto store = transport::DocumentStore::For(path);
    ASSERT_TRUE(store->Load().document);
    const std::uint64_t before = store->Failures();
    {
        transport::SetAsideDocument aside;
        ASSERT_TRUE(aside.SetAside(path));
        EXPECT_FALSE(store->Load().document);
        EXPECT_EQ(store->Failures(), before);
        EXPECT_EQ(aside.PutBack(), transport::SetAsideDocument::Return::kPutBack);
    }
    ASSERT_TRUE(store->Load().document);
    fs::remove(path);
    EXPECT_FALSE(store->Load().document);
    EXPECT_EQ(store->Failures(), before + 1);
    // A set-aside that finds no document there leaves the count as it is.
    transport::SetAsideDocument none;
    EXPECT_FALSE(none.SetAside(path));
    EXPECT_FALSE(store->Load().document);
    EXPECT_EQ(store->Failures(), before + 2);
}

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

// The path a failure text gives after "kept as ", in its quotes; empty when it names none.
fs::path KeptPath(const std::string& failure) {
    const std::string marker = "kept as \"";
    const std::size_t start = failure.find(marker);
    if (start == std::string::npos) {
        return {};
    }
    const std::size_t end = failure.find('"', start + marker.size());
    return end == std::string::npos ? fs::path() : fs::path(failure.substr(start + marker.size(), end - start - marker.size()));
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
        std::map<int, std::pair<std::string, Edit>> edits;  // by step: text, how (step 0: before the write)
        bool exchangeUnsupported;
        bool written;
        std::string document;  // what the file holds after the write
        // The edit of step 0 landed within the stamping tick of the read: the write is made from
        // the stamp the file has after it (only the digest of the bytes read tells them apart).
        bool sameTick = false;
        std::string keptAside = "";  // what the file named by the failure's "kept as" holds, if any
    } cases[] = {
        {"no edit", {}, false, true, "{\"n\":2}"},
        {"no edit, no exchange on the file system", {}, true, true, "{\"n\":2}"},
        {"an edit by rename", {{1, {"{\"hand\":1}", Edit::kByRename}}}, false, false, "{\"hand\":1}"},
        {"an edit in place", {{1, {"{\"hand\":11}", Edit::kInPlace}}}, false, false, "{\"hand\":11}"},
        {"an edit in place that keeps the stamp", {{1, {"{\"m\":7}", Edit::kInPlaceSameStamp}}}, false, false,
         "{\"m\":7}"},
        {"an edit, then a later one over the write (the earlier one is kept aside)",
         {{1, {"{\"hand\":1}", Edit::kByRename}}, {2, {"{\"hand\":2}", Edit::kByRename}}}, false, false,
         "{\"hand\":2}", false, "{\"hand\":1}"},
        {"an edit in place in the tick of the read", {{0, {"{\"m\":7}", Edit::kInPlace}}}, false, false, "{\"m\":7}",
         true},
        {"an edit in place in the tick of the read, no exchange on the file system",
         {{0, {"{\"m\":7}", Edit::kInPlace}}}, true, false, "{\"m\":7}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path path = fs::canonical(dir.Write("d.json", "{\"n\":1}"));
        const auto store = transport::DocumentStore::For(path);
        const auto read = store->Load();
        ASSERT_TRUE(read.document);
        transport::FileStamp base = read.stamp;
        if (const auto first = c.edits.find(0); first != c.edits.end()) {
            EditByHand(path, first->second.first, first->second.second);
            if (c.sameTick) {
                base = transport::StampOf(path);
                base.digest = read.stamp.digest;
            }
        }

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
        const bool written = store->Store(next->dump(), next, &base, &stored, &failure);
        beforeReplace = nullptr;
        exchangeUnsupported = false;

        EXPECT_EQ(written, c.written);
        if (!written) {
            EXPECT_NE(failure.find("changed meanwhile"), std::string::npos) << failure;
            EXPECT_NE(failure.find(path.string()), std::string::npos) << failure;
        }
        EXPECT_EQ(Slurp(path), c.document);
        EXPECT_EQ(EntryCount(dir.Path()), c.keptAside.empty() ? 1u : 2u);
        if (!c.keptAside.empty()) {
            ASSERT_FALSE(KeptPath(failure).empty()) << failure;
            EXPECT_EQ(Slurp(KeptPath(failure)), c.keptAside);
        }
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

// A write that took a hand edit out of the document's place and cannot put it back (the document
// was removed in between) keeps the edit beside it, under the name its failure gives: not one of
// a temporary file, which a clean-up removes once its process has ended, and not one of a
// document. A second such write keeps its edit under another name.
TEST(DocumentStoreTest, AnEditThatCannotBePutBackIsKeptWhereTheFailureSays) {
    TempDir dir;
    std::vector<fs::path> kept;
    for (const std::string edit : {"{\"hand\":1}", "{\"hand\":2}"}) {
        SCOPED_TRACE(edit);
        const fs::path path = fs::canonical(dir.Write("d.json", "{\"n\":1}"));
        const auto store = transport::DocumentStore::For(path);
        const auto read = store->Load();
        ASSERT_TRUE(read.document);
        replaceTarget = path.string();
        replaceSteps = 0;
        beforeReplace = [&](int step) {
            if (step == 1) {
                EditByHand(path, edit, Edit::kByRename);
            } else if (step == 2) {
                fs::remove(path);
            }
        };
        const auto next = std::make_shared<const nlohmann::json>(nlohmann::json{{"n", 2}});
        std::string failure;
        const bool written = store->Store(next->dump(), next, &read.stamp, nullptr, &failure);
        beforeReplace = nullptr;

        EXPECT_FALSE(written);
        EXPECT_NE(failure.find("changed meanwhile"), std::string::npos) << failure;
        const fs::path place = KeptPath(failure);
        ASSERT_FALSE(place.empty()) << failure;
        EXPECT_EQ(place.parent_path(), path.parent_path());
        EXPECT_EQ(Slurp(place), edit);
        EXPECT_FALSE(transport::IsTemporaryFileName(place.filename().string())) << place;
        EXPECT_EQ(transport::CleanUpTemporary(place), transport::TemporaryCleanUp::kLeft);
        EXPECT_FALSE(physical::IsDeviceFileName(place)) << place;
        EXPECT_FALSE(fs::exists(path));
        kept.push_back(place);
    }
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_NE(kept[0], kept[1]);
    EXPECT_EQ(Slurp(kept[0]), "{\"hand\":1}");
    EXPECT_EQ(EntryCount(dir.Path()), 2u);
}

// Two writers of one document (through two spellings of its path, so two stores) that read the
// same content, and a hand edit that lands after both have checked the document and before the
// first one's exchange; the second writer reaches its exchanges between the first one's two. The
// edit stays in place, and neither write is in place.
TEST(DocumentStoreTest, TwoWritersAndAHandEditKeepTheEdit) {
    TempDir dir;
    const fs::path path = fs::canonical(dir.Write("d.json", "{\"n\":1}"));
    const auto first = transport::DocumentStore::For(path);
    const auto second = transport::DocumentStore::For(path.parent_path() / "." / path.filename());
    ASSERT_NE(first, second);
    const auto firstRead = first->Load();
    const auto secondRead = second->Load();
    ASSERT_TRUE(firstRead.document);
    ASSERT_TRUE(secondRead.document);

    const auto main = std::this_thread::get_id();
    std::atomic<int> firstSteps{0};
    std::atomic<int> secondSteps{0};
    std::atomic<int> secondReleased{0};  // the steps of the second writer that may go on
    std::atomic<bool> secondWaitsForLock{false};
    std::atomic<bool> secondDone{false};
    bool secondWritten = true;
    std::thread secondWriter;
    const auto secondMoved = [&](int steps) {
        return secondSteps >= steps || secondWaitsForLock || secondDone;
    };
    // The second writer pauses only while it waits for the folder's lock.
    zelkor::utilities::timing::SetSleepObserver([&](auto) {
        if (std::this_thread::get_id() != main) {
            secondWaitsForLock = true;
        }
    });
    replaceTarget = path.string();
    replaceSteps = 0;
    beforeReplace = [&](int) {
        if (std::this_thread::get_id() != main) {
            const int step = ++secondSteps;
            zelkor::test::WaitUntil([&] { return secondReleased >= step; });
            return;
        }
        const int step = ++firstSteps;
        if (step == 1) {
            secondWriter = std::thread([&] {
                const auto next = std::make_shared<const nlohmann::json>(nlohmann::json{{"second", 1}});
                secondWritten = second->Store(next->dump(), next, &secondRead.stamp);
                secondDone = true;
            });
            EXPECT_TRUE(zelkor::test::WaitUntil([&] { return secondMoved(1); }));
            EditByHand(path, "{\"hand\":1}", Edit::kByRename);
        } else if (step == 2) {
            secondReleased = 1;
            EXPECT_TRUE(zelkor::test::WaitUntil([&] { return secondMoved(2); }));
        }
    };
    const auto next = std::make_shared<const nlohmann::json>(nlohmann::json{{"first", 1}});
    const bool firstWritten = first->Store(next->dump(), next, &firstRead.stamp);
    secondReleased = 1000;
    if (secondWriter.joinable()) {
        secondWriter.join();
    }
    beforeReplace = nullptr;
    zelkor::utilities::timing::SetSleepObserver({});

    EXPECT_FALSE(firstWritten);
    EXPECT_FALSE(secondWritten);
    EXPECT_EQ(Slurp(path), "{\"hand\":1}");
    EXPECT_EQ(EntryCount(dir.Path()), 1u);
}

// Locks that anyone who may read the folder can take (of the folder opened for reading, of a
// document) hold up no write: the write neither waits nor fails.
TEST(DocumentStoreTest, ALockThatAReaderCanTakeHoldsUpNoWrite) {
    zelkor::utilities::timing::ScopedScale scale{0.01};
    const struct {
        const char* what;
        const char* entry;  // what the reader opens: "." the folder
        std::function<bool(int)> lock;
    } cases[] = {
        {"the folder, locked whole", ".", [](int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }},
        {"the document, locked whole", "d.json", [](int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }},
        {"the document, a read lock of its bytes", "d.json",
         [](int fd) {
             struct flock range {};
             range.l_type = F_RDLCK;
             range.l_whence = SEEK_SET;
             return ::fcntl(fd, F_OFD_SETLK, &range) == 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path path = fs::canonical(dir.Write("d.json", "{\"n\":1}"));
        const int reader = ::open((path.parent_path() / c.entry).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        ASSERT_TRUE(c.lock(reader));
        const auto store = transport::DocumentStore::For(path);
        const auto read = store->Load();
        ASSERT_TRUE(read.document);
        std::atomic<int> waits{0};
        zelkor::utilities::timing::SetSleepObserver([&](auto) { ++waits; });
        const auto next = std::make_shared<const nlohmann::json>(nlohmann::json{{"n", 2}});
        std::string failure;
        const bool written = store->Store(next->dump(), next, &read.stamp, nullptr, &failure);
        zelkor::utilities::timing::SetSleepObserver({});
        EXPECT_TRUE(written) << failure;
        EXPECT_EQ(waits, 0);
        EXPECT_EQ(Slurp(path), "{\"n\":2}");
        ::close(reader);
    }
}

// The writers' lock of a folder is taken only by a user who may write the folder: one who may
// only read it cannot make the lock file, nor open for writing one that a writer left (killed
// in its turn); a writer takes such a leftover and removes it with its turn.
TEST(DocumentStoreTest, OnlyWhoMayWriteTheFolderTakesItsWritersLock) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    const struct {
        const char* what;
        mode_t folderMode;
        bool leftover;   // a lock file of root's is there, unlocked
        bool takes;      // whether user 65534 takes the lock
    } cases[] = {
        {"a folder the user may only read", 0755, false, false},
        {"the same, with a lock file left behind", 0755, true, false},
        {"a folder the user may write", 0777, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path path = fs::canonical(dir.Write("d.json", "{\"n\":1}"));
        const fs::path folder = path.parent_path();
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        if (c.leftover) {
            const int made = ::open((folder / transport::kWritersLockName).c_str(), O_RDWR | O_CREAT, 0600);
            ASSERT_GE(made, 0);
            ::close(made);
        }
        bool taken = false;
        std::string why;
        std::thread([&] {
            // The file-system user is the calling thread's own.
            ::setfsgid(65534);
            ::setfsuid(65534);
            const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            transport::FolderWriteLock lock;
            taken = lock.Take(fd, folder, transport::WriteTurn::kIfFree, &why) && lock.Held();
            lock.Release();
            ::close(fd);
        }).join();
        EXPECT_EQ(taken, c.takes) << why;
        if (!c.takes) {
            EXPECT_NE(why.find((folder / transport::kWritersLockName).string()), std::string::npos) << why;
            EXPECT_NE(why.find("Permission denied"), std::string::npos) << why;
        }

        // The folder's writer takes it, leftover or not, and leaves no lock file.
        const auto store = transport::DocumentStore::For(path);
        const auto read = store->Load();
        const auto next = std::make_shared<const nlohmann::json>(nlohmann::json{{"n", 2}});
        std::string failure;
        EXPECT_TRUE(store->Store(next->dump(), next, &read.stamp, nullptr, &failure, {}, transport::WriteTurn::kIfFree))
            << failure;
        EXPECT_EQ(EntryCount(folder), 1u);
    }
}

// A rewritten document keeps its owner and group, and of its mode at most the read and write
// bits. A writer that cannot give the new document that owner (here a thread whose file-system
// user is another one) refuses the write and leaves the document as it was.
TEST(DocumentStoreTest, AWriteKeepsTheOwnerAndOnlyTheReadAndWriteBits) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a document another owner";
    }
    const struct {
        const char* what;
        uid_t owner;
        gid_t group;
        mode_t mode;
        uid_t writer;  // the file-system user of the writing thread
        bool written;
        mode_t after;
    } cases[] = {
        {"another user's, set-user-id", 12345, 12346, 04666, 0, true, 0666},
        {"set-group-id and executable", 0, 12346, 02755, 0, true, 0644},
        {"read only", 12345, 12345, 0440, 0, true, 0440},
        {"written by a user who may not give it its owner", 12345, 12345, 0666, 65534, false, 0666},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_EQ(::chmod(dir.Path().c_str(), 0777), 0);
        const fs::path path = fs::canonical(dir.Write("d.json", "{\"n\":1}"));
        ASSERT_EQ(::chown(path.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        const auto store = transport::DocumentStore::For(path);
        const auto read = store->Load();
        ASSERT_TRUE(read.document);
        const auto next = std::make_shared<const nlohmann::json>(nlohmann::json{{"n", 2}});
        bool written = false;
        std::string failure;
        std::thread([&] {
            // The file-system user is the calling thread's own.
            ::setfsgid(c.writer);
            ::setfsuid(c.writer);
            written = store->Store(next->dump(), next, &read.stamp, nullptr, &failure);
        }).join();
        EXPECT_EQ(written, c.written) << failure;
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, c.owner);
        EXPECT_EQ(info.st_gid, c.group);
        EXPECT_EQ(info.st_mode & 07777, c.written ? c.after : c.mode);
        EXPECT_EQ(Slurp(path), c.written ? "{\"n\":2}" : "{\"n\":1}");
        if (!c.written) {
            EXPECT_NE(failure.find("belongs to user 12345"), std::string::npos) << failure;
            EXPECT_NE(failure.find(path.string()), std::string::npos) << failure;
        }
        EXPECT_EQ(EntryCount(dir.Path()), 1u);
    }
}

// A document whose real path lies outside its folder (a link to a file elsewhere) is read, and
// never written: the write is refused with a reason and the file it leads to stays as it was.
// A link to a file of the same folder is written where it leads, and stays a link.
TEST(DocumentStoreTest, ADocumentLeadingOutsideItsFolderIsReadButNeverWritten) {
    TempDir outside;
    TempDir dir;
    const std::string text = "{\"type\":\"kbr5\"}";
    const fs::path elsewhere = fs::canonical(outside.Write("victim.json", text));
    const fs::path beside = fs::canonical(dir.Write("beside.json.txt", text));
    const struct {
        const char* what;
        fs::path leadsTo;
        bool written;
    } cases[] = {
        {"a link to a file in another folder", elsewhere, false},
        {"a link to a file of the same folder", beside, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path link = fs::canonical(dir.Path()) / ("linked" + std::to_string(n++) + ".json");
        fs::create_symlink(c.leadsTo, link);
        const auto store = transport::DocumentStore::For(link);
        const auto read = store->Load();
        ASSERT_TRUE(read.document) << read.failure;
        EXPECT_EQ((*read.document)["type"], "kbr5");
        const auto next = std::make_shared<const nlohmann::json>(nlohmann::json{{"type", "kbr5"}, {"n", 2}});
        std::string failure;
        EXPECT_EQ(store->Store(next->dump(), next, &read.stamp, nullptr, &failure), c.written) << failure;
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(Slurp(c.leadsTo), c.written ? next->dump() : text);
        if (!c.written) {
            EXPECT_NE(failure.find("outside"), std::string::npos) << failure;
            EXPECT_NE(failure.find(link.string()), std::string::npos) << failure;
            EXPECT_NE(failure.find(elsewhere.string()), std::string::npos) << failure;
        }
    }
    EXPECT_EQ(EntryCount(outside.Path()), 1u);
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
