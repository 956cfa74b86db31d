// The DFU functional-descriptor walk over a configuration descriptor set as a device sent
// it. Input: [interface number] then the set.
#include "FuzzInput.h"
#include "firmware/dfu/DfuFunctionalDescriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const uint8_t interfaceNumber = in.byte();
    // An exact-size copy, so that a read past the set shows up under AddressSanitizer.
    const std::vector<uint8_t> configuration = in.all();
    Pellix::DfuFunctionalDescriptor descriptor;
    if (Pellix::FindDfuFunctionalDescriptor(configuration, interfaceNumber, descriptor) ==
        Pellix::TSTATUS_SUCCESS) {
        volatile uint32_t sink = descriptor.wTransferSize() + descriptor.wDetachTimeOut() +
                                 descriptor.bcdDFUVersion() + descriptor.CanDownload();
        (void)sink;
    }
    return 0;
}
