/*
 * Keeps each message's device, base and local buffers in step with the port; any of the three may
 * be absent. device holds the last image read, base the image the local edits started from, local
 * the caller's edits. initTick does the first read, tick polls, merges edited locals into the new
 * image and writes it back, and read and write move one message on demand. After initTick and tick
 * each local with a device image starts equal to it.
 */
#pragma once

#include <VexaAPI/SessionAPIImpl.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

// The polling, merge and single-message transfer rules of a session, written against
// anything that moves messages with `int read(IMessage&) const` and
// `int write(const IMessage&) const`: the device object in the library, a scripted fake in
// the tests. None of these allocate.
namespace ORV::SessionSync {

using ViewDataPair = SessionAPI::Impl::ViewDataPair;
using Buffer = std::vector<uint8_t>;

inline bool allZero(const Buffer& buffer) {
    return std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0; });
}

inline void zero(Buffer& buffer) {
    std::fill(buffer.begin(), buffer.end(), uint8_t{0});
}

// Same-sized buffers are assigned in place, which never allocates.
inline void copyInto(const Buffer& from, Buffer& to) {
    // Copies the shorter length only, so a longer destination keeps its tail.
    std::copy_n(from.begin(), std::min(from.size(), to.size()), to.begin());
}

template <typename Port> int readInto(const Port& port, const ViewDataPair& pair, Buffer& buffer) {
    SessionAPI::Impl::Message message(pair, buffer);
    return port.read(message);
}

template <typename Port> int writeFrom(const Port& port, const ViewDataPair& pair, Buffer& buffer) {
    const SessionAPI::Impl::Message message(pair, buffer);
    return port.write(message);
}

// After a poll the edit buffers start again from the device image.
inline void resetLocals(std::vector<ViewDataPair>& messages) {
    for (auto& pair : messages) {
        auto& s = pair.state;
        if (pair.view.tick && s.device && s.local)
            copyInto(*s.device, *s.local);
    }
}

template <typename Port> void initTick(std::vector<ViewDataPair>& messages, const Port& port) {
    for (auto& pair : messages) {
        // The "/version" message is read even when it is not polled.
        if (!pair.view.tick && pair.view.key != "/version")
            continue;
        auto& s = pair.state;
        if (s.device) {
            readInto(port, pair, *s.device);
            if (s.base)
                copyInto(*s.device, *s.base);
        } else if (s.local) {
            zero(*s.local);
        }
    }
    resetLocals(messages);
}

template <typename Port> void tick(std::vector<ViewDataPair>& messages, const Port& port) {
    for (auto& pair : messages) {
        auto& s = pair.state;
        // Base takes the image the locals were reset to, before any read replaces it.
        if (pair.view.tick && s.device && s.base)
            copyInto(*s.device, *s.base);
    }
    for (auto& pair : messages) {
        if (!pair.view.tick)
            continue;
        auto& s = pair.state;
        if (s.device && s.base) {
            readInto(port, pair, *s.device);
            // A local that differs from base was edited since the last poll; whatever
            // threewayMerge leaves in device is written. An unedited message is only read.
            if (s.local && *s.local != *s.base) {
                s.threewayMerge(pair.view);
                writeFrom(port, pair, *s.device);
            }
        } else if (s.local && !allZero(*s.local)) {
            writeFrom(port, pair, *s.local);
            zero(*s.local);
        }
    }
    resetLocals(messages);
}

template <typename Port> int read(ViewDataPair* pair, const Port& port) {
    if (pair == nullptr)
        return 0;
    auto& s = pair->state;
    // Base is refreshed before the read, even when the read then fails.
    if (s.device && s.base)
        copyInto(*s.device, *s.base);
    if (!s.device)
        return 0;
    const int count = readInto(port, *pair, *s.device);
    // Only a read returning 1 or more replaces local, dropping edits not yet written.
    if (count >= 1 && s.local)
        copyInto(*s.device, *s.local);
    return count;
}

template <typename Port> int write(ViewDataPair* pair, const Port& port) {
    if (pair == nullptr || !pair->state.local)
        return 0;
    auto& s = pair->state;
    // Nothing differs, so 0 is returned without calling the port.
    if (s.device ? *s.local == *s.device : allZero(*s.local))
        return 0;
    const int count = writeFrom(port, *pair, *s.local);
    // A failed write leaves every buffer as it was.
    if (count < 1)
        return count;
    // After success local equals device, so a second write sends nothing.
    if (s.device)
        copyInto(*s.local, *s.device);
    else
        zero(*s.local);
    return count;
}

} // namespace ORV::SessionSync
