/*
 * Builds tar archives in memory and compresses them, either whole with zlib's own framing or step
 * by step through CompressedTar. Both routes take their headers from Header, so a member is
 * described alike in either. CompressedTar runs a raw deflate stream and tracks the checksum and
 * count of the uncompressed bytes, because Finish writes them into the trailer; code that appends
 * to the output must keep both in step. Calls append in order, and Finish comes last, as it ends
 * the stream and moves the output away.
 */
#include "support/FirmwarePackage.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "Utilities/Checksum.h"

namespace zelkor::test {

namespace {

constexpr std::size_t kRecord = 512;

// The caller must leave `width` bytes free from `at`. With width 8, 0644 becomes "0000644" and a
// NUL; a value with more digits than fit loses its last ones, as snprintf cuts the text.
void PutOctal(Bytes& header, std::size_t at, std::size_t width, unsigned long long value) {
    // width - 1 octal digits and a NUL
    std::snprintf(reinterpret_cast<char*>(header.data() + at), width, "%0*llo",
                  static_cast<int>(width - 1), value);
}

Bytes Compress(const Bytes& data, int windowBits) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // Sized for the worst case, so that the single Z_FINISH call below can complete; any result
    // but Z_STREAM_END is therefore an error.
    Bytes out(deflateBound(&stream, static_cast<uLong>(data.size())) + 32);
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    // Released before the result is checked, so that the throw leaks nothing; total_out stays
    // readable in the struct.
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        throw std::runtime_error("deflate failed");
    }
    out.resize(stream.total_out);
    return out;
}

}  // namespace

void FixTarChecksum(Bytes& archive, std::size_t offset) {
    // The checksum is defined over the record with its own field read as eight spaces, so an old
    // value must be blanked before summing.
    std::memset(archive.data() + offset + 148, ' ', 8);
    unsigned long long sum = 0;
    for (std::size_t i = 0; i < kRecord; ++i) {
        sum += archive[offset + i];
    }
    Bytes field(8, 0);
    // Six digits are enough: 512 bytes of 255 sum to 130560, octal 377000. The field ends with a
    // NUL and then a space.
    PutOctal(field, 0, 7, sum);
    std::memcpy(archive.data() + offset + 148, field.data(), 7);
    archive[offset + 155] = ' ';
}

namespace {

Bytes Header(const std::string& name, std::uint64_t size, char type) {
    Bytes header(kRecord, 0);
    // A longer name is cut at 100 bytes, and one of exactly 100 has no terminating NUL.
    std::memcpy(header.data(), name.data(), std::min<std::size_t>(name.size(), 100));
    PutOctal(header, 100, 8, 0644);
    PutOctal(header, 108, 8, 0);
    PutOctal(header, 116, 8, 0);
    PutOctal(header, 124, 12, size);
    PutOctal(header, 136, 12, 0);
    header[156] = static_cast<std::uint8_t>(type);
    // The literal is split because "\000" would be read as one octal escape, losing the two
    // version digits.
    std::memcpy(header.data() + 257, "ustar\0" "00", 8);
    // Last, as the sum covers every field set above.
    FixTarChecksum(header, 0);
    return header;
}

}  // namespace

Bytes TarHeader(const TarMember& member) {
    return Header(member.name, member.data.size(), member.type);
}

Bytes TarArchive(const std::vector<TarMember>& members) {
    Bytes archive;
    for (const TarMember& member : members) {
        const Bytes header = TarHeader(member);
        archive.insert(archive.end(), header.begin(), header.end());
        archive.insert(archive.end(), member.data.begin(), member.data.end());
        // Rounds up to whole records: a first member of 700 bytes makes 512 + 700 = 1212, which
        // grows to 1536. A size already on a boundary stays.
        archive.resize((archive.size() + kRecord - 1) / kRecord * kRecord, 0);
    }
    archive.resize(archive.size() + 2 * kRecord, 0);
    return archive;
}

Bytes ZlibCompress(const Bytes& data) {
    return Compress(data, 15);
}

Bytes GzipCompress(const Bytes& data) {
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
    return Compress(data, 15 + 16);
}

// A raw deflate stream framed here, so that whole pieces of fill can be compressed once and then
// repeated: after a full flush deflate refers to nothing before it, so the compressed piece stands
// for the same bytes wherever it is placed, and the frame's checksum is combined from the piece's.
struct CompressedTar::Stream {
    static constexpr std::size_t kPiece = std::size_t{1} << 20;

    z_stream z{};
    bool gzip = false;
    Bytes out;
    std::uint64_t written = 0;
    uLong check = 0;  // adler32 (zlib) or crc32 (gzip) of everything written
    // The compressed piece of fill (with its full flush), and its checksum, per fill byte.
    std::vector<std::pair<int, Bytes>> pieces;

