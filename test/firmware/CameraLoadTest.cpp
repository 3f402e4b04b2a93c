#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "firmware/FirmwareTestSupport.h"
#include "firmware/LoadAgent.h"
#include "Utilities/Checksum.h"
#include "network/Channel.h"
#include "protocol/CameraPacket.h"
#include "support/FirmwarePackage.h"
#include "support/ScriptedFacade.h"

namespace {
namespace camera_load_test {

using zelkor::Bytes;
using zelkor::MakeSharedBytes;
using zelkor::device::firmware::LoadAgent;
using zelkor::test::EventLog;
using zelkor::test::Pattern;
using zelkor::test::ScriptedFacade;
using zelkor::test::SleepLog;
using zelkor::test::TarArchive;

std::uint32_t Le32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// What the camera received: each firmware function with the bytes of its data record.
struct Sent {
    std::uint8_t function;
    Bytes record;
};

// A simulated camera channel (a mock-file transport) that keeps every firmware packet's record as
// it was written and can refuse one function.
class SimulatedCamera {
  public:
    SimulatedCamera()
        : channel(std::make_shared<ScriptedFacade>(zelkor::network::transport::kChannelFile,
                                                   "fw-load")) {
        channel->SetWriteHook([this](const zelkor::protocol::Packet& packet) {
            const auto& camera = dynamic_cast<const zelkor::protocol::camera::Packet&>(packet);
            Bytes record;
            if (camera.Data() != nullptr && camera.FunctionId() == 32) {
                record.assign(camera.Data(), camera.Data() + 165);
            } else if (camera.Data() != nullptr && camera.FunctionId() == 1) {
                const std::uint32_t length = camera.Data()[9] | (camera.Data()[10] << 8);
                record.assign(camera.Data(), camera.Data() + 13 + length);
            }
            std::lock_guard<std::mutex> lock(mutex_);
            sent_.push_back({camera.FunctionId(), record});
            return camera.FunctionId() != refused_;
        });
    }
    std::vector<Sent> Sent_() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }
    std::vector<int> Functions() const {
        std::vector<int> functions;
        for (const auto& s : Sent_()) {
            functions.push_back(s.function);
        }
        return functions;
    }
    void Refuse(std::uint8_t function) {
        std::lock_guard<std::mutex> lock(mutex_);
        refused_ = function;
    }

    std::shared_ptr<ScriptedFacade> channel;

  private:
    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
    std::uint8_t refused_ = 0;
};

const std::string kImageName = "O43.ZL_V1.0.5_x";

Bytes Package(const Bytes& image) {
    const Bytes config = Pattern(300, 5);
    const std::string digests = zelkor::test::DigestLine(kImageName, image) +
                                zelkor::test::DigestLine("config.ini.tar.gz", config);
    return zelkor::test::GzipCompress(TarArchive(
        {{"config.ini.tar.gz", config}, {kImageName, image}, {"md5.txt", Text(digests)}}));
}

TEST(CameraLoad, PackageToFileInfoFramesAndEndOfTransfer) {
    SleepLog sleeps;
    SimulatedCamera camera;
    LoadAgent agent(3, L"cam");
    agent.AddChannel("mock", camera.channel);
    EventLog log(agent);
    const Bytes image = Pattern(7000, 11);

    const auto result = agent.RecognizeImage(MakeSharedBytes(Package(image)), false);

    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.message, LoadAgent::ReadImageVersion(MakeSharedBytes(image)));
    EXPECT_EQ(camera.Functions(), (std::vector<int>{32, 1, 1, 1, 3}));
    const auto sent = camera.Sent_();

    // The file information: name, size and digest of the image member.
    const Bytes& info = sent[0].record;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.data())), kImageName);
    EXPECT_EQ(Le32(info, 128), 7000u);
    std::uint8_t digest[16];
    zelkor::utilities::Md5(image.data(), 7000, digest);
    EXPECT_EQ(Bytes(info.begin() + 132, info.begin() + 148), Bytes(digest, digest + 16));
    EXPECT_EQ(Bytes(info.begin() + 148, info.end()), Bytes(17, 0));

    // Frames of 3072 bytes: kind 1, offset, image size, length, data.
    const std::uint32_t lengths[] = {3072, 3072, 856};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Bytes& frame = sent[i + 1].record;
        EXPECT_EQ(frame[0], 1);
        EXPECT_EQ(Le32(frame, 1), i * 3072);
        EXPECT_EQ(Le32(frame, 5), 7000u);
        EXPECT_EQ(Le32(frame, 9), lengths[i]);
        EXPECT_EQ(Bytes(frame.begin() + 13, frame.end()),
                  Bytes(image.begin() + static_cast<std::ptrdiff_t>(i * 3072),
                        image.begin() + static_cast<std::ptrdiff_t>(i * 3072 + lengths[i])));
    }
    // 30 points over 7000 bytes in frames of 3072, the last frame counting its own 856 bytes: one
    // event per frame, each after a second.
    EXPECT_EQ(log.Progress("loading blocks"), (std::vector<int>{0, 13, 26, 30}));
    EXPECT_EQ(sleeps.Count(1000), 4);  // three frames and the end of transfer
    EXPECT_FALSE(agent.IsLoading());   // a camera load cannot be cancelled
}

