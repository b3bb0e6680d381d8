#pragma once
// RESP2, the Redis wire protocol: commands are written as arrays of bulk
// strings, replies are parsed incrementally from a byte buffer. Pure
// functions, no I/O.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrane::platform::redis {

struct Reply {
  enum class Type { kStatus, kError, kInteger, kBulk, kNil, kArray };
  Type type = Type::kNil;
  std::string str;  // status text, error text or bulk bytes
  int64_t integer = 0;
  std::vector<Reply> elements;  // kArray

  bool is_error() const { return type == Type::kError; }
};

// Appends one command (an array of bulk strings) to `out`.
void AppendCommand(std::string& out, std::span<const std::string_view> args);
void AppendCommand(std::string& out, std::initializer_list<std::string_view> args);

// Parses one reply at the start of `in`. Returns the bytes it took, 0 when
// `in` holds only part of a reply, or kProtocolError when the bytes are not
// RESP2 (the connection must then be dropped).
inline constexpr size_t kProtocolError = static_cast<size_t>(-1);
size_t ParseReply(std::string_view in, Reply& out);

}  // namespace ostrane::platform::redis
