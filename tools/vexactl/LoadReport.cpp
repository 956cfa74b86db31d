/*
 * Turns a load plan in its JSON form into the report people read, or passes it on as one JSON
 * record. Only after printing does it ask loadVerdict whether the plan amounts to an error, and
 * throws that error. This order puts the full report, including what was skipped, on screen before
 * the failure.
 */
#include "LoadReport.h"

#include <VexaHost/ProfilePlan.h>

#include <fmt/format.h>

#include <ostream>

namespace vexactl {

namespace {

void printPlan(Output& output, const nlohmann::json& plan) {
    if (output.json()) {
        output.record(plan);
        return;
    }
    auto& out = output.out();
    // Fields missing from the plan default to false, and "unchanged" defaults to 0, so a sparse
    // plan still prints.
    const bool dryRun = plan.value("dryRun", false);
    // When nothing fits, what was skipped is the whole report.
    const bool nothingFits = plan.value("nothingToDo", false);
    // A dry run lists the "differences" and a real load lists what was "applied". Each entry's
    // key, fromText and toText are read with empty defaults.
    const auto& changes = plan[dryRun ? "differences" : "applied"];
    if (nothingFits) {
        // No headline: the error that follows says that nothing fits.
    } else if (dryRun) {
        out << (changes.empty()
                    ? std::string("the device already holds every setting of the profile\n")
                    : fmt::format("{} setting(s) differ (device -> profile):\n", changes.size()));
    } else {
        out << fmt::format("applied {} setting(s), {} already as in the profile\n", changes.size(),
                           plan.value("unchanged", 0));
    }
    for (const auto& change : changes) {
        out << fmt::format("  {}: {} -> {}\n", change.value("key", ""),
                           change.value("fromText", ""), change.value("toText", ""));
    }
    const auto& skipped = plan["skipped"];
    if (!skipped.empty()) {
        out << fmt::format("{} setting(s) of the profile do not fit this device and are "
                           "left alone:\n",
                           skipped.size());
        for (const auto& entry : skipped) {
            out << fmt::format("  {}: {}\n", entry.value("key", ""), entry.value("reason", ""));
        }
    }
    const auto& missing = plan["notInProfile"];
    // When nothing fits, the keys that are not in the profile are left out as well, so the skipped
    // settings stay the whole report.
    if (!missing.empty() && !nothingFits) {
        out << fmt::format("{} setting(s) of the device are not in the profile and keep "
                           "their values:\n",
                           missing.size());
        for (const auto& key : missing) {
            out << fmt::format("  {}\n", key.get<std::string>());
        }
    }
}

} // namespace

void printLoadReport(Output& output, const nlohmann::json& plan) {
    printPlan(output, plan);
    // Thrown after printing, so the error follows the report instead of replacing it.
    if (auto verdict = vexa::host::loadVerdict(plan)) {
        throw *verdict;
    }
}

} // namespace vexactl
