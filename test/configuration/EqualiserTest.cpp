// The microphone equaliser: the 128-bin table from three gains, the eight segment requests of a
// set and a get, the gains read back, the process-wide mid-band limits, and single segments.

#include <cmath>

#include "PropertySupport.h"
#include "Utilities/Time.h"
#include "configuration/Equaliser.h"

namespace zelkor::test::property {
namespace {

namespace cfg = device::configuration;
// Exercises the equaliser through direct calls to its table builder, through commands run by an
// agent against a scripted channel, and through commands created or replies decoded by name
// without a run. The tables built here serve as the reference: SegmentBytes turns sixteen bins
// into wire bytes, which are compared with the written packets or fed back as replies. The
// mid-band limits are shared by the whole process, so a test that depends on them declares a
// DefaultLimits before its rig or commands and keeps it to the end.
constexpr Version kEqVersion{2, 1, 0};

// Restores the default mid-band limits around a test.
struct DefaultLimits {
    DefaultLimits() { cfg::SetMidBandLimits(5, 22); }
    // Runs also when a failed ASSERT leaves the test early, so limits such as the 8 and 30 stored
    // by SettersAndLimits do not reach the next test.
    ~DefaultLimits() { cfg::SetMidBandLimits(5, 22); }
};

// Writes each bin high byte first, so 4076 (0x0FEC) becomes 0F EC and a segment is 32 bytes. The
// segment must be 0 to 7: 7 * 16 + 15 = 127 is the last bin.
Bytes SegmentBytes(const cfg::EqTable& table, int segment) {
    Bytes bytes;
    for (int bin = 0; bin < 16; ++bin) {
        const auto entry = table[static_cast<std::size_t>(segment * 16 + bin)];
        bytes.push_back(static_cast<std::uint8_t>(entry >> 8));
        bytes.push_back(static_cast<std::uint8_t>(entry & 0xFF));
    }
    return bytes;
}

TEST(Equaliser, TableFromGains) {
    const auto flat = cfg::MakeEqTable(0, 0, 0, 5, 22);
    for (auto entry : flat) {
        EXPECT_EQ(entry, 1024);
    }
    // The gains are in decibels: 10^(-12/20) * 1024 = 257.2 and 10^(12/20) * 1024 = 4076.6, both
    // cut to whole numbers. The bins within two of a limit (3 to 7 and 20 to 24) belong to the
    // transitions, so the plain band values are checked outside them.
    const auto shaped = cfg::MakeEqTable(-12, 0, 12, 5, 22);
    for (int bin : {0, 1, 2}) EXPECT_EQ(shaped[bin], 257) << bin;
    for (int bin = 8; bin <= 19; ++bin) EXPECT_EQ(shaped[bin], 1024) << bin;
    for (int bin = 25; bin < 128; ++bin) EXPECT_EQ(shaped[bin], 4076) << bin;
    // Bin 5 is half low, half mid.
    EXPECT_EQ(shaped[5], static_cast<int>(0.5 * 1024 + 0.5 * std::pow(10.0, -12 / 20.0) * 1024));
    EXPECT_GT(shaped[4], shaped[3]);
    EXPECT_LT(shaped[21], shaped[22]);
}

TEST(Equaliser, SetSendsEightSegmentsWithConsecutiveSequences) {
    DefaultLimits limits;
    AgentRig rig(kbr78, rel, kEqVersion, 0, false);
    auto response = rig.Run("microphone_eq", {-12, 0, 12});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusName, "Success");
    const auto writes = rig.facade->Writes();
    ASSERT_EQ(writes.size(), 8u);
    const auto table = cfg::MakeEqTable(-12, 0, 12, 5, 22);
    // No sequence number has been seen yet. Where the run starts is left open; the step between
    // packets is what counts.
    int previous = -1;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        const auto& packet = *writes[i].packet;
        EXPECT_EQ(packet.FunctionId(), 0x20 + i);
        EXPECT_EQ(packet.CategoryId(), 0x12);
        EXPECT_EQ(*packet.Payload(), SegmentBytes(table, static_cast<int>(i)));
        const auto* config = dynamic_cast<const protocol::configuration::Packet*>(&packet);
        ASSERT_TRUE(config);
        if (previous >= 0) {
            // The sequence number wraps after 127, so 127 is followed by 0.
            EXPECT_EQ(config->Sequence(), (previous + 1) % 128);
        }
        previous = config->Sequence();
    }
}

