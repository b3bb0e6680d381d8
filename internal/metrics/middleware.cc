#include "internal/metrics/middleware.h"

#include <chrono>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/metrics/metrics.h"

namespace ostrane::metrics {
namespace {

using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::Task;

// The children of the three families for one (provider, method, path,
// status). Children are never removed, so the pointers stay valid.
struct Children {
  prometheus::Counter* total;
  prometheus::Histogram* duration;
  prometheus::Counter* errors;  // nullptr below 400
};

struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Resolving a child through the family builds a label map and takes the
// family's mutex; each I/O thread keeps its own lock-free cache instead.
// Labels are bounded (route patterns, known methods), but the cache is
// bounded as well and simply restarts when full.
constexpr size_t kMaxCached = 4096;

// Series are never dropped, so every label value must come from a fixed set:
// the path label is the matched route's pattern, never the raw path (which
// anyone can vary without limit, unauthenticated 404s included), and an
// unknown method counts as one.
constexpr std::string_view kUnmatchedPath = "unmatched";
constexpr std::string_view kOtherMethod = "OTHER";

std::string_view PathLabel(const Request& req) {
  return req.route.empty() ? kUnmatchedPath : req.route;
}

std::string_view MethodLabel(std::string_view method) {
  static constexpr std::string_view kKnown[] = {"GET",    "HEAD",    "POST",  "PUT",    "PATCH",
                                                "DELETE", "OPTIONS", "TRACE", "CONNECT"};
  for (std::string_view m : kKnown) {
    if (m == method) {
      return m;
    }
  }
  return kOtherMethod;
}

Children Resolve(std::string_view provider, std::string_view method_sv, std::string_view path_sv,
                 int code) {
  const std::string status = std::to_string(code);
  const std::string method(method_sv);
  const std::string path(path_sv);
  Children c;
  c.total = &RequestsTotal().Add({{"method", method},
                                  {"path", path},
                                  {"status", status},
                                  {"provider", std::string(provider)}});
  c.duration = &RequestDuration().Add({{"method", method}, {"path", path}, {"status", status}},
                                      DurationBuckets());
  c.errors = nullptr;
  if (std::string_view et = errorType(code); !et.empty()) {
    c.errors =
        &RequestErrors().Add({{"method", method}, {"path", path}, {"error_type", std::string(et)}});
  }
  return c;
}

const Children& Lookup(std::string_view provider, std::string_view method, std::string_view path,
                       int code) {
  thread_local std::unordered_map<std::string, Children, KeyHash, std::equal_to<>> cache;
  thread_local std::string key;
  key.clear();
  key.append(provider).push_back('\x1f');
  key.append(method).push_back('\x1f');
  key.append(std::to_string(code)).push_back('\x1f');
  key.append(path);
  if (auto it = cache.find(std::string_view(key)); it != cache.end()) {
    return it->second;
  }
  if (cache.size() >= kMaxCached) {
    cache.clear();
  }
  return cache.emplace(key, Resolve(provider, method, path, code)).first->second;
}

Task<void> ServeMetrics(const std::string& provider, const Handler& next, Request& req,
                        ResponseWriter& w) {
  const auto start = std::chrono::steady_clock::now();
  responseWriter rw(w);
  co_await next(req, rw);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const Children& c = Lookup(provider, MethodLabel(req.method), PathLabel(req), rw.code());
  c.total->Increment();
  c.duration->Observe(seconds);
  if (c.errors != nullptr) {
    c.errors->Increment();
  }
}

}  // namespace

platform::http::Middleware Middleware(std::string provider_label) {
  // Touch the families now so the first request does not create them.
  (void)Registry();
  return [provider = std::move(provider_label)](Handler next) -> Handler {
    return [provider, next = std::move(next)](Request& req, ResponseWriter& w) {
      return ServeMetrics(provider, next, req, w);
    };
  };
}

}  // namespace ostrane::metrics
