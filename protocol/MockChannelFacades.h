#pragma once

// The protocol channels of mock devices: one over a mock device file, one over a device of a
// mock-server session. Both are mock channels (mock/MockChannel.h): they answer requests from the
// device's JSON document and differ only in where the document lives.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "Utilities/Bytes.h"
#include "mock/MockChannel.h"

namespace zelkor::network::transport {
class FileChannel;
class SocketChannel;
}  // namespace zelkor::network::transport

namespace zelkor::protocol::channel {

class MockFileState;

// A mock device file. The four channels of one file (one per protocol kind) share the file, one
// lock per file path and one parsed, immutable copy of the file (the file channel's
// DocumentStore), checked against the file's size, modification time and inode at every Open so
// that an edit by hand is seen by the next request. A request reads that copy in place; only one
// that changes the document makes a copy of its own, which a persisting Close writes and then
// shares.
class File : public Mock {
  public:
    explicit File(std::shared_ptr<network::transport::FileChannel> channel);
    ~File() override;

    const std::shared_ptr<network::transport::FileChannel>& FileChannel() const { return file_; }

    // Takes the lock of the file path, shared by every channel on the file; re-entrant on one
    // thread (each Lock needs its Unlock). An Unlock on a thread that does not hold it does
    // nothing.
    void Lock() override;
    void Unlock() override;
    // The file path's lock, given up while another channel on the file (another manager's device
    // on the same document) holds it once `stop` answers true.
    bool LockUnless(const std::function<bool()>& stop) override;

    // Sets the document aside (network::transport::SetAsideDocument: the same name with
    // ".power-cycle" appended, which is no device file), waits 5 s and puts it back, then reports
    // how the restart ended from what the place holds then; a document that cannot be set aside
    // (gone, another product's or another id's, held by another restart) is left alone, and false
    // answered.
    bool PowerCycle() override;
    // Takes the file's parsed document, shared by every reader of the file while it is unchanged;
    // false (keeping the previous document) when the file cannot be read or parsed or holds no
    // JSON object.
    bool Open() override;
    // Goes on with the document held when it is the file's content as last opened or written;
    // else opens it again.
    bool Reopen() override;
    // With `persist`, writes the document indented by 2 through a replacing write; false, with
    // the file as it was, when it cannot be serialised or written. Without, drops the changes
    // made since Open.
    bool Close(bool persist) override;
    // The document held stays the one that Reopen goes on with, although it was not written.
    void KeepUnstored() override;
    bool ReadAgain() override;
    bool IsDynamicProperty(const std::string& name) override;
    bool IsDefaultDynamicProperty(const std::string& name) override;
    std::vector<std::uint8_t> EvaluateMockProperty(const std::string& name) override;
    std::string GetString(const KeyPath& path) override;
    std::int32_t GetInt(const KeyPath& path) override;
    std::int64_t GetInt64(const KeyPath& path) override;
    std::uint8_t Exists(const KeyPath& path) override;
    std::uint8_t ExistsInDefaults(const KeyPath& path) override;
    // A mock file has no audio streams: empty answers, false, no frames.
    std::vector<std::uint8_t> InputAudioStreamSubscribe(std::shared_ptr<std::vector<std::uint8_t>> request) override;
    std::vector<std::uint8_t> OutputAudioStreamSubscribe(std::uint32_t stream, OutputStreamSettings settings) override;
    bool AudioStreamUnsubscribe(std::uint32_t stream) override;
    std::shared_ptr<std::vector<std::uint8_t>> AudioStreamFrames(std::uint32_t stream) override;
    void RestoreDefaults() override;
    void AddMissingDefaults() override;
    bool ResetToDefault(const KeyPath& path) override;
    bool SetString(const KeyPath& path, const std::string& value) override;
    bool SetInt(const KeyPath& path, std::int32_t value) override;
    bool SetInt64(const KeyPath& path, std::int64_t value) override;
    bool ResetMatchingToDefaults(const KeyPath& path, const std::string& text) override;
    bool SetArrayElementString(const KeyPath& path, const std::string& arrayName, std::int32_t index,
                               const KeyPath& innerPath, const std::string& value) override;

    // Builds the defaults document once, from the identity members of the device document.
    // Raises mock::UnusableDocument, naming the member, for one of the wrong kind.
    bool MakeDefaults();

  protected:
    // "The mock document \"PATH\"".
    std::string DocumentNamed() const override;
    // Says it once per content of the file, whichever channel on the file in this process meets
    // it first (see MockFileState).
    void SayFault(const std::string& sentence) override;

  private:
    struct Documents;

    // Writes the document opened as it is (what an earlier read filled in), when no other writer
    // holds the folder's lock; nothing when it cannot.
    void StoreFillIns();
    // Whether the file holds other content than the document opened last (a missing file does).
    bool ChangedSinceOpened() const;

