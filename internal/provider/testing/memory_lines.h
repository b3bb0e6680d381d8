#pragma once
// A line source over bytes in memory, shaped like the HTTP client's line
// scanner (Next, line, err), for feeding the SSE relays in fuzz targets.

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/http.h"

namespace ostrane::provider::testing {

class MemoryLines {
 public:
  // Lines of `text` split at "\n"; when `fail_at_end`, the lines end with a
  // read error instead of a clean end.
  MemoryLines(std::string_view text, bool fail_at_end) : rest_(text), fail_(fail_at_end) {}

  platform::http::Task<bool> Next() {
    if (rest_.empty()) {
      if (fail_) {
        err_ = Error("connection reset");
      }
      co_return false;
    }
    size_t nl = rest_.find('\n');
    line_ = rest_.substr(0, nl);
    rest_ = nl == std::string_view::npos ? std::string_view() : rest_.substr(nl + 1);
    co_return true;
  }
  std::string_view line() const { return line_; }
  const Error& err() const { return err_; }

 private:
  std::string_view rest_;
  std::string_view line_;
  bool fail_;
  Error err_;
};

}  // namespace ostrane::provider::testing
