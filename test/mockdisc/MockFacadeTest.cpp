// The connection facades of mock devices: their channel-kind maps, the mock channel facades they
// store, and the identity queries from file documents and mock-server device records.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "Utilities/MockSession.h"
#include "network/FileChannel.h"
#include "network/FileConnection.h"
#include "network/SocketChannel.h"
#include "network/SocketMockDeviceConnection.h"
#include "protocol/MockChannelFacades.h"
#include "protocol/MockConnectionFacades.h"

namespace {
namespace mock_facade_test {

using namespace zelkor;
using namespace zelkor::protocol::connection;
using zelkor::network::physical::FileConnection;
using zelkor::network::physical::SocketMockDeviceConnection;
using zelkor::test::TempDir;
using zelkor::test::Wide;
namespace sock = zelkor::utilities::socket_library;
namespace channel = zelkor::protocol::channel;

// Builds connection facades over two kinds of connection, a JSON document written to a temporary
// directory or an in-memory device record, and checks what they answer. Most tests follow one
// path: make the connection, wrap it in a facade, then read its channel map or identity answers.
// The record-based connections here take this one Guid unless a test needs a second device, so
// separately built connections stand for the same device. The lock test relies on that.
const Guid kDevice{0xDE000001, 0x0002, 0x0003, {4, 5, 6, 7, 8, 9, 10, 11}};

// Keys come in the map's iteration order and the tests compare them with a vector position by
// position, so a change of order fails as well as a missing or extra kind.
std::vector<std::string> Kinds(const ChannelMap& map) {
    std::vector<std::string> kinds;
    for (const auto& [kind, facade] : map) {
        kinds.push_back(kind);
    }
    return kinds;
}

// Each call makes a new connection object for the same device, with no server behind it. The flag
// comes last, so a test that sets it must also spell out the type and build.
std::shared_ptr<SocketMockDeviceConnection> Record(const std::string& type,
                                                   const std::string& build = "release",
                                                   std::uint8_t flag = 0) {
    return std::make_shared<SocketMockDeviceConnection>(
        nullptr, sock::MockDeviceRecord::Make(kDevice, flag, type, build, 0x5E9B, 1));
}

// Every facade of the map is a distinct object of class T over `transport`, with no protocol.
template <class T>
void ExpectDistinctFacades(const ChannelMap& map, const network::transport::ChannelPtr& transport) {
    // Collects object addresses, so one facade stored under two kinds counts once: four kinds with
    // one shared object give a set of 3 against a map size of 4. The map keeps the objects alive
    // while their addresses are compared.
    std::set<const void*> objects;
    for (const auto& [kind, facade] : map) {
        // A failed ASSERT returns from this helper only, which spares the lines below a facade of
        // the wrong class; the calling test still goes on.
        ASSERT_TRUE(std::dynamic_pointer_cast<T>(facade)) << kind;
        EXPECT_EQ(facade->TransportChannel(), transport) << kind;
        EXPECT_EQ(facade->Protocol(), "") << kind;
        objects.insert(facade.get());
    }
    EXPECT_EQ(objects.size(), map.size());
}

TEST(MockFacadeTest, FileConnectionHoldsFourMockFileFacades) {
    TempDir dir;
    const auto connection =
        std::make_shared<FileConnection>(Wide(dir.Write("dev.json", R"({"type":"kbr6"})")));
    File facade(connection);
    const ChannelMap map = facade.Channels();
    EXPECT_EQ(Kinds(map), (std::vector<std::string>{"config", "fw-file", "fw-load", "fw-version"}));
    // Has to run before SetProtocol below, because the helper expects facades that have no
    // protocol yet.
    ExpectDistinctFacades<channel::File>(map, connection->Channels().at(0));
    EXPECT_EQ(facade.Connection(), connection);

    // No protocol kind is served yet.
    const auto& config = map.at("config");
    config->SetProtocol("config");
    EXPECT_EQ(config->Protocol(), "config");
    // The thrown type is part of the check: a Read that raised an exception class instead of a
    // plain int would fail here.
    EXPECT_THROW(config->Read(), int);
    EXPECT_FALSE(config->Write(nullptr));
    std::array<std::int64_t, 3> range{};
    EXPECT_FALSE(config->GetPropertyRange(0, range, false, 0));
}

TEST(MockFacadeTest, MockServerConnectionHoldsFiveSocketFacades) {
    const auto connection = Record("kbr6");
    SockConnectionFacade facade(connection);
    const ChannelMap map = facade.Channels();
    EXPECT_EQ(Kinds(map),
              (std::vector<std::string>{"config", "fw-file", "fw-load", "fw-version", "pjp"}));
    ExpectDistinctFacades<channel::SockChannelFacade>(map, connection->Channels().at(0));
}

// A socket facade's Lock holds its device's lock, which every channel of the device shares, and
// leaves the session's MockServerMutex (taken exchange by exchange) and other devices free.
TEST(MockFacadeTest, SocketFacadeHoldsItsDevicesLockFromLockToUnlock) {
    SockConnectionFacade facade(Record("kbr6"));
    // A second connection to the same device as `facade`. Comparing their locks shows that the
    // lock belongs to the device and not to the connection object.
    SockConnectionFacade same(Record("kbr6"));
    // The Guid differs from kDevice in its first field only, which is enough to make it another
    // device with a lock of its own.
    SockConnectionFacade other(std::make_shared<SocketMockDeviceConnection>(
        nullptr, sock::MockDeviceRecord::Make(Guid{0xDE000002, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}, 0, "kbr6",
                                              "release", 0x5E9B, 1)));
    const auto config = facade.Channels().at("config");
    const auto socketOf = [](SockConnectionFacade& f) {
        return std::dynamic_pointer_cast<channel::SockChannelFacade>(f.Channels().at("pjp"))->SocketChannel();
    };
    // A recursive mutex lets its owner in again, so a try_lock on the test's own thread would
    // succeed even while a facade holds it. launch::async guarantees another thread; a deferred
    // task would run inside get() on the calling thread.
    const auto tryFromOtherThread = [](std::function<bool()> attempt) {
        return std::async(std::launch::async, attempt).get();
    };
    // Reports whether the mutex was free and leaves it as it was. The release happens inside the
    // same task, since a mutex must be unlocked by the thread that took it.
    const auto tryLock = [&](auto& mutex) {
        return tryFromOtherThread([&mutex] {
            const bool taken = mutex.try_lock();
            if (taken) {
                mutex.unlock();
            }
            return taken;
        });
    };
    std::recursive_mutex& device = socketOf(facade)->DeviceLock();
    // One lock for every channel of the device, one for each device.
    EXPECT_EQ(&socketOf(same)->DeviceLock(), &device);
    EXPECT_NE(&socketOf(other)->DeviceLock(), &device);

    config->Lock();
    EXPECT_FALSE(tryLock(device));
    EXPECT_TRUE(tryLock(network::MockServerMutex()));
    EXPECT_TRUE(tryLock(socketOf(other)->DeviceLock()));
    // Re-entrant on the holding thread, through another channel of the device too.
    facade.Channels().at("fw-load")->Lock();
    // Two Locks are outstanding here, one through config and one through fw-load. This Unlock ends
    // the inner one, so the other thread is still refused below until config gives up its own.
    facade.Channels().at("fw-load")->Unlock();
    EXPECT_FALSE(tryLock(device));
    config->Unlock();
    EXPECT_TRUE(tryLock(device));
    // An Unlock without a Lock leaves the lock alone.
    config->Unlock();
    EXPECT_TRUE(tryLock(device));

    // The file facade takes no lock of the session.
    TempDir dir;
    File file(std::make_shared<FileConnection>(Wide(dir.Write("d.json", "{}"))));
    file.Channels().at("config")->Lock();
    EXPECT_TRUE(tryLock(network::MockServerMutex()));
    file.Channels().at("config")->Unlock();
}

TEST(MockFacadeTest, FileDocumentsGiveProductKindAndBuildType) {
    // The build type is matched with its case: "Release" is unknown. A missing or non-string
    // buildType in a document that parses counts as release, while text that does not parse gives
    // unknown for both answers. With all three QMX counts present they decide: any hub wins (1, 2,
    // 4 is a hub), otherwise a lone pod or bar is named, and 0, 2, 2 or a non-numeric count is
    // unrecognised. With only some counts, as in the qmxsys row, the type text decides.
    const struct {
        const char* document;
        ProductKind kind;
        FirmwareBuildType build;
    } cases[] = {
        {R"({"type":"kbr8","buildType":"release"})", kProductKbr7, kBuildRelease},
        {R"({"type":"kbr7","buildType":"development"})", kProductKbr7, kBuildDevelopment},
        {R"({"type":"kbr6","buildType":"manufacturing"})", kProductKbr6, kBuildManufacturing},
        {R"({"type":"dual-kbr","buildType":"Release"})", kProductKbr6, kBuildUnknown},
        {R"({"type":"kbr5"})", kProductKbr5, kBuildRelease},
        {R"({"type":"rk47","buildType":5})", kProductRk47, kBuildRelease},
        {R"({"type":"generic-uvc"})", kProductGenericUvc, kBuildRelease},
        {R"({"type":"Generic-UVC"})", kProductUnrecognised, kBuildRelease},
        {R"({"type":"kbr9","buildType":"beta"})", kProductUnrecognised, kBuildUnknown},
        {R"({"type":5})", kProductUnrecognised, kBuildRelease},
        {R"({"buildType":"development"})", kProductUnrecognised, kBuildDevelopment},
        {R"([1,2])", kProductUnrecognised, kBuildRelease},
        {"not json", kProductUnrecognised, kBuildUnknown},
        {"", kProductUnrecognised, kBuildUnknown},
        // QMX by counts (hub, pod, bar).
        {R"({"type":"QMX_SystemHub","QMX_SystemHub_count":0,"QMX_MicPod_count":1,)"
         R"("QMX_AudioBar_count":0})",
         kProductQmxMicPod, kBuildRelease},
        {R"({"type":"QMX_SystemHub","QMX_SystemHub_count":0,"QMX_MicPod_count":2,)"
         R"("QMX_AudioBar_count":2})",
         kProductUnrecognised, kBuildRelease},
        {R"({"type":"QMX_SystemHub","QMX_SystemHub_count":1,"QMX_MicPod_count":2,)"
         R"("QMX_AudioBar_count":4})",
         kProductQmxSystemHub, kBuildRelease},
        {R"({"type":"QMX_x","QMX_SystemHub_count":0,"QMX_MicPod_count":0,)"
         R"("QMX_AudioBar_count":1})",
         kProductQmxAudioBar, kBuildRelease},
        {R"({"type":"QMX_x","QMX_SystemHub_count":"one","QMX_MicPod_count":0,)"
         R"("QMX_AudioBar_count":1})",
         kProductUnrecognised, kBuildRelease},
        // QMX by type text without counts.
        {R"({"type":"QMX_AudioBar"})", kProductQmxSystemHub, kBuildRelease},
        {R"({"type":"qmxsys-SP"})", kProductQmxAudioBar, kBuildRelease},
        {R"({"type":"qmxsys-MP"})", kProductQmxMicPod, kBuildRelease},
        {R"({"type":"qmxsys","QMX_MicPod_count":1})", kProductQmxSystemHub, kBuildRelease},
        {R"({"type":"QMX"})", kProductUnrecognised, kBuildRelease},
    };
    TempDir dir;
    int index = 0;
    for (const auto& c : cases) {
        // A fresh name for each case (d0.json, d1.json and so on) keeps every connection on its
        // own document.
        const auto path = dir.Write("d" + std::to_string(index++) + ".json", c.document);
        File facade(std::make_shared<FileConnection>(Wide(path)));
        EXPECT_EQ(facade.GetProductType(), c.kind) << c.document;
        EXPECT_EQ(facade.GetBuildType(), c.build) << c.document;
    }
    // This path was never written: a missing document must answer like an unparsable one and not
    // raise.
    File missing(std::make_shared<FileConnection>(Wide(dir.Path() / "missing.json")));
    EXPECT_EQ(missing.GetProductType(), kProductUnrecognised);
    EXPECT_EQ(missing.GetBuildType(), kBuildUnknown);
}

TEST(MockFacadeTest, DefaultAudioDeviceFromTheDocumentState) {
    // Only a string other than "default" answers false. A missing status, a state that is missing
    // or not an object, and a null document all fall back to true. A status that is not a string,
    // another root that is not an object, or broken JSON raises, unlike the product and build
    // queries, which answer such input with a value.
    const struct {
        const char* document;
        int answer;  // 0 false, 1 true, -1 raises
    } cases[] = {
        {R"({"state":{"defaultDeviceStatus":"default"}})", 1},
        {R"({"state":{"defaultDeviceStatus":"notDefault"}})", 0},
        {R"({"state":{}})", 1},
        {R"({"state":5})", 1},
        {R"({"type":"kbr6"})", 1},
        {"null", 1},
        {R"({"state":{"defaultDeviceStatus":1}})", -1},
        {R"([{"state":{}}])", -1},
        {"7", -1},
        {R"("text")", -1},
        {"{broken", -1},
    };
    TempDir dir;
    int index = 0;
    for (const auto& c : cases) {
        const auto path = dir.Write("d" + std::to_string(index++) + ".json", c.document);
        File facade(std::make_shared<FileConnection>(Wide(path)));
        if (c.answer < 0) {
            EXPECT_ANY_THROW(facade.IsDefaultAudioDevice()) << c.document;
        } else {
            EXPECT_EQ(facade.IsDefaultAudioDevice(), c.answer == 1) << c.document;
        }
    }
}

// The device whose document was found is answered for, never another device whose document took
// its place: that raises an error that names the file.
TEST(MockFacadeTest, DefaultAudioDeviceIsNeverAnsweredFromAnotherDevicesDocument) {
    TempDir dir;
    const auto path = dir.Write("kbr5.json", R"({"type":"kbr5","serialNumber":"S1","state":{"defaultDeviceStatus":"x"}})");
    // The identity given here, type kbr5 and serial number S1, is what later documents at this
    // path are held against.
    File facade(std::make_shared<FileConnection>(Wide(path), nullptr, std::wstring(), 0,
                                                 network::transport::DeviceIdentity{"kbr5", "S1"}));
    // The status "x" is a string other than "default", hence false.
    EXPECT_FALSE(facade.IsDefaultAudioDevice());
    // The same device's document with another value; then another serial number's.
    std::filesystem::rename(dir.Write("next", R"({"type":"kbr5","serialNumber":" S1","state":{}})"), path);
    // The answer turns from false to true on the same facade, so the document is read again on
    // each query. The leading blank in " S1" does not make it another device.
    EXPECT_TRUE(facade.IsDefaultAudioDevice());
    std::filesystem::rename(dir.Write("next", R"({"type":"kbr5","serialNumber":"S2","state":{}})"), path);
    try {
        facade.IsDefaultAudioDevice();
        // Reached only if the call returned. An exception that is not a runtime_error passes the
        // handler below and fails the test as well.
        ADD_FAILURE() << "answered from the document of S2";
    } catch (const std::runtime_error& error) {
        // The searched text starts with the path and its closing quote, so the message must name
        // the file as well as the type and serial number found in it.
        EXPECT_NE(std::string(error.what()).find(path.string() + "\" now holds a kbr5 of id S2"), std::string::npos)
            << error.what();
    }
}

TEST(MockFacadeTest, DeviceRecordsGiveProductKindBuildTypeAndFlag) {
    // Records follow other QMX rules than documents, so the two tables cannot be merged:
    // QMX_AudioBar is an audio bar here but a system hub in a document without counts, and
    // qmxsys-SP is unrecognised here but an audio bar there. A suffix is accepted after a QMX name
    // (QMX_MicPod_1), while "kbr5 " with its trailing blank is not a kbr5.
    const struct {
        const char* type;
        const char* build;
        ProductKind kind;
        FirmwareBuildType buildType;
    } cases[] = {
        {"kbr8", "release", kProductKbr7, kBuildRelease},
        {"dual-kbr", "development", kProductKbr6, kBuildDevelopment},
        {"kbr5", "manufacturing", kProductKbr5, kBuildManufacturing},
        {"kbr5 ", "Release", kProductUnrecognised, kBuildUnknown},
        {"rk47", "", kProductRk47, kBuildUnknown},
        {"generic-uvc", "release", kProductGenericUvc, kBuildRelease},
        {"GENERIC-UVC", "release", kProductUnrecognised, kBuildRelease},
        {"QMX_AudioBar", "release", kProductQmxAudioBar, kBuildRelease},
        {"QMX_MicPod_1", "release", kProductQmxMicPod, kBuildRelease},
        {"QMX_SystemHub", "release", kProductQmxSystemHub, kBuildRelease},
        {"QMX", "release", kProductUnrecognised, kBuildRelease},
        {"qmxsys-SP", "release", kProductUnrecognised, kBuildRelease},
    };
    for (const auto& c : cases) {
        SockConnectionFacade facade(Record(c.type, c.build));
        EXPECT_EQ(facade.GetProductType(), c.kind) << c.type;
        EXPECT_EQ(facade.GetBuildType(), c.buildType) << c.build;
    }
    // The query is true for flag 0 and false for flag 1, with type and build held equal so that
    // only the flag can make the difference.
    EXPECT_TRUE(SockConnectionFacade(Record("kbr6", "release", 0)).IsRecordFlagClear());
    EXPECT_FALSE(SockConnectionFacade(Record("kbr6", "release", 1)).IsRecordFlagClear());
}

}  // namespace mock_facade_test
}  // namespace
