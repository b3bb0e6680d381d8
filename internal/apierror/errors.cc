/*
 * Builds the errors a client sees and writes them as HTTP answers. The constructors fix type, code
 * and status and leave only the message to the caller; all of them go through Make. The result can
 * travel as a plain Error and be recovered from its payload, until WriteError turns it into
 * headers, status and a JSON body.
 */
#include "internal/apierror/errors.h"

#include <utility>

#include "platform/json/writer.h"

namespace ostrane::apierror {

namespace {

// Code comes before the message here but after it in APIError, and both are strings, so a swap
// would still compile. A retry_after of 0 means no Retry-After header.
APIError Make(std::string type, std::string code, int status, std::string message,
              int retry_after = 0) {
  APIError e;
  e.Type = std::move(type);
  e.Message = std::move(message);
  e.Code = std::move(code);
  e.HTTPStatus = status;
  e.RetryAfterSec = retry_after;
  return e;
}

}  // namespace

Error APIError::ToError() const { return Error::WithPayload(Message, *this); }

APIError NewBadRequestError(std::string message) {
  return Make("invalid_request_error", "invalid_request", 400, std::move(message));
}

APIError NewAuthError(std::string message) {
  return Make("authentication_error", "invalid_api_key", 401, std::move(message));
}

APIError NewForbiddenError(std::string message) {
  return Make("permission_error", "insufficient_permissions", 403, std::move(message));
}

APIError NewNotFoundError(std::string message) {
  return Make("not_found_error", "", 404, std::move(message));
}

// The final 1 makes WriteError send "Retry-After: 1".
APIError NewRateLimitError(std::string message) {
  return Make("rate_limit_error", "rate_limit_exceeded", 429, std::move(message), 1);
}

APIError NewInternalError(std::string message) {
  return Make("api_error", "internal_error", 500, std::move(message));
}

APIError NewNotImplementedError(std::string message) {
  return Make("not_implemented", "", 501, std::move(message));
}

APIError NewUpstreamError(std::string message) {
  return Make("api_error", "upstream_error", 502, std::move(message));
}

APIError NewTimeoutError(std::string message) {
  return Make("api_error", "upstream_timeout", 504, std::move(message));
}

// Status and retry delay stay out of the body. An empty code is still written, as "code":"".
std::string EncodeEnvelope(const APIError& e) {
  platform::json::Writer body;
  body.BeginObject()
      .Key("error")
      .BeginObject()
      .Field("type", e.Type)
      .Field("message", e.Message)
      .Field("code", e.Code)
      .EndObject()
      .EndObject();
  return std::string(body.str());
}

void WriteError(platform::http::ResponseWriter& w, const APIError& e) {
  if (e.RetryAfterSec > 0) {
    w.header().Set("Retry-After", std::to_string(e.RetryAfterSec));
  }
  // Headers are set before the status and body because HTTP sends them first.
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(e.HTTPStatus);
  // The status is already recorded; a failing body write has no one to tell.
  std::string body = EncodeEnvelope(e);
  body.push_back('\n');
  w.Write(body);
}

void WriteErrorWithRequestID(platform::http::ResponseWriter& w, const APIError& e,
                             std::string_view request_id) {
  // An empty ID leaves a header set earlier in place; a non-empty one replaces it.
  if (!request_id.empty()) {
    w.header().Set("X-Request-Id", request_id);
  }
  WriteError(w, e);
}

}  // namespace ostrane::apierror