TEST(Equaliser, GetReadsTheGainsBack) {
    DefaultLimits limits;
    const auto table = cfg::MakeEqTable(-7, 3, 9, 5, 22);
    AgentRig rig(hub, rel, {2, 0, 0}, 0, true);
    // The function id gives the segment back (0x23 is segment 3). The table is held by reference
    // and must outlive the rig.
    rig.facade->SetResponder([&table](const protocol::Packet& q) {
        return ScriptedFacade::ReplyTo(q, SegmentBytes(table, q.FunctionId() - 0x20));
    });
    auto response = rig.Run("microphone_eq");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusName, "Success");
    EXPECT_EQ(response->payloadKind, device::command::kPayloadMicrophoneEq);
    EXPECT_EQ(response->microphoneEq.low, -7);
    // A gain of 3 dB is stored as 1446 after cutting, which converts back to 2.997, so reading has
    // to round instead of cutting again.
    EXPECT_EQ(response->microphoneEq.mid, 3);
    EXPECT_EQ(response->microphoneEq.high, 9);
    EXPECT_EQ(response->microphoneEq.lowerMidLimit, 5);
    EXPECT_EQ(response->microphoneEq.upperMidLimit, 22);
    EXPECT_EQ(rig.facade->Writes().size(), 8u);
}

TEST(Equaliser, FailingOrShortSegmentEndsTheRun) {
    DefaultLimits limits;
    const utilities::timing::ScopedScale fast(0.001);
    const auto table = cfg::MakeEqTable(0, 0, 0, 5, 22);
    for (bool shortReply : {false, true}) {
        SCOPED_TRACE(shortReply ? "short segment" : "silent segment");
        AgentRig rig(kbr78, rel, kEqVersion, 0, false);
        rig.facade->SetResponder([&](const protocol::Packet& q) -> std::shared_ptr<protocol::Packet> {
            const int segment = q.FunctionId() - 0x20;
            if (segment == 2) {
                // Thirty bytes are one bin short. The bins they do hold are 0x0404 = 1028, a
                // permitted value, so the length is the only error.
                return shortReply ? ScriptedFacade::ReplyTo(q, Bytes(30, 4)) : nullptr;
            }
            return ScriptedFacade::ReplyTo(q, SegmentBytes(table, segment));
        });
        auto response = rig.Run("microphone_eq");
        ASSERT_TRUE(response);
        EXPECT_NE(response->code, 200);
        if (shortReply) {
            EXPECT_EQ(response->statusName, "ErrorInvalidLength");
            EXPECT_EQ(response->code, 436);
        }
        // The agent runs the whole command again after a failure; no run goes past segment 2.
        for (const auto& write : rig.facade->Writes()) {
            EXPECT_LE(write.packet->FunctionId(), 0x22);
        }
    }
}

