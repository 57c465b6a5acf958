// The relay's sockets and receive loops around TurnService: the STUN/TURN UDP socket, the TCP
// listener and its connections, one reader per relay socket, and the periodic clean-up. All of
// them run on one strand, so the service and every socket are only touched from there.
#include <array>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "networking/turn_relay/server.hpp"
#include "networking/turn_relay/turn_service.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace networking::turn_relay {

namespace {

constexpr std::string_view kLogTarget = "networking::turn_relay";

namespace asio = boost::asio;
namespace ip = asio::ip;
using ip::tcp;
using ip::udp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// The largest UDP payload; a STUN message or ChannelData is never larger.
constexpr std::size_t kDatagramBuffer = 65536;
// One read of a TCP connection; a larger frame is gathered over several reads.
constexpr std::size_t kStreamReadBuffer = 16384;
// What a TCP client may have waiting to be written to it before more is dropped.
constexpr std::size_t kMaxQueuedBytes = 1 << 20;
constexpr std::size_t kMaxTcpConnections = 1024;
// A TCP connection that has no allocation is closed after this long without a message.
constexpr auto kTcpIdleTimeout = std::chrono::seconds(30);
constexpr auto kTcpWatchPeriod = std::chrono::seconds(1);

bool normal_end(const boost::system::error_code& error) {
  return error == asio::error::operation_aborted || error == asio::error::eof ||
         error == asio::error::connection_reset || error == asio::error::bad_descriptor;
}

udp::endpoint as_udp(const tcp::endpoint& endpoint) { return udp::endpoint(endpoint.address(), endpoint.port()); }

// Answers and relayed data for a client reached over UDP: sent at once from the socket the
// client talks to, or dropped when its buffer is full.
class UdpClientLink final : public ClientLink {
 public:
  UdpClientLink(std::shared_ptr<udp::socket> socket, udp::endpoint client)
      : socket_(std::move(socket)), client_(client) {}
  void send(std::string_view bytes) override {
    boost::system::error_code error;
    socket_->send_to(asio::buffer(bytes.data(), bytes.size()), client_, 0, error);
  }
  bool is_stream() const override { return false; }

 private:
  std::shared_ptr<udp::socket> socket_;
  udp::endpoint client_;
};

// A TCP client: what is sent queues for the connection's writer, up to kMaxQueuedBytes.
class TcpClientLink final : public ClientLink {
 public:
  explicit TcpClientLink(const asio::any_io_executor& executor) : wake(executor) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  void send(std::string_view bytes) override {
    if (closed || queued_bytes + bytes.size() > kMaxQueuedBytes) return;
    queue.emplace_back(bytes);
    queued_bytes += bytes.size();
    wake.cancel();
  }
  bool is_stream() const override { return true; }

