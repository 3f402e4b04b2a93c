// The identity a seed document gets at its first read (serial number, addresses and the rest it
// lacks, drawn from the product's defaults) is the device's from then on: a second manager started
// on the folder after the first lists every device under the id the first one listed, whether the
// seeds were read all at once or while another writer held the folder's writers' lock.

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

}  // namespace seed_identity_test
}  // namespace
}  // namespace zelkor::test
