#include "synchronizer_node/main/start.hpp"

#include "platform/error.hpp"

namespace synchronizer_node {

boost::asio::awaitable<void> start_synchronizer(StartArgs) {
  throw platform::Error("the start-up sequence is not built yet");
  co_return;
}

}  // namespace synchronizer_node
