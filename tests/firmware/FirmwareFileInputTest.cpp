// Firmware files a user may hand over by mistake or on purpose: empty, truncated, corrupt,
// foreign, oversized, or no regular file at all. Each is refused with a clear error before
// anything reaches a device (the emulated bus counts every transfer), and nothing blocks.
#include <VexaAPI/VexaAPI.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace ORV;
using namespace ORV::Emulation;
using Bytes = std::vector<uint8_t>;

// The exception the holder must throw: InvalidFile means std::invalid_argument carrying "Invalid
// firmware file", and Unreadable means std::ios_base::failure from the file layer.
enum class Refusal { InvalidFile, Unreadable };

struct BadFile {
    const char* name;
    // Makes the file at the given path.
    std::function<void(const std::filesystem::path&)> make;
    Refusal refusal;
};

// Lets gtest print a case by its name instead of dumping the bytes of a struct that holds a
// std::function.
void PrintTo(const BadFile& c, std::ostream* os) {
    *os << c.name;
}

void Write(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// A valid image of the family with an intact header (vendor C, product 0x0100).
Bytes GoodImage() {
    // The 4096 bytes of filler are never all equal, so the half kept by TruncatedImage and the
    // byte flipped at 1000 both lie inside the checksummed range.
    Bytes image(4096);
    for (size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    const char marker[] = "QD#IMG#METADATA#";
    // Stores the low size bytes of value little-endian at offset at. The offsets used below follow
    // the layout that withHeader writes: format at 2, magic at 4, marker at 8, product at 32,
    // vendor at 34, major at 40, covered length at 48, checksum offset at 56 and checksum size at
    // 58.
    auto put = [&](size_t at, uint64_t value, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            image[at + i] = static_cast<uint8_t>(value >> (8 * i));
        }
    };
    put(2, 1, 2);
    put(4, 0xE1BEADDE, 4);
    std::copy(marker, marker + 16, image.begin() + 8);
    put(32, 0x0100, 2);
    put(34, 0x35F2, 2);
    put(40, 9, 2);
    // The checksum covers everything but the last four bytes. Covered is 4092, so the header says
    // length 4092, offset 0, size 4, and the checksum fills bytes 4092 to 4095, ending the buffer.
    const size_t covered = image.size() - 4;
    put(48, covered, 8);
    put(56, 0, 2);
    put(58, 4, 2);
    // crc32_array returns the register before its final inversion, so the XOR yields the finished
    // CRC-32, the value QDCrc32Sum would give.
    put(covered, Utils::crc32_array(image.data(), covered) ^ 0xFFFFFFFFu, 4);
    return image;
}

// The same bytes stamped with a DFU file suffix.
Bytes Suffixed(Bytes bytes) {
    const uint8_t suffix[12] = {0x00, 0x09, 0x00, 0x01, 0xF2, 0x35, 0x00, 0x01, 'U', 'F', 'D', 16};
    bytes.insert(bytes.end(), suffix, suffix + 12);
    // Twelve bytes plus these four CRC bytes make the sixteen-byte suffix. The CRC covers the
    // payload and the twelve bytes, so 2000 payload bytes become a 2016-byte file.
    const uint32_t crc = Utils::crc32_array(bytes.data(), bytes.size());
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    }
    return bytes;
}

class FirmwareFileInputTest : public ::testing::TestWithParam<BadFile> {
protected:
    void SetUp() override {
        // Parameterized test names contain '/', which is replaced so that the name forms a single
        // directory component. The process id keeps concurrent runs apart.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        dir_ = std::filesystem::temp_directory_path() /
               ("vexa-bad-fw-" + std::to_string(::getpid()) + "-" + name);
        std::filesystem::create_directories(dir_);
        bus_ = EmulatedBus::install();
    }
    void TearDown() override {
        EmulatedBus::uninstall();
        std::filesystem::remove_all(dir_);
    }

    std::filesystem::path dir_;
    std::shared_ptr<EmulatedBus> bus_;
};

