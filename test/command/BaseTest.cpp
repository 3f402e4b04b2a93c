// Command base, responses, exceptions and the bounded value type.

#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Utilities/BoundedTypes/value"
#include "Utilities/Logging.h"
#include "command/Command.h"
#include "command/Response.h"

namespace zelkor::device::command {
namespace {

using firmware::Firmware;
using firmware::MakeFirmware;

// Exercises the command base class through a minimal concrete command, along with status codes,
// fresh responses, exception texts and the bounded value type. A Description supplies the limits;
// the probe's constructor copies them into the base's fields and then runs the support check, so a
// refused firmware shows up as a throw during construction. The setter tests go on with a built
// probe and read back its payload. Execute and DecodeReply do nothing, so these tests cover checks
// and stored state, not traffic. TextOf turns a thrown exception into a string that can be
// compared.
class ProbeCommand : public Command {
  public:
    // The defaults describe a command that product 2 with build type 0 may use at version 1.2.3
    // and that accepts values 0 to 255. Each test changes just the fields it is about.
    struct Description {
        std::vector<int> productKinds{2};
        std::vector<int> buildTypes{0};
        std::vector<VersionRange> ranges{VersionRange(0, 0, 0, -1, -1, -1)};
        bool buildListInForce = false;
        std::vector<int> buildList;
        bool writable = true;
        std::int64_t minimum = 0;
        std::int64_t maximum = 255;
        std::map<std::uint8_t, std::string> labels;
    };

