/*
 * Sends tasks through the shared pool's counted path.
 */
#include "kit/dispatch/task_pool.h"

#include "kit/dispatch/serial_queue.h"

namespace quorvel {

void TaskPool::run(std::function<void()> task) {
    postDetachedTask(std::move(task));
}

}  // namespace quorvel
