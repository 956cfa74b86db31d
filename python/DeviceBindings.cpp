/*
 * Registers the Python classes FieldInfo, DeviceWatch and Device, with most Device methods
 * forwarded to DeviceHandle through pybind11. Indexing, assignment, len() and `in` bypass
 * pybind11. Once the class exists, C functions are written into its heap type's mapping and
 * sequence slots, and each one finds the DeviceHandle inside the Python instance through handleOf.
 */
#include "Bindings.h"
#include "DeviceHandle.h"
#include "DeviceWatch.h"
#include "FieldInfo.h"

#include <pybind11/stl.h>

namespace py = pybind11;

namespace vexa::python {

namespace {

// In pybind11's simple layout, holder slot 0 holds the C++ value pointer. While that pointer is
// null, or for any other layout, the generic cast looks the handle up instead.
DeviceHandle& handleOf(PyObject* self) {
    // Device objects are made only here, with one C++ value each: the pointer sits in the
    // instance itself.
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    if (instance->simple_layout && instance->simple_value_holder[0] != nullptr) {
        return *static_cast<DeviceHandle*>(instance->simple_value_holder[0]);
    }
    return *py::handle(self).cast<DeviceHandle*>();
}

// d[key], d[key] = value and len(d) go straight to the handle, without pybind11's argument
// dispatch: a read then costs little more than the dict lookups it makes.
PyObject* subscript(PyObject* self, PyObject* key) {
    // Whatever getItem returns goes back to CPython as is, so it must be a new reference, or null
    // with a Python error set; the get() binding below steals that same reference.
    return handleOf(self).getItem(key);
}

// CPython calls this slot with a null value for `del d[key]`, and setItem receives that null
// unchanged; its 0 or -1 is the slot's result.
int assignSubscript(PyObject* self, PyObject* key, PyObject* value) {
    return handleOf(self).setItem(key, value);
}

Py_ssize_t length(PyObject* self) {
    return handleOf(self).size();
}

// sq_contains must answer 1, 0, or -1 with an error set, so contains() answers in those terms.
int contains(PyObject* self, PyObject* key) {
    return handleOf(self).contains(key);
}

} // namespace

void bindDevice(py::module_& module) {
    py::class_<FieldInfo>(module, "FieldInfo", "What a parameter is: Device.describe(key).")
        .def_readonly("key", &FieldInfo::key)
        .def_readonly("type", &FieldInfo::type, "\"int\", \"uint\", \"float\", \"str\" or \"bool\"")
        .def_readonly("access", &FieldInfo::access, "\"rw\", \"r-\" or \"-w\"")
        .def_readonly("readable", &FieldInfo::readable)
        .def_readonly("writable", &FieldInfo::writable)
        .def_readonly("min", &FieldInfo::min)
        .def_readonly("max", &FieldInfo::max)
        .def_readonly("step", &FieldInfo::step)
        .def_readonly("range", &FieldInfo::range, "The range as people read it: \"0 to 80 dB\"")
        .def_readonly("unit", &FieldInfo::unit)
        .def_readonly("names", &FieldInfo::names, "The entries of an enumeration")
        .def_readonly("length", &FieldInfo::length, "The longest text a text field takes")
        .def_readonly("description", &FieldInfo::description)
        .def("__repr__", [](const FieldInfo& info) {
            // With key k, type float, access rw and range "0 to 80 dB", this gives
            // "<vexaapi.FieldInfo k float rw 0 to 80 dB>"; an empty range adds nothing, not even
            // the space.
            return "<vexaapi.FieldInfo " + info.key + " " + info.type + " " + info.access +
                   (info.range.empty() ? "" : " " + info.range) + ">";
        });

    // Iterating waits for each change with no timeout, and leaving a `with` block closes the watch
    // whether or not an exception ended it.
    py::class_<DeviceWatch>(module, "DeviceWatch",
                            "Changes of a device as (key, value) pairs, from a thread that "
                            "ticks the device; Device.watch().")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](DeviceWatch& watch) { return watch.next(std::nullopt); })
        .def("get", &DeviceWatch::next, py::arg("timeout") = py::none(),
             "The next change as (key, value), or None after `timeout` seconds without one.")
        .def("close", &DeviceWatch::close, "Stops ticking.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](DeviceWatch& watch, py::args) { watch.close(); });

    py::class_<DeviceHandle> device(module, "Device", py::dynamic_attr());
    device.def("keys", &DeviceHandle::keys, "Every key of the device, in catalogue order.")
        .def("__iter__",
             [](const DeviceHandle& handle) { return handle.keys().attr("__iter__")(); })
        .def(
            "get",
            [](DeviceHandle& handle, py::object key, py::object fallback) -> py::object {
                // Checking contains first turns a missing key into the fallback instead of the
                // error that indexing would raise. getItem's new reference is stolen so it is not
                // counted twice.
                if (!handle.contains(key.ptr())) {
                    return fallback;
                }
                return py::reinterpret_steal<py::object>(handle.getItem(key.ptr()));
            },
            py::arg("key"), py::arg("default") = py::none())
        .def("params", &DeviceHandle::params, py::arg("prefix") = "/")
        .def("describe", &DeviceHandle::describeField, py::arg("key"))
        .def("meters", &DeviceHandle::meters, py::arg("prefix") = py::none())
        .def("refresh", &DeviceHandle::refresh)
        .def("set", &DeviceHandle::set, py::arg("values"))
        .def("commit", &DeviceHandle::commit)
        .def(
            "watch",
            [](py::object self, double interval) {
                // The watch receives the Python Device object, not the handle. Seconds become
                // whole milliseconds by truncation: 0.05 gives 50 ms, and 0.0015 gives 1 ms.
                return std::make_unique<DeviceWatch>(
                    self, std::chrono::milliseconds(static_cast<int64_t>(interval * 1000.0)));
            },
            py::arg("interval") = 0.05)
        .def("save_profile", &DeviceHandle::saveProfile, py::arg("path"))
        .def("load_profile", &DeviceHandle::loadProfile, py::arg("path"),
             py::arg("dry_run") = false)
        .def("update_firmware", &DeviceHandle::updateFirmware, py::arg("path"),
             py::arg("progress") = py::none(), py::arg("fallback") = false,
             py::arg("allow_older") = false)
        .def("close", &DeviceHandle::close, py::arg("commit") = true)
        .def_property_readonly("info", &DeviceHandle::info)
        .def_property_readonly(
            "serial", [](const DeviceHandle& handle) { return handle.core()->id().serialNumber; })
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__",
             [](DeviceHandle& handle, py::object type, py::object, py::object) {
                 // After an exception the staged values are dropped, not written.
                 handle.close(type.is_none());
             })
        .def("__repr__", [](DeviceHandle& handle) {
            const auto info = handle.info();
            return "<vexaapi.Device " + info.model + " " + info.serial + ">";
        });

    // The mapping protocol, set on the type itself (see subscript above).
    auto* type = reinterpret_cast<PyHeapTypeObject*>(device.ptr());
    // This is done after pybind11 has made the type. The slot tables live inside the
    // PyHeapTypeObject, and tp_as_mapping and tp_as_sequence must point at them for CPython to use
    // them.
    type->as_mapping.mp_subscript = &subscript;
    type->as_mapping.mp_ass_subscript = &assignSubscript;
    type->as_mapping.mp_length = &length;
    type->as_sequence.sq_contains = &contains;
    type->ht_type.tp_as_mapping = &type->as_mapping;
    type->ht_type.tp_as_sequence = &type->as_sequence;
    // Tells CPython the type changed, so cached lookups for it are dropped.
    PyType_Modified(&type->ht_type);
}

} // namespace vexa::python
