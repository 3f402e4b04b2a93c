#pragma once

// Inflating one zlib or gzip stream piece by piece, within a bound on all that it produces, so
// that a reader can inflate each part of the output straight into the buffer that keeps it.
// InflateToString and Decompress (Checksum.h) are built on it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace zelkor::utilities {

// Thrown when a stream would produce more than its bound.
class InflateLimitError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class InflateStream {
  public:
    // The `size` bytes at `data` (which the caller keeps while the stream is read) as one zlib or
    // gzip stream, the framing told by its header; at most `limit` bytes are produced in all.
    // Bytes after the end of that stream are ignored. Throws std::runtime_error "inflate init
    // failed" when zlib cannot start.
    InflateStream(const std::uint8_t* data, std::uint64_t size, std::uint64_t limit);
    ~InflateStream();
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;

    // Inflates into `out` until `length` bytes are there or the stream has ended, and answers how
    // many there are: fewer than `length` only at the end of the stream. Throws
    // InflateLimitError when the stream goes on past the limit, and std::runtime_error for
    // corrupt data (zlib's own message) and for input that runs out before the stream's end.
    std::size_t Read(std::uint8_t* out, std::size_t length);
    // Reads and drops up to `length` bytes; answers how many there were.
    std::uint64_t Skip(std::uint64_t length);

    bool Ended() const { return ended_; }
    std::uint64_t Produced() const { return produced_; }
    std::uint64_t Limit() const { return limit_; }

  private:
    struct State;
    // One inflate call into at most `room` bytes at `out`; answers the bytes produced.
    std::size_t Step(std::uint8_t* out, std::size_t room);

    std::unique_ptr<State> state_;
    std::uint64_t limit_;
    std::uint64_t produced_ = 0;
    bool ended_ = false;
};

}  // namespace zelkor::utilities
