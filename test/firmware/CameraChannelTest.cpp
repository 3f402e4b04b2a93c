// A camera firmware load over a camera's UVC channel (the simulated camera of the USB simulator)
// and over a simulated camera's mock document.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "firmware/FirmwareTestSupport.h"
#include "firmware/LoadAgent.h"
#include "network/FileChannel.h"
#include "protocol/MockChannelFacades.h"
#include "protocol/UvcChannelFacade.h"
#include "support/FirmwarePackage.h"
#include "support/SimulatedCamera.h"
#include "support/TempDir.h"

namespace {
namespace camera_channel_test {

using zelkor::Bytes;
using zelkor::MakeSharedBytes;
using zelkor::device::firmware::LoadAgent;
using zelkor::protocol::channel::Uvc;
using zelkor::test::EventLog;
using zelkor::test::Pattern;
using zelkor::test::SleepLog;
using CameraEvent = zelkor::test::SimulatedCamera::Event;

const std::string kImageName = "O43.ZL_V1.0.5_x";

// An image whose header gives the version 9.2.5.
Bytes VersionedImage(std::size_t size) {
    Bytes image = Pattern(size, 3);
    image[0] = 0;  // no known signature: the version is read from bytes 12 to 14
    image[112] = 0;
    image[12] = 9;
    image[13] = 2;
    image[14] = 5;
    return image;
}

Bytes CameraPackage(const Bytes& config, const Bytes& image) {
    const std::string digests = zelkor::test::DigestLine(kImageName, image) +
                                zelkor::test::DigestLine("config.ini.tar.gz", config);
    return zelkor::test::GzipCompress(zelkor::test::TarArchive(
        {{"config.ini.tar.gz", config},
         {kImageName, image},
         {"md5.txt", Bytes(digests.begin(), digests.end())}}));
}

bool IsSelection(const CameraEvent& e, std::uint8_t code) {
    return !e.sleep && e.set && e.unit == Uvc::kTransferUnit &&
           e.selector == Uvc::kCommandSelector && !e.bytes.empty() && e.bytes[0] == code;
}

// The data bytes of the data chunks written between the selection of `code` and the next
// selection of another transfer.
Bytes UploadedData(const std::vector<CameraEvent>& log, std::uint8_t code) {
    Bytes data;
    bool inside = false;
    for (const auto& e : log) {
        if (IsSelection(e, code)) {
            inside = true;
            continue;
        }
        if (inside && !e.sleep && e.set && e.selector == Uvc::kCommandSelector &&
            e.bytes[0] != code) {
            break;
        }
        if (inside && !e.sleep && e.set && e.selector == Uvc::kDataControlSelector &&
            e.bytes[0] == Uvc::kChunkData) {
            const std::uint32_t length = e.bytes[9] | (e.bytes[10] << 8);
            data.insert(data.end(), e.bytes.begin() + 13, e.bytes.begin() + 13 + length);
        }
    }
    return data;
}

std::ptrdiff_t FirstSelection(const std::vector<CameraEvent>& log, std::uint8_t code) {
    const auto it = std::find_if(log.begin(), log.end(),
                                 [code](const CameraEvent& e) { return IsSelection(e, code); });
    return it == log.end() ? -1 : it - log.begin();
}

void UvcLoad(std::uint32_t controlLength);

// The package's configuration archive goes up first, then the image; the flash poll ends the copy
// in the resetting state, and the camera's reset is the upgrade command.
TEST(CameraChannelLoad, UvcCameraUploadsTheArchiveThenTheImageAndResetsByUpgradeCommand) {
    // Data controls with room for a short frame and for more than the largest frame.
    for (const std::uint32_t controlLength : {64u, 5000u}) {
        SCOPED_TRACE(controlLength);
        UvcLoad(controlLength);
    }
}

void UvcLoad(std::uint32_t controlLength) {
    SleepLog sleeps;
    zelkor::test::SimulatedCamera camera(controlLength);
    auto channel = camera.Facade("fw-load");
    LoadAgent agent(3, L"cam");
    agent.AddChannel("uvc", channel);
    EventLog log(agent);
    camera.QueueFlashStatus(128, 40, 100);
    camera.QueueFlashStatus(128, 98, 100);
    const Bytes config = Pattern(300, 5);
    const Bytes image = VersionedImage(500);
    camera.ClearLog();

    const auto result = agent.LoadFirmware(MakeSharedBytes(CameraPackage(config, image)), true,
                                           false);

    ASSERT_TRUE(result.success) << result.message;
    const auto requests = camera.Log();
    const auto archiveAt = FirstSelection(requests, Uvc::kSelectConfigArchive);
    const auto imageAt = FirstSelection(requests, Uvc::kSelectFirmwareImage);
    ASSERT_GE(archiveAt, 0);
    ASSERT_GT(imageAt, archiveAt);
    EXPECT_EQ(UploadedData(requests, Uvc::kSelectConfigArchive), config);
    EXPECT_EQ(UploadedData(requests, Uvc::kSelectFirmwareImage), image);
    EXPECT_EQ(FirstSelection(requests, Uvc::kSelectUpgrade), -1);  // the load itself does not reset
    const auto last = log.Events().back();
    EXPECT_EQ(last.phase, "resetting");
    EXPECT_EQ(last.code, 1);

    camera.ClearLog();
    agent.ResetDevice(0);
    std::vector<CameraEvent> requestsOnly;
    for (const auto& e : camera.Log()) {
        if (!e.sleep) {
            requestsOnly.push_back(e);
        }
    }
    ASSERT_EQ(requestsOnly.size(), 1u);
    EXPECT_TRUE(IsSelection(requestsOnly[0], Uvc::kSelectUpgrade));
    EXPECT_EQ(requestsOnly[0].bytes, (Bytes{2, 0, 0, 0, 0}));
}

// The archive upload answers whether the camera accepted it.
TEST(CameraChannelLoad, ArchiveUploadAnswersWhetherTheCameraAcceptedIt) {
    SleepLog sleeps;
    zelkor::test::SimulatedCamera camera(64);
    auto channel = camera.Facade("fw-load");
    LoadAgent agent(3, L"cam");
    agent.AddChannel("uvc", channel);
    camera.SetCommandEcho(7);  // every selection reads back another code
    EXPECT_FALSE(agent.SendConfigArchive(MakeSharedBytes(Pattern(100))));
    camera.SetCommandEcho(std::nullopt);
    EXPECT_TRUE(agent.SendConfigArchive(MakeSharedBytes(Pattern(100))));
}

// A simulated camera document takes the image's version when the camera is reset after the flash.
TEST(CameraChannelLoad, SimulatedCameraDocumentTakesTheImageVersion) {
    SleepLog sleeps;
    zelkor::test::TempDir dir;
    const auto path = dir.Write(
        "rk47.json",
        R"({"type":"rk47","buildType":"release","serialNumber":"C1","state":{"firmwareVersion":"9.1.78"}})");
    auto channel = std::make_shared<zelkor::protocol::channel::File>(
        std::make_shared<zelkor::network::transport::FileChannel>(zelkor::test::Wide(path)));
    channel->SetProtocol("fw-load");
    LoadAgent agent(3, L"cam");
    agent.AddChannel("mock", channel);

    const auto result = agent.LoadFirmware(
        MakeSharedBytes(CameraPackage(Pattern(50, 9), VersionedImage(4000))), true, false);

    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(channel->FirmwareVersion(), "9.2.5");
    const auto document = nlohmann::json::parse(std::ifstream(path));
    EXPECT_EQ(document["state"]["firmwareVersion"], "9.2.5");
}

}  // namespace camera_channel_test
}  // namespace
