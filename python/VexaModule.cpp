// The compiled part of the vexaapi package. The package's __init__.py re-exports what is
// bound here; the classes of an opened device are bound in DeviceBindings.cpp.

#include "Bindings.h"
#include "DeviceHandle.h"
#include "DeviceListing.h"
#include "DeviceWatch.h"
#include "ErrorTranslation.h"
#include "HotplugMonitor.h"
#include "ProcessDevices.h"

#include <VexaHost/EmulatedDevices.h>
#include <VexaHost/FirmwareFile.h>
#include <VexaHost/ModelNames.h>
#include <VexaHost/Version.h>

#include <VexaAPI/VexaAPI.h>

#include <pybind11/stl.h>

namespace py = pybind11;
using namespace vexa::python;

namespace {

// vexaapi.emulated(): emulated devices on the in-process bus from now until close().
class Emulation {
public:
    // Claims the process-wide emulated bus; a second open `Emulation` makes `beginEmulated` throw
    // a usage error.
    explicit Emulation(const std::vector<std::string>& models)
        : devices_(ProcessDevices::instance().beginEmulated(models)) {}
    // Closing on destruction releases the bus even when Python drops the object without calling
    // `close`.
    ~Emulation() { close(); }
    Emulation(const Emulation&) = delete;
    Emulation& operator=(const Emulation&) = delete;

    // These go through `usable()`, so after `close` they raise a usage error instead of touching a
    // released bus.
    std::vector<std::string> serials() const { return usable().serials(); }
    bool unplug(const std::string& serial) { return usable().unplug(serial); }
    bool plug(const std::string& serial) { return usable().plug(serial); }
    // Idempotent: after the first call `devices_` is null. `endEmulated` compares pointers, so it
    // ends only the bus this object began.
    void close() {
        if (devices_) {
            ProcessDevices::instance().endEmulated(devices_);
            devices_.reset();
        }
    }

private:
    vexa::host::EmulatedDevices& usable() const {
        if (!devices_) {
            throw vexa::host::Error(vexa::host::ErrorCode::Usage,
                                    "the emulated devices were taken away (the block ended)");
        }
        return *devices_;
    }

    std::shared_ptr<vexa::host::EmulatedDevices> devices_;
};

// vexaapi.simulated(): the library's simulated devices are listed until close().
class Simulation {
public:
    // `ProcessDevices` counts open simulations, so nested blocks keep simulated devices listed
    // until the last one closes.
    Simulation() { ProcessDevices::instance().beginSimulated(); }
    ~Simulation() { close(); }
    Simulation(const Simulation&) = delete;
    Simulation& operator=(const Simulation&) = delete;
    // `open_` makes sure the count drops once, even when `close` is followed by the destructor.
    void close() {
        if (open_) {
            open_ = false;
            ProcessDevices::instance().endSimulated();
        }
    }

private:
    bool open_ = true;
};

// vexaapi.firmware_info(path).
struct FirmwareInfo {
    // Filled by `firmwareInfo`; the optional members read as None in Python when unset.
    std::string name;
    std::size_t size = 0;
    std::optional<std::string> format; // "dfu-suffix", "image-header"
    bool valid = false;
    std::string problem;
    std::optional<uint16_t> vid;
    std::optional<uint16_t> pid;
    std::optional<std::string> target;
    std::optional<std::string> model;
    std::optional<std::string> version;
    bool cabinet = false;
};

// Reads the file without the GIL, then fills the record with it. `valid` means the file names the
// device it is for. The model stays None when the host layer names it `"unknown"`. The version is
// the one the file installs when it gives one, else the holder's own version.
FirmwareInfo firmwareInfo(const std::string& path) {
    vexa::host::FirmwareFile file;
    {
        py::gil_scoped_release release;
        file = vexa::host::readFirmwareFile(path);
    }
    FirmwareInfo info;
    info.name = file.name;
    info.size = file.size;
    info.cabinet = file.cabinet.has_value();
    switch (file.format()) {
    case vexa::host::FirmwareFile::Format::DfuSuffix:
        info.format = "dfu-suffix";
        break;
    case vexa::host::FirmwareFile::Format::ImageHeader:
        info.format = "image-header";
        break;
    case vexa::host::FirmwareFile::Format::None:
        break;
    }
    info.valid = file.holder.has_value();
    info.problem = file.problem();
    if (file.holder) {
        info.vid = file.holder->vid;
        info.pid = file.holder->pid;
        info.target = vexa::host::targetText(file.holder->vid, file.holder->pid);
        const auto model = vexa::host::modelName({file.holder->vid, file.holder->pid, ""});
        if (model != "unknown") {
            info.model = model;
        }
        const auto version = file.installsVersion();
        info.version = vexa::host::versionText(version ? *version : file.holder->version);
    }
    return info;
}

// Opens without the GIL; the handle's Python caches are built with it.
std::unique_ptr<DeviceHandle> openDevice(const std::string& selector) {
    // The directory is taken under the GIL, which is quick. Building `DeviceCore`, which opens the
    // device, runs without the GIL, so other Python threads keep running.
    auto directory = ProcessDevices::instance().directory();
    std::shared_ptr<DeviceCore> core;
    {
        py::gil_scoped_release release;
        core = std::make_shared<DeviceCore>(std::move(directory), selector);
    }
    // `DeviceHandle` is built after the GIL is back, as it creates Python objects.
    return std::make_unique<DeviceHandle>(std::move(core));
}

} // namespace

