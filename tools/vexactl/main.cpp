#include <VexaAPI/VexaAPI.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "version") == 0) {
        std::printf("VexaAPI %s\n", vexaapi_getVersionAsStr());
        std::printf("external DFU library: %s\n",
                    vexaapi_dependencyCheck() == 0 ? "usable" : "not usable");
        return 0;
    }
    std::fprintf(stderr, "usage: vexactl version\n");
    return 2;
}
