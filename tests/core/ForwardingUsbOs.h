#pragma once

#include "support/IOReturnCodes.h"
#include "transport/usb/IUsbOs.h"
#include "transport/usb/UsbOsInstaller.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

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
        auto inner = inner_->CreateDeviceMonitor();
        std::lock_guard lock(mutex_);
        if (history_.empty() || !inner) {
            return inner;
        }
        return std::make_unique<HistoryMonitor>(std::move(inner), std::exchange(history_, {}));
    }
    // The next monitor created starts with these events queued, as if they had happened
    // between its creation and the first listing.
    void queueHistory(std::vector<Pellix::RegistryEvent> events) {
        std::lock_guard lock(mutex_);
        history_ = std::move(events);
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
    class HistoryMonitor final : public Pellix::IUsbRegistryMonitor {
    public:
        HistoryMonitor(std::unique_ptr<Pellix::IUsbRegistryMonitor> inner,
                       std::vector<Pellix::RegistryEvent> history)
            : inner_(std::move(inner)), history_(std::move(history)) {}
        bool WaitForEvents(std::vector<Pellix::RegistryEvent>& events, int timeoutMs) override {
            if (!history_.empty()) {
                events.insert(events.end(), history_.begin(), history_.end());
                history_.clear();
                return true;
            }
            return inner_->WaitForEvents(events, timeoutMs);
        }
        void Stop() override { inner_->Stop(); }

    private:
        std::unique_ptr<Pellix::IUsbRegistryMonitor> inner_;
        std::vector<Pellix::RegistryEvent> history_;
    };

    std::shared_ptr<Pellix::IUsbOs> inner_;
    std::mutex mutex_;
    std::vector<Pellix::RegistryEvent> history_;
    std::atomic<int> listings_{0};
    std::atomic<bool> fail_{false};
};

} // namespace ORV::Testing
