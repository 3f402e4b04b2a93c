#pragma once

// Mock devices made from seeds as the generator writes them (or from a product's whole default
// document), twice over: copies in a folder that a device manager watches, and copies that an
// in-process mock server serves to a second manager through a session. The tests ask both copies
// alike and compare what they answer.

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Utilities/MockSession.h"
#include "Utilities/Text.h"
#include "Utilities/Time.h"
#include "device/Device.h"
#include "device/DeviceManager.h"
#include "mock/DefaultDocuments.h"
#include "mockserver/MockServer.h"
#include "support/StdoutCapture.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace zelkor::test::mock_pair {

using device::command::Response;
using nlohmann::json;

// One seed: what the generator is asked for, and the identity the test gives it (so that seeds of
// one product never share an id, as the manufacturing QMX identities of zeros would).
struct Seed {
    std::int32_t kind = 0;         // the generator's product kind
    std::string stem;              // the file name without ".json" (it chooses the product)
    std::int32_t buildType = 0;    // 0 release, 1 development, 2 manufacturing
    std::uint32_t major = 0, minor = 0, build = 0;
    std::string identity;          // its serial number (box address for the kbr6 and dual bar)
};

inline const char* BuildTypeName(std::int32_t buildType) {
    return buildType == 0 ? "release" : buildType == 1 ? "development" : "manufacturing";
}

inline std::string Describe(const Seed& seed, const std::string& type = {}) {
    std::ostringstream text;
    text << (type.empty() ? seed.stem : type) << " " << BuildTypeName(seed.buildType) << " " << seed.major
         << "." << seed.minor << "." << seed.build;
    return text.str();
}

// A promise-backed wait for one answer of a device call.
template <class Start>
std::shared_ptr<Response> Ask(Start&& start) {
    auto answer = std::make_shared<std::promise<std::shared_ptr<Response>>>();
    auto future = answer->get_future();
    auto once = std::make_shared<std::once_flag>();
    start([answer, once](std::shared_ptr<Response> response) {
        std::call_once(*once, [&] { answer->set_value(std::move(response)); });
    });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        auto late = device::command::MakeResponse("ErrorTransport");
        late->message = "no answer within 30 s";
        return late;
    }
    auto response = future.get();
    return response ? response : device::command::MakeResponse("ErrorTransport");
}

inline std::shared_ptr<Response> Get(Device& device, const std::string& name) {
    return Ask([&](auto callback) { device.GetProperty(name, callback); });
}

inline std::shared_ptr<Response> Set(Device& device, const std::string& name, std::vector<std::int32_t> values) {
    return Ask([&](auto callback) { device.SetPropertyValues(name, std::move(values), callback); });
}

inline std::shared_ptr<Response> SetText(Device& device, const std::string& name, const std::string& text) {
    return Ask([&](auto callback) { device.SetProperty(name, text, callback); });
}

inline std::unique_ptr<DeviceManager> MakeManager(bool files) {
    auto manager = std::make_unique<DeviceManager>(std::promise<void>(), false, files, false, false, 1, 0,
                                                   false, files ? 0 : 2);
    for (const auto& monitor : manager->Monitors()) {
        EXPECT_TRUE(monitor->WaitReady(std::chrono::seconds(20)));
    }
    return manager;
}

