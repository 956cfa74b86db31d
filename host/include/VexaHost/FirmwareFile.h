#pragma once

#include <VexaHost/FirmwareMetainfo.h>
#include <VexaHost/Version.h>

#include <VexaAPI/VexaAPI.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vexa::host {

// The DFU 1.1 file suffix at the end of a file, read whether or not it holds.
struct DfuSuffixInfo {
    uint16_t bcdDevice = 0;
    uint16_t idProduct = 0;
    uint16_t idVendor = 0;
    uint16_t bcdDFU = 0;
    uint8_t length = 0;
    uint32_t storedCrc = 0;
    uint32_t computedCrc = 0;
    // The library takes a suffix only on a file of 80 bytes or more.
    bool longEnough = false;

    bool valid() const { return longEnough && storedCrc == computedCrc; }
};

// The family's image header, the valid one or else the first candidate with what is wrong
// with it.
struct ImageHeaderInfo {
    std::size_t offset = 0;
    uint16_t formatVersion = 0;
    uint32_t magic = 0;
    uint16_t vid = 0;
    uint16_t pid = 0;
    ORV::OrvaneDeviceVersionTriple version;
    uint64_t imageLength = 0; // all ones: the whole file
    uint16_t checksumOffset = 0;
    uint16_t checksumLength = 0;
    std::optional<uint32_t> storedCrc;
    std::optional<uint32_t> computedCrc;
    std::string problem; // empty when the header is valid

    bool valid() const { return problem.empty(); }
};

// A cabinet the firmware file was taken from.
struct CabinetInfo {
    std::size_t size = 0;
    std::vector<std::string> files;
    std::string firmwareName; // the file in it that holds the firmware
    std::optional<FirmwareMetainfo> metainfo;
    std::string metainfoProblem; // why there is no metainfo
    // Whether the firmware file has the checksums its metainfo gives; unset without any.
    std::optional<bool> checksumsMatch;
};

// What a firmware file holds: the library's reading of it (the holder, with the target and
// version that decide an update and the bytes that are sent) and what each container says
// about itself, also when it is damaged, so that the tool can say why a file is refused.
struct FirmwareFile {
    enum class Format { DfuSuffix, ImageHeader, None };

    std::string name;
    std::size_t size = 0;
    // The firmware file as it is (for a cabinet: the one inside it).
    std::vector<uint8_t> bytes;
    std::optional<CabinetInfo> cabinet;
    std::optional<DfuSuffixInfo> suffix;
    std::optional<ImageHeaderInfo> header;
    // Empty when the library does not take the file as firmware.
    std::optional<ORV::OrvaneDeviceFWHolder> holder;

    // The container the library goes by: a valid suffix first, then a valid header.
    Format format() const;
    // Why the library refuses the file; empty when it takes it.
    std::string problem() const;
    // The version a device reports once the image is installed, when the file says: the
    // suffix's, unless it is the "any version" 0xFFFF, then the header's.
    std::optional<ORV::OrvaneDeviceVersionTriple> installsVersion() const;
};

// Reads and inspects a file; Error (file-error) when it cannot be read or is too large
// to be firmware. A file that is no firmware is inspected all the same (holder empty). From a
// cabinet the firmware file it carries is taken, and checked against its metainfo;
// Error (invalid-firmware) when a cabinet holds no firmware file.
FirmwareFile readFirmwareFile(const std::string& path);
// Inspects bytes that came from `name`, taken as they are.
FirmwareFile inspectFirmware(std::string name, std::vector<uint8_t> bytes);
// Inspects the contents of a file that came from `name`: a cabinet as readFirmwareFile
// takes it, anything else as inspectFirmware does.
FirmwareFile inspectFirmwareFile(std::string name, std::vector<uint8_t> bytes);

// Files larger than this are refused unread: the devices' flash is far smaller.
inline constexpr std::size_t kMaxFirmwareFileSize = 64 * 1024 * 1024;

// "35f1:0120 (VexaDelta2)", "35f1:012f (VexaDelta2, DFU mode)", "35f1:ffff (any product)".
std::string targetText(uint16_t vid, uint16_t pid);

} // namespace vexa::host
