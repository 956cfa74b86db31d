/*
 * Tests OrvaneDevice's open and close states, mode checks, message forwarding and firmware
 * decisions against a mock backend. A device starts closed. open asks the backend for device info
 * and, in application mode, for the protocol version, and the result decides whether calls that
 * need APP mode reach the backend. read and write check the mode first, then the message
 * direction, then that the message's major version equals the device's API major. The firmware
 * tests cover which images a device accepts, when an update is needed, and how the synchronous
 * download closes the device before the backend takes over.
 */
#include <VexaAPI/VexaAPI.h>

#include "core/MockOrvaneDeviceBackend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace ORV {
namespace {

using ::testing::_;
using ::testing::DoAll;
using Testing::FakeMessage;
using Testing::MockOrvaneDeviceBackend;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::SetArgReferee;
using ::testing::StrictMock;
using ::testing::Throw;

const OrvaneDeviceID kId{0x35F0, 0x0012, "SN42"};
// Two exact models plus one vendor whose product 0xFFFF accepts every product; the firmware tests
// rely on both forms.
const OrvaneDeviceConf kConf{{0x35F0, 0x0012}, {0x35F0, 0x0013}, {0x35F1, 0xFFFF}};

// Application-mode info with kId's identity. apiVersion is left at its default, so an open must
// fill it from protoVersion.
OrvaneDeviceInfo appInfo() {
    OrvaneDeviceInfo info;
    info.vid = kId.vid;
    info.pid = kId.pid;
    info.serialNumber = kId.serialNumber;
    info.product = "Mic";
    return info;
}

OrvaneDeviceInfo dfuInfo() {
    auto info = appInfo();
    info.inDFU = true;
    return info;
}

// Fails the test if fn returns, and compares the full what() text of any std::exception it throws.
// Exceptions outside std::exception escape to gtest.
template <typename Fn> void expectThrowWithText(Fn&& fn, const std::string& text) {
    try {
        fn();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const std::exception& e) {
        EXPECT_EQ(e.what(), text);
    }
}

// A device around a mock backend that stays reachable after the device took ownership.
class OrvaneDeviceTest : public ::testing::Test {
protected:
    // The raw pointer stays valid because the device owns the backend for the fixture's whole
    // life.
    OrvaneDeviceTest() {
        auto owned = std::make_unique<NiceMock<MockOrvaneDeviceBackend>>();
        backend = owned.get();
        device = std::make_unique<OrvaneDevice>(kId, kConf, std::move(owned));
    }

    // Opens in APP mode with protocol version {major, 4}.
    void openInApp(uint16_t major) {
        // The backend's open is left to the nice mock's default, so only the info and version
        // calls are set up. protoVersion writes {major, 4} into its argument and returns 4.
        EXPECT_CALL(*backend, deviceInfo()).WillOnce(Return(appInfo()));
        EXPECT_CALL(*backend, protoVersion(_))
            .WillOnce(DoAll(SetArgReferee<0>(OrvaneDeviceVersionPair{major, 4}), Return(4)));
        device->open(false);
    }

