/*
 * Answers health requests with a fixed "ok" and a timestamp, taken from the system clock or from a
 * clock given by the caller.
 */
#include "internal/health/health.h"

#include <utility>

#include "platform/json/time.h"
#include "platform/json/writer.h"

namespace ostrane::health {
namespace {

using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::Task;

void WriteHealth(ResponseWriter& w, std::chrono::system_clock::time_point now) {
  platform::json::Writer j;
  j.BeginObject()
      .Field("status", "ok")
      .Field("timestamp", platform::json::FormatRFC3339Seconds(now))
      .EndObject()
      .Finish();
  platform::http::WriteText(w, 200, "application/json", j.str());
}

Task<void> ServeHealth(const Clock& now, Request&, ResponseWriter& w) {
  WriteHealth(w, now());
  co_return;
}

}  // namespace

Task<void> Handler(Request&, ResponseWriter& w) {
  WriteHealth(w, std::chrono::system_clock::now());
  co_return;
}

// `now` must hold a callable, since it is called without a check. ServeHealth refers to the clock
// inside the returned handler, so that handler must outlive the tasks it starts.
platform::http::Handler NewHandler(Clock now) {
  return
      [now = std::move(now)](Request& req, ResponseWriter& w) { return ServeHealth(now, req, w); };
}

}  // namespace ostrane::health
