// Camera files, uploads, firmware functions, flash status and IoT credentials over the transfer
// and IoT units of a simulated camera.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "Utilities/Checksum.h"
#include "Utilities/Logging.h"
#include "Utilities/Time.h"
#include "protocol/CameraPacket.h"
#include "protocol/UvcChannelFacade.h"
#include "support/SimulatedCamera.h"
#include "support/UsbSimFixture.h"

namespace {

using zelkor::Bytes;
using zelkor::protocol::ParseResult;
using zelkor::protocol::camera::FirmwarePacket;
using zelkor::protocol::channel::Uvc;
using zelkor::test::SimulatedCamera;
using Event = SimulatedCamera::Event;
namespace timing = zelkor::utilities::timing;

constexpr std::uint8_t kUnit = Uvc::kTransferUnit;

// The step of 7 shares no factor with 256, so values repeat only after 256 bytes, and a chunk of
// 51 bytes differs from the one after it. Data sent or stored at a wrong offset therefore shows up
// in a comparison. Iota(3) gives 1, 8, 15.
Bytes Iota(std::size_t n, std::uint8_t start = 1) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>(start + i * 7);
    }
    return bytes;
}

Event Get(std::uint8_t selector, Bytes bytes, std::uint8_t unit = kUnit) {
    Event event;
    event.unit = unit;
    event.selector = selector;
    event.bytes = std::move(bytes);
    return event;
}

// Builds on Get, which leaves `set` at the event's default, so the two helpers differ in the
// direction of the request alone.
Event Set(std::uint8_t selector, Bytes bytes, std::uint8_t unit = kUnit) {
    Event event = Get(selector, std::move(bytes), unit);
    event.set = true;
    return event;
}

Event Sleep(std::chrono::milliseconds ms) {
    Event event;
    event.sleep = ms;
    return event;
}

// The requests of one successful selection of `code`.
std::vector<Event> Selection(std::uint8_t code) {
    // Status 0 on selector 4 and the same five bytes read back from selector 5 are what make the
    // selection count as done. UploadRefusals shows what happens when the read-back differs.
    return {Set(5, {code, 0, 0, 0, 0}), Get(4, {0}), Get(5, {code, 0, 0, 0, 0})};
}

// The size assertion returns from this helper before an index can run past the shorter log, but
// the calling test goes on after it.
void ExpectLog(const std::vector<Event>& actual, const std::vector<Event>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("event " + std::to_string(i));
        EXPECT_EQ(actual[i].sleep, expected[i].sleep);
        // A sleep entry stands for a pause and not for a request, so its other fields are not
        // compared.
        if (!expected[i].sleep) {
            EXPECT_EQ(actual[i].set, expected[i].set);
            EXPECT_EQ(actual[i].unit, expected[i].unit);
            EXPECT_EQ(actual[i].selector, expected[i].selector);
            EXPECT_EQ(actual[i].bytes, expected[i].bytes);
        }
    }
}

class TransferTest : public ::testing::Test {
  protected:
    // Shortens real waiting, while the camera's log keeps the requested length: the tests below
    // still expect a pause of one full second. The member order matters too, because facade_ is
    // built from camera_, which must exist first.
    timing::ScopedScale fast_{0.001};
    SimulatedCamera camera_;
    std::shared_ptr<Uvc> facade_ = camera_.Facade("ucv-config");
};

