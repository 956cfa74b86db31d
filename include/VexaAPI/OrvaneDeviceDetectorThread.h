#pragma once

#include <VexaAPI/Export.h>
#include <VexaAPI/OrvaneDeviceConf.h>
#include <VexaAPI/OrvaneDeviceID.h>

#include <functional>
#include <memory>

namespace ORV {

// Watches the bus on a thread of its own and reports arrivals (true) and removals (false)
// of accepted devices. The callback runs on the detector thread; devices already attached
// are reported before the constructor returns, and no callback runs after the destructor.
class VEXAAPI_EXPORT OrvaneDeviceDetectorThread {
public:
    using Callback = std::function<void(OrvaneDeviceID, bool)>;

    class Impl {
    public:
        virtual ~Impl();
    };

    OrvaneDeviceDetectorThread(Callback callback, const OrvaneDeviceConf& conf);
    ~OrvaneDeviceDetectorThread();
    OrvaneDeviceDetectorThread(const OrvaneDeviceDetectorThread&) = delete;
    OrvaneDeviceDetectorThread& operator=(const OrvaneDeviceDetectorThread&) = delete;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace ORV
