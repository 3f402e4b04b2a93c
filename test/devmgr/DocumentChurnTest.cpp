// A device whose document is churned (deleted, cut short, filled with garbage, emptied and put
// back) while requests run answers from its document once that is valid again, whatever was read
// meanwhile: also when it was set up again while the document could not be read.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/Time.h"
#include "command/Response.h"
#include "device/ConnectionEvent.h"
#include "device/Device.h"
#include "device/DeviceManager.h"
#include "network/ConnectionMonitor.h"
#include "support/StdoutCapture.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace zelkor::test {
namespace {
namespace document_churn_test {

namespace fs = std::filesystem;
namespace timing = utilities::timing;
using namespace std::chrono_literals;

constexpr const char* kKbr7 =
    R"({"type":"kbr7","buildType":"release","serialNumber":"MK102K07A955501",)"
    R"("state":{"firmwareVersion":"1.1.206439","serialNumber":"MK102K07A955501","speakerBassLevel":"31"}})";

std::unique_ptr<DeviceManager> WatchingManager(const TempDir& dir) {
    auto manager = std::make_unique<DeviceManager>(std::promise<void>(), false, true, false, false,
                                                   1, 0, false, 0);
    EXPECT_TRUE(manager->AddMockDirectory(dir.Path().wstring()));
    return manager;
}

// The code of a get of the bass level; -1 when no answer came.
int BassCode(Device& device, int* value = nullptr) {
    auto answered = std::make_shared<std::promise<std::shared_ptr<device::command::Response>>>();
    auto future = answered->get_future();
    device.GetProperty("speaker_bass_level",
                       [answered](auto response) { answered->set_value(response); });
    if (future.wait_for(30s) != std::future_status::ready) {
        return -1;
    }
    const auto response = future.get();
    if (response && value != nullptr) {
        *value = response->value;
    }
    return response ? response->code : -1;
}

// Replaces the file's content in place (the folder does not change).
void WriteInPlace(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::trunc) << text;
}

// Writes the whole document beside the file and renames it over the file.
void WriteWhole(const fs::path& file, const std::string& text) {
    const fs::path part = file.string() + ".part";
    std::ofstream(part, std::ios::trunc) << text;
    fs::rename(part, file);
}

// How a document is put back: written over in place, renamed over, or removed and written anew
// (most often between two looks of discovery, which then sees the same file).
enum class PutBack { kInPlace, kRename, kAnew };

class DocumentChurnTest : public ::testing::Test {
  protected:
    // A manager watching a new folder that holds `file_`, a kbr7 document, once it lists its
    // device (`device_`).
    void ListKbr7() {
        dir_ = std::make_unique<TempDir>();
        file_ = dir_->Path() / "kbr7.json";
        WriteWhole(file_, kKbr7);
        manager_ = WatchingManager(*dir_);
        ASSERT_TRUE(WaitUntil([&] { return manager_->GetDevices().size() == 1; }));
        device_ = manager_->GetDevices()[0];
    }
    void TearDown() override { manager_.reset(); }

