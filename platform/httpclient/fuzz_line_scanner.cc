// Fuzzes the line scanner over a body cut into pieces at arbitrary places.
// Input: one byte of piece-size seed, one byte selecting the line limit and
// whether the body ends with a read error, then the body. Every line must be
// free of "\n", within the limit, and the lines must be the body's lines.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/testing.h"
#include "platform/httpclient/client.h"

namespace {

using ostrane::Error;
using ostrane::Result;
using ostrane::Task;
using ostrane::platform::httpclient::LineScanner;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "line scanner: %s\n", what);
    std::abort();
  }
}

// The body in pieces of 1 to 17 bytes, then a clean end or a read error.
// (Named coroutines: GCC mangles coroutine lambdas of an extern "C" function
// into clashing symbols.)
struct Pieces {
  std::string_view body;
  unsigned seed;
  bool fail;
  size_t pos = 0;
  unsigned turn = 0;

  Task<Result<bool>> Read(std::string& out) {
    if (pos == body.size()) {
      if (fail) {
        co_return Error("connection reset");
      }
      co_return false;
    }
    size_t n = 1 + (seed * ++turn) % 17;
    out.assign(body.substr(pos, n));
    pos += out.size();
    co_return true;
  }
};

Task<void> Scan(LineScanner& scanner, size_t max_line, std::string& joined, bool& failed) {
  while (co_await scanner.Next()) {
    std::string_view line = scanner.line();
    Check(line.find('\n') == std::string_view::npos, "a line holds a line feed");
    Check(line.size() < max_line, "a line is over the limit");
    joined.append(line);
    joined.push_back('\n');
  }
  failed = !scanner.err().ok();
}

// The body's lines, "\r" before each line end (and at the very end) dropped.
std::string Lines(std::string_view body) {
  std::string want;
  size_t start = 0;
  while (start < body.size()) {
    size_t nl = body.find('\n', start);
    std::string_view line = body.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    want.append(line);
    want.push_back('\n');
    start = nl == std::string_view::npos ? body.size() : nl + 1;
  }
  return want;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  const size_t max_line = 1 + (data[1] & 0x3f);
  Pieces pieces{std::string_view(reinterpret_cast<const char*>(data + 2), size - 2), data[0] | 1u,
                (data[1] & 0x40) != 0};
  LineScanner scanner([&pieces](std::string& out) { return pieces.Read(out); }, max_line);
  std::string joined;
  bool failed = false;
  ostrane::platform::http::RunTask(Scan(scanner, max_line, joined, failed));
  if (!failed) {
    Check(joined == Lines(pieces.body), "lines differ from the body's");
  }
  return 0;
}
