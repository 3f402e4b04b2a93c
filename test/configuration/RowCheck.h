#pragma once

// The row check of the property tests: for a (name, product kind, build type, version,
// transport) the creation succeeds with the expected access, hidden flag, bounds, step and
// labels, and the request the agent sends carries the expected ids over the configuration and
// the PJP protocol; or the creation fails with the exact refusal text. Each family's test lists
// its cases as typed from its table.

#include <array>
#include <cstdio>

#include "PropertySupport.h"
#include "Utilities/Time.h"

namespace zelkor::test::property {

struct Expect {
    std::string access;  // "R", "W", "RW", "-" (neither), with " hidden" when hidden
    std::array<std::uint8_t, 3> ids{};
    std::array<std::int64_t, 3> bounds{};  // min, max, step
    Labels labels;
};

struct Case {
    std::string name;
    int kind;
    int build;
    Version version;
    std::variant<Expect, std::string> outcome;
    std::vector<int> values = {};
    std::int32_t transport = 0;
};

inline Expect Ok(std::string access, std::array<std::uint8_t, 3> ids, std::array<std::int64_t, 3> bounds = {},
          Labels labels = {}) {
    return Expect{std::move(access), ids, bounds, std::move(labels)};
}

inline std::string AccessOf(const device::configuration::Command& c) {
    std::string access = c.IsReadable() ? (c.IsWritable() ? "RW" : "R") : (c.IsWritable() ? "W" : "-");
    return c.IsHidden() ? access + " hidden" : access;
}

inline std::string Describe(const Case& c) {
    char text[160];
    std::snprintf(text, sizeof text, "%s kind %d build %d %u.%u.%u transport %d values %zu",
                  c.name.c_str(), c.kind, c.build, c.version.major, c.version.minor,
                  c.version.build, c.transport, c.values.size());
    return text;
}

inline void Check(const Case& c) {
    SCOPED_TRACE(Describe(c));
    // A write-only property is created as a set of its minimum unless the case gives values.
    std::vector<int> values = c.values;
    const auto* expected = std::get_if<Expect>(&c.outcome);
    if (values.empty() && expected && expected->access.rfind("W", 0) == 0) {
        values = {static_cast<int>(expected->bounds[0])};
    }
    auto made = Create(c.name, Record(c.kind, c.build, c.version),
                       std::make_shared<ScriptedFacade>(c.transport), values);
    if (const auto* refusal = std::get_if<std::string>(&c.outcome)) {
        EXPECT_FALSE(made.command);
        EXPECT_EQ(made.refusal, *refusal);
        return;
    }
    const auto& expect = std::get<Expect>(c.outcome);
    ASSERT_TRUE(made.command) << made.refusal;
    const auto& command = *made.command;
    EXPECT_EQ(command.Name(), c.name);
    EXPECT_EQ(AccessOf(command), expect.access);
    EXPECT_EQ(command.Minimum(), expect.bounds[0]);
    EXPECT_EQ(command.Maximum(), expect.bounds[1]);
    EXPECT_EQ(command.Step(), expect.bounds[2]);
    EXPECT_EQ(command.ValueLabels(), expect.labels);

    // The same request through an agent, over either protocol.
    for (bool pjp : {false, true}) {
        SCOPED_TRACE(pjp ? "PJP" : "configuration");
        AgentRig rig(c.kind, c.build, c.version, c.transport, pjp);
        // A set without value bytes is refused by the configuration reply check; only the
        // request matters here.
        ASSERT_TRUE(rig.Run(c.name, values));
        auto sent = rig.LastSent();
        ASSERT_TRUE(sent);
        if (!pjp) {
            EXPECT_EQ(sent->destination, expect.ids[0]);
        }
        EXPECT_EQ(sent->category, expect.ids[1]);
        EXPECT_EQ(sent->function, expect.ids[2]);
    }
}

inline void CheckAll(const std::vector<Case>& cases) {
    utilities::timing::ScopedScale fast(0.01);
    for (const auto& c : cases) {
        Check(c);
    }
}

inline const std::string kFw = kFirmwareText;
inline const Labels kOpen{{0, "Closed"}, {1, "Open"}};
inline const Labels kMonoStereo{{0, "Mono"}, {1, "Stereo"}};

}  // namespace zelkor::test::property
