#pragma once

#include "transport/usb/emulation/EmulatedRestartingDevice.h"
#include "transport/usb/emulation/EmulatedUsbDevice.h"
#include "transport/usb/emulation/umockdev/UsbSysfsLayout.h"
#include "transport/usb/emulation/umockdev/UsbfsIoctlHandler.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace ORV::Emulation {

// Puts emulated USB devices on a umockdev testbed: each device appears in a mocked sysfs and
// /dev (a usb_device with its usb_interface children, on root and intermediate hubs as its
// location ID says), announced by udev "add" and "remove" events, and its device node
// answers the usbfs ioctls. libudev, libusb and unmodified programs in this process and in
// child processes see it as a real device.
//
// Every process involved must run under umockdev's preload (umockdev-wrapper), this one
// included. Only one testbed may exist in a process at a time.
//
// The kernel's rules hold on the testbed: see UsbfsIoctlHandler for claims and requests.
// The audio interfaces of a device are bound to the kernel's audio driver, which then shows
// a sound card under the audio-control interface (sysfs, subsystem "sound") with its files
// in the testbed's /proc/asound (umockdev redirects /proc paths that exist in the testbed);
// a device can be plugged in without the driver. A device node can be declared
// inaccessible, for good or for a time after each arrival: opening it then fails with
// EACCES in every process that has the node access preload (VEXA_NODE_ACCESS_PRELOAD)
// beside umockdev's.
//
// Thread-safe: plug and unplug may be called from any thread. Departures a device starts
// itself (a disconnect during a request, a restart) are carried out on the testbed's bus
// thread; a device that restarts (EmulatedRestartingDevice) leaves once its request has
// completed and comes back at the same port, with a new device number, after its delay in
// wall-clock time (real processes such as dfu-util watch it).
class UmockdevTestbed {
public:
    struct Options {
        // Bind audio-class interfaces to the kernel's audio driver, as on a real system.
        bool kernelAudioDriver = true;
        bool pollableNodes = true;
        // Log every control transfer to stderr.
        bool verbose = false;
    };

    // How the testbed's kernel treats one device; a device that restarts keeps it.
    struct DeviceOptions {
        // The audio interfaces are bound to the kernel's audio driver; unset: as
        // Options::kernelAudioDriver says.
        std::optional<bool> audioDriver;
        // Opening the device node fails with EACCES (no udev rule, another seat).
        bool inaccessible = false;
        // ... for this long after each arrival (wall-clock time), as before udev has
        // applied the node's permissions.
        std::chrono::milliseconds inaccessibleFor{0};
    };

    struct Plugged {
        std::string sysPath; // /sys/devices/...
        std::string sysName; // 1-2.3
        std::string devNode; // /dev/bus/usb/BBB/DDD
        uint8_t bus = 0;
        uint8_t deviceNumber = 0;
    };

    // Whether this process runs under umockdev's preload.
    static bool preloadActive();
    // Whether this process has the node access preload, which makes inaccessible nodes
    // refuse to open.
    static bool nodeAccessPreloadActive();
    // Where the node access preload of this build is.
    static const char* nodeAccessPreloadPath();

    // Throws std::runtime_error when the preload is missing.
    explicit UmockdevTestbed(Options options);
    UmockdevTestbed();
    ~UmockdevTestbed();
    UmockdevTestbed(const UmockdevTestbed&) = delete;
    UmockdevTestbed& operator=(const UmockdevTestbed&) = delete;

