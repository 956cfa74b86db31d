/*
 * Backs the Python Device object. Python keys map to field positions in index_. fields_ holds, for
 * each position, the interned key string, whether the field can be read, and the Python names of
 * its enumeration entries; buildFields fills all of these from the device's parameter list. Item
 * access and the bulk calls take the device mutex, read or stage values in DeviceCore, copy the
 * values out, and only then build Python objects. Calls that wait on the device release the GIL
 * while they wait. A firmware update rebuilds the caches because the parameter list may differ
 * afterwards.
 */
#include "DeviceHandle.h"

#include "ErrorTranslation.h"
#include "FieldInfo.h"
#include "PythonValue.h"

#include <VexaHost/DeviceSession.h>
#include <VexaHost/Error.h>
#include <VexaHost/FirmwareFile.h>
#include <VexaHost/MeterSelection.h>
#include <VexaHost/ParameterText.h>
#include <VexaHost/ProfilePlan.h>
#include <VexaHost/Version.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace py = pybind11;

namespace vexa::python {

using vexa::host::Error;
using vexa::host::ErrorCode;

namespace {

// Reads the whole file as bytes. A file that cannot be opened is reported as FileError, with the
// system's reason and the path attached.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw Error(ErrorCode::FileError,
                    fmt::format("cannot read {}: {}", path, std::strerror(errno)),
                    {{"file", path}});
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces `path` only once the new text is complete on disk: a full disk or a crash leaves
// the old file as it was.
void writeTextAtomically(const std::string& path, const std::string& text) {
    // Raises FileError for whatever errno holds when it is called, so callers must set errno to
    // the real reason first.
    const auto fail = [&](const char* what) {
        throw Error(ErrorCode::FileError,
                    fmt::format("cannot {} {}: {}", what, path, std::strerror(errno)),
                    {{"file", path}});
    };
    std::string temporary = path + ".XXXXXX";
    // mkstemp replaces the XXXXXX with a unique suffix in place and creates the file beside
    // `path`, so the later rename stays in the same directory.
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        fail("write");
    }
    const char* data = text.data();
    std::size_t left = text.size();
    bool ok = true;
    // write may accept fewer bytes than asked, so the loop advances by what was written until
    // nothing is left; a call interrupted by a signal is retried.
    while (left > 0) {
        const auto written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            ok = false;
            break;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    // mkstemp creates the file readable by its owner only, so it is widened to 0644 before it
    // replaces the old file; fsync puts the bytes on disk before the rename makes them visible.
    ok = ok && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    // Saved because close can overwrite errno, and the earlier failure is the one to report.
    const int savedErrno = errno;
    ::close(fd);
    if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
        // If every step before the rename succeeded, the failure is the rename's own errno;
        // otherwise it is the errno saved before close.
        const int reason = ok ? errno : savedErrno;
        ::unlink(temporary.c_str());
        // Restored because unlink may have changed errno before fail reads it.
        errno = reason;
        fail("write");
    }
}

// Gives the number used to match enumeration entries. Alternatives 0 and 1 become unsigned, so an
// int32 of -1 becomes 4294967295; alternative 4 becomes 1 or 0. Any other alternative has no
// number and is shown without names.
std::optional<uint32_t> numberOf(const ORV::ParamValue& value) {
    switch (value.index()) {
    case 0:
        return static_cast<uint32_t>(*std::get_if<int32_t>(&value));
    case 1:
        return *std::get_if<uint32_t>(&value);
    case 4:
        return *std::get_if<bool>(&value) ? 1u : 0u;
    default:
        return std::nullopt;
    }
}

} // namespace

// Builds the caches while holding the device's mutex, so the parameter list cannot change while it
// is read.
DeviceHandle::DeviceHandle(std::shared_ptr<DeviceCore> core) : core_(std::move(core)) {
    DeviceCore::Lock lock(core_->mutex());
    buildFields(lock);
}

DeviceHandle::~DeviceHandle() {
    // The device closes when the last of its users (a watch may still tick) lets it go.
    fields_.clear();
}

