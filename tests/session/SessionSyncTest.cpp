/*
 * Tests how SessionAPI::Impl keeps three byte buffers per message and syncs them with a
 * FakeDevice. A readable message has device and base buffers, and a writable one has a local
 * buffer. init_tick reads the polled messages and "/version". tick reads again, merges local edits
 * field by field over the fresh device bytes, writes back only on a change, and resets local to
 * device. Explicit read and write work by key, lookups go by first path segment or by id, and
 * Message wraps one buffer in place.
 */
#include <VexaAPI/VexaAPI.h>

#include "session/ConfigCatalogue.h"
#include "session/FakeDeviceBackend.h"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>

using namespace ORV;
using Bytes = std::vector<uint8_t>;

namespace {

using F = PackedStructView::Field;
using B = PackedStructView::Bits;

// id 1: polled read/write, 4 bytes. id 2: polled write-only. id 3: read/write, not polled.
// id 4: "/version", read-only, not polled. id 5: polled read-only.
const std::array<PackedStructView, 5> catalogue{
    PackedStructView{
        "/mix",
        1,
        true,
        true,
        5,
        4,
        true,
        {F{"/level", 0, 1, "u", {}, {}, "", nullptr}, F{"/a", 1, 1, "b", B{0, 0}, {}, "", nullptr},
         F{"/b", 1, 1, "b", B{1, 0}, {}, "", nullptr}, F{"/pan", 2, 2, "i", {}, {}, "", nullptr}}},
    PackedStructView{
        "/cmd", 2, false, true, 5, 2, true, {F{"/go", 0, 2, "u", {}, {}, "", nullptr}}},
    PackedStructView{
        "/eq", 3, true, true, 5, 2, false, {F{"/band", 0, 2, "u", {}, {}, "", nullptr}}},
    PackedStructView{
        "/version", 4, true, false, 5, 2, false, {F{"/fw", 0, 2, "u", {}, {}, "", nullptr}}},
    PackedStructView{
        "/meter", 5, true, false, 5, 1, true, {F{"/peak", 0, 1, "u", {}, {}, "", nullptr}}},
};

// dev is built from the same catalogue, so its slots are addressed by the same message ids the
// session uses. dev is declared first, so it is constructed before the session.
class SessionSync : public ::testing::Test {
protected:
    SessionSync() : dev(catalogue), session({5, 4}, catalogue) {}

    // Dereferences the lookup result without a null check, so the key must name a message in the
    // catalogue. The buffer accessors below also dereference their optional, so each caller must
    // ask only for a buffer that the message's direction allocates.
    SessionAPI::Impl::ViewDataPair::StateHolder& state(std::string_view key) {
        return session.lookupMsg(key)->state;
    }
    Bytes& device(std::string_view key) { return *state(key).device; }
    Bytes& base(std::string_view key) { return *state(key).base; }
    Bytes& local(std::string_view key) { return *state(key).local; }

