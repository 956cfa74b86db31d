/*
 * Builds a fwupd cabinet from one firmware file for one named model. FwPackCommand::run turns the
 * model into a slot and reads the file. It refuses cabinets, unreadable files, firmware whose
 * vendor/product is not the model's, and versions with no bcdDevice form. It then adds a DFU
 * suffix to an image that lacks one, fills a FirmwareMetainfo with the model's GUIDs, release
 * version, date and checksums, and writes both files into the cabinet. A single release time feeds
 * both the metainfo date and the cabinet write, so SOURCE_DATE_EPOCH controls both.
 */
#include "FwPackCommand.h"

#include <VexaHost/Error.h>
#include <VexaHost/FirmwareCabinet.h>
#include <VexaHost/FirmwareFile.h>
#include <VexaHost/FirmwareMetainfo.h>
#include <VexaHost/ModelNames.h>
#include <VexaHost/Version.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <ostream>

namespace vexactl {

using namespace vexa::host;

namespace {

// The metainfo checksums name kFirmwareName, so it must stay the same name the payload is written
// under in the cabinet.
constexpr const char* kFirmwareName = "firmware.dfu";
constexpr const char* kMetainfoName = "firmware.metainfo.xml";

// The image as a file with a DFU suffix (the form fwupd's DFU plugin takes).
std::vector<uint8_t> withDfuSuffix(std::vector<uint8_t> image, uint16_t vid, uint16_t pid,
                                   uint16_t bcdDevice) {
    // These are the suffix fields in little-endian order: bcdDevice, product, vendor, then bcdDFU
    // as the bytes 0x00 0x01, the signature bytes as listed, and a length of 16. That length
    // counts these 12 bytes plus the 4 CRC bytes added below. For bcdDevice 0x0240 the first two
    // bytes are 0x40, 0x02.
    const uint8_t fields[12] = {uint8_t(bcdDevice),
                                uint8_t(bcdDevice >> 8),
                                uint8_t(pid),
                                uint8_t(pid >> 8),
                                uint8_t(vid),
                                uint8_t(vid >> 8),
                                0x00,
                                0x01, // bcdDFU 1.00
                                'U',
                                'F',
                                'D',
                                16};
    image.insert(image.end(), std::begin(fields), std::end(fields));
    // The CRC covers the image and the 12 suffix bytes, so it must be computed after the insert.
    // It is appended low byte first, which makes the suffix 16 bytes.
    const uint32_t crc = ORV::Utils::crc32_array(image.data(), image.size());
    for (int i = 0; i < 4; ++i) {
        image.push_back(uint8_t(crc >> (8 * i)));
    }
    return image;
}

// Release dates follow SOURCE_DATE_EPOCH when it is set, so that a build can make the same
// cabinet twice.
int64_t releaseTime() {
    // The variable counts only when the whole string parses as a non-negative base-10 integer.
    // "12345" is taken, while "12abc" (end stops at 'a'), "-5" and an empty value fall back to the
    // current time.
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr && *epoch != '\0') {
        char* end = nullptr;
        const long long value = std::strtoll(epoch, &end, 10);
        if (end != nullptr && *end == '\0' && value >= 0) {
            return value;
        }
    }
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Formats the time as zero-padded year-month-day in UTC. gmtime_r keeps the result independent of
// the local time zone.
std::string dateText(int64_t unixTime) {
    const std::time_t time = static_cast<std::time_t>(unixTime);
    std::tm utc{};
    gmtime_r(&time, &utc);
    return fmt::format("{:04}-{:02}-{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
}

class FwPackCommand : public Command {
public:
    // The options write straight into file_, model_ and output_, which run reads. All three are
    // required, so run always sees them set.
    CLI::App* define(CLI::App& app) override {
        auto* pack = app.add_subcommand(
            "pack", "A cabinet archive for fwupd (LVFS or a private remote): the firmware with "
                    "a DFU suffix and a metainfo file naming the model's devices");
        pack->add_option("FILE", file_, "The firmware file (DFU suffix or image header)")
            ->required();
        pack->add_option("--model", model_, "The model the firmware is for")->required();
        pack->add_option("-o,--output", output_, "The cabinet to write (OUT.cab)")->required();
        pack->footer("The cabinet holds firmware.dfu (an image-header file gets a DFU suffix "
                     "around it) and firmware.metainfo.xml: the GUIDs of the model's "
                     "application- and DFU-mode IDs under each of its vendors, the release "
                     "version as fwupd shows bcdDevice (2.4.0 is \"2.40\"), version format bcd, "
                     "protocol org.usb.dfu, and the firmware's SHA-1 and SHA-256. "
                     "SOURCE_DATE_EPOCH sets the release date.");
        return pack;
    }

    int run(CommandContext& context) override {
        // modelSlotOf is empty for a name it does not know. The error then lists every family
        // model name, in its text and in its "valid" field.
        const auto slot = modelSlotOf(model_);
        if (!slot) {
            const auto names = familyModelNames();
            throw Error(ErrorCode::UnknownModel,
                        fmt::format("unknown model \"{}\"; the models are {}", model_,
                                    fmt::join(names, ", ")),
                        {{"model", model_}, {"valid", names}});
        }
        // The name used in ids and messages is the one modelName gives for the slot's first
        // vendor/product pair, with the serial left empty. It is not the text typed, so every
        // spelling that modelSlotOf accepts yields the same component id.
        const std::string model =
            modelName(ORV::OrvaneDeviceID{ORV::vexaModelSet(*slot).pairs.front().first,
                                          ORV::vexaModelSet(*slot).pairs.front().second, ""});
        const auto file = readFirmwareFile(file_);
        // A cabinet is refused before anything else is checked, because packing it would put one
        // cabinet inside another.
        if (file.cabinet) {
            throw Error(
                ErrorCode::InvalidFirmware,
                fmt::format("{} is a cabinet already; pack takes the firmware file", file.name),
                {{"file", file.name}});
        }
        if (!file.holder) {
            throw Error(ErrorCode::InvalidFirmware,
                        fmt::format("{} is not a firmware file the library takes: {}", file.name,
                                    file.problem()),
                        {{"file", file.name}});
        }
        const auto& holder = *file.holder;
        const auto& modelSet = ORV::vexaModelSet(*slot);
        // The image's own vendor/product must belong to the model's set. Otherwise the cabinet
        // would list GUIDs of devices the image is not for.
        if (!modelSet.isVIDPIDCompatible(holder.vid, holder.pid)) {
            throw Error(ErrorCode::WrongFirmware,
                        fmt::format("{} is firmware for {}, not for {}", file.name,
                                    targetText(holder.vid, holder.pid), model),
                        {{"file", file.name}, {"model", model}});
        }
        const auto version = file.installsVersion();
        if (!version) {
            throw Error(ErrorCode::InvalidFirmware,
                        fmt::format("{} does not say which firmware version it holds (its "
                                    "DFU suffix says any, and it has no image header)",
                                    file.name),
                        {{"file", file.name}});
        }
        // bcdOfVersion is empty for versions beyond the limits that the message names. The bcd
        // value both labels a new suffix and becomes the release version.
        const auto bcd = bcdOfVersion(*version);
        if (!bcd) {
            throw Error(ErrorCode::InvalidFirmware,
                        fmt::format("version {} cannot be shown as a bcdDevice, which is how "
                                    "fwupd reads the devices' versions (major up to 99, "
                                    "minor and patch up to 9)",
                                    versionText(*version)),
                        {{"file", file.name}, {"version", versionText(*version)}});
        }

        // A file that already has a DFU suffix goes in byte for byte. An image-header file is
        // wrapped, and its suffix takes the holder's vendor, product and bcd version.
        const auto payload = file.format() == FirmwareFile::Format::DfuSuffix
                                 ? file.bytes
                                 : withDfuSuffix(file.bytes, holder.vid, holder.pid, *bcd);
        // Read once so that the metainfo date and the cabinet's own time stamps agree.
        const int64_t time = releaseTime();
        FirmwareMetainfo metainfo;
        metainfo.id = fmt::format("com.orvane.{}.firmware", model);
        metainfo.name = model;
        metainfo.summary = fmt::format("Firmware for the {}", model);
        metainfo.developer = "Orvane";
        // Every vendor/product pair of the model, in application and DFU mode, so that a
        // device left in DFU mode is offered the same release.
        std::vector<std::string> instanceIds;
        for (const auto& pair : modelSet.pairs) {
            instanceIds.push_back(usbInstanceId(pair.first, pair.second));
            // instanceIds and guids stay index-aligned: the n-th GUID comes from the n-th instance
            // ID.
            metainfo.guids.push_back(fwupdGuid(instanceIds.back()));
        }
        metainfo.releaseVersion = fwupdBcdVersion(*bcd);
        metainfo.releaseDate = dateText(time);
        metainfo.releaseDescription =
            fmt::format("Firmware {} for the {}.", versionText(*version), model);
        // Both checksums are taken over payload, the exact bytes stored as kFirmwareName, not over
        // the file as read.
        metainfo.checksums = {{"sha1", kFirmwareName, sha1Hex(payload)},
                              {"sha256", kFirmwareName, sha256Hex(payload)}};
        metainfo.versionFormat = "bcd";
        metainfo.protocol = "org.usb.dfu";
        const auto xml = metainfo.toXml();
        writeCabinet(output_,
                     {{kFirmwareName, payload},
                      {kMetainfoName, std::vector<uint8_t>(xml.begin(), xml.end())}},
                     time);

        if (context.output.json()) {
            // checksums[1] is the sha256 entry only because of the order set above; reordering
            // that list changes this field.
            context.output.record({{"cabinet", output_},
                                   {"model", model},
                                   {"version", versionText(*version)},
                                   {"releaseVersion", metainfo.releaseVersion},
                                   {"instanceIds", instanceIds},
                                   {"guids", metainfo.guids},
                                   {"sha256", metainfo.checksums[1].value}});
        } else {
            context.output.out() << fmt::format(
                "wrote {}: {} firmware {} (fwupd shows {}) for {} device IDs\n", output_, model,
                versionText(*version), metainfo.releaseVersion, instanceIds.size());
        }
        return 0;
    }

    // pack works on files alone, so it reports that it needs no device.
    bool usesDevices() const override { return false; }

private:
    std::string file_;
    std::string model_;
    std::string output_;
};

} // namespace

std::unique_ptr<Command> makeFwPackCommand() {
    return std::make_unique<FwPackCommand>();
}

} // namespace vexactl
