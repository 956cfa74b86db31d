#include <VexaAPI/BaseVexaDevice.h>
#include <VexaAPI/BaseVexaDeviceImpl.h>

#include <spdlog/spdlog.h>

#include <exception>

namespace ORV {

BaseVexaDevice::BaseVexaDevice(const OrvaneDeviceID& id, const OrvaneDeviceConf& conf,
                               std::unique_ptr<IOrvaneDeviceBackend>&& backend)
    : OrvaneDevice(id, conf, std::move(backend)), impl_(std::make_unique<Impl>()) {}

BaseVexaDevice::~BaseVexaDevice() {
    impl_->reset();
    // A destructor cannot report failure; a backend that throws while closing must not
    // take the process down with it.
    try {
        OrvaneDevice::close();
    } catch (const std::exception& e) {
        spdlog::error("Error when closing a device: {}", e.what());
    } catch (...) {
        spdlog::error("Error when closing a device: unknown exception");
    }
}

int BaseVexaDevice::open(bool allowDFU) {
    // Dropped before the open so that a failed reopen never leaves the session of the
    // previous open bound to the device.
    impl_->reset();
    return OrvaneDevice::open(allowDFU);
}

bool BaseVexaDevice::close() {
    impl_->reset();
    OrvaneDevice::close();
    return false;
}

void BaseVexaDevice::tick(bool /*force*/) {
    impl_->tick(*this);
}

std::shared_ptr<SessionAPI> BaseVexaDevice::getSessionAPI() const {
    return impl_->getSessionAPI();
}

void BaseVexaDevice::bindKnownApi(std::span<const KnownApi> apis) {
    if (backend().inDFU()) {
        return;
    }
    impl_->setSessionAPI(Impl::lookupSessionAPI(*this, apis));
    impl_->init_tick(*this);
    info_->fwVersion = impl_->getFwVersion();
}

} // namespace ORV
