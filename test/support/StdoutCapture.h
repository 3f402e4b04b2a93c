#pragma once

// Captures what is written to std::cout while it lives.

#include <iostream>
#include <sstream>
#include <string>

namespace zelkor::test {

class StdoutCapture {
  public:
    StdoutCapture() : previous_(std::cout.rdbuf(buffer_.rdbuf())) {}
    ~StdoutCapture() { std::cout.rdbuf(previous_); }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    std::string Text() const { return buffer_.str(); }

  private:
    std::stringstream buffer_;
    std::streambuf* previous_;
};

}  // namespace zelkor::test
