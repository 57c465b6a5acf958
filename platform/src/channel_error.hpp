// The expected failures of our channels, as error codes.
#pragma once

#include <boost/system/error_code.hpp>

#include <string>
#include <type_traits>

namespace platform {

enum class ChannelErrc {
  closed = 1,  // the other side is gone (and, for a receiver, nothing is left to read)
  lagged,      // a broadcast receiver fell more than the capacity behind and lost values
  empty,       // try_recv: nothing to read yet
  full,        // try_send: the buffer is full
};

class ChannelCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "channel"; }
  std::string message(int value) const override {
    switch (static_cast<ChannelErrc>(value)) {
      case ChannelErrc::closed: return "channel closed";
      case ChannelErrc::lagged: return "receiver lagged behind";
      case ChannelErrc::empty: return "channel empty";
      case ChannelErrc::full: return "channel full";
    }
    return "unknown channel error";
  }
};

inline const boost::system::error_category& channel_category() noexcept {
  static const ChannelCategory category;
  return category;
}

inline boost::system::error_code make_error_code(ChannelErrc e) noexcept {
  return {static_cast<int>(e), channel_category()};
}

}  // namespace platform

template <>
struct boost::system::is_error_code_enum<platform::ChannelErrc> : std::true_type {};
