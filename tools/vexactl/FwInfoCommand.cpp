/*
 * Reads a firmware file, or a cabinet made by fw pack, and describes it, either as a JSON record
 * or as aligned text lines. Both forms report the cabinet's metainfo, the DFU suffix and the image
 * header whenever present; the detected format decides which container supplies the target,
 * version and checksum. run prints first and throws InvalidFirmware afterwards when the library
 * would not take the file, so the details appear before the error.
 */
#include "FwInfoCommand.h"

#include <VexaHost/Error.h>
#include <VexaHost/FirmwareFile.h>
#include <VexaHost/FirmwareMetainfo.h>
#include <VexaHost/ModelNames.h>
#include <VexaHost/Version.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <ostream>
#include <string>

namespace vexactl {

using namespace vexa::host;

namespace {

// Every enumerator has a case; "none" is also what falls out after the switch.
std::string formatName(FirmwareFile::Format format) {
    switch (format) {
    case FirmwareFile::Format::DfuSuffix:
        return "dfu-suffix";
    case FirmwareFile::Format::ImageHeader:
        return "image-header";
    case FirmwareFile::Format::None:
        break;
    }
    return "none";
}

std::string hex32(uint32_t value) {
    return fmt::format("{:#010x}", value);
}

// 0xFFFF is read as matching any version. Otherwise 0x1234 decodes to major 10*1+2 = 12, minor 3
// and patch 4.
std::string suffixVersionText(uint16_t bcdDevice) {
    if (bcdDevice == 0xFFFF) {
        return "any (bcdDevice 0xffff)";
    }
    // The family reads bcdDevice as the version: high byte two decimal digits, then one
    // digit each for minor and patch.
    const ORV::OrvaneDeviceVersionTriple version{
        static_cast<uint16_t>(10 * (bcdDevice >> 12) + ((bcdDevice >> 8) & 0xF)),
        static_cast<uint16_t>((bcdDevice >> 4) & 0xF), static_cast<uint16_t>(bcdDevice & 0xF)};
    return fmt::format("{} (bcdDevice {:#06x})", versionText(version), bcdDevice);
}

// Matching CRCs show only the stored value; a mismatch shows both so that the user can compare
// them.
std::string suffixChecksumText(const DfuSuffixInfo& suffix) {
    if (suffix.storedCrc == suffix.computedCrc) {
        return fmt::format("ok ({})", hex32(suffix.storedCrc));
    }
    return fmt::format("MISMATCH: the suffix says {}, the file's is {}", hex32(suffix.storedCrc),
                       hex32(suffix.computedCrc));
}

// CRCs go out as 0x-prefixed hex strings of eight digits, while IDs and lengths stay numbers.
nlohmann::json suffixJson(const DfuSuffixInfo& suffix) {
    return {{"vid", suffix.idVendor},
            {"pid", suffix.idProduct},
            {"bcdDevice", suffix.bcdDevice},
            {"bcdDFU", suffix.bcdDFU},
            {"length", suffix.length},
            {"storedCrc", hex32(suffix.storedCrc)},
            {"computedCrc", hex32(suffix.computedCrc)},
            {"valid", suffix.valid()}};
}

// CRC members appear only when the header stores a CRC, and "problem" appears only for an invalid
// header.
nlohmann::json headerJson(const ImageHeaderInfo& header) {
    nlohmann::json object = {{"offset", header.offset},
                             {"vid", header.vid},
                             {"pid", header.pid},
                             {"version", versionText(header.version)},
                             {"valid", header.valid()}};
    if (header.storedCrc) {
        object["storedCrc"] = hex32(*header.storedCrc);
        object["computedCrc"] = hex32(*header.computedCrc);
    }
    if (!header.valid()) {
        object["problem"] = header.problem;
    }
    return object;
}

// The family's device IDs by their fwupd GUIDs, to name what a cabinet provides.
std::string instanceIdOfGuid(const std::string& guid) {
    // Walks every vid/pid pair of every model slot and computes its instance ID and GUID,
    // returning the first match. An empty string means no family pair has that GUID.
    for (std::size_t slot = 1; slot <= ORV::kVexaModelSlotCount; ++slot) {
        for (const auto& pair : ORV::vexaModelSet(static_cast<ORV::VexaModelSlot>(slot)).pairs) {
            const auto instanceId = usbInstanceId(pair.first, pair.second);
            if (fwupdGuid(instanceId) == guid) {
                return instanceId;
            }
        }
    }
    return {};
}

std::string checksumVerdict(const CabinetInfo& cabinet) {
    // An unset optional means the cabinet gave no checksums to compare.
    if (!cabinet.checksumsMatch) {
        return "none given";
    }
    return *cabinet.checksumsMatch ? "ok" : "MISMATCH";
}

nlohmann::json cabinetJson(const CabinetInfo& cabinet) {
    nlohmann::json object = {{"size", cabinet.size},
                             {"files", cabinet.files},
                             {"firmwareFile", cabinet.firmwareName},
                             {"checksum", checksumVerdict(cabinet)}};
    if (cabinet.metainfo) {
        const auto& m = *cabinet.metainfo;
        // A GUID the family does not know gets a JSON null instanceId instead of an empty string.
        nlohmann::json guids = nlohmann::json::array();
        for (const auto& guid : m.guids) {
            const auto instanceId = instanceIdOfGuid(guid);
            guids.push_back({{"guid", guid},
                             {"instanceId",
                              instanceId.empty() ? nlohmann::json() : nlohmann::json(instanceId)}});
        }
        object["id"] = m.id;
        object["name"] = m.name;
        object["releaseVersion"] = m.releaseVersion;
        object["releaseDate"] = m.releaseDate;
        object["versionFormat"] = m.versionFormat;
        object["protocol"] = m.protocol;
        object["guids"] = guids;
    } else {
        // Without metainfo, only the reason it could not be read is reported.
        object["problem"] = cabinet.metainfoProblem;
    }
    return object;
}

void printCabinet(Output& output, const CabinetInfo& cabinet) {
    auto& out = output.out();
    auto line = [&](std::string_view label, const std::string& text) {
        // Labels are left-aligned in a 10-column field so that the values line up.
        out << fmt::format("{:<10}{}\n", label, text);
    };
    line("cabinet", fmt::format("{} bytes: {}", cabinet.size, fmt::join(cabinet.files, ", ")));
    if (!cabinet.metainfo) {
        line("metainfo", cabinet.metainfoProblem);
    } else {
        const auto& m = *cabinet.metainfo;
        line("component", fmt::format("{} ({})", m.id, m.name));
        // A missing version format or protocol reads "not given", and the release date is appended
        // only when present.
        line("release", fmt::format("{} (version format {}, protocol {}{})", m.releaseVersion,
                                    m.versionFormat.empty() ? "not given" : m.versionFormat,
                                    m.protocol.empty() ? "not given" : m.protocol,
                                    m.releaseDate.empty() ? "" : ", " + m.releaseDate));
        std::vector<std::string> names;
        for (const auto& guid : m.guids) {
            const auto instanceId = instanceIdOfGuid(guid);
            // A GUID that maps to no family device is shown as the raw GUID.
            names.push_back(instanceId.empty() ? guid : instanceId);
        }
        line("devices", fmt::format("{}", fmt::join(names, ", ")));
    }
    line("firmware",
         fmt::format("{}, checksum {}", cabinet.firmwareName, checksumVerdict(cabinet)));
}

void printJson(Output& output, const FirmwareFile& file) {
    nlohmann::json object = {
        {"file", file.name}, {"size", file.size}, {"format", formatName(file.format())}};
    if (file.cabinet) {
        object["cabinet"] = cabinetJson(*file.cabinet);
    }
    // "checksum" is "ok" only when the library built a holder, so an invalid file gets "invalid"
    // together with the problem text.
    if (file.holder) {
        const auto& holder = *file.holder;
        object["vid"] = holder.vid;
        object["pid"] = holder.pid;
        object["target"] = targetText(holder.vid, holder.pid);
        object["model"] = modelName(ORV::OrvaneDeviceID{holder.vid, holder.pid, ""});
        object["version"] = versionText(holder.version);
        object["downloadSize"] = holder.image.size();
        object["checksum"] = "ok";
    } else {
        object["checksum"] = "invalid";
        object["problem"] = file.problem();
    }
    // Suffix and header objects are included whenever present, even when the other container is
    // the one in use.
    if (file.suffix) {
        object["suffix"] = suffixJson(*file.suffix);
    }
    if (file.header) {
        object["header"] = headerJson(*file.header);
    }
    output.record(object);
}

void printText(Output& output, const FirmwareFile& file) {
    auto& out = output.out();
    auto line = [&](std::string_view label, const std::string& text) {
        out << fmt::format("{:<10}{}\n", label, text);
    };
    if (file.cabinet) {
        line("file", fmt::format("{} (a cabinet)", file.name));
        printCabinet(output, *file.cabinet);
        line("size", fmt::format("{} bytes", file.size));
    } else {
        line("file", fmt::format("{} ({} bytes)", file.name, file.size));
    }
    const auto format = file.format();
    switch (format) {
    case FirmwareFile::Format::DfuSuffix:
        // bcdDFU is split into its high byte and two-digit low byte: 0x011a prints as "DFU 1.1a".
        line("format", fmt::format("DFU suffix (DFU {:x}.{:02x})", file.suffix->bcdDFU >> 8,
                                   file.suffix->bcdDFU & 0xFF));
        break;
    case FirmwareFile::Format::ImageHeader:
        line("format", fmt::format("image header at offset {}", file.header->offset));
        break;
    case FirmwareFile::Format::None:
        line("format", "none: not a firmware file");
        break;
    }
    // Prints target and version details when the library took the file, or when a cabinet holds a
    // file in a known container that was still rejected. In that case the holder is rebuilt from
    // the raw bytes.
    if (file.holder || (file.cabinet && file.format() != FirmwareFile::Format::None)) {
        ORV::OrvaneDeviceFWHolder holder;
        if (file.holder) {
            holder = *file.holder;
        } else {
            // A damaged cabinet: what its firmware file says all the same.
            holder = ORV::OrvaneDeviceFWHolder(file.bytes);
        }
        line("target", targetText(holder.vid, holder.pid));
        // A DFU suffix carries its version in bcdDevice, decoded by suffixVersionText; an image
        // header carries it in the holder.
        line("version", format == FirmwareFile::Format::DfuSuffix
                            ? suffixVersionText(file.suffix->bcdDevice)
                            : versionText(holder.version));
        line("download", fmt::format("{} bytes{}", holder.image.size(),
                                     format == FirmwareFile::Format::DfuSuffix
                                         ? " (the file without its suffix)"
                                         : " (the whole file)"));
        line("checksum", format == FirmwareFile::Format::DfuSuffix
                             ? suffixChecksumText(*file.suffix)
                             : fmt::format("ok ({})", hex32(*file.header->computedCrc)));
    }
    // What the other container says, or why a container is not taken.
    if (file.suffix && format != FirmwareFile::Format::DfuSuffix) {
        line("suffix", fmt::format("{}, version {}, checksum {}{}",
                                   targetText(file.suffix->idVendor, file.suffix->idProduct),
                                   suffixVersionText(file.suffix->bcdDevice),
                                   suffixChecksumText(*file.suffix),
                                   file.suffix->longEnough ? "" : " (file too short: ignored)"));
    }
    // A header that is not the chosen container is shown with its details when valid, or with its
    // problem when not.
    if (file.header && format != FirmwareFile::Format::ImageHeader) {
        if (file.header->valid()) {
            line("header",
                 fmt::format("at offset {}: {}, version {}, checksum ok", file.header->offset,
                             targetText(file.header->vid, file.header->pid),
                             versionText(file.header->version)));
        } else {
            line("header", fmt::format("at offset {}: invalid, {}", file.header->offset,
                                       file.header->problem));
        }
    }
}

class FwInfoCommand : public Command {
public:
    CLI::App* define(CLI::App& app) override {
        auto* info = app.add_subcommand(
            "info", "What a firmware file holds: container (DFU suffix or image header), "
                    "vendor/product, version, size and checksum verdict");
        info->add_option("FILE", file_, "The firmware file, or a cabinet made by fw pack")
            ->required();
        info->footer("Exit 1 (invalid-firmware) when the library would not take the file, for "
                     "example when its checksum does not match; the details are printed first.");
        return info;
    }

    // The description is printed in every case. A file without a holder then throws
    // InvalidFirmware, which exits 1 after the details.
    int run(CommandContext& context) override {
        const auto file = readFirmwareFile(file_);
        if (context.output.json()) {
            printJson(context.output, file);
        } else {
            printText(context.output, file);
        }
        if (!file.holder) {
            throw Error(ErrorCode::InvalidFirmware,
                        fmt::format("{} is not a firmware file the library takes: {}", file.name,
                                    file.problem()),
                        {{"file", file.name}});
        }
        return 0;
    }

    // Reads only a local file, so no device access is prepared for this command.
    bool usesDevices() const override { return false; }

private:
    std::string file_;
};

} // namespace

std::unique_ptr<Command> makeFwInfoCommand() {
    return std::make_unique<FwInfoCommand>();
}

} // namespace vexactl
