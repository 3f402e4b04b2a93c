// The local-file mock channel: real request packets written to a mock file and answered from it,
// sets applied to the document, persistence, power cycles and concurrent use of one file.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "Utilities/Text.h"
#include "Utilities/Time.h"
#include "command/Response.h"
#include "configuration/Codecs.h"
#include "configuration/PropertyTable.h"
#include "network/DeviceIdentity.h"
#include "mock/DefaultDocuments.h"
#include "mockdisc/Recorder.h"
#include "mock/MockChannelTables.h"
#include "support/StdoutCapture.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "support/WritersLock.h"
#include "network/DocumentAside.h"
#include "network/FileChannel.h"
#include "network/FileConnectionMonitor.h"
#include "protocol/CameraPacket.h"
#include "protocol/ConfigurationPacket.h"
#include "protocol/FirmwarePackets.h"
#include "protocol/MockChannelFacades.h"
#include "protocol/PjpPacket.h"

namespace zelkor::test {
namespace {

using nlohmann::json;
using protocol::ValueLabels;
using protocol::channel::File;
using namespace mock_tables;
namespace fs = std::filesystem;
namespace timing = utilities::timing;

std::wstring Wide(const fs::path& path) { return utilities::Utf8ToUtf16(path.string()); }

// The number of values of a document as a read counts them: every value, containers included.
std::size_t CountValues(const json& document) {
    std::size_t count = 0;
    std::vector<const json*> open{&document};
    while (!open.empty()) {
        const json* value = open.back();
        open.pop_back();
        ++count;
        if (value->is_structured()) {
            for (const auto& inner : *value) {
                open.push_back(&inner);
            }
        }
    }
    return count;
}


// One mock device file in a fresh directory, with a channel of the given protocol kind over it.
struct MockFile {
    explicit MockFile(const json& document, const std::string& kind = "config") : MockFile(document.dump(2), kind) {}
    MockFile(const std::string& text, const std::string& kind) {
        path = dir.Write("device.json", text);
        transport = std::make_shared<network::transport::FileChannel>(Wide(path));
        channel = std::make_shared<File>(transport);
        channel->SetProtocol(kind);
    }
    std::shared_ptr<File> Another(const std::string& kind) const {
        auto other = std::make_shared<File>(transport);
        other->SetProtocol(kind);
        return other;
    }
    json Document() const { return json::parse(std::ifstream(path)); }
    std::string Text() const {
        std::stringstream text;
        text << std::ifstream(path).rdbuf();
        return text.str();
    }

