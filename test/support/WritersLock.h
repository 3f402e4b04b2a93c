#pragma once

// A folder's writers' lock held as another writer of the folder (another process) holds it while
// it writes a document there, until Release or the end of the scope.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "network/FileChannel.h"

namespace zelkor::test {

class HeldWritersLock {
  public:
    explicit HeldWritersLock(const std::filesystem::path& folder)
        : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        held_ = fd_ >= 0 && lock_.Take(fd_, folder, network::transport::WriteTurn::kIfFree, &why_) && lock_.Held();
    }
    ~HeldWritersLock() { Release(); }
    HeldWritersLock(const HeldWritersLock&) = delete;
    HeldWritersLock& operator=(const HeldWritersLock&) = delete;

    bool Held() const { return held_; }
    // Why the lock is not held, when it is not.
    const std::string& Why() const { return why_; }
    void Release() {
        lock_.Release();
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        held_ = false;
    }

  private:
    int fd_ = -1;
    network::transport::FolderWriteLock lock_;
    bool held_ = false;
    std::string why_;
};

}  // namespace zelkor::test
