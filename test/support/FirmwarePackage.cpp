#include "support/FirmwarePackage.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "Utilities/Checksum.h"

namespace zelkor::test {

namespace {

constexpr std::size_t kRecord = 512;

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
    Bytes out(deflateBound(&stream, static_cast<uLong>(data.size())) + 32);
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        throw std::runtime_error("deflate failed");
    }
    out.resize(stream.total_out);
    return out;
}

}  // namespace

void FixTarChecksum(Bytes& archive, std::size_t offset) {
    std::memset(archive.data() + offset + 148, ' ', 8);
    unsigned long long sum = 0;
    for (std::size_t i = 0; i < kRecord; ++i) {
        sum += archive[offset + i];
    }
    Bytes field(8, 0);
    PutOctal(field, 0, 7, sum);
    std::memcpy(archive.data() + offset + 148, field.data(), 7);
    archive[offset + 155] = ' ';
}

Bytes TarHeader(const TarMember& member) {
    Bytes header(kRecord, 0);
    std::memcpy(header.data(), member.name.data(), std::min<std::size_t>(member.name.size(), 100));
    PutOctal(header, 100, 8, 0644);
    PutOctal(header, 108, 8, 0);
    PutOctal(header, 116, 8, 0);
    PutOctal(header, 124, 12, member.data.size());
    PutOctal(header, 136, 12, 0);
    header[156] = static_cast<std::uint8_t>(member.type);
    std::memcpy(header.data() + 257, "ustar\0" "00", 8);
    FixTarChecksum(header, 0);
    return header;
}

Bytes TarArchive(const std::vector<TarMember>& members) {
    Bytes archive;
    for (const TarMember& member : members) {
        const Bytes header = TarHeader(member);
        archive.insert(archive.end(), header.begin(), header.end());
        archive.insert(archive.end(), member.data.begin(), member.data.end());
        archive.resize((archive.size() + kRecord - 1) / kRecord * kRecord, 0);
    }
    archive.resize(archive.size() + 2 * kRecord, 0);
    return archive;
}

Bytes ZlibCompress(const Bytes& data) {
    return Compress(data, 15);
}

Bytes GzipCompress(const Bytes& data) {
    return Compress(data, 15 + 16);
}

std::string Md5Hex(const Bytes& data) {
    std::uint8_t digest[16] = {};
    char hex[33] = {};
    utilities::Md5(data.data(), static_cast<std::uint32_t>(data.size()), digest);
    utilities::Md5ToHex(digest, hex);
    return hex;
}

std::string DigestLine(const std::string& name, const Bytes& data) {
    return name + " MD5:" + Md5Hex(data) + "\n";
}

}  // namespace zelkor::test
