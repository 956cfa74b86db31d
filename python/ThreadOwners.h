#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <set>

namespace vexa::python {

// The live objects of type T that run a thread of their own (watches, monitors), so that
// their threads end before the interpreter does: closeAll() runs at exit.
template <class T> class ThreadOwners {
public:
    static void add(T* owner) {
        std::lock_guard lock(mutex());
        owners().insert(owner);
    }
    static void remove(T* owner) {
        std::lock_guard lock(mutex());
        owners().erase(owner);
    }
    static void closeAll() {
        std::set<T*> open;
        {
            std::lock_guard lock(mutex());
            open = owners();
        }
        for (auto* owner : open) {
            owner->close();
        }
    }

private:
    static std::mutex& mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::set<T*>& owners() {
        static auto* owners = new std::set<T*>;
        return *owners;
    }
};

// When a wait of `seconds` (none: no limit) started now ends.
inline std::chrono::steady_clock::time_point deadlineAfter(std::optional<double> seconds) {
    if (!seconds) {
        return std::chrono::steady_clock::time_point::max();
    }
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               std::chrono::duration<double>(*seconds > 0.0 ? *seconds : 0.0));
}

// Waits are cut into slices this long so that Ctrl-C reaches Python promptly.
inline constexpr std::chrono::milliseconds kWaitSlice{100};

} // namespace vexa::python
