/*
 * Brings up one emulated device for a test. The constructor installs the in-process bus, plugs the
 * emulated device into it, opens it through DeviceDirectory and takes its session if it has one.
 * The destructor tears these down in reverse order. Accessors hand out references to the bus, the
 * emulated device, the opened device and the session, so callers must not use them after the desk
 * is gone.
 */
#pragma once

// One emulated device on the in-process bus, opened as every front end opens it.

#include <VexaHost/DeviceDirectory.h>
#include <VexaHost/DeviceSession.h>

#include <VexaAPI/VexaAPI.h>

#include <memory>
#include <optional>
#include <string>

class EmulatedDesk {
public:
    explicit EmulatedDesk(
        const std::string& model = "VexaDelta2",
        std::optional<ORV::OrvaneDeviceVersionPair> version = ORV::OrvaneDeviceVersionPair{2, 3},
        ORV::Emulation::EmulatedDeviceMode mode = ORV::Emulation::EmulatedDeviceMode::Application)
        : bus_(ORV::Emulation::EmulatedBus::install()),
          emulated_(ORV::Emulation::makeEmulatedVexaDevice(model, version, 0x01100000, mode)) {
        bus_->plug(emulated_);
        // Selects "0" on a bus that holds only the device plugged just above.
        device_ = vexa::host::DeviceDirectory(false, true).openSelected("0", true);
        session_ = vexa::host::sessionIfAny(*device_);
    }
    // Drops the session before closing the device, and uninstalls the bus last. An exception from
    // close is swallowed so the destructor cannot throw.
    ~EmulatedDesk() {
        session_.reset();
        try {
            device_->close();
        } catch (const std::exception&) {
        }
        device_.reset();
        ORV::Emulation::EmulatedBus::uninstall();
    }
    EmulatedDesk(const EmulatedDesk&) = delete;
    EmulatedDesk& operator=(const EmulatedDesk&) = delete;

    ORV::OrvaneDevice& device() { return *device_; }
    const ORV::SessionAPI& session() { return *session_; }
    ORV::Emulation::EmulatedUsbDevice& emulated() { return *emulated_; }
    ORV::Emulation::EmulatedBus& bus() { return *bus_; }

    // The device's value of `key`, read from it now.
    ORV::ParamValue read(const std::string& key) {
        // Refreshes the session's copy from the device first, so getParam returns what the device
        // holds now rather than an older cached value.
        vexa::host::readMessage(*session_, *device_, vexa::host::messageKeyOf(key));
        return session_->getParam(key).get();
    }

private:
    std::shared_ptr<ORV::Emulation::EmulatedBus> bus_;
    std::shared_ptr<ORV::Emulation::EmulatedUsbDevice> emulated_;
    std::shared_ptr<ORV::OrvaneDevice> device_;
    std::shared_ptr<ORV::SessionAPI> session_;
};
