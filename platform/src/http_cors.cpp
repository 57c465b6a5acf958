/*
 * Implements the CORS layer that the router switches on: browser preflights are recognised and
 * answered with wildcard allow headers, and every other finished answer gets wildcard origin and
 * expose headers.
 */
#include "platform/http_cors.hpp"

#include "platform/http_router.hpp"

namespace platform {

namespace http = boost::beast::http;

bool PermissiveCors::is_preflight(const http::request_header<>& head) {
  return head.method() == http::verb::options && head.count(http::field::origin) != 0 &&
         head.count(http::field::access_control_request_method) != 0;
}

Response PermissiveCors::preflight_response(const http::request_header<>& head) {
  Response response;
  response.headers.set(http::field::access_control_allow_origin, "*");
  response.headers.set(http::field::access_control_allow_methods, "*");
  // Browsers never let "*" cover Authorization, so the requested names are echoed instead.
  auto requested = head.find(http::field::access_control_request_headers);
  response.headers.set(http::field::access_control_allow_headers,
                       requested != head.end() ? requested->value() : "*");
  // The allowed-headers value echoes this request, so caches must key on
  // Access-Control-Request-Headers or one preflight's answer could be reused for a different
  // header list.
  response.headers.set(http::field::vary, "Access-Control-Request-Headers");
  return response;
}

void PermissiveCors::add_headers(Response& response) {
  response.headers.set(http::field::access_control_allow_origin, "*");
  response.headers.set(http::field::access_control_expose_headers, "*");
}

}  // namespace platform
