// String and language-table descriptors as a device sent them, narrowed into buffers of
// every size the callers use. Input: [buffer size][language slots] then the descriptor.
#include "FuzzInput.h"
#include "transport/usb/UsbDescriptors.h"

#include <algorithm>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const size_t bufferSize = in.byte();
    const size_t slots = in.byte() % 16;
    const std::vector<uint8_t> descriptor = in.all();

    namespace Desc = Pellix::UsbDescriptors;
    // Exact-size heap buffers, so that one byte too many shows up.
    auto text = std::make_unique<char[]>(std::max<size_t>(bufferSize, 1));
    Desc::NarrowStringDescriptor(descriptor, text.get(), bufferSize);
    if (bufferSize > 0 && std::memchr(text.get(), 0, bufferSize) == nullptr) {
        __builtin_trap(); // the text must end inside the buffer
    }
    auto ids = std::make_unique<uint16_t[]>(std::max<size_t>(slots, 1));
    Desc::LanguageIds(descriptor, ids.get(), slots);
    return 0;
}
