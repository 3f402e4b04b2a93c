// A long operation ends with exactly one final event within its bound, and once it has ended
// nothing holds its device: also when the device goes while it waits for the device's return
// after a restart (its document is taken away, its folder or server goes for good or for a
// while), and when a camera's document goes while its image loads.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>

#include "firmware/FirmwareTestSupport.h"
#include "operations/Sources.h"
#include "support/AudioSim.h"
#include "support/StdoutCapture.h"
#include "network/FileChannel.h"
#include "network/FileConnection.h"
#include "protocol/MockConnectionFacades.h"
#include "support/WritersLock.h"

namespace zelkor::test::operations {
namespace {
namespace operation_end_test {

using device::firmware::LoadEvent;

constexpr const char* kNoReturn = "The device did not return after its reset.";
constexpr const char* kNotReached = "The device was not restarted: its restart request did not reach it.";
constexpr const char* kNotRestarted = "The device was not restarted: its restart request did not reach it.";

class OperationEndTest : public AudioSimTest {};

// A source and the scale of the waits its cases run at: a session's reply time-outs shrink with
// the scale as the wait for a device's return does, so a served device's exchanges get more of
// their real time, enough for a server slowed down by a busy machine or a sanitizer.
struct SourceKind {
    const char* name;
    MakeSource make;
    double scale;
};

const SourceKind kSources[] = {{"folder", MakeFolderSource, 0.01}, {"server", MakeServerSource, 0.05}};

// The first operation of the device that had a final load event, and that event.
std::optional<DeviceRecord::Load> FirstFinal(const DeviceRecord& record) {
    std::optional<DeviceRecord::Load> first;
    for (const auto& [operation, loads] : record.LoadsByOperation()) {
        for (const auto& load : loads) {
            if (IsFinalLoad(load.event) && (!first || load.at < first->at)) {
                first = load;
            }
        }
    }
    return first;
}

// The operation's final load event, if it came.
std::optional<DeviceRecord::Load> FinalOf(const DeviceRecord& record, std::uint64_t operation) {
    const auto loads = record.LoadsByOperation();
    const auto found = loads.find(operation);
    if (found == loads.end()) {
        return std::nullopt;
    }
    for (const auto& load : found->second) {
        if (IsFinalLoad(load.event)) {
            return load;
        }
    }
    return std::nullopt;
}

// Asks the device's restart as a program does ("devadmin_reset"): the answer's code once it
// comes (-1 for none), 0 until then.
std::shared_ptr<std::atomic<int>> AskRestart(Device& device) {
    auto answer = std::make_shared<std::atomic<int>>(0);
    device.SetPropertyValue("devadmin_reset", 1, [answer](auto response) {
        *answer = response ? response->code : -1;
    });
    return answer;
}

// A folder moved away and back while its device's document is aside for a restart: the document
// is in its place again at the end of the wait, and the device is back through it ("success",
// "reconnected", listed and connected), though its monitor saw its source go and come back.
TEST_F(OperationEndTest, AFolderMovedAwayAndBackDuringARestartsWaitHasItsDeviceBack) {
    const timing::ScopedScale scale{0.05};
    const auto documents = BundledDocuments({"kbr7"});
    auto source = MakeFolderSource(documents);
    const std::string id = IdOf(documents.at("kbr7"));
    ASSERT_TRUE(source->WaitForListed({id}));
    auto device = source->Find(id);
    DeviceRecord record(*device);
    const auto answer = AskRestart(*device);
    ASSERT_TRUE(WaitUntil([&] { return source->Restarting("kbr7"); }));
    source->Die();
    ASSERT_TRUE(WaitUntil([&] { return !device->HasConnections(); }));  // its monitor saw it go
    source->Revive();
    ASSERT_TRUE(WaitUntil([&] { return answer->load() != 0; }, std::chrono::seconds(60)));
    EXPECT_EQ(answer->load(), 200) << testing::PrintToString(record.Connection());
    EXPECT_TRUE(source->WaitForListed({id}));
    EXPECT_EQ(source->Find(id), device);
    EXPECT_TRUE(device->IsConnected());
    EXPECT_EQ(record.Connection(), (std::vector<std::int32_t>{device::connection::kResetting,
                                                               device::connection::kResetting,
                                                               device::connection::kReconnected}));
    EXPECT_EQ(record.Breaches(), std::vector<std::string>{});
}

// The load's events, for a failure's message.
std::string Shown(const DeviceRecord& record, std::uint64_t operation);

// The named document is replaced by a camera's document with its serial number, and put back
// once the camera is listed under the device's id (a new device, the one that went stays
// gone), or once the device's return wait could have ended (a device that restarts keeps its id:
// the camera is left out then, and the device may come back in time).
void ReplaceAndPutBack(Source& source, const std::string& name) {
    const auto documents = BundledDocuments({name, "rk47"});
    const std::string id = IdOf(documents.at(name));
    auto other = nlohmann::json::parse(documents.at("rk47"));
    other["serialNumber"] = id;
    source.Replace(name, other.dump(2));
    WaitUntil(
        [&] {
            const auto listed = source.Find(id);
            return listed && listed->GetProductTypeName() == "rk47";
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(
            timing::Scaled(std::chrono::duration_cast<timing::Duration>(Device::kReturnBound))));
    source.PutBack(name);
}

TEST_F(OperationEndTest, ALoadOrRestartWhoseDeviceGoesDuringTheRestartWaitEndsOnceWithinItsBound) {
    struct Case {
        const char* operation;  // "load" (a kbr5's) or "restart" (a kbr7's)
        const char* how;
        std::function<void(Source&, const std::string&)> go;
        bool mayReturn = false;  // the device may be back in time: the operation may complete
    };
    const Case cases[] = {
        {"load", "its document is taken away",
         [](Source& source, const std::string& name) { EXPECT_TRUE(source.TakeAway(name)); }},
        {"load", "its source goes for a while",
         [](Source& source, const std::string&) { source.Die(); }},
        {"load", "its source goes for good",
         [](Source& source, const std::string&) { source.Kill(); }},
        {"load", "its document is replaced by another product's with its serial, then put back",
         ReplaceAndPutBack, true},
        {"restart", "its document is taken away",
         [](Source& source, const std::string& name) { EXPECT_TRUE(source.TakeAway(name)); }},
        {"restart", "its document is replaced by another product's with its serial, then put back",
         ReplaceAndPutBack, true},
    };
    for (const SourceKind& kind : kSources) {
        const timing::ScopedScale scale{kind.scale};
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind.name) + ": a " + c.operation +
                         " whose device goes: " + c.how);
            // A load that ends before its restart (a busy machine) is made again, a few times.
            constexpr int kAttempts = 3;
            for (int attempt = 1;; ++attempt) {
                const std::string name = std::string(c.operation) == "load" ? "kbr5" : "kbr7";
                const auto documents = BundledDocuments({name});
                const StdoutCapture printed;  // the load's and the manager's lines, until all is gone
                auto source = kind.make(documents);
                const std::string id = IdOf(documents.at(name));
                ASSERT_TRUE(source->WaitForListed({id}));
                auto device = source->Find(id);
                DeviceRecord record(*device);
                ListChanges changes(source->Manager());

                std::jthread loading;  // joined however the case ends
                std::uint64_t load = 0;
                auto code = std::make_shared<std::atomic<int>>(0);
                if (std::string(c.operation) == "load") {
                    load = device->BeginFirmwareUpdate();
                    ASSERT_NE(load, 0u);
                    loading = std::jthread([device, load] {
                        device->RunFirmwareUpdate(load, Image(0, 3000), true, true, true);
                    });
                } else {
                    device->SetPropertyValue("devadmin_reset", 1, [code](auto response) {
                        *code = response ? response->code : -1;
                    });
                    // The restart reached the device: its document went aside (a served device left
                    // its session). It is answered once the device is back, or with why it is not.
                    ASSERT_TRUE(WaitUntil([&] { return source->Restarting(name); }));
                    EXPECT_EQ(code->load(), 0);
                }
                // Once the device restarts (it is announced "resetting"), it goes; a load that ended
                // before (a busy machine let an exchange time out) shows its events.
                ASSERT_TRUE(WaitUntil(
                    [&] {
                        if (load != 0 && FinalOf(record, load)) {
                            return true;
                        }
                        const auto connection = record.Connection();
                        if (std::count(connection.begin(), connection.end(),
                                       device::connection::kResetting) == 0) {
                            return false;
                        }
                        const auto loads = record.LoadsByOperation();
                        return load == 0 ||
                               (loads.contains(load) &&
                                std::any_of(loads.at(load).begin(), loads.at(load).end(),
                                            [](const auto& l) { return l.event.code == 1; }));
                    },
                    std::chrono::minutes(2)));
                if (load != 0 && FinalOf(record, load) && attempt < kAttempts) {
                    // One of the load's exchanges timed out on a busy machine before the restart:
                    // the case did not come about. It is made again.
                    continue;
                }
                ASSERT_FALSE(load != 0 && FinalOf(record, load)) << Shown(record, load);
                // The wait for its return begins: the bound counts from here, not from the call, whose
                // blocks take what the machine gives them.
                const auto restarted = timing::Clock::now();
                c.go(*source, name);

                // One final event within the bound of the wait: a failure that says why, unless the
                // device was back in time. The bound is the wait's at the case's scale, and a few real
                // seconds for the steps around it on a machine slowed down by a sanitizer or by load.
                const auto bound = timing::Scaled(std::chrono::duration_cast<timing::Duration>(
                                       Device::kReturnBound + std::chrono::seconds(30))) +
                                   std::chrono::duration_cast<timing::Duration>(std::chrono::seconds(5));
                ASSERT_TRUE(
                    WaitUntil([&] { return FirstFinal(record).has_value(); },
                              std::chrono::duration_cast<std::chrono::milliseconds>(bound * 3)));
                const auto last = *FirstFinal(record);
                if (load != 0) {
                    EXPECT_EQ(last.event.operation, load);
                }
                const bool returned = c.mayReturn && last.event.phase == "complete";
                if (!returned) {
                    // Gone during the wait for its restart: it did not return, or (its server not
                    // answering the reset request) it was not restarted.
                    EXPECT_EQ(last.event.phase, "failure");
                    EXPECT_TRUE(last.event.message == kNoReturn || last.event.message == kNotReached)
                        << last.event.message;
                }
                if (load == 0) {
                    // The restart's answer is what its device did.
                    EXPECT_TRUE(WaitUntil([&] { return code->load() != 0; }));
                    EXPECT_EQ(code->load(), returned ? 200 : 499);
                }
                EXPECT_LE(last.at - restarted, bound);
                if (loading.joinable()) {
                    loading.join();
                }
                // Nothing after it; nothing holds the device, which is announced gone (one that may
                // have come back as the wait ended is announced as its return is taken in).
                EXPECT_TRUE(WaitUntil([&] { return !device->IsUpdatingFirmware(); }));
                EXPECT_EQ(record.Breaches(), std::vector<std::string>{});
                ASSERT_FALSE(record.Connection().empty());
                if (!c.mayReturn) {
                    // Announced once its final report is out, and the list without it announced.
                    EXPECT_TRUE(WaitUntil([&] {
                        return record.Connection().back() == device::connection::kDisconnected;
                    })) << testing::PrintToString(record.Connection());
                    EXPECT_TRUE(WaitUntil([&] { return changes.Count("device-removed", restarted) > 0; }));
                    EXPECT_FALSE(Lists(source->Manager(), *device));
                }
                EXPECT_TRUE(IsFree(*device));
                // Its document is back: the device is listed again, as the product it was.
                const std::string product = device->GetProductTypeName();
                if (c.mayReturn) {
                    EXPECT_TRUE(WaitUntil([&] {
                        const auto listed = source->Find(id);
                        return listed && listed->HasConnections() &&
                               listed->GetProductTypeName() == product;
                    })) << (source->Find(id) ? source->Find(id)->GetProductTypeName() : "none")
                        << ", its document: " << source->Document(name).value("type", "none") << "\n"
                        << printed.Text();
                }
                source->Restore();
                break;
            }
        }
    }
}

// A restart is answered, announced and listed as what its device did: one whose source went
// before its request reached the device did not restart (499, and the device is announced gone,
// the list without it), one that the device took restarted ("success", and the device comes back),
// also when another writer held the folder's lock through the turn of the restart's own write.
// A dual bar back from its load's restart pauses a few seconds before it says so: a document
// removed, or replaced by another product's, during that pause is what its end finds. The load
// ends "did not return" and the bar is announced gone, with no "reconnected" before it.
TEST_F(OperationEndTest, ABarWhoseDocumentGoesDuringItsReturnPauseIsGoneWhenItsLoadEnds) {
    const RestartingProduct dual{"dual-kbr", 1, "dual-room", 3, 1, 79, false};
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced by another product's document" : "removed");
        const timing::ScopedScale scale{0.05};
        const StdoutCapture printed;
        auto source = MakeFolderSource({{"dual-kbr", GeneratedSeed(dual)}});
        ASSERT_TRUE(WaitUntil([&] { return source->Manager().GetDevices().size() == 1; }));
        const auto device = source->Manager().GetDevices()[0];
        DeviceRecord record(*device);
        const std::uint64_t load = device->BeginFirmwareUpdate();
        ASSERT_NE(load, 0u);
        std::jthread loading([device, load, image = RestartingLoadImage(dual)] {
            device->RunFirmwareUpdate(load, image, true, true, true);
        });
        ASSERT_TRUE(WaitUntil([&] { return source->Restarting("dual-kbr"); }, std::chrono::seconds(60)));
        ASSERT_TRUE(WaitUntil([&] { return !source->Restarting("dual-kbr"); }, std::chrono::seconds(60)));
        // Put back: the bar is being set up again and pauses before it says it is back.
        if (replaced) {
            auto other = nlohmann::json::parse(BundledDocuments({"rk47"}).at("rk47"));
            other["serialNumber"] = utilities::Utf16ToUtf8(device->GetDeviceId());
            source->Replace("dual-kbr", other.dump(2));
        } else {
            ASSERT_TRUE(source->TakeAway("dual-kbr"));
        }
        ASSERT_TRUE(WaitUntil([&] { return record.LoadEnded(load); }, std::chrono::seconds(60)));
        const auto final = FinalOf(record, load);
        ASSERT_TRUE(final.has_value());
        EXPECT_EQ(final->event.phase, "failure");
        EXPECT_EQ(final->event.message, kNoReturn);
        EXPECT_EQ(record.Connection(), (std::vector<std::int32_t>{device::connection::kResetting,
                                                                   device::connection::kDisconnected}));
        const auto listed = source->Manager().GetDevices();
        EXPECT_EQ(std::find(listed.begin(), listed.end(), device), listed.end());
        EXPECT_FALSE(device->IsConnected());
    }
}

