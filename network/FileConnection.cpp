/*
 * Binds a document's path, stop flag, watched folder and shared device identity, and passes them
 * to the file channels it creates.
 */
#include "network/FileConnection.h"

#include "network/FileChannel.h"

namespace zelkor::network::physical {

// Bases and members initialize in declaration order, so the base reads path before it is moved
// from, and identity_ reads the filled found_.
FileConnection::FileConnection(std::wstring path, transport::StopFlag stop, std::wstring folder,
                               std::uint64_t failedReads, transport::DeviceIdentity found)
    : Connection(path, kConnectionFile),
      path_(std::move(path)),
      stop_(std::move(stop)),
      folder_(std::move(folder)),
      failedReads_(failedReads),
      found_(std::move(found)),
      identity_(std::make_shared<transport::SourceIdentity>(found_)) {
    // Called here, not in the base constructor, where GetChannels would not yet dispatch to this
    // class.
    RefreshChannels();
}

FileConnection::~FileConnection() = default;

transport::ChannelList FileConnection::GetChannels() {
    return transport::CreateFileChannels(path_, stop_, folder_, identity_);
}

std::stringstream FileConnection::ReadWholeFile() const {
    return transport::ReadWholeFileAt(path_);
}

}  // namespace zelkor::network::physical
