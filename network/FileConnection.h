#pragma once

// The connection of one mock device file: its identity is the file's path and it carries exactly
// one transport channel, a FileChannel over that file.

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "network/Connection.h"
#include "network/DeviceIdentity.h"
#include "network/FileChannel.h"

namespace zelkor::network::physical {

class FileConnection : public Connection {
  public:
    // Identity name = path, connection type kConnectionFile; builds the channel list at once.
    // `stop`, when given, is handed to its channels: raised, it ends their document reads.
    // `folder`, when given, is the watched folder the document was found in: its channels write
    // the document only while its real path lies there (see transport::FileChannel).
    // `failedReads`: the count of failed reads of the document (transport::DocumentStore::Failures)
    // when it was found usable for this connection.
    // `found`: the identity of the document when it was found usable for this connection (empty
    // when it was not); the device it is a source of starts with it (see Identity).
    explicit FileConnection(std::wstring path, transport::StopFlag stop = nullptr, std::wstring folder = {},
                            std::uint64_t failedReads = 0, transport::DeviceIdentity found = {});
    ~FileConnection() override;

    // One new FileChannel for the path, within the connection's folder.
    transport::ChannelList GetChannels() override;

    // The whole content of the file (transport::ReadWholeFileAt); empty when the file cannot be
    // read as a document (the JSON reader that parses it then fails).
    std::stringstream ReadWholeFile() const;

    const std::wstring& Path() const { return path_; }
    const transport::StopFlag& Stop() const { return stop_; }
    // A read that failed after this count may have misled what was set up from the connection.
    std::uint64_t FailedReadsWhenFound() const { return failedReads_; }
    const std::string& ProductWhenFound() const { return found_.product; }
    const transport::DeviceIdentity& IdentityWhenFound() const { return found_; }
    // The identity of the device whose source the document is, shared with the connection's
    // channels: a document of another device in the place is no longer its (see
    // transport::SourceIdentity).
    const std::shared_ptr<transport::SourceIdentity>& Identity() const { return identity_; }

  private:
    std::wstring path_;
    transport::StopFlag stop_;
    std::wstring folder_;
    std::uint64_t failedReads_;
    transport::DeviceIdentity found_;
    std::shared_ptr<transport::SourceIdentity> identity_;
};

}  // namespace zelkor::network::physical
