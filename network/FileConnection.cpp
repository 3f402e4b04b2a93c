#include "network/FileConnection.h"

#include "network/FileChannel.h"

namespace zelkor::network::physical {

FileConnection::FileConnection(std::wstring path, transport::StopFlag stop, std::wstring folder,
                               std::uint64_t failedReads, std::string product)
    : Connection(path, kConnectionFile),
      path_(std::move(path)),
      stop_(std::move(stop)),
      folder_(std::move(folder)),
      failedReads_(failedReads),
      product_(std::move(product)) {
    RefreshChannels();
}

FileConnection::~FileConnection() = default;

transport::ChannelList FileConnection::GetChannels() {
    return transport::CreateFileChannels(path_, stop_, folder_);
}

std::stringstream FileConnection::ReadWholeFile() const {
    return transport::ReadWholeFileAt(path_);
}

}  // namespace zelkor::network::physical
