#pragma once
// Client address behind proxies: replaces the request's remote address with
// the first non-empty of True-Client-IP, X-Real-IP or the first entry of
// X-Forwarded-For, when that value is an IP address. Otherwise the peer's
// address is kept.

#include <string_view>

#include "platform/http/http.h"

namespace ostrane::middleware {

platform::http::Middleware ClientAddress();

// The address the headers name, or empty when they name none or the chosen
// value is not an IPv4/IPv6 address.
std::string_view ClientAddressFromHeaders(const platform::http::Headers& headers);

}  // namespace ostrane::middleware
