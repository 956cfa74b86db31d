/*
 * Renders an emulated USB device as the text records a umockdev testbed loads to fake its sysfs
 * and udev entries. UsbPortPath converts between a packed location ID and the kernel's bus and
 * port names, and both the device record and the interface paths reuse those names.
 * summarizeInterfaces walks a raw configuration descriptor set into per-interface summaries.
 * usbInterfaceRecords turns those summaries into usb_interface children. Descriptor fields are
 * read only within bounds; the helpers yield 0 past the end, so short or empty descriptors print
 * zero fields.
 */
#include "transport/usb/emulation/umockdev/UsbSysfsLayout.h"

#include <fmt/format.h>

namespace ORV::Emulation {

namespace {

// Reads a little-endian 16-bit field, the way USB descriptors store them; bytes 34 12 at offset 0
// give 0x1234. Yields 0 unless both bytes lie inside the span.
uint16_t le16(std::span<const uint8_t> b, size_t at) {
    return at + 1 < b.size() ? uint16_t(b[at] | b[at + 1] << 8) : 0;
}

// Yields 0 for offsets past the end, so a short or empty descriptor prints zeros instead of
// reading out of range.
uint8_t byteAt(std::span<const uint8_t> b, size_t at) {
    return at < b.size() ? b[at] : 0;
}

// Gives the speed in Mbit/s as the sysfs speed attribute prints it; a value outside the listed
// cases falls back to high speed.
const char* speedText(UsbSpeed speed) {
    switch (speed) {
    case UsbSpeed::Low:
        return "1.5";
    case UsbSpeed::Full:
        return "12";
    case UsbSpeed::High:
        return "480";
    case UsbSpeed::Super:
        return "5000";
    }
    return "480";
}

// Writes lower-case hex pairs, two characters per byte, with no separators; used for the H:
// descriptors line.
std::string hex(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += fmt::format("{:02x}", b);
    }
    return out;
}

// Attribute values are single lines in the record format.
std::string oneLine(const std::string& s) {
    // Replaces CR and LF by spaces rather than dropping them, so the string keeps its length.
    std::string out;
    for (char c : s) {
        out.push_back(c == '\n' || c == '\r' ? ' ' : c);
    }
    return out;
}

} // namespace

// Reads up to six nibbles below the bus byte, from bits 20-23 down to bits 0-3, and stops at the
// first zero. For example, 0x01230000 gives bus 1 with ports [2, 3], while 0x00200000 has bus 0
// and yields nothing.
std::optional<UsbPortPath> UsbPortPath::fromLocationId(uint32_t locationId) {
    UsbPortPath p;
    p.bus = uint8_t(locationId >> 24);
    for (int shift = 20; shift >= 0; shift -= 4) {
        const uint8_t port = (locationId >> shift) & 0xF;
        if (port == 0) {
            break;
        }
        p.ports.push_back(port);
    }
    if (p.bus == 0 || p.ports.empty()) {
        return std::nullopt;
    }
    return p;
}

// Packs the bus into the top byte and each port into the next nibble. Only the first six ports
// fit, and each port keeps only its low four bits, so deeper paths or ports above 15 do not
// round-trip through fromLocationId.
uint32_t UsbPortPath::locationId() const {
    uint32_t id = uint32_t(bus) << 24;
    int shift = 20;
    for (uint8_t port : ports) {
        if (shift < 0) {
            break;
        }
        id |= uint32_t(port & 0xF) << shift;
        shift -= 4;
    }
    return id;
}

std::string UsbPortPath::sysName() const {
    if (ports.empty()) {
        return fmt::format("usb{}", bus);
    }
    return fmt::format("{}-{}", bus, devPath());
}

std::string UsbPortPath::devPath() const {
    std::string out;
    for (size_t i = 0; i < ports.size(); ++i) {
        out += (i ? "." : "") + std::to_string(ports[i]);
    }
    // An empty port list yields "0", the devpath of a root hub.
    return out.empty() ? "0" : out;
}

// Drops the last port. A path with no ports comes back unchanged, so the parent of a root hub is
// itself.
UsbPortPath UsbPortPath::parent() const {
    UsbPortPath p = *this;
    if (!p.ports.empty()) {
        p.ports.pop_back();
    }
    return p;
}

