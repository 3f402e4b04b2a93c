// The audio stream commands and the device's frame read.

#include <gtest/gtest.h>

#include <any>

#include "audio/AudioStreamCommands.h"
#include "command/CommandRegistry.h"
#include "command/ConfigurationAgent.h"
#include "device/DeviceTestSupport.h"
#include "protocol/PjpPacket.h"
#include "support/AudioSim.h"
#include "support/ScriptedFacade.h"

namespace zelkor::test {
namespace {
namespace stream_test {

using device::command::Response;
using device::command::response::AudioStreamingInfo;
namespace pjp = protocol::pjp;

// Checks how audio stream data is packed, sent and read: the payload builder alone, then the write
// and read commands, then a device that reads frames in chunks. The command tests build a list of
// arguments, let the registry turn it into a command and run that against a scripted facade, which
// records the packets written and supplies the replies. The frame tests give such a facade to a
// device as its channel. Its responder logs the frame count of each request and fills each reply
// with the number of the request, so the buffer shows which reply wrote which byte.
TEST(AudioStreamPayload, StereoSixteenBitBlockIsRegroupedPerChannel) {
    // Frames f0..f3 with left sample (0x10+f, 0x20+f) and right sample (0x30+f, 0x40+f).
    Bytes samples;
    for (std::uint8_t f = 0; f < 4; ++f) {
        samples.insert(samples.end(), {std::uint8_t(0x10 + f), std::uint8_t(0x20 + f),
                                       std::uint8_t(0x30 + f), std::uint8_t(0x40 + f)});
    }
    Bytes out;
    // Four frames of two channels with two bytes per sample are 16 bytes; with 20 header bytes in
    // front and 8 zero bytes behind, the result has 44.
    device::audio::AppendStreamPayload(out, 0x0A0B0C0D, 2, 2, samples);
    ASSERT_EQ(out.size(), 44u);
    const Bytes header{0x0D, 0x0C, 0x0B, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                       0x0D, 0x0C, 0x0B, 0x0A};
    // The counter stands low byte first at offset 0 and again at offset 16, with 12 zero bytes
    // between the two.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 20), header);
    const Bytes regrouped{0x10, 0x20, 0x11, 0x21, 0x12, 0x22, 0x13, 0x23,
                          0x30, 0x40, 0x31, 0x41, 0x32, 0x42, 0x33, 0x43};
    // The left samples of all frames come first, then the right ones; the two bytes inside a
    // sample keep their order.
    EXPECT_EQ(Bytes(out.begin() + 20, out.begin() + 36), regrouped);
    EXPECT_EQ(Bytes(out.begin() + 36, out.end()), Bytes(8, 0));

    // A trailing partial frame is not sent.
    samples.push_back(0x99);
    samples.push_back(0x98);
    Bytes partial;
    // The 18 bytes hold four whole frames of 4 bytes; the 2 left over are dropped, so the payload
    // must equal the earlier one.
    device::audio::AppendStreamPayload(partial, 0x0A0B0C0D, 2, 2, samples);
    EXPECT_EQ(partial, out);
}

TEST(AudioStreamPayload, BytesPerSampleByFormat) {
    // Formats 0 and 6 have no sample size and give 0; the write command refuses both when it is
    // created.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3},
                                                             {4, 4}, {5, 4}, {6, 0}};
    for (const auto& [format, bytes] : cases) {
        EXPECT_EQ(device::audio::BytesPerSample(format), bytes) << format;
    }
    // Float: 4 bytes per sample, one channel, two frames.
    Bytes out;
    // Nine bytes hold two 4-byte frames, so the ninth byte is dropped and 8 sample bytes remain.
    device::audio::AppendStreamPayload(out, 0, 1, device::audio::BytesPerSample(5),
                                       Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9});
    EXPECT_EQ(out.size(), 20u + 8u + 8u);
}

class StreamCommandTest : public ::testing::Test {
  public:
    StreamCommandTest() { device::command::BuildCommandRegistry(registry_); }

