#pragma once

// The mock-directory monitor: mock devices live as JSON documents in files whose name ends in
// ".json" inside watched directories (and their subdirectories). The monitor polls the watched
// directories every 100 ms on its monitor thread and keeps a table of the device files it knows;
// when the table changes it asks the base monitor for a rescan, which reads every known file and
// answers one FileConnection per usable file. The base then publishes connected and disconnected
// events by comparing connection names (file paths).
//
// Generic cameras (documents whose "type" is "generic-uvc") get a connection only while their
// (vendor id, product id) pair, read from "state"/"vid" and "state"/"pid", is managed.
//
// A document that cannot be read, is not valid JSON, or holds a member of the wrong type is
// skipped (and traced); it never stops the other files from being reported.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "network/ConnectionMonitor.h"
#include "network/UvcChannel.h"

namespace zelkor::network::physical {

class FileConnectionMonitor : public ConnectionMonitor {
  public:
    static constexpr std::chrono::milliseconds kPollInterval{100};

    // `deviceIds`: the managed products; `directories`: watched at once, and their device files
    // are taken in without being parsed; `pollConstant` is kept and not consulted. An error while
    // walking an initial directory (a missing one included) is raised to the caller.
    FileConnectionMonitor(std::vector<DeviceIdPair> deviceIds,
                          std::vector<std::wstring> directories, std::int32_t pollConstant);
    ~FileConnectionMonitor() override;

    void AddDeviceId(const DeviceIdPair& pair) override;
    void RemoveDeviceId(const DeviceIdPair& pair) override;
    void AddDeviceIds(const std::vector<DeviceIdPair>& pairs) override;
    void RemoveDeviceIds(const std::vector<DeviceIdPair>& pairs) override;
    std::vector<DeviceIdPair> DeviceIds() const { return deviceIds_.Snapshot(); }

    // One FileConnection per known file that parses and, for a generic camera, has a managed pair.
    ConnectionList GetConnections() override;

    // Watches the directory (a path naming a file, or any name with an extension, watches its
    // parent), takes in its device files that parse as JSON at once and asks for a rescan.
    // `added` is true when at least one new device file was taken in. A directory that does not
    // exist yet is watched all the same and polled once it exists.
    void AddDirectory(std::wstring path, bool& added);

    // Stops watching the directory and forgets the device files found under it. Asks for no
    // rescan: their connections go at the next rescan.
    void RemoveDirectory(std::wstring path);

    // One entry {vendor id, product id, friendly name} per known generic-camera document,
    // whatever the managed pairs.
    std::vector<transport::UvcCameraInfo> ReadMockCameraFiles();

    // Copies for inspection.
    std::vector<std::wstring> WatchedDirectories() const;
    std::vector<std::string> KnownFiles() const;
    std::int32_t PollConstant() const { return pollConstant_; }

  protected:
    void Run() override;

  private:
    // One polling pass; true when the table changed.
    bool Poll();

    DeviceIdList deviceIds_;
    const std::int32_t pollConstant_;

    mutable std::mutex lock_;  // guards watched_ and known_
    std::vector<std::filesystem::path> watched_;
    std::unordered_set<std::string> known_;

    std::atomic<bool> stopping_{false};
};

// The extension test of device files: the extension of the entry's file name is exactly ".json"
// (case-sensitive; a dot-file has no extension).
bool IsDeviceFileName(const std::filesystem::path& path);

}  // namespace zelkor::network::physical
