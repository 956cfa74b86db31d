// A host program built against the installed package: only the umbrella header, and a
// backend of its own.
#include <VexaAPI/VexaAPI.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

// Count of failed checks; the final status line and the exit code depend only on whether it is
// still zero.
int failures = 0;

// Records a failure and carries on, so one run prints every failing check to stderr instead of
// stopping at the first.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

// Runs fn and returns the what() text of any std::exception it throws, or a fixed marker if it
// returns normally, so checks can compare error messages as plain strings.
template <typename Fn> std::string errorOf(Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

// Backend the host writes itself and hands to the device by unique_ptr, with fixed answers so each
// check knows what the device must report. dfu and reads are public so main can switch DFU mode
// and count reads through the raw pointer it keeps.
class HostBackend : public ORV::IOrvaneDeviceBackend {
public:
    bool dfu = false;
    int reads = 0;

    // The 1.7 pair set here is what the api version check expects to find in the device's info.
    int protoVersion(ORV::OrvaneDeviceVersionPair& v) override {
        v = {1, 7};
        return 4;
    }
    // Fills the whole message with 0x5A and reports a full-size read; read is const in the
    // interface, so the counter is bumped through const_cast.
    int read(ORV::IMessage& m) const override {
        std::memset(m.data(), 0x5A, m.size());
        ++const_cast<HostBackend*>(this)->reads;
        return static_cast<int>(m.size());
    }
    int write(const ORV::IMessage& m) const override { return static_cast<int>(m.size()); }
    // Throws the library's own exception type from host code, so main can see it come back out of
    // the device intact.
    int setSampleRate(unsigned int) override { throw ORV::Exceptions::NotSupportedInBackend(); }
    int getSampleRate(unsigned int& rate) override {
        rate = 48000;
        return 0;
    }
    int setBufferSize(unsigned int) override { return 0; }
    int getBufferSize(unsigned int& size) override {
        size = 64;
        return 0;
    }
    int open(const ORV::OrvaneDeviceID&) override { return 1; }
    bool close() override { return true; }
    std::vector<ORV::OrvaneDeviceID> enumerate(const ORV::OrvaneDeviceConf&) override { return {}; }
    std::vector<ORV::OrvaneDeviceID> detect(const ORV::OrvaneDeviceConf&) override { return {}; }
    // Every field is fixed so the printed info line can be compared text for text; inDFU follows
    // the dfu flag.
    std::optional<ORV::OrvaneDeviceInfo> deviceInfo() override {
        ORV::OrvaneDeviceInfo info;
        info.vid = 0x35F0;
        info.pid = 0x0001;
        info.product = "HostMic";
        info.serialNumber = "H1";
        info.fwVersion = {1, 2, 3};
        info.inDFU = dfu;
        return info;
    }
    // Reports full progress at once and succeeds only for a non-empty image with
    // rebootToApplication set, so a passing download shows the device passes both through.
    bool doFWDownload(const ORV::OrvaneDeviceID&, const ORV::OrvaneDeviceConf&,
                      const std::vector<uint8_t>& image, std::atomic<int>& progress,
                      const FWDownloadOptions& options) override {
        progress = 100;
        return !image.empty() && options.rebootToApplication;
    }
    bool inDFU() const override { return dfu; }
    bool dfuReset(bool, bool) override { return true; }
};

// Readable, non-writable message with an 8-byte body whose API major comes from the constructor,
// used to trip the device's version and writability checks.
class HostMessage : public ORV::IMessage {
public:
    explicit HostMessage(uint8_t major) : major_(major) {}
    uint8_t messageId() const override { return 1; }
    bool isReadable() const override { return true; }
    bool isWritable() const override { return false; }
    uint8_t apiMajorVersion() const override { return major_; }
    size_t size() const override { return sizeof body_; }
    uint8_t* data() override { return body_; }
    const uint8_t* data() const override { return body_; }
    void serialize() override {}
    void deserialize() override {}
    uint8_t body_[8] = {};

private:
    uint8_t major_;
};

} // namespace

