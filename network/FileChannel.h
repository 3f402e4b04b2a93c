#pragma once

// The transport channel of a mock device file: it hands the whole text of the file to its user and
// replaces the whole text. No lock: its users serialise access to one file. The file is not kept
// open between calls.
//
// Beside it, the parsed form of such a file, shared: a DocumentStore per file path keeps the
// document parsed from the file's current content, and hands the same immutable document to
// every reader (the folder monitor, the connection's identity queries, every mock channel on the
// file) for as long as the file is unchanged. A change of the file (its size, modification time
// or identity) is seen by the next reader, which parses the new content once for everyone.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "network/Channel.h"
#include "network/DeviceIdentity.h"

namespace zelkor::network::transport {

// How long a document write waits for its turn while another writer of its folder holds the
// folder's lock, counted from when the write's request was asked
// (utilities::timing::RequestAskedAt).
inline constexpr std::chrono::seconds kWriteTurn{5};

// The file by which the writers of one folder's documents take turns (see FolderWriteLock).
inline constexpr const char* kWritersLockName = ".mock-writers.lock";

// How a document write takes its turn while another writer holds its folder's lock.
enum class WriteTurn {
    kWait,    // a change a request asked for: waits, at most kWriteTurn from the request's call
    kIfFree,  // what a read fills in by itself: written only when the lock is free at once
};

// The lock that the writers of one folder's documents, in this and in other processes, take
// around the last check and the exchange of a document, so that two of them never interleave
// there: a write lock of the file kWritersLockName in the folder, which the writer makes when it
// is missing and removes when its turn is over. Taking it needs that file opened for writing,
// hence a user who may write the folder (or that file): a user who may only read the folder can
// neither make it nor open it so, and holds up no writer. Readers never take it. The lock is the
// kernel's and goes with its holder, so a killed writer leaves at most the unlocked file, which
// the next writer takes and removes.
class FolderWriteLock {
  public:
    FolderWriteLock() = default;
    ~FolderWriteLock();
    FolderWriteLock(const FolderWriteLock&) = delete;
    FolderWriteLock& operator=(const FolderWriteLock&) = delete;

    // Takes the lock of the open folder `folder` (a descriptor that stays open while the lock is
    // held; `folderPath` names it in `why`). With WriteTurn::kWait it waits while another writer
    // holds the lock, until kWriteTurn after the calling thread's request was asked; with
    // kIfFree it tries once. False, with `why` (a phrase that names the lock file), when it was
    // not taken. A file system that keeps no such locks is written without one (true, not Held).
    bool Take(int folder, const std::filesystem::path& folderPath, WriteTurn turn, std::string* why = nullptr);
    // Lets the lock go (and removes its file), if held.
    void Release();
    bool Held() const { return fd_ >= 0; }

