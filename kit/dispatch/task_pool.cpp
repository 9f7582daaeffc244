#include "kit/dispatch/task_pool.h"

#include <asio/post.hpp>

#include "kit/dispatch/serial_queue.h"

namespace quorvel {

void TaskPool::run(std::function<void()> task) {
    asio::post(sharedDispatchPool(), std::move(task));
}

}  // namespace quorvel
