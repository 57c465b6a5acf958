// The log target of the transport server's sessions. Included by sources only: a source that
// declares a target of its own (and is then compiled alone) must not see this one.
#pragma once

#include <string_view>

namespace synchronizer_node::transport_server {

inline constexpr std::string_view kLogTarget = "synchronizer_node::transport_server";

}  // namespace synchronizer_node::transport_server
