#pragma once

#include <VexaAPI/Export.h>
#include <VexaAPI/IMessage.h>
#include <VexaAPI/IOrvaneDeviceBackend.h>
#include <VexaAPI/OrvaneDeviceConf.h>
#include <VexaAPI/OrvaneDeviceDetectorThread.h>
#include <VexaAPI/OrvaneDeviceFWHolder.h>
#include <VexaAPI/OrvaneDeviceID.h>
#include <VexaAPI/OrvaneDeviceInfo.h>

#include <atomic>
#include <future>
#include <list>
#include <memory>
#include <optional>

namespace ORV {

// The object a host holds for one device. It owns the backend and is the single gate
// through which messages reach the device.
class VEXAAPI_EXPORT OrvaneDevice {
public:
    OrvaneDevice(const OrvaneDeviceID& id, const OrvaneDeviceConf& conf,
                 std::unique_ptr<IOrvaneDeviceBackend>&& backend);
    OrvaneDevice(const OrvaneDevice&) = delete;
    OrvaneDevice& operator=(const OrvaneDevice&) = delete;

    virtual int open(bool allowDFU);
    virtual bool close();
    virtual void tick(bool force);
    virtual int setSampleRate(unsigned int rate);
    virtual int getSampleRate(unsigned int& rate);
    virtual int setBufferSize(unsigned int size);
    virtual int getBufferSize(unsigned int& size);
    virtual bool doFWDownload(const OrvaneDeviceFWHolder& fw);
    virtual std::future<int> doAsyncFWDownload(const OrvaneDeviceFWHolder& fw,
                                               std::atomic<int>& progress);
    virtual bool isFWForMe(const OrvaneDeviceFWHolder& fw);
    virtual bool isFWUpdateNecessary(const OrvaneDeviceFWHolder& fw);
    virtual ~OrvaneDevice();

    // Makes the firmware downloads of this device skip the external DFU library and use
    // the library's own DFU engine instead (off by default; the device families never turn
    // it on themselves). For a host whose external library is missing, or that saw a
    // download fail before any data was sent.
    void setFWDownloadFallback(bool useFallback) { fwDownloadFallback_ = useFallback; }
    bool isFWDownloadFallback() const { return fwDownloadFallback_; }

    OrvaneDeviceID deviceId() const;
    std::optional<OrvaneDeviceInfo> deviceInfo() const;
    IOrvaneDeviceBackend& backend() const;
    IOrvaneDeviceBackend* backendptr() const;

    int read(IMessage& message) const;
    int write(const IMessage& message) const;

    static std::unique_ptr<IOrvaneDeviceBackend> findBackend();
    static std::list<OrvaneDeviceID> detect(const OrvaneDeviceConf& conf);
    static std::list<std::shared_ptr<OrvaneDevice>> enumerate(const OrvaneDeviceConf& conf);
    static std::unique_ptr<OrvaneDeviceDetectorThread>
    attachDetachDetectionThread(OrvaneDeviceDetectorThread::Callback callback,
                                const OrvaneDeviceConf& conf);

protected:
    bool isOpened() const { return info_.has_value(); }
    bool isInAppMode() const { return info_.has_value() && !info_->inDFU; }

    // The firmware download shared by every device family; a family passes its own options.
    // The device is closed first. The background form closes it on the calling thread and
    // returns a future whose destructor waits for the download, so the device, the holder
    // and the progress counter only need to outlive the future.
    bool downloadFirmware(const OrvaneDeviceFWHolder& fw, std::atomic<int>& progress,
                          const IOrvaneDeviceBackend::FWDownloadOptions& options);
    std::future<int> startFirmwareDownload(const OrvaneDeviceFWHolder& fw,
                                           std::atomic<int>& progress,
                                           const IOrvaneDeviceBackend::FWDownloadOptions& options);

    std::optional<OrvaneDeviceInfo> info_;
    const OrvaneDeviceID id_;
    const OrvaneDeviceConf conf_;
    std::unique_ptr<IOrvaneDeviceBackend> backend_;

private:
    IOrvaneDeviceBackend::FWDownloadOptions
    withHostChoices(IOrvaneDeviceBackend::FWDownloadOptions options) const;

    bool fwDownloadFallback_ = false;
};

} // namespace ORV
