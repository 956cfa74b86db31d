/*
 * Emulates a device of the family over control transfers, in application mode or in DFU
 * boot-loader mode. control() is the wire entry. Under mutex_ it records the setup, answers
 * Disconnected once the device has left, and applies at most one injected fault. It then routes
 * the request through handle() to the standard, audio-clock, DFU run-time, boot-loader or message
 * handlers. A reply that asks for a restart makes depart() record the mode to come back in and the
 * time to leave; the restart handler is then called outside the lock. The adapter later calls
 * reenumerate(), which rebuilds the descriptors and resets the host-visible state. intercept()
 * lets injected faults replace descriptor replies that the bus would otherwise serve from the
 * descriptors.
 */
#include "transport/usb/emulation/EmulatedVexaDevice.h"

#include "transport/usb/emulation/FirmwareImageHeader.h"

#include <algorithm>

namespace ORV::Emulation {

namespace {

// Bound on the recent_ history kept by remember(); past it, the oldest setup is dropped from the
// front.
constexpr size_t kRecentRequests = 64;

// bmRequestType fields.
constexpr uint8_t kTypeMask = 0x60;
constexpr uint8_t kTypeStandard = 0x00;
constexpr uint8_t kTypeClass = 0x20;
constexpr uint8_t kTypeVendor = 0x40;
constexpr uint8_t kRecipientMask = 0x1F;
constexpr uint8_t kRecipientInterface = 0x01;

// Standard requests.
constexpr uint8_t kGetStatus = 0x00;
constexpr uint8_t kClearFeature = 0x01;
constexpr uint8_t kSetFeature = 0x03;
constexpr uint8_t kSetAddress = 0x05;
constexpr uint8_t kGetDescriptor = 0x06;
constexpr uint8_t kGetConfiguration = 0x08;
constexpr uint8_t kSetConfiguration = 0x09;
constexpr uint8_t kGetInterface = 0x0A;
constexpr uint8_t kSetInterface = 0x0B;

// Audio Class 2.0 clock source.
constexpr uint8_t kAudioCur = 0x01;
constexpr uint8_t kAudioRange = 0x02;
constexpr uint8_t kSamplingFrequencyControl = 0x01;
constexpr uint8_t kClockValidControl = 0x02;

// DFU run-time requests and the family's restart requests.
constexpr uint8_t kDfuDetach = 0x00;
constexpr uint8_t kDfuGetStatus = 0x03;
constexpr uint8_t kDfuGetState = 0x05;
constexpr uint8_t kRestartIntoDfu = 0xF2;
constexpr uint8_t kRestartIntoApplication = 0xF3;
// The boot loader's only interface.
constexpr uint8_t kDfuModeInterface = 0;

ControlReply ack(std::vector<uint8_t> data = {}) {
    return ControlReply{ControlOutcome::Ack, std::move(data)};
}

// Only shortens, never pads, so it caps a reply at a host's wLength and leaves a shorter reply as
// it is.
void truncateTo(ControlReply& reply, size_t length) {
    if (reply.data.size() > length) {
        reply.data.resize(length);
    }
}

// Reads the first four bytes as little-endian, so the span must hold at least four. For example,
// 44 AC 00 00 gives 44100.
uint32_t le32(std::span<const uint8_t> b) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// Appends four bytes, least significant first; for example, 48000 gives 80 BB 00 00.
void put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) {
        v.push_back(uint8_t(x >> (8 * i)));
    }
}

// Every framing but Mk2 counts as legacy.
bool isLegacy(MessageFraming f) {
    return f != MessageFraming::Mk2;
}

DeviceMode otherMode(DeviceMode mode) {
    return mode == DeviceMode::Application ? DeviceMode::Dfu : DeviceMode::Application;
}

// The installed image is built from the current firmware version, and the factory image from the
// factory version seeded with the bitwise inverse of the location.
DfuBootloader makeBootloader(const VexaDeviceProfile& p) {
    // Seeded by the location so that two devices never hold the same bytes.
    return DfuBootloader(makeFirmwareImage(p.vendorId, p.productId, p.firmwareVersion,
                                           p.firmwareImageSize, p.locationId),
                         p.firmwareVersion,
                         makeFirmwareImage(p.vendorId, p.productId, p.factoryFirmwareVersion,
                                           p.firmwareImageSize, ~p.locationId),
                         p.factoryFirmwareVersion);
}

} // namespace

