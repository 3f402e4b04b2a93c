// The camera firmware package reader over arbitrary bytes: it reads a package or refuses it with
// a reason, never crashes, and what it keeps never passes the inflate bound.

#include <cstddef>
#include <cstdint>

#include "Utilities/Checksum.h"
#include "firmware/LoadAgent.h"

using zelkor::Bytes;
using zelkor::MakeSharedBytes;
using zelkor::device::firmware::CameraPackage;
using zelkor::device::firmware::ReadCameraPackage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CameraPackage read;
    const bool accepted = ReadCameraPackage(MakeSharedBytes(Bytes(data, data + size)), read);
    if (!read.configArchive || !read.digestText) {
        __builtin_trap();
    }
    if (accepted != read.refusal.empty() || accepted != static_cast<bool>(read.image) ||
        (accepted && read.oversized)) {
        __builtin_trap();
    }
    const std::uint64_t kept = read.configArchive->size() + read.digestText->size() +
                               (read.image ? read.image->size() : 0);
    if (kept > zelkor::utilities::kDecompressLimit) {
        __builtin_trap();
    }
    return 0;
}
