#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "firmware/FirmwareTestSupport.h"
#include "firmware/LoadAgent.h"
#include "network/Channel.h"
#include "support/FirmwarePackage.h"
#include "support/ScriptedFacade.h"

namespace {
namespace recognition_test {

using zelkor::Bytes;
using zelkor::MakeSharedBytes;
using zelkor::SharedBytes;
using zelkor::device::firmware::CameraPackage;
using zelkor::device::firmware::LoadAgent;
using zelkor::device::firmware::ReadCameraPackage;
using zelkor::test::CompressedTar;
using zelkor::test::DigestLine;
using zelkor::test::EventLog;
using zelkor::test::GzipCompress;
using zelkor::test::Image;
using zelkor::test::Pattern;
using zelkor::test::ScriptedFacade;
using zelkor::test::SleepLog;
using zelkor::test::TarArchive;
using zelkor::test::TarMember;
using zelkor::test::ZlibCompress;
namespace transport = zelkor::network::transport;

Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

void PutLe32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

TEST(ImageRecognition, ValidateImageByKindLengthAndSignature) {
    struct Case {
        int kind;
        SharedBytes image;
        bool valid;
    };
    SharedBytes wrongWord = Image(2, 257);
    (*wrongWord)[3] = 0xBE;
    const Case cases[] = {
        {2, Image(2, 257), true}, {2, Image(2, 256), false}, {2, wrongWord, false},
        {0, Image(0, 257), true}, {0, Image(0, 256), false}, {5, Image(5, 4000), true},
        {1, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        LoadAgent agent(c.kind, L"dev");
        EXPECT_EQ(agent.ValidateImage(c.image), c.valid);
    }
}

TEST(ImageRecognition, VersionTextsFromImageHeaders) {
    Bytes longHeader = Pattern(119);
    longHeader[112] = 1;
    longHeader[113] = 2;
    longHeader[114] = 7;
    longHeader[115] = 0;
    longHeader[116] = 0;
    longHeader[117] = 1;
    longHeader[118] = 0;

    // Byte 112 says "long header" but the image ends before its build number.
    Bytes cutHeader = Pattern(113);
    cutHeader[112] = 1;
    cutHeader[12] = 4;
    cutHeader[13] = 5;
    cutHeader[14] = 6;

    Bytes kbr7 = Pattern(300);
    PutLe32(kbr7, 0, 0xBF098AC1);
    PutLe32(kbr7, 8, 1);
    PutLe32(kbr7, 12, 4);
    PutLe32(kbr7, 16, 0xFFFFFFFF);
    kbr7[112] = 0;

    Bytes shortHeader = Pattern(300);
    PutLe32(shortHeader, 0, 0xC39AF487);
    shortHeader[8] = 3;
    shortHeader[9] = 0;
    shortHeader[10] = 9;
    shortHeader[11] = 0;
    PutLe32(shortHeader, 12, 70000);
    shortHeader[112] = 0;

    Bytes plain = Pattern(257);
    plain[12] = 5;
    plain[13] = 6;
    plain[14] = 7;
    plain[112] = 0;

    const std::pair<Bytes, std::string> cases[] = {
        {longHeader, "2.7.256"}, {cutHeader, "4.5.6"},  {kbr7, "1.4.-1"},
        {shortHeader, "3.9.70000"}, {plain, "5.6.7"},   {Pattern(112), "0.0.0"},
        {Bytes{}, "0.0.0"},
    };
    for (const auto& [image, version] : cases) {
        SCOPED_TRACE(version);
        EXPECT_EQ(LoadAgent::ReadImageVersion(MakeSharedBytes(image)), version);
    }
}

// An image that is not for the agent's kind is reported once, straight to the subscribers, and
// never reaches the channel.
TEST(ImageRecognition, UnrecognisedImageIsOneFailureEventAndNoChannelUse) {
    Bytes corruptStream{0x78, 0x9C, 0x01, 0x02, 0x03, 0x04, 0x05};
    Bytes noImage = ZlibCompress(TarArchive({{"md5.txt", Text("nothing")}}));
    struct Case {
        const char* what;
        int kind;
        SharedBytes image;
    };
    const Case cases[] = {
        {"kind 2 too short", 2, Image(2, 256)},
        {"kind 2 without its signature", 2, Image(0, 400)},
        {"kind 0 too short", 0, Image(0, 100)},
        {"empty camera image", 3, MakeSharedBytes()},
        {"camera stream that does not inflate", 3, MakeSharedBytes(corruptStream)},
        {"camera package without an image", 3, MakeSharedBytes(noImage)},
        // A buffer that begins with a zlib or gzip header is a package, however short.
        {"zlib header alone", 3, MakeSharedBytes(Bytes{0x78, 0x9C})},
        {"gzip header alone", 3, MakeSharedBytes(Bytes{0x1F, 0x8B})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoadAgent agent(c.kind, L"dev-1");
        auto channel = std::make_shared<ScriptedFacade>(transport::kChannelFile, "fw-load");
        agent.AddChannel("mock", channel);
        bool relayed = false;
        agent.SetProgressRelay([&](const zelkor::device::firmware::LoadEvent&) { relayed = true; });
        EventLog log(agent);

        const auto result = agent.RecognizeImage(c.image, false);

        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.message, "firmware payload is corrupt");
        EXPECT_FALSE(result.channelFailure);
        const auto events = log.Events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].code, 0);
        EXPECT_EQ(events[0].progress, 100);
        EXPECT_EQ(events[0].phase, "failure");
        EXPECT_EQ(events[0].message, "The provided binary file was not recognized.");
        EXPECT_EQ(events[0].deviceId, L"dev-1");
        EXPECT_EQ(events[0].channelFailure, 0);
        EXPECT_FALSE(relayed);
        EXPECT_EQ(agent.CurrentEvent().phase, "");
        EXPECT_EQ(channel->WriteCount(), 0u);
        EXPECT_EQ(channel->ReadCount(), 0u);
    }
}

// A camera image name travels NUL-terminated in 128 bytes: 128 characters do not fit.
TEST(ImageRecognition, CameraImageNameOf128CharactersIsNotRecognised) {
    const std::string name = std::string(100, 'd') + "/O43.ZL_V1.0.5_" + std::string(13, 'x');
    ASSERT_EQ(name.size(), 128u);
    const Bytes image = Pattern(600);
    const Bytes package = GzipCompress(TarArchive({{"././@LongLink", Text(name + '\0'), 'L'},
                                                   {"truncated", image}}));
    CameraPackage read;
    ASSERT_TRUE(ReadCameraPackage(MakeSharedBytes(package), read)) << read.refusal;
    EXPECT_EQ(read.imageName, name);

    LoadAgent agent(3, L"cam");
    auto channel = std::make_shared<ScriptedFacade>(transport::kChannelFile, "fw-load");
    agent.AddChannel("mock", channel);
    EventLog log(agent);
    EXPECT_EQ(agent.RecognizeImage(MakeSharedBytes(package), false).message,
              "firmware payload is corrupt");
    EXPECT_EQ(log.Phases(), std::vector<std::string>{"failure"});
    EXPECT_EQ(channel->WriteCount(), 0u);
}

// ---- Camera packages ------------------------------------------------------------------------

struct Members {
    Bytes config = Pattern(777, 3);
    Bytes image = Pattern(1500, 9);  // not a multiple of 512: its last record is zero-filled
    std::string imageName = "O43.ZL_V1.0.5_x";
    std::string digests() const {
        return DigestLine(imageName, image) + DigestLine("config.ini.tar.gz", config);
    }
    std::vector<TarMember> members() const {
        return {{"config.ini.tar.gz", config}, {imageName, image}, {"md5.txt", Text(digests())}};
    }
};

TEST(CameraPackage, ZlibAndGzipPackagesGiveExactMembers) {
    const Members m;
    const Bytes tar = TarArchive(m.members());
    for (const Bytes& package : {ZlibCompress(tar), GzipCompress(tar)}) {
        CameraPackage read;
        ASSERT_TRUE(ReadCameraPackage(MakeSharedBytes(package), read)) << read.refusal;
        ASSERT_TRUE(read.image);
        EXPECT_EQ(*read.image, m.image);
        EXPECT_EQ(*read.configArchive, m.config);
        EXPECT_EQ(read.imageName, m.imageName);
        EXPECT_EQ(std::string(read.digestText->begin(), read.digestText->end()), m.digests());
        EXPECT_EQ(read.refusal, "");
    }
}

// Image bytes that look like a header or end in zeros stay part of the image.
TEST(CameraPackage, MemberBytesAreTakenBySizeNotByContent) {
    Members m;
    m.image = Pattern(1024);
    const std::string fake = "config.ini.tar.gz md5.txt O43.ZL";
    std::copy(fake.begin(), fake.end(), m.image.begin() + 512);
    m.image.resize(1300, 0);  // trailing zeros belong to the image
    CameraPackage read;
    ASSERT_TRUE(ReadCameraPackage(MakeSharedBytes(ZlibCompress(TarArchive(m.members()))), read))
        << read.refusal;
    EXPECT_EQ(*read.image, m.image);
    EXPECT_EQ(*read.configArchive, m.config);
}

TEST(CameraPackage, MalformedPackagesAreRefusedWithTheirReason) {
    const Members m;
    const Bytes good = TarArchive(m.members());
    const std::size_t imageHeader = 512 + 1024;  // after the config header and its 2 records

    struct Case {
        const char* what;
        Bytes tar;
        const char* reason;
    };
    std::vector<Case> cases;

    Bytes badChecksum = good;
    badChecksum[imageHeader + 10] ^= 0x20;
    cases.push_back({"bad checksum", badChecksum, "bad header checksum at offset 1536"});

    Bytes pastEnd = good;
    std::snprintf(reinterpret_cast<char*>(pastEnd.data() + imageHeader + 124), 12, "%011o",
                  1u << 20);
    zelkor::test::FixTarChecksum(pastEnd, imageHeader);
    cases.push_back({"size past the end", pastEnd, "runs past the end of the archive"});

    Bytes badSize = good;
    badSize[imageHeader + 124] = '9';
    zelkor::test::FixTarChecksum(badSize, imageHeader);
    cases.push_back({"size not octal", badSize, "bad size field"});

    cases.push_back({"truncated header", Bytes(good.begin(), good.begin() + imageHeader + 300),
                     "truncated header record at offset 1536"});

    // The image's data is there but its last record is cut short.
    cases.push_back({"truncated record",
                     Bytes(good.begin(), good.begin() + imageHeader + 512 + 1500),
                     "ends in a truncated record"});

    Members absolute = m;
    absolute.imageName = "/O43.ZL_V1";
    cases.push_back({"absolute name", TarArchive(absolute.members()), "is absolute or climbs"});

    Members climbing = m;
    climbing.imageName = "fw/../../O43.ZL_V1";
    cases.push_back({"climbing name", TarArchive(climbing.members()), "is absolute or climbs"});

    cases.push_back({"no image",
                     TarArchive({{"config.ini.tar.gz", m.config}, {"md5.txt", Text("x")}}),
                     "holds no firmware image"});

    Members wrongImageDigest = m;
    auto imageLies = TarArchive({{"config.ini.tar.gz", m.config},
                                 {m.imageName, m.image},
                                 {"md5.txt", Text(DigestLine(m.imageName, Pattern(10)))}});
    cases.push_back({"image digest contradicted", imageLies, "md5.txt gives"});

    auto configLies =
        TarArchive({{"config.ini.tar.gz", m.config},
                    {m.imageName, m.image},
                    {"md5.txt", Text(DigestLine(m.imageName, m.image) +
                                     DigestLine("config.ini.tar.gz", Pattern(10)))}});
    cases.push_back({"config digest contradicted", configLies, "for config.ini.tar.gz"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CameraPackage read;
        EXPECT_FALSE(ReadCameraPackage(MakeSharedBytes(ZlibCompress(c.tar)), read));
        EXPECT_NE(read.refusal.find(c.reason), std::string::npos) << read.refusal;
    }

    Bytes cutStream = ZlibCompress(good);
    cutStream.resize(cutStream.size() / 2);
    CameraPackage read;
    EXPECT_FALSE(ReadCameraPackage(MakeSharedBytes(cutStream), read));
    EXPECT_NE(read.refusal.find("does not inflate"), std::string::npos) << read.refusal;
}

// ---- The inflated size of a camera package ---------------------------------------------------

// What the inflated archive of a camera package may hold: 64 MiB.
constexpr std::uint64_t kPackageLimit = std::uint64_t{64} << 20;
// Header and data records of the configuration member, the image header and the end records.
constexpr std::uint64_t kArchiveOverhead = 512 + 1024 + 512 + 1024;

// A package whose image member of `imageSize` zero bytes makes the archive `kArchiveOverhead`
// bytes longer than the image.
Bytes FilledPackage(std::uint64_t imageSize, bool gzip = false) {
    CompressedTar tar(gzip);
    tar.Add({"config.ini.tar.gz", Pattern(777, 3)});
    tar.AddFilled("O43.ZL_V1.0.5_big", imageSize);
    return tar.Finish();
}

TEST(CameraPackage, InflatedArchiveIsCappedAtTheLimit) {
    // A small package whose image header claims more than the limit, with a few bytes behind it.
    Bytes claim = TarArchive({{"O43.ZL_V1.0.5_claim", Pattern(600)}});
    std::snprintf(reinterpret_cast<char*>(claim.data() + 124), 12, "%011llo",
                  static_cast<unsigned long long>(kPackageLimit));
    zelkor::test::FixTarChecksum(claim, 0);

    // A sound small package followed by zero records past the limit.
    const Members m;
    CompressedTar trailing;
    for (const TarMember& member : m.members()) {
        trailing.Add(member);
    }
    trailing.AddBytes(kPackageLimit);

    struct Case {
        const char* what;
        Bytes package;
        bool accepted;
    };
    const Case cases[] = {
        {"archive of exactly the limit", FilledPackage(kPackageLimit - kArchiveOverhead), true},
        {"one record past the limit", FilledPackage(kPackageLimit - kArchiveOverhead + 512),
         false},
        {"gzip, one record past the limit",
         FilledPackage(kPackageLimit - kArchiveOverhead + 512, true), false},
        {"a header that claims more than the limit", ZlibCompress(claim), false},
        {"zero records after the archive past the limit", trailing.Finish(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_LT(c.package.size(), 256u << 10);  // each is a small input
        CameraPackage read;
        EXPECT_EQ(ReadCameraPackage(MakeSharedBytes(c.package), read), c.accepted)
            << read.refusal;
        if (c.accepted) {
            ASSERT_TRUE(read.image);
            EXPECT_EQ(read.image->size(), kPackageLimit - kArchiveOverhead);
            EXPECT_EQ(read.configArchive->size(), 777u);
        } else {
            EXPECT_FALSE(read.image);
            EXPECT_NE(read.refusal.find(std::to_string(kPackageLimit) + " bytes"),
                      std::string::npos)
                << read.refusal;
        }
    }
}

// A member's long name (the record that names the member after it) is a name: at most 4096 bytes,
// as a path is. A longer one is refused at its header, before its bytes are inflated, with a
// reason that gives its size and not its text; the load then ends with one failure event.
TEST(CameraPackage, LongNamesAreBoundedLikePaths) {
    const Members m;
    const auto withLongName = [&](const Bytes& longName, const std::string& placeholder) {
        CompressedTar tar;
        tar.Add({"././@LongLink", longName, 'L'});
        tar.Add({placeholder, m.config});
        tar.Add({m.imageName, m.image});
        tar.Add({"md5.txt", Text(m.digests())});
        return tar.Finish();
    };
    // A long name of `size` bytes: "d/d/.../config.ini.tar.gz" and its NUL.
    const auto configPath = [](std::size_t size) {
        std::string path = "config.ini.tar.gz";
        while (path.size() + 2 < size) {
            path = "d/" + path;
        }
        path.insert(0, size - 1 - path.size(), 'e');
        return Text(path + '\0');
    };
    CompressedTar huge;  // a 62 MiB name in a package of a few dozen KiB
    huge.AddFilled("././@LongLink", std::uint64_t{62} << 20, 'a', 'L');
    huge.Add({"config.ini.tar.gz", m.config});
    huge.Add({m.imageName, m.image});
    const Bytes hugePackage = huge.Finish();
    ASSERT_LT(hugePackage.size(), 256u << 10);

    struct Case {
        const char* what;
        Bytes package;
        const char* refusal;  // empty: read, with the configuration archive under the long name
    };
    const Case cases[] = {
        {"a name of 4096 bytes", withLongName(configPath(4096), "placeholder"), ""},
        {"a name of 4097 bytes", withLongName(configPath(4097), "placeholder"),
         "a member name of 4097 bytes, past the 4096 bytes a name may hold"},
        {"a name of 62 MiB", hugePackage, "a member name of 65011712 bytes, past the 4096 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CameraPackage read;
        const bool accepted = ReadCameraPackage(MakeSharedBytes(c.package), read);
        if (std::string(c.refusal).empty()) {
            ASSERT_TRUE(accepted) << read.refusal;
            EXPECT_EQ(*read.configArchive, m.config);
            EXPECT_EQ(*read.image, m.image);
            continue;
        }
        EXPECT_FALSE(accepted);
        EXPECT_FALSE(read.image);
        EXPECT_FALSE(read.oversized);
        EXPECT_NE(read.refusal.find(c.refusal), std::string::npos) << read.refusal.substr(0, 300);
        EXPECT_LT(read.refusal.size(), 200u);

        SleepLog sleeps;
        LoadAgent agent(3, L"cam");
        auto channel = std::make_shared<ScriptedFacade>(transport::kChannelFile, "fw-load");
        agent.AddChannel("mock", channel);
        EventLog log(agent);
        EXPECT_EQ(agent.RecognizeImage(MakeSharedBytes(c.package), false).message,
                  "firmware payload is corrupt");
        const auto events = log.Events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].phase, "failure");
        EXPECT_EQ(events[0].message, "The provided binary file was not recognized.");
        EXPECT_EQ(channel->WriteCount(), 0u);
    }
}

// A camera load of a package past the limit ends at once with one failure event that names it.
TEST(ImageRecognition, OversizedCameraPackageIsOneFailureEventThatSaysWhy) {
    SleepLog sleeps;  // a load that starts by mistake does not wait at real time
    LoadAgent agent(3, L"cam");
    auto channel = std::make_shared<ScriptedFacade>(transport::kChannelFile, "fw-load");
    agent.AddChannel("mock", channel);
    EventLog log(agent);

    // An image member of 64 MiB: with its headers the archive cannot stay within the limit.
    const auto result = agent.RecognizeImage(MakeSharedBytes(FilledPackage(kPackageLimit)), false);

    EXPECT_FALSE(result.success);
    EXPECT_FALSE(result.channelFailure);
    const auto events = log.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].phase, "failure");
    EXPECT_EQ(events[0].progress, 100);
    EXPECT_EQ(events[0].message,
              "The camera firmware package is too large: it inflates to more than 67108864 "
              "bytes (64 MiB).");
    EXPECT_EQ(channel->WriteCount(), 0u);
}

}  // namespace recognition_test
}  // namespace