  private:
    int folder_ = -1;
    int fd_ = -1;
};

// Raised by whoever ends the work a document read belongs to (the folder monitor when it stops):
// a read under way then gives up at once instead of finishing its parse.
using StopFlag = std::shared_ptr<const std::atomic<bool>>;

// A document larger than this is never read, nor written: a real device's document is a few
// tens of kilobytes.
inline constexpr std::uint64_t kMaxDocumentBytes = 16u * 1024u * 1024u;
// Nor is one whose values are nested deeper than this (a real device's document: a few levels).
// Copying and writing a document recurse once per level, so the limit bounds the stack they use.
inline constexpr std::size_t kMaxDocumentDepth = 256;
// The most values (objects, arrays, texts, numbers, ...) a document may hold: a parsed value takes
// tens of bytes, so a document of 16 MiB of tiny values would take hundreds of MiB once parsed.
// The bundled documents hold under a thousand.
inline constexpr std::size_t kMaxDocumentValues = 1000000;

// The identity of a file's content as the file system reports it. Equal stamps mean that the
// content was not changed in between. The status-change time tells a change that kept the size
// and put the modification time back (a copy that keeps times, a hand-set time); the system sets
// it itself whenever the file is written, renamed or its attributes change.
//
// Stamps cannot tell two contents apart that were written within one tick of the file system's
// clock into files of the same size, one of which took the other's freed inode. So the stamp of
// content that was read or written also carries a digest of its bytes: a write made from it
// compares the bytes it replaces with that digest (see ReplaceFileContent).
struct FileStamp {
    bool valid = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified = 0;  // nanoseconds
    std::int64_t changed = 0;   // status-change time, nanoseconds
    // A digest of the content's bytes (ContentDigest); 0 when they were not at hand. Not compared
    // by ==, which tells what a status query tells.
    std::uint64_t digest = 0;
    bool operator==(const FileStamp& other) const {
        return valid == other.valid && device == other.device && inode == other.inode &&
               size == other.size && modified == other.modified && changed == other.changed;
    }
};

// Writes every byte of `text` to the open file `fd`; false (errno set) on the first error that is
// not an interruption.
bool WriteAll(int fd, const std::string& text);

// Reads the open file `fd` to its end into `text`, but never more than `most` + 1 bytes: a text
// longer than `most` tells a file larger than that, cut there. `expected` (the size the file
// claims) is asked for in one read. False (errno set, `text` what was read) on the first error
// that is not an interruption.
bool ReadUpTo(int fd, std::size_t most, std::string& text, std::size_t expected = 0);

// The digest of a content's bytes kept in a FileStamp: never 0.
std::uint64_t ContentDigest(std::string_view bytes);

// The stamp of the file at `path` (not following a final link's target: the file itself); not
// valid when it cannot be queried.
FileStamp StampOf(const std::filesystem::path& path);

// One parsed document, shared and never changed.
using SharedDocument = std::shared_ptr<const nlohmann::json>;

// What a read of a document gave: the document, or why there is none.
struct DocumentRead {
    SharedDocument document;  // null when the file could not be read or parsed
    FileStamp stamp;          // of the content read
    std::string failure;      // why there is no document: a sentence that names the file
    bool stopped = false;     // the read gave up because its stop flag was raised
    // The document holds what a read of this process filled in and could not write yet (see
    // DocumentStore::KeepUnwritten): the next write of the document by this process writes it.
    bool unwritten = false;
};

// Raised for a document past the bounds of what a parse builds: nested deeper than
// kMaxDocumentDepth, or holding more than kMaxDocumentValues values. Says which ("nested deeper
// than 256 levels").
class DocumentBeyondBounds : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class DocumentTooDeep : public DocumentBeyondBounds {
  public:
    DocumentTooDeep();
};

class DocumentTooManyValues : public DocumentBeyondBounds {
  public:
    DocumentTooManyValues();
};

// Raised for a document whose written form would be larger than kMaxDocumentBytes.
class DocumentTooLarge : public std::runtime_error {
  public:
    DocumentTooLarge();
};

// Strict JSON (no comments) of a whole text, nested at most kMaxDocumentDepth levels and holding at
// most kMaxDocumentValues values. Raises the JSON layer's parse error, or DocumentTooDeep or
// DocumentTooManyValues as soon as the text goes past a bound, before more is built; gives up with
// std::runtime_error once `stop` is raised. Every reader of a mock document's text parses it here.
nlohmann::json ParseDocumentText(std::string_view text, const std::atomic<bool>* stop = nullptr);

// The written form of a document: indented by two spaces, text outside ASCII as it is, invalid
// UTF-8 refused (the JSON layer's type error). Only a form that a read takes is made: raises
// DocumentTooDeep or DocumentTooManyValues, before any text is made, for a document past those
// bounds, and DocumentTooLarge as soon as the text passes kMaxDocumentBytes, before more is made.
std::string DocumentText(const nlohmann::json& document);

// The parsed document of one file path, shared by every reader of that path in the process.
class DocumentStore {
  public:
    // The store of `path`, made on first use and kept while someone holds it.
    static std::shared_ptr<DocumentStore> For(const std::filesystem::path& path);

