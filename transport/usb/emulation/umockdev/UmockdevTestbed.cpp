/*
 * Builds a mocked USB topology on a umockdev testbed. Each plug writes sysfs text records for the
 * device and for any hubs still missing above it, attaches a usbfs ioctl handler to its node, and
 * can add interface records, an access marker and a sound card with /proc/asound files. The
 * topology state (nodes_, hubs_, device numbers, per-device options, the returning set, handler
 * lists) is guarded by mutex_. Delayed work, meaning device-initiated departures and restart
 * returns, is queued under busMutex_ and run one action at a time by the bus thread in busLoop.
 * The destructor's order matters: it drops alive_, stops and joins the bus thread, removes every
 * node, releases the testbed, and frees the handlers last.
 */
#include "transport/usb/emulation/umockdev/UmockdevTestbed.h"

#include "transport/usb/emulation/EmulatedRestartingDevice.h"
#include "transport/usb/emulation/VexaUsbDescriptors.h"

#include <umockdev.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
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
    // Asks in the first language the device lists, or in language 0 when it lists none.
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

// The same fixed device and configuration bytes serve every emulated hub, root or intermediate.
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

// A substring test on LD_PRELOAD, so the library may appear anywhere in the list and with any
// directory in front of it.
bool UmockdevTestbed::preloadActive() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::string(preload).find("libumockdev-preload") != std::string::npos;
}

bool UmockdevTestbed::nodeAccessPreloadActive() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::string(preload).find("libvexa_node_access") != std::string::npos;
}

const char* UmockdevTestbed::nodeAccessPreloadPath() {
    return VEXA_NODE_ACCESS_PRELOAD;
}

UmockdevTestbed::UmockdevTestbed() : UmockdevTestbed(Options{}) {}

// The preload check comes before umockdev_testbed_new, so a refused construction leaves nothing to
// release. The bus thread starts last, after root_ is set, because scheduled actions use root_.
UmockdevTestbed::UmockdevTestbed(Options options) : options_(options) {
    if (!preloadActive()) {
        throw std::runtime_error(
            "the umockdev preload is not active: run this program under umockdev-wrapper");
    }
    // Sets UMOCKDEV_DIR for this process and its children.
    testbed_ = umockdev_testbed_new();
    // The root directory string is copied into root_ before g_free releases it.
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    root_ = root;
    g_free(root);
    busThread_ = std::thread([this] { busLoop(); });
}

// alive_ goes first so restart handlers on devices that outlive the testbed stop calling
// restarted. Clearing actions_ under stopping_ makes pending actions never run and makes schedule
// refuse new ones before the join.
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
    // handlers_ is cleared only after this point, as the member's comment requires.
    g_object_unref(testbed_); // removes the testbed's directory
    handlers_.clear();
}

std::string UmockdevTestbed::rootDir() const {
    return root_;
}

// Bus 1 with ports {2,3} gives "/sys/devices/pci0000:00/0000:00:11.0/usb1", then the sysName of
// {2}, then the sysName of {2,3}. Each port adds one directory level, so a device sits inside its
// parent hub's directory.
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

// Called with mutex_ held. The 127 tries cover every candidate from 2 to 127, so the throw means
// all are taken by nodes or hubs on this bus.
uint8_t UmockdevTestbed::allocateDeviceNumber(uint8_t bus) {
    // Seeding with the root hub's number 1 makes the first number handed out on a bus 2.
    uint8_t& last = lastDeviceNumber_.try_emplace(bus, kRootHubDeviceNumber).first->second;
    for (int tries = 0; tries < 127; ++tries) {
        // Wraps from 127 back to 2. Number 1 stays reserved for the root hub.
        last = last >= 127 ? 2 : uint8_t(last + 1);
        const bool used =
            std::any_of(nodes_.begin(), nodes_.end(),
                        [&](const auto& n) {
                            return n.second.record.path.bus == bus &&
                                   n.second.record.deviceNumber == last;
                        }) ||
            std::any_of(hubs_.begin(), hubs_.end(), [&](const auto& h) {
                // The "bus-" prefix keeps bus 1 from matching hubs on bus 11, whose names start
                // with "11-".
                return h.first.rfind(std::to_string(bus) + "-", 0) == 0 && h.second == last;
            });
        if (!used) {
            return last;
        }
    }
    throw std::runtime_error(fmt::format("no free device number on bus {}", bus));
}

