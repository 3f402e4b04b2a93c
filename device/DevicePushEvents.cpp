/*
 * Runs the listener thread that reads push events from a device and announces the status texts
 * they carry. Starting the thread first ends an earlier one; the new thread then opens an event
 * channel on the device's mock socket or UDP connection and reads it until it is stopped, the
 * channel is not found or an exception ends it. pushControlLock_ keeps starts and stops apart,
 * while pushLock_ guards the running flag that the starter polls. The channel's protocol name,
 * built from the port, ties set-up, reading and tear-down together.
 */
#include <iostream>

#include "command/ConfigurationAgent.h"
#include "device/Device.h"
#include "protocol/MockConnectionFacades.h"
#include "protocol/PjpPacket.h"
#include "protocol/PushEventChannel.h"
#include "protocol/SpiUdpConnectionFacades.h"

namespace zelkor {

namespace timing = utilities::timing;
namespace pconn = protocol::connection;
using device::command::MakeResponse;
using device::command::Response;

namespace {

// Set-up, reading and tear-down must all build the name here, or they would not find the same
// channel: port 7 gives "push-event7".
std::string PushEventName(std::uint16_t port) {
    return "push-event" + std::to_string(port);
}

constexpr int kStartChecks = 3;

}  // namespace

bool Device::StartPushEventThread() {
    std::lock_guard<std::mutex> control(pushControlLock_);
    pushStop_.exchange(true);
    // The stop flag stays set until the old thread is joined; cleared earlier, that thread could
    // miss it and the join would not return.
    if (pushThread_.joinable()) {
        pushThread_.join();
    }
    {
        std::lock_guard<std::mutex> lock(pushLock_);
        pushRunning_ = false;
    }
    pushStop_.store(false);
    try {
        // The thread captures a bare `this`, so it has to be joined before the device is
        // destroyed.
        pushThread_ = std::thread([this] { RunPushEventListener(); });
    } catch (const std::system_error&) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    bool running = false;
    for (int check = 0; check < kStartChecks; ++check) {
        {
            std::lock_guard<std::mutex> lock(pushLock_);
            running = pushRunning_;
        }
        if (running) {
            break;
        }
        timing::SleepFor(std::chrono::milliseconds(10));
    }
    // False means that no check saw the flag set; the thread is not stopped on that account.
    return running;
}

// Returns only after the read in progress has ended, and does nothing more when no thread is
// joinable. It must not be called on the listener thread, which cannot join itself.
void Device::StopPushEventThread() {
    std::lock_guard<std::mutex> control(pushControlLock_);
    pushStop_.store(true);
    if (pushThread_.joinable()) {
        pushThread_.join();
    }
}

void Device::RunPushEventListener() {
    std::uint16_t port = 0;
    try {
        {
            // Held through the whole set-up, so a starter that checks meanwhile waits for the
            // outcome instead of using up its checks.
            std::lock_guard<std::mutex> lock(pushLock_);
            port = SetupPushEventChannels(kPushEventPort);
            if (port == 0) {
                return;
            }
            pushRunning_ = true;
        }
        while (!pushStop_.load()) {
            auto response = ReadPushEvent(port);
            if (response->code == 200 && !response->valueText.empty()) {
                AnnounceStatus(response->valueText);
            } else if (response->statusName == "ErrorPJPChannelNotFound") {
                break;  // nothing to listen on
            }
        }
    } catch (const std::exception& e) {
        std::cout << e.what() << std::endl;
    } catch (...) {
        std::cout << "push-event listener failed" << std::endl;
    }
    // Reached after a normal end and after an exception alike. If set-up threw, port is still 0
    // and the tear-down does nothing.
    try {
        TearDownPushEventChannels(port);
    } catch (...) {
        // The channel goes with its connection.
    }
    std::lock_guard<std::mutex> lock(pushLock_);
    pushRunning_ = false;
}

std::uint16_t Device::SetupPushEventChannels(std::uint16_t port) {
    auto agent = ConfigurationAgent();
    if (!agent) {
        return 0;
    }
    const std::string name = PushEventName(port);
    if (auto socket = FindSockConnection()) {
        auto channel = pconn::CreateMockPushEventChannel(*socket, port);
        if (!channel) {
            return 0;
        }
        channel->SetProtocol(name);
        agent->AddChannel("mock", channel);
        return port;
    }
    if (auto udp = FindUdpSockConnection()) {
        auto channel = pconn::CreateUdpPushEventChannel(*udp, port);
        if (!channel) {
            return 0;
        }
        channel->SetProtocol(name);
        agent->AddChannel("udp-event", channel);
        return port;
    }
    return 0;
}

// The response starts as "channel not found", the one status that ends the listener's loop; a
// failed read gets another status, so that the loop can go on.
std::shared_ptr<Response> Device::ReadPushEvent(std::uint16_t port) {
    auto response = MakeResponse("ErrorPJPChannelNotFound");
    if (port == 0) {
        return response;
    }
    auto agent = ConfigurationAgent();
    if (!agent) {
        return response;
    }
    std::shared_ptr<protocol::channel::Facade> channel;
    try {
        channel = agent->GetChannel(PushEventName(port), "");
    } catch (const std::exception& e) {
        std::cout << e.what() << std::endl;
        return response;
    } catch (int) {
        return response;
    }
    channel->Lock();
    try {
        auto packet = std::dynamic_pointer_cast<protocol::pjp::Packet>(channel->Read());
        if (!packet) {
            response = MakeResponse("ErrorRead");
        } else {
            auto result = packet->CheckTaggedReply();
            // The first two bytes select the command and the rest is its data: {1, 2, 65, 66}
            // looks up ids 1 and 2 and leaves {65, 66}. A payload of exactly two bytes leaves no
            // data.
            if (result.success && result.payload.size() >= 2) {
                response = MakeResponse("Success");
                response->message = result.statusName;
                response->replyPayload.assign(result.payload.begin() + 2, result.payload.end());
                auto command = agent->FindCommandByIds(result.payload[0], result.payload[1]);
                if (!command) {
                    response->payloadKind = device::command::kPayloadAudioFrames;
                } else {
                    command->DecodeReply(response);
                }
            } else {
                response = MakeResponse("ErrorRead");
                response->statusName = result.statusName;
                response->code = device::command::StatusCodeOf(result.statusName);
            }
        }
    } catch (...) {
        // The lock is released by hand on this path too, before the exception goes on to end the
        // listener.
        channel->Unlock();
        throw;
    }
    channel->Unlock();
    return response;
}

void Device::TearDownPushEventChannels(std::uint16_t port) {
    if (port == 0) {
        return;
    }
    const std::string name = PushEventName(port);
    auto agent = ConfigurationAgent();
    if (auto socket = FindSockConnection()) {
        if (agent) {
            agent->RemoveChannelIfProtocol("mock", name);
        }
        // Closed even when there is no agent to remove the channel from.
        pconn::CloseMockPushEventChannel(*socket, port);
    } else if (auto udp = FindUdpSockConnection()) {
        if (agent) {
            agent->RemoveChannelIfProtocol("udp-event", name);
        }
        pconn::CloseUdpPushEventChannel(*udp, port);
    }
}

}  // namespace zelkor