// The boot loader is already constructed when the descriptors are built, so they can show its
// installed version. It is started afterwards, with the attributes the behaviour implies, and the
// version fields are then written into memory.
EmulatedVexaDevice::EmulatedVexaDevice(VexaDeviceProfile profile, DeviceMode startIn)
    : profile_(std::move(profile)), framings_(framingsOf(profile_)), mode_(startIn),
      memory_(profile_.catalogue), sampleRate_(profile_.sampleRate),
      bootloader_(makeBootloader(profile_)) {
    rebuildDescriptors();
    bootloader_.start(dfuAttributesLocked(), profile_.dfuTransferSize);
    fillVersion();
}

// Starts from the profile's attributes and lets each behaviour override set or clear its bit; an
// unset override keeps the profile's bit. For example, willDetach=false clears kWillDetach
// whatever the profile says.
uint8_t EmulatedVexaDevice::dfuAttributesLocked() const {
    uint8_t attributes = profile_.dfuAttributes;
    auto apply = [&](const std::optional<bool>& on, uint8_t bit) {
        if (on) {
            attributes = *on ? uint8_t(attributes | bit) : uint8_t(attributes & ~bit);
        }
    };
    apply(bootloader_.behaviour().manifestationTolerant, DfuAttribute::kManifestationTolerant);
    apply(bootloader_.behaviour().willDetach, DfuAttribute::kWillDetach);
    return attributes;
}

void EmulatedVexaDevice::rebuildDescriptors() {
    VexaDeviceProfile shown = profile_;
    shown.dfuAttributes = dfuAttributesLocked();
    // Generic DFU hosts (fwupd) take a device's firmware version from bcdDevice, in the form
    // of the DFU file suffix, and check after an update that it changed: the descriptor
    // carries the installed firmware's version. "/version/hw" keeps the hardware version.
    const OrvaneDeviceVersionTriple firmware = bootloader_.installedVersion();
    // Only versions that fit single BCD digits are encoded; for example, 12.3.4 becomes 0x1234.
    // Larger versions keep the profile's bcdDevice.
    if (firmware.major <= 99 && firmware.minor <= 9 && firmware.patch <= 9) {
        shown.bcdDevice = uint16_t((firmware.major / 10) << 12 | (firmware.major % 10) << 8 |
                                   firmware.minor << 4 | firmware.patch);
    }
    descriptors_ = buildVexaDescriptors(shown, mode_);
    // One entry per interface of the new descriptors. resize keeps the existing values and starts
    // new entries at 0.
    alternates_.resize(descriptors_.maxAlternate.size(), 0);
}

void EmulatedVexaDevice::fillVersion() {
    const auto& v = profile_.apiVersion;
    // The API version goes under /version/api, or under /version/api_version when the memory
    // refuses the first key.
    if (!memory_.setUnsigned("/version/api/major", v.major)) {
        memory_.setUnsigned("/version/api_version/major", v.major);
    }
    if (!memory_.setUnsigned("/version/api/minor", v.minor)) {
        memory_.setUnsigned("/version/api_version/minor", v.minor);
    }
    const uint16_t bcd = profile_.bcdDevice;
    // Decodes the two top nibbles as a decimal major; for example, 0x0213 gives major 2, minor 1,
    // patch 3. profile_.bcdDevice keeps the hardware version even when the descriptor shows the
    // firmware's.
    const uint32_t hwMajor = ((bcd >> 12) & 0xF) * 10 + ((bcd >> 8) & 0xF);
    memory_.setUnsigned("/version/hw/major", hwMajor);
    memory_.setUnsigned("/version/hw/minor", (bcd >> 4) & 0xF);
    memory_.setUnsigned("/version/hw/patch", bcd & 0xF);
    memory_.setUnsigned("/version/hw_version_board", hwMajor);
    const OrvaneDeviceVersionTriple firmware = bootloader_.installedVersion();
    memory_.setUnsigned("/version/fw/major", firmware.major);
    memory_.setUnsigned("/version/fw/minor", firmware.minor);
    memory_.setUnsigned("/version/fw/patch", firmware.patch);
    memory_.setText("/version/serial", profile_.serial);
    memory_.setUnsigned("/status/sample_rate_hz", sampleRate_);
}

