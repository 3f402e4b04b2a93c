#pragma once

// The protocol channel of a simulated device. A requester hands a request to Write and takes the
// reply from Read, as on a hardware channel; a mock channel keeps the request, applies what it
// changes to the device's JSON document, and answers it from that document in the packet and
// payload formats of the device protocols. The document operations are supplied by the concrete
// channels: a local mock file and a device of a mock-server session.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Utilities/Time.h"
#include "device/PropertyDescriptor.h"
#include "mock/MockPath.h"
#include "protocol/ChannelFacade.h"
#include "protocol/Packet.h"

namespace zelkor::protocol::camera {
class Packet;
}

namespace zelkor::protocol::channel {

class Mock : public Facade {
  public:
    using KeyPath = mock::KeyPath;

    // The three values of an output audio-stream subscription.
    struct OutputStreamSettings {
        std::uint32_t first = 0;
        std::uint32_t second = 0;
        std::int32_t third = 0;
    };

    explicit Mock(std::shared_ptr<network::transport::Channel> transport);
    ~Mock() override;

    // Builds the reply to the stored request from the document. Throws the integer 42 for a
    // protocol kind it does not answer or a missing request; answers fourteen 0x01 bytes (as a
    // configuration packet) when the document cannot be opened.
    std::shared_ptr<Packet> Read() override;
    // Stores the request and applies what it changes to the document; false when it was refused
    // or failed.
    bool Write(std::shared_ptr<Packet> packet) override;
    void SetProtocol(const std::string& protocol) override;
    // False: a mock has no camera property ranges.
    bool GetPropertyRange(std::int32_t property, std::array<std::int64_t, 3>& range, bool selector,
                          std::int32_t flags) override;

    // ---- Document operations of the concrete channels -----------------------------------------
    // Every operation but Open works on the document loaded by the last successful Open.

    // Simulated power cycle: the device disappears for 5 s and comes back. True when the device
    // took it (it went away), whether or not it is back.
    virtual bool PowerCycle() = 0;
    // Loads (or selects) the device document; false when it cannot be had.
    virtual bool Open() = 0;
    // Opens the document for the read that answers the request just written (one open per
    // request): a channel whose document is still the one the write left may go on with it.
    virtual bool Reopen() { return Open(); }
    // Ends the span opened by Open; with `persist` the document is written back to its store.
    // A channel whose write of the document was not made answers false and says why (SetFailure):
    // the request that changed the document then fails with that reason. (The mock-server channel
    // answers whether the device was released; its changes were made as they came.)
    virtual bool Close(bool persist) = 0;
    // After a Close whose write was not made: the read that answers the request goes on with the
    // document as it was before that Close (a read answers the defaults it filled in from memory
    // when they cannot be stored). Nothing for a channel that keeps no document of its own.
    virtual void KeepUnstored() {}
    // After a Close whose write was not made: whether the request is to be made again from the
    // document now in place, because the identity it drew for a seed lost to another writer's (a
    // program that read the same seed gave it one first): that draw is no device's, and the
    // request answers from the identity the document holds. Asking clears it. False for a
    // channel that keeps no document of its own.
    virtual bool ReadAgain() { return false; }
    virtual bool IsDynamicProperty(const std::string& name) = 0;
    virtual bool IsDefaultDynamicProperty(const std::string& name) = 0;
    virtual std::vector<std::uint8_t> EvaluateMockProperty(const std::string& name) = 0;
    virtual std::string GetString(const KeyPath& path) = 0;
    virtual std::int32_t GetInt(const KeyPath& path) = 0;
    virtual std::int64_t GetInt64(const KeyPath& path) = 0;
    // The kind of the value: 0 missing or null, 1 object, 2 array, 3 text, 4 boolean, 5 signed,
    // 6 unsigned, 7 floating point.
    virtual std::uint8_t Exists(const KeyPath& path) = 0;
    virtual std::uint8_t ExistsInDefaults(const KeyPath& path) = 0;
    virtual std::vector<std::uint8_t> InputAudioStreamSubscribe(std::shared_ptr<std::vector<std::uint8_t>> request) = 0;
    virtual std::vector<std::uint8_t> OutputAudioStreamSubscribe(std::uint32_t stream,
                                                                 OutputStreamSettings settings) = 0;
    virtual bool AudioStreamUnsubscribe(std::uint32_t stream) = 0;
    // The next frames of the stream; null when there are none. Stream 0xFFFF is the audio input.
    virtual std::shared_ptr<std::vector<std::uint8_t>> AudioStreamFrames(std::uint32_t stream) = 0;
    // The device document becomes a copy of the defaults document.
    virtual void RestoreDefaults() = 0;
    // Adds every member the device document lacks from the defaults document, at every level,
    // and leaves the members it has as they are.
    virtual void AddMissingDefaults() = 0;
    virtual bool ResetToDefault(const KeyPath& path) = 0;
    virtual bool SetString(const KeyPath& path, const std::string& value) = 0;
    virtual bool SetInt(const KeyPath& path, std::int32_t value) = 0;
    virtual bool SetInt64(const KeyPath& path, std::int64_t value) = 0;
    virtual bool ResetMatchingToDefaults(const KeyPath& path, const std::string& text) = 0;
    virtual bool SetArrayElementString(const KeyPath& path, const std::string& arrayName, std::int32_t index,
                                       const KeyPath& innerPath, const std::string& value) = 0;

