#include "network/DocumentAside.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "Utilities/Time.h"
#include "network/FileChannel.h"
#include "network/FolderEntries.h"

namespace zelkor::network::transport {

namespace fs = std::filesystem;

namespace {

// Opens the document at the entry `name` of the open folder for its lock: the regular file
// itself, or the regular file a link there leads to (never a wait on a special file). `entry`
// receives what the entry itself is (the link, for a link). -1 when it is neither.
int OpenForLock(int folder, const std::string& name, struct stat& entry) {
    if (::fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
        !(S_ISREG(entry.st_mode) || S_ISLNK(entry.st_mode))) {
        return -1;
    }
    const int follow = S_ISLNK(entry.st_mode) ? 0 : O_NOFOLLOW;
    Descriptor file(::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | follow));
    struct stat opened {};
    if (file.Get() < 0 || ::fstat(file.Get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
        return -1;
    }
    // The entry looked at is the one opened: a regular file is that very file; a link is looked
    // at again by whoever moves it (IsEntry), which tells one replaced meanwhile.
    if (S_ISREG(entry.st_mode) && (opened.st_dev != entry.st_dev || opened.st_ino != entry.st_ino)) {
        return -1;
    }
    return file.Release();
}

// Takes the lock of an open file at once: false when another open file holds it (in this
// process or another) or the file system keeps no such locks.
bool LockNow(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Moves the entry `from` of the open folder to `to`, or beside it when `to` is taken.
SetAsideDocument::Return MoveBack(int folder, const std::string& from, const std::string& to,
                                  std::string* landed = nullptr) {
    const int error = RenameUnlessTaken(folder, from, to);
    if (error == 0) {
        if (landed != nullptr) {
            *landed = to;
        }
        return SetAsideDocument::Return::kPutBack;
    }
    if (error != EEXIST) {
        return SetAsideDocument::Return::kLost;
    }
    const std::string kept = KeepAside(folder, from, to);
    if (landed != nullptr) {
        *landed = kept;
    }
    return kept.empty() ? SetAsideDocument::Return::kLost : SetAsideDocument::Return::kKept;
}

// The place of a document set aside under `aside`, or empty when the name is none.
std::string PlaceOfSetAside(const std::string& aside) {
    return IsSetAsideName(aside) ? aside.substr(0, aside.size() - std::strlen(kSetAsideSuffix)) : std::string();
}

SetAsideRecovery RecoverAt(int folder, const std::string& aside, std::string* landed) {
    const std::string place = PlaceOfSetAside(aside);
    if (place.empty()) {
        return SetAsideRecovery::kLeft;
    }
    struct stat entry {};
    const Descriptor file(OpenForLock(folder, aside, entry));
    if (file.Get() < 0) {
        return SetAsideRecovery::kLeft;
    }
    if (!LockNow(file.Get())) {
        // Held by the restart that set it aside; on a file system that keeps no locks, nobody can
        // tell, and it is left to its restart.
        return errno == EWOULDBLOCK ? SetAsideRecovery::kHeld : SetAsideRecovery::kLeft;
    }
    // Locked here: no restart holds it. It goes back only while it still is the entry at that
    // name (another finder may have put it back since it was looked at).
    if (!IsEntry(folder, aside, entry)) {
        return SetAsideRecovery::kLeft;
    }
    switch (MoveBack(folder, aside, place, landed)) {
        case SetAsideDocument::Return::kPutBack:
            return SetAsideRecovery::kPutBack;
        case SetAsideDocument::Return::kKept:
            return SetAsideRecovery::kKept;
        default:
            return SetAsideRecovery::kLeft;
    }
}

int OpenFolderOf(const fs::path& path) {
    return ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

bool IsSetAsideName(const std::string& fileName) {
    const std::size_t suffix = std::strlen(kSetAsideSuffix);
    return fileName.size() > suffix + 5 &&
           fileName.compare(fileName.size() - suffix, suffix, kSetAsideSuffix) == 0 &&
           fileName.compare(fileName.size() - suffix - 5, 5, ".json") == 0;
}

SetAsideDocument::~SetAsideDocument() { PutBack(); }

bool SetAsideDocument::SetAside(const fs::path& path, const std::function<bool(int fd)>& accept) {
    PutBack();
    Descriptor folder(OpenFolderOf(path));
    const std::string name = path.filename().string();
    const std::string aside = name + kSetAsideSuffix;
    if (folder.Get() < 0 || name.empty()) {
        return false;
    }
    // The lock is taken before the move, so that no finder ever sees this document aside and
    // unheld. A finder or another restart may hold the document a moment (a finder that has just
    // put it back): a few tries over a short while.
    Descriptor file;
    struct stat entry {};
    const auto limit = utilities::timing::Deadline(std::chrono::milliseconds(500));
    for (;;) {
        file.Reset(OpenForLock(folder.Get(), name, entry));
        if (file.Get() < 0) {
            return false;  // no document there
        }
        if (LockNow(file.Get())) {
            if (IsEntry(folder.Get(), name, entry)) {
                break;
            }
            // Replaced since it was looked at: the one there now is tried.
        } else if (errno != EWOULDBLOCK) {
            return false;
        } else {
            utilities::timing::SleepFor(std::chrono::milliseconds(10));
        }
        if (utilities::timing::Clock::now() >= limit) {
            return false;
        }
    }
    if (accept && !accept(file.Get())) {
        return false;
    }
    // Told before it moves: a read of it that fails from now on met it away.
    auto store = DocumentStore::For(path);
    store->MarkAway(true);
    int error = RenameUnlessTaken(folder.Get(), name, aside);
    if (error == EEXIST) {
        const SetAsideRecovery earlier = RecoverAt(folder.Get(), aside, nullptr);
        if (earlier == SetAsideRecovery::kPutBack || earlier == SetAsideRecovery::kKept) {
            error = RenameUnlessTaken(folder.Get(), name, aside);
        }
    }
    if (error != 0) {
        store->MarkAway(false);
        return false;
    }
    store_ = std::move(store);
    folder_ = folder.Release();
    lock_ = file.Release();
    entry_ = entry;
    name_ = name;
    return true;
}

SetAsideDocument::Return SetAsideDocument::PutBack() {
    if (lock_ < 0) {
        return Return::kNotAside;
    }
    const Descriptor folder(std::exchange(folder_, -1));
    const Descriptor file(std::exchange(lock_, -1));  // the lock goes once it is back
    // Told once it is back (or will not be): reads from then on count as ever.
    struct Back {
        std::shared_ptr<DocumentStore> store;
        ~Back() {
            if (store) {
                store->MarkAway(false);
            }
        }
    } back{std::move(store_)};
    const std::string aside = name_ + kSetAsideSuffix;
    if (!IsEntry(folder.Get(), aside, entry_)) {
        return Return::kLost;
    }
    return MoveBack(folder.Get(), aside, name_);
}

SetAsideRecovery RecoverSetAside(const fs::path& aside, fs::path* landed) {
    const Descriptor folder(OpenFolderOf(aside));
    if (folder.Get() < 0) {
        return SetAsideRecovery::kLeft;
    }
    std::string name;
    const SetAsideRecovery recovery = RecoverAt(folder.Get(), aside.filename().string(), &name);
    if ((recovery == SetAsideRecovery::kPutBack || recovery == SetAsideRecovery::kKept) && landed != nullptr) {
        *landed = aside.parent_path() / name;
    }
    return recovery;
}

}  // namespace zelkor::network::transport
