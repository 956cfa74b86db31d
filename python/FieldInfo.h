#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

namespace vexa::python {

// What Device.describe(key) tells about a field (vexaapi.FieldInfo).
struct FieldInfo {
    std::string key;
    std::string type;   // "int", "uint", "float", "str" or "bool"
    std::string access; // "rw", "r-" or "-w"
    bool readable = false;
    bool writable = false;
    pybind11::object min = pybind11::none();
    pybind11::object max = pybind11::none();
    pybind11::object step = pybind11::none();
    std::string range; // as people read it: "0 to 80 dB"; empty without one
    std::optional<std::string> unit;
    std::optional<std::vector<std::string>> names; // an enumeration's entries
    std::optional<std::size_t> length;             // the longest text a text field takes
    std::string description;
};

} // namespace vexa::python
