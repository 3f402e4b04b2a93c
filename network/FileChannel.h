#pragma once

// The transport channel of a mock device file: it hands the whole text of the file to its user and
// replaces the whole text. It neither parses nor produces JSON; the mock channel above it does.
// No lock: its users serialise access to one file. The file is not kept open between calls.

#include <cstddef>
#include <istream>
#include <sstream>
#include <string>

#include "network/Channel.h"

namespace zelkor::network::transport {

class FileChannel : public Channel {
  public:
    static constexpr std::size_t kMaxTransfer = 64;

    // Channel name = path; channel type kChannelFile.
    explicit FileChannel(std::wstring path);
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

    const std::wstring& Path() const { return path_; }

  private:
    std::wstring path_;
};

// The channel list of a mock device file: one new FileChannel for the path.
ChannelList CreateFileChannels(const std::wstring& path);

// The whole content of the file at `path` as a stream; empty when it cannot be opened or read.
std::stringstream ReadWholeFileAt(const std::wstring& path);

// Replaces the file at `path` with `text` through a temporary file and a rename in its directory;
// false on any failure, in which case the file is unchanged. The temporary file is flushed to the
// disk before the rename and the directory after it, so that a power loss leaves either document
// whole.
bool ReplaceFileContent(const std::wstring& path, const std::string& text);

}  // namespace zelkor::network::transport
