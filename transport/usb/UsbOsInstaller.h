#pragma once

#include "transport/usb/IUsbOs.h"

#include <memory>

// Which USB stack the process uses. The Linux stack is the default and is created on first
// use; a test, the tool or a host installs another one (the emulated bus) before it opens
// anything. Objects that already hold handles keep the stack they got them from, so a
// later install only affects what is enumerated or opened afterwards. Nothing reads an
// environment variable for this.
namespace Pellix {

// The installed stack; creates the Linux stack when none is installed. Thread-safe.
std::shared_ptr<IUsbOs> ActiveUsbOs();
// Installs a stack for the whole process; nullptr returns to the Linux stack. Thread-safe.
void InstallUsbOs(std::shared_ptr<IUsbOs> os);

} // namespace Pellix
