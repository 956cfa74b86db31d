/*
 * Lists and opens devices of the family, optionally with simulated ones, and explains failures.
 * enumerate and simulatedIdentities drop duplicate identities, keeping the later entry.
 * openSelected picks a device from that list by serial (case ignored) or by index and opens it.
 * Before each not-found or open failure it calls checkPermissions, so an unopenable real device
 * turns the failure into a permission error.
 */
#include <VexaHost/DeviceDirectory.h>
#include <VexaHost/TextCase.h>

#include <VexaHost/DeviceAccess.h>
#include <VexaHost/Error.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>

namespace vexa::host {

namespace {

// Identity is vid, pid and serial; no other field is compared.
bool sameIdentity(const ORV::OrvaneDeviceID& a, const ORV::OrvaneDeviceID& b) {
    return a.vid == b.vid && a.pid == b.pid && a.serialNumber == b.serialNumber;
}

} // namespace

DeviceDirectory::DeviceDirectory(bool simulated, bool emulated)
    : conf_(ORV::vexaFamilySet()), emulated_(emulated) {
    if (simulated) {
        // Admits the dummy vendor with any product.
        conf_.pairs.emplace_back(ORV::kDummyVendorId, ORV::OrvaneDeviceConf::kAnyProduct);
    }
}

std::list<std::shared_ptr<ORV::OrvaneDevice>> DeviceDirectory::enumerate() const {
    auto devices = ORV::OrvaneDevice::enumerate(conf_);
    // Accepting every simulated product also accepts each kind's "newest version" alias,
    // so the newest version of a kind is listed twice: keep its place in the catalogue
    // order (the later entry) and drop the alias.
    for (auto it = devices.begin(); it != devices.end();) {
        const auto id = (*it)->deviceId();
        // Only simulated entries are checked. For the list A, B, A2, where A2 equals A, A is
        // erased because a later equal entry exists, leaving B, A2.
        const bool later = id.vid == ORV::kDummyVendorId &&
                           std::any_of(std::next(it), devices.end(), [&](const auto& other) {
                               return sameIdentity(other->deviceId(), id);
                           });
        it = later ? devices.erase(it) : std::next(it);
    }
    return devices;
}

std::vector<ORV::OrvaneDeviceID> DeviceDirectory::simulatedIdentities() const {
    auto ids = ORV::detectDummyDevice(conf_);
    // The same rule as enumerate(): the later of two equal identities stays.
    for (auto it = ids.begin(); it != ids.end();) {
        const bool later = std::any_of(std::next(it), ids.end(),
                                       [&](const auto& other) { return sameIdentity(other, *it); });
        it = later ? ids.erase(it) : std::next(it);
    }
    return ids;
}

std::shared_ptr<ORV::OrvaneDevice> DeviceDirectory::openSelected(std::string_view selector,
                                                                 bool allowDfu) const {
    if (selector.empty()) {
        throw Error(ErrorCode::Usage, "no device given: name one by serial number or list index");
    }
    const auto devices = enumerate();
    std::shared_ptr<ORV::OrvaneDevice> chosen;
    for (const auto& device : devices) {
        // The serial is tried first, so a serial that looks like a number wins over the index of
        // the same value.
        if (equalsIgnoringCase(device->deviceId().serialNumber, selector)) {
            chosen = device;
            break;
        }
    }
    if (!chosen) {
        size_t index = 0;
        const auto* end = selector.data() + selector.size();
        // The whole selector must be a decimal number; "2x" or "-1" falls through to the
        // serial-number error.
        const auto [ptr, ec] = std::from_chars(selector.data(), end, index);
        if (ec == std::errc() && ptr == end) {
            if (index >= devices.size()) {
                // The list shows devices this user may not open after the others.
                checkPermissions();
                throw Error(ErrorCode::DeviceNotFound,
                            fmt::format("no device at index {}: {} device(s) found (see "
                                        "vexactl list)",
                                        index, devices.size()),
                            {{"device", std::string(selector)}});
            }
            // Indexes count from 0 in enumerate() order.
            chosen = *std::next(devices.begin(), static_cast<std::ptrdiff_t>(index));
        }
    }
    if (!chosen) {
        checkPermissions();
        throw Error(ErrorCode::DeviceNotFound,
                    fmt::format("no device with serial number \"{}\" (see vexactl list)", selector),
                    {{"device", std::string(selector)}});
    }

    const auto id = chosen->deviceId();
    int result = 0;
    try {
        // open may throw or return a negative code. Both paths call checkPermissions first, which
        // throws its own error if any real family device cannot be opened.
        result = chosen->open(allowDfu);
    } catch (const std::exception& e) {
        // A node the user may not open explains the failure better than the library can.
        checkPermissions();
        throw Error(ErrorCode::DeviceFailure,
                    fmt::format("cannot open {}: {}", id.serialNumber, e.what()));
    }
    if (result < 0) {
        checkPermissions();
        throw Error(
            ErrorCode::DeviceFailure,
            fmt::format("cannot open {}: the device refused (code {})", id.serialNumber, result));
    }
    return chosen;
}

std::vector<UnopenableDevice> DeviceDirectory::unopenableDevices() const {
    if (emulated_) {
        return {};
    }
    auto real = conf_;
    // Drops the dummy vendor, so only real devices are probed.
    std::erase_if(real.pairs, [](const auto& pair) { return pair.first == ORV::kDummyVendorId; });
    return familyDevicesWithoutAccess(real);
}

void DeviceDirectory::checkPermissions() const {
    const auto unopenable = unopenableDevices();
    if (!unopenable.empty()) {
        // Throws only when something is found; otherwise the caller raises its own error.
        throw permissionError(unopenable);
    }
}

} // namespace vexa::host
