/*
 * Keeps one process-wide USB stack behind a mutex, creating the Linux stack lazily and letting
 * callers replace it.
 */
#include "transport/usb/UsbOsInstaller.h"

#include "transport/usb/linux/LinuxUsbOs.h"

#include <mutex>

namespace Pellix {

namespace {
std::mutex installerMutex;
std::shared_ptr<IUsbOs>& installed() {
    static std::shared_ptr<IUsbOs> os;
    return os;
}
} // namespace

std::shared_ptr<IUsbOs> ActiveUsbOs() {
    std::lock_guard lock(installerMutex);
    auto& os = installed();
    // After InstallUsbOs(nullptr) the next call lands here.
    if (!os) {
        os = std::make_shared<LinuxUsbOs>();
    }
    return os;
}

void InstallUsbOs(std::shared_ptr<IUsbOs> os) {
    std::lock_guard lock(installerMutex);
    installed() = std::move(os);
}

} // namespace Pellix
