// Device files: the entries' guards, the mock and plain branches, and the file agent's channels.

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DeviceTestSupport.h"
#include "Utilities/Logging.h"
#include "device/Device.h"
#include "file/FileCatalog.h"
#include "file/TransferAgent.h"
#include "Utilities/MockSession.h"
#include "Utilities/TcpMockClient.h"
#include "network/SocketMockDeviceConnection.h"
#include "support/FileTransferDevice.h"
#include "mockserver/MockServer.h"
#include "support/SimulatedCamera.h"
#include "support/UsbSimFixture.h"
#include "protocol/UvcChannelFacade.h"

namespace device_files_test {
namespace {

using zelkor::Bytes;
using zelkor::Device;
using zelkor::device::command::Response;
using zelkor::test::Document;
using zelkor::test::FileTransferDevice;
using zelkor::test::MockFile;
using zelkor::test::TempDir;
namespace timing = zelkor::utilities::timing;

// Compact registration shared by the mock tests. Its "key-1" is the text they search for in the
// stored document to tell whether a registration is present.
constexpr const char* kRegistration = R"({"accessKey":"key-1","deviceId":"id-1"})";

// Collects the answers of one request.
struct Answers {
    // Guards the list, since the answer may arrive on a thread other than the one waiting in
    // One().
    std::mutex mutex;
    std::vector<std::shared_ptr<Response>> list;
    // Can be fulfilled once and can hand out its future once, so an Answers serves a single
    // request and a single call of One().
    std::promise<void> first;
    // The callback keeps a plain pointer to this object, so the Answers must outlive the last call
    // of it. One() waits for the file queue to go idle before the object leaves scope.
    Device::ResponseCallback Callback() {
        return [this](std::shared_ptr<Response> r) {
            std::lock_guard<std::mutex> lock(mutex);
            list.push_back(std::move(r));
            // A second set_value() would throw inside the device's callback. A repeated answer is
            // therefore just added to the list, and One() reports it through the size check.
            if (list.size() == 1) {
                first.set_value();
            }
        };
    }
    // The one answer, after a generous wait; a second one would have come by the time the
    // device's file queue is idle (its tasks are destroyed before it reports so).
    std::shared_ptr<Response> One(Device& device) {
        auto future = first.get_future();
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value. After a time-out the code goes on and ends up returning null.
        EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        // Both conditions are needed: a task that has left the queue no longer counts as pending
        // but may still be running and about to answer.
        EXPECT_TRUE(zelkor::test::WaitUntil([&] {
            return device.FileQueue().PendingCount() == 0 && !device.FileQueue().IsRunningTask();
        }));
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(list.size(), 1u);
        // Null when no answer came, which is why several tests assert the pointer before they read
        // from it.
        return list.empty() ? nullptr : list.front();
    }
};

// Turns the asynchronous file requests into blocking calls. Read, Write and Delete each make a
// fresh Answers, pass its callback to the device and return what One() collected, so every request
// made through them is also checked for exactly one answer.
class DeviceFilesTest : public ::testing::Test {
  protected:
    // Writes the type's document to "<type>.json" in the temporary directory, connects a mock to
    // it and initialises the device. The connection is added first, and Initialize is what gives
    // the device its file agent.
    std::shared_ptr<Device> Ready(const std::string& type) {
        auto device = std::make_shared<Device>();
        device->AddConnection(
            MockFile(dir_, type + ".json", Document(type)).Connect());
        device->Initialize(1);
        return device;
    }
    std::shared_ptr<Response> Read(Device& device, const std::string& category,
                                   const std::string& name) {
        Answers answers;
        device.ReadFile(category, name, answers.Callback());
        return answers.One(device);
    }
    std::shared_ptr<Response> Write(Device& device, const std::string& category,
                                    const std::string& name, const std::string& payload) {
        Answers answers;
        device.WriteFile(category, name, payload, answers.Callback());
        return answers.One(device);
    }
    std::shared_ptr<Response> Delete(Device& device, const std::string& category,
                                     const std::string& name) {
        Answers answers;
        device.DeleteFile(category, name, answers.Callback());
        return answers.One(device);
    }
    // Reads the document from disk, past the device, so a test sees what was really stored. A file
    // that cannot be opened gives an empty text.
    std::string DocumentText(const std::string& type) {
        std::ifstream in(dir_.Path() / (type + ".json"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Shortens the scaled waits for the whole test. A test that needs real durations puts another
    // ScopedScale on top.
    timing::ScopedScale fast_{0.01};
    TempDir dir_;
};

TEST_F(DeviceFilesTest, MockIotRegistrationWriteReadDeleteAndReset) {
    auto device = Ready("kbr5");
    auto written = Write(*device, "Data", "IotCredentials", kRegistration);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->code, 200);
    // The answer alone would not prove that the write was stored, so the document on disk is
    // searched as well.
    EXPECT_NE(DocumentText("kbr5").find("key-1"), std::string::npos);

    auto read = Read(*device, "Data", "IotCredentials");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->code, 200);
    // The compact input comes back indented by two spaces, so this type builds the text anew from
    // the two members instead of returning what was written.
    EXPECT_EQ(read->valueText, "{\n  \"accessKey\": \"key-1\",\n  \"deviceId\": \"id-1\"\n}");

    auto deleted = Delete(*device, "Data", "IotCredentials");
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->code, 200);
    EXPECT_EQ(DocumentText("kbr5").find("key-1"), std::string::npos);

