/*
 * Lets a test drive a substitute DFU library through its QDDFUSUB_ control functions. The library
 * is opened with dlopen when the object is built and closed when it is destroyed, so copying is
 * deleted to keep a second object from closing the same handle. Each public method looks up its
 * symbol by name at call time, casts it to the matching function type and calls it. A library that
 * fails to load, or a control it does not export, raises std::runtime_error rather than leaving a
 * null pointer to call.
 */
#pragma once

#include "firmware/qddfu/SubstituteControls.h"

#include <dlfcn.h>

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace QdTest {

// The test's handle on a substitute DFU library: it opens the library (the same instance a
// backend loads by the same name) and reaches its QDDFUSUB_ controls.
class SubstituteLibrary {
public:
    // RTLD_LOCAL keeps the library's symbols out of the global lookup scope. A failed load throws
    // with dlerror's text, so a constructed object never holds a null handle.
    explicit SubstituteLibrary(const std::string& name = "libqdusbdfuapi.so")
        : handle_(dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL)) {
        if (handle_ == nullptr) {
            throw std::runtime_error("cannot load " + name + ": " + dlerror());
        }
    }
    ~SubstituteLibrary() { dlclose(handle_); }
    SubstituteLibrary(const SubstituteLibrary&) = delete;
    SubstituteLibrary& operator=(const SubstituteLibrary&) = delete;

    void reset() { get<QDDFUSUB_Reset_t>("QDDFUSUB_Reset")(); }
    void setApiVersion(uint32_t major, uint32_t minor, bool acceptsNewer) {
        // Packs the version into one word, with major in the high 16 bits and minor in the low 16:
        // 2.3 becomes 0x00020003.
        get<QDDFUSUB_SetApiVersion_t>("QDDFUSUB_SetApiVersion")((major << 16) | minor,
                                                                acceptsNewer ? 1 : 0);
    }
    void failCall(const char* function, uint32_t status, uint32_t afterCalls = 0) {
        get<QDDFUSUB_FailCall_t>("QDDFUSUB_FailCall")(function, status, afterCalls);
    }
    void failUpgradeAt(uint64_t offset, uint32_t errorCode) {
        get<QDDFUSUB_FailUpgradeAt_t>("QDDFUSUB_FailUpgradeAt")(offset, errorCode);
    }
    void pauseUpgradeAt(uint64_t offset) {
        get<QDDFUSUB_PauseUpgradeAt_t>("QDDFUSUB_PauseUpgradeAt")(offset);
    }
    void resumeUpgrade() { get<QDDFUSUB_ResumeUpgrade_t>("QDDFUSUB_ResumeUpgrade")(); }
    void setSleep(void (*sleep)(uint32_t ms)) {
        get<QDDFUSUB_SetSleep_t>("QDDFUSUB_SetSleep")(sleep);
    }
    uint32_t openHandles() { return get<QDDFUSUB_OpenHandles_t>("QDDFUSUB_OpenHandles")(); }
    std::vector<std::string> callLog() {
        auto log = get<QDDFUSUB_CallLog_t>("QDDFUSUB_CallLog");
        // Reads in two passes: a call with a null buffer and length 0 returns the size to
        // allocate, and the second call fills that buffer. The final character is then dropped
        // before the text is split into lines.
        std::string text(log(nullptr, 0), '\0');
        log(text.data(), static_cast<uint32_t>(text.size()));
        text.pop_back();
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

private:
    // Resolves the name on every call with no caching, so a missing export only shows up when the
    // control that needs it is used.
    template <typename Function> Function get(const char* name) {
        void* symbol = dlsym(handle_, name);
        if (symbol == nullptr) {
            throw std::runtime_error(std::string("substitute lacks ") + name);
        }
        return reinterpret_cast<Function>(symbol);
    }

    void* handle_;
};

} // namespace QdTest