    TempDir dir;
    fs::path path;
    std::shared_ptr<network::transport::FileChannel> transport;
    std::shared_ptr<File> channel;
};




TEST(MockFileChannelTest, ConfigurationReadsAreAnsweredFromTheDocument) {
    for (const auto& c : ReadCases()) {
        SCOPED_TRACE(std::string(c.name) + " " + c.edits.dump());
        MockFile file(ReadCaseDocument(c));
        EXPECT_EQ(Ask(*file.channel, Config(c.name, '?', c.payload, c.labels)), c.reply);
    }

    // Serial numbers, components, geometry records and generated values.
    json qmx = Defaults("QMX_SystemHub-2-1");
    qmx["serialNumber"] = "A1B2";
    MockFile system(qmx);
    EXPECT_EQ(Ask(*system.channel, Config("camera_serial_number", '?')), Bytes({'A', '1', 'B', '2'}));
    const std::string bar = qmx["QMXAudioBar1"]["serialNumber"];
    EXPECT_EQ(Ask(*system.channel, Config("QMX_AudioBar_1", '?')), Bytes(bar.begin(), bar.end()));
    EXPECT_EQ(Ask(*system.channel, Config("qmx_geometry_info", '?')).size(), 191U);
    EXPECT_EQ(Ask(*system.channel, Config("qmx_room_dimensions", '?')).size(), 24U);
    const Bytes geometry = Ask(*system.channel, Config("geometry_info", '?'));
    ASSERT_EQ(geometry.size(), 49U);
    EXPECT_EQ(Bytes(geometry.begin() + 36, geometry.end()), Bytes({0, 0, 0, 111, 0, 0, 0, 111, 0, 0, 0x08, 0x20, 2}));

    json kbr7 = Defaults("kbr7");
    MergeState(kbr7, {{"userRoomDimensions", {{"x_limit_left", -1}}}, {"secondBarInfo", {{"x", 2}, {"orientation_to_bar0", "NORTH"}}}});
    MockFile room(kbr7);
    const Bytes dimensions = Ask(*room.channel, Config("room_dimensions_internal", '?'));
    ASSERT_EQ(dimensions.size(), 37U);
    EXPECT_EQ(Bytes(dimensions.begin(), dimensions.begin() + 4), Bytes({0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(dimensions[27], 2);
    EXPECT_EQ(dimensions[36], 2);
    EXPECT_EQ(Ask(*room.channel, Config("rt60", '?')).size(), 2U);
    EXPECT_EQ(Ask(*room.channel, Config("location_info_tdoa", '?')).size(), 16U);
    EXPECT_EQ(room.Document(), kbr7);  // generated values stay in memory
    const Bytes clock = Ask(*room.channel, Config("real_time_clock", '?'));
    ASSERT_EQ(clock.size(), 7U);
    EXPECT_GE(clock[0] + 256 * clock[1], 2024);
}

TEST(MockFileChannelTest, ReplyHeadersAndKinds) {
    MockFile file(Defaults("kbr7"));
    auto& channel = *file.channel;
    // A fresh channel has no request to answer.
    EXPECT_THROW(channel.Read(), int);

    const auto get = Config("speaker_volume", '?');
    ASSERT_TRUE(channel.Write(get));
    auto reply = std::dynamic_pointer_cast<protocol::configuration::Packet>(channel.Read());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Sequence(), 0x21);
    EXPECT_EQ(reply->Source(), 0x02);
    EXPECT_EQ(reply->Destination(), 0x01);
    EXPECT_EQ(reply->GetSetId(), '=');
    EXPECT_TRUE(get->ParseReply(reply).success);
    EXPECT_FALSE(channel.Write(Config("missing_member", '?')));
    EXPECT_EQ(channel.Read()->GetSetId(), '?');

    // PJP replies: marked as replies, echoing the request's sequence, numbered 1..255 then 1.
    const auto pjp = protocol::pjp::Packet::MakeTagged(64, 1, 0x33, 0, 0x07, 0x12, '?', 0, MakeSharedBytes(),
                                                             "speaker_volume", {}, false);
    ASSERT_TRUE(channel.Write(pjp));
    for (int i = 1; i <= 256; ++i) {
        auto answer = std::dynamic_pointer_cast<protocol::pjp::Packet>(channel.Read());
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->HostSequence(), i <= 255 ? i : 1);
        EXPECT_EQ(answer->SequenceEcho(), 0x33);
        if (i == 1) {
            EXPECT_TRUE(pjp->ParseReply(answer).success);
            EXPECT_EQ(*answer->Payload(), Bytes({13}));
        }
    }

    // Kinds it does not answer.
    channel.SetProtocol("fw-file");
    EXPECT_FALSE(channel.Write(get));
    EXPECT_EQ(channel.StoredRequest(), get);
    EXPECT_THROW(channel.Read(), int);

    // A document that cannot be opened: fourteen 0x01 bytes, whatever the kind.
    MockFile broken(std::string("{\"type\": \"kbr5\"} // comment"), "config");
    ASSERT_FALSE(broken.channel->Write(get));
    EXPECT_EQ(*broken.channel->Read()->WireBytes(), Bytes(14, 0x01));
    EXPECT_TRUE(broken.channel->Write(Config("audio_stream_frames", '?')));
}

// A mock file whose device has audio streams: it answers the stream operations the way a mock
// server does, and records what it was asked.
class StreamingFile : public File {
  public:
    using File::File;
    std::vector<std::uint8_t> InputAudioStreamSubscribe(std::shared_ptr<std::vector<std::uint8_t>> request) override {
        Bytes answer = request ? *request : Bytes{};
        answer.push_back(9);
        return answer;
    }
    std::vector<std::uint8_t> OutputAudioStreamSubscribe(std::uint32_t stream, OutputStreamSettings settings) override {
        output = std::to_string(stream) + "/" + std::to_string(settings.first) + "/" + std::to_string(settings.second) +
                 "/" + std::to_string(settings.third);
        return {0x0A, 0x0B};
    }
    bool AudioStreamUnsubscribe(std::uint32_t stream) override {
        unsubscribed.push_back(stream);
        return stream == 4;
    }
    std::shared_ptr<std::vector<std::uint8_t>> AudioStreamFrames(std::uint32_t stream) override {
        frames.push_back(stream);
        return stream == 0 ? nullptr : MakeSharedBytes({static_cast<std::uint8_t>(stream), 0xF0, 0xF1});
    }
    std::string output;
    std::vector<std::uint32_t> unsubscribed;
    std::vector<std::uint32_t> frames;
};

TEST(MockFileChannelTest, AudioStreamRequestsAreAnsweredByTheStreamOperations) {
    MockFile file(Defaults("kbr7"));
    auto channel = std::make_shared<StreamingFile>(file.transport);
    channel->SetProtocol("config");
    struct Case {
        const char* name;
        Bytes payload;
        Bytes reply;
    };
    const Case cases[] = {
        {"audio_stream_frames", {5, 0, 0, 0}, {5, 0xF0, 0xF1}},
        {"audio_stream_frames", {0, 0, 0, 0}, {}},
        {"audio_stream_frames", {5, 0, 0}, {}},
        {"input_audio_stream_subscribe", {1, 2}, {1, 2, 9}},
        {"output_audio_stream_subscribe", {7, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0xFB, 0xFF, 0xFF, 0xFF}, {0x0A, 0x0B}},
        {"output_audio_stream_subscribe", Bytes(15, 1), {}},
        {"audio_stream_unsubscribe", {4, 0, 0, 0}, {4, 0, 0, 0}},
        {"audio_stream_unsubscribe", {3, 0, 0, 0}, {}},
        {"audio_stream_unsubscribe", {4, 0, 0}, {}},
        {"audio_stream_other", {1}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(c.payload.size()) + " bytes");
        EXPECT_EQ(Ask(*channel, Config(c.name, '?', c.payload)), c.reply);
    }
    EXPECT_EQ(channel->frames, (std::vector<std::uint32_t>{5, 0}));
    EXPECT_EQ(channel->output, "7/1/2/-5");
    EXPECT_EQ(channel->unsubscribed, (std::vector<std::uint32_t>{4, 3}));

    // The audio input channel reads its frames from stream 0xFFFF.
    channel->SetProtocol("audio-stream-in");
    const auto reply = channel->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply->WireBytes(), Bytes({0xFF, 0xF0, 0xF1}));
    EXPECT_EQ(channel->frames.back(), 0xFFFFU);
}

// A mock file that records the order of its opens and closes.
class RecordingFile : public File {
  public:
    using File::File;
    bool Open() override {
        const bool opened = File::Open();
        calls.push_back(opened ? "open" : "open failed");
        return opened;
    }
    bool Close(bool persist) override {
        calls.push_back(persist ? "close persist" : "close");
        return File::Close(persist);
    }
    std::vector<std::string> calls;
};

TEST(MockFileChannelTest, GuardsCloseWhatTheyOpenedAndReplaceInOrder) {
    MockFile file(Defaults("kbr5"));
    RecordingFile channel(file.transport);
    {
        protocol::channel::MockAutoCloseHolder guard(&channel, false);
        EXPECT_TRUE(guard->IsOpen());
        // The old guard closes before the new one opens the document again.
        guard.Replace(true);
        EXPECT_TRUE(guard->Persist());
    }
    EXPECT_EQ(channel.calls, (std::vector<std::string>{"open", "close", "open", "close persist"}));

    fs::remove(file.path);
    channel.calls.clear();
    {
        protocol::channel::MockAutoClose guard(&channel, true);
        EXPECT_FALSE(guard.IsOpen());
    }
    EXPECT_EQ(channel.calls, (std::vector<std::string>{"open failed"}));
    EXPECT_FALSE(fs::exists(file.path));
}

TEST(MockFileChannelTest, FirmwareAnswers) {
    struct Version {
        const char* type;
        const char* version;
        Bytes bytes;
        bool camera;
        bool refused = false;  // a part the reply cannot carry: refused, not cut
    };
    const Version versions[] = {
        {"kbr8", "1.2.300", {1, 2, 0, 0, 1, 0x2C}, false},
        {"kbr6", "1.2.44", {0, 1, 2, 0, 0x2C}, false},
        {"kbr6", "1.2.300", {}, false, true},
        {"kbr8", "1.300.2", {}, false, true},
        {"kbr7", "1.2.-5", {}, false, true},
        {"", "", {0, 0, 0, 0, 0}, false},
        {"kbr7", "1.2", {1, 2, 0, 0, 0, 0}, false},
        {"QMX_SystemHub", "3.4.5", {3, 4, 0, 0, 0, 5}, false},
        {"rk47", "1.2.44", {1, 2, 0x2C}, true},
        {"rk47", "1.2.300", {}, true, true},
        {"generic-uvc", "1.2.300", {0, 0, 0}, true},
        {"mystery", "1.2.3", {}, false},
    };
    for (const auto& v : versions) {
        SCOPED_TRACE(std::string(v.type) + " " + v.version);
        json document = json::object();
        if (*v.type != '\0') {
            document["type"] = v.type;
        }
        if (*v.version != '\0') {
            document["state"]["firmwareVersion"] = v.version;
        }
        MockFile file(document, "fw-version");
        ASSERT_TRUE(file.channel->Write(Config("firmware", '?')));
        if (v.refused) {
            try {
                file.channel->Read();
                ADD_FAILURE() << "answered";
            } catch (const protocol::channel::ChannelFailure& error) {
                EXPECT_NE(std::string(error.what()).find(std::string("\"") + v.version + "\""), std::string::npos)
                    << error.what();
            }
            continue;
        }
        const auto reply = file.channel->Read();
        if (v.camera) {
            const auto camera = std::dynamic_pointer_cast<protocol::camera::Packet>(reply);
            ASSERT_TRUE(camera);
            EXPECT_TRUE(camera->Result().success);
            EXPECT_EQ(camera->Result().payload, v.bytes);
        } else {
            const auto version = std::dynamic_pointer_cast<protocol::firmware_version::Packet>(reply);
            ASSERT_TRUE(version);
            EXPECT_EQ(*version->Received(), v.bytes);
        }
    }
    MockFile load(Defaults("kbr5"), "fw-load");
    const auto command = [](std::uint16_t code) {
        return std::make_shared<protocol::firmware_load::CommandPacket>(
            MakeSharedBytes({0x01, static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code), 0, 0, 0, 0}),
            false);
    };
    const auto status = [&](std::uint16_t code) {
        EXPECT_TRUE(load.channel->Write(command(code)));
        const auto reply = std::dynamic_pointer_cast<protocol::firmware_load::ReplyPacket>(load.channel->Read());
        return reply ? reply->Kind() : -1;
    };
    EXPECT_EQ(status(0x0000), 1);
    EXPECT_EQ(status(0x0500), 1);
    EXPECT_EQ(status(0x0100), 2);
    EXPECT_EQ(status(0x0400), 0);
    int complete = 0;
    for (int i = 0; i < 15; ++i) {
        const int s = status(0x0200);
        EXPECT_TRUE(s == 3 || s == 0xFF);
        complete += s == 3;
    }
    EXPECT_EQ(complete, 1);
    // Camera flash-status polls answer from the same counter.
    auto poll = std::make_shared<protocol::camera::FirmwarePacket>(0, 3);
    ASSERT_TRUE(load.channel->Write(poll));
    EXPECT_EQ(load.channel->Read(), poll);
    EXPECT_EQ(poll->Result().payload.size() + (poll->Result().success ? 1 : 0), 1U);
    load.channel->SetProtocol("fw-load");
    ASSERT_TRUE(load.channel->Write(Config("speaker_volume", '?')));
    EXPECT_THROW(load.channel->Read(), int);

