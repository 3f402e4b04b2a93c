#pragma once

// Captures what is written to std::cout while it lives. The code under test may write from its
// own threads while the test reads: the text is kept under a lock.

#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

namespace zelkor::test {

class StdoutCapture {
  public:
    StdoutCapture() : previous_(std::cout.rdbuf(&buffer_)) {}
    ~StdoutCapture() { std::cout.rdbuf(previous_); }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    std::string Text() const { return buffer_.Text(); }

  private:
    // An unbuffered stream buffer: every write reaches it, each under the lock.
    class Buffer : public std::streambuf {
      public:
        std::string Text() const {
            std::lock_guard<std::mutex> lock(mutex_);
            return text_;
        }

      protected:
        int_type overflow(int_type c) override {
            if (!traits_type::eq_int_type(c, traits_type::eof())) {
                std::lock_guard<std::mutex> lock(mutex_);
                text_.push_back(traits_type::to_char_type(c));
            }
            return traits_type::not_eof(c);
        }
        std::streamsize xsputn(const char* s, std::streamsize count) override {
            std::lock_guard<std::mutex> lock(mutex_);
            text_.append(s, static_cast<std::size_t>(count));
            return count;
        }

      private:
        mutable std::mutex mutex_;
        std::string text_;
    };

    Buffer buffer_;
    std::streambuf* previous_;
};

}  // namespace zelkor::test
