// Runs a fuzz target without libFuzzer: the files named on the command line, or else its
// built-in seeds and a fixed, reproducible run of mutations of them. Lets every compiler
// build the targets and lets CI run them under the sanitizers.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Seed inputs of the target, defined beside it.
std::vector<std::vector<uint8_t>> FuzzSeeds();

int main(int argc, char** argv) {
    size_t runs = 0;
    if (argc > 1) {
        for (int i = 1; i < argc; ++i) {
            std::ifstream in(argv[i], std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
            ++runs;
        }
    } else {
        const auto seeds = FuzzSeeds();
        std::mt19937 random(20261212);
        for (const auto& seed : seeds) {
            LLVMFuzzerTestOneInput(seed.data(), seed.size());
            ++runs;
        }
        for (int i = 0; i < 20000; ++i) {
            auto input = seeds[random() % seeds.size()];
            const int edits = 1 + int(random() % 8);
            for (int e = 0; e < edits && !input.empty(); ++e) {
                switch (random() % 4) {
                case 0: // change a byte
                    input[random() % input.size()] = uint8_t(random());
                    break;
                case 1: // cut the tail
                    input.resize(random() % input.size());
                    break;
                case 2: // grow
                    input.insert(input.end(), random() % 64, uint8_t(random()));
                    break;
                default: // a boundary value
                    input[random() % input.size()] = (random() % 2) ? 0xFF : 0x00;
                    break;
                }
            }
            LLVMFuzzerTestOneInput(input.data(), input.size());
            ++runs;
        }
    }
    std::printf("%zu passed, 0 failed\n", runs);
    return 0;
}
