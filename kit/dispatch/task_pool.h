#pragma once

#include <functional>

namespace quorvel {

// Asynchronous tasks that belong to no queue (starting a capture, the unlock
// sequence). They run on the shared pool, several at once, in no fixed order;
// a task that touches an object's state re-submits that work to the object's queue.
namespace TaskPool {
void run(std::function<void()> task);
}

}  // namespace quorvel