    NiceMock<MockOrvaneDeviceBackend>* backend = nullptr;
    std::unique_ptr<OrvaneDevice> device;
};

TEST_F(OrvaneDeviceTest, NewDeviceIsClosed) {
    EXPECT_TRUE(device->deviceId() == kId);
    EXPECT_EQ(device->deviceId().serialNumber, "SN42");
    EXPECT_EQ(&device->backend(), backend);
    EXPECT_EQ(device->backendptr(), backend);
    // Before any open there is no cached info, and the call throws instead of returning an empty
    // optional.
    expectThrowWithText([&] { device->deviceInfo(); }, "Device must be opened first.");

    FakeMessage msg(true, true, 0);
    const std::string appMode = "Device must be opened in APP mode.";
    unsigned int value = 0;
    // These are every call that needs APP mode. Each must throw the same message while the device
    // is closed, and the Times(0) expectations below show that none of them reaches the backend.
    const std::function<void()> guarded[] = {
        [&] { device->tick(false); },          [&] { device->read(msg); },
        [&] { device->write(msg); },           [&] { device->setSampleRate(48000); },
        [&] { device->getSampleRate(value); }, [&] { device->setBufferSize(64); },
        [&] { device->getBufferSize(value); },
    };
    EXPECT_CALL(*backend, read(_)).Times(0);
    EXPECT_CALL(*backend, write(_)).Times(0);
    EXPECT_CALL(*backend, setSampleRate(_)).Times(0);
    for (const auto& call : guarded) {
        expectThrowWithText(call, appMode);
    }
}

TEST_F(OrvaneDeviceTest, OpenInAppModeReadsProtocolVersionAndForwards) {
    // open returns whatever the backend's open returns, here 7.
    EXPECT_CALL(*backend, open(kId)).WillOnce(Return(7));
    EXPECT_CALL(*backend, deviceInfo()).WillOnce(Return(appInfo()));
    EXPECT_CALL(*backend, protoVersion(_))
        .WillOnce(DoAll(SetArgReferee<0>(OrvaneDeviceVersionPair{2, 3}), Return(4)));
    EXPECT_EQ(device->open(false), 7);

    const auto info = device->deviceInfo();
    ASSERT_TRUE(info.has_value());
    EXPECT_FALSE(info->inDFU);
    // The API version comes from protoVersion and overrides the default left in the backend's
    // info.
    EXPECT_TRUE((info->apiVersion == OrvaneDeviceVersionPair{2, 3}));
    EXPECT_NO_THROW(device->tick(true));

    // Sample rate and buffer size calls pass through unchanged. Arguments go to the backend, its
    // return codes come back, and the out-parameters receive the values the backend wrote.
    EXPECT_CALL(*backend, setSampleRate(96000)).WillOnce(Return(11));
    EXPECT_CALL(*backend, getSampleRate(_)).WillOnce(DoAll(SetArgReferee<0>(44100u), Return(12)));
    EXPECT_CALL(*backend, setBufferSize(128)).WillOnce(Return(13));
    EXPECT_CALL(*backend, getBufferSize(_)).WillOnce(DoAll(SetArgReferee<0>(256u), Return(14)));
    unsigned int rate = 0, size = 0;
    EXPECT_EQ(device->setSampleRate(96000), 11);
    EXPECT_EQ(device->getSampleRate(rate), 12);
    EXPECT_EQ(rate, 44100u);
    EXPECT_EQ(device->setBufferSize(128), 13);
    EXPECT_EQ(device->getBufferSize(size), 14);
    EXPECT_EQ(size, 256u);
}

TEST_F(OrvaneDeviceTest, MissingDeviceInfoFailsAndLeavesDeviceClosed) {
    // Without info the device cannot tell its mode. open throws before asking for a protocol
    // version, and the device stays closed.
    EXPECT_CALL(*backend, deviceInfo()).WillOnce(Return(std::nullopt));
    EXPECT_CALL(*backend, protoVersion(_)).Times(0);
    expectThrowWithText([&] { device->open(true); }, "Failed to read device info");
    EXPECT_THROW(device->deviceInfo(), std::runtime_error);
}

// A reopen that fails to read info discards the info from the earlier successful open, so the
// device reads as never opened.
TEST_F(OrvaneDeviceTest, FailedReopenDropsPreviousInfo) {
    openInApp(1);
    EXPECT_CALL(*backend, deviceInfo()).WillOnce(Return(std::nullopt));
    EXPECT_THROW(device->open(false), Exceptions::USBBackendException);
    expectThrowWithText([&] { device->deviceInfo(); }, "Device must be opened first.");
}

// An exception from the backend's open is rethrown with its own type, and open stops before
// reading info.
TEST_F(OrvaneDeviceTest, BackendOpenFailurePropagatesUnchanged) {
    EXPECT_CALL(*backend, open(_)).WillOnce(Throw(Exceptions::NotSupportedInBackend()));
    EXPECT_CALL(*backend, deviceInfo()).Times(0);
    EXPECT_THROW(device->open(false), Exceptions::NotSupportedInBackend);
    EXPECT_THROW(device->deviceInfo(), std::runtime_error);
}

// When the backend's open throws on a device that is already open, the earlier state survives. The
// info with API major 1 stays, and APP-mode calls still work.
TEST_F(OrvaneDeviceTest, BackendOpenFailureKeepsAnOpenedDeviceOpened) {
    openInApp(1);
    EXPECT_CALL(*backend, open(_)).WillOnce(Throw(Exceptions::USBBackendException("PELLIX: x")));
    EXPECT_CALL(*backend, deviceInfo()).Times(0);
    expectThrowWithText([&] { device->open(false); }, "PELLIX: x");
    ASSERT_NO_THROW(device->deviceInfo());
    EXPECT_EQ(device->deviceInfo()->apiVersion.major, 1);
    EXPECT_NO_THROW(device->tick(false));
}

// A device reporting DFU is opened and its info kept in both passes, but open(false) then throws.
// APP-mode calls are refused and no protocol version is read. Closing at the end of each pass
// resets the device for the next one.
TEST_F(OrvaneDeviceTest, DfuDeviceOpensOnlyWhenAllowedButStaysOpenEitherWay) {
    for (bool allowDFU : {true, false}) {
        SCOPED_TRACE(allowDFU);
        EXPECT_CALL(*backend, deviceInfo()).WillOnce(Return(dfuInfo()));
        EXPECT_CALL(*backend, protoVersion(_)).Times(0);
        if (allowDFU) {
            EXPECT_NO_THROW(device->open(true));
        } else {
            expectThrowWithText([&] { device->open(false); }, "Device in DFU mode");
        }
        ASSERT_TRUE(device->deviceInfo().has_value());
        EXPECT_TRUE(device->deviceInfo()->inDFU);

        FakeMessage msg(true, true, 0);
        expectThrowWithText([&] { device->read(msg); }, "Device must be opened in APP mode.");
        expectThrowWithText([&] { device->tick(false); }, "Device must be opened in APP mode.");
        device->close();
    }
}

// A USBBackendException from protoVersion is swallowed, and the API version stays at {0, 0} from
// the backend's info. After that, only major-0 messages are accepted.
TEST_F(OrvaneDeviceTest, UnreadableProtocolVersionKeepsBackendVersion) {
    EXPECT_CALL(*backend, deviceInfo()).WillOnce(Return(appInfo()));
    EXPECT_CALL(*backend, protoVersion(_))
        .WillOnce(Throw(Exceptions::USBBackendException("PELLIX: no version")));
    ASSERT_NO_THROW(device->open(false));
    EXPECT_TRUE((device->deviceInfo()->apiVersion == OrvaneDeviceVersionPair{0, 0}));

    FakeMessage v0(true, true, 0);
    FakeMessage v1(true, true, 1);
    EXPECT_CALL(*backend, read(_)).WillOnce(Return(4));
    EXPECT_EQ(device->read(v0), 4);
    expectThrowWithText([&] { device->read(v1); },
                        "Message API version not supported by the device.");
}

// Only USBBackendException is tolerated here; any other exception from protoVersion escapes open.
TEST_F(OrvaneDeviceTest, OtherProtocolVersionErrorsPropagate) {
    EXPECT_CALL(*backend, deviceInfo()).WillOnce(Return(appInfo()));
    EXPECT_CALL(*backend, protoVersion(_)).WillOnce(Throw(std::logic_error("broken")));
    EXPECT_THROW(device->open(false), std::logic_error);
}

// With device API major 2, messages of major 1 and of major 3 are both refused, so the versions
// must match exactly. In the case {false, false, 3} the errors name readability and writability
// rather than the version, which shows the direction check comes first.
TEST_F(OrvaneDeviceTest, MessageChecksRunInOrder) {
    openInApp(2);
    struct Case {
        bool readable, writable;
        uint8_t major;
        const char* readError;  // nullptr: forwarded
        const char* writeError; // nullptr: forwarded
    };
    const char* kVersion = "Message API version not supported by the device.";
    const Case cases[] = {
        {true, true, 2, nullptr, nullptr},
        {true, false, 2, nullptr, "Message is not writable."},
        {false, true, 2, "Message is not readable.", nullptr},
        {false, false, 3, "Message is not readable.", "Message is not writable."},
        {true, true, 1, kVersion, kVersion},
        {true, true, 3, kVersion, kVersion},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.readable << c.writable << int{c.major});
        FakeMessage msg(c.readable, c.writable, c.major);
        // A refused call must never reach the backend. VerifyAndClearExpectations at the end of
        // each pass checks these counts before the next case sets new ones.
        EXPECT_CALL(*backend, read(_)).Times(c.readError ? 0 : 1).WillRepeatedly(Return(4));
        EXPECT_CALL(*backend, write(_)).Times(c.writeError ? 0 : 1).WillRepeatedly(Return(5));
        if (c.readError) {
            expectThrowWithText([&] { device->read(msg); }, c.readError);
        } else {
            EXPECT_EQ(device->read(msg), 4);
        }
        if (c.writeError) {
            expectThrowWithText([&] { device->write(msg); }, c.writeError);
        } else {
            EXPECT_EQ(device->write(msg), 5);
        }
        ::testing::Mock::VerifyAndClearExpectations(backend);
    }
}