PYBIND11_MODULE(_vexaapi, module) {
    module.doc() = "The compiled part of vexaapi; use the vexaapi package.";
    // Registered before any class, so exceptions from every binding below are translated.
    registerErrorTranslation();

    py::class_<DeviceInfo>(module, "DeviceInfo",
                           "A device as vexaapi.devices() lists it; open() opens it.")
        .def_readonly("serial", &DeviceInfo::serial)
        .def_readonly("model", &DeviceInfo::model)
        .def_readonly("mode", &DeviceInfo::mode, "\"APP\" or \"DFU\"; None when it failed")
        .def_readonly("api", &DeviceInfo::api, "The API version it speaks: \"2.3\"")
        .def_readonly("firmware", &DeviceInfo::firmware, "The firmware it runs: \"2.4.0\"")
        .def_readonly("manufacturer", &DeviceInfo::manufacturer)
        .def_readonly("product", &DeviceInfo::product)
        .def_readonly("location", &DeviceInfo::location, "Where it sits on the bus: \"0x01100000\"")
        .def_readonly("vid", &DeviceInfo::vid)
        .def_readonly("pid", &DeviceInfo::pid)
        .def_readonly("simulated", &DeviceInfo::simulated)
        .def_readonly("error", &DeviceInfo::error, "Why it could not be opened")
        .def(
            "open", [](const DeviceInfo& info) { return openDevice(info.serial); },
            "Opens the device (a context manager: closed, staged values written, at the end).")
        .def("__repr__", &DeviceInfo::repr);

    bindDevice(module);

    py::class_<HotplugEvent>(module, "HotplugEvent", "A device arrived or was removed.")
        .def_readonly("kind", &HotplugEvent::kind, "\"arrived\" or \"removed\"")
        .def_readonly("model", &HotplugEvent::model)
        .def_readonly("serial", &HotplugEvent::serial)
        .def_readonly("vid", &HotplugEvent::vid)
        .def_readonly("pid", &HotplugEvent::pid)
        .def_readonly("time", &HotplugEvent::time, "When, as time.time() gives it")
        .def("__repr__", &HotplugEvent::repr);

    // Without a callback the monitor queues events. Iterating waits without a limit, `get` returns
    // None after `timeout`, and leaving a `with` block closes it.
    py::class_<HotplugMonitor>(module, "HotplugMonitor")
        .def(py::init<py::object>(), py::arg("callback") = py::none())
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](HotplugMonitor& monitor) { return monitor.next(std::nullopt); })
        .def("get", &HotplugMonitor::next, py::arg("timeout") = py::none())
        .def("close", &HotplugMonitor::close)
        .def_property_readonly("errors", &HotplugMonitor::errors)
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](HotplugMonitor& monitor, py::args) { monitor.close(); });

    // A context manager: leaving the block, with or without an exception, ends the emulated bus.
    py::class_<Emulation>(module, "Emulation")
        .def(py::init<const std::vector<std::string>&>())
        .def_property_readonly("serials", &Emulation::serials)
        .def("unplug", &Emulation::unplug, py::arg("serial"))
        .def("plug", &Emulation::plug, py::arg("serial"))
        .def("close", &Emulation::close)
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Emulation& emulation, py::args) { emulation.close(); });

    py::class_<Simulation>(module, "Simulation")
        .def(py::init<>())
        .def("close", &Simulation::close)
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Simulation& simulation, py::args) { simulation.close(); });

    py::class_<FirmwareInfo>(module, "FirmwareInfo")
        .def_readonly("name", &FirmwareInfo::name)
        .def_readonly("size", &FirmwareInfo::size)
        .def_readonly("format", &FirmwareInfo::format)
        .def_readonly("valid", &FirmwareInfo::valid)
        .def_readonly("problem", &FirmwareInfo::problem)
        .def_readonly("vid", &FirmwareInfo::vid)
        .def_readonly("pid", &FirmwareInfo::pid)
        .def_readonly("target", &FirmwareInfo::target)
        .def_readonly("model", &FirmwareInfo::model)
        .def_readonly("version", &FirmwareInfo::version)
        .def_readonly("cabinet", &FirmwareInfo::cabinet)
        .def("__repr__", [](const FirmwareInfo& info) {
            // Valid files show model and version, with `?` for a missing one; other files show the
            // problem instead.
            return "<vexaapi.FirmwareInfo " + info.name + " " +
                   (info.valid ? info.model.value_or("?") + " " + info.version.value_or("?")
                               : "invalid: " + info.problem) +
                   ">";
        });

    module.def("devices", [] {
        const auto directory = ProcessDevices::instance().directory();
        // The listing runs without the GIL on a directory taken while the GIL was held.
        py::gil_scoped_release release;
        return listDevices(directory);
    });
    module.def("open", &openDevice, py::arg("selector"));
    module.def("firmware_info", &firmwareInfo, py::arg("path"));
    module.def("emulated_models", [] { return ORV::Emulation::emulatedVexaModels(); });
    module.def("library_version", [] { return std::string(vexaapi_getVersionAsStr()); });
    // Closes monitors first and then device watches, so their threads end before the interpreter
    // does.
    module.def("_close_all", [] {
        HotplugMonitor::closeAll();
        DeviceWatch::closeAll();
    });
}