// A bar whose document is renamed within its folder while its blocks are loaded has a source all
// along: once the load has ended (however it ended) the bar takes requests through the renamed
// document, not through the name that went.
TEST_F(OperationEndTest, ABarWhoseDocumentIsRenamedDuringItsLoadTakesRequestsThroughItsNewNameOnceTheLoadEnds) {
    const timing::ScopedScale scale{0.05};
    const StdoutCapture printed;
    const auto documents = BundledDocuments({"kbr5"});
    const std::string id = IdOf(documents.at("kbr5"));
    auto source = MakeFolderSource(documents);
    ASSERT_TRUE(source->WaitForListed({id}));
    const auto device = source->Find(id);
    DeviceRecord record(*device);
    const std::uint64_t load = device->BeginFirmwareUpdate();
    ASSERT_NE(load, 0u);
    std::jthread loading([device, load] { device->RunFirmwareUpdate(load, Image(0, 3000), true, true, true); });
    ASSERT_TRUE(WaitUntil([&] {
        const auto loads = record.LoadsByOperation();
        return loads.contains(load) && std::any_of(loads.at(load).begin(), loads.at(load).end(), [](const auto& l) {
                   return l.event.phase == "loading blocks";
               });
    }));
    ASSERT_TRUE(RenameAsAnEditor(source->Folder(), source->Folder() / "kbr5.json", source->Folder() / "renamed.json"));
    ASSERT_TRUE(WaitUntil([&] { return record.LoadEnded(load); }, std::chrono::seconds(60)));
    loading.join();
    // Its source all along: listed and connected, and a get is answered from the renamed document.
    EXPECT_TRUE(WaitUntil([&] { return IsFree(*device); }));
    EXPECT_TRUE(Lists(source->Manager(), *device));
    EXPECT_TRUE(device->IsConnected());
    int code = 0;
    std::string message;
    EXPECT_TRUE(WaitUntil([&] {
        std::promise<std::pair<int, std::string>> answered;
        device->GetProperty("microphone_mute", [&answered](auto response) {
            answered.set_value({response ? response->code : -1, response ? response->message : ""});
        });
        std::tie(code, message) = answered.get_future().get();
        return code == 200;
    }, std::chrono::seconds(10))) << code << " " << message << "\n" << Shown(record, load)
                                  << testing::PrintToString(record.Connection()) << " sources "
                                  << testing::PrintToString(device->GetConnectionIds());
}

