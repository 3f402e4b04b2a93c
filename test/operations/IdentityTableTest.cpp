// A device is its product and its id, read one way by every program on its folder. Each form a
// document may give its identity in (a serial number at the top and in "state", agreeing or not; a
// stray member beside it; a box address with colons, in either case, or without them; a seed whose
// id its device draws) is met at each moment: no restart (a document of another id renamed over
// the device's or written into it in place, or the device's own id written in another form), a
// restart or a load with nothing in its way, and one that finds a document of another id in its
// place in the middle of its wait or just after it put its document back; and by one program or two
// (two device managers of one process on the folder). After every change has settled, every
// program lists exactly the devices whose documents are in the folder, each under the one id its
// document gives; the old device never answers with the other document, and no set of it that
// answered "success" changed the other document.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/Text.h"
#include "operations/Sources.h"
#include "support/AudioSim.h"
#include "support/StdoutCapture.h"
#include "support/TempDir.h"

namespace zelkor::test::operations {
namespace {
namespace identity_table_test {

namespace fs = std::filesystem;
using device::command::Response;
using nlohmann::json;
using std::chrono::milliseconds;

// The values a set of the old device writes, and the value the other document starts with.
constexpr int kFirstSetValue = 60;
constexpr int kSetValues = 40;
constexpr const char* kOtherValue = "21";

using Product = RestartingProduct;

// A form of identity: the product (as the generator makes it) and the members that give the
// device's document, a document of another id, and the device's own id written another way. An
// empty `id` writes none: a seed, whose device draws its id.
struct Form {
    const char* name;
    Product product;
    json own;    // members of the device's document
    json other;  // members of a document of another id
    json same;   // members of the device's document with its id in another form (null: none)
    const char* id;       // the device's id as it is listed ("" for a seed: drawn)
    const char* otherId;  // the other document's ("" for a seed)
};

const Product kKbr7{"kbr7", 2, "kbr7-room", 1, 2, 0, true};
const Product kKbr5{"kbr5", 0, "kbr5", 1, 4, 67187, false};
const Product kKbr6{"kbr6", 1, "room", 3, 1, 79, false};
const Product kDual{"dual-kbr", 1, "dual-room", 3, 1, 79, false};

const Form& FormAt(int index) {
    static const std::vector<Form> forms = {
        {"serial_agreeing", kKbr7, {{"serialNumber", "MK101K07A770001"}, {"state", {{"serialNumber", "MK101K07A770001"}}}},
         {{"serialNumber", "MK101K07A770009"}, {"state", {{"serialNumber", "MK101K07A770009"}}}},
         {{"serialNumber", "MK101K07A770001 "}, {"state", {{"serialNumber", "MK101K07A770001"}}}}, "MK101K07A770001",
         "MK101K07A770009"},
        // A copy of the device's document whose serial number was changed at the top only, and
        // the device's own document whose "state" names another one.
        {"serial_disagreeing", kKbr7,
         {{"serialNumber", "MK101K07A770002"}, {"state", {{"serialNumber", "MK101K07A770002"}}}},
         {{"serialNumber", "MK101K07A770008"}, {"state", {{"serialNumber", "MK101K07A770002"}}}},
         {{"serialNumber", "MK101K07A770002"}, {"state", {{"serialNumber", "MK101K07A770007"}}}}, "MK101K07A770002",
         "MK101K07A770008"},
        {"stray_member", kKbr5, {{"serialNumber", "MK101K07A770003"}},
         {{"serialNumber", "MK101K07A770006"}, {"boxAddress", "MK101K07A770003"}},
         {{"serialNumber", "MK101K07A770003"}, {"boxAddress", "MK101K07A770006"}}, "MK101K07A770003",
         "MK101K07A770006"},
        {"address_colons_lower", kKbr6,
         {{"boxAddress", "00:11:22:33:51:a5"}, {"state", {{"boxAddress", "00:11:22:33:51:a5"}}}},
         {{"boxAddress", "00:11:22:33:51:b9"}, {"state", {{"boxAddress", "00:11:22:33:51:b9"}}}},
         {{"boxAddress", "00:11:22:33:51:b9"}, {"state", {{"boxAddress", "0011223351A5"}}}}, "0011223351A5",
         "0011223351B9"},
        {"address_colons_upper", kDual, {{"boxAddress", "00:11:22:33:52:A5"}, {"state", {{"boxAddress", "00:11:22:33:52:A5"}}}},
         {{"boxAddress", "00:11:22:33:52:B9"}, {"state", {{"boxAddress", "00:11:22:33:52:B9"}}}},
         {{"state", {{"boxAddress", "00.11.22.33.52.a5"}}}}, "0011223352A5", "0011223352B9"},
        {"address_without_colons", kKbr6, {{"state", {{"boxAddress", "0011223353A5"}}}},
         {{"state", {{"boxAddress", "0011223353b9"}}}}, {{"state", {{"boxAddress", "00:11:22:33:53:A5"}}}},
         "0011223353A5", "0011223353B9"},
        {"seed", kKbr7, json::object(), json::object(), json(), "", ""},
    };
    return forms[static_cast<std::size_t>(index)];
}
constexpr int kForms = 7;

enum class Moment { kRenamed, kInPlace, kSameInAnotherForm, kRestart, kOtherMidWait, kOtherAfterPutBack };
const char* Name(Moment moment) {
    switch (moment) {
        case Moment::kRenamed:
            return "no restart, a document of another id renamed over it";
        case Moment::kInPlace:
            return "no restart, a document of another id written in place";
        case Moment::kSameInAnotherForm:
            return "no restart, its id written in another form";
        case Moment::kRestart:
            return "a restart (a load) with nothing in its way";
        case Moment::kOtherMidWait:
            return "a document of another id renamed into its place in the middle of its restart's wait";
        default:
            return "a document of another id renamed over it just after its restart put it back";
    }
}

// A document of the product: the generator's seed with the members (and the bass level given).
std::string DocumentOf(const Product& product, const json& members, const char* bass = nullptr) {
    json document = json::parse(GeneratedSeed(product));
    document.merge_patch(members);
    if (std::string(product.name) == "kbr7") {
        document["state"]["firmwareVersion"] = "1.2.0";  // restarted by "devadmin_reset"
    }
    if (bass != nullptr) {
        document["state"]["speakerBassLevel"] = bass;
    }
    return document.dump(2);
}

bool KnownByAddress(const Product& product) {
    return std::string(product.name) == "kbr6" || std::string(product.name) == "dual-kbr";
}

// What a program lists a document as, read here the plain way: "product/id", the id a kbr6's or a
// dual bar's address in "state" in upper-case digits, every other product's serial number at the
// top, without blanks; empty while it has none (a seed not yet given one).
std::string ListedAs(const json& document) {
    if (!document.is_object() || !document.contains("type")) {
        return {};
    }
    const std::string type = document.value("type", "");
    std::string id;
    if (type == "kbr6" || type == "dual-kbr") {
        const json state = document.value("state", json::object());
        for (const char c : state.value("boxAddress", "")) {
            if (std::isxdigit(static_cast<unsigned char>(c))) {
                id.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
            }
        }
    } else {
        for (const char c : document.value("serialNumber", "")) {
            if (c != ' ') {
                id.push_back(c);
            }
        }
    }
    return id.empty() ? std::string() : type + "/" + id;
}

std::string ReadText(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the folder's documents are listed as; a document without an id yet lists as "?".
std::set<std::string> InFolder(const fs::path& folder) {
    std::set<std::string> listed;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".json") {
            const std::string as = ListedAs(json::parse(ReadText(entry.path()), nullptr, false));
            listed.insert(as.empty() ? "?" : as);
        }
    }
    return listed;
}

std::set<std::string> Lists(DeviceManager& manager) {
    std::set<std::string> listed;
    for (const auto& device : manager.GetDevices()) {
        if (device->HasConnections()) {
            listed.insert(device->GetProductTypeName() + "/" + utilities::Utf16ToUtf8(device->GetDeviceId()));
        }
    }
    return listed;
}

std::string Text(const std::set<std::string>& items) {
    std::string text;
    for (const auto& item : items) {
        text += (text.empty() ? "" : " ") + item;
    }
    return "[" + text + "]";
}


// Sets of the old device objects, one after another while they run: each with a value of its own,
// keeping the values that were answered "success".
class Setter {
  public:
    explicit Setter(std::vector<std::shared_ptr<Device>> devices)
        : thread_([this, devices = std::move(devices)](std::stop_token stop) {
              for (int i = 0; !stop.stop_requested(); ++i) {
                  const auto& device = devices[static_cast<std::size_t>(i) % devices.size()];
                  const int value = kFirstSetValue + i % kSetValues;
                  const auto answered = std::make_shared<std::promise<int>>();
                  device->SetPropertyValue("speaker_bass_level", value,
                                           [answered](std::shared_ptr<Response> response) {
                                               answered->set_value(response ? response->code : -1);
                                           });
                  if (answered->get_future().get() == 200) {
                      std::lock_guard<std::mutex> lock(mutex_);
                      succeeded_.insert(std::to_string(value));
                  }
                  std::this_thread::sleep_for(milliseconds(2));
              }
          }) {}
    void Stop() {
        thread_.request_stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool Succeeded(const std::string& value) {
        std::lock_guard<std::mutex> lock(mutex_);
        return succeeded_.count(value) != 0;
    }

  private:
    std::mutex mutex_;
    std::set<std::string> succeeded_;
    std::jthread thread_;
};

class IdentityTableTest : public AudioSimTest, public testing::WithParamInterface<std::tuple<int, int>> {
  protected:
    const Form& form() const { return FormAt(std::get<0>(GetParam())); }
    int programs() const { return std::get<1>(GetParam()); }
    void RunCase(Moment moment);
};

void IdentityTableTest::RunCase(Moment moment) {
    const Form& f = form();
    const timing::ScopedScale scale{0.05};
    const StdoutCapture printed;
    TempDir dir;
    const fs::path folder = dir.Path();
    const fs::path place = folder / (std::string(f.product.stem) + ".json");
    std::ofstream(place) << DocumentOf(f.product, f.own);
    std::ofstream(folder / "bystander.json") << DocumentOf(kKbr5, {{"serialNumber", "MK101K07A770099"}});

    std::vector<std::unique_ptr<DeviceManager>> managers;
    for (int i = 0; i < programs(); ++i) {
        managers.push_back(std::make_unique<DeviceManager>(std::promise<void>(), false, true, false, false, 1, 0, false, 0));
        ASSERT_TRUE(managers.back()->AddMockDirectory(folder.wstring()));
    }
    // Every program lists exactly the devices whose documents are in the folder, once the
    // change has settled, and goes on doing so a while.
    const auto agree = [&] {
        const std::set<std::string> expected = InFolder(folder);
        return std::all_of(managers.begin(), managers.end(), [&](const auto& m) { return Lists(*m) == expected; });
    };
    const auto report = [&] {
        std::string text = "folder" + FilesOf(folder) + ": " + Text(InFolder(folder)) + "\n";
        for (std::size_t i = 0; i < managers.size(); ++i) {
            text += "program " + std::to_string(i + 1) + " lists " + Text(Lists(*managers[i])) + "\n";
        }
        return text + "printed:\n" + printed.Text();
    };
    const auto settled = [&](const char* when) {
        EXPECT_TRUE(WaitUntil(agree, std::chrono::seconds(10))) << when << "\n" << report();
        const auto until = timing::Clock::now() + milliseconds(300);
        EXPECT_TRUE(WaitUntil([&] { return !agree() || timing::Clock::now() >= until; }) && agree())
            << when << ", a moment later\n" << report();
    };
    settled("at the start");
    const std::string own = ListedAs(json::parse(ReadText(place)));
    ASSERT_FALSE(own.empty());
    const std::string id = own.substr(own.find('/') + 1);
    if (*f.id != '\0') {
        ASSERT_EQ(id, f.id);
    }
    std::vector<std::shared_ptr<Device>> olds;
    for (const auto& manager : managers) {
        olds.push_back(manager->FindDevice(utilities::Utf8ToUtf16(id)));
        ASSERT_TRUE(olds.back());
    }
    const auto device = olds.front();

    // The restart (a load's), when the moment has one.
    const bool restarts = moment == Moment::kRestart || moment == Moment::kOtherMidWait ||
                          moment == Moment::kOtherAfterPutBack;
    // How it ended: "success", or the failure's text; set once.
    struct Ending {
        std::promise<std::string> promise;
        std::atomic<bool> told{false};
        void Tell(std::string text) {
            if (!told.exchange(true)) {
                promise.set_value(std::move(text));
            }
        }
    };
    const auto ending = std::make_shared<Ending>();
    auto answer = ending->promise.get_future();
    std::unique_ptr<utilities::event::Subscription> loadEvents;
    std::jthread loading;
    if (restarts && f.product.restart) {
        device->SetPropertyValue("devadmin_reset", 1, [ending](std::shared_ptr<Response> response) {
            ending->Tell(response && response->code == 200 ? "success" : response ? response->message : "none");
        });
    } else if (restarts) {
        const std::uint64_t load = device->BeginFirmwareUpdate();
        ASSERT_NE(load, 0u);
        auto& events = device->LoadEvents();
        loadEvents = std::make_unique<utilities::event::Subscription>(
            events, events.Subscribe([ending, load](void*, const auto& args) {
                const auto& event = args.payload;
                if (event.operation == load && (event.phase == "complete" || event.phase == "failure")) {
                    ending->Tell(event.phase == "complete" ? "success" : event.message);
                }
            }));
        loading = std::jthread([device, load, image = RestartingLoadImage(f.product)] {
            device->RunFirmwareUpdate(load, image, true, true, true);
        });
    }
    const fs::path aside = place.string() + ".power-cycle";
    if (moment == Moment::kOtherMidWait || moment == Moment::kOtherAfterPutBack) {
        ASSERT_TRUE(WaitUntil([&] { return fs::exists(aside); }, std::chrono::seconds(60))) << report();
        const auto wentAside = timing::Clock::now();
        if (moment == Moment::kOtherMidWait) {
            WaitUntil([&] { return timing::Clock::now() >= wentAside + timing::Scaled(std::chrono::seconds(2)); });
        } else {
            ASSERT_TRUE(WaitUntil([&] { return !fs::exists(aside); }, std::chrono::seconds(30))) << report();
        }
    }

    // The change, while the old objects are set again and again.
    Setter setter(olds);
    const std::string other = DocumentOf(f.product, f.other, kOtherValue);
    switch (moment) {
        case Moment::kRenamed:
        case Moment::kOtherAfterPutBack:
            ASSERT_TRUE(RenameIn(folder, place, other));
            break;
        case Moment::kOtherMidWait:
            ASSERT_TRUE(RenameIn(folder, place, other, true)) << "the place was not free in the middle of the wait";
            break;
        case Moment::kInPlace:
            WriteInPlace(place, other);
            break;
        case Moment::kSameInAnotherForm:
            ASSERT_TRUE(RenameIn(folder, place, DocumentOf(f.product, f.same)));
            break;
        case Moment::kRestart:
            break;
    }
    const bool another = moment != Moment::kSameInAnotherForm && moment != Moment::kRestart;
    if (another) {
        // The old object never answers with the other document: until its program has seen the
        // change its requests are refused, then it has no connection.
        const auto got = std::make_shared<std::promise<std::pair<int, std::string>>>();
        device->GetProperty(KnownByAddress(f.product) ? "box_address" : "serial_number",
                            [got](std::shared_ptr<Response> response) {
                                got->set_value({response ? response->code : -1, response ? response->valueText : ""});
                            });
        const auto [code, value] = got->get_future().get();
        EXPECT_TRUE(code != 200 || value == id) << "the old device read " << value << "\n" << report();
    }
    if (restarts) {
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready) << report();
        const std::string outcome = answer.get();
        if (moment == Moment::kRestart) {
            EXPECT_EQ(outcome, "success") << report();
        } else if (moment == Moment::kOtherMidWait) {
            EXPECT_NE(outcome.find("did not return"), std::string::npos) << outcome << "\n" << report();
        }
    }
    settled(Name(moment));
    setter.Stop();
    if (loading.joinable()) {
        loading.join();
    }

