// Bounded inflate of one zlib or gzip stream.

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "Utilities/Checksum.h"

namespace zelkor::utilities {
namespace {

constexpr std::uint64_t kDecompressLimit = 1'000'000'000;

// Ends the zlib stream on every path out of InflateToString.
class StreamGuard {
  public:
    explicit StreamGuard(z_stream& stream) : stream_(stream) {}
    ~StreamGuard() { inflateEnd(&stream_); }
    StreamGuard(const StreamGuard&) = delete;
    StreamGuard& operator=(const StreamGuard&) = delete;

  private:
    z_stream& stream_;
};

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

}  // namespace

void InflateToString(std::uint64_t limit, std::string& output, const std::uint8_t* data,
                     std::uint64_t size, std::uint64_t& produced) {
    z_stream stream{};
    // 15 + 32: a 32 KiB window, zlib or gzip header detected automatically.
    if (inflateInit2(&stream, 15 + 32) != Z_OK) {
        throw std::runtime_error("inflate init failed");
    }
    StreamGuard guard(stream);

    if (size > limit || size > limit / 2) {
        throw std::runtime_error("size may use more memory than intended when decompressing");
    }
    // Nothing to inflate: there is no stream, so there is no result either.
    if (size == 0 || data == nullptr) {
        throw std::runtime_error("no compressed data to inflate");
    }

    // zlib counts in 32-bit units; larger inputs and output rooms are handed over in pieces.
    const std::uint64_t step = 2 * size;
    const std::uint8_t* input = data;
    std::uint64_t inputLeft = size;
    std::uint64_t total = 0;
    bool ended = false;
    while (!ended) {
        if (total > limit || step > limit - total) {
            throw std::runtime_error(
                "size of output string will use more memory then intended when decompressing");
        }
        output.resize(static_cast<std::size_t>(total + step));
        std::uint64_t room = step;
        while (room > 0) {
            if (stream.avail_in == 0 && inputLeft > 0) {
                const auto piece = static_cast<uInt>(std::min<std::uint64_t>(inputLeft, UINT_MAX));
                stream.next_in = const_cast<Bytef*>(input);
                stream.avail_in = piece;
                input += piece;
                inputLeft -= piece;
            }
            const auto offered = static_cast<uInt>(std::min<std::uint64_t>(room, UINT_MAX));
            stream.next_out = reinterpret_cast<Bytef*>(output.data() + total);
            stream.avail_out = offered;
            const uInt inputBefore = stream.avail_in;
            const int result = inflate(&stream, inputLeft == 0 ? Z_FINISH : Z_NO_FLUSH);
            const uInt got = offered - stream.avail_out;
            total += got;
            room -= got;
            if (result == Z_STREAM_END) {
                // Bytes after the end of the first stream are ignored.
                ended = true;
                break;
            }
            if (result != Z_OK && result != Z_BUF_ERROR) {
                ThrowStreamError(stream, result);
            }
            const bool progress = got != 0 || stream.avail_in != inputBefore;
            const bool inputDone = inputLeft == 0 && stream.avail_in == 0;
            if (room > 0 && (inputDone || !progress)) {
                // Output room is left but the input is used up: the stream stops before its end.
                throw std::runtime_error("compressed data ends before the end of its stream");
            }
        }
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