// The checks run in order and depend on the device state that earlier ones leave behind: closed,
// opened, closed again by the download, then refused in DFU mode.
int main() {
    // Entry points.
    check(std::strcmp(vexaapi_getVersionAsStr(), "0.5.10") == 0, "version string");
    check(vexaapi_getVersion()->minor == 5 && vexaapi_getVersion()->patch == 10, "version record");
    check(vexaapi_isVersionCompatible(0) && !vexaapi_isVersionCompatible(1), "compatibility");
    check(vexaapi_dependencyCheck() == 2, "dependency check");
    check(vexaapi_getVerbosityLevel() == 0, "initial verbosity");
    vexaapi_setVerbosityLevel(1);
    check(vexaapi_getVerbosityLevel() == 1, "verbosity");

    // Records.
    std::ostringstream id;
    id << ORV::OrvaneDeviceID{0x1, 0xABCD, "S1"};
    // Identifiers print as zero-padded four-digit lowercase hex: 0x1 becomes 0x0001 and 0xABCD
    // becomes 0xabcd.
    check(id.str() == "VID: 0x0001, PID: 0xabcd, SN: S1", "identity printing");
    // Equality holds here although the serials differ in length and case.
    check(ORV::OrvaneDeviceID{1, 2, "abc"} == ORV::OrvaneDeviceID{1, 2, "ABCDEF"}, "serial match");
    // Both single-pair confs merge into one holding two pairs; 0x35F0 with PID 0x1234 passes only
    // through the pair whose PID is 0xFFFF.
    const ORV::OrvaneDeviceConf conf{ORV::OrvaneDeviceConf{{0x35F0, 0xFFFF}},
                                     ORV::OrvaneDeviceConf{{0x35F1, 0x0002}}};
    check(conf.pairs.size() == 2 && conf.isVIDPIDCompatible(0x35F0, 0x1234), "conf");

    // A device around the host's own backend.
    auto owned = std::make_unique<HostBackend>();
    // Raw pointer taken before ownership moves into the device; it stays valid as long as device
    // lives.
    HostBackend* backend = owned.get();
    ORV::OrvaneDevice device({0x35F0, 0x0001, "H1"}, conf, std::move(owned));
    check(errorOf([&] { device.tick(false); }) == "Device must be opened in APP mode.", "closed");
    device.open(false);
    // The backend's deviceInfo leaves apiVersion unset, so the 1.7 reported here comes from its
    // protoVersion.
    check(device.deviceInfo()->apiVersion == ORV::OrvaneDeviceVersionPair{1, 7}, "api version");
    HostMessage v1(1), v2(2);
    // The size 8 comes from the backend's return, the body holds its fill byte, and exactly one
    // backend read happened.
    check(device.read(v1) == 8 && v1.body_[0] == 0x5A && backend->reads == 1, "read");
    // v2 asks for API major 2 while the backend reported major 1.
    check(errorOf([&] { device.read(v2); }) == "Message API version not supported by the device.",
          "major version check");
    check(errorOf([&] { device.write(v1); }) == "Message is not writable.", "write check");
    bool caught = false;
    // HostBackend throws NotSupportedInBackend, so catching it as USBBackendException shows it
    // derives from that type and passes through the library unchanged.
    try {
        device.setSampleRate(44100);
    } catch (const ORV::Exceptions::USBBackendException& e) {
        caught = std::string(e.what()) == "Functionality not supported in backend.";
    }
    check(caught, "backend exception through the library");

    ORV::OrvaneDeviceFWHolder fw;
    fw.vid = 0x35F0;
    fw.pid = 0x7777;
    fw.version = {1, 3, 0};
    fw.image = {1, 2, 3};
    // The device accepts this image although its PID is not the device's 0x0001, and 1.3.0 is
    // newer than the backend's 1.2.3.
    check(device.isFWForMe(fw) && device.isFWUpdateNecessary(fw), "firmware checks");
    std::atomic<int> progress{0};
    // The future yields 1 for a successful backend download; afterwards the device is closed, as
    // the next check shows.
    check(device.doAsyncFWDownload(fw, progress).get() == 1 && progress == 100, "download");
    check(errorOf([&] { device.deviceInfo(); }) == "Device must be opened first.", "closed again");

    // From here on the backend reports DFU mode.
    backend->dfu = true;
    // open refuses DFU mode but still fills the device info that is printed next.
    check(errorOf([&] { device.open(false); }) == "Device in DFU mode", "DFU mode");
    std::ostringstream info;
    info << *device.deviceInfo();
    // The firmware major prints with two digits and DFU state as a trailing word.
    check(info.str() == "Device: HostMic, VID: 0x35f0, PID: 0x0001, SN: H1, FW 01.2.3, DFU",
          "info printing");

    // Status names.
    check(std::strcmp(Pellix::TStatusStringA(static_cast<int>(0xE3FF8033)), "TSTATUS_NOT_OPENED") ==
              0,
          "status name");
    // Status codes above INT_MAX are passed through static_cast<int> because TStatusStringA takes
    // an int.
    check(std::strcmp(Pellix::TStatusStringA(static_cast<int>(0xE00002D6)), "I/O timeout") == 0,
          "OS status name");

    std::printf("consumer: %s\n", failures == 0 ? "ok" : "FAILED");
    return failures == 0 ? 0 : 1;
}
