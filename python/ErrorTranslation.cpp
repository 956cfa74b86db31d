/*
 * Turns C++ failures into Python exceptions. A host error becomes a Python object built by the
 * `_make` factory of `vexaapi._errors` from its code name, message, details and causes, and that
 * object is raised with its own type. Other exceptions are first wrapped as host errors or mapped
 * to built-in Python errors. `registerErrorTranslation` hooks this into pybind11, so exceptions
 * leaving bound functions take the same path.
 */
#include "ErrorTranslation.h"

#include "PythonValue.h"

#include <VexaAPI/VexaAPI.h>

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace vexa::python {

namespace {

// Builds the object depth-first: each cause is converted by the same function before its parent,
// so a chain of causes arrives as a list of nested Python objects. Details that do not come out as
// a dict, such as a JSON array or number, are replaced by an empty dict.
py::object errorObject(const vexa::host::Error& error, bool firmware) {
    // Kept for the life of the process: the classes are needed until the last error.
    static PyObject* make = [] {
        return py::object(py::module_::import("vexaapi._errors").attr("_make")).release().ptr();
    }();
    py::list causes;
    for (const auto& cause : error.causes()) {
        causes.append(errorObject(cause, firmware));
    }
    py::object details = jsonToPython(error.details());
    if (!py::isinstance<py::dict>(details)) {
        details = py::dict();
    }
    return py::reinterpret_borrow<py::object>(make)(
        std::string(vexa::host::errorCodeName(error.code())), std::string(error.what()), details,
        causes, firmware);
}

} // namespace

void raisePythonError(const vexa::host::Error& error, bool firmware) {
    try {
        const auto object = errorObject(error, firmware);
        // The type is read from the object `_make` returned, so the raised class is whatever
        // `vexaapi._errors` picked for the code.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(object.ptr())), object.ptr());
    } catch (py::error_already_set& e) {
        // The exception classes themselves failed (a broken installation): say so.
        e.restore();
    }
}

void raiseCurrentException(std::exception_ptr exception, bool firmware) {
    using vexa::host::Error;
    using vexa::host::ErrorCode;
    try {
        std::rethrow_exception(exception);
    } catch (const Error& e) {
        raisePythonError(e, firmware);
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const py::builtin_exception& e) {
        e.set_error();
    } catch (const ORV::Exceptions::USBBackendException& e) {
        // This clause sits ahead of the generic `std::exception` clause, so a backend failure
        // surfaces as a device failure rather than an internal error.
        raisePythonError(Error(ErrorCode::DeviceFailure, e.what()), firmware);
    } catch (const std::bad_alloc&) {
        // `std::bad_alloc` is caught before `std::exception` so that it becomes Python's
        // `MemoryError` instead of an internal error.
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raisePythonError(Error(ErrorCode::Internal, e.what()), firmware);
    } catch (...) {
        raisePythonError(Error(ErrorCode::Internal, "unknown failure"), firmware);
    }
}

void registerErrorTranslation() {
    py::register_exception_translator([](std::exception_ptr exception) {
        if (!exception) {
            return;
        }
        // pybind11's own exceptions keep their Python types.
        try {
            std::rethrow_exception(exception);
        } catch (py::error_already_set&) {
            throw;
        } catch (const py::builtin_exception&) {
            throw;
        } catch (...) {
            // Everything else goes through the host-error path with `firmware` left false, since
            // no operation kind is known at this level.
            raiseCurrentException(std::current_exception());
        }
    });
}

} // namespace vexa::python
