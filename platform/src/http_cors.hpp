// The permissive cross-origin layer of the HTTP server: any origin, method and request header
// is allowed and every response header is exposed.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

namespace platform {

struct Response;

// Stateless: one value serves every connection on every thread. Credentials are never allowed,
// which is what lets the wildcard "*" stand for "any" in each header.
class PermissiveCors {
 public:
  // A browser's preflight: OPTIONS carrying an Origin and an Access-Control-Request-Method.
  static bool is_preflight(const boost::beast::http::request_header<>& head);

  // The answer to a preflight, whatever path it names: 200, empty, allowing everything.
  static Response preflight_response(const boost::beast::http::request_header<>& head);

  // Adds the headers every other answer carries.
  static void add_headers(Response& response);
};

}  // namespace platform
