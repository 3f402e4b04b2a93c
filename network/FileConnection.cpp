#include "network/FileConnection.h"

#include "network/FileChannel.h"

namespace zelkor::network::physical {

FileConnection::FileConnection(std::wstring path)
    : Connection(path, kConnectionFile), path_(std::move(path)) {
    RefreshChannels();
}

FileConnection::~FileConnection() = default;

transport::ChannelList FileConnection::GetChannels() {
    return transport::CreateFileChannels(path_);
}

std::stringstream FileConnection::ReadWholeFile() const {
    return transport::ReadWholeFileAt(path_);
}

}  // namespace zelkor::network::physical
