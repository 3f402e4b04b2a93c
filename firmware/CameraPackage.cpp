// Reading a camera firmware package: a zlib or gzip stream holding a tar archive with the
// camera's configuration archive, its firmware image and md5.txt, the digests of both.
//
// The archive is inflated as it is walked, each member straight into the buffer that keeps it, so
// that reading a package costs about what its members hold. The whole inflated stream may hold at
// most utilities::kDecompressLimit bytes (64 MiB): a camera takes its image as one block and
// flashes it whole, and the largest image a camera needs, with its configuration archive and
// digests, fits well within that. A package that holds more, or whose headers claim more, is
// refused before that much is held.

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "Utilities/Checksum.h"
#include "Utilities/Inflate.h"
#include "Utilities/Logging.h"
#include "firmware/LoadAgent.h"

namespace zelkor::device::firmware {

namespace {

constexpr std::size_t kRecord = 512;
constexpr std::size_t kNameField = 0;
constexpr std::size_t kNameLength = 100;
constexpr std::size_t kSizeField = 124;
constexpr std::size_t kSizeLength = 12;
constexpr std::size_t kChecksumField = 148;
constexpr std::size_t kChecksumLength = 8;
constexpr std::size_t kTypeField = 156;
constexpr std::size_t kMagicField = 257;
constexpr std::size_t kPrefixField = 345;
constexpr std::size_t kPrefixLength = 155;

constexpr const char* kConfigName = "config.ini.tar.gz";
constexpr const char* kDigestName = "md5.txt";
constexpr const char* kImageMark = "O43.ZL";
constexpr const char* kDigestMark = " MD5:";
constexpr std::size_t kDigestDigits = 32;
// The longest name a long-name record may give, its NUL included: a path, as file systems bound
// it. A package's names are a few dozen bytes.
constexpr std::uint64_t kMaxNameBytes = 4096;

// The text of a header field: up to its first NUL, or the whole field.
std::string FieldText(const std::uint8_t* field, std::size_t length) {
    const auto* end = std::find(field, field + length, std::uint8_t{0});
    return std::string(field, end);
}

// An octal number, optionally led by blanks and ended by a blank or NUL. False for anything else
// (the binary form of very large sizes included).
bool ParseOctal(const std::uint8_t* field, std::size_t length, std::uint64_t& value) {
    std::size_t i = 0;
    while (i < length && field[i] == ' ') {
        ++i;
    }
    value = 0;
    std::size_t digits = 0;
    for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
        if (value > (UINT64_MAX >> 3)) {
            return false;
        }
        value = (value << 3) | static_cast<std::uint64_t>(field[i] - '0');
    }
    for (; i < length; ++i) {
        if (field[i] != ' ' && field[i] != 0) {
            return false;
        }
    }
    return digits > 0;
}

// The stored checksum is the sum of the header's bytes with the checksum field read as blanks;
// some writers summed signed bytes, so both sums are accepted.
bool ChecksumMatches(const std::uint8_t* header) {
    std::uint64_t stored = 0;
    if (!ParseOctal(header + kChecksumField, kChecksumLength, stored)) {
        return false;
    }
    std::uint64_t unsignedSum = 0;
    std::int64_t signedSum = 0;
    for (std::size_t i = 0; i < kRecord; ++i) {
        const bool inField = i >= kChecksumField && i < kChecksumField + kChecksumLength;
        const std::uint8_t byte = inField ? std::uint8_t{' '} : header[i];
        unsignedSum += byte;
        signedSum += static_cast<std::int8_t>(byte);
    }
    return stored == unsignedSum || static_cast<std::int64_t>(stored) == signedSum;
}

// "67108864 bytes (64 MiB)"
std::string Limit() {
    return std::to_string(utilities::kDecompressLimit) + " bytes (" +
           std::to_string(utilities::kDecompressLimit >> 20) + " MiB)";
}

bool AllZero(const std::uint8_t* bytes, std::size_t length) {
    return std::all_of(bytes, bytes + length, [](std::uint8_t b) { return b == 0; });
}

bool IsUnsafeName(const std::string& name) {
    if (name.empty() || name.front() == '/') {
        return true;
    }
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        if (name.compare(start, end - start, "..") == 0 && end - start == 2) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

std::string BaseName(const std::string& name) {
    const std::size_t slash = name.find_last_of('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Empty when md5.txt says nothing about `name`, or agrees with the digest of `data`; otherwise why
// it does not.
std::string DigestDisagreement(std::string_view digestText, const std::string& name,
                               const Bytes& data) {
    const std::string key = name + kDigestMark;
    const std::size_t at = digestText.find(key);
    if (at == std::string_view::npos) {
        return "";
    }
    const std::string listed = Lower(std::string(digestText.substr(at + key.size(), kDigestDigits)));
    std::uint8_t digest[16] = {};
    char hex[33] = {};
    if (data.empty() || utilities::Md5(data.data(), static_cast<std::uint32_t>(data.size()),
                                       digest) != 0) {
        return "md5.txt lists a digest for the empty member " + name;
    }
    utilities::Md5ToHex(digest, hex);
    if (listed != hex) {
        return "md5.txt gives " + listed + " for " + name + ", its bytes give " + hex;
    }
    return "";
}

bool Refuse(CameraPackage& out, std::string reason) {
    utilities::logging::GlobalTraceAgent().Trace(utilities::logging::kTraceError, 0, nullptr,
                                                 "Camera firmware package refused: %s", reason);
    out.image.reset();
    out.refusal = std::move(reason);
    return false;
}

bool RefuseOversized(CameraPackage& out, std::string reason) {
    out.oversized = true;
    return Refuse(out, std::move(reason));
}

// Inflates the next `size` bytes of the archive into `member`, reserved for exactly that many and
// filled as they arrive; false when the archive ends first.
bool ReadMember(utilities::InflateStream& stream, std::uint64_t size, Bytes& member) {
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    member.clear();
    member.reserve(static_cast<std::size_t>(size));
    while (member.size() < size) {
        const std::size_t had = member.size();
        member.resize(had + static_cast<std::size_t>(std::min<std::uint64_t>(size - had, kPiece)));
        const std::size_t got = stream.Read(member.data() + had, member.size() - had);
        if (had + got < member.size()) {
            member.resize(had + got);
            return false;
        }
    }
    return true;
}

}  // namespace

bool ReadCameraPackage(const SharedBytes& package, CameraPackage& out) {
    out = CameraPackage{};
    out.configArchive = MakeSharedBytes();
    out.digestText = MakeSharedBytes();
    if (!package || package->empty()) {
        return Refuse(out, "the package is empty");
    }
    try {
        utilities::InflateStream stream(package->data(), package->size(),
                                        utilities::kDecompressLimit);
        std::uint8_t header[kRecord];
        std::string longName;
        bool haveLongName = false;
        std::uint64_t pos = 0;  // offset of the current header in the archive
        for (;;) {
            pos = stream.Produced();
            const std::size_t got = stream.Read(header, kRecord);
            if (got == 0 || AllZero(header, got)) {
                break;  // the end of the data, or the end-of-archive records
            }
            if (got < kRecord) {
                return Refuse(out, "truncated header record at offset " + std::to_string(pos));
            }
            if (!ChecksumMatches(header)) {
                return Refuse(out, "bad header checksum at offset " + std::to_string(pos));
            }
            std::string name = FieldText(header + kNameField, kNameLength);
            if (std::memcmp(header + kMagicField, "ustar\0", 6) == 0) {
                const std::string prefix = FieldText(header + kPrefixField, kPrefixLength);
                if (!prefix.empty()) {
                    name = prefix + "/" + name;
                }
            }
            if (haveLongName) {
                name = longName;
                haveLongName = false;
            }
            std::uint64_t size = 0;
            if (!ParseOctal(header + kSizeField, kSizeLength, size)) {
                return Refuse(out, "bad size field in the header of " + name);
            }
            const char type = static_cast<char>(header[kTypeField]);
            if (type == 'L' && size > kMaxNameBytes) {
                // Refused at its header: nothing of it is inflated.
                return Refuse(out, "the long-name record at offset " + std::to_string(pos) +
                                       " gives a member name of " + std::to_string(size) +
                                       " bytes, past the " + std::to_string(kMaxNameBytes) +
                                       " bytes a name may hold");
            }
            const std::uint64_t room = stream.Limit() - stream.Produced();
            if (size > room || (size + kRecord - 1) / kRecord * kRecord > room) {
                return RefuseOversized(out, "member " + name + " claims " + std::to_string(size) +
                                                " bytes, past the " + Limit() +
                                                " a camera package may inflate to");
            }
            const std::uint64_t padding = (kRecord - size % kRecord) % kRecord;
            const bool regular = type == '0' || type == '\0';
            if (type != 'L' && type != 'x' && type != 'g' && IsUnsafeName(name)) {
                return Refuse(out, "member name \"" + name + "\" is absolute or climbs with ..");
            }

            // The three members the package is made of are kept, and a long name; the data of
            // anything else is inflated and dropped.
            const std::string base = BaseName(name);
            SharedBytes* keep = nullptr;
            if (regular && base == kConfigName) {
                keep = &out.configArchive;
            } else if (regular && base == kDigestName) {
                keep = &out.digestText;
            } else if (regular && name.find(kImageMark) != std::string::npos) {
                keep = &out.image;
            }
            Bytes member;
            const bool complete = keep != nullptr || type == 'L'
                                      ? ReadMember(stream, size, member)
                                      : stream.Skip(size) == size;
            if (!complete) {
                return Refuse(out, "member " + name + " of " + std::to_string(size) +
                                       " bytes runs past the end of the archive");
            }
            if (stream.Skip(padding) != padding) {
                return Refuse(out, "member " + name + " ends in a truncated record");
            }
            if (type == 'L') {
                // A long name for the member that follows.
                longName = FieldText(member.data(), member.size());
                haveLongName = true;
            } else if (keep != nullptr) {
                if (keep == &out.image) {
                    out.imageName = name;
                }
                *keep = MakeSharedBytes(std::move(member));
            }
        }
        // What follows the archive must still inflate, within the same bound.
        while (!stream.Ended()) {
            stream.Skip(kRecord * 64);
        }
    } catch (const utilities::InflateLimitError&) {
        return RefuseOversized(out, "the package inflates to more than " + Limit());
    } catch (const std::exception& e) {
        return Refuse(out, std::string("the package does not inflate: ") + e.what());
    }

    if (!out.image) {
        return Refuse(out, "the archive holds no firmware image");
    }
    const std::string_view digestText(reinterpret_cast<const char*>(out.digestText->data()),
                                      out.digestText->size());
    std::string disagreement = DigestDisagreement(digestText, BaseName(out.imageName), *out.image);
    if (disagreement.empty() && !out.configArchive->empty()) {
        disagreement = DigestDisagreement(digestText, kConfigName, *out.configArchive);
    }
    if (!disagreement.empty()) {
        return Refuse(out, disagreement);
    }
    return true;
}

}  // namespace zelkor::device::firmware
