/*
 * Stands in for a hardware backend in model tests. A test fills a Script to choose the protocol
 * version, DFU state, info and close behaviour, and may pass its own Log so it can still read the
 * counts after the device that owns the backend is gone. Reads and writes share the mutable memory
 * map, so bytes written under an id read back later. Sample rate, buffer size and DFU reset throw
 * NotSupportedInBackend, enumerate and detect find nothing, and firmware download always succeeds.
 */
#pragma once

#include <VexaAPI/Exceptions.h>
#include <VexaAPI/IOrvaneDeviceBackend.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

namespace ORV::Testing {

// A device backend whose answers a test chooses: the protocol version it reports, DFU
// mode, and a message memory keyed by message identifier that reads return and writes
// update. It counts what it is asked.
class ScriptedDeviceBackend : public IOrvaneDeviceBackend {
public:
    struct Script {
        OrvaneDeviceVersionPair apiVersion{};
        bool inDFU = false;
        bool hasInfo = true;
        OrvaneDeviceVersionTriple releaseNumber{};
        bool closeResult = true;
        bool closeThrows = false;
    };

    // Counts each kind of call; downloadOptions keeps the options of the most recent doFWDownload.
    struct Log {
        int opens = 0;
        int closes = 0;
        int reads = 0;
        int writes = 0;
        std::optional<FWDownloadOptions> downloadOptions;
    };

    // Without a log, counts go to ownLog_, which dies with the backend; a log passed in must
    // outlive the backend.
    explicit ScriptedDeviceBackend(Script script, Log* log = nullptr)
        : script_(script), log_(log ? log : &ownLog_) {}

    // The bytes the device holds for a message; missing ones read as zeros.
    mutable std::map<uint8_t, std::vector<uint8_t>> memory;

    // Sets the scripted version and always returns 2.
    int protoVersion(OrvaneDeviceVersionPair& version) override {
        version = script_.apiVersion;
        return 2;
    }
    int read(IMessage& message) const override {
        ++log_->reads;
        // Grows the stored bytes with zeros to at least the message size, then copies exactly that
        // many. With 2 bytes stored and a 4-byte message, the read yields those 2 bytes plus two
        // zeros, and the store keeps 4 bytes.
        std::vector<uint8_t>& bytes = memory[message.messageId()];
        bytes.resize(std::max(bytes.size(), message.size()));
        std::copy_n(bytes.begin(), message.size(), message.data());
        return static_cast<int>(message.size());
    }
    int write(const IMessage& message) const override {
        ++log_->writes;
        // Replaces everything stored under the id with the message bytes, so a shorter write
        // shortens what a later read finds.
        memory[message.messageId()].assign(message.data(), message.data() + message.size());
        return static_cast<int>(message.size());
    }
    int setSampleRate(unsigned int) override { throw Exceptions::NotSupportedInBackend(); }
    int getSampleRate(unsigned int&) override { throw Exceptions::NotSupportedInBackend(); }
    int setBufferSize(unsigned int) override { throw Exceptions::NotSupportedInBackend(); }
    int getBufferSize(unsigned int&) override { throw Exceptions::NotSupportedInBackend(); }
    int open(const OrvaneDeviceID&) override {
        ++log_->opens;
        // Returns 7 for any identity.
        return 7;
    }
    bool close() override {
        ++log_->closes;
        // The call is counted before the throw, so a close that throws still shows in the log.
        if (script_.closeThrows) {
            throw Exceptions::USBBackendException("close failed");
        }
        return script_.closeResult;
    }
    std::vector<OrvaneDeviceID> enumerate(const OrvaneDeviceConf&) override { return {}; }
    std::vector<OrvaneDeviceID> detect(const OrvaneDeviceConf&) override { return {}; }
    std::optional<OrvaneDeviceInfo> deviceInfo() override {
        if (!script_.hasInfo) {
            return std::nullopt;
        }
        OrvaneDeviceInfo info;
        info.releaseNumber = script_.releaseNumber;
        info.fwVersion = {9, 9, 9}; // a model overwrites it once its session is bound
        info.inDFU = script_.inDFU;
        return info;
    }
    bool doFWDownload(const OrvaneDeviceID&, const OrvaneDeviceConf&, const std::vector<uint8_t>&,
                      std::atomic<int>& progress, const FWDownloadOptions& options) override {
        log_->downloadOptions = options;
        // The firmware image is ignored: the call only records the options, sets progress to 100
        // and succeeds.
        progress = 100;
        return true;
    }
    bool inDFU() const override { return script_.inDFU; }
    bool dfuReset(bool, bool) override { throw Exceptions::NotSupportedInBackend(); }

    // Public, so a test that keeps a pointer to the backend can change the answers after
    // construction.
    Script script_;

private:
    Log ownLog_;
    Log* log_;
};

} // namespace ORV::Testing
