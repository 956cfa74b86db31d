#pragma once

// Firmware files as vendors ship them, built in the test: images with the family's image
// header, the same with a DFU suffix, and suffixes made by Debian's dfu-suffix.

#include <VexaAPI/VexaAPI.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

namespace firmware_files {

inline void put16(std::vector<uint8_t>& bytes, std::size_t at, uint16_t value) {
    bytes[at] = uint8_t(value);
    bytes[at + 1] = uint8_t(value >> 8);
}

inline void put32(std::vector<uint8_t>& bytes, std::size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = uint8_t(value >> (8 * i));
    }
}

// An image of `size` bytes (at least 64) that starts with a valid image header naming
// vid:pid and `version`; its last 4 bytes hold the CRC-32 of the rest.
inline std::vector<uint8_t> headerImage(uint16_t vid, uint16_t pid,
                                        ORV::OrvaneDeviceVersionTriple version,
                                        std::size_t size = 10'000, uint8_t seed = 7) {
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = uint8_t(i * 31 + seed);
    }
    put16(bytes, 2, 1);          // header format
    put32(bytes, 4, 0xE1BEADDE); // magic
    const std::string marker = "QD#IMG#METADATA#";
    std::copy(marker.begin(), marker.end(), bytes.begin() + 8);
    put16(bytes, 32, pid);
    put16(bytes, 34, vid);
    put16(bytes, 40, version.major);
    put16(bytes, 42, version.minor);
    put16(bytes, 44, version.patch);
    const uint64_t length = size - 4;
    for (int i = 0; i < 8; ++i) {
        bytes[48 + i] = uint8_t(length >> (8 * i));
    }
    put16(bytes, 56, 0); // checksum right after the image
    put16(bytes, 58, 4);
    quendel::QDCrc32Sum sum;
    sum.AddBytes(bytes.data(), length);
    put32(bytes, length, sum.GetSum());
    return bytes;
}

// bcdDevice of a version as the family writes it: major as two decimal digits, then minor
// and patch as one digit each.
inline uint16_t bcdOf(ORV::OrvaneDeviceVersionTriple v) {
    return uint16_t((v.major / 10) << 12 | (v.major % 10) << 8 | v.minor << 4 | v.patch);
}

// `bytes` with a DFU 1.1 suffix.
inline std::vector<uint8_t> withSuffix(std::vector<uint8_t> bytes, uint16_t vid, uint16_t pid,
                                       uint16_t bcdDevice) {
    const std::size_t at = bytes.size();
    bytes.resize(at + 16);
    put16(bytes, at, bcdDevice);
    put16(bytes, at + 2, pid);
    put16(bytes, at + 4, vid);
    put16(bytes, at + 6, 0x0100);
    bytes[at + 8] = 'U';
    bytes[at + 9] = 'F';
    bytes[at + 10] = 'D';
    bytes[at + 11] = 16;
    put32(bytes, at + 12, ORV::Utils::crc32_array(bytes.data(), bytes.size() - 4));
    return bytes;
}

inline void writeBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline std::vector<uint8_t> readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline const char* dfuSuffixTool() {
    return ::access("/usr/bin/dfu-suffix", X_OK) == 0 ? "/usr/bin/dfu-suffix" : nullptr;
}

// Adds a suffix to `path` with Debian's dfu-suffix (from dfu-util); false when the tool is
// missing or fails.
inline bool addSuffixWithDfuUtil(const std::filesystem::path& path, uint16_t vid, uint16_t pid,
                                 uint16_t bcdDevice) {
    const char* tool = dfuSuffixTool();
    if (tool == nullptr) {
        return false;
    }
    const auto command = fmt::format("{} -v {:04x} -p {:04x} -d {:04x} -a '{}' >/dev/null 2>&1",
                                     tool, vid, pid, bcdDevice, path.string());
    return std::system(command.c_str()) == 0;
}

// A directory of its own for each test, removed with its files.
class ScratchDirectory {
public:
    ScratchDirectory() {
        char pattern[] = "/tmp/vexactl-fw-XXXXXX";
        path_ = ::mkdtemp(pattern) != nullptr ? pattern : "/tmp";
    }
    ~ScratchDirectory() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace firmware_files
