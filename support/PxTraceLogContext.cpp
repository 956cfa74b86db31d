/*
 * Holds the process's trace state in one function-local static PxTraceLogContext and routes all
 * printing through it. The constructor and destructor publish and clear its address in
 * gLiveInstance; each free function goes through liveInstance, which forwards only while that
 * address matches the storage and otherwise prints a notice and drops the call. VPrint formats the
 * message, adds the bit's prefix, writes it to standard error and, when the mask selects the bit,
 * to the system log. Output passes through the installed sink, or DefaultSink when none is set.
 */
#include "support/PxTraceLogContext.h"

#include <syslog.h>

#include <cctype>
#include <cstdio>
#include <string>

namespace Pellix {

namespace {

// Set while the instance is alive; plain atomics stay valid through static destruction, so
// late callers can tell that the instance is gone.
std::atomic<PxTraceLogContext*> gLiveInstance{nullptr};

class DefaultSink final : public PxTraceSink {
public:
    void writeStderr(std::string_view text) override {
        std::fwrite(text.data(), 1, text.size(), stderr);
    }
    // "%.*s" with an explicit length needs no terminator and keeps a '%' in the line from being
    // read as a conversion.
    void writeSyslog(int priority, std::string_view line) override {
        ::syslog(LOG_USER | priority, "%.*s", static_cast<int>(line.size()), line.data());
    }
};

DefaultSink gDefaultSink;

std::string vformat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    // This measuring pass consumes its own copy, because args is read again below.
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed <= 0) {
        return {};
    }
    // One extra byte for the terminator vsnprintf writes: needed 5 allocates 6, then trims to 5.
    std::string text(static_cast<size_t>(needed) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(needed));
    return text;
}

int syslogPriority(int bit) {
    switch (bit) {
    case 0:
        return LOG_ERR;
    case 1:
        return LOG_WARNING;
    default:
        return LOG_INFO;
    }
}

// Returns the live instance, or reports the ignored call and returns nullptr.
PxTraceLogContext* liveInstance(const char* function) {
    PxTraceLogContext& storage = PxTraceStorage();
    // Compares addresses only, so nothing is read from an instance that is already destroyed.
    PxTraceLogContext* live = gLiveInstance.load();
    if (live != &storage) {
        std::fprintf(stderr,
                     "INFO %s: Instance %p not yet constructed or already destructed, ignoring "
                     "call.\n",
                     function, static_cast<void*>(&storage));
        return nullptr;
    }
    return live;
}

} // namespace

PxTraceLogContext& PxTraceStorage() {
    static PxTraceLogContext instance;
    return instance;
}

PxTraceLogContext::PxTraceLogContext() {
    gLiveInstance.store(this);
}

PxTraceLogContext::~PxTraceLogContext() {
    gLiveInstance.store(nullptr);
}

PxTraceLogContext* PxTraceLogContext::Instance() {
    PxTraceLogContext& storage = PxTraceStorage();
    return gLiveInstance.load() == &storage ? &storage : nullptr;
}

void PxTraceLogContext::SetTraceBitInfoTable(const PxTraceBitInfo* table) {
    if (table == nullptr) {
        return;
    }
    std::lock_guard lock(prefixMutex_);
    // Stops at the first negative bit; bits 32 and up are skipped, a null prefix becomes empty,
    // and a later entry for a bit overwrites an earlier one.
    for (const PxTraceBitInfo* entry = table; entry->bit >= 0; ++entry) {
        if (entry->bit < kBitCount) {
            prefixes_[static_cast<size_t>(entry->bit)] = entry->prefix ? entry->prefix : "";
        }
    }
}

std::string PxTraceLogContext::TraceBitPrefix(int bit) const {
    if (bit < 0 || bit >= kBitCount) {
        return {};
    }
    std::lock_guard lock(prefixMutex_);
    // Returned by copy under the lock, so a concurrent table update cannot change it while the
    // caller uses it.
    return prefixes_[static_cast<size_t>(bit)];
}

PxTraceSink& PxTraceLogContext::sink() const {
    PxTraceSink* sink = sink_.load();
    return sink ? *sink : gDefaultSink;
}

PxTraceSink* PxTraceLogContext::SetSink(PxTraceSink* sink) {
    // Returns the previous sink so a test can put it back.
    return sink_.exchange(sink);
}

void PxTraceLogContext::VPrint(int bit, const char* format, va_list args) {
    const std::string text = vformat(format ? format : "", args);
    if (bit < 0 || bit >= kBitCount) {
        sink().writeStderr(text);
        return;
    }
    // The space is added even when the prefix is empty.
    const std::string line = TraceBitPrefix(bit) + " " + text;
    sink().writeStderr(line);
    // Mask 0x5 sends bits 0 and 2 to the system log.
    if ((GetTraceMask() >> bit) & 1u) {
        std::string_view logged = line;
        // The system log ends every record itself.
        while (!logged.empty() && logged.back() == '\n') {
            logged.remove_suffix(1);
        }
        sink().writeSyslog(syslogPriority(bit), logged);
    }
}

void PxTraceLogContext::DumpBytes(const void* data, size_t length) {
    if (data == nullptr) {
        sink().writeStderr("<<NULL>>\n");
        return;
    }
    // 16 bytes a line: offset, hex bytes, printable characters.
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string out;
    char buf[8];
    for (size_t line = 0; line < length; line += 16) {
        // The offset is masked to four hex digits, so it wraps after 0xFFFF.
        std::snprintf(buf, sizeof buf, "%04zx:", line & 0xFFFF);
        out += buf;
        std::string ascii;
        for (size_t i = line; i < line + 16; ++i) {
            if (i < length) {
                std::snprintf(buf, sizeof buf, " %02x", bytes[i]);
                out += buf;
                ascii += std::isprint(bytes[i]) ? static_cast<char>(bytes[i]) : '.';
            } else {
                // Pads a short last line by three columns per missing byte so its text column
                // lines up; with 20 bytes the second line has 4 bytes and 12 pads.
                out += "   ";
            }
        }
        out += "  ";
        out += ascii;
        out += '\n';
    }
    // One write for the whole dump; a length of 0 writes an empty string.
    sink().writeStderr(out);
}

void SetTraceBitInfoTable(const PxTraceBitInfo* table) {
    if (auto* trace = liveInstance(__func__)) {
        trace->SetTraceBitInfoTable(table);
    }
}

void PxSetTraceMask(uint32_t mask) {
    if (auto* trace = liveInstance(__func__)) {
        trace->SetTraceMask(mask);
    }
}

uint32_t PxGetTraceMask() {
    auto* trace = liveInstance(__func__);
    return trace ? trace->GetTraceMask() : 0;
}

void PxVPrint(const char* format, va_list args) {
    if (auto* trace = liveInstance(__func__)) {
        trace->VPrint(-1, format, args);
    }
}

void PxPrint(const char* format, ...) {
    va_list args;
    va_start(args, format);
    PxVPrint(format, args);
    va_end(args);
}

void PxDumpBytes(const void* data, size_t length) {
    if (auto* trace = liveInstance(__func__)) {
        trace->DumpBytes(data, length);
    }
}

void PxTraceVPrintBit(int bit, const char* format, va_list args) {
    // Named after the template that calls it.
    if (auto* trace = liveInstance("tprint_impl")) {
        trace->VPrint(bit, format, args);
    }
}

} // namespace Pellix
