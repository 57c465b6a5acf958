#include "synchronizer_node/main/status.hpp"

#include "platform/error.hpp"

namespace synchronizer_node {

boost::asio::awaitable<void> check_status(StatusArgs) {
  throw platform::Error("the status report is not built yet");
  co_return;
}

}  // namespace synchronizer_node