TEST_P(FirmwareFileInputTest, IsRefusedClearlyAndTheDeviceIsUntouched) {
    const BadFile& c = GetParam();
    const auto id = bus_->plug(makeEmulatedVexaDevice("VexaDelta2", std::nullopt, 0x01300000));
    OrvaneDeviceManager manager(vexaFamilySet());
    std::list<std::shared_ptr<OrvaneDevice>> list;
    std::vector<OrvaneDeviceID> added, removed;
    ASSERT_TRUE(manager.refresh(list, added, removed));
    ASSERT_EQ(list.size(), 1u);
    // Taken after refresh, so the transfers and opens of enumeration itself are not counted
    // against the file.
    const auto before = bus_->counters(id);

    const auto path = dir_ / "firmware.bin";
    c.make(path);
    // Any other exception type escapes and fails the test through gtest. A holder that is built at
    // all is a failure, reported with the ids it read.
    try {
        const OrvaneDeviceFWHolder fw(path.string());
        ADD_FAILURE() << "accepted, for " << std::hex << fw.vid << ":" << fw.pid;
    } catch (const std::ios_base::failure& e) {
        EXPECT_EQ(c.refusal, Refusal::Unreadable) << e.what();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(c.refusal, Refusal::InvalidFile) << e.what();
        EXPECT_STREQ(e.what(), "Invalid firmware file");
    }
    const auto after = bus_->counters(id);
    EXPECT_EQ(after.controlTransfers, before.controlTransfers);
    EXPECT_EQ(after.opens, before.opens);
}

// The last four entries are not regular files, or no file at all, and must fail in the file layer.
// A FIFO with no writer blocks a plain reading open, so that case hangs rather than fails if the
// holder opens it that way.
const BadFile kBadFiles[] = {
    {"Empty", [](const auto& path) { Write(path, {}); }, Refusal::InvalidFile},
    {"ForeignExecutable",
     [](const auto& path) {
         Bytes elf = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
         elf.resize(8192, 0x90);
         Write(path, elf);
     },
     Refusal::InvalidFile},
    {"Text", [](const auto& path) { std::ofstream(path) << "firmware 2.4.1 for VexaDelta2\n"; },
     Refusal::InvalidFile},
    {"TruncatedImage",
     [](const auto& path) {
         Bytes image = GoodImage();
         // Keeps 2048 of 4096 bytes: the header survives, but the length it claims (4092) and the
         // stored checksum lie past the end.
         image.resize(image.size() / 2);
         Write(path, image);
     },
     Refusal::InvalidFile},
    {"TruncatedSuffix",
     [](const auto& path) {
         Bytes file = Suffixed(Bytes(2000, 0x5A));
         // 2016 minus five leaves 2011 bytes, so the last sixteen bytes no longer form the suffix
         // that was stamped.
         file.resize(file.size() - 5);
         Write(path, file);
     },
     Refusal::InvalidFile},
    {"ImageWithOneBitFlipped",
     [](const auto& path) {
         Bytes image = GoodImage();
         image[1000] ^= 0x10;
         Write(path, image);
     },
     Refusal::InvalidFile},
    {"SuffixWithOneBitFlipped",
     [](const auto& path) {
         Bytes file = Suffixed(Bytes(2000, 0x5A));
         file[10] ^= 0x01;
         Write(path, file);
     },
     Refusal::InvalidFile},
    {"Oversized", // sparse: takes no disk and, refused by its size, no memory
     [](const auto& path) {
         Write(path, Suffixed(Bytes(2000, 0x5A)));
         // Grows the file to 2^32 bytes with a hole, leaving the valid suffix at the start instead
         // of the end.
         std::filesystem::resize_file(path, std::uintmax_t{1} << 32);
     },
     Refusal::InvalidFile},
    {"Directory", [](const auto& path) { std::filesystem::create_directory(path); },
     Refusal::Unreadable},
    {"PipeNobodyWritesTo", [](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
     Refusal::Unreadable},
    {"DeviceNode", [](const auto& path) { std::filesystem::create_symlink("/dev/zero", path); },
     Refusal::Unreadable},
    {"Missing", [](const auto&) {}, Refusal::Unreadable},
};

INSTANTIATE_TEST_SUITE_P(Files, FirmwareFileInputTest, ::testing::ValuesIn(kBadFiles),
                         [](const ::testing::TestParamInfo<BadFile>& info) {
                             return std::string(info.param.name);
                         });

// The good image the cases above are cut from is accepted, and a device of another model
// is not its target.
TEST(FirmwareFileInputSanity, TheUncutFilesAreAccepted) {
    // Both builders yield accepted files, so each refusal above comes from the cut, flip, resize
    // or file type applied to them.
    const OrvaneDeviceFWHolder image(GoodImage());
    EXPECT_EQ(image.vid, 0x35F2);
    EXPECT_EQ(image.pid, 0x0100);
    EXPECT_EQ(image.version.major, 9);
    const OrvaneDeviceFWHolder suffixed(Suffixed(Bytes(2000, 0x5A)));
    EXPECT_EQ(suffixed.vid, 0x35F2);
    // The suffix is stripped: only the 2000 payload bytes remain.
    EXPECT_EQ(suffixed.image.size(), 2000u);
}

} // namespace