TEST(Equaliser, SettersAndLimits) {
    DefaultLimits limits;
    auto channel = std::make_shared<ScriptedFacade>(0);
    const auto make = [&](std::vector<int> values) {
        return Create("microphone_eq", Record(kbr78, rel, kEqVersion), channel, std::move(values));
    };
    const auto takes = [](const std::string& what) {
        return "ValueFormException: microphone_eq takes three whole numbers from -12 to 12 (the low, "
               "mid and high gains), or five: the three gains, then the lower and the upper limit of "
               "the mid band (1 to 126, the lower below the upper), not " + what + ".";
    };
    // Three values or five: any other length is refused whole, none of it cut off.
    for (const std::size_t count : {0u, 1u, 2u, 4u, 6u, 100000u}) {
        if (count == 0) {
            continue;  // no values is a read
        }
        // Each value is 1, a valid gain, so the refusal can come only from the count.
        EXPECT_EQ(make(std::vector<int>(count, 1)).refusal,
                  takes(count == 1 ? "one value" : "a list of " + std::to_string(count) + " values"));
    }
    EXPECT_EQ(make({0, 13, 0}).refusal, "BoundedValueException: !(-12<=13<=12)");
    // Both limits lie within 1 to 126 but are equal, and the lower has to be strictly below the
    // upper.
    EXPECT_EQ(make({0, 0, 0, 10, 10}).refusal,
              "UnsupportedCommandException: the mid bins limits values should be between 1 and 126 ");
    EXPECT_EQ(cfg::MidBandLimits(), (std::pair<std::uint8_t, std::uint8_t>{5, 22}));
    // A limit is taken as it is given, not by its low byte (0x108 is no 8).
    EXPECT_EQ(make({0, 0, 0, 0x108, 30}).refusal,
              "UnsupportedCommandException: the mid bins limits values should be between 1 and 126 ");
    EXPECT_EQ(cfg::MidBandLimits(), (std::pair<std::uint8_t, std::uint8_t>{5, 22}));
    // Creating the command is enough to store the limits; it is not run.
    EXPECT_TRUE(make({0, 0, 0, 8, 30}).command);
    EXPECT_EQ(cfg::MidBandLimits(), (std::pair<std::uint8_t, std::uint8_t>{8, 30}));
    EXPECT_EQ(Create("microphone_eq", Record(kbr5, rel, {9, 0, 0}), channel).refusal, kFirmwareText);
    auto onHub = Create("microphone_eq", Record(hub, rel, {1, 0, 0}), channel);
    ASSERT_TRUE(onHub.command);
    EXPECT_TRUE(onHub.command->IsHidden());
}

TEST(Equaliser, SingleSegments) {
    auto channel = std::make_shared<ScriptedFacade>(0);
    std::vector<int> bins(16, 1024);
    auto made = Create("microphone_eq_segment3", Record(kbr78, rel, kEqVersion), channel, bins);
    ASSERT_TRUE(made.command);
    EXPECT_TRUE(made.command->IsHidden());
    EXPECT_EQ(made.command->Function(), 0x23);
    EXPECT_EQ(made.command->Payload()->size(), 32u);
    // One below the least bin value of 256.
    bins[4] = 255;
    EXPECT_EQ(Create("microphone_eq_segment3", Record(kbr78, rel, kEqVersion), channel, bins).refusal,
              "UnsupportedCommandException: each EQ bin has a range of . ");
    EXPECT_EQ(Create("microphone_eq_segment3", Record(kbr78, rel, kEqVersion), channel,
                     std::vector<int>(15, 1024))
                  .refusal,
              "ValueFormException: microphone_eq_segment3 takes 16 whole numbers from 256 to 4096 "
              "(the bins of the segment), not a list of 15 values.");
    Bytes flat;
    for (int i = 0; i < 16; ++i) {
        flat.push_back(0x04);
        flat.push_back(0x00);
    }
    std::string expected;
    for (int i = 0; i < 16; ++i) expected += "0400 ";
    EXPECT_EQ(Decode("microphone_eq_segment2", kbr78, rel, kEqVersion, flat)->valueText, expected);
    // The lengths in the text are hexadecimal: 1e is the 30 bytes received, 20 the 32 expected.
    EXPECT_EQ(Decode("microphone_eq_segment2", kbr78, rel, kEqVersion, Bytes(30, 0))->valueText,
              "Invalid answer: 1ebytes received instead of 20.");
}

}  // namespace
}  // namespace zelkor::test::property