TEST_F(TransferTest, UploadSendsHeaderChunksWithStatusThenDataThenOneLateStatus) {
    // The chunk size below follows from this length: of the 64 bytes of a record 51 carry data,
    // which leaves 13 for the record's own fields.
    ASSERT_EQ(facade_->DataControlLength(), 64);
    const Bytes data = Iota(1000);
    camera_.ClearLog();

    EXPECT_EQ(facade_->UploadFile(34, "/config.ini.tar.gz", data), 0);

    // The header is 165 bytes: the name from 0 with zeros behind it, the size from 128 with its
    // low byte first, and the MD5 of the data from 132. For 1000, which is 0x03E8, byte 128 is
    // 0xE8 and byte 129 is 0x03.
    Bytes header(165, 0);
    std::memcpy(header.data(), "/config.ini.tar.gz", 18);
    header[128] = 1000 & 0xFF;
    header[129] = 1000 >> 8;
    ASSERT_EQ(zelkor::utilities::Md5(data.data(), 1000, header.data() + 132), 0);

    // An upload makes two selections, first code 0 and then the code passed by the caller, here
    // 34. That is six requests before the first chunk.
    std::vector<Event> expected = Selection(0);
    for (const auto& event : Selection(34)) {
        expected.push_back(event);
    }
    // 165 is 3 x 51 + 12, so the header takes four chunks and the last one holds 12 bytes. The
    // status is read after each of them, which lets a refusal stop the upload before any file data
    // is sent.
    for (std::uint32_t offset : {0u, 51u, 102u, 153u}) {
        const std::uint32_t length = offset == 153 ? 12 : 51;
        expected.push_back(Set(6, camera_.Record(0, offset, 165,
                                                 Bytes(header.begin() + offset,
                                                       header.begin() + offset + length))));
        expected.push_back(Get(4, {0}));
    }
    // 1000 is 19 x 51 + 31, so there are twenty data chunks and the last one, at offset 969, holds
    // 31 bytes. They differ from header chunks in the first argument of Record, 1 instead of 0,
    // and no status is read between them.
    for (std::uint32_t offset = 0; offset < 1000; offset += 51) {
        const std::uint32_t length = std::min<std::uint32_t>(51, 1000 - offset);
        expected.push_back(Set(6, camera_.Record(1, offset, 1000,
                                                 Bytes(data.begin() + offset,
                                                       data.begin() + offset + length))));
    }
    // The single status for the whole data part is read after this pause, so a refusal of the data
    // is noticed only at the very end.
    expected.push_back(Sleep(std::chrono::seconds(1)));
    expected.push_back(Get(4, {0}));
    ExpectLog(camera_.Log(), expected);
}

