#pragma once

// Builds camera firmware packages for tests: a tar archive written here (ustar headers with their
// checksums, members padded to 512-byte records, two zero records at the end), compressed as a
// zlib or a gzip stream with zlib, and MD5 digest lines as md5.txt holds them.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Utilities/Bytes.h"

namespace zelkor::test {

struct TarMember {
    std::string name;
    Bytes data;
    char type = '0';
};

// One 512-byte ustar header for the member (its checksum filled in).
Bytes TarHeader(const TarMember& member);
// Header and padded data of every member in order, then two zero records.
Bytes TarArchive(const std::vector<TarMember>& members);
// Recomputes the checksum of the header record that starts at `offset`.
void FixTarChecksum(Bytes& archive, std::size_t offset);

Bytes ZlibCompress(const Bytes& data);
Bytes GzipCompress(const Bytes& data);

// A tar archive compressed as it is written, for packages that inflate to far more than a test
// wants to hold: a filled member's bytes never exist as a whole.
class CompressedTar {
  public:
    explicit CompressedTar(bool gzip = false);
    ~CompressedTar();
    CompressedTar(const CompressedTar&) = delete;
    CompressedTar& operator=(const CompressedTar&) = delete;

    // A member as TarArchive writes it.
    CompressedTar& Add(const TarMember& member);
    // A member of `size` bytes that all equal `fill`, of the tar type `type`.
    CompressedTar& AddFilled(const std::string& name, std::uint64_t size, std::uint8_t fill = 0,
                             char type = '0');
    // `size` raw bytes of `fill` in the archive: header, padding or end records alike.
    CompressedTar& AddBytes(std::uint64_t size, std::uint8_t fill = 0);
    // The two end records (unless `endRecords` is false), then the finished stream.
    Bytes Finish(bool endRecords = true);

    // Archive bytes written so far (what the stream inflates to).
    std::uint64_t ArchiveSize() const;

  private:
    struct Stream;
    void Write(const std::uint8_t* data, std::size_t size);
    std::unique_ptr<Stream> stream_;
};

// 32 lower-case hexadecimal digits.
std::string Md5Hex(const Bytes& data);
// "<name> MD5:<digest>\n"
std::string DigestLine(const std::string& name, const Bytes& data);

}  // namespace zelkor::test
