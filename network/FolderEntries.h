#pragma once

// Small steps on the entries of an open folder that the document writes, the writers' lock and
// the documents set aside by restarts share. Every step names an entry within a folder opened
// once (a descriptor), so that a folder swapped for a link meanwhile leads nothing elsewhere;
// none follows a link unless it says so.

#include <sys/stat.h>

#include <string>
#include <utility>

namespace zelkor::network::transport {

// An open descriptor, closed when it goes.
class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { Reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }
    // Hands the descriptor over: it is no longer closed here.
    int Release() { return std::exchange(fd_, -1); }
    void Reset(int fd = -1);

  private:
    int fd_ = -1;
};

// Whether the entry `name` of the open folder (a link itself, not what it leads to) is the file
// system object `expected` (compared by device and inode): a file opened earlier (its fstat),
// or an entry looked at earlier (its lstat), is still the one under that name.
bool IsEntry(int folder, const std::string& name, const struct stat& expected);

// Renames the entry `from` of the open folder to `to` unless something is at `to`: 0 when done,
// the error otherwise (EEXIST when `to` is taken).
int RenameUnlessTaken(int folder, const std::string& from, const std::string& to);

// Moves the entry `from` of the open folder to a name beside the document `name` that no clean-up
// removes and no monitor takes for a document: NAME ".kept", or NAME ".kept-N" when that is taken
// (nothing is ever replaced). Answers the name; empty when none could be given.
std::string KeepAside(int folder, const std::string& from, const std::string& name);

}  // namespace zelkor::network::transport