TEST_F(OperationEndTest, ARestartIsAnsweredAndAnnouncedAsWhatTheDeviceDid) {
    struct Case {
        const char* how;
        bool folderOnly;
        bool restarts;
    };
    const Case cases[] = {
        {"its source goes as it is announced resetting", false, false},
        {"another writer holds the folder's lock through the turn of the restart's write", true, true},
    };
    for (const SourceKind& kind : kSources) {
        // Slow enough for the source to go in the second between "resetting" and the request.
        const timing::ScopedScale scale{0.2};
        for (const Case& c : cases) {
            if (c.folderOnly && std::string(kind.name) != "folder") {
                continue;
            }
            SCOPED_TRACE(std::string(kind.name) + ": a restart, " + c.how);
            const auto documents = BundledDocuments({"kbr7"});
            auto source = kind.make(documents);
            const std::string id = IdOf(documents.at("kbr7"));
            ASSERT_TRUE(source->WaitForListed({id}));
            auto device = source->Find(id);
            DeviceRecord record(*device);
            ListChanges changes(source->Manager());
            std::optional<HeldWritersLock> held;
            if (c.folderOnly) {
                held.emplace(std::filesystem::path(device->FindFileConnection()->FileConnection()->Path()).parent_path());
                ASSERT_TRUE(held->Held()) << held->Why();
            }
            auto answer = std::make_shared<std::atomic<int>>(0);
            auto message = std::make_shared<std::string>();
            device->SetPropertyValue("devadmin_reset", 1, [answer, message](auto response) {
                *message = response ? response->message : "";
                *answer = response ? response->code : -1;
            });
            const auto resetting = [&] {
                const auto connection = record.Connection();
                return std::count(connection.begin(), connection.end(), device::connection::kResetting) > 0;
            };
            ASSERT_TRUE(WaitUntil(resetting));
            if (!c.restarts) {
                source->Kill();
            }
            ASSERT_TRUE(WaitUntil([&] { return answer->load() != 0; }, std::chrono::seconds(60)));
            held.reset();
            if (c.restarts) {
                EXPECT_EQ(answer->load(), 200) << *message;
                // It restarted: it comes back, listed and free.
                EXPECT_TRUE(WaitUntil([&] {
                    return !record.Connection().empty() &&
                           record.Connection().back() == device::connection::kReconnected;
                })) << testing::PrintToString(record.Connection());
                EXPECT_TRUE(source->WaitForListed({id}));
            } else {
                EXPECT_EQ(answer->load(), 499);
                EXPECT_EQ(*message, kNotRestarted);
                // It did not restart and it is gone: announced so, and the list without it.
                EXPECT_TRUE(WaitUntil([&] {
                    return record.Connection().back() == device::connection::kDisconnected;
                })) << testing::PrintToString(record.Connection());
                EXPECT_TRUE(WaitUntil([&] { return changes.Count("device-removed") > 0; }));
                EXPECT_FALSE(Lists(source->Manager(), *device));
            }
            EXPECT_TRUE(WaitUntil([&] { return IsFree(*device); }));
            EXPECT_EQ(record.Breaches(), std::vector<std::string>{});
            source->Restore();
        }
    }
}

