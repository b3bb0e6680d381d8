#pragma once
// Failure catching: a handler that fails with an exception is reported on
// standard error (the fault and a stack trace) and answered 500 with an
// empty body; the process keeps running. No status is written when the
// request's Connection header is exactly "Upgrade", nor once the answer's
// status line has left the process.

#include "platform/http/http.h"

namespace ostrane::middleware {

platform::http::Middleware Recover();

}  // namespace ostrane::middleware
