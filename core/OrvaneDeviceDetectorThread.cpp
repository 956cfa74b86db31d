/*
 * Defines the out-of-line destructors and a constructor that hands the callback and configuration
 * to a RegistryMonitorDetectorThread, the only implementation created here.
 */
#include <VexaAPI/OrvaneDeviceDetectorThread.h>

#include "core/RegistryMonitorDetectorThread.h"

namespace ORV {

OrvaneDeviceDetectorThread::Impl::~Impl() = default;

OrvaneDeviceDetectorThread::OrvaneDeviceDetectorThread(Callback callback,
                                                       const OrvaneDeviceConf& conf)
    : impl_(std::make_unique<RegistryMonitorDetectorThread>(std::move(callback), conf)) {}

OrvaneDeviceDetectorThread::~OrvaneDeviceDetectorThread() = default;

} // namespace ORV