// The seeds written by the generator into a folder, the folder watched by one manager, and the
// same seed texts served by a mock server to another. A seed whose entry in `documents` names a
// product type of the mock_document program ("QMX_SystemHub-2-1") is that product's whole default
// document with the seed's identity instead, as the program prints it: the same text, parts
// included, on both sides.
class Pair {
  public:
    explicit Pair(const std::vector<Seed>& seeds, const std::vector<std::string>& documents = {}) : seeds_(seeds) {
        folder_ = MakeManager(true);
        {
            // The generator prints the parts of a QMX name it reads.
            StdoutCapture quiet;
            for (std::size_t i = 0; i < seeds_.size(); ++i) {
                const Seed& seed = seeds_[i];
                const auto path = dir_.Path() / (seed.stem + "-" + std::to_string(i) + ".json");
                const char* identity = seed.kind == 1 ? "boxAddress" : "serialNumber";
                json document;
                const std::string whole = i < documents.size() ? documents[i] : std::string();
                if (whole.empty()) {
                    EXPECT_TRUE(folder_->GenerateMockDeviceFile(
                        seed.kind, static_cast<std::int32_t>(seed.major), static_cast<std::int32_t>(seed.minor),
                        static_cast<std::int32_t>(seed.build), seed.buildType, ::zelkor::test::Wide(path), 0))
                        << Describe(seed);
                    document = json::parse(std::ifstream(path));
                } else {
                    document[identity] = seed.identity;
                    EXPECT_TRUE(mock::MakeDefaultMockDevice(whole, document, BuildTypeName(seed.buildType),
                                                            std::to_string(seed.major) + "." + std::to_string(seed.minor) +
                                                                "." + std::to_string(seed.build)))
                        << Describe(seed);
                }
                document[identity] = seed.identity;
                const std::string text = document.dump(2);
                std::ofstream(path) << text;
                texts_.push_back(text);
                files_.push_back(path);
            }
        }
        server_.KeepRecords(false);
        namespace sl = utilities::socket_library;
        for (std::size_t i = 0; i < seeds_.size(); ++i) {
            const json document = json::parse(texts_[i]);
            const Guid id{0x5EED0000u + static_cast<std::uint32_t>(i), 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
            ids_.push_back(id);
            server_.AddDevice(sl::MockDeviceRecord::Make(id, 0, document.value("type", "kbr6"),
                                                         document.value("buildType", "development"), 0, 0),
                              texts_[i], "");
        }
        EXPECT_TRUE(folder_->AddMockDirectory(::zelkor::test::Wide(dir_.Path())));
        served_ = MakeManager(false);
        const std::string connect = Connect();
        EXPECT_TRUE(WaitUntil([&] { return Listed(*folder_) && Listed(*served_); }, std::chrono::seconds(60)))
            << "folder " << folder_->GetDevices().size() << ", served " << served_->GetDevices().size() << " of "
            << seeds_.size() << ": " << Unexpected(*folder_) << connect;
        Quiet();
    }

    // A new manager on the same folder, and one with a new session of the same server.
    void Renew() {
        folder_.reset();
        served_.reset();
        folder_ = MakeManager(true);
        EXPECT_TRUE(folder_->AddMockDirectory(::zelkor::test::Wide(dir_.Path())));
        served_ = MakeManager(false);
        const std::string connect = Connect();
        EXPECT_TRUE(WaitUntil([&] { return Listed(*folder_) && Listed(*served_); }, std::chrono::seconds(60)))
            << "folder " << folder_->GetDevices().size() << ", served " << served_->GetDevices().size() << " of "
            << seeds_.size() << connect;
        Quiet();
    }

    // Opens the session of the served manager. Its first set-up may fail on a busy machine (the
    // server's answer to the init later than the client's time-out): the manager's monitor then
    // tries it again until the session opens, and its devices come as they would have. What
    // counts is that they are listed; the set-up's messages are answered for a failure that says
    // they are not ("" when the first set-up opened the session).
    std::string Connect() {
        std::ostringstream out;
        if (served_->ConnectMockServer(out, server_.Host(), server_.Port(), kSessionTokenText)) {
            return "";
        }
        return "; the session's first set-up failed: " + out.str();
    }

    // The device of a seed in the folder (side 0) or on the server (side 1).
    std::shared_ptr<Device> DeviceOf(std::size_t seed, int side) {
        return Find(side == 0 ? *folder_ : *served_, seeds_[seed].identity);
    }

    const std::vector<Seed>& Seeds() const { return seeds_; }
    const std::string& Text(std::size_t seed) const { return texts_[seed]; }
    // The document of a seed as it is now: the folder's file (side 0) or the server's (side 1).
    json DocumentOf(std::size_t seed, int side) const {
        return side == 0 ? json::parse(std::ifstream(files_[seed])) : json::parse(server_.Document(ids_[seed]));
    }
    const std::filesystem::path& File(std::size_t seed) const { return files_[seed]; }

  private:
    // The tests ask the devices themselves: their own periodic reads (status polls, component
    // refreshes) are stopped, so that a shortened time scale does not make them a flood.
    void Quiet() {
        for (auto* manager : {folder_.get(), served_.get()}) {
            for (const auto& device : manager->GetDevices()) {
                device->StopStatusPolling();
                device->StopComponentRefresh();
            }
        }
    }

    std::string Unexpected(DeviceManager& manager) {
        std::string text;
        for (const auto& device : manager.GetDevices()) {
            bool known = false;
            for (const Seed& seed : seeds_) {
                known = known || device->GetDeviceId() == utilities::Utf8ToUtf16(seed.identity);
            }
            if (!known) {
                text += utilities::Utf16ToUtf8(device->GetDeviceId()) + " " + device->GetProductTypeName() + "; ";
            }
        }
        return text;
    }

    static std::shared_ptr<Device> Find(DeviceManager& manager, const std::string& id) {
        const std::wstring wide = utilities::Utf8ToUtf16(id);
        for (const auto& device : manager.GetDevices()) {
            if (device->GetDeviceId() == wide) {
                return device;
            }
        }
        return nullptr;
    }

    bool Listed(DeviceManager& manager) {
        std::size_t found = 0;
        const auto devices = manager.GetDevices();
        for (const Seed& seed : seeds_) {
            const std::wstring wide = utilities::Utf8ToUtf16(seed.identity);
            for (const auto& device : devices) {
                if (device->GetDeviceId() == wide) {
                    ++found;
                    break;
                }
            }
        }
        return found == seeds_.size();
    }

    std::vector<Seed> seeds_;
    TempDir dir_;
    std::vector<std::string> texts_;
    std::vector<std::filesystem::path> files_;
    std::vector<Guid> ids_;
    MockServer server_;
    std::unique_ptr<DeviceManager> folder_;
    std::unique_ptr<DeviceManager> served_;
};

}  // namespace zelkor::test::mock_pair
