/*
 * Matches incoming request heads to registered handlers and turns every non-match into a refusal
 * response. Routes are registered through route, layer and on_refusal, and only read afterwards by
 * the const methods. resolve yields either a finished answer (preflight, 404, 405, bad path) or a
 * handler plus any wildcard capture. respond then runs that handler. refuse and finish are the
 * common exit, so the refusal writer and the CORS headers apply to every answer the router builds.
 */
#include "platform/http_router.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <exception>
#include <stdexcept>
#include <utility>

#include "platform/log.hpp"
#include "platform/text.hpp"

namespace platform {

namespace {

constexpr std::string_view kLogTarget = "platform::http_server";

namespace http = boost::beast::http;

// The path of a request target: origin-form "/p?q" gives "/p"; absolute-form
// "http://host/p?q" (which servers must accept) gives its path, "/" when it has none.
// Anything else ("*", garbage) gives an empty path that no route matches.
std::string_view target_path(std::string_view target) {
  // find gives npos when there is no query, and substr(0, npos) keeps the whole target; "/a/b?x=1"
  // gives "/a/b".
  if (target.starts_with('/')) return target.substr(0, target.find('?'));
  auto absolute = boost::urls::parse_absolute_uri(target);
  if (!absolute) return {};
  std::string_view path = absolute->encoded_path();
  return path.empty() ? std::string_view("/") : path;
}

}  // namespace

std::string_view Request::path() const { return target_path(head.target()); }

std::optional<std::string_view> Request::header(std::string_view name) const {
  auto it = head.find(name);
  if (it == head.end()) return std::nullopt;
  return it->value();
}

std::string_view Response::view(const Body& body) {
  if (const auto* text = std::get_if<std::string>(&body)) return *text;
  const auto& shared = std::get<SharedBody>(body);
  // A null SharedBody reads as an empty body.
  return shared ? std::string_view(*shared) : std::string_view();
}

Response Response::empty(http::status status) {
  Response response;
  response.status = status;
  return response;
}

Response Response::text(http::status status, std::string body) {
  Response response;
  response.status = status;
  response.content_type = "text/plain; charset=utf-8";
  response.body = std::move(body);
  return response;
}

// The status stays at Response's default.
Response Response::json(std::string body) {
  Response response;
  response.content_type = "application/json";
  response.body = std::move(body);
  return response;
}

Response default_refusal(Refusal refusal, std::string_view detail) {
  switch (refusal) {
    case Refusal::NotFound:
      return Response::empty(http::status::not_found);
    case Refusal::MethodNotAllowed:
      return Response::empty(http::status::method_not_allowed);
    case Refusal::BadPath:
      return Response::text(http::status::bad_request, "Invalid URL: " + std::string(detail));
    case Refusal::BodyTooLarge:
      return Response::text(http::status::payload_too_large,
                            "Failed to buffer the request body: length limit exceeded");
    case Refusal::BadBody:
      return Response::text(http::status::bad_request,
                            "Failed to buffer the request body: " + std::string(detail));
    // HandlerFailed, and any value outside the listed cases, ends in an empty 500.
    case Refusal::HandlerFailed:
      break;
  }
  return Response::empty(http::status::internal_server_error);
}

Router& Router::route(http::verb method, std::string_view pattern, Handler handler) {
  if (!pattern.starts_with('/')) {
    throw std::invalid_argument("route pattern must start with '/': " + std::string(pattern));
  }
  const std::size_t last_segment = pattern.rfind('/') + 1;
  const std::size_t star = pattern.find('*');
  if (star != std::string_view::npos &&
      (star != last_segment || pattern.find('*', star + 1) != std::string_view::npos)) {
    throw std::invalid_argument("a wildcard must be the whole last segment: " +
                                std::string(pattern));
  }
  const bool wildcard = star != std::string_view::npos;
  const std::string_view path = wildcard ? pattern.substr(0, star) : pattern;

  // An exact path and a wildcard with the same text are separate entries. Methods for the same
  // pattern accumulate on one entry, and a repeated verb throws below.
  auto entry = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.wildcard == wildcard && e.path == path;
  });
  if (entry == entries_.end()) {
    entry = entries_.insert(entries_.end(), Entry{std::string(path), wildcard, {}});
  }
  for (const auto& m : entry->methods) {
    if (m.verb == method) {
      throw std::invalid_argument("route defined twice: " + std::string(http::to_string(method)) +
                                  " " + std::string(pattern));
    }
  }
  entry->methods.push_back(Method{method, std::move(handler)});
  return *this;
}

