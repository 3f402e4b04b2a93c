// The identity a seed document gets at its first read (serial number, addresses and the rest it
// lacks, drawn from the product's defaults) is the device's from then on: a second manager started
// on the folder after the first lists every device under the id the first one listed, whether the
// seeds were read all at once or while another writer held the folder's writers' lock. When
// another program wrote its own draw into the seed while this one waited for its turn, the device
// is listed under the identity the document holds, not under the draw that was not written.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Utilities/Text.h"
#include "Utilities/Time.h"
#include "command/Response.h"
#include "device/Device.h"
#include "device/DeviceManager.h"
#include "mock/MockDocument.h"
#include "network/FileChannel.h"
#include "support/StdoutCapture.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "support/WritersLock.h"

namespace zelkor::test {
namespace {
namespace seed_identity_test {

namespace timing = utilities::timing;
using namespace std::chrono_literals;

// A seed as the manager's generator writes it: kind 0 a kbr5, 2 a kbr7 (the file name says so),
// 5 a QMX hub with two bars and a pod (the file name gives the counts).
struct Seed {
    std::int32_t kind;
    std::string name;
    std::int32_t version[3];
};

std::vector<Seed> Seeds(int count) {
    std::vector<Seed> seeds;
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 3) {
            case 0:
                seeds.push_back({0, "kbr5-" + n + ".json", {1, 4, 67187}});
                break;
            case 1:
                seeds.push_back({2, "kbr7-" + n + ".json", {1, 1, 206439}});
                break;
            default:
                seeds.push_back({5, "hub" + n + "-2-1-x.json", {0, 4, 11952212}});
                break;
        }
    }
    return seeds;
}

std::unique_ptr<DeviceManager> FileManager() {
    return std::make_unique<DeviceManager>(std::promise<void>(), false, true, false, false, 1, 0,
                                           false, 0);
}

// The ids a new manager lists once it has `count` devices of the folder, sorted.
std::vector<std::string> Ids(DeviceManager& manager) {
    std::vector<std::string> ids;
    for (const auto& device : manager.GetDevices()) {
        ids.push_back(utilities::Utf16ToUtf8(device->GetDeviceId()));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::unique_ptr<DeviceManager> Watch(const TempDir& dir, std::size_t count) {
    auto manager = FileManager();
    EXPECT_TRUE(manager->AddMockDirectory(dir.Path().wstring()));
    EXPECT_TRUE(WaitUntil([&] { return manager->GetDevices().size() >= count; }, 60s));
    return manager;
}

// The answer code of a request the device was asked.
int Answer(
    const std::function<void(std::function<void(std::shared_ptr<device::command::Response>)>)>&
        ask) {
    auto answered = std::make_shared<std::promise<int>>();
    auto future = answered->get_future();
    ask([answered](std::shared_ptr<device::command::Response> response) {
        answered->set_value(response ? response->code : -1);
    });
    return future.wait_for(60s) == std::future_status::ready ? future.get() : -1;
}

// A wait for the writers' lock is a pause of 1 ms between two tries (nothing else of discovery
// pauses so): `onTurnWait` runs on such a pause.
class TurnWaits {
  public:
    TurnWaits() {
        timing::SetSleepObserver([this](timing::Duration requested) {
            if (requested == 1ms) {
                std::function<void()> action;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    action = std::exchange(onTurnWait_, {});
                }
                if (action) {
                    action();
                }
            }
        });
    }
    ~TurnWaits() { timing::SetSleepObserver({}); }
    void OnTurnWait(std::function<void()> action) {
        std::lock_guard<std::mutex> lock(mutex_);
        onTurnWait_ = std::move(action);
    }

  private:
    std::mutex mutex_;
    std::function<void()> onTurnWait_;
};

int Rounds() {
    const char* soak = std::getenv("ZELKOR_SEED_IDENTITY_ROUNDS");
    return soak != nullptr && std::atoi(soak) > 0 ? std::atoi(soak) : 10;
}

TEST(SeedIdentityTest, ASecondManagerListsTheIdsTheFirstOneListed) {
    // The writers' turn (5 s) and the settle delays, shortened.
    timing::ScopedScale scale{0.05};
    StdoutCapture quiet;
    enum class Lock {
        kFree,         // nobody else writes the folder
        kLetGoInTurn,  // another writer holds the lock when the seed is read, and lets it go
                       // while the read waits for its turn
        kHeldThenGet,  // held through the first manager's discovery; let go, then a get
        kHeldThenSet,  // the same, then a set
    };
    struct Case {
        const char* name;
        int seeds;
        Lock lock;
    };
    const Case cases[] = {
        {"sixteen seeds read at once", 16, Lock::kFree},
        {"a seed read while another writer holds the lock, let go within the turn", 1,
         Lock::kLetGoInTurn},
        {"a seed read while the lock is held past the turn, then a get", 1, Lock::kHeldThenGet},
        {"a seed read while the lock is held past the turn, then a set", 1, Lock::kHeldThenSet},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int changed = 0;
        for (int round = 0; round < Rounds(); ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            TempDir dir;
            {
                auto generator = FileManager();
                for (const Seed& seed : Seeds(c.seeds)) {
                    ASSERT_TRUE(generator->GenerateMockDeviceFile(
                        seed.kind, seed.version[0], seed.version[1], seed.version[2], 0,
                        (dir.Path() / seed.name).wstring(), 0));
                }
            }
            std::vector<std::string> first;
            {
                TurnWaits waits;
                HeldWritersLock peer(dir.Path());
                if (c.lock == Lock::kFree) {
                    peer.Release();
                } else {
                    ASSERT_TRUE(peer.Held()) << peer.Why();
                }
                if (c.lock == Lock::kLetGoInTurn) {
                    waits.OnTurnWait([&peer] { peer.Release(); });
                }
                auto manager = Watch(dir, static_cast<std::size_t>(c.seeds));
                first = Ids(*manager);
                ASSERT_EQ(first.size(), static_cast<std::size_t>(c.seeds)) << quiet.Text();
                peer.Release();
                const std::shared_ptr<Device> device = manager->GetDevices().front();
                if (c.lock == Lock::kHeldThenGet) {
                    EXPECT_EQ(
                        Answer([&](auto done) { device->GetProperty("speaker_bass_level", done); }),
                        200);
                } else if (c.lock == Lock::kHeldThenSet) {
                    EXPECT_EQ(Answer([&](auto done) {
                                  device->SetPropertyValue("speaker_bass_level", 26, done);
                              }),
                              200);
                }
            }
            auto second = Watch(dir, static_cast<std::size_t>(c.seeds));
            const std::vector<std::string> again = Ids(*second);
            for (const std::string& id : first) {
                changed += std::find(again.begin(), again.end(), id) == again.end();
            }
            EXPECT_EQ(again, first);
        }
        EXPECT_EQ(changed, 0);
    }
}

// The document of `file`, parsed.
nlohmann::json ReadDocument(const std::filesystem::path& file) {
    std::ifstream in(file);
    return nlohmann::json::parse(in);
}

// Another program's first read of the seed at `file`: it fills in what the seed lacks from its own
// defaults, with an identity of its own draw, and renames the whole document over the seed.
void WriteAnotherProgramsDraw(const std::filesystem::path& file) {
    mock::MockDocument document;
    document.Share(std::make_shared<const nlohmann::json>(ReadDocument(file)));
    document.AddMissingDefaults();
    const std::filesystem::path part = file.string() + ".part";
    std::ofstream(part) << network::transport::DocumentText(std::as_const(document).Device());
    std::filesystem::rename(part, file);
}

TEST(SeedIdentityTest, AnIdentityAnotherProgramWroteFirstIsTheOneListed) {
    // The writers' turn is counted from the call that asked for the read, so it must outlast what
    // a loaded machine takes to get from that call to the turn's first wait: the other program's
    // write comes on that wait, and a turn already over when it begins has none (the draw is then
    // answered unwritten, which is another case). Halved, it is 2.5 s.
    timing::ScopedScale scale{0.5};
    StdoutCapture quiet;
    struct Product {
        const char* name;
        std::int32_t kind;
        const char* file;
        std::int32_t version[3];
        std::int32_t buildType;  // 0 release, 1 development (a hub lists its parts)
        const char* identity;    // the document member that holds the id
    };
    const Product products[] = {
        {"kbr5", 0, "kbr5.json", {1, 4, 67187}, 0, "serialNumber"},
        {"kbr6", 1, "room.json", {3, 1, 79}, 0, "boxAddress"},
        {"dual bar", 1, "dual-room.json", {3, 1, 79}, 0, "boxAddress"},
        {"kbr7", 2, "kbr7-room.json", {1, 1, 206439}, 0, "serialNumber"},
        {"kbr8", 2, "room.json", {1, 1, 206439}, 0, "serialNumber"},
        {"rk47", 3, "rk47.json", {9, 1, 78}, 0, "serialNumber"},
        {"generic camera", 4, "desk-cam.json", {0, 0, 0}, 0, "serialNumber"},
        {"QMX hub with two bars and a pod", 5, "room-2-1-hub.json", {0, 4, 11952212}, 1, "serialNumber"},
        {"QMX audio bar", 6, "SP-bar.json", {0, 4, 11952212}, 0, "serialNumber"},
        {"QMX microphone pod", 7, "MP-pod.json", {0, 4, 11952212}, 0, "serialNumber"},
    };
    constexpr std::int32_t kCameraProduct = 4660;
    for (const Product& product : products) {
        SCOPED_TRACE(product.name);
        TempDir dir;
        const std::filesystem::path file = dir.Path() / product.file;
        {
            auto generator = FileManager();
            ASSERT_TRUE(generator->GenerateMockDeviceFile(product.kind, product.version[0], product.version[1],
                                                          product.version[2], product.buildType, file.wstring(),
                                                          kCameraProduct));
        }
        const auto watch = [&] {
            auto manager = FileManager();
            manager->AddManagedProducts(UvcProduct{24219, kCameraProduct, L""});
            EXPECT_TRUE(manager->AddMockDirectory(dir.Path().wstring()));
            EXPECT_TRUE(WaitUntil([&] { return manager->GetDevices().size() == 1; }, 60s));
            return manager;
        };
        bool wrote = false;
        {
            // The other program holds the writers' lock while this one reads the seed, and writes
            // its draw in its turn, before this one's turn comes.
            TurnWaits waits;
            HeldWritersLock peer(dir.Path());
            ASSERT_TRUE(peer.Held()) << peer.Why();
            waits.OnTurnWait([&] {
                WriteAnotherProgramsDraw(file);
                wrote = true;
                peer.Release();
            });
            auto manager = watch();
            ASSERT_EQ(manager->GetDevices().size(), 1U) << quiet.Text();
            ASSERT_TRUE(wrote);
            const nlohmann::json document = ReadDocument(file);
            const std::shared_ptr<Device> device = manager->GetDevices().front();
            EXPECT_EQ(utilities::Utf16ToUtf8(device->GetDeviceId()), document.value(product.identity, ""));
            if (product.kind == 5) {
                // The hub's parts are the document's.
                std::vector<std::string> parts;
                ASSERT_TRUE(WaitUntil([&] { return device->GetComponents().size() == 4; }, 60s));
                for (const ComponentEntry& entry : device->GetComponents()) {
                    parts.push_back(utilities::Utf16ToUtf8(entry.serial));
                }
                EXPECT_EQ(parts, (std::vector<std::string>{document["serialNumber"], document["QMXAudioBar0"]["serialNumber"],
                                                           document["QMXAudioBar1"]["serialNumber"],
                                                           document["QMXMicPod0"]["serialNumber"]}));
            }
        }
        // A later start lists the same.
        auto again = watch();
        ASSERT_EQ(again->GetDevices().size(), 1U);
        EXPECT_EQ(utilities::Utf16ToUtf8(again->GetDevices().front()->GetDeviceId()),
                  ReadDocument(file).value(product.identity, ""));
    }
}

}  // namespace seed_identity_test
}  // namespace
}  // namespace zelkor::test
