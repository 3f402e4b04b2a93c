/*
 * Checks how the Hid and UsbBulk facades frame packets for a USB device and build reply objects
 * from what it sends back, using a simulated device. A test attaches the device through OpenHid or
 * OpenBulk, wraps the returned channel in a facade, picks the report ids with SetProtocol and then
 * calls Write and Read. What reached the device is looked up in the simulator through device_,
 * which the Open helpers set. Tests that go through several devices call sim::Reset at the start
 * of a round, so that the channel lookup finds a single channel and the recorded traffic starts
 * empty.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Utilities/Time.h"
#include "command/WorkerQueue.h"
#include "network/BulkChannel.h"
#include "network/HidChannel.h"
#include "network/UsbConnection.h"
#include "protocol/ConfigurationPacket.h"
#include "protocol/FileTransferPacket.h"
#include "protocol/FirmwarePackets.h"
#include "protocol/PjpPacket.h"
#include "protocol/UsbChannelFacades.h"
#include "support/UsbSimFixture.h"

namespace {

namespace sim = zelkor::platform::sim;
using zelkor::Bytes;
using zelkor::MakeSharedBytes;
using zelkor::SharedBytes;
using zelkor::network::transport::BulkChannel;
using zelkor::network::transport::GetBulkChannelList;
using zelkor::network::transport::GetHidChannelList;
using zelkor::network::transport::HidChannel;
using zelkor::protocol::ParseResult;
using zelkor::protocol::channel::Hid;
using zelkor::protocol::channel::kUnusableChannel;
using zelkor::protocol::channel::UsbBulk;
using zelkor::test::BulkFunction;
using zelkor::test::ContainerId;
using zelkor::test::HidCollection;
namespace configuration = zelkor::protocol::configuration;

// Leads configuration reports in both directions: the facade puts it before a request, and
// ConfigDevice puts it before its answer.
constexpr std::uint8_t kConfigReportId = 0x6A;
// In a USB endpoint address bit 7 marks the direction towards the host, so 0x02 is an OUT pipe,
// while the 0x81 used further down for pushed replies is an IN pipe.
constexpr std::uint8_t kOutPipe = 0x02;

// A request whose wire bytes are given as they are.
class RawPacket : public zelkor::protocol::Packet {
  public:
    // Writes into the buffer that the base class already holds, so wireBytes_ has to point at one
    // before this body runs.
    explicit RawPacket(Bytes bytes) { *wireBytes_ = std::move(bytes); }
    // The tests use this class for the bytes it sends and judge no reply through it, so a default
    // result is enough.
    ParseResult ParseReply(const std::shared_ptr<zelkor::protocol::Packet>&) override { return {}; }
};

// Counts up from `first` and wraps at 256 through the cast: Sequence(300) runs 1 to 255, then 0,
// then 1 to 44. Neighbouring bytes differ, so a shifted or cut frame shows up in a comparison.
Bytes Sequence(std::size_t count, std::uint8_t first = 1) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<std::uint8_t>(first + i);
    }
    return bytes;
}

// `head` followed by zeros up to `size` bytes.
Bytes Padded(Bytes head, std::size_t size) {
    // resize would also cut a longer head, so callers pass a size that is at least the head's
    // length.
    head.resize(size, 0);
    return head;
}

// Joins the parts in order. A braced part such as {0x6A, 0x00} becomes a Bytes of its own, which
// lets a test write the report id and zero byte directly in front of a body.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// A simulated device that answers configuration requests on its feature reports: each request
// (report id, then `leadingZeros` zero bytes, then the packet) is answered with a reply of the
// same version, sequence and ids, source and destination swapped, carrying `value`.
sim::HidResponder ConfigDevice(std::size_t leadingZeros, Bytes value) {
    // Captured by value because the simulated device keeps the responder and calls it after this
    // function has returned.
    return [leadingZeros, value](const sim::HidRequest& request) {
        // A written feature report is the one thing answered here. The later feature read gets the
        // report handed over at that time, so a test has to call Write before Read to see a reply.
        if (request.kind != sim::HidRequestKind::kSetFeature) {
            return sim::Reply::Silent();
        }
        // With leadingZeros 1 the packet starts at data[2], with 0 at data[1]. The body still
        // carries the padding of the 64 byte report, so FromBytes has to find the packet's end
        // itself.
        auto body =
            MakeSharedBytes(Bytes(request.data.begin() + 1 + leadingZeros, request.data.end()));
        auto asked = configuration::Packet::FromBytes(body);
        configuration::Packet reply(asked->Version(), asked->Sequence(), asked->Destination(),
                                    asked->Source(), asked->CategoryId(), asked->FunctionId(), '=',
                                    MakeSharedBytes(value), "", {});
        // The answer carries no zero byte after the id, even when the request had one: the extra
        // byte belongs to the direction towards the device. It is also not padded here, yet the
        // facade reads a full-length report.
        Bytes report{kConfigReportId};
        report.insert(report.end(), reply.WireBytes()->begin(), reply.WireBytes()->end());
        return sim::Reply::Answer({report});
    };
}

// The ids and sequence number are fixed, so two requests with the same payload have the same
// bytes. With an empty payload the packet is 12 bytes long, which the framing test relies on for
// its offsets.
std::shared_ptr<configuration::Packet> ConfigRequest(Bytes payload = {}) {
    return configuration::Packet::MakeRequest(1, 7, 0x10, 0x20, 0x03, 0x04,
                                              MakeSharedBytes(std::move(payload)), "volume", {});
}

// Holds one simulated device at a time for looking up traffic. The Open helpers return the channel
// and leave the device's id in device_.
class ChannelFacadeTest : public zelkor::test::UsbSimTest {
  protected:
    // One HID collection of `usagePage` on a device of `productId`; its channel.
    std::shared_ptr<HidChannel> OpenHid(std::uint16_t productId, std::uint16_t usagePage,
                                        sim::HidResponder responder = {}) {
        sim::UsbDeviceSpec desc;
        desc.vendorId = 0x5E9B;
        desc.productId = productId;
        desc.containerId = ContainerId(1);
        auto collection = HidCollection(usagePage);
        collection.responder = std::move(responder);
        desc.hidInterfaces = {collection};
        device_ = sim::Attach(desc);
        auto channels = GetHidChannelList(ContainerId(1));
        // A count other than one gives null, so a device left over in container 1 can't be tested
        // by mistake. The cast gives null as well if the channel is of another class.
        return channels.size() == 1 ? std::dynamic_pointer_cast<HidChannel>(channels[0]) : nullptr;
    }

    // Counterpart of OpenHid for a device with one bulk function. The responder may stay empty, in
    // which case the device gives no answer of its own and a test can push data with
    // sim::PushPipeData.
    std::shared_ptr<BulkChannel> OpenBulk(std::uint16_t productId,
                                          sim::PipeResponder responder = {}) {
        sim::UsbDeviceSpec desc;
        desc.vendorId = 0x5E9B;
        desc.productId = productId;
        // Differs from the container in OpenHid, so a test can hold both devices at once, as
        // PropertyRangeIsNotOffered does, and each lookup still finds one channel.
        desc.containerId = ContainerId(2);
        // 512 is also the length to which the loopback tests expect a frame to be padded, and the
        // longest loopback packet they expect to be accepted.
        auto function = BulkFunction(512);
        function.responder = std::move(responder);
        desc.winUsbFunctions = {function};
        device_ = sim::Attach(desc);
        auto channels = GetBulkChannelList(ContainerId(2));
        return channels.size() == 1 ? std::dynamic_pointer_cast<BulkChannel>(channels[0]) : nullptr;
    }

    // The reports written to the device's only HID collection.
    std::vector<Bytes> HidWrites() const {
        std::vector<Bytes> writes;
        for (const auto& request : sim::HidRequests(device_, 0)) {
            // Keeps everything but feature reads, so a report is found whether it went out as a
            // feature report or in another way. The order of the writes is kept.
            if (request.kind != sim::HidRequestKind::kGetFeature) {
                writes.push_back(request.data);
            }
        }
        return writes;
    }

    // Names the device attached last. A second Open call overwrites it, so the traffic of the
    // first device has to be examined before that.
    sim::DeviceId device_ = 0;
};

// ---- HID: framing -------------------------------------------------------------------------------

TEST_F(ChannelFacadeTest, ConfigRequestLeavesAsExactReportWithAndWithoutLeadingZero) {
    // Product 1 takes a zero byte between the report id and the packet, product 3 does not. The
    // same pair is used in the other tests that cover both layouts.
    for (const std::uint16_t productId : {std::uint16_t{1}, std::uint16_t{3}}) {
        SCOPED_TRACE(productId);
        sim::Reset();
        auto facade = std::make_shared<Hid>(OpenHid(productId, 0xFFA2));
        facade->SetProtocol("config");
        auto request = ConfigRequest();
        // Copied before Write, because Write frames the packet in place and WireBytes then starts
        // with the report id.
        const Bytes body = *request->WireBytes();
        ASSERT_EQ(body.size(), 12u);

        ASSERT_TRUE(facade->Write(request));

        // The 12 byte body makes a frame of 2 + 12 = 14 bytes for product 1 and 1 + 12 = 13 for
        // product 3. Zeros fill the rest of the 64 byte report.
        const Bytes expected = productId == 1 ? Padded(Concat({{0x6A, 0x00}, body}), 64)
                                              : Padded(Concat({{0x6A}, body}), 64);
        ASSERT_EQ(HidWrites(), std::vector<Bytes>{expected});
        // The caller's packet holds the framed bytes (without the padding).
        EXPECT_EQ(*request->WireBytes(),
                  Bytes(expected.begin(), expected.begin() + (productId == 1 ? 14 : 13)));
        EXPECT_TRUE(request->IsFramed());
    }
}

// A resent packet (the agents resend the same request on retry) must leave byte-identical.
TEST_F(ChannelFacadeTest, ResentPacketLeavesByteIdentical) {
    for (const std::uint16_t productId : {std::uint16_t{1}, std::uint16_t{3}}) {
        SCOPED_TRACE(productId);
        sim::Reset();
        auto facade = std::make_shared<Hid>(OpenHid(productId, 0xFFA2));
        facade->SetProtocol("config");
        auto request = ConfigRequest({0x55});
        ASSERT_TRUE(facade->Write(request));
        // The first Write has already put the report id into the packet itself. Framing it again
        // would send 6A 6A ... for product 3, so a framed packet has to go out as it stands.
        ASSERT_TRUE(facade->Write(request));
        ASSERT_TRUE(facade->Write(request));
        const auto writes = HidWrites();
        ASSERT_EQ(writes.size(), 3u);
        EXPECT_EQ(writes[1], writes[0]);
        EXPECT_EQ(writes[2], writes[0]);
        // The comparisons above would also hold if all three writes lacked the report id, so the
        // first byte is checked on its own.
        EXPECT_EQ(writes[0][0], 0x6A);
    }
}

TEST_F(ChannelFacadeTest, PjpPacketGoesOutUnprefixed) {
    auto facade = std::make_shared<Hid>(OpenHid(1, 0xFFCC));
    facade->SetProtocol("pjp");
    // The packet's own first byte, 0xCC, serves as the report id for this kind. The facade
    // therefore adds nothing, and the report is the packet plus 44 zeros.
    Bytes pjp = Sequence(20, 0xCC);
    ASSERT_TRUE(facade->Write(std::make_shared<RawPacket>(pjp)));
    EXPECT_EQ(HidWrites(), std::vector<Bytes>{Padded(pjp, 64)});
    EXPECT_EQ(facade->Framing().inReportId, 0xCC);
}

// A frame that fills the report exactly gets no padding; one byte more is refused, not cut.
TEST_F(ChannelFacadeTest, OverlongFrameIsRefusedAndNothingIsSent) {
    struct Case {
        std::uint16_t productId;
        const char* kind;
        std::size_t fits;  // the longest packet that still fits the report
    };
    // The limit is the 64 byte report less what framing adds: 64 - 1 = 63 for config on product 3,
    // 64 - 2 = 62 on product 1 with its zero byte, and the full 64 for pjp, which gets no prefix.
    for (const Case& c : {Case{3, "config", 63}, Case{1, "config", 62}, Case{1, "pjp", 64}}) {
        SCOPED_TRACE(std::string(c.kind) + " pid " + std::to_string(c.productId));
        sim::Reset();
        // The usage page is the same for all cases, pjp included: the framing follows the kind set
        // on the facade, not the page of the collection.
        auto facade = std::make_shared<Hid>(OpenHid(c.productId, 0xFFA2));
        facade->SetProtocol(c.kind);

        auto fits = std::make_shared<RawPacket>(Sequence(c.fits));
        ASSERT_TRUE(facade->Write(fits));
        ASSERT_EQ(HidWrites().size(), 1u);
        // After Write the packet holds its framed bytes, so equality without a call to Padded
        // shows that the report was filled exactly.
        EXPECT_EQ(HidWrites()[0], *fits->WireBytes());

        const Bytes tooLong = Sequence(c.fits + 1);
        auto refused = std::make_shared<RawPacket>(tooLong);
        EXPECT_FALSE(facade->Write(refused));
        EXPECT_EQ(HidWrites().size(), 1u);
        EXPECT_EQ(*refused->WireBytes(), tooLong);  // left as it was
        EXPECT_FALSE(refused->IsFramed());
    }
}

// The facade keeps its framing between SetProtocol calls, so the outcome depends on the kinds set
// before. The zero byte of product 1 is off at first, is switched on by "config" and then stays on
// for later kinds.
TEST_F(ChannelFacadeTest, ReportIdsFollowTheKindAndLeadingZeroStays) {
    auto facade = std::make_shared<Hid>(OpenHid(1, 0xFFA0));
    EXPECT_EQ(facade->Framing().leadingZeros, 0);
    facade->SetProtocol("config");
    EXPECT_EQ(facade->Framing().leadingZeros, 1);
    // Sending and reading use different ids for this kind, 0x66 and 0x68. The zero from "config"
    // remains, so the packet 01 02 leaves as 66 00 01 02, whereas BulkFramesByKind sets "fw-load"
    // on a fresh bulk facade and gets 66 01 02.
    facade->SetProtocol("fw-load");
    EXPECT_EQ(facade->Framing().inReportId, 0x68);
    EXPECT_EQ(facade->Framing().outReportId, 0x66);
    EXPECT_EQ(facade->Framing().leadingZeros, 1);

    ASSERT_TRUE(facade->Write(std::make_shared<RawPacket>(Bytes{0x01, 0x02})));
    ASSERT_NE(facade->Read(), nullptr);
    const auto requests = sim::HidRequests(device_, 0);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].data, Padded({0x66, 0x00, 0x01, 0x02}, 64));
    EXPECT_EQ(requests[1].kind, sim::HidRequestKind::kGetFeature);
    // A feature read names the report it wants in its first byte, so this shows that Read asked
    // with the incoming id and not with the 0x66 used for writing.
    EXPECT_EQ(requests[1].data[0], 0x68);

    facade->SetProtocol("something else");  // matches no row: the ids stay
    EXPECT_EQ(facade->Framing().outReportId, 0x66);
}

// ---- HID: replies -------------------------------------------------------------------------------

TEST_F(ChannelFacadeTest, ConfigReplyIsJudgedSuccessWithItsPayload) {
    for (const std::uint16_t productId : {std::uint16_t{1}, std::uint16_t{3}}) {
        SCOPED_TRACE(productId);
        sim::Reset();
        const Bytes value{0x12, 0x34};
        // The responder has to skip as many zeros as the facade sends, one for product 1 and none
        // for product 3. Otherwise it would parse the request from the wrong offset.
        auto facade = std::make_shared<Hid>(
            OpenHid(productId, 0xFFA2, ConfigDevice(productId == 1 ? 1 : 0, value)));
        facade->SetProtocol("config");
        auto request = ConfigRequest();
        ASSERT_TRUE(facade->Write(request));
        auto reply = facade->Read();
        ASSERT_NE(std::dynamic_pointer_cast<configuration::Packet>(reply), nullptr);
        // Read from the report without its report id: 63 bytes.
        EXPECT_EQ(reply->WireBytes()->size(), 63u);
        const ParseResult result = request->ParseReply(reply);
        EXPECT_TRUE(result.success) << result.statusName << ": " << result.message;
        EXPECT_EQ(result.statusName, "Success");
        // The reply's 63 bytes include padding, but the payload is just the two value bytes, so
        // its length comes from the packet and not from the report.
        EXPECT_EQ(result.payload, value);
    }
}

// Each kind reads with its own report id and builds the reply of its class, from the whole report
// or from the report without its id.
TEST_F(ChannelFacadeTest, HidRepliesByKind) {
    namespace protocol = zelkor::protocol;
    struct Case {
        const char* kind;
        std::uint16_t usagePage;
        std::uint8_t inReportId;
        bool reportIdDropped;
        // The reply's class, and the bytes it was built from.
        std::function<SharedBytes(const std::shared_ptr<protocol::Packet>&)> bytesOf;
    };
    // File-transfer is the one kind in this table whose reply is built without the report id; the
    // other three get the whole report. Configuration replies lose the id too, as the test above
    // shows.
    const Case cases[] = {
        {"fw-load", 0xFFA0, 0x68, false,
         [](const auto& reply) {
             // A reply of another class makes the cast null, and the null result is then reported
             // by the assertion after the read.
             auto typed = std::dynamic_pointer_cast<protocol::firmware_load::ReplyPacket>(reply);
             return typed ? typed->WireBytes() : nullptr;
         }},
        {"fw-version", 0xFFA0, 0x67, false,
         [](const auto& reply) {
             auto typed = std::dynamic_pointer_cast<protocol::firmware_version::Packet>(reply);
             // For this class the bytes it was built from are taken from Received(), where the
             // other rows use WireBytes().
             return typed ? typed->Received() : nullptr;
         }},
        {"file-transfer", 0xFFA0, 0x6C, true,
         [](const auto& reply) {
             auto typed = std::dynamic_pointer_cast<protocol::file_transfer::Packet>(reply);
             return typed ? typed->WireBytes() : nullptr;
         }},
        {"pjp", 0xFFCC, 0xCC, false,
         [](const auto& reply) {
             auto typed = std::dynamic_pointer_cast<protocol::pjp::Packet>(reply);
             return typed ? typed->WireBytes() : nullptr;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        sim::Reset();
        // The device answers every feature request with report `id` 01 02 ... 0F.
        Bytes report = Concat({{c.inReportId}, Sequence(15)});
        // Answers only a feature read that asks for the expected id. A facade reading with a wrong
        // id meets silence and the comparison of the bytes fails.
        auto hid = OpenHid(3, c.usagePage, [report](const sim::HidRequest& request) {
            return request.kind == sim::HidRequestKind::kGetFeature && request.data[0] == report[0]
                       ? sim::Reply::Answer({report})
                       : sim::Reply::Silent();
        });
        ASSERT_TRUE(hid);
        // On this page the reply arrives as an input report instead of an answer to a feature
        // request, so it has to be waiting in the simulator before Read is called.
        if (c.usagePage == HidChannel::kInterruptUsagePage) {
            sim::PushHidInputReport(device_, 0, report);
        }
        Hid facade(hid);
        facade.SetProtocol(c.kind);
        const SharedBytes bytes = c.bytesOf(facade.Read());
        ASSERT_NE(bytes, nullptr) << "reply of another class";
        const Bytes full = Padded(report, 64);
        // The device gave 16 bytes, but the read returns the full 64 byte report with zeros at the
        // end, or 63 bytes once the id is dropped.
        EXPECT_EQ(*bytes, c.reportIdDropped ? Bytes(full.begin() + 1, full.end()) : full);
    }
}

TEST_F(ChannelFacadeTest, SilentDeviceGivesRetryableVoidReply) {
    auto facade = std::make_shared<Hid>(OpenHid(3, 0xFFA2));
    facade->SetProtocol("config");
    auto request = ConfigRequest();
    ASSERT_TRUE(facade->Write(request));
    auto reply = facade->Read();
    // Silence gives a reply object that calls itself void, while the unreadable report in the next
    // test gives null. ParseReply names both ErrorVoidReply.
    ASSERT_NE(reply, nullptr);
    EXPECT_TRUE(reply->IsVoid());
    const ParseResult result = request->ParseReply(reply);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.statusName, "ErrorVoidReply");
    EXPECT_TRUE(result.retry);
}

TEST_F(ChannelFacadeTest, UnreadableReplyBecomesEmptyReplyForTheCheck) {
    // A length byte that promises more than the report holds.
    Bytes garbage = Padded({kConfigReportId, 1, 7, 0x20, 0x10, 200}, 64);
    auto facade = std::make_shared<Hid>(OpenHid(3, 0xFFA2, [garbage](const sim::HidRequest& r) {
        return r.kind == sim::HidRequestKind::kGetFeature ? sim::Reply::Answer({garbage})
                                                          : sim::Reply::Silent();
    }));
    facade->SetProtocol("config");
    // The read itself succeeds with 64 bytes. The length byte of 200 can't fit into the 63 bytes
    // after the report id, so no packet is built and Read returns null.
    auto reply = facade->Read();
    EXPECT_EQ(reply, nullptr);
    // ParseReply accepts the null pointer and turns it into a status, so a caller may pass on the
    // result of Read without checking it first.
    EXPECT_EQ(ConfigRequest()->ParseReply(reply).statusName, "ErrorVoidReply");
}

TEST_F(ChannelFacadeTest, ReadOfUnservedKindThrows42BeforeReading) {
    auto hid = OpenHid(3, 0x000C);
    for (const std::string kind : {"", "cntrl", "loopback"}) {
        SCOPED_TRACE(kind);
        Hid facade(hid);
        facade.SetProtocol(kind);
        try {
            facade.Read();
            // Reached when nothing was thrown. Without it a normal return would let the test pass.
            ADD_FAILURE() << "Read returned";
        } catch (int signal) {
            EXPECT_EQ(signal, kUnusableChannel);
            // The literal pins the value itself, so changing the constant alone is noticed here.
            EXPECT_EQ(signal, 42);
        }
    }
    // No request of any sort was recorded for the three kinds, which shows that the kind is
    // checked before the device is touched.
    EXPECT_TRUE(sim::HidRequests(device_, 0).empty());
}

// The signal is caught by the worker that runs the request: the worker lives on and serves the
// next task.
TEST_F(ChannelFacadeTest, UnservedKindDoesNotEscapeTheWorkerThread) {
    // SetProtocol is left out on purpose of the setup: the kind is still empty, so Read throws the
    // int that the test above catches.
    auto facade = std::make_shared<Hid>(OpenHid(3, 0x000B));
    // A std::promise can't be copied, so the task captures a shared pointer to it.
    auto done = std::make_shared<std::promise<void>>();
    auto served = done->get_future();
    zelkor::device::command::WorkerQueue queue;
    queue.Post([facade] { facade->Read(); });
    // Posted after the throwing task. The future becomes ready only if the worker got past the
    // exception and ran this one too.
    queue.Post([done] { done->set_value(); });
    EXPECT_EQ(zelkor::utilities::timing::WaitFor(served, std::chrono::seconds(10)),
              std::future_status::ready);
}

TEST_F(ChannelFacadeTest, RequestsAndRepliesAreTraced) {
    // Created before the facade is used, so that the lines of both Write and Read fall within the
    // capture.
    zelkor::test::TraceCapture trace;
    auto facade = std::make_shared<Hid>(OpenHid(3, 0xFFA2, ConfigDevice(0, {1})));
    facade->SetProtocol("config");
    ASSERT_TRUE(facade->Write(ConfigRequest()));
    facade->Read();
    EXPECT_TRUE(trace.Contains("Cmd:"));
    EXPECT_TRUE(trace.Contains("Reply:"));
}

// The bytes a trace line carries (the hex after "Buf:"), from the first line that contains
// `marker`; empty when there is no such line.
Bytes TracedBytes(const zelkor::test::TraceCapture& trace, const std::string& marker) {
    // Stops at the first line with the marker. If that line has no "Buf:", the result is empty and
    // later lines are not searched.
    for (const std::string& line : trace.Lines()) {
        if (line.find(marker) == std::string::npos) {
            continue;
        }
        Bytes bytes;
        const auto buf = line.find("Buf:");
        if (buf == std::string::npos) {
            return bytes;
        }
        // Skips the 4 characters of "Buf:" and then takes two hex digits and one separator per
        // step: "Buf:6A 01" gives 0x6A and 0x01. The test on i + 1 leaves out a lone last digit; a
        // pair that doesn't begin as a number makes stoi throw.
        for (std::size_t i = buf + 4; i + 1 < line.size() && line[i] != '\n'; i += 3) {
            bytes.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
        }
        return bytes;
    }
    return {};
}

// Requests and replies are traced at level Info in the packet category with their bytes: the HID
// request as framed (before padding), the bulk request as sent (padded), each reply as read.
TEST_F(ChannelFacadeTest, RequestsAndRepliesAreTracedWithTheirBytes) {
    {
        // Each block has its own capture. TracedBytes returns the first match, so with a shared
        // one the bulk checks would find the HID lines.
        zelkor::test::TraceCapture trace;
        auto facade = std::make_shared<Hid>(OpenHid(3, 0xFFA2, ConfigDevice(0, {1})));
        facade->SetProtocol("config");
        auto request = ConfigRequest();
        ASSERT_TRUE(facade->Write(request));
        facade->Read();
        EXPECT_EQ(TracedBytes(trace, "(Info-Pkt) Cmd:"), *request->WireBytes());
        const Bytes reply = TracedBytes(trace, "(Info-Pkt) Reply:");
        // The trace shows the report as it was read, id included, although the configuration reply
        // object is built from the 63 bytes after it.
        ASSERT_EQ(reply.size(), 64u);
        EXPECT_EQ(reply[0], kConfigReportId);
    }
    sim::Reset();
    {
        zelkor::test::TraceCapture trace;
        auto facade = std::make_shared<UsbBulk>(OpenBulk(3));
        facade->SetProtocol("config");
        ASSERT_TRUE(facade->Write(std::make_shared<RawPacket>(Bytes{1, 2, 3})));
        EXPECT_EQ(TracedBytes(trace, "(Info-Pkt) Cmd:"), Padded({0x6A, 1, 2, 3}, 64));
        sim::PushPipeData(device_, 0, 0x81, Bytes{0x6A, 9, 8});
        facade->Read();
        // A bulk reply keeps the length that arrived, here 3 bytes, where a HID read gives the
        // full report.
        EXPECT_EQ(TracedBytes(trace, "(Info-Pkt) Reply:"), (Bytes{0x6A, 9, 8}));
    }
}

TEST_F(ChannelFacadeTest, PropertyRangeIsNotOffered) {
    // Filled with values that can be recognised afterwards: the last check shows that the refused
    // calls left the array untouched.
    std::array<std::int64_t, 3> range{7, 8, 9};
    Hid hid(OpenHid(3, 0xFFA2));
    EXPECT_FALSE(hid.GetPropertyRange(1, range, true, 0));
    UsbBulk bulk(OpenBulk(3));
    EXPECT_FALSE(bulk.GetPropertyRange(1, range, false, 0));
    EXPECT_EQ(range, (std::array<std::int64_t, 3>{7, 8, 9}));
}

// ---- Bulk ---------------------------------------------------------------------------------------

TEST_F(ChannelFacadeTest, BulkFramesByKind) {
    struct Case {
        std::uint16_t productId;
        const char* kind;
        Bytes packet;
        Bytes frame;
    };
    const Bytes hundred = Sequence(100);
    const Bytes threeHundred = Sequence(300);
    // Kinds with a report id are padded to 64 bytes, loopback gets no id and is padded to 512. The
    // zero byte of product 1 appears for config but not for fw-load set on a fresh facade. The
    // file-transfer row fills its frame exactly, 1 + 63 = 64, so nothing is padded.
    const Case cases[] = {
        {3, "config", {1, 2, 3}, Padded({0x6A, 1, 2, 3}, 64)},
        {1, "config", {1, 2, 3}, Padded({0x6A, 0x00, 1, 2, 3}, 64)},
        {1, "fw-load", {1, 2}, Padded({0x66, 1, 2}, 64)},
        {3, "file-transfer", Sequence(63), Concat({{0x6C}, Sequence(63)})},
        {3, "loopback", hundred, Padded(hundred, 512)},
        {3, "loopback", threeHundred, Padded(threeHundred, 512)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " pid " + std::to_string(c.productId) + " size " +
                     std::to_string(c.packet.size()));
        sim::Reset();
        auto facade = std::make_shared<UsbBulk>(OpenBulk(c.productId));
        facade->SetProtocol(c.kind);
        auto packet = std::make_shared<RawPacket>(c.packet);
        ASSERT_TRUE(facade->Write(packet));
        ASSERT_TRUE(facade->Write(packet));  // resent: identical, no second report id
        EXPECT_EQ(sim::PipeWrites(device_, 0, kOutPipe), (std::vector<Bytes>{c.frame, c.frame}));
    }
}

TEST_F(ChannelFacadeTest, BulkRefusesOverlongFrames) {
    // The limits follow from the frames above: config has 64 - 1 = 63 bytes left beside its id,
    // and loopback can use all 512.
    for (const auto& [kind, fits] :
         {std::pair<const char*, std::size_t>{"config", 63}, {"loopback", 512}}) {
        SCOPED_TRACE(kind);
        sim::Reset();
        auto facade = std::make_shared<UsbBulk>(OpenBulk(3));
        facade->SetProtocol(kind);
        EXPECT_TRUE(facade->Write(std::make_shared<RawPacket>(Sequence(fits))));
        auto refused = std::make_shared<RawPacket>(Sequence(fits + 1));
        EXPECT_FALSE(facade->Write(refused));
        // The size is checked before the packet is changed, so a refused packet is still unframed.
        EXPECT_FALSE(refused->IsFramed());
        EXPECT_EQ(sim::PipeWrites(device_, 0, kOutPipe).size(), 1u);
    }
}

TEST_F(ChannelFacadeTest, BulkRepliesByKind) {
    const Bytes answer = Padded({0x02, 0x05, 0x00}, 64);
    auto facade = std::make_shared<UsbBulk>(
        OpenBulk(3, [answer](std::uint8_t, const Bytes&) { return sim::Reply::Answer({answer}); }));
    facade->SetProtocol("loopback");
    ASSERT_TRUE(facade->Write(std::make_shared<RawPacket>(Bytes{1})));
    // Loopback replies are built as firmware_load::ReplyPacket, the class that the HID facade uses
    // for "fw-load".
    auto reply =
        std::dynamic_pointer_cast<zelkor::protocol::firmware_load::ReplyPacket>(facade->Read());
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->Kind(), 0x02);
    // The answer is kept whole, first byte included, so Kind() and the raw bytes agree on 0x02.
    EXPECT_EQ(*reply->WireBytes(), answer);
}

// A bulk read that brought nothing is the single byte 0xFF: the configuration reply has no bytes
// left once the report id is dropped, and the check sees a void reply.
TEST_F(ChannelFacadeTest, SilentBulkDeviceGivesVoidConfigReply) {
    zelkor::utilities::timing::ScopedScale fast(0.01);
    auto facade = std::make_shared<UsbBulk>(OpenBulk(3));
    facade->SetProtocol("config");
    auto request = ConfigRequest();
    ASSERT_TRUE(facade->Write(request));
    auto reply = facade->Read();
    const ParseResult result = request->ParseReply(reply);
    EXPECT_EQ(result.statusName, "ErrorVoidReply");
    // Silence on the bulk pipe ends like silence on HID: a void reply that may be retried.
    EXPECT_TRUE(result.retry);
}

TEST_F(ChannelFacadeTest, BulkReadOfUnservedKindThrows42) {
    UsbBulk facade(OpenBulk(3));
    // "pjp" is readable through the Hid facade but not through this one, and "bulk-transfer" is a
    // key of the connection's channel map, not a kind that this facade can read.
    for (const std::string kind : {"", "pjp", "bulk-transfer"}) {
        facade.SetProtocol(kind);
        EXPECT_THROW(facade.Read(), int) << kind;
    }
}

}  // namespace
