#pragma once

// Generated properties of mock devices. A document's "dynamicProperties" object maps member names
// written like JSON pointers ("/rt60", "/locationInformation/x") to generator rules,
// JSON arrays of a generator name and integer arguments (["randomRange", 0, 100]). The names are
// matched as text only. All random values come from one process-wide engine.

#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zelkor::mock {

// The one Mersenne twister of the mock devices, seeded once from the operating system's random
// device. Draws from any thread are serialised.
class MockRandomEngine {
  public:
    static MockRandomEngine& Instance();

    // A uniform value of the closed range [low, high] (the bounds are taken in either order).
    std::int32_t RandomInRange(std::int32_t low, std::int32_t high);
    std::uint32_t RandomInRange(std::uint32_t low, std::uint32_t high);
    // A uniform real number in [0, 1).
    double RandomReal();

  private:
    MockRandomEngine();

    std::mutex mutex_;
    std::mt19937 engine_;
};

// The most bytes one generator may append: the largest reply any mock transport carries.
inline constexpr std::int32_t kMaxGeneratedBytes = 1460;

// Writes the default generator table of the product type and the document's "buildType" as the
// document's "dynamicProperties" (nothing for products without generated properties). Raises the
// JSON layer's error when "buildType" is missing or not a string.
void MakeDynamicProperties(const std::string& productType, nlohmann::json& document);

// Whether the property (its document key, without a leading "/") is served by the table.
bool IsDynamicProperty(const std::string& name, const nlohmann::json& document);

// Whether the default generator of the property (its document key) is a sequence, which its reads
// step through: a run that a set starts (a self-test, a detection).
bool IsSequenceRun(const std::string& name);

// The reply bytes of a generated property. Runs the matching generators, lays the values out in
// the property's wire form and writes sequence positions and some values into "state". Raises
// the JSON layer's error for a malformed rule.
std::vector<std::uint8_t> EvaluateMockProperty(const std::string& name, nlohmann::json& document);

}  // namespace zelkor::mock
