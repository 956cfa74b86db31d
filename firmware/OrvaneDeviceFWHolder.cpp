#include <VexaAPI/Crc32.h>
#include <VexaAPI/OrvaneDeviceFWHolder.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

namespace ORV {
namespace {

constexpr std::string_view kHeaderMarker = "QD#IMG#METADATA#";
constexpr size_t kMarkerOffset = 8;
constexpr uint16_t kHeaderFormat = 1;
constexpr uint32_t kHeaderMagic = 0xE1BEADDEu;
constexpr uint64_t kWholeFile = ~uint64_t{0};

constexpr size_t kSuffixSize = 16;
// The largest firmware file read from a path: far above any image of the family (a few
// megabytes). A larger file is not firmware, and reading it would only take the memory.
constexpr std::streamoff kMaxFirmwareFileSize = std::streamoff{64} << 20;
constexpr size_t kMinSuffixedFile = 80;

uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t le64(const uint8_t* p) {
    return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

bool validHeaderAt(std::span<const uint8_t> data, size_t start) {
    const uint8_t* h = data.data() + start;
    if (le16(h + 2) != kHeaderFormat || le32(h + 4) != kHeaderMagic) {
        return false;
    }
    const uint64_t length = le64(h + 48);
    const uint64_t sumOffset = le16(h + 56);
    const uint64_t sumLength = le16(h + 58);
    if (length == 0) {
        return false;
    }
    // All ones stands for the whole file. The stored checksum then lies behind the whole
    // file, which no buffer has room for unless the header stores none (O = N = 0).
    // Every term is bounded before it is added: nothing here can wrap around.
    const uint64_t size = data.size();
    const uint64_t covered = length == kWholeFile ? size : length;
    if (covered > size || sumOffset + sumLength > size - covered) {
        return false;
    }
    uint32_t stored = 0;
    const uint8_t* sum = data.data() + covered + sumOffset;
    for (uint64_t i = 0; i < std::min<uint64_t>(sumLength, 4); ++i) {
        stored |= static_cast<uint32_t>(sum[i]) << (8 * i);
    }
    quendel::QDCrc32Sum crc;
    crc.AddBytes(data.data(), static_cast<size_t>(covered));
    return crc.GetSum() == stored;
}

// bcdDevice as the suffix carries it: the high byte as two decimal digits, then one digit
// each for minor and patch (0x1234 is 12.3.4).
OrvaneDeviceVersionTriple versionFromBcd(uint16_t bcd) {
    const unsigned high = bcd >> 8;
    const unsigned low = bcd & 0xFFu;
    return OrvaneDeviceVersionTriple{static_cast<uint16_t>(10 * (high >> 4) + (high & 0xFu)),
                                     static_cast<uint16_t>(low >> 4),
                                     static_cast<uint16_t>(low & 0xFu)};
}

} // namespace

std::optional<QDImgHeader> extractQDImgHeader(std::span<const uint8_t> data) {
    const auto* marker = reinterpret_cast<const uint8_t*>(kHeaderMarker.data());
    auto from = data.begin();
    for (;;) {
        const auto found = std::search(from, data.end(), marker, marker + kHeaderMarker.size());
        if (found == data.end()) {
            return std::nullopt;
        }
        const size_t position = static_cast<size_t>(found - data.begin());
        if (position >= kMarkerOffset) {
            const size_t start = position - kMarkerOffset;
            if (data.size() - start >= QDImgHeader{}.size() && validHeaderAt(data, start)) {
                QDImgHeader header;
                std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(start), header.size(),
                            header.begin());
                return header;
            }
        }
        from = found + 1;
    }
}

OrvaneDeviceFWHolder::OrvaneDeviceFWHolder(const std::string& path) {
    // Only a regular file is read. A directory opens like a file but reports a nonsense size
    // (the largest offset) and reads nothing; a named pipe or a terminal would block the
    // open or the read until someone writes to it; a device node such as /dev/zero never
    // ends. Each is refused as unreadable before anything is opened or sized from it.
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (std::filesystem::is_directory(status)) {
        throw std::ios_base::failure("cannot read " + path,
                                     std::make_error_code(std::errc::is_a_directory));
    }
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        throw std::ios_base::failure("cannot read " + path + ": not a regular file",
                                     std::make_error_code(std::errc::invalid_argument));
    }
    std::ifstream file;
    file.exceptions(std::ios::failbit | std::ios::badbit);
    file.open(path, std::ios::binary);
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    file.seekg(0, std::ios::beg);
    if (size > kMaxFirmwareFileSize) {
        throw std::invalid_argument("Invalid firmware file");
    }
    image.resize(static_cast<size_t>(size));
    if (size > 0) {
        file.read(reinterpret_cast<char*>(image.data()), size);
    }
    extractInfo();
}

OrvaneDeviceFWHolder::OrvaneDeviceFWHolder(const std::vector<uint8_t>& data) : image(data) {
    extractInfo();
}

OrvaneDeviceFWHolder::OrvaneDeviceFWHolder(std::vector<uint8_t>&& data) : image(std::move(data)) {
    extractInfo();
}

void OrvaneDeviceFWHolder::extractInfo() {
    if (parseSuffix(image)) {
        image.resize(image.size() - kSuffixSize);
        return;
    }
    const std::optional<QDImgHeader> header = extractQDImgHeader(image);
    if (!header) {
        throw std::invalid_argument("Invalid firmware file");
    }
    const uint8_t* h = header->data();
    pid = le16(h + 32);
    vid = le16(h + 34);
    version = OrvaneDeviceVersionTriple{le16(h + 40), le16(h + 42), le16(h + 44)};
}

bool OrvaneDeviceFWHolder::parseSuffix(const std::vector<uint8_t>& data) {
    const size_t size = data.size();
    if (size < kSuffixSize) {
        return false;
    }
    const uint8_t* end = data.data() + size;
    if (end[-6] != 'D' || end[-7] != 'F' || end[-8] != 'U') {
        return false;
    }
    if (size < kMinSuffixedFile) {
        return false;
    }
    if (le32(end - 4) != Utils::crc32_array(data.data(), size - 4)) {
        return false;
    }
    vid = le16(end - 12);
    pid = le16(end - 14);
    version = versionFromBcd(le16(end - 16));
    return true;
}

} // namespace ORV
