#pragma once

#include <functional>

namespace vexad {

// Accepts connections on a listening socket until woken: the one loop behind the daemon's TCP
// listener and its Unix socket.
class AcceptLoop {
public:
    AcceptLoop();
    ~AcceptLoop();
    AcceptLoop(const AcceptLoop&) = delete;
    AcceptLoop& operator=(const AcceptLoop&) = delete;

    // Passes each accepted connection (blocking, close-on-exec) to `onAccepted`, which owns it
    // from then on, until wake().
    void run(int listening, const std::function<void(int)>& onAccepted);
    // Ends run(), also one that has not started yet.
    void wake();

private:
    int wake_;
};

} // namespace vexad