Router& Router::layer(PermissiveCors) {
  cors_ = true;
  return *this;
}

Router& Router::on_refusal(RefusalWriter writer) {
  refusal_writer_ = std::move(writer);
  return *this;
}

const Router::Entry* Router::find(std::string_view path) const {
  const Entry* best = nullptr;
  for (const auto& entry : entries_) {
    if (!entry.wildcard) {
      if (entry.path == path) return &entry;
    } else if (path.size() > entry.path.size() && path.starts_with(entry.path) &&
               (best == nullptr || entry.path.size() > best->path.size())) {
      best = &entry;
    }
  }
  return best;
}

Router::Resolution Router::resolve(const http::request_header<>& head) const {
  Resolution resolution;
  // Preflights are answered before routing, so a path with no route still gets a preflight answer.
  if (cors_ && PermissiveCors::is_preflight(head)) {
    resolution.answer = PermissiveCors::preflight_response(head);
    return resolution;
  }

  const std::string_view path = target_path(head.target());
  const Entry* entry = find(path);
  if (entry == nullptr) {
    resolution.answer = refuse(Refusal::NotFound, {});
    return resolution;
  }
  const http::verb method = head.method();
  auto route = std::find_if(entry->methods.begin(), entry->methods.end(),
                            [&](const Method& m) { return m.verb == method; });
  // The 405 lists the entry's verbs in registration order, e.g. "GET, POST", in its Allow field.
  if (route == entry->methods.end()) {
    std::string allow;
    for (const auto& m : entry->methods) {
      if (!allow.empty()) allow += ", ";
      allow += http::to_string(m.verb);
    }
    Response response = refuse(Refusal::MethodNotAllowed, {});
    response.headers.set(http::field::allow, allow);
    resolution.answer = std::move(response);
    return resolution;
  }

  if (entry->wildcard) {
    // The capture is the rest of the path after the prefix, percent-decoded: "/files/a%20b"
    // captures "a b".
    auto encoded = boost::urls::make_pct_string_view(path.substr(entry->path.size()));
    if (!encoded) {
      resolution.answer = refuse(Refusal::BadPath, "malformed percent-encoding in the path");
      return resolution;
    }
    resolution.capture = encoded->decode();
    if (!is_valid_utf8(resolution.capture)) {
      resolution.answer = refuse(Refusal::BadPath, "the decoded path is not valid UTF-8");
      return resolution;
    }
  }
  resolution.handler = &route->handler;
  return resolution;
}

Response Router::refuse(Refusal refusal, std::string_view detail) const {
  // A custom writer's response still passes through finish, so refusals carry the CORS headers
  // too.
  return finish(refusal_writer_ ? refusal_writer_(refusal, detail)
                                : default_refusal(refusal, detail));
}

Response Router::finish(Response response) const {
  if (cors_) PermissiveCors::add_headers(response);
  return response;
}

boost::asio::awaitable<Response> Router::respond(const Handler& handler, Request request) const {
  try {
    // Only a handler's normal result is finished here. Any exception is logged, and the request
    // gets the HandlerFailed refusal (500 by default) below.
    co_return finish(co_await handler(std::move(request)));
  } catch (const std::exception& e) {
    LOG_ERROR("request handler failed: {}", e.what());
  } catch (...) {
    LOG_ERROR("request handler failed: an exception that is not a std::exception");
  }
  co_return refuse(Refusal::HandlerFailed, {});
}

}  // namespace platform