    Fakes::FakeDevice dev;
    SessionAPI::Impl session;
};

// A readable message gets device and base buffers, and a writable one gets local. Every buffer
// starts zero-filled to the view size, and an empty catalogue yields no messages.
TEST_F(SessionSync, ConstructionAllocatesTheBuffersByDirection) {
    ASSERT_EQ(session.messages.size(), catalogue.size());
    EXPECT_EQ(session.version, (OrvaneDeviceVersionPair{5, 4}));
    for (const auto& pair : session.messages) {
        const auto& s = pair.state;
        const Bytes zeros(pair.view.size, 0);
        EXPECT_EQ(s.device.has_value(), pair.view.readable) << pair.view.key;
        EXPECT_EQ(s.base.has_value(), pair.view.readable) << pair.view.key;
        EXPECT_EQ(s.local.has_value(), pair.view.writable) << pair.view.key;
        for (const auto* buffer : {&s.device, &s.base, &s.local}) {
            if (*buffer) {
                EXPECT_EQ(**buffer, zeros);
            }
        }
    }
    EXPECT_TRUE(SessionAPI::Impl({0, 0}, {}).messages.empty());
}

// Only the polled readable "/mix" and the "/version" message are read, and "/mix" copies its bytes
// into base and local too. The unpolled "/eq" keeps zeros and is never read. The polled write-only
// "/cmd" has its staged local bytes cleared rather than sent.
TEST_F(SessionSync, InitTickReadsPolledMessagesAndVersionOnly) {
    dev.slot(1).bytes = {5, 0, 0, 0};
    dev.slot(3).bytes = {9, 9};
    dev.slot(4).bytes = {0x34, 0x12};
    local("/cmd") = {1, 1};
    session.init_tick(*dev.device);

    EXPECT_EQ(device("/mix"), (Bytes{5, 0, 0, 0}));
    EXPECT_EQ(base("/mix"), (Bytes{5, 0, 0, 0}));
    EXPECT_EQ(local("/mix"), (Bytes{5, 0, 0, 0}));
    EXPECT_EQ(device("/version"), (Bytes{0x34, 0x12}));
    EXPECT_EQ(base("/version"), (Bytes{0x34, 0x12}));
    EXPECT_EQ(local("/cmd"), (Bytes{0, 0})) << "a polled write-only message starts empty";
    EXPECT_EQ(device("/eq"), (Bytes{0, 0})) << "not polled: untouched until an explicit read";
    EXPECT_EQ(dev.slot(3).reads, 0);
    EXPECT_EQ(dev.slot(2).writes, 0);
}

// Worked merge: base is {5,0,0,0}, local is {7,0,0,0} after the edit, and the fresh read is
// {6,0,0x22,0x11}. Only the level field differs between local and base, so its byte goes into the
// device data. That gives {7,0,0x22,0x11}, which is written once. Local then resets to that, while
// base keeps the previous read.
TEST_F(SessionSync, TickMergesLocalEditsOverFreshDeviceData) {
    dev.slot(1).bytes = {5, 0, 0, 0};
    session.init_tick(*dev.device);

    session.getParam("/mix/level").set(7u);
    dev.slot(1).bytes = {6, 0, 0x22, 0x11}; // the device changed level and pan meanwhile
    session.tick(*dev.device);

    EXPECT_EQ(dev.slot(1).writes, 1);
    EXPECT_EQ(dev.slot(1).lastWrite, (Bytes{7, 0, 0x22, 0x11}))
        << "the edited field wins, untouched fields keep the device's new value";
    EXPECT_EQ(device("/mix"), (Bytes{7, 0, 0x22, 0x11}));
    EXPECT_EQ(local("/mix"), device("/mix"));
    EXPECT_EQ(base("/mix"), (Bytes{5, 0, 0, 0}));
}

// With no edits nothing is written, and device and local simply follow the new read. has_changed
// compares against base, which still holds 5 after the first tick and catches up to 6 on the
// second.
TEST_F(SessionSync, TickWithoutEditsWritesNothing) {
    dev.slot(1).bytes = {5, 0, 0, 0};
    session.init_tick(*dev.device);
    dev.slot(1).bytes = {6, 0, 0, 0};
    session.tick(*dev.device);
    EXPECT_EQ(dev.slot(1).writes, 0);
    EXPECT_EQ(base("/mix"), (Bytes{5, 0, 0, 0}));
    EXPECT_EQ(device("/mix"), (Bytes{6, 0, 0, 0}));
    EXPECT_EQ(local("/mix"), (Bytes{6, 0, 0, 0}));
    EXPECT_TRUE(session.getParam("/mix/level").has_changed());
    session.tick(*dev.device);
    EXPECT_FALSE(session.getParam("/mix/level").has_changed());
}

// The bits a and b share byte 1. Editing a copies the whole byte from local (0b01), so the
// device's change to b (0b10) is lost.
TEST_F(SessionSync, MergeCopiesWholeFieldBytesSoSharedBitsFollowTheUser) {
    dev.slot(1).bytes = {0, 0b00, 0, 0};
    session.init_tick(*dev.device);
    session.getParam("/mix/a").set(true);
    dev.slot(1).bytes = {0, 0b10, 0, 0}; // the device set bit b in the same byte
    session.tick(*dev.device);
    EXPECT_EQ(device("/mix")[1], 0b01) << "the byte of the edited bit overrides the device's";
}

// Worked merge: byte 0 is equal in local and base, so the device keeps 1, and byte 1 differs, so
// it becomes 2. The two-byte pan differs in its second byte only, but both of its bytes are
// copied, giving 0 and 3. "/cmd" has only a local buffer, so the merge leaves it as it was.
TEST_F(SessionSync, ThreewayMergeNeedsAllThreeBuffers) {
    auto& mix = *session.lookupMsg("/mix");
    device("/mix") = {1, 1, 1, 1};
    base("/mix") = {0, 0, 0, 0};
    local("/mix") = {0, 2, 0, 3};
    mix.state.threewayMerge(mix.view);
    EXPECT_EQ(device("/mix"), (Bytes{1, 2, 0, 3})) << "the pan field's two bytes move together";

    auto& cmd = *session.lookupMsg("/cmd");
    local("/cmd") = {4, 4};
    cmd.state.threewayMerge(cmd.view);
    EXPECT_EQ(local("/cmd"), (Bytes{4, 4}));
}

// A write-only message is sent only when its local bytes are not all zero. 0x0102 goes out low
// byte first as {2, 1}. Local is zeroed after the send, so the next tick sends nothing.
TEST_F(SessionSync, WriteOnlyMessagesAreSentOnceWhenNonZero) {
    session.init_tick(*dev.device);
    session.tick(*dev.device);
    EXPECT_EQ(dev.slot(2).writes, 0) << "all zero means nothing to send";

    session.getParam("/cmd/go").set(0x0102u);
    session.tick(*dev.device);
    EXPECT_EQ(dev.slot(2).writes, 1);
    EXPECT_EQ(dev.slot(2).lastWrite, (Bytes{2, 1}));
    EXPECT_EQ(local("/cmd"), (Bytes{0, 0}));
    session.tick(*dev.device);
    EXPECT_EQ(dev.slot(2).writes, 1);
}

// A write result of 0 counts as not written, and the edit is dropped rather than sent again. Once
// the tick resets local to device, the device's 5 is what remains.
TEST_F(SessionSync, FailedMergeWriteIsNotRetried) {
    dev.slot(1).bytes = {5, 0, 0, 0};
    session.init_tick(*dev.device);
    session.getParam("/mix/level").set(7u);
    dev.slot(1).writeResult = 0;
    session.tick(*dev.device);
    EXPECT_EQ(dev.slot(1).writes, 1);
    session.tick(*dev.device);
    EXPECT_EQ(dev.slot(1).writes, 1);
    EXPECT_EQ(device("/mix")[0], 5) << "the device's value replaces the lost edit";
}

// A read exception thrown for "/mix" leaves that tick at once, so "/meter", which comes later in
// the catalogue, is not read until a tick succeeds. The OrvaneDevice built below is never opened
// here, and ticking it throws runtime_error.
TEST_F(SessionSync, DeviceErrorsPassOutAndLeaveLaterMessagesAlone) {
    session.init_tick(*dev.device);
    dev.slot(1).bytes = {1, 0, 0, 0};
    dev.slot(5).bytes = {9};
    dev.slot(1).failReads = true;
    EXPECT_THROW(session.tick(*dev.device), Exceptions::USBBackendException);
    EXPECT_EQ(dev.slot(5).reads, 1) << "only init_tick read the meter";
    EXPECT_EQ(device("/meter")[0], 0);
    dev.slot(1).failReads = false;
    session.tick(*dev.device);
    EXPECT_EQ(device("/meter")[0], 9);

    OrvaneDevice closed(OrvaneDeviceID{}, OrvaneDeviceConf{},
                        std::make_unique<Fakes::FakeDeviceBackend>(OrvaneDeviceVersionPair{5, 4}));
    EXPECT_THROW(session.tick(closed), std::runtime_error);
}

// read returns the byte count, which is 2 here, or 0 when nothing was read. Only a successful read
// replaces local. A key with extra path segments resolves to its message. Base takes the earlier
// device bytes, so after reads of {3,0} and then {4,0} base holds {3,0}. A write-only key, an
// unknown key and a key without a leading slash all return 0.
TEST_F(SessionSync, ExplicitReadReplacesPendingEditsOnlyWhenItSucceeds) {
    dev.slot(3).bytes = {3, 0};
    session.getParam("/eq/band").set(8u);
    dev.slot(3).readResult = 0;
    EXPECT_EQ(session.read(*dev.device, "/eq"), 0);
    EXPECT_EQ(local("/eq"), (Bytes{8, 0})) << "a failed read keeps the edit";

    dev.slot(3).readResult.reset();
    EXPECT_EQ(session.read(*dev.device, "/eq/band"), 2);
    EXPECT_EQ(device("/eq"), (Bytes{3, 0}));
    EXPECT_EQ(local("/eq"), (Bytes{3, 0}));

    dev.slot(3).bytes = {4, 0};
    EXPECT_EQ(session.read(*dev.device, "/eq"), 2);
    EXPECT_EQ(base("/eq"), (Bytes{3, 0})) << "base trails device by one read";

    EXPECT_EQ(session.read(*dev.device, "/cmd"), 0) << "write-only";
    EXPECT_EQ(session.read(*dev.device, "/nope"), 0);
    EXPECT_EQ(session.read(*dev.device, "eq"), 0);
}

// write returns 0 without touching the device when local equals device. A backend error code such
// as -4 is passed through, and the device buffer stays unchanged. On success device takes local,
// but base does not, so has_changed stays true until the next read.
TEST_F(SessionSync, ExplicitWriteSendsOnlyChanges) {
    EXPECT_EQ(session.write(*dev.device, "/eq"), 0) << "local equals device";
    EXPECT_EQ(dev.slot(3).writes, 0);

    session.getParam("/eq/band").set(8u);
    dev.slot(3).writeResult = -4;
    EXPECT_EQ(session.write(*dev.device, "/eq"), -4);
    EXPECT_EQ(device("/eq"), (Bytes{0, 0}));

    dev.slot(3).writeResult.reset();
    EXPECT_EQ(session.write(*dev.device, "/eq"), 2);
    EXPECT_EQ(device("/eq"), (Bytes{8, 0}));
    EXPECT_EQ(base("/eq"), (Bytes{0, 0}));
    EXPECT_TRUE(session.getParam("/eq/band").has_changed()) << "until the next read";

    EXPECT_EQ(session.write(*dev.device, "/cmd"), 0) << "write-only and all zero";
    session.getParam("/cmd/go").set(1u);
    EXPECT_EQ(session.write(*dev.device, "/cmd"), 2);
    // After a send, the write-only local is cleared here too, just as tick clears it.
    EXPECT_EQ(local("/cmd"), (Bytes{0, 0}));
    EXPECT_EQ(session.write(*dev.device, "/version"), 0) << "nothing to write";
    EXPECT_EQ(session.write(*dev.device, ""), 0);
}

// finalize_tick(true) resets local to device only for polled messages, so the unpolled "/eq" keeps
// its pending edit.
TEST_F(SessionSync, FinalizeTickResetsPolledEdits) {
    session.getParam("/mix/level").set(3u);
    session.getParam("/eq/band").set(3u);
    session.finalize_tick(true);
    EXPECT_EQ(local("/mix"), device("/mix"));
    EXPECT_EQ(local("/eq"), (Bytes{3, 0})) << "not polled";
}

// A key resolves by its first path segment, which must match whole: "/conf" and "/configx" both
// fail. The keys "/config" and "/version" resolve to messages 0 and 1, and 10 and 0 are their ids
// in the test catalogue.
TEST(SessionLookup, ByFirstPathSegmentAndById) {
    const auto& views = TestCatalogue::catalogue();
    SessionAPI::Impl session({5, 4}, views);
    EXPECT_EQ(session.lookupMsg("/config"), &session.messages[0]);
    EXPECT_EQ(session.lookupMsg("/config/input_gain/extra"), &session.messages[0]);
    EXPECT_EQ(session.lookupMsg("/version/fw/build"), &session.messages[1]);
    EXPECT_EQ(session.lookupMsg(""), nullptr);
    EXPECT_EQ(session.lookupMsg("config"), nullptr);
    EXPECT_EQ(session.lookupMsg("/conf"), nullptr);
    EXPECT_EQ(session.lookupMsg("/configx"), nullptr);
    EXPECT_EQ(session.lookupMsgById(10), &session.messages[1]);
    EXPECT_EQ(session.lookupMsgById(0), &session.messages[0]);
    EXPECT_EQ(session.lookupMsgById(11), nullptr);

    // Duplicates resolve to the first entry, by key and by id.
    const std::array<PackedStructView, 3> dup{
        PackedStructView{"/a", 7, true, true, 5, 1, false, {}},
        PackedStructView{"/a", 8, true, true, 5, 1, false, {}},
        PackedStructView{"/b", 7, true, true, 5, 1, false, {}},
    };
    SessionAPI::Impl twice({1, 0}, dup);
    EXPECT_EQ(twice.lookupMsg("/a"), &twice.messages[0]);
    EXPECT_EQ(twice.lookupMsgById(7), &twice.messages[0]);
    EXPECT_EQ(twice.lookupMsgById(8), &twice.messages[1]);
}

// Message exposes the view's metadata and works on the given buffer in place, so data() is the
// device buffer's own storage. A byte written through it is visible to getParam after the
// serialize and deserialize round trip.
TEST(SessionMessage, ExposesTheViewAndTheBufferInPlace) {
    const auto& views = TestCatalogue::catalogue();
    SessionAPI::Impl session({5, 4}, views);
    auto& version = session.messages[1];
    SessionAPI::Impl::Message message(version, *version.state.device);
    EXPECT_EQ(message.messageId(), 10);
    EXPECT_TRUE(message.isReadable());
    EXPECT_FALSE(message.isWritable());
    EXPECT_EQ(message.apiMajorVersion(), 5);
    EXPECT_EQ(message.size(), 54u);
    EXPECT_EQ(message.data(), version.state.device->data());
    message.data()[0] = 3;
    message.serialize();
    message.deserialize();
    EXPECT_EQ(session.getParam("/version/api_version/major").get(), ParamValue(3u));
}

} // namespace
