#pragma once

// The device nodes of the media setup class (sound, video and game controllers), present or not,
// and their removal. A node that is no longer present but still installed (a phantom) is listed
// like a present one.
//
// A node set is either a snapshot of every node of the class or an empty set to which nodes are
// added by instance id. Member i is walked with i = 0, 1, 2, ... until kNoMoreItems.

#include <cstddef>
#include <memory>
#include <string>

#include "platform/PlatformTypes.h"

namespace zelkor::platform {

// Text properties of a node.
enum class MediaNodeProperty {
    kFriendlyName,
    kDeviceDescription,
};

class MediaNodeSet {
  public:
    virtual ~MediaNodeSet() = default;

    // kNoMoreItems past the last member.
    virtual Error EnumDevice(std::size_t index) = 0;
    // The node's instance id as narrow text. kInsufficientBuffer when it has more than
    // `maxCharacters` characters; any other error when the set's detail or the id cannot be read.
    virtual Error ReadInstanceId(std::size_t index, std::size_t maxCharacters,
                                 std::string& instanceId) = 0;
    // A text property into a buffer of `capacity` bytes, the terminator included. When the value
    // does not fit: kInsufficientBuffer with `required` set to the bytes it needs (terminator
    // included) and `isText` telling whether the value is a plain text; kNotFound when the node has
    // no such property.
    virtual Error ReadProperty(std::size_t index, MediaNodeProperty property, std::size_t capacity,
                               std::string& text, std::size_t& required, bool& isText) = 0;
    // Adds the node of that instance id to the set (opening its device information).
    virtual Error OpenDevice(const std::string& instanceId) = 0;
    // Sets the class-install parameters for a global removal and calls the class installer with
    // it. kAccessDenied without the right to remove the node.
    virtual Error RemoveDevice(std::size_t index) = 0;
    // After a removal: whether the node asks for a reboot or a restart before it is really gone.
    virtual Error ReadNeedsRestart(std::size_t index, bool& needsRestart) = 0;
};

class MediaDeviceNodes {
  public:
    virtual ~MediaDeviceNodes() = default;

    // Every node of the media class, present or not. On failure `set` stays empty.
    virtual Error OpenClassSet(std::unique_ptr<MediaNodeSet>& set) = 0;
    // An empty set of the media class.
    virtual Error CreateEmptySet(std::unique_ptr<MediaNodeSet>& set) = 0;
    // Locates the root node of the device tree.
    virtual Error LocateRoot() = 0;
    // Scans the device tree below the root again.
    virtual Error ReenumerateRoot() = 0;
};

// The process-wide node registry (the simulated backend on this machine).
MediaDeviceNodes& GetMediaDeviceNodes();

}  // namespace zelkor::platform