    std::shared_ptr<network::transport::FileChannel> file_;
    std::shared_ptr<MockFileState> shared_;
    std::unique_ptr<Documents> documents_;
};

// A device of a mock-server session: every document operation is one numbered request to the
// server over the device's socket channel (queries 1-11 as gets, changes 33-41 as sets). Open
// selects the device and Close releases it; the five channels of a device share that selection.
// Each exchange holds the session's MockServerMutex for itself alone, so that the devices of a
// session take turns on it exchange by exchange; Lock holds the device's own lock (see
// SocketChannel::DeviceLock), which keeps the device's users apart and no other device waiting.
//
// A request (one Read or Write) whose selection or document operation failed on the way (the
// exchange failed, or its reply could not be read) raises ChannelFailure with the text of that
// first failure instead of answering from what the failed operations gave; the document
// operations after it within the same request are not sent. A document operation the server
// answered with a status of its own (a missing value, a refused change) is an answer, not a
// failure.
class SockChannelFacade : public Mock {
  public:
    explicit SockChannelFacade(std::shared_ptr<network::transport::SocketChannel> channel);
    // Lets go of the device's lock when the destroying thread took it through this facade.
    ~SockChannelFacade() override;

    // Mock::Read and Mock::Write, raising ChannelFailure for a failed request.
    std::shared_ptr<Packet> Read() override;
    bool Write(std::shared_ptr<Packet> packet) override;

    // Takes the device's lock (blocking), shared by the channels of the device; re-entrant on
    // the thread that holds it (each Lock needs its Unlock).
    void Lock() override;
    // Lets go of one Lock of the calling thread; nothing when it holds none through this facade.
    void Unlock() override;

    // True when the server took the request (the device leaves its session for a while); then
    // waits for the server to serve the device again and reports whether it did (a bounded wait).
    bool PowerCycle() override;
    bool Open() override;
    bool Close(bool persist) override;
    std::string StoreFailure() const override { return storeFailure_; }
    bool IsDynamicProperty(const std::string& name) override;
    bool IsDefaultDynamicProperty(const std::string& name) override;
    std::vector<std::uint8_t> EvaluateMockProperty(const std::string& name) override;
    std::string GetString(const KeyPath& path) override;
    std::int32_t GetInt(const KeyPath& path) override;
    std::int64_t GetInt64(const KeyPath& path) override;
    std::uint8_t Exists(const KeyPath& path) override;
    std::uint8_t ExistsInDefaults(const KeyPath& path) override;
    std::vector<std::uint8_t> InputAudioStreamSubscribe(std::shared_ptr<std::vector<std::uint8_t>> request) override;
    std::vector<std::uint8_t> OutputAudioStreamSubscribe(std::uint32_t stream, OutputStreamSettings settings) override;
    bool AudioStreamUnsubscribe(std::uint32_t stream) override;
    std::shared_ptr<std::vector<std::uint8_t>> AudioStreamFrames(std::uint32_t stream) override;
    void RestoreDefaults() override;
    void AddMissingDefaults() override;
    bool ResetToDefault(const KeyPath& path) override;
    bool SetString(const KeyPath& path, const std::string& value) override;
    bool SetInt(const KeyPath& path, std::int32_t value) override;
    bool SetInt64(const KeyPath& path, std::int64_t value) override;
    bool ResetMatchingToDefaults(const KeyPath& path, const std::string& text) override;
    bool SetArrayElementString(const KeyPath& path, const std::string& arrayName, std::int32_t index,
                               const KeyPath& innerPath, const std::string& value) override;

    const std::shared_ptr<network::transport::SocketChannel>& SocketChannel() const {
        return socket_;
    }

  private:
    // Looks for the device in its session until the server serves it again after a power cycle:
    // kBack once it does, kGone when it does not within the bound of a return, kStopped when the
    // device is let go or the session's client gives up first.
    RestartEnd WaitForReturn();
    // Whether the server no longer serves the device: the last exchange, or one selection asked
    // now, was refused because the server knows no such device.
    bool NoLongerServed();
    class RequestSpan;

    // One get with the code and name; false on a status other than 0 or a reply shorter than
    // `least` bytes.
    bool Query(std::uint8_t code, const std::string& name, Bytes& reply, std::size_t least);
    // One set; true on status 0.
    bool Change(std::uint8_t code, const std::string& name, const Bytes& value);
    // Runs one operation of the socket channel under MockServerMutex.
    template <class Operation>
    static auto Exchange(Operation operation);
    // Notes a failed exchange or unreadable reply of the operation (status from the socket
    // channel) as the failure of the running request; true when the status is such a failure.
    bool NoteFailure(std::uint8_t status, std::uint8_t code, const std::string& name);
    // Keeps a failed exchange as the store's failure and the running request's, unless each has
    // one already.
    void Keep(std::string failure);
    // True inside a request that has already failed: nothing more is sent for it.
    bool RequestFailed() const { return inRequest_ && !failure_.empty(); }

    std::shared_ptr<network::transport::SocketChannel> socket_;
    std::atomic<std::thread::id> owner_{};
    int depth_ = 0;  // Locks of the owning thread; touched by that thread only
    // The running request and its first failure; used under the facade's lock.
    bool inRequest_ = false;
    std::string failure_;
    // The first failed exchange since the last Open, inside a request or not (StoreFailure); used
    // under the facade's lock.
    std::string storeFailure_;
};


}  // namespace zelkor::protocol::channel