    const bool present = InFolder(folder).count(own) != 0;
    EXPECT_EQ(present, !another) << report();
    for (std::size_t i = 0; i < olds.size(); ++i) {
        const auto listed = managers[i]->GetDevices();
        const bool kept = std::find(listed.begin(), listed.end(), olds[i]) != listed.end();
        EXPECT_EQ(kept, !another) << "program " << i + 1 << "\n" << report();
        if (!another) {
            EXPECT_EQ(utilities::Utf16ToUtf8(olds[i]->GetDeviceId()), id) << report();
        }
    }
    if (another) {
        // No set of the old device that answered "success" changed the other document.
        const json there = json::parse(ReadText(place), nullptr, false);
        const std::string value = there["state"].value("speakerBassLevel", "");
        EXPECT_FALSE(setter.Succeeded(value)) << "the other document holds " << value
                                              << ", which a set of the old device wrote\n" << report();
    }
}

TEST_P(IdentityTableTest, EveryProgramListsTheDevicesOfTheFolderUnderTheirIds) {
    for (const Moment moment : {Moment::kRenamed, Moment::kInPlace, Moment::kSameInAnotherForm, Moment::kRestart,
                                Moment::kOtherMidWait, Moment::kOtherAfterPutBack}) {
        if (moment == Moment::kSameInAnotherForm && form().same.is_null()) {
            continue;
        }
        SCOPED_TRACE(std::string(form().name) + ", " + std::to_string(programs()) + " program(s): " + Name(moment));
        RunCase(moment);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryFormAndProgram, IdentityTableTest,
                         testing::Combine(testing::Range(0, kForms), testing::Values(1, 2)),
                         [](const testing::TestParamInfo<std::tuple<int, int>>& info) {
                             return std::string(FormAt(std::get<0>(info.param)).name) + "_" +
                                    std::to_string(std::get<1>(info.param)) + "_programs";
                         });

}  // namespace identity_table_test
}  // namespace
}  // namespace zelkor::test::operations
