// Hosts compiled against an older or newer header implement and call these interfaces
// through their virtual tables, so the slot of every operation is part of the binary
// interface. Reordering a declaration compiles cleanly everywhere and breaks every host.
#include <VexaAPI/VexaAPI.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace ORV {
namespace {

// The Itanium C++ ABI stores a pointer to a virtual member function as one plus the byte
// offset of its slot in the virtual table.
template <typename Pmf> std::ptrdiff_t slotOf(Pmf pmf) {
    static_assert(sizeof(Pmf) == 2 * sizeof(std::ptrdiff_t));
    std::ptrdiff_t raw[2];
    std::memcpy(raw, &pmf, sizeof raw);
    EXPECT_EQ(raw[0] % static_cast<std::ptrdiff_t>(sizeof(void*)), 1) << "not a virtual function";
    return (raw[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

TEST(InterfaceLayoutTest, DeviceOperationsKeepTheirSlots) {
    using D = OrvaneDevice;
    EXPECT_EQ(slotOf(&D::open), 0);
    EXPECT_EQ(slotOf(&D::close), 1);
    EXPECT_EQ(slotOf(&D::tick), 2);
    EXPECT_EQ(slotOf(&D::setSampleRate), 3);
    EXPECT_EQ(slotOf(&D::getSampleRate), 4);
    EXPECT_EQ(slotOf(&D::setBufferSize), 5);
    EXPECT_EQ(slotOf(&D::getBufferSize), 6);
    EXPECT_EQ(slotOf(&D::doFWDownload), 7);
    EXPECT_EQ(slotOf(&D::doAsyncFWDownload), 8);
    EXPECT_EQ(slotOf(&D::isFWForMe), 9);
    EXPECT_EQ(slotOf(&D::isFWUpdateNecessary), 10);
    EXPECT_TRUE(std::has_virtual_destructor_v<D>);
}

TEST(InterfaceLayoutTest, BackendOperationsKeepTheirSlots) {
    using B = IOrvaneDeviceBackend;
    EXPECT_EQ(slotOf(&B::protoVersion), 0);
    EXPECT_EQ(slotOf(&B::read), 1);
    EXPECT_EQ(slotOf(&B::write), 2);
    EXPECT_EQ(slotOf(&B::setSampleRate), 3);
    EXPECT_EQ(slotOf(&B::getSampleRate), 4);
    EXPECT_EQ(slotOf(&B::setBufferSize), 5);
    EXPECT_EQ(slotOf(&B::getBufferSize), 6);
    EXPECT_EQ(slotOf(&B::open), 7);
    EXPECT_EQ(slotOf(&B::close), 8);
    EXPECT_EQ(slotOf(&B::enumerate), 9);
    EXPECT_EQ(slotOf(&B::detect), 10);
    EXPECT_EQ(slotOf(&B::deviceInfo), 11);
    EXPECT_EQ(slotOf(&B::doFWDownload), 12);
    EXPECT_EQ(slotOf(&B::inDFU), 13);
    EXPECT_EQ(slotOf(&B::dfuReset), 14);
    EXPECT_TRUE(std::has_virtual_destructor_v<B>);
}

TEST(InterfaceLayoutTest, MessageOperationsKeepTheirSlots) {
    using M = IMessage;
    EXPECT_EQ(slotOf(&M::messageId), 0);
    EXPECT_EQ(slotOf(&M::isReadable), 1);
    EXPECT_EQ(slotOf(&M::isWritable), 2);
    EXPECT_EQ(slotOf(&M::apiMajorVersion), 3);
    EXPECT_EQ(slotOf(&M::size), 4);
    EXPECT_EQ(slotOf(static_cast<uint8_t* (M::*)()>(&M::data)), 5);
    EXPECT_EQ(slotOf(static_cast<const uint8_t* (M::*)() const>(&M::data)), 6);
    EXPECT_EQ(slotOf(&M::serialize), 7);
    EXPECT_EQ(slotOf(&M::deserialize), 8);
    // Never deleted through the interface: no destructor slots after deserialize.
    EXPECT_FALSE(std::has_virtual_destructor_v<M>);
}

} // namespace
} // namespace ORV
