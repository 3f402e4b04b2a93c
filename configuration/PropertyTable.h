#pragma once

// The property table: every configuration property class is one descriptor row plus one class
// line, and every family of properties is one source file.
//
// How to add a family (say "Widgets"):
//  1. configuration/Widgets.h declares the classes. A class that adds nothing to its row is one
//     line:   ZELKOR_PROPERTY_CLASS(WidgetLevel, Command);
//     (the base is Command, CommandEx, CommandGetOnly or a family base derived from
//     Described<...>). A class with its own slots is written out: derive from
//     Described<Base>, add ZELKOR_PROPERTY_MEMBERS(Class), declare the constructor and the
//     overridden slots. Indexed classes take their index parameters before the argument vector
//     (MicrophoneEQSegment-style classes may take them after the callback: the factory finds
//     whichever constructor exists).
//  2. configuration/Widgets.cpp defines one Row per class, `const Row WidgetLevel::kRow{...}`,
//     with designated initialisers: names, access, hidden, token, decoder, factory rule,
//     products, build types, bounds, labels and one Cell per product kind (and per record build
//     type where ranges or ids differ by it). Then the constructor: ZELKOR_PLAIN_CONSTRUCTOR
//     (WidgetLevel) when the class has no hook, or a hand-written one whose body runs the hook
//     and ends with Validate(). Shared reply decoders and setters are the pure functions of
//     configuration/Codecs.h; own ones live in the family source.
//  3. The same source defines `void WidgetsFamily(FamilyLists& lists)` that adds every class:
//     lists.Add<WidgetLevel>(); indexed classes once per index: lists.Add<WidgetBase>(i);
//     a name not in the row: lists.AddNamed<T>(name, rule, index...).
//  4. One line ZELKOR_FAMILY(WidgetsFamily) in configuration/Families.def. Each name goes to
//     list A-M or N-Z by its class name's first letter; nothing else to register.
//
// Constructor order: base constructors; the index; the row and the cell of the record's
// (product kind, build type); the class's own hook; Validate(). A listed product kind without a
// cell gets no firmware range, so its creation fails with the firmware-build text. Ids a cell
// leaves unset stay 0.

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command/CommandRegistry.h"
#include "command/ConfigurationCommand.h"
#include "configuration/ValueForms.h"

namespace zelkor::device::configuration {

using command::Response;
using command::VersionRange;

// Product kinds of the firmware record.
enum ProductKind : int {
    kKbr5 = 0,
    kKbr6 = 1,
    kKbr78 = 2,
    kRk47 = 3,
    kGenericUvc = 4,
    kQmxHub = 5,
    kQmxBar = 6,
    kQmxPod = 7,
};

// Build types of the firmware record.
enum BuildType : int { kRelease = 0, kDevelopment = 1, kManufacturing = 2 };

inline const std::vector<int> kRelDev{kRelease, kDevelopment};
inline const std::vector<int> kMfgOnly{kManufacturing};
inline const std::vector<int> kAllBuilds{kRelease, kDevelopment, kManufacturing};

// Firmware ranges.
inline constexpr VersionRange kAnyVersion{0, 0, 0, -1, -1, -1};
inline constexpr VersionRange kNoVersion{-1, 0, 0, -1, -1, -1};
constexpr VersionRange From(std::int64_t major, std::int64_t minor, std::int64_t build) {
    return {major, minor, build, -1, -1, -1};
}
constexpr VersionRange Span(std::int64_t major, std::int64_t minor, std::int64_t build,
                            std::int64_t toMajor, std::int64_t toMinor, std::int64_t toBuild) {
    return {major, minor, build, toMajor, toMinor, toBuild};
}

enum class Access { kNone, kRead, kWrite, kReadWrite };

struct Ids {
    std::uint8_t destination = 0;
    std::uint8_t category = 0;
    std::uint8_t function = 0;
};

struct Bounds {
    std::int64_t minimum = 0;
    std::int64_t maximum = 0;
    std::int64_t step = 0;
};
// Bounds with the usual step of 1.
constexpr Bounds Range(std::int64_t minimum, std::int64_t maximum, std::int64_t step = 1) {
    return {minimum, maximum, step};
}

using Labels = std::map<std::uint8_t, std::string>;

// What a reply decoder may know of its command besides the reply.
struct ReplyContext {
    const Labels& labels;
    bool wasSet;  // the command carried payload bytes
};
using Decoder = void (*)(Response& response, const ReplyContext& context);

// How a factory applies the values of the argument vector.
enum class Apply {
    kFirstValue,       // SetValue(values[0]) when there are values (the default)
    kAllValues,        // SetValues(values) when there are values
    kAllValuesAlways,  // SetValues(values), even when there are none
    kFixedValue,       // SetValue(rule.fixed), always
    kOwnMaximum,       // SetValue(Maximum()) when there are values
    kOwnMaximum64,     // SetValue64(Maximum()) when there are values
    kNothing,          // no setter, whatever the values
};

struct FactoryRule {
    Apply apply = Apply::kFirstValue;
    int fixed = 0;
    // Replaces the caller's first value (kFirstValue only); nullopt keeps it.
    std::optional<int> (*replace)(const Command& command, int value) = nullptr;
};

// The description of one product kind, optionally of some record build types only.
struct Cell {
    std::vector<int> kinds{};
    std::vector<int> when{};  // record build types this cell serves; empty: all
    std::vector<VersionRange> firmware{};
    Ids ids{};
    std::optional<std::vector<int>> builds{};  // the row's support list otherwise
    std::optional<Bounds> bounds{};
    std::optional<Labels> labels{};
    std::optional<Access> access{};
    std::optional<bool> hidden{};
    std::optional<bool> token{};
};

// The common cell: product kinds, one firmware range and the ids.
inline Cell On(std::vector<int> kinds, VersionRange firmware, Ids ids = {}) {
    return Cell{.kinds = std::move(kinds), .firmware = {firmware}, .ids = ids};
}

// One property class.
struct Row {
    std::vector<std::string> names{};  // one, or one per index
    Access access = Access::kRead;
    bool hidden = false;
    bool token = false;          // sets the PJP token from the channel
    bool pushed = false;         // answers device-pushed events
    bool noWaitBeforeRead = false;
    Decoder decoder = nullptr;   // the base decoder when null
    FactoryRule factory{};
    std::vector<int> products{};
    std::vector<int> builds = kRelDev;
    Bounds bounds{};
    // The value is any whole number of 64 bits without sign (see Command::TakesUnsigned64).
    bool unsigned64 = false;
    Labels labels{};
    std::vector<Cell> cells{};
    // What a set takes, in words, where its bounds and labels do not say it (a list of values).
    const char* takes = nullptr;
    // How many values a set takes (a list is refused whole when its length is another).
    ValueCounts counts{};
};

// Fills the description of a configuration command from its row, then leaves the class's hook
// and Validate() to the most derived constructor.
template <class Base>
class Described : public Base, public ValueFormSource {
  public:
    std::string OwnValueForm() const override { return row_->takes != nullptr ? row_->takes : ""; }
    ValueCounts CountsTaken() const override { return row_->counts; }

