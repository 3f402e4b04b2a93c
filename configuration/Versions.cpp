/*
 * Turns version replies into dotted texts and reports the build type of the firmware record. The
 * version properties differ only in their Rows, which choose the request ids by product, build and
 * firmware; they share FirmwareVersionGeneric::DecodeReply, which passes the product kind and the
 * reply bytes to VersionText. FwBuildType takes another path: its Execute makes a response itself,
 * fills it from firmware_ and calls the callback directly, with no request in between.
 */
#include "configuration/Versions.h"

#include "configuration/Codecs.h"

namespace zelkor::device::configuration {

namespace {

std::string Dotted(std::uint32_t major, std::uint32_t minor, std::uint32_t build) {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
}

// The release and development cell, then the manufacturing cell, of one product kind.
std::vector<Cell> ByBuild(int kind, std::vector<VersionRange> releaseRanges, Ids releaseIds,
                          std::vector<VersionRange> mfgRanges, Ids mfgIds) {
    // The ranges are vectors because a cell may list several, as the kbr78 manufacturing cells of
    // the two boot images do. The Ids are the same for all ranges of a cell.
    return {{.kinds = {kind},
             .when = {kRelease, kDevelopment},
             .firmware = std::move(releaseRanges),
             .ids = releaseIds},
            {.kinds = {kind}, .when = {kManufacturing}, .firmware = std::move(mfgRanges), .ids = mfgIds}};
}

// Takes the first list by value and extends that copy; three groups are joined by nesting two
// calls.
std::vector<Cell> Join(std::vector<Cell> first, const std::vector<Cell>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

}  // namespace

// The layout depends on the product kind and, for the newer kinds, on the reply length. A reply
// too short for its layout gives the failure text, whereas a kind without a layout gives an empty
// text.
std::string VersionText(int productKind, const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) {
        return codec::kFailedToGetString;
    }
    switch (productKind) {
        case kKbr6:
            if (bytes.size() < 4) {
                return codec::kFailedToGetString;
            }
            // The build is in byte 3 and byte 2 is skipped: 02 05 00 07 reads "2.5.7".
            return Dotted(bytes[0], bytes[1], bytes[3]);
        case kRk47:
            if (bytes.size() < 3) {
                return codec::kFailedToGetString;
            }
            return Dotted(bytes[0], bytes[1], bytes[2]);
        case kKbr5:
        case kKbr78:
        case kQmxHub:
        case kQmxBar:
        case kQmxPod:
            // The long form must be tested first, since a reply of 16 bytes would also pass the
            // test for the short one. Here the version starts at byte 4: 01 02 in bytes 4 and 5
            // and 00 00 01 2C in bytes 6 to 9 read "1.2.300". The other bytes are not used.
            if (bytes.size() >= 16) {
                return Dotted(bytes[4], bytes[5], codec::ReadBigEndian32(bytes, 6));
            }
            if (bytes.size() < 6) {
                return codec::kFailedToGetString;
            }
            // The short form has the same fields from byte 0, a major and a minor byte and a
            // four-byte build, hence the minimum of 6: 01 02 00 00 01 2C also reads "1.2.300".
            return Dotted(bytes[0], bytes[1], codec::ReadBigEndian32(bytes, 2));
        default:
            return {};
    }
}

// The kind is text even when the version could not be read, so a failure is seen only in the text
// itself.
void FirmwareVersionGeneric::DecodeReply(std::shared_ptr<Response> response) {
    response->payloadKind = command::kPayloadText;
    response->valueText = VersionText(Kind(), response->replyPayload);
}

// kbr5 and kbr78 each have their own pair of ids, the three QMX kinds share one pair of cells, and
// kbr6 uses a single id set.
const Row FirmwareVersion::kRow{
    .names = {"firmware_version"},
    .products = {kKbr5, kKbr6, kKbr78, kQmxHub, kQmxBar, kQmxPod},
    .builds = kAllBuilds,
    .cells = Join(Join(ByBuild(kKbr5, {kAnyVersion}, {0x05, 0x05, 0x01}, {kAnyVersion},
                               {0x04, 0x04, 0x01}),
                       ByBuild(kKbr78, {kAnyVersion}, {0x08, 0x08, 0x01}, {kAnyVersion},
                               {0x07, 0x07, 0x01})),
                  {On({kKbr6}, kAnyVersion, {0x02, 0x01, 0x01}),
                   {.kinds = {kQmxHub, kQmxBar, kQmxPod},
                    .when = {kRelease, kDevelopment},
                    .firmware = {kAnyVersion},
                    .ids = {0x08, 0x00, 0x01}},
                   {.kinds = {kQmxHub, kQmxBar, kQmxPod},
                    .when = {kManufacturing},
                    .firmware = {kAnyVersion},
                    .ids = {0x07, 0x00, 0x01}}}),
};
ZELKOR_PLAIN_CONSTRUCTOR(FirmwareVersion)

const Row FirmwareVersionChip1::kRow{
    .names = {"firmware_version_chip1"},
    .products = {kKbr78, kQmxHub},
    .builds = kMfgOnly,
    .cells = {On({kKbr78}, kAnyVersion, {0x07, 0x07, 0x81}),
              {.kinds = {kQmxHub}, .firmware = {kAnyVersion}, .ids = {0x07, 0x00, 0x01}, .token = true}},
};
ZELKOR_PLAIN_CONSTRUCTOR(FirmwareVersionChip1)

const Row Boot02FirmwareVersion::kRow{
    .names = {"boot02_firmware_version"},
    .products = {kKbr5, kKbr78},
    .builds = kAllBuilds,
    .cells = Join(ByBuild(kKbr5, {From(1, 3, 0)}, {0x05, 0x05, 0x35}, {kAnyVersion},
                          {0x04, 0x04, 0x1E}),
                  ByBuild(kKbr78, {From(0, 9, 0)}, {0x08, 0x08, 0x35},
                          {From(0, 9, 0), From(0, 7, 0)}, {0x07, 0x07, 0x1E})),
};
ZELKOR_PLAIN_CONSTRUCTOR(Boot02FirmwareVersion)

const Row Boot03FirmwareVersion::kRow{
    .names = {"boot03_firmware_version"},
    .products = {kKbr5, kKbr78},
    .builds = kAllBuilds,
    .cells = Join(ByBuild(kKbr5, {From(1, 3, 0)}, {0x05, 0x05, 0x36}, {kAnyVersion},
                          {0x04, 0x04, 0x1F}),
                  ByBuild(kKbr78, {From(0, 9, 0)}, {0x08, 0x08, 0x36},
                          {From(0, 9, 0), From(0, 7, 0)}, {0x07, 0x07, 0x1F})),
};
ZELKOR_PLAIN_CONSTRUCTOR(Boot03FirmwareVersion)

const Row BootloaderVersion::kRow{
    .names = {"bootloader_version"},
    .products = {kKbr5, kKbr78},
    .builds = kAllBuilds,
    .cells = Join(ByBuild(kKbr5, {From(1, 2, 0)}, {0x05, 0x05, 0x33}, {kAnyVersion},
                          {0x04, 0x04, 0x1C}),
                  ByBuild(kKbr78, {kAnyVersion}, {0x08, 0x08, 0x33}, {kAnyVersion},
                          {0x07, 0x07, 0x1C})),
};
ZELKOR_PLAIN_CONSTRUCTOR(BootloaderVersion)

const Row BootloaderVersionChip1::kRow{
    .names = {"bootloader_version_chip1"},
    .products = {kKbr78},
    .builds = kMfgOnly,
    .cells = {On({kKbr78}, kAnyVersion, {0x07, 0x07, 0x95})},
};
ZELKOR_PLAIN_CONSTRUCTOR(BootloaderVersionChip1)

const Row RecoveryFirmwareVersion::kRow{
    .names = {"recovery_firmware_version"},
    .products = {kKbr5, kKbr78},
    .builds = kAllBuilds,
    .cells = Join(ByBuild(kKbr5, {From(1, 0, 0)}, {0x05, 0x05, 0x34}, {kAnyVersion},
                          {0x04, 0x04, 0x1D}),
                  ByBuild(kKbr78, {From(0, 9, 0)}, {0x08, 0x08, 0x34}, {From(0, 9, 0)},
                          {0x07, 0x07, 0x1D})),
};
ZELKOR_PLAIN_CONSTRUCTOR(RecoveryFirmwareVersion)

// No support lists and no Validate: every record creates it.
const Row FwBuildType::kRow{
    .names = {"fw_build_type"},
};

FwBuildType::FwBuildType(std::vector<std::any> arguments,
                         const command::ResponseCallback& callback)
    : Described(kRow, std::move(arguments), callback) {}

// The response is complete before the callback gets it, and the callback runs inside this call, so
// a caller has its answer when Execute returns. Without a callback the result is dropped.
void FwBuildType::Execute() {
    auto response = command::MakeResponse("Success");
    DecodeReply(response);
    if (callback_) {
        callback_(response);
    }
}

// Build type 3 (not determined) and any other value give an empty text.
void FwBuildType::DecodeReply(std::shared_ptr<Response> response) {
    response->payloadKind = command::kPayloadText;
    // Without a firmware record the switch sees -1, which matches no build type, so the pointer is
    // not followed and the text stays as it was made.
    switch (firmware_ ? firmware_->buildType : -1) {
        case kRelease:
            response->valueText = "release";
            break;
        case kDevelopment:
            response->valueText = "development";
            break;
        case kManufacturing:
            response->valueText = "manufacturing";
            break;
        default:
            break;
    }
}

void VersionsFamily(FamilyLists& lists) {
    // FirmwareVersionGeneric is not listed: it is only the shared base and has no Row of its own.
    lists.Add<FirmwareVersion>();
    lists.Add<FirmwareVersionChip1>();
    lists.Add<Boot02FirmwareVersion>();
    lists.Add<Boot03FirmwareVersion>();
    lists.Add<BootloaderVersion>();
    lists.Add<BootloaderVersionChip1>();
    lists.Add<RecoveryFirmwareVersion>();
    lists.Add<FwBuildType>();
}

}  // namespace zelkor::device::configuration
