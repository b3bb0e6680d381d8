/*
 * Turns gRPC codes into names, escapes and unescapes the text of grpc-message, and picks a gRPC
 * code when a peer gave only an HTTP status or a stream reset. The functions keep no state and
 * fail on no input: unknown numbers and broken escapes have a defined result.
 */
#include "platform/grpc/status.h"

#include <iterator>

namespace ostrane::platform::grpc {

std::string CodeName(int code) {
  // Indexed by the code's number, so the order must follow enum Code. 14 gives "Unavailable"; 17
  // and negative values take the fallback, as in "Code(17)".
  static constexpr std::string_view kNames[] = {
      "OK",       "Canceled",        "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated",
  };
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) {
    return std::string(kNames[code]);
  }
  return "Code(" + std::to_string(code) + ")";
}

std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // unsigned char matters: a signed byte above 0x7f would shift to a negative index into kHex. A
  // newline becomes %0A, and "50%" becomes "50%25".
  for (unsigned char c : s) {
    if (c >= 0x20 && c <= 0x7e && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs two more characters, so "%4" at the end is copied as it is. "%41" gives 4 *
    // 16 + 1 = 65, the letter A. Output is not scanned again: "%2541" yields "%41".
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Statuses outside the list, 200 among them, give Unknown: without a grpc-status even a successful
// HTTP answer does not tell how the call ended.
Code CodeForHTTPStatus(int status) {
  switch (status) {
    case 400:
      return Code::kInternal;
    case 401:
      return Code::kUnauthenticated;
    case 403:
      return Code::kPermissionDenied;
    case 404:
      return Code::kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return Code::kUnavailable;
    default:
      return Code::kUnknown;
  }
}

// Even NO_ERROR maps to a failure, because the code is needed when a reset took the place of a
// status.
Code CodeForResetError(uint32_t error_code) {
  switch (error_code) {
    case 0x0:  // NO_ERROR
    case 0x1:  // PROTOCOL_ERROR
    case 0x2:  // INTERNAL_ERROR
    case 0x3:  // FLOW_CONTROL_ERROR
    case 0x4:  // SETTINGS_TIMEOUT
    case 0x6:  // FRAME_SIZE_ERROR
    case 0x9:  // COMPRESSION_ERROR
    case 0xa:  // CONNECT_ERROR
      return Code::kInternal;
    case 0x7:  // REFUSED_STREAM
      return Code::kUnavailable;
    case 0x8:  // CANCEL
      return Code::kCanceled;
    case 0xb:  // ENHANCE_YOUR_CALM
      return Code::kResourceExhausted;
    case 0xc:  // INADEQUATE_SECURITY
      return Code::kPermissionDenied;
    default:
      return Code::kUnknown;
  }
}

}  // namespace ostrane::platform::grpc