// umockdev gets the record with a trailing newline. A failure's GError message is copied before
// the error is freed, then rethrown as std::runtime_error.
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

// Recurses toward the root, so each parent hub's record exists before its child's. hubs_ memoizes
// by sysName, so each hub is recorded once per testbed.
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
    // Records hold the path below /sys, so the leading "/sys" (4 characters) is cut off.
    hub.sysPath = sysPathOf(path).substr(4); // below /sys
    hub.devNode = fmt::format("/dev/bus/usb/{:03}/{:03}", path.bus, hub.deviceNumber);
    hub.deviceDescriptor = hubDeviceDescriptor();
    hub.configuration = hubConfiguration();
    hub.speed = UsbSpeed::High;
    hub.product = path.ports.empty() ? "Emulated root hub" : "Emulated hub";
    addRecord(usbDeviceRecord(hub));
    hubs_[name] = hub.deviceNumber;
}

// The lock is released before the other overload is called, because that overload takes the same
// non-recursive mutex_.
UmockdevTestbed::Plugged UmockdevTestbed::plug(std::shared_ptr<EmulatedUsbDevice> device) {
    DeviceOptions options;
    {
        // A device that comes back from a restart keeps what it was plugged in with.
        std::lock_guard lock(mutex_);
        if (auto it = optionsOf_.find(device.get()); it != optionsOf_.end()) {
            options = it->second;
        }
    }
    return plug(std::move(device), options);
}

