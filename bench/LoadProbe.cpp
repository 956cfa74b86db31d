// Helper process of LoadBench: loads shared objects the way a host does and reports, on one
// line of standard output, "<ns> <allocations> <bytes>" for the loading alone.
//
//   vexa_load_probe lib PATH        dlopen PATH, then look up and call vexaapi_getVersion
//   vexa_load_probe deps PATH...    dlopen each PATH in order (dependencies alone)
//   vexa_load_probe list PATH       print the objects that loading PATH brings in, one a
//                                   line, dependencies first
//
// malloc and its siblings are defined here, so that every heap request made while the
// objects load (their static initialisers included) is counted.

#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
bool counting = false;
uint64_t allocations = 0;
uint64_t bytes = 0;

void note(size_t size) {
    if (counting) {
        ++allocations;
        bytes += size;
    }
}

int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::vector<std::string> loadedObjects() {
    std::vector<std::string> names;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0')
                static_cast<std::vector<std::string>*>(out)->push_back(info->dlpi_name);
            return 0;
        },
        &names);
    return names;
}
} // namespace

extern "C" {
void* malloc(size_t size) {
    note(size);
    return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
    note(n * size);
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
    note(size);
    return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) {
    note(size);
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
    note(size);
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    note(size);
    *out = __libc_memalign(alignment, size);
    return *out != nullptr ? 0 : 12;
}
void free(void* p) {
    __libc_free(p);
}
}

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    const std::string mode = argv[1];
    if (mode == "list") {
        const auto before = loadedObjects();
        if (dlopen(argv[2], RTLD_NOW | RTLD_LOCAL) == nullptr)
            return 1;
        const auto after = loadedObjects();
        // dl_iterate_phdr walks in load order; a dependency is loaded before its user.
        for (const auto& name : after) {
            bool old = false;
            for (const auto& b : before)
                old = old || b == name;
            if (!old && name != argv[2])
                std::printf("%s\n", name.c_str());
        }
        return 0;
    }
    counting = true;
    const int64_t start = nowNs();
    if (mode == "lib") {
        void* handle = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            return 1;
        using GetVersion = const void* (*)();
        auto getVersion = reinterpret_cast<GetVersion>(dlsym(handle, "vexaapi_getVersion"));
        if (getVersion == nullptr || getVersion() == nullptr)
            return 1;
    } else {
        for (int i = 2; i < argc; ++i) {
            if (dlopen(argv[i], RTLD_NOW | RTLD_LOCAL) == nullptr)
                return 1;
        }
    }
    const int64_t stop = nowNs();
    counting = false;
    std::printf("%lld %llu %llu\n", static_cast<long long>(stop - start),
                static_cast<unsigned long long>(allocations),
                static_cast<unsigned long long>(bytes));
    return 0;
}
