/*
 * Wraps one backend with a device identity and configuration, checking state before forwarding
 * each call. open caches the backend's device info in info_, and close, the destructor and both
 * firmware downloads clear it. Sample-rate, buffer-size, read and write calls throw unless the
 * device is in app mode, and read and write also require the message's API major version to match
 * the cached one. A firmware download closes the device, then passes the whole configuration to
 * the backend, either on the calling thread or on a std::async thread.
 */
#include <VexaAPI/Exceptions.h>
#include <VexaAPI/OrvaneDevice.h>

#include <spdlog/spdlog.h>

#include <exception>
#include <stdexcept>
#include <utility>

namespace ORV {

namespace {

constexpr const char* kNotOpened = "Device must be opened first.";
constexpr const char* kNotInAppMode = "Device must be opened in APP mode.";

} // namespace

// The backend is moved in and owned for the device's lifetime; a null one is refused here.
OrvaneDevice::OrvaneDevice(const OrvaneDeviceID& id, const OrvaneDeviceConf& conf,
                           std::unique_ptr<IOrvaneDeviceBackend>&& backend)
    : id_(id), conf_(conf), backend_(std::move(backend)) {
    // Every operation goes through the backend; refuse a device that could only crash later.
    if (!backend_) {
        throw std::invalid_argument("Device backend must not be null.");
    }
}

OrvaneDevice::~OrvaneDevice() {
    info_.reset();
    // Destruction cannot fail: a backend that throws while closing is logged, not propagated.
    try {
        backend_->close();
    } catch (const std::exception& e) {
        spdlog::error("Error when closing a device: {}", e.what());
    } catch (...) {
        spdlog::error("Error when closing a device: unknown exception");
    }
}

// Returns the backend's open result, but throws when the backend then has no device info. In app
// mode, info_->apiVersion is passed to protoVersion, and read and write later compare message
// versions against it.
int OrvaneDevice::open(bool allowDFU) {
    const int result = backend_->open(id_);
    info_ = backend_->deviceInfo();
    if (!info_) {
        throw Exceptions::USBBackendException("Failed to read device info");
    }
    if (!info_->inDFU) {
        try {
            backend_->protoVersion(info_->apiVersion);
        } catch (const Exceptions::USBBackendException&) {
            // Devices that cannot report a protocol version keep the one the backend gave.
        }
    }
    if (info_->inDFU && !allowDFU) {
        // The device stays open in DFU mode so that a firmware update can still run.
        throw Exceptions::USBBackendException("Device in DFU mode");
    }
    return result;
}

bool OrvaneDevice::close() {
    info_.reset();
    return backend_->close();
}

// Only the app-mode check is done; `force` is ignored.
void OrvaneDevice::tick(bool /*force*/) {
    if (!isInAppMode()) {
        throw std::runtime_error(kNotInAppMode);
    }
}

int OrvaneDevice::setSampleRate(unsigned int rate) {
    if (!isInAppMode()) {
        throw std::runtime_error(kNotInAppMode);
    }
    return backend_->setSampleRate(rate);
}

int OrvaneDevice::getSampleRate(unsigned int& rate) {
    if (!isInAppMode()) {
        throw std::runtime_error(kNotInAppMode);
    }
    return backend_->getSampleRate(rate);
}

int OrvaneDevice::setBufferSize(unsigned int size) {
    if (!isInAppMode()) {
        throw std::runtime_error(kNotInAppMode);
    }
    return backend_->setBufferSize(size);
}

int OrvaneDevice::getBufferSize(unsigned int& size) {
    if (!isInAppMode()) {
        throw std::runtime_error(kNotInAppMode);
    }
    return backend_->getBufferSize(size);
}

// A local progress counter is enough here, because the synchronous download ends before the
// counter goes out of scope.
bool OrvaneDevice::doFWDownload(const OrvaneDeviceFWHolder& fw) {
    std::atomic<int> progress{0};
    return downloadFirmware(fw, progress, IOrvaneDeviceBackend::FWDownloadOptions{});
}

// `fw` and `progress` must outlive the returned future, since the async task holds references to
// both and to this device.
std::future<int> OrvaneDevice::doAsyncFWDownload(const OrvaneDeviceFWHolder& fw,
                                                 std::atomic<int>& progress) {
    return startFirmwareDownload(fw, progress, IOrvaneDeviceBackend::FWDownloadOptions{});
}

IOrvaneDeviceBackend::FWDownloadOptions
OrvaneDevice::withHostChoices(IOrvaneDeviceBackend::FWDownloadOptions options) const {
    // Fallback is on when the caller or the device asks for it: false and true give true, so the
    // device setting can add fallback but never remove it.
    options.useFallback = options.useFallback || fwDownloadFallback_;
    return options;
}

bool OrvaneDevice::downloadFirmware(const OrvaneDeviceFWHolder& fw, std::atomic<int>& progress,
                                    const IOrvaneDeviceBackend::FWDownloadOptions& options) {
    // Closing first also discards the cached device info.
    close();
    // The whole model set goes down, so the image may reach the device's DFU-mode identity.
    return backend_->doFWDownload(id_, conf_, fw.image, progress, withHostChoices(options));
}

std::future<int>
OrvaneDevice::startFirmwareDownload(const OrvaneDeviceFWHolder& fw, std::atomic<int>& progress,
                                    const IOrvaneDeviceBackend::FWDownloadOptions& options) {
    close();
    // std::async rather than a detached thread: the future waits for the download when it
    // is destroyed, so the thread never outlives the references it holds.
    return std::async(
        std::launch::async, [this, &fw, &progress, chosen = withHostChoices(options)]() -> int {
            return backend_->doFWDownload(id_, conf_, fw.image, progress, chosen) ? 1 : 0;
        });
}

bool OrvaneDevice::isFWForMe(const OrvaneDeviceFWHolder& fw) {
    return conf_.isVIDPIDCompatible(fw.vid, fw.pid);
}

// Compares major, then minor, then patch, and only a strictly newer image needs an update: a
// device at 2.3.1 against an image at 2.4.0 gives true at minor, and equal versions give false.
bool OrvaneDevice::isFWUpdateNecessary(const OrvaneDeviceFWHolder& fw) {
    if (!isOpened()) {
        throw std::runtime_error(kNotOpened);
    }
    const OrvaneDeviceVersionTriple& mine = info_->fwVersion;
    if (mine.major != fw.version.major) {
        return mine.major < fw.version.major;
    }
    if (mine.minor != fw.version.minor) {
        return mine.minor < fw.version.minor;
    }
    return mine.patch < fw.version.patch;
}

OrvaneDeviceID OrvaneDevice::deviceId() const {
    return id_;
}

std::optional<OrvaneDeviceInfo> OrvaneDevice::deviceInfo() const {
    if (!isOpened()) {
        throw std::runtime_error(kNotOpened);
    }
    return info_;
}

IOrvaneDeviceBackend& OrvaneDevice::backend() const {
    return *backend_;
}

IOrvaneDeviceBackend* OrvaneDevice::backendptr() const {
    return backend_.get();
}

// The checks run in order (mode, readability, API major), so a message for API 1 sent to a device
// reporting API 2 is refused before the backend sees it.
int OrvaneDevice::read(IMessage& message) const {
    if (!isInAppMode()) {
        throw std::runtime_error(kNotInAppMode);
    }
    if (!message.isReadable()) {
        throw std::invalid_argument("Message is not readable.");
    }
    if (message.apiMajorVersion() != info_->apiVersion.major) {
        throw std::invalid_argument("Message API version not supported by the device.");
    }
    return backend_->read(message);
}

int OrvaneDevice::write(const IMessage& message) const {
    if (!isInAppMode()) {
        throw std::runtime_error(kNotInAppMode);
    }
    if (!message.isWritable()) {
        throw std::invalid_argument("Message is not writable.");
    }
    if (message.apiMajorVersion() != info_->apiVersion.major) {
        throw std::invalid_argument("Message API version not supported by the device.");
    }
    return backend_->write(message);
}

} // namespace ORV
