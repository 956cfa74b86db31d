// Every model in every catalogue version, as the family's emulated devices present it.

#include "transport/usb/emulation/EmulatedVexaDevice.h"
#include "transport/usb/emulation/EmulatedVexaModels.h"

#include "transport/usb/HostDescriptorView.h"

#include <VexaAPI/VexaModelConfigurations.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace ORV::Emulation {
namespace {

// Reads up to size bytes from offset as text, stopping early at a zero byte or the image's end;
// e.g. bytes 'S','N',0,'x' at offset 0 with size 4 give "SN".
std::string bytesAsText(const std::vector<uint8_t>& image, size_t offset, size_t size) {
    std::string out;
    for (size_t i = offset; i < offset + size && i < image.size() && image[i] != 0; ++i) {
        out.push_back(char(image[i]));
    }
    return out;
}

TEST(EmulatedVexaModels, EveryModelAndVersionSpeaksItsCatalogue) {
    ASSERT_FALSE(vexaModelTraits().empty());
    for (const auto& traits : vexaModelTraits()) {
        const auto versions = emulatedVersions(traits.name);
        ASSERT_FALSE(versions.empty()) << traits.name;
        for (const auto& version : versions) {
            SCOPED_TRACE(fmt::format("{} {}.{}", traits.name, version.major, version.minor));
            std::string error;
            // The profile must carry exactly the version asked for, so no other catalogue version
            // may stand in for it.
            auto profile = makeVexaProfile(traits.name, version, 0x01200000, &error);
            ASSERT_TRUE(profile.has_value()) << error;
            EXPECT_EQ(profile->apiVersion, version);
            EmulatedVexaDevice device(*profile);

            // Identity from the model set: application-mode product, DFU-mode product.
            const auto desc = device.deviceDescriptor();
            // Bytes 8 to 11 of a standard device descriptor are idVendor and idProduct, each
            // little-endian.
            const uint16_t vid = uint16_t(desc[8] | desc[9] << 8);
            const uint16_t pid = uint16_t(desc[10] | desc[11] << 8);
            bool inApplicationSet = false;
            bool dfuInDfuSet = false;
            // Slots run from 1 through kVexaModelSlotCount inclusive; some slot must accept the
            // application product id in its application-mode set while its model set accepts the
            // DFU product id, and some slot's DFU-mode set must accept the DFU product id.
            for (size_t slot = 1; slot <= kVexaModelSlotCount; ++slot) {
                const auto s = VexaModelSlot(slot);
                inApplicationSet |= vexaApplicationModeSet(s).isVIDPIDCompatible(vid, pid) &&
                                    vexaModelSet(s).isVIDPIDCompatible(vid, profile->dfuProductId);
                dfuInDfuSet |= vexaDfuModeSet(s).isVIDPIDCompatible(vid, profile->dfuProductId);
            }
            EXPECT_TRUE(inApplicationSet);
            EXPECT_TRUE(dfuInDfuSet);

            // The framing a host chooses from the descriptors is one the device answers, and
            // its version request reports the catalogue's version.
            const auto view = Testing::HostDescriptorView::parse(device.configurationDescriptor());
            // Only first-generation devices advertise the legacy vendor subclass, and only
            // second-generation devices lead the host to Mk2 framing.
            EXPECT_EQ(view.legacyVendorSubclass, traits.generation == VexaGeneration::First);
            const MessageFraming framing = view.chosenFraming(device.speed());
            EXPECT_EQ(framing == MessageFraming::Mk2, traits.generation == VexaGeneration::Second);
            // The protocol-version request asks for two bytes on the vendor interface and must
            // return major then minor.
            auto reply = device.control(
                encodeMessageRequest(framing,
                                     {MessageRequest::Kind::ProtocolVersion, 0, std::nullopt},
                                     VexaInterfaceLayout::kVendor, 2),
                {});
            ASSERT_EQ(reply.outcome, ControlOutcome::Ack);
            EXPECT_EQ(reply.data,
                      (std::vector<uint8_t>{uint8_t(version.major), uint8_t(version.minor)}));

            // "/version" carries the serial where the catalogue puts it; every readable
            // message is served in full.
            for (const auto& message : profile->catalogue) {
                if (!message.readable) {
                    continue;
                }
                // Each readable message is read with its catalogue size as the length and must
                // come back at exactly that size.
                auto read = device.control(
                    encodeMessageRequest(
                        framing,
                        {MessageRequest::Kind::Read, message.messageId, message.apiMajorVersion},
                        VexaInterfaceLayout::kVendor, uint16_t(message.size)),
                    {});
                ASSERT_EQ(read.outcome, ControlOutcome::Ack) << message.key;
                ASSERT_EQ(read.data.size(), message.size) << message.key;
                if (message.key != "/version") {
                    continue;
                }
                for (const auto& field : message.fields) {
                    if (field.key == "/serial") {
                        // The serial is cut to the field size; since bytesAsText stops at the
                        // first zero, a shorter serial followed by a zero byte still compares
                        // equal.
                        EXPECT_EQ(bytesAsText(read.data, field.offset, field.size),
                                  profile->serial.substr(0, field.size));
                    }
                }
            }
        }
    }
}

TEST(EmulatedVexaModels, UnknownModelsAndVersionsAreRefused) {
    std::string error;
    // An unknown model name fails with "unknown model", and an unlisted version of a known model
    // fails with an error quoting that version, here 1.7.
    EXPECT_FALSE(makeVexaProfile("VexaOmega", std::nullopt, 0x01100000, &error).has_value());
    EXPECT_NE(error.find("unknown model"), std::string::npos);
    EXPECT_FALSE(makeVexaProfile("VexaDelta2", OrvaneDeviceVersionPair{1, 7}, 0x01100000, &error)
                     .has_value());
    EXPECT_NE(error.find("1.7"), std::string::npos);
    // Without a version the newest one is taken.
    auto newest = makeVexaProfile("VexaDelta2", std::nullopt, 0x01100000, &error);
    ASSERT_TRUE(newest.has_value());
    EXPECT_EQ(newest->apiVersion, (OrvaneDeviceVersionPair{2, 3}));
}

} // namespace
} // namespace ORV::Emulation
