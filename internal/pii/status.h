#pragma once
// Text of a failed gRPC call, in the form operators know from gRPC tooling:
// "rpc error: code = Unavailable desc = failed to connect".

#include <string>
#include <string_view>

namespace ostrane::pii {

// `code` is a gRPC status code (0-16); others print as "Code(N)".
std::string StatusText(int code, std::string_view message);

}  // namespace ostrane::pii
