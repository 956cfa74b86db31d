// Runs a fuzz target without libFuzzer, so that any compiler builds the targets and CI runs
// them under the sanitizers: every file named on the command line (a directory stands for
// the files in it, in name order), then, with --mutations=N, N reproducible mutations of
// those files.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

void Mutate(std::vector<uint8_t>& input, std::mt19937& random) {
    const int edits = 1 + int(random() % 8);
    for (int e = 0; e < edits; ++e) {
        if (input.empty()) {
            input.push_back(uint8_t(random()));
            continue;
        }
        switch (random() % 5) {
        case 0: // change a byte
            input[random() % input.size()] = uint8_t(random());
            break;
        case 1: // cut the tail
            input.resize(random() % input.size());
            break;
        case 2: // grow
            input.insert(input.end(), random() % 64, uint8_t(random()));
            break;
        case 3: // flip a bit
            input[random() % input.size()] ^= uint8_t(1u << (random() % 8));
            break;
        default: // a boundary value
            input[random() % input.size()] = (random() % 2) ? 0xFF : 0x00;
            break;
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::filesystem::path> files;
    unsigned long mutations = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--mutations=", 12) == 0) {
            mutations = std::stoul(argv[i] + 12);
            continue;
        }
        const std::filesystem::path path(argv[i]);
        if (std::filesystem::is_directory(path)) {
            std::vector<std::filesystem::path> inside;
            for (const auto& entry : std::filesystem::directory_iterator(path)) {
                if (entry.is_regular_file()) {
                    inside.push_back(entry.path());
                }
            }
            std::sort(inside.begin(), inside.end());
            files.insert(files.end(), inside.begin(), inside.end());
        } else {
            files.push_back(path);
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: %s FILE|DIRECTORY... [--mutations=N]\n", argv[0]);
        return 2;
    }
    std::vector<std::vector<uint8_t>> inputs;
    for (const auto& file : files) {
        inputs.push_back(ReadFile(file));
    }
    size_t runs = 0;
    for (const auto& input : inputs) {
        LLVMFuzzerTestOneInput(input.data(), input.size());
        ++runs;
    }
    std::mt19937 random(20261212);
    for (unsigned long i = 0; i < mutations; ++i) {
        auto input = inputs[random() % inputs.size()];
        Mutate(input, random);
        LLVMFuzzerTestOneInput(input.data(), input.size());
        ++runs;
    }
    std::printf("%zu passed, 0 failed\n", runs);
    return 0;
}
