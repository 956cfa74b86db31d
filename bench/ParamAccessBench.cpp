// Parameter access as a host does it on an opened simulated VexaZeta 1.20 (the largest
// catalogue of the family, 1,188 keys), each figure against what the same work costs with
// plain standard-library code: a hash map lookup, a copy of the key strings, and a
// hand-written switch that decodes or encodes the same bytes.

#include "BenchSupport.h"

#include <VexaAPI/VexaAPI.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

using namespace ORV;

// Built only once, through zeta(): it opens the simulated device, takes its session and the keys
// that getKeys("") returns, and maps each key to its index, so the baseline looks up the same
// strings as the library path.
struct OpenedZeta {
    // A dynamic_cast to a reference throws std::bad_cast if the device is not a BaseVexaDevice, so
    // construction fails instead of benchmarking a broken model.
    OpenedZeta() {
        device = OrvaneDeviceDummyBackend::makeDevice({0xFFFE, 0x0054, "DUM_ZET_v1.20"}, {});
        auto& model = dynamic_cast<BaseVexaDevice&>(*device);
        model.open(false);
        session = model.getSessionAPI();
        keys = session->getKeys("");
        // On a duplicate key, emplace keeps the first index, so map can hold fewer entries than
        // keys while every key still finds one.
        for (size_t i = 0; i < keys.size(); ++i)
            map.emplace(keys[i], int(i));
    }
    // Held for as long as the fixture lives, so the device object stays alive while its session is
    // benchmarked.
    std::shared_ptr<OrvaneDevice> device;
    std::shared_ptr<SessionAPI> session;
    std::vector<std::string> keys;
    std::unordered_map<std::string, int> map;
};

// Function-local static: the device is opened on the first call, once per process, and shared by
// every benchmark here. Each benchmark calls this before compare, so the opening cost stays
// outside the timed lambdas.
OpenedZeta& zeta() {
    static OpenedZeta z;
    return z;
}

void BM_GetParam_vs_MapFind(benchmark::State& state) {
    auto& z = zeta();
    // The key count is the per-pass item count; the first lambda is the standard-library baseline,
    // the second the library path.
    VexaBench::compare(
        state, double(z.keys.size()),
        [&] {
            for (const auto& key : z.keys)
                benchmark::DoNotOptimize(z.map.find(key));
        },
        [&] {
            for (const auto& key : z.keys) {
                // Each Param goes to DoNotOptimize, so the lookup cannot be dropped as unused.
                auto param = z.session->getParam(key);
                benchmark::DoNotOptimize(param);
            }
        });
    state.counters["keys"] = double(z.keys.size());
}
BENCHMARK(BM_GetParam_vs_MapFind);

void BM_GetParams_vs_KeyCopy(benchmark::State& state) {
    auto& z = zeta();
    VexaBench::compare(
        state, double(z.keys.size()),
        [&] {
            // Copies every key string, one allocation per long key, the plain counterpart of
            // building a list of Params.
            std::vector<std::string> copy = z.keys;
            benchmark::DoNotOptimize(copy.data());
        },
        [&] {
            auto params = z.session->getParams("/");
            benchmark::DoNotOptimize(params.data());
        });
}
BENCHMARK(BM_GetParams_vs_KeyCopy);

// The plain description a hand-written codec would work from.
struct Plain {
    // Points into the span given to plainOf, not owned; valid only while that Param's bytes are.
    uint8_t* bytes;
    uint16_t size;
    // First character of the field's type string; selects the case in handDecode and handEncode.
    char letter;
    // Taken from field.bits, zero without them. For 'q', 'p' and 'n', pos is instead the count of
    // fraction bits.
    uint8_t pos, width;
    bool limited;
    // Filled from an int32_t or uint32_t limit pair; zero otherwise.
    int64_t lo, hi;
    // Filled from a float limit pair, zero otherwise; fstep is the step that values snap to.
    float flo, fhi, fstep;
};

