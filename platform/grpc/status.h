#pragma once
// gRPC status codes and the status of a finished call.

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrane::platform::grpc {

enum class Code : int {
  kOK = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

struct Status {
  Code code = Code::kOK;
  std::string message;
  bool ok() const { return code == Code::kOK; }
};

// "Unavailable", "DeadlineExceeded", ...; others as "Code(N)".
std::string CodeName(int code);

// grpc-message is percent-encoded on the wire: bytes outside printable ASCII
// and '%' itself travel as %XX.
std::string PercentEncode(std::string_view s);
// Malformed escapes are kept as they came.
std::string PercentDecode(std::string_view s);

// The gRPC code for an HTTP status of a response that carried no
// grpc-status (a proxy's answer, or not a gRPC server).
Code CodeForHTTPStatus(int status);

// The gRPC code for an HTTP/2 RST_STREAM error code.
Code CodeForResetError(uint32_t error_code);

}  // namespace ostrane::platform::grpc