TEST_F(TransferTest, UploadRefusals) {
    struct Case {
        const char* what;
        std::string name;
        Bytes data;
        std::int32_t answer;
        bool requests;
    };
    // The name field ends where the size begins, at offset 128. A name of 127 characters still
    // leaves room for its closing zero, one of 128 does not. The refused cases must also leave the
    // log empty, which shows that the arguments are checked before the first selection.
    const Case cases[] = {
        {"127 characters", std::string(127, 'n'), Iota(3), 0, true},
        {"128 characters", std::string(128, 'n'), Iota(3), -1, false},
        {"empty data", "/a", Bytes{}, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        camera_.ClearLog();
        EXPECT_EQ(facade_->UploadFile(34, c.name.c_str(), c.data), c.answer);
        EXPECT_EQ(!camera_.Log().empty(), c.requests);
    }
    EXPECT_EQ(facade_->UploadFile(34, nullptr, Iota(3)), 22);

    // A refused status after a header chunk ends the upload.
    camera_.ClearLog();
    for (std::uint8_t status : {0, 0, 9}) {  // two selections, then the first chunk
        camera_.QueueStatus(status);
    }
    EXPECT_EQ(facade_->UploadFile(34, "/a", Iota(100)), -1);
    // Two selections of three requests each, then one header chunk and the status that refused it:
    // 3 + 3 + 1 + 1 = 8. No further chunk follows the refusal.
    EXPECT_EQ(camera_.Log().size(), 8u);

    // A selection that reads back another code fails before any chunk.
    camera_.ClearLog();
    // The camera now reads back 7 whatever was selected. The upload stops at its first selection,
    // code 0, although the status was 0, and pauses for a second before it gives up.
    camera_.SetCommandEcho(7);
    EXPECT_EQ(facade_->UploadConfigArchive(Iota(10)), -1);
    ExpectLog(camera_.Log(),
              {Set(5, {0, 0, 0, 0, 0}), Get(4, {0}), Get(5, {7, 0, 0, 0, 0}),
               Sleep(std::chrono::seconds(1))});
}

TEST(TransferWithoutRoom, DataControlOfThirteenBytesRefusesBeforeAnyRequest) {
    // Thirteen bytes hold a record's own fields and leave nothing for data, so a chunk could never
    // make progress. Both directions must notice this before they select anything, hence the empty
    // log.
    SimulatedCamera camera(13);
    auto facade = camera.Facade("ucv-config");
    camera.ClearLog();
    std::array<std::uint8_t, 64> destination{};
    EXPECT_EQ(facade->UploadFile(34, "/a", Iota(10)), -1);
    EXPECT_EQ(facade->ReadCameraFile(0x27, destination.data(), destination.size()), -1);
    EXPECT_TRUE(camera.Log().empty());
}

TEST_F(TransferTest, FileReads) {
    const Bytes content = Iota(120);
    struct Case {
        const char* what;
        std::size_t size;
        // How many times the camera answers that the file is not ready; -1 means that it never
        // becomes ready, which has to end in a failure and not in an endless loop.
        int notReady;
        // Replaces the CRC the camera reports. Without a value the reads succeed, so the camera
        // then reports the one that matches the file.
        std::optional<std::uint32_t> crc;
        std::size_t capacity;
        std::int32_t answer;
    };
    // The capacity is an inclusive limit: 64 bytes fit a destination of 64, while 120 bytes are
    // refused as a whole and not cut short.
    const Case cases[] = {
        {"CRC match", 120, 0, std::nullopt, 213, 0},
        {"CRC mismatch", 120, 0, 0x12345678u, 213, -1},
        {"not ready three times", 120, 3, std::nullopt, 213, 0},
        {"never ready", 120, -1, std::nullopt, 213, -1},
        {"size above the destination", 120, 0, std::nullopt, 64, -1},
        {"exactly the destination", 64, 0, std::nullopt, 64, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes file(content.begin(), content.begin() + static_cast<long>(c.size));
        camera_.ServeFile(43, file, c.notReady, c.crc);
        Bytes destination(c.capacity, 0);
        EXPECT_EQ(facade_->ReadCameraFile(43, destination.data(), c.capacity), c.answer);
        // The destination is compared on success alone. After a failure its content is not
        // specified here, so callers should not use it.
        if (c.answer == 0) {
            EXPECT_EQ(Bytes(destination.begin(), destination.begin() + static_cast<long>(c.size)),
                      file);
        }
    }
    EXPECT_EQ(facade_->ReadCameraFile(43, nullptr, 10), 22);
}

TEST_F(TransferTest, FileReadRecordsBeyondTheReportedSizeFail) {
    const Bytes file = Iota(10);
    // The first record of a read carries eight bytes: the file size in the first four, low byte
    // first, and the CRC in the last four. The CRC is copied in the byte order of the host.
    Bytes first(8, 0);
    first[0] = 10;
    const std::uint32_t crc = zelkor::utilities::Crc32(0, file.data(), 10);
    std::memcpy(first.data() + 4, &crc, 4);
    struct Case {
        const char* what;
        Bytes chunk;
        std::int32_t answer;
    };
    // The 20-byte chunk would fit the 64-byte destination, so it is the reported size of 10 that
    // refuses it and not the capacity. The last case uses the same first record and succeeds,
    // which shows that the failures come from the second record.
    const Case cases[] = {
        {"chunks add up to more than the size", camera_.Record(1, 0, 20, Iota(20)), -1},
        {"error record", camera_.Record(4, 0, 0, {}), -1},
        {"end record before the data", camera_.Record(3, 0, 0, {}), -1},  // CRC of zeros
        {"one whole chunk", camera_.Record(1, 0, 10, file), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // File 0x26 is not served: the camera answers the queued records.
        camera_.QueueReadRecord(camera_.Record(1, 0, 8, first));
        camera_.QueueReadRecord(c.chunk);
        std::array<std::uint8_t, 64> destination{};
        const std::int32_t answer =
            facade_->ReadCameraFile(0x26, destination.data(), destination.size());
        EXPECT_EQ(answer, c.answer);
    }
}

TEST_F(TransferTest, FlashStatusPolls) {
    auto load = camera_.Facade("fw-load");
    struct Case {
        std::uint8_t state;
        std::uint32_t flashed, total;
        bool success, error, busy;
        std::int64_t wait;
        Bytes payload;
        std::string statusName, message;
        // Busy polls keep their percentage here, while a poll that ends in success or error sets
        // it back to 0, so that the next flash starts afresh.
        std::uint8_t lastProgressAfter;
    };
    const std::string resetting =
        "The device is resetting, but it has already started. Previous response needs to have "
        "alerted the higher ups.";
    // Polls in sequence on one channel: the last reported progress carries from poll to poll.
    const Case cases[] = {
        {129, 40, 100, false, false, true, 200, {40}, "", "", 40},
        {129, 50, 100, false, false, true, 200, {50}, "", "", 50},
        {129, 51, 100, false, false, true, 2000, {51}, "", "", 51},
        {130, 92, 100, false, false, true, 200, {92}, "", "busy", 92},
        {128, 95, 100, true, false, false, 0, {95}, "", "", 0},
        {128, 98, 100, true, false, false, 0, {98}, "", "", 0},
        {129, 5, 0, false, false, true, 2000, {0}, "", "", 0},
        {133, 60, 100, true, false, false, 0, {60}, "", resetting, 0},
        {131, 60, 100, false, true, false, 0, {},
         "Received upgrade state DONE. (which is an error for some reason I don't yet understand)",
         "", 0},
        {132, 60, 100, false, true, false, 0, {}, "The device returned an upgrade error status.",
         "", 0},
        {7, 60, 100, false, true, false, 0, {}, "The device returned an upgrade error status.", "",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.state) + " at " + std::to_string(c.flashed));
        camera_.QueueFlashStatus(c.state, c.flashed, c.total);
        const ParseResult result = FirmwarePacket().ParseReply(load->Read());
        EXPECT_EQ(result.success, c.success);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.retry, c.busy);
        EXPECT_EQ(result.retryDelay, c.wait);
        EXPECT_EQ(result.payload, c.payload);
        EXPECT_EQ(result.statusName, c.statusName);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(load->LastReportedProgress(), c.lastProgressAfter);
    }
    // No record to read.
    const ParseResult failed = FirmwarePacket().ParseReply(load->Read());
    // Each poll above used up its queued status, so this read finds none. It must come back as an
    // error with its own status name and not as one more busy answer.
    EXPECT_TRUE(failed.error);
    EXPECT_EQ(failed.statusName, "Device failed to get write flash status.");
}

TEST_F(TransferTest, FirmwareFunctionsOfALoadChannel) {
    auto load = camera_.Facade("fw-load");
    std::array<std::uint8_t, 165> header{};
    header[0] = '/';
    Bytes chunk = camera_.Record(1, 0, 51, Iota(51));
    camera_.ClearLog();

    EXPECT_TRUE(load->Write(std::make_shared<FirmwarePacket>(0, 32, header.data())));
    auto log = camera_.Log();
    // Function 32 runs two selections of three requests and sends the 165-byte header as four
    // chunks, each with its status. The second selection starts at index 3 and carries the
    // function number as its code.
    ASSERT_EQ(log.size(), 6u + 8u);
    EXPECT_EQ(log[3].bytes, (Bytes{32, 0, 0, 0, 0}));

    camera_.ClearLog();
    // Function 1 takes a finished 64-byte record and writes it unchanged in a single request. It
    // reads no status, so the caller has to ask for it with function 3.
    EXPECT_TRUE(load->Write(std::make_shared<FirmwarePacket>(0, 1, chunk.data())));
    ExpectLog(camera_.Log(), {Set(6, chunk)});

    camera_.ClearLog();
    // Function 3 is one read of the status: 0 gives true, and the queued 1 gives false.
    EXPECT_TRUE(load->Write(std::make_shared<FirmwarePacket>(0, 3)));
    camera_.QueueStatus(1);
    EXPECT_FALSE(load->Write(std::make_shared<FirmwarePacket>(0, 3)));
    ExpectLog(camera_.Log(), {Get(4, {0}), Get(4, {1})});

    camera_.ClearLog();
    // Function 2 is refused here, as are 32 and 1 without their data and a null packet. The camera
    // must not see a request from any of them.
    EXPECT_FALSE(load->Write(std::make_shared<FirmwarePacket>(0, 2)));
    EXPECT_FALSE(load->Write(std::make_shared<FirmwarePacket>(0, 32)));
    EXPECT_FALSE(load->Write(std::make_shared<FirmwarePacket>(0, 1)));
    EXPECT_FALSE(load->Write(nullptr));
    EXPECT_TRUE(camera_.Log().empty());

    // The upgrade command is a bare write of code 2, with neither the status nor the read-back of
    // a selection. The log needs no clearing, since the check above found it empty.
    EXPECT_EQ(facade_->SendUpgradeCommand(), 0);
    ExpectLog(camera_.Log(), {Set(5, {2, 0, 0, 0, 0})});
}

TEST_F(TransferTest, IotCredentialsWrittenAndRead) {
    // Capturing starts before the first credential is written, so the check at the end covers the
    // whole test.
    zelkor::test::TraceCapture trace;
    const std::string id(36, 'i');
    const std::string key(44, 'k');
    ASSERT_EQ(facade_->WriteIotRegistration(id, key), 0);
    Bytes expected(257, 0);
    const std::string text = " id:" + id + "|key:" + key;
    // 4 + 36 + 5 + 44 = 89. The rest of the 257-byte record has to stay zero.
    ASSERT_EQ(text.size(), 89u);
    std::memcpy(expected.data(), text.data(), text.size());
    EXPECT_EQ(camera_.Control(0x19, 1), expected);
    // An id of 300 characters cannot fit the 257-byte record, so the write fails instead of
    // storing part of it.
    EXPECT_EQ(facade_->WriteIotRegistration(std::string(300, 'x'), key), -1);

    struct Case {
        const char* what;
        std::string record;
        std::int32_t answer;
        std::string id, key;
    };
    // The first byte decides. With 1 the id and key are read, with 0 both strings are emptied, and
    // with another flag the call succeeds but leaves the caller's strings as they were. Malformed
    // records fail and leave them alone too, so old credentials are not half replaced.
    const Case cases[] = {
        {"present", std::string("\x01id:") + id + "|key:" + key, 0, id, key},
        {"absent", std::string(1, '\0'), 0, "", ""},
        {"other flag", "\x05id:a|key:b", 0, "old id", "old key"},
        {"too short", "\x01id", -1, "old id", "old key"},
        {"no key mark", "\x01id:abc", -1, "old id", "old key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes record(257, 0);
        std::memcpy(record.data(), c.record.data(), c.record.size());
        camera_.SetControl(0x19, 1, record);
        std::string readId = "old id";
        std::string readKey = "old key";
        EXPECT_EQ(facade_->ReadIotRegistration(readId, readKey), c.answer);
        EXPECT_EQ(readId, c.id);
        EXPECT_EQ(readKey, c.key);
    }
    // The last argument picks the direction: false makes the read fail here, true makes the write
    // fail below. A failed read keeps the caller's old id.
    camera_.Fail(0x19, 1, false);
    std::string readId = "old id";
    std::string readKey = "old key";
    EXPECT_EQ(facade_->ReadIotRegistration(readId, readKey), -1);
    EXPECT_EQ(readId, "old id");
    camera_.Fail(0x19, 1, true);
    EXPECT_EQ(facade_->WriteIotRegistration(id, key), -1);

    // Neither the id nor the key reaches a trace, on any path above.
    zelkor::utilities::logging::GlobalTraceAgent().Trace(
        zelkor::utilities::logging::kTraceVerbose, 0, nullptr, "iot trace check");
    EXPECT_TRUE(trace.Contains("iot trace check"));  // tracing was on
    // Besides the real credentials, the list holds fragments of the malformed and unknown records,
    // since a parser is most tempted to print a record it could not accept.
    for (const std::string& secret : {id, key, std::string("id:abc"), std::string("|key:b")}) {
        EXPECT_FALSE(trace.Contains(secret)) << secret;
    }
}

}  // namespace
