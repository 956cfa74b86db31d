/*
 * Records whether loading the named DFU library at the required version succeeded.
 */
#include "firmware/PellixDfuScope.h"

#include "firmware/QDDfuApi.h"

namespace ORV {

PellixDfuScope::PellixDfuScope()
    : usable_(QDDfuApi::mInstance.LoadByName(kLibraryName, true, kRequiredMajor, kRequiredMinor) ==
              Pellix::TSTATUS_SUCCESS) {}

} // namespace ORV