    MockFile transfer(Defaults("kbr5"), "file-transfer");
    ASSERT_TRUE(transfer.channel->Write(nullptr));
    const auto acknowledgement = std::make_shared<protocol::file_transfer::Packet>(0, 0x0100, 0, 0, MakeSharedBytes());
    EXPECT_TRUE(acknowledgement->ParseReply(transfer.channel->Read()).success);
}

TEST(MockFileChannelTest, SetsAreAppliedToTheDocument) {
    for (const auto& c : SetCases()) {
        SCOPED_TRACE(std::string(c.type) + " " + c.name + " " + c.edits.dump());
        const json document = SetCaseDocument(c);
        MockFile file(document);
        EXPECT_EQ(file.channel->Write(Config(c.name, '=', c.payload, c.labels)), c.result);
        EXPECT_EQ(ValueAt(file.Document(), c.path), c.stored.is_null() ? ValueAt(document, c.path) : c.stored);
    }
}

// A request the document took is answered as a device answers it, so that the configuration
// protocol takes the reply as a PJP channel does: a read of a value the document lacks answers
// with no value, an action (write-only in the property list) and a set whose value the document
// cannot render are acknowledged with the request's own payload, and a value is answered with
// what the document now holds.
TEST(MockFileChannelTest, TakenRequestsAreAnsweredSoThatTheProtocolTakesThem) {
    std::vector<PropertyDescriptor> properties(4);
    properties[0].name = "fast_calibration";
    properties[0].writable = 1;
    properties[1].name = "speaker_volume_down";
    properties[1].writable = 1;
    properties[2].name = "speaker_input_level";
    properties[2].readable = 1;
    properties[3].name = "speaker_volume";
    properties[3].readable = properties[3].writable = 1;
    struct Case {
        const char* type;
        const char* name;
        char getSet;
        Bytes payload;
        Bytes reply;
    };
    const Case cases[] = {
        {"kbr7", "fast_calibration", '=', {1}, {1}},
        {"QMX_SystemHub", "speaker_volume_down", '=', {2}, {2}},
        {"QMX_SystemHub", "speaker_input_level", '?', {0}, {}},
        {"kbr7", "speaker_volume", '=', {30}, {30}},
        {"kbr7", "speaker_volume", '?', {}, {13}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.name);
        MockFile file(Defaults(c.type));
        file.channel->SetPropertyList(properties);
        const auto request = Config(c.name, c.getSet, c.payload);
        ASSERT_TRUE(file.channel->Write(request));
        const auto reply = file.channel->Read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply->Payload(), c.reply);
        EXPECT_EQ(reply->GetSetId(), '=');
        const auto result = request->ParseReply(reply);
        EXPECT_TRUE(result.success) << result.statusName << ": " << result.message;
    }
}

// Rows of the command chain that need more than a state edit: a document without its generator
// table, a seed without serial number, and the device's property list.
TEST(MockFileChannelTest, CommandChainRestoresFromTheDefaults) {
    // A location set on a document without a generator table brings the table back.
    json noTable = Defaults("kbr5");
    const json table = noTable["dynamicProperties"];
    noTable.erase("dynamicProperties");
    MockFile location(noTable);
    ASSERT_TRUE(location.channel->Write(Config("location_information", '=', {1})));
    EXPECT_EQ(location.Document()["dynamicProperties"], table);

    // A serial number set on a device whose defaults hold no such state member completes the
    // document from them, keeping what it holds.
    json box = Defaults("kbr6");
    box["state"]["userValue"] = "mine";
    box["state"].erase("speakerTrebleLevel");
    MockFile kbr6(box);
    ASSERT_TRUE(kbr6.channel->Write(Config("serial_number", '=', {'X'})));
    EXPECT_EQ(kbr6.Document()["state"]["userValue"], "mine");
    EXPECT_EQ(kbr6.Document()["state"]["speakerTrebleLevel"], "90");
    EXPECT_EQ(kbr6.Document()["boxAddress"], box["boxAddress"]);

    // A member of the property list comes back from the defaults: a generator entry, or the
    // calibrated bar position for a fast calibration.
    json kbr7 = Defaults("kbr7");
    kbr7["dynamicProperties"].erase("/rt60");
    kbr7["state"]["calibratedSecondBarInfo"] = {{"x", 5}};
    MockFile known(kbr7);
    EXPECT_FALSE(known.channel->Write(Config("rt60", '=', {1})));
    std::vector<PropertyDescriptor> properties(2);
    properties[0].name = "rt60";
    properties[1].name = "fast_calibration";
    known.channel->SetPropertyList(properties);
    ASSERT_TRUE(known.channel->Write(Config("rt60", '=', {1})));
    EXPECT_EQ(known.Document()["dynamicProperties"]["/rt60"], json({"randomRange", 0, 100}));
    ASSERT_TRUE(known.channel->Write(Config("fast_calibration", '?')));
    EXPECT_EQ(known.Document()["state"]["calibratedSecondBarInfo"],
              json({{"x", 0}, {"y", 0}, {"z", 2080}, {"orientation_to_bar0", 2}}));
}

TEST(MockFileChannelTest, RealTimeClockKeepsItsOffsetFromNow) {
    json document = Defaults("kbr5");
    document["state"]["realTimeClock"] = "0";
    MockFile file(document);
    const std::time_t hourAgo = std::time(nullptr) - 3600;
    std::tm local{};
    ASSERT_NE(localtime_r(&hourAgo, &local), nullptr);
    const int year = local.tm_year + 1900;
    const Bytes clock = {static_cast<std::uint8_t>(year % 256), static_cast<std::uint8_t>(year / 256),
                         static_cast<std::uint8_t>(local.tm_mon + 1), static_cast<std::uint8_t>(local.tm_mday),
                         static_cast<std::uint8_t>(local.tm_hour), static_cast<std::uint8_t>(local.tm_min),
                         static_cast<std::uint8_t>(local.tm_sec)};
    ASSERT_TRUE(file.channel->Write(Config("real_time_clock", '=', clock)));
    local.tm_isdst = 0;
    const std::time_t setTime = std::mktime(&local);
    const std::int64_t offset = file.Document()["state"]["realTimeClock"].get<std::int64_t>();
    EXPECT_NEAR(static_cast<double>(offset), static_cast<double>(std::time(nullptr) - setTime), 5.0);

    // The next get answers the clock the set gave, moved on by the time since.
    const Bytes answer = Ask(*file.channel, Config("real_time_clock", '?'));
    ASSERT_EQ(answer.size(), 7U);
    std::tm read{};
    read.tm_year = answer[0] + 256 * answer[1] - 1900;
    read.tm_mon = answer[2] - 1;
    read.tm_mday = answer[3];
    read.tm_hour = answer[4];
    read.tm_min = answer[5];
    read.tm_sec = answer[6];
    read.tm_isdst = -1;
    EXPECT_NEAR(static_cast<double>(std::mktime(&read)), static_cast<double>(hourAgo), 5.0);
}

// The clock stops at the last moment a set of it takes (9999-12-31 23:59:59): it never runs on
// into a date that it would refuse back.
TEST(MockFileChannelTest, RealTimeClockStopsAtTheLastMomentItTakes) {
    std::tm last{};
    last.tm_year = 9999 - 1900;
    last.tm_mon = 11;
    last.tm_mday = 31;
    last.tm_hour = 23;
    last.tm_min = 59;
    last.tm_sec = 59;
    last.tm_isdst = -1;
    const std::int64_t lastMoment = std::mktime(&last);
    const Bytes lastBytes = {9999 % 256, 9999 / 256, 12, 31, 23, 59, 59};
    // Seconds before the clock reaches its last moment: past it, at it, and just before it.
    for (const std::int64_t ahead : {-3600 * 24 * 400LL, -2LL, 0LL, 2LL}) {
        SCOPED_TRACE(ahead);
        json document = Defaults("QMX_SystemHub");
        document["state"]["realTimeClock"] = static_cast<std::int64_t>(std::time(nullptr)) - (lastMoment - ahead);
        MockFile file(document);
        const Bytes answer = Ask(*file.channel, Config("real_time_clock", '?'));
        ASSERT_EQ(answer.size(), 7U);
        if (ahead <= 0) {
            EXPECT_EQ(answer, lastBytes);
        } else {
            EXPECT_EQ((Bytes{answer[0], answer[1], answer[2], answer[3]}), (Bytes{9999 % 256, 9999 / 256, 12, 31}));
        }
    }
}