// Reads of this process that find the document missing while it waits aside for the device's
// restart (a poll, a look of the folder's monitor made as it went) count for nothing once the
// device is back: it is set up again from its document at its return, so it is not announced
// gone and back again afterwards, nor taken for gone during its restart.
TEST_F(OperationEndTest, ReadsThatFindTheDocumentAsideForItsRestartSetNothingUpAnew) {
    const timing::ScopedScale scale{0.05};
    const auto documents = BundledDocuments({"kbr7"});
    auto source = MakeFolderSource(documents);
    const std::string id = IdOf(documents.at("kbr7"));
    ASSERT_TRUE(source->WaitForListed({id}));
    auto device = source->Find(id);
    DeviceRecord record(*device);
    auto answer = std::make_shared<std::atomic<int>>(0);
    device->SetPropertyValue("devadmin_reset", 1, [answer](auto response) {
        *answer = response ? response->code : -1;
    });
    const std::filesystem::path path = device->FindFileConnection()->FileConnection()->Path();
    ASSERT_TRUE(WaitUntil([&] { return source->Restarting("kbr7"); }));
    const auto store = network::transport::DocumentStore::For(path);
    EXPECT_FALSE(store->Load().document);
    ASSERT_TRUE(WaitUntil([&] { return answer->load() != 0; }, std::chrono::seconds(60)));
    EXPECT_EQ(answer->load(), 200);
    const std::vector<std::int32_t> announced = record.Connection();
    ASSERT_FALSE(announced.empty());
    EXPECT_EQ(announced.back(), device::connection::kReconnected) << testing::PrintToString(announced);
    EXPECT_EQ(std::count(announced.begin(), announced.end(), device::connection::kDisconnected), 0)
        << testing::PrintToString(announced);
    // The monitor looks at the folder again and again (a pass every scaled second): nothing
    // more is announced of the device, which stays listed and answers.
    EXPECT_FALSE(WaitUntil([&] { return record.Connection().size() > announced.size(); },
                           std::chrono::milliseconds(500) +
                               std::chrono::duration_cast<std::chrono::milliseconds>(
                                   timing::Scaled(std::chrono::seconds(10)))))
        << testing::PrintToString(record.Connection());
    EXPECT_TRUE(source->WaitForListed({id}));
    EXPECT_EQ(source->Find(id), device);
    source->Restore();
}

