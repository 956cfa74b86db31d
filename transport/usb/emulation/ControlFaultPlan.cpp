/*
 * Keeps an ordered list of armed faults behind one mutex and gives each setup packet the first
 * fault that applies to it. A fault applies when its pattern matches and it is not used up; a
 * short reply also needs an IN request. A positive skip count lets that many matching requests
 * through first. A finite times count removes the fault once it reaches zero, and every fault
 * handed out adds one to struck_.
 */
#include "transport/usb/emulation/ControlFaultPlan.h"

namespace ORV::Emulation {

bool RequestPattern::matches(const SetupPacket& s) const {
    // An unset pattern field matches any value, so an empty pattern matches every request.
    return (!bmRequestType || *bmRequestType == s.bmRequestType) &&
           (!bRequest || *bRequest == s.bRequest) && (!wValue || *wValue == s.wValue) &&
           (!wIndex || *wIndex == s.wIndex);
}

void ControlFaultPlan::add(ControlFault fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(fault);
}

void ControlFaultPlan::clear() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

bool ControlFaultPlan::empty() const {
    std::lock_guard lock(mutex_);
    return faults_.empty();
}

std::optional<ControlFault> ControlFaultPlan::take(const SetupPacket& setup) {
    std::lock_guard lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        // A short reply shortens data the device sends: OUT requests have none, so they
        // neither strike nor use up such a fault.
        const bool inapplicable = it->kind == ControlFault::Kind::ShortReply && !setup.isIn();
        if (inapplicable || !it->when.matches(setup) || (it->times && *it->times == 0)) {
            continue;
        }
        if (it->skip > 0) {
            --it->skip;
            continue;
        }
        ControlFault struck = *it;
        if (it->times && --*it->times == 0) {
            faults_.erase(it);
        }
        ++struck_;
        return struck;
    }
    return std::nullopt;
}

unsigned ControlFaultPlan::struck() const {
    std::lock_guard lock(mutex_);
    return struck_;
}

} // namespace ORV::Emulation