// Every check that can throw runs before any record, handler or marker is created. The only
// exception is ensureHub, whose hubs stay in place even if a later step throws.
UmockdevTestbed::Plugged UmockdevTestbed::plug(std::shared_ptr<EmulatedUsbDevice> device,
                                               const DeviceOptions& options) {
    if (!device) {
        throw std::invalid_argument("no device to plug in");
    }
    if ((options.inaccessible || options.inaccessibleFor.count() > 0) &&
        !nodeAccessPreloadActive()) {
        throw std::runtime_error(
            std::string("an inaccessible device node needs the node access preload: add ") +
            nodeAccessPreloadPath() + " to LD_PRELOAD");
    }
    // Plugged in by hand (or back from a restart, when this changes nothing): a restart
    // under way is over.
    if (auto* restarting = dynamic_cast<EmulatedRestartingDevice*>(device.get())) {
        restarting->powerUp();
    }
    // A per-device setting wins over the testbed-wide default.
    const bool audioDriver = options.audioDriver.value_or(options_.kernelAudioDriver);
    const uint32_t location = device->locationId();
    const std::optional<UsbPortPath> path = UsbPortPath::fromLocationId(location);
    if (!path) {
        throw std::invalid_argument(fmt::format("location ID {:#010x} names no port", location));
    }
    // mutex_ is held for the rest of the plug, including hub creation and device-number
    // allocation.
    std::lock_guard lock(mutex_);
    if (nodes_.count(path->locationId())) {
        throw std::invalid_argument(
            fmt::format("location ID {:#010x} is taken", path->locationId()));
    }
    // Refuses the same device object at a second location.
    for (const auto& [loc, node] : nodes_) {
        if (node.device == device) {
            throw std::invalid_argument("the device is plugged in already");
        }
    }
    ensureHub(path->parent());
    // Here now: a return from a restart still due would plug it in a second time.
    returning_.erase(device.get());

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
    // Bytes 14 to 16 of a standard device descriptor are the manufacturer, product and serial
    // string indexes. They are read only from a full 18-byte descriptor.
    if (r.deviceDescriptor.size() >= 18) {
        r.manufacturer = narrowString(*device, r.deviceDescriptor[14]);
        r.product = narrowString(*device, r.deviceDescriptor[15]);
        r.serial = narrowString(*device, r.deviceDescriptor[16]);
    }
    const auto interfaces = summarizeInterfaces(r.configuration);

    UsbfsIoctlHandler::Options handlerOptions;
    handlerOptions.kernelAudioDriver = audioDriver;
    handlerOptions.pollableNode = options_.pollableNodes;
    handlerOptions.verbose = options_.verbose;
    const EmulatedUsbDevice* raw = device.get();
    // The handler's disconnect callback does not unplug in place. It queues the unplug on the bus
    // thread with no delay, so the node is not removed from inside the request that reported the
    // disconnect.
    auto handler =
        std::make_unique<UsbfsIoctlHandler>(device, interfaces, handlerOptions, [this, raw] {
            schedule(std::chrono::milliseconds(0), [this, raw] {
                std::lock_guard lock(mutex_);
                unplugLocked(*raw);
            });
        });
    handler->attach(testbed_, r.devNode);
    node.handler = handler.get();
    // handlers_ owns every handler ever made. handlersOf_ keeps each device's handlers in plug
    // order, which is what counters and countersPerPlug read.
    handlers_.push_back(std::move(handler));
    handlersOf_[raw].push_back(node.handler);

    // The node's permissions are in place before anyone learns of it.
    writeAccessMarker(node, options);
    addRecord(usbDeviceRecord(r)); // sends "add" once the device's attributes exist
    // root_ + devNode is the node's file inside the testbed directory.
    node.handler->makeNodePollable(root_ + r.devNode);
    for (const auto& record : usbInterfaceRecords(r, interfaces, audioDriver)) {
        addRecord(record);
    }
    for (const auto& i : interfaces) {
        node.interfacePaths.push_back("/sys" + usbInterfaceSysPath(r, i.number));
    }
    if (audioDriver) {
        addSoundCard(node, interfaces);
    }
    optionsOf_[device.get()] = options;

    // The handler holds only weak pointers to the device and to alive_, so neither the device nor
    // the testbed is kept alive by it.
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

    // Built before node is moved into nodes_, because r refers into node.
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
    // Rounds up, so 1.2 ms becomes 2 ms and no delay is shortened.
    const auto leave = std::chrono::ceil<std::chrono::milliseconds>(restart.leaveAfter);
    const UsbfsIoctlHandler* leaving = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (restart.comeBackAfter) {
            returning_.insert(device.get());
        }
        for (const auto& [location, node] : nodes_) {
            if (node.device == device) {
                // Records which node was present at restart time. The departure then removes only
                // that node, even if the device is unplugged and plugged again before the
                // departure runs.
                leaving = node.handler;
            }
        }
    }
    // The node it restarted from, not one it got when plugged in again by hand meanwhile.
    schedule(leave, [this, raw = device.get(), leaving] {
        std::lock_guard lock(mutex_);
        unplugLocked(*raw, leaving);
    });
    if (!restart.comeBackAfter) {
        return;
    }
    // The return is timed from now. With leave 5 ms and away 800 ms, the device comes back 805 ms
    // after the restart request.
    const auto away = std::chrono::ceil<std::chrono::milliseconds>(*restart.comeBackAfter);
    schedule(leave + away, [this, device] {
        {
            // Not when someone unplugged it for good meanwhile.
            std::lock_guard lock(mutex_);
            // Zero means an unplug, or a plug by hand, removed the device from returning_
            // meanwhile, so it must not come back.
            if (returning_.erase(device.get()) == 0) {
                return;
            }
        }
        // Back at the same port with a new device number, as the kernel enumerates it.
        if (auto* restarting = dynamic_cast<EmulatedRestartingDevice*>(device.get())) {
            restarting->reenumerate();
        }
        try {
            // plug is called without mutex_ held, since it takes the lock itself. The one-argument
            // overload reuses the options the device was first plugged with, which writes a fresh
            // access marker for this arrival.
            plug(device);
        } catch (const std::exception& e) {
            fmt::print(stderr, "umockdev testbed: a restarted device cannot come back: {}\n",
                       e.what());
        }
    });
}

// The marker name matches the preload's BBB-DDD form. Without either option no marker is written
// and accessMarker stays empty, which removeNode checks.
void UmockdevTestbed::writeAccessMarker(Node& node, const DeviceOptions& options) {
    if (!options.inaccessible && options.inaccessibleFor.count() <= 0) {
        return;
    }
    const std::string dir = root_ + "/node-access";
    std::filesystem::create_directories(dir);
    node.accessMarker =
        fmt::format("{}/{:03}-{:03}", dir, node.record.path.bus, node.record.deviceNumber);
    std::ofstream marker(node.accessMarker, std::ios::trunc);
    if (options.inaccessible) {
        marker << "never\n";
        return;
    }
    // The preload compares with CLOCK_MONOTONIC, which every process shares.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // With a monotonic clock at 12345.678 s and inaccessibleFor of 1500 ms, from is 12347178. The
    // preload refuses opens while its own clock reads below that value.
    const long long from = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 +
                           options.inaccessibleFor.count();
    marker << from << "\n";
}

