/*
 * Checks the emulated device against its profile, the way a host would meet it: descriptors parsed
 * by HostDescriptorView, message requests in each framing, the clock source's sampling frequency,
 * standard requests, the DFU run-time interface and restarts, injected faults, and the bounds kept
 * by the message memory. Each test builds a fresh EmulatedVexaDevice from a test profile and
 * drives it with control() or intercept(), judging the reply's outcome and data. The request and
 * message helpers build setup packets; message takes its packet from encodeMessageRequest aimed at
 * the vendor interface. Fault tests arm faults() before any request and read struck() afterwards.
 */
#include "transport/usb/emulation/EmulatedVexaDevice.h"

#include "transport/usb/HostDescriptorView.h"
#include "transport/usb/SmallVexaCatalogues.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace ORV::Emulation {
namespace {

using Testing::HostDescriptorView;

// Message requests are encoded for this interface, and the descriptor test expects the host to
// find the vendor interface here.
constexpr uint8_t kVendorIf = VexaInterfaceLayout::kVendor;

// Builds a raw setup packet. For an OUT request (bit 7 of bmRequestType clear) the data stage is
// resized to wLength, so {0x80, 0xBB} with length 4 is sent as 0x80 0xBB 0 0; an IN request keeps
// `out` as given.
ControlReply request(EmulatedVexaDevice& dev, uint8_t type, uint8_t req, uint16_t value,
                     uint16_t index, uint16_t length, std::vector<uint8_t> out = {}) {
    if (!(type & 0x80)) {
        out.resize(length);
    }
    return dev.control(SetupPacket{type, req, value, index, length}, out);
}

// For an IN request the data stage is emptied; for an OUT request the body is cut or zero-padded
// to `length`, so write(1, 2) with length 1 and {0x11} sends exactly one byte.
ControlReply message(EmulatedVexaDevice& dev, MessageFraming f, MessageRequest r, uint16_t length,
                     std::vector<uint8_t> out = {}) {
    SetupPacket s = encodeMessageRequest(f, r, kVendorIf, length);
    out.resize(s.isIn() ? 0 : length);
    return dev.control(s, out);
}

// The API major is left out for first-generation requests, as in read(10) of the legacy version
// test.
MessageRequest read(uint8_t id, std::optional<uint8_t> major = std::nullopt) {
    return {MessageRequest::Kind::Read, id, major};
}
MessageRequest write(uint8_t id, std::optional<uint8_t> major = std::nullopt) {
    return {MessageRequest::Kind::Write, id, major};
}
// The protocol-version request names no message and no major.
const MessageRequest kVersion{MessageRequest::Kind::ProtocolVersion, 0, std::nullopt};

// uac1 is what the descriptor view must report; hostFraming is the framing the host must pick from
// those descriptors.
struct ProfileCase {
    const char* name;
    VexaDeviceProfile profile;
    bool uac1;
    MessageFraming hostFraming;
};

std::vector<ProfileCase> profileCases() {
    return {
        {"second", Testing::secondGenerationProfile(), false, MessageFraming::Mk2},
        {"firstUac1", Testing::firstGenerationProfile(AudioClass::Uac1), true,
         MessageFraming::LegacyUac1},
        {"firstUac2", Testing::firstGenerationProfile(AudioClass::Uac2), false,
         MessageFraming::LegacyUac2},
    };
}

// What a host reads from the descriptors leads it to interfaces, clock and a framing that
// the device answers.
TEST(EmulatedVexaDevice, DescriptorsLeadTheHostToWhatTheDeviceSpeaks) {
    for (auto& c : profileCases()) {
        SCOPED_TRACE(c.name);
        EmulatedVexaDevice dev(c.profile);
        const auto config = dev.configurationDescriptor();
        // Parses the configuration descriptor the way the host does; walkEndedExactly says the
        // walk stopped exactly at its end.
        const auto view = HostDescriptorView::parse(config);
        EXPECT_TRUE(view.walkEndedExactly);
        EXPECT_EQ(view.isUac1, c.uac1);
        EXPECT_EQ(view.vendorInterface, kVendorIf);
        // The legacy vendor subclass is expected only on first-generation profiles.
        EXPECT_EQ(view.legacyVendorSubclass, c.profile.generation == VexaGeneration::First);
        EXPECT_EQ(view.dfuInterface, VexaInterfaceLayout::kDfuRuntime);
        ASSERT_TRUE(view.dfuFunctional.has_value());
        // In the DFU functional descriptor, byte 1 is bDescriptorType 0x21 and bytes 7 and 8 hold
        // bcdDFUVersion little-endian, so 0x10 0x01 reads as 0x0110.
        EXPECT_EQ((*view.dfuFunctional)[1], 0x21);
        EXPECT_EQ((*view.dfuFunctional)[7] | (*view.dfuFunctional)[8] << 8, 0x0110);
        // Audio Class 1.0 has no clock entities: the host keeps its default.
        EXPECT_EQ(view.clockSourceId, c.uac1 ? 5 : c.profile.clockSourceId);
        // Byte 4 of the configuration descriptor is bNumInterfaces.
        EXPECT_EQ(config[4], VexaInterfaceLayout::kCount);

        // The framing is chosen from the parsed view and the bus speed, then a version request in
        // that framing must be acknowledged, proving the host's choice is one the device answers.
        const MessageFraming chosen = view.chosenFraming(dev.speed());
        EXPECT_EQ(chosen, c.hostFraming);
        auto version = message(dev, chosen, kVersion, 2);
        ASSERT_EQ(version.outcome, ControlOutcome::Ack);
        EXPECT_EQ(version.data, (std::vector<uint8_t>{uint8_t(c.profile.apiVersion.major),
                                                      uint8_t(c.profile.apiVersion.minor)}));

        // In the 18-byte device descriptor idVendor is at 8-9, idProduct at 10-11, bcdDevice at
        // 12-13 and iSerialNumber at 16, all little-endian.
        const auto d = dev.deviceDescriptor();
        ASSERT_EQ(d.size(), 18u);
        EXPECT_EQ(d[8] | d[9] << 8, c.profile.vendorId);
        EXPECT_EQ(d[10] | d[11] << 8, c.profile.productId);
        // bcdDevice shows the installed firmware, as the DFU file suffix writes versions.
        const auto& fw = c.profile.firmwareVersion;
        // Worked example: firmware 12.3.4 gives (1 << 12) | (2 << 8) | (3 << 4) | 4 = 0x1234.
        EXPECT_EQ(d[12] | d[13] << 8,
                  (fw.major / 10) << 12 | (fw.major % 10) << 8 | fw.minor << 4 | fw.patch);
        // The serial is read at the index the descriptor names, in language 0x0409, and compared
        // as UTF-16.
        EXPECT_EQ(dev.stringDescriptor(d[16], 0x0409), widen(c.profile.serial));
    }
}

// The first-generation model classes always use the Audio Class 1.0 framing, so
// first-generation Audio Class 2.0 firmware answers both legacy framings; the second
// generation answers MK2 only.
TEST(EmulatedVexaDevice, AnswersTheFramingsOfItsGeneration) {
    struct Case {
        VexaDeviceProfile profile;
        MessageFraming framing;
        bool answers;
    };
    const Case cases[] = {
        {Testing::secondGenerationProfile(), MessageFraming::Mk2, true},
        {Testing::secondGenerationProfile(), MessageFraming::LegacyUac1, false},
        {Testing::secondGenerationProfile(), MessageFraming::LegacyUac2, false},
        {Testing::firstGenerationProfile(AudioClass::Uac1), MessageFraming::LegacyUac1, true},
        {Testing::firstGenerationProfile(AudioClass::Uac1), MessageFraming::LegacyUac2, false},
        {Testing::firstGenerationProfile(AudioClass::Uac1), MessageFraming::Mk2, false},
        {Testing::firstGenerationProfile(AudioClass::Uac2), MessageFraming::LegacyUac1, true},
        {Testing::firstGenerationProfile(AudioClass::Uac2), MessageFraming::LegacyUac2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.profile.model) + " " + std::string(toString(c.framing)));
        EmulatedVexaDevice dev(c.profile);
        // The message read differs by generation: 6 on the second, 1 on the first.
        const uint8_t status = c.profile.generation == VexaGeneration::Second ? 6 : 1;
        const uint8_t major = uint8_t(c.profile.apiVersion.major);
        // A framing the generation does not speak must stall rather than answer.
        auto reply = message(dev, c.framing, read(status, major), 8);
        EXPECT_EQ(reply.outcome, c.answers ? ControlOutcome::Ack : ControlOutcome::Stall);
    }
}