std::vector<uint8_t> EmulatedVexaDevice::deviceDescriptor() const {
    std::lock_guard lock(mutex_);
    return descriptors_.device;
}

std::vector<uint8_t> EmulatedVexaDevice::configurationDescriptor() const {
    std::lock_guard lock(mutex_);
    return descriptors_.configuration;
}

// Index 0, the language table, and any unsupported language give nothing here.
std::optional<std::u16string> EmulatedVexaDevice::stringDescriptor(uint8_t index,
                                                                   uint16_t languageId) const {
    const std::vector<uint16_t> supported = languages();
    if (index == 0 ||
        std::find(supported.begin(), supported.end(), languageId) == supported.end()) {
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    return vexaString(profile_, mode_, index);
}

UsbSpeed EmulatedVexaDevice::speed() const {
    return profile_.speed;
}

uint32_t EmulatedVexaDevice::locationId() const {
    return profile_.locationId;
}

DeviceMode EmulatedVexaDevice::mode() const {
    std::lock_guard lock(mutex_);
    // While a restart is under way, this reports the mode the device is restarting into; mode_
    // keeps the old one until re-enumeration.
    return departingTo_.value_or(mode_);
}

bool EmulatedVexaDevice::restarting() const {
    std::lock_guard lock(mutex_);
    return departingTo_.has_value();
}

void EmulatedVexaDevice::setRestartHandler(RestartHandler handler) {
    std::lock_guard lock(mutex_);
    restartHandler_ = std::move(handler);
}

void EmulatedVexaDevice::reenumerate() {
    std::lock_guard lock(mutex_);
    reenumerateLocked();
}

// Ends only a restart under way. A device that is not restarting keeps its state, and no
// re-enumeration is counted.
void EmulatedVexaDevice::powerUp() {
    std::lock_guard lock(mutex_);
    if (departingTo_) {
        reenumerateLocked();
    }
}

// Takes on the pending mode and resets what a new enumeration resets: configuration 1, every
// alternate setting 0, run-time DFU state appIdle, and a restarted boot loader. Version fields are
// rewritten only in application mode.
void EmulatedVexaDevice::reenumerateLocked() {
    if (departingTo_) {
        mode_ = *departingTo_;
        departingTo_.reset();
    }
    ++counters_.reenumerations;
    rebuildDescriptors();
    configuration_ = 1;
    std::fill(alternates_.begin(), alternates_.end(), uint8_t{0});
    dfuState_ = DfuState::kAppIdle;
    bootloader_.start(dfuAttributesLocked(), profile_.dfuTransferSize);
    if (mode_ == DeviceMode::Application) {
        fillVersion();
    }
}

// Only a device in DFU mode that is not already leaving answers a reset, with a restart into the
// application. The handler is copied under the lock and called after it is released, so the
// handler may call back into the device.
void EmulatedVexaDevice::busReset() {
    std::optional<Restart> restart;
    RestartHandler handler;
    {
        std::lock_guard lock(mutex_);
        if (mode_ != DeviceMode::Dfu || departingTo_) {
            return;
        }
        ++counters_.restartRequests;
        bootloader_.busReset();
        restart = depart(DeviceMode::Application);
        handler = restartHandler_;
    }
    if (handler) {
        handler(*restart);
    }
}

// A leaveAfter of zero or less sets goneAt_ to min, which means gone at once. Otherwise the device
// is gone from now + leaveAfter on the process clock. comeBackAfter is set, to the behaviour's
// replugDelay, only when the behaviour says the device comes back.
EmulatedRestartingDevice::Restart EmulatedVexaDevice::depart(DeviceMode comeBackIn,
                                                             Support::Clock::Duration leaveAfter) {
    departingTo_ = comeBackIn;
    goneAt_ = leaveAfter > Support::Clock::Duration::zero()
                  ? Support::processClock()->now() + leaveAfter
                  : Support::Clock::TimePoint::min();
    const EmulatedDfuBehaviour& b = bootloader_.behaviour();
    Restart restart;
    restart.leaveAfter = leaveAfter;
    if (b.comesBack) {
        restart.comeBackAfter = b.replugDelay;
    }
    return restart;
}

bool EmulatedVexaDevice::goneLocked() const {
    // Gone only once a restart is recorded and its leave time has passed; before that, the device
    // answers as usual.
    return departingTo_ && (goneAt_ == Support::Clock::TimePoint::min() ||
                            Support::processClock()->now() >= goneAt_);
}

ControlReply EmulatedVexaDevice::control(const SetupPacket& setup, std::span<const uint8_t> out) {
    std::optional<Restart> restart;
    RestartHandler handler;
    ControlReply reply;
    std::optional<ControlFault> fault;
    {
        std::lock_guard lock(mutex_);
        // Every request is remembered, including one that finds the device gone or hits a fault.
        remember(setup);
        // Off the bus: whatever still reaches the device finds it gone.
        if (goneLocked()) {
            return ControlReply{ControlOutcome::Disconnected, {}};
        }
        // A ShortReply fault does not replace the reply: the request is handled normally and its
        // reply is cut after the lock is released.
        fault = faults_.take(setup);
        if (fault && fault->kind != ControlFault::Kind::ShortReply) {
            switch (fault->kind) {
            case ControlFault::Kind::Stall:
                return stall();
            case ControlFault::Kind::Timeout:
                return ControlReply{ControlOutcome::Timeout, {}};
            default:
                return ControlReply{ControlOutcome::Disconnected, {}};
            }
        }
        std::optional<DeviceMode> restartInto;
        Support::Clock::Duration leaveAfter{};
        bool disconnect = false;
        reply = handle(setup, out, restartInto, leaveAfter, disconnect);
        // A restart request is counted even when a restart is already under way and the new
        // request is ignored.
        if (restartInto) {
            ++counters_.restartRequests;
        }
        if (departingTo_) {
            // Leaving already: the restart under way is the one that counts.
        } else if (restartInto) {
            const bool wrong = bootloader_.behaviour().comesBackInWrongMode;
            // With comesBackInWrongMode the device returns in the other mode than the one asked
            // for; for example, a request into DFU comes back in the application.
            restart = depart(wrong ? otherMode(*restartInto) : *restartInto, leaveAfter);
        } else if (disconnect) {
            // The boot loader comes back as it was: in DFU mode, with nothing written.
            restart = depart(DeviceMode::Dfu);
        }
        if (restart) {
            handler = restartHandler_;
        }
    }
    // The fault's length cuts IN replies only; an OUT request keeps its acknowledgement as it is.
    if (fault && setup.isIn()) {
        truncateTo(reply, fault->replyLength);
    }
    // Called outside mutex_, after the reply is complete; without a handler, the device is left
    // departing until someone calls reenumerate().
    if (restart && handler) {
        handler(*restart);
    }
    return reply;
}

// Runs before the bus serves a descriptor itself. With no fault pending for this setup it returns
// nothing, and the bus goes on. For ShortReply it builds the descriptor reply here and cuts it to
// the smaller of wLength and the fault's length. A setup it cannot answer as a descriptor stalls.
std::optional<ControlReply> EmulatedVexaDevice::intercept(const SetupPacket& setup) {
    std::lock_guard lock(mutex_);
    remember(setup);
    if (goneLocked()) {
        return ControlReply{ControlOutcome::Disconnected, {}};
    }
    std::optional<ControlFault> fault = faults_.take(setup);
    if (!fault) {
        return std::nullopt;
    }
    switch (fault->kind) {
    case ControlFault::Kind::Stall:
        return stall();
    case ControlFault::Kind::Timeout:
        return ControlReply{ControlOutcome::Timeout, {}};
    case ControlFault::Kind::Disconnect:
        return ControlReply{ControlOutcome::Disconnected, {}};
    case ControlFault::Kind::ShortReply: {
        std::optional<ControlReply> reply = descriptorReply(setup);
        if (!reply) {
            return stall();
        }
        truncateTo(*reply, std::min<size_t>(setup.wLength, fault->replyLength));
        return reply;
    }
    }
    return std::nullopt;
}

// Counts every request that reaches here, stalled ones included. Standard requests are always
// served. Other requests must go to an interface. In DFU mode, only class requests to interface 0
// reach the boot loader. In application mode, class requests go to audio control or DFU run-time,
// and class or vendor requests go to the vendor interface. Every reply is cut to wLength.
ControlReply EmulatedVexaDevice::handle(const SetupPacket& setup, std::span<const uint8_t> out,
                                        std::optional<DeviceMode>& restart,
                                        Support::Clock::Duration& leaveAfter, bool& disconnect) {
    ++counters_.requests;
    const uint8_t type = setup.bmRequestType & kTypeMask;
    if (type == kTypeStandard) {
        ControlReply reply = standardRequest(setup);
        truncateTo(reply, setup.wLength);
        return reply;
    }
    if ((setup.bmRequestType & kRecipientMask) != kRecipientInterface) {
        return stall();
    }
    // The interface number is the low byte of wIndex; audio control reads its entity ID from the
    // high byte.
    const uint8_t interface = setup.wIndex & 0xFF;
    if (mode_ == DeviceMode::Dfu) {
        if (type != kTypeClass || interface != kDfuModeInterface) {
            return stall();
        }
        ControlReply reply = bootloaderRequest(setup, out, restart, leaveAfter, disconnect);
        truncateTo(reply, setup.wLength);
        return reply;
    }
    if (type == kTypeClass && interface == VexaInterfaceLayout::kAudioControl) {
        ControlReply reply = audioControlRequest(setup, out);
        truncateTo(reply, setup.wLength);
        return reply;
    }
    if (type == kTypeClass && interface == VexaInterfaceLayout::kDfuRuntime) {
        ControlReply reply = dfuRuntimeRequest(setup, restart);
        truncateTo(reply, setup.wLength);
        return reply;
    }
    // A vendor-interface request that no framing decodes falls through to the stall below.
    if ((type == kTypeClass || type == kTypeVendor) && interface == VexaInterfaceLayout::kVendor) {
        if (std::optional<ControlReply> reply = messageRequest(setup, out)) {
            truncateTo(*reply, setup.wLength);
            return *reply;
        }
    }
    return stall();
}

// Counts the stalls produced here; the boot loader's own stalls are counted in bootloaderRequest.
ControlReply EmulatedVexaDevice::stall() {
    ++counters_.stalls;
    return ControlReply{ControlOutcome::Stall, {}};
}

// Serves only an IN, standard, device-recipient GET_DESCRIPTOR (bmRequestType 0x80). The type is
// wValue's high byte and the index its low byte. A configuration index other than 0, a string in
// an unsupported language, or a string with no text gives nothing. The reply is not cut to wLength
// here.
std::optional<ControlReply> EmulatedVexaDevice::descriptorReply(const SetupPacket& setup) const {
    if (setup.bmRequestType != 0x80 || setup.bRequest != kGetDescriptor) {
        return std::nullopt;
    }
    const uint8_t type = setup.wValue >> 8;
    const uint8_t index = setup.wValue & 0xFF;
    switch (type) {
    case 0x01:
        return ack(descriptors_.device);
    case 0x02:
        if (index != 0) {
            return std::nullopt;
        }
        return ack(descriptors_.configuration);
    case 0x03: {
        const std::vector<uint16_t> supported = languages();
        if (index == 0) {
            return ack(languageDescriptorBytes(supported));
        }
        if (std::find(supported.begin(), supported.end(), setup.wIndex) == supported.end()) {
            return std::nullopt;
        }
        std::optional<std::u16string> text = vexaString(profile_, mode_, index);
        if (!text) {
            return std::nullopt;
        }
        return ack(stringDescriptorBytes(*text));
    }
    default:
        return std::nullopt;
    }
}

ControlReply EmulatedVexaDevice::standardRequest(const SetupPacket& setup) {
    const uint8_t interfaceCount = uint8_t(alternates_.size());
    const bool toInterface = (setup.bmRequestType & kRecipientMask) == kRecipientInterface;
    switch (setup.bRequest) {
    case kGetStatus:
        // Any IN GET_STATUS answers two zero bytes, whatever the recipient.
        return setup.isIn() ? ack({0, 0}) : stall();
    case kClearFeature:
    case kSetFeature:
    case kSetAddress:
        return setup.isIn() ? stall() : ack();
    case kGetDescriptor:
        if (std::optional<ControlReply> reply = descriptorReply(setup)) {
            return *reply;
        }
        return stall();
    case kGetConfiguration:
        return setup.isIn() ? ack({configuration_}) : stall();
    case kSetConfiguration:
        // Only configurations 0 and 1 exist; 0 unconfigures, and GET_INTERFACE and SET_INTERFACE
        // then stall. Every SET_CONFIGURATION, even to the current value, resets all alternate
        // settings to 0.
        if (setup.isIn() || setup.wValue > 1) {
            return stall();
        }
        configuration_ = uint8_t(setup.wValue);
        std::fill(alternates_.begin(), alternates_.end(), uint8_t{0});
        return ack();
    case kGetInterface:
        // wIndex is compared whole, so an interface number with high bits set stalls.
        if (!setup.isIn() || !toInterface || configuration_ == 0 ||
            setup.wIndex >= interfaceCount) {
            return stall();
        }
        return ack({alternates_[setup.wIndex]});
    case kSetInterface:
        // The setting may not exceed the interface's maxAlternate; for example, with a maximum of
        // 1, wValue 2 stalls.
        if (setup.isIn() || !toInterface || configuration_ == 0 || setup.wIndex >= interfaceCount ||
            setup.wValue > descriptors_.maxAlternate[setup.wIndex]) {
            return stall();
        }
        alternates_[setup.wIndex] = uint8_t(setup.wValue);
        return ack();
    default:
        return stall();
    }
}

ControlReply EmulatedVexaDevice::audioControlRequest(const SetupPacket& setup,
                                                     std::span<const uint8_t> out) {
    // Audio Class 1.0 has no clock entities; its rates are endpoint controls we do not offer.
    if (profile_.audioClass != AudioClass::Uac2 || (setup.wIndex >> 8) != profile_.clockSourceId ||
        (setup.wValue & 0xFF) != 0) {
        return stall();
    }
    const uint8_t control = setup.wValue >> 8;
    if (setup.bRequest == kAudioCur && control == kSamplingFrequencyControl) {
        if (setup.isIn()) {
            std::vector<uint8_t> data;
            put32(data, sampleRate_);
            return ack(std::move(data));
        }
        // A SET CUR needs four little-endian bytes. A rate missing from the profile's list stalls
        // and keeps the old rate. For example, 44 AC 00 00 sets 44100 when it is listed and
        // mirrors it to /status/sample_rate_hz.
        if (out.size() < 4) {
            return stall();
        }
        const uint32_t rate = le32(out);
        if (std::find(profile_.sampleRates.begin(), profile_.sampleRates.end(), rate) ==
            profile_.sampleRates.end()) {
            return stall();
        }
        sampleRate_ = rate;
        ++counters_.sampleRateSets;
        memory_.setUnsigned("/status/sample_rate_hz", rate);
        return ack();
    }
    if (setup.bRequest == kAudioCur && control == kClockValidControl && setup.isIn()) {
        // The clock always reports itself valid.
        return ack({1});
    }
    // Layout: a 2-byte count, then a min, max, resolution triple of 4-byte values per rate, each
    // rate a discrete range with resolution 0, sorted ascending. For example, rates {48000, 44100}
    // give 2 + 2×12 = 26 bytes, with 44100 first.
    if (setup.bRequest == kAudioRange && control == kSamplingFrequencyControl && setup.isIn()) {
        std::vector<uint32_t> rates = profile_.sampleRates;
        std::sort(rates.begin(), rates.end());
        std::vector<uint8_t> data{uint8_t(rates.size()), uint8_t(rates.size() >> 8)};
        for (uint32_t r : rates) {
            put32(data, r); // min
            put32(data, r); // max
            put32(data, 0); // resolution
        }
        return ack(std::move(data));
    }
    return stall();
}

ControlReply EmulatedVexaDevice::dfuRuntimeRequest(const SetupPacket& setup,
                                                   std::optional<DeviceMode>& restart) {
    if (!setup.isIn()) {
        switch (setup.bRequest) {
        case kDfuDetach:
            // Whatever wDetachTimeOut says, the device leaves as soon as the request is
            // acknowledged: hosts that wait for it to detach by itself and hosts that reset
            // the bus at once both find it back in DFU mode.
            dfuState_ = DfuState::kAppDetach;
            // The run-time state becomes appDetach, and control() then turns the restart into a
            // departure into DFU.
            restart = DeviceMode::Dfu;
            return ack();
        case kRestartIntoDfu:
            restart = DeviceMode::Dfu;
            return ack();
        case kRestartIntoApplication:
            restart = DeviceMode::Application;
            return ack();
        default:
            return stall();
        }
    }
    switch (setup.bRequest) {
    case kDfuGetStatus:
        // A DFU GET_STATUS reply: status 0, a three-byte poll timeout of 0, the run-time state,
        // and string index 0.
        return ack({0, 0, 0, 0, dfuState_, 0});
    case kDfuGetState:
        return ack({dfuState_});
    default:
        return stall();
    }
}

// Maps the boot loader's effect onto the outputs control() acts on. Restarts set restart.
// DetachAfterManifestation also delays the departure by kDetachAfterManifestation. Disconnect sets
// disconnect, which control() turns into a return in DFU mode. The boot loader's stalls do not
// pass through stall(), so they are counted here.
ControlReply EmulatedVexaDevice::bootloaderRequest(const SetupPacket& setup,
                                                   std::span<const uint8_t> out,
                                                   std::optional<DeviceMode>& restart,
                                                   Support::Clock::Duration& leaveAfter,
                                                   bool& disconnect) {
    DfuBootloader::Result result = bootloader_.request(setup, out, Support::processClock()->now());
    switch (result.effect) {
    case DfuBootloader::Effect::None:
        break;
    case DfuBootloader::Effect::RestartIntoApplication:
        restart = DeviceMode::Application;
        break;
    case DfuBootloader::Effect::RestartIntoDfu:
        restart = DeviceMode::Dfu;
        break;
    case DfuBootloader::Effect::DetachAfterManifestation:
        restart = DeviceMode::Application;
        leaveAfter = DfuBootloader::kDetachAfterManifestation;
        break;
    case DfuBootloader::Effect::Disconnect:
        disconnect = true;
        break;
    }
    if (result.reply.outcome == ControlOutcome::Stall) {
        ++counters_.stalls;
    }
    return std::move(result.reply);
}

// Tries the profile's framings in order; the first that decodes the setup answers. A legacy read
// at kLegacyVersionOffset answers the version only when memory holds no message at that ID. A
// request whose API major differs stalls and is counted. Reads pass wLength to memory, and writes
// take at most wLength bytes of out. When no framing decodes the setup, the result is nothing.
std::optional<ControlReply> EmulatedVexaDevice::messageRequest(const SetupPacket& setup,
                                                               std::span<const uint8_t> out) {
    for (MessageFraming framing : framings_) {
        std::optional<MessageRequest> request =
            decodeMessageRequest(framing, setup, VexaInterfaceLayout::kVendor);
        if (!request) {
            continue;
        }
        const auto& version = profile_.apiVersion;
        const bool legacyVersion = isLegacy(framing) &&
                                   request->kind == MessageRequest::Kind::Read &&
                                   request->messageId == kLegacyVersionOffset &&
                                   memory_.find(request->messageId) == nullptr;
        if (request->kind == MessageRequest::Kind::ProtocolVersion || legacyVersion) {
            ++counters_.versionReads;
            return ack({uint8_t(version.major), uint8_t(version.minor)});
        }
        if (request->apiMajor && *request->apiMajor != version.major) {
            ++counters_.wrongApiMajor;
            return stall();
        }
        if (request->kind == MessageRequest::Kind::Read) {
            std::optional<std::vector<uint8_t>> data =
                memory_.read(request->messageId, setup.wLength);
            if (!data) {
                return stall();
            }
            ++counters_.messageReads;
            return ack(std::move(*data));
        }
        if (!memory_.write(request->messageId,
                           out.first(std::min<size_t>(out.size(), setup.wLength)))) {
            return stall();
        }
        ++counters_.messageWrites;
        return ack();
    }
    return std::nullopt;
}

void EmulatedVexaDevice::remember(const SetupPacket& setup) {
    // Keeps at most kRecentRequests setups, oldest first.
    recent_.push_back(setup);
    if (recent_.size() > kRecentRequests) {
        recent_.pop_front();
    }
}

std::vector<uint8_t> EmulatedVexaDevice::messageImage(uint8_t messageId) const {
    std::lock_guard lock(mutex_);
    return memory_.image(messageId);
}

std::optional<uint32_t> EmulatedVexaDevice::fieldUnsigned(std::string_view fullKey) const {
    std::lock_guard lock(mutex_);
    return memory_.getUnsigned(fullKey);
}

bool EmulatedVexaDevice::setFieldUnsigned(std::string_view fullKey, uint32_t value) {
    std::lock_guard lock(mutex_);
    return memory_.setUnsigned(fullKey, value);
}

bool EmulatedVexaDevice::setFieldText(std::string_view fullKey, std::string_view text) {
    std::lock_guard lock(mutex_);
    return memory_.setText(fullKey, text);
}

uint32_t EmulatedVexaDevice::sampleRate() const {
    std::lock_guard lock(mutex_);
    return sampleRate_;
}

// Attributes and descriptors are rebuilt because the behaviour can override the will-detach and
// manifestation-tolerant bits. The bus reads descriptors at plug time, so it sees the new ones
// only at the next plug.
void EmulatedVexaDevice::setDfuBehaviour(const EmulatedDfuBehaviour& behaviour) {
    std::lock_guard lock(mutex_);
    bootloader_.setBehaviour(behaviour);
    bootloader_.setAttributes(dfuAttributesLocked());
    rebuildDescriptors();
}

EmulatedDfuBehaviour EmulatedVexaDevice::dfuBehaviour() const {
    std::lock_guard lock(mutex_);
    return bootloader_.behaviour();
}

uint8_t EmulatedVexaDevice::dfuAttributes() const {
    std::lock_guard lock(mutex_);
    return dfuAttributesLocked();
}

uint8_t EmulatedVexaDevice::dfuState() const {
    std::lock_guard lock(mutex_);
    // In DFU mode, the boot loader's state; in application mode, the run-time state, which the
    // code here sets only to appIdle or appDetach.
    return mode_ == DeviceMode::Dfu ? bootloader_.state() : dfuState_;
}

OrvaneDeviceVersionTriple EmulatedVexaDevice::installedFirmwareVersion() const {
    std::lock_guard lock(mutex_);
    return bootloader_.installedVersion();
}

std::vector<uint8_t> EmulatedVexaDevice::installedFirmwareImage() const {
    std::lock_guard lock(mutex_);
    return bootloader_.installedImage();
}

std::vector<uint8_t> EmulatedVexaDevice::lastDownloadedImage() const {
    std::lock_guard lock(mutex_);
    return bootloader_.lastDownload();
}

EmulatedVexaDevice::Counters EmulatedVexaDevice::counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

std::vector<SetupPacket> EmulatedVexaDevice::recentRequests() const {
    std::lock_guard lock(mutex_);
    return {recent_.begin(), recent_.end()};
}

} // namespace ORV::Emulation
