/*
 * Checks the bytes each vendor USB strategy puts on the bus, using a recording backend that keeps
 * every control request and answers in requests from queued replies. A parameterised suite runs
 * the same read, write and version scenarios against a table of expected request fields for the
 * three strategies. Single tests cover the per-strategy index rules, short and empty transfers,
 * oversized messages and strategy selection. Each test calls selectProtocol before any message
 * operation, because without a strategy those operations throw and record nothing.
 */
#include "transport/RecordingControlBackend.h"
#include "transport/TestMessage.h"

#include <VexaAPI/LegacyUAC1VendorUSBBackendStrategy.h>
#include <VexaAPI/LegacyUAC2VendorUSBBackendStrategy.h>
#include <VexaAPI/MK2VendorUSBBackendStrategy.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <numeric>

namespace ORV {
namespace {

using Testing::RecordedRequest;
using Testing::RecordingControlBackend;
using Testing::TestMessage;
using K = VendorUSBOrvaneDeviceBackend;

// Returns n bytes rising by one from first, wrapping past 0xFF; counting(16, 0x80) gives 0x80
// through 0x8F, so a moved or dropped byte shows in the comparison.
std::vector<uint8_t> counting(size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// The bytes of one request, as it crosses the bus, for every strategy and request kind:
// message 0x2A, 16 bytes, layout major 2, vendor interface 3.
struct FramingCase {
    const char* name;
    uint32_t kind;
    // Request type and request code expected for a read and for a write; both use messageIndex as
    // wIndex and the message id 0x2A as wValue.
    uint8_t inType, inRequest, outType, outRequest;
    // For MK2, 0x0203 is layout major 2 in the high byte and interface 3 in the low byte; the
    // legacy strategies expect the same value whatever the major.
    uint16_t messageIndex;
    uint8_t versionType, versionRequest;
    uint16_t versionValue, versionIndex;

    // Lets gtest print a case by its name in failure output.
    friend void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }
};

const FramingCase kFramings[] = {
    {"MK2", K::kProtocolMK2, 0xC1, 0x01, 0x41, 0x01, 0x0203, 0xC1, 0x00, 0x0000, 0x0003},
    {"LegacyUAC1", K::kProtocolLegacyUAC1, 0xA1, 0x85, 0x21, 0x05, 0x3303, 0xA1, 0x85, 0x000A,
     0x3303},
    {"LegacyUAC2", K::kProtocolLegacyUAC2, 0xA1, 0x03, 0x21, 0x03, 0x3303, 0xA1, 0x03, 0x000A,
     0x3303},
};

class Framing : public testing::TestWithParam<FramingCase> {};

// The queued reply must appear both as the recorded request's data and in the message body, which
// shows the strategy read into the message's own buffer.
TEST_P(Framing, ReadIsOneInRequestThatFillsTheBodyInPlace) {
    const FramingCase& c = GetParam();
    RecordingControlBackend backend;
    backend.selectProtocol(c.kind);
    const auto reply = counting(16, 0x80);
    backend.queueReply(reply);
    TestMessage msg(0x2A, 2, std::vector<uint8_t>(16, 0));

    EXPECT_EQ(backend.read(msg), 16);

    ASSERT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(backend.requests()[0],
              (RecordedRequest{c.inType, c.inRequest, 0x002A, c.messageIndex, 16, reply}));
    EXPECT_EQ(msg.body(), reply);
}

TEST_P(Framing, WriteIsOneOutRequestCarryingTheBodyUnchanged) {
    const FramingCase& c = GetParam();
    RecordingControlBackend backend;
    backend.selectProtocol(c.kind);
    const auto body = counting(16, 1);
    TestMessage msg(0x2A, 2, body);

    EXPECT_EQ(backend.write(msg), 16);

    ASSERT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(backend.requests()[0],
              (RecordedRequest{c.outType, c.outRequest, 0x002A, c.messageIndex, 16, body}));
}

// The reply 0x05, 0x03 decodes to major 5 and minor 3, and the call returns the byte count 2.
TEST_P(Framing, ProtocolVersionIsATwoByteInRequestDecodedAsMajorMinor) {
    const FramingCase& c = GetParam();
    RecordingControlBackend backend;
    backend.selectProtocol(c.kind);
    backend.queueReply({0x05, 0x03});
    OrvaneDeviceVersionPair version{};

    EXPECT_EQ(backend.protoVersion(version), 2);

    EXPECT_EQ(version, (OrvaneDeviceVersionPair{5, 3}));
    ASSERT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(
        backend.requests()[0],
        (RecordedRequest{
            c.versionType, c.versionRequest, c.versionValue, c.versionIndex, 2, {0x05, 0x03}}));
}

// A reply shorter than two bytes still returns its count (1, then 0) but leaves the version
// untouched, so a caller must check the return before using the pair.
TEST_P(Framing, ShortVersionReplyKeepsThePreviousVersion) {
    const FramingCase& c = GetParam();
    RecordingControlBackend backend;
    backend.selectProtocol(c.kind);
    OrvaneDeviceVersionPair version{7, 9};

    backend.queueReply({0x01});
    EXPECT_EQ(backend.protoVersion(version), 1);
    EXPECT_EQ(version, (OrvaneDeviceVersionPair{7, 9}));

    backend.queueReply({});
    EXPECT_EQ(backend.protoVersion(version), 0);
    EXPECT_EQ(version, (OrvaneDeviceVersionPair{7, 9}));
}

TEST_P(Framing, TransferFailuresPassThroughUnchanged) {
    const FramingCase& c = GetParam();
    RecordingControlBackend backend;
    backend.selectProtocol(c.kind);
    // With failures switched on, every transfer throws; the read's message is checked exactly, and
    // the rethrow keeps EXPECT_THROW satisfied.
    backend.failTransfers(true);
    TestMessage msg(1, 1, std::vector<uint8_t>(4, 0));
    OrvaneDeviceVersionPair version{};

    EXPECT_THROW(
        {
            try {
                backend.read(msg);
            } catch (const Exceptions::USBBackendException& e) {
                EXPECT_STREQ(e.what(), "PELLIX: IN CTRL failed.");
                throw;
            }
        },
        Exceptions::USBBackendException);
    EXPECT_THROW(backend.write(msg), Exceptions::USBBackendException);
    EXPECT_THROW(backend.protoVersion(version), Exceptions::USBBackendException);
    EXPECT_EQ(backend.requests().size(), 3u); // one attempt each, no retries
}

// Names each instance after its table entry, for example
// AllStrategies/Framing.ReadIsOneInRequestThatFillsTheBodyInPlace/MK2.
INSTANTIATE_TEST_SUITE_P(AllStrategies, Framing, testing::ValuesIn(kFramings),
                         [](const auto& info) { return std::string(info.param.name); });

// MK2 puts the message's major in the high byte of wIndex (1 gives 0x0100, 5 gives 0x0500) and the
// id in wValue, so id 0xFF gives 0x00FF.
TEST(MK2Framing, MajorVersionOfTheMessageSelectsTheIndexHighByte) {
    RecordingControlBackend backend(0);
    backend.selectProtocol(K::kProtocolMK2);
    TestMessage v1(0xFF, 1, {1}), v5(0, 5, {2});
    backend.write(v1);
    backend.write(v5);
    EXPECT_EQ(backend.requests()[0].wIndex, 0x0100);
    EXPECT_EQ(backend.requests()[0].wValue, 0x00FF);
    EXPECT_EQ(backend.requests()[1].wIndex, 0x0500);
}

// For both legacy kinds, two writes that differ only in major must record identical requests; the
// kind is streamed out to tell the loop's passes apart.
TEST(LegacyFraming, MajorVersionOfTheMessageNeverReachesTheWire) {
    for (uint32_t kind : {K::kProtocolLegacyUAC1, K::kProtocolLegacyUAC2}) {
        RecordingControlBackend backend(0);
        backend.selectProtocol(kind);
        TestMessage v1(10, 1, {1}), v5(10, 5, {1});
        backend.write(v1);
        backend.write(v5);
        EXPECT_EQ(backend.requests()[0], backend.requests()[1]) << "kind " << kind;
    }
}

// Two reply bytes for a four-byte message: read returns 2 and bytes 3 and 4 keep their old values,
// so callers compare the count with size().
TEST(VendorFraming, ShortReadReturnsTheCountAndLeavesTheRestOfTheBody) {
    RecordingControlBackend backend;
    backend.selectProtocol(K::kProtocolMK2);
    backend.queueReply({0xAA, 0xBB});
    TestMessage msg(4, 1, {1, 2, 3, 4});

    EXPECT_EQ(backend.read(msg), 2);
    EXPECT_EQ(msg.body(), (std::vector<uint8_t>{0xAA, 0xBB, 3, 4}));
}

// A zero-length body still produces one request, with wLength 0.
TEST(VendorFraming, EmptyMessageIsARequestWithoutDataStage) {
    RecordingControlBackend backend;
    backend.selectProtocol(K::kProtocolLegacyUAC1);
    TestMessage msg(6, 1, {});
    EXPECT_EQ(backend.write(msg), 0);
    EXPECT_EQ(backend.requests().at(0).wLength, 0);
}

// A body longer than wLength can describe must not be sent cut short.
class OversizedMessage : public TestMessage {
public:
    OversizedMessage() : TestMessage(1, 1, {0}) {}
    // 65535 + 1 = 65536, one past what a 16-bit wLength can hold, while the real body has one
    // byte.
    size_t size() const override { return size_t{std::numeric_limits<uint16_t>::max()} + 1; }
};

// Every strategy throws std::invalid_argument on read and write and records nothing, so the size
// check runs before any transfer.
TEST(VendorFraming, MessageTooLargeForAControlTransferIsRefusedBeforeAnyRequest) {
    for (uint32_t kind : {K::kProtocolMK2, K::kProtocolLegacyUAC1, K::kProtocolLegacyUAC2}) {
        RecordingControlBackend backend;
        backend.selectProtocol(kind);
        OversizedMessage msg;
        EXPECT_THROW(backend.read(msg), std::invalid_argument);
        EXPECT_THROW(backend.write(msg), std::invalid_argument);
        EXPECT_TRUE(backend.requests().empty());
    }
}

TEST(VendorBackend, WithoutAChosenStrategyMessageOperationsThrowAndSendNothing) {
    RecordingControlBackend backend;
    TestMessage msg(1, 1, {0});
    OrvaneDeviceVersionPair version{};

    EXPECT_EQ(backend.protocolKind(), K::kProtocolNone);
    EXPECT_EQ(backend.strategy(), nullptr);
    EXPECT_THROW(backend.protoVersion(version), Exceptions::USBBackendException);
    EXPECT_THROW(backend.read(msg), Exceptions::USBBackendException);
    EXPECT_THROW(backend.write(msg), Exceptions::USBBackendException);
    EXPECT_TRUE(backend.requests().empty());
}

TEST(VendorBackend, SelectingAProtocolInstallsTheMatchingStrategy) {
    RecordingControlBackend backend;

    backend.selectProtocol(K::kProtocolMK2);
    EXPECT_EQ(backend.protocolKind(), K::kProtocolMK2);
    EXPECT_NE(dynamic_cast<MK2VendorUSBBackendStrategy*>(backend.strategy()), nullptr);

    backend.selectProtocol(K::kProtocolLegacyUAC2);
    EXPECT_EQ(backend.protocolKind(), K::kProtocolLegacyUAC2);
    EXPECT_NE(dynamic_cast<LegacyUAC2VendorUSBBackendStrategy*>(backend.strategy()), nullptr);

    backend.selectProtocol(K::kProtocolLegacyUAC1);
    EXPECT_EQ(backend.protocolKind(), K::kProtocolLegacyUAC1);
    EXPECT_NE(dynamic_cast<LegacyUAC1VendorUSBBackendStrategy*>(backend.strategy()), nullptr);

    // The unknown kind 4 throws and leaves LegacyUAC1 selected.
    EXPECT_THROW(backend.selectProtocol(4), std::invalid_argument);
    EXPECT_EQ(backend.protocolKind(), K::kProtocolLegacyUAC1);
    EXPECT_NE(dynamic_cast<LegacyUAC1VendorUSBBackendStrategy*>(backend.strategy()), nullptr);

    // Selecting kProtocolNone removes the strategy, after which message operations throw again.
    backend.selectProtocol(K::kProtocolNone);
    EXPECT_EQ(backend.strategy(), nullptr);
    TestMessage msg(1, 1, {0});
    EXPECT_THROW(backend.read(msg), Exceptions::USBBackendException);
}

} // namespace
} // namespace ORV
