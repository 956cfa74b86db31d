#pragma once

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

// Trace output of the USB access layer and the DFU code. Every line goes to standard error;
// lines of the bits selected by the trace mask also go to the system log.
namespace Pellix {

// One entry of a trace-bit table; a table ends with an entry whose bit is negative.
struct PxTraceBitInfo {
    int bit;
    const char* name;
    const char* prefix;
};

// Where trace output goes. The default writes to standard error and syslog(3); tests
// install their own to see what would have been written.
class PxTraceSink {
public:
    virtual ~PxTraceSink() = default;
    virtual void writeStderr(std::string_view text) = 0;
    // priority is a syslog(3) level (LOG_ERR, LOG_WARNING, LOG_INFO); the facility is added.
    virtual void writeSyslog(int priority, std::string_view line) = 0;
};

class PxTraceLogContext {
public:
    static constexpr int kBitCount = 32;

    // The process-wide instance, or nullptr while it is not constructed (during its own
    // construction, or after static destruction).
    static PxTraceLogContext* Instance();

    void SetTraceBitInfoTable(const PxTraceBitInfo* table);
    std::string TraceBitPrefix(int bit) const;
    void SetTraceMask(uint32_t mask) { mask_.store(mask); }
    uint32_t GetTraceMask() const { return mask_.load(); }

    // bit 0 to 31 prints a line of that bit; any other value prints without a bit.
    void VPrint(int bit, const char* format, va_list args);
    void DumpBytes(const void* data, size_t length);

    // Replaces the output; nullptr restores the default. Returns the previous sink.
    PxTraceSink* SetSink(PxTraceSink* sink);

    PxTraceLogContext(const PxTraceLogContext&) = delete;
    PxTraceLogContext& operator=(const PxTraceLogContext&) = delete;

private:
    PxTraceLogContext();
    ~PxTraceLogContext();
    friend PxTraceLogContext& PxTraceStorage();

    PxTraceSink& sink() const;

    mutable std::mutex prefixMutex_;
    std::array<std::string, kBitCount> prefixes_;
    std::atomic<uint32_t> mask_{0};
    std::atomic<PxTraceSink*> sink_{nullptr};
};

// The storage of the process-wide instance, created on first use; PxTraceLogContext::Instance
// tells whether it is alive.
PxTraceLogContext& PxTraceStorage();

void SetTraceBitInfoTable(const PxTraceBitInfo* table);
void PxSetTraceMask(uint32_t mask);
uint32_t PxGetTraceMask();

// Prints without a trace bit: standard error only.
void PxVPrint(const char* format, va_list args);
void PxPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
void PxDumpBytes(const void* data, size_t length);

void PxTraceVPrintBit(int bit, const char* format, va_list args);

// Prints a trace line of bit N.
template <int N> __attribute__((format(printf, 1, 2))) void tprint_impl(const char* format, ...) {
    static_assert(N >= 0 && N < PxTraceLogContext::kBitCount, "trace bits are 0 to 31");
    va_list args;
    va_start(args, format);
    PxTraceVPrintBit(N, format, args);
    va_end(args);
}

} // namespace Pellix