// Position i in fields_ and in index_ always matches position i in the core's parameter list; the
// caches are rebuilt whole, never patched.
void DeviceHandle::buildFields(const DeviceCore::Lock& lock) {
    fields_.clear();
    index_ = py::dict();
    const auto& params = core_->params(lock);
    fields_.reserve(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        const auto& param = params[i];
        const auto keyView = param.key();
        PyObject* key =
            PyUnicode_FromStringAndSize(keyView.data(), static_cast<Py_ssize_t>(keyView.size()));
        if (key == nullptr) {
            throw py::error_already_set();
        }
        // Interning lets equal Python strings share this object, so lookups in index_ can often
        // match by identity.
        PyUnicode_InternInPlace(&key);
        Field field;
        field.key = py::reinterpret_steal<py::object>(key);
        field.readable = param.isReadable();
        if (const auto entries = param.getEnum()) {
            for (const auto& entry : *entries) {
                // Entry names become Python strings once here, so reading an enumerated value
                // creates no new string.
                field.names.emplace_back(entry.value, py::str(std::string(entry.name)));
            }
        }
        // A key that appears twice maps to its last position.
        index_[field.key] = py::int_(i);
        fields_.push_back(std::move(field));
    }
}

DeviceCore::Lock DeviceHandle::lock() const {
    // Tried first without waiting, so a call from inside this thread's own update can be told
    // apart from ordinary contention.
    DeviceCore::Lock lock(core_->mutex(), std::try_to_lock);
    if (!lock.owns_lock() && core_->isBusyOnThisThread()) {
        // A progress callback of this device's own firmware update.
        throw Error(ErrorCode::Usage,
                    fmt::format("{} is busy with its firmware update: it cannot be used from "
                                "the update's progress callback",
                                core_->id().serialNumber));
    }
    if (!lock.owns_lock()) {
        // A watch is ticking (or another thread uses the device): wait without the GIL.
        py::gil_scoped_release release;
        lock.lock();
    }
    return lock;
}

std::optional<std::size_t> DeviceHandle::indexOf(PyObject* key) const {
    // Returns a borrowed reference. Null with no error set means the key is absent; an unhashable
    // key leaves an error set, which is raised.
    PyObject* found = PyDict_GetItemWithError(index_.ptr(), key);
    if (found == nullptr) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return std::nullopt;
    }
    return static_cast<std::size_t>(PyLong_AsSsize_t(found));
}

void DeviceHandle::keyNotFound(PyObject* key, const DeviceCore::Lock& lock) const {
    // A key that is not a str is a type error, not a missing key.
    if (!PyUnicode_Check(key)) {
        throw py::type_error(fmt::format("keys are str, not {}", Py_TYPE(key)->tp_name));
    }
    // A closed or failed device reports that before any key lookup.
    core_->checkUsable(lock);
    // The host layer names the nearest keys.
    vexa::host::parameterOf(*core_->session(lock), py::handle(key).cast<std::string>());
    // Reached only when parameterOf returns without throwing.
    throw Error(ErrorCode::KeyNotFound, fmt::format("no key {}", py::str(key).cast<std::string>()));
}

PyObject* DeviceHandle::newValue(std::size_t index, const ORV::ParamValue& value) const {
    // Entries are searched one by one; a number that matches no entry, such as 7 when the entries
    // are 0 to 3, falls through to the plain number.
    const auto& names = fields_[index].names;
    if (!names.empty()) {
        if (const auto number = numberOf(value)) {
            for (const auto& [entry, name] : names) {
                if (entry == *number) {
                    return py::object(name).release().ptr();
                }
            }
        }
    }
    return newPythonValue(value);
}

