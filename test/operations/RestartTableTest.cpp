// A restart ends with what its own document did, whatever happens to that document during it and
// whatever the folder's monitor saw of it. Every product that restarts, as the generator makes it
// (a bar restarted by "devadmin_reset", the others by the end of a firmware load), is restarted in
// a watched folder and on a mock server session while its document is edited by a rename,
// removed, replaced by a link, replaced by another product's document with its id, or restarted
// by a second program, at each phase of the restart: before the document goes aside, at once
// after, in the middle of the wait and on its way back. The restart's answer (its load's final
// event), the device's presence events, the list and whether the device is held must agree with
// what is in the document's place once it has ended: a document of the device there means it is
// back ("success", "reconnected", listed, free); none means it is gone (a failure that says so,
// "disconnected" with the list without it after, free). A device that comes back after it was
// announced gone is "connected".

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/Text.h"
#include "firmware/FirmwareTestSupport.h"
#include "operations/Sources.h"
#include "support/AudioSim.h"
#include "support/StdoutCapture.h"
#include "support/TempDir.h"
#include "support/WritersLock.h"

namespace zelkor::test::operations {
namespace {
namespace restart_table_test {

namespace fs = std::filesystem;
using device::command::Response;
using nlohmann::json;

constexpr const char* kNoReturn = kNoReturnMessage;
constexpr const char* kNotReached = kNotReachedMessage;
constexpr const char* kNoConnection = "The current device has no active connection.";

// Every product that restarts, with the generator's kind and file stem that make it.
using Product = RestartingProduct;
const Product kProducts[] = {
    {"kbr5", 0, "kbr5", 1, 4, 67187, false},      {"kbr6", 1, "room", 3, 1, 79, false},
    {"dual-kbr", 1, "dual-room", 3, 1, 79, false}, {"kbr7", 2, "kbr7-room", 1, 2, 0, true},
    {"kbr8", 2, "room", 1, 2, 0, true},            {"rk47", 3, "rk47", 9, 1, 78, false},
};

enum class Phase { kBefore, kAtOnce, kMidWait, kOnTheWayBack };
const char* Name(Phase phase) {
    switch (phase) {
        case Phase::kBefore:
            return "before its document goes aside";
        case Phase::kAtOnce:
            return "at once after it went aside";
        case Phase::kMidWait:
            return "in the middle of the wait";
        default:
            return "on the way back";
    }
}

enum class Happening { kEdit, kRemoval, kLink, kOtherProduct, kSecondRestart };
const char* Name(Happening happening) {
    switch (happening) {
        case Happening::kEdit:
            return "an edit renamed into its place";
        case Happening::kRemoval:
            return "its document removed";
        case Happening::kLink:
            return "a link renamed into its place";
        case Happening::kOtherProduct:
            return "another product's document with its id renamed into its place";
        default:
            return "a second program restarts it";
    }
}

struct SourceKind {
    const char* name;
    MakeSource make;
    double scale;
};
// A served device that does not come back is given up after the bound of a return (2 minutes):
// the server's cases run faster.
const SourceKind kSources[] = {{"folder", MakeFolderSource, 0.05}, {"server", MakeServerSource, 0.05}};

// The wait of a restarting document, at a case's scale.
timing::Duration Wait() { return timing::Scaled(std::chrono::duration_cast<timing::Duration>(std::chrono::seconds(5))); }

class RestartTableTest : public AudioSimTest, public testing::WithParamInterface<std::tuple<int, int>> {
  protected:
    const Product& product() const { return kProducts[std::get<0>(GetParam())]; }
    const SourceKind& sourceKind() const { return kSources[std::get<1>(GetParam())]; }
    bool Folder() const { return std::string(sourceKind().name) == "folder"; }

    void RunCase(Phase phase, Happening happening);

