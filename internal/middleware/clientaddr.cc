/*
 * Rewrites req.remote_addr from proxy headers before the next handler runs. ClientAddress builds
 * the wrapper, ServeClientAddress handles each request, and ClientAddressFromHeaders picks one
 * candidate, trims it and validates it; an empty result leaves the address as it was.
 */
#include "internal/middleware/clientaddr.h"

#include <arpa/inet.h>

#include <string>

namespace ostrane::middleware {
namespace {

using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::Task;

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A bare IPv4 or IPv6 address (no port, brackets or zone).
bool IsIP(std::string_view s) {
  // The length limit keeps the text and its terminator inside buf.
  if (s.empty() || s.size() > INET6_ADDRSTRLEN) {
    return false;
  }
  char buf[INET6_ADDRSTRLEN + 1];
  s.copy(buf, s.size());
  buf[s.size()] = '\0';
  // Sixteen bytes hold an IPv6 address, the larger of the two results.
  unsigned char addr[16];
  return inet_pton(AF_INET, buf, addr) == 1 || inet_pton(AF_INET6, buf, addr) == 1;
}

Task<void> ServeClientAddress(const Handler& next, Request& req, ResponseWriter& w) {
  std::string_view ip = ClientAddressFromHeaders(req.headers);
  if (!ip.empty()) {
    req.remote_addr.assign(ip);
  }
  co_await next(req, w);
}

}  // namespace

std::string_view ClientAddressFromHeaders(const platform::http::Headers& headers) {
  std::string_view ip = headers.Get("True-Client-IP");
  if (ip.empty()) {
    ip = headers.Get("X-Real-IP");
  }
  if (ip.empty()) {
    ip = headers.Get("X-Forwarded-For");
    // Without a comma, find gives npos and substr keeps the whole value.
    ip = ip.substr(0, ip.find(','));
  }
  ip = TrimSpace(ip);
  // An invalid value ends the choice; later headers are not tried.
  return IsIP(ip) ? ip : std::string_view();
}

platform::http::Middleware ClientAddress() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& req, ResponseWriter& w) {
      return ServeClientAddress(next, req, w);
    };
  };
}

}  // namespace ostrane::middleware
