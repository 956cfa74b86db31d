#pragma once

#include "transport/usb/emulation/EmulatedUsbDevice.h"
#include "transport/usb/emulation/umockdev/UsbSysfsLayout.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevTestbed UMockdevTestbed;

namespace ORV::Emulation {

// Serves the usbfs ioctls of one device node of a umockdev testbed the way the kernel does
// for a real device, with the answers of an EmulatedUsbDevice:
// - URB submit/reap/discard and the synchronous control ioctl; standard GET_DESCRIPTOR from
//   the device's descriptors, every other request to its control handler;
// - interface claims per open file, with the kernel's rules: an interface bound to the
//   kernel's audio driver cannot be claimed, class and standard requests to an interface
//   claim it implicitly (and fail when someone else holds it), vendor requests need no
//   claim; changing the configuration fails while any interface is claimed or bound;
// - kernel driver queries, detach and re-attach, all counted so that tests can prove that
//   the kernel's audio driver was never detached.
//
// The ioctl callbacks run on the testbed's worker thread; the handler locks its own state.
class UsbfsIoctlHandler {
public:
    struct Counters {
        unsigned submits = 0;
        unsigned reaps = 0;
        unsigned discards = 0;
        unsigned controlTransfers = 0;
        unsigned claims = 0;
        unsigned refusedClaims = 0;
        unsigned kernelDriverDetaches = 0;
    };

    struct Options {
        bool kernelAudioDriver = true;
        // Keep the node pollable only while an URB can be reaped (a FIFO) so that a client
        // with a pending URB sleeps in poll() instead of spinning.
        bool pollableNode = true;
        bool verbose = false;
    };

    // Called once, on the worker thread, when the device left the bus during a request.
    using DepartureHandler = std::function<void()>;

    UsbfsIoctlHandler(std::shared_ptr<EmulatedUsbDevice> device,
                      std::vector<UsbInterfaceSummary> interfaces, Options options,
                      DepartureHandler onDeparture);
    ~UsbfsIoctlHandler();
    UsbfsIoctlHandler(const UsbfsIoctlHandler&) = delete;
    UsbfsIoctlHandler& operator=(const UsbfsIoctlHandler&) = delete;

    // Attaches to the node before the device appears; detaches when it is gone.
    void attach(UMockdevTestbed* testbed, const std::string& devNode);
    // `path` is the node's file in the testbed: replaced by a FIFO when pollableNode is set.
    void makeNodePollable(const std::string& path);
    // From now on every ioctl fails with ENODEV, as on an unplugged device.
    void markGone();
    void detach(UMockdevTestbed* testbed);

    Counters counters() const;
    const std::shared_ptr<EmulatedUsbDevice>& device() const { return device_; }

private:
    struct ClientState;

    static int onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self);
    static void onClientVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self);
    bool handle(UMockdevIoctlClient* client);
    ClientState& state(UMockdevIoctlClient* client);
    // Drops a client's claims and URBs.
    void forget(UMockdevIoctlClient* client);
    void forgetVanishedClients(UMockdevIoctlClient* current);
    // errno of the kernel's recipient check for a control request, 0 when allowed.
    int checkRecipient(UMockdevIoctlClient* client, const SetupPacket& setup);
    int claim(UMockdevIoctlClient* client, unsigned interface);
    ControlReply transfer(std::unique_lock<std::mutex>& lock, const SetupPacket& setup,
                          std::span<const uint8_t> out);
    ControlReply askDevice(const SetupPacket& setup, std::span<const uint8_t> out) const;
    void updateFifo();
    void departed();

    const std::shared_ptr<EmulatedUsbDevice> device_;
    const std::vector<UsbInterfaceSummary> interfaces_;
    const Options options_;
    DepartureHandler onDeparture_;

    mutable std::mutex mutex_;
    UMockdevIoctlBase* base_ = nullptr;
    std::string devNode_;
    std::set<unsigned> kernelBound_;
    std::map<unsigned, UMockdevIoctlClient*> claims_;
    // URB queues per open file; usbfs keeps URBs per file too.
    std::map<UMockdevIoctlClient*, std::unique_ptr<ClientState>> clients_;
    // Every client that used the node, each with a reference held.
    std::set<UMockdevIoctlClient*> known_;
    bool gone_ = false;
    bool departureReported_ = false;
    unsigned reapable_ = 0;
    int fifoFd_ = -1;
    Counters counters_;
};

} // namespace ORV::Emulation
