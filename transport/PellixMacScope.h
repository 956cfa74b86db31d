#pragma once

#include "transport/usb/UsbDeviceEnumerator.h"

namespace ORV {

// The device listing that every native backend shares: each enumerate replaces its
// snapshot and each open searches the latest one.
class PellixMacScope : public Pellix::UsbDeviceEnumerator {};

} // namespace ORV