TEST(MockFileChannelTest, WhatASetStoresTheNextGetAnswers) {
    struct Case {
        const char* name;
        Bytes payload;
        ValueLabels labels;
    };
    const Case cases[] = {
        {"speaker_volume", {25}, {}},
        {"speaker_mute", {1}, {{0, "not_muted"}, {1, "muted"}}},
        {"bar_1_info", Bytes(28, 3), {}},
        {"mac_address", {0, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, {}},
        {"microphone_eq_segment4", {0, 10, 0xFF, 0xFD}, {}},
        {"time", {2, 13, 5, 7}, {}},
        {"pan_value", {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {}},
        {"display_brightness", {0x01, 0x2C}, {}},
    };
    json document = Defaults("kbr7");
    MergeState(document, {{"macAddress", ""}, {"panValue", "0"}, {"time", "12:00:00"}, {"displayBrightness", "0"}});
    MockFile file(document);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(file.channel->Write(Config(c.name, '=', c.payload, c.labels)));
        EXPECT_EQ(Ask(*file.channel, Config(c.name, '?', {}, c.labels)), c.payload);
    }
}

// A hand edit that lands while a request has the document open (between its read and its write)
// is kept: the request's write, made from the older content, is refused instead of replacing it.
TEST(MockFileChannelTest, AHandEditDuringARequestIsNotWrittenOver) {
    MockFile file(Defaults("kbr7"));
    auto& channel = *file.channel;
    ASSERT_TRUE(channel.Open());
    ASSERT_TRUE(channel.SetInt({"state", "speakerVolume"}, 9));

    json edited = file.Document();
    edited["state"]["speakerVolume"] = "4";
    edited["state"]["userValue"] = "mine";
    const std::string next = file.path.string() + ".next";
    std::ofstream(next) << edited.dump();
    fs::rename(next, file.path);

    EXPECT_FALSE(channel.Close(true));
    EXPECT_EQ(file.Document()["state"]["userValue"], "mine");
    EXPECT_EQ(file.Document()["state"]["speakerVolume"], "4");
    // The next request starts from the edited document, and its own write goes through.
    ASSERT_TRUE(channel.Write(Config("speaker_volume", '=', {0, 7})));
    EXPECT_EQ(file.Document()["state"]["speakerVolume"], 7);
    EXPECT_EQ(file.Document()["state"]["userValue"], "mine");
}

// How a hand edit reaches the document: by a rename over it (the safe way), or written into the
// file in place keeping its size and modification time (only its status-change time tells).
enum class HandEdit { kByRename, kInPlaceSameStamp };

// Changes "state"/"userValue" of the file from "edit-0" to "edit-1", the way `how` says.
void EditByHand(const fs::path& path, HandEdit how) {
    std::stringstream read;
    read << std::ifstream(path).rdbuf();
    std::string text = read.str();
    const auto at = text.find("edit-0");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 6, "edit-1");
    if (how == HandEdit::kByRename) {
        const std::string next = path.string() + ".hand";
        std::ofstream(next) << text;
        fs::rename(next, path);
        return;
    }
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
}

// A mock file whose next document write is preceded by a hand edit: the edit lands between the
// request's read of the document and its write.
class HandEditedFile : public File {
  public:
    HandEditedFile(std::shared_ptr<network::transport::FileChannel> transport, fs::path path, HandEdit how)
        : File(std::move(transport)), path_(std::move(path)), how_(how) {}
    bool Close(bool persist) override {
        if (persist && armed) {
            armed = false;
            EditByHand(path_, how_);
        }
        return File::Close(persist);
    }
    bool armed = true;

  private:
    fs::path path_;
    HandEdit how_;
};

// A request whose document write is refused because the document was edited meanwhile: a set
// fails, saying so; a get, which only stores the defaults it filled in, still answers; a bar's
// firmware-load reset, whose request is its restart, succeeds once the bar restarted (the version
// it writes back is its own), and says why the version was not stored. Either way the edit stays,
// and the next request goes on from it.
TEST(MockFileChannelTest, ARequestWhoseWriteWasRefusedFails) {
    timing::ScopedScale scale{0.01};  // the firmware-load reset's power cycle
    struct Request {
        const char* what;
        const char* kind;
        std::function<std::shared_ptr<protocol::Packet>()> make;
        mock::KeyPath path;  // what the request would have written
        bool changes;        // whether the request says why when its write is refused
        bool answered;       // its answer then
    };
    const Request requests[] = {
        {"a set", "config", [] { return Config("speaker_volume", '=', {0, 7}); }, {"state", "speakerVolume"}, true, false},
        {"a get that restores a missing member", "config", [] { return Config("speaker_bass_level", '?'); },
         {"state", "speakerBassLevel"}, false, true},
        {"a firmware-load reset", "fw-load",
         [] {
             return std::make_shared<protocol::firmware_load::CommandPacket>(
                 MakeSharedBytes({0x01, 0x03, 0x00, 0, 0, 0, 0}), false);
         },
         {"state", "firmwareVersion"}, true, true},
    };
    for (const HandEdit how : {HandEdit::kByRename, HandEdit::kInPlaceSameStamp}) {
        for (const auto& r : requests) {
            SCOPED_TRACE(std::string(r.what) + (how == HandEdit::kByRename ? ", edit by rename" : ", edit in place"));
            json document = Defaults("kbr7");
            document["state"]["userValue"] = "edit-0";
            document["state"].erase("speakerBassLevel");
            document["state"]["firmwareVersion"] = "1.0.0";
            MockFile file(document, r.kind);
            HandEditedFile channel(file.transport, file.path, how);
            channel.SetProtocol(r.kind);
            channel.SetFirmwareVersion("9.9.9");

            EXPECT_EQ(channel.Write(r.make()), r.answered);
            if (r.changes) {
                EXPECT_NE(channel.FailureText().find("changed meanwhile"), std::string::npos) << channel.FailureText();
            } else {
                EXPECT_EQ(channel.FailureText(), "");
            }
            const json edited = file.Document();
            EXPECT_EQ(edited["state"]["userValue"], "edit-1");
            EXPECT_EQ(ValueAt(edited, r.path), ValueAt(document, r.path));

            // Without an edit in its way the same request goes through, over the edit.
            EXPECT_TRUE(channel.Write(r.make())) << channel.FailureText();
            const json after = file.Document();
            EXPECT_EQ(after["state"]["userValue"], "edit-1");
            EXPECT_NE(ValueAt(after, r.path), ValueAt(document, r.path));
        }
    }
}

// Counts the pauses (sleeps of the time helper) the calling thread makes while it
// lives.
class ThisThreadWaits {
  public:
    ThisThreadWaits() {
        timing::SetSleepObserver([this, self = std::this_thread::get_id()](timing::Duration) {
            count_ += std::this_thread::get_id() == self;
        });
    }
    ~ThisThreadWaits() { timing::SetSleepObserver({}); }
    ThisThreadWaits(const ThisThreadWaits&) = delete;
    ThisThreadWaits& operator=(const ThisThreadWaits&) = delete;
    int Count() const { return count_.load(); }

  private:
    std::atomic<int> count_{0};
};

