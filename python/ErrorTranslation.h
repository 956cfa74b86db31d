#pragma once

#include <VexaHost/Error.h>

#include <exception>

namespace vexa::python {

// Sets the Python error indicator to the vexaapi exception for `error` (vexaapi._errors
// picks the class from its code). `firmware`: the error ends a firmware operation, where a
// device failure is a FirmwareError. Needs the GIL.
void raisePythonError(const vexa::host::Error& error, bool firmware = false);

// The same for whatever a call into the library threw: host errors as above, the library's
// own exceptions as device failures or internal errors. Needs the GIL.
void raiseCurrentException(std::exception_ptr exception, bool firmware = false);

// Makes pybind11 translate C++ exceptions that leave bound functions this way.
void registerErrorTranslation();

} // namespace vexa::python
