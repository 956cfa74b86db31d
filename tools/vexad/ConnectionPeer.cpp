/*
 * Keeps the current connection's peer in a thread-local pointer. Each scope saves and restores the
 * previous pointer, so nested scopes unwind in order.
 */
#include "ConnectionPeer.h"

namespace vexad {

namespace {
thread_local const ConnectionPeer* threadPeer = nullptr;
} // namespace

const ConnectionPeer* currentPeer() {
    return threadPeer;
}

ConnectionPeerScope::ConnectionPeerScope(const ConnectionPeer& peer) : previous_(threadPeer) {
    threadPeer = &peer;
}

ConnectionPeerScope::~ConnectionPeerScope() {
    threadPeer = previous_;
}

} // namespace vexad