// A document taken from aside while its device restarts and put back at its place (by hand, as
// a program that moved it would): however the restart ends, the device whose document is in
// its place is listed once things settle, and what it announced last agrees with the list.
TEST_F(OperationEndTest, ADocumentTakenFromAsideAndPutBackInItsPlaceBringsItsDeviceBack) {
    const timing::ScopedScale scale{0.05};
    // When it is put back: at once, in the wait, after the answer.
    for (const int wait : {0, 150, -1}) {
        SCOPED_TRACE("put back after " + std::to_string(wait) + " ms (-1: after the answer)");
        const auto documents = BundledDocuments({"kbr7"});
        auto source = MakeFolderSource(documents);
        const std::string id = IdOf(documents.at("kbr7"));
        ASSERT_TRUE(source->WaitForListed({id}));
        auto device = source->Find(id);
        DeviceRecord record(*device);
        const auto answer = AskRestart(*device);
        ASSERT_TRUE(WaitUntil([&] { return source->Restarting("kbr7"); }));
        ASSERT_TRUE(source->TakeAway("kbr7"));
        if (wait < 0) {
            ASSERT_TRUE(WaitUntil([&] { return answer->load() != 0; }, std::chrono::seconds(60)));
        } else {
            timing::SleepFor(std::chrono::milliseconds(wait));
        }
        source->PutBack("kbr7");
        ASSERT_TRUE(WaitUntil([&] { return answer->load() != 0; }, std::chrono::seconds(60)));
        EXPECT_TRUE(source->WaitForListed({id}))
            << "answered " << answer->load() << ", announced "
            << testing::PrintToString(record.Connection()) << ", files:"
            << FilesOf(source->Folder());
        const auto listed = source->Find(id);
        if (listed == device) {
            EXPECT_TRUE(WaitUntil([&] {
                return !record.Connection().empty() &&
                       record.Connection().back() != device::connection::kDisconnected;
            })) << testing::PrintToString(record.Connection());
        }
        EXPECT_EQ(record.Breaches(), std::vector<std::string>{});
        source->Restore();
    }
}

