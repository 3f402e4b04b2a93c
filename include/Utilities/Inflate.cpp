// Bounded inflate of one zlib or gzip stream.

#include "Utilities/Inflate.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

#include "Utilities/Checksum.h"

namespace zelkor::utilities {
namespace {

constexpr const char* kInputTooLarge = "size may use more memory than intended when decompressing";
constexpr const char* kOutputTooLarge =
    "size of output string will use more memory then intended when decompressing";

[[noreturn]] void ThrowStreamError(const z_stream& stream, int result) {
    if (stream.msg != nullptr) {
        throw std::runtime_error(stream.msg);
    }
    if (result == Z_NEED_DICT) {
        throw std::runtime_error("inflate needs a preset dictionary");
    }
    if (result == Z_MEM_ERROR) {
        throw std::runtime_error("inflate ran out of memory");
    }
    throw std::runtime_error("inflate failed");
}

// Makes room for `needed` bytes without letting the capacity pass `limit` (needed <= limit):
// the usual doubling, held at the limit.
void Reserve(std::string& output, std::uint64_t needed, std::uint64_t limit) {
    if (needed <= output.capacity()) {
        return;
    }
    const std::uint64_t doubled = std::max<std::uint64_t>(needed, 2 * output.capacity());
    // A fresh string takes exactly the capacity asked for; growing one in place may double it.
    std::string larger;
    larger.reserve(static_cast<std::size_t>(std::min(doubled, limit)));
    larger.assign(output);
    output.swap(larger);
}

}  // namespace

struct InflateStream::State {
    z_stream stream{};
    const std::uint8_t* input = nullptr;  // what zlib has not been handed yet
    std::uint64_t inputLeft = 0;
};

InflateStream::InflateStream(const std::uint8_t* data, std::uint64_t size, std::uint64_t limit)
    : state_(std::make_unique<State>()), limit_(limit) {
    // 15 + 32: a 32 KiB window, zlib or gzip header detected automatically.
    if (inflateInit2(&state_->stream, 15 + 32) != Z_OK) {
        throw std::runtime_error("inflate init failed");
    }
    state_->input = data;
    state_->inputLeft = data == nullptr ? 0 : size;
}

InflateStream::~InflateStream() {
    inflateEnd(&state_->stream);
}

std::size_t InflateStream::Step(std::uint8_t* out, std::size_t room) {
    z_stream& stream = state_->stream;
    // zlib counts in 32-bit units; larger inputs and rooms are handed over in pieces.
    if (stream.avail_in == 0 && state_->inputLeft > 0) {
        const auto piece = static_cast<uInt>(std::min<std::uint64_t>(state_->inputLeft, UINT_MAX));
        stream.next_in = const_cast<Bytef*>(state_->input);
        stream.avail_in = piece;
        state_->input += piece;
        state_->inputLeft -= piece;
    }
    const auto offered = static_cast<uInt>(std::min<std::size_t>(room, UINT_MAX));
    stream.next_out = out;
    stream.avail_out = offered;
    const uInt inputBefore = stream.avail_in;
    const int result = inflate(&stream, Z_NO_FLUSH);
    const std::size_t got = offered - stream.avail_out;
    produced_ += got;
    if (result == Z_STREAM_END) {
        ended_ = true;
        return got;
    }
    if (result != Z_OK && result != Z_BUF_ERROR) {
        ThrowStreamError(stream, result);
    }
    // inflate stops short of filling the room only when it has used up its input.
    const bool inputDone = stream.avail_in == 0 && state_->inputLeft == 0;
    if (stream.avail_out > 0 && (inputDone || (got == 0 && stream.avail_in == inputBefore))) {
        throw std::runtime_error("compressed data ends before the end of its stream");
    }
    return got;
}

std::size_t InflateStream::Read(std::uint8_t* out, std::size_t length) {
    std::size_t got = 0;
    while (got < length && !ended_) {
        const std::uint64_t room = std::min<std::uint64_t>(length - got, limit_ - produced_);
        if (room > 0) {
            got += Step(out + got, static_cast<std::size_t>(room));
            continue;
        }
        // At the limit the stream may still end; one byte more passes it.
        std::uint8_t beyond = 0;
        if (Step(&beyond, 1) > 0) {
            throw InflateLimitError(kOutputTooLarge);
        }
    }
    return got;
}

std::uint64_t InflateStream::Skip(std::uint64_t length) {
    std::uint8_t scratch[1 << 14];
    std::uint64_t skipped = 0;
    while (skipped < length && !ended_) {
        const auto piece = static_cast<std::size_t>(
            std::min<std::uint64_t>(length - skipped, sizeof scratch));
        skipped += Read(scratch, piece);
    }
    return skipped;
}

void InflateToString(std::uint64_t limit, std::string& output, const std::uint8_t* data,
                     std::uint64_t size, std::uint64_t& produced) {
    InflateStream stream(data, size, limit);
    if (size > limit || size > limit / 2) {
        throw std::runtime_error(kInputTooLarge);
    }
    // Nothing to inflate: there is no stream, so there is no result either.
    if (size == 0 || data == nullptr) {
        throw std::runtime_error("no compressed data to inflate");
    }

    output.clear();
    // Passes of twice the input size, the last one cut at the limit.
    const std::uint64_t step = 2 * size;
    std::uint64_t total = 0;
    while (!stream.Ended()) {
        if (total == limit) {
            stream.Skip(1);  // the stream ends here, or it throws for the byte past the limit
            break;
        }
        const std::uint64_t end = total + std::min(step, limit - total);
        Reserve(output, end, limit);
        output.resize(static_cast<std::size_t>(end));
        total += stream.Read(reinterpret_cast<std::uint8_t*>(output.data()) + total,
                             static_cast<std::size_t>(end - total));
    }
    output.resize(static_cast<std::size_t>(total));
    produced = total;
}

std::string Decompress(const std::uint8_t* data, std::uint64_t size, std::uint64_t& produced) {
    std::string output;
    InflateToString(kDecompressLimit, output, data, size, produced);
    return output;
}

}  // namespace zelkor::utilities
