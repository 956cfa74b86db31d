/*
 * Converts values between the library, JSON and Python. Device parameter values become Python
 * ints, floats, strs or bools, with 32-bit floats widened to the shortest decimal that reads back
 * as the same float. JSON documents become nested dicts and lists. Python values given for a field
 * become JSON of the matching kind, and anything that fits no field type is refused with an
 * invalid-value error that names the key.
 */
#include "PythonValue.h"

#include <VexaHost/Error.h>

#include <fmt/format.h>

#include <cmath>

namespace py = pybind11;

namespace vexa::python {

double shortestDouble(float value) {
    const double exact = value;
    // -0.0f compares equal to 0.0, so both zeros return +0.0.
    if (exact == 0.0) {
        return 0.0; // never -0.0
    }
    // Infinities, NaN and whole numbers such as 3.0 are already exact and need no rounding.
    if (!std::isfinite(value) || exact == std::trunc(exact)) {
        return exact;
    }
    // n / 10^k is correctly rounded for k below 23, so Python prints it with k decimals.
    double scale = 1.0;
    // Tries 0 to 9 decimals in turn. For 0.1f, whose exact value is 0.100000001490116…, zero
    // decimals gives 0, which does not match. One decimal gives 0.1, whose float is 0.1f, so 0.1
    // is returned. Values needing more than nine decimals, such as very small magnitudes, come
    // back as the exact widened value.
    for (int decimals = 0; decimals <= 9; ++decimals, scale *= 10.0) {
        const double candidate = std::round(exact * scale) / scale;
        if (static_cast<float>(candidate) == value) {
            return candidate;
        }
    }
    return exact;
}

PyObject* newPythonValue(const ORV::ParamValue& value) {
    // The branches assume the variant's alternatives are ordered int32_t, uint32_t, float,
    // std::string, with bool left for the default branch.
    switch (value.index()) {
    case 0:
        return PyLong_FromLong(*std::get_if<int32_t>(&value));
    case 1:
        return PyLong_FromUnsignedLong(*std::get_if<uint32_t>(&value));
    case 2:
        return PyFloat_FromDouble(shortestDouble(*std::get_if<float>(&value)));
    case 3: {
        // Device text need not be UTF-8: what does not decode shows as U+FFFD.
        const auto& text = *std::get_if<std::string>(&value);
        return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    }
    default:
        return PyBool_FromLong(*std::get_if<bool>(&value) ? 1 : 0);
    }
}

// Converts recursively. Strings decode with replacement, the same as device text. Unsigned numbers
// keep their own branch, so values above the int64 maximum keep their value. JSON null and any
// other type become None.
py::object jsonToPython(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::object: {
        py::dict dict;
        for (const auto& [key, item] : value.items()) {
            dict[py::str(key)] = jsonToPython(item);
        }
        return dict;
    }
    case nlohmann::json::value_t::array: {
        py::list list;
        for (const auto& item : value) {
            list.append(jsonToPython(item));
        }
        return list;
    }
    case nlohmann::json::value_t::string: {
        const auto& text = value.get_ref<const std::string&>();
        return py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    }
    case nlohmann::json::value_t::boolean:
        return py::bool_(value.get<bool>());
    case nlohmann::json::value_t::number_integer:
        return py::int_(value.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
        return py::int_(value.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
        return py::float_(value.get<double>());
    default:
        return py::none();
    }
}

nlohmann::json assignmentValue(PyObject* value, std::string_view key) {
    // Bool is tested first: Python's bool is an int subclass with `__index__`, so it would
    // otherwise reach the integer branch and become 1 or 0.
    if (PyBool_Check(value)) {
        return value == Py_True;
    }
    if (PyFloat_Check(value)) {
        const double number = PyFloat_AS_DOUBLE(value);
        if (!std::isfinite(number)) {
            // JSON has no such numbers: refused here, as the strict parser refuses the text.
            const auto text = fmt::format("{}", number);
            throw vexa::host::Error(vexa::host::ErrorCode::InvalidValue,
                                    fmt::format("{}: {} is not a number a field takes", key, text),
                                    {{"key", std::string(key)}, {"value", text}});
        }
        return number;
    }
    if (PyUnicode_Check(value)) {
        Py_ssize_t size = 0;
        // Gives the UTF-8 bytes of the str. If they cannot be produced, for example with lone
        // surrogates, the Python error already set is raised.
        const char* text = PyUnicode_AsUTF8AndSize(value, &size);
        if (text == nullptr) {
            throw py::error_already_set();
        }
        return std::string(text, static_cast<std::size_t>(size));
    }
    if (PyIndex_Check(value)) {
        const auto number = py::reinterpret_steal<py::object>(PyNumber_Index(value));
        if (!number) {
            throw py::error_already_set();
        }
        int overflow = 0;
        // An int that fits int64 is returned as a signed JSON integer. Overflow is 1 above that
        // range and -1 below it.
        const long long small = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        if (overflow == 0) {
            return static_cast<int64_t>(small);
        }
        if (overflow > 0) {
            // Positive values up to the uint64 maximum survive as unsigned: 2**63 gives
            // 9223372036854775808.
            const unsigned long long large = PyLong_AsUnsignedLongLong(number.ptr());
            if (!PyErr_Occurred()) {
                return static_cast<uint64_t>(large);
            }
            PyErr_Clear();
        }
        // Beyond 64 bits: a number no field takes, refused as such.
        double huge = PyLong_AsDouble(number.ptr());
        if (huge == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            huge = std::copysign(HUGE_VAL, overflow);
        }
        return huge;
    }
    // The rejected value's repr goes into both the message and the error details.
    const auto repr = py::repr(py::handle(value)).cast<std::string>();
    throw vexa::host::Error(vexa::host::ErrorCode::InvalidValue,
                            fmt::format("{}: {} is not a value of this field (give an int, "
                                        "float, bool or str)",
                                        key, repr),
                            {{"key", std::string(key)}, {"value", repr}});
}

} // namespace vexa::python
