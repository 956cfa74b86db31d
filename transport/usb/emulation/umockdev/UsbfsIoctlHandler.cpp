/*
 * Answers the usbfs ioctls that programs issue on an emulated /dev/bus/usb node of a umockdev
 * testbed, backing them with an EmulatedUsbDevice. attach routes the testbed's handle-ioctl and
 * client-vanished signals into handle and forget. handle runs each request under mutex_ and keeps
 * three kinds of state: per-client URB queues, each client's interface claims, and the interfaces
 * held by the emulated kernel audio driver. Control transfers pass through transfer and askDevice,
 * which drop the lock while the device answers. The total of finished URBs, reapable_, drives an
 * optional FIFO that makes the node pollable. After markGone or a Disconnected reply, requests
 * fail with ENODEV, except reaps of URBs already finished.
 */
#include "transport/usb/emulation/umockdev/UsbfsIoctlHandler.h"

#include "transport/usb/emulation/EmulatedRequestInterceptor.h"
#include "transport/usb/emulation/EmulatedRestartingDevice.h"
#include "transport/usb/emulation/VexaUsbDescriptors.h"

#include <umockdev.h>

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace ORV::Emulation {

namespace {

constexpr const char* kAudioDriver = "snd-usb-audio";
constexpr const char* kUsbfsDriver = "usbfs";
constexpr int kUsbSpeedLow = 1;
constexpr int kUsbSpeedFull = 2;
constexpr int kUsbSpeedHigh = 3;
constexpr int kUsbSpeedSuper = 5;

// A resolved view of client memory; the data is written back when the ioctl completes.
class Resolved {
public:
    // A failed resolve leaves the object empty and false; every caller turns that into EFAULT.
    Resolved(UMockdevIoctlData* from, size_t offset, size_t length) {
        GError* error = nullptr;
        data_ = umockdev_ioctl_data_resolve(from, offset, length, &error);
        if (error) {
            g_error_free(error);
            data_ = nullptr;
        }
    }
    ~Resolved() {
        if (data_) {
            umockdev_ioctl_data_unref(data_);
        }
    }
    Resolved(const Resolved&) = delete;
    Resolved& operator=(const Resolved&) = delete;

    explicit operator bool() const { return data_ != nullptr; }
    UMockdevIoctlData* get() const { return data_; }
    // Hands the reference to the caller, who must unref it later; the URB queues take ownership
    // this way.
    UMockdevIoctlData* release() {
        UMockdevIoctlData* d = data_;
        data_ = nullptr;
        return d;
    }
    // Reinterprets the resolved bytes. It is valid only on a non-empty object whose region is at
    // least sizeof(T).
    template <class T> T* as() const { return reinterpret_cast<T*>(data_->data); }

private:
    UMockdevIoctlData* data_ = nullptr;
};

void complete(UMockdevIoctlClient* client, long result, int error) {
    umockdev_ioctl_client_complete(client, result, error);
}

void fail(UMockdevIoctlClient* client, int error) {
    complete(client, -1, error);
}

// Decodes the little-endian fields of the 8-byte setup packet; b must hold at least 8 bytes.
SetupPacket parseSetup(const uint8_t* b) {
    return SetupPacket{b[0], b[1], uint16_t(b[2] | b[3] << 8), uint16_t(b[4] | b[5] << 8),
                       uint16_t(b[6] | b[7] << 8)};
}

// Gives the speed values GET_SPEED returns; an unlisted value reports high speed.
int speedCode(UsbSpeed speed) {
    switch (speed) {
    case UsbSpeed::Low:
        return kUsbSpeedLow;
    case UsbSpeed::Full:
        return kUsbSpeedFull;
    case UsbSpeed::High:
        return kUsbSpeedHigh;
    case UsbSpeed::Super:
        return kUsbSpeedSuper;
    }
    return kUsbSpeedHigh;
}

} // namespace

// Holds one client's URB queues: pending holds submitted URBs not yet finished, and done holds
// finished ones in reap order. Each entry owns one reference, which the destructor drops.
struct UsbfsIoctlHandler::ClientState {
    std::deque<UMockdevIoctlData*> done;
    std::vector<UMockdevIoctlData*> pending;

    ClientState() = default;
    ClientState(const ClientState&) = delete;
    ClientState& operator=(const ClientState&) = delete;
    ~ClientState() {
        for (auto* d : done) {
            umockdev_ioctl_data_unref(d);
        }
        for (auto* d : pending) {
            umockdev_ioctl_data_unref(d);
        }
    }
};

UsbfsIoctlHandler::UsbfsIoctlHandler(std::shared_ptr<EmulatedUsbDevice> device,
                                     std::vector<UsbInterfaceSummary> interfaces, Options options,
                                     DepartureHandler onDeparture)
    : device_(std::move(device)), interfaces_(std::move(interfaces)), options_(options),
      onDeparture_(std::move(onDeparture)) {
    // With the kernel audio driver emulated, audio interfaces start bound to it and refuse usbfs
    // claims until detached.
    if (options_.kernelAudioDriver) {
        for (const auto& i : interfaces_) {
            if (isKernelAudioInterface(i)) {
                kernelBound_.insert(i.number);
            }
        }
    }
}

UsbfsIoctlHandler::~UsbfsIoctlHandler() {
    // Client states go first, releasing their URBs, before the references held on the clients
    // themselves.
    clients_.clear();
    for (UMockdevIoctlClient* client : known_) {
        g_object_unref(client);
    }
    if (base_) {
        // Disconnecting by this pointer stops the base from calling into a destroyed handler.
        g_signal_handlers_disconnect_by_data(base_, this);
        g_object_unref(base_);
    }
    if (fifoFd_ >= 0) {
        ::close(fifoFd_);
    }
}

// Must run before any ioctl reaches the node. On failure it throws and leaves devNode_ empty, so
// detach then does nothing; base_ is still released by the destructor.
void UsbfsIoctlHandler::attach(UMockdevTestbed* testbed, const std::string& devNode) {
    base_ = umockdev_ioctl_base_new();
    g_signal_connect(base_, "handle-ioctl", G_CALLBACK(&UsbfsIoctlHandler::onIoctl), this);
    g_signal_connect(base_, "client-vanished", G_CALLBACK(&UsbfsIoctlHandler::onClientVanished),
                     this);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed, devNode.c_str(), base_, &error)) {
        std::string what = error ? error->message : "unknown error";
        if (error) {
            g_error_free(error);
        }
        throw std::runtime_error("cannot attach ioctl handler to " + devNode + ": " + what);
    }
    devNode_ = devNode;
}

