#include "transport/usb/emulation/umockdev/UmockdevTestbed.h"

#include "transport/usb/emulation/EmulatedRestartingDevice.h"
#include "transport/usb/emulation/VexaUsbDescriptors.h"

#include <umockdev.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

namespace ORV::Emulation {

namespace {

constexpr uint8_t kRootHubDeviceNumber = 1;

std::optional<std::string> narrowString(const EmulatedUsbDevice& device, uint8_t index) {
    if (index == 0) {
        return std::nullopt;
    }
    const auto languages = device.languages();
    auto text = device.stringDescriptor(index, languages.empty() ? 0 : languages.front());
    if (!text) {
        return std::nullopt;
    }
    std::string out;
    for (char16_t c : *text) {
        out.push_back(c < 0x80 ? char(c) : '?');
    }
    return out;
}

std::vector<uint8_t> hubDeviceDescriptor() {
    return {18,   0x01, 0x00, 0x02, 0x09, 0x00, 0x01, 64,   0x6B,
            0x1D, 0x02, 0x00, 0x00, 0x01, 0x03, 0x02, 0x00, 0x01};
}

std::vector<uint8_t> hubConfiguration() {
    return {9, 0x02, 25,   0,    1, 1,    0, 0xE0, 0, // configuration
            9, 0x04, 0,    0,    1, 0x09, 0, 0,    0, // hub interface
            7, 0x05, 0x81, 0x03, 4, 0,    12};        // status change endpoint
}

} // namespace

bool UmockdevTestbed::preloadActive() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::string(preload).find("libumockdev-preload") != std::string::npos;
}

UmockdevTestbed::UmockdevTestbed() : UmockdevTestbed(Options{}) {}

UmockdevTestbed::UmockdevTestbed(Options options) : options_(options) {
    if (!preloadActive()) {
        throw std::runtime_error(
            "the umockdev preload is not active: run this program under umockdev-wrapper");
    }
    // Sets UMOCKDEV_DIR for this process and its children.
    testbed_ = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    root_ = root;
    g_free(root);
    busThread_ = std::thread([this] { busLoop(); });
}

UmockdevTestbed::~UmockdevTestbed() {
    alive_.reset();
    {
        std::lock_guard lock(busMutex_);
        stopping_ = true;
        actions_.clear();
    }
    busWake_.notify_all();
    busThread_.join();
    {
        std::lock_guard lock(mutex_);
        for (auto& [location, node] : nodes_) {
            removeNode(node);
        }
        nodes_.clear();
    }
    g_object_unref(testbed_); // removes the testbed's directory
    handlers_.clear();
}

std::string UmockdevTestbed::rootDir() const {
    return root_;
}

std::string UmockdevTestbed::sysPathOf(const UsbPortPath& path) const {
    std::string p =
        fmt::format("/sys/devices/pci0000:00/0000:00:{:02x}.0/usb{}", 0x10 + path.bus, path.bus);
    UsbPortPath step{path.bus, {}};
    for (uint8_t port : path.ports) {
        step.ports.push_back(port);
        p += "/" + step.sysName();
    }
    return p;
}

uint8_t UmockdevTestbed::allocateDeviceNumber(uint8_t bus) {
    uint8_t& last = lastDeviceNumber_.try_emplace(bus, kRootHubDeviceNumber).first->second;
    for (int tries = 0; tries < 127; ++tries) {
        last = last >= 127 ? 2 : uint8_t(last + 1);
        const bool used =
            std::any_of(nodes_.begin(), nodes_.end(),
                        [&](const auto& n) {
                            return n.second.record.path.bus == bus &&
                                   n.second.record.deviceNumber == last;
                        }) ||
            std::any_of(hubs_.begin(), hubs_.end(), [&](const auto& h) {
                return h.first.rfind(std::to_string(bus) + "-", 0) == 0 && h.second == last;
            });
        if (!used) {
            return last;
        }
    }
    throw std::runtime_error(fmt::format("no free device number on bus {}", bus));
}

void UmockdevTestbed::addRecord(const std::string& record) {
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_, (record + "\n").c_str(), &error)) {
        std::string what = error ? error->message : "unknown error";
        if (error) {
            g_error_free(error);
        }
        throw std::runtime_error("umockdev refused a device: " + what);
    }
}

