#pragma once

#include <VexaAPI/Exceptions.h>
#include <VexaAPI/VendorUSBOrvaneDeviceBackend.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

namespace ORV::Testing {

// One control request as it would appear on the bus.
struct RecordedRequest {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
    std::vector<uint8_t> data; // OUT: the data stage sent; IN: what the device answered

    bool operator==(const RecordedRequest&) const = default;
};

// A vendor-protocol backend whose control-request primitives record what they are asked
// and answer IN requests from a script. Like the native backend, it puts the vendor
// interface number into the low byte of wIndex.
class RecordingControlBackend : public VendorUSBOrvaneDeviceBackend {
public:
    explicit RecordingControlBackend(uint8_t vendorInterface = 3)
        : vendorInterface_(vendorInterface) {}

    // Replies for the next IN requests, in order; without one the device answers nothing.
    void queueReply(std::vector<uint8_t> reply) { replies_.push_back(std::move(reply)); }
    void failTransfers(bool fail) { fail_ = fail; }

    const std::vector<RecordedRequest>& requests() const { return requests_; }

    int inCtrlRequest(bool vendor, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                      uint16_t length) const override {
        RecordedRequest r{requestType(vendor, true), request, value, wIndex(index), length, {}};
        if (fail_) {
            requests_.push_back(r);
            throw Exceptions::USBBackendException("PELLIX: IN CTRL failed.");
        }
        if (!replies_.empty()) {
            const std::vector<uint8_t>& reply = replies_.front();
            r.data.assign(reply.begin(), reply.begin() + std::min<size_t>(reply.size(), length));
            replies_.pop_front();
        }
        std::copy(r.data.begin(), r.data.end(), data);
        requests_.push_back(r);
        return static_cast<int>(r.data.size());
    }

    int outCtrlRequest(bool vendor, uint8_t request, uint16_t value, uint16_t index,
                       const uint8_t* data, uint16_t length) const override {
        requests_.push_back({requestType(vendor, false), request, value, wIndex(index), length,
                             std::vector<uint8_t>(data, data + length)});
        if (fail_) {
            throw Exceptions::USBBackendException("PELLIX: OUT CTRL failed.");
        }
        return length;
    }

    // Nothing but the message protocol is under test here.
    int setSampleRate(unsigned int) override { throw Exceptions::NotSupportedInBackend(); }
    int getSampleRate(unsigned int&) override { throw Exceptions::NotSupportedInBackend(); }
    int setBufferSize(unsigned int) override { throw Exceptions::NotSupportedInBackend(); }
    int getBufferSize(unsigned int&) override { throw Exceptions::NotSupportedInBackend(); }
    int open(const OrvaneDeviceID&) override { return 1; }
    bool close() override { return true; }
    std::vector<OrvaneDeviceID> enumerate(const OrvaneDeviceConf&) override { return {}; }
    std::vector<OrvaneDeviceID> detect(const OrvaneDeviceConf&) override { return {}; }
    std::optional<OrvaneDeviceInfo> deviceInfo() override { return std::nullopt; }
    bool doFWDownload(const OrvaneDeviceID&, const OrvaneDeviceConf&, const std::vector<uint8_t>&,
                      std::atomic<int>&, const FWDownloadOptions&) override {
        throw Exceptions::NotSupportedInBackend();
    }
    bool inDFU() const override { return false; }
    bool dfuReset(bool, bool) override { throw Exceptions::NotSupportedInBackend(); }

private:
    // Recipient is always an interface (bits 0..4 = 1).
    static uint8_t requestType(bool vendor, bool in) {
        return static_cast<uint8_t>((in ? 0x80 : 0x00) | (vendor ? 0x40 : 0x20) | 0x01);
    }
    uint16_t wIndex(uint16_t index) const {
        return static_cast<uint16_t>((index & 0xFF00) | vendorInterface_);
    }

    uint8_t vendorInterface_;
    bool fail_ = false;
    mutable std::deque<std::vector<uint8_t>> replies_;
    mutable std::vector<RecordedRequest> requests_;
};

} // namespace ORV::Testing
