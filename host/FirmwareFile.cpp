/*
 * Reads a firmware file and works out what it is: a raw image that may end in a DFU suffix and may
 * contain an image header, or a cabinet whose single firmware file is inspected the same way.
 * readFirmwareFile loads the bytes under a size cap and inspectFirmwareFile sends cabinets to
 * inspectCabinet. inspectFirmware then parses the suffix and header and tries to build the holder.
 * format, problem and installsVersion report on these parsed parts, and installsVersion gives
 * nothing when there is no holder.
 */
#include <VexaHost/FirmwareFile.h>

#include <VexaHost/Error.h>
#include <VexaHost/FirmwareCabinet.h>
#include <VexaHost/ModelNames.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>

#include <glib.h>

namespace vexa::host {

namespace {

// The suffix is the last 16 bytes; a suffixed file shorter than 80 bytes is flagged as not long
// enough rather than rejected.
constexpr std::size_t kSuffixSize = 16;
constexpr std::size_t kMinimumSuffixedFile = 80;
constexpr std::string_view kHeaderMarker = "QD#IMG#METADATA#";
// A header is 60 bytes, and its marker begins 8 bytes into it.
constexpr std::size_t kHeaderSize = 60;
constexpr std::size_t kMarkerOffset = 8;
constexpr uint32_t kHeaderMagic = 0xE1BEADDE;
// A suffix bcdDevice of this value defers the version to the image header.
constexpr uint16_t kAnyVersion = 0xFFFF;

// Little-endian reads; callers make sure the bytes exist, since span indexing is not checked.
uint16_t le16(std::span<const uint8_t> b, std::size_t at) {
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

uint32_t le32(std::span<const uint8_t> b, std::size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

uint64_t le64(std::span<const uint8_t> b, std::size_t at) {
    return uint64_t(le32(b, at)) | uint64_t(le32(b, at + 4)) << 32;
}

// Recognised by the three signature bytes at size-8 through size-6; the fields before them are
// read from the end. The CRC is computed over everything but the last four bytes, where the stored
// one sits, and validity is judged later through suffix->valid().
std::optional<DfuSuffixInfo> readSuffix(std::span<const uint8_t> data) {
    const std::size_t size = data.size();
    if (size < kSuffixSize || data[size - 8] != 'U' || data[size - 7] != 'F' ||
        data[size - 6] != 'D') {
        return std::nullopt;
    }
    DfuSuffixInfo suffix;
    suffix.bcdDevice = le16(data, size - 16);
    suffix.idProduct = le16(data, size - 14);
    suffix.idVendor = le16(data, size - 12);
    suffix.bcdDFU = le16(data, size - 10);
    suffix.length = data[size - 5];
    suffix.storedCrc = le32(data, size - 4);
    suffix.computedCrc = ORV::Utils::crc32_array(data.data(), size - 4);
    suffix.longEnough = size >= kMinimumSuffixedFile;
    return suffix;
}

// One header candidate at `offset` (room for all 60 bytes is given), checked as the
// library checks it.
ImageHeaderInfo readHeaderAt(std::span<const uint8_t> data, std::size_t offset) {
    // Fields are filled before any check, so a rejected header still shows what was read. The
    // checks run in order, and the first that fails sets problem.
    const auto h = data.subspan(offset, kHeaderSize);
    ImageHeaderInfo header;
    header.offset = offset;
    header.formatVersion = le16(h, 2);
    header.magic = le32(h, 4);
    header.pid = le16(h, 32);
    header.vid = le16(h, 34);
    header.version = {le16(h, 40), le16(h, 42), le16(h, 44)};
    header.imageLength = le64(h, 48);
    header.checksumOffset = le16(h, 56);
    header.checksumLength = le16(h, 58);
    if (header.formatVersion != 1) {
        header.problem = fmt::format("header format {} (only 1 is known)", header.formatVersion);
        return header;
    }
    if (header.magic != kHeaderMagic) {
        header.problem =
            fmt::format("magic number {:#010x} instead of {:#010x}", header.magic, kHeaderMagic);
        return header;
    }
    if (header.imageLength == 0) {
        header.problem = "image length 0";
        return header;
    }
    // An image length of all ones means the image is the whole file.
    const bool wholeFile = header.imageLength == ~uint64_t{0};
    const uint64_t length = wholeFile ? data.size() : header.imageLength;
    // Compared without overflow: every term is at most 2^64 - 1 and the sum is checked in
    // steps against the file size.
    if (length > data.size() || header.checksumOffset > data.size() - length ||
        header.checksumLength > data.size() - length - header.checksumOffset) {
        header.problem = fmt::format("the image ({} bytes) and its checksum reach past the end "
                                     "of the file ({} bytes)",
                                     length, data.size());
        return header;
    }
    // Offsets count from the start of the file, not of the header. With a file of 1000 bytes,
    // length 900, checksumOffset 96 and checksumLength 4, the checksum is bytes 996 to 999 and the
    // CRC covers bytes 0 to 899.
    const std::size_t at = static_cast<std::size_t>(length) + header.checksumOffset;
    uint32_t stored = 0;
    // The stored value is little-endian over at most four bytes; a checksum length of 0 leaves it
    // 0.
    for (std::size_t i = 0; i < std::min<std::size_t>(header.checksumLength, 4); ++i) {
        stored |= uint32_t(data[at + i]) << (8 * i);
    }
    quendel::QDCrc32Sum sum;
    sum.AddBytes(data.data(), static_cast<std::size_t>(length));
    header.storedCrc = stored;
    header.computedCrc = sum.GetSum();
    if (stored != sum.GetSum()) {
        header.problem = fmt::format("checksum {:#010x} does not match the image's {:#010x}",
                                     stored, sum.GetSum());
    }
    return header;
}

// The first valid header, else the first candidate (for its problem), as the library
// searches: markers from the start, each with room for the 8 bytes before it.
std::optional<ImageHeaderInfo> readHeader(std::span<const uint8_t> data) {
    std::optional<ImageHeaderInfo> firstCandidate;
    const auto* begin = data.data();
    const auto* end = begin + data.size();
    // The search moves on by one byte after each marker, so overlapping markers are also tried. A
    // marker closer than 8 bytes to the start, or whose header would run past the end, is skipped,
    // and without any usable marker the result is nullopt.
    for (const auto* p = begin; p != end;) {
        p = std::search(p, end, kHeaderMarker.begin(), kHeaderMarker.end());
        if (p == end) {
            break;
        }
        const auto position = static_cast<std::size_t>(p - begin);
        if (position >= kMarkerOffset && position - kMarkerOffset + kHeaderSize <= data.size()) {
            auto header = readHeaderAt(data, position - kMarkerOffset);
            if (header.valid()) {
                return header;
            }
            if (!firstCandidate) {
                firstCandidate = std::move(header);
            }
        }
        ++p;
    }
    return firstCandidate;
}

} // namespace

FirmwareFile::Format FirmwareFile::format() const {
    // A valid suffix wins over a valid header when both are present.
    if (suffix && suffix->valid()) {
        return Format::DfuSuffix;
    }
    if (header && header->valid()) {
        return Format::ImageHeader;
    }
    return Format::None;
}

std::string FirmwareFile::problem() const {
    // With a holder there is nothing to explain, even if the suffix or header had a problem.
    if (holder) {
        return {};
    }
    // checksumsMatch is compared with false, so an unset result does not count as damage.
    if (cabinet && cabinet->checksumsMatch == false) {
        return fmt::format("{} in the cabinet does not have the checksum its metainfo gives: the "
                           "cabinet is damaged",
                           cabinet->firmwareName);
    }
    std::string reasons;
    if (suffix && !suffix->longEnough) {
        reasons = fmt::format("its DFU suffix is on a file of {} bytes (at least {} are needed)",
                              size, kMinimumSuffixedFile);
    } else if (suffix) {
        reasons = fmt::format("its DFU suffix has the checksum {:#010x}, but the file's is "
                              "{:#010x}: the file is damaged",
                              suffix->storedCrc, suffix->computedCrc);
    }
    if (header) {
        reasons += fmt::format("{}its image header at offset {} is invalid: {}",
                               reasons.empty() ? "" : "; ", header->offset, header->problem);
    }
    if (reasons.empty()) {
        return "it has neither a DFU suffix nor an image header";
    }
    return reasons;
}

std::optional<ORV::OrvaneDeviceVersionTriple> FirmwareFile::installsVersion() const {
    if (!holder) {
        return std::nullopt;
    }
    // For a suffix that names any version, the header's version is used when the header is valid;
    // otherwise no version is known.
    if (format() == Format::DfuSuffix && suffix->bcdDevice == kAnyVersion) {
        if (header && header->valid()) {
            return header->version;
        }
        return std::nullopt;
    }
    return holder->version;
}

FirmwareFile inspectFirmware(std::string name, std::vector<uint8_t> bytes) {
    FirmwareFile file;
    file.name = std::move(name);
    file.size = bytes.size();
    // The suffix and header are parsed from bytes before it is moved into the file. The holder is
    // then built from the file's own copy, and a file it rejects with invalid_argument simply has
    // no holder.
    file.suffix = readSuffix(bytes);
    file.header = readHeader(bytes);
    file.bytes = std::move(bytes);
    try {
        file.holder.emplace(file.bytes);
    } catch (const std::invalid_argument&) {
        file.holder.reset();
    }
    return file;
}

namespace {

bool endsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The firmware file of a cabinet: the one its metainfo gives checksums for, or else the one
// file that is neither metainfo nor signature.
FirmwareFile inspectCabinet(const std::string& path, const std::vector<uint8_t>& bytes) {
    auto files = readCabinet(bytes, path);
    CabinetInfo info;
    info.size = bytes.size();
    const CabinetFile* metainfo = nullptr;
    for (const auto& file : files) {
        info.files.push_back(file.name);
        // Only the first .metainfo.xml file counts; a missing or unreadable one is recorded in
        // metainfoProblem rather than thrown.
        if (metainfo == nullptr && endsWith(file.name, ".metainfo.xml")) {
            metainfo = &file;
        }
    }
    if (metainfo != nullptr) {
        std::string error;
        info.metainfo = FirmwareMetainfo::parse(
            std::string_view(reinterpret_cast<const char*>(metainfo->bytes.data()),
                             metainfo->bytes.size()),
            error);
        if (!info.metainfo) {
            info.metainfoProblem = fmt::format("{} cannot be read: {}", metainfo->name, error);
        }
    } else {
        info.metainfoProblem = "the cabinet has no .metainfo.xml file";
    }
    const CabinetFile* firmware = nullptr;
    if (info.metainfo) {
        // The firmware is the first file named by a checksum, taking checksums in metainfo order.
        // These pointers stay valid because files is not changed after readCabinet.
        for (const auto& checksum : info.metainfo->checksums) {
            for (const auto& file : files) {
                if (firmware == nullptr && file.name == checksum.filename) {
                    firmware = &file;
                }
            }
        }
    }
    if (firmware == nullptr) {
        std::vector<const CabinetFile*> candidates;
        for (const auto& file : files) {
            // Metainfo and signature files are excluded by their name endings; with zero, or two
            // or more, files left there is nothing to choose.
            if (!endsWith(file.name, ".xml") && !endsWith(file.name, ".jcat") &&
                !endsWith(file.name, ".asc") && !endsWith(file.name, ".p7b")) {
                candidates.push_back(&file);
            }
        }
        if (candidates.size() != 1) {
            throw Error(ErrorCode::InvalidFirmware,
                        fmt::format("{} is a cabinet with {} firmware files: cannot tell "
                                    "which one to use",
                                    path, candidates.size()),
                        {{"file", path}});
        }
        firmware = candidates.front();
    }
    info.firmwareName = firmware->name;
    if (info.metainfo) {
        // Only sha256 and sha1 checksums for the chosen file are checked, ignoring case.
        // checksumsMatch stays unset when there is no such checksum, and one mismatch makes it
        // false even after a match.
        for (const auto& checksum : info.metainfo->checksums) {
            if (checksum.filename != firmware->name) {
                continue;
            }
            std::string actual;
            if (checksum.type == "sha256") {
                actual = sha256Hex(firmware->bytes);
            } else if (checksum.type == "sha1") {
                actual = sha1Hex(firmware->bytes);
            } else {
                continue;
            }
            const bool match = g_ascii_strcasecmp(actual.c_str(), checksum.value.c_str()) == 0;
            info.checksumsMatch = info.checksumsMatch.value_or(true) && match;
        }
    }
    // The inspected file is named after the cabinet path, and the cabinet details are attached
    // after inspection.
    auto file = inspectFirmware(path, firmware->bytes);
    file.cabinet = std::move(info);
    if (file.cabinet->checksumsMatch == false) {
        file.holder.reset(); // a damaged cabinet is not installed
    }
    return file;
}

} // namespace

FirmwareFile readFirmwareFile(const std::string& path) {
    struct stat info {};
    // stat gives clear errors before opening: a missing path, a directory, or a regular file over
    // kMaxFirmwareFileSize is refused without reading.
    if (::stat(path.c_str(), &info) != 0) {
        throw Error(ErrorCode::FileError,
                    fmt::format("cannot read {}: {}", path, std::strerror(errno)),
                    {{"file", path}});
    }
    if (S_ISDIR(info.st_mode)) {
        throw Error(ErrorCode::FileError, fmt::format("{} is a directory, not a file", path),
                    {{"file", path}});
    }
    // Only regular files have a size to go by; pipes and devices are capped during the read below.
    if (S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) > kMaxFirmwareFileSize) {
        throw Error(ErrorCode::FileError,
                    fmt::format("{} has {} bytes: too large to be firmware (at most {})", path,
                                info.st_size, kMaxFirmwareFileSize),
                    {{"file", path}});
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw Error(ErrorCode::FileError,
                    fmt::format("cannot read {}: {}", path, std::strerror(errno)),
                    {{"file", path}});
    }
    std::vector<uint8_t> bytes;
    std::array<char, 64 * 1024> chunk{};
    // Read in pieces: a pipe or device file has no size to go by, and must not grow unbounded.
    while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0) {
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + in.gcount());
        if (bytes.size() > kMaxFirmwareFileSize) {
            throw Error(ErrorCode::FileError,
                        fmt::format("{} is too large to be firmware (more than {} bytes)", path,
                                    kMaxFirmwareFileSize),
                        {{"file", path}});
        }
    }
    // bad() separates a read error from the normal end of file, which sets only eof and fail.
    if (in.bad()) {
        throw Error(ErrorCode::FileError,
                    fmt::format("cannot read {}: {}", path, std::strerror(errno)),
                    {{"file", path}});
    }
    return inspectFirmwareFile(path, std::move(bytes));
}

