// A firmware file as a user hands it over: the holder recognises its container (DFU file
// suffix or image header), checks it and takes target and version from it; the engine
// loads it. Every offset and length inside the file is untrusted.
#include "FuzzInput.h"
#include "firmware/dfu/DfuImage.h"

#include <VexaAPI/OrvaneDeviceFWHolder.h>

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    ORV::extractQDImgHeader(bytes);

    ORV::OrvaneDeviceFWHolder probe;
    probe.parseSuffix(bytes);

    try {
        const ORV::OrvaneDeviceFWHolder holder(bytes);
        // What is left to send lies inside what was read.
        if (holder.image.size() > bytes.size()) {
            __builtin_trap();
        }
        Pellix::DfuImage image;
        image.LoadFromBuffer(holder.image);
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
