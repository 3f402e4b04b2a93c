#pragma once

// A mock device that restarts leaves its folder for the restart's wait: its document waits
// beside its place under NAME ".power-cycle" (no monitor takes that for a document) and goes back
// once the wait is over. The process that set it aside holds a lock of the kernel on the document
// through the wait (a lock of its open file, which goes with its holder however it ends): a
// document at such a name that nobody holds is one whose restart was cut short (its process was
// killed) and is put back by whoever finds it (RecoverSetAside), the folder monitors of every
// process among them. Nothing is ever replaced, on the way out or back: a place taken meanwhile
// keeps what is there, and the document that waited is kept beside it as NAME ".kept" (or
// NAME ".kept-N").
//
// A document that is a link goes aside as the link (the entry that names the device in its
// folder); the lock is taken on the file it leads to, since a link itself can hold none.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace zelkor::network::transport {

inline constexpr const char* kSetAsideSuffix = ".power-cycle";

class DocumentStore;

// Whether the name is that of a document set aside: NAME ".power-cycle", NAME ending in ".json".
bool IsSetAsideName(const std::string& fileName);

// One document set aside, held for as long as this object has it.
class SetAsideDocument {
  public:
    SetAsideDocument() = default;
    // Puts the document back when it is still aside.
    ~SetAsideDocument();
    SetAsideDocument(const SetAsideDocument&) = delete;
    SetAsideDocument& operator=(const SetAsideDocument&) = delete;

    // Locks the document at `path` (a regular file, or a link to one) and moves it to its aside
    // name, which is never replaced: an unheld document left there by an earlier restart is put
    // back first (kept beside the place, which this document holds). `accept`, when given, is
    // asked about the very file locked (open for reading) before it moves. False, with nothing
    // moved, when there is no document there, `accept` refuses it, or it cannot be locked or
    // moved.
    bool SetAside(const std::filesystem::path& path, const std::function<bool(int fd)>& accept = {});
    // What PutBack did with the document that waited.
    enum class Return {
        kPutBack,     // it is in its place again
        kKept,        // its place was taken meanwhile: it is kept beside it (NAME ".kept...")
        kLost,        // it is no longer the entry at its aside name (moved, replaced or removed
                      // by someone else, or its folder went), or it could not be moved
        kNotAside,    // nothing was aside
    };
    // Moves the document back to its place unless that is taken (kept beside it then) and lets
    // it go.
    Return PutBack();

  private:
    int folder_ = -1;
    int lock_ = -1;       // the document's file, open and locked
    struct stat entry_ {};  // the entry that went aside (the link itself, for a link)
    std::string name_;
    std::shared_ptr<DocumentStore> store_;  // this process's readers of the document, told it is away
};

// What RecoverSetAside did with the entry at a name that may be that of a document set aside.
enum class SetAsideRecovery {
    kPutBack,  // nobody held it: it went back to its place
    kKept,     // nobody held it, and its place was taken: it is kept beside it
    kHeld,     // a restart under way holds it: to be looked at again
    kLeft,     // anything else (not of the name, no document, gone): left as it is
};
// Puts back the document set aside at `aside` when no process holds it; `landed`, when given,
// receives the path it went to.
SetAsideRecovery RecoverSetAside(const std::filesystem::path& aside, std::filesystem::path* landed = nullptr);

}  // namespace zelkor::network::transport
