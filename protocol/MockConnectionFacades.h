#pragma once

// The connection facades of mock devices: a mock device file and a device of a mock-server
// session. Each stores one channel facade per channel kind over the connection's first transport
// channel, and answers the identity queries from what the connection holds: the file's document
// (the parsed document shared by every reader of the file while it is unchanged) or the device
// record of the session's list.

#include <memory>
#include <optional>

#include "protocol/ConnectionFacade.h"

namespace zelkor::network::physical {
class FileConnection;
class SocketMockDeviceConnection;
}  // namespace zelkor::network::physical

namespace zelkor::protocol::connection {

class File : public Facade {
  public:
    // Keeps the connection and stores a mock file channel facade under "fw-load", "fw-version",
    // "fw-file" and "config"; none when the connection has no file channel first.
    explicit File(std::shared_ptr<network::physical::FileConnection> connection);
    ~File() override;

    // From "type" (and the QMX count members); kProductUnrecognised when the document cannot be
    // read, is no object, or "type" is missing or no text. `readFailure`, when given, receives why
    // the document could not be read (empty when it was read).
    ProductKind GetProductType(std::string* readFailure = nullptr) const;
    // From "buildType"; kBuildUnknown when the document cannot be parsed, kBuildRelease when it
    // is no object or "buildType" is missing or no text.
    FirmwareBuildType GetBuildType() const;
    // The same from one read, with nothing when the file holds no document that can be read now.
    std::optional<FirmwareBuildType> DocumentBuildType() const;
    // Whether "state"/"defaultDeviceStatus" is "default"; true without "state", when it is no
    // object, or when it has no "defaultDeviceStatus". Raises the JSON reader's error for a
    // document that cannot be parsed, is an array, number, boolean or text, or whose
    // "defaultDeviceStatus" is no text; and an error that names the file when it now holds the
    // document of another device than the connection's (see FileConnection::Identity).
    bool IsDefaultAudioDevice() const;

    const std::shared_ptr<network::physical::FileConnection>& FileConnection() const {
        return file_;
    }

  private:
    void OpenChannels();

    std::shared_ptr<network::physical::FileConnection> file_;
};

class SockConnectionFacade : public Facade {
  public:
    // Keeps the connection and stores a mock-server channel facade under "fw-load",
    // "fw-version", "fw-file", "config" and "pjp"; none when the connection has no socket
    // channel first.
    explicit SockConnectionFacade(
        std::shared_ptr<network::physical::SocketMockDeviceConnection> connection);
    ~SockConnectionFacade() override;

    // From the record's product type text.
    ProductKind GetProductType() const;
    // From the record's build type text.
    FirmwareBuildType GetBuildType() const;
    // True when the record's flag byte is 0: the device counts as connected by USB.
    bool IsRecordFlagClear() const;
    // Selects the device in the session and releases it again, under the device's lock and
    // MockServerMutex. False when the server refused the selection because it does not know the
    // device (a record it lists but cannot serve); a selection that failed on the way proves
    // nothing and answers true.
    bool IsServedByServer() const;

    const std::shared_ptr<network::physical::SocketMockDeviceConnection>& SocketConnection() const {
        return socket_;
    }

  private:
    void OpenChannels();

    std::shared_ptr<network::physical::SocketMockDeviceConnection> socket_;
};

}  // namespace zelkor::protocol::connection
