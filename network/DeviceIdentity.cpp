/*
 * Reads a product and an id out of a JSON document and compares such identities, so that a caller
 * can tell an edited document from one of another device. IdentityOf finds the product first,
 * since the product decides which member holds the id and how its text is normalised. Match
 * compares two identities. SourceIdentity keeps one under a mutex, fills its unknown parts in from
 * the documents it accepts, and through Write tolerates a second identity until that write ends.
 */
#include "network/DeviceIdentity.h"

#include <nlohmann/json.hpp>

#include "Utilities/TextToInt.h"

namespace zelkor::network::transport {

namespace {

// The text at `path` of `document`; nothing when it holds no text there.
std::optional<std::string> TextAt(const nlohmann::json& document, const std::vector<std::string>& path) {
    // The walk moves a pointer through the caller's document, so nothing is copied until the final
    // text is returned.
    const nlohmann::json* value = &document;
    for (const std::string& key : path) {
        if (!value->is_object()) {
            return std::nullopt;
        }
        const auto found = value->find(key);
        if (found == value->end()) {
            return std::nullopt;
        }
        value = &*found;
    }
    if (!value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

}  // namespace

bool IdIsBoxAddress(const std::string& product) { return product == "kbr6" || product == "dual-kbr"; }

const std::vector<std::string>& IdMemberOf(const std::string& product) {
    return IdIsBoxAddress(product) ? kBoxAddressMember : kSerialNumberMember;
}

std::vector<std::uint8_t> AddressBytes(const std::string& text) { return utilities::NumberListBytes(text, 6, 16); }

std::string UpperHex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

// Spaces go wherever they stand, but the other blanks and NULs only at the end: "MK 10\t" becomes
// "MK10", while a tab between two characters stays.
std::string SerialText(std::string_view characters) {
    std::string text;
    text.reserve(characters.size());
    for (const char c : characters) {
        if (c != ' ') {
            text.push_back(c);
        }
    }
    const auto trailing = [](char c) {
        return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    while (!text.empty() && trailing(text.back())) {
        text.pop_back();
    }
    return text;
}

std::string IdOfText(const std::string& product, const std::string& text) {
    if (!IdIsBoxAddress(product)) {
        return SerialText(text);
    }
    try {
        return UpperHex(AddressBytes(text));
    } catch (const std::out_of_range&) {
        return {};  // a part beyond what a number holds: the device reads no address either
    }
}

std::string DocumentType(const nlohmann::json& document) {
    return TextAt(document, {"type"}).value_or(std::string());
}

DeviceIdentity IdentityOf(const nlohmann::json& document) {
    DeviceIdentity identity;
    identity.product = DocumentType(document);
    if (const auto text = TextAt(document, IdMemberOf(identity.product))) {
        identity.id = IdOfText(identity.product, *text);
    }
    return identity;
}

// The arguments are not interchangeable: an empty field is a wildcard in `device` only. A device
// {kbr7, no id} matches a document {kbr7, A1}, but the reverse gives kAnotherId. Products are
// compared first, so ids are compared only within one product or when the device's product is
// unknown.
IdentityMatch Match(const DeviceIdentity& device, const DeviceIdentity& now) {
    if (now.product.empty() || (!device.product.empty() && device.product != now.product)) {
        return IdentityMatch::kAnotherProduct;
    }
    if (!device.id.empty() && device.id != now.id) {
        return IdentityMatch::kAnotherId;
    }
    return IdentityMatch::kSame;
}

std::string Described(const DeviceIdentity& identity) {
    const std::string product = identity.product.empty() ? "document of no product" : identity.product;
    return "a " + product + (identity.id.empty() ? " without an id" : " of id " + identity.id);
}

SourceIdentity::SourceIdentity(DeviceIdentity found) : identity_(std::move(found)) {}

DeviceIdentity SourceIdentity::Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return identity_;
}

bool SourceIdentity::Holds(const DeviceIdentity& now) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Asked before identity_, and without changing it: the new identity becomes the device's only
    // in EndWrite, so a failed write leaves the old one in force.
    if (writing_ && Match(*writing_, now) == IdentityMatch::kSame) {
        return true;
    }
    if (Match(identity_, now) != IdentityMatch::kSame) {
        return false;
    }
    // Filling in a part ends its wildcard, so later documents must match it. An empty now.id
    // leaves the id open.
    if (identity_.product.empty()) {
        identity_.product = now.product;
    }
    if (identity_.id.empty()) {
        identity_.id = now.id;
    }
    return true;
}

SourceIdentity::Write::Write(SourceIdentity& source, const DeviceIdentity& next) : source_(source) {
    std::lock_guard<std::mutex> lock(source_.mutex_);
    source_.writing_ = next;
}

// A Write left without Done, as on an early return or an exception, counts as not made.
SourceIdentity::Write::~Write() {
    if (!ended_) {
        source_.EndWrite(false);
    }
}

bool SourceIdentity::Write::Done(bool written) const {
    // Set so that the destructor does not end the write again, which could clear one begun since.
    ended_ = true;
    source_.EndWrite(written);
    return written;
}

void SourceIdentity::EndWrite(bool written) {
    std::lock_guard<std::mutex> lock(mutex_);
    // What the write gave the document is the device's now; what it left out (no write of the
    // device's takes its id away) stays.
    if (written && writing_) {
        if (!writing_->product.empty()) {
            identity_.product = writing_->product;
        }
        if (!writing_->id.empty()) {
            identity_.id = writing_->id;
        }
    }
    // Cleared whether or not the write was made; from here only identity_ decides.
    writing_.reset();
}

}  // namespace zelkor::network::transport
