// Firmware files: the CRC-32 helpers, the DFU file suffix, the image header and the holder.
#include <VexaAPI/VexaAPI.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <unistd.h>

namespace {

using ORV::OrvaneDeviceFWHolder;
using ORV::OrvaneDeviceVersionTriple;
using Bytes = std::vector<uint8_t>;

// The CRC register bit by bit, as the polynomial defines it: the reference for the tables.
uint32_t bitwiseRegister(const Bytes& data, uint32_t crc = 0xFFFFFFFFu) {
    // Reflected CRC-32 with polynomial 0xEDB88320. It returns the register without the final
    // inversion, as crc32_array does, so QDCrc32Sum results are compared against its complement.
    for (uint8_t byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1u) != 0 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
        }
    }
    return crc;
}

// The same seed gives the same bytes, which SuffixVersionTest uses to rebuild its expected
// payload.
Bytes randomBytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes out(size);
    for (auto& b : out) {
        b = static_cast<uint8_t>(gen());
    }
    return out;
}

void putLe(Bytes& data, size_t at, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) {
        data[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// Appends a DFU 1.1 suffix with a correct dwCRC.
Bytes withSuffix(Bytes data, uint16_t vid, uint16_t pid, uint16_t bcdDevice) {
    // From at, the suffix holds bcdDevice, product, vendor, DFU version 0x0100, 'U' 'F' 'D', the
    // length 16 and the CRC. The CRC covers every byte before its own four and is stored as the
    // raw register.
    const size_t at = data.size();
    data.resize(at + 16);
    putLe(data, at, bcdDevice, 2);
    putLe(data, at + 2, pid, 2);
    putLe(data, at + 4, vid, 2);
    putLe(data, at + 6, 0x0100, 2);
    data[at + 8] = 'U';
    data[at + 9] = 'F';
    data[at + 10] = 'D';
    data[at + 11] = 16;
    putLe(data, at + 12, ORV::Utils::crc32_array(data.data(), data.size() - 4), 4);
    return data;
}

struct HeaderFields {
    uint16_t vid = 0x35F1;
    uint16_t pid = 0x0120;
    OrvaneDeviceVersionTriple version{2, 4, 1};
    uint16_t format = 1;
    uint32_t magic = 0xE1BEADDE;
    std::optional<uint64_t> length; // default: everything before the stored checksum
    uint16_t sumOffset = 0;
    uint16_t sumLength = 4;
};

uint64_t readLe(const Bytes& data, size_t at, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
        value |= static_cast<uint64_t>(data[at + i]) << (8 * i);
    }
    return value;
}

// Stores the checksum that the header at `at` asks for, where it fits in the buffer.
void stampChecksum(Bytes& data, size_t at) {
    const uint64_t length = readLe(data, at + 48, 8);
    const uint64_t sumOffset = readLe(data, at + 56, 2);
    const uint64_t sumLength = readLe(data, at + 58, 2);
    // Stores nothing when the length or the checksum place falls outside the buffer. For example,
    // length 250 with offset 4 and size 4 in 256 bytes gives 8 > 256 - 250. Testing length against
    // size first keeps size - length from wrapping.
    if (length > data.size() || sumOffset + sumLength > data.size() - length) {
        return;
    }
    quendel::QDCrc32Sum sum;
    sum.AddBytes(data.data(), length);
    Bytes stored(4);
    // The finished CRC, little-endian. A sumLength of 2 stores only its two low bytes, and a
    // sumLength of 8 stores four bytes and leaves the other four random.
    putLe(stored, 0, sum.GetSum(), 4);
    std::copy_n(stored.begin(), std::min<uint64_t>(sumLength, 4),
                data.begin() + static_cast<std::ptrdiff_t>(length + sumOffset));
}

// Starts from the defaults and lets the lambda change only what a case is about.
template <typename Change> HeaderFields fieldsWith(Change change) {
    HeaderFields f;
    change(f);
    return f;
}

// An image of `size` bytes with a header at `at` and its checksum stored behind the image.
Bytes withHeader(size_t size, size_t at, const HeaderFields& f = {}) {
    // The seed depends on size and position, so two images built in one test differ in content.
    Bytes data = randomBytes(size, static_cast<unsigned>(size + at));
    putLe(data, at, 0xBEEF, 2);
    putLe(data, at + 2, f.format, 2);
    putLe(data, at + 4, f.magic, 4);
    std::copy_n("QD#IMG#METADATA#", 16, data.begin() + static_cast<std::ptrdiff_t>(at + 8));
    putLe(data, at + 32, f.pid, 2);
    putLe(data, at + 34, f.vid, 2);
    putLe(data, at + 40, f.version.major, 2);
    putLe(data, at + 42, f.version.minor, 2);
    putLe(data, at + 44, f.version.patch, 2);
    // With the defaults, a 256-byte image gets length 256 - 0 - 4 = 252, so the checksum takes the
    // last four bytes.
    putLe(data, at + 48, f.length.value_or(size - f.sumOffset - f.sumLength), 8);
    putLe(data, at + 56, f.sumOffset, 2);
    putLe(data, at + 58, f.sumLength, 2);
    stampChecksum(data, at);
    return data;
}

TEST(Crc32Test, MatchesTheCheckValuesAndTheBitwiseDefinition) {
    const Bytes check{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // 0x340BC6D9 is the complement of the standard check value 0xCBF43926: crc32_array skips the
    // final inversion, and for no bytes it returns the initial 0xFFFFFFFF.
    EXPECT_EQ(ORV::Utils::crc32_array(check.data(), check.size()), 0x340BC6D9u);
    EXPECT_EQ(ORV::Utils::crc32_array(check.data(), 0), 0xFFFFFFFFu);
    quendel::QDCrc32Sum sum;
    // Splitting 4 + 5 shows that QDCrc32Sum carries the register across calls.
    sum.AddBytes(check.data(), 4);
    sum.AddBytes(check.data() + 4, 5);
    EXPECT_EQ(sum.GetSum(), 0xCBF43926u);

    uint32_t generated[256];
    quendel::QDInitCrc32Table(generated);
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(generated[i], quendel::QDCrc32ConstTable[i]) << i;
        ASSERT_EQ(ORV::Utils::crc32_byte(0, static_cast<uint8_t>(i)), generated[i]) << i;
    }
    // Every length and alignment around the eight-byte table steps and the 16- and 64-byte
    // folding steps of processors with carry-less multiplication.
    const Bytes data = randomBytes(300, 7);
    for (size_t offset = 0; offset < 17; ++offset) {
        for (size_t length = 0; length + offset <= 300; ++length) {
            const Bytes part(data.begin() + static_cast<std::ptrdiff_t>(offset),
                             data.begin() + static_cast<std::ptrdiff_t>(offset + length));
            ASSERT_EQ(ORV::Utils::crc32_array(data.data() + offset, length), bitwiseRegister(part))
                << offset << "+" << length;
        }
    }
    // A long run fed in uneven pieces, as a stream of file reads would.
    const Bytes image = randomBytes(100'003, 8);
    quendel::QDCrc32Sum pieces;
    // Step sizes run 1, 4, 13, 40, 121, 364, 1093, 3280, 1644 and on, each below 4100, so the
    // pieces end at irregular offsets.
    for (size_t at = 0, step = 1; at < image.size(); at += step, step = step * 3 % 4099 + 1) {
        pieces.AddBytes(image.data() + at, std::min(step, image.size() - at));
    }
    EXPECT_EQ(pieces.GetSum(), ~bitwiseRegister(image));
}

struct BcdCase {
    uint16_t bcd;
    OrvaneDeviceVersionTriple version;
};

void PrintTo(const BcdCase& c, std::ostream* os) {
    *os << "bcdDevice 0x" << std::hex << c.bcd;
}

class SuffixVersionTest : public ::testing::TestWithParam<BcdCase> {};

TEST_P(SuffixVersionTest, ReadsTheHighByteAsTwoDecimalDigits) {
    const OrvaneDeviceFWHolder fw(withSuffix(randomBytes(100, 1), 0x35F2, 0x014F, GetParam().bcd));
    EXPECT_EQ(fw.version, GetParam().version);
    EXPECT_EQ(fw.vid, 0x35F2);
    EXPECT_EQ(fw.pid, 0x014F);
    EXPECT_EQ(fw.image, randomBytes(100, 1));
}

// Reading bcdDevice 0x1234: the high byte 0x12 reads as major 12, and the low byte's two nibbles
// give minor 3 and patch 4.
INSTANTIATE_TEST_SUITE_P(Versions, SuffixVersionTest,
                         ::testing::Values(BcdCase{0x1234, {12, 3, 4}}, BcdCase{0x0105, {1, 0, 5}},
                                           BcdCase{0x9999, {99, 9, 9}}, BcdCase{0x0000, {0, 0, 0}}),
                         [](const auto& info) {
                             char name[16];
                             std::snprintf(name, sizeof name, "bcd%04X", info.param.bcd);
                             return std::string(name);
                         });

TEST(FirmwareHolderTest, SuffixNeedsEightyBytesAndItsChecksum) {
    // 64 + 16 = 80 bytes is accepted and 79 is refused. The all-zero buffers of 0 to 16 bytes
    // carry neither a suffix nor a header.
    EXPECT_EQ(OrvaneDeviceFWHolder(withSuffix(randomBytes(64, 2), 1, 2, 0x0100)).image.size(), 64u);
    EXPECT_THROW(OrvaneDeviceFWHolder(withSuffix(randomBytes(63, 2), 1, 2, 0x0100)),
                 std::invalid_argument);
    Bytes corrupt = withSuffix(randomBytes(200, 3), 1, 2, 0x0100);
    corrupt[10] ^= 1;
    try {
        OrvaneDeviceFWHolder{corrupt};
        FAIL() << "a corrupt suffixed file was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid firmware file");
    }
    for (size_t size : {0, 1, 15, 16}) {
        EXPECT_THROW(OrvaneDeviceFWHolder(Bytes(size, 0)), std::invalid_argument) << size;
    }
    // On a bare holder, parseSuffix reports a bad suffix as false instead of throwing, and fills
    // vid and pid when it succeeds.
    OrvaneDeviceFWHolder probe;
    EXPECT_FALSE(probe.parseSuffix(corrupt));
    EXPECT_TRUE(probe.parseSuffix(withSuffix(randomBytes(64, 2), 0x1A2B, 0x3C4D, 0x0123)));
    EXPECT_EQ(probe.vid, 0x1A2B);
    EXPECT_EQ(probe.pid, 0x3C4D);
}

TEST(FirmwareHolderTest, HeaderImageIsKeptWhole) {
    const Bytes data = withHeader(4096, 512);
    const OrvaneDeviceFWHolder fw(data);
    EXPECT_EQ(fw.image, data);
    EXPECT_EQ(fw.vid, 0x35F1);
    EXPECT_EQ(fw.pid, 0x0120);
    EXPECT_EQ(fw.version, (OrvaneDeviceVersionTriple{2, 4, 1}));

    // A suffix whose checksum is wrong is not the end of it: the header inside still counts.
    Bytes suffixed = withSuffix(data, 9, 9, 0x0900);
    // Breaks the suffix CRC. The header at 512 is still found, and the image keeps all 4096 + 16
    // bytes.
    suffixed.back() ^= 0xFF;
    const OrvaneDeviceFWHolder fallback(std::move(suffixed));
    EXPECT_EQ(fallback.vid, 0x35F1);
    EXPECT_EQ(fallback.image.size(), data.size() + 16);
}

struct HeaderCase {
    std::string name;
    Bytes data;
    bool valid;
};

void PrintTo(const HeaderCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<HeaderCase> headerCases() {
    std::vector<HeaderCase> cases;
    auto add = [&](std::string name, Bytes data, bool valid) {
        cases.push_back({std::move(name), std::move(data), valid});
    };
    add("AtEight", withHeader(256, 8), true);
    // The header spans bytes 8 to 67, so length is 68 and the checksum fills 68 to 71, the last
    // bytes of the buffer.
    add("EndsAtTheBufferEnd", withHeader(72, 8), true);
    const Bytes early = withHeader(256, 8);
    // Dropping four bytes moves the marker from 16 to 12 and shortens the buffer to 252, below the
    // 252 + 4 its header claims.
    add("NoRoomBeforeMarker", Bytes(early.begin() + 4, early.end()), false);
    const Bytes full = withHeader(300, 200);
    // The header spans 200 to 259; keeping 259 bytes cuts off its last byte.
    add("Truncated", Bytes(full.begin(), full.begin() + 259), false);
    add("FormatTwo", withHeader(256, 8, fieldsWith([](HeaderFields& f) { f.format = 2; })), false);
    add("WrongMagic", withHeader(256, 8, fieldsWith([](HeaderFields& f) { f.magic = 0xDEADBEE1; })),
        false);
    // stampChecksum writes the sum of zero bytes over bytes 0 to 3 and leaves the header at 8 as
    // it was.
    add("LengthZero", withHeader(256, 8, fieldsWith([](HeaderFields& f) { f.length = 0; })), false);
    add("LengthPastTheEnd", withHeader(256, 8, fieldsWith([](HeaderFields& f) { f.length = 300; })),
        false);
    // 2^64 - 3 plus offset 0 plus size 4 wraps to 1 in 64-bit arithmetic; the case still expects
    // refusal.
    add("LengthNearWrapAround",
        withHeader(256, 8, fieldsWith([](HeaderFields& f) { f.length = ~uint64_t{0} - 2; })),
        false);
    // 250 + 4 + 4 = 258 > 256, so no checksum is stamped.
    add("ChecksumPastTheEnd", withHeader(256, 8, fieldsWith([](HeaderFields& f) {
                                             f.length = 250;
                                             f.sumOffset = 4;
                                             f.sumLength = 4;
                                         })),
        false);
    // Checksum at 250 to 253, with two stray bytes after it; accepted.
    add("ChecksumAfterAGap", withHeader(256, 8, fieldsWith([](HeaderFields& f) {
                                            f.length = 200;
                                            f.sumOffset = 50;
                                            f.sumLength = 4;
                                        })),
        true);
    // Only the two low CRC bytes are stored. Read zero-extended, they do not match the 32-bit sum,
    // so the header is refused.
    add("TwoChecksumBytesAreZeroExtended",
        withHeader(256, 8, fieldsWith([](HeaderFields& f) { f.sumLength = 2; })), false);
    // Length 248, CRC at 248 to 251, then four random bytes. It is accepted, so only four bytes of
    // a longer field are compared.
    add("LongChecksumField",
        withHeader(256, 8, fieldsWith([](HeaderFields& f) { f.sumLength = 8; })), true);
    add("WholeFileWithStoredChecksum", withHeader(256, 8, fieldsWith([](HeaderFields& f) {
                                                      f.length = ~uint64_t{0};
                                                      f.sumOffset = 0;
                                                      f.sumLength = 4;
                                                  })),
        false);
    Bytes wrongSum = withHeader(256, 8);
    // Byte 100 lies within the 252 covered bytes.
    wrongSum[100] ^= 1;
    add("WrongChecksum", wrongSum, false);
    return cases;
}

class HeaderSearchTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderSearchTest, AcceptsOnlyAValidHeader) {
    EXPECT_EQ(ORV::extractQDImgHeader(GetParam().data).has_value(), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(Headers, HeaderSearchTest, ::testing::ValuesIn(headerCases()),
                         [](const auto& info) { return info.param.name; });

TEST(HeaderSearchTest, GoesOnAfterAnInvalidCandidate) {
    // The first marker stands too early, the second belongs to a header with a broken checksum,
    // the third is valid and says 3.0.0.
    Bytes data = withHeader(1024, 600, fieldsWith([](HeaderFields& f) { f.version = {3, 0, 0}; }));
    // A marker at 2 would put its header six bytes before the buffer.
    std::copy_n("QD#IMG#METADATA#", 16, data.begin() + 2);
    const Bytes broken = withHeader(1024, 300, fieldsWith([](HeaderFields& f) {
                                        f.version = {1, 0, 0};
                                        f.length = 1000;
                                    }));
    // Copies the 60 header bytes built at 300. They claim length 1000, but the four bytes at 1000
    // in data are not the sum of its first 1000 bytes.
    std::copy_n(broken.begin() + 300, 60, data.begin() + 300);
    // The copy changed bytes inside the 1020 covered by the header at 600, so that header's
    // checksum must be stamped again.
    stampChecksum(data, 600);
    const auto header = ORV::extractQDImgHeader(data);
    ASSERT_TRUE(header.has_value());
    // The result starts at the header's first byte, so index 40 is the major version.
    EXPECT_EQ((*header)[40], 3);
    EXPECT_TRUE(std::equal(header->begin(), header->end(), data.begin() + 600));
}

TEST(FirmwareHolderTest, FileErrorsAreStreamFailures) {
    // A missing path and a directory both fail as stream errors, not as invalid firmware.
    EXPECT_THROW(OrvaneDeviceFWHolder(std::string("/nonexistent/firmware.bin")),
                 std::ios_base::failure);
    EXPECT_THROW(OrvaneDeviceFWHolder(std::filesystem::temp_directory_path().string()),
                 std::ios_base::failure);
}

#ifdef VEXA_DFU_SUFFIX
// A file stamped by Debian's dfu-suffix carries the vendor, product and version it was given.
TEST(FirmwareHolderTest, AcceptsFilesStampedByDfuSuffix) {
    const auto path =
        std::filesystem::temp_directory_path() / ("vexa-fw-" + std::to_string(::getpid()) + ".dfu");
    const Bytes payload = randomBytes(5000, 11);
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(payload.data()),
                  static_cast<std::streamsize>(payload.size()));
    }
    // By the bcd rule above, -d 0x0231 should give version 2.3.1.
    const std::string command = std::string(VEXA_DFU_SUFFIX) + " -v 35f1 -p 012f -d 0x0231 -a " +
                                path.string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const OrvaneDeviceFWHolder fw(path.string());
    // Removed before the expectations, so that a failing check leaves no file behind.
    std::filesystem::remove(path);
    EXPECT_EQ(fw.vid, 0x35F1);
    EXPECT_EQ(fw.pid, 0x012F);
    EXPECT_EQ(fw.version, (OrvaneDeviceVersionTriple{2, 3, 1}));
    EXPECT_EQ(fw.image, payload);
}
#endif

} // namespace
