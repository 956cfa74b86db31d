/*
 * Answers only `vexactl version`, printing the library version and its dependency check, where 0
 * means usable.
 */
#include <VexaAPI/VexaAPI.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "version") == 0) {
        const int32_t dependencies = vexaapi_dependencyCheck();
        std::printf("VexaAPI %s\n", vexaapi_getVersionAsStr());
        std::printf("dependency check: %d (external DFU library %s)\n", dependencies,
                    dependencies == 0 ? "usable" : "not usable");
        return 0;
    }
    std::fprintf(stderr, "usage: vexactl version\n");
    // Any other command line gets the usage line and exit code 2.
    return 2;
}
