#pragma once

#include <optional>
#include <string>

namespace Pellix {

// The number of the sound card that the kernel's audio driver made for a USB device: the
// card that udev lists in subsystem "sound" directly under one of the device's interfaces
// (the card's parent is the interface, its grandparent the device at `deviceSyspath`).
// Cards of other devices never match, also when they have the same vendor and product.
// Nothing when the device has no card (no audio driver bound, module not loaded).
std::optional<unsigned> FindSoundCardOfUsbDevice(const std::string& deviceSyspath);

// The card number of a sysfs card name ("card3" gives 3); nothing for other names
// ("controlC3", "pcmC3D0p").
std::optional<unsigned> SoundCardNumber(const char* sysname);

} // namespace Pellix
