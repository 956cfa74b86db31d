/*
 * Prints each refusal in order, then throws the reported() form of the first refusal whose code
 * gives exit code 1, or of the first refusal when none does.
 */
#include "RefusalReport.h"

#include "ExitCode.h"

#include <algorithm>

namespace vexactl {

void failWithRefusals(Output& output, const std::vector<vexa::host::Error>& refusals) {
    for (const auto& refusal : refusals) {
        output.error(refusal);
    }
    const auto first =
        std::find_if(refusals.begin(), refusals.end(),
                     [](const vexa::host::Error& e) { return exitCodeOf(e.code()) == 1; });
    throw(first != refusals.end() ? *first : refusals.front()).reported();
}

} // namespace vexactl
