/*
 * Produces the USB descriptor bytes and strings that an emulated device of the family presents, in
 * either application or DFU mode, from a VexaDeviceProfile. Writer appends little-endian fields
 * and patches length fields once the bytes they cover exist. buildVexaDescriptors writes the
 * configuration header, then the Audio Class 1.0 or 2.0 function chosen by the profile, then the
 * vendor and DFU interfaces. It also records which alternate settings each interface has.
 * vexaString answers string requests per index and mode, and its answers match the indexes the
 * descriptors reference.
 */
#include "transport/usb/emulation/VexaUsbDescriptors.h"

#include <algorithm>
#include <initializer_list>

namespace ORV::Emulation {

namespace {

constexpr uint8_t kDescDevice = 0x01;
constexpr uint8_t kDescConfiguration = 0x02;
constexpr uint8_t kDescString = 0x03;
constexpr uint8_t kDescInterface = 0x04;
constexpr uint8_t kDescEndpoint = 0x05;
constexpr uint8_t kDescInterfaceAssociation = 0x0B;
constexpr uint8_t kDescDfuFunctional = 0x21;
constexpr uint8_t kDescCsInterface = 0x24;
constexpr uint8_t kDescCsEndpoint = 0x25;

constexpr uint8_t kClassAudio = 0x01;
constexpr uint8_t kSubclassAudioControl = 0x01;
constexpr uint8_t kSubclassAudioStreaming = 0x02;
constexpr uint8_t kProtocolUac2 = 0x20;
constexpr uint8_t kClassVendor = 0xFF;
constexpr uint8_t kClassApplication = 0xFE;
constexpr uint8_t kSubclassDfu = 0x01;
constexpr uint8_t kProtocolDfuRuntime = 0x01;
constexpr uint8_t kProtocolDfuMode = 0x02;

// Entity IDs of the audio function.
constexpr uint8_t kUsbStreamingIn = 1; // host playback enters here
constexpr uint8_t kHeadphoneOut = 2;
constexpr uint8_t kMicrophoneIn = 3;
constexpr uint8_t kUsbStreamingOut = 4; // recording leaves here

// Appends descriptors and fixes up lengths that are only known at the end.
class Writer {
public:
    void bytes(std::initializer_list<uint8_t> b) { out_.insert(out_.end(), b); }
    void u16(uint16_t v) { bytes({lo(v), hi(v)}); }
    void u24(uint32_t v) { bytes({uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)}); }
    void u32(uint32_t v) {
        bytes({uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    }
    size_t size() const { return out_.size(); }
    // Overwrites two bytes already appended; `at + 1` must be below size().
    void patch16(size_t at, uint16_t v) {
        out_[at] = lo(v);
        out_[at + 1] = hi(v);
    }
    // Moves the buffer out, so call it once, after the last patch.
    std::vector<uint8_t> take() { return std::move(out_); }

    static uint8_t lo(uint16_t v) { return uint8_t(v & 0xFF); }
    static uint8_t hi(uint16_t v) { return uint8_t(v >> 8); }

private:
    std::vector<uint8_t> out_;
};

void interfaceDescriptor(Writer& w, uint8_t number, uint8_t alternate, uint8_t endpoints,
                         uint8_t cls, uint8_t subclass, uint8_t protocol, uint8_t iInterface) {
    w.bytes({9, kDescInterface, number, alternate, endpoints, cls, subclass, protocol, iInterface});
}

void dfuFunctional(Writer& w, const VexaDeviceProfile& p) {
    w.bytes({9, kDescDfuFunctional, p.dfuAttributes});
    w.u16(p.dfuDetachTimeoutMs);
    w.u16(p.dfuTransferSize);
    w.u16(0x0110); // DFU 1.1
}

uint16_t isoPacketSize(const VexaDeviceProfile& p, uint8_t channels, uint8_t bytesPerSample) {
    // An empty rate list falls back to the single current sampleRate.
    const uint32_t maxRate = p.sampleRates.empty()
                                 ? p.sampleRate
                                 : *std::max_element(p.sampleRates.begin(), p.sampleRates.end());
    // Frames per (micro)frame, plus one for rate adaptation.
    const uint32_t perInterval = maxRate / (p.speed == UsbSpeed::High ? 8000 : 1000) + 1;
    // Capped at 1023 bytes.
    return uint16_t(std::min<uint32_t>(perInterval * channels * bytesPerSample, 1023));
}

// Audio Class 2.0 function: interface association, control interface with clock source and
// terminals, a playback and a recording streaming interface (zero-bandwidth alternate 0).
void uac2Function(Writer& w, const VexaDeviceProfile& p) {
    // The association spans three interfaces starting at the control interface: control, playback
    // and recording. The vendor and DFU interfaces lie outside it.
    w.bytes({8, kDescInterfaceAssociation, VexaInterfaceLayout::kAudioControl, 3, kClassAudio, 0x00,
             kProtocolUac2, 0});
    interfaceDescriptor(w, VexaInterfaceLayout::kAudioControl, 0, 0, kClassAudio,
                        kSubclassAudioControl, kProtocolUac2, VexaStringIndex::kAudioInterface);
    // The header's wTotalLength sits at offset 6, after length, type, subtype, bcdADC (2 bytes)
    // and category.
    const size_t header = w.size();
    w.bytes({9, kDescCsInterface, 0x01}); // AC header
    w.u16(0x0200);                        // bcdADC
    w.bytes({0x0A});                      // category: pro-audio
    w.u16(0);                             // wTotalLength, patched below
    w.bytes({0x00});
    // Clock source: internal programmable clock, frequency read/write, validity readable.
    w.bytes({8, kDescCsInterface, 0x0A, p.clockSourceId, 0x03, 0x07, 0, 0});
    // Terminals point at clockSourceId, so changing that profile field keeps the clock source and
    // the terminals consistent.
    auto inputTerminal = [&](uint8_t id, uint16_t type) {
        w.bytes({17, kDescCsInterface, 0x02, id});
        w.u16(type);
        w.bytes({0, p.clockSourceId, 2});
        w.u32(0x3); // front left, front right
        w.bytes({0});
        w.u16(0);
        w.bytes({0});
    };
    auto outputTerminal = [&](uint8_t id, uint16_t type, uint8_t source) {
        w.bytes({12, kDescCsInterface, 0x03, id});
        w.u16(type);
        w.bytes({0, source, p.clockSourceId});
        w.u16(0);
        w.bytes({0});
    };
    inputTerminal(kUsbStreamingIn, 0x0101);
    outputTerminal(kHeadphoneOut, 0x0302, kUsbStreamingIn);
    inputTerminal(kMicrophoneIn, 0x0201);
    outputTerminal(kUsbStreamingOut, 0x0101, kMicrophoneIn);
    // Covers the header up to the last terminal: 9 + 8 + 2 × 17 + 2 × 12 = 75 bytes.
    w.patch16(header + 6, uint16_t(w.size() - header));

    // Alternate 0 has no endpoint and alternate 1 has one; maxAlternate in buildVexaDescriptors
    // has to match this.
    auto streaming = [&](uint8_t number, uint8_t terminal, uint8_t endpoint) {
        interfaceDescriptor(w, number, 0, 0, kClassAudio, kSubclassAudioStreaming, kProtocolUac2,
                            0);
        interfaceDescriptor(w, number, 1, 1, kClassAudio, kSubclassAudioStreaming, kProtocolUac2,
                            0);
        w.bytes({16, kDescCsInterface, 0x01, terminal, 0x00, 0x01});
        w.u32(0x1); // PCM
        w.bytes({2});
        w.u32(0x3);
        w.bytes({0});
        w.bytes({6, kDescCsInterface, 0x02, 0x01, 3, 24}); // type I, 3-byte slots, 24 bits
        w.bytes({7, kDescEndpoint, endpoint, 0x09});       // isochronous, adaptive
        w.u16(isoPacketSize(p, 2, 3));
        w.bytes({1}); // every (micro)frame
        w.bytes({8, kDescCsEndpoint, 0x01, 0, 0, 0, 0, 0});
    };
    // Endpoint 0x01 is OUT (playback from the host) and 0x82 is IN (recording), bit 7 giving the
    // direction.
    streaming(VexaInterfaceLayout::kPlayback, kUsbStreamingIn, 0x01);
    streaming(VexaInterfaceLayout::kRecording, kUsbStreamingOut, 0x82);
}

// Audio Class 1.0 function: control interface with terminals (no clock entities in 1.0),
// a playback and a recording streaming interface with a fixed sample rate table.
void uac1Function(Writer& w, const VexaDeviceProfile& p) {
    interfaceDescriptor(w, VexaInterfaceLayout::kAudioControl, 0, 0, kClassAudio,
                        kSubclassAudioControl, 0x00, VexaStringIndex::kAudioInterface);
    const size_t header = w.size();
    // The Audio Class 1.0 header puts wTotalLength at offset 5 and ends with the count and numbers
    // of the two streaming interfaces.
    w.bytes({10, kDescCsInterface, 0x01});
    w.u16(0x0100);
    w.u16(0); // wTotalLength, patched below
    w.bytes({2, VexaInterfaceLayout::kPlayback, VexaInterfaceLayout::kRecording});
    auto inputTerminal = [&](uint8_t id, uint16_t type) {
        w.bytes({12, kDescCsInterface, 0x02, id});
        w.u16(type);
        w.bytes({0, 2});
        w.u16(0x3);
        w.bytes({0, 0});
    };
    auto outputTerminal = [&](uint8_t id, uint16_t type, uint8_t source) {
        w.bytes({9, kDescCsInterface, 0x03, id});
        w.u16(type);
        w.bytes({0, source, 0});
    };
    inputTerminal(kUsbStreamingIn, 0x0101);
    outputTerminal(kHeadphoneOut, 0x0302, kUsbStreamingIn);
    inputTerminal(kMicrophoneIn, 0x0201);
    outputTerminal(kUsbStreamingOut, 0x0101, kMicrophoneIn);
    // Covers 10 + 2 × 12 + 2 × 9 = 52 bytes.
    w.patch16(header + 5, uint16_t(w.size() - header));

    std::vector<uint32_t> rates = p.sampleRates;
    // A list that is empty or longer than 16 rates is replaced by the single sampleRate.
    if (rates.empty() || rates.size() > 16) {
        rates = {p.sampleRate};
    }
    auto streaming = [&](uint8_t number, uint8_t terminal, uint8_t endpoint) {
        interfaceDescriptor(w, number, 0, 0, kClassAudio, kSubclassAudioStreaming, 0, 0);
        interfaceDescriptor(w, number, 1, 1, kClassAudio, kSubclassAudioStreaming, 0, 0);
        w.bytes({7, kDescCsInterface, 0x01, terminal, 1});
        w.u16(0x0001); // PCM
        // The length grows by three bytes per rate; the default four rates give 8 + 12 = 20 bytes.
        w.bytes({uint8_t(8 + 3 * rates.size()), kDescCsInterface, 0x02, 0x01, 2, 2, 16,
                 uint8_t(rates.size())});
        for (uint32_t r : rates) {
            // Each rate is written as three little-endian bytes; higher bits are dropped.
            w.u24(r);
        }
        // Audio Class 1.0 endpoints carry two more bytes (bRefresh, bSynchAddress).
        w.bytes({9, kDescEndpoint, endpoint, 0x09});
        w.u16(isoPacketSize(p, 2, 2));
        w.bytes({1, 0, 0});
        w.bytes({7, kDescCsEndpoint, 0x01, 0x01, 0});
        w.u16(0);
    };
    streaming(VexaInterfaceLayout::kPlayback, kUsbStreamingIn, 0x01);
    streaming(VexaInterfaceLayout::kRecording, kUsbStreamingOut, 0x82);
}

std::vector<uint8_t> deviceDescriptor(const VexaDeviceProfile& p, DeviceMode mode) {
    Writer w;
    // Only application mode with Audio Class 2.0 announces the interface-association class triple
    // at device level. Audio Class 1.0 and DFU mode leave class, subclass and protocol at 0.
    const bool iad = mode == DeviceMode::Application && p.audioClass == AudioClass::Uac2;
    w.bytes({18, kDescDevice});
    // bcdUSB is 2.0 for high speed and 1.1 otherwise.
    w.u16(p.speed == UsbSpeed::High ? 0x0200 : 0x0110);
    if (iad) {
        w.bytes({0xEF, 0x02, 0x01}); // miscellaneous: interface association
    } else {
        w.bytes({0x00, 0x00, 0x00});
    }
    w.bytes({64});
    w.u16(p.vendorId);
    // DFU mode enumerates under its own product ID.
    w.u16(mode == DeviceMode::Application ? p.productId : p.dfuProductId);
    w.u16(p.bcdDevice);
    w.bytes({VexaStringIndex::kManufacturer, VexaStringIndex::kProduct,
             uint8_t(p.serial.empty() ? 0 : VexaStringIndex::kSerial), 1});
    return w.take();
}

} // namespace

std::vector<MessageFraming> framingsOf(const VexaDeviceProfile& profile) {
    // An explicit list wins. The first generation on Audio Class 2.0 returns LegacyUac2 before
    // LegacyUac1.
    if (!profile.framings.empty()) {
        return profile.framings;
    }
    if (profile.generation == VexaGeneration::Second) {
        return {MessageFraming::Mk2};
    }
    if (profile.audioClass == AudioClass::Uac1) {
        return {MessageFraming::LegacyUac1};
    }
    return {MessageFraming::LegacyUac2, MessageFraming::LegacyUac1};
}

VexaDescriptorSet buildVexaDescriptors(const VexaDeviceProfile& p, DeviceMode mode) {
    VexaDescriptorSet set;
    set.device = deviceDescriptor(p, mode);

    Writer w;
    // Five interfaces in application mode; DFU mode has only the DFU interface.
    const uint8_t interfaces = mode == DeviceMode::Application ? VexaInterfaceLayout::kCount : 1;
    // wTotalLength (bytes 2–3) starts at 0 and is patched at the end. Configuration value 1,
    // attribute 0x80, and a maximum power of 250 in 2 mA units, which is 500 mA.
    w.bytes({9, kDescConfiguration, 0, 0, interfaces, 1, 0, 0x80, 250});
    if (mode == DeviceMode::Application) {
        if (p.audioClass == AudioClass::Uac2) {
            uac2Function(w, p);
        } else {
            uac1Function(w, p);
        }
        interfaceDescriptor(w, VexaInterfaceLayout::kVendor, 0, 0, kClassVendor, p.vendorSubclass,
                            0x00, VexaStringIndex::kVendorInterface);
        interfaceDescriptor(w, VexaInterfaceLayout::kDfuRuntime, 0, 0, kClassApplication,
                            kSubclassDfu, kProtocolDfuRuntime, VexaStringIndex::kDfuInterface);
        dfuFunctional(w, p);
        // Indexed by interface number: only playback (1) and recording (2) have an alternate 1.
        set.maxAlternate = {0, 1, 1, 0, 0};
    } else {
        interfaceDescriptor(w, 0, 0, 0, kClassApplication, kSubclassDfu, kProtocolDfuMode,
                            VexaStringIndex::kDfuInterface);
        dfuFunctional(w, p);
        set.maxAlternate = {0};
    }
    // Must come after the last descriptor is appended, because it records the size of the whole
    // configuration.
    w.patch16(2, uint16_t(w.size()));
    set.configuration = w.take();
    return set;
}

std::optional<std::u16string> vexaString(const VexaDeviceProfile& p, DeviceMode mode,
                                         uint8_t index) {
    switch (index) {
    case VexaStringIndex::kManufacturer:
        return widen(p.manufacturer);
    case VexaStringIndex::kProduct:
        // DFU mode appends " DFU" to the product name, so the two modes are told apart by name as
        // well as by product ID.
        return widen(mode == DeviceMode::Application ? p.product : p.product + " DFU");
    case VexaStringIndex::kSerial:
        if (p.serial.empty()) {
            return std::nullopt;
        }
        return widen(p.serial);
    case VexaStringIndex::kAudioInterface:
        // The audio and vendor interfaces exist only in application mode, so their strings are
        // absent in DFU mode.
        if (mode != DeviceMode::Application) {
            return std::nullopt;
        }
        return widen(p.product + " Audio");
    case VexaStringIndex::kVendorInterface:
        if (mode != DeviceMode::Application) {
            return std::nullopt;
        }
        return widen(p.product + " Control");
    case VexaStringIndex::kDfuInterface:
        return widen(mode == DeviceMode::Application ? p.product + " DFU" : "@Firmware");
    default:
        return std::nullopt;
    }
}

std::vector<uint8_t> stringDescriptorBytes(const std::u16string& text) {
    // Capped at 126 code units so that bLength (2 + 252 = 254) fits in its byte; longer text is
    // cut off.
    const size_t units = std::min<size_t>(text.size(), 126);
    std::vector<uint8_t> out;
    out.reserve(2 + 2 * units);
    out.push_back(uint8_t(2 + 2 * units));
    out.push_back(kDescString);
    for (size_t i = 0; i < units; ++i) {
        out.push_back(uint8_t(text[i] & 0xFF));
        out.push_back(uint8_t(text[i] >> 8));
    }
    return out;
}

std::vector<uint8_t> languageDescriptorBytes(const std::vector<uint16_t>& languages) {
    // The same 126-entry cap as for strings keeps bLength within one byte.
    const size_t n = std::min<size_t>(languages.size(), 126);
    std::vector<uint8_t> out{uint8_t(2 + 2 * n), kDescString};
    for (size_t i = 0; i < n; ++i) {
        out.push_back(uint8_t(languages[i] & 0xFF));
        out.push_back(uint8_t(languages[i] >> 8));
    }
    return out;
}

std::u16string widen(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    // Each byte becomes one UTF-16 unit, so only single-byte (ASCII or Latin-1) text maps one to
    // one. A multi-byte UTF-8 sequence becomes several units.
    for (unsigned char c : text) {
        out.push_back(char16_t(c));
    }
    return out;
}

} // namespace ORV::Emulation
