/*
 * Owns the process-wide request metrics and writes them in the Prometheus text format. The three
 * families are created together on first use in one registry, and the accessors hand out
 * references to them. On a scrape, the handler collects a snapshot from its registry,
 * SerializeExposition turns it into text, and that becomes the response. The serializer is written
 * by hand to control label order and number format. Sample lines go through AppendSample, which
 * relies on AppendEscaped and AppendNumber.
 */
#include "internal/metrics/metrics.h"

#include <prometheus/metric_family.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <utility>

namespace ostrane::metrics {
namespace {

using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::Task;

constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

// The registry owns the families; the raw pointers stay valid as long as it lives.
struct Families {
  std::shared_ptr<prometheus::Registry> registry;
  prometheus::Family<prometheus::Counter>* total;
  prometheus::Family<prometheus::Histogram>* duration;
  prometheus::Family<prometheus::Counter>* errors;
};

// Built once, on the first call, and thread-safe as a function-local static. Building it per call
// would give each caller separate families whose counts never meet.
const Families& families() {
  static const Families f = [] {
    Families out;
    out.registry = std::make_shared<prometheus::Registry>();
    out.total = &prometheus::BuildCounter()
                     .Name("ostrane_requests_total")
                     .Help("Total number of proxy requests.")
                     .Register(*out.registry);
    out.duration = &prometheus::BuildHistogram()
                        .Name("ostrane_request_duration_seconds")
                        .Help("End-to-end proxy request duration in seconds.")
                        .Register(*out.registry);
    out.errors = &prometheus::BuildCounter()
                      .Name("ostrane_request_errors_total")
                      .Help("Total number of proxy request errors by error type.")
                      .Register(*out.registry);
    return out;
  }();
  return f;
}

// Takes the registry by reference, so the handler holding it must outlive the task.
Task<void> ServeExposition(const std::shared_ptr<prometheus::Registry>& registry, Request&,
                           ResponseWriter& w) {
  std::string body = SerializeExposition(registry->Collect());
  platform::http::WriteText(w, 200, kExpositionContentType, body);
  co_return;
}

// Labels are written in the order the families declare them (method, path,
// status, provider, error_type), not alphabetically; "le" goes last.
int LabelRank(const std::string& name) {
  static constexpr std::string_view kOrder[] = {"method",   "path",       "status",
                                                "provider", "error_type", "le"};
  for (size_t i = 0; i < std::size(kOrder); ++i) {
    if (name == kOrder[i]) {
      return static_cast<int>(i);
    }
  }
  return static_cast<int>(std::size(kOrder)) - 1;  // unknown labels before "le"
}

// Writes the shortest text that reads back as the same double: 0.005 stays "0.005" and 1000000
// becomes "1e+06". Infinities and NaN are handled first because to_chars would spell them "inf"
// and "nan", not as the format does.
void AppendNumber(std::string& out, double v) {
  if (v == std::numeric_limits<double>::infinity()) {
    out += "+Inf";
    return;
  }
  if (v == -std::numeric_limits<double>::infinity()) {
    out += "-Inf";
    return;
  }
  // Only NaN differs from itself.
  if (v != v) {
    out += "NaN";
    return;
  }
  // The shortest form of a double takes at most 24 characters, so the conversion fits and its
  // error code needs no check.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, res.ptr);
}

// Backslash and newline are escaped everywhere, since a raw newline would end the line early.
// Quotes are escaped only in label values, which are quoted; help text is not.
void AppendEscaped(std::string& out, const std::string& s, bool quote_too) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote_too && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// Writes one line, such as name_bucket{method="GET",le="0.5"} 3. A null le means the sample is no
// histogram bucket; with no labels either, the braces are left out.
void AppendSample(std::string& out, const std::string& name, std::string_view suffix,
                  const std::vector<prometheus::ClientMetric::Label>& labels, const std::string* le,
                  double value) {
  out += name;
  out += suffix;
  if (!labels.empty() || le != nullptr) {
    out += '{';
    bool first = true;
    for (const auto& l : labels) {
      if (!first) {
        out += ',';
      }
      first = false;
      out += l.name;
      out += "=\"";
      AppendEscaped(out, l.value, true);
      out += '"';
    }
    if (le != nullptr) {
      if (!first) {
        out += ',';
      }
      out += "le=\"";
      // Needs no escaping, as it comes from AppendNumber.
      out += *le;
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  AppendNumber(out, value);
  out += '\n';
}

}  // namespace

std::string SerializeExposition(const std::vector<prometheus::MetricFamily>& families) {
  std::string out;
  out.reserve(4096);
  for (const auto& f : families) {
    // A family without samples is skipped whole, so no HELP or TYPE line stands alone.
    if (f.metric.empty()) {
      continue;
    }
    out += "# HELP ";
    out += f.name;
    out += ' ';
    AppendEscaped(out, f.help, false);
    out += "\n# TYPE ";
    out += f.name;
    switch (f.type) {
      case prometheus::MetricType::Counter:
        out += " counter\n";
        break;
      case prometheus::MetricType::Gauge:
        out += " gauge\n";
        break;
      case prometheus::MetricType::Histogram:
        out += " histogram\n";
        break;
      case prometheus::MetricType::Summary:
        out += " summary\n";
        break;
      default:
        out += " untyped\n";
        break;
    }
    for (const auto& m : f.metric) {
      // Sorted on a copy, as the input is const. The stable sort keeps labels of equal rank in the
      // order they came.
      auto labels = m.label;
      std::stable_sort(labels.begin(), labels.end(), [](const auto& a, const auto& b) {
        return LabelRank(a.name) < LabelRank(b.name);
      });
      switch (f.type) {
        case prometheus::MetricType::Counter:
          AppendSample(out, f.name, "", labels, nullptr, m.counter.value);
          break;
        case prometheus::MetricType::Gauge:
          AppendSample(out, f.name, "", labels, nullptr, m.gauge.value);
          break;
        case prometheus::MetricType::Histogram: {
          // Bucket counts are already cumulative in the snapshot, so they are written as they are;
          // an infinite bound comes out as "+Inf".
          for (const auto& b : m.histogram.bucket) {
            std::string le;
            AppendNumber(le, b.upper_bound);
            AppendSample(out, f.name, "_bucket", labels, &le,
                         static_cast<double>(b.cumulative_count));
          }
          AppendSample(out, f.name, "_sum", labels, nullptr, m.histogram.sample_sum);
          AppendSample(out, f.name, "_count", labels, nullptr,
                       static_cast<double>(m.histogram.sample_count));
          break;
        }
        default:
          AppendSample(out, f.name, "", labels, nullptr, m.untyped.value);
          break;
      }
    }
  }
  return out;
}

namespace {}  // namespace

// Whichever accessor is called first creates all the families, so their order of use does not
// matter.
std::shared_ptr<prometheus::Registry> Registry() { return families().registry; }
prometheus::Family<prometheus::Counter>& RequestsTotal() { return *families().total; }
prometheus::Family<prometheus::Histogram>& RequestDuration() { return *families().duration; }
prometheus::Family<prometheus::Counter>& RequestErrors() { return *families().errors; }

// Upper bounds in seconds, which must stay in ascending order. The duration family holds none
// itself: prometheus-cpp takes them when a histogram is added. A 0.3 second request counts from
// the 0.5 bucket upwards; one over 10 seconds falls only under "+Inf".
const prometheus::Histogram::BucketBoundaries& DurationBuckets() {
  static const prometheus::Histogram::BucketBoundaries kBuckets = {
      0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return kBuckets;
}

// Gives the error label for a status, empty below 400. The exact matches must precede the range
// test, which would swallow them: 401 and 429 have their own names, 404 is "client_error", 502
// "server_error".
std::string_view errorType(int status) {
  if (status < 400) {
    return {};
  }
  if (status == 401) {
    return "authentication_error";
  }
  if (status == 429) {
    return "rate_limit_error";
  }
  if (status < 500) {
    return "client_error";
  }
  return "server_error";
}

// The closure shares ownership of the registry, which must not be null, as each scrape
// dereferences it.
Handler ExpositionHandler(std::shared_ptr<prometheus::Registry> registry) {
  return [registry = std::move(registry)](Request& req, ResponseWriter& w) {
    return ServeExposition(registry, req, w);
  };
}

}  // namespace ostrane::metrics
