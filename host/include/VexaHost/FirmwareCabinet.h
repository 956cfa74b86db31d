#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vexa::host {

// Cabinet archives (Microsoft's .cab format, which fwupd and LVFS take firmware in), read
// and written with libgcab.
struct CabinetFile {
    std::string name;
    std::vector<uint8_t> bytes;
};

// Whether `data` starts like a cabinet ("MSCF").
bool isCabinet(std::span<const uint8_t> data);

// The files of a cabinet; Error (invalid-firmware) naming `source` when it is not a
// cabinet libgcab can read.
std::vector<CabinetFile> readCabinet(std::span<const uint8_t> data, const std::string& source);

// Writes the files, uncompressed, to a cabinet at `path`, replacing it only once it is
// complete; Error (file-error) with the reason. `unixTime` dates the files.
void writeCabinet(const std::string& path, const std::vector<CabinetFile>& files, int64_t unixTime);

} // namespace vexa::host
