// Feeds arbitrary reply payloads to the decoder of every registered configuration command: for
// each name, a command created for the first firmware record that supports it. A decoder must
// never read past the reply. It may refuse a reply it cannot read with a std::exception, which the
// exchange turns into a failed response; anything else thrown is a fault.

#include <any>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "command/CommandRegistry.h"
#include "command/ConfigurationCommand.h"
#include "firmware/Firmware.h"
#include "network/Channel.h"
#include "protocol/ChannelFacade.h"

namespace {

namespace command = zelkor::device::command;

class QuietChannel : public zelkor::network::transport::Channel {
  public:
    QuietChannel() : Channel(L"fuzz", 0) {}
    std::size_t MaxWriteSize() const override { return 64; }
    std::size_t MaxReadSize() const override { return 64; }
};

class QuietFacade : public zelkor::protocol::channel::Facade {
  public:
    QuietFacade() : Facade(std::make_shared<QuietChannel>()) { protocol_ = "config"; }
    std::shared_ptr<zelkor::protocol::Packet> Read() override { return nullptr; }
    bool Write(std::shared_ptr<zelkor::protocol::Packet>) override { return false; }
    void SetProtocol(const std::string& protocol) override { protocol_ = protocol; }
    bool GetPropertyRange(std::int32_t, std::array<std::int64_t, 3>&, bool, std::int32_t) override {
        return false;
    }
};

// For every product kind and build type, the first of an old to a new version that creates the
// command.
std::vector<std::shared_ptr<command::Command>> MakeCommands() {
    command::CommandRegistry registry;
    command::BuildCommandRegistry(registry);
    const std::array<zelkor::device::firmware::FirmwareVersion, 4> versions{
        {{0, 9, 0}, {1, 5, 206500}, {2, 9, 0}, {3, 9, 0}}};
    std::shared_ptr<zelkor::protocol::channel::Facade> channel = std::make_shared<QuietFacade>();
    std::vector<std::shared_ptr<command::Command>> commands;
    for (const auto& name : registry.Names()) {
        for (int kind = 0; kind <= 7; ++kind) {
            for (int build = 0; build <= 2; ++build) {
                for (const auto& version : versions) {
                    const std::vector<std::any> arguments{
                        zelkor::device::firmware::MakeFirmware(kind, version, build), channel,
                        std::uint8_t{1}, std::uint8_t{0}, std::uint8_t{1}, std::vector<int>{}};
                    try {
                        commands.push_back(registry.Create(name, arguments, nullptr));
                        break;  // one version per product kind and build type
                    } catch (...) {
                    }
                }
            }
        }
    }
    return commands;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto commands = MakeCommands();
    for (const auto& made : commands) {
        auto response = command::MakeResponse("Success");
        response->replyPayload.assign(data, data + size);
        try {
            made->DecodeReply(response);
        } catch (const std::exception&) {
            continue;
        }
        if (response->payloadKind < 0 || response->payloadKind > 20) {
            __builtin_trap();
        }
    }
    return 0;
}
