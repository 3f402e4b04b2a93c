/*
 * Describes the serial numbers, addresses, hardware revisions and chip ids of the devices as table
 * rows, and checks and packs the values written to them. Each row lists the request ids by product
 * kind, build and firmware. The setters check the form of their argument, then append bytes to
 * payload_; address texts are first parsed into six numbers and then follow the same path as a
 * numeric list. Replies are turned into text by the decoder named in the row or, for
 * serial_number, by SerialNumberGeneric. IdentityFamily at the end enters the property classes
 * into the family lists.
 */
#include "configuration/Identity.h"

#include <cctype>
#include <limits>

#include "configuration/Codecs.h"

namespace zelkor::device::configuration {

namespace {

// Each serial property has its own refusal texts. For the 15 and 19 character serials, one text
// answers a single integer and the other a wrong length.
constexpr const char* kSerialMaximum15 =
    "UnsupportedCommandException: this function requires a string of maximum 15 characters as "
    "its argument. ";
constexpr const char* kSerialExactly15 =
    "UnsupportedCommandException: this function requires a string of exactly 15 characters as "
    "its argument. ";
constexpr const char* kBoardSerial19 =
    "UnsupportedCommandException: this function requires a string of 19 characters as its "
    "argument. ";
constexpr const char* kBoardSerialExactly19 =
    "UnsupportedCommandException: this function requires a string of exactly 19 characters as "
    "its argument. ";
constexpr const char* kNewSerialMaximum16 =
    "UnsupportedCommandException: this function requires a string of maximum 16 characters as "
    "its argument. ";
constexpr const char* kSixIntegers =
    "UnsupportedCommandException: this function requires a vector of six integers.";
constexpr const char* kAddressText =
    "UnsupportedCommandException: this function requires a hex string of the form "
    "<aa:bb:cc:dd:ee:ff>.";

// Being noreturn, it lets callers continue without an else branch: SetAddressText may use *values
// right after its check.
[[noreturn]] void Refuse(const char* text) {
    throw command::UnsupportedCommandException(text);
}

// Copies the characters as they are, without terminator or padding, so the callers must have
// checked the length.
void AppendText(std::vector<std::uint8_t>& payload, const std::string& text) {
    payload.insert(payload.end(), text.begin(), text.end());
}

// The shared end of both address forms. Only the count is checked here; the size of each number is
// left to codec::AppendCheckedBytes.
void SetAddressValues(std::vector<std::uint8_t>& payload,
                      const std::vector<std::uint32_t>& values) {
    if (values.size() != 6) {
        Refuse(kSixIntegers);
    }
    codec::AppendCheckedBytes(payload, values);
}

// The characters a new serial number may hold: printable ASCII without the space, which a read of
// a serial number drops. A character code outside them is refused with the property's form.
constexpr std::uint32_t kFirstSerialCharacter = 0x21;
constexpr std::uint32_t kLastSerialCharacter = 0x7E;

// Parsing does not limit a field to one byte: "1ff" yields 511 and goes on to the same handling as
// a number from a list.
void SetAddressText(std::vector<std::uint8_t>& payload, const std::string& text) {
    const auto values = ParseAddressText(text);
    if (!values) {
        Refuse(kAddressText);
    }
    SetAddressValues(payload, *values);
}

// Works through white space, sign, prefix and digits in that order and stops at the first
// character that is no digit, so " 0x1Fz" gives 31. An empty field or a lone sign gives nullopt.
std::optional<std::int32_t> ParseHexField(const std::string& field) {
    std::size_t at = 0;
    while (at < field.size() && std::isspace(static_cast<unsigned char>(field[at]))) {
        ++at;
    }
    bool negative = false;
    if (at < field.size() && (field[at] == '+' || field[at] == '-')) {
        negative = field[at] == '-';
        ++at;
    }
    const auto isHex = [&field](std::size_t i) {
        return i < field.size() && std::isxdigit(static_cast<unsigned char>(field[i]));
    };
    // The prefix is skipped only if a hexadecimal digit follows it. For a bare "0x" the zero
    // itself is read as the number and the x is ignored, giving 0 instead of a refusal.
    if (at + 1 < field.size() && field[at] == '0' && (field[at + 1] == 'x' || field[at + 1] == 'X') &&
        isHex(at + 2)) {
        at += 2;
    }
    if (!isHex(at)) {
        return std::nullopt;
    }
    std::int64_t magnitude = 0;
    // The limit is 2147483648, one more than the largest positive value, because the magnitude of
    // the smallest negative one must pass.
    constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    for (; isHex(at); ++at) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(field[at])));
        // isHex admits only digits and letters, and tolower leaves the letters in lower case, so
        // anything above '9' is a to f: 'f' gives 102 - 97 + 10 = 15.
        magnitude = magnitude * 16 + (c <= '9' ? c - '0' : c - 'a' + 10);
        // Tested after each digit, so the magnitude is at most 2^31 before the next multiplication
        // and cannot overflow 64 bits, however long the field is.
        if (magnitude > kLimit) {
            return std::nullopt;
        }
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    // Refuses the one magnitude that is valid only with a minus sign: "80000000" fails here, while
    // "-80000000" gives -2147483648.
    if (value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

// "Ver: " and " CompatVer: " with two little-endian 16-bit numbers.
void DecodeApiVersions(Response& response, const ReplyContext&) {
    response.payloadKind = command::kPayloadText;
    const auto& bytes = response.replyPayload;
    // Both numbers need their two bytes, so a shorter reply gets the failure text before any byte
    // is indexed. Bytes after the fourth are ignored.
    if (bytes.size() < 4) {
        response.valueText = codec::kFailedToGetString;
        return;
    }
    // The low byte comes first: 2C 01 is 0x012C, or 300.
    const unsigned version = bytes[0] | bytes[1] << 8;
    const unsigned compatible = bytes[2] | bytes[3] << 8;
    response.valueText =
        "Ver: " + std::to_string(version) + " CompatVer: " + std::to_string(compatible);
}

// Has to be defined before the rows below, which read it during their own initialisation.
const std::vector<int> kQmx{kQmxHub, kQmxBar, kQmxPod};

}  // namespace

std::optional<std::vector<std::uint32_t>> ParseAddressText(const std::string& text) {
    // Starting with one empty field and opening another at each colon makes the field count one
    // more than the number of colons. A trailing colon therefore adds an empty seventh field, and
    // an empty text gives one field; both fail the count.
    std::vector<std::string> fields(1);
    for (char c : text) {
        if (c == ':') {
            fields.emplace_back();
        } else {
            fields.back().push_back(c);
        }
    }
    if (fields.size() != 6) {
        return std::nullopt;
    }
    std::vector<std::uint32_t> values;
    for (const auto& field : fields) {
        const auto value = ParseHexField(field);
        if (!value) {
            return std::nullopt;
        }
        // The cast keeps the bits of a negative field, so "-1" becomes 4294967295 and is left for
        // the caller's checks. The text aa:bb:cc:dd:ee:ff gives 170, 187, 204, 221, 238, 255.
        values.push_back(static_cast<std::uint32_t>(*value));
    }
    return values;
}

// The second item of the context tells the decoder whether this request carried a payload, which
// is the case once a setter has appended the characters.
void SerialNumberGeneric::DecodeReply(std::shared_ptr<Response> response) {
    codec::DecodeSerialText(*response, {valueLabels_, !payload_->empty()});
}

// The row names no decoder because the base class overrides DecodeReply. It names no access
// either; the last cell alone sets read-write, for the kQmx kinds in manufacturing builds.
const Row SerialNumber::kRow{
    .names = {"serial_number"},
    .factory = {.apply = Apply::kAllValues},
    .products = {kKbr5, kKbr78, kQmxHub, kQmxBar, kQmxPod},
    .builds = kAllBuilds,
    .cells = {{.kinds = {kKbr5}, .when = {kRelease, kDevelopment}, .firmware = {kAnyVersion}, .ids = {0x05, 0x05, 0x0B}},
              {.kinds = {kKbr5}, .when = {kManufacturing}, .firmware = {kAnyVersion}, .ids = {0x04, 0x04, 0x17}},
              {.kinds = {kKbr78}, .when = {kRelease, kDevelopment}, .firmware = {kAnyVersion}, .ids = {0x08, 0x08, 0x0B}},
              {.kinds = {kKbr78}, .when = {kManufacturing}, .firmware = {kAnyVersion}, .ids = {0x07, 0x07, 0x17}},
              {.kinds = kQmx, .when = {kRelease, kDevelopment}, .firmware = {From(0, 5, 0)}, .ids = {0x08, 0x00, 0x02}},
              {.kinds = kQmx,
               .when = {kManufacturing},
               .firmware = {kAnyVersion},
               .ids = {0x07, 0x07, 0x02},
               .access = Access::kReadWrite}},
    .takes = "a text of exactly 15 characters, or their 15 character codes",
    .counts = {15, 15},
};
ZELKOR_PLAIN_CONSTRUCTOR(SerialNumber)

void SerialNumber::SetValue(int) {
    // One integer cannot stand for 15 characters, so the single-value form is refused whatever the
    // number is.
    Refuse(kSerialMaximum15);
}

// The length is compared before payload_ is touched, so a refused text leaves the request
// unchanged. Unlike the codes given to SetValues, the characters are not checked one by one.
void SerialNumber::SetText(const std::string& text) {
    if (text.size() != 15) {
        Refuse(kSerialExactly15);
    }
    AppendText(*payload_, text);
}

void SerialNumber::SetValues(const std::vector<std::uint32_t>& values) {
    if (values.size() != 15) {
        Refuse(kSerialExactly15);
    }
    codec::AppendCheckedBytes(*payload_, values);
}

// This class derives from Described directly, so it names the serial decoder in its row instead of
// inheriting SerialNumberGeneric::DecodeReply.
const Row BoardSerialNumber::kRow{
    .names = {"board_serial_number"},
    .access = Access::kReadWrite,
    .decoder = codec::DecodeSerialText,
    .factory = {.apply = Apply::kAllValues},
    .products = kQmx,
    .builds = kMfgOnly,
    .cells = {On(kQmx, kAnyVersion, {0x07, 0x07, 0x01})},
    .takes = "a text of exactly 19 characters, or their 19 character codes",
    .counts = {19, 19},
};
ZELKOR_PLAIN_CONSTRUCTOR(BoardSerialNumber)

void BoardSerialNumber::SetValue(int) {
    Refuse(kBoardSerial19);
}

void BoardSerialNumber::SetText(const std::string& text) {
    if (text.size() != 19) {
        Refuse(kBoardSerialExactly19);
    }
    AppendText(*payload_, text);
}

// The count is the only check made here; the codes themselves go through
// codec::AppendCheckedBytes.
void BoardSerialNumber::SetValues(const std::vector<std::uint32_t>& values) {
    if (values.size() != 19) {
        Refuse(kBoardSerialExactly19);
    }
    codec::AppendCheckedBytes(*payload_, values);
}

// The counts and the 33 to 126 in the description repeat the limits that SetValues enforces (0x21
// to 0x7E), so a change to one has to be made in the others.
const Row NewSerialNumber::kRow{
    .names = {"new_serial_number"},
    .access = Access::kWrite,
    .factory = {.apply = Apply::kAllValues},
    .products = {kKbr78},
    .builds = kMfgOnly,
    .bounds = Range(1, 1),
    .cells = {On({kKbr78}, kAnyVersion, {0x07, 0x07, 0x0C})},
    .takes = "a text of 1 to 16 printable ASCII characters without spaces, or their character codes "
             "(33 to 126)",
    .counts = {1, 16},
};
ZELKOR_PLAIN_CONSTRUCTOR(NewSerialNumber)

void NewSerialNumber::SetValue(int) {
    Refuse(kNewSerialMaximum16);
}

void NewSerialNumber::SetText(const std::string& text) {
    if (text.empty() || text.size() > 16) {
        Refuse(kNewSerialMaximum16);
    }
    // Passing the characters on as codes gives both forms the same character check. Where char is
    // signed, a byte such as 0xE9 widens to 4294967273, which is still above the last permitted
    // code and is refused.
    SetValues(std::vector<std::uint32_t>(text.begin(), text.end()));
}

void NewSerialNumber::SetValues(const std::vector<std::uint32_t>& values) {
    if (values.empty() || values.size() > 16) {
        Refuse(kNewSerialMaximum16);
    }
    // All codes are looked at before the first byte is appended. The bounds themselves are
    // allowed: 33 and 126 pass, the space (32) and 127 do not.
    for (const std::uint32_t code : values) {
        if (code < kFirstSerialCharacter || code > kLastSerialCharacter) {
            // The signed cast shows a negative code as the caller gave it, for example -1 and not
            // 4294967295.
            RefuseValueForm(*this, "a list holding the character code " +
                                       std::to_string(static_cast<std::int32_t>(code)));
        }
    }
    codec::AppendCheckedBytes(*payload_, values);
}

// Uses the upper-case decoder, whereas mac_address uses the lower-case one, so texts from the two
// properties differ in case even for equal bytes.
const Row BoxMacAddress::kRow{
    .names = {"box_address"},
    .decoder = codec::DecodeUpperHex,
    .products = {kKbr6, kKbr78},
    .builds = kAllBuilds,
    .cells = {On({kKbr6}, From(1, 0, 0), {0x02, 0x02, 0x01}),
              {.kinds = {kKbr78}, .when = {kRelease, kDevelopment}, .firmware = {From(0, 9, 0)}, .ids = {0x08, 0x02, 0x01}},
              {.kinds = {kKbr78}, .when = {kManufacturing}, .firmware = {kAnyVersion}, .ids = {0x07, 0x07, 0xB2}}},
};
ZELKOR_PLAIN_CONSTRUCTOR(BoxMacAddress)

const Row MacAddress::kRow{
    .names = {"mac_address"},
    .access = Access::kReadWrite,
    .decoder = codec::DecodeLowerHex,
    .factory = {.apply = Apply::kAllValues},
    .products = kQmx,
    .builds = kMfgOnly,
    .cells = {On(kQmx, kAnyVersion, {0x07, 0x07, 0x03})},
    .takes = "the six bytes of the address: six whole numbers from 0 to 255, or a text such as "
             "aa:bb:cc:dd:ee:ff",
    .counts = {6, 6},
};
ZELKOR_PLAIN_CONSTRUCTOR(MacAddress)

void MacAddress::SetText(const std::string& text) {
    SetAddressText(*payload_, text);
}

void MacAddress::SetValues(const std::vector<std::uint32_t>& values) {
    SetAddressValues(*payload_, values);
}

const Row NewBoxMacAddress::kRow{
    .names = {"new_box_address"},
    .access = Access::kWrite,
    .factory = {.apply = Apply::kAllValues},
    .products = {kKbr78},
    .builds = kMfgOnly,
    .bounds = Range(1, 1),
    .cells = {On({kKbr78}, kAnyVersion, {0x07, 0x07, 0x0D})},
    .takes = "the six bytes of the address: six whole numbers from 0 to 255, or a text such as "
             "aa:bb:cc:dd:ee:ff",
    .counts = {6, 6},
};
ZELKOR_PLAIN_CONSTRUCTOR(NewBoxMacAddress)

void NewBoxMacAddress::SetValue(int) {
    // A lone number is no address. MacAddress has no such override and keeps the inherited
    // behaviour.
    codec::RefuseSingleValue();
}

void NewBoxMacAddress::SetText(const std::string& text) {
    SetAddressText(*payload_, text);
}

void NewBoxMacAddress::SetValues(const std::vector<std::uint32_t>& values) {
    SetAddressValues(*payload_, values);
}

// The hub's own revision uses the ids of its components (08/00/04, manufacturing 07/00/04).
const Row HwRevision::kRow{
    .names = {"hw_revision"},
    .products = {kKbr5, kKbr78, kQmxHub, kQmxBar, kQmxPod},
    .builds = kAllBuilds,
    .cells = {{.kinds = {kKbr5}, .when = {kRelease, kDevelopment}, .firmware = {From(1, 0, 0)}, .ids = {0x05, 0x05, 0x0D}},
              {.kinds = {kKbr5}, .when = {kManufacturing}, .firmware = {kAnyVersion}, .ids = {0x04, 0x04, 0x0B}},
              {.kinds = {kKbr78}, .when = {kRelease, kDevelopment}, .firmware = {kAnyVersion}, .ids = {0x08, 0x08, 0x0D}},
              {.kinds = {kKbr78}, .when = {kManufacturing}, .firmware = {kAnyVersion}, .ids = {0x07, 0x07, 0x0B}},
              {.kinds = {kQmxHub}, .when = {kRelease, kDevelopment}, .firmware = {From(1, 0, 0)}, .ids = {0x08, 0x00, 0x04}},
              {.kinds = {kQmxHub}, .when = {kManufacturing}, .firmware = {kAnyVersion}, .ids = {0x07, 0x00, 0x04}},
              On({kQmxBar, kQmxPod}, kAnyVersion, {0x07, 0x00, 0x04})},
};
ZELKOR_PLAIN_CONSTRUCTOR(HwRevision)

const Row HwRevisionChip1::kRow{
    .names = {"hw_revision_chip1"},
    .products = {kKbr78, kQmxHub},
    .builds = kMfgOnly,
    .cells = {On({kKbr78}, kAnyVersion, {0x07, 0x07, 0x8B}),
              {.kinds = {kQmxHub}, .firmware = {kAnyVersion}, .ids = {0x07, 0x00, 0x04}, .token = true}},
};
// On the hub this property has the same ids as hw_revision in manufacturing builds, 07/00/04; its
// cell differs by the token flag, which must therefore stay.
ZELKOR_PLAIN_CONSTRUCTOR(HwRevisionChip1)

const Row PrimaryChipID::kRow{
    .names = {"primary_chip_id"},
    .products = {kKbr78},
    .builds = kMfgOnly,
    .cells = {On({kKbr78}, kAnyVersion, {0x07, 0x07, 0x28})},
};
ZELKOR_PLAIN_CONSTRUCTOR(PrimaryChipID)

const Row SecondaryChipID::kRow{
    .names = {"secondary_chip_id"},
    .products = {kKbr78},
    .builds = kMfgOnly,
    .cells = {On({kKbr78}, kAnyVersion, {0x07, 0x07, 0xA8})},
};
// The last id is that of primary_chip_id plus 0x80 (0x28 and 0xA8), the same distance as between
// hw_revision and hw_revision_chip1 on kKbr78 in manufacturing builds (0x0B and 0x8B).
ZELKOR_PLAIN_CONSTRUCTOR(SecondaryChipID)

const Row ApiCompatVer::kRow{
    .names = {"api_compat_ver"},
    .hidden = true,
    .decoder = DecodeApiVersions,
    .products = {kQmxHub},
    .builds = kAllBuilds,
    .cells = {On({kQmxHub}, From(0, 4, 0), {0x07, 0x00, 0x03})},
};
ZELKOR_PLAIN_CONSTRUCTOR(ApiCompatVer)

void IdentityFamily(FamilyLists& lists) {
    // SerialNumberGeneric is left out because it has no row of its own and serves only as the base
    // of SerialNumber.
    lists.Add<SerialNumber>();
    lists.Add<BoardSerialNumber>();
    lists.Add<NewSerialNumber>();
    lists.Add<BoxMacAddress>();
    lists.Add<MacAddress>();
    lists.Add<NewBoxMacAddress>();
    lists.Add<HwRevision>();
    lists.Add<HwRevisionChip1>();
    lists.Add<PrimaryChipID>();
    lists.Add<SecondaryChipID>();
    lists.Add<ApiCompatVer>();
}

}  // namespace zelkor::device::configuration