    void DecodeReply(std::shared_ptr<Response> response) override {
        if (row_->decoder == nullptr) {
            Base::DecodeReply(std::move(response));
            return;
        }
        const ReplyContext context{this->valueLabels_, !this->payload_->empty()};
        row_->decoder(*response, context);
    }

    int Index() const { return index_; }
    // The transport type under the channel; -1 when there is none.
    std::int32_t TransportKind() const { return this->TransportType(); }

  protected:
    // The base a class line's constructor initialises.
    using Direct = Described;

    Described(const Row& row, std::vector<std::any> arguments,
              const command::ResponseCallback& callback, int index = 0)
        : Base(std::move(arguments), callback), row_(&row), index_(index) {
        ApplyRow();
    }

    // A mock device: a mock device file or the mock-server socket.
    bool OnMockTransport() const {
        const auto kind = TransportKind();
        return kind == 3 || kind == 4;
    }
    int Kind() const { return this->firmware_ ? this->firmware_->productKind : -1; }

  private:
    void ApplyRow() {
        const Row& row = *row_;
        this->name_ = index_ >= 0 && static_cast<std::size_t>(index_) < row.names.size()
                          ? row.names[static_cast<std::size_t>(index_)]
                          : std::string();
        Access access = row.access;
        bool hidden = row.hidden;
        bool token = row.token;
        Bounds bounds = row.bounds;
        this->productKinds_ = row.products;
        this->buildTypes_ = row.builds;
        this->valueLabels_ = row.labels;
        if (const Cell* cell = FindCell(row)) {
            this->versionRanges_ = cell->firmware;
            this->destination_ = cell->ids.destination;
            this->category_ = cell->ids.category;
            this->function_ = cell->ids.function;
            if (cell->builds) {
                this->buildTypes_ = *cell->builds;
            }
            if (cell->bounds) {
                bounds = *cell->bounds;
            }
            if (cell->labels) {
                this->valueLabels_ = *cell->labels;
            }
            if (cell->access) {
                access = *cell->access;
            }
            if (cell->hidden) {
                hidden = *cell->hidden;
            }
            if (cell->token) {
                token = *cell->token;
            }
        }
        this->readable_ = access == Access::kRead || access == Access::kReadWrite;
        this->writable_ = access == Access::kWrite || access == Access::kReadWrite;
        this->hidden_ = hidden;
        this->minimum_ = bounds.minimum;
        this->maximum_ = bounds.maximum;
        this->step_ = bounds.step;
        this->unsigned64_ = row.unsigned64;
        this->answersPushedEvents_ = row.pushed;
        this->noWaitBeforeRead_ = row.noWaitBeforeRead;
        if (token) {
            this->SetPacketFlagsFromChannel();
        }
    }

