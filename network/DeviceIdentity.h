#pragma once

// What makes a mock document a device: its product and its id, read one way wherever it is asked.
// The device reads its id from one member of its document (IdMemberOf) and answers it in one form
// (a box address as hexadecimal digits, a serial number without its spaces); the restart that
// judges what its device's place holds, the folder monitor that tells a document replaced by
// another device's from an edit of the same device, the device manager's id probe, the replies
// of a mock device's id properties and the mock server program all take a document's identity
// from here. So a document is one device, under one id, for every program on its folder.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zelkor::network::transport {

// A device as its document makes it.
struct DeviceIdentity {
    // The document's "type"; empty when it names none (it is no object, or has no "type" text).
    std::string product;
    // The id its device is listed under (IdOfText of its id member); empty while the document
    // holds none there: a seed, whose device draws one (or takes one its defaults give) at its
    // first read, or a member that is no text.
    std::string id;
    bool operator==(const DeviceIdentity&) const = default;
};

// Where a document holds the id of its device: a serial number at the top of the document, a box
// address (the id of a kbr6 and of a dual bar) in its "state".
inline const std::vector<std::string> kSerialNumberMember{"serialNumber"};
inline const std::vector<std::string> kBoxAddressMember{"state", "boxAddress"};

// Whether a device of the product is known by its box address: the kbr6 and the dual bar.
bool IdIsBoxAddress(const std::string& product);
// The member of a document of the product that holds its device's id.
const std::vector<std::string>& IdMemberOf(const std::string& product);

// The six bytes of an address text as a device reads them: six hexadecimal pairs separated by any
// of ",;:.|" or written together, in either case ("00:11:22:33:51:45", "aa:bb:cc:dd:ee:ff",
// "001122335145"); "0" is six zero bytes. (What else a text holds is read as a device reads it:
// up to its first part that is no hexadecimal number, a longer one taken as its low byte.)
std::vector<std::uint8_t> AddressBytes(const std::string& text);
// The hexadecimal digits of bytes, in upper case: the form of an address id.
std::string UpperHex(const std::vector<std::uint8_t>& bytes);
// The text of the characters of a serial number as a device answers it: without its spaces, and
// without the blanks and NULs at its end.
std::string SerialText(std::string_view characters);
// The id a device of the product answers for the text of its id member: an address's UpperHex,
// or the SerialText of a serial number.
std::string IdOfText(const std::string& product, const std::string& text);

// The "type" of a document: its product, when it is an object whose "type" is a text; empty
// otherwise.
std::string DocumentType(const nlohmann::json& document);
// The identity of a document.
DeviceIdentity IdentityOf(const nlohmann::json& document);

// How a document of identity `now` stands to the device `device`, of which the product or the id
// may not be known (empty: any).
enum class IdentityMatch {
    kSame,            // the device's product (or no known one) and its id (or no known one)
    kAnotherProduct,  // another product, or a document that names none
    kAnotherId,       // the device's product with another id, or with none yet (a seed)
};
IdentityMatch Match(const DeviceIdentity& device, const DeviceIdentity& now);
// A sentence part that names an identity: "a kbr7 of id MK102K07A900001", "a kbr7 without an id".
std::string Described(const DeviceIdentity& identity);

// The identity of the device that a document's connection (its source) is of, shared by the
// connection, its channels and the monitor that found it, each of which asks it whether a document
// now in the place is still that device's. It starts as the identity the document had when the
// connection was made; one made without a product (its document could not be read then) takes the
// first it reads, one without an id (a seed) the first id of its product that its document shows
// (the one its device drew, or another program's). The device's own writes may move it on (a new
// serial number, a seed's drawn id): while such a write is under way, its document may show
// either identity. Thread-safe.
class SourceIdentity {
  public:
    explicit SourceIdentity(DeviceIdentity found = {});
    SourceIdentity(const SourceIdentity&) = delete;
    SourceIdentity& operator=(const SourceIdentity&) = delete;

    DeviceIdentity Get() const;
    // Whether a document of identity `now` is the device's (Match gives kSame); a product or an
    // id the device did not know yet is taken.
    bool Holds(const DeviceIdentity& now);
    // Whether a document of identity `now` is another device than this one: one that names a
    // product and is not the device's. (A document that names none is no device at all: whoever
    // holds the connection meets a document it cannot use, as with one that cannot be read.)
    bool IsAnotherDevice(const DeviceIdentity& now) { return !now.product.empty() && !Holds(now); }
    // A write of the device's that gives its document the identity `next`, from its making to its
    // end: meanwhile the document may show either identity; a write made (Done with true) makes
    // `next` the device's. One write at a time per source (its channels' writes take turns).
    class Write {
      public:
        Write(SourceIdentity& source, const DeviceIdentity& next);
        ~Write();
        Write(const Write&) = delete;
        Write& operator=(const Write&) = delete;
        // Tells whether the write was made; answers `written`.
        bool Done(bool written) const;

      private:
        SourceIdentity& source_;
        mutable bool ended_ = false;
    };

  private:
    void EndWrite(bool written);

    mutable std::mutex mutex_;
    DeviceIdentity identity_;
    std::optional<DeviceIdentity> writing_;
};

}  // namespace zelkor::network::transport
