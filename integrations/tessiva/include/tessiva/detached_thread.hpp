// Threads that nobody joins.
//
// Such a thread is created detached, its attributes set before it starts, and never detached
// afterwards. A detach after the start races the thread's own end: glibc marks the thread detached
// first and only then looks whether it has ended, so a thread that ends in between frees its own
// descriptor and stack, and the detaching thread then reads freed memory. A connection thread that
// only answers a refusal lives well under a millisecond, so under a storm of refused peers that
// race is drawn a thousand times a second.
#pragma once

#include <functional>

namespace tessiva {

// Runs `body` on a new thread that is detached from its start. An exception that escapes `body`
// ends the process, as it would on a std::thread. When the system cannot create the thread,
// `body` is destroyed and std::system_error is thrown with the same error a std::thread gives.
void start_detached(std::move_only_function<void()> body);

}  // namespace tessiva
