#pragma once

// Physical connections: one discovered device endpoint (a USB device, a mock device file, a
// device of the mock-device server) with the identity by which the monitors recognise it from
// one scan to the next, its transport channels, and its type code.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "network/Channel.h"

namespace zelkor::network::physical {

enum ConnectionType : std::int32_t {
    kConnectionUsb = 0,
    kConnectionSpi = 1,
    kConnectionFile = 2,
    kConnectionMockSocket = 3,
    kConnectionUdp = 4,
};

// The channel list may be rebuilt on one thread (a push-event channel opening or closing) while
// other threads read it: it is guarded, and readers get a copy. The identity and the type never
// change after construction.
class Connection {
  public:
    virtual ~Connection();

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Number of entries in the channel list.
    virtual std::uint64_t ChannelCount() const;

    // Enumerates the endpoint's transport channels afresh: new channel objects with new handles.
    // Does not touch the channel list.
    virtual transport::ChannelList GetChannels() = 0;

    // Rebuilds the channel list: releases the old channels first (so a channel nobody else holds
    // closes before it is opened again), then keeps what GetChannels returns, in order, with
    // repeated objects (same address) kept once. An exception from GetChannels leaves the list
    // empty and passes on.
    void RefreshChannels();

    // What makes two connection objects stand for the same endpoint; compared exactly.
    const std::wstring& IdentityName() const { return identityName_; }
    std::int32_t GetConnectionType() const { return connectionType_; }
    // A copy of the channels of the last refresh.
    transport::ChannelList Channels() const;

    // Whether the endpoint was last announced gone (rather than present): work for its arrival
    // that runs after its removal was announced (an arrival taken up again later) leaves it out.
    void MarkAnnounced(bool present) { announcedGone_.store(!present); }
    bool AnnouncedGone() const { return announcedGone_.load(); }
    // The order in which connection objects were made: of two objects of one identity, the later
    // stands for a later look at its endpoint.
    std::uint64_t Serial() const { return serial_; }

  protected:
    Connection(std::wstring identityName, std::int32_t connectionType);

  private:
    std::wstring identityName_;
    mutable std::mutex channelsLock_;  // guards channels_
    std::mutex refreshLock_;           // one rebuild at a time
    transport::ChannelList channels_;
    std::int32_t connectionType_;
    std::atomic<bool> announcedGone_{false};
    std::uint64_t serial_;
};

using ConnectionPtr = std::shared_ptr<Connection>;

// What the events of one rescan share, so that their subscriber can take them as one change (the
// device manager announces its list once for them, and takes a source that comes before one that
// goes). The rescan calls Published once after its last event: an action asked for by then runs
// at that moment, on the rescan's thread; one asked for later runs at once. An action that throws
// is traced, and the others run all the same.
class ConnectionBurst {
  public:
    void WhenPublished(std::function<void()> action);
    void Published();

  private:
    std::mutex mutex_;
    bool published_ = false;
    std::vector<std::function<void()>> actions_;
};

// The payload of connection-monitor events: exactly one of the flags is set.
struct ConnectionState {
    ConnectionPtr connection;
    bool connected = false;
    bool disconnected = false;
    // The rescan that published it; null for an event published by itself.
    std::shared_ptr<ConnectionBurst> burst = nullptr;
};

// A connection over an SPI bus. Nothing in the system creates one; the type code is tested for.
// Its channels are the ones it was given (an SPI bus is not enumerated); the list is filled at
// construction.
class SPIConnection : public Connection {
  public:
    explicit SPIConnection(std::wstring identityName, transport::ChannelList channels = {});
    transport::ChannelList GetChannels() override;

  private:
    transport::ChannelList given_;
};

}  // namespace zelkor::network::physical
