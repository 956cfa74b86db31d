// What loading the library costs a host, each load in a fresh process (LoadProbe.cpp):
// dlopen of libVexaAPI.so and a call of vexaapi_getVersion against dlopen of the same
// dependencies alone, the heap the load takes, and the relocated data of the library file.

#include "BenchSupport.h"

#include <elf.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct ProbeResult {
    double ns = 0;
    double allocations = 0;
    double bytes = 0;
};

std::string run(std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw std::runtime_error("spawn " + args[0]);
    }
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        out.append(buffer, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("probe failed: " + args[1]);
    return out;
}

ProbeResult probe(std::vector<std::string> args) {
    std::istringstream in(run(std::move(args)));
    ProbeResult r;
    in >> r.ns >> r.allocations >> r.bytes;
    return r;
}

std::vector<std::string> dependencies() {
    std::vector<std::string> deps;
    std::istringstream in(run({VEXA_LOAD_PROBE, "list", VEXA_LIBRARY}));
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            deps.push_back(line);
    return deps;
}

void BM_Dlopen_vs_DependenciesAlone(benchmark::State& state) {
    std::vector<std::string> depsArgs{VEXA_LOAD_PROBE, "deps"};
    for (auto& d : dependencies())
        depsArgs.push_back(d);
    const std::vector<std::string> libArgs{VEXA_LOAD_PROBE, "lib", VEXA_LIBRARY};
    std::vector<double> ratios, libNs, depsNs, allocs, bytes, depsBytes, totalBytes;
    bool libFirst = false;
    for (auto _ : state) {
        ProbeResult lib, deps;
        if (libFirst) {
            lib = probe(libArgs);
            deps = probe(depsArgs);
        } else {
            deps = probe(depsArgs);
            lib = probe(libArgs);
        }
        libFirst = !libFirst;
        ratios.push_back(lib.ns / deps.ns);
        libNs.push_back(lib.ns);
        depsNs.push_back(deps.ns);
        allocs.push_back(lib.allocations - deps.allocations);
        bytes.push_back(lib.bytes - deps.bytes);
        depsBytes.push_back(deps.bytes);
        totalBytes.push_back(lib.bytes);
    }
    using VexaBench::median;
    state.counters["ratio"] = median(ratios);
    state.counters["lib_us"] = median(libNs) / 1000;
    state.counters["deps_us"] = median(depsNs) / 1000;
    // Heap the library itself takes while it loads (the dependencies' own share removed).
    state.counters["load_heap_KiB"] = median(bytes) / 1024;
    state.counters["load_allocs"] = median(allocs);
    state.counters["deps_heap_KiB"] = median(depsBytes) / 1024;
    // Everything the dlopen of the library asked of the heap, its dependencies, their
    // static objects and the loader's own bookkeeping included.
    state.counters["total_heap_KiB"] = median(totalBytes) / 1024;
    state.counters["dependencies"] = double(depsArgs.size() - 2);
}
BENCHMARK(BM_Dlopen_vs_DependenciesAlone)->Iterations(40)->Unit(benchmark::kMillisecond);

// Sizes read from the section headers of the library file: data that the dynamic linker
// must relocate at every load, and the relocations themselves.
void BM_RelocatedData(benchmark::State& state) {
    std::ifstream file(VEXA_LIBRARY, std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(file)), {});
    Elf64_Ehdr eh;
    std::memcpy(&eh, image.data(), sizeof eh);
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    std::memcpy(sections.data(), image.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
    const char* names = image.data() + sections[eh.e_shstrndx].sh_offset;
    double relro = 0, relocations = 0, pltRelocations = 0;
    for (const auto& s : sections) {
        const std::string name = names + s.sh_name;
        if (name == ".data.rel.ro")
            relro = double(s.sh_size);
        else if (name == ".rela.dyn")
            relocations = double(s.sh_size / s.sh_entsize);
        else if (name == ".rela.plt")
            pltRelocations = double(s.sh_size / s.sh_entsize);
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(relro);
    state.counters["data_rel_ro_KiB"] = relro / 1024;
    state.counters["relocations"] = relocations;
    state.counters["plt_entries"] = pltRelocations;
}
BENCHMARK(BM_RelocatedData)->Iterations(1);

} // namespace
