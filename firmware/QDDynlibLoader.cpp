/*
 * Wraps dlopen, dlsym and dlclose around one owned handle. Loading first drops any previous
 * library, lookups return null when nothing is loaded, and unloading twice is harmless because the
 * handle is nulled after dlclose.
 */
#include "firmware/QDDynlibLoader.h"

#include <dlfcn.h>

QDDynlibLoader::~QDDynlibLoader() {
    UnloadDynlib();
}

Pellix::TSTATUS QDDynlibLoader::LoadDynlibByName(const char* name) {
    UnloadDynlib();
    if (name == nullptr) {
        return Pellix::TSTATUS_FAILED;
    }
    handle_ = OSLoadDynLib(name);
    return handle_ != nullptr ? Pellix::TSTATUS_SUCCESS : Pellix::TSTATUS_FAILED;
}

void QDDynlibLoader::UnloadDynlib() {
    if (handle_ != nullptr) {
        OSUnloadDynLib(handle_);
        handle_ = nullptr;
    }
}

void* QDDynlibLoader::ResolveDynlibSymbol(const char* name) const {
    if (handle_ == nullptr || name == nullptr) {
        return nullptr;
    }
    return OSResolveSymbol(handle_, name);
}

void* QDDynlibLoader::OSLoadDynLib(const char* name) {
    // RTLD_LAZY binds functions on their first call; RTLD_LOCAL keeps the library's symbols out of
    // the global lookup scope.
    return dlopen(name, RTLD_LAZY | RTLD_LOCAL);
}

void QDDynlibLoader::OSUnloadDynLib(void* handle) {
    dlclose(handle);
}

void* QDDynlibLoader::OSResolveSymbol(void* handle, const char* name) {
    return dlsym(handle, name);
}