    // The registration is gone (what the document's defaults hold is read instead).
    auto reset = Read(*device, "Data", "IotCredentials");
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->code, 200);
    EXPECT_EQ(reset->valueText.find("key-1"), std::string::npos);

    // A member that is not a text is refused.
    auto refused = Write(*device, "Data", "IotCredentials", R"({"accessKey":5,"deviceId":"x"})");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->statusName, "ErrorUnknownArgument");
}

TEST_F(DeviceFilesTest, KindTwoMockKeepsTheWholeRegistrationText) {
    auto device = Ready("kbr7");
    // The mock answers "up_time" with more than three seconds.
    EXPECT_TRUE(device->BarsInitialized());
    // The third member and the missing spaces show whether the text is kept as it is. The kbr5
    // mock would return its own indented form.
    const std::string text = R"({"accessKey":"a","deviceId":"d","extra":1})";
    EXPECT_EQ(Write(*device, "Data", "IotCredentials", text)->code, 200);
    EXPECT_EQ(Read(*device, "Data", "IotCredentials")->valueText, text);
    EXPECT_EQ(Delete(*device, "Data", "IotCredentials")->code, 200);
    // After a delete this type reads as an empty object with code 200, not as an error.
    EXPECT_EQ(Read(*device, "Data", "IotCredentials")->valueText, "{}");
}

TEST_F(DeviceFilesTest, MockMixerEngineAndUnsupportedPairs) {
    auto device = Ready("kbr5");
    EXPECT_EQ(Write(*device, "Data", "MixerEngine", R"({"mix":1})")->code, 200);
    auto read = Read(*device, "Data", "MixerEngine");
    EXPECT_EQ(read->code, 200);
    // Unlike the registration on the same type, the mixer-engine text comes back unformatted.
    EXPECT_EQ(read->valueText, R"({"mix":1})");

    // Write and read of this pair are supported but delete is not. The detail names the refused
    // pair, joined by " / ".
    auto deleted = Delete(*device, "Data", "MixerEngine");
    EXPECT_EQ(deleted->statusName, "ErrorUnsupportedCommand");
    EXPECT_EQ(deleted->message, "Unsupported file category/name");
    EXPECT_EQ(deleted->detail, "file category/name: Data / MixerEngine");

    auto other = Read(*device, "Data", "ErrorLog");
    EXPECT_EQ(other->statusName, "ErrorUnsupportedCommand");
    EXPECT_EQ(other->detail, "file category/name: Data / ErrorLog");

    // A pair outside the catalogue passes the guards and is answered by the task.
    auto unknown = Write(*device, "Nope", "X", "");
    EXPECT_EQ(unknown->statusName, "ErrorUnsupportedCommand");
    EXPECT_EQ(unknown->detail, "file category/name: Nope / X");
    EXPECT_NE(unknown->message.find("UnsupportedCommandException"), std::string::npos);
}

