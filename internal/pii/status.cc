#include "internal/pii/status.h"

namespace ostrane::pii {

std::string StatusText(int code, std::string_view message) {
  static constexpr std::string_view kNames[] = {
      "OK",       "Canceled",        "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated",
  };
  std::string out = "rpc error: code = ";
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) {
    out += kNames[code];
  } else {
    out += "Code(" + std::to_string(code) + ")";
  }
  out += " desc = ";
  out += message;
  return out;
}

}  // namespace ostrane::pii