std::vector<UsbInterfaceSummary> summarizeInterfaces(std::span<const uint8_t> config) {
    std::vector<UsbInterfaceSummary> out;
    // Bytes 2-3 hold wTotalLength, and the walk stops at the shorter of that total and the bytes
    // actually present. Fewer than four bytes give a total of 0 and an empty result.
    const size_t total = std::min<size_t>(le16(config, 2), config.size());
    size_t offset = 0;
    while (offset + 2 <= total) {
        const uint8_t len = config[offset];
        // A length below 2 would never advance the walk, and a length reaching past the total
        // would read beyond the set.
        if (len < 2 || offset + len > total) {
            break;
        }
        // Keeps only interface descriptors (type 4, at least 9 bytes) with alternate setting 0;
        // endpoint, class-specific and other alternate descriptors are stepped over by their
        // length.
        if (config[offset + 1] == 0x04 && len >= 9 && config[offset + 3] == 0) {
            // Offsets 2, 4, 5, 6, 7 and 8 map in order onto the struct's members, from number to
            // iInterface.
            out.push_back({config[offset + 2], config[offset + 4], config[offset + 5],
                           config[offset + 6], config[offset + 7], config[offset + 8]});
        }
        offset += len;
    }
    return out;
}

bool isKernelAudioInterface(const UsbInterfaceSummary& interface) {
    return interface.cls == 0x01 && (interface.subclass == 0x01 || interface.subclass == 0x02);
}

std::string usbDeviceRecord(const UsbDeviceRecordInput& in) {
    const auto& d = in.deviceDescriptor;
    const auto& c = in.configuration;
    const uint16_t vid = le16(d, 8);
    const uint16_t pid = le16(d, 10);
    const uint16_t bcd = le16(d, 12);
    // Spaces minors 128 per bus: bus 1 device 3 gives 2, and bus 2 device 1 gives 128. MINOR and
    // dev both use this value.
    const unsigned minor = (in.path.bus - 1u) * 128u + in.deviceNumber - 1u;

    std::string r;
    auto line = [&](const char* tag, const std::string& text) {
        r += tag;
        r += text;
        r += '\n';
    };
    line("P: ", in.sysPath);
    // Below /dev, with what reading a usbfs node returns: the device descriptor and the
    // configuration descriptors (programs that open the node themselves read them there).
    std::string contents;
    for (const auto* part : {&d, &c}) {
        for (uint8_t byte : *part) {
            contents += fmt::format("{:02X}", byte); // umockdev takes upper case only
        }
    }
    // Strips the first five characters of devNode, so a "/dev/" prefix is expected:
    // "/dev/bus/usb/001/003" becomes "bus/usb/001/003". A node shorter than five characters makes
    // substr throw.
    line("N: ", in.devNode.substr(5) + (contents.empty() ? "" : "=" + contents));
    line("E: ", "SUBSYSTEM=usb");
    line("E: ", "DEVTYPE=usb_device");
    line("E: ", "DRIVER=usb");
    line("E: ", "DEVNAME=" + in.devNode);
    // PRODUCT uses unpadded hex, unlike idVendor and the attributes below, which pad to four
    // digits.
    line("E: ", fmt::format("PRODUCT={:x}/{:x}/{:x}", vid, pid, bcd));
    line("E: ", fmt::format("TYPE={}/{}/{}", byteAt(d, 4), byteAt(d, 5), byteAt(d, 6)));
    line("E: ", fmt::format("BUSNUM={:03}", in.path.bus));
    line("E: ", fmt::format("DEVNUM={:03}", in.deviceNumber));
    line("E: ", "MAJOR=189");
    line("E: ", fmt::format("MINOR={}", minor));
    line("A: ", fmt::format("idVendor={:04x}", vid));
    line("A: ", fmt::format("idProduct={:04x}", pid));
    line("A: ", fmt::format("bcdDevice={:04x}", bcd));
    line("A: ", fmt::format("bDeviceClass={:02x}", byteAt(d, 4)));
    line("A: ", fmt::format("bDeviceSubClass={:02x}", byteAt(d, 5)));
    line("A: ", fmt::format("bDeviceProtocol={:02x}", byteAt(d, 6)));
    line("A: ", fmt::format("bMaxPacketSize0={}", byteAt(d, 7)));
    line("A: ", fmt::format("bNumConfigurations={}", byteAt(d, 17)));
    // Splits bcdUSB into its two bytes: 0x0200 prints as " 2.00", with the major part space-padded
    // to two characters.
    line("A: ", fmt::format("version={:2x}.{:02x}", byteAt(d, 3), byteAt(d, 2)));
    if (in.manufacturer) {
        line("A: ", "manufacturer=" + oneLine(*in.manufacturer));
    }
    if (in.product) {
        line("A: ", "product=" + oneLine(*in.product));
    }
    if (in.serial) {
        line("A: ", "serial=" + oneLine(*in.serial));
    }
    line("A: ", fmt::format("busnum={}", in.path.bus));
    line("A: ", fmt::format("devnum={}", in.deviceNumber));
    line("A: ", "devpath=" + in.path.devPath());
    line("A: ", fmt::format("speed={}", speedText(in.speed)));
    line("A: ", fmt::format("bConfigurationValue={}", byteAt(c, 5)));
    // Space-padded to width 2, so one interface prints as " 1".
    line("A: ", fmt::format("bNumInterfaces={:2}", byteAt(c, 4)));
    line("A: ", fmt::format("bmAttributes={:2x}", byteAt(c, 7)));
    // bMaxPower counts 2 mA units, so a raw 50 prints as 100mA.
    line("A: ", fmt::format("bMaxPower={}mA", byteAt(c, 8) * 2));
    // Reports four children only for device class 0x09, the hub class; every other device reports
    // none.
    line("A: ", fmt::format("maxchild={}", byteAt(d, 4) == 0x09 ? 4 : 0));
    line("A: ", "removable=removable");
    line("A: ", "authorized=1");
    line("A: ", fmt::format("dev=189:{}", minor));
    // Concatenates the device descriptor directly followed by the configuration set, the same
    // bytes that follow the N: line, here in lower-case hex.
    std::vector<uint8_t> all = d;
    all.insert(all.end(), c.begin(), c.end());
    line("H: ", "descriptors=" + hex(all));
    return r;
}

