// Arbitrary mock documents and requests written to a mock file channel and answered by it: the
// channel answers, refuses or raises the documented errors, and never crashes.
//
// Input layout: byte 0 picks the protocol kind, byte 1 the packet class and get/set id, byte 2
// the length n of the property name, then the name, byte 3+n the payload length m, the payload,
// and the rest of the input is the document.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "Utilities/Text.h"
#include "network/FileChannel.h"
#include "protocol/CameraPacket.h"
#include "protocol/ConfigurationPacket.h"
#include "protocol/MockChannelFacades.h"
#include "protocol/PjpPacket.h"

namespace {

struct DocumentFile {
    DocumentFile()
        : path(std::filesystem::temp_directory_path() /
               ("mock_channel_fuzz_" + std::to_string(::getpid()) + ".json")) {}
    ~DocumentFile() {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    std::filesystem::path path;
};

const std::filesystem::path& DocumentPath() {
    static const DocumentFile file;
    return file.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const char* kinds[] = {"config", "pjp", "fw-load", "fw-version", "file-transfer", "audio-stream-in", "fw-file"};
    if (size < 4) {
        return 0;
    }
    std::size_t at = 0;
    const char* kind = kinds[data[at++] % 7];
    const std::uint8_t shape = data[at++];
    const std::size_t nameLength = data[at++];
    if (at + nameLength >= size) {
        return 0;
    }
    const std::string name(reinterpret_cast<const char*>(data + at), nameLength);
    at += nameLength;
    const std::size_t payloadLength = data[at++];
    if (at + payloadLength > size) {
        return 0;
    }
    auto payload = zelkor::MakeSharedBytes(zelkor::Bytes(data + at, data + at + payloadLength));
    at += payloadLength;
    {
        std::ofstream file(DocumentPath(), std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data + at), static_cast<std::streamsize>(size - at));
    }

    // Quiet the lines the channel prints for refused writes.
    std::cout.setstate(std::ios::failbit);
    auto channel = std::make_shared<zelkor::protocol::channel::File>(
        std::make_shared<zelkor::network::transport::FileChannel>(zelkor::utilities::Utf8ToUtf16(DocumentPath().string())));
    channel->SetProtocol(kind);
    const char getSet = (shape & 0x80) != 0 ? '=' : '?';
    std::shared_ptr<zelkor::protocol::Packet> request;
    switch (shape % 3) {
        case 0:
            request = std::make_shared<zelkor::protocol::configuration::Packet>(
                1, 2, 1, 2, 7, 0x12, getSet, payload->size() <= 250 ? payload : zelkor::MakeSharedBytes(), name,
                zelkor::protocol::ValueLabels{{1, "on"}, {0, "Off"}});
            break;
        case 1:
            request = zelkor::protocol::pjp::Packet::MakeTagged(64, 1, 2, 0, 7, 0x12, getSet, 0, payload, name,
                                                                      {{3, "Medium"}}, false);
            break;
        default:
            request = std::make_shared<zelkor::protocol::camera::Packet>(0, 3, 0, getSet, nullptr, name,
                                                                         zelkor::protocol::ValueLabels{}, payload);
            break;
    }
    try {
        channel->Write(request);
        (void)channel->Read();
    } catch (int) {
        // 42: a kind or request the channel does not answer.
    } catch (const std::exception&) {
        // Conversions and document errors reach the caller of Read.
    }
    std::cout.clear();
    return 0;
}
