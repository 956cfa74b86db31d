#pragma once

#include "transport/usb/TbUsbVidPid.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Pellix {

// The vendor/product filter of an enumeration: entries in the order added, duplicates kept.
class TbUsbVidPidList {
public:
    void AddVidPid(uint16_t vid, uint16_t pid) { entries_.push_back({vid, pid}); }
    void Clear() { entries_.clear(); }

    size_t Count() const { return entries_.size(); }
    bool IsEmpty() const { return entries_.empty(); }
    const TbUsbVidPid& operator[](size_t index) const { return entries_[index]; }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

    // True at the first entry that accepts the pair; an empty list accepts nothing.
    bool Accepts(uint16_t vendor, uint16_t product) const;

private:
    std::vector<TbUsbVidPid> entries_;
};

} // namespace Pellix
