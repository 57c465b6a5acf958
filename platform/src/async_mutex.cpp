/*
 * Takes the mutex for a coroutine: tries without suspending first, else queues, then returns a
 * releasing Guard.
 */
#include "platform/async_mutex.hpp"

namespace platform {

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (!core_.try_lock()) co_await core_.lock();
  co_return Guard(&core_);
}

}  // namespace platform
