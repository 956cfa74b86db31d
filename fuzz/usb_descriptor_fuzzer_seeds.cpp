// Seeds of the USB descriptor fuzz target: a well-formed device with audio, vendor and DFU
// interfaces, and a few broken ones.
#include <cstdint>
#include <vector>

namespace {
std::vector<uint8_t> Input(std::vector<uint8_t> device, std::vector<uint8_t> configuration,
                           std::vector<uint8_t> reply, uint8_t outSize) {
    std::vector<uint8_t> in = {uint8_t(device.size()), uint8_t(configuration.size()),
                               uint8_t(configuration.size() >> 8), outSize};
    in.insert(in.end(), device.begin(), device.end());
    in.insert(in.end(), configuration.begin(), configuration.end());
    in.insert(in.end(), reply.begin(), reply.end());
    return in;
}
} // namespace

std::vector<std::vector<uint8_t>> FuzzSeeds() {
    const std::vector<uint8_t> device = {18,   1, 0, 2, 0, 0, 0, 64, 0x34,
                                         0x12, 1, 0, 1, 1, 1, 2, 3,  1};
    const std::vector<uint8_t> configuration = {
        9, 2,    45,   0,    3, 1,    0,    0x80, 50, // configuration
        9, 4,    0,    0,    0, 1,    1,    0x20, 0,  // audio control (UAC2)
        8, 0x24, 0x0A, 0x29, 3, 7,    0,    0,        // clock source
        9, 4,    1,    0,    0, 0xFF, 0xF0, 0,    0,  // vendor
        9, 4,    2,    0,    0, 0xFE, 1,    1,    0,  // DFU run-time
    };
    const std::vector<uint8_t> text = {12, 3, 'S', 0, 'N', 0, '-', 0, '1', 0, 0x41, 0x01};
    return {
        Input(device, configuration, text, 128),
        Input(device, configuration, {4, 3, 9, 4}, 128),
        Input(device, {9, 2, 0xFF, 0xFF, 1, 1, 0, 0x80, 50, 0, 4}, {2, 3}, 1),
        Input(device, {9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 0xFE, 1, 2, 0}, {5}, 4),
        Input({18, 1, 0}, configuration, {}, 0),
    };
}