// Places children below the device as "<bus>-<ports>:<bConfigurationValue>.<number>". For example,
// bus 1, ports [2], configuration value 1 and interface 0 give ".../1-2:1.0".
std::string usbInterfaceSysPath(const UsbDeviceRecordInput& in, uint8_t number) {
    return fmt::format("{}/{}:{}.{}", in.sysPath, in.path.sysName(), byteAt(in.configuration, 5),
                       number);
}

std::vector<std::string> usbInterfaceRecords(const UsbDeviceRecordInput& in,
                                             const std::vector<UsbInterfaceSummary>& interfaces,
                                             bool kernelAudioDriver) {
    const auto& d = in.deviceDescriptor;
    const uint16_t vid = le16(d, 8);
    const uint16_t pid = le16(d, 10);
    const uint16_t bcd = le16(d, 12);
    std::vector<std::string> out;
    for (const auto& i : interfaces) {
        std::string r;
        auto line = [&](const char* tag, const std::string& text) {
            r += tag;
            r += text;
            r += '\n';
        };
        line("P: ", usbInterfaceSysPath(in, i.number));
        line("E: ", "SUBSYSTEM=usb");
        line("E: ", "DEVTYPE=usb_interface");
        // Names the audio driver only for audio control and streaming interfaces, and only when
        // the kernel driver is emulated; all other interfaces appear unbound.
        if (kernelAudioDriver && isKernelAudioInterface(i)) {
            line("E: ", "DRIVER=snd-usb-audio");
            // sysfs names the bound driver by a link, which libudev reads.
            line("L: ", "driver=../../../../../../../bus/usb/drivers/snd-usb-audio");
        }
        line("E: ", fmt::format("PRODUCT={:x}/{:x}/{:x}", vid, pid, bcd));
        line("E: ", fmt::format("TYPE={}/{}/{}", byteAt(d, 4), byteAt(d, 5), byteAt(d, 6)));
        line("E: ", fmt::format("INTERFACE={}/{}/{}", i.cls, i.subclass, i.protocol));
        // Uses upper-case hex throughout, with device fields from the device descriptor and
        // interface fields from the summary. The same string serves as the MODALIAS property and
        // the modalias attribute.
        const std::string modalias = fmt::format(
            "usb:v{:04X}p{:04X}d{:04X}dc{:02X}dsc{:02X}dp{:02X}ic{:02X}isc{:02X}ip{:02X}in{:02X}",
            vid, pid, bcd, byteAt(d, 4), byteAt(d, 5), byteAt(d, 6), i.cls, i.subclass, i.protocol,
            i.number);
        line("E: ", "MODALIAS=" + modalias);
        line("A: ", fmt::format("bInterfaceNumber={:02x}", i.number));
        // Fixed at 0 because summaries cover only alternate setting 0.
        line("A: ", "bAlternateSetting= 0");
        line("A: ", fmt::format("bNumEndpoints={:02x}", i.numEndpoints));
        line("A: ", fmt::format("bInterfaceClass={:02x}", i.cls));
        line("A: ", fmt::format("bInterfaceSubClass={:02x}", i.subclass));
        line("A: ", fmt::format("bInterfaceProtocol={:02x}", i.protocol));
        line("A: ", "modalias=" + modalias);
        line("A: ", "supports_autosuspend=1");
        out.push_back(std::move(r));
    }
    return out;
}

} // namespace ORV::Emulation