    explicit DocumentStore(std::filesystem::path path);
    DocumentStore(const DocumentStore&) = delete;
    DocumentStore& operator=(const DocumentStore&) = delete;

    // The document the file holds now: the shared one while the file is unchanged, else the new
    // content read and parsed (and then shared). No document for a file that is missing, not a
    // regular file, larger than kMaxDocumentBytes or not valid JSON; a read under way gives up
    // when `stop` is raised.
    DocumentRead Load(const std::atomic<bool>* stop = nullptr);

    // How many reads (Load) found no document to hand out, the file's own folder monitor's
    // included: a reader that may have acted on that (a device set up meanwhile) is to read the
    // document again once it is usable.
    std::uint64_t Failures() const { return failures_.load(); }

    // The document is away from its place, set aside by this process for its device's restart
    // (true), or back (false): a read that meets it away finds no document, and that counts for
    // nothing in Failures, since its device is set up again once it is back.
    void MarkAway(bool away);

    // Replaces the file's content with `text` (see ReplaceFileContent, also for `turn`); when
    // that succeeded, `document` (the parsed form of `text`) is what readers get until the file
    // changes again.
    // `base`, when given, is the stamp of the content `text` was made from: a file changed since
    // (by a hand edit) is kept and the answer is false. `stored` receives the new stamp;
    // `failure`, when the answer is false, why (a sentence that names the file). `folder` is the
    // folder the document must lie in to be written (see ReplaceFileContent).
    // `device`, when given, is the device whose document the file must still hold to be
    // written (see ReplaceFileContent).
    bool Store(const std::string& text, SharedDocument document, const FileStamp* base = nullptr,
               FileStamp* stored = nullptr, std::string* failure = nullptr,
               const std::filesystem::path& folder = {}, WriteTurn turn = WriteTurn::kWait,
               SourceIdentity* device = nullptr);

    // Hands out `document` in the place of the content of `stamp` (compared with its digest) for
    // as long as the file holds that content: the content with what a read filled in that was not
    // written. With `pending` the write is still to be made (another writer held the folder's
    // lock, say): readers are told (DocumentRead::unwritten), so that the next write of the
    // document by this process writes it; without, it is never to be made (the document would
    // pass a bound of a read). Nothing when the store holds other content by now.
    void KeepUnwritten(const FileStamp& stamp, SharedDocument document, bool pending = false);

    // Documents parsed from the file so far (each change of the file read once), for tests.
    std::uint64_t Parses() const;

    const std::filesystem::path& Path() const { return path_; }

  private:
    // Hands out the kept document in the place of `read`'s when it was made from that content,
    // and forgets it when the file holds other content by now. The lock is held.
    void HandOutKept(DocumentRead& read);
    // Load, but for the count of failed reads.
    DocumentRead LoadOnce(const std::atomic<bool>* stop);

    const std::filesystem::path path_;
    mutable std::mutex mutex_;  // guards the fields below
    FileStamp stamp_;
    SharedDocument document_;
    bool settled_ = false;  // the stamp of the content held tells a later change
    FileStamp failedStamp_;  // the content that last failed to parse, and why
    std::string failure_;
    // What is handed out in the place of the content of keptStamp_ (KeepUnwritten).
    SharedDocument kept_;
    FileStamp keptStamp_;
    bool keptPending_ = false;
    std::uint64_t parses_ = 0;
    std::atomic<std::uint64_t> failures_{0};
    // How often the document went away and came back (MarkAway): odd while it is away.
    std::atomic<std::uint64_t> awayMarks_{0};
};

class FileChannel : public Channel {
  public:
    static constexpr std::size_t kMaxTransfer = 64;

