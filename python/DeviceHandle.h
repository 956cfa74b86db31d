#pragma once

#include "DeviceCore.h"
#include "DeviceListing.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vexa::python {

// What Python holds for an opened device (vexaapi.Device): the device itself (DeviceCore)
// and, for fast access from Python, each field's key as a Python string, a dict from key to
// field, and the names of enumeration entries. Used with the GIL held; it releases the GIL
// for every wait on the device.
class DeviceHandle {
public:
    explicit DeviceHandle(std::shared_ptr<DeviceCore> core);
    ~DeviceHandle();
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;

    const std::shared_ptr<DeviceCore>& core() const { return core_; }

    // d[key], d[key] = value, key in d: raw CPython slots (new reference or null, 0 or -1,
    // with the Python error set), so that a value costs no more than a few dict lookups.
    PyObject* getItem(PyObject* key);
    int setItem(PyObject* key, PyObject* value);
    int contains(PyObject* key);
    Py_ssize_t size() const { return static_cast<Py_ssize_t>(fields_.size()); }
    pybind11::list keys() const;

    pybind11::dict params(const std::string& prefix);
    pybind11::object describeField(const std::string& key);
    pybind11::dict meters(const std::optional<std::string>& prefix);
    pybind11::dict refresh();
    pybind11::dict set(const pybind11::dict& values);
    void commit();
    void saveProfile(const std::string& path);
    pybind11::object loadProfile(const std::string& path, bool dryRun);
    // The version the device runs afterwards; nothing when it stays in DFU mode.
    std::optional<std::string> updateFirmware(const std::string& path, pybind11::object progress,
                                              bool fallback, bool allowOlder);
    void close(bool commitStaged);
    DeviceInfo info();

    // The value of field `index` as Python sees it (an enumerated value by its entry's name).
    pybind11::object value(std::size_t index, const ORV::ParamValue& value) const;
    // The Python key string of field `index`.
    pybind11::object key(std::size_t index) const { return fields_.at(index).key; }

    // The per-field caches, built again after the device was opened again.
    void buildFields(const DeviceCore::Lock& lock);

private:
    struct Field {
        pybind11::object key;
        std::vector<std::pair<uint32_t, pybind11::object>> names;
        bool readable = false;
    };

    // Locks the device, letting other Python threads run while it waits.
    DeviceCore::Lock lock() const;
    std::optional<std::size_t> indexOf(PyObject* key) const;
    [[noreturn]] void keyNotFound(PyObject* key, const DeviceCore::Lock& lock) const;
    PyObject* newValue(std::size_t index, const ORV::ParamValue& value) const;

    std::shared_ptr<DeviceCore> core_;
    std::vector<Field> fields_;
    pybind11::dict index_;
};

} // namespace vexa::python
