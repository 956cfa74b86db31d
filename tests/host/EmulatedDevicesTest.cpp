// Emulated devices as front ends put them in place: found by serial, unplugged and plugged
// back as a pulled cable, located on the bus; and one assignment checked without sending.
#include "host/EmulatedDesk.h"

#include <VexaHost/DeviceDirectory.h>
#include <VexaHost/DeviceLocation.h>
#include <VexaHost/EmulatedDevices.h>
#include <VexaHost/Error.h>
#include <VexaHost/SettingAssignment.h>

#include <gtest/gtest.h>

namespace {

using vexa::host::DeviceDirectory;
using vexa::host::EmulatedDevices;
using vexa::host::ErrorCode;

// Enumerates afresh on each call, so every check sees the bus as it stands at that moment.
std::size_t listed() {
    return DeviceDirectory(false, true).enumerate().size();
}

TEST(EmulatedDevices, UnplugAndPlugBySerialAsACableWould) {
    EmulatedDevices devices({"VexaDelta2@2.3", "VexaZeta"});
    const auto serials = devices.serials();
    ASSERT_EQ(serials.size(), 2u);
    EXPECT_EQ(listed(), 2u);

    // Unplugging or plugging a device already in that state returns false rather than throwing.
    EXPECT_TRUE(devices.unplug(serials[0]));
    EXPECT_FALSE(devices.unplug(serials[0])) << "already off the bus";
    EXPECT_EQ(listed(), 1u);
    EXPECT_TRUE(devices.plug(serials[0]));
    EXPECT_FALSE(devices.plug(serials[0])) << "already on the bus";
    EXPECT_EQ(listed(), 2u);

    // Serial numbers are matched without regard to case; an unknown one is an error.
    std::string lower = serials[1];
    for (auto& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // A lower-cased serial still finds the device.
    EXPECT_TRUE(devices.unplug(lower));
    try {
        devices.unplug("NOSUCH");
        FAIL() << "no error";
    } catch (const vexa::host::Error& e) {
        EXPECT_EQ(e.code(), ErrorCode::DeviceNotFound);
        // The error text names the known serials, including serials[0], which is unplugged at this
        // point.
        EXPECT_NE(std::string(e.what()).find(serials[0]), std::string::npos) << e.what();
    }
}

TEST(EmulatedDevices, LocationIsThePortTheDeviceWasPluggedInto) {
    EmulatedDevices devices({"VexaDelta2", "VexaDelta2"});
    const auto found = DeviceDirectory(false, true).enumerate();
    ASSERT_EQ(found.size(), 2u);
    std::vector<std::string> locations;
    for (const auto& device : found) {
        locations.push_back(vexa::host::deviceLocation(device->deviceId()));
    }
    // Sorting removes the dependence on enumeration order. The two devices of the same model still
    // get distinct locations.
    std::sort(locations.begin(), locations.end());
    EXPECT_EQ(locations, (std::vector<std::string>{"0x01100000", "0x01200000"}));
    // An unknown device gives an empty location, not an error.
    EXPECT_EQ(vexa::host::deviceLocation({0x35F1, 0x0120, "NOSUCH"}), "");
}

TEST(CheckedValue, ChecksAsASetWouldAndSendsNothing) {
    EmulatedDesk desk;
    const auto gain = desk.session().getParam("/input/xlr1/gain");
    // Converts the JSON number 24 to an int32 value after the same checks a set would make.
    EXPECT_EQ(vexa::host::checkedValue(gain, 24), ORV::ParamValue(int32_t{24}));
    // The emulated gain starts at 0, so still reading 0 shows the check wrote nothing.
    EXPECT_EQ(desk.read("/input/xlr1/gain"), ORV::ParamValue(int32_t{0})) << "nothing sent";
    // Each bad value breaks a different rule: 81 is a number outside what the parameter takes,
    // true has the wrong type, and "24x" is not a number. All three must fail with InvalidValue.
    for (const auto& bad : {nlohmann::json(81), nlohmann::json(true), nlohmann::json("24x")}) {
        try {
            vexa::host::checkedValue(gain, bad);
            FAIL() << bad.dump();
        } catch (const vexa::host::Error& e) {
            EXPECT_EQ(e.code(), ErrorCode::InvalidValue) << bad.dump();
        }
    }
    try {
        vexa::host::checkedValue(desk.session().getParam("/status/xlr1_connected"), true);
        FAIL() << "no error";
    } catch (const vexa::host::Error& e) {
        // Writing to a status parameter is refused as ReadOnly.
        EXPECT_EQ(e.code(), ErrorCode::ReadOnly);
    }
}

} // namespace