// The load's events, for a failure's message.
std::string Shown(const DeviceRecord& record, std::uint64_t operation) {
    std::string shown;
    const auto loads = record.LoadsByOperation();
    if (const auto found = loads.find(operation); found != loads.end()) {
        for (const auto& load : found->second) {
            shown += "[" + load.event.phase + ": " + load.event.message + "] ";
        }
    }
    return shown;
}

// A camera's image goes to a served camera in some hundred exchanges, each within its reply
// time-out: these cases run the server at a fifth of real time, so that the time-outs hold when
// a sanitizer and a busy machine slow every exchange.
const SourceKind kCameraSources[] = {{"folder", MakeFolderSource, 0.01},
                                     {"server", MakeServerSource, 0.2}};

TEST_F(OperationEndTest, ACameraLoadWhoseDocumentGoesBeforeItsRestartEndsAsAFailure) {
    // When the document goes: while the image is sent, or while the camera flashes it.
    for (const char* phase : {"loading blocks", "copying blocks to primary memory"}) {
        for (const SourceKind& kind : kCameraSources) {
            const timing::ScopedScale scale{kind.scale};
            SCOPED_TRACE(std::string(kind.name) + ", " + phase);
            const auto documents = BundledDocuments({"rk47"});
            auto source = kind.make(documents);
            const std::string id = IdOf(documents.at("rk47"));
            ASSERT_TRUE(source->WaitForListed({id}));
            auto device = source->Find(id);
            DeviceRecord record(*device);
            const std::string before = device->FirmwareVersionText();

            // Large enough to load for a while.
            const auto image = CameraImage(600000);
            const std::uint64_t load = device->BeginFirmwareUpdate();
            ASSERT_NE(load, 0u);
            std::jthread loading([device, load, image] {  // joined however the case ends
                device->RunFirmwareUpdate(load, image, true, true, true);
            });
            // The phase comes before the load's end, however long the image takes to go.
            ASSERT_TRUE(WaitUntil(
                [&] {
                    const auto loads = record.LoadsByOperation();
                    return loads.contains(load) &&
                           std::any_of(loads.at(load).begin(), loads.at(load).end(),
                                       [phase](const auto& l) {
                                           return l.event.phase == phase || IsFinalLoad(l.event);
                                       });
                },
                std::chrono::minutes(3)));
            ASSERT_FALSE(FinalOf(record, load).has_value()) << Shown(record, load);
            ASSERT_TRUE(source->TakeAway("rk47"));
            // The load ends while the document is away, without waiting for it: the camera took
            // no image, so the load does not end "complete" once the document is back either.
            ASSERT_TRUE(WaitUntil([&] { return FinalOf(record, load).has_value(); },
                                  std::chrono::seconds(60)))
                << Shown(record, load);
            // The camera that went is announced gone by the load's end at the latest, and the
            // list is without it.
            EXPECT_TRUE(WaitUntil([&] {
                const auto connection = record.Connection();
                return !connection.empty() && connection.back() == device::connection::kDisconnected &&
                       !Lists(source->Manager(), *device);
            })) << testing::PrintToString(record.Connection());
            source->PutBack("rk47");
            loading.join();
            ASSERT_TRUE(source->WaitForListed({id}));
            const auto last = *FinalOf(record, load);
            EXPECT_EQ(last.event.phase, "failure") << last.event.message;
            EXPECT_EQ(record.Breaches(), std::vector<std::string>{});
            EXPECT_TRUE(WaitUntil([&] { return IsFree(*device); }));
            // The camera still reports the version it had.
            EXPECT_EQ(device->FirmwareVersionText(), before);
            EXPECT_EQ(source->Document("rk47")["state"]["firmwareVersion"], before);
        }
    }
}