// What a read fills in by itself (the defaults a get restores, a seed's missing members, the
// generated values of a camera) is written only when no other writer of the folder holds its
// lock: while one does, the request is answered from memory at once, without waiting, and the
// file stays as it is; the next such request once the lock is free writes it.
TEST(MockFileChannelTest, ReadsNeverWaitForTheWritersLock) {
    timing::ScopedScale scale{0.01};
    json restores = Defaults("kbr7");
    restores["state"].erase("speakerBassLevel");
    json rk47 = Defaults("rk47");
    rk47.erase("dynamicProperties");
    struct Case {
        const char* what;
        json document;
        const char* kind;
        std::function<void(File&)> read;
        mock::KeyPath filled;  // what the read fills in; empty: it writes the document as it is
    };
    const auto ask = [](std::shared_ptr<protocol::Packet> request) {
        return [request](File& channel) { Ask(channel, request); };
    };
    const Case cases[] = {
        {"a get that restores a missing member", restores, "config", ask(Config("speaker_bass_level", '?')),
         {"state", "speakerBassLevel"}},
        {"the first get of a seed",
         json{{"type", "kbr5"}, {"buildType", "release"}, {"serialNumber", "S1"},
              {"state", {{"firmwareVersion", "1.4.67187"}}}},
         "config", ask(Config("speaker_treble_level", '?')), {"state", "speakerTrebleLevel"}},
        {"a camera's version read", rk47, "fw-version", ask(Config("firmware", '?')), {}},
        {"a USB speed read", restores, "config",
         [](File& channel) { protocol::channel::GetMockUsbSpeed(channel); }, {"state", "usbSpeed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json document = c.document;
        if (document["state"].is_object()) {
            document["state"].erase("usbSpeed");
        }
        MockFile file(document, c.kind);
        const std::string before = file.Text();
        const ThisThreadWaits waits;
        HeldWritersLock peer(file.dir.Path());
        ASSERT_TRUE(peer.Held()) << peer.Why();
        c.read(*file.channel);
        EXPECT_EQ(waits.Count(), 0);
        EXPECT_EQ(file.Text(), before);

        peer.Release();
        struct stat held {};
        ASSERT_EQ(::stat(file.path.c_str(), &held), 0);
        c.read(*file.channel);
        struct stat after {};
        ASSERT_EQ(::stat(file.path.c_str(), &after), 0);
        EXPECT_NE(after.st_ino, held.st_ino);
        if (!c.filled.empty()) {
            EXPECT_TRUE(ValueAt(file.Document(), c.filled) != json()) << file.Text().substr(0, 200);
        }
    }
}

// What a read fills in and cannot write while another writer holds the folder's lock is the
// document's for the whole process: every channel of the file answers from it (a value drawn is
// never drawn anew), and the next request of the process that writes the document (a read, a set,
// a reset) writes it. A seed's identity, drawn at its first read, waits its turn before that, as a
// set does.
TEST(MockFileChannelTest, WhatAReadFillsInIsKeptUntilTheNextWriteTakesItToTheFile) {
    timing::ScopedScale scale{0.01};
    json member = Defaults("kbr7");
    member["state"].erase("speakerBassLevel");
    const json seed = {{"type", "kbr5"}, {"buildType", "release"}, {"state", {{"firmwareVersion", "1.4.67187"}}}};
    struct Filled {
        const char* what;
        json document;
        const char* request;     // the get that fills it in
        mock::KeyPath path;      // where
        bool waits;              // the read waits its turn first
    };
    const Filled filled[] = {
        {"a seed's identity", seed, "serial_number", {"serialNumber"}, true},
        {"a member a get restores", member, "speaker_bass_level", {"state", "speakerBassLevel"}, false},
    };
    struct Next {
        const char* what;
        std::shared_ptr<protocol::Packet> request;
    };
    const Next nexts[] = {
        {"a get", Config("firmware_version", '?')},
        {"a set", Config("speaker_volume", '=', {0, 9})},
        {"a reset", Config("restore_defaults", '=')},
    };
    for (const Filled& f : filled) {
        for (const Next& next : nexts) {
            SCOPED_TRACE(std::string(f.what) + ", then " + next.what);
            MockFile file(f.document);
            // Another connection's channel on the same file, as a device's own channels are beside
            // the one that probed its id.
            auto other = std::make_shared<File>(std::make_shared<network::transport::FileChannel>(Wide(file.path)));
            other->SetProtocol("config");
            const std::string before = file.Text();
            const ThisThreadWaits waits;
            HeldWritersLock peer(file.dir.Path());
            ASSERT_TRUE(peer.Held()) << peer.Why();

            const Bytes answered = Ask(*file.channel, Config(f.request, '?'));
            EXPECT_EQ(waits.Count() > 0, f.waits);
            EXPECT_EQ(file.Text(), before);
            EXPECT_EQ(Ask(*other, Config(f.request, '?')), answered);
            EXPECT_EQ(Ask(*file.channel, Config(f.request, '?')), answered);
            EXPECT_EQ(file.Text(), before);

            peer.Release();
            ASSERT_TRUE(other->Write(next.request)) << other->FailureText();
            other->Read();
            const json written = ValueAt(file.Document(), f.path);
            ASSERT_TRUE(written.is_string()) << file.Text().substr(0, 300);
            EXPECT_EQ(Ask(*file.channel, Config(f.request, '?')), answered);
            EXPECT_EQ(Ask(*other, Config(f.request, '?')), answered);
            EXPECT_EQ(ValueAt(file.Document(), f.path), written);
        }
    }
}

// A document within the nesting limit whose written form would be larger than the 16 MiB that a
// read takes (its indentation grows with the depth of what it holds) is not written: the set
// fails saying why, and the file stays as it was.
TEST(MockFileChannelTest, ASetNeverWritesMoreThanAReadTakes) {
    json nest = json::array();
    for (int level = 1; level < 250; ++level) {
        nest = json::array({nest});
    }
    json document = Defaults("kbr7");
    document["deep"] = json::array();
    for (int i = 0; i < 140; ++i) {
        document["deep"].push_back(nest);
    }
    MockFile file(document.dump(), "config");
    const std::string before = file.Text();
    EXPECT_FALSE(file.channel->Write(Config("speaker_volume", '=', {0, 7})));
    EXPECT_NE(file.channel->FailureText().find("16 MiB"), std::string::npos) << file.channel->FailureText();
    const std::string after = file.Text();
    EXPECT_TRUE(after == before) << "the document now holds " << after.size() << " bytes, not " << before.size();
}

// A document a set writes is one a read takes: a seed of exactly as many values as a read takes,
// to which the set would add a member, is not written; the set fails saying why, and the file stays
// as it was (and is still read). The same seed with the member present takes the set.
TEST(MockFileChannelTest, ASetNeverWritesADocumentOfMoreValuesThanAReadTakes) {
    for (const bool present : {false, true}) {
        SCOPED_TRACE(present ? "the member is there" : "the member is added");
        json document = Defaults("kbr7");
        if (!present) {
            document["state"].erase("speakerVolume");
        }
        document["padding"] = json::array();
        const std::size_t base = CountValues(document);
        document["padding"] = std::vector<int>(network::transport::kMaxDocumentValues - base, 0);
        ASSERT_EQ(CountValues(document), network::transport::kMaxDocumentValues);
        MockFile file(document.dump(), "config");
        const std::string before = file.Text();
        EXPECT_EQ(file.channel->Write(Config("speaker_volume", '=', {7})), present) << file.channel->FailureText();
        if (present) {
            EXPECT_EQ(file.Document()["state"]["speakerVolume"], "7");
            continue;
        }
        EXPECT_NE(file.channel->FailureText().find("holds more than 1000000 values"), std::string::npos)
            << file.channel->FailureText();
        EXPECT_TRUE(file.Text() == before);
        EXPECT_TRUE(network::transport::DocumentStore::For(file.path)->Load().document);
    }
}

// What a read fills in by itself and cannot write, because the document would pass a bound of a
// read (its number of values, its size), is kept for the readers of the unchanged file: the next
// read answers from it instead of filling it in again, a copy of the whole document each time (a
// device polled every second did so at every poll). The file stays as it was; an edit of it is
// read as usual.
TEST(MockFileChannelTest, FillInsThatCannotBeWrittenAreKeptForTheUnchangedFile) {
    struct Case {
        const char* name;
        std::function<void(json&)> fill;  // brings the document to the bound
    };
    const Case cases[] = {
        {"values",
         [](json& document) {
             document["padding"] = json::array();
             const std::size_t base = CountValues(document);
             document["padding"] = std::vector<int>(network::transport::kMaxDocumentValues - base, 0);
         }},
        {"size",
         [](json& document) {
             document["padding"] = "";
             const std::size_t base = network::transport::DocumentText(document).size();
             document["padding"] = std::string(network::transport::kMaxDocumentBytes - base - 4, 'x');
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json document = Defaults("kbr7");
        document["state"].erase("speakerVolume");
        c.fill(document);
        MockFile file(document.dump(), "config");
        // Written a while ago, as a document a device has been reading for some time: its content
        // read once is shared, not read again at every request.
        fs::last_write_time(file.path, fs::last_write_time(file.path) - std::chrono::seconds(10));
        const std::string before = file.Text();
        const auto store = network::transport::DocumentStore::For(file.path);

        EXPECT_EQ(Ask(*file.channel, Config("speaker_volume", '?')), Bytes({13}));
        EXPECT_TRUE(file.Text() == before);
        const auto kept = store->Load().document;
        ASSERT_TRUE(kept);
        EXPECT_TRUE(kept->at("state").value("speakerVolume", json()) == "13");
        // Answered from it: nothing filled in again, nothing else handed out.
        EXPECT_EQ(Ask(*file.channel, Config("speaker_volume", '?')), Bytes({13}));
        EXPECT_TRUE(store->Load().document == kept);
        EXPECT_TRUE(file.Text() == before);

        // An edit of the file is what readers get.
        document["state"]["speakerVolume"] = "21";
        document["padding"] = 0;
        file.dir.Write("device.json", document.dump());
        EXPECT_TRUE(WaitUntil([&] { return Ask(*file.channel, Config("speaker_volume", '?')) == Bytes({21}); },
                              std::chrono::milliseconds(5000)));
    }
}

TEST(MockFileChannelTest, PersistenceDefaultsAndIdentity) {
    json document = Defaults("kbr7");
    document["state"]["userValue"] = "mine";
    MockFile file(document);
    const std::string before = file.Text();

    // A get writes nothing; a set writes the document indented by 2.
    EXPECT_EQ(Ask(*file.channel, Config("speaker_volume", '?')), Bytes({13}));
    EXPECT_EQ(file.Text(), before);
    ASSERT_TRUE(file.channel->Write(Config("speaker_volume", '=', {0, 7})));
    EXPECT_EQ(file.Text().substr(0, 4), "{\n  ");
    EXPECT_EQ(file.Document()["state"]["speakerVolume"], 7);

    // A change through the operations is lost without persist, kept with it.
    auto& channel = *file.channel;
    ASSERT_TRUE(channel.Open());
    ASSERT_TRUE(channel.SetInt({"state", "speakerVolume"}, 9));
    ASSERT_TRUE(channel.Close(false));
    ASSERT_TRUE(channel.Open());
    EXPECT_EQ(channel.GetInt({"state", "speakerVolume"}), 7);
    ASSERT_TRUE(channel.SetInt({"state", "speakerVolume"}, 9));
    ASSERT_TRUE(channel.Close(true));
    EXPECT_TRUE(channel.Close(true));
    EXPECT_EQ(file.Document()["state"]["speakerVolume"], 9);

    // An edit by hand is seen by the next request.
    json edited = file.Document();
    edited["state"]["speakerVolume"] = "11";
    std::ofstream(file.path) << edited.dump();
    EXPECT_EQ(Ask(channel, Config("speaker_volume", '?')), Bytes({11}));

    // A document that cannot be serialised is not written.
    ASSERT_TRUE(channel.Open());
    channel.SetString({"state", "bad"}, std::string("\xFF\xFE"));
    EXPECT_FALSE(channel.Close(true));
    EXPECT_FALSE(file.Document()["state"].contains("bad"));

    // Restoring defaults keeps the identity.
    ASSERT_TRUE(channel.Write(Config("restore_defaults", '?')));
    const json restored = file.Document();
    EXPECT_EQ(restored["serialNumber"], document["serialNumber"]);
    EXPECT_EQ(restored["state"]["boxAddress"], document["state"]["boxAddress"]);
    EXPECT_EQ(restored["state"]["barAddressPrimary"], document["state"]["barAddressPrimary"]);
    EXPECT_FALSE(restored["state"].contains("userValue"));

    // A seed without a serial number gets what it lacks and keeps what its user wrote.
    MockFile seed(json{{"type", "kbr5"}, {"buildType", "release"}, {"state", {{"speakerVolume", "4"}}}});
    ASSERT_TRUE(seed.channel->Write(Config("serial_number", '?')));
    const json seeded = seed.Document();
    EXPECT_EQ(seeded["state"]["speakerVolume"], "4");
    EXPECT_EQ(seeded["state"]["speakerBassLevel"], "25");
    EXPECT_TRUE(seeded["serialNumber"].is_string());

    // Defaults of a document without type are a kbr6 in development; of an unknown type, partial.
    MockFile bare(json{{"state", json::object()}});
    EXPECT_EQ(bare.channel->Open(), true);
    EXPECT_EQ(bare.channel->ExistsInDefaults({"state", "firmwareVersion"}), 3);
    ASSERT_TRUE(bare.channel->ResetToDefault({"state", "firmwareVersion"}));
    EXPECT_EQ(bare.channel->GetString({"state", "firmwareVersion"}), "103.1.79");
    MockFile unknown(json{{"type", "mystery"}, {"serialNumber", "S1"}});
    ASSERT_TRUE(unknown.channel->Open());
    EXPECT_EQ(unknown.channel->ExistsInDefaults({"serialNumber"}), 0);
    EXPECT_EQ(unknown.channel->ExistsInDefaults({"serialNumber"}), 3);
    EXPECT_EQ(unknown.channel->ExistsInDefaults({"buildType"}), 3);

    // A generic camera's defaults keep its ids and name.
    MockFile camera(json{{"type", "generic-uvc"}, {"buildType", "release"}, {"friendlyName", "Cam"},
                         {"state", {{"vid", "0x1234"}, {"pid", "0x5678"}}}});
    ASSERT_TRUE(camera.channel->Open());
    camera.channel->RestoreDefaults();
    EXPECT_EQ(camera.channel->GetString({"state", "vid"}), "0x1234");
    EXPECT_EQ(camera.channel->GetString({"friendlyName"}), "Cam");
}

TEST(MockFileChannelTest, PowerCycleTakesTheDeviceAwayAndBack) {
    timing::ScopedScale scale{0.2};
    MockFile file(Defaults("kbr5"), "fw-load");
    const std::string before = file.Text();
    network::physical::FileConnectionMonitor monitor({}, {}, 10);
    EventRecorder events(monitor);
    bool added = false;
    monitor.AddDirectory(Wide(file.dir.Path()), added);
    monitor.Start();
    ASSERT_TRUE(events.WaitFor(Wide(file.path), true));

    file.channel->SetFirmwareVersion("9.8.7");
    // The firmware-load reset stores the loaded version and power-cycles the file.
    auto reset = std::async(std::launch::async, [&] {
        return file.channel->Write(std::make_shared<protocol::firmware_load::CommandPacket>(
            MakeSharedBytes({0x01, 0x03, 0x00, 0, 0, 0, 0}), false));
    });
    // Meanwhile the document waits under a name that is no device file, held by the restart:
    // it is still the document of its place for the monitor, whose passes (one that meets
    // another document written beside it) announce nothing of it.
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(file.path.string() + ".power-cycle"); }));
    const fs::path beside = file.dir.Write("beside.json", Defaults("kbr7").dump());
    ASSERT_TRUE(events.WaitFor(Wide(beside), true));
    EXPECT_TRUE(fs::exists(file.path.string() + ".power-cycle"));
    EXPECT_TRUE(reset.get());
    EXPECT_EQ(events.Count(Wide(file.path), false), 0u);
    EXPECT_EQ(events.Count(Wide(file.path), true), 1u);
    EXPECT_EQ(file.Document()["state"]["firmwareVersion"], "9.8.7");
    EXPECT_FALSE(fs::exists(file.path.string() + ".power-cycle"));

    // A plain power cycle leaves the file byte for byte as it was.
    const std::string loaded = file.Text();
    file.channel->PowerCycle();
    EXPECT_EQ(file.Text(), loaded);
    EXPECT_NE(loaded, before);
    // A document put in the place during the wait (another device's, a program's) stays: the one
    // that waited is kept beside it, and nothing is lost.
    auto cycle = std::async(std::launch::async, [&] { file.channel->PowerCycle(); });
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(file.path.string() + ".power-cycle"); }));
    const std::string other = Defaults("rk47").dump();
    {
        std::ofstream(file.path.string() + ".part") << other;
    }
    fs::rename(file.path.string() + ".part", file.path);
    cycle.get();
    EXPECT_EQ(file.Text(), other);
    std::ifstream kept(file.path.string() + ".kept");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), loaded);
    EXPECT_FALSE(fs::exists(file.path.string() + ".power-cycle"));
    fs::remove(file.path.string() + ".kept");
    // A missing file is left alone, and no restart took place.
    fs::remove(file.path);
    EXPECT_FALSE(file.channel->PowerCycle());
    EXPECT_FALSE(fs::exists(file.path));
    monitor.Stop();
}