TEST(EmulatedVexaDevice, MessagesReadBackWhatTheHostWrote) {
    struct Case {
        VexaDeviceProfile profile;
        MessageFraming framing;
        uint8_t writable;
        uint16_t size;
    };
    // The second generation round-trips message 1 of 6 bytes; the first generation message 0 of 16
    // bytes.
    const Case cases[] = {
        {Testing::secondGenerationProfile(), MessageFraming::Mk2, 1, 6},
        {Testing::firstGenerationProfile(AudioClass::Uac1), MessageFraming::LegacyUac1, 0, 16},
        {Testing::firstGenerationProfile(AudioClass::Uac2), MessageFraming::LegacyUac2, 0, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toString(c.framing));
        EmulatedVexaDevice dev(c.profile);
        const uint8_t major = uint8_t(c.profile.apiVersion.major);
        std::vector<uint8_t> body(c.size);
        // Each byte differs (0xA0, 0xA1, ...) so a shifted or dropped byte shows up in the
        // comparison.
        for (size_t i = 0; i < body.size(); ++i) {
            body[i] = uint8_t(0xA0 + i);
        }
        ASSERT_EQ(message(dev, c.framing, write(c.writable, major), c.size, body).outcome,
                  ControlOutcome::Ack);
        auto back = message(dev, c.framing, read(c.writable, major), c.size);
        ASSERT_EQ(back.outcome, ControlOutcome::Ack);
        EXPECT_EQ(back.data, body);
        // messageImage reads the device's stored bytes directly, without another request.
        EXPECT_EQ(dev.messageImage(c.writable), body);

        // A short read returns what was asked; a long one stops at the message's end.
        EXPECT_EQ(message(dev, c.framing, read(c.writable, major), 2).data.size(), 2u);
        // Asking 300 bytes yields only the message's size, e.g. 6 for the second generation.
        EXPECT_EQ(message(dev, c.framing, read(c.writable, major), 300).data.size(), c.size);
        // A short write changes only the bytes it carries.
        ASSERT_EQ(message(dev, c.framing, write(c.writable, major), 1, {0x11}).outcome,
                  ControlOutcome::Ack);
        // After the one-byte write of 0x11, byte 0 changes and byte 1 keeps 0xA1 from the first
        // write.
        auto after = message(dev, c.framing, read(c.writable, major), c.size).data;
        EXPECT_EQ(after[0], 0x11);
        EXPECT_EQ(after[1], body[1]);
        // Only the full write and the short write count; reads do not.
        EXPECT_EQ(dev.counters().messageWrites, 2u);
    }
}

