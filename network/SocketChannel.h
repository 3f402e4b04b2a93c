#pragma once

// The transport channel of one device of a mock-server session: it selects and releases the
// device in the session and sends get and set commands to it over the session's shared client.
//
// One TCP connection serves every device of the session, so every use of it is serialised by the
// process-wide MockServerMutex, held for one exchange at a time: the monitor's device-list
// request, the installation of a new client, and each operation of this channel. The channel
// operations take no lock themselves; their callers hold MockServerMutex.
//
// The devices of a session take turns on its one selection: a channel selected by its user (from
// Select to Release) keeps that selection only until another device's channel selects its own
// device (or the monitor lists the session), and its next command selects its device again
// first. So a device whose user holds it selected for long, between two commands, holds up no
// other device. What keeps the users of one device apart is the device's own lock (DeviceLock),
// which its channel users hold around their requests.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Utilities/Bytes.h"
#include "Utilities/Guid.h"
#include "network/Channel.h"

namespace zelkor::utilities::socket_library {
class TcpMockClient;
}

namespace zelkor::network {

// The one process-wide mutex around the shared mock-server client (plain, not recursive).
std::mutex& MockServerMutex();

}  // namespace zelkor::network

namespace zelkor::network::transport {

class SocketChannel : public Channel {
  public:
    static constexpr std::size_t kMaxTransfer = 1460;

    // Channel name = the GUID text as wide text; channel type kChannelMockSocket; released.
    SocketChannel(std::shared_ptr<utilities::socket_library::TcpMockClient> client,
                  std::string guidText);
    ~SocketChannel() override;

    std::size_t MaxWriteSize() const override { return kMaxTransfer; }
    std::size_t MaxReadSize() const override { return kMaxTransfer; }

    // Makes this channel's device the session's selected device (releasing it first when this
    // channel already holds the selection, and ending another device's selection). False on any
    // failed request.
    bool Select();
    // Ends this channel's selection; true at once when it holds none, and without a request when
    // the session selected another device meanwhile. On failure the channel stays marked as
    // selected.
    bool Release();

    // A get command to this channel's device: 0x81 (InvalidProperty) for an empty name, without
    // traffic; 0x82 (ServerError) when the exchange fails, when the device is not selected
    // (InvalidClientState, without traffic while another device is) or cannot be selected again
    // after another device took the selection; 0x83 (InvalidOp) for a reply that names another
    // request (see ForeignReply); else the reply's status, with the reply's value in `reply`.
    std::uint8_t Get(std::uint8_t command, const std::string& name, Bytes& reply);
    // A set command: 0x81, 0x82, 0x83, or the reply's status; the reply's data are dropped.
    std::uint8_t Set(std::uint8_t command, const std::string& name, const Bytes& value);
    // The request (command byte, bit 7 aside) that the reply of this channel's last command named
    // in place of the command sent, which refused it; empty when it named its own.
    const std::optional<std::uint8_t>& ForeignReply() const { return foreignReply_; }

    // The session error number of this channel's last exchange (0 when it succeeded); a
    // selection or command that failed says why through it. Kept under the caller's
    // MockServerMutex like the exchange itself.
    std::int32_t LastError() const { return lastError_; }

    // True while this channel holds no selection in the session.
    bool IsReleased() const { return released_.load() != 0; }
    const std::string& GuidText() const { return guidText_; }
    const std::shared_ptr<utilities::socket_library::TcpMockClient>& Client() const {
        return client_;
    }

    // The lock of this channel's device in its session, shared by every channel of the device
    // (recursive): its users hold it around each request, and a long operation for its whole
    // length. Taken before MockServerMutex, never while holding it.
    std::recursive_mutex& DeviceLock() const { return *deviceLock_; }

  private:
    // True while this channel's device is the session's selected device (or the one a restore of
    // the session selects again).
    bool SessionSelectsThisDevice() const;
    // Ends the selection of another device that the session holds, so that this one can be
    // selected (or so that a command of this channel, which holds no selection, cannot reach
    // it). False when the release failed.
    bool EndOtherSelection();
    // Sends a command payload and classifies its reply (Get and Set).
    std::uint8_t Command(std::uint8_t command, const Bytes& payload, Bytes& value);

    std::shared_ptr<utilities::socket_library::TcpMockClient> client_;
    std::string guidText_;
    std::optional<Guid> device_;  // the GUID text read, when it is one
    std::shared_ptr<std::recursive_mutex> deviceLock_;
    // 1: no selection held; 0: this channel's device is the session's selected device.
    std::atomic<std::int32_t> released_{1};
    std::int32_t lastError_ = 0;
    std::optional<std::uint8_t> foreignReply_;
};

// The channel list of a mock-server device: one new SocketChannel.
ChannelList CreateSocketChannels(
    const std::shared_ptr<utilities::socket_library::TcpMockClient>& client,
    const std::string& guidText);

}  // namespace zelkor::network::transport