TEST_F(DeviceFilesTest, GuardsInOrderWithTheirTexts) {
    // No connection, firmware update running: the update wins.
    auto bare = std::make_shared<Device>();
    bare->SetUpdatingFirmware(true);
    // The list is built in full before the loop body runs, so the three requests finish one after
    // another under the same flag state and are then checked alike.
    for (auto answer : {Read(*bare, "Data", "ErrorLog"), Write(*bare, "Data", "ErrorLog", "x"),
                        Delete(*bare, "Data", "ErrorLog")}) {
        EXPECT_EQ(answer->statusName, "ErrorFirmwareUpdateInProgress");
        EXPECT_EQ(answer->code, 419);
        EXPECT_EQ(answer->message,
                  "A firmware update is in progress. File access will be blocked until it "
                  "completes.");
    }
    // With the update flag cleared, the same three requests reach the next guard, the one for a
    // missing connection.
    bare->SetUpdatingFirmware(false);
    for (auto answer : {Read(*bare, "Data", "ErrorLog"), Write(*bare, "Data", "ErrorLog", "x"),
                        Delete(*bare, "Data", "ErrorLog")}) {
        EXPECT_EQ(answer->statusName, "ErrorNoActiveConnection");
        EXPECT_EQ(answer->code, 499);
        EXPECT_EQ(answer->message, "The current device has no active connection.");
    }

    // Another transfer holds the flag: the read of a mock is not refused, write and delete are.
    auto device = Ready("kbr5");
    EXPECT_TRUE(device->BarsInitialized());
    // Taking the flag by hand plays the part of a running transfer. It cannot be taken twice, as
    // the next line checks.
    ASSERT_TRUE(device->TryBeginFileTransfer());
    EXPECT_FALSE(device->TryBeginFileTransfer());
    auto write = Write(*device, "Data", "MixerEngine", "{}");
    EXPECT_EQ(write->statusName, "ErrorTransfer");
    EXPECT_EQ(write->message, "Another file transfer is in progress. Retry later");
    // Delete of this pair succeeds on an idle kbr5, so the refusal comes from the flag. Its status
    // and its text, which ends in a full stop, differ from those of write.
    auto remove = Delete(*device, "Data", "IotCredentials");
    EXPECT_EQ(remove->statusName, "ErrorDeleteFile");
    EXPECT_EQ(remove->code, 412);
    EXPECT_EQ(remove->message, "Another file transfer is in progress. Retry later.");
    // The flag taken above is still held here.
    auto read = Read(*device, "Data", "MixerEngine");
    EXPECT_EQ(read->code, 200);
    // The read queued its task and let the flag go.
    EXPECT_TRUE(device->TryBeginFileTransfer());
}

TEST_F(DeviceFilesTest, WithoutAFileAgentTheTaskAnswersOnce) {
    auto device = std::make_shared<Device>();
    // The connection lets the request past the guard that answers ErrorNoActiveConnection, so the
    // failure has to come from the queued task.
    device->AddConnection(MockFile(dir_, "kbr5.json", Document("kbr5")).Connect());
    // Not initialised: no file agent.
    auto answer = Write(*device, "Data", "ErrorLog", "abc");
    EXPECT_EQ(answer->statusName, "ErrorTransport");
}

TEST_F(DeviceFilesTest, PlainTransferThroughTheFileAgent) {
    // The channel has to be added after Ready(), because Initialize replaces the agent.
    auto device = Ready("kbr5");
    auto simulated = std::make_shared<FileTransferDevice>();
    // Preferred to the mock's own file channel.
    device->FileAgent()->AddChannel("hid", simulated);

    const std::string payload(100, 'q');
    auto written = Write(*device, "Data", "ErrorLog", payload);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->code, 200);
    const std::uint16_t id = zelkor::device::file::FileCatalog::FileId("Data", "ErrorLog");
    EXPECT_EQ(simulated->File(id), Bytes(payload.begin(), payload.end()));

    // Changes the content on the device's side, so the read has to fetch "abc" and cannot pass by
    // repeating the 100 bytes written before.
    simulated->SetFile(id, Bytes{'a', 'b', 'c'});
    auto read = Read(*device, "Data", "ErrorLog");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->code, 200);
    EXPECT_EQ(read->valueText, "abc");
    EXPECT_EQ(read->replyPayload, (Bytes{'a', 'b', 'c'}));

    auto deleted = Delete(*device, "Data", "ErrorLog");
    EXPECT_EQ(deleted->code, 200);
    // A finished transfer leaves no completion callback behind.
    EXPECT_EQ(device->FileAgent()->FileId(), id);
}

TEST_F(DeviceFilesTest, MockDeviceAttachesItsFileChannelOnly) {
    auto device = Ready("kbr5");
    auto agent = device->FileAgent();
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->ChannelKinds(), (std::vector<std::string>{"mock"}));
    EXPECT_FALSE(agent->HasPjpChannel());
    // A second initialisation replaces the agent.
    device->Initialize(1);
    EXPECT_NE(device->FileAgent(), agent);
}