// While the device is closed, the mode error wins even for a read-only major-9 message. Once the
// device is open with API 0, the writability error wins over the version mismatch.
TEST_F(OrvaneDeviceTest, ModeCheckComesBeforeMessageChecks) {
    FakeMessage readOnly(true, false, 9);
    expectThrowWithText([&] { device->write(readOnly); }, "Device must be opened in APP mode.");
    openInApp(0);
    expectThrowWithText([&] { device->write(readOnly); }, "Message is not writable.");
}

// A transfer error reaches the caller but does not close the device; its info is still available.
TEST_F(OrvaneDeviceTest, BackendTransferErrorsPropagate) {
    openInApp(1);
    FakeMessage msg(true, true, 1);
    EXPECT_CALL(*backend, read(_)).WillOnce(Throw(Exceptions::USBBackendException("PELLIX: io")));
    EXPECT_THROW(device->read(msg), Exceptions::USBBackendException);
    EXPECT_NO_THROW(device->deviceInfo());
}

// close is forwarded to the backend every time, even when the device is already closed. Afterwards
// the device counts as never opened.
TEST_F(OrvaneDeviceTest, CloseTwiceClosesBackendTwice) {
    openInApp(1);
    EXPECT_CALL(*backend, close()).Times(2).WillRepeatedly(Return(true));
    EXPECT_TRUE(device->close());
    EXPECT_TRUE(device->close());
    EXPECT_THROW(device->deviceInfo(), std::runtime_error);
    ::testing::Mock::VerifyAndClearExpectations(backend);

    // Reopening after close works like a first open.
    openInApp(1);
    EXPECT_NO_THROW(device->tick(false));
}

