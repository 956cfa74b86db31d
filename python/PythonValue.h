#pragma once

#include <VexaAPI/VexaAPI.h>

#include <nlohmann/json.hpp>
#include <pybind11/pybind11.h>

#include <string_view>

namespace vexa::python {

// A value of the library as Python has it: int, float, str or bool. A float field holds a
// 32-bit float; it becomes the Python float with the fewest decimals that is the same 32-bit
// float, so that 0.1 reads back as 0.1. A new reference; null with a Python error set.
PyObject* newPythonValue(const ORV::ParamValue& value);

// The shortest decimal double that rounds to `value` as a 32-bit float.
double shortestDouble(float value);

// A JSON document as Python objects (dict, list, str, int, float, bool, None).
pybind11::object jsonToPython(const nlohmann::json& value);

// A value given from Python for the field `key`, as the host layer's assignments take it:
// bool, int (anything with __index__), float and str become JSON of their kind; anything
// else is refused (invalid-value naming the key). Needs the GIL.
nlohmann::json assignmentValue(PyObject* value, std::string_view key);

} // namespace vexa::python