// Runs before the node is placed in nodes_, so the node's own card never counts as taken.
void UmockdevTestbed::addSoundCard(Node& node, const std::vector<UsbInterfaceSummary>& interfaces) {
    // The audio driver's card hangs below the audio-control interface.
    auto control = std::find_if(interfaces.begin(), interfaces.end(),
                                [](const auto& i) { return i.cls == 0x01 && i.subclass == 0x01; });
    if (control == interfaces.end()) {
        return;
    }
    // The kernel gives a new card the lowest free number.
    unsigned number = 0;
    while (std::any_of(nodes_.begin(), nodes_.end(),
                       [&](const auto& n) { return n.second.card == number; })) {
        ++number;
    }
    node.card = number;
    const auto& r = node.record;
    node.cardSysPath =
        fmt::format("{}/sound/card{}", usbInterfaceSysPath(r, control->number), number);
    // The card id keeps only letters and digits of the product name, at most 15 of them, so the
    // fallback "USB-Audio" gives "USBAudio".
    std::string id;
    for (char c : r.product.value_or("USB-Audio")) {
        if (std::isalnum(static_cast<unsigned char>(c)) && id.size() < 15) {
            id.push_back(c);
        }
    }
    // The /proc files are written before the sound record is added, so they exist when its "add"
    // event goes out.
    writeCardProcFiles(node, std::nullopt);
    addRecord(fmt::format("P: {}\nE: SUBSYSTEM=sound\nA: number={}\nA: id={}\n", node.cardSysPath,
                          number, id));
}

void UmockdevTestbed::writeCardProcFiles(const Node& node, std::optional<uint32_t> rateHz) const {
    namespace fs = std::filesystem;
    const auto& r = node.record;
    const fs::path card = fs::path(root_) / "proc" / "asound" / fmt::format("card{}", *node.card);
    const auto& d = r.deviceDescriptor;
    // The vendor and product IDs are little-endian at bytes 8 to 11. They are zero for a
    // descriptor shorter than 18 bytes.
    const unsigned vid = d.size() >= 18 ? unsigned(d[8] | d[9] << 8) : 0;
    const unsigned pid = d.size() >= 18 ? unsigned(d[10] | d[11] << 8) : 0;
    auto write = [](const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::trunc) << text;
    };
    write(card / "usbid", fmt::format("{:04x}:{:04x}\n", vid, pid));
    write(card / "usbbus", fmt::format("{:03}/{:03}\n", r.path.bus, r.deviceNumber));
    // The driver's own files: a stream file per device, hw_params per PCM substream.
    const bool highSpeed = r.speed == UsbSpeed::High || r.speed == UsbSpeed::Super;
    auto direction = [&](const char* name, unsigned interface, const char* endpoint) {
        std::string text = fmt::format("{}:\n", name);
        if (rateHz) {
            // The rate per frame (full speed) or per microframe (high and super speed) in 16.16
            // fixed point. 48000 Hz at high speed gives 0x6.0000, and 44100 Hz at full speed gives
            // 0x2c.1999.
            const unsigned long long q16 =
                (static_cast<unsigned long long>(*rateHz) << 16) / (highSpeed ? 8000 : 1000);
            text += fmt::format("  Status: Running\n    Interface = {}\n    Altset = 1\n"
                                "    Momentary freq = {} Hz (0x{:x}.{:04x})\n",
                                interface, *rateHz, q16 >> 16, q16 & 0xFFFF);
        } else {
            text += "  Status: Stop\n";
        }
        text += fmt::format("  Interface {}\n    Altset 1\n    Format: S24_3LE\n    Channels: 2\n"
                            "    Endpoint: {}\n    Rates: 44100, 48000, 88200, 96000\n",
                            interface, endpoint);
        return text;
    };
    write(card / "stream0",
          fmt::format("{} {} at usb-0000:00:{:02x}.0-{}, {} speed : USB Audio\n\n{}\n{}",
                      r.manufacturer.value_or(""), r.product.value_or(""), 0x10 + r.path.bus,
                      r.path.devPath(), highSpeed ? "high" : "full",
                      direction("Playback", 1, "0x01 (1 OUT) (ASYNC)"),
                      direction("Capture", 2, "0x82 (2 IN) (ASYNC)")));
    // Only the playback substream reflects rateHz. Capture always reads "closed", although stream0
    // shows the same status for both directions.
    const std::string hwParams =
        rateHz ? fmt::format("access: MMAP_INTERLEAVED\nformat: S24_3LE\nsubformat: STD\n"
                             "channels: 2\nrate: {} ({}/1)\nperiod_size: 1024\n"
                             "buffer_size: 4096\n",
                             *rateHz, *rateHz)
               : std::string("closed\n");
    write(card / "pcm0p" / "sub0" / "hw_params", hwParams);
    write(card / "pcm0c" / "sub0" / "hw_params", "closed\n");
}

