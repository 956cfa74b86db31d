#pragma once

#include <VexaAPI/Export.h>

#include <cstddef>
#include <cstdint>

// The reflected CRC-32 of the firmware files (polynomial 0x04C11DB7, table form 0xEDB88320,
// least significant bit first, register started at 0xFFFFFFFF). The DFU file suffix stores
// the register as it stands after the last byte; the image header stores it inverted, which
// is the common CRC-32 of zlib and ISO-HDLC.

namespace ORV::Utils {

// One table step of the register.
VEXAAPI_EXPORT uint32_t crc32_byte(uint32_t crc, uint8_t byte);
// The register after `length` bytes, started at 0xFFFFFFFF and not inverted (the DFU
// suffix's dwCRC); 0xFFFFFFFF for no bytes.
VEXAAPI_EXPORT uint32_t crc32_array(const uint8_t* data, size_t length);

} // namespace ORV::Utils

namespace quendel {

// The 256-entry table of the reflected polynomial.
VEXAAPI_EXPORT extern const uint32_t QDCrc32ConstTable[256];
// Fills `table` with the same 256 entries as QDCrc32ConstTable.
VEXAAPI_EXPORT void QDInitCrc32Table(uint32_t table[256]);

// The checksum of the image header: fed in pieces, read inverted.
class VEXAAPI_EXPORT QDCrc32Sum {
public:
    void AddBytes(const void* data, size_t length);
    // The inverted register: the standard CRC-32 of everything added so far.
    uint32_t GetSum() const { return ~crc_; }
    void Reset() { crc_ = 0xFFFFFFFFu; }

private:
    uint32_t crc_ = 0xFFFFFFFFu;
};

} // namespace quendel