    const Cell* FindCell(const Row& row) const {
        if (!this->firmware_) {
            return nullptr;
        }
        const int kind = this->firmware_->productKind;
        const int build = this->firmware_->buildType;
        const auto has = [](const std::vector<int>& list, int value) {
            for (int entry : list) {
                if (entry == value) {
                    return true;
                }
            }
            return false;
        };
        for (const Cell& cell : row.cells) {
            if (has(cell.kinds, kind) && (cell.when.empty() || has(cell.when, build))) {
                return &cell;
            }
        }
        return nullptr;
    }

    const Row* row_;
    int index_;
};

// The class line of a property that adds nothing to its row, and the members every property
// class carries.
#define ZELKOR_PROPERTY_MEMBERS(Class)                       \
  public:                                                    \
    static constexpr const char* kClassName = #Class;       \
    static const ::zelkor::device::configuration::Row kRow

#define ZELKOR_PROPERTY_CLASS(Class, BaseClass) \
    ZELKOR_FAMILY_CLASS(Class, ::zelkor::device::configuration::Described<BaseClass>)

// The class line of a property under a family base. A family base derives from Described<...>,
// passes the row constructor on (using Described::Described;) and adds its shared slots.
#define ZELKOR_FAMILY_CLASS(Class, FamilyBase)                                                  \
    class Class : public FamilyBase {                                                           \
        using Direct = FamilyBase;                                                              \
        ZELKOR_PROPERTY_MEMBERS(Class);                                                         \
        Class(std::vector<std::any> arguments,                                                  \
              const ::zelkor::device::command::ResponseCallback& callback);                     \
    }

// The constructor of a class line without a hook.
#define ZELKOR_PLAIN_CONSTRUCTOR(Class)                                                         \
    Class::Class(std::vector<std::any> arguments,                                               \
                 const ::zelkor::device::command::ResponseCallback& callback)                   \
        : Direct(kRow, std::move(arguments), callback) {                                        \
        Validate();                                                                             \
    }

// Applies the argument vector's values to a new command as its factory rule says.
void ApplyValues(Command& command, const FactoryRule& rule);

// The transport type under a command's channel; -1 when there is none.
std::int32_t TransportKindOf(const command::Command& command);

// The (name, factory) pairs of the families, sorted into the two registration lists.
class FamilyLists {
  public:
    enum class List { kAM, kNZ };

    // A class under the name of its row for the given index (the first name without one).
    template <class T, class... Index>
    void Add(Index... index) {
        const auto& names = T::kRow.names;
        const std::size_t at = FirstIndex(index...);
        AddNamed<T>(at < names.size() ? names[at] : std::string(), T::kRow.factory, index...);
    }

    template <class T, class... Index>
    void AddNamed(std::string name, FactoryRule rule, Index... index) {
        classes_.push_back(Registration{name, T::kClassName, rule.apply, &T::kRow});
        AddFactory(std::move(name), T::kClassName,
                   [rule, index...](const std::vector<std::any>& arguments,
                                    const command::ResponseCallback& callback)
                       -> std::shared_ptr<command::Command> {
                       std::shared_ptr<T> created;
                       if constexpr (std::is_constructible_v<T, Index..., std::vector<std::any>,
                                                             const command::ResponseCallback&>) {
                           created = std::make_shared<T>(index..., arguments, callback);
                       } else {
                           created = std::make_shared<T>(arguments, callback, index...);
                       }
                       ApplyValues(*created, rule);
                       return created;
                   });
    }

    void AddFactory(std::string name, const char* className, command::CommandFactory factory);

    // The list a class's names belong to: A-M or N-Z by the class name's first letter.
    static List ListOf(const char* className);

    const std::vector<std::pair<std::string, command::CommandFactory>>& Entries(List list) const {
        return list == List::kAM ? am_ : nz_;
    }

    // What each registered name makes: its class, how its factory applies values, and the row
    // that describes it.
    struct Registration {
        std::string name;
        std::string className;
        Apply apply;
        const Row* row;
    };
    const std::vector<Registration>& Registrations() const { return classes_; }

  private:
    static std::size_t FirstIndex() { return 0; }
    template <class First, class... Rest>
    static std::size_t FirstIndex(First first, Rest...) {
        return static_cast<std::size_t>(first);
    }

    std::vector<std::pair<std::string, command::CommandFactory>> am_;
    std::vector<std::pair<std::string, command::CommandFactory>> nz_;
    std::vector<Registration> classes_;
};

// Every configuration name of both registration lists with its class and factory rule, in the
// order the families add them. The table's own checks read it; requests never do.
std::vector<FamilyLists::Registration> ConfigurationRegistrations();

}  // namespace zelkor::device::configuration
