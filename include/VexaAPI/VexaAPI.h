#pragma once

// Umbrella header: a host includes only this.
#include <VexaAPI/Exceptions.h>
#include <VexaAPI/IMessage.h>
#include <VexaAPI/IOrvaneDeviceBackend.h>
#include <VexaAPI/LibraryEntryPoints.h>
#include <VexaAPI/OrvaneDevice.h>
#include <VexaAPI/OrvaneDeviceConf.h>
#include <VexaAPI/OrvaneDeviceDetectorThread.h>
#include <VexaAPI/OrvaneDeviceFWHolder.h>
#include <VexaAPI/OrvaneDeviceID.h>
#include <VexaAPI/OrvaneDeviceInfo.h>
#include <VexaAPI/OrvaneDeviceVersionPair.h>
#include <VexaAPI/OrvaneDeviceVersionTriple.h>
#include <VexaAPI/PackedStructView.h>
#include <VexaAPI/PackedStructCodec.h>
#include <VexaAPI/ParamValue.h>
#include <VexaAPI/ParamValueUtils.h>
#include <VexaAPI/ByteConversions.h>
#include <VexaAPI/OrvaneDeviceAPI.h>
#include <VexaAPI/SessionAPI.h>
#include <VexaAPI/SessionAPIImpl.h>
#include <VexaAPI/SessionParamImpl.h>
#include <VexaAPI/SessionPrinting.h>
#include <VexaAPI/TStatus.h>
