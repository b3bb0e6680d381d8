#pragma once
// Where a call was written, for log lines. std::source_location where the
// compiler provides it; otherwise (clang 14, used by the fuzz build and
// clang-tidy) the same shape built on __builtin_FILE and __builtin_LINE.

#include <cstdint>
#include <source_location>

namespace ostrane {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          uint_least32_t line = __builtin_LINE()) noexcept {
    SourceLocation loc;
    loc.file_ = file;
    loc.line_ = line;
    return loc;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr uint_least32_t line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  uint_least32_t line_ = 0;
};
#endif

}  // namespace ostrane