    // The list is read by position, and a std::any keeps the exact type put into it. The
    // spelled-out integer widths and the conversion to the base facade pointer therefore matter as
    // much as the order. In info the second field is the channel count and the third the sample
    // format.
    std::vector<std::any> WriteArguments(AudioStreamingInfo info, SharedBytes samples) {
        return {firmware_,
                std::shared_ptr<protocol::channel::Facade>(facade_),
                std::uint8_t{0},
                std::uint8_t{7},
                std::uint16_t{0},
                info,
                std::uint32_t{0x01020304},
                samples,
                pjp::kBlockTransferXfer};
    }

    // Gives null when the command does not answer. The callback stores into a local by reference,
    // so the answer has to come before Execute returns.
    std::shared_ptr<Response> Run(const std::string& name, const std::vector<std::any>& args) {
        std::shared_ptr<Response> answer;
        auto command = registry_.Create(name, args, [&](std::shared_ptr<Response> r) { answer = r; });
        command->Execute();
        return answer;
    }

    device::command::CommandRegistry registry_;
    std::shared_ptr<device::firmware::Firmware> firmware_ =
        device::firmware::MakeFirmware(5, {1, 0, 0}, 0);
    std::shared_ptr<ScriptedFacade> facade_ =
        std::make_shared<ScriptedFacade>(network::transport::kChannelHid, "pjp");
};

TEST_F(StreamCommandTest, WriteSendsOneBlockTransferPacket) {
    auto samples = MakeSharedBytes(Bytes{1, 2, 3, 4, 5, 6, 7, 8});  // 2 stereo 16-bit frames
    const auto response = Run("audio_write_stream", WriteArguments({0, 2, 2}, samples));
    EXPECT_EQ(response->statusName, "Success");
    ASSERT_EQ(facade_->WriteCount(), 1u);
    EXPECT_EQ(facade_->LockCount(), 1);
    EXPECT_EQ(facade_->UnlockCount(), 1);
    const Bytes wire = facade_->Writes()[0].bytes;
    // Payload: 20-byte header, 8 regrouped bytes, 8 zero bytes.
    const std::size_t payload = 36;
    const Bytes blockStart{0x24, 0x31, std::uint8_t(payload), 0x98, 0xB2, 0, 0, 0,
                           std::uint8_t(payload), 0, 0, 0, 0};
    // Only a lower limit: 6 + 13 + 36 = 55 bytes are checked and more may follow. As an ASSERT it
    // also stops the test before the indexing below could run past the end.
    ASSERT_GE(wire.size(), 6u + blockStart.size() + payload);
    EXPECT_EQ(wire[0], 0xCC);
    EXPECT_EQ(wire[1], 0);
    EXPECT_EQ(wire[2], 7);
    EXPECT_EQ(wire[3], 0);
    EXPECT_EQ(wire[4], 0x02);
    // The length byte counts the 13 start bytes and the 36 payload bytes, 49 together.
    EXPECT_EQ(wire[5], blockStart.size() + payload);
    EXPECT_EQ(Bytes(wire.begin() + 6, wire.begin() + 6 + 13), blockStart);
    // The payload starts at 6 + 13 = 19 and its samples 20 bytes later. Frames (1,2 | 3,4) and
    // (5,6 | 7,8) arrive as 1,2,5,6 for the left channel and 3,4,7,8 for the right.
    const Bytes samplesSent(wire.begin() + 19 + 20, wire.begin() + 19 + 28);
    EXPECT_EQ(samplesSent, (Bytes{1, 2, 5, 6, 3, 4, 7, 8}));

    facade_->SetWriteResult(false);
    const auto failed = Run("audio_write_stream", WriteArguments({0, 2, 2}, samples));
    EXPECT_EQ(failed->statusName, "ErrorWrite");
    EXPECT_EQ(failed->code, 407);
}

TEST_F(StreamCommandTest, WriteRefusesBadArgumentsWhenBuilt) {
    auto samples = MakeSharedBytes(Bytes(8, 0));
    auto noop = [](std::shared_ptr<Response>) {};
    // The first two have a format without a sample size, the third has no channels. The throw
    // comes out of Create, so there is no command to execute.
    for (const AudioStreamingInfo info : {AudioStreamingInfo{0, 2, 0}, AudioStreamingInfo{0, 2, 6},
                                          AudioStreamingInfo{0, 0, 2}}) {
        EXPECT_THROW(registry_.Create("audio_write_stream", WriteArguments(info, samples), noop),
                     utilities::BoundedValueException<int>);
    }
    auto arguments = WriteArguments({0, 2, 2}, samples);
    // With 4 of the 9 arguments the throw is a plain int, which a handler for std::exception would
    // not catch; with 8 it is a std::exception.
    arguments.resize(4);
    EXPECT_THROW(registry_.Create("audio_write_stream", arguments, noop), int);
    arguments = WriteArguments({0, 2, 2}, samples);
    arguments.resize(8);
    EXPECT_THROW(registry_.Create("audio_write_stream", arguments, noop), std::exception);
}

TEST_F(StreamCommandTest, ReadTakesOneBlockTransferReply) {
    const std::vector<std::any> args{firmware_, std::shared_ptr<protocol::channel::Facade>(facade_),
                                     std::uint16_t{1}};
    // A block-transfer reply with data.
    const std::uint16_t code = 0x98B2;
    auto reply = pjp::Packet::MakeBlockTransfer(0, 0, 0, 0, pjp::kBlockTransferXfer, 1, 0, false,
                                                &code, nullptr, nullptr, nullptr, nullptr,
                                                nullptr, nullptr, nullptr,
                                                MakeSharedBytes(Bytes{9, 8, 7}), "", true, false);
    // Going through wire bytes and back hands the command a packet as the parser builds it.
    facade_->QueueReply(pjp::Packet::FromBytes(MakeSharedBytes(*reply->WireBytes())));
    auto response = Run("audio_read_stream", args);
    EXPECT_EQ(response->code, 200);
    EXPECT_EQ(response->message, "Success");
    EXPECT_EQ(response->payloadKind, device::command::kPayloadAttachment);
    ASSERT_TRUE(response->attachment);
    EXPECT_EQ(*response->attachment, (Bytes{9, 8, 7}));

    // Nothing received.
    facade_->SetMode(ScriptedFacade::Mode::kSilent);
    response = Run("audio_read_stream", args);
    EXPECT_EQ(response->statusName, "ErrorRead");
    EXPECT_EQ(response->code, 411);

    // A reply without a block-transfer section fails the check with the check's own status.
    facade_->SetMode(ScriptedFacade::Mode::kScript);
    auto tagged = pjp::Packet::MakeTagged(0, 0, 0, 0, 1, 2, '=', 0, MakeSharedBytes(Bytes{1}), "",
                                          {}, true);
    facade_->QueueReply(pjp::Packet::FromBytes(MakeSharedBytes(*tagged->WireBytes())));
    response = Run("audio_read_stream", args);
    EXPECT_EQ(response->statusName, "ErrorPJPInvalidBTPacket");
    EXPECT_EQ(response->code, 472);
    EXPECT_THROW(registry_.Create("audio_read_stream", {args[0], args[1]}, nullptr), std::exception);
}

// A QMX hub on a mock file whose frame requests go to a scripted PJP channel.
class FrameReadTest : public AudioSimTest {
  public:
    // The scripted channel is added after Initialize, so the facade sees none of the requests made
    // during initialization.
    void SetUp() override {
        AudioSimTest::SetUp();
        MockFile file(dir_, "hub.json", Document("QMX_SystemHub"));
        device_ = std::make_shared<Device>();
        device_->AddConnection(file.Connect());
        device_->Initialize(1);
        ASSERT_EQ(device_->GetProductKind(), 5);
        facade_->SetResponder([this](const protocol::Packet& request) {
            const Bytes sent = request.Payload() ? *request.Payload() : Bytes{};
            std::uint32_t frames = 0;
            // The frame count is in the first four bytes, low byte first: F2 49 00 00 gives 0x49F2
            // = 18930. A shorter payload leaves the upper bytes zero.
            for (std::size_t i = 0; i < sent.size() && i < 4; ++i) {
                frames |= static_cast<std::uint32_t>(sent[i]) << (8 * i);
            }
            std::lock_guard<std::mutex> lock(mutex_);
            requested_.push_back(frames);
            // Counts from 1, and the failing request is already logged. With 2, the second request
            // and all later ones get no reply; 0 turns this off. The empty pointer is spelled with
            // its type because all returns of the lambda must agree.
            if (failAt_ != 0 && requested_.size() >= failAt_) {
                return std::shared_ptr<protocol::Packet>();
            }
            // Two bytes per frame requested, shortened to keep the replies small.
            return ScriptedFacade::PjpReply(request,
                                                 Bytes(frames / 1000, std::uint8_t(requested_.size())));
        });
        device_->ConfigurationAgent()->AddChannel("hid-pjp", facade_);
    }
    std::vector<std::uint32_t> Requested() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requested_;
    }

