/*
 * Checks the braced text form of a Guid and how a Guid is read from raw property bytes, including
 * buffers that are too long, too short or null.
 */
#include <gtest/gtest.h>

#include "network/Channel.h"

namespace {

using zelkor::Guid;
using zelkor::network::transport::GuidToWideString;
using zelkor::network::transport::PropertyBytesToGuid;

// Every field has a different value, so swapped fields or bytes show up in the comparison.
const Guid kSample{1, 2, 3, {0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B}};

TEST(GuidText, BracedLowerCase38Characters) {
    EXPECT_EQ(GuidToWideString(kSample), L"{00000001-0002-0003-0405-060708090a0b}");
    const Guid high{0xDEADBEEF, 0xABCD, 0xEF01, {0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88}};
    const std::wstring text = GuidToWideString(high);
    EXPECT_EQ(text, L"{deadbeef-abcd-ef01-ffee-ddccbbaa9988}");
    // 32 hex digits, 4 hyphens and 2 braces.
    EXPECT_EQ(text.size(), 38u);
}

TEST(GuidText, PropertyBytesGiveTheGuidInMemoryOrder) {
    // The first three fields are little-endian, so 01 00 00 00 becomes 1; the last eight bytes are
    // taken in order.
    const zelkor::Bytes property{0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x03, 0x00,
                                 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B};
    Guid out;
    ASSERT_TRUE(PropertyBytesToGuid(property, out));
    EXPECT_EQ(out, kSample);

    // Longer property buffers (the readers offer more than 16 bytes) use the first 16.
    zelkor::Bytes longer = property;
    longer.resize(120, 0xEE);
    Guid fromLonger;
    ASSERT_TRUE(PropertyBytesToGuid(longer, fromLonger));
    EXPECT_EQ(fromLonger, kSample);
}

TEST(GuidText, ShortPropertyIsRefusedAndLeavesTheOutputAlone) {
    const zelkor::Bytes shortProperty(15, 0x11);
    Guid out = kSample;
    EXPECT_FALSE(PropertyBytesToGuid(shortProperty, out));
    EXPECT_EQ(out, kSample);
    // A null pointer is refused even when the stated size would be enough.
    EXPECT_FALSE(PropertyBytesToGuid(nullptr, 16, out));
}

}  // namespace
