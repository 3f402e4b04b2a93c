#pragma once

// The transport channel of a device on an SPI bus, and its connection. The system has no SPI bus
// driver: this channel does no I/O (writes answer false, reads return no buffer). The class exists
// so that the protocol layer can serve a connection of this type when one is supplied; a real bus
// driver derives from it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Utilities/Bytes.h"
#include "network/Channel.h"

namespace zelkor::network::transport {

class SPIChannel : public Channel {
  public:
    // The mode in which a poll is written twice before the reply is read.
    static constexpr std::int32_t kDoublePollMode = 2;
    static constexpr std::size_t kFrameSize = 64;

    explicit SPIChannel(std::wstring name, std::int32_t mode = 0);
    ~SPIChannel() override;

    std::size_t MaxWriteSize() const override { return kFrameSize; }
    std::size_t MaxReadSize() const override { return kFrameSize; }

    // Writes one frame; true when the bus took it. This channel has no bus and answers false.
    virtual bool Write(SharedBytes frame);
    // Reads one frame; null when nothing came. This channel has no bus and returns null.
    virtual SharedBytes Read();

    std::int32_t Mode() const { return mode_; }

  private:
    std::int32_t mode_;
};

}  // namespace zelkor::network::transport