  std::deque<std::string> queue;
  std::size_t queued_bytes = 0;
  bool closed = false;
  asio::steady_timer wake;
};

// The allocation's handle on its relay socket: when the last copy goes (the allocation was
// removed), the socket is closed and its reader ends.
struct RelaySocketCloser {
  explicit RelaySocketCloser(std::shared_ptr<udp::socket> s) : socket(std::move(s)) {}
  RelaySocketCloser(const RelaySocketCloser&) = delete;
  RelaySocketCloser& operator=(const RelaySocketCloser&) = delete;
  std::shared_ptr<udp::socket> socket;
  ~RelaySocketCloser() {
    boost::system::error_code ignored;
    socket->close(ignored);
  }
};

struct Serving {
  TurnRelayServer server;
  std::shared_ptr<TurnService> service;
  std::shared_ptr<udp::socket> udp_socket;
  std::shared_ptr<tcp::acceptor> acceptor;
  std::size_t tcp_connections = 0;
  SteadyClock::duration housekeeping_period;
  // One receive buffer for the UDP loop and every relay reader: each reads with a synchronous
  // call on the strand and is done with the bytes before it waits again, so an idle allocation
  // holds no buffer of its own.
  std::vector<char> datagram_buffer = std::vector<char>(kDatagramBuffer);
};

asio::awaitable<void> relay_reader(std::weak_ptr<Serving> weak, std::shared_ptr<udp::socket> socket,
                                   std::string key) {
  for (;;) {
    {
      // The serving state is held only while a datagram is handled, not across the wait.
      const auto serving = weak.lock();
      if (!serving) break;
      std::vector<char>& buffer = serving->datagram_buffer;
      udp::endpoint peer;
      boost::system::error_code error;
      const std::size_t size = socket->receive_from(asio::buffer(buffer), peer, 0, error);
      if (error == asio::error::connection_refused) continue;  // an ICMP error of an earlier send
      if (!error) {
        if (!serving->service->handle_peer_datagram(key, peer, std::string_view(buffer.data(), size),
                                                    SteadyClock::now())) {
          break;
        }
        continue;
      }
      if (error != asio::error::would_block) break;
    }
    auto [wait_error] = co_await socket->async_wait(udp::socket::wait_read, kNoThrow);
    if (wait_error) break;
  }
}

// The UDP receive loop: datagrams are read while there are any, and waited for otherwise.
asio::awaitable<void> udp_loop(std::shared_ptr<Serving> serving) {
  std::vector<char>& buffer = serving->datagram_buffer;
  udp::socket& socket = *serving->udp_socket;
  const udp::endpoint local = socket.local_endpoint();
  udp::endpoint sender;
  const auto make_link = [&serving, &sender]() -> std::shared_ptr<ClientLink> {
    return std::make_shared<UdpClientLink>(serving->udp_socket, sender);
  };
  for (;;) {
    boost::system::error_code error;
    const std::size_t size = socket.receive_from(asio::buffer(buffer), sender, 0, error);
    if (error == asio::error::would_block) {
      auto [wait_error] = co_await socket.async_wait(udp::socket::wait_read, kNoThrow);
      if (wait_error) {
        if (!normal_end(wait_error)) LOG_ERROR("TURN/STUN UDP loop failed: {}", wait_error.message());
        break;
      }
      continue;
    }
    if (error == asio::error::connection_refused) continue;
    if (error) {
      if (!normal_end(error)) LOG_ERROR("TURN/STUN UDP loop failed: {}", error.message());
      break;
    }
    // One clock read per datagram serves the rate limit and every expiry the message touches.
    const ClientMessage message{make_link, false, sender, local, std::string_view(buffer.data(), size),
                                SteadyClock::now()};
    if (auto reply = serving->service->handle_stun_turn_message(message)) {
      socket.send_to(asio::buffer(*reply), sender, 0, error);
    }
  }
}

asio::awaitable<void> tcp_writer(std::shared_ptr<TcpClientLink> link, std::shared_ptr<tcp::socket> socket) {
  while (!link->closed) {
    if (link->queue.empty()) {
      co_await link->wake.async_wait(kNoThrow);
      continue;
    }
    std::string next = std::move(link->queue.front());
    link->queue.pop_front();
    link->queued_bytes -= next.size();
    auto [error, written] = co_await asio::async_write(*socket, asio::buffer(next), kNoThrow);
    if (error) break;
  }
  link->closed = true;
  boost::system::error_code ignored;
  socket->close(ignored);
}

// Closes the connection when the relay stops, when its allocation is gone, or when it has
// none and has been quiet for kTcpIdleTimeout.
asio::awaitable<void> tcp_watchdog(std::shared_ptr<Serving> serving, std::shared_ptr<TcpClientLink> link,
                                   std::shared_ptr<tcp::socket> socket, std::string key,
                                   std::shared_ptr<SteadyClock::time_point> last_message) {
  asio::steady_timer timer(socket->get_executor());
  bool had_allocation = false;
  while (!link->closed) {
    timer.expires_after(kTcpWatchPeriod);
    co_await timer.async_wait(kNoThrow);
    if (link->closed) break;
    const bool has_allocation = serving->server.allocations()->with_shared(key, [](const TurnAllocation&) {});
    had_allocation = had_allocation || has_allocation;
    const bool idle = !has_allocation && SteadyClock::now() - *last_message > kTcpIdleTimeout;
    if (!serving->server.is_running() || (had_allocation && !has_allocation) || idle) {
      boost::system::error_code ignored;
      socket->close(ignored);
      break;
    }
  }
}

asio::awaitable<void> tcp_connection(std::shared_ptr<Serving> serving, std::shared_ptr<tcp::socket> socket) {
  boost::system::error_code error;
  const tcp::endpoint remote = socket->remote_endpoint(error);
  const tcp::endpoint local = socket->local_endpoint(error);
  if (error) co_return;
  const udp::endpoint client = as_udp(remote);
  const udp::endpoint server = as_udp(local);
  const std::string key = TurnService::allocation_key(true, client, server);
  auto link = std::make_shared<TcpClientLink>(socket->get_executor());
  auto last_message = std::make_shared<SteadyClock::time_point>(SteadyClock::now());
  platform::spawn(socket->get_executor(), tcp_writer(link, socket));
  platform::spawn(socket->get_executor(), tcp_watchdog(serving, link, socket, key, last_message));
  LOG_DEBUG("TURN TCP connection from {}", remote.address().to_string());

  std::shared_ptr<ClientLink> shared_link = link;
  const auto* link_slot = &shared_link;
  const auto make_link = [link_slot] { return *link_slot; };
  StreamFramer framer;
  std::vector<char> buffer(kStreamReadBuffer);
  while (!link->closed) {
    auto [read_error, size] = co_await socket->async_read_some(asio::buffer(buffer), kNoThrow);
    if (read_error) {
      if (!normal_end(read_error)) LOG_DEBUG("TURN TCP connection from {}: {}", remote.address().to_string(), read_error.message());
      break;
    }
    framer.append(std::string_view(buffer.data(), size));
    const SteadyClock::time_point now = SteadyClock::now();
    *last_message = now;
    while (const auto frame = framer.next()) {
      const ClientMessage message{make_link, true, client, server, *frame, now};
      if (auto reply = serving->service->handle_stun_turn_message(message)) link->send(*reply);
    }
    if (framer.broken()) break;  // neither STUN nor ChannelData: the framing is lost
  }
  link->closed = true;
  link->wake.cancel();
  socket->close(error);
  serving->service->remove_allocation(key);
  --serving->tcp_connections;
}

asio::awaitable<void> tcp_accept_loop(std::shared_ptr<Serving> serving) {
  tcp::acceptor& acceptor = *serving->acceptor;
  for (;;) {
    auto [error, accepted] = co_await acceptor.async_accept(kNoThrow);
    if (error) {
      if (normal_end(error) || !acceptor.is_open()) break;
      LOG_ERROR("TURN TCP accept failed: {}", error.message());
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    if (serving->tcp_connections >= kMaxTcpConnections) continue;  // closed as it goes
    ++serving->tcp_connections;
    auto socket = std::make_shared<tcp::socket>(std::move(accepted));
    platform::spawn(acceptor.get_executor(), tcp_connection(serving, std::move(socket)));
  }
}

asio::awaitable<void> housekeeping_loop(std::shared_ptr<Serving> serving) {
  asio::steady_timer timer(serving->udp_socket->get_executor());
  while (serving->server.is_running()) {
    timer.expires_after(serving->housekeeping_period);
    co_await timer.async_wait(kNoThrow);
    if (!serving->server.is_running()) break;
    serving->service->housekeeping(SteadyClock::now());
  }
  boost::system::error_code ignored;
  serving->udp_socket->close(ignored);
  serving->acceptor->close(ignored);
  // The allocations go with the relay: their sockets close and their readers end.
  serving->server.allocations()->erase_if([&](const std::string&, const TurnAllocation&) {
    serving->server.stats()->allocation_removed();
    return true;
  });
}

std::string url_host_of(const ip::address& address) {
  return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

}  // namespace

std::optional<platform::Error> TurnRelayServer::start(asio::any_io_executor executor,
                                                      const TurnServeOptions& options) {
  if (is_running()) return platform::Error("the TURN/STUN relay is already running");
  const ip::address relayed_ip = options.public_ip.value_or(options.listen);
  if (relayed_ip.is_unspecified()) {
    LOG_ERROR("TURN/STUN relay: listening on {} needs a public IP for the relayed addresses",
              options.listen.to_string());
    return platform::Error("the TURN/STUN relay listens on the unspecified address without a public IP");
  }
  const asio::any_io_executor strand = platform::new_strand(executor);
  auto serving = std::make_shared<Serving>(Serving{*this, nullptr, nullptr, nullptr, 0, options.housekeeping_period});

  boost::system::error_code error;
  const udp::endpoint udp_at(options.listen, config_.stun_port);
  auto udp_socket = std::make_shared<udp::socket>(strand);
  udp_socket->open(udp_at.protocol(), error);
  if (!error) udp_socket->bind(udp_at, error);
  if (!error) udp_socket->non_blocking(true, error);
  if (error) {
    LOG_ERROR("TURN/STUN relay: cannot bind UDP {}:{}: {}", options.listen.to_string(), config_.stun_port,
              error.message());
    return platform::Error("cannot bind the TURN/STUN UDP socket", {error.message()});
  }
  const tcp::endpoint tcp_at(options.listen, config_.tcp_port);
  auto acceptor = std::make_shared<tcp::acceptor>(strand);
  acceptor->open(tcp_at.protocol(), error);
  if (!error) acceptor->set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor->bind(tcp_at, error);
  if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    LOG_ERROR("TURN/STUN relay: cannot bind TCP {}:{}: {}", options.listen.to_string(), config_.tcp_port,
              error.message());
    return platform::Error("cannot bind the TURN TCP listener", {error.message()});
  }
  serving->udp_socket = std::move(udp_socket);
  serving->acceptor = std::move(acceptor);

  std::weak_ptr<Serving> weak = serving;
  RelaySocketOpener opener = [strand, weak](const udp::endpoint& at, const std::string& key,
                                            boost::system::error_code& open_error) -> std::shared_ptr<udp::socket> {
    auto socket = std::make_shared<udp::socket>(strand);
    socket->open(at.protocol(), open_error);
    if (!open_error) socket->bind(at, open_error);
    if (!open_error) socket->non_blocking(true, open_error);
    if (open_error) return nullptr;
    platform::spawn(strand, relay_reader(weak, socket, key));
    auto closer = std::make_shared<RelaySocketCloser>(socket);
    return std::shared_ptr<udp::socket>(closer, socket.get());
  };
  TurnServiceOptions service_options{options.listen,
                                     relayed_ip,
                                     options.allow_loopback_peers,
                                     options.rate_limit_count,
                                     options.rate_limit_window,
                                     options.nonce_period};
  serving->service = std::make_shared<TurnService>(*this, std::move(service_options), std::move(opener));

  set_public_address(url_host_of(relayed_ip));
  set_running(true);
  LOG_INFO("TURN/STUN relay serving on {} (UDP {}, TCP {}), relay ports {}-{}, public address {}",
           options.listen.to_string(), config_.stun_port, config_.tcp_port, config_.relay_port_min,
           config_.relay_port_max, relayed_ip.to_string());
  platform::spawn(strand, udp_loop(serving));
  platform::spawn(strand, tcp_accept_loop(serving));
  platform::spawn(strand, housekeeping_loop(serving));
  return std::nullopt;
}

}  // namespace networking::turn_relay
