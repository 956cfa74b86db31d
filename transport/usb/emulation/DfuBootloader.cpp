/*
 * Runs the DFU state machine of the emulated boot loader. request() first calls settle, which ends
 * a busy state once its deadline has passed, and then dispatches by request. A downloaded block
 * waits in pendingBlock_ and joins staging_ only at the next status request. The zero-length block
 * moves staging_ to lastDownload_, which manifest() copies into the installed image. behaviour_
 * injects extra busy polls, an error status at one step, and a disconnect at one block. A refused
 * request stalls and, outside dfuERROR, records errSTALLEDPKT.
 */
#include "transport/usb/emulation/DfuBootloader.h"

#include "transport/usb/emulation/FirmwareImageHeader.h"

#include <algorithm>

namespace ORV::Emulation {

namespace {

// DFU class requests and the family's vendor requests on the DFU interface.
constexpr uint8_t kDetach = 0x00;
constexpr uint8_t kDnload = 0x01;
constexpr uint8_t kUpload = 0x02;
constexpr uint8_t kGetStatus = 0x03;
constexpr uint8_t kClrStatus = 0x04;
constexpr uint8_t kGetState = 0x05;
constexpr uint8_t kAbort = 0x06;
constexpr uint8_t kRevertToFactory = 0xF1;
constexpr uint8_t kRestartIntoDfu = 0xF2;
constexpr uint8_t kRestartIntoApplication = 0xF3;
constexpr uint8_t kSelectImage = 0xF4;

constexpr uint32_t kMaxPollTimeout = 0xFFFFFF; // three bytes on the wire

DfuBootloader::Result acked(std::vector<uint8_t> data = {},
                            DfuBootloader::Effect effect = DfuBootloader::Effect::None) {
    return {ControlReply{ControlOutcome::Ack, std::move(data)}, effect};
}

// Steps compare by block only; an unset step never matches, so it adds no per-step busy count and
// no error.
bool sameStep(const std::optional<EmulatedDfuBehaviour::Step>& a,
              const EmulatedDfuBehaviour::Step& b) {
    return a && a->block == b.block;
}

} // namespace

DfuBootloader::DfuBootloader(std::vector<uint8_t> installedImage,
                             OrvaneDeviceVersionTriple installedVersion,
                             std::vector<uint8_t> factoryImage,
                             OrvaneDeviceVersionTriple factoryVersion)
    : installed_(std::move(installedImage)), installedVersion_(installedVersion),
      factory_(std::move(factoryImage)), factoryVersion_(factoryVersion) {}

// The flash images, versions and behaviour_ are left alone, so they survive a restart into DFU
// mode.
void DfuBootloader::start(uint8_t attributes, uint16_t transferSize) {
    attributes_ = attributes;
    transferSize_ = transferSize;
    state_ = DfuState::kIdle;
    status_ = DfuStatus::kOk;
    busyLeft_ = 0;
    staging_.clear();
    pendingBlock_.clear();
    selectedImage_ = kInstalledImage;
    uploadCursor_ = 0;
}

DfuBootloader::Result DfuBootloader::request(const SetupPacket& setup, std::span<const uint8_t> out,
                                             Support::Clock::TimePoint now) {
    // A busy device takes no request until its poll timeout has passed; but a manifestation
    // tolerant device keeps answering status requests while it writes its flash (generic
    // hosts such as fwupd poll it again at once): it is busy, not gone.
    if (!settle(now)) {
        if (state_ == DfuState::kManifest && tolerant() && setup.isIn()) {
            if (setup.bRequest == kGetStatus) {
                // The wait is rounded up and kept at least 1 ms, so a poll just before the
                // deadline is never told to wait 0.
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(busyUntil_ - now).count();
                return answerStatus(static_cast<uint32_t>(std::max<int64_t>(left, 1)));
            }
            if (setup.bRequest == kGetState) {
                return acked({state_});
            }
        }
        return refuse();
    }
    // Only these four requests carry data; each of the others must be OUT.
    const bool in = setup.isIn();
    switch (setup.bRequest) {
    case kGetStatus:
        return in ? getStatus(now) : refuse();
    case kGetState:
        return in ? acked({state_}) : refuse();
    case kDnload:
        return in ? refuse() : download(setup, out);
    case kUpload:
        return in ? upload(setup) : refuse();
    default:
        break;
    }
    if (in) {
        return refuse();
    }
    switch (setup.bRequest) {
    case kClrStatus:
        // Outside dfuERROR the request is itself refused, which moves the device into dfuERROR.
        if (state_ != DfuState::kError) {
            return refuse();
        }
        state_ = DfuState::kIdle;
        status_ = DfuStatus::kOk;
        return acked();
    case kAbort:
        // A return to dfuIDLE happens only from these resting states; in any other state abort is
        // refused.
        switch (state_) {
        case DfuState::kIdle:
        case DfuState::kDnloadSync:
        case DfuState::kDnloadIdle:
        case DfuState::kManifestSync:
        case DfuState::kUploadIdle:
            state_ = DfuState::kIdle;
            staging_.clear();
            pendingBlock_.clear();
            return acked();
        default:
            return refuse();
        }
    case kDetach:
        // Not a DFU-mode request in DFU 1.1; the boot loader takes it as "leave DFU mode"
        // where nothing is under way, which is what hosts send to get the application back.
        if (state_ != DfuState::kIdle && state_ != DfuState::kManifestWaitReset) {
            return refuse();
        }
        return acked({}, Effect::RestartIntoApplication);
    case kRevertToFactory:
        if (state_ != DfuState::kIdle) {
            return refuse();
        }
        installed_ = factory_;
        installedVersion_ = factoryVersion_;
        return acked();
    case kSelectImage:
        // Accepted only in dfuIDLE, so the next upload starts from the chosen image's first byte.
        if (state_ != DfuState::kIdle ||
            (setup.wValue != kInstalledImage && setup.wValue != kFactoryImage)) {
            return refuse();
        }
        selectedImage_ = setup.wValue;
        return acked();
    case kRestartIntoDfu:
        return acked({}, Effect::RestartIntoDfu);
    case kRestartIntoApplication:
        return acked({}, Effect::RestartIntoApplication);
    default:
        return refuse();
    }
}

void DfuBootloader::busReset() {
    const bool manifesting = state_ == DfuState::kManifestSync || state_ == DfuState::kManifest;
    // A whole image is written during the reset unless the behaviour makes manifestation fail; in
    // that case the installed image stays.
    if (manifesting && !errorStrikes(Step::atManifestation())) {
        manifest();
    }
    state_ = DfuState::kIdle;
    status_ = DfuStatus::kOk;
    busyLeft_ = 0;
    staging_.clear();
    pendingBlock_.clear();
}

bool DfuBootloader::settle(Support::Clock::TimePoint now) {
    // For example, with a 100 ms timeout entered at t=0, a request at t=50 is refused and puts the
    // device in dfuERROR, while one at t=100 finds dfuDNLOAD-SYNC.
    if (state_ != DfuState::kDnBusy && state_ != DfuState::kManifest) {
        return true;
    }
    if (now < busyUntil_) {
        return false;
    }
    state_ = state_ == DfuState::kDnBusy ? DfuState::kDnloadSync : DfuState::kManifestSync;
    return true;
}

DfuBootloader::Result DfuBootloader::refuse() {
    // In dfuERROR the first cause stays what the status reports.
    if (state_ != DfuState::kError) {
        fail(DfuStatus::kErrStalledPacket);
    }
    return {ControlReply{ControlOutcome::Stall, {}}, Effect::None};
}

void DfuBootloader::fail(uint8_t status) {
    state_ = DfuState::kError;
    status_ = status;
    staging_.clear();
    pendingBlock_.clear();
}

// The six bytes are: status, the poll timeout as three little-endian bytes, state, and a zero
// string index. For example, 1000 ms is sent as E8 03 00.
DfuBootloader::Result DfuBootloader::answerStatus(uint32_t pollTimeoutMs) const {
    return acked({status_, uint8_t(pollTimeoutMs), uint8_t(pollTimeoutMs >> 8),
                  uint8_t(pollTimeoutMs >> 16), state_, 0});
}

void DfuBootloader::enterBusy(uint8_t state, Support::Clock::TimePoint now) {
    state_ = state;
    busyUntil_ =
        now + std::chrono::milliseconds(std::min(behaviour_.pollTimeoutMs, kMaxPollTimeout));
}

unsigned DfuBootloader::busyPollsFor(const Step& step) const {
    return sameStep(behaviour_.busyStep, step) ? behaviour_.busyPollsAtStep : behaviour_.busyPolls;
}

bool DfuBootloader::errorStrikes(const Step& step) const {
    return sameStep(behaviour_.errorStep, step);
}

DfuBootloader::Result DfuBootloader::download(const SetupPacket& setup,
                                              std::span<const uint8_t> out) {
    if ((attributes_ & DfuAttribute::kCanDownload) == 0 || setup.wLength > transferSize_) {
        return refuse();
    }
    if (state_ == DfuState::kDnloadIdle && setup.wLength == 0) {
        // The end of the image: manifestation follows. The staging buffer keeps the
        // previous download's storage for the next one.
        lastDownload_.swap(staging_);
        staging_.clear();
        state_ = DfuState::kManifestSync;
        busyLeft_ = busyPollsFor(Step::atManifestation());
        return acked();
    }
    // Refuses a zero-length block outside dfuDNLOAD-IDLE, and any block while the previous one
    // awaits its status request.
    if (setup.wLength == 0 || (state_ != DfuState::kIdle && state_ != DfuState::kDnloadIdle)) {
        return refuse();
    }
    // The disconnect comes before any state change, so the dropped block leaves the state machine
    // as it was.
    if (behaviour_.disconnectAtBlock == setup.wValue) {
        return {ControlReply{ControlOutcome::Disconnected, {}}, Effect::Disconnect};
    }
    if (state_ == DfuState::kIdle) {
        staging_.clear();
    }
    // At most wLength bytes of the host data are kept; the error step and the flash capacity are
    // checked later, at GETSTATUS.
    pendingBlock_.assign(out.begin(), out.begin() + std::min<size_t>(out.size(), setup.wLength));
    pendingBlockNumber_ = setup.wValue;
    state_ = DfuState::kDnloadSync;
    busyLeft_ = busyPollsFor(Step::atBlock(setup.wValue));
    return acked();
}

DfuBootloader::Result DfuBootloader::upload(const SetupPacket& setup) {
    if ((attributes_ & DfuAttribute::kCanUpload) == 0 || setup.wLength == 0 ||
        setup.wLength > transferSize_) {
        return refuse();
    }
    if (state_ == DfuState::kIdle) {
        uploadCursor_ = 0;
    } else if (state_ != DfuState::kUploadIdle) {
        return refuse();
    }
    const std::vector<uint8_t>& image = selectedImage_ == kFactoryImage ? factory_ : installed_;
    // For example, a 10-byte image read with wLength 4 returns 4, 4 and then 2 bytes, and the
    // short third block returns to dfuIDLE. An 8-byte image needs a third, empty read to end.
    const size_t n = std::min<size_t>(setup.wLength, image.size() - uploadCursor_);
    std::vector<uint8_t> data(image.begin() + uploadCursor_, image.begin() + uploadCursor_ + n);
    uploadCursor_ += n;
    // A short block ends the upload.
    state_ = n < setup.wLength ? DfuState::kIdle : DfuState::kUploadIdle;
    return acked(std::move(data));
}

DfuBootloader::Result DfuBootloader::getStatus(Support::Clock::TimePoint now) {
    // Each status request spends one busy poll while any remain and reports dfuDNBUSY; only after
    // the last one is the pending block judged.
    if (state_ == DfuState::kDnloadSync) {
        if (busyLeft_ > 0) {
            --busyLeft_;
            enterBusy(DfuState::kDnBusy, now);
            return answerStatus(behaviour_.pollTimeoutMs);
        }
        if (errorStrikes(Step::atBlock(pendingBlockNumber_))) {
            fail(behaviour_.errorStatus);
        } else if (staging_.size() + pendingBlock_.size() > kFlashCapacity) {
            fail(DfuStatus::kErrAddress);
        } else {
            staging_.insert(staging_.end(), pendingBlock_.begin(), pendingBlock_.end());
            pendingBlock_.clear();
            state_ = DfuState::kDnloadIdle;
        }
        return answerStatus();
    }
    if (state_ != DfuState::kManifestSync) {
        return answerStatus();
    }
    // Only a tolerant device spends busy polls here; a non-tolerant one manifests at its first
    // status request.
    if (tolerant() && busyLeft_ > 0) {
        --busyLeft_;
        enterBusy(DfuState::kManifest, now);
        return answerStatus(behaviour_.pollTimeoutMs);
    }
    if (errorStrikes(Step::atManifestation())) {
        fail(behaviour_.errorStatus);
        return answerStatus();
    }
    manifest();
    if (tolerant()) {
        state_ = DfuState::kIdle;
        return answerStatus();
    }
    // A device that is not manifestation tolerant answers this once, programs its flash and
    // then waits for a reset, or restarts by itself when it will detach.
    state_ = DfuState::kManifest;
    // The reply is built while the state is dfuMANIFEST, so the host sees that state before the
    // device moves on.
    Result result = answerStatus(behaviour_.pollTimeoutMs);
    state_ = DfuState::kManifestWaitReset;
    if (attributes_ & DfuAttribute::kWillDetach) {
        result.effect = Effect::DetachAfterManifestation;
    }
    return result;
}

void DfuBootloader::manifest() {
    // The version comes from the behaviour if it sets one, else from the image header if one is
    // found; otherwise the previous version stays.
    installed_ = lastDownload_;
    if (behaviour_.installsVersion) {
        installedVersion_ = *behaviour_.installsVersion;
    } else if (auto header = findImageHeader(installed_)) {
        installedVersion_ = headerFirmwareVersion(*header);
    }
    staging_.clear();
}

} // namespace ORV::Emulation
