#pragma once
// GET /healthz: always 200 with {"status":"ok","timestamp":<UTC, whole
// seconds>}. It checks no dependency.

#include <chrono>
#include <functional>

#include "platform/http/http.h"

namespace ostrane::health {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The health answer at the current time.
platform::http::Task<void> Handler(platform::http::Request& req, platform::http::ResponseWriter& w);

// The health handler reading time from `now` (tests inject a fixed clock).
platform::http::Handler NewHandler(Clock now);

}  // namespace ostrane::health