    timing::ScopedScale scale_{0.2};
    StdoutCapture quiet_;
    std::unique_ptr<TempDir> dir_;
    fs::path file_;
    std::unique_ptr<DeviceManager> manager_;
    std::shared_ptr<Device> device_;
};

// Whether the device becomes the only one listed: once its set-up is whole, which a busy machine
// may take more than the readers' wait to finish after the device first answers.
bool ListedAlone(DeviceManager& manager, const std::shared_ptr<Device>& device) {
    const std::vector<std::shared_ptr<Device>> alone{device};
    return WaitUntil([&] { return manager.GetDevices() == alone; }, 10s);
}

// The device comes back (its document written again after it was removed) while its document
// turns unusable, for each way a document can be unusable: before discovery has looked at it, or
// before the device is set up again. Once the document is valid again, the device is listed and
// answers from it.
TEST_F(DocumentChurnTest, ADeviceThatCameBackWhileItsDocumentWasUnusableAnswersOnceItIsValidAgain) {
    const struct {
        const char* what;
        const char* text;
    } cases[] = {{"garbage", "{{{{"}, {"emptied", ""}, {"cut short", R"({"type":"kbr7","buildT)"}};
    for (const auto& c : cases) {
        for (const bool beforeDiscovery : {false, true}) {
            for (const PutBack back : {PutBack::kInPlace, PutBack::kRename, PutBack::kAnew}) {
                SCOPED_TRACE(std::string(c.what) +
                             (beforeDiscovery ? " before discovery looked" : " before the set-up") +
                             ", put back " +
                             (back == PutBack::kInPlace  ? "in place"
                              : back == PutBack::kRename ? "by a rename"
                                                         : "by a removal and a new file"));
                ListKbr7();
                const fs::path& file = file_;
                const auto& manager = manager_;
                const std::shared_ptr<Device> device = device_;
                ASSERT_EQ(BassCode(*device), 200);

                // When it comes back, the document turns unusable: as the monitor announces it (its
                // handlers run before the manager's work on the burst starts), or as the device
                // takes its connection again (before it is set up again).
                std::atomic<bool> spoil{true};
                const auto spoilOnce = [&] {
                    if (spoil.exchange(false)) {
                        WriteInPlace(file, c.text);
                    }
                };
                if (beforeDiscovery) {
                    manager->Monitors().front()->Subscribe([&](void*, const auto& args) {
                        if (args.payload.connected) {
                            spoilOnce();
                        }
                    });
                } else {
                    device->ConnectionEvents().Subscribe([&](void*, const auto& args) {
                        if (args.payload.status == device::connection::kConnected) {
                            spoilOnce();
                        }
                    });
                }
                fs::remove(file);
                ASSERT_TRUE(WaitUntil([&] { return !device->HasConnections(); }));
                WriteWhole(file, kKbr7);
                ASSERT_TRUE(WaitUntil([&] { return !spoil.load(); }));
                // The list, once the monitor's announcement is handled.
                manager->GetDevices();

                if (back == PutBack::kRename) {
                    WriteWhole(file, kKbr7);
                } else {
                    if (back == PutBack::kAnew) {
                        fs::remove(file);
                    }
                    WriteInPlace(file, kKbr7);
                }
                int bass = 0;
                EXPECT_TRUE(WaitUntil([&] { return BassCode(*device, &bass) == 200; }, 10s));
                EXPECT_EQ(bass, 31);
                EXPECT_EQ(device->GetProductTypeName(), "kbr7");
                EXPECT_TRUE(ListedAlone(*manager, device));
                manager_.reset();
            }
        }
    }
}

int ChurnRounds() {
    const char* soak = std::getenv("ZELKOR_CHURN_ROUNDS");
    return soak != nullptr && std::atoi(soak) > 0 ? std::atoi(soak) : 3;
}

// The document is deleted, cut short, filled with garbage, emptied and put back (in place or by a
// rename) at random, each round in an order its seed draws, while gets and sets run; once it is put
// back for good, the device is listed, the same device, and answers from it. (ZELKOR_CHURN_ROUNDS
// sets the number of rounds, for a longer run by hand.)
TEST_F(DocumentChurnTest, AChurnedDocumentEndsWithTheDeviceAnswering) {
    for (int round = 0; round < ChurnRounds(); ++round) {
        SCOPED_TRACE("seed " + std::to_string(round));
        std::mt19937 random(static_cast<std::uint32_t>(round));
        ListKbr7();
        const fs::path& file = file_;
        const std::shared_ptr<Device> device = device_;

        std::atomic<bool> churning{true};
        std::thread requests([&] {
            for (int i = 0; churning.load(); ++i) {
                auto done = std::make_shared<std::promise<void>>();
                auto future = done->get_future();
                const auto callback = [done](auto) { done->set_value(); };
                if (i % 2 == 0) {
                    device->GetProperty("speaker_bass_level", callback);
                } else {
                    device->SetPropertyValue("speaker_bass_level", 31, callback);
                }
                future.wait_for(30s);
            }
        });
        const std::function<void()> steps[] = {
            [&] { fs::remove(file); },
            [&] { WriteInPlace(file, std::string(kKbr7).substr(0, 40)); },
            [&] { WriteInPlace(file, "\x01garbage{{"); },
            [&] { WriteInPlace(file, ""); },
            [&] { WriteInPlace(file, kKbr7); },
            [&] { WriteWhole(file, kKbr7); },
        };
        for (int step = 0; step < 60; ++step) {
            steps[random() % std::size(steps)]();
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
        }
        churning.store(false);
        requests.join();
        WriteWhole(file, kKbr7);

        int bass = 0;
        EXPECT_TRUE(WaitUntil([&] { return BassCode(*device, &bass) == 200 && bass == 31; }, 15s));
        EXPECT_TRUE(ListedAlone(*manager_, device));
        EXPECT_EQ(device->GetProductTypeName(), "kbr7");
        manager_.reset();
    }
}

}  // namespace document_churn_test
}  // namespace
}  // namespace zelkor::test
