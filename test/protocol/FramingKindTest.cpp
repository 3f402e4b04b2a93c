#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "protocol/Framing.h"

namespace {

namespace framing = zelkor::protocol::channel::framing;

// The protocol kind texts the facades and agents use: the packet protocol's kind "pjp" never
// selects the report ids of another kind, and no other kind is taken for it, also where a kind
// travels inside a longer channel name ("hid-pjp", "mock-pjp").
TEST(FramingKinds, EachKindIsToldFromThePacketProtocol) {
    struct Row {
        std::string kind;
        bool reportIds;
        std::uint8_t in;
        std::uint8_t out;
        bool pjp;
    };
    const Row rows[] = {
        {"config", true, 0x6A, 0x6A, false},
        {"fw-load", true, 0x68, 0x66, false},
        {"fw-version", true, 0x67, 0x67, false},
        {"file-transfer", true, 0x6C, 0x6C, false},
        {"fw-file", false, 0, 0, false},
        {"pjp", false, 0, 0, true},
        {"hid-pjp", false, 0, 0, true},
        {"mock-pjp", false, 0, 0, true},
        {"udp-pjp", false, 0, 0, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.kind);
        const auto* ids = framing::MatchReportIds(row.kind);
        ASSERT_EQ(ids != nullptr, row.reportIds);
        if (ids) {
            EXPECT_EQ(ids->inReportId, row.in);
            EXPECT_EQ(ids->outReportId, row.out);
        }
        EXPECT_EQ(framing::KindContains(row.kind, "pjp"), row.pjp);
        EXPECT_EQ(framing::HasReplyClass(row.kind), row.reportIds || row.pjp);
    }
}

}  // namespace