TEST_F(DeviceFilesTest, CameraIotRegistrationGateLengthsAndDelete) {
    // Declared first, so it captures from before the first request and is destroyed after the
    // camera and the device.
    zelkor::test::TraceCapture trace;
    zelkor::test::SimulatedCamera camera;
    auto device = Ready("kbr5");
    // From here the registration requests go to the camera and no longer to the mock's document.
    device->FileAgent()->AddChannel("uvc", camera.Facade("file-transfer"));
    const auto withVersion = [&](std::uint32_t major, std::uint32_t minor, std::uint32_t build) {
        device->SetFirmwareRecord(zelkor::device::firmware::MakeFirmware(4, {major, minor, build}, 0));
    };

    // One build below the first supported version, 9.1.12.
    withVersion(9, 1, 11);
    auto gated = Read(*device, "Data", "IotCredentials");
    EXPECT_EQ(gated->statusName, "ErrorUnsupportedCommand");
    EXPECT_EQ(gated->message, "Camera firmware support for IotRegistration begins at version 9.1.12");

    const std::string id36(36, 'i');
    const std::string key44(44, 'k');
    // The version is still 9.1.11, so the gate that refused the read does not stop a write. Both
    // values have exactly the expected lengths, 36 and 44.
    auto written = Write(*device, "Data", "IotCredentials",
                         R"({"accessKey":")" + key44 + R"(","deviceId":")" + id36 + R"("})");
    EXPECT_EQ(written->code, 200);
    // The camera's form puts the id first, though the JSON has the key first. It is 4 + 36 + 5 +
    // 44 = 89 characters long, and the leading space is the byte that is set to 1 below.
    const std::string record = " id:" + id36 + "|key:" + key44;
    const Bytes stored = camera.Control(0x19, 1);
    // The control may be longer than the record, so the prefix is compared. The assertion also
    // keeps the iterator range below within bounds.
    ASSERT_GE(stored.size(), record.size());
    EXPECT_EQ(std::string(stored.begin(), stored.begin() + static_cast<long>(record.size())), record);
    // The camera marks a stored registration as present.
    Bytes present = stored;
    present[0] = 1;
    camera.SetControl(0x19, 1, present);
    // The boundary itself, then two versions with smaller later parts. In 9.2.0 the build 0 is
    // below 12, yet the version is newer, so comparing each part on its own would wrongly refuse
    // it.
    for (auto version : {std::array<std::uint32_t, 3>{9, 1, 12}, {9, 2, 0}, {10, 0, 0}}) {
        withVersion(version[0], version[1], version[2]);
        auto read = Read(*device, "Data", "IotCredentials");
        EXPECT_EQ(read->code, 200) << version[0] << "." << version[1] << "." << version[2];
        EXPECT_EQ(read->valueText, "{\n  \"accessKey\": \"" + key44 + "\",\n  \"deviceId\": \"" +
                                       id36 + "\"\n}");
    }

    // The "x" after the id makes it 37 characters. The key is still 44, and the message reports
    // both lengths.
    auto tooLong = Write(*device, "Data", "IotCredentials",
                         R"({"accessKey":")" + key44 + R"(","deviceId":")" + id36 + R"(x"})");
    EXPECT_EQ(tooLong->statusName, "ErrorWrite");
    EXPECT_EQ(tooLong->message,
              "The iot registration data is longer than expected.\nId length expected to be 36 "
              "and was 37, Key length expected to be 44 and was 44.\n");
    // Text that does not parse is answered as if the two members were missing.
    auto missing = Write(*device, "Data", "IotCredentials", "not json");
    EXPECT_EQ(missing->statusName, "ErrorUnknownArgument");
    EXPECT_EQ(missing->message,
              "Unable to find iot registration data in payload. Add 'accessKey' and 'deviceId'.");
    auto notText = Write(*device, "Data", "IotCredentials", R"({"accessKey":1,"deviceId":2})");
    EXPECT_EQ(notText->statusName, "ErrorUnknownArgument");

    // Delete answers success and the camera keeps its registration.
    EXPECT_EQ(Delete(*device, "Data", "IotCredentials")->code, 200);
    EXPECT_NE(Read(*device, "Data", "IotCredentials")->valueText.find(id36), std::string::npos);
    // The credentials never reach a trace (which was on throughout).
    zelkor::utilities::logging::GlobalTraceAgent().Trace(
        zelkor::utilities::logging::kTraceVerbose, 0, nullptr, "iot trace check");
    // Proves that the capture was working. Without this marker the two absence checks below would
    // also pass on an empty trace.
    EXPECT_TRUE(trace.Contains("iot trace check"));
    EXPECT_FALSE(trace.Contains(id36));
    EXPECT_FALSE(trace.Contains(key44));

    // With the camera channel attached, pairs other than the registration are refused, even the
    // mixer engine that the mock alone accepts.
    auto other = Read(*device, "Data", "FwUpdate");
    EXPECT_EQ(other->statusName, "ErrorUnsupportedCommand");
    EXPECT_EQ(other->message, "Unsupported file category/name");
    EXPECT_EQ(other->detail, "file category/name: Data / FwUpdate");
    EXPECT_EQ(Write(*device, "Data", "MixerEngine", "{}")->message,
              "Unsupported file category/name");
}

