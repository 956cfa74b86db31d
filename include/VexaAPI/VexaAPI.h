#pragma once

// Umbrella header: a host includes only this.
#include <VexaAPI/Catalogues.h>
#include <VexaAPI/EmulatedBus.h>
#include <VexaAPI/Exceptions.h>
#include <VexaAPI/IMessage.h>
#include <VexaAPI/IOrvaneDeviceBackend.h>
#include <VexaAPI/IVendorUSBBackendStrategy.h>
#include <VexaAPI/LegacyUAC1VendorUSBBackendStrategy.h>
#include <VexaAPI/LegacyUAC2VendorUSBBackendStrategy.h>
#include <VexaAPI/LibraryEntryPoints.h>
#include <VexaAPI/MK2VendorUSBBackendStrategy.h>
#include <VexaAPI/OrvaneDevice.h>
#include <VexaAPI/OrvaneDeviceConf.h>
#include <VexaAPI/OrvaneDeviceDetectorThread.h>
#include <VexaAPI/OrvaneDeviceFWHolder.h>
#include <VexaAPI/OrvaneDeviceID.h>
#include <VexaAPI/OrvaneDeviceInfo.h>
#include <VexaAPI/OrvaneDeviceVersionPair.h>
#include <VexaAPI/OrvaneDeviceVersionTriple.h>
#include <VexaAPI/PackedStructView.h>
#include <VexaAPI/ParamValue.h>
#include <VexaAPI/TStatus.h>
#include <VexaAPI/VendorUSBOrvaneDeviceBackend.h>
#include <VexaAPI/VexaModelConfigurations.h>