    timing::ScopedScale fast_{0.01};
    TempDir dir_;
    std::shared_ptr<Device> device_;
    std::shared_ptr<ScriptedFacade> facade_ =
        std::make_shared<ScriptedFacade>(network::transport::kChannelHid, "pjp");
    std::mutex mutex_;
    std::vector<std::uint32_t> requested_;
    std::size_t failAt_ = 0;
};

TEST_F(FrameReadTest, ChunksOfAtMost65535FramesFillTheBuffer) {
    Bytes buffer(1000, 0xEE);
    std::uint32_t counter = 5;
    // A complete read returns the value of the counter. Starting it at 5 keeps that apart from a
    // count of 0 unread frames.
    EXPECT_EQ(device_->ReadAudioStreamFrames({&counter}, buffer.data(), buffer.size(), 150000), 5u);
    EXPECT_EQ(counter, 5u);
    // 150000 - 2 * 65535 leaves 18930 for the last request.
    EXPECT_EQ(Requested(), (std::vector<std::uint32_t>{65535, 65535, 18930}));
    // 65 + 65 + 18 bytes, one after the other.
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[64], 1);
    EXPECT_EQ(buffer[65], 2);
    EXPECT_EQ(buffer[129], 2);
    EXPECT_EQ(buffer[130], 3);
    EXPECT_EQ(buffer[147], 3);
    EXPECT_EQ(buffer[148], 0xEE);
}