// Copies the field description into a Plain. std::get on max or step throws
// std::bad_variant_access if their alternative differs from min's.
Plain plainOf(const SessionAPI::Param& p, std::span<uint8_t> bytes) {
    const auto& f = *p.impl().field;
    Plain out{bytes.data(), uint16_t(bytes.size()), f.type.front(), 0, 0, false, 0, 0, 0, 0, 0};
    if (f.bits) {
        out.pos = f.bits->pos;
        out.width = f.bits->width;
    }
    if (f.limits) {
        out.limited = true;
        const auto& l = *f.limits;
        if (auto* i = std::get_if<int32_t>(&l.min)) {
            out.lo = *i;
            out.hi = std::get<int32_t>(l.max);
        } else if (auto* u = std::get_if<uint32_t>(&l.min)) {
            out.lo = *u;
            out.hi = std::get<uint32_t>(l.max);
        } else if (auto* x = std::get_if<float>(&l.min)) {
            out.flo = *x;
            out.fhi = std::get<float>(l.max);
            out.fstep = std::get<float>(l.step);
        }
    }
    return out;
}

// Little-endian read from the highest index down: bytes {0x34, 0x12} with size 2 give 0x1234.
uint32_t loadLE(const Plain& f) {
    uint32_t v = 0;
    for (unsigned i = f.size; i-- > 0;)
        v = (v << 8) | f.bytes[i];
    return v;
}

// Sign-extends by narrowing: size 1 with raw 0xFF gives -1, size 2 with 0x8000 gives -32768.
int32_t loadSigned(const Plain& f) {
    const uint32_t raw = loadLE(f);
    switch (f.size) {
    case 1:
        return int8_t(raw);
    case 2:
        return int16_t(raw);
    default:
        return int32_t(raw);
    }
}

ParamValue handDecode(const Plain& f) {
    switch (f.letter) {
    case 'b':
        // Bits are counted from the first byte, lowest bit first: pos 10 reads byte 1, bit 2.
        return ((f.bytes[f.pos / 8] >> (f.pos % 8)) & 1) != 0;
    case 'c':
        return std::string(reinterpret_cast<const char*>(f.bytes), f.size);
    case 'f': {
        float v;
        std::memcpy(&v, f.bytes, 4);
        return v;
    }
    case 'g': {
        uint64_t raw = 0;
        // Up to eight bytes are copied into a 64-bit word, then width bits from pos are taken: pos
        // 4, width 3 on byte 0x5A gives 5.
        std::memcpy(&raw, f.bytes, std::min<size_t>(f.size, 8));
        return uint32_t((raw >> f.pos) & ((uint64_t{1} << f.width) - 1));
    }
    case 'i':
        return loadSigned(f);
    case 'u':
        return loadLE(f);
    case 'q':
        // Fixed point with pos fraction bits: size 2, raw 0xFF80 and pos 7 give -128 / 128 = -1.0.
        // 'p' reads unsigned, and 'n' negates an unsigned magnitude.
        return float(loadSigned(f)) / float(1u << f.pos);
    case 'p':
        return float(loadLE(f)) / float(1u << f.pos);
    case 'n':
        return -float(loadLE(f)) / float(1u << f.pos);
    default:
        // Unknown letters decode to int32_t zero.
        return int32_t{0};
    }
}

// Writes the low bytes of v, at most four; bytes beyond the fourth keep their contents.
void storeLE(const Plain& f, uint32_t v) {
    for (unsigned i = 0; i < f.size && i < 4; ++i)
        f.bytes[i] = uint8_t(v >> (8 * i));
}

// The field's own limits are checked first and raise std::range_error; the storage range is
// checked second and raises std::runtime_error.
void checkInt(const Plain& f, int64_t v, int64_t lo, int64_t hi) {
    if (f.limited && (v < f.lo || v > f.hi))
        throw std::range_error("range");
    if (v < lo || v > hi)
        throw std::runtime_error("Overflow error");
}

