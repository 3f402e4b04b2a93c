#pragma once

// Helpers of the property tests: creating a registered property for a firmware record over a
// scripted channel, running it through a configuration agent, and the typed expectations of a
// property's description.

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "command/CommandRegistry.h"
#include "command/ConfigurationAgent.h"
#include "command/ConfigurationCommand.h"
#include "firmware/Firmware.h"
#include "protocol/ConfigurationPacket.h"
#include "protocol/PjpPacket.h"
#include "support/ScriptedFacade.h"

namespace zelkor::test::property {

using device::command::Response;
using Labels = std::map<std::uint8_t, std::string>;

inline constexpr const char* kFirmwareText =
    "UnsupportedCommandException: this firmware build does not support the function you are "
    "attempting to call.";
inline constexpr const char* kReadOnly = "UnsupportedCommandException: this command is read only.";
inline constexpr const char* kWriteOnly =
    "UnsupportedCommandException: this command is write only.";

// The text of a value refused by its bounds.
inline std::string Bounded(long long min, long long value, long long max) {
    return "BoundedValueException: !(" + std::to_string(min) + "<=" + std::to_string(value) +
           "<=" + std::to_string(max) + ")";
}

// Product kinds and build types as the firmware record spells them.
enum : int { kbr5 = 0, kbr6 = 1, kbr78 = 2, rk47 = 3, uvc = 4, hub = 5, bar = 6, pod = 7 };
enum : int { rel = 0, dev = 1, mfg = 2 };

struct Version {
    std::uint32_t major = 0, minor = 0, build = 0;
};

inline std::shared_ptr<device::firmware::Firmware> Record(int kind, int build, Version v) {
    return device::firmware::MakeFirmware(kind, {v.major, v.minor, v.build}, build);
}

inline const device::command::CommandRegistry& Registry() {
    static const device::command::CommandRegistry registry = [] {
        device::command::CommandRegistry r;
        device::command::BuildCommandRegistry(r);
        return r;
    }();
    return registry;
}

// The argument vector the agent builds: record, channel, version, sequence, source, values.
inline std::vector<std::any> Arguments(std::shared_ptr<device::firmware::Firmware> record,
                                       std::shared_ptr<protocol::channel::Facade> channel,
                                       std::vector<int> values = {}, std::uint8_t source = 1) {
    const bool pjp = channel && channel->Protocol() == "pjp";
    return {std::move(record),     std::move(channel), std::uint8_t{pjp ? std::uint8_t{0} : std::uint8_t{1}},
            std::uint8_t{0x10},    source,             std::move(values)};
}

// The created command, or the text of what its creation threw.
struct Created {
    std::shared_ptr<device::configuration::Command> command;
    std::string refusal;
};

inline Created Create(const std::string& name, std::shared_ptr<device::firmware::Firmware> record,
                      std::shared_ptr<protocol::channel::Facade> channel, std::vector<int> values = {},
                      device::command::ResponseCallback callback = nullptr) {
    Created out;
    try {
        auto made = Registry().Create(name, Arguments(std::move(record), std::move(channel),
                                                      std::move(values)),
                                      callback ? callback : [](std::shared_ptr<Response>) {});
        out.command = std::dynamic_pointer_cast<device::configuration::Command>(made);
    } catch (const std::exception& e) {
        out.refusal = e.what();
    } catch (int code) {
        out.refusal = "integer " + std::to_string(code);
    }
    return out;
}

// The payload a set of `name` with `values` would send (or the refusal text).
inline std::variant<Bytes, std::string> SetPayload(const std::string& name, int kind, int build,
                                                   Version v, std::vector<int> values,
                                                   std::int32_t transport = 0) {
    auto made = Create(name, Record(kind, build, v), std::make_shared<ScriptedFacade>(transport),
                       std::move(values));
    if (!made.command) {
        return made.refusal;
    }
    return *made.command->Payload();
}

// The response of a command of `name` created with no values to a reply payload.
inline std::shared_ptr<Response> Decode(const std::string& name, int kind, int build, Version v,
                                        const Bytes& reply) {
    auto made = Create(name, Record(kind, build, v), std::make_shared<ScriptedFacade>(0));
    EXPECT_TRUE(made.command) << name << ": " << made.refusal;
    auto response = device::command::MakeResponse("Success");
    response->replyPayload = reply;
    if (made.command) {
        made.command->DecodeReply(response);
    }
    return response;
}

// A device behind one scripted channel, reached through a configuration agent: a set is echoed,
// a get answered with `reply`.
struct AgentRig {
    AgentRig(int kind, int build, Version v, std::int32_t transport, bool pjp)
        : facade(std::make_shared<ScriptedFacade>(transport, pjp ? "pjp" : "config")),
          agent(kind) {
        agent.SetFirmware(Record(kind, build, v));
        const std::string key = (transport == 3 || transport == 4) ? "mock" : "hid";
        agent.AddChannel(pjp ? key + "-pjp" : key, facade);
        facade->SetResponder([this](const protocol::Packet& q) {
            lastReplyAt = std::chrono::steady_clock::now();
            const Bytes payload = q.Payload()->empty() ? reply : *q.Payload();
            return ScriptedFacade::ReplyTo(q, payload);
        });
    }

    std::shared_ptr<Response> Run(const std::string& name, std::vector<int> values = {}) {
        std::shared_ptr<Response> out;
        agent.Execute(name, std::move(values), [&out](std::shared_ptr<Response> r) { out = r; });
        return out;
    }

    struct Sent {
        std::uint8_t destination = 0, category = 0, function = 0;
        char getSet = 0;
        Bytes payload;
    };
    std::optional<Sent> LastSent() const {
        const auto writes = facade->Writes();
        if (writes.empty()) {
            return std::nullopt;
        }
        const auto& packet = *writes.back().packet;
        Sent sent{0, packet.CategoryId(), packet.FunctionId(), packet.GetSetId(), *packet.Payload()};
        if (const auto* config = dynamic_cast<const protocol::configuration::Packet*>(&packet)) {
            sent.destination = config->Destination();
        }
        return sent;
    }

    Bytes reply{0x01};
    std::atomic<std::chrono::steady_clock::time_point> lastReplyAt{};
    std::shared_ptr<ScriptedFacade> facade;
    device::configuration::Agent agent;
};

}  // namespace zelkor::test::property
