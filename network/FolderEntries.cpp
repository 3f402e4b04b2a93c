/*
 * Works on entries of an already opened folder through calls that take its descriptor and a name.
 * KeepAside builds on RenameUnlessTaken, trying one name after another until a rename succeeds or
 * fails for good. Descriptor and IsEntry stand apart from both.
 */
#include "network/FolderEntries.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace zelkor::network::transport {

void Descriptor::Reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

bool IsEntry(int folder, const std::string& name, const struct stat& expected) {
    struct stat there {};
    return ::fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
           there.st_dev == expected.st_dev && there.st_ino == expected.st_ino;
}

int RenameUnlessTaken(int folder, const std::string& from, const std::string& to) {
    if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    const int error = errno;
    // These three are taken to mean that the flagged rename is not supported here; EEXIST and
    // other errors go straight back to the caller.
    if (error != EINVAL && error != ENOSYS && error != ENOTSUP) {
        return error;
    }
    // No such rename here: a second name that refuses an existing one, then the first goes.
    if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) {
        return errno;
    }
    ::unlinkat(folder, from.c_str(), 0);
    return 0;
}

std::string KeepAside(int folder, const std::string& from, const std::string& name) {
    for (int n = 1; n <= 100; ++n) {
        // For the name a, the tries run a.kept, a.kept-2 and so on up to a.kept-100.
        const std::string kept = name + ".kept" + (n == 1 ? std::string() : "-" + std::to_string(n));
        const int error = RenameUnlessTaken(folder, from, kept);
        if (error == 0) {
            return kept;
        }
        if (error != EEXIST) {
            return {};
        }
    }
    return {};
}

}  // namespace zelkor::network::transport