py::object DeviceHandle::value(std::size_t index, const ORV::ParamValue& value) const {
    PyObject* object = newValue(index, value);
    if (object == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(object);
}

PyObject* DeviceHandle::getItem(PyObject* key) {
    try {
        // Looked up before locking: the key cache belongs to the handle, so a known key costs one
        // dict lookup.
        const auto index = indexOf(key);
        auto lock = this->lock();
        if (!index) {
            keyNotFound(key, lock);
        }
        core_->checkUsable(lock);
        if (!fields_[*index].readable) {
            const auto text = py::str(key).cast<std::string>();
            throw Error(ErrorCode::WriteOnly,
                        fmt::format("{} cannot be read: it is write-only", text), {{"key", text}});
        }
        // A staged value hides the device's value, so reading d[k] right after d[k] = v gives v
        // before v is written.
        const ORV::ParamValue* staged = core_->staged(lock, *index);
        const ORV::ParamValue value = staged ? *staged : core_->params(lock)[*index].get();
        // Released before the Python object is built, since that step only needs the copied value
        // and fields_.
        lock.unlock();
        return newValue(*index, value);
    } catch (...) {
        // Every C++ exception becomes the Python error; returning null tells CPython that an error
        // is set.
        raiseCurrentException(std::current_exception());
        return nullptr;
    }
}

int DeviceHandle::setItem(PyObject* key, PyObject* value) {
    try {
        // CPython passes a null value for del d[key].
        if (value == nullptr) {
            throw py::type_error("parameters cannot be deleted");
        }
        const auto index = indexOf(key);
        if (!index) {
            auto lock = this->lock();
            keyNotFound(key, lock);
        }
        const auto& field = fields_[*index];
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(field.key.ptr(), &size);
        // The Python value is converted before the device is locked, so a conversion error leaves
        // nothing staged.
        auto json = assignmentValue(value, std::string_view(text, static_cast<std::size_t>(size)));
        auto lock = this->lock();
        // The value is only staged here; later reads through getItem and params already see it.
        core_->stage(lock, *index, std::move(json));
        return 0;
    } catch (...) {
        raiseCurrentException(std::current_exception());
        return -1;
    }
}

int DeviceHandle::contains(PyObject* key) {
    try {
        // Answers from the key cache alone, without locking or touching the device.
        return indexOf(key) ? 1 : 0;
    } catch (...) {
        raiseCurrentException(std::current_exception());
        return -1;
    }
}

// Keys come in the order of the parameter list.
py::list DeviceHandle::keys() const {
    py::list keys;
    for (const auto& field : fields_) {
        keys.append(field.key);
    }
    return keys;
}

py::dict DeviceHandle::params(const std::string& prefix) {
    auto lock = this->lock();
    core_->checkUsable(lock);
    const auto& params = core_->params(lock);
    // An empty prefix and "/" both select every field.
    const bool everything = prefix.empty() || prefix == "/";
    py::dict values;
    PyObject* dict = values.ptr();
    bool any = false;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        const auto& field = fields_[i];
        if (!everything && !vexa::host::isUnder(params[i].key(), prefix)) {
            continue;
        }
        // Counted before the readable check, so a prefix that matches only write-only fields gives
        // an empty dict rather than an error.
        any = true;
        if (!field.readable) {
            continue;
        }
        const ORV::ParamValue* staged = core_->staged(lock, i);
        PyObject* value = newValue(i, staged ? *staged : params[i].get());
        // PyDict_SetItem does not take over the reference, so the reference is dropped here on
        // both the success and the failure path.
        if (value == nullptr || PyDict_SetItem(dict, field.key.ptr(), value) != 0) {
            Py_XDECREF(value);
            throw py::error_already_set();
        }
        Py_DECREF(value);
    }
    // No field matched, so parameterOf is asked about the prefix to let the host layer raise its
    // not-found error; if it returns, the empty dict is returned.
    if (!any && !everything) {
        vexa::host::parameterOf(*core_->session(lock), prefix);
    }
    return values;
}

