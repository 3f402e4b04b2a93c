#include <future>

#include "Utilities/Logging.h"
#include "command/ConfigurationAgent.h"
#include "device/Device.h"
#include "network/Channel.h"

namespace zelkor {

namespace timing = utilities::timing;
using device::command::Response;

namespace {

// A bit of the status block and the events its changes give; an empty text publishes nothing.
struct StatusBit {
    std::uint8_t byte;
    std::uint8_t bit;
    const char* set;
    const char* clear;
};

// In the order in which one block is examined.
constexpr StatusBit kStatusBits[] = {
    {8, 0, "UpdateInProgress", "UpdateFinished"},
    {8, 1, "TransferInProgress", "TransferFinished"},
    {8, 3, "ShutdownInProgress", "ShutdownFinished"},
    {8, 4, "SoftResetInProgress", "SoftResetFinished"},
    {8, 5, "HardResetInProgress", "HardResetFinished"},
    {8, 6, "ConfigurationResetInProgress", "ConfigurationResetFinished"},
    {8, 7, "FactoryResetInProgress", "FactoryResetFinished"},
    {10, 0, "Bar0Connected", "Bar0Disconnected"},
    {10, 1, "Bar1Connected", "Bar1Disconnected"},
    {10, 2, "Bar2Connected", "Bar2Disconnected"},
    {10, 3, "Bar3Connected", "Bar3Disconnected"},
    {10, 4, "Bar4Connected", "Bar4Disconnected"},
    {10, 5, "Bar5Connected", "Bar5Disconnected"},
    {10, 6, "SubwooferConnected", "SubwooferDisconnected"},
    {11, 0, "USBConnected", "USBDisconnected"},
    {11, 1, "SPIConnected", "SPIDisconnected"},
    {11, 2, "SPIControllerReset", "SPIControllerResetCleared"},
    {11, 7, "DebugPortConnected", "DebugPortDisconnected"},
    {12, 0, "ZoningEnabled", "ZoningDisabled"},
    {12, 1, "ZoningOn", "ZoningOff"},
    {12, 2, "VoiceAmplificationOn", "VoiceAmplificationOff"},
    {12, 6, "LocationCalibrationInProgress", "LocationCalibrationFinished"},
    {12, 7, "FastTrainInProgress", "FastTrainFinished"},
    {14, 7, "GeneralErrorLogged", ""},
    {15, 0, "HighTemperatureErrorChip0", ""},
    {15, 1, "HighTemperatureErrorChip1", ""},
    {15, 2, "MicrophoneError", ""},
    {15, 3, "TemperatureWarningRpi", ""},
    {15, 4, "TemperatureWarningChip0", ""},
    {15, 5, "TemperatureWarningChip1", ""},
};

constexpr std::size_t kStatusBlockSize = 16;
constexpr int kRmsProbes = 6;

}  // namespace

// ---- Status polling ----------------------------------------------------------------------------

void Device::StartStatusPolling() {
    // The poll runs on the configuration agent's own thread, between the agent's requests: its
    // request then runs at once on that thread, without a thread or a hand-over of the poll's
    // own. Without an agent yet, it runs on a thread of its own until an agent comes.
    auto poll = [this] { PollDeviceStatus(); };
    auto agent = ConfigurationAgent();
    InstallWorker(statusPollingWorker_,
                  agent ? std::make_unique<PeriodicWorker>(std::move(poll), kStatusPollPeriodMs,
                                                           agent->Queue())
                        : std::make_unique<PeriodicWorker>(std::move(poll), kStatusPollPeriodMs));
}

void Device::MoveStatusPollingToAgent() {
    if (IsStatusPollingStarted()) {
        StartStatusPolling();
    }
}

void Device::StopStatusPolling() {
    InstallWorker(statusPollingWorker_, nullptr);
}

void Device::PollDeviceStatus() {
    try {
        if (IsStatusPollingSuspended()) {
            return;
        }
        if (componentRefreshDue_ &&
            Clock::now() - refreshReference_ >= timing::Scaled(std::chrono::seconds(31))) {
            // A refresh already running elsewhere may be waiting for the agent's thread, on which
            // this poll runs: the poll does not wait for it and refreshes on a later tick.
            if (TryRefreshComponents()) {
                componentRefreshDue_ = false;
            }
        }
        auto agent = ConfigurationAgent();
        if (!agent) {
            throw device::command::kMissingChannelOrArgument;
        }
        // Execute returns once its callback has run; on the agent's own thread it runs the
        // request there and then.
        std::shared_ptr<Response> response;
        agent->Get("device_status",
                   [&response](std::shared_ptr<Response> answer) { response = std::move(answer); });
        // Only a whole block counts; anything else is skipped until the next tick.
        if (!response || response->code != 200 ||
            response->payloadKind != device::command::kPayloadHexBytes ||
            response->replyPayload.size() != kStatusBlockSize) {
            return;
        }
        OnDeviceStatus(response->hexBytes);
    } catch (const std::exception& e) {
        utilities::logging::GlobalTraceAgent().Trace(utilities::logging::kTraceError, 0, nullptr,
                                                     "status poll: %s", std::string(e.what()));
    } catch (...) {
        utilities::logging::GlobalTraceAgent().Trace(utilities::logging::kTraceError, 0, nullptr,
                                                     "status poll failed");
    }
}

void Device::OnDeviceStatus(StatusBlock block) {
    const std::int32_t transportType = AgentTransportType();
    StatusBlock previous{};
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(statusLock_);
        previous = status_;
        first = previous == StatusBlock{};
        status_ = block;
        if (first) {
            transferInProgress_.store((block[8] & 0x02) != 0);
        }
    }
    if (!first && previous != block) {
        PublishChangedBits(previous, block, transportType);
    }
    {
        std::lock_guard<std::mutex> lock(statusLock_);
        statusReceived_ = true;
    }
    statusChanged_.notify_all();
}