TEST(EmulatedVexaDevice, RefusesMessagesItCannotServe) {
    EmulatedVexaDevice dev(Testing::secondGenerationProfile());
    const auto mk2 = MessageFraming::Mk2;
    struct Case {
        const char* what;
        MessageRequest request;
    };
    // Every case stalls, each for a different reason in the message's layout or the API major.
    const Case cases[] = {
        {"unknown message", read(0x42, 2)},           {"write to a read-only message", write(0, 2)},
        {"read of a write-only message", read(3, 2)}, {"layout of another API major", read(1, 1)},
        {"write in another API major", write(1, 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(message(dev, mk2, c.request, 6, std::vector<uint8_t>(6, 1)).outcome,
                  ControlOutcome::Stall);
    }
    // Only the read with major 1 and the write with major 3 count as wrong-major; the other three
    // stalls come from other checks.
    EXPECT_EQ(dev.counters().wrongApiMajor, 2u);
    // The refused write with major 3 left message 1 untouched, all zero.
    EXPECT_EQ(dev.messageImage(1), std::vector<uint8_t>(6, 0));
    // Triggers are taken although they cannot be read back.
    EXPECT_EQ(message(dev, mk2, write(3, 2), 12, std::vector<uint8_t>(12, 7)).outcome,
              ControlOutcome::Ack);
    // The write-only message keeps the 12 bytes written, seen through messageImage since a read
    // would stall.
    EXPECT_EQ(dev.messageImage(3), std::vector<uint8_t>(12, 7));
    // A request to another interface is not a message request.
    EXPECT_EQ(request(dev, 0xC1, 0x01, 0x0001, 0x0202, 6).outcome, ControlOutcome::Stall);
}

TEST(EmulatedVexaDevice, VersionMessageCarriesVersionsAndSerial) {
    {
        auto p = Testing::secondGenerationProfile();
        EmulatedVexaDevice dev(p);
        // Asks 117 bytes of message 0 in the MK2 framing and gets all of them.
        auto v = message(dev, MessageFraming::Mk2, read(0, 2), 117).data;
        ASSERT_EQ(v.size(), 117u);
        EXPECT_EQ((std::vector<uint8_t>(v.begin(), v.begin() + 8)),
                  (std::vector<uint8_t>{2, 3, 1, 2, 3, 1, 4, 7}));
        // The serial's 12 characters start at offset 35 and are followed by a zero byte at offset
        // 47.
        EXPECT_EQ(std::string(v.begin() + 35, v.begin() + 35 + 12), p.serial);
        EXPECT_EQ(v[35 + 12], 0);
    }
    {
        // First generation: the version request is memory offset 10, the first bytes of
        // "/version".
        auto p = Testing::firstGenerationProfile(AudioClass::Uac1);
        EmulatedVexaDevice dev(p);
        // The first-generation read carries no API major and asks 54 bytes from offset 10.
        auto v = message(dev, MessageFraming::LegacyUac1, read(10), 54).data;
        ASSERT_EQ(v.size(), 54u);
        EXPECT_EQ(v[0], 5);
        EXPECT_EQ(v[1], 4);
        EXPECT_EQ((std::vector<uint8_t>(v.begin() + 20, v.begin() + 23)),
                  (std::vector<uint8_t>{3, 2, 1}));
        EXPECT_EQ(std::string(v.begin() + 36, v.begin() + 40), "FG01");
        // The protocol-version request returns the same first two bytes the memory read showed at
        // v[0] and v[1].
        EXPECT_EQ(message(dev, MessageFraming::LegacyUac1, kVersion, 2).data,
                  (std::vector<uint8_t>{5, 4}));
    }
}

TEST(EmulatedVexaDevice, LegacyVersionWithoutMessageTenComesFromTheFirmware) {
    // A first-generation device on the second-generation layout has no message 10.
    auto p = Testing::firstGenerationProfile(AudioClass::Uac2);
    // With the second-generation catalogue there is no message 10, so the version request must
    // fall back to apiVersion, here {1, 7}.
    p.catalogue = Testing::secondGenerationCatalogue();
    p.apiVersion = {1, 7};
    EmulatedVexaDevice dev(p);
    EXPECT_EQ(message(dev, MessageFraming::LegacyUac1, kVersion, 2).data,
              (std::vector<uint8_t>{1, 7}));
    // A one-byte version request gets only the major.
    EXPECT_EQ(message(dev, MessageFraming::LegacyUac2, kVersion, 1).data,
              (std::vector<uint8_t>{1}));
}

TEST(EmulatedVexaDevice, ClockSourceSamplingFrequency) {
    auto p = Testing::secondGenerationProfile();
    EmulatedVexaDevice dev(p);
    // wIndex carries the entity ID in its high byte and the interface in its low byte.
    const uint16_t clock = uint16_t(p.clockSourceId << 8 | VexaInterfaceLayout::kAudioControl);
    // A UAC2 GET CUR of the sampling-frequency control (selector 1 in the high byte of wValue).
    auto get = [&] { return request(dev, 0xA1, 0x01, 0x0100, clock, 4); };
    // 0x0000BB80 little-endian is 48000 Hz.
    EXPECT_EQ(get().data, (std::vector<uint8_t>{0x80, 0xBB, 0, 0}));

    // 0x00017700 little-endian is 96000 Hz, a rate the clock accepts.
    EXPECT_EQ(request(dev, 0x21, 0x01, 0x0100, clock, 4, {0x00, 0x77, 0x01, 0}).outcome,
              ControlOutcome::Ack);
    EXPECT_EQ(dev.sampleRate(), 96000u);
    EXPECT_EQ(get().data, (std::vector<uint8_t>{0x00, 0x77, 0x01, 0}));
    // The status field in the message memory follows the clock.
    EXPECT_EQ(dev.fieldUnsigned("/status/sample_rate_hz"), 96000u);

    // Rates the clock cannot run at, short data and other entities are refused.
    EXPECT_EQ(request(dev, 0x21, 0x01, 0x0100, clock, 4, {0x11, 0x22, 0, 0}).outcome,
              ControlOutcome::Stall);
    // A two-byte data stage is refused even though its bytes would name 48000 Hz.
    EXPECT_EQ(request(dev, 0x21, 0x01, 0x0100, clock, 2, {0x80, 0xBB}).outcome,
              ControlOutcome::Stall);
    // wIndex 0x0500 does not name this profile's clock source, so the GET stalls.
    EXPECT_EQ(request(dev, 0xA1, 0x01, 0x0100, 0x0500, 4).outcome, ControlOutcome::Stall);
    // None of the refused requests changed the rate.
    EXPECT_EQ(dev.sampleRate(), 96000u);

    // A RANGE request: a two-byte count followed by 12 bytes per subrange, one subrange per
    // supported rate.
    auto range = request(dev, 0xA1, 0x02, 0x0100, clock, 512);
    ASSERT_EQ(range.outcome, ControlOutcome::Ack);
    ASSERT_EQ(range.data.size(), 2u + 12u * p.sampleRates.size());
    // Byte 0 is the low byte of the subrange count.
    EXPECT_EQ(range.data[0], p.sampleRates.size());
    // A reply never exceeds wLength.
    EXPECT_EQ(request(dev, 0xA1, 0x02, 0x0100, clock, 2).data.size(), 2u);

    EmulatedVexaDevice uac1(Testing::firstGenerationProfile(AudioClass::Uac1));
    // The Audio Class 1.0 profile has no clock entity to answer.
    EXPECT_EQ(request(uac1, 0xA1, 0x01, 0x0100, 0x0500, 4).outcome, ControlOutcome::Stall);
}

TEST(EmulatedVexaDevice, StandardRequests) {
    EmulatedVexaDevice dev(Testing::secondGenerationProfile());
    // GET_CONFIGURATION reports configuration 1 as active.
    EXPECT_EQ(request(dev, 0x80, 0x08, 0, 0, 1).data, std::vector<uint8_t>{1});
    // SET_INTERFACE selects alternate setting 1 of the playback interface; GET_INTERFACE then
    // reports it.
    EXPECT_EQ(request(dev, 0x01, 0x0B, 1, VexaInterfaceLayout::kPlayback, 0).outcome,
              ControlOutcome::Ack);
    EXPECT_EQ(request(dev, 0x81, 0x0A, 0, VexaInterfaceLayout::kPlayback, 1).data,
              std::vector<uint8_t>{1});
    // Alternate settings that do not exist, interfaces that do not exist.
    EXPECT_EQ(request(dev, 0x01, 0x0B, 2, VexaInterfaceLayout::kPlayback, 0).outcome,
              ControlOutcome::Stall);
    // The vendor interface has no alternate setting 1, and interface 9 does not exist.
    EXPECT_EQ(request(dev, 0x01, 0x0B, 1, VexaInterfaceLayout::kVendor, 0).outcome,
              ControlOutcome::Stall);
    EXPECT_EQ(request(dev, 0x01, 0x0B, 0, 9, 0).outcome, ControlOutcome::Stall);
    // Setting the configuration again resets the alternate settings.
    EXPECT_EQ(request(dev, 0x00, 0x09, 1, 0, 0).outcome, ControlOutcome::Ack);
    // After SET_CONFIGURATION 1 the playback interface is back at setting 0.
    EXPECT_EQ(request(dev, 0x81, 0x0A, 0, VexaInterfaceLayout::kPlayback, 1).data,
              std::vector<uint8_t>{0});
    // Configuration 2 does not exist.
    EXPECT_EQ(request(dev, 0x00, 0x09, 2, 0, 0).outcome, ControlOutcome::Stall);

    // Strings: languages, a known language, an unknown one.
    EXPECT_EQ(request(dev, 0x80, 0x06, 0x0300, 0, 255).data,
              (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
    // The serial string in US English: a two-byte header plus two bytes per UTF-16 unit, 26 bytes
    // for 12 characters.
    auto serial = request(dev, 0x80, 0x06, 0x0303, 0x0409, 255).data;
    EXPECT_EQ(serial.size(), 2u + 2u * 12u);
    // Only 0x0409 is offered, so 0x0407 stalls, as does the unused string index 0x33.
    EXPECT_EQ(request(dev, 0x80, 0x06, 0x0303, 0x0407, 255).outcome, ControlOutcome::Stall);
    EXPECT_EQ(request(dev, 0x80, 0x06, 0x0333, 0x0409, 255).outcome, ControlOutcome::Stall);
    // A configuration descriptor read with wLength 9 returns only those 9 bytes.
    EXPECT_EQ(request(dev, 0x80, 0x06, 0x0200, 0, 9).data.size(), 9u);
}

// DFU_DETACH (whatever its time-out) and the family's restart requests make the device leave
// the bus once they are acknowledged; until its adapter re-enumerates it, it answers
// nothing, and then it runs in the mode it was told.
TEST(EmulatedVexaDevice, DfuRunTimeInterfaceAndRestarts) {
    const uint16_t dfu = VexaInterfaceLayout::kDfuRuntime;
    struct Case {
        const char* what;
        uint8_t bRequest;
        uint16_t wValue;
        DeviceMode target;
    };
    // bRequest 0x00 is DFU_DETACH with its time-out in wValue; 0xF2 and 0xF3 are the family's
    // restart requests.
    const Case cases[] = {
        {"detach", 0x00, 1000, DeviceMode::Dfu},
        {"detach without a time-out", 0x00, 0, DeviceMode::Dfu},
        {"restart into DFU mode", 0xF2, 0, DeviceMode::Dfu},
        {"restart into the application", 0xF3, 0, DeviceMode::Application},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EmulatedVexaDevice dev(Testing::secondGenerationProfile());
        std::vector<EmulatedRestartingDevice::Restart> restarts;
        // Each restart the device asks for is recorded here instead of being carried out by an
        // adapter.
        dev.setRestartHandler([&](const auto& r) { restarts.push_back(r); });

        EXPECT_EQ(request(dev, 0xA1, 0x03, 0, dfu, 6).data,
                  (std::vector<uint8_t>{0, 0, 0, 0, 0, 0})); // appIDLE
        EXPECT_EQ(request(dev, 0x21, c.bRequest, c.wValue, dfu, 0).outcome, ControlOutcome::Ack);
        ASSERT_EQ(restarts.size(), 1u);
        // The device asks to return after 500 ms whatever time-out DFU_DETACH carried, 1000 or 0.
        EXPECT_EQ(restarts[0].comeBackAfter, std::chrono::milliseconds(500));
        EXPECT_TRUE(dev.restarting());
        EXPECT_EQ(dev.mode(), c.target);
        // While restarting, DFU_GETSTATE gets Disconnected, and so does a descriptor read through
        // intercept, which the adapter would otherwise serve.
        EXPECT_EQ(request(dev, 0xA1, 0x05, 0, dfu, 1).outcome, ControlOutcome::Disconnected);
        EXPECT_EQ(dev.intercept({0x80, 0x06, 0x0100, 0, 18})->outcome,
                  ControlOutcome::Disconnected);

        // Only reenumerate ends the restart; the mode set by the request stays.
        dev.reenumerate();
        EXPECT_FALSE(dev.restarting());
        EXPECT_EQ(dev.mode(), c.target);
        const auto d = dev.deviceDescriptor();
        // The product ID in the descriptor follows the mode the device now runs in.
        EXPECT_EQ(d[10] | d[11] << 8, c.target == DeviceMode::Dfu ? 0x0202 : 0x0201);
        EXPECT_EQ(dev.counters().restartRequests, 1u);
        EXPECT_EQ(dev.counters().reenumerations, 1u);
    }

    // Requests of DFU mode are not served by the run-time interface.
    EmulatedVexaDevice dev(Testing::secondGenerationProfile());
    // DFU_DNLOAD and the other family requests belong to DFU mode and stall on the run-time
    // interface without starting a restart.
    EXPECT_EQ(request(dev, 0x21, 0x01, 0, dfu, 4, {1, 2, 3, 4}).outcome, ControlOutcome::Stall);
    EXPECT_EQ(request(dev, 0x21, 0xF1, 0, dfu, 0).outcome, ControlOutcome::Stall);
    EXPECT_EQ(request(dev, 0x21, 0xF4, 1, dfu, 0).outcome, ControlOutcome::Stall);
    EXPECT_FALSE(dev.restarting());
}

TEST(EmulatedVexaDevice, InjectedFaults) {
    const SetupPacket readRouting =
        encodeMessageRequest(MessageFraming::Mk2, read(1, 2), kVendorIf, 6);
    // Matches type 0xC1, request 0x01 and wValue 0x0001 with any wIndex, i.e. the MK2 read of
    // message 1.
    const RequestPattern routing{0xC1, 0x01, 0x0001, std::nullopt};
    struct Case {
        const char* what;
        ControlFault fault;
        std::vector<ControlOutcome> outcomes; // of successive reads of "/routing"
        std::vector<size_t> lengths;
    };
    using K = ControlFault::Kind;
    using O = ControlOutcome;
    // After pattern and kind come a short-reply length, the number of matching requests to let
    // pass first, and how often the fault strikes (one if omitted, always if nullopt); "stall
    // after two" lets two reads pass, stalls the third and then is spent.
    const Case cases[] = {
        {"stall once", {routing, K::Stall}, {O::Stall, O::Ack}, {0, 6}},
        {"stall after two",
         {routing, K::Stall, 0, 2},
         {O::Ack, O::Ack, O::Stall, O::Ack},
         {6, 6, 0, 6}},
        {"time-out twice",
         {routing, K::Timeout, 0, 0, 2},
         {O::Timeout, O::Timeout, O::Ack},
         {0, 0, 6}},
        {"always short", {routing, K::ShortReply, 3, 0, std::nullopt}, {O::Ack, O::Ack}, {3, 3}},
        {"disconnect", {routing, K::Disconnect}, {O::Disconnected, O::Ack}, {0, 6}},
        {"other request", {{0xC1, 0x01, 0x0006, std::nullopt}, K::Stall}, {O::Ack}, {6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EmulatedVexaDevice dev(Testing::secondGenerationProfile());
        // Each case starts from a fresh device so a spent or unspent fault cannot leak into the
        // next.
        dev.faults().add(c.fault);
        for (size_t i = 0; i < c.outcomes.size(); ++i) {
            auto reply = dev.control(readRouting, {});
            EXPECT_EQ(reply.outcome, c.outcomes[i]) << "request " << i;
            EXPECT_EQ(reply.data.size(), c.lengths[i]) << "request " << i;
        }
    }
}

TEST(EmulatedVexaDevice, ShortReplyFaultsWaitForAnInRequest) {
    // The pattern matches writes and reads of "/routing" alike (MK2 message request 0x01).
    EmulatedVexaDevice dev(Testing::secondGenerationProfile());
    // With no bmRequestType the pattern matches both the write and the read of message 1.
    dev.faults().add(
        {{std::nullopt, 0x01, 0x0001, std::nullopt}, ControlFault::Kind::ShortReply, 2});
    EXPECT_EQ(message(dev, MessageFraming::Mk2, write(1, 2), 6, {1, 2, 3, 4, 5, 6}).outcome,
              ControlOutcome::Ack);
    // A short reply needs an IN request, so the write passes and the fault stays armed.
    EXPECT_EQ(dev.faults().struck(), 0u);
    auto shortRead = message(dev, MessageFraming::Mk2, read(1, 2), 6);
    // The read is cut to the two bytes the fault allows: the first two of the six written.
    EXPECT_EQ(shortRead.data, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(message(dev, MessageFraming::Mk2, read(1, 2), 6).data.size(), 6u);
    // The fault struck once and was spent, so the next read was whole.
    EXPECT_EQ(dev.faults().struck(), 1u);
}

TEST(EmulatedVexaDevice, FaultsOnDescriptorReadsGoThroughTheInterceptor) {
    EmulatedVexaDevice dev(Testing::secondGenerationProfile());
    const SetupPacket serial{0x80, 0x06, 0x0303, 0x0409, 255};
    // With no fault armed, intercept returns nothing and the adapter answers the request itself.
    EXPECT_FALSE(dev.intercept(serial).has_value()); // nothing armed: the adapter serves it
    dev.faults().add({{0x80, 0x06, 0x0303, std::nullopt}, ControlFault::Kind::ShortReply, 7});
    dev.faults().add({{0x80, 0x06, 0x0100, std::nullopt}, ControlFault::Kind::Stall});
    auto shortSerial = dev.intercept(serial);
    ASSERT_TRUE(shortSerial.has_value());
    EXPECT_EQ(shortSerial->data.size(), 7u);
    // Only 7 bytes arrive, but bLength still gives 26, the serial's full length.
    EXPECT_EQ(shortSerial->data[0], 2 + 2 * 12); // the descriptor still says its full length
    auto device = dev.intercept({0x80, 0x06, 0x0100, 0, 18});
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->outcome, ControlOutcome::Stall);
    // Both faults struck once and were removed.
    EXPECT_EQ(dev.faults().struck(), 2u);
    EXPECT_TRUE(dev.faults().empty());
}

TEST(DeviceMessageMemory, FieldsOutsideTheirMessageAreNeverWritten) {
    using Testing::F;
    // An 8-byte message whose fields all reach outside it: the serial runs from 4 to 20, the major
    // starts at offset 8, and the integer is 8 bytes wide.
    static const std::array<PackedStructView, 1> broken{{
        {"/version",
         0,
         true,
         false,
         1,
         8,
         false,
         {F("/serial", 4, 16, "c"), F("/fw/major", 8, 1, "u"), F("/wide", 0, 8, "u")}},
    }};
    DeviceMessageMemory memory(broken);
    EXPECT_FALSE(memory.setText("/version/serial", "ABCDEFGH"));
    EXPECT_FALSE(memory.setUnsigned("/version/fw/major", 1));
    EXPECT_FALSE(memory.setUnsigned("/version/wide", 1)); // 8-byte integers are not ours
    // The refused writes left every byte of the message zero.
    EXPECT_EQ(memory.image(0), std::vector<uint8_t>(8, 0));
    // A path that names only the message, a path without the leading slash, and an unknown message
    // are refused as well.
    EXPECT_FALSE(memory.setUnsigned("/version", 1));
    EXPECT_FALSE(memory.setUnsigned("version/fw/major", 1));
    EXPECT_FALSE(memory.setUnsigned("/nothing/fw/major", 1));
}

TEST(DeviceMessageMemory, TextIsCutOrPadded) {
    using Testing::F;
    static const std::array<PackedStructView, 1> api{{
        {"/version", 0, true, false, 1, 8, false, {F("/serial", 2, 4, "c")}},
    }};
    DeviceMessageMemory memory(api);
    // Seven characters in a 4-byte field at offset 2 keep only "ABCD".
    ASSERT_TRUE(memory.setText("/version/serial", "ABCDEFG"));
    EXPECT_EQ(memory.image(0), (std::vector<uint8_t>{0, 0, 'A', 'B', 'C', 'D', 0, 0}));
    ASSERT_TRUE(memory.setText("/version/serial", "Z"));
    // A shorter text zero-fills the rest of the field, clearing 'B', 'C' and 'D'.
    EXPECT_EQ(memory.image(0), (std::vector<uint8_t>{0, 0, 'Z', 0, 0, 0, 0, 0}));
}

} // namespace
} // namespace ORV::Emulation
