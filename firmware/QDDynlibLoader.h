#pragma once

#include <VexaAPI/TStatus.h>

// One dynamic library loaded at run time. The library stays loaded until UnloadDynlib, a
// new LoadDynlibByName or the loader's destruction.
class QDDynlibLoader {
public:
    QDDynlibLoader() = default;
    virtual ~QDDynlibLoader();
    QDDynlibLoader(const QDDynlibLoader&) = delete;
    QDDynlibLoader& operator=(const QDDynlibLoader&) = delete;

    // Unloads any loaded library first, then opens `name` (a file name searched on the
    // dynamic loader's path, or a path) with lazy binding. TSTATUS_FAILED when it cannot.
    Pellix::TSTATUS LoadDynlibByName(const char* name);
    void UnloadDynlib();
    // Null when nothing is loaded or the library has no such symbol.
    void* ResolveDynlibSymbol(const char* name) const;
    bool IsDynlibLoaded() const { return handle_ != nullptr; }

    // The operating system's primitives.
    static void* OSLoadDynLib(const char* name);
    static void OSUnloadDynLib(void* handle);
    static void* OSResolveSymbol(void* handle, const char* name);

private:
    void* handle_ = nullptr;
};
