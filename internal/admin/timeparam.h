#pragma once
// RFC 3339 date-times as the log and cost queries take them:
// 2026-01-15T10:00:00Z, with an optional fraction and a numeric offset.

#include <chrono>
#include <optional>
#include <string_view>

namespace ostrane::admin {

// nullopt when `s` is not a valid RFC 3339 date-time ("T" separator, "Z" or
// ±hh:mm offset, fields within their calendar ranges).
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s);

}  // namespace ostrane::admin