void UsbfsIoctlHandler::makeNodePollable(const std::string& path) {
    if (!options_.pollableNode) {
        return;
    }
    // usbfs nodes are pollable (POLLOUT when an URB can be reaped); a regular file is
    // always ready, which makes libusb spin while an URB is pending.
    ::unlink(path.c_str());
    if (::mkfifo(path.c_str(), 0666) != 0) {
        throw std::runtime_error("cannot make a FIFO at " + path);
    }
    // Opening read-write and non-blocking means the open never waits for a peer, and updateFifo
    // can both fill and drain the pipe itself.
    fifoFd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fifoFd_ < 0) {
        throw std::runtime_error("cannot open the FIFO at " + path);
    }
    std::lock_guard lock(mutex_);
    // Sets the initial readiness from reapable_.
    updateFifo();
}

void UsbfsIoctlHandler::markGone() {
    std::lock_guard lock(mutex_);
    gone_ = true;
    // Because departureReported_ is set here, a later departed() triggered by a failing transfer
    // does not call onDeparture_.
    departureReported_ = true; // the bus already knows
    // The host controller gives back every URB still in flight; they stay reapable.
    for (auto& [key, client] : clients_) {
        for (UMockdevIoctlData* urb : client->pending) {
            auto* u = reinterpret_cast<usbdevfs_urb*>(urb->data);
            u->status = -ESHUTDOWN;
            u->actual_length = 0;
            client->done.push_back(urb);
            ++reapable_;
        }
        client->pending.clear();
    }
    // Wakes pollers now that the given-back URBs are reapable.
    updateFifo();
}

void UsbfsIoctlHandler::detach(UMockdevTestbed* testbed) {
    if (!base_ || devNode_.empty()) {
        return;
    }
    GError* error = nullptr;
    umockdev_testbed_detach_ioctl(testbed, devNode_.c_str(), &error);
    if (error) {
        g_error_free(error); // the node went with the device; nothing left to detach
    }
    // Cleared so that a second detach is a no-op.
    devNode_.clear();
}

