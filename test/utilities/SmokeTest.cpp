/*
 * Pins Crc16 to one result over nine digit characters, not numeric values.
 */
#include <gtest/gtest.h>

#include "Utilities/Checksum.h"

namespace {

TEST(Crc16, NineDigits) {
    const std::vector<std::uint8_t> digits{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(zelkor::utilities::Crc16(digits), 0x4B37);
}

}  // namespace
