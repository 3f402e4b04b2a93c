#pragma once

// Connection facades: the protocol layer's view of one discovered connection. A facade holds the
// physical connection and a map from channel kind ("config", "pjp", "fw-load", "fw-version",
// "fw-file", "cntrl", "headset", "bulk-transfer", "push-event<port>") to the protocol channel
// facade that serves it. Each connection type has its own subclass whose constructor runs its
// channel factory once; afterwards only push-event channels are added and removed.
//
// Subclasses are reached by a run-time type test; the base has no virtual operation but its
// destructor.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "network/Channel.h"

namespace zelkor::network::physical {
class Connection;
}

namespace zelkor::protocol::channel {
class Facade;
}

namespace zelkor::protocol::connection {

// What a device is; selects the channels it must have, its id property and its firmware paths.
enum ProductKind : std::int32_t {
    kProductKbr5 = 0,
    kProductKbr6 = 1,  // or a dual-kbr pair
    kProductKbr7 = 2,  // or kbr8
    kProductRk47 = 3,
    kProductGenericUvc = 4,
    kProductQmxSystemHub = 5,
    kProductQmxAudioBar = 6,
    kProductQmxMicPod = 7,
    kProductUnrecognised = 8,
};

// The firmware build a device runs; kBuildUnknown for a text the queries do not recognise.
enum FirmwareBuildType : std::int32_t {
    kBuildRelease = 0,
    kBuildDevelopment = 1,
    kBuildManufacturing = 2,
    kBuildUnknown = 3,
};

// The product kind named by a product type text ("kbr8", "kbr7", "kbr6", "dual-kbr", "kbr5",
// "rk47", "generic-uvc"), compared whole and case-sensitively; empty for any other text (the QMX
// family is told apart by each caller in its own way).
std::optional<ProductKind> ProductKindFromTypeText(const std::string& text);

// "manufacturing", "release", "development", compared whole; kBuildUnknown for any other text.
FirmwareBuildType BuildTypeFromText(const std::string& text);

using ChannelMap = std::map<std::string, std::shared_ptr<channel::Facade>>;

class Facade {
  public:
    explicit Facade(std::shared_ptr<network::physical::Connection> connection);
    virtual ~Facade();

    Facade(const Facade&) = delete;
    Facade& operator=(const Facade&) = delete;

    // A copy of the map: new shared pointers to the same channel facades. Changing the copy
    // leaves the facade's map as it was.
    ChannelMap Channels() const;

    const std::shared_ptr<network::physical::Connection>& Connection() const { return connection_; }

    // The push-event channels ("push-event" followed by a port number) are the only entries
    // added and removed after construction.
    // The channel kind of the push-event channel on `port`.
    static std::string PushEventKind(std::uint16_t port);
    bool HasChannel(const std::string& kind) const;
    // Stores the push-event channel of `port` unless the map holds its kind already (checked and
    // stored under one lock); false, and nothing changed, when it does.
    bool AddPushEventChannel(std::uint16_t port, std::shared_ptr<channel::Facade> facade);
    // Removes the push-event channel of `port`; false when there was none.
    bool RemovePushEventChannel(std::uint16_t port);

  protected:
    // Stores `facade` under `kind`, replacing an entry of the same kind.
    void SetChannel(const std::string& kind, std::shared_ptr<channel::Facade> facade);
    // Removes the entry of `kind`; false when there was none.
    bool RemoveChannel(const std::string& kind);

  private:
    std::shared_ptr<network::physical::Connection> connection_;
    // Filled by the constructing thread; push-event channels are added and removed later on the
    // device's push-event thread while other threads may copy the map.
    mutable std::mutex channelsLock_;
    ChannelMap channels_;
};

// The first channel in [first, last) whose name equals `name` (same length, same characters, no
// case folding), or `last`.
template <class Iterator>
Iterator FindChannelByName(Iterator first, Iterator last, const std::wstring& name) {
    for (; first != last; ++first) {
        if (*first && (*first)->Name() == name) {
            return first;
        }
    }
    return last;
}

}  // namespace zelkor::protocol::connection