UsbfsIoctlHandler::Counters UsbfsIoctlHandler::counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

// handle always returns true, so every ioctl on the node is answered here and none is passed on.
int UsbfsIoctlHandler::onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
    return static_cast<UsbfsIoctlHandler*>(self)->handle(client) ? TRUE : FALSE;
}

void UsbfsIoctlHandler::onClientVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client,
                                         void* self) {
    auto* h = static_cast<UsbfsIoctlHandler*>(self);
    std::lock_guard lock(h->mutex_);
    h->forget(client);
}

// The caller must hold mutex_. Releases everything the client held: its interface claims, its
// queued URBs and the reference taken in handle. reapable_ shrinks by the client's done count,
// clamped at zero. Unknown clients are ignored, so repeated calls are harmless.
void UsbfsIoctlHandler::forget(UMockdevIoctlClient* client) {
    auto known = known_.find(client);
    if (known == known_.end()) {
        return;
    }
    for (auto it = claims_.begin(); it != claims_.end();) {
        it = it->second == client ? claims_.erase(it) : std::next(it);
    }
    if (auto it = clients_.find(client); it != clients_.end()) {
        reapable_ -= std::min<unsigned>(reapable_, unsigned(it->second->done.size()));
        clients_.erase(it);
        updateFifo();
    }
    known_.erase(known);
    g_object_unref(client);
}

void UsbfsIoctlHandler::forgetVanishedClients(UMockdevIoctlClient* current) {
    // A process that exits closes its files without telling the testbed (no
    // "client-vanished"); the kernel releases what such a file held, and so do we, the next
    // time anyone uses the node.
    std::vector<UMockdevIoctlClient*> gone;
    // Clients are collected first because forget erases from known_, which would invalidate this
    // loop. The calling client is never pruned.
    for (UMockdevIoctlClient* client : known_) {
        if (client != current && !umockdev_ioctl_client_get_connected(client)) {
            gone.push_back(client);
        }
    }
    for (UMockdevIoctlClient* client : gone) {
        forget(client);
    }
}

// Creates the state on first use; the entry lives until forget or destruction.
UsbfsIoctlHandler::ClientState& UsbfsIoctlHandler::state(UMockdevIoctlClient* client) {
    std::unique_ptr<ClientState>& s = clients_[client];
    if (!s) {
        s = std::make_unique<ClientState>();
    }
    return *s;
}

void UsbfsIoctlHandler::updateFifo() {
    if (fifoFd_ < 0) {
        return;
    }
    // The bytes never matter; the pipe only signals readiness.
    static char junk[65536];
    // An empty pipe is writable, so pollers see POLLOUT while URBs can be reaped; a full pipe is
    // not, so poll waits. The one-byte writes fill whatever space the large writes left.
    if (reapable_ > 0) {
        while (::read(fifoFd_, junk, sizeof junk) > 0) {
        }
    } else {
        while (::write(fifoFd_, junk, sizeof junk) > 0) {
        }
        while (::write(fifoFd_, junk, 1) > 0) {
        }
    }
}

// Called with mutex_ held. Reports the departure at most once, however many requests fail
// afterwards.
void UsbfsIoctlHandler::departed() {
    gone_ = true;
    if (!departureReported_) {
        departureReported_ = true;
        if (onDeparture_) {
            onDeparture_();
        }
    }
}

// Returns an errno value, or 0 on success. ENOENT means the configuration lacks the interface;
// EBUSY means the kernel driver or another client holds it. A repeated claim by the same owner
// succeeds without being counted.
int UsbfsIoctlHandler::claim(UMockdevIoctlClient* client, unsigned interface) {
    const bool exists = std::any_of(interfaces_.begin(), interfaces_.end(),
                                    [&](const auto& i) { return i.number == interface; });
    if (!exists) {
        return ENOENT;
    }
    if (kernelBound_.count(interface)) {
        ++counters_.refusedClaims;
        return EBUSY;
    }
    auto it = claims_.find(interface);
    if (it != claims_.end()) {
        if (it->second == client) {
            return 0;
        }
        ++counters_.refusedClaims;
        return EBUSY;
    }
    claims_[interface] = client;
    ++counters_.claims;
    return 0;
}

