#pragma once

// Progress marks of one command for the trace agent: flags count the marks, S is the request's
// sequence byte, A the attempt number, R the reply reads still allowed. The command's threads
// update the marks while other threads may clone the context into trace entries, so the marks
// are atomic and a clone takes a plain snapshot.

#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>

#include "Utilities/Logging.h"

namespace zelkor::device::command {

class TraceContextCmd : public utilities::logging::TraceContext {
  public:
    TraceContextCmd() : TraceContext(1, 0) {}
    TraceContextCmd(std::uint32_t flags, std::uint8_t s, int a, int r)
        : TraceContext(1, flags), flags_(flags), s_(s), a_(a), r_(r) {}

    void Print(std::ostream& out) const override;
    std::shared_ptr<utilities::logging::TraceContext> Clone() const override;

    void AddFlags(std::uint32_t amount) { flags_.fetch_add(amount); }
    void SetS(std::uint8_t s) { s_.store(s); }
    void SetA(int a) { a_.store(a); }
    void SetR(int r) { r_.store(r); }

    std::uint32_t Flags() const { return flags_.load(); }
    std::uint8_t S() const { return s_.load(); }
    int A() const { return a_.load(); }
    int R() const { return r_.load(); }

  private:
    std::atomic<std::uint32_t> flags_{0};
    std::atomic<std::uint8_t> s_{0};
    std::atomic<int> a_{0};
    std::atomic<int> r_{0};
};

}  // namespace zelkor::device::command
