// The transport of https:// (WebTransport-style QUIC) endpoints: one bidirectional QUIC
// stream carrying frames of a 4-byte big-endian length and one encoded TransportMessage.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "networking/transport_hierarchy.hpp"
#include "networking/transport_hierarchy/quic_client.hpp"
#include "networking/transport_hierarchy/transport_options.hpp"

namespace networking {

// The largest frame either side sends on the stream; a longer announced length fails the
// receive before anything is read or reserved for it.
inline constexpr std::uint32_t kMaxStreamFrame = 16 * 1024 * 1024;

// A Transport over one bidirectional stream of a QUIC connection. The stream is opened by the
// first send or receive (ensure_streams) and used for every later message both ways. The
// stream has no orderly end: once it is open, receive never returns nothing. One operation at
// a time.
class WebTransportTransport final : public Transport {
 public:
  explicit WebTransportTransport(std::shared_ptr<QuicClient> connection);
  ~WebTransportTransport() override;

  // Dials the host and port of `url` (https://host[:port]/..., port 443 by default) with
  // TLS 1.3, ALPN "h3", server name indication and the certificate checked against
  // options.trust_anchor_files (the system store when empty), within options.attempt_limit.
  static boost::asio::awaitable<std::unique_ptr<WebTransportTransport>> connect(
      std::string_view url, const TransportOptions& options);

  // Opens the stream when either half is absent, once the server's stream limit allows.
  boost::asio::awaitable<void> ensure_streams();

  // The length and the encoding in one buffer, in one stream write.
  boost::asio::awaitable<void> send(const TransportMessage& message) override;
  // Reads a length N; N over kMaxStreamFrame fails at once, otherwise exactly N bytes are read
  // and decoded. A frame that does not decode is an error and the next frame follows it. A
  // length over the limit, or a stream that ends or is reset, leaves the stream out of step:
  // every later receive fails at once with that same error.
  boost::asio::awaitable<std::optional<TransportMessage>> receive() override;
  // One CONNECTION_CLOSE with application error 0 and the reason "closing"; no waiting.
  boost::asio::awaitable<void> close() override;

 private:
  std::shared_ptr<QuicClient> connection_;
  std::optional<std::int64_t> send_stream_;
  std::optional<std::int64_t> recv_stream_;
  std::vector<std::uint8_t> outgoing_;
  std::vector<std::uint8_t> incoming_;
  // The failure that put the receiving half out of step, once one did.
  std::optional<TransportError> broken_;
  bool closed_ = false;
};

}  // namespace networking