// std::get throws std::bad_variant_access when the value's alternative does not match the letter.
void handEncode(const Plain& f, const ParamValue& value) {
    switch (f.letter) {
    case 'b': {
        const auto mask = uint8_t(1u << (f.pos % 8));
        if (std::get<bool>(value))
            f.bytes[f.pos / 8] |= mask;
        else
            f.bytes[f.pos / 8] &= uint8_t(~mask);
        return;
    }
    case 'c': {
        const auto& s = std::get<std::string>(value);
        // Truncates to the field size and zero-fills the rest: "ab" into 4 bytes gives 'a', 'b',
        // 0, 0.
        const size_t n = std::min<size_t>(s.size(), f.size);
        std::memcpy(f.bytes, s.data(), n);
        std::memset(f.bytes + n, 0, f.size - n);
        return;
    }
    case 'f': {
        const float v = std::get<float>(value);
        std::memcpy(f.bytes, &v, 4);
        return;
    }
    case 'g': {
        const uint32_t v = std::get<uint32_t>(value);
        if (f.limited && (v < f.lo || v > f.hi))
            throw std::range_error("range");
        // Any bit set at or above width means v does not fit: width 3 rejects 8.
        if (v >> f.width)
            throw std::range_error("range");
        uint64_t raw = 0;
        const size_t n = std::min<size_t>(f.size, 8);
        std::memcpy(&raw, f.bytes, n);
        // Read-modify-write keeps the word's other bits; pos 4 and width 3 give mask 0x70.
        const uint64_t mask = ((uint64_t{1} << f.width) - 1) << f.pos;
        raw = (raw & ~mask) | (uint64_t{v} << f.pos);
        std::memcpy(f.bytes, &raw, n);
        return;
    }
    case 'i': {
        const int32_t v = std::get<int32_t>(value);
        // Signed storage range: size 1 gives -128..127; size 4 or more gives the full int32_t
        // range.
        const int64_t bound = f.size >= 4 ? INT32_MAX : (int64_t{1} << (8 * f.size - 1)) - 1;
        checkInt(f, v, -bound - 1, bound);
        storeLE(f, uint32_t(v));
        return;
    }
    case 'u': {
        const uint32_t v = std::get<uint32_t>(value);
        // Unsigned storage range: size 2 gives 0..65535.
        checkInt(f, v, 0, f.size >= 4 ? UINT32_MAX : (int64_t{1} << (8 * f.size)) - 1);
        storeLE(f, v);
        return;
    }
    case 'q':
    case 'p':
    case 'n': {
        float v = std::get<float>(value);
        if (f.limited) {
            if (v < f.flo || v > f.fhi)
                throw std::range_error("range");
            // Snaps to the nearest step after the range check: step 0.5 turns 1.3 into 1.5.
            v = f.fstep * std::round(v / f.fstep);
        }
        // 'n' stores the magnitude, so -2.0 becomes 2.0 before scaling.
        if (f.letter == 'n')
            v = -v;
        // Example: pos 8 turns 1.5 into 384.
        const float scaled = v * float(1u << f.pos);
        if (f.letter == 'q') {
            const int32_t raw = int32_t(scaled);
            const int64_t bound = f.size >= 4 ? INT32_MAX : (int64_t{1} << (8 * f.size - 1)) - 1;
            // limited is false here, so only the storage range is checked; the float limits were
            // applied above.
            checkInt(Plain{f.bytes, f.size, 'q', 0, 0, false, 0, 0, 0, 0, 0}, raw, -bound - 1,
                     bound);
            storeLE(f, uint32_t(raw));
        } else {
            // Zero or negative scaled values are stored as 0.
            const uint32_t raw = scaled <= 0 ? 0u : uint32_t(scaled);
            checkInt(Plain{f.bytes, f.size, 'p', 0, 0, false, 0, 0, 0, 0, 0}, raw, 0,
                     f.size >= 4 ? UINT32_MAX : (int64_t{1} << (8 * f.size)) - 1);
            storeLE(f, raw);
        }
        return;
    }
    default:
        return;
    }
}

// Arg: 0 every field; otherwise the type letter to restrict to.
std::string letterLabel(int64_t arg) {
    return arg == 0 ? std::string("all") : std::string(1, char(arg));
}

