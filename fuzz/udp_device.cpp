// What a UDP device tells: its record (vendor and product ids, build type, an identity field that
// may lack its terminating zero) read by the identity queries, and its answer to a probe, sent by
// a loopback peer. The queries stay within the record, and a probe is never taken as answered by
// a datagram that is no probe answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Utilities/Bytes.h"
#include "Utilities/Time.h"
#include "Utilities/UDPSocket.h"
#include "network/UdpDevice.h"
#include "protocol/SpiUdpConnectionFacades.h"

namespace {

// Answers every datagram it receives with the current answer bytes, from 127.0.0.1.
class ProbePeer {
  public:
    ProbePeer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        std::thread([this] { Serve(); }).detach();  // lives as long as the process
    }

    std::uint16_t Port() const { return port_; }

    void SetAnswer(zelkor::Bytes answer) {
        std::lock_guard<std::mutex> lock(mutex_);
        answer_ = std::move(answer);
    }

  private:
    void Serve() {
        std::uint8_t request[2048];
        for (;;) {
            sockaddr_storage from{};
            socklen_t length = sizeof(from);
            const ssize_t n = ::recvfrom(fd_, request, sizeof(request), 0,
                                         reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0) {
                continue;
            }
            zelkor::Bytes answer;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                answer = answer_;
            }
            ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                     length);
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    zelkor::Bytes answer_;
};

struct Probing {
    Probing()
        : client(std::make_shared<zelkor::utilities::socket_library::UDPSocket>(
              false, "127.0.0.1", std::to_string(peer.Port()), false)) {
        // The probe's pauses and waits, at a small fraction of their length.
        zelkor::utilities::timing::SetScale(0.005);
    }
    ProbePeer peer;
    std::shared_ptr<zelkor::utilities::socket_library::UDPSocket> client;
};

Probing& Probe() {
    static Probing* probing = new Probing();  // never destroyed: the peer thread keeps running
    return *probing;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelkor;
    if (size < 5) {
        return 0;
    }
    network::physical::UdpDeviceRecord record;
    record.vendorId = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
    record.productId = static_cast<std::uint16_t>(data[2] | (data[3] << 8));
    record.buildType = data[4];
    const std::size_t identity = std::min(size - 5, record.identity.size());
    std::memcpy(record.identity.data(), data + 5, identity);
    auto connection = std::make_shared<network::physical::UDPSocketDeviceConnection>(
        L"udp-device", "127.0.0.1", record, network::transport::ChannelList{});
    protocol::connection::UDPSockConnectionFacade facade(connection);
    (void)facade.GetProductType();
    (void)facade.GetBuildType();
    if (facade.GetIdentityText().size() > record.identity.size()) {
        std::abort();
    }

    // The rest of the input is the device's answer to a probe.
    const Bytes answer(data + 5 + identity, data + size);
    Probing& probing = Probe();
    probing.peer.SetAnswer(answer);
    const bool answered = probing.client->Probe(probing.client->Socket());
    const bool isAnswer = answer.size() >= 5 && answer[0] == 0xCC && (answer[4] & 0x80) != 0;
    if (answered && !isAnswer) {
        std::abort();
    }
    return 0;
}
