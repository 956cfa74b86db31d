#pragma once

#include <VexaAPI/OrvaneDeviceVersionTriple.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::host {

// The metainfo file of a firmware cabinet, in the AppStream form fwupd and LVFS read: the
// component, the devices it is for (GUIDs), the release with its version in fwupd's form,
// the firmware file's checksums, and the version format and update protocol.
struct FirmwareMetainfo {
    struct Checksum {
        std::string type;     // "sha1", "sha256"
        std::string filename; // the file in the cabinet
        std::string value;    // lower-case hexadecimal
    };

    std::string id; // reverse-DNS, unique per model
    std::string name;
    std::string summary;
    std::string developer;
    std::vector<std::string> guids;
    std::string releaseVersion;
    std::string releaseDate; // YYYY-MM-DD
    std::string releaseDescription;
    std::vector<Checksum> checksums;
    std::string versionFormat; // "bcd"
    std::string protocol;      // "org.usb.dfu"

    std::string toXml() const;
    // Nothing, with the reason in `error`, for text that is not such a metainfo file.
    static std::optional<FirmwareMetainfo> parse(std::string_view xml, std::string& error);
};

// The GUID fwupd derives from an instance ID such as "USB\VID_35F1&PID_0120" (a name-based
// UUID, version 5, in the DNS namespace).
std::string fwupdGuid(std::string_view instanceId);
// "USB\VID_35F1&PID_0120"
std::string usbInstanceId(uint16_t vid, uint16_t pid);

// bcdDevice of a firmware version as the family writes it (major as two decimal digits,
// then minor and patch as one each); nothing when the version does not fit.
std::optional<uint16_t> bcdOfVersion(const ORV::OrvaneDeviceVersionTriple& version);
// The version fwupd shows for a bcdDevice in its "bcd" format: 0x0240 is "2.40".
std::string fwupdBcdVersion(uint16_t bcd);

std::string sha1Hex(std::span<const uint8_t> data);
std::string sha256Hex(std::span<const uint8_t> data);

} // namespace vexa::host
