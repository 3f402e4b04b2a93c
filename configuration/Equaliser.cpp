/*
 * Turns three band gains into a 128-entry gain curve and back, and moves that curve to and from
 * the device in eight segment requests. On a write, SetValues stores the gains, Execute builds the
 * table and RunSegment sends it 16 bins at a time. On a read, RunSegment fills the table and
 * Execute takes the gains from three of its bins. The first failing segment ends the run, and the
 * callback gets one response for the whole run. The mid-band limits are process-wide, so setting
 * them through one device changes how later curves are computed for the others.
 */
#include "configuration/Equaliser.h"

#include <atomic>
#include <cmath>
#include <cstdio>

#include "Utilities/BoundedTypes/BoundedValueException.h"
#include "configuration/Codecs.h"

namespace zelkor::device::configuration {

namespace {

// Eight segments of 16 bins must cover the 128 entries of EqTable exactly, and 16 bins of two
// bytes give the 32 bytes of a segment reply, so these three change together.
constexpr int kSegments = 8;
constexpr int kBinsPerSegment = 16;
constexpr std::size_t kSegmentBytes = 32;

constexpr const char* kEqArguments =
    "UnsupportedCommandException: this function requires 3 integer values corresponding to the "
    "desired low, medium and high frequency as its arguments. ";
constexpr const char* kEqSingleValue =
    "UnsupportedCommandException: this function requires an array of 5integers as its arguments. ";
constexpr const char* kMidLimitsText =
    "UnsupportedCommandException: the mid bins limits values should be between 1 and 126 ";
constexpr const char* kSegmentArguments =
    "UnsupportedCommandException: this function requires 16 integer values corresponding to their "
    "respective segment frequency bins as its arguments. ";
constexpr const char* kSegmentSingleValue =
    "UnsupportedCommandException: this function requires an array of 16integers as its "
    "arguments. ";
constexpr const char* kBinRangeText = "UnsupportedCommandException: each EQ bin has a range of . ";

// Both limits in one word, so that a reader never sees one old and one new limit.
std::atomic<std::uint16_t> midBandLimits{static_cast<std::uint16_t>(5 | (22 << 8))};

// Must stay above the row that uses it, because objects in one source file are initialised in
// order of definition.
const std::vector<std::string> kSegmentNames{
    "microphone_eq_segment0", "microphone_eq_segment1", "microphone_eq_segment2",
    "microphone_eq_segment3", "microphone_eq_segment4", "microphone_eq_segment5",
    "microphone_eq_segment6", "microphone_eq_segment7"};

// The percentage by which a bin belongs to the band below a limit, fading over five bins instead
// of switching at once. For limit 5, bins up to 2 give 100, bins 3 to 7 give 95, 85, 50, 15 and 5,
// and later bins give 0.
int Weight(int limit, int bin) {
    const int d = limit - bin;
    if (d > 2) return 100;
    if (d == 2) return 95;
    if (d == 1) return 85;
    if (d == 0) return 50;
    if (d == -1) return 15;
    if (d == -2) return 5;
    return 0;
}

// Gains arrive as unsigned words, so -12 comes in as 4294967284; the cast brings the sign back
// before the range is checked.
void CheckGain(std::uint32_t value) {
    const int gain = static_cast<int>(value);
    if (gain < -12 || gain > 12) {
        utilities::ThrowBoundedValue(-12, 12, gain);
    }
}

}  // namespace

std::pair<std::uint8_t, std::uint8_t> MidBandLimits() {
    const std::uint16_t both = midBandLimits.load();
    return {static_cast<std::uint8_t>(both & 0xFF), static_cast<std::uint8_t>(both >> 8)};
}

bool SetMidBandLimits(int lower, int upper) {
    if (!(1 <= lower && lower < upper && upper <= 126)) {
        return false;
    }
    // The check above also ensures that each limit fits its byte, so packing loses no bits: 5 and
    // 22 become 0x1605.
    midBandLimits.store(static_cast<std::uint16_t>(lower | (upper << 8)));
    return true;
}

// f is the share of the low band and g the share of everything under the upper limit, so the mid
// gain gets (1 - f) * g and the high gain 1 - g. With gains 6, 0, 0 and limits 5 and 22, bin 0
// holds 2043 (1024 * 10^0.3, truncated), bin 5 holds the halfway value 1533 and bin 13 holds 1024.
EqTable MakeEqTable(int low, int mid, int high, int lowerLimit, int upperLimit) {
    const double gl = std::pow(10.0, low / 20.0) * 1024;
    const double gm = std::pow(10.0, mid / 20.0) * 1024;
    const double gh = std::pow(10.0, high / 20.0) * 1024;
    EqTable table{};
    for (int i = 0; i < 128; ++i) {
        const double f = Weight(lowerLimit, i) / 100.0;
        const double g = Weight(upperLimit, i) / 100.0;
        const double entry = ((1 - f) * gm * g + f * gl) + (1 - g) * gh;
        table[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(static_cast<int>(entry));
    }
    return table;
}

// Rounding makes up for the truncation in MakeEqTable: 6 dB is stored as 2043, slightly under 6
// dB, and still comes back as 6.
int GainOfEntry(std::uint16_t entry) {
    return static_cast<int>(std::round(20.0 * std::log10(entry / 1024.0)));
}

const Row MicrophoneEq::kRow{
    .names = {"microphone_eq"},
    .access = Access::kReadWrite,
    .factory = {.apply = Apply::kAllValues},
    .products = {kKbr5, kKbr78, kQmxHub},
    .bounds = Range(-12, 12),
    .cells = {On({kKbr5}, kNoVersion), On({kKbr78}, From(2, 0, 0)),
              {.kinds = {kQmxHub}, .firmware = {From(1, 0, 0)}, .hidden = true}},
    .takes = "three whole numbers from -12 to 12 (the low, mid and high gains), or five: the three "
             "gains, then the lower and the upper limit of the mid band (1 to 126, the lower below "
             "the upper)",
    .counts = {3, 5, 2},
};
ZELKOR_PLAIN_CONSTRUCTOR(MicrophoneEq)

MicrophoneEq::~MicrophoneEq() = default;

void MicrophoneEq::SetValues(const std::vector<std::uint32_t>& values) {
    if (values.size() < 3) {
        throw command::UnsupportedCommandException(kEqArguments);
    }
    // The gains are checked before the limits because SetMidBandLimits takes effect at once for
    // the whole process; a refused gain leaves the shared limits as they were.
    for (std::size_t i = 0; i < 3; ++i) {
        CheckGain(values[i]);
    }
    if (values.size() == 5 &&
        !SetMidBandLimits(static_cast<std::int32_t>(values[3]), static_cast<std::int32_t>(values[4]))) {
        throw command::UnsupportedCommandException(kMidLimitsText);
    }
    low_ = static_cast<std::int32_t>(values[0]);
    mid_ = static_cast<std::int32_t>(values[1]);
    high_ = static_cast<std::int32_t>(values[2]);
}

void MicrophoneEq::SetValue(int) { throw command::UnsupportedCommandException(kEqSingleValue); }

bool MicrophoneEq::RunSegment(int index, bool isSet, std::shared_ptr<Response>& result) {
    const std::uint8_t sequence = sequence_;
    // Each segment request uses its own sequence number, kept within 0 to 127: after 127 comes 0.
    sequence_ = sequence_ + 1 > 0x7F ? 0 : static_cast<std::uint8_t>(sequence_ + 1);
    std::vector<int> values;
    if (isSet) {
        for (int bin = 0; bin < kBinsPerSegment; ++bin) {
            values.push_back(table_[static_cast<std::size_t>(index * kBinsPerSegment + bin)]);
        }
    }
    std::vector<std::any> arguments{firmware_, channel_, protocolVersion_, sequence, source_,
                                    values};
    std::shared_ptr<Response> answer;
    MicrophoneEQSegment segment(std::move(arguments),
                                [&answer](std::shared_ptr<Response> r) { answer = std::move(r); },
                                index);
    if (!values.empty()) {
        segment.SetValues(std::vector<std::uint32_t>(values.begin(), values.end()));
    }
    // The segment runs its exchange on this thread and answers before Execute returns.
    segment.Execute();
    // A failed answer is passed on as the result of the whole run. Segments written before it stay
    // written.
    if (!answer || answer->code != 200) {
        result = answer ? answer : command::MakeResponse("ErrorTransport");
        return false;
    }
    if (!isSet) {
        const auto& bytes = answer->replyPayload;
        if (bytes.size() != kSegmentBytes) {
            // A segment without its 16 bins cannot give a gain: the run ends here.
            result = command::MakeResponse("ErrorInvalidLength");
            result->detail = "Command: microphone_eq";
            return false;
        }
        // Bins arrive high byte first. Bin 2 of segment 3 is table entry 50, taken from bytes 4
        // and 5.
        for (int bin = 0; bin < kBinsPerSegment; ++bin) {
            table_[static_cast<std::size_t>(index * kBinsPerSegment + bin)] =
                static_cast<std::uint16_t>((bytes[2 * bin] << 8) | bytes[2 * bin + 1]);
        }
    }
    return true;
}

void MicrophoneEq::Execute() {
    std::shared_ptr<Response> result = command::MakeResponse("Success");
    // The direction comes from values_, not from the gain fields, since gains of 0, 0, 0 are a
    // valid set.
    const bool isSet = !values_.empty();
    // Taken once, so that the table and the middle bin below rest on the same pair even if another
    // thread changes the limits during the run.
    const auto [lower, upper] = MidBandLimits();
    if (isSet) {
        table_ = MakeEqTable(low_, mid_, high_, lower, upper);
    } else {
        table_.fill(0);
    }
    bool complete = true;
    const auto refuse = [&result](const char* status, const std::exception& e) {
        result = command::MakeResponse(status);
        result->message = e.what();
        result->detail = "Command: microphone_eq";
    };
    try {
        for (int index = 0; index < kSegments && complete; ++index) {
            complete = RunSegment(index, isSet, result);
        }
    } catch (const utilities::BoundedValueException<int>& e) {
        // When RunSegment throws, its result is never assigned and complete would still be true;
        // without this a read would compute gains from a partly filled table.
        complete = false;
        refuse("ErrorUnknownArgument", e);
    } catch (const command::UnsupportedCommandException& e) {
        complete = false;
        refuse("ErrorUnsupportedCommand", e);
    } catch (const std::exception& e) {
        complete = false;
        refuse("ErrorTransport", e);
    } catch (...) {
        complete = false;
        result = command::MakeResponse("ErrorTransport");
        result->detail = "Command: microphone_eq";
    }
    if (complete && !isSet) {
        // The ends and the centre of the mid band lie farthest from the fades. With limits 5 and
        // 22 the middle is bin 13, which carries the mid gain alone.
        const int middle = (lower + upper) / 2;
        low_ = GainOfEntry(table_[0]);
        mid_ = GainOfEntry(table_[static_cast<std::size_t>(middle)]);
        high_ = GainOfEntry(table_[127]);
        DecodeReply(result);
    }
    if (callback_) {
        callback_(result);
    }
}

void MicrophoneEq::DecodeReply(std::shared_ptr<Response> response) {
    const auto [lower, upper] = MidBandLimits();
    response->payloadKind = command::kPayloadMicrophoneEq;
    response->microphoneEq = {low_, mid_, high_, lower, upper};
}

const Row MicrophoneEQSegment::kRow{
    .names = kSegmentNames,
    .access = Access::kReadWrite,
    .hidden = true,
    .factory = {.apply = Apply::kAllValues},
    .products = {kKbr78, kQmxHub},
    .cells = {On({kKbr78}, From(1, 9, 0), {0x08, 0x12, 0x20}),
              On({kQmxHub}, From(2, 0, 0), {0x08, 0x08, 0x20})},
    .takes = "16 whole numbers from 256 to 4096 (the bins of the segment)",
    .counts = {16, 16},
};

MicrophoneEQSegment::MicrophoneEQSegment(std::vector<std::any> arguments,
                                         const command::ResponseCallback& callback, int index)
    : Described(kRow, std::move(arguments), callback, index) {
    // Segments 0 to 7 use function codes 0x20 to 0x27. The code is set first so that Validate runs
    // with the segment's own one.
    function_ = static_cast<std::uint8_t>(0x20 + index);
    Validate();
}

void MicrophoneEQSegment::SetValues(const std::vector<std::uint32_t>& values) {
    if (values.size() != kBinsPerSegment) {
        throw command::UnsupportedCommandException(kSegmentArguments);
    }
    for (std::uint32_t value : values) {
        const int bin = static_cast<int>(value);
        if (bin < 256 || bin > 4096) {
            throw command::UnsupportedCommandException(kBinRangeText);
        }
        // High byte first, as RunSegment reads it back: 1533 is sent as 05 FD.
        payload_->push_back(static_cast<std::uint8_t>(bin >> 8));
        payload_->push_back(static_cast<std::uint8_t>(bin & 0xFF));
    }
}

void MicrophoneEQSegment::SetValue(int) {
    throw command::UnsupportedCommandException(kSegmentSingleValue);
}

void MicrophoneEQSegment::DecodeReply(std::shared_ptr<Response> response) {
    const auto& b = response->replyPayload;
    response->payloadKind = command::kPayloadText;
    if (b.size() != kSegmentBytes) {
        char text[96];
        // Both lengths are printed in hexadecimal, so the expected 32 bytes appear as 20.
        std::snprintf(text, sizeof text, "Invalid answer: %zxbytes received instead of %zx.",
                      b.size(), kSegmentBytes);
        response->valueText = text;
        return;
    }
    std::string text;
    for (std::size_t i = 0; i < kSegmentBytes; i += 2) {
        char bin[8];
        // Four digits, a blank and the terminator take 6 of the 8 characters; 1024 becomes "0400
        // ".
        std::snprintf(bin, sizeof bin, "%04X ", static_cast<unsigned>((b[i] << 8) | b[i + 1]));
        text += bin;
    }
    response->valueText = text;
}

void EqualiserFamily(FamilyLists& lists) {
    lists.Add<MicrophoneEq>();
    for (int index = 0; index < kSegments; ++index) {
        // MicrophoneEq constructs its segments directly and does not go through these entries.
        lists.Add<MicrophoneEQSegment>(index);
    }
}

}  // namespace zelkor::device::configuration
