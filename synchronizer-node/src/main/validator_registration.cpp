/*
 * Registers the node directly with validators named by URL and keeps them informed.
 * register_with_validators builds the registration document from the node's info under the read
 * lock and posts it to each URL through register_with. It records a Connected link for every
 * acceptance through record_direct_link, and only after the read guard ends does it take the write
 * lock to mark the node Connected. validator_heartbeat_task posts a fixed heartbeat to each URL on
 * every tick through beat; a refusal mentioning "not registered" is answered with a shorter
 * document that carries no capabilities. The request URL keeps its user information, while every
 * URL that reaches a log line, including inside client error texts, is masked.
 */
#include "synchronizer_node/main/validator_registration.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include "platform/http_client.hpp"
#include "platform/interval_timer.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "synchronizer_node/main/log_target.hpp"

namespace synchronizer_node {
namespace {

using platform::Json;

constexpr std::string_view kRegisterPath = "/synchronizers/register";
constexpr std::string_view kHeartbeatPath = "/synchronizers/heartbeat";
// A refusal body holding these words (exact bytes) asks for a new registration.
constexpr std::string_view kNotRegistered = "not registered";

// Works byte by byte; the cast through unsigned char keeps bytes above 0x7F from reaching tolower
// as negative values.
std::string lower_ascii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered;
}

// Strips only spaces and tabs; an empty or all-blank input gives an empty view. Example: " a\t"
// gives "a".
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The charset parameter of a Content-Type value, unquoted; nothing when it names none.
std::optional<std::string> charset_of(std::string_view content_type) {
  // Walks the parameters between semicolons and never looks at the media type before the first
  // ';'. Example: "text/plain; Charset=\"latin1\"" yields the parameter Charset="latin1"; its name
  // matches case-insensitively, and latin1 is returned. The first charset parameter wins, and a
  // parameter without '=' is skipped.
  std::size_t start = content_type.find(';');
  while (start != std::string_view::npos) {
    const std::size_t end = content_type.find(';', start + 1);
    std::string_view parameter = trim(content_type.substr(
        start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1));
    const std::size_t equals = parameter.find('=');
    if (equals != std::string_view::npos &&
        lower_ascii(trim(parameter.substr(0, equals))) == "charset") {
      std::string_view value = trim(parameter.substr(equals + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
    // end is npos after the last parameter, which ends the loop.
    start = end;
  }
  return std::nullopt;
}

// Copies each valid UTF-8 sequence and writes U+FFFD (EF BF BD) for each invalid step; the loop
// only moves on by step.length, so that length must be nonzero. The reserve is only a starting
// size, since replacements can make the text longer than the input.
std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const platform::Utf8Step step = platform::next_utf8_step(bytes);
    if (step.valid) {
      text.append(bytes.substr(0, step.length));
    } else {
      text.append("\xEF\xBF\xBD");
    }
    bytes.remove_prefix(step.length);
  }
  return text;
}

// The HTTP client's error text with the request URL in it masked like the URL itself.
std::string masked_error(std::string message, const std::string& url) {
  // Without user information, the masked URL equals the URL and the message is returned untouched.
  const std::string masked = platform::mask_url_userinfo(url);
  if (masked == url) return message;
  // The search resumes after the inserted masked text, so text inside the replacement is never
  // matched again.
  for (std::size_t at = message.find(url); at != std::string::npos;
       at = message.find(url, at + masked.size())) {
    message.replace(at, url.size(), masked);
  }
  return message;
}

std::string request_url(std::string_view validator_url, std::string_view path) {
  return std::string(validator_base_url(validator_url)) + std::string(path);
}

// The document carries the capabilities and peer_id from info, together with the endpoint, region
// and id passed in.
std::string registration_document(const node::SynchronizerInfo& info,
                                  const std::string& synchronizer_id,
                                  const std::string& public_endpoint, const std::string& region) {
  const node::SynchronizerCapabilities& capabilities = info.capabilities;
  return platform::write_json(Json{{"capabilities",
                                    {{"bandwidth_mbps", capabilities.bandwidth_mbps},
                                     {"max_sessions", capabilities.max_sessions},
                                     {"storage_gb", capabilities.storage_gb}}},
                                   {"endpoint", public_endpoint},
                                   {"peer_id", info.peer_id},
                                   {"region", region},
                                   {"sync_id", synchronizer_id}});
}

// One validator of the registration pass; true when it accepted.
boost::asio::awaitable<bool> register_with(platform::HttpClient& http, const std::string& url,
                                           std::string document,
                                           std::chrono::milliseconds timeout) {
  // target keeps the user information for the request itself; shown is the masked form used in
  // logs.
  const std::string target = request_url(url, kRegisterPath);
  const std::string shown = platform::mask_url_userinfo(url);
  platform::HttpResult answer = co_await http.post_json(target, std::move(document), timeout);
  if (!answer) {
    // The client's message contains target, not url, so target is the text masked inside it.
    LOG_ERROR("Failed to connect to {}: {}", shown, masked_error(answer.error().message, target));
    co_return false;
  }
  if (!answer->success()) {
    LOG_ERROR("Failed to register with {}: HTTP {}", shown,
              platform::format_status(answer->status));
    co_return false;
  }
  LOG_INFO("Registered with validator: {}", shown);
  // The accepted body is logged as text decoded by its Content-Type charset.
  LOG_INFO("  Response: {}", decode_body_text(answer->body, answer->content_type));
  co_return true;
}

void record_direct_link(node::SynchronizerNode& node, const std::string& url) {
  // Nothing feeds a direct link: the receiving end goes at once, so a send on it fails.
  auto channel = platform::make_channel<networking::SessionMessage>(node::kLinkChannelCapacity);
  node::ValidatorConnection link{url, url,
                                 node::ConnectionStatus{node::ConnectionStatus::Connected{}},
                                 std::move(channel.first), std::chrono::system_clock::now()};
  // The link is keyed by the URL as typed, so a URL given twice leaves one link: the later one
  // replaces the earlier.
  node.validator_links.insert_or_assign(url, std::move(link));
}

// One validator of a heartbeat pass.
boost::asio::awaitable<void> beat(platform::HttpClient& http, const std::string& url,
                                  const std::string& heartbeat, const std::string& reregistration,
                                  const std::string& public_endpoint,
                                  std::chrono::milliseconds timeout) {
  const std::string target = request_url(url, kHeartbeatPath);
  const std::string shown = platform::mask_url_userinfo(url);
  // A transport failure is logged and the pass goes on to the next validator; a 2xx answer is
  // silent.
  platform::HttpResult answer = co_await http.post_json(target, heartbeat, timeout);
  if (!answer) {
    LOG_ERROR("Heartbeat failed for {}: {}", shown, masked_error(answer.error().message, target));
    co_return;
  }
  if (answer->success()) co_return;
  const std::string text = decode_body_text(answer->body, answer->content_type);
  // Only a refusal whose decoded body contains the exact lowercase phrase goes further; any other
  // refusal is dropped without a log line.
  if (text.find(kNotRegistered) == std::string::npos) co_return;

  const std::string register_target = request_url(url, kRegisterPath);
  // The re-registration goes to the register path with the reduced document, and its outcome is
  // only logged.
  platform::HttpResult registered =
      co_await http.post_json(register_target, reregistration, timeout);
  if (!registered) {
    LOG_WARN("Re-registration with {} failed: {}", shown,
             masked_error(registered.error().message, register_target));
  } else if (!registered->success()) {
    LOG_WARN("Re-registration with {} failed: HTTP {}", shown,
             platform::format_status(registered->status));
  } else {
    LOG_INFO("Re-registered with {} (endpoint: {})", shown, public_endpoint);
  }
}

}  // namespace

std::string_view validator_base_url(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

std::string decode_body_text(std::string_view body, std::string_view content_type) {
  const std::optional<std::string> charset = charset_of(content_type);
  // No charset, or "utf-8" or "utf8" in any letter case, takes the lossy UTF-8 path without ICU.
  if (!charset || lower_ascii(*charset) == "utf-8" || lower_ascii(*charset) == "utf8") {
    return lossy_utf8(body);
  }
  UErrorCode status = U_ZERO_ERROR;
  // A charset name ICU does not know fails here and falls back to lossy UTF-8.
  UConverter* converter = ucnv_open(charset->c_str(), &status);
  if (U_FAILURE(status)) return lossy_utf8(body);
  const icu::UnicodeString unicode(body.data(), static_cast<int32_t>(body.size()), converter,
                                   status);
  // The converter is closed before the status is checked, so it is released whether or not the
  // conversion succeeded.
  ucnv_close(converter);
  if (U_FAILURE(status)) return lossy_utf8(body);
  std::string text;
  unicode.toUTF8String(text);
  return text;
}

boost::asio::awaitable<void> register_with_validators(
    std::shared_ptr<node::SynchronizerNode> node, std::vector<std::string> validator_urls,
    std::string synchronizer_id, std::string public_endpoint, std::string region,
    std::chrono::milliseconds request_timeout) {
  LOG_INFO("Registering directly with {} validator(s)", validator_urls.size());
  platform::HttpClient http;
  {
    // The read guard lives only in this block, so it is released before the write lock below is
    // requested.
    auto info = co_await node->info.read();
    for (const std::string& url : validator_urls) {
      // A fresh document for each URL, because register_with takes it by value and moves it into
      // the request.
      std::string document = registration_document(*info, synchronizer_id, public_endpoint, region);
      const bool accepted = co_await register_with(http, url, std::move(document), request_timeout);
      if (accepted) record_direct_link(*node, url);
    }
  }
  // Counts every link in the map, not only those added in this pass.
  const std::size_t links = node->validator_links.size();
  // With no link, the status is left as it was.
  if (links == 0) co_return;
  auto info = co_await node->info.write();
  info->status = node::SynchronizerStatus::Connected;
  LOG_INFO("Status -> Connected ({} direct validator(s))", links);
}

boost::asio::awaitable<void> validator_heartbeat_task(
    std::vector<std::string> validator_urls, std::string synchronizer_id, std::string peer_id,
    std::string public_endpoint, std::string region, std::chrono::milliseconds period,
    std::chrono::milliseconds request_timeout) {
  // active_sessions is always sent as 0; both bodies are built once and reused on every tick.
  const std::string heartbeat =
      platform::write_json(Json{{"active_sessions", 0}, {"sync_id", synchronizer_id}});
  // Unlike the start-up document, this one carries no capabilities.
  const std::string reregistration = platform::write_json(Json{{"endpoint", public_endpoint},
                                                               {"peer_id", peer_id},
                                                               {"region", region},
                                                               {"sync_id", synchronizer_id}});
  platform::HttpClient http;
  // The timer runs on the coroutine's own executor.
  platform::IntervalTimer timer(co_await boost::asio::this_coro::executor, period);
  for (;;) {
    co_await timer.tick();
    // Validators are served one after another, so a slow one delays the rest by up to
    // request_timeout, or twice that when it also re-registers.
    for (const std::string& url : validator_urls) {
      co_await beat(http, url, heartbeat, reregistration, public_endpoint, request_timeout);
    }
  }
}

}  // namespace synchronizer_node