void UmockdevTestbed::ensureHub(const UsbPortPath& path) {
    const std::string name = path.sysName();
    if (hubs_.count(name)) {
        return;
    }
    if (!path.ports.empty()) {
        ensureHub(path.parent());
    }
    UsbDeviceRecordInput hub;
    hub.path = path;
    hub.deviceNumber = path.ports.empty() ? kRootHubDeviceNumber : allocateDeviceNumber(path.bus);
    hub.sysPath = sysPathOf(path).substr(4); // below /sys
    hub.devNode = fmt::format("/dev/bus/usb/{:03}/{:03}", path.bus, hub.deviceNumber);
    hub.deviceDescriptor = hubDeviceDescriptor();
    hub.configuration = hubConfiguration();
    hub.speed = UsbSpeed::High;
    hub.product = path.ports.empty() ? "Emulated root hub" : "Emulated hub";
    addRecord(usbDeviceRecord(hub));
    hubs_[name] = hub.deviceNumber;
}

UmockdevTestbed::Plugged UmockdevTestbed::plug(std::shared_ptr<EmulatedUsbDevice> device) {
    if (!device) {
        throw std::invalid_argument("no device to plug in");
    }
    const uint32_t location = device->locationId();
    const std::optional<UsbPortPath> path = UsbPortPath::fromLocationId(location);
    if (!path) {
        throw std::invalid_argument(fmt::format("location ID {:#010x} names no port", location));
    }
    std::lock_guard lock(mutex_);
    if (nodes_.count(path->locationId())) {
        throw std::invalid_argument(
            fmt::format("location ID {:#010x} is taken", path->locationId()));
    }
    for (const auto& [loc, node] : nodes_) {
        if (node.device == device) {
            throw std::invalid_argument("the device is plugged in already");
        }
    }
    ensureHub(path->parent());

    Node node;
    node.device = device;
    UsbDeviceRecordInput& r = node.record;
    r.path = *path;
    r.deviceNumber = allocateDeviceNumber(path->bus);
    r.sysPath = sysPathOf(*path).substr(4);
    r.devNode = fmt::format("/dev/bus/usb/{:03}/{:03}", path->bus, r.deviceNumber);
    r.deviceDescriptor = device->deviceDescriptor();
    r.configuration = device->configurationDescriptor();
    r.speed = device->speed();
    if (r.deviceDescriptor.size() >= 18) {
        r.manufacturer = narrowString(*device, r.deviceDescriptor[14]);
        r.product = narrowString(*device, r.deviceDescriptor[15]);
        r.serial = narrowString(*device, r.deviceDescriptor[16]);
    }
    const auto interfaces = summarizeInterfaces(r.configuration);

    UsbfsIoctlHandler::Options handlerOptions;
    handlerOptions.kernelAudioDriver = options_.kernelAudioDriver;
    handlerOptions.pollableNode = options_.pollableNodes;
    handlerOptions.verbose = options_.verbose;
    const EmulatedUsbDevice* raw = device.get();
    auto handler =
        std::make_unique<UsbfsIoctlHandler>(device, interfaces, handlerOptions, [this, raw] {
            schedule(std::chrono::milliseconds(0), [this, raw] {
                std::lock_guard lock(mutex_);
                unplugLocked(*raw);
            });
        });
    handler->attach(testbed_, r.devNode);
    node.handler = handler.get();
    handlers_.push_back(std::move(handler));
    handlersOf_[raw].push_back(node.handler);

    addRecord(usbDeviceRecord(r)); // sends "add" once the device's attributes exist
    node.handler->makeNodePollable(root_ + r.devNode);
    for (const auto& record : usbInterfaceRecords(r, interfaces, options_.kernelAudioDriver)) {
        addRecord(record);
    }
    for (const auto& i : interfaces) {
        node.interfacePaths.push_back("/sys" + usbInterfaceSysPath(r, i.number));
    }

    if (auto* restarting = dynamic_cast<EmulatedRestartingDevice*>(device.get())) {
        restarting->setRestartHandler(
            [this, alive = std::weak_ptr(alive_),
             weak = std::weak_ptr(device)](const EmulatedRestartingDevice::Restart& restart) {
                // A device may outlive the testbed it restarted on.
                if (alive.lock()) {
                    restarted(weak, restart);
                }
            });
    }

    Plugged plugged{"/sys" + r.sysPath, path->sysName(), r.devNode, path->bus, r.deviceNumber};
    nodes_.emplace(path->locationId(), std::move(node));
    return plugged;
}

