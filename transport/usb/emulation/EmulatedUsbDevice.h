#pragma once

// The interface of an emulated device is public so that hosts can plug their own devices
// into the emulated bus; adapters and the family's emulated devices include it from here.
#include <VexaAPI/EmulatedUsbDevice.h>
