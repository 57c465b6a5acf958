/*
 * Turns each SynchronizerEvent from a broadcast subscription into at most one log line,
 * dispatching on the event's variant alternative through the LogEvent visitor.
 */
#include "synchronizer_node/main/event_logger.hpp"

#include <variant>

#include "platform/log.hpp"
#include "platform/url.hpp"
#include "synchronizer_node/main/log_target.hpp"

namespace synchronizer_node {
namespace {

using Event = node::SynchronizerEvent;
using platform::mask_url_userinfo;

// Validator ids and endpoints may be URLs typed with a password in them: they are shown masked.
struct LogEvent {
  // Registered produces no line, but the visitor still needs an overload for it so that std::visit
  // covers every alternative.
  void operator()(const Event::Registered&) const {}
  void operator()(const Event::ValidatorAssigned& e) const {
    LOG_INFO("Validator assigned: {} at {}", mask_url_userinfo(e.validator_id),
             mask_url_userinfo(e.endpoint));
  }
  void operator()(const Event::ValidatorConnected& e) const {
    LOG_INFO("Connected to validator: {}", mask_url_userinfo(e.validator_id));
  }
  void operator()(const Event::ValidatorConnectionFailed& e) const {
    LOG_ERROR("Failed to connect to validator {}: {}", mask_url_userinfo(e.validator_id), e.error);
  }
  void operator()(const Event::SessionStarted& e) const {
    // Session ids are logged through to_string() and are not masked.
    LOG_INFO("Session started: {}", e.session_id.to_string());
  }
  void operator()(const Event::SessionEnded& e) const {
    LOG_INFO("Session ended: {}", e.session_id.to_string());
  }
};

}  // namespace

boost::asio::awaitable<void> event_logger_task(platform::BroadcastReceiver<Event> events) {
  for (;;) {
    boost::system::result<Event> event = co_await events.recv();
    // Any receive error ends the task without writing a log line.
    if (!event) co_return;
    std::visit(LogEvent{}, event->value);
  }
}

}  // namespace synchronizer_node
