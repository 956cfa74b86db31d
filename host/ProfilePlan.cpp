/*
 * Compares a profile with a device and carries out the result. planLoad sorts each key into
 * skipped (not one of the device's settings, or a value the parameter rejects), missing (a device
 * setting the profile lacks), unchanged, or a change holding old and new values and texts.
 * applyLoadPlan stages the changes, writes each touched message once, then reads them back. The
 * plan compares against the session's current values, so those messages must be read first, as
 * applyProfile does. loadPlanJson turns a plan into a report, and loadVerdict turns a report
 * marked nothingToDo into an error.
 */
#include <VexaHost/ProfilePlan.h>
#include <VexaHost/TextCase.h>

#include <VexaHost/DeviceSession.h>
#include <VexaHost/Error.h>
#include <VexaHost/ModelCatalogues.h>
#include <VexaHost/ModelNames.h>
#include <VexaHost/ParameterText.h>
#include <VexaHost/ValueParser.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

namespace vexa::host {

void checkProfileModel(const ProfileContents& profile, const ORV::OrvaneDeviceID& id,
                       const std::string& source) {
    const auto model = modelName(id);
    // Case is ignored, so a profile whose model differs only in letter case still matches.
    if (!equalsIgnoringCase(profile.model, model)) {
        throw Error(ErrorCode::ProfileMismatch,
                    fmt::format("{} is a profile of a {}, and {} is a {}", source, profile.model,
                                id.serialNumber, model),
                    {{"file", source}, {"profileModel", profile.model}, {"model", model}});
    }
}

// Lists each message key once, in first-seen order, using a linear search over the keys kept so
// far.
std::vector<std::string> profileMessages(const ORV::SessionAPI& session) {
    std::vector<std::string> messages;
    for (const auto& param : profileSettings(session)) {
        auto message = messageKeyOf(param.key());
        if (std::find(messages.begin(), messages.end(), message) == messages.end()) {
            messages.push_back(std::move(message));
        }
    }
    return messages;
}

LoadPlan planLoad(const ORV::SessionAPI& session, const ProfileContents& profile) {
    LoadPlan plan;
    const auto settings = profileSettings(session);
    // The device's own setting keys. Any profile key outside this set is skipped with the best
    // reason found.
    std::set<std::string> known;
    for (const auto& param : settings) {
        known.emplace(param.key());
    }
    for (const auto& [key, stored] : profile.settings.items()) {
        if (known.count(key) != 0) {
            continue;
        }
        std::string reason =
            fmt::format("no such setting in API {}", versionText(session.getVersion()));
        // If getParam throws, the reason stays "no such setting". A writable parameter here is one
        // profileSettings left out (not readable, or not isTick); any other is read-only.
        try {
            const auto param = session.getParam(key);
            reason = param.isWritable()
                         ? "not a setting (the device does not report it)"
                         : fmt::format("read-only in API {}", versionText(session.getVersion()));
        } catch (const std::exception&) {
        }
        plan.skipped.push_back({key, reason});
    }
    // Catalogue order, so that related fields are written together and reports read well.
    for (const auto& param : settings) {
        const auto key = std::string(param.key());
        const auto stored = profile.settings.find(key);
        if (stored == profile.settings.end()) {
            plan.missing.push_back(key);
            continue;
        }
        ORV::ParamValue value;
        try {
            // parseJsonValue throws Error when the stored JSON does not fit the parameter; that
            // key is skipped instead of stopping the plan.
            value = parseJsonValue(param, *stored);
        } catch (const Error& e) {
            // The message names the key first; the report names it already.
            std::string reason = e.what();
            // For example, with key "gain", "gain: out of range" becomes "out of range".
            if (reason.rfind(key + ": ", 0) == 0) {
                reason.erase(0, key.size() + 2);
            }
            plan.skipped.push_back({key, reason});
            continue;
        }
        const auto current = param.get();
        const auto from = humanValue(param, current);
        const auto to = humanValue(param, value);
        // Equal raw values, or values whose humanValue texts match, count as unchanged.
        if (current == value || from == to) {
            ++plan.unchanged;
            continue;
        }
        plan.changes.push_back({param, value, current, from, to});
    }
    return plan;
}

void applyLoadPlan(const ORV::SessionAPI& session, const ORV::OrvaneDevice& device,
                   const LoadPlan& plan) {
    // Every value was checked while planning; now stage them and write each message once,
    // then read back what the device took.
    std::set<std::string> touched;
    // A set that throws stops the load with InvalidValue. Changes staged before it stay staged,
    // and no message has been written yet.
    for (const auto& change : plan.changes) {
        try {
            change.param.set(change.value);
        } catch (const std::exception& e) {
            throw Error(ErrorCode::InvalidValue,
                        fmt::format("{}: {}", change.param.key(), e.what()),
                        {{"key", std::string(change.param.key())}});
        }
        touched.insert(messageKeyOf(change.param.key()));
    }
    const auto messages = profileMessages(session);
    // Writes follow profileMessages order and send each message once, even when several changes
    // share it.
    for (const auto& message : messages) {
        if (touched.count(message) != 0) {
            writeMessage(session, device, message);
        }
    }
    // All writes happen before any read-back, so the session ends up holding what the device took.
    for (const auto& message : messages) {
        if (touched.count(message) != 0) {
            readMessage(session, device, message);
        }
    }
}

// True when no setting was applied or found equal: every key skipped, or none in the profile.
// Missing settings do not count.
bool nothingFits(const LoadPlan& plan) {
    return plan.changes.empty() && plan.unchanged == 0;
}

namespace {

// With nothing fitting and nothing skipped, the profile had no keys at all, since every key ends
// up either skipped, unchanged or changed.
std::string nothingFitsMessage(const LoadPlan& plan) {
    if (plan.skipped.empty()) {
        return "the profile holds no settings: nothing to load";
    }
    return fmt::format("nothing of the profile fits this device: {} setting(s) skipped, none "
                       "applied",
                       plan.skipped.size());
}

} // namespace

nlohmann::json loadPlanJson(const LoadPlan& plan, bool dryRun) {
    nlohmann::json skipped = nlohmann::json::array();
    for (const auto& entry : plan.skipped) {
        skipped.push_back({{"key", entry.key}, {"reason", entry.reason}});
    }
    nlohmann::json changes = nlohmann::json::array();
    for (const auto& change : plan.changes) {
        // After a load, "to" is the value the device reported back; in a dry run it is the planned
        // value.
        const auto now = change.param.get();
        changes.push_back({{"key", std::string(change.param.key())},
                           {"from", valueJson(change.current)},
                           {"to", valueJson(dryRun ? change.value : now)},
                           {"fromText", change.from},
                           {"toText", dryRun ? change.to : humanValue(change.param, now)}});
    }
    // The change list is named "differences" in a dry run and "applied" otherwise.
    nlohmann::json object = {{"dryRun", dryRun},
                             {dryRun ? "differences" : "applied", changes},
                             {"unchanged", plan.unchanged},
                             {"skipped", skipped},
                             {"notInProfile", plan.missing},
                             {"nothingToDo", nothingFits(plan)}};
    if (nothingFits(plan)) {
        object["message"] = nothingFitsMessage(plan);
    }
    return object;
}

// Reads the JSON report, not the plan. A non-object, or one without a true "nothingToDo", gives no
// error, and a missing or non-array "skipped" becomes an empty array.
std::optional<Error> loadVerdict(const nlohmann::json& plan) {
    if (!plan.is_object() || !plan.value("nothingToDo", false)) {
        return std::nullopt;
    }
    const auto skipped = plan.find("skipped");
    return Error(
        ErrorCode::NothingToDo, plan.value("message", std::string("nothing to load")),
        {{"skipped",
          skipped != plan.end() && skipped->is_array() ? *skipped : nlohmann::json::array()}});
}

} // namespace vexa::host
