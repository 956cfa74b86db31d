/*
 * Runs a poll loop over a listening socket and an eventfd. Each time the listening socket is
 * readable, one accept4 follows and its connection goes to the callback; a write to the eventfd
 * from wake() ends the loop. The eventfd is never read, so once woken, every later run() returns
 * at once.
 */
#include "AcceptLoop.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexad {

AcceptLoop::AcceptLoop() : wake_(::eventfd(0, EFD_CLOEXEC)) {}

AcceptLoop::~AcceptLoop() {
    if (wake_ >= 0) {
        ::close(wake_);
    }
}

void AcceptLoop::run(int listening, const std::function<void(int)>& onAccepted) {
    for (;;) {
        pollfd waits[2] = {{listening, POLLIN, 0}, {wake_, POLLIN, 0}};
        // A poll failure other than an interrupt ends the loop just as wake() does.
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // The wake is checked first, so it wins even when a connection is waiting to be accepted.
        if ((waits[1].revents & POLLIN) != 0) {
            return;
        }
        const int connection = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept is ignored and the loop waits again.
        if (connection >= 0) {
            onAccepted(connection);
        }
    }
}

void AcceptLoop::wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof(one));
}

} // namespace vexad
