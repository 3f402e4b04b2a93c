// Command registry and invoker channel choice.

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <array>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "command/CommandRegistry.h"
#include "command/Invoker.h"

namespace zelkor::device::command {
namespace {

// Checks how commands are created by name and how an invoker picks a channel for them.
// Registration lists fill a registry with factories; Create runs the factory for a name, and its
// tagged command or its exception comes back to the test. The invoker tests register stub channels
// under kind names and ask for one by a first and a second protocol. The last test repeats such
// lookups while another thread adds and removes a channel.
class NamedCommand : public Command {
  public:
    NamedCommand(const std::vector<std::any>& arguments, std::string name, int tag)
        : Command(arguments, nullptr), tag(tag) {
        name_ = std::move(name);
    }
    void Execute() override {}
    void DecodeReply(std::shared_ptr<Response>) override {}
    int tag;
};

// Name and tag are captured by value, so the factory can run long after registration. The tag
// tells which list a command came from.
CommandFactory Factory(std::string name, int tag) {
    return [name, tag](const std::vector<std::any>& args, const ResponseCallback&) {
        return std::make_shared<NamedCommand>(args, name, tag);
    };
}

// The thrower decides what leaves the factory. The return is there for the lambda's result type
// and is not reached when the thrower throws.
CommandFactory Throwing(std::function<void()> thrower) {
    return [thrower](const std::vector<std::any>&,
                     const ResponseCallback&) -> std::shared_ptr<Command> {
        thrower();
        return nullptr;
    };
}

void FirstList(CommandRegistry& r) {
    r.Add("accel_temp", Factory("accel_temp", 1));
    r.Add("speaker_volume", Factory("speaker_volume", 1));
    r.Add("rejects_product",
          Throwing([] { throw UnsupportedCommandException(kFirmwareBuildText); }));
    r.Add("out_of_bounds", Throwing([] { utilities::ThrowBoundedValue(0, 10, 11, "note"); }));
    r.Add("runtime_error", Throwing([] { throw std::runtime_error("plain text"); }));
    r.Add("malformed", Throwing([] { throw 42; }));
}

// Repeats speaker_volume with tag 2, so the merge has a duplicate to settle.
void SecondList(CommandRegistry& r) {
    r.Add("speaker_volume", Factory("speaker_volume", 2));
    r.Add("accel_position", Factory("accel_position", 2));
}

std::vector<std::any> Args() {
    return {firmware::MakeFirmware(2, {1, 0, 0}, 0), std::shared_ptr<protocol::channel::Facade>()};
}

TEST(CommandRegistry, MergesListsFirstFactoryWins) {
    CommandRegistry registry;
    MergeRegistrationLists(registry, {FirstList, SecondList});
    auto names = registry.Names();
    // Six names from the first list and two from the second, less the shared speaker_volume, make
    // seven. They come back sorted: accel_position leads although it was registered last.
    ASSERT_EQ(names.size(), 7u);
    EXPECT_EQ(names[0], "accel_position");
    EXPECT_EQ(names[1], "accel_temp");
    auto command =
        std::dynamic_pointer_cast<NamedCommand>(registry.Create("speaker_volume", Args(), nullptr));
    ASSERT_TRUE(command);
    EXPECT_EQ(command->tag, 1);
}

TEST(CommandRegistry, CreateFailures) {
    CommandRegistry registry;
    MergeRegistrationLists(registry, {FirstList});
    try {
        // Only the capital S differs from a registered name, so lookup is case-sensitive. The text
        // repeats the name as it was asked for.
        registry.Create("Speaker_volume", Args(), nullptr);
        ADD_FAILURE();
    } catch (const UnsupportedCommandException& e) {
        EXPECT_STREQ(e.what(),
                     "Speaker_volume is not a command name that has been registered with the "
                     "Zelkor Device SDK.");
    }
    // The inner handler checks the text and rethrows, so the outer macro can check the type as
    // well.
    EXPECT_THROW(
        {
            try {
                registry.Create("rejects_product", Args(), nullptr);
            } catch (const UnsupportedCommandException& e) {
                EXPECT_STREQ(e.what(), kFirmwareBuildText);
                throw;
            }
        },
        UnsupportedCommandException);
    try {
        registry.Create("out_of_bounds", Args(), nullptr);
        ADD_FAILURE();
    } catch (const utilities::BoundedValueException<int>& e) {
        // The bounds exception arrives with its own type, so the numbers are still available to
        // the caller.
        EXPECT_EQ(e.Value(), 11);
        EXPECT_STREQ(e.what(), "BoundedValueException: !(0<=11<=10) - note");
    }
    try {
        registry.Create("runtime_error", Args(), nullptr);
        // Handlers are tried in order, so this one would catch the error if it still had its
        // original type. Create must pass on the text in some other std::exception.
        ADD_FAILURE();
    } catch (const std::runtime_error&) {
        ADD_FAILURE() << "passed with its own type";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "plain text");
    }
    try {
        registry.Create("malformed", Args(), nullptr);
        ADD_FAILURE();
    } catch (int code) {
        // An int is handed on unchanged, with no wrapping into an exception class.
        EXPECT_EQ(code, 42);
    }
}

class StubFacade : public protocol::channel::Facade {
  public:
    // While this constructor runs, the virtual call resolves to the override in this class, which
    // needs nothing but protocol_.
    explicit StubFacade(const std::string& protocol) : Facade(nullptr) { SetProtocol(protocol); }
    std::shared_ptr<protocol::Packet> Read() override { return nullptr; }
    bool Write(std::shared_ptr<protocol::Packet>) override { return false; }
    void SetProtocol(const std::string& protocol) override { protocol_ = protocol; }
    bool GetPropertyRange(std::int32_t, std::array<std::int64_t, 3>&, bool, std::int32_t) override {
        return false;
    }
};

class PreferringInvoker : public protocol::Invoker {
  public:
    explicit PreferringInvoker(std::vector<std::string> preferences) : Invoker(2) {
        channelPreferences_ = std::move(preferences);
    }
};

// 0 means that nothing was thrown. Only ints are caught; any other exception goes on to the test
// framework.
int ThrownCode(const std::function<void()>& action) {
    try {
        action();
    } catch (int code) {
        return code;
    }
    return 0;
}

TEST(Invoker, ChannelChoice) {
    auto hid = std::make_shared<StubFacade>("config");
    auto hidPjp = std::make_shared<StubFacade>("pjp");
    auto udp = std::make_shared<StubFacade>("pjp");
    auto stray = std::make_shared<StubFacade>("pjp");

    PreferringInvoker preferring({"hid-pjp", "hid", "udp-pjp"});
    preferring.AddChannel("hid", hid);
    preferring.AddChannel("udp-pjp", udp);
    preferring.AddChannel("zzz", stray);  // a kind missing from the list is never returned
    // The protocol counts before the preference order: hid is listed ahead of udp-pjp but speaks
    // "config", the second choice, so udp is returned.
    EXPECT_EQ(preferring.GetChannel("pjp", "config"), udp);
    preferring.AddChannel("hid-pjp", hidPjp);
    // Both channels now speak "pjp", so the list decides and hid-pjp comes first.
    EXPECT_EQ(preferring.GetChannel("pjp", "config"), hidPjp);
    preferring.RemoveChannelIfProtocol("hid-pjp", "config");  // other protocol: stays
    EXPECT_EQ(preferring.GetChannel("pjp", "config"), hidPjp);
    preferring.RemoveChannelIfProtocol("hid-pjp", "pjp");
    preferring.RemoveChannelIfProtocol("udp-pjp", "pjp");
    // With no listed "pjp" channel left, the second protocol is used. The stray channel still
    // speaks "pjp" but does not count.
    EXPECT_EQ(preferring.GetChannel("pjp", "config"), hid);
    EXPECT_EQ(ThrownCode([&] { preferring.GetChannel("fw-load", ""); }), 42);
    EXPECT_EQ(preferring.ChannelPreferences(),
              (std::vector<std::string>{"hid-pjp", "hid", "udp-pjp"}));

    protocol::Invoker plain(2);
    EXPECT_EQ(ThrownCode([&] { plain.GetChannel("pjp", "config"); }), 42);
    plain.AddChannel("config", hid);
    EXPECT_EQ(plain.GetChannel("pjp", "config"), hid);
    EXPECT_EQ(ThrownCode([&] { plain.GetChannel("pjp", ""); }), 42);
    plain.AddChannel("config", hidPjp);  // the same kind again replaces the first
    // Without preferences, the lookup goes by the name a channel was added under, not by the
    // protocol it speaks: hidPjp speaks "pjp" but is found as "config".
    EXPECT_EQ(plain.GetChannel("config", ""), hidPjp);
    EXPECT_TRUE(plain.ChannelPreferences().empty());
}

}  // namespace
// Push-event channels come and go while commands look channels up: each lookup gets a channel
// that stays alive in its hands, whatever the other thread does to the map meanwhile.
TEST(Invoker, ChannelsChangeWhileCommandsLookThemUp) {
    PreferringInvoker invoker({"push-event", "hid"});
    auto hid = std::make_shared<StubFacade>("config");
    invoker.AddChannel("hid", hid);
    // Stopped and joined however the test ends.
    std::jthread pushEvents([&](const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            // A new channel each round means the map holds the only lasting reference. After
            // removal, just a lookup's own shared_ptr keeps it alive.
            invoker.AddChannel("push-event", std::make_shared<StubFacade>("pjp"));
            invoker.RemoveChannelIfProtocol("push-event", "pjp");
        }
    });
    for (int i = 0; i < 20000; ++i) {
        const auto found = invoker.GetChannel("pjp", "config");
        ASSERT_TRUE(found);
        // Either channel is a valid answer, depending on timing. Anything other than hid must be
        // the short-lived "pjp" one.
        if (found != hid) {
            EXPECT_EQ(found->Protocol(), "pjp");
        }
    }
    pushEvents.request_stop();
    pushEvents.join();
    // The stop is noticed only at the top of the loop, after a removal, so once the thread has
    // joined only hid is left.
    EXPECT_EQ(invoker.GetChannel("pjp", "config"), hid);
}

}  // namespace zelkor::device::command