    // Within its span (on the thread that uses the channel), a persisting Close writes only what
    // a read filled in by itself (defaults it restored, values it generated), which nobody asked
    // to be written: the channel writes it when that needs no wait for another writer of its
    // store, and otherwise answers from memory. Outside a span, what a Close writes is a change
    // that was asked for, which waits its turn.
    class FillInSpan {
      public:
        explicit FillInSpan(Mock& mock, bool fillIn = true)
            : mock_(mock), previous_(std::exchange(mock.fillingIn_, fillIn || mock.fillingIn_)) {}
        ~FillInSpan() { mock_.fillingIn_ = previous_; }
        FillInSpan(const FillInSpan&) = delete;
        FillInSpan& operator=(const FillInSpan&) = delete;

      private:
        Mock& mock_;
        bool previous_;
    };

    // ---- Shared state ---------------------------------------------------------------------------

    // The payload of a configuration read of the stored request, from the open document.
    std::vector<std::uint8_t> BuildConfigReply(const Packet& request);

    // A copy of the device's property list (empty until the device hands it over).
    std::vector<PropertyDescriptor> CopyPropertyList() const;
    // Whether the property list names the property as an action: writable, not readable.
    bool IsAction(const std::string& name) const;
    // Whether the property list names the property as writable.
    bool IsWritable(const std::string& name) const;
    // Whether the property list names the property as writable with values below 0.
    bool TakesNegativeValues(const std::string& name) const;
    void SetPropertyList(std::vector<PropertyDescriptor> properties);
    // The firmware version stored when a firmware load completes; "0.0.0" at first.
    std::string FirmwareVersion() const;
    void SetFirmwareVersion(std::string version);
    // How a power cycle ended: the device is back (its own document in its place, or one that
    // cannot be read just now; a served device served again), it did not come back (nothing,
    // another product's or another id's document in its place; not served again in time), the
    // request did not reach it because it is not there (no document of it in its place, nor one
    // aside for another restart; a server that does not serve it), the request did not reach it
    // otherwise (the server did not take it), or the wait was cut short because the device is
    // let go.
    enum class RestartEnd { kBack, kGone, kAbsent, kNotReached, kStopped };
    // What the device that uses the channel gives its power cycles, each optional: the id a
    // document in its place must carry to be the device's, the report that the device went (its
    // document aside, or out of its session), the report of each power cycle's end (once per power
    // cycle, on its thread), and the pause of its wait, which answers false when the device is let
    // go first (the wait then ends at once, its document back in its place).
    struct RestartHooks {
        // The product ("type") of the device's document as its source was found; empty: the
        // product of the first document the channel read.
        std::string product;
        std::function<std::string()> deviceId;
        std::function<void()> away;
        std::function<void(RestartEnd)> ended;
        std::function<bool(utilities::timing::Duration)> pause;
    };
    void SetRestartHooks(RestartHooks hooks);

