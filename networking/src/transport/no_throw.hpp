#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace networking {

// Completion token of awaited stream operations whose errors are handled as values: the
// operation yields a tuple of its error code and its results instead of throwing.
inline constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace networking