// A restart never replaces a file on its way out either: a document left under the aside name by a
// restart that was cut short (no process holds it) is kept beside the place, which the restarting
// document holds, and the restart goes on. A restart answers whether the device went away.
TEST(MockFileChannelTest, ARestartKeepsADocumentLeftAsideByAnInterruptedOne) {
    timing::ScopedScale scale{0.01};
    MockFile file(Defaults("kbr7"));
    const std::string current = file.Text();
    const std::string earlier = R"({"type":"kbr7","note":"left by a killed restart"})";
    {
        std::ofstream(file.path.string() + ".power-cycle") << earlier;
    }
    EXPECT_TRUE(file.channel->PowerCycle());
    EXPECT_EQ(file.Text(), current);
    std::ifstream kept(file.path.string() + ".kept");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), earlier);
    EXPECT_FALSE(fs::exists(file.path.string() + ".power-cycle"));

    // A document that another restart holds aside is not there to restart.
    network::transport::SetAsideDocument held;
    ASSERT_TRUE(held.SetAside(file.path));
    EXPECT_FALSE(file.channel->PowerCycle());
    EXPECT_EQ(held.PutBack(), network::transport::SetAsideDocument::Return::kPutBack);
    EXPECT_EQ(file.Text(), current);
}

// A channel is the device of the product it first read. When its file holds another product's
// document (put in its place, with the same serial), the channel's requests fail saying so until
// its own product is back: nothing is stored into the other document, no set is answered as if
// it had been kept, and a restart does not move the other document aside.
TEST(MockFileChannelTest, AChannelAnswersOnlyFromADocumentOfItsOwnProduct) {
    timing::ScopedScale scale{0.01};
    json bar = Defaults("kbr7");
    bar["state"]["speakerBassLevel"] = "50";
    MockFile file(bar);
    ASSERT_EQ(Ask(*file.channel, Config("speaker_bass_level", '?')), Bytes({50}));

    json camera = Defaults("rk47");
    camera["serialNumber"] = bar["serialNumber"];
    const std::string other = camera.dump(2);
    {
        std::ofstream(file.path.string() + ".part") << other;
    }
    fs::rename(file.path.string() + ".part", file.path);
    EXPECT_FALSE(file.channel->Write(Config("speaker_bass_level", '=', {33})));
    EXPECT_NE(file.channel->FailureText().find("rk47"), std::string::npos) << file.channel->FailureText();
    EXPECT_EQ(Ask(*file.channel, Config("speaker_bass_level", '?')), Bytes{});
    const auto listed = fs::last_write_time(file.dir.Path());  // a rename aside and back changes it
    file.channel->PowerCycle();
    EXPECT_EQ(fs::last_write_time(file.dir.Path()), listed);
    EXPECT_EQ(file.Text(), other);

    // Its own product back: it answers again.
    {
        std::ofstream(file.path.string() + ".part") << bar.dump(2);
    }
    fs::rename(file.path.string() + ".part", file.path);
    EXPECT_EQ(Ask(*file.channel, Config("speaker_bass_level", '=', {33})), Bytes({33}));
    EXPECT_EQ(file.Document()["state"]["speakerBassLevel"], "33");
}