FirmwareFile inspectFirmwareFile(std::string name, std::vector<uint8_t> bytes) {
    // Cabinets are recognised by their signature, not by file name.
    if (isCabinet(bytes)) {
        return inspectCabinet(name, bytes);
    }
    return inspectFirmware(std::move(name), std::move(bytes));
}

std::string targetText(uint16_t vid, uint16_t pid) {
    // Any-product targets are printed without a model lookup.
    if (pid == ORV::OrvaneDeviceConf::kAnyProduct) {
        return fmt::format("{:04x}:{:04x} (any product)", vid, pid);
    }
    const auto model = modelName(ORV::OrvaneDeviceID{vid, pid, ""});
    if (model == "unknown") {
        return fmt::format("{:04x}:{:04x} (no model of the family)", vid, pid);
    }
    bool dfuMode = false;
    // Slots are numbered from 1 through kVexaModelSlotCount. The target is in DFU mode when any
    // slot's DFU set accepts the vid and pid, giving text such as "1234:0001 (NAME, DFU mode)".
    for (std::size_t slot = 1; slot <= ORV::kVexaModelSlotCount; ++slot) {
        dfuMode =
            dfuMode ||
            ORV::vexaDfuModeSet(static_cast<ORV::VexaModelSlot>(slot)).isVIDPIDCompatible(vid, pid);
    }
    return fmt::format("{:04x}:{:04x} ({}{})", vid, pid, model, dfuMode ? ", DFU mode" : "");
}

} // namespace vexa::host