    // Channel name = path; channel type kChannelFile. `stop`, when given, ends a document read
    // under way when it is raised. `folder`, when given, is the folder the document was found
    // in (a watched folder): it is written only while its real path lies in that folder's (by
    // default the folder that holds `path`). `identity`, when given, is the identity of the
    // device whose document this is (its connection's); by default one of the channel's own,
    // which takes the product and the id of the first document read.
    explicit FileChannel(std::wstring path, StopFlag stop = nullptr, std::wstring folder = {},
                         std::shared_ptr<SourceIdentity> identity = nullptr);
    ~FileChannel() override;

    std::size_t MaxWriteSize() const override { return kMaxTransfer; }
    std::size_t MaxReadSize() const override { return kMaxTransfer; }

    // The whole content of the file; empty when the file cannot be opened or read.
    std::stringstream ReadDocument() const;

    // Replaces the content of the file with the remaining content of `document`. The text goes
    // to a temporary file in the same directory first, which then takes the document's place in
    // one step: a reader sees either the old or the new document, never a partial one. Answers
    // false (and leaves the old document as it was) when any step fails.
    bool WriteDocument(std::istream& document) const;

    // The shared parsed document of the file (see DocumentStore), read with this channel's stop
    // flag.
    DocumentRead LoadDocument() const;
    // Writes `text` through the shared store, which then hands out `document` (see
    // DocumentStore::Store for `base`, `stored`, `failure` and `turn`), within the channel's folder,
    // and only while the file still holds the document of the channel's device (Identity): one
    // that another device's document took the place of is not written, and `failure` says so.
    // A write that gives the document another identity (a new serial number, a seed's drawn id)
    // gives it to the device as well.
    bool StoreDocument(const std::string& text, SharedDocument document,
                       const FileStamp* base = nullptr, FileStamp* stored = nullptr,
                       std::string* failure = nullptr, WriteTurn turn = WriteTurn::kWait) const;
    const std::shared_ptr<DocumentStore>& Store() const { return store_; }
    // The identity of the device whose document the file is.
    const std::shared_ptr<SourceIdentity>& Identity() const { return identity_; }

    const std::wstring& Path() const { return path_; }
    const StopFlag& Stop() const { return stop_; }
    const std::wstring& Folder() const { return folder_; }