TEST(CameraLoad, PlainImageIsLoadedUnderAnEmptyName) {
    SleepLog sleeps;
    SimulatedCamera camera;
    LoadAgent agent(3, L"cam");
    agent.AddChannel("mock", camera.channel);
    ASSERT_TRUE(agent.RecognizeImage(MakeSharedBytes(Pattern(100, 0x10)), false).success);
    EXPECT_EQ(agent.UploadHeader().name, (std::array<std::uint8_t, 128>{}));
    EXPECT_EQ(agent.UploadHeader().size, 100u);
    EXPECT_EQ(camera.Functions(), (std::vector<int>{32, 1, 3}));
}

TEST(CameraLoad, RefusedStepsEndTheLoadAsChannelFailures) {
    const std::pair<std::uint8_t, std::string> cases[] = {
        {32, "Failed to send file info to device: Channel rejected the packet write command."},
        {1, "The channel refused the packet write."},
        {3, "Error transferring file to device. 0 blocks written to secondary memory."},
    };
    for (const auto& [function, message] : cases) {
        SCOPED_TRACE(message);
        SleepLog sleeps;
        SimulatedCamera camera;
        camera.Refuse(function);
        LoadAgent agent(3, L"cam");
        agent.AddChannel("mock", camera.channel);
        EventLog log(agent);
        const auto result = agent.RecognizeImage(MakeSharedBytes(Package(Pattern(5000))), false);
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.message, message);
        EXPECT_TRUE(result.channelFailure);
        EXPECT_EQ(log.Events().back().phase, "failure");
        EXPECT_EQ(log.Events().back().channelFailure, 1);
    }
}

// On a simulated camera the flash poll stands in for the camera's flashing: 100 polls 100 ms
// apart drive the progress to 80, then the camera is reset with function 2.
TEST(CameraLoad, SimulatedFlashPollDrivesTheCopyAndResets) {
    SleepLog sleeps;
    SimulatedCamera camera;
    LoadAgent agent(3, L"cam");
    agent.AddChannel("mock", camera.channel);
    EventLog log(agent);

    const auto result = agent.LoadFirmware(MakeSharedBytes(Package(Pattern(7000))), true, false);

    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(camera.Functions(), (std::vector<int>{32, 1, 1, 1, 3, 2}));
    EXPECT_EQ(sleeps.Count(100), 100);
    const auto copying = log.Progress("copying blocks to primary memory");
    ASSERT_FALSE(copying.empty());
    EXPECT_EQ(copying.front(), 30);
    const auto resetting = log.Progress("resetting");
    ASSERT_FALSE(resetting.empty());
    EXPECT_EQ(resetting.front(), 80);
    EXPECT_EQ(log.Events().back().code, 1);
    EXPECT_TRUE(agent.IsLoading());
}

// A camera load cannot be cancelled, but its device may be released meanwhile: Abort ends the
// load at its next step, and a pause in progress ends at once (real time scale: without the abort
// the frames' pauses would last minutes).
TEST(CameraLoad, AbortEndsTheLoadAtItsNextStepAndCutsItsPause) {
    SimulatedCamera camera;
    LoadAgent agent(3, L"cam");
    agent.AddChannel("mock", camera.channel);
    EventLog log(agent);
    const Bytes image = Pattern(3072 * 200, 3);
    auto done = std::async(std::launch::async, [&] {
        return agent.RecognizeImage(MakeSharedBytes(Package(image)), false);
    });
    // The first frame is sent; its progress report waits a second before it goes.
    const auto sentAFrame = [&] {
        const auto functions = camera.Functions();
        return std::count(functions.begin(), functions.end(), 1) >= 1;
    };
    for (int i = 0; i < 10000 && !sentAFrame(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(sentAFrame());
    agent.Abort();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto result = done.get();
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "The firmware load was ended: its device is being released.");
    const auto functions = camera.Functions();
    EXPECT_LT(std::count(functions.begin(), functions.end(), 1), 200);
    EXPECT_EQ(std::count(functions.begin(), functions.end(), 3), 0);  // no end of transfer
    EXPECT_TRUE(agent.IsAborted());
    EXPECT_EQ(log.Phases().back(), "failure");
}

}  // namespace camera_load_test
}  // namespace