    std::shared_ptr<Packet> StoredRequest() const { return request_; }

    // Why the last write was refused: a sentence for the failed response; empty when it was not.
    std::string FailureText() const override;
    // Why a document operation since the last Open got no answer from the store that keeps the
    // document (a mock server's reply that was lost or spoiled), as a sentence; empty when every
    // one was answered. A local document answers from memory: always empty. Under the channel's
    // Lock.
    virtual std::string StoreFailure() const { return {}; }
    std::uint8_t PjpSequence() const { return pjpSequence_; }

    // The user of the channel says itself what it makes of a document that cannot be used (an id
    // probe, which says it once after its passes): the channel then keeps what is wrong with the
    // document (UnsaidFault) instead of saying it.
    void KeepFaultsUnsaid() { faultsUnsaid_.store(true); }
    // What the last request that found the document unusable found wrong with it, while faults
    // are kept unsaid; empty when none did.
    std::string UnsaidFault() const;
    // While faults are kept unsaid: a read of the text at `path` (the device's id) came out empty;
    // when the document holds another kind of value there, that is what is wrong with it.
    void NoteNoText(const KeyPath& path);

  protected:
    // Kept as the reason of a refused write (see FailureText).
    void SetFailure(std::string text);
    // A request (`request`, the property asked for) found the document unusable as it stands;
    // `fault` says what is wrong with it. That is the request's failure; unless faults are kept
    // unsaid, it is also said (SayFault).
    void DocumentUnusable(const std::string& request, const std::string& fault);
    bool FaultsUnsaid() const { return faultsUnsaid_.load(); }
    // The document in a sentence: "The mock document", and its path where the channel has one.
    virtual std::string DocumentNamed() const { return "The mock document"; }
    // Says `sentence`, what is wrong with the document, on the standard output. A channel whose
    // document lives elsewhere (a mock server's) says nothing: the failures of its requests tell.
    virtual void SayFault(const std::string& /*sentence*/) {}
    // Ends the span in which a read goes on with the document the last write opened: called
    // when the exchange's lock is let go.
    void EndCarry() { carried_ = false; }
    // Whether a persisting Close now writes only what a read filled in (see FillInSpan).
    bool FillingIn() const { return fillingIn_; }
    // Tells the device that it went for its power cycle, and how the power cycle ended, if it
    // asked to be told.
    void ReportRestartAway();
    void ReportRestartEnd(RestartEnd end);
    // The id the device's document carries ("" when the device gave none: any), and its product
    // ("" when the device gave none).
    std::string RestartDeviceId() const;
    std::string RestartProduct() const;
    // Pauses `wait` (scaled) unless the device is let go first: false then.
    bool RestartPause(utilities::timing::Duration wait) const;

    std::shared_ptr<network::transport::Channel> mockTransport_;

  private:
    // Whether the property list names the property and it passes the test.
    bool Listed(const std::string& name, bool (*test)(const PropertyDescriptor&)) const;
    bool WriteProperty(const std::shared_ptr<Packet>& request);
    bool WriteFirmwareLoad(const std::shared_ptr<Packet>& request);
    std::shared_ptr<Packet> ReadFirmwareLoad();
    std::shared_ptr<Packet> ReadFirmwareVersion(class MockAutoCloseHolder& guard);
    std::shared_ptr<Packet> ReadRequest(class MockAutoCloseHolder& guard);

    mutable std::mutex sharedLock_;  // guards properties_, firmwareVersion_, failure_, restartHooks_, unsaidFault_
    RestartHooks restartHooks_;
    std::vector<PropertyDescriptor> properties_;
    std::string failure_;
    std::shared_ptr<Packet> request_;
    // The last write opened the document: the read that follows goes on with it (Reopen).
    bool carried_ = false;
    // The last write of a property request was taken (its reply is an answer, not a refusal).
    bool taken_ = false;
    // The last write was a set that started a run (a self-test) or named a generated value:
    // acknowledged with its payload.
    bool acknowledgeWithPayload_ = false;
    std::string firmwareVersion_ = "0.0.0";
    std::uint8_t pjpSequence_ = 0;
    bool fillingIn_ = false;  // see FillInSpan
    std::atomic<bool> faultsUnsaid_{false};
    std::string unsaidFault_;  // guarded by sharedLock_
};

// Keeps a mock's document open for the span of one operation: opens it when made (keeping no
// mock when that fails) and closes it with the persist flag when destroyed.
class MockAutoClose {
  public:
    // `reopen`: the document is taken with Reopen instead of Open.
    explicit MockAutoClose(Mock* mock, bool persist = false, bool reopen = false);
    ~MockAutoClose();
    MockAutoClose(const MockAutoClose&) = delete;
    MockAutoClose& operator=(const MockAutoClose&) = delete;

