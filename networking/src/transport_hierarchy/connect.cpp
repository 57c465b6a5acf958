/*
 * Dials a client's endpoint URLs and installs the first transport that connects in the record's
 * shared slot. TransportHierarchy::connect walks preference_order and uses endpoint_of to find
 * each kind's URL. For each one it runs attempt, which logs, calls dial_transport, and turns a
 * TransportError into a cause string instead of letting it escape. dial_transport checks the URL's
 * scheme for the kind and hands off to the WebTransport, WebRTC, WebSocket or encrypted-TCP
 * connector. install swaps the winner into the slot under the write lock and closes the one it
 * replaces; the single-kind forms run that same attempt-then-install path once.
 */
#include "networking/transport_hierarchy/connect.hpp"

#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "networking/transport_hierarchy/channel_failure.hpp"
#include "networking/transport_hierarchy/tcp_secure_transport.hpp"
#include "networking/transport_hierarchy/webrtc_connect.hpp"
#include "networking/transport_hierarchy/webtransport_transport.hpp"
#include "networking/transport_hierarchy/websocket_transport.hpp"
#include "platform/log.hpp"
#include "platform/url.hpp"

namespace networking {

namespace {

constexpr std::string_view kLogTarget = "networking::transport_hierarchy";

namespace asio = boost::asio;

bool has_scheme(std::string_view url, std::string_view scheme) {
  return url.size() > scheme.size() + 3 && url.substr(0, scheme.size()) == scheme &&
         url.substr(scheme.size(), 3) == "://";
}

asio::awaitable<std::unique_ptr<Transport>> dial_tcp(std::string_view text,
                                                     const TransportOptions& options) {
  // The key is checked before the URL is parsed, so a missing tcp_key fails even for a malformed
  // endpoint.
  if (!options.tcp_key) fail_channel("no key is configured for encrypted TCP");
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) fail_channel(fmt::format("invalid URL: {}", parsed.error().message()));
  std::string host;
  // IP hosts are printed back from the parsed address, so an IPv6 literal reaches the connector
  // without its brackets; a registered name is taken as host() returns it.
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      host = parsed->host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      host = parsed->host_ipv6_address().to_string();
      break;
    default:
      host = parsed->host();
      break;
  }
  if (host.empty() || !parsed->has_port() || parsed->port().empty()) {
    fail_channel("a tcp:// endpoint needs a host and a port");
  }
  co_return co_await TcpSecureTransport::connect(std::move(host), std::string(parsed->port()),
                                                 *options.tcp_key, options.attempt_limit);
}

// One attempt with its log lines: the transport, or nullptr once the failure is logged and
// added to `causes`.
asio::awaitable<std::unique_ptr<Transport>> attempt(TransportKind kind, const std::string& url,
                                                    const TransportOptions& options,
                                                    std::vector<std::string>& causes) {
  // The URL's userinfo is masked before it goes into a log line or a cause, so credentials appear
  // in neither.
  const auto name = transport_kind_name(kind);
  const auto shown = platform::mask_url_userinfo(url);
  LOG_INFO("Connecting {} transport to {}", name, shown);
  std::string reason;
  // Only TransportError is caught here; any other exception leaves attempt and ends the whole
  // connect loop.
  try {
    auto transport = co_await dial_transport(kind, url, options);
    LOG_INFO("Connected {} transport to {}", name, shown);
    co_return transport;
  } catch (const TransportError& error) {
    // The causes say why (a signalling endpoint's refusal text, for one).
    reason = error.message();
    // The causes are joined onto the message with ": ", so message "refused" with cause
    // "forbidden" gives the reason "refused: forbidden".
    for (const auto& cause : error.causes()) reason += ": " + cause;
  }
  LOG_WARN("{} transport to {} failed: {}", name, shown, reason);
  causes.push_back(fmt::format("{} to {}: {}", name, shown, reason));
  co_return nullptr;
}

// The new transport goes in and the previous one comes out in a single exchange under the write
// lock, so no lock holder ever finds the slot empty between them. The old transport is then closed
// while the lock is still held.
asio::awaitable<void> install(ActiveTransport& slot, std::unique_ptr<Transport> transport) {
  auto active = co_await slot.write();
  auto previous = std::exchange(*active, std::move(transport));
  if (!previous) co_return;
  try {
    co_await previous->close();
  } catch (const TransportError&) {
    // The old channel is dropped either way; its close failing changes nothing here.
  }
}

