#pragma once

#include <VexaAPI/Export.h>
#include <VexaAPI/OrvaneDeviceVersionPair.h>
#include <VexaAPI/PackedStructView.h>

#include <array>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace ORV {

// One entry of a model's known_apis table: the API version a device reports and the
// message catalogue that describes it. Catalogues live as long as the process, so the span
// stays valid.
using KnownApi = std::pair<OrvaneDeviceVersionPair, std::span<const PackedStructView>>;

namespace catalogue {

// The compact, read-only description of one catalogue and of one known_apis table, from
// which the library builds the PackedStructView arrays the first time they are looked at.
struct LazyCatalogue;
struct LazyKnownApis;

// Build on first call (thread-safe), then return the same storage for the life of the
// process.
VEXAAPI_EXPORT const PackedStructView* messagesOf(const LazyCatalogue& catalogue);
VEXAAPI_EXPORT const PackedStructView::Enum* enumsOf(const LazyCatalogue& catalogue);
VEXAAPI_EXPORT const KnownApi* knownApisOf(const LazyKnownApis& table);

} // namespace catalogue

// A constant array of N catalogue elements (messages, enumerations or known_apis entries)
// that is built the first time it is looked at, so that loading the library builds nothing
// and a process pays only for the models it uses. It reads like a const std::array: size,
// indexing, iteration, data(), and conversion to std::span<const T>. Element addresses are
// stable for the life of the process.
template <typename T, std::size_t N, typename Source> class CatalogueArray {
public:
    using value_type = T;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = const T&;
    using const_reference = const T&;
    using pointer = const T*;
    using const_pointer = const T*;
    using iterator = const T*;
    using const_iterator = const T*;

    // A copy refers to the same catalogue.
    constexpr explicit CatalogueArray(const Source& source) noexcept : source_(&source) {}

    const T* data() const {
        if constexpr (N == 0)
            return nullptr;
        else if constexpr (std::is_same_v<T, PackedStructView>)
            return catalogue::messagesOf(*source_);
        else if constexpr (std::is_same_v<T, PackedStructView::Enum>)
            return catalogue::enumsOf(*source_);
        else
            return catalogue::knownApisOf(*source_);
    }
    static constexpr std::size_t size() noexcept { return N; }
    static constexpr bool empty() noexcept { return N == 0; }
    const T* begin() const { return data(); }
    const T* end() const { return data() + N; }
    const T& operator[](std::size_t i) const { return data()[i]; }
    const T& at(std::size_t i) const {
        if (i >= N)
            throw std::out_of_range("catalogue index out of range");
        return data()[i];
    }
    const T& front() const { return data()[0]; }
    const T& back() const { return data()[N - 1]; }

private:
    const Source* source_;
};

template <std::size_t N>
using MessageCatalogue = CatalogueArray<PackedStructView, N, catalogue::LazyCatalogue>;
template <std::size_t N>
using EnumCatalogue = CatalogueArray<PackedStructView::Enum, N, catalogue::LazyCatalogue>;
template <std::size_t N>
using KnownApiTable = CatalogueArray<KnownApi, N, catalogue::LazyKnownApis>;

} // namespace ORV
