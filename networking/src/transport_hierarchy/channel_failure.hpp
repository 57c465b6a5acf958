#pragma once

#include <string>
#include <utility>

#include "networking/transport_hierarchy.hpp"

namespace networking {

// Ends a transport operation whose channel failed, with the underlying library's or peer's text.
[[noreturn]] inline void fail_channel(std::string text) {
  throw TransportError(TransportErrorKind::channel, std::move(text));
}

}  // namespace networking