void UmockdevTestbed::restarted(const std::weak_ptr<EmulatedUsbDevice>& weak,
                                const EmulatedRestartingDevice::Restart& restart) {
    // Runs on the testbed's worker thread inside the request: the node goes on the bus
    // thread once the request has completed (or later, when the device says so), as a
    // device that detaches after its reply.
    auto device = weak.lock();
    if (!device) {
        return;
    }
    const auto leave = std::chrono::ceil<std::chrono::milliseconds>(restart.leaveAfter);
    if (restart.comeBackAfter) {
        std::lock_guard lock(mutex_);
        returning_.insert(device.get());
    }
    schedule(leave, [this, raw = device.get()] {
        std::lock_guard lock(mutex_);
        unplugLocked(*raw);
    });
    if (!restart.comeBackAfter) {
        return;
    }
    const auto away = std::chrono::ceil<std::chrono::milliseconds>(*restart.comeBackAfter);
    schedule(leave + away, [this, device] {
        {
            // Not when someone unplugged it for good meanwhile.
            std::lock_guard lock(mutex_);
            if (returning_.erase(device.get()) == 0) {
                return;
            }
        }
        // Back at the same port with a new device number, as the kernel enumerates it.
        if (auto* restarting = dynamic_cast<EmulatedRestartingDevice*>(device.get())) {
            restarting->reenumerate();
        }
        try {
            plug(device);
        } catch (const std::exception& e) {
            fmt::print(stderr, "umockdev testbed: a restarted device cannot come back: {}\n",
                       e.what());
        }
    });
}

void UmockdevTestbed::removeNode(Node& node) {
    node.handler->markGone();
    // Children first, as the kernel does; each "remove" goes out while its directory exists.
    for (auto it = node.interfacePaths.rbegin(); it != node.interfacePaths.rend(); ++it) {
        umockdev_testbed_uevent(testbed_, it->c_str(), "remove");
        umockdev_testbed_remove_device(testbed_, it->c_str());
    }
    const std::string sysPath = "/sys" + node.record.sysPath;
    umockdev_testbed_uevent(testbed_, sysPath.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, sysPath.c_str());
    node.handler->detach(testbed_);
}

bool UmockdevTestbed::unplug(const EmulatedUsbDevice& device) {
    std::lock_guard lock(mutex_);
    const bool returning = returning_.erase(&device) > 0;
    return unplugLocked(device) || returning;
}

bool UmockdevTestbed::unplugLocked(const EmulatedUsbDevice& device) {
    for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
        if (it->second.device.get() == &device) {
            removeNode(it->second);
            nodes_.erase(it);
            return true;
        }
    }
    return false;
}

std::optional<UmockdevTestbed::Plugged>
UmockdevTestbed::find(const EmulatedUsbDevice& device) const {
    std::lock_guard lock(mutex_);
    for (const auto& [location, node] : nodes_) {
        if (node.device.get() == &device) {
            const auto& r = node.record;
            return Plugged{"/sys" + r.sysPath, r.path.sysName(), r.devNode, r.path.bus,
                           r.deviceNumber};
        }
    }
    return std::nullopt;
}

std::vector<std::shared_ptr<EmulatedUsbDevice>> UmockdevTestbed::devices() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<EmulatedUsbDevice>> out;
    for (const auto& [location, node] : nodes_) {
        out.push_back(node.device);
    }
    return out;
}

UsbfsIoctlHandler::Counters UmockdevTestbed::counters(const EmulatedUsbDevice& device) const {
    std::lock_guard lock(mutex_);
    auto it = handlersOf_.find(&device);
    return it == handlersOf_.end() ? UsbfsIoctlHandler::Counters{} : it->second.back()->counters();
}

std::vector<UsbfsIoctlHandler::Counters>
UmockdevTestbed::countersPerPlug(const EmulatedUsbDevice& device) const {
    std::lock_guard lock(mutex_);
    std::vector<UsbfsIoctlHandler::Counters> out;
    if (auto it = handlersOf_.find(&device); it != handlersOf_.end()) {
        for (const UsbfsIoctlHandler* handler : it->second) {
            out.push_back(handler->counters());
        }
    }
    return out;
}

void UmockdevTestbed::schedule(std::chrono::milliseconds delay, std::function<void()> action) {
    {
        std::lock_guard lock(busMutex_);
        if (stopping_) {
            return;
        }
        actions_.push_back({std::chrono::steady_clock::now() + delay, std::move(action)});
    }
    busWake_.notify_all();
}

void UmockdevTestbed::settle() {
    std::unique_lock lock(busMutex_);
    busIdle_.wait(lock, [this] { return (actions_.empty() && !busRunning_) || stopping_; });
}

void UmockdevTestbed::busLoop() {
    std::unique_lock lock(busMutex_);
    while (!stopping_) {
        if (actions_.empty()) {
            busIdle_.notify_all();
            busWake_.wait(lock);
            continue;
        }
        auto next = std::min_element(actions_.begin(), actions_.end(),
                                     [](const Action& a, const Action& b) { return a.at < b.at; });
        if (next->at > std::chrono::steady_clock::now()) {
            busWake_.wait_until(lock, next->at);
            continue;
        }
        Action action = std::move(*next);
        actions_.erase(next);
        busRunning_ = true;
        lock.unlock();
        action.run();
        lock.lock();
        busRunning_ = false;
    }
    busIdle_.notify_all();
}

} // namespace ORV::Emulation
