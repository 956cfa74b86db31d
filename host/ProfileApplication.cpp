/*
 * Loads a parsed profile onto a device. It checks the model, then reads every message that holds
 * profile settings so the plan compares against current values, builds the plan, and writes only
 * when this is not a dry run and something fits.
 */
#include <VexaHost/ProfileApplication.h>

#include <VexaHost/DeviceSession.h>
#include <VexaHost/Version.h>

namespace vexa::host {

ProfileApplication applyProfile(const ORV::OrvaneDevice& device, const ProfileContents& profile,
                                const std::string& source, bool dryRun) {
    checkProfileModel(profile, device.deviceId(), source);
    const auto session = sessionOf(device);
    for (const auto& message : profileMessages(*session)) {
        readMessage(*session, device, message);
    }
    ProfileApplication result{planLoad(*session, profile), dryRun,
                              versionText(session->getVersion())};
    // nothingToDo is set in a dry run too, so either kind of run can report it.
    result.nothingToDo = nothingFits(result.plan);
    if (!dryRun && !result.nothingToDo) {
        applyLoadPlan(*session, device, result.plan);
    }
    return result;
}

} // namespace vexa::host
