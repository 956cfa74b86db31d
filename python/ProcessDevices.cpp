#include "ProcessDevices.h"

#include <VexaHost/Error.h>

namespace vexa::python {

ProcessDevices& ProcessDevices::instance() {
    // Never destroyed: Python may still release devices while the process ends.
    static auto* devices = new ProcessDevices;
    return *devices;
}

vexa::host::DeviceDirectory ProcessDevices::directory() const {
    std::lock_guard lock(mutex_);
    return vexa::host::DeviceDirectory(simulated_ > 0, emulated_ != nullptr);
}

void ProcessDevices::beginSimulated() {
    std::lock_guard lock(mutex_);
    ++simulated_;
}

void ProcessDevices::endSimulated() {
    std::lock_guard lock(mutex_);
    if (simulated_ > 0) {
        --simulated_;
    }
}

std::shared_ptr<vexa::host::EmulatedDevices>
ProcessDevices::beginEmulated(const std::vector<std::string>& models) {
    std::lock_guard lock(mutex_);
    if (emulated_) {
        throw vexa::host::Error(vexa::host::ErrorCode::Usage,
                                "an emulated() block is already open: the emulated bus stands in "
                                "for the whole process, so blocks cannot nest");
    }
    emulated_ = std::make_shared<vexa::host::EmulatedDevices>(models);
    return emulated_;
}

void ProcessDevices::endEmulated(const std::shared_ptr<vexa::host::EmulatedDevices>& devices) {
    std::shared_ptr<vexa::host::EmulatedDevices> ending;
    {
        std::lock_guard lock(mutex_);
        if (emulated_ != devices) {
            return;
        }
        ending = std::move(emulated_);
    }
    // Uninstalls the bus; devices still open keep the bus they opened on and fail from now.
    ending.reset();
}

} // namespace vexa::python
