/*
 * Saves a device's adjustable settings as a JSON profile and reads one back. makeProfile records
 * format, format version, model, API and firmware versions, serial and save time, plus a settings
 * object keyed by parameter key. parseProfile checks the same header fields and returns the model,
 * the optional api and firmware, and the raw settings, which planLoad later checks against the
 * device. Every defect in the text is thrown as a FileError that names the source.
 */
#include <VexaHost/Profile.h>

#include <VexaHost/Error.h>
#include <VexaHost/ModelCatalogues.h>
#include <VexaHost/ModelNames.h>
#include <VexaHost/ParameterText.h>
#include <VexaHost/Timestamp.h>
#include <VexaHost/Version.h>

#include <fmt/format.h>

namespace vexa::host {

// Keeps only parameters that are readable, writable and isTick, in the order getParams("") returns
// them.
std::vector<ORV::SessionAPI::Param> profileSettings(const ORV::SessionAPI& session) {
    std::vector<ORV::SessionAPI::Param> settings;
    for (auto& param : session.getParams("")) {
        if (param.isReadable() && param.isWritable() && param.isTick()) {
            settings.push_back(std::move(param));
        }
    }
    return settings;
}

// An enumeration is stored by its name. When enumerationNameOf gives "!INVALID!" for the value, it
// is stored by valueJson like every other kind.
nlohmann::ordered_json profileValue(const ORV::SessionAPI::Param& param) {
    const auto value = param.get();
    if (param.isEnum()) {
        const auto name = enumerationNameOf(param, value);
        if (name != "!INVALID!") {
            return name;
        }
    }
    return nlohmann::ordered_json(valueJson(value));
}

nlohmann::ordered_json makeProfile(const ORV::OrvaneDevice& device,
                                   const ORV::SessionAPI& session) {
    const auto info = device.deviceInfo();
    nlohmann::ordered_json profile;
    profile["format"] = kProfileFormat;
    profile["formatVersion"] = kProfileFormatVersion;
    profile["model"] = modelName(device.deviceId());
    profile["api"] = versionText(session.getVersion());
    // "firmware" is left out when deviceInfo gives nothing; parseProfile treats it as optional.
    if (info) {
        profile["firmware"] = versionText(info->fwVersion);
    }
    profile["serial"] = device.deviceId().serialNumber;
    profile["saved"] = isoTimestamp(std::chrono::system_clock::now());
    // An empty object rather than null when no setting qualifies, so that parseProfile still
    // accepts the file.
    nlohmann::ordered_json settings = nlohmann::ordered_json::object();
    for (const auto& param : profileSettings(session)) {
        settings[std::string(param.key())] = profileValue(param);
    }
    profile["settings"] = std::move(settings);
    return profile;
}

ProfileContents parseProfile(const std::string& text, const std::string& source) {
    const auto fail = [&](const std::string& reason) {
        return Error(ErrorCode::FileError, fmt::format("{} is not a profile: {}", source, reason),
                     {{"file", source}});
    };
    // nlohmann::json keeps object keys sorted, not in file order.
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        // Syntax errors, and numbers no double holds ("1e400"), which the parser reports as
        // out of range.
        throw fail(fmt::format("not JSON ({})", e.what()));
    }
    if (!document.is_object()) {
        throw fail("not a JSON object");
    }
    const auto format = document.find("format");
    // The value must be a string equal to kProfileFormat.
    if (format == document.end() || !format->is_string() || *format != kProfileFormat) {
        throw fail(fmt::format("\"format\" is not \"{}\"", kProfileFormat));
    }
    const auto version = document.find("formatVersion");
    // A non-integer number such as 1.0 counts as missing.
    if (version == document.end() || !version->is_number_integer()) {
        throw fail("\"formatVersion\" is missing");
    }
    // Any integer up to kProfileFormatVersion passes, older versions included.
    if (version->get<int64_t>() > kProfileFormatVersion) {
        throw fail(fmt::format("it has format version {}, and this vexactl reads up to {}",
                               version->get<int64_t>(), kProfileFormatVersion));
    }
    const auto model = document.find("model");
    if (model == document.end() || !model->is_string()) {
        throw fail("\"model\" is missing");
    }
    const auto settings = document.find("settings");
    if (settings == document.end() || !settings->is_object()) {
        throw fail("\"settings\" is missing");
    }
    ProfileContents contents;
    contents.model = model->get<std::string>();
    // A missing or non-string "api" or "firmware" leaves that field at its default.
    if (const auto api = document.find("api"); api != document.end() && api->is_string()) {
        contents.api = api->get<std::string>();
    }
    if (const auto fw = document.find("firmware"); fw != document.end() && fw->is_string()) {
        contents.firmware = fw->get<std::string>();
    }
    // Settings are copied as they stand; each value is checked against its parameter only in
    // planLoad.
    contents.settings = *settings;
    return contents;
}

} // namespace vexa::host
