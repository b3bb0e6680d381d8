#pragma once
// Request metrics of the service: three families registered once in the
// process registry, and the handler that serves the registry in the
// Prometheus text exposition format.
//
// Thread-safety: the families are created on first use (thread-safe) and
// never removed; increments and observations are atomic.

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"

namespace ostrane::metrics {

// The process's metric registry, holding the three families below.
std::shared_ptr<prometheus::Registry> Registry();

// "ostrane_requests_total"{method, path, status, provider}
prometheus::Family<prometheus::Counter>& RequestsTotal();
// "ostrane_request_duration_seconds"{method, path, status}
prometheus::Family<prometheus::Histogram>& RequestDuration();
// "ostrane_request_errors_total"{method, path, error_type}
prometheus::Family<prometheus::Counter>& RequestErrors();

// Upper bounds of the duration buckets, in seconds (+Inf implied).
const prometheus::Histogram::BucketBoundaries& DurationBuckets();

// The error_type label of a status: empty below 400.
std::string_view errorType(int status);

// The text exposition format (0.0.4) with labels in their declared order.
std::string SerializeExposition(const std::vector<prometheus::MetricFamily>& families);

// GET handler for the metrics path: the text exposition of `registry`.
platform::http::Handler ExpositionHandler(
    std::shared_ptr<prometheus::Registry> registry = Registry());

}  // namespace ostrane::metrics
