#pragma once

#include "support/IOReturnCodes.h"
#include "transport/usb/IUsbOs.h"
#include "transport/usb/UsbOsInstaller.h"

#include <atomic>
#include <memory>

namespace ORV::Testing {

// A USB stack that passes everything to another one, counting the registry listings and
// failing them on request. Installed in front of the emulated bus it shows how often the
// library lists devices, and how it copes with a registry it cannot read.
class ForwardingUsbOs final : public Pellix::IUsbOs {
public:
    explicit ForwardingUsbOs(std::shared_ptr<Pellix::IUsbOs> inner) : inner_(std::move(inner)) {}

    // Registry listings of either kind (matching services and device lists).
    int listings() const { return listings_.load(); }
    void resetListings() { listings_ = 0; }
    void failListings(bool fail) { fail_ = fail; }

    Pellix::TSTATUS GetMatchingServices(const Pellix::MatchingDictionary& matching,
                                        Pellix::IoObject& iterator) override {
        ++listings_;
        if (fail_) {
            return Pellix::IOReturn::kIOReturnNoResources;
        }
        return inner_->GetMatchingServices(matching, iterator);
    }
    void IteratorReset(Pellix::IoObject iterator) override { inner_->IteratorReset(iterator); }
    Pellix::IoObject IteratorNext(Pellix::IoObject iterator) override {
        return inner_->IteratorNext(iterator);
    }
    Pellix::TSTATUS Retain(Pellix::IoObject object) override { return inner_->Retain(object); }
    Pellix::TSTATUS Release(Pellix::IoObject object) override { return inner_->Release(object); }
    Pellix::TSTATUS GetProperties(Pellix::IoObject service,
                                  Pellix::PropertyDictionary& properties) override {
        return inner_->GetProperties(service, properties);
    }
    std::vector<Pellix::RegistryEntry> ListDevices() override {
        ++listings_;
        if (fail_) {
            return {};
        }
        return inner_->ListDevices();
    }
    std::unique_ptr<Pellix::IUsbRegistryMonitor> CreateDeviceMonitor() override {
        return inner_->CreateDeviceMonitor();
    }
    Pellix::TSTATUS CreateDeviceClient(Pellix::IoObject service,
                                       std::unique_ptr<Pellix::IUsbDeviceClient>& client) override {
        return inner_->CreateDeviceClient(service, client);
    }
    Pellix::TSTATUS
    CreateInterfaceClient(Pellix::IoObject service,
                          std::unique_ptr<Pellix::IUsbInterfaceClient>& client) override {
        return inner_->CreateInterfaceClient(service, client);
    }

private:
    std::shared_ptr<Pellix::IUsbOs> inner_;
    std::atomic<int> listings_{0};
    std::atomic<bool> fail_{false};
};

} // namespace ORV::Testing