    void Deflate(const std::uint8_t* data, std::size_t size, int flush) {
        z.next_in = const_cast<Bytef*>(data);
        z.avail_in = static_cast<uInt>(size);
        std::uint8_t buffer[1 << 16];
        int result = Z_OK;
        do {
            z.next_out = buffer;
            z.avail_out = sizeof buffer;
            result = deflate(&z, flush);
            if (result == Z_STREAM_ERROR) {
                throw std::runtime_error("deflate failed");
            }
            // A full buffer may mean that more output is pending, so the loop goes on; Z_FINISH
            // must also reach the stream's end.
            out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
        } while (z.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
    }
    uLong Check(uLong previous, const std::uint8_t* data, std::size_t size) const {
        return gzip ? crc32(previous, data, static_cast<uInt>(size))
                    : adler32(previous, data, static_cast<uInt>(size));
    }
    // `secondSize` counts uncompressed bytes, not the length of the compressed piece.
    uLong Combine(uLong first, uLong second, std::uint64_t secondSize) const {
        return gzip ? crc32_combine(first, second, static_cast<z_off_t>(secondSize))
                    : adler32_combine(first, second, static_cast<z_off_t>(secondSize));
    }
    void PutBigEndian32(uLong value) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            out.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    }
    void PutLittleEndian32(uLong value) {
        for (int shift = 0; shift <= 24; shift += 8) {
            out.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    }
};

CompressedTar::CompressedTar(bool gzip) : stream_(std::make_unique<Stream>()) {
    // Negative window bits give raw deflate without header or trailer; both are written by this
    // class.
    if (deflateInit2(&stream_->z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    stream_->gzip = gzip;
    stream_->check = gzip ? crc32(0, nullptr, 0) : adler32(0, nullptr, 0);
    if (gzip) {
        // Magic, deflate, no flags, no time, maximum compression, unknown system.
        stream_->out = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 2, 0xFF};
    } else {
        stream_->out = {0x78, 0xDA};  // a 32 KiB window, maximum compression
    }
}

CompressedTar::~CompressedTar() {
    deflateEnd(&stream_->z);
}

void CompressedTar::Write(const std::uint8_t* data, std::size_t size) {
    stream_->check = stream_->Check(stream_->check, data, size);
    stream_->Deflate(data, size, Z_NO_FLUSH);
    stream_->written += size;
}

CompressedTar& CompressedTar::Add(const TarMember& member) {
    const Bytes header = TarHeader(member);
    Write(header.data(), header.size());
    Write(member.data.data(), member.data.size());
    // The outer remainder turns a full record of padding into none: 700 bytes need 324 more, 1024
    // need 0.
    return AddBytes((kRecord - member.data.size() % kRecord) % kRecord);
}

CompressedTar& CompressedTar::AddFilled(const std::string& name, std::uint64_t size,
                                        std::uint8_t fill, char type) {
    const Bytes header = Header(name, size, type);
    Write(header.data(), header.size());
    AddBytes(size, fill);
    return AddBytes((kRecord - size % kRecord) % kRecord);
}

CompressedTar& CompressedTar::AddBytes(std::uint64_t size, std::uint8_t fill) {
    Stream& s = *stream_;
    const Bytes piece(Stream::kPiece, fill);
    if (size >= 2 * Stream::kPiece) {
        // Pushes out all pending input and ends on a byte boundary, without which a ready-made
        // piece could not be appended.
        s.Deflate(nullptr, 0, Z_FULL_FLUSH);
        auto cached = std::find_if(s.pieces.begin(), s.pieces.end(),
                                   [&](const auto& p) { return p.first == fill; });
        if (cached == s.pieces.end()) {
            const std::size_t before = s.out.size();
            s.Deflate(piece.data(), piece.size(), Z_FULL_FLUSH);
            s.pieces.emplace_back(fill, Bytes(s.out.begin() + static_cast<std::ptrdiff_t>(before),
                                              s.out.end()));
            // The first compression is taken back out, since the loop below appends every copy,
            // the first included.
            s.out.resize(before);
            cached = s.pieces.end() - 1;
        }
        // Started from the initial checksum, not the running one, as Combine expects the piece's
        // checksum on its own.
        const uLong pieceCheck = s.Check(s.gzip ? crc32(0, nullptr, 0) : adler32(0, nullptr, 0),
                                         piece.data(), piece.size());
        // For 3 MiB + 100 bytes this appends three copies and leaves 100 bytes to the ordinary
        // path below.
        for (; size >= Stream::kPiece; size -= Stream::kPiece) {
            s.out.insert(s.out.end(), cached->second.begin(), cached->second.end());
            s.check = s.Combine(s.check, pieceCheck, Stream::kPiece);
            s.written += Stream::kPiece;
        }
    }
    while (size > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, piece.size()));
        Write(piece.data(), n);
        size -= n;
    }
    return *this;
}

Bytes CompressedTar::Finish(bool endRecords) {
    if (endRecords) {
        AddBytes(2 * kRecord);
    }
    Stream& s = *stream_;
    s.Deflate(nullptr, 0, Z_FINISH);
    if (s.gzip) {
        s.PutLittleEndian32(s.check);
        // The gzip trailer holds the size modulo 2^32, so an archive of 5 GiB is recorded as 1
        // GiB.
        s.PutLittleEndian32(static_cast<uLong>(s.written & 0xFFFFFFFFu));
    } else {
        // The zlib trailer is the checksum alone, high byte first, unlike gzip's.
        s.PutBigEndian32(s.check);
    }
    return std::move(s.out);
}

std::uint64_t CompressedTar::ArchiveSize() const {
    // Counts uncompressed bytes, headers and padding included, and stays readable after Finish,
    // which adds any end records to it.
    return stream_->written;
}

std::string Md5Hex(const Bytes& data) {
    std::uint8_t digest[16] = {};
    // Room for two digits per digest byte and the terminating NUL.
    char hex[33] = {};
    utilities::Md5(data.data(), static_cast<std::uint32_t>(data.size()), digest);
    utilities::Md5ToHex(digest, hex);
    return hex;
}

std::string DigestLine(const std::string& name, const Bytes& data) {
    return name + " MD5:" + Md5Hex(data) + "\n";
}

}  // namespace zelkor::test