// The single-kind forms of connect.
asio::awaitable<void> connect_one(ActiveTransport& slot, TransportKind kind, std::string url,
                                  const TransportOptions& options) {
  // The failed attempt's cause travels on the thrown error as its single cause.
  std::vector<std::string> causes;
  auto transport = co_await attempt(kind, url, options, causes);
  if (!transport) {
    throw TransportError(TransportErrorKind::channel, "no transport could be connected (1 attempt)",
                         std::move(causes));
  }
  co_await install(slot, std::move(transport));
}

}  // namespace

// The final return covers a value outside the four enumerators, which a cast can produce.
std::string_view transport_kind_name(TransportKind kind) noexcept {
  switch (kind) {
    case TransportKind::kind_0:
      return "QUIC stream";
    case TransportKind::kind_1:
      return "WebRTC";
    case TransportKind::kind_2:
      return "WebSocket";
    case TransportKind::kind_3:
      return "encrypted TCP";
  }
  return "unknown";
}

// kind_3 and any value outside the enumerators both reach endpoint_4. The reference points into
// `endpoints`, so it is valid only while that record lives.
const std::optional<std::string>& endpoint_of(const TransportEndpoints& endpoints,
                                              TransportKind kind) noexcept {
  switch (kind) {
    case TransportKind::kind_0:
      return endpoints.endpoint_1;
    case TransportKind::kind_1:
      return endpoints.endpoint_2;
    case TransportKind::kind_2:
      return endpoints.endpoint_3;
    case TransportKind::kind_3:
      break;
  }
  return endpoints.endpoint_4;
}

// A case breaks out of the switch on a scheme it does not dial, so a wrong scheme and an unknown
// kind both end in the one channel failure below and never reach a connector.
asio::awaitable<std::unique_ptr<Transport>> dial_transport(TransportKind kind, std::string_view url,
                                                           const TransportOptions& options) {
  switch (kind) {
    case TransportKind::kind_0:
      if (!has_scheme(url, "https")) break;
      co_return co_await WebTransportTransport::connect(url, options);
    case TransportKind::kind_1:
      // The signalling endpoint's URL, "https://host:port/signal" as the node publishes it.
      if (!has_scheme(url, "http") && !has_scheme(url, "https")) break;
      co_return co_await connect_webrtc(url, options);
    case TransportKind::kind_2:
      if (!has_scheme(url, "ws") && !has_scheme(url, "wss")) break;
      co_return co_await WebSocketTransport::connect(url, options);
    case TransportKind::kind_3:
      if (!has_scheme(url, "tcp")) break;
      co_return co_await dial_tcp(url, options);
  }
  fail_channel(fmt::format("cannot dial {} as a {} endpoint", platform::mask_url_userinfo(url),
                   transport_kind_name(kind)));
}

// Absent endpoints are skipped and leave no cause, so causes counts only real attempts. The first
// transport obtained ends the loop, and later kinds are not tried.
asio::awaitable<void> TransportHierarchy::connect(const TransportOptions& options) {
  std::vector<std::string> causes;
  for (const TransportKind kind : preference_order) {
    const auto& url = endpoint_of(endpoints, kind);
    if (!url) continue;
    auto transport = co_await attempt(kind, *url, options, causes);
    if (transport) {
      co_await install(*active_transport, std::move(transport));
      co_return;
    }
  }
  // No causes means no endpoint was present at all, which gets its own message instead of "(0
  // attempts)".
  if (causes.empty()) fail_channel("the transport record has no endpoint");
  // Two failed attempts give "no transport could be connected (2 attempts)" with both causes
  // attached.
  auto text = fmt::format("no transport could be connected ({} attempts)", causes.size());
  throw TransportError(TransportErrorKind::channel, std::move(text), std::move(causes));
}

asio::awaitable<void> TransportHierarchy::connect_webtransport(std::string url,
                                                               const TransportOptions& options) {
  // The single-kind forms ignore both preference_order and endpoints; they dial only the URL they
  // are given, as that one kind.
  co_await connect_one(*active_transport, TransportKind::kind_0, std::move(url), options);
}

asio::awaitable<void> TransportHierarchy::connect_webrtc(std::string url,
                                                         const TransportOptions& options) {
  co_await connect_one(*active_transport, TransportKind::kind_1, std::move(url), options);
}

}  // namespace networking