TEST(MockFileChannelTest, ChannelsOfOneFileLoseNoUpdate) {
    json document = Defaults("kbr7");
    for (int t = 0; t < 4; ++t) {
        document["state"]["counter" + std::to_string(t)] = "0";
    }
    document["state"].erase("usbSpeed");
    MockFile file(document);
    std::vector<std::shared_ptr<File>> channels = {file.channel};
    for (const char* kind : {"config", "config", "config"}) {
        channels.push_back(file.Another(kind));
    }
    constexpr int kSets = 250;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            auto& channel = *channels[static_cast<std::size_t>(t)];
            const std::string name = "counter_" + std::to_string(t);
            for (int i = 1; i <= kSets; ++i) {
                channel.Lock();
                const bool stored = channel.Write(Config(name, '=', {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}));
                const auto reply = channel.Read();
                channel.Unlock();
                if (!stored || !reply || reply->Payload()->size() != 1) {
                    ++failures;
                }
            }
        });
    }
    threads.emplace_back([&] {
        auto speedChannel = file.Another("config");
        for (int i = 0; i < 100; ++i) {
            if (protocol::channel::GetMockUsbSpeed(*speedChannel) != 3) {
                ++failures;
            }
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    const json after = file.Document();
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(after["state"]["counter" + std::to_string(t)], kSets) << t;
    }
    EXPECT_EQ(after["state"]["usbSpeed"], 3);
    EXPECT_EQ(after["state"]["usbSpeedMode"], 2);
}

// A document that is valid JSON but no object answers every request as a failure.
TEST(MockFileChannelTest, ADocumentThatIsNoObjectAnswersNothing) {
    for (const char* text : {"[1]", "7", "\"text\"", "null"}) {
        SCOPED_TRACE(text);
        MockFile file(std::string(text), "config");
        EXPECT_FALSE(file.channel->Write(Config("voice_amplification_level", '?')));
        EXPECT_FALSE(file.channel->Write(Config("speaker_bass_level", '=', {3})));
        EXPECT_EQ(file.Text(), text);
    }
}

// A document whose defaults cannot be built (a member of the wrong kind) fails every request that
// needs them, naming the file and the member, and is said on the standard output once per content
// of the file, however many requests and channels meet it; a channel whose user says it itself
// keeps it unsaid.
TEST(MockFileChannelTest, ADocumentThatCannotBeUsedIsSaidOncePerContent) {
    const struct {
        json document;
        const char* fault;
    } cases[] = {
        {{{"type", "kbr7"}, {"serialNumber", 12345}}, "\"serialNumber\" is a number, not a text"},
        {{{"type", "kbr6"}, {"boxAddress", nullptr}}, "\"boxAddress\" is null, not a text"},
        {{{"type", "kbr7"}, {"buildType", {1}}}, "\"buildType\" is a list, not a text"},
        {{{"type", "kbr5"}, {"state", {{"firmwareVersion", true}}}}, "\"state\".\"firmwareVersion\" is a boolean, not a text"},
        {{{"type", "rk47"}, {"serialNumber", "A1"}, {"state", {{"iotBlock", json::object()}}}},
         "\"state\".\"iotBlock\" is an object, not a text"},
        {{{"type", "QMX_SystemHub"}, {"QMX_AudioBar_count", "2"}}, "\"QMX_AudioBar_count\" is a text, not a number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document.dump());
        StdoutCapture printed;
        MockFile file(c.document);
        const std::string named = "The mock document \"" + file.path.string() + "\"";
        const auto other = file.Another("config");
        for (const auto& channel : {file.channel, other, file.channel}) {
            EXPECT_FALSE(channel->Write(Config("speaker_volume", '?')));
            EXPECT_EQ(channel->FailureText(), named + " could not take \"speaker_volume\": " + c.fault);
        }
        EXPECT_EQ(printed.Text(), named + " cannot be used: " + c.fault + "\n");
        EXPECT_EQ(file.Document(), c.document);

        // Changed and still of no use: said once more.
        json changed = c.document;
        changed["userValue"] = "edited";
        file.dir.Write("device.json", changed.dump());
        EXPECT_FALSE(other->Write(Config("speaker_volume", '?')));
        EXPECT_FALSE(file.channel->Write(Config("speaker_volume", '?')));
        const std::string twice = named + " cannot be used: " + c.fault + "\n" + named + " cannot be used: " + c.fault + "\n";
        EXPECT_EQ(printed.Text(), twice);

        // Kept unsaid by a channel whose user says it.
        changed["userValue"] = "edited again";
        file.dir.Write("device.json", changed.dump());
        const auto quiet = file.Another("config");
        quiet->KeepFaultsUnsaid();
        EXPECT_FALSE(quiet->Write(Config("speaker_volume", '?')));
        EXPECT_EQ(quiet->UnsaidFault(), c.fault);
        EXPECT_EQ(printed.Text(), twice);
    }
}

// The identity rows of a kbr6 or dual bar add only what the document lacks: the user's values,
// members of their own and the bar addresses stay.
TEST(MockFileChannelTest, IdentityRowsKeepWhatTheDocumentHolds) {
    for (const char* type : {"kbr6", "dual-kbr"}) {
        for (const char getSet : {'?', '='}) {
            SCOPED_TRACE(std::string(type) + " " + getSet);
            json document = Defaults(type);
            document["state"]["speakerVolume"] = "7";
            document["state"]["userValue"] = "mine";
            document["state"].erase("speakerBassLevel");
            MockFile file(document);
            file.channel->Write(Config("serial_number", getSet, getSet == '=' ? Bytes{'X'} : Bytes{}));
            const json after = file.Document();
            EXPECT_EQ(after["state"]["speakerVolume"], "7");
            EXPECT_EQ(after["state"]["userValue"], "mine");
            EXPECT_EQ(after["state"]["barAddressPrimary"], document["state"]["barAddressPrimary"]);
            EXPECT_EQ(after["state"]["barAddressSecondary"], document["state"]["barAddressSecondary"]);
            EXPECT_EQ(after["boxAddress"], document["boxAddress"]);
            // What it lacked comes from the defaults.
            EXPECT_EQ(after["state"]["speakerBassLevel"], Defaults(type)["state"]["speakerBassLevel"]);
        }
    }
}

// ---- The identity of a document -------------------------------------------------------------
// The id that IdentityOf reads from a document is the id its device answers (its id property,
// decoded as the device decodes it) for every form a document may give it in; and a device's
// channel neither reads nor writes a document of another device that took its document's place,
// renamed over it or written in place.

// The id a device reads from its document: the reply of its id property, decoded as its
// configuration commands decode it; empty when it reads none.
std::string IdTheDeviceReads(const json& document) {
    TempDir dir;
    const fs::path path = dir.Write("device.json", document.dump(2));
    auto channel = std::make_shared<protocol::channel::File>(std::make_shared<network::transport::FileChannel>(Wide(path)));
    channel->SetProtocol("config");
    const std::string type = document.value("type", "");
    const bool address = type == "kbr6" || type == "dual-kbr";
    const bool camera = type == "rk47" || type == "generic-uvc";
    const Bytes reply = Ask(*channel, Config(address ? "box_address" : camera ? "camera_serial_number" : "serial_number", '?'));
    auto response = device::command::MakeResponse("Success");
    response->replyPayload = reply;
    const device::configuration::Labels labels;
    if (address) {
        device::configuration::codec::DecodeUpperHex(*response, {labels, false});
    } else {
        device::configuration::codec::DecodeSerialText(*response, {labels, false});
    }
    return response->valueText == device::configuration::codec::kFailedToGetString ? std::string() : response->valueText;
}

TEST(DocumentIdentityTest, TheIdOfADocumentIsTheIdItsDeviceAnswers) {
    const struct {
        const char* what;
        json document;
        const char* id;
    } cases[] = {
        {"a serial number", {{"type", "kbr5"}, {"serialNumber", "MK101K07A770001"}}, "MK101K07A770001"},
        {"a serial number at the top and another in \"state\"",
         {{"type", "kbr7"}, {"serialNumber", "S1"}, {"state", {{"serialNumber", "S2"}}}}, "S1"},
        {"a serial number beside a stray box address", {{"type", "kbr8"}, {"serialNumber", "S1"}, {"boxAddress", "S2"}}, "S1"},
        {"a serial number with spaces and a trailing tab", {{"type", "kbr5"}, {"serialNumber", " S 1 \t"}}, "S1"},
        {"a camera's serial number", {{"type", "rk47"}, {"serialNumber", "MK103K07A770003"}}, "MK103K07A770003"},
        {"a hub's serial number", {{"type", "QMX_SystemHub"}, {"buildType", "development"}, {"serialNumber", "MK104K07A770004"}},
         "MK104K07A770004"},
        {"an address with colons in lower case", {{"type", "kbr6"}, {"state", {{"boxAddress", "00:11:22:33:51:a5"}}}},
         "0011223351A5"},
        {"an address with colons in upper case", {{"type", "dual-kbr"}, {"state", {{"boxAddress", "00:11:22:33:51:A5"}}}},
         "0011223351A5"},
        {"an address without separators, in lower case", {{"type", "kbr6"}, {"state", {{"boxAddress", "0011223351a5"}}}},
         "0011223351A5"},
        {"an address with dots", {{"type", "kbr6"}, {"state", {{"boxAddress", "00.11.22.33.51.a5"}}}}, "0011223351A5"},
        {"an address in \"state\" and another at the top",
         {{"type", "kbr6"}, {"boxAddress", "00:11:22:33:51:b9"}, {"state", {{"boxAddress", "00:11:22:33:51:a5"}}}},
         "0011223351A5"},
        {"the zero address", {{"type", "kbr6"}, {"state", {{"boxAddress", "0"}}}}, "000000000000"},
        {"an address cut short", {{"type", "kbr6"}, {"state", {{"boxAddress", "00:11:zz:33"}}}}, "0011"},
        {"a serial number that is a number", {{"type", "kbr5"}, {"serialNumber", 12}}, ""},
        {"an empty serial number", {{"type", "kbr5"}, {"serialNumber", ""}}, ""},
    };
    const StdoutCapture quiet;  // what the channel says of unusable documents
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(network::transport::IdentityOf(c.document).id, c.id);
        EXPECT_EQ(network::transport::IdentityOf(c.document).product, c.document.value("type", ""));
        EXPECT_EQ(IdTheDeviceReads(c.document), c.id);
    }
}

TEST(DocumentIdentityTest, ADevicesChannelNeitherReadsNorWritesADocumentOfAnotherDevice) {
    const json own = Defaults("kbr7", "release", "MK102K07A770001");
    json anotherSerial = own;
    anotherSerial["serialNumber"] = "MK102K07A770002";  // its "state" still names the device
    json sameInAnotherForm = own;
    sameInAnotherForm["state"]["serialNumber"] = "MK102K07A770009";  // the device reads the top
    const json anotherProduct = Defaults("kbr5", "release", "MK102K07A770001");
    const struct {
        const char* what;
        const json& document;
        bool another;
    } cases[] = {
        {"another serial number", anotherSerial, true},
        {"another product with the device's id", anotherProduct, true},
        {"the device's serial number, another one in \"state\"", sameInAnotherForm, false},
    };
    for (const bool inPlace : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (inPlace ? ", written in place" : ", renamed over it"));
            MockFile file(own);
            const std::string serial = own["serialNumber"];
            ASSERT_EQ(Ask(*file.channel, Config("serial_number", '?')), Bytes(serial.begin(), serial.end()));
            // The content the channel read, from which a write of it is made.
            const network::transport::FileStamp read = file.transport->LoadDocument().stamp;
            json placed = c.document;
            placed["state"]["speakerBassLevel"] = "21";
            if (inPlace) {
                WriteInPlace(file.path, placed.dump(2));
            } else {
                fs::rename(file.dir.Write("device.json.new", placed.dump(2)), file.path);
            }
            const bool set = file.channel->Write(Config("speaker_bass_level", '=', {77}));
            EXPECT_EQ(set, !c.another) << file.channel->FailureText();
            EXPECT_EQ(file.Document()["state"]["speakerBassLevel"], c.another ? "21" : "77");
            if (c.another) {
                EXPECT_NE(file.channel->FailureText().find("now holds a"), std::string::npos) << file.channel->FailureText();
                // A write made from the content read before is refused under the folder's lock
                // for what the file holds now, and writes nothing.
                std::string failure;
                const std::string text = own.dump(2);
                EXPECT_FALSE(file.transport->StoreDocument(text, std::make_shared<const json>(own), &read, nullptr,
                                                           &failure));
                EXPECT_NE(failure.find("now holds a"), std::string::npos) << failure;
                EXPECT_EQ(file.Document()["state"]["speakerBassLevel"], "21");
            }
        }
    }
}

}  // namespace
}  // namespace zelkor::test
