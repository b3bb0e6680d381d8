#pragma once
// The request metrics middleware: counts and times every request that its
// handler completes (a request whose handler throws is not counted).

#include <string>

#include "platform/http/http.h"

namespace ostrane::metrics {

// `provider_label` is the fixed value of the provider label of
// "ostrane_requests_total". The path label is the matched route's pattern
// ("/v1/admin/policies/{id}") or "unmatched", and a method outside the
// standard ones is "OTHER", so that no request can add series at will.
platform::http::Middleware Middleware(std::string provider_label);

// Wraps the real writer for one request and remembers the last status the
// handler passed to WriteHeader. Everything else is forwarded, flushes
// included, so streamed answers pass through event by event.
class responseWriter final : public platform::http::ResponseWriter {
 public:
  explicit responseWriter(platform::http::ResponseWriter& inner) : inner_(inner) {}

  platform::http::Headers& header() override { return inner_.header(); }
  // Records the status of every call, so the label is the last one passed.
  void WriteHeader(int status) override {
    status_ = status;
    inner_.WriteHeader(status);
  }
  void Write(std::string_view data) override { inner_.Write(data); }
  bool CanFlush() const override { return inner_.CanFlush(); }
  platform::http::Task<Error> Flush() override { return inner_.Flush(); }
  int status() const override { return inner_.status(); }
  bool committed() const override { return inner_.committed(); }

  // The recorded status, or 200 when the handler wrote none.
  int code() const { return status_ == 0 ? 200 : status_; }
  std::string statusCode() const { return std::to_string(code()); }

 private:
  platform::http::ResponseWriter& inner_;
  int status_ = 0;
};

}  // namespace ostrane::metrics