int UsbfsIoctlHandler::checkRecipient(UMockdevIoctlClient* client, const SetupPacket& setup) {
    // The kernel lets vendor requests through; class and standard requests to an interface
    // claim it for the caller.
    if ((setup.bmRequestType & 0x60) == 0x40 || (setup.bmRequestType & 0x1F) != 0x01) {
        return 0;
    }
    return claim(client, setup.wIndex & 0xFF);
}

ControlReply UsbfsIoctlHandler::transfer(std::unique_lock<std::mutex>& lock,
                                         const SetupPacket& setup, std::span<const uint8_t> out) {
    ++counters_.controlTransfers;
    // Devices may call back into whoever owns the bus: never call them with our lock held.
    // Only the testbed's worker thread serves ioctls, so nothing else changes the URB
    // queues of this request meanwhile but a departure, which only adds to them.
    lock.unlock();
    ControlReply reply = askDevice(setup, out);
    lock.lock();
    // The caller's buffer holds only wLength bytes: asking 18 bytes of a device that answers 64
    // keeps 18.
    if (reply.data.size() > setup.wLength) {
        reply.data.resize(setup.wLength);
    }
    if (options_.verbose) {
        fmt::print(stderr, "usbfs: {:02x} {:02x} {:04x} {:04x} {:4} -> {} ({} bytes)\n",
                   setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex, setup.wLength,
                   int(reply.outcome), reply.data.size());
    }
    return reply;
}

ControlReply UsbfsIoctlHandler::askDevice(const SetupPacket& setup,
                                          std::span<const uint8_t> out) const {
    ControlReply reply;
    // A standard GET_DESCRIPTOR to the device is answered from the device's own descriptors unless
    // an interceptor supplies a reply.
    if (setup.bmRequestType == 0x80 && setup.bRequest == 0x06) {
        std::optional<ControlReply> intercepted;
        if (auto* i = dynamic_cast<EmulatedRequestInterceptor*>(device_.get())) {
            intercepted = i->intercept(setup);
        }
        if (intercepted) {
            reply = std::move(*intercepted);
        } else {
            // wValue carries the descriptor type in the high byte and the index in the low byte,
            // so 0x0302 asks for string 2 in the language given by wIndex. Configuration indexes
            // other than 0, unknown strings and other types stall.
            const uint8_t type = setup.wValue >> 8;
            const uint8_t index = setup.wValue & 0xFF;
            reply.outcome = ControlOutcome::Stall;
            if (type == 0x01) {
                reply = {ControlOutcome::Ack, device_->deviceDescriptor()};
            } else if (type == 0x02 && index == 0) {
                reply = {ControlOutcome::Ack, device_->configurationDescriptor()};
            } else if (type == 0x03 && index == 0) {
                reply = {ControlOutcome::Ack, languageDescriptorBytes(device_->languages())};
            } else if (type == 0x03) {
                if (auto text = device_->stringDescriptor(index, setup.wIndex)) {
                    reply = {ControlOutcome::Ack, stringDescriptorBytes(*text)};
                }
            }
        }
    } else {
        // Every other request, including GET_DESCRIPTOR with any other request type, goes to the
        // device.
        reply = device_->control(setup, out);
    }
    return reply;
}

