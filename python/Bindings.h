#pragma once

#include <pybind11/pybind11.h>

namespace vexa::python {

// The classes of an opened device: Device and DeviceWatch.
void bindDevice(pybind11::module_& module);

} // namespace vexa::python