py::object DeviceHandle::describeField(const std::string& key) {
    auto lock = this->lock();
    core_->checkUsable(lock);
    const auto param = vexa::host::parameterOf(*core_->session(lock), key);
    const auto json = vexa::host::fieldJson(param);
    FieldInfo info;
    info.key = key;
    info.type = json.at("type").get<std::string>();
    info.readable = param.isReadable();
    info.writable = param.isWritable();
    info.access = vexa::host::accessOf(param);
    // When limits is present it must hold min, max and step; at() throws otherwise.
    if (const auto limits = json.find("limits"); limits != json.end()) {
        info.min = jsonToPython(limits->at("min"));
        info.max = jsonToPython(limits->at("max"));
        info.step = jsonToPython(limits->at("step"));
    }
    info.range = vexa::host::humanRange(param);
    if (const auto unit = json.find("unit"); unit != json.end()) {
        info.unit = unit->get<std::string>();
    }
    if (const auto entries = param.getEnum()) {
        // An enumerated field gets a list even if it has no entries, so a missing list means the
        // field is not an enumeration.
        info.names.emplace();
        for (const auto& entry : *entries) {
            info.names->push_back(std::string(entry.name));
        }
    }
    if (const auto length = json.find("length"); length != json.end()) {
        info.length = length->get<std::size_t>();
    }
    info.description = vexa::host::descriptionOf(param);
    return py::cast(std::move(info));
}

py::dict DeviceHandle::meters(const std::optional<std::string>& prefix) {
    // Values are copied out under the lock and become Python objects only once the GIL is held
    // again.
    std::vector<std::pair<std::size_t, ORV::ParamValue>> values;
    {
        // The GIL is released before the device lock is taken, so a watch tick holding that lock
        // cannot stall other Python threads.
        py::gil_scoped_release release;
        DeviceCore::Lock lock(core_->mutex());
        core_->checkUsable(lock);
        const auto& params = core_->params(lock);
        const auto meters = vexa::host::meterParams(*core_->session(lock), prefix.value_or(""));
        core_->read(lock, meters);
        for (const auto& meter : meters) {
            // Each meter is matched to its field position by key; a meter whose key is not in the
            // list is left out.
            for (std::size_t i = 0; i < params.size(); ++i) {
                if (params[i].key() == meter.key()) {
                    values.emplace_back(i, meter.get());
                    break;
                }
            }
        }
    }
    py::dict result;
    for (const auto& [index, value] : values) {
        result[fields_[index].key] = this->value(index, value);
    }
    return result;
}

py::dict DeviceHandle::refresh() {
    std::vector<std::pair<std::size_t, ORV::ParamValue>> changes;
    {
        py::gil_scoped_release release;
        DeviceCore::Lock lock(core_->mutex());
        // Only the positions that changed come back, so the result holds just the fields that
        // differ.
        const auto changed = core_->refresh(lock);
        const auto& params = core_->params(lock);
        for (const auto index : changed) {
            changes.emplace_back(index, params[index].get());
        }
    }
    py::dict result;
    for (const auto& [index, value] : changes) {
        result[fields_[index].key] = this->value(index, value);
    }
    return result;
}

py::dict DeviceHandle::set(const py::dict& values) {
    std::vector<vexa::host::Assignment> assignments;
    // Every value is converted before the device is touched, so one bad key or value raises with
    // nothing applied.
    for (const auto& [key, value] : values) {
        if (!PyUnicode_Check(key.ptr())) {
            throw py::type_error(fmt::format("keys are str, not {}", Py_TYPE(key.ptr())->tp_name));
        }
        auto text = key.cast<std::string>();
        auto json = assignmentValue(value.ptr(), text);
        assignments.push_back({std::move(text), std::move(json)});
    }
    std::vector<std::pair<std::size_t, ORV::ParamValue>> results;
    {
        py::gil_scoped_release release;
        DeviceCore::Lock lock(core_->mutex());
        // The device's report decides what is returned: each applied setting is mapped to its
        // field by key.
        const auto report = core_->apply(lock, std::move(assignments));
        const auto& params = core_->params(lock);
        for (const auto& setting : report.settings) {
            for (std::size_t i = 0; i < params.size(); ++i) {
                if (params[i].key() == setting.param.key()) {
                    // What the device reports now; a trigger's value as it was sent.
                    results.emplace_back(i, setting.param.isReadable() ? setting.param.get()
                                                                       : setting.value);
                    break;
                }
            }
        }
    }
    py::dict result;
    for (const auto& [index, value] : results) {
        result[fields_[index].key] = this->value(index, value);
    }
    return result;
}