bool UsbfsIoctlHandler::handle(UMockdevIoctlClient* client) {
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::unique_lock lock(mutex_);
    // Held until the client is forgotten, so that its address never names another client.
    if (known_.insert(client).second) {
        g_object_ref(client);
    }
    // Pruning happens under the lock on every request, before any claim is checked.
    forgetVanishedClients(client);
    // After a disconnect only URBs that completed before can still be reaped.
    const bool reap = request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY;
    // state(client) creates the client's entry if needed. After a departure, only a reap that
    // finds finished URBs gets through.
    if (gone_ && !(reap && !state(client).done.empty())) {
        fail(client, ENODEV);
        return true;
    }
    ClientState& q = state(client);

    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        // Advertising reap-after-disconnect matches markGone, which leaves the given-back URBs
        // reapable.
        Resolved caps(arg, 0, sizeof(uint32_t));
        if (!caps) {
            fail(client, EFAULT);
            return true;
        }
        *caps.as<uint32_t>() = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                               USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        complete(client, 0, 0);
        return true;
    }
    case USBDEVFS_GET_SPEED:
        complete(client, speedCode(device_->speed()), 0);
        return true;
    case USBDEVFS_CONNECTINFO: {
        // libusb asks for it when it wraps a node a program opened itself (fwupd does).
        Resolved info(arg, 0, sizeof(usbdevfs_connectinfo));
        if (!info) {
            fail(client, EFAULT);
            return true;
        }
        unsigned bus = 0;
        unsigned number = 0;
        // Bus and device number come from the node name; if the name does not parse, devnum
        // reports 0.
        std::sscanf(devNode_.c_str(), "/dev/bus/usb/%u/%u", &bus, &number);
        info.as<usbdevfs_connectinfo>()->devnum = number;
        info.as<usbdevfs_connectinfo>()->slow = device_->speed() == UsbSpeed::Low ? 1 : 0;
        complete(client, 0, 0);
        return true;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP: {
        Resolved number(arg, 0, sizeof(unsigned));
        if (!number) {
            fail(client, EFAULT);
            return true;
        }
        // CLEAR_HALT and RESETEP only read the argument and succeed; no endpoint state is kept.
        const unsigned interface = *number.as<unsigned>();
        int error = 0;
        if (request == USBDEVFS_CLAIMINTERFACE) {
            error = claim(client, interface);
        } else if (request == USBDEVFS_RELEASEINTERFACE) {
            auto it = claims_.find(interface);
            // Only the claiming client may release an interface; releasing an unclaimed one also
            // gives EINVAL.
            if (it == claims_.end() || it->second != client) {
                error = EINVAL;
            } else {
                claims_.erase(it);
            }
        }
        complete(client, error ? -1 : 0, error);
        return true;
    }
    case USBDEVFS_SETINTERFACE: {
        Resolved si(arg, 0, sizeof(usbdevfs_setinterface));
        if (!si) {
            fail(client, EFAULT);
            return true;
        }
        const auto* s = si.as<usbdevfs_setinterface>();
        // Claims the interface for the caller first, then sends a standard SET_INTERFACE to it
        // with the alternate setting in wValue.
        if (int error = claim(client, s->interface)) {
            fail(client, error);
            return true;
        }
        SetupPacket setup{0x01, 0x0B, uint16_t(s->altsetting), uint16_t(s->interface), 0};
        ControlReply reply = transfer(lock, setup, {});
        if (reply.outcome == ControlOutcome::Ack) {
            complete(client, 0, 0);
        } else {
            if (reply.outcome == ControlOutcome::Disconnected) {
                departed();
            }
            fail(client, reply.outcome == ControlOutcome::Disconnected ? ENODEV : EINVAL);
        }
        return true;
    }
    case USBDEVFS_SETCONFIGURATION: {
        Resolved value(arg, 0, sizeof(int));
        if (!value) {
            fail(client, EFAULT);
            return true;
        }
        // The kernel refuses while any interface is claimed, by a driver or by usbfs.
        if (!claims_.empty() || !kernelBound_.empty()) {
            fail(client, EBUSY);
            return true;
        }
        const int config = *value.as<int>();
        // Sends a standard SET_CONFIGURATION; a negative value goes out as 0.
        SetupPacket setup{0x00, 0x09, uint16_t(config < 0 ? 0 : config), 0, 0};
        ControlReply reply = transfer(lock, setup, {});
        if (reply.outcome == ControlOutcome::Ack) {
            complete(client, 0, 0);
        } else {
            fail(client, EINVAL);
        }
        return true;
    }
    case USBDEVFS_RESET:
        // The device may restart in answer (a boot loader returns to its application): it
        // calls back into the testbed, so never with our lock held.
        if (auto* restarting = dynamic_cast<EmulatedRestartingDevice*>(device_.get())) {
            lock.unlock();
            restarting->busReset();
            lock.lock();
        }
        complete(client, 0, 0);
        return true;
    case USBDEVFS_GETDRIVER: {
        Resolved gd(arg, 0, sizeof(usbdevfs_getdriver));
        if (!gd) {
            fail(client, EFAULT);
            return true;
        }
        auto* d = gd.as<usbdevfs_getdriver>();
        // The kernel driver takes precedence over a usbfs claim; an interface with neither gives
        // ENODATA.
        const char* name = kernelBound_.count(d->interface) ? kAudioDriver
                           : claims_.count(d->interface)    ? kUsbfsDriver
                                                            : nullptr;
        if (!name) {
            fail(client, ENODATA);
            return true;
        }
        // snprintf truncates to the fixed driver field and keeps it terminated.
        std::snprintf(d->driver, sizeof d->driver, "%s", name);
        complete(client, 0, 0);
        return true;
    }
    case USBDEVFS_IOCTL: {
        Resolved io(arg, 0, sizeof(usbdevfs_ioctl));
        if (!io) {
            fail(client, EFAULT);
            return true;
        }
        const auto* c = io.as<usbdevfs_ioctl>();
        const unsigned interface = unsigned(c->ifno);
        // Detaches the emulated kernel driver; gives ENODATA when that interface was not bound.
        if (unsigned(c->ioctl_code) == USBDEVFS_DISCONNECT) {
            if (kernelBound_.erase(interface)) {
                ++counters_.kernelDriverDetaches;
                complete(client, 0, 0);
            } else {
                fail(client, ENODATA);
            }
            return true;
        }
        if (unsigned(c->ioctl_code) == USBDEVFS_CONNECT) {
            const bool audio = std::any_of(interfaces_.begin(), interfaces_.end(), [&](auto& i) {
                return i.number == interface && isKernelAudioInterface(i);
            });
            // Rebinds only audio interfaces, and only when the kernel driver is emulated and no
            // client holds a claim; otherwise the call succeeds without binding.
            if (options_.kernelAudioDriver && audio && !claims_.count(interface)) {
                kernelBound_.insert(interface);
            }
            complete(client, 0, 0);
            return true;
        }
        fail(client, ENOTTY);
        return true;
    }
    case USBDEVFS_DISCONNECT_CLAIM: {
        Resolved dc(arg, 0, sizeof(usbdevfs_disconnect_claim));
        if (!dc) {
            fail(client, EFAULT);
            return true;
        }
        const unsigned interface = dc.as<usbdevfs_disconnect_claim>()->interface;
        // The detach is optional: an unbound interface goes straight to the claim, which can still
        // fail with ENOENT or EBUSY.
        if (kernelBound_.erase(interface)) {
            ++counters_.kernelDriverDetaches;
        }
        const int error = claim(client, interface);
        complete(client, error ? -1 : 0, error);
        return true;
    }
    case USBDEVFS_SUBMITURB: {
        ++counters_.submits;
        Resolved urbData(arg, 0, sizeof(usbdevfs_urb));
        if (!urbData) {
            fail(client, EFAULT);
            return true;
        }
        auto* urb = urbData.as<usbdevfs_urb>();
        if (urb->type != USBDEVFS_URB_TYPE_CONTROL) {
            // Streaming endpoints carry no data here: the URB stays pending until discarded.
            q.pending.push_back(urbData.release());
            complete(client, 0, 0);
            return true;
        }
        // A control buffer starts with the 8-byte setup packet, so a shorter buffer cannot be
        // parsed.
        if (urb->buffer_length < 8) {
            fail(client, EINVAL);
            return true;
        }
        // Resolves the client buffer the URB points to, so bytes written into it reach the client
        // when the ioctl completes.
        Resolved buffer(urbData.get(), offsetof(usbdevfs_urb, buffer), size_t(urb->buffer_length));
        if (!buffer) {
            fail(client, EFAULT);
            return true;
        }
        uint8_t* bytes = buffer.as<uint8_t>();
        const SetupPacket setup = parseSetup(bytes);
        // Data follows the setup, so wLength plus 8 must fit: a wLength of 64 needs a buffer of at
        // least 72 bytes.
        if (size_t(setup.wLength) + 8 > size_t(urb->buffer_length)) {
            fail(client, EINVAL);
            return true;
        }
        if (int error = checkRecipient(client, setup)) {
            fail(client, error);
            return true;
        }
        const size_t length = setup.wLength;
        ControlReply reply = transfer(
            lock, setup, setup.isIn() ? std::span<const uint8_t>{} : std::span(bytes + 8, length));
        // A timed-out control URB is left pending like a streaming one; it finishes only when
        // discarded or when markGone gives it back.
        if (reply.outcome == ControlOutcome::Timeout) {
            q.pending.push_back(urbData.release());
            complete(client, 0, 0);
            return true;
        }
        switch (reply.outcome) {
        case ControlOutcome::Ack:
            urb->status = 0;
            if (setup.isIn()) {
                // transfer already cut reply.data to wLength, so the copy fits after the setup
                // bytes.
                std::memcpy(bytes + 8, reply.data.data(), reply.data.size());
                urb->actual_length = int(reply.data.size());
            } else {
                urb->actual_length = int(length);
            }
            break;
        case ControlOutcome::Stall:
            urb->status = -EPIPE;
            urb->actual_length = 0;
            break;
        default:
            urb->status = -ESHUTDOWN;
            urb->actual_length = 0;
            break;
        }
        // The URB is queued and the FIFO updated before completing, so a reap or poll right after
        // the submit finds it. The departure is reported only after the client has its answer.
        q.done.push_back(urbData.release());
        ++reapable_;
        updateFifo();
        complete(client, 0, 0);
        if (reply.outcome == ControlOutcome::Disconnected) {
            departed();
        }
        return true;
    }
    case USBDEVFS_DISCARDURB: {
        ++counters_.discards;
        // The argument holds the URB's address as the client sees it, matched against client_addr
        // of pending URBs only; finished or unknown URBs give EINVAL.
        const gulong address = *reinterpret_cast<gulong*>(arg->data);
        for (auto it = q.pending.begin(); it != q.pending.end(); ++it) {
            if ((*it)->client_addr == address) {
                reinterpret_cast<usbdevfs_urb*>((*it)->data)->status = -ENOENT;
                q.done.push_back(*it);
                // Returning right after the erase keeps the invalidated iterator unused.
                q.pending.erase(it);
                ++reapable_;
                updateFifo();
                complete(client, 0, 0);
                return true;
            }
        }
        fail(client, EINVAL);
        return true;
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
        if (q.done.empty()) {
            fail(client, EAGAIN); // a blocking reap is not emulated
            return true;
        }
        ++counters_.reaps;
        // Reaps the oldest URB first. The URB leaves the queue even when the slot cannot be
        // resolved.
        UMockdevIoctlData* urbData = q.done.front();
        q.done.pop_front();
        --reapable_;
        updateFifo();
        Resolved slot(arg, 0, sizeof(void*));
        if (slot) {
            // Stores the URB into the caller's pointer slot, the way a reap returns it; the
            // queue's reference is dropped right after.
            umockdev_ioctl_data_set_ptr(slot.get(), 0, urbData);
        }
        umockdev_ioctl_data_unref(urbData);
        if (slot) {
            complete(client, 0, 0);
        } else {
            fail(client, EFAULT);
        }
        return true;
    }
    case USBDEVFS_CONTROL: {
        Resolved ctData(arg, 0, sizeof(usbdevfs_ctrltransfer));
        if (!ctData) {
            fail(client, EFAULT);
            return true;
        }
        auto* ct = ctData.as<usbdevfs_ctrltransfer>();
        const SetupPacket setup{ct->bRequestType, ct->bRequest, ct->wValue, ct->wIndex,
                                ct->wLength};
        if (int error = checkRecipient(client, setup)) {
            fail(client, error);
            return true;
        }
        std::optional<Resolved> data;
        // Data is resolved only for a non-zero wLength; without it, both directions send and
        // receive nothing.
        if (ct->wLength) {
            data.emplace(ctData.get(), offsetof(usbdevfs_ctrltransfer, data), ct->wLength);
            if (!*data) {
                fail(client, EFAULT);
                return true;
            }
        }
        uint8_t* bytes = data ? data->as<uint8_t>() : nullptr;
        ControlReply reply = transfer(lock, setup,
                                      setup.isIn() || !bytes ? std::span<const uint8_t>{}
                                                             : std::span(bytes, ct->wLength));
        switch (reply.outcome) {
        case ControlOutcome::Ack:
            if (setup.isIn() && bytes) {
                std::memcpy(bytes, reply.data.data(), reply.data.size());
            }
            // The result is a byte count: the reply size for IN, and wLength for OUT.
            complete(client, setup.isIn() ? long(reply.data.size()) : long(ct->wLength), 0);
            break;
        case ControlOutcome::Stall:
            fail(client, EPIPE);
            break;
        case ControlOutcome::Timeout:
            fail(client, ETIMEDOUT);
            break;
        case ControlOutcome::Disconnected:
            fail(client, ENODEV);
            departed();
            break;
        }
        return true;
    }
    default:
        fail(client, ENOTTY);
        return true;
    }
}

} // namespace ORV::Emulation