// The registration and mixer-engine files of a mock whose document cannot be had (a local document
// that is not JSON, a served device that the server no longer serves) fail and say why; none
// answers success, and the document stays as it was.
TEST_F(DeviceFilesTest, MockFilesWhoseDocumentCannotBeHadFailSayingWhy) {
    namespace sl = zelkor::utilities::socket_library;
    const zelkor::Guid served{0x5E0000F1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    zelkor::test::MockServer server;
    // The record carries the same id that is later used to withdraw the device and to fetch its
    // document.
    server.AddDevice(sl::MockDeviceRecord::Make(served, 0, "kbr5", "release", 0x5E9B, 2),
                     R"({"type":"kbr5","buildType":"release","serialNumber":"MK101K07A900002"})");
    // The session's reply time-outs at their real length.
    timing::ScopedScale real(1.0);

    // One way to lose the document. The loop calls make, does one good write, calls spoil, takes
    // the document as it then stands and runs the requests. Each text in says must occur in every
    // failure message.
    struct Case {
        const char* name;
        std::function<std::shared_ptr<Device>()> make;
        std::function<void()> spoil;
        std::vector<std::string> says;
        std::function<std::string()> document;
    };
    const std::vector<Case> cases{
        {"a local document that is not JSON", [this] { return Ready("kbr5"); },
         [this] { dir_.Write("kbr5.json", "{{{{"); }, {"kbr5.json", "not valid JSON"},
         [this] { return DocumentText("kbr5"); }},
        {"a served device that the server withdrew",
         [&] {
             // The session is built in order: init message, session token, device list, then a
             // connection from the listed record. at(0) throws on an empty list instead of reading
             // past its end.
             auto client = std::make_shared<sl::TcpMockClient>(server.Host(), server.Port(), 1);
             EXPECT_EQ(client->SendInitMessage(), 0);
             EXPECT_EQ(client->OpenSession(zelkor::test::kSessionToken), 0);
             std::vector<sl::MockDeviceRecord> records;
             EXPECT_EQ(client->ListDevices(records), 0);
             EXPECT_EQ(records.size(), 1u);
             auto device = std::make_shared<Device>();
             device->AddConnection(std::make_shared<zelkor::network::physical::SocketMockDeviceConnection>(
                 client, records.at(0)));
             device->Initialize(1);
             return device;
         },
         [&] { EXPECT_TRUE(server.WithdrawDevice(served)); },
         {"did not select the device", sl::GuidToString(served), "DeviceIdNotFound"},
         [&] { return server.Document(served); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = c.make();
        // A success before the spoiling shows that the device worked, so the failures that follow
        // come from the lost document.
        ASSERT_EQ(Write(*device, "Data", "IotCredentials", kRegistration)->code, 200);
        c.spoil();
        // Taken after the spoiling: for the local case it is "{{{{", so the comparison at the end
        // also catches a request that replaces the broken file with a fresh document.
        const std::string before = c.document();
        const std::vector<std::pair<const char*, std::function<std::shared_ptr<Response>()>>> requests{
            {"registration write", [&] { return Write(*device, "Data", "IotCredentials", kRegistration); }},
            {"registration read", [&] { return Read(*device, "Data", "IotCredentials"); }},
            {"registration delete", [&] { return Delete(*device, "Data", "IotCredentials"); }},
            {"mixer-engine write", [&] { return Write(*device, "Data", "MixerEngine", R"({"mix":1})"); }},
            {"mixer-engine read", [&] { return Read(*device, "Data", "MixerEngine"); }},
        };
        // The requests run in order on the same device, so each must still fail after the ones
        // before it have failed.
        for (const auto& [what, request] : requests) {
            SCOPED_TRACE(what);
            const auto answer = request();
            ASSERT_TRUE(answer);
            EXPECT_NE(answer->code, 200);
            for (const std::string& part : c.says) {
                EXPECT_NE(answer->message.find(part), std::string::npos) << answer->message;
            }
        }
        EXPECT_EQ(c.document(), before);
    }
}

}  // namespace
}  // namespace device_files_test