    bool IsOpen() const { return mock_ != nullptr; }
    void SetPersist(bool persist) { persist_ = persist; }
    bool Persist() const { return persist_; }
    // Closes the document now, with the persist flag, and answers what the mock's Close answered
    // (true when nothing is open, false when Close raised); the guard then holds nothing.
    bool Close();

  private:
    Mock* mock_;
    bool persist_;
};

// A replaceable guard: Replace closes the current guard first, then opens the document again.
class MockAutoCloseHolder {
  public:
    MockAutoCloseHolder(Mock* mock, bool persist, bool reopen = false)
        : mock_(mock), guard_(std::make_shared<MockAutoClose>(mock, persist, reopen)) {}
    void Replace(bool persist) {
        guard_.reset();
        guard_ = std::make_shared<MockAutoClose>(mock_, persist);
    }
    MockAutoClose& operator*() const { return *guard_; }
    MockAutoClose* operator->() const { return guard_.get(); }

  private:
    Mock* mock_;
    std::shared_ptr<MockAutoClose> guard_;
};

// Helpers shared by the reply and write paths.
// True when the name contains "bar_" or "pod_" and also "_info".
bool IsComponentInfoName(std::string name);
void AppendUint32BigEndian(std::int32_t value, std::vector<std::uint8_t>& bytes);
ValueLabels CopyPacketMap(const Packet& packet);
// Puts the record into the result of a camera packet, replacing what was there.
void StoreReply(camera::Packet& packet, ParseResult result);
// The document key of a component information property ("bar_1_info" -> "secondBarInfo").
// Throws std::out_of_range for a name of four characters or fewer.
std::string BarPodInfoKey(const std::string& name);
bool IsZoneName(const std::string& key);
// The local date and time of (now - offset seconds): year low, year high, month, day, hour,
// minute, second, 0.
std::vector<std::uint8_t> MakeRealTimeClockBytes(std::int64_t offset);

// The LED of an LED-level index: 0 "D30", 1 "D31", 2 "D32", 3 "D33", 4 "D26", 5 "D23", 6 "D24",
// 7 "D25"; null for any other index.
const char* LedDesignator(int index);

// The first three "."-separated parts of a version text as decimal numbers; missing parts read
// as 0. Raises the text-to-integer errors for a part without digits or beyond 32 bits.
std::array<std::int32_t, 3> VersionParts(const std::string& text);

// The firmware version the device document holds ("state"."firmwareVersion", "0.0.0" when it
// has none), every part whole; nothing when the document cannot be had, its store did not answer
// the read (StoreFailure), or a part is no whole number from 0 on. Holds the channel's Lock
// throughout.
std::optional<std::array<std::uint32_t, 3>> MockFirmwareVersion(Mock& mock);

// StoreFailure of a mock channel, under its Lock; empty for another channel (or none).
std::string StoreFailureOf(const std::shared_ptr<Facade>& channel);

// Raises ChannelFailure, saying why, when the version record of the product type cannot carry a
// part of the version `text` (its parts `parts`): a kbr6, a dual bar and an rk47 send each part
// as one byte, the other products the major and the minor part. A part is never cut to its low
// byte.
void CheckVersionRecord(const std::string& type, const std::string& text, const std::array<std::int32_t, 3>& parts);

// The USB speed code of a mock device; restores "usbSpeed" and "usbSpeedMode" from the defaults
// (and persists them) when the document lacks them. Holds the channel's Lock throughout.
std::int32_t GetMockUsbSpeed(Mock& mock);

}  // namespace zelkor::protocol::channel