// A camera whose source goes after its load was claimed and before it sends the image: the
// camera may be on its way to its restart, so nothing is said at once; the load then fails, and
// the camera is announced gone with its end. Until then it stays listed: what a program sees of
// it agrees with the list at every moment.
TEST_F(OperationEndTest, ACameraWhoseSourceGoesBeforeItsImageIsSentIsAnnouncedGoneByItsLoadsEnd) {
    for (const SourceKind& kind : kCameraSources) {
        const timing::ScopedScale scale{kind.scale};
        SCOPED_TRACE(kind.name);
        const auto documents = BundledDocuments({"rk47"});
        auto source = kind.make(documents);
        const std::string id = IdOf(documents.at("rk47"));
        ASSERT_TRUE(source->WaitForListed({id}));
        auto device = source->Find(id);
        DeviceRecord record(*device);
        ListChanges changes(source->Manager());
        const std::uint64_t load = device->BeginFirmwareUpdate();
        ASSERT_NE(load, 0u);
        ASSERT_TRUE(source->TakeAway("rk47"));
        ASSERT_TRUE(WaitUntil([&] { return !device->HasConnections(); }));
        // Not announced gone: still listed.
        if (record.Connection().empty() || record.Connection().back() != device::connection::kDisconnected) {
            EXPECT_TRUE(Lists(source->Manager(), *device)) << testing::PrintToString(record.Connection());
        }
        device->RunFirmwareUpdate(load, CameraImage(7000), true, true, true);
        ASSERT_TRUE(FinalOf(record, load).has_value());
        EXPECT_EQ(FinalOf(record, load)->event.phase, "failure");
        EXPECT_TRUE(WaitUntil([&] {
            const auto connection = record.Connection();
            return !connection.empty() && connection.back() == device::connection::kDisconnected &&
                   !Lists(source->Manager(), *device) && changes.Count("device-removed") > 0;
        })) << testing::PrintToString(record.Connection());
        EXPECT_EQ(record.Breaches(), std::vector<std::string>{});
        EXPECT_TRUE(WaitUntil([&] { return IsFree(*device); }));
        source->PutBack("rk47");
        EXPECT_TRUE(source->WaitForListed({id}));
    }
}

