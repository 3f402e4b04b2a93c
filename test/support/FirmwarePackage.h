#pragma once

// Builds camera firmware packages for tests: a tar archive written here (ustar headers with their
// checksums, members padded to 512-byte records, two zero records at the end), compressed as a
// zlib or a gzip stream with zlib, and MD5 digest lines as md5.txt holds them.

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

// 32 lower-case hexadecimal digits.
std::string Md5Hex(const Bytes& data);
// "<name> MD5:<digest>\n"
std::string DigestLine(const std::string& name, const Bytes& data);

}  // namespace zelkor::test
