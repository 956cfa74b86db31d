/*
 * Prints the tool's and the library's versions with the library's dependency check, either as one
 * JSON record or as three text lines. Only a check result of 0 counts as the external DFU library
 * being usable.
 */
#include "VersionReport.h"

#include <VexaAPI/VexaAPI.h>

#include <fmt/format.h>

#include <ostream>

#ifndef VEXACTL_VERSION
// Builds that do not define the tool's version report it as "unknown".
#define VEXACTL_VERSION "unknown"
#endif

namespace vexactl {

void printVersionReport(Output& output) {
    const int32_t dependencies = vexaapi_dependencyCheck();
    const bool usable = dependencies == 0;
    const char* meaning =
        usable ? "the external DFU library (libqdusbdfuapi.so) is installed and usable: firmware "
                 "updates go through it"
               : "the external DFU library (libqdusbdfuapi.so) is not installed or not usable: "
                 "firmware updates need --fallback, the library's own DFU download";
    if (output.json()) {
        // JSON carries the raw check value and a boolean next to the sentence, so scripts need not
        // parse the words.
        output.record({{"tool", VEXACTL_VERSION},
                       {"library", vexaapi_getVersionAsStr()},
                       {"dependencyCheck", dependencies},
                       {"externalDfuLibrary", usable},
                       {"meaning", meaning}});
        return;
    }
    output.out() << fmt::format("vexactl {}\nVexaAPI {}\ndependency check: {} ({})\n",
                                VEXACTL_VERSION, vexaapi_getVersionAsStr(), dependencies, meaning);
}

} // namespace vexactl