  private:
    std::wstring path_;
    StopFlag stop_;
    std::wstring folder_;
    std::shared_ptr<DocumentStore> store_;
    std::shared_ptr<SourceIdentity> identity_;
};

// The channel list of a mock device file: one new FileChannel for the path (see FileChannel for
// `stop`, `folder` and `identity`).
ChannelList CreateFileChannels(const std::wstring& path, StopFlag stop = nullptr, std::wstring folder = {},
                               std::shared_ptr<SourceIdentity> identity = nullptr);

// The whole content of the file at `path` as a stream; empty when it cannot be opened or read,
// is not a regular file, or is larger than kMaxDocumentBytes.
std::stringstream ReadWholeFileAt(const std::wstring& path);

// Replaces the file at `path` with `text` through a temporary file and a rename in its folder;
// false on any failure, in which case the file is unchanged. The temporary file is flushed to the
// disk before the rename and the folder after it, so that a power loss leaves either document
// whole. `written`, when given, receives the stamp of the new content (with its digest).
//
// Where: the document is written where its real path lies (a link to a file is written where it
// leads, and stays a link), and only while that lies in `folder` (by default the folder that
// holds `path`): a document that leads elsewhere is never written, and the answer is false. The
// folder is opened once and every later step names the document within it, so that a folder
// swapped for a link meanwhile leads no write elsewhere.
//
// Who: the new document keeps the old one's owner and group, and of its mode the read and write
// bits alone; a process that cannot give it that owner writes nothing.
//
// Edits: `expected`, when given and valid, is the stamp of the content the new one was made
// from: a file that no longer has it (changed by someone else since it was read) is left as it
// is, and the answer is false. The new file then takes the old one's place by an exchange of the
// two names, after which the content taken out is looked at (its stamp, and its bytes when
// `expected` has a digest): a change that landed after the stamp was checked is put back too.
// When it cannot be put back (the document was removed meanwhile), it is kept beside the
// document as NAME ".kept" (or NAME ".kept-N"), a name no clean-up removes, and the failure says
// so. Writers of one folder in this and other processes take its lock (FolderWriteLock, as
// `turn` says) around the check and the exchanges, so that two of them never interleave there;
// a write that cannot take it is not made, and the failure says why.
// A file system without the exchange of names gets a plain rename instead, right after a last
// check of the stamp and of the bytes: an edit that replaces the document between that check
// and the rename is replaced in turn. An edit is safe from this when it replaces the file by a
// rename: an edit written into the file in place may still be going on when its old content is
// taken out. `failure`, when the answer is false, receives why: a sentence that names the file.
//
// Whose: `device`, when given, is the device whose document is replaced. Under the folder's lock,
// before the exchange, the document in place must still be that device's: its content as
// `expected` names it (whose identity was judged when it was read), or a document of that
// device. One of another device (SourceIdentity::IsAnotherDevice: another product, another id) is
// not written over; the answer is false and `failure` names what the file holds. (One that
// cannot be read just now is left to the check of its content above.)
bool ReplaceFileContent(const std::wstring& path, const std::string& text,
                        FileStamp* written = nullptr, const FileStamp* expected = nullptr,
                        std::string* failure = nullptr, const std::filesystem::path& folder = {},
                        WriteTurn turn = WriteTurn::kWait, SourceIdentity* device = nullptr);

// What a device's place (the file its document is kept in) holds for that device. This one
// judgement (the identity of the document there, see IdentityOf and Match) decides whether a
// document is the device's own wherever a place is judged: the restart that sets the document
// aside and ends with what is there once its wait is over.
enum class PlaceHolds {
    kOwn,             // a document of the device's product that carries its id
    kNothing,         // no file, or no regular file
    kAnotherProduct,  // a document of another product (or a value that names no product)
    kAnotherId,       // a document of the device's product with another id (or none yet)
    kUnreadable,      // a file whose text cannot be read or parsed just now
};
// The judgement of a parsed document for the device whose documents have the "type" `product`
// (any product when empty) and whose id is `id` (any id when empty).
PlaceHolds JudgeDocument(const nlohmann::json& document, const std::string& product, const std::string& id);
// The same of the file open as `fd`, read from where it stands.
PlaceHolds JudgeOpenFile(int fd, const std::string& product, const std::string& id);
// The same of the file at `path` (a link followed; nothing there, or no regular file: kNothing).
PlaceHolds JudgePlace(const std::filesystem::path& path, const std::string& product, const std::string& id);
// The judgements that mean the device is in its place: its own document, or one that cannot be
// read just now (a device stays while its file does).
inline bool HoldsTheDevice(PlaceHolds holds) {
    return holds == PlaceHolds::kOwn || holds == PlaceHolds::kUnreadable;
}

// Temporary files of document writes are named "." NAME ".tmp" PID "-" N beside the document
// NAME (a name ending in ".json"). True for such a name whose writing process no longer runs, or
// is this process and no write of it uses that file: what a write left when its process was
// killed, safe to remove.
bool IsStaleTemporaryFile(const std::string& fileName);
// Whether the name has the form of such a temporary file, whatever its process.
bool IsTemporaryFileName(const std::string& fileName);

// What the clean-up of a folder did with an entry whose name may be that of a temporary file.
enum class TemporaryCleanUp {
    kRemoved,  // a regular file whose writer has ended: what a killed write left, now removed
    kPending,  // a regular file whose writer may still be writing it: to be looked at again
    kLeft,     // anything else (not of the name, no regular file, gone): left as it is
};
// Removes the entry at `path` when it is what a killed write left: a regular file (the entry
// itself: a link is never followed, and is no such file) with a stale temporary name (see
// IsStaleTemporaryFile). A write never makes anything else under such a name.
TemporaryCleanUp CleanUpTemporary(const std::filesystem::path& path);

}  // namespace zelkor::network::transport