    ProbeCommand(std::vector<std::any> arguments, const Description& d)
        : Command(std::move(arguments), nullptr) {
        name_ = "probe";
        productKinds_ = d.productKinds;
        buildTypes_ = d.buildTypes;
        versionRanges_ = d.ranges;
        buildListInForce_ = d.buildListInForce;
        buildList_ = d.buildList;
        writable_ = d.writable;
        readable_ = true;
        minimum_ = d.minimum;
        maximum_ = d.maximum;
        valueLabels_ = d.labels;
        // Must stay last: the check judges the product kinds, build types, ranges and build list
        // assigned above. Throwing from here means no probe exists for a refused firmware.
        CheckFirmwareSupport();
    }
    void Execute() override {}
    void DecodeReply(std::shared_ptr<Response>) override {}
};

ProbeCommand::Description Describe(const std::function<void(ProbeCommand::Description&)>& edit) {
    ProbeCommand::Description d;
    edit(d);
    return d;
}

// Both elements keep their exact shared_ptr types inside std::any, even when the pointers are
// empty. Passing nullptr for fw therefore stores an empty shared_ptr<Firmware>, not a nullptr_t,
// and an empty channel still counts as a channel argument.
std::vector<std::any> Args(std::shared_ptr<Firmware> fw) {
    return {fw, std::shared_ptr<protocol::channel::Facade>()};
}

// Catches only std::exception. A thrown int such as 42 passes through, so tests that expect one
// use their own try block. The marker text keeps "nothing was thrown" apart from an exception with
// an empty text.
std::string TextOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

TEST(StatusTable, NamesToCodes) {
    // Names match exactly: a lower-case first letter or a trailing space already makes a name
    // unknown. Unknown names share 499 with ErrorUnknown itself, so the code alone cannot tell the
    // two apart.
    const std::vector<std::pair<std::string, std::uint16_t>> cases = {
        {"ProgressTransfer", 111},
        {"BusyTransfer", 199},
        {"Success", 200},
        {"SuccessDeleteFile", 214},
        {"ErrorOpenFile", 403},
        {"ErrorTransport", 421},
        {"ErrorVoidReply", 424},
        {"ErrorInvalidCmdContext", 426},
        {"ErrorNAK", 433},
        {"ErrorOutOfRange", 439},
        {"ErrorStreamWriteIncomplete", 451},
        {"ErrorAudioStreamCaptureFailed", 466},
        {"ErrorPJPChannelNotFound", 470},
        {"ErrorPJPBTTransferAborted", 477},
        {"ErrorUnknown", 499},
        {"success", 499},
        {"ErrorNoActiveConnection", 499},
        {"", 499},
        {"Success ", 499},
        {"ErrorMediaDevice", 499},
    };
    for (const auto& [name, code] : cases) {
        EXPECT_EQ(StatusCodeOf(name), code) << name;
        auto response = MakeResponse(name);
        // The name is kept as given even when it has no code of its own: "Success " keeps its
        // space and gets 499.
        EXPECT_EQ(response->statusName, name);
        EXPECT_EQ(response->code, code) << name;
    }
}

TEST(Response, StartsZeroedUntilDecoded) {
    auto response = MakeResponse("Success");
    EXPECT_EQ(response->payloadKind, 0);
    EXPECT_EQ(response->value, 0);
    EXPECT_EQ(response->value64, 0);
    EXPECT_FALSE(response->retry);
    EXPECT_EQ(response->retryDelay, 0);
    EXPECT_TRUE(response->message.empty());
    EXPECT_TRUE(response->detail.empty());
    EXPECT_TRUE(response->valueText.empty());
    EXPECT_TRUE(response->replyPayload.empty());
    EXPECT_EQ(response->attachment, nullptr);
    EXPECT_EQ(response->geometry.bar1_x, 0);
    EXPECT_EQ(response->zone.points[7].z, 0);
}

TEST(Exceptions, TextsAndCopies) {
    UnsupportedCommandException unsupported("any text at all.");
    EXPECT_STREQ(unsupported.what(), "any text at all.");

    // The arguments run minimum, maximum, value, while the text puts the value in the middle: (0,
    // 10, 11) prints as 0<=11<=10. The note follows after " - ", and without one the separator is
    // dropped too.
    const std::string withNote = TextOf([] { utilities::ThrowBoundedValue(0, 10, 11, "note"); });
    EXPECT_EQ(withNote, "BoundedValueException: !(0<=11<=10) - note");
    EXPECT_EQ(TextOf([] { utilities::ThrowBoundedValue(-5, 5, -6); }),
              "BoundedValueException: !(-5<=-6<=5)");

    try {
        utilities::ThrowBoundedValue(1, 2, 3, "x");
    } catch (const utilities::BoundedValueException<int>& e) {
        // The copy must carry the three numbers as well as the text, because callers read the
        // limits from the exception and not only what().
        utilities::BoundedValueException<int> copy(e);
        EXPECT_EQ(copy.Minimum(), 1);
        EXPECT_EQ(copy.Maximum(), 2);
        EXPECT_EQ(copy.Value(), 3);
        EXPECT_STREQ(copy.what(), e.what());
    }
}

TEST(BoundedValue, AssignmentChecksBothEnds) {
    using Intensity = utilities::BoundedValue<0, 10>;
    Intensity intensity = 0;
    intensity = 10;
    EXPECT_EQ(static_cast<int>(intensity), 10);
    // The expected text contains the header's path and the line of its assertion, so moving that
    // assertion within the header means updating this string.
    EXPECT_EQ(TextOf([&] { intensity = 11; }),
              "BoundedValueException: !(0<=11<=10) - BOUNDED_VALUE_ASSERTION at "
              "include/Utilities/BoundedTypes/value:29");
    EXPECT_EQ(static_cast<int>(intensity), 10);  // a refused value leaves the old one
    // Construction applies the same check as assignment, here at the lower end.
    EXPECT_THROW(Intensity(-1), utilities::BoundedValueException<int>);
}

TEST(CommandBase, ArgumentVectorMustHoldFirmwareAndChannel) {
    ProbeCommand::Description d;
    auto fw = MakeFirmware(2, {1, 0, 0}, 0);
    // In order: nothing at all, no channel, a string where the firmware belongs, and an int where
    // the channel belongs. Each one is refused with the plain int 42, not with an exception class.
    const std::vector<std::vector<std::any>> bad = {
        {},
        {fw},
        {std::string("firmware"), std::shared_ptr<protocol::channel::Facade>()},
        {fw, 7},
    };
    for (const auto& args : bad) {
        try {
            ProbeCommand command(args, d);
            ADD_FAILURE() << "created with " << args.size() << " arguments";
        } catch (int code) {
            EXPECT_EQ(code, 42);
        }
    }
    // A missing firmware record (empty pointer) is noticed by the support check.
    try {
        ProbeCommand command(Args(nullptr), d);
        ADD_FAILURE();
    } catch (int code) {
        EXPECT_EQ(code, 42);
    }
}

TEST(CommandBase, FirmwareSupport) {
    struct Case {
        const char* what;
        std::shared_ptr<Firmware> fw;
        ProbeCommand::Description d;
        bool supported;
    };
    ProbeCommand::Description any;
    auto from1 = Describe(
        [](ProbeCommand::Description& d) { d.ranges = {VersionRange(1, 0, 0, -1, -1, -1)}; });
    auto upTo123 =
        Describe([](ProbeCommand::Description& d) { d.ranges = {VersionRange(1, 0, 0, 1, 2, 3)}; });
    auto noProducts = Describe([](ProbeCommand::Description& d) { d.productKinds = {}; });
    auto noBuildTypes = Describe([](ProbeCommand::Description& d) { d.buildTypes = {}; });
    auto noRanges = Describe([](ProbeCommand::Description& d) { d.ranges = {}; });
    // A lower major of -1 is tried against a huge firmware major, 0xFFFFFFFE, and must still be
    // refused.
    auto none = Describe(
        [](ProbeCommand::Description& d) { d.ranges = {VersionRange(-1, 0, 0, -1, -1, -1)}; });
    // With the list in force, the third version number must appear in it: 1.0.9 passes and 1.0.8
    // does not, although the version range admits both.
    auto builds = Describe([](ProbeCommand::Description& d) {
        d.buildListInForce = true;
        d.buildList = {7, 9};
    });
    // One matching range is enough. 2.5.0 misses the first range but lies in the second, while
    // 1.0.0 falls in the gap between them.
    auto twoRanges = Describe([](ProbeCommand::Description& d) {
        d.ranges = {VersionRange(0, 0, 0, 0, 9, 0), VersionRange(2, 0, 0, 3, 0, 0)};
    });
    // Upper bounds are exclusive, so 1.2.2 is the last version inside a range that ends at 1.2.3.
    // An empty list of products, build types or ranges supports nothing; it does not mean "no
    // restriction".
    const std::vector<Case> cases = {
        {"every version", MakeFirmware(2, {1, 2, 3}, 0), any, true},
        {"major 101 as 1", MakeFirmware(2, {101, 2, 3}, 0), from1, true},
        {"upper bound excluded", MakeFirmware(2, {101, 2, 3}, 0), upTo123, false},
        {"just below upper", MakeFirmware(2, {1, 2, 2}, 0), upTo123, true},
        {"below lower", MakeFirmware(2, {0, 99, 99}, 0), from1, false},
        {"other product", MakeFirmware(3, {1, 0, 0}, 0), any, false},
        {"other build type", MakeFirmware(2, {1, 0, 0}, 1), any, false},
        {"no products", MakeFirmware(2, {1, 0, 0}, 0), noProducts, false},
        {"no build types", MakeFirmware(2, {1, 0, 0}, 0), noBuildTypes, false},
        {"no ranges", MakeFirmware(2, {1, 0, 0}, 0), noRanges, false},
        {"lower major -1", MakeFirmware(2, {0xFFFFFFFE, 0, 0}, 0), none, false},
        {"build listed", MakeFirmware(2, {1, 0, 9}, 0), builds, true},
        {"build not listed", MakeFirmware(2, {1, 0, 8}, 0), builds, false},
        {"second range", MakeFirmware(2, {2, 5, 0}, 0), twoRanges, true},
        {"between ranges", MakeFirmware(2, {1, 0, 0}, 0), twoRanges, false},
    };
    for (const auto& c : cases) {
        const std::string text = TextOf([&] { ProbeCommand command(Args(c.fw), c.d); });
        if (c.supported) {
            EXPECT_EQ(text, "<no exception>") << c.what;
        } else {
            // Every refusal carries the same text, so it cannot show which condition failed; the
            // case's label does that.
            EXPECT_EQ(text, kFirmwareBuildText) << c.what;
        }
    }
}

TEST(CommandBase, SettersCheckAccessBoundsAndForm) {
    auto fw = MakeFirmware(2, {1, 0, 0}, 0);

    // A label's own number is taken outside the bounds; no other number is, whatever its low
    // byte.
    auto labelled = Describe([](ProbeCommand::Description& d) {
        d.maximum = 10;
        d.labels = {{7, "seven"}, {44, "forty-four"}, {255, "off"}};
    });
    ProbeCommand withLabels(Args(fw), labelled);
    withLabels.SetValue(7);
    withLabels.SetValue(44);
    withLabels.SetValue(255);
    // SetValue appends one byte per call, so three calls leave three bytes.
    EXPECT_EQ(*withLabels.Payload(), (std::vector<std::uint8_t>{7, 44, 255}));
    // Most of these would pass if only the low byte were compared: 300 and -212 both reduce to 44,
    // 263 to 7, -1 and 511 to 255, and 256 to 0. The label lookup has to use the full number.
    for (const int value : {300, 263, -1, -212, 511, 11, 256}) {
        EXPECT_EQ(TextOf([&] { withLabels.SetValue(value); }),
                  "BoundedValueException: !(0<=" + std::to_string(value) + "<=10)")
            << value;
    }
    // A refused value must leave the payload as it was, still holding the three labelled bytes.
    EXPECT_EQ(withLabels.Payload()->size(), 3u);

    auto small = Describe([](ProbeCommand::Description& d) { d.maximum = 10; });
    ProbeCommand bounded(Args(fw), small);
    EXPECT_EQ(TextOf([&] { bounded.SetValue(-1); }), "BoundedValueException: !(0<=-1<=10)");
    try {
        bounded.SetValue(11);
    } catch (const utilities::BoundedValueException<int>& e) {
        EXPECT_EQ(e.Minimum(), 0);
        EXPECT_EQ(e.Maximum(), 10);
        EXPECT_EQ(e.Value(), 11);
    }
    EXPECT_EQ(TextOf([&] { bounded.SetValue64(11); }), "BoundedValueException: !(0<=11<=10)");
    EXPECT_TRUE(bounded.Payload()->empty());

    auto wide = Describe([](ProbeCommand::Description& d) {
        d.minimum = INT64_MIN;
        d.maximum = INT64_MAX;
    });
    ProbeCommand value64(Args(fw), wide);
    value64.SetValue(9);
    // SetValue64 replaces the payload where SetValue appends: the 9 is gone and eight bytes
    // remain, lowest byte first.
    value64.SetValue64(0x0102030405060708LL);
    EXPECT_EQ(*value64.Payload(), (std::vector<std::uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));

    // Exactly one value is accepted; none and two are both refused, with the same text.
    for (const auto& values : {std::vector<std::uint32_t>{}, std::vector<std::uint32_t>{1, 2}}) {
        EXPECT_EQ(TextOf([&] { value64.SetValues(values); }), kVectorSizeText);
    }
    value64.SetValues({5});
    EXPECT_EQ(value64.Payload()->back(), 5);
    EXPECT_EQ(TextOf([&] { value64.SetText("x"); }),
              "Setting a string payload is not supported for this command.");

    auto readOnly = Describe([](ProbeCommand::Description& d) { d.writable = false; });
    ProbeCommand ro(Args(fw), readOnly);
    // 1 lies within the default bounds, so the read-only text can only come from the access check.
    EXPECT_EQ(TextOf([&] { ro.SetValue(1); }), kReadOnlyText);
    EXPECT_EQ(TextOf([&] { ro.SetValue64(1); }), kReadOnlyText);
}

TEST(CommandBase, InstallsAndClearsItsTraceContext) {
    auto& agent = utilities::logging::GlobalTraceAgent();
    auto fw = MakeFirmware(2, {1, 0, 0}, 0);
    {
        ProbeCommand command(Args(fw), {});
        EXPECT_EQ(agent.GetContext(), command.Trace());
        command.Trace()->AddFlags(10300);
        command.Trace()->SetS(0x7F);
        command.Trace()->SetA(2);
        command.Trace()->SetR(5);
        std::ostringstream printed;
        command.Trace()->Clone()->Print(printed);
        EXPECT_EQ(printed.str(), "Ctx:Cmd-flags: 10300 S:127 A:2 R:5");
    }
    // The inner block ends the command's life before this line; its destruction is what takes the
    // context out of the global agent.
    EXPECT_EQ(agent.GetContext(), nullptr);
}

}  // namespace
}  // namespace zelkor::device::command
