#include <VexaAPI/LegacyVexaDevice.h>
#include <VexaAPI/VendorUSBOrvaneDeviceBackend.h>

namespace ORV {

namespace {

// First-generation devices stay in DFU mode after a download, and the update looks for
// the single device in DFU mode rather than matching its serial number.
constexpr IOrvaneDeviceBackend::FWDownloadOptions kLegacyDownloadOptions{
    .rebootToApplication = false,
    .matchSerialNumber = false,
    .libraryFlag = true,
    .useFallback = false,
};

} // namespace

int LegacyVexaDevice::open(bool allowDFU) {
    if (auto* vendor = dynamic_cast<VendorUSBOrvaneDeviceBackend*>(backendptr())) {
        vendor->selectProtocol(VendorUSBOrvaneDeviceBackend::kProtocolLegacyUAC1);
    }
    return BaseVexaDevice::open(allowDFU);
}

bool LegacyVexaDevice::doFWDownload(const OrvaneDeviceFWHolder& fw) {
    std::atomic<int> progress{0};
    return downloadFirmware(fw, progress, kLegacyDownloadOptions);
}

std::future<int> LegacyVexaDevice::doAsyncFWDownload(const OrvaneDeviceFWHolder& fw,
                                                     std::atomic<int>& progress) {
    return startFirmwareDownload(fw, progress, kLegacyDownloadOptions);
}

} // namespace ORV
