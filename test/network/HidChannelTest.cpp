/*
 * Runs HID channels against a simulated USB platform, from finding a container's collections to
 * exchanging 64-byte reports with them. Tests attach a described device, fetch channels with
 * GetHidChannelList and compare the results with the captured traces and the simulator's record of
 * requests, handles and pending transfers. The usage page decides the route of a report:
 * collections on page 0xFFCC are served with interrupt transfers, the one on 0xFF00 with feature
 * reports. Failures are armed through sim::FailCall, and they, like attached devices, persist
 * until used up, cleared or reset, so the order of these calls within a test matters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Utilities/Time.h"
#include "network/HidChannel.h"
#include "support/UsbSimFixture.h"

namespace {

namespace sim = zelkor::platform::sim;
using zelkor::Bytes;
using zelkor::MakeSharedBytes;
using zelkor::network::transport::ChannelList;
using zelkor::network::transport::GetHidChannelList;
using zelkor::network::transport::HidChannel;
using zelkor::platform::Error;
using zelkor::test::ContainerId;
using zelkor::test::HidCollection;
using zelkor::test::TraceCapture;
using zelkor::utilities::timing::ScopedScale;
using Clock = std::chrono::steady_clock;

class HidChannelTest : public zelkor::test::UsbSimTest {
  protected:
    // Attaches a device of container 1 with the given collections and answers its one channel.
    std::shared_ptr<HidChannel> OpenOne(sim::HidInterfaceSpec desc) {
        sim::UsbDeviceSpec device;
        device.containerId = ContainerId(1);
        device.hidInterfaces = {std::move(desc)};
        id_ = sim::Attach(device);
        ChannelList channels = GetHidChannelList(ContainerId(1));
        // Recorded without stopping, as a function with a return value cannot use ASSERT; callers
        // check the returned pointer.
        EXPECT_EQ(channels.size(), 1u);
        return channels.empty() ? nullptr : std::dynamic_pointer_cast<HidChannel>(channels[0]);
    }

    static Bytes Report(std::uint8_t id, std::initializer_list<std::uint8_t> rest) {
        Bytes report{id};
        report.insert(report.end(), rest);
        return report;
    }

    // The device attached last by OpenOne, used to push reports, read the request log, change the
    // responder or remove it.
    sim::DeviceId id_ = 0;
};

TEST_F(HidChannelTest, ListsEveryCollectionOfTheContainerInOrder) {
    // Has to exist before the scan, because the traces are written while the list is being built.
    TraceCapture traces;
    sim::UsbDeviceSpec device;
    device.vendorId = 0x1234;
    device.productId = 0x00AB;
    device.containerId = ContainerId(1);
    device.hidInterfaces = {HidCollection(0xFFCC, 1), HidCollection(0xFF00, 2),
                            HidCollection(0x000C, 3)};
    sim::Attach(device);

    ChannelList channels = GetHidChannelList(ContainerId(1));
    ASSERT_EQ(channels.size(), 3u);
    const std::uint16_t pages[] = {0xFFCC, 0xFF00, 0x000C};
    for (std::size_t i = 0; i < channels.size(); ++i) {
        auto hid = std::dynamic_pointer_cast<HidChannel>(channels[i]);
        ASSERT_TRUE(hid);
        EXPECT_EQ(hid->GetChannelType(), 0);
        EXPECT_EQ(hid->UsagePage(), pages[i]);
        // The collections were given usages 1, 2 and 3, so index plus one proves that the list
        // keeps the device's order.
        EXPECT_EQ(hid->Usage(), i + 1);
        EXPECT_EQ(hid->VendorId(), 0x1234u);
        EXPECT_EQ(hid->ProductId(), 0x00ABu);
        EXPECT_EQ(hid->Name(), std::to_wstring(hid->Handle()));
        EXPECT_EQ(hid->MaxReadSize(), 64u);
        EXPECT_EQ(hid->MaxWriteSize(), 64u);
    }
    // The names come from handles that are all open at the same time, so they have to differ.
    EXPECT_NE(channels[0]->Name(), channels[1]->Name());
    EXPECT_TRUE(traces.Contains(
        "(Info-Base) GetHidChannelList (c0de0001-1234-abcd-8001-020304050601) ==>"));
    EXPECT_TRUE(traces.Contains("(Info-Base) DevicePath: \\\\?\\hid#"));
    EXPECT_TRUE(traces.Contains("(Info-Base) <== GetHidChannelList - channel_list size: 3  Err: "));
    EXPECT_EQ(sim::OpenInterfaceSetCount(), 0u);

    // The pointers taken in the loop are gone, so clearing the list destroys the channels.
    channels.clear();
    EXPECT_EQ(sim::OpenHandleCount(), 0u) << "each channel closes its handle";
}

TEST_F(HidChannelTest, SelectsByContainerAndKeepsUnreadableContainers) {
    sim::UsbDeviceSpec other;
    other.containerId = ContainerId(2);
    other.hidInterfaces = {HidCollection(0xFFCC, 7)};
    sim::Attach(other);

    sim::UsbDeviceSpec unreadable;
    unreadable.containerId = ContainerId(3);
    // When the container cannot be read there is nothing to compare, and the collection is kept
    // instead of dropped. A caller can therefore receive channels of a different container, here
    // number 3 when asking for 1.
    unreadable.containerIdReadable = false;
    unreadable.hidInterfaces = {HidCollection(0xFFCC, 8)};

    sim::UsbDeviceSpec wanted;
    wanted.containerId = ContainerId(1);
    wanted.hidInterfaces = {HidCollection(0xFFCC, 9)};
    // Attached before the unreadable device although declared after it; the expected usages 9,
    // then 8, follow the order of attaching.
    sim::Attach(wanted);
    sim::Attach(unreadable);

    ChannelList channels = GetHidChannelList(ContainerId(1));
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(std::static_pointer_cast<HidChannel>(channels[0])->Usage(), 9);
    EXPECT_EQ(std::static_pointer_cast<HidChannel>(channels[1])->Usage(), 8);
}

TEST_F(HidChannelTest, CollectionsThatCannotBeOpenedOrDescribedAreSkipped) {
    struct Case {
        const char* name;
        // The four calls are successive stages of setting up one collection. A failure at any
        // stage must cost that collection and no other.
        sim::Call call;  // made to fail for the second collection only
        const char* trace;
    };
    const Case cases[] = {
        {"open", sim::Call::kHidOpen, "(Error-Base) CreateFile failed. Err: 3"},
        {"collection data", sim::Call::kHidGetCollectionData,
         "(Error-Base) HidD_GetPreparsedData failed. Err: 3"},
        {"attributes", sim::Call::kHidGetAttributes,
         "(Error-Base) HidD_GetAttributes failed. Err: 3"},
        {"caps", sim::Call::kHidGetCaps, "(Error-Base) HidP_GetCaps failed. Err: 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Reset();
        TraceCapture traces;
        sim::UsbDeviceSpec device;
        device.containerId = ContainerId(1);
        device.hidInterfaces = {HidCollection(0xFFCC, 1), HidCollection(0xFFCC, 2),
                                HidCollection(0xFFCC, 3)};
        sim::Attach(device);
        // One call passes, then one fails: collection 1 succeeds, collection 2 is hit and
        // collection 3 succeeds again, which leaves usages 1 and 3.
        sim::FailCall(c.call, Error::kAccessDenied, 1, 1);

        ChannelList channels = GetHidChannelList(ContainerId(1));
        ASSERT_EQ(channels.size(), 2u);
        EXPECT_EQ(std::static_pointer_cast<HidChannel>(channels[0])->Usage(), 1);
        EXPECT_EQ(std::static_pointer_cast<HidChannel>(channels[1])->Usage(), 3);
        EXPECT_TRUE(traces.Contains(c.trace));
        // In the rows after the first, the handle was already open when the failure came, so a
        // missing close would show as a third handle.
        EXPECT_EQ(sim::OpenHandleCount(), 2u) << "the failed collection's handle is closed";
    }
}

// A persistent enumeration error ends the collection walk after a run of failures, with the
// collections found before it.
TEST_F(HidChannelTest, PersistentEnumerationErrorEndsTheWalk) {
    // Taken from the code under test, so the expected call counts follow if the bound changes.
    constexpr int kBound = zelkor::network::transport::kMaxConsecutiveEnumFailures;
    sim::UsbDeviceSpec device;
    device.containerId = ContainerId(1);
    device.hidInterfaces = {HidCollection(0xFFCC, 1), HidCollection(0xFF00, 2)};
    sim::Attach(device);
    // The expected calls are the one success at index 0 plus the failures that were allowed. With
    // a bound of 10, for example, 9 failures give 10 calls and no trace, while an endless error is
    // cut off after 10 failures, giving 11 calls and the trace.
    const struct {
        const char* what;
        int failures;
        int calls;
        bool traced;
    } cases[] = {
        // Index 0 answers; then the failures; the device node walk ends right after them.
        {"a run one short of the bound", kBound - 1, kBound, false},
        {"a persistent error", 100000, kBound + 1, true},
    };
    for (const auto& c : cases) {
        TraceCapture traces;
        // Neither the device node nor the interface of an index can be enumerated.
        sim::FailCall(sim::Call::kEnumDevice, Error::kFailed, c.failures, 1);
        // Both enumerations have to fail for the same indexes. If the device node still answered,
        // it would report the end of the set and finish the walk before the bound came into play.
        sim::FailCall(sim::Call::kEnumInterface, Error::kFailed, c.failures, 1);
        // There is no Reset between the rows, so the calls are counted as a difference.
        const int before = sim::CallCount(sim::Call::kEnumInterface);
        ChannelList channels = GetHidChannelList(ContainerId(1));
        // Drops what is left of the 100000 armed failures so that they cannot reach a later scan.
        sim::ClearFailures();
        EXPECT_EQ(sim::CallCount(sim::Call::kEnumInterface) - before, c.calls) << c.what;
        // The second collection sits at index 1, inside the run of failures in both rows, so just
        // the first is found.
        ASSERT_EQ(channels.size(), 1u) << c.what;
        EXPECT_EQ(std::dynamic_pointer_cast<HidChannel>(channels[0])->UsagePage(), 0xFFCC);
        // Compared with a flag and not simply expected, so the short run also proves that the
        // trace is absent.
        EXPECT_EQ(traces.Contains("HID collection walk ended after " + std::to_string(kBound) +
                                  " failed enumerations in a row"),
                  c.traced)
            << c.what;
    }
}

TEST_F(HidChannelTest, CollectionHeldExclusivelyIsSkipped) {
    sim::UsbDeviceSpec device;
    device.containerId = ContainerId(1);
    // Usage page 0x0001 with usage 6 is the standard code for a keyboard, a kind of collection
    // Windows opens exclusively.
    device.hidInterfaces = {HidCollection(0x0001, 6), HidCollection(0xFFCC, 1)};
    device.hidInterfaces[0].openError = Error::kAccessDenied;
    sim::Attach(device);

    ChannelList channels = GetHidChannelList(ContainerId(1));
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(std::static_pointer_cast<HidChannel>(channels[0])->UsagePage(), 0xFFCC);
}

TEST_F(HidChannelTest, NothingFoundGivesAnEmptyListAndAWarning) {
    TraceCapture traces;
    sim::UsbDeviceSpec other;
    other.containerId = ContainerId(2);
    other.hidInterfaces = {HidCollection(0xFFCC)};
    sim::Attach(other);

    // A device is attached, but in container 2, so the warning is about the selection and not
    // about an empty system.
    EXPECT_TRUE(GetHidChannelList(ContainerId(1)).empty());
    EXPECT_TRUE(traces.Contains("(Warning-Base) !!! No channel found !!!"));

    sim::FailCall(sim::Call::kOpenInterfaceSet, Error::kFailed);
    // Asks for container 2, which does have a collection, so the empty result can only come from
    // the set that failed to open.
    EXPECT_TRUE(GetHidChannelList(ContainerId(2)).empty());
    EXPECT_EQ(sim::OpenHandleCount(), 0u);
}

TEST_F(HidChannelTest, RegistryFailuresDuringTheScan) {
    sim::UsbDeviceSpec device;
    device.containerId = ContainerId(1);
    device.hidInterfaces = {HidCollection(0xFFCC, 1), HidCollection(0xFFCC, 2)};
    sim::Attach(device);

    // The path of the first collection cannot be read: that one is skipped.
    sim::FailCall(sim::Call::kGetInterfacePath, Error::kFailed, 1);
    EXPECT_EQ(GetHidChannelList(ContainerId(1)).size(), 1u);

    // A failing interface enumeration skips the member; the end of the set ends the scan.
    sim::ClearFailures();
    // Lets the first member through and fails the second one.
    sim::FailCall(sim::Call::kEnumInterface, Error::kFailed, 1, 1);
    EXPECT_EQ(GetHidChannelList(ContainerId(1)).size(), 1u);

    // Releasing the set fails: "Failed" on standard output, the channels are still returned.
    sim::ClearFailures();
    sim::FailCall(sim::Call::kCloseInterfaceSet, Error::kFailed, 1);
    // Started just before the scan and read right after it, so the captured text holds the scan's
    // output and nothing else.
    testing::internal::CaptureStdout();
    const std::size_t count = GetHidChannelList(ContainerId(1)).size();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed\n");
    EXPECT_EQ(count, 2u);
    // Even after the reported failure no interface set may count as open.
    EXPECT_EQ(sim::OpenInterfaceSetCount(), 0u);
}

TEST_F(HidChannelTest, SilentInterruptReadTimesOutWithTheReportIdAndZeros) {
    // The collection gets no responder and no pushed report, so the read has nothing to return.
    auto channel = OpenOne(HidCollection(0xFFCC));
    ASSERT_TRUE(channel);
    ScopedScale fast(0.1);  // the 300 ms time-out becomes 30 ms

    const auto start = Clock::now();
    zelkor::SharedBytes reply = channel->Read(0x42);
    const auto elapsed = Clock::now() - start;

    // A time-out is not visible as an error: the caller gets a full 64-byte report with the
    // requested id in front, which looks like a real report of zeros.
    Bytes expected(64, 0);
    expected[0] = 0x42;
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, expected);
    // Ten percent below the nominal 30 ms, to allow for timer granularity.
    EXPECT_GE(elapsed, std::chrono::milliseconds(27));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    EXPECT_EQ(sim::PendingTransferCount(), 0u) << "the timed-out read was cancelled";
}

TEST_F(HidChannelTest, InterruptWriteThenReadGetsTheDevicesAnswer) {
    sim::HidInterfaceSpec desc = HidCollection(0xFFCC);
    desc.responder = [](const sim::HidRequest& request) {
        // Answers each output report with input report 0x02 echoing its second byte.
        return sim::Reply::Answer({Bytes{0x02, request.data[1], 0xAA}});
    };
    auto channel = OpenOne(desc);
    ASSERT_TRUE(channel);

    Bytes request(64, 0);
    request[0] = 0x01;
    request[1] = 0x77;
    ASSERT_TRUE(channel->Write(MakeSharedBytes(request)));
    zelkor::SharedBytes reply = channel->Read(0x02);
    // The device answered with three bytes; the read still returns 64, the rest filled with zeros.
    ASSERT_EQ(reply->size(), 64u);
    EXPECT_EQ((*reply)[0], 0x02);
    EXPECT_EQ((*reply)[1], 0x77);
    EXPECT_EQ((*reply)[2], 0xAA);
    EXPECT_EQ((*reply)[3], 0x00);

    const auto requests = sim::HidRequests(id_, 0);
    // On the interrupt route a read sends no request to the device, so the log holds the write
    // alone.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].kind, sim::HidRequestKind::kOutputReport);
    EXPECT_EQ(requests[0].data, request);
}

TEST_F(HidChannelTest, ReportArrivingDuringAPendingReadCompletesIt) {
    auto channel = OpenOne(HidCollection(0xFFCC));
    ASSERT_TRUE(channel);
    // The time-out is left at its full 300 ms here, which gives this thread time to start and
    // deliver.
    std::thread device([this] {
        // Delivered whenever the read is already waiting or not: either way it is read.
        sim::PushHidInputReport(id_, 0, Bytes{0x05, 0x01, 0x02});
    });
    zelkor::SharedBytes reply = channel->Read(0x05);
    // Join before looking at the result, so that a failed check cannot leave the thread running.
    device.join();
    EXPECT_EQ((*reply)[1], 0x01);
    EXPECT_EQ((*reply)[2], 0x02);
}

TEST_F(HidChannelTest, WriteSendsExactlyOne64ByteReport) {
    auto channel = OpenOne(HidCollection(0xFFCC));
    ASSERT_TRUE(channel);

    // The bytes count up from 0, so the report that is sent must hold exactly 0 to 63; the
    // remaining 36 bytes are dropped and the write still answers true. BulkChannel, in contrast,
    // refuses a write that is too long.
    Bytes longer(100);
    for (std::size_t i = 0; i < longer.size(); ++i) {
        longer[i] = static_cast<std::uint8_t>(i);
    }
    ASSERT_TRUE(channel->Write(MakeSharedBytes(longer)));
    ASSERT_TRUE(channel->Write(MakeSharedBytes(Bytes{0x03, 0x09})));  // padded, not over-read
    EXPECT_FALSE(channel->Write(MakeSharedBytes(Bytes{})));
    EXPECT_FALSE(channel->Write(nullptr));

    const auto requests = sim::HidRequests(id_, 0);
    // The empty and the null write never reached the device, otherwise the log would hold more
    // than two requests.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].data, Bytes(longer.begin(), longer.begin() + 64));
    Bytes padded(64, 0);
    padded[0] = 0x03;
    padded[1] = 0x09;
    EXPECT_EQ(requests[1].data, padded);
}

TEST_F(HidChannelTest, FailedOrStalledWritesAnswerFalse) {
    struct Case {
        const char* name;
        sim::Reply reply;
    };
    const Case cases[] = {
        {"device fails", sim::Reply::Fail(Error::kFailed)},
        {"device never completes", sim::Reply::Hang()},
    };
    // The device that never completes keeps the write waiting for its whole time-out, so the scale
    // keeps the test short.
    ScopedScale fast(0.1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Reset();
        sim::HidInterfaceSpec desc = HidCollection(0xFFCC);
        // The reference stays valid because cases outlives every channel made in the loop.
        desc.responder = [&c](const sim::HidRequest&) { return c.reply; };
        auto channel = OpenOne(desc);
        ASSERT_TRUE(channel);
        EXPECT_FALSE(channel->Write(MakeSharedBytes(Bytes(64, 0x01))));
        // For the hanging device this shows that the transfer was cancelled before Write returned.
        EXPECT_EQ(sim::PendingTransferCount(), 0u);
    }

    // The wait itself fails while the device stalls: the transfer is given up, not waited for.
    sim::Reset();
    {
        sim::HidInterfaceSpec desc = HidCollection(0xFFCC);
        desc.responder = [](const sim::HidRequest&) { return sim::Reply::Hang(); };
        auto stalled = OpenOne(desc);
        ASSERT_TRUE(stalled);
        // Armed without a count, so it covers the wait of the write and that of the read below.
        sim::FailCall(sim::Call::kTransferWait, Error::kFailed);
        EXPECT_FALSE(stalled->Write(MakeSharedBytes(Bytes(64, 0x01))));
        // The read keeps its usual form when its wait fails: the report id first, never a null
        // pointer.
        EXPECT_EQ((*stalled->Read(0x09))[0], 0x09);
        EXPECT_EQ(sim::PendingTransferCount(), 0u);
    }

    // A write the platform refuses outright.
    sim::Reset();
    auto channel = OpenOne(HidCollection(0xFFCC));
    ASSERT_TRUE(channel);
    // Here the transfer does not even start, so there is nothing to wait for or cancel.
    sim::FailCall(sim::Call::kHidStartWrite, Error::kDeviceGone);
    EXPECT_FALSE(channel->Write(MakeSharedBytes(Bytes(64, 0x01))));
}

TEST_F(HidChannelTest, FeatureReportsServeOtherUsagePages) {
    sim::HidInterfaceSpec desc = HidCollection(0xFF00);
    desc.responder = [](const sim::HidRequest& request) {
        // Byte 0 of a feature request carries the report id, and echoing it shows which id the
        // channel asked for.
        if (request.kind == sim::HidRequestKind::kGetFeature) {
            return sim::Reply::Answer({Bytes{request.data[0], 0x10, 0x20}});
        }
        // Accepts the written report without sending any data back; the write counts as
        // successful.
        return sim::Reply::Silent();
    };
    auto channel = OpenOne(desc);
    ASSERT_TRUE(channel);

    ASSERT_TRUE(channel->Write(MakeSharedBytes(Bytes(64, 0x09))));
    zelkor::SharedBytes reply = channel->Read(0x07);
    ASSERT_EQ(reply->size(), 64u);
    EXPECT_EQ((*reply)[0], 0x07);
    EXPECT_EQ((*reply)[1], 0x10);
    EXPECT_EQ((*reply)[2], 0x20);

    const auto requests = sim::HidRequests(id_, 0);
    // Unlike an interrupt read, a feature read is a request of its own, so one write and one read
    // make two entries.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].kind, sim::HidRequestKind::kSetFeature);
    EXPECT_EQ(requests[0].data.size(), 64u);
    EXPECT_EQ(requests[1].kind, sim::HidRequestKind::kGetFeature);
    EXPECT_EQ(requests[1].data[0], 0x07);

    // A failing feature transfer: the write answers false, the read the report id and zeros.
    sim::SetHidResponder(id_, 0, [](const sim::HidRequest&) { return sim::Reply::Fail(); });
    EXPECT_FALSE(channel->Write(MakeSharedBytes(Bytes(64, 0x09))));
    Bytes expected(64, 0);
    expected[0] = 0x07;
    EXPECT_EQ(*channel->Read(0x07), expected);
}

TEST_F(HidChannelTest, RemovedDeviceEndsAPendingReadAtOnce) {
    auto channel = OpenOne(HidCollection(0xFFCC));
    ASSERT_TRUE(channel);
    // The read blocks, so it runs on its own thread while this one watches for the pending
    // transfer and removes the device. The lambda uses channel by reference, so the thread has to
    // be joined before the test ends.
    std::thread reader([&] {
        zelkor::SharedBytes reply = channel->Read(0x01);
        EXPECT_EQ((*reply)[0], 0x01);
        EXPECT_EQ((*reply)[1], 0x00);
    });
    // Wait (bounded) until the read is pending, then pull the device.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    // Removing the device earlier would test a read that starts on a missing device. The deadline
    // keeps a read that never becomes pending from hanging the test.
    while (sim::PendingTransferCount() == 0 && Clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(sim::Remove(id_));
    reader.join();
    // The channel object outlives its device, and a write on it then answers false.
    EXPECT_FALSE(channel->Write(MakeSharedBytes(Bytes(64, 0x01))));
}

}  // namespace
