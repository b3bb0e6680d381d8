#pragma once
// Encoding of the native protocol's primitives: little-endian fixed-width
// integers and floats, LEB128 variable-length unsigned integers (VarUInt),
// and strings as VarUInt length + bytes.
//
// Thread-safety: a Reader belongs to one connection and one thread.

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace ostrane::platform::clickhouse::wire {

// Largest string or block part accepted from a server (a corrupt length
// must not make us allocate gigabytes).
inline constexpr uint64_t kMaxStringBytes = uint64_t{1} << 30;

inline void PutVarUInt(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

template <class T>
inline void PutFixed(std::string& out, T v) {
  static_assert(std::is_arithmetic_v<T>);
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));  // the host is little-endian (x86-64, arm64)
  out.append(b, sizeof(T));
}

inline void PutString(std::string& out, std::string_view s) {
  PutVarUInt(out, s.size());
  out.append(s);
}

// Reads from a buffer that `fill` tops up (from a socket; or nothing, for a
// fixed input). `fill` appends at least one byte to its argument or fails.
class Reader {
 public:
  using Fill = std::function<Error(std::string& buf)>;
  explicit Reader(Fill fill) : fill_(std::move(fill)) {}
  explicit Reader(std::string_view fixed) : buf_(fixed) {}

  // Makes `n` bytes available at data().
  Error Need(size_t n);
  const char* data() const { return buf_.data() + pos_; }
  void Skip(size_t n) { pos_ += n; }
  size_t buffered() const { return buf_.size() - pos_; }

  Error VarUInt(uint64_t& v);
  Error String(std::string& s);
  Error Bytes(void* out, size_t n);
  template <class T>
  Error Fixed(T& v) {
    if (Error e = Need(sizeof(T)); !e.ok()) {
      return e;
    }
    std::memcpy(&v, data(), sizeof(T));
    pos_ += sizeof(T);
    return Error();
  }

  // Drops consumed bytes; call between packets.
  void Compact();

 private:
  Fill fill_;
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace ostrane::platform::clickhouse::wire
