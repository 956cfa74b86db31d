#pragma once

#include <VexaHost/Profile.h>
#include <VexaHost/ProfilePlan.h>

#include <VexaAPI/VexaAPI.h>

#include <string>

namespace vexa::host {

// What putting a profile onto a device did, or with a dry run would do.
struct ProfileApplication {
    LoadPlan plan;
    bool dryRun = false;
    // The API version the device speaks ("2.3"), to compare with the profile's.
    std::string deviceApi;
    // Nothing of the profile fits the device (nothingFits), so nothing was or would be
    // written: the "nothing to do" verdict, which front ends report as they report a set
    // that sends nothing.
    bool nothingToDo = false;
};

// Puts `profile` (read from `source`, named so in messages) onto an opened device: checks
// that it was saved from the device's model, reads the device's settings, plans the
// differences and, unless `dryRun`, stages, writes and reads back the changed ones. A profile
// of which nothing fits is no error: the result says nothingToDo.
// Error: profile-mismatch, device-failure (no parameters, or reading and writing), and
// invalid-value when the device cannot take a planned value. The caller holds the device
// for the whole call.
ProfileApplication applyProfile(const ORV::OrvaneDevice& device, const ProfileContents& profile,
                                const std::string& source, bool dryRun);

} // namespace vexa::host
