/*
 * Implements WebTransportTransport over a QuicClient. connect turns an https URL into
 * QuicClientSettings and dials. The first send or receive opens one bidirectional stream, which
 * then carries every message both ways as a 4-byte length prefix followed by the message's
 * encoding. receive keeps any transport failure in broken_ and rethrows it on every later call,
 * because the stream position is lost. close sets closed_, so the destructor does not spawn a
 * second CONNECTION_CLOSE on the connection's strand.
 */
#include "networking/transport_hierarchy/webtransport_transport.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "networking/transport_hierarchy/channel_failure.hpp"
#include "networking/transport/secure_frames.hpp"

namespace networking {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kCloseReason = "closing";

QuicClientSettings settings_for(std::string_view text, const TransportOptions& options) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) fail_channel(fmt::format("invalid URL: {}", parsed.error().message()));
  const auto& url = *parsed;
  if (url.scheme() != "https") {
    fail_channel(fmt::format("not a QUIC endpoint URL: scheme {}", std::string(url.scheme())));
  }
  QuicClientSettings settings;
  // IP literals are rebuilt from the parsed address, so an IPv6 host carries no brackets. Any
  // other host comes from host().
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      settings.host = url.host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      settings.host = url.host_ipv6_address().to_string();
      break;
    default:
      settings.host = url.host();
      break;
  }
  if (settings.host.empty()) fail_channel("the URL names no host");
  settings.port = url.has_port() ? std::string(url.port()) : "443";
  settings.trust_anchor_files = options.trust_anchor_files;
  settings.limit = options.attempt_limit;
  return settings;
}

}  // namespace

WebTransportTransport::WebTransportTransport(std::shared_ptr<QuicClient> connection)
    : connection_(std::move(connection)) {}

WebTransportTransport::~WebTransportTransport() {
  // A transport dropped without close() still lets the server know at once.
  if (!closed_ && connection_) {
    // A destructor cannot await, so the close is spawned detached on the connection's strand.
    asio::co_spawn(connection_->strand(), connection_->close(0, std::string(kCloseReason)),
                   asio::detached);
  }
}

asio::awaitable<std::unique_ptr<WebTransportTransport>> WebTransportTransport::connect(
    std::string_view url, const TransportOptions& options) {
  auto connection = co_await QuicClient::connect(settings_for(url, options));
  co_return std::make_unique<WebTransportTransport>(std::move(connection));
}

asio::awaitable<void> WebTransportTransport::ensure_streams() {
  // Both halves are always set together, so every call after the first returns here at once.
  if (send_stream_ && recv_stream_) co_return;
  const std::int64_t stream = co_await connection_->open_bidi_stream();
  send_stream_ = stream;
  recv_stream_ = stream;
}

asio::awaitable<void> WebTransportTransport::send(const TransportMessage& message) {
  co_await ensure_streams();
  const std::size_t size = message.encoded_size();
  // A length that does not fit the prefix would go out wrapped and corrupt the stream.
  if (size > UINT32_MAX) {
    throw TransportError(TransportErrorKind::frame_too_long,
                         fmt::format("message of {} bytes does not fit a frame", size));
  }
  // outgoing_ is reused across sends. resize(4) makes room for the prefix that write_frame_length
  // fills, and the encoding follows it. A 10-byte message gives a 14-byte buffer and one write.
  outgoing_.clear();
  outgoing_.reserve(4 + size);
  outgoing_.resize(4);
  write_frame_length(outgoing_.data(), static_cast<std::uint32_t>(size));
  message.encode_into(outgoing_);
  co_await connection_->write(*send_stream_, outgoing_);
}

asio::awaitable<std::optional<TransportMessage>> WebTransportTransport::receive() {
  // What follows a refused length or a cut frame would be read as frames: the earlier failure
  // stands for every later receive.
  if (broken_) throw *broken_;
  co_await ensure_streams();
  std::uint8_t header[4];
  try {
    co_await connection_->read_exact(*recv_stream_, header);
    const std::uint32_t length = read_frame_length(header);
    // The limit is checked before incoming_ is resized, so an oversized announced length never
    // allocates.
    if (length > kMaxStreamFrame) {
      throw TransportError(TransportErrorKind::frame_too_long,
                           fmt::format("frame of {} bytes exceeds the limit of {} bytes", length,
                                       kMaxStreamFrame));
    }
    incoming_.resize(length);
    co_await connection_->read_exact(*recv_stream_, incoming_);
  } catch (const TransportError& error) {
    // Only read and length failures are recorded here. After them, the position in the stream no
    // longer falls on a frame boundary.
    broken_ = error;
    throw;
  }
  // A decode failure is not recorded in broken_. The whole frame was consumed, so the next receive
  // starts at the next length prefix.
  auto message = TransportMessage::decode(incoming_);
  if (!message) throw TransportError(TransportErrorKind::decode, message.error().message);
  co_return std::move(*message);
}

asio::awaitable<void> WebTransportTransport::close() {
  // closed_ is set before the await, so the destructor skips its own close even if this one
  // throws.
  closed_ = true;
  std::string reason(kCloseReason);
  co_await connection_->close(0, std::move(reason));
}

}  // namespace networking
