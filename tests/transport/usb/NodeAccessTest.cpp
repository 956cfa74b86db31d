// Device nodes of a umockdev testbed that this user may not open: EACCES for good, or for a
// moment after the arrival, through the node access preload (also for root). Runs under
// umockdev-wrapper with that preload.
#include "transport/usb/emulation/EmulatedVexaDevice.h"
#include "transport/usb/emulation/EmulatedVexaModels.h"
#include "transport/usb/emulation/umockdev/UmockdevTestbed.h"

#include <VexaAPI/OrvaneDevicePellixMacBackend.h>
#include <VexaAPI/VexaModelConfigurations.h>

#include <gtest/gtest.h>

#include <libusb.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace ORV::Emulation;
using namespace std::chrono_literals;

std::shared_ptr<EmulatedVexaDevice> delta2(uint32_t location) {
    return std::make_shared<EmulatedVexaDevice>(*makeVexaProfile("VexaDelta2", std::nullopt, location));
}

int openErrno(const std::string& node) {
    const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    return errno;
}

TEST(NodeAccess, InaccessibleNodesRefuseToOpen) {
    ASSERT_TRUE(UmockdevTestbed::preloadActive() && UmockdevTestbed::nodeAccessPreloadActive())
        << "run under umockdev-wrapper with the node access preload";
    UmockdevTestbed testbed;
    UmockdevTestbed::DeviceOptions never;
    never.inaccessible = true;
    UmockdevTestbed::DeviceOptions moment;
    moment.inaccessibleFor = 400ms;
    auto locked = delta2(0x01200000);
    auto late = delta2(0x01300000);
    auto open = delta2(0x01400000);
    const auto lockedNode = testbed.plug(locked, never).devNode;
    const auto start = std::chrono::steady_clock::now();
    const auto lateNode = testbed.plug(late, moment).devNode;
    const auto openNode = testbed.plug(open).devNode;

    EXPECT_EQ(openErrno(lockedNode), EACCES);
    EXPECT_EQ(openErrno(openNode), 0);
    if (std::chrono::steady_clock::now() - start < 300ms) {
        EXPECT_EQ(openErrno(lateNode), EACCES);
    }
    // libusb reports it as the access error the library maps to kIOReturnNotPrivileged.
    libusb_context* usb = nullptr;
    ASSERT_EQ(libusb_init(&usb), 0);
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(usb, &list);
    int refused = 0;
    for (ssize_t i = 0; i < n; ++i) {
        if (libusb_get_bus_number(list[i]) == 1 &&
            libusb_get_device_address(list[i]) == testbed.find(*locked)->deviceNumber) {
            libusb_device_handle* handle = nullptr;
            refused = libusb_open(list[i], &handle);
        }
    }
    libusb_free_device_list(list, 1);
    libusb_exit(usb);
    EXPECT_EQ(refused, LIBUSB_ERROR_ACCESS);

    std::this_thread::sleep_until(start + 450ms);
    EXPECT_EQ(openErrno(lateNode), 0);
    EXPECT_EQ(openErrno(lockedNode), EACCES);

    // The library lists the devices it can open and leaves the locked one out.
    ORV::OrvaneDevicePellixMacBackend backend;
    const auto ids = backend.enumerate(ORV::vexaFamilySet());
    EXPECT_EQ(ids.size(), 2u);
    for (const auto& id : ids) {
        EXPECT_NE(id.serialNumber, locked->profile().serial);
    }
}

} // namespace
