#include "kit/dispatch/task_pool.h"

#include "kit/dispatch/serial_queue.h"

#include <asio/post.hpp>

namespace quorvel {

void TaskPool::run(std::function<void()> task) {
    asio::post(sharedDispatchPool(), std::move(task));
}

}  // namespace quorvel