    // Plugs a device in at its location ID. Throws std::invalid_argument when the location
    // is not usable (bus or port 0) or taken, std::runtime_error when umockdev refuses.
    Plugged plug(std::shared_ptr<EmulatedUsbDevice> device);
    // The same with the kernel's treatment of the device. Throws std::runtime_error for an
    // inaccessible node when this process lacks the node access preload.
    Plugged plug(std::shared_ptr<EmulatedUsbDevice> device, const DeviceOptions& options);
    // The device's audio driver runs a stream at `rateHz` on its sound card (a program plays
    // or records), or with nullopt none: its /proc files say so. False when the device is
    // not plugged in or has no sound card.
    bool setAudioStream(const EmulatedUsbDevice& device, std::optional<uint32_t> rateHz);
    // The number of the device's sound card; nothing without the audio driver.
    std::optional<unsigned> soundCard(const EmulatedUsbDevice& device) const;
    // Unplugs a device; false when it is not plugged in. A device that is away restarting
    // stays away; plugged in again, it starts afresh (EmulatedRestartingDevice::powerUp).
    bool unplug(const EmulatedUsbDevice& device);
    std::optional<Plugged> find(const EmulatedUsbDevice& device) const;
    std::vector<std::shared_ptr<EmulatedUsbDevice>> devices() const;
    // Counters of the device's node (of its latest plug-in); zero when never plugged.
    UsbfsIoctlHandler::Counters counters(const EmulatedUsbDevice& device) const;
    // Counters of every node the device had, oldest first: a device that restarts gets a
    // new node each time it comes back.
    std::vector<UsbfsIoctlHandler::Counters> countersPerPlug(const EmulatedUsbDevice& device) const;

    // Runs `action` on the bus thread after `delay` (wall-clock time: the testbed serves
    // real processes). Device-initiated departures and re-enumerations go through here.
    void schedule(std::chrono::milliseconds delay, std::function<void()> action);
    // Waits until every scheduled action has run.
    void settle();

    // The testbed's root directory (UMOCKDEV_DIR).
    std::string rootDir() const;

private:
    struct Node {
        std::shared_ptr<EmulatedUsbDevice> device;
        UsbfsIoctlHandler* handler = nullptr;
        UsbDeviceRecordInput record;
        std::vector<std::string> interfacePaths;
        std::optional<unsigned> card;
        std::string cardSysPath;
        std::string accessMarker;
    };
    struct Action {
        std::chrono::steady_clock::time_point at;
        std::function<void()> run;
    };

    void ensureHub(const UsbPortPath& path);
    std::string sysPathOf(const UsbPortPath& path) const;
    uint8_t allocateDeviceNumber(uint8_t bus);
    void addRecord(const std::string& record);
    void removeNode(Node& node);
    void addSoundCard(Node& node, const std::vector<UsbInterfaceSummary>& interfaces);
    void writeCardProcFiles(const Node& node, std::optional<uint32_t> rateHz) const;
    void writeAccessMarker(Node& node, const DeviceOptions& options);
    // Removes the device's node (only when it is `onlyNode`'s, if given).
    bool unplugLocked(const EmulatedUsbDevice& device, const UsbfsIoctlHandler* onlyNode = nullptr);
    void busLoop();
    void restarted(const std::weak_ptr<EmulatedUsbDevice>& device,
                   const EmulatedRestartingDevice::Restart& restart);

    const Options options_;
    UMockdevTestbed* testbed_ = nullptr;
    std::string root_;

    mutable std::mutex mutex_;
    std::map<uint32_t, Node> nodes_; // by location ID
    std::map<std::string, uint8_t> hubs_;
    std::map<const EmulatedUsbDevice*, DeviceOptions> optionsOf_;
    // Restarting devices that are to come back.
    std::set<const EmulatedUsbDevice*> returning_;
    std::map<uint8_t, uint8_t> lastDeviceNumber_;
    std::map<const EmulatedUsbDevice*, std::vector<const UsbfsIoctlHandler*>> handlersOf_;
    // Handlers stay alive until the testbed is gone: its worker thread may still be inside
    // one when its device is unplugged.
    std::vector<std::unique_ptr<UsbfsIoctlHandler>> handlers_;

    std::mutex busMutex_;
    std::condition_variable busWake_;
    std::condition_variable busIdle_;
    std::deque<Action> actions_;
    bool busRunning_ = false;
    bool stopping_ = false;
    std::thread busThread_;
    // Restart handlers installed on devices check it: gone once the testbed is.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace ORV::Emulation