// A letter with a handful of fields would time passes of a few dozen nanoseconds, as short
// as reading the clock; its lists are repeated until a pass covers enough accesses.
template <typename T> void repeatToPassSize(std::vector<T>& list) {
    // A pass holds at least 512 entries: a 3-field list grows to 513.
    constexpr size_t passSize = 512;
    // Appends from a copy, never from the list itself. An empty list is left as it is, since it
    // could never grow.
    const std::vector<T> once = list;
    while (!once.empty() && list.size() < passSize)
        list.insert(list.end(), once.begin(), once.end());
}

// The callers' lists have equal lengths, so each grows by the same factor and entries at the same
// index stay paired.
template <typename... Lists> void repeatToPassSize(Lists&... lists) {
    (repeatToPassSize(lists), ...);
}

void BM_ParamGet_vs_HandDecode(benchmark::State& state) {
    auto& z = zeta();
    std::vector<SessionAPI::Param> params;
    std::vector<Plain> plain;
    for (auto& p : z.session->getParams("/")) {
        if (!p.isReadable())
            continue;
        // A nonzero argument keeps only fields whose type letter equals it.
        if (state.range(0) != 0 && p.impl().field->type.front() != char(state.range(0)))
            continue;
        // Reads work on deviceBytes, the same bytes p.get() decodes.
        plain.push_back(plainOf(p, p.impl().deviceBytes));
        params.push_back(p);
    }
    // Counted before repetition, so the counter reports distinct fields while compare gets the
    // repeated count.
    const size_t fields = params.size();
    repeatToPassSize(params, plain);
    VexaBench::compare(
        state, double(params.size()),
        [&] {
            for (const auto& f : plain) {
                ParamValue v = handDecode(f);
                benchmark::DoNotOptimize(v);
            }
        },
        [&] {
            for (const auto& p : params) {
                ParamValue v = p.get();
                benchmark::DoNotOptimize(v);
            }
        });
    state.counters["fields"] = double(fields);
    state.SetLabel(letterLabel(state.range(0)));
}
// Every type letter of the catalogue ('f' has no field there), so that no letter hides
// behind the overall figure.
void everyLetter(benchmark::internal::Benchmark* b) {
    b->Arg(0);
    for (char letter : std::string_view("bcginpqu"))
        b->Arg(letter);
}

BENCHMARK(BM_ParamGet_vs_HandDecode)->Apply(everyLetter);

void BM_ParamSet_vs_HandEncode(benchmark::State& state) {
    auto& z = zeta();
    std::vector<SessionAPI::Param> params;
    std::vector<Plain> plain;
    std::vector<ParamValue> values;
    for (auto& p : z.session->getParams("/")) {
        // Fields without localBytes are skipped, since encoding writes there.
        if (!p.isWritable() || p.impl().localBytes.empty())
            continue;
        if (state.range(0) != 0 && p.impl().field->type.front() != char(state.range(0)))
            continue;
        // A value the field accepts: its explicit minimum, or what it holds now.
        ParamValue v = p.impl().field->limits ? p.impl().field->limits->min : p.get();
        p.set(v); // raises here, not in the timed loop, if the choice was wrong
        // Built after the set, over localBytes, so both codecs write the same value into the same
        // storage on every pass.
        plain.push_back(plainOf(p, p.impl().localBytes));
        params.push_back(p);
        values.push_back(v);
    }
    const size_t fields = params.size();
    repeatToPassSize(params, plain, values);
    VexaBench::compare(
        state, double(params.size()),
        [&] {
            for (size_t i = 0; i < plain.size(); ++i)
                handEncode(plain[i], values[i]);
            // Keeps the compiler from dropping stores whose results are never read.
            benchmark::ClobberMemory();
        },
        [&] {
            for (size_t i = 0; i < params.size(); ++i)
                params[i].set(values[i]);
            benchmark::ClobberMemory();
        });
    state.counters["fields"] = double(fields);
    state.SetLabel(letterLabel(state.range(0)));
}
BENCHMARK(BM_ParamSet_vs_HandEncode)->Apply(everyLetter);

} // namespace
