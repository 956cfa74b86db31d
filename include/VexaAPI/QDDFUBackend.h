#pragma once

#include <VexaAPI/Export.h>
#include <VexaAPI/IOrvaneDeviceBackend.h>
#include <VexaAPI/OrvaneDeviceConf.h>
#include <VexaAPI/OrvaneDeviceID.h>
#include <VexaAPI/OrvaneDeviceInfo.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class QDDfuDevice;

namespace ORV {

class PellixDfuScope;

// Firmware download through the external DFU library (libqdusbdfuapi.so, found on the
// dynamic loader's search path). The first backend built in the process loads the library;
// whether that worked is decided once and never retried. Without a usable library,
// enumerate lists nothing, open fails and a download throws Exceptions::TryFallback.
//
// One backend is used by one thread at a time. Every handle the library hands out
// (enumerations, devices, images) is given back before a call returns or throws, except the
// device that open() leaves open on purpose.
class VEXAAPI_EXPORT QDDFUBackend {
public:
    QDDFUBackend();
    ~QDDFUBackend();
    QDDFUBackend(const QDDFUBackend&) = delete;
    QDDFUBackend& operator=(const QDDFUBackend&) = delete;

    // Whether the library was loaded and serves the version this backend needs.
    static bool libraryUsable();

    // The attached devices that match `conf`; with onlyDfuMode those in DFU mode only.
    // Devices that cannot be opened or read are left out.
    std::vector<OrvaneDeviceID> enumerate(const OrvaneDeviceConf& conf, bool onlyDfuMode);
    // Opens the device with this identity (a full serial-number match preferred over a
    // prefix match); false when there is none or it cannot be opened.
    bool open(const OrvaneDeviceID& id);
    void close();
    bool isOpened() const;
    // Empty when no device is open. Firmware and API versions are not known here (zero).
    std::optional<OrvaneDeviceInfo> deviceInfo();

    // Restarts the device into DFU mode, finds it again, sends `image` and (with
    // rebootToApplication) restarts it into its application. Progress in percent goes to
    // `progress`. Failures throw Exceptions::USBBackendException; TryFallback marks those
    // that happen before any data was sent. Returns true.
    bool doFWDownload(const OrvaneDeviceID& id, const OrvaneDeviceConf& conf,
                      const std::vector<uint8_t>& image, std::atomic<int>& progress,
                      const IOrvaneDeviceBackend::FWDownloadOptions& options);

private:
    void unloadImage();

    static std::unique_ptr<PellixDfuScope> dfuScope;

    std::unique_ptr<QDDfuDevice> device;
    uint32_t imageHandle = 0;
};

} // namespace ORV