TEST_F(FrameReadTest, UnansweredChunkLeavesTheUnreadCount) {
    failAt_ = 2;
    Bytes buffer(1000, 0);
    std::uint32_t counter = 0;
    // Only the first chunk was answered, so 84465 frames count as unread, and that number is the
    // return value.
    EXPECT_EQ(device_->ReadAudioStreamFrames({&counter}, buffer.data(), buffer.size(), 150000),
              150000u - 65535u);
    EXPECT_EQ(Requested().front(), 65535u);
}

TEST_F(FrameReadTest, ReplyLargerThanTheSpaceLeftStopsWithoutWriting) {
    Bytes buffer(100, 0xEE);
    std::uint32_t counter = 0;
    // The call is told of 80 bytes while the buffer has 100, so a write past the limit would show
    // at index 80. The reply that does not fit counts as unread, and no third request follows.
    EXPECT_EQ(device_->ReadAudioStreamFrames({&counter}, buffer.data(), 80, 150000),
              150000u - 65535u);
    EXPECT_EQ(Requested().size(), 2u);
    EXPECT_EQ(buffer[64], 1);
    EXPECT_EQ(buffer[65], 0xEE);  // the second reply (65 bytes) did not fit in the 15 left
    EXPECT_EQ(buffer[80], 0xEE);
}

}  // namespace stream_test
}  // namespace
}  // namespace zelkor::test