// Returns false both when the device has no node and when its node has no sound card.
bool UmockdevTestbed::setAudioStream(const EmulatedUsbDevice& device,
                                     std::optional<uint32_t> rateHz) {
    std::lock_guard lock(mutex_);
    for (const auto& [location, node] : nodes_) {
        if (node.device.get() == &device) {
            if (!node.card) {
                return false;
            }
            writeCardProcFiles(node, rateHz);
            return true;
        }
    }
    return false;
}

std::optional<unsigned> UmockdevTestbed::soundCard(const EmulatedUsbDevice& device) const {
    std::lock_guard lock(mutex_);
    for (const auto& [location, node] : nodes_) {
        if (node.device.get() == &device) {
            return node.card;
        }
    }
    return std::nullopt;
}

// Called with mutex_ held. The sound card goes before the interfaces because it hangs below the
// audio-control interface. The device's own record is removed after its interfaces, and the
// handler is detached last.
void UmockdevTestbed::removeNode(Node& node) {
    node.handler->markGone();
    if (node.card) {
        const std::string card = "/sys" + node.cardSysPath;
        umockdev_testbed_uevent(testbed_, card.c_str(), "remove");
        umockdev_testbed_remove_device(testbed_, card.c_str());
        std::error_code ignored;
        std::filesystem::remove_all(fmt::format("{}/proc/asound/card{}", root_, *node.card),
                                    ignored);
        node.card.reset();
    }
    if (!node.accessMarker.empty()) {
        std::error_code ignored;
        std::filesystem::remove(node.accessMarker, ignored);
    }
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

// Erasing the stored options makes a later plug start from defaults. Erasing from returning_
// cancels a pending restart return. The result is also true when only such a return was cancelled.
bool UmockdevTestbed::unplug(const EmulatedUsbDevice& device) {
    std::lock_guard lock(mutex_);
    optionsOf_.erase(&device);
    const bool returning = returning_.erase(&device) > 0;
    return unplugLocked(device) || returning;
}

// Caller holds mutex_. The function returns right after erase, so the erased iterator is never
// used again.
bool UmockdevTestbed::unplugLocked(const EmulatedUsbDevice& device,
                                   const UsbfsIoctlHandler* onlyNode) {
    for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
        if (it->second.device.get() == &device &&
            (onlyNode == nullptr || it->second.handler == onlyNode)) {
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

// handlersOf_ entries are never removed in this file, and each one gets its first handler when
// created, so back() always has an element.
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

// After shutdown has begun, actions are silently dropped. The notify comes after the lock is
// released.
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

// Waits through every queued action, including ones due far in the future. It also returns once
// the testbed is stopping.
void UmockdevTestbed::settle() {
    std::unique_lock lock(busMutex_);
    busIdle_.wait(lock, [this] { return (actions_.empty() && !busRunning_) || stopping_; });
}

// actions_ is not kept in time order, so each pass picks the earliest due action with min_element.
// A new action wakes wait_until early, and the choice is made again.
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
        // busMutex_ is released while an action runs, so schedule and settle callers are not
        // blocked by it. busRunning_ keeps settle waiting until the action has finished.
        lock.unlock();
        action.run();
        lock.lock();
        busRunning_ = false;
    }
    // Wakes any settle callers still waiting when the loop exits.
    busIdle_.notify_all();
}

} // namespace ORV::Emulation
