#pragma once

namespace ORV {

// Whether the external DFU library could be loaded and serves the version this library
// needs. Decided once, when the first QDDFUBackend is built, and never looked at again:
// the library then stays loaded for the life of the process.
class PellixDfuScope {
public:
    static constexpr const char* kLibraryName = "libqdusbdfuapi.so";
    static constexpr unsigned kRequiredMajor = 1;
    static constexpr unsigned kRequiredMinor = 17;

    // Loads the library into the process-wide function table.
    PellixDfuScope();
    PellixDfuScope(const PellixDfuScope&) = delete;
    PellixDfuScope& operator=(const PellixDfuScope&) = delete;

    bool usable() const { return usable_; }

private:
    bool usable_ = false;
};

} // namespace ORV