void Device::PublishChangedBits(const StatusBlock& previous, const StatusBlock& block,
                                std::int32_t transportType) {
    bool ownRestartEnded = false;  // a restart the status told of, ended by this change
    for (const auto& entry : kStatusBits) {
        const bool was = (previous[entry.byte] >> entry.bit) & 1;
        const bool now = (block[entry.byte] >> entry.bit) & 1;
        if (was == now) {
            continue;
        }
        const std::string name = now ? entry.set : entry.clear;
        if (name.empty()) {
            continue;  // the error bits are announced when they turn on only
        }
        if (entry.byte == 8) {
            switch (entry.bit) {
                case 1:
                    transferInProgress_.exchange(now);
                    break;
                case 4:
                case 5:
                    if (now) {
                        // The device says it restarts: a restart of its own, which its return
                        // (or the bound of a return) ends.
                        if (!Restarting()) {
                            WatchRestart(BeginRestart(Restart::Cause::kOwn, NewOperation(), false));
                        }
                        SuspendStatusPolling();
                        Announce(device::connection::kResetting);
                    } else if (const auto restart = RunningRestart();
                               restart && restart->GetCause() == Restart::Cause::kOwn && HasConnections() &&
                               restart->Take()) {
                        // Back without having left: the restart it told of is over (its end says
                        // "reconnected").
                        PostRestartEnd(restart, Restart::End::kBack);
                        ownRestartEnded = true;
                    }
                    break;
                case 7:
                    if (now) {
                        SuspendStatusPolling();
                    } else {
                        // The clean-up runs without the status lock, so readers of the block
                        // are not held up by its seconds of writes.
                        CleanUpFactoryReset();
                    }
                    break;
                default:
                    break;
            }
        } else if (entry.byte == 10 && entry.bit <= 5) {
            componentRefreshDue_ = true;
            refreshReference_ = Clock::now();
        }
        AnnounceStatus(name);
        if (entry.byte == 8 && entry.bit == 4 && !now && !ownRestartEnded &&
            transportType == network::transport::kChannelFile) {
            Announce(device::connection::kReconnected);
        }
    }
}

Device::StatusBlock Device::GetStatusBlock() const {
    std::lock_guard<std::mutex> lock(statusLock_);
    return status_;
}

bool Device::WaitForNextStatusBlock(timing::Duration timeout) {
    std::unique_lock<std::mutex> lock(statusLock_);
    statusReceived_ = false;
    return timing::WaitFor(statusChanged_, lock, timeout, [this] { return statusReceived_; });
}

// ---- Microphone level --------------------------------------------------------------------------

bool Device::StartVamMicRmsMonitor() {
    for (int probe = 0; probe < kRmsProbes; ++probe) {
        auto response = RunAndWait("voice_amp_rms_level", {}, true);
        if (response->code == 200) {
            InstallWorker(micLevelWorker_, std::make_unique<PeriodicWorker>(
                                               [this] { PollVamMicRms(); }, kMicLevelPeriodMs));
            return true;
        }
        timing::SleepFor(std::chrono::milliseconds(100));
        if (response->code == device::command::StatusCodeOf("ErrorUnsupportedCommand")) {
            return false;
        }
    }
    return false;
}

void Device::StopVamMicRmsMonitor() {
    InstallWorker(micLevelWorker_, nullptr);
}

void Device::PollVamMicRms() {
    try {
        auto response = RunAndWait("voice_amp_rms_level", {}, true);
        if (response->code == 200) {
            AnnounceStatus("VamMicRMS", response->value);
        }
    } catch (...) {
        // The next tick tries again.
    }
}

}  // namespace zelkor
