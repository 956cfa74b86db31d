#include "session/KeyIndex.h"

#include <atomic>

namespace ORV::keyindex {
namespace {

// A list, newest first: a process builds a few catalogues, once each, and a session looks
// its own up once.
std::atomic<const Registration*> registered{nullptr};

} // namespace

void registerTable(Registration& registration) {
    const Registration* head = registered.load(std::memory_order_relaxed);
    do {
        registration.next = head;
    } while (!registered.compare_exchange_weak(head, &registration, std::memory_order_release,
                                               std::memory_order_relaxed));
}

const Table* tableOf(const PackedStructView* messages, std::size_t messageCount) {
    if (messages == nullptr)
        return nullptr;
    for (const Registration* r = registered.load(std::memory_order_acquire); r != nullptr;
         r = r->next) {
        if (r->messages == messages && r->messageCount == messageCount)
            return r->table;
    }
    return nullptr;
}

} // namespace ORV::keyindex
