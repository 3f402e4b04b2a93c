#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Utilities/WeakRegistry.h"

namespace {

using zelkor::utilities::WeakRegistry;

struct Shared {
    explicit Shared(int serial) : serial(serial) {}
    int serial;
};

// Hands out objects numbered in the order they were made.
struct Maker {
    int made = 0;
    std::shared_ptr<Shared> operator()() { return std::make_shared<Shared>(++made); }
};

TEST(WeakRegistry, AKeyKeepsItsObjectWhileHeldAndGetsANewOneAfterItsLastHolder) {
    WeakRegistry<std::string, Shared> registry;
    Maker maker;
    auto first = registry.Acquire("a", std::ref(maker));
    auto again = registry.Acquire("a", std::ref(maker));
    auto other = registry.Acquire("b", std::ref(maker));
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    EXPECT_EQ(maker.made, 2);

    again.reset();
    EXPECT_EQ(registry.Acquire("a", std::ref(maker)), first);  // one holder is left
    first.reset();
    auto fresh = registry.Acquire("a", std::ref(maker));
    EXPECT_EQ(fresh->serial, 3);
    EXPECT_EQ(registry.Acquire("b", std::ref(maker)), other);
}

// Many keys coming and going beside keys that stay: the table keeps the live objects and holds
// no more than twice as many entries as there are live keys (or its first sweep's size).
TEST(WeakRegistry, EntriesOfObjectsThatAreGoneAreSweptAndLiveOnesKept) {
    constexpr std::size_t kFirst = WeakRegistry<std::string, Shared>::kFirstSweep;
    for (const std::size_t live : {std::size_t{0}, std::size_t{10}, std::size_t{1000}}) {
        SCOPED_TRACE(live);
        WeakRegistry<std::string, Shared> registry;
        Maker maker;
        std::vector<std::shared_ptr<Shared>> held;
        for (std::size_t i = 0; i < live; ++i) {
            held.push_back(registry.Acquire("live" + std::to_string(i), std::ref(maker)));
        }
        std::size_t largest = 0;
        for (int i = 0; i < 20000; ++i) {
            auto passing = registry.Acquire("passing" + std::to_string(i), std::ref(maker));
            largest = std::max(largest, registry.Size());
        }
        EXPECT_LE(largest, std::max(kFirst, 2 * (live + 1)));
        EXPECT_EQ(maker.made, static_cast<int>(live) + 20000);
        for (std::size_t i = 0; i < live; ++i) {
            ASSERT_EQ(registry.Acquire("live" + std::to_string(i), std::ref(maker)), held[i]) << i;
        }
        EXPECT_EQ(maker.made, static_cast<int>(live) + 20000);
    }
}

}  // namespace
