#pragma once
// APIError: the error the client sees, written as the error envelope
// {"error":{"type":…,"message":…,"code":…}}. It travels inside an ostrane::Error
// as its payload, so it passes every layer unchanged.

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/http.h"

namespace ostrane::apierror {

struct APIError {
  std::string Type;
  std::string Message;
  std::string Code;
  int HTTPStatus = 0;
  int RetryAfterSec = 0;

  // As an ostrane::Error whose text is the message.
  Error ToError() const;
  operator Error() const { return ToError(); }  // NOLINT: errors are values
};

// The APIError inside `err`, or nullptr.
inline const APIError* AsAPIError(const Error& err) { return err.As<APIError>(); }

APIError NewBadRequestError(std::string message);
APIError NewAuthError(std::string message);
APIError NewForbiddenError(std::string message);
APIError NewRateLimitError(std::string message);
APIError NewInternalError(std::string message);
APIError NewUpstreamError(std::string message);
APIError NewTimeoutError(std::string message);
APIError NewNotFoundError(std::string message);        // "not_found_error", code ""
APIError NewNotImplementedError(std::string message);  // "not_implemented", code ""

// The envelope {"error":{"type":…,"message":…,"code":…}} without a line feed.
std::string EncodeEnvelope(const APIError& e);

// Writes the whole answer: Retry-After when set, Content-Type
// application/json, the status and the envelope with a final line feed.
void WriteError(platform::http::ResponseWriter& w, const APIError& e);
// Sets X-Request-Id when `request_id` is non-empty, then WriteError.
void WriteErrorWithRequestID(platform::http::ResponseWriter& w, const APIError& e,
                             std::string_view request_id);

}  // namespace ostrane::apierror