// The strict mock fails the test on any call it was not told to expect, so the destructor must
// call close exactly once. Neither a false return nor a thrown std::runtime_error may escape the
// destructor.
TEST(OrvaneDeviceLifetimeTest, DestructorClosesBackendAndSurvivesItsErrors) {
    for (bool throws : {false, true}) {
        auto owned = std::make_unique<StrictMock<MockOrvaneDeviceBackend>>();
        // The reference stays valid after the move because the device keeps the backend alive
        // until reset.
        auto& backend = *owned;
        auto device = std::make_unique<OrvaneDevice>(kId, kConf, std::move(owned));
        if (throws) {
            EXPECT_CALL(backend, close()).WillOnce(Throw(std::runtime_error("gone")));
        } else {
            EXPECT_CALL(backend, close()).WillOnce(Return(false));
        }
        EXPECT_NO_THROW(device.reset());
    }
}

TEST(OrvaneDeviceLifetimeTest, NullBackendIsRejected) {
    // The constructor refuses a null backend with std::invalid_argument.
    EXPECT_THROW(OrvaneDevice(kId, kConf, nullptr), std::invalid_argument);
}

// ---- firmware ----------------------------------------------------------------------------

OrvaneDeviceFWHolder holder(uint16_t vid, uint16_t pid, OrvaneDeviceVersionTriple version) {
    OrvaneDeviceFWHolder fw;
    fw.vid = vid;
    fw.pid = pid;
    fw.version = version;
    // Every holder carries the same five-byte image, so holders differ only in VID, PID and
    // version.
    fw.image = {1, 2, 3, 4, 5};
    return fw;
}