    // The operation asked: a restart's answers, or a load's operation.
    struct Operation {
        std::shared_ptr<std::vector<int>> codes = std::make_shared<std::vector<int>>();
        std::shared_ptr<std::vector<std::string>> messages = std::make_shared<std::vector<std::string>>();
        std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
        std::uint64_t load = 0;
        std::jthread loading;
        std::size_t Answers() const {
            std::lock_guard<std::mutex> guard(*lock);
            return codes->size();
        }
    };
    void Start(Device& device, const std::shared_ptr<Device>& shared, Operation& operation);
    bool Ended(const DeviceRecord& record, const Operation& operation) const {
        return operation.load != 0 ? record.LoadEnded(operation.load) : operation.Answers() > 0;
    }
};

void RestartTableTest::Start(Device& device, const std::shared_ptr<Device>& shared, Operation& operation) {
    if (product().restart) {
        device.SetPropertyValue("devadmin_reset", 1,
                                [codes = operation.codes, messages = operation.messages,
                                 lock = operation.lock](std::shared_ptr<Response> response) {
                                    std::lock_guard<std::mutex> guard(*lock);
                                    codes->push_back(response ? response->code : -1);
                                    messages->push_back(response ? response->message : "");
                                });
        return;
    }
    operation.load = device.BeginFirmwareUpdate();
    ASSERT_NE(operation.load, 0u);
    operation.loading = std::jthread([shared, load = operation.load, image = RestartingLoadImage(product())] {
        shared->RunFirmwareUpdate(load, image, true, true, true);
    });
}

// Renames `from` into the place `to` as an editor does, unless a document is there: true when the
// place was free. One that holds a document (its own, put back) is renamed over then.
bool RenameIntoFreePlaceAsAnEditor(const fs::path& folder, const fs::path& from, const fs::path& to) {
    if (RenameAsAnEditor(folder, from, to, true)) {
        return true;
    }
    EXPECT_EQ(errno, EEXIST) << std::strerror(errno);
    EXPECT_TRUE(RenameAsAnEditor(folder, from, to));
    return false;
}

// The text of the device's document as it is now: in its place or waiting aside.
std::string CurrentText(const fs::path& place) {
    for (const fs::path& path : {place, fs::path(place.string() + ".power-cycle")}) {
        std::ifstream in(path);
        if (in) {
            return std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return {};
}

std::string DebugState(Source& source, const fs::path& place) {
    std::string text = "files:";
    if (!place.empty()) {
        for (const auto& entry : fs::directory_iterator(place.parent_path())) {
            text += " " + entry.path().filename().string();
        }
    }
    text += "; listed:";
    for (const auto& device : source.Manager().GetDevices()) {
        text += " " + device->GetProductTypeName() + "/" + utilities::Utf16ToUtf8(device->GetDeviceId()) +
                (device->HasConnections() ? "" : "(no source)");
    }
    return text;
}

void RestartTableTest::RunCase(Phase phase, Happening happening) {
    const Product& p = product();
    const std::string name = p.name;
    const timing::ScopedScale scale{sourceKind().scale};
    const StdoutCapture printed;
    auto source = sourceKind().make({{name, GeneratedSeed(p)}});
    ASSERT_TRUE(WaitUntil([&] { return source->Manager().GetDevices().size() == 1; }));
    const auto device = source->Manager().GetDevices()[0];
    const std::string id = utilities::Utf16ToUtf8(device->GetDeviceId());
    ASSERT_FALSE(id.empty());
    DeviceRecord record(*device);
    ListChanges changes(source->Manager());
    const fs::path place = Folder() ? source->Folder() / (name + ".json") : fs::path();

    // A second program on the same folder, for the second restart.
    std::unique_ptr<DeviceManager> second;
    std::shared_ptr<Device> secondDevice;
    Operation secondOperation;
    if (happening == Happening::kSecondRestart) {
        second = std::make_unique<DeviceManager>(std::promise<void>(), false, true, false, false, 1, 0, false, 0);
        ASSERT_TRUE(second->AddMockDirectory(source->Folder().wstring()));
        ASSERT_TRUE(WaitUntil([&] { return second->GetDevices().size() == 1; }));
        secondDevice = second->GetDevices()[0];
    }

    Operation operation;
    Start(*device, device, operation);
    if (HasFatalFailure()) {
        return;
    }
    // The moment of the case: the device announced its restart, and its document is (not yet, or
    // for a while) aside.
    const std::wstring own = device->GetDeviceId();
    const auto resetting = [&] {
        const auto connection = record.ConnectionOf(own);
        return std::count(connection.begin(), connection.end(), device::connection::kResetting) > 0;
    };
    // Another product's document with the device's id, written before the moment comes.
    std::string other;
    if (happening == Happening::kOtherProduct) {
        json replacement = json::parse(GeneratedSeed(kProducts[std::string(p.name) == "rk47" ? 0 : 5]));
        replacement["serialNumber"] = id;
        other = replacement.dump(2);
    }
    ASSERT_TRUE(WaitUntil([&] { return (resetting() && (phase == Phase::kBefore || source->Restarting(name))) ||
                                       Ended(record, operation); },
                          std::chrono::seconds(60)));
    if (phase != Phase::kBefore) {
        const auto aside = timing::Clock::now();
        const auto at = phase == Phase::kAtOnce     ? aside
                        : phase == Phase::kMidWait ? aside + Wait() / 2
                                                   : aside + Wait() * 49 / 50;
        WaitUntil([&] { return timing::Clock::now() >= at; });
    }

    // What happens to the document.
    const std::string ownText = Folder() ? CurrentText(place) : std::string();
    bool gone = false;  // the source no longer holds a document of the device
    // In a folder: whether what happened met the device's own document still aside (removed
    // there, or its place taken while it waited), so that it cannot have come back first.
    bool metAside = false;
    switch (happening) {
        case Happening::kEdit:
        case Happening::kLink:
            EXPECT_TRUE(EditAsAnEditor(
                source->Folder(), {place, place.string() + ".power-cycle"}, place,
                [](const std::string& text) {
                    json edit = json::parse(text);
                    edit["note"] = "edited";
                    return edit.dump(2);
                },
                happening == Happening::kLink));
            break;
        case Happening::kRemoval: {
            std::error_code error;
            if (Folder() && phase != Phase::kBefore) {
                fs::rename(place.string() + ".power-cycle",
                           source->Folder().parent_path() / (name + ".removed-" + std::to_string(::getpid())), error);
                metAside = !error;
            }
            EXPECT_TRUE(metAside || source->TakeAway(name));
            gone = true;
            break;
        }
        case Happening::kOtherProduct: {
            if (Folder()) {
                const fs::path written = place.string() + ".other";
                std::ofstream(written) << other;
                metAside = RenameIntoFreePlaceAsAnEditor(source->Folder(), written, place) && phase != Phase::kBefore;
            } else {
                source->Replace(name, other);
            }
            gone = true;
            break;
        }
        case Happening::kSecondRestart:
            Start(*secondDevice, secondDevice, secondOperation);
            break;
    }

    // The restart ends once, within the bound of a return.
    const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(
        timing::Scaled(std::chrono::duration_cast<timing::Duration>(Device::kReturnBound)) + std::chrono::seconds(20));
    ASSERT_TRUE(WaitUntil([&] { return Ended(record, operation); }, bound)) << printed.Text();
    if (operation.loading.joinable()) {
        operation.loading.join();
    }
    if (secondDevice) {
        ASSERT_TRUE(WaitUntil([&] { return secondOperation.Answers() > 0; }, bound));
        EXPECT_EQ(secondOperation.Answers(), 1u);
    }

    // What is in the place now tells what the device did. (An edit that met the waiting
    // document back first may be renamed over it a moment later: the device is back either way.)
    // A camera's load writes the image's version into its document as it restarts; an edit renamed
    // in before that write found the document took the edit's place without it (the write is
    // refused, not made over the edit): back without that version, the load failed.
    bool withoutVersion = false;
    if (Folder()) {
        std::ifstream in(place);
        const json there = in ? json::parse(in, nullptr, false) : json();
        gone = !there.is_object() || there.value("type", "") != device->GetProductTypeName();
        withoutVersion = std::string(p.name) == "rk47" && there.is_object() &&
                         (happening == Happening::kEdit || happening == Happening::kLink) &&
                         there.value("/state/firmwareVersion"_json_pointer, std::string()) != "9.2.5";
        if (std::string(p.name) == "kbr6" || std::string(p.name) == "dual-kbr") {
            gone = !there.is_object() || (there.value("type", "") != "kbr6" && there.value("type", "") != "dual-kbr");
        }
    }
    SCOPED_TRACE(gone ? "its document is not back" : "its document is back");
    // A served device taken out of its session on the way back may have been served again just
    // before, and a document in a folder removed or replaced after the wait may have been its own
    // put back already (a busy machine can be late for any moment): then it came back from its
    // restart, and went after.
    const auto cameBackBeforeItWent = [&] {
        const auto statuses = record.ConnectionOf(own);
        const auto back = std::find(statuses.begin(), statuses.end(), device::connection::kReconnected);
        return back != statuses.end() &&
               std::find(back, statuses.end(), device::connection::kDisconnected) != statuses.end();
    };
    const bool either =
        gone && (Folder() ? phase != Phase::kBefore && !metAside : phase == Phase::kOnTheWayBack);

    if (operation.load != 0) {
        const auto loads = record.LoadsByOperation();
        const auto& last = loads.at(operation.load).back().event;
        if (either && last.phase == "complete") {
            EXPECT_TRUE(WaitUntil(cameBackBeforeItWent)) << testing::PrintToString(record.ConnectionOf(own));
        } else {
            EXPECT_EQ(last.phase, gone || withoutVersion ? "failure" : "complete") << last.message;
        }
    } else if (happening == Happening::kSecondRestart) {
        // The two restarts of one document: one restarts it (or each in turn); one that found it
        // aside for the other did not reach it.
        std::lock_guard<std::mutex> guard(*operation.lock);
        std::lock_guard<std::mutex> secondGuard(*secondOperation.lock);
        ASSERT_EQ(operation.codes->size(), 1u);
        ASSERT_EQ(secondOperation.codes->size(), 1u);
        EXPECT_TRUE(operation.codes->front() == 200 || secondOperation.codes->front() == 200);
        for (const auto* asked : {&operation, &secondOperation}) {
            if (asked->codes->front() != 200) {
                // Its request found the document aside, or its device gone for the other's restart.
                EXPECT_TRUE(asked->messages->front() == kNotReached || asked->messages->front() == kNoConnection)
                    << asked->messages->front();
            }
        }
    } else {
        std::lock_guard<std::mutex> guard(*operation.lock);
        ASSERT_EQ(operation.codes->size(), 1u);
        if (either && operation.codes->front() == 200) {
            EXPECT_TRUE(WaitUntil(cameBackBeforeItWent)) << testing::PrintToString(record.ConnectionOf(own));
        } else if (gone) {
            EXPECT_EQ(operation.codes->front(), 499);
            EXPECT_TRUE(operation.messages->front() == kNoReturn || operation.messages->front() == kNotReached)
                << operation.messages->front();
        } else {
            EXPECT_EQ(operation.codes->front(), 200) << operation.messages->front();
        }
    }
    // Presence: the last announcement says where the device is, and the list agrees.
    const auto presence = [&] {
        std::vector<std::int32_t> statuses;
        for (const std::int32_t status : record.ConnectionOf(own)) {
            if (status != device::connection::kResetting) {
                statuses.push_back(status);
            }
        }
        return statuses;
    };
    if (gone) {
        EXPECT_TRUE(WaitUntil([&] {
            const auto statuses = presence();
            return !statuses.empty() && statuses.back() == device::connection::kDisconnected &&
                   !Lists(source->Manager(), *device);
        })) << testing::PrintToString(record.ConnectionOf(own));
        // The list without it is announced after (a list change: the same change may bring the
        // device of the other product, and be announced as an addition).
        const auto left = record.LastConnection(device::connection::kDisconnected);
        EXPECT_TRUE(left && WaitUntil([&] {
                        return changes.Count("device-removed", *left) + changes.Count("device-added", *left) > 0;
                    }));
    } else {
        EXPECT_TRUE(WaitUntil([&] {
            const auto statuses = presence();
            return !statuses.empty() && statuses.back() != device::connection::kDisconnected &&
                   device->HasConnections() && Lists(source->Manager(), *device);
        })) << testing::PrintToString(record.ConnectionOf(own));
        if (happening == Happening::kEdit || happening == Happening::kLink) {
            EXPECT_EQ(source->Document(name).value("note", ""), "edited");
        }
    }
    const auto statuses = presence();
    for (std::size_t i = 1; i < statuses.size(); ++i) {
        EXPECT_FALSE(statuses[i] == device::connection::kDisconnected &&
                     statuses[i - 1] == device::connection::kDisconnected)
            << testing::PrintToString(record.ConnectionOf(own)) << "\nprinted:\n" << printed.Text();
    }
    EXPECT_TRUE(WaitUntil([&] { return IsFree(*device); }));
    EXPECT_EQ(record.Breaches(), std::vector<std::string>{});

    // Its own document back in its place (from wherever it waited): the same device returns, and
    // one that was announced gone is "connected".
    if (gone && happening == Happening::kOtherProduct) {
        const auto before = record.ConnectionOf(own).size();
        if (Folder()) {
            fs::rename(place, source->Folder().parent_path() / (name + ".other-" + std::to_string(::getpid())));
            // The one that waited aside, or (replaced before it went aside) the one it was.
            bool back = false;
            for (const char* left : {".json.kept", ".json.power-cycle"}) {
                std::error_code error;
                fs::rename(source->Folder() / (name + left), place, error);
                back = back || !error;
            }
            if (!back) {
                std::ofstream(place.string() + ".own") << ownText;
                fs::rename(place.string() + ".own", place);
            }
        } else {
            source->PutBack(name);
        }
        EXPECT_TRUE(WaitUntil([&] {
            const auto connection = record.ConnectionOf(own);
            return connection.size() > before && connection.back() == device::connection::kConnected &&
                   Lists(source->Manager(), *device);
        })) << testing::PrintToString(record.ConnectionOf(own)) << DebugState(*source, place) << "\nprinted:\n"
            << printed.Text();
    }
    if (second) {
        EXPECT_TRUE(WaitUntil([&] { return IsFree(*secondDevice); }));
        second.reset();
    }
}

TEST_P(RestartTableTest, ARestartEndsWithWhatItsDocumentDid) {
    for (const Phase phase : {Phase::kBefore, Phase::kAtOnce, Phase::kMidWait, Phase::kOnTheWayBack}) {
        for (const Happening happening :
             {Happening::kEdit, Happening::kRemoval, Happening::kLink, Happening::kOtherProduct,
              Happening::kSecondRestart}) {
            const bool folderOnly = happening == Happening::kEdit || happening == Happening::kLink ||
                                    happening == Happening::kSecondRestart;
            if ((folderOnly && !Folder()) || (happening == Happening::kSecondRestart && !product().restart)) {
                continue;
            }
            SCOPED_TRACE(std::string(product().name) + " in a " + sourceKind().name + ", " + Name(happening) +
                         " " + Name(phase));
            RunCase(phase, happening);
            if (HasFatalFailure()) {
                return;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryProductAndSource, RestartTableTest,
                         testing::Combine(testing::Range(0, static_cast<int>(std::size(kProducts))),
                                          testing::Range(0, static_cast<int>(std::size(kSources)))),
                         [](const testing::TestParamInfo<std::tuple<int, int>>& info) {
                             std::string product = kProducts[std::get<0>(info.param)].name;
                             std::replace(product.begin(), product.end(), '-', '_');
                             return product + "_" + kSources[std::get<1>(info.param)].name;
                         });

}  // namespace restart_table_test
}  // namespace
}  // namespace zelkor::test::operations

