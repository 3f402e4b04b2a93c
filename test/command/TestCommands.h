#pragma once

// A registration list of configuration commands that stands in for the real property classes in
// the agent and execution tests.

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "command/ConfigurationAgent.h"
#include "command/ConfigurationCommand.h"

namespace zelkor::test {

using device::command::Response;
using device::command::VersionRange;

struct TestDescription {
    std::string name;
    bool readable = true;
    bool writable = true;
    std::int64_t minimum = 0;
    std::int64_t maximum = 255;
    std::uint8_t destination = 0x02;
    std::uint8_t category = 0x07;
    std::uint8_t function = 0x12;
    bool pushed = false;
    std::vector<int> productKinds{2, 5};
};

// The trace marks of the most recently destroyed test command: flags, S, A and R.
struct TraceMarks {
    std::uint32_t flags = 0;
    int s = 0, a = 0, r = 0;
    bool operator==(const TraceMarks&) const = default;
};
inline std::mutex g_marksMutex;
inline TraceMarks g_lastMarks;

inline void ResetMarks() {
    std::lock_guard<std::mutex> lock(g_marksMutex);
    g_lastMarks = {};
}

inline TraceMarks LastMarks() {
    std::lock_guard<std::mutex> lock(g_marksMutex);
    return g_lastMarks;
}

template <class Base>
class TestCommandOf : public Base {
  public:
    ~TestCommandOf() override {
        const auto& trace = this->Trace();
        std::lock_guard<std::mutex> lock(g_marksMutex);
        g_lastMarks = {trace->Flags(), trace->S(), trace->A(), trace->R()};
    }

    TestCommandOf(const std::vector<std::any>& arguments,
                  const device::command::ResponseCallback& cb, const TestDescription& d)
        : Base(arguments, cb) {
        this->name_ = d.name;
        this->readable_ = d.readable;
        this->writable_ = d.writable;
        this->minimum_ = d.minimum;
        this->maximum_ = d.maximum;
        this->destination_ = d.destination;
        this->category_ = d.category;
        this->function_ = d.function;
        this->answersPushedEvents_ = d.pushed;
        this->productKinds_ = d.productKinds;
        this->buildTypes_ = {0, 1, 2};
        this->versionRanges_ = {VersionRange(0, 0, 0, -1, -1, -1)};
        this->valueLabels_ = {{0, "off"}, {1, "on"}};
        this->Validate();
    }
};

using TestCommand = TestCommandOf<device::configuration::Command>;
using TestCommandEx = TestCommandOf<device::configuration::CommandEx>;
using TestCommandGetOnly = TestCommandOf<device::configuration::CommandGetOnly>;

// Throws on the worker thread instead of answering, as a command over a vanished channel does.
class ThrowingCommand : public TestCommand {
  public:
    using TestCommand::TestCommand;
    void Execute() override { throw device::command::kMissingChannelOrArgument; }
};

// Its decoder refuses every reply.
class FailingDecoderCommand : public TestCommand {
  public:
    using TestCommand::TestCommand;
    void DecodeReply(std::shared_ptr<Response>) override {
        throw std::runtime_error("decoder failed");
    }
};

// Sends the second and third of its values, as the device's sticky-error property does.
class StickyCommand : public TestCommand {
  public:
    using TestCommand::TestCommand;
    void SetValues(const std::vector<std::uint32_t>& values) override {
        if (values.size() >= 3) {
            payload_->push_back(static_cast<std::uint8_t>(values[1]));
            payload_->push_back(static_cast<std::uint8_t>(values[2]));
        }
    }
};

template <class T>
device::command::CommandFactory TestFactory(TestDescription d) {
    return [d](const std::vector<std::any>& args, const device::command::ResponseCallback& cb) {
        auto command = std::make_shared<T>(args, cb, d);
        const auto* values = args.size() > 5 ? std::any_cast<std::vector<int>>(&args[5]) : nullptr;
        if (values != nullptr && !values->empty()) {
            command->SetValues(std::vector<std::uint32_t>(values->begin(), values->end()));
        }
        return command;
    };
}

inline TestDescription Describe(std::string name,
                                const std::function<void(TestDescription&)>& edit = nullptr) {
    TestDescription d;
    d.name = std::move(name);
    if (edit) {
        edit(d);
    }
    return d;
}

inline void RegisterTestCommands(device::command::CommandRegistry& registry) {
    const auto add = [&registry](const TestDescription& d, auto factory) {
        registry.Add(d.name, factory(d));
    };
    const auto plain = [](const TestDescription& d) { return TestFactory<TestCommand>(d); };
    add(Describe("test_volume", [](auto& d) { d.maximum = 15; }), plain);
    add(Describe("test_read_only", [](auto& d) { d.writable = false; }), plain);
    add(Describe("test_write_only", [](auto& d) { d.readable = false; }), plain);
    add(Describe("test_other_product", [](auto& d) { d.productKinds = {3}; }), plain);
    add(Describe("presentation_mode", [](auto& d) { d.maximum = 1; }), plain);
    add(Describe("presentation_mode_enabled_state", [](auto& d) { d.maximum = 1; }), plain);
    for (const char* name : {"test_pushed_a", "test_pushed_b", "test_pushed_other_product"}) {
        add(Describe(name,
                     [name](auto& d) {
                         d.category = 0x12;
                         d.function = 0x34;
                         d.pushed = true;
                         if (std::string(name) == "test_pushed_other_product") {
                             d.productKinds = {3};
                         }
                     }),
            plain);
    }
    add(Describe("room_dimensions"), plain);
    add(Describe("test_level"), plain);
    add(Describe("room_dimensions_internal"), plain);
    add(Describe("sticky_errors"),
        [](const TestDescription& d) { return TestFactory<StickyCommand>(d); });
    add(Describe("test_ex"),
        [](const TestDescription& d) { return TestFactory<TestCommandEx>(d); });
    add(Describe("test_get_only"),
        [](const TestDescription& d) { return TestFactory<TestCommandGetOnly>(d); });
    add(Describe("test_throws"),
        [](const TestDescription& d) { return TestFactory<ThrowingCommand>(d); });
    add(Describe("test_bad_decoder"),
        [](const TestDescription& d) { return TestFactory<FailingDecoderCommand>(d); });
}

// A configuration agent whose registry holds the test list.
class TestAgent : public device::configuration::Agent {
  public:
    explicit TestAgent(int productKind = 2, std::shared_ptr<device::firmware::Firmware> fw =
                                                device::firmware::MakeFirmware(2, {1, 0, 0}, 0))
        : Agent(productKind) {
        // The test list goes first, so that its stand-ins win over real properties of the
        // same name.
        device::command::CommandRegistry own;
        device::command::MergeRegistrationLists(own, {RegisterTestCommands});
        own.Merge(registry_);
        registry_ = own;
        SetFirmware(std::move(fw));
    }
    device::command::WorkerQueue& Queue() { return workerQueue_; }
};

}  // namespace zelkor::test