// isFWForMe follows the conf's VID/PID rule: exact pairs for 0x35F0, and every product for 0x35F1
// through its 0xFFFF pair. With an empty conf nothing is accepted. No open device is needed.
TEST_F(OrvaneDeviceTest, FirmwareIsForMeWhenTheModelSetAcceptsIt) {
    struct Case {
        uint16_t vid, pid;
        bool forMe;
    };
    const Case cases[] = {
        {0x35F0, 0x0012, true}, {0x35F0, 0x0013, true}, {0x35F0, 0x0014, false},
        {0x35F1, 0x0001, true}, {0x35F1, 0xFFFF, true}, {0x35F2, 0x0012, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(device->isFWForMe(holder(c.vid, c.pid, {})), c.forMe)
            << std::hex << c.vid << ":" << c.pid;
    }

    OrvaneDevice noModel(kId, OrvaneDeviceConf{},
                         std::make_unique<NiceMock<MockOrvaneDeviceBackend>>());
    EXPECT_FALSE(noModel.isFWForMe(holder(0x35F0, 0x0012, {})));
}

// This needs an open device. An update is needed only when the image's version is greater,
// comparing major, then minor, then patch. So 1.2.3 against 1.3.0 needs an update even though the
// patch is lower, while an equal version does not.
TEST_F(OrvaneDeviceTest, UpdateIsNecessaryOnlyForNewerImages) {
    expectThrowWithText(
        [&] {
            device->isFWUpdateNecessary(holder(0x35F0, 0x12, {9, 9, 9}));
        },
        "Device must be opened first.");

    struct Case {
        OrvaneDeviceVersionTriple device, image;
        bool necessary;
    };
    const Case cases[] = {
        {{1, 2, 3}, {1, 3, 0}, true},  {{1, 3, 0}, {1, 2, 9}, false}, {{1, 2, 3}, {1, 2, 3}, false},
        {{1, 2, 3}, {1, 2, 4}, true},  {{1, 9, 9}, {2, 0, 0}, true},  {{2, 0, 0}, {1, 9, 9}, false},
        {{0, 0, 0}, {0, 0, 0}, false}, {{1, 2, 3}, {1, 2, 2}, false},
    };
    for (const auto& c : cases) {
        auto info = appInfo();
        info.fwVersion = c.device;
        EXPECT_CALL(*backend, deviceInfo()).WillOnce(Return(info));
        // Each case reopens the device so that the backend's new fwVersion becomes the cached one.
        device->open(false);
        EXPECT_EQ(device->isFWUpdateNecessary(holder(0x35F0, 0x12, c.image)), c.necessary)
            << c.device.major << "." << c.device.minor << "." << c.device.patch << " vs "
            << c.image.major << "." << c.image.minor << "." << c.image.patch;
    }
}

// Matches download options with rebootToApplication, matchSerialNumber and libraryFlag set and
// useFallback clear.
MATCHER(DeviceFamilyOptions, "the options of the device family") {
    return arg.rebootToApplication && arg.matchSerialNumber && arg.libraryFlag && !arg.useFallback;
}

// InSequence requires close to come before doFWDownload. The backend receives the device's
// identity, its full conf and the holder's image, and after the download the device is left
// closed.
TEST_F(OrvaneDeviceTest, DownloadClosesTheDeviceAndHandsTheModelSetDown) {
    openInApp(1);
    const auto fw = holder(0x35F0, 0x0012, {2, 0, 0});
    {
        ::testing::InSequence order;
        EXPECT_CALL(*backend, close()).WillOnce(Return(true));
        EXPECT_CALL(*backend, doFWDownload(kId, _, fw.image, _, DeviceFamilyOptions()))
            .WillOnce([&](const OrvaneDeviceID& id, const OrvaneDeviceConf& conf,
                          const std::vector<uint8_t>&, std::atomic<int>& progress,
                          const IOrvaneDeviceBackend::FWDownloadOptions&) {
                EXPECT_EQ(id.serialNumber, "SN42");
                EXPECT_EQ(conf.pairs, kConf.pairs);
                progress = 100;
                return true;
            });
    }
    EXPECT_TRUE(device->doFWDownload(fw));
    ::testing::Mock::VerifyAndClearExpectations(backend);
    expectThrowWithText([&] { device->isFWUpdateNecessary(fw); }, "Device must be opened first.");
}

// The download needs no open device. A false result comes back as false, and a backend exception
// propagates with its message.
TEST_F(OrvaneDeviceTest, DownloadFailuresPropagate) {
    const auto fw = holder(0x35F0, 0x0012, {2, 0, 0});
    EXPECT_CALL(*backend, doFWDownload(_, _, _, _, _))
        .WillOnce(Return(false))
        .WillOnce(Throw(Exceptions::USBBackendException("PELLIX: FW download failed.")));
    EXPECT_FALSE(device->doFWDownload(fw));
    expectThrowWithText([&] { device->doFWDownload(fw); }, "PELLIX: FW download failed.");
}

} // namespace
} // namespace ORV