// A camera whose source goes for good once its load has restarted it (it flashes its image and
// boots from it): the load ends once, whatever it says, and the camera, which is not coming back,
// is announced gone with the list without it, and is free.
TEST_F(OperationEndTest, ACameraWhoseSourceGoesForGoodDuringItsLoadsRestartIsAnnouncedGone) {
    for (const SourceKind& kind : kCameraSources) {
        const timing::ScopedScale scale{kind.scale};
        SCOPED_TRACE(kind.name);
        const auto documents = BundledDocuments({"rk47"});
        auto source = kind.make(documents);
        const std::string id = IdOf(documents.at("rk47"));
        ASSERT_TRUE(source->WaitForListed({id}));
        auto device = source->Find(id);
        DeviceRecord record(*device);
        ListChanges changes(source->Manager());
        const auto image = CameraImage(7000);
        const std::uint64_t load = device->BeginFirmwareUpdate();
        ASSERT_NE(load, 0u);
        std::jthread loading([device, load, image] { device->RunFirmwareUpdate(load, image, true, true, true); });
        ASSERT_TRUE(WaitUntil(
            [&] {
                const auto connection = record.Connection();
                return std::count(connection.begin(), connection.end(), device::connection::kResetting) > 0 ||
                       FinalOf(record, load).has_value();
            },
            std::chrono::minutes(2)));
        ASSERT_FALSE(FinalOf(record, load).has_value()) << Shown(record, load);
        const auto went = timing::Clock::now();
        source->Kill();
        const auto bound = timing::Scaled(std::chrono::duration_cast<timing::Duration>(
                               Device::kReturnBound + std::chrono::seconds(30))) +
                           std::chrono::duration_cast<timing::Duration>(std::chrono::seconds(5));
        ASSERT_TRUE(WaitUntil([&] { return FinalOf(record, load).has_value(); },
                              std::chrono::duration_cast<std::chrono::milliseconds>(bound * 3)));
        loading.join();
        EXPECT_EQ(FinalOf(record, load)->event.phase, "failure");
        EXPECT_TRUE(WaitUntil([&] {
            const auto connection = record.Connection();
            return !connection.empty() && connection.back() == device::connection::kDisconnected;
        })) << testing::PrintToString(record.Connection()) << " " << Shown(record, load);
        EXPECT_TRUE(WaitUntil([&] { return changes.Count("device-removed", went) > 0; }));
        EXPECT_FALSE(Lists(source->Manager(), *device));
        EXPECT_TRUE(WaitUntil([&] { return IsFree(*device); }));
        EXPECT_FALSE(device->IsStatusPollingSuspended());
        EXPECT_EQ(record.Breaches(), std::vector<std::string>{});
    }
}

}  // namespace operation_end_test
}  // namespace
}  // namespace zelkor::test::operations
