/*
 * Simulates a device in memory. open turns the vendor/product pair back into a catalogue and
 * builds a session from it, whose per-message buffers stand for the device. read and write copy
 * bytes between a message and those buffers by message ID, makeDevice picks the model class from
 * the product ID's top four bits, and detection lists the simulated identities. Before a
 * successful open, read and write return 0; the rate, buffer-size, firmware and DFU-reset calls
 * throw NotSupportedInBackend.
 */
#include <VexaAPI/DummyDeviceCatalogue.h>
#include <VexaAPI/Exceptions.h>
#include <VexaAPI/LibraryEntryPoints.h>
#include <VexaAPI/OrvaneDeviceDummyBackend.h>
#include <VexaAPI/SessionParamImpl.h>
#include <VexaAPI/SessionPrinting.h>
#include <VexaAPI/VexaBeta2Device.h>
#include <VexaAPI/VexaDelta2Device.h>
#include <VexaAPI/VexaEpsilon2Device.h>
#include <VexaAPI/VexaZetaDevice.h>

#include <VexaAPI/VexaModelConfigurations.h>

#include "session/SessionFields.h"

#include <algorithm>
#include <cstring>
#include <iostream>

namespace ORV {

// Verbosity is read once, at construction, so later changes of the level do not reach this
// backend.
OrvaneDeviceDummyBackend::OrvaneDeviceDummyBackend() : verbose_(vexaapi_getVerbosityLevel() != 0) {}

OrvaneDeviceDummyBackend::~OrvaneDeviceDummyBackend() = default;

int OrvaneDeviceDummyBackend::protoVersion(OrvaneDeviceVersionPair& version) {
    version = version_;
    return 0;
}

int OrvaneDeviceDummyBackend::read(IMessage& message) const {
    if (!memory_) {
        return 0;
    }
    const SessionAPI::Impl::ViewDataPair* pair = memory_->lookupMsgById(message.messageId());
    // Unknown IDs and messages without a device buffer read as 0 bytes and leave the message
    // untouched.
    if (pair == nullptr || !pair->state.device) {
        return 0;
    }
    const std::vector<uint8_t>& device = *pair->state.device;
    // Copies the shorter of the two lengths: an 8-byte buffer read into a 6-byte message copies
    // and returns 6.
    const size_t n = std::min(device.size(), message.size());
    std::copy_n(device.begin(), n, message.data());
    return static_cast<int>(n);
}

int OrvaneDeviceDummyBackend::write(const IMessage& message) const {
    if (verbose_) {
        std::cout << "DummyDeviceBackend write:\n";
    }
    if (!memory_) {
        return 0;
    }
    SessionAPI::Impl::ViewDataPair* pair = memory_->lookupMsgById(message.messageId());
    if (pair == nullptr || !pair->state.device) {
        return 0; // write-only messages such as triggers are dropped
    }
    std::vector<uint8_t>& device = *pair->state.device;
    const size_t n = std::min(device.size(), message.size());
    std::copy_n(message.data(), n, device.begin());
    // For a message without a base buffer, only the device bytes change.
    if (!pair->state.base) {
        return static_cast<int>(n);
    }
    // This runs before base is overwritten below, so has_changed is asked while base still holds
    // the bytes from before this write.
    if (pair->state.local && verbose_ && params_) {
        for (const SessionAPI::Param& param : *params_) {
            if (param.impl().message == pair && param.has_changed()) {
                std::cout << param << '\n';
            }
        }
    }
    std::copy_n(device.begin(), n, pair->state.base->begin());
    return static_cast<int>(n);
}

int OrvaneDeviceDummyBackend::setSampleRate(unsigned int) {
    throw Exceptions::NotSupportedInBackend();
}

int OrvaneDeviceDummyBackend::getSampleRate(unsigned int&) {
    throw Exceptions::NotSupportedInBackend();
}

int OrvaneDeviceDummyBackend::setBufferSize(unsigned int) {
    throw Exceptions::NotSupportedInBackend();
}

int OrvaneDeviceDummyBackend::getBufferSize(unsigned int&) {
    throw Exceptions::NotSupportedInBackend();
}

int OrvaneDeviceDummyBackend::open(const OrvaneDeviceID& id) {
    const KnownApi* api = getAPIforDummyVIDPID({id.vid, id.pid});
    // An unknown pair fails with -1 and leaves the previous identity, version and memory in place.
    if (api == nullptr) {
        return -1;
    }
    id_ = id;
    version_ = api->first;
    memory_.emplace(api->first, api->second);
    // Only the verbose printing of writes walks the parameters; a quiet backend does not
    // pay for listing a thousand of them on every open.
    params_.reset();
    if (verbose_) {
        params_ = std::make_unique<std::vector<SessionAPI::Param>>(
            memory_->getParams(std::function<bool(const SessionAPI::Param&)>{}));
    }
    // As getParam(key).impl().set_direct(value), without making parameters for it.
    SessionFields::setDirect(*memory_, "/version/api/major", uint32_t{version_.major});
    SessionFields::setDirect(*memory_, "/version/api/minor", uint32_t{version_.minor});
    SessionFields::setDirect(*memory_, "/version/serial", id.serialNumber);
    return 0;
}

// Memory and identity are kept, so a later read still sees the last contents.
bool OrvaneDeviceDummyBackend::close() {
    return false;
}

std::vector<OrvaneDeviceID> OrvaneDeviceDummyBackend::enumerate(const OrvaneDeviceConf& conf) {
    return detect(conf);
}

std::vector<OrvaneDeviceID> OrvaneDeviceDummyBackend::detect(const OrvaneDeviceConf& conf) {
    return detectDummyDevice(conf);
}

// Fixed values, apart from the identity and API version taken from the last successful open;
// before any open they come from id_ and version_ as constructed.
std::optional<OrvaneDeviceInfo> OrvaneDeviceDummyBackend::deviceInfo() {
    OrvaneDeviceInfo info;
    info.vid = id_.vid;
    info.pid = id_.pid;
    info.manufacturer = "Orvane";
    info.product = "DummyDevice";
    info.serialNumber = id_.serialNumber;
    info.releaseNumber = {1, 0, 0};
    info.fwVersion = {1, 0, 0};
    info.apiVersion = version_;
    info.inDFU = false;
    return info;
}

bool OrvaneDeviceDummyBackend::doFWDownload(const OrvaneDeviceID&, const OrvaneDeviceConf&,
                                            const std::vector<uint8_t>&, std::atomic<int>&,
                                            const FWDownloadOptions&) {
    throw Exceptions::NotSupportedInBackend();
}

// Never in DFU mode, so bindKnownApi never skips on that check.
bool OrvaneDeviceDummyBackend::inDFU() const {
    return false;
}

bool OrvaneDeviceDummyBackend::dfuReset(bool, bool) {
    throw Exceptions::NotSupportedInBackend();
}

std::shared_ptr<OrvaneDevice> OrvaneDeviceDummyBackend::makeDevice(const OrvaneDeviceID& id,
                                                                   const OrvaneDeviceConf&) {
    // Each device gets a fresh backend. The conf argument is not used; the model set comes from
    // the slot.
    std::unique_ptr<IOrvaneDeviceBackend> backend = std::make_unique<OrvaneDeviceDummyBackend>();
    switch (static_cast<VexaDevicesEnum>(id.pid >> 12)) {
    case VexaDevicesEnum::VexaZeta:
        return std::make_shared<VexaZetaDevice>(id, vexaModelSet(VexaModelSlot::VexaZeta),
                                                std::move(backend));
    case VexaDevicesEnum::VexaDelta2:
        return std::make_shared<VexaDelta2Device>(id, vexaModelSet(VexaModelSlot::VexaDelta2),
                                                  std::move(backend));
    case VexaDevicesEnum::VexaEpsilon2:
        return std::make_shared<VexaEpsilon2Device>(id, vexaModelSet(VexaModelSlot::VexaEpsilon2),
                                                    std::move(backend));
    case VexaDevicesEnum::VexaBeta2:
        // The simulated VexaBeta2 carries the VexaAlpha set.
        return std::make_shared<VexaBeta2Device>(id, vexaModelSet(VexaModelSlot::VexaAlpha),
                                                 std::move(backend));
    // Kinds 4 to 15 get a plain OrvaneDevice with the VexaZeta set.
    default:
        return std::make_shared<OrvaneDevice>(id, vexaModelSet(VexaModelSlot::VexaZeta),
                                              std::move(backend));
    }
}

} // namespace ORV
