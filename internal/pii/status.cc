/*
 * Joins the pieces by plain appends; the message goes in verbatim, so an empty one leaves "desc =
 * " at the end.
 */
#include "internal/pii/status.h"

#include "platform/grpc/status.h"

namespace ostrane::pii {

std::string StatusText(int code, std::string_view message) {
  std::string out = "rpc error: code = ";
  out += platform::grpc::CodeName(code);
  out += " desc = ";
  out += message;
  return out;
}

}  // namespace ostrane::pii