void DeviceHandle::commit() {
    // Waits on the mutex directly, with the GIL released.
    py::gil_scoped_release release;
    DeviceCore::Lock lock(core_->mutex());
    core_->commit(lock);
}

void DeviceHandle::saveProfile(const std::string& path) {
    py::gil_scoped_release release;
    std::string text;
    {
        // Only producing the text needs the device; the file is written after the lock is dropped.
        DeviceCore::Lock lock(core_->mutex());
        text = core_->profileText(lock);
    }
    writeTextAtomically(path, text);
}

py::object DeviceHandle::loadProfile(const std::string& path, bool dryRun) {
    nlohmann::json report;
    {
        py::gil_scoped_release release;
        // The file is read before the device is locked, so an unreadable file fails without
        // touching the device.
        const auto text = readText(path);
        DeviceCore::Lock lock(core_->mutex());
        const auto application = core_->loadProfile(lock, text, path, dryRun);
        report = vexa::host::loadPlanJson(application.plan, dryRun);
        // The device's API version is added to the plan's report before the report becomes a
        // Python dict.
        report["api"] = application.deviceApi;
    }
    return jsonToPython(report);
}

std::optional<std::string> DeviceHandle::updateFirmware(const std::string& path,
                                                        py::object progress, bool fallback,
                                                        bool allowOlder) {
    vexa::host::FirmwareUpdateResult result;
    try {
        vexa::host::FirmwareUpdateOptions options;
        options.fallback = fallback;
        options.allowOlder = allowOlder;
        vexa::host::FirmwareProgress report;
        if (!progress.is_none()) {
            // `progress` is captured by reference; it stays alive until this method returns, and
            // the update finishes before then.
            report = [&progress](std::size_t sent, std::size_t total) {
                // The update runs without the GIL, so the callback takes the GIL back for each
                // call.
                py::gil_scoped_acquire acquire;
                try {
                    progress(sent, total);
                } catch (py::error_already_set& e) {
                    // The download goes on (half an image is worse); the error is reported.
                    e.discard_as_unraisable("vexaapi progress callback");
                }
            };
        }
        py::gil_scoped_release release;
        const auto file = vexa::host::readFirmwareFile(path);
        DeviceCore::Lock lock(core_->mutex());
        result = core_->updateFirmware(lock, file, options, report);
    } catch (py::error_already_set&) {
        // Python errors pass through unchanged, without rebuilding the caches.
        throw;
    } catch (...) {
        // Rebuilt for the device as it is now: the update may have restarted it.
        try {
            // Any failure in the rebuild is ignored, so the error raised is the update's own.
            auto lock = this->lock();
            buildFields(lock);
        } catch (...) {
        }
        raiseCurrentException(std::current_exception(), true);
        // raiseCurrentException sets the Python error; throwing error_already_set passes it on to
        // pybind11.
        throw py::error_already_set();
    }
    {
        auto lock = this->lock();
        // The parameter list may differ after an update, so the caches are rebuilt before anything
        // reads them.
        buildFields(lock);
    }
    for (const auto& warning : result.warnings) {
        // Each host warning becomes a RuntimeWarning; when warnings are set to raise as errors,
        // the first one ends the call with that error.
        if (PyErr_WarnEx(PyExc_RuntimeWarning, warning.c_str(), 1) != 0) {
            throw py::error_already_set();
        }
    }
    if (!result.now) {
        return std::nullopt;
    }
    return vexa::host::versionText(*result.now);
}

void DeviceHandle::close(bool commitStaged) {
    // Releases the GIL before waiting for the device, as commit does.
    py::gil_scoped_release release;
    DeviceCore::Lock lock(core_->mutex());
    core_->close(lock, commitStaged);
}

DeviceInfo DeviceHandle::info() {
    auto lock = this->lock();
    return describe(core_->id(), core_->info(lock), core_->session(lock));
}

} // namespace vexa::python
