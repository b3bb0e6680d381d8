#pragma once
// Structured, levelled logger. One line per event on standard output:
// JSON by default ({"level","timestamp","caller","msg", fields..., "stacktrace"
// on error and above}) or a human-readable console line. Durations are
// written as seconds. Fatal writes the line and ends the process with status 1.
//
// Thread-safety: safe for concurrent use; each line is one write.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <ratio>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/source_location.h"

namespace ostrane {
class Error;
}

namespace ostrane::platform::log {

enum class Level { kDebug = 0, kInfo, kWarn, kError, kDPanic, kPanic, kFatal };
enum class Format { kJSON, kConsole };

// Parses "debug", "INFO", ... case-insensitively; anything else is info.
Level ParseLevel(std::string_view text);
std::string_view LevelName(Level level);

// A field's name: a string literal, checked when the program is compiled
// to be printable ASCII that JSON writes as it stands, so that lines copy it
// without looking at it.
class FieldKey {
 public:
  template <size_t N>
  consteval FieldKey(const char (&text)[N]) : text_(text, N - 1) {  // NOLINT: implicit
    for (char c : text_) {
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
        throw "a log field name must need no escaping";
      }
    }
  }
  constexpr std::string_view view() const { return text_; }
  constexpr operator std::string_view() const { return text_; }  // NOLINT: implicit

 private:
  std::string_view text_;
};

// A typed field. Fields refer to their values; build them in the call.
struct Field {
  enum class Kind { kString, kInt, kBool, kDouble, kDuration, kStrings };
  FieldKey key;
  Kind kind = Kind::kString;
  std::string_view str;
  int64_t i = 0;
  double d = 0;
  const std::vector<std::string>* strings = nullptr;
};

inline Field String(FieldKey key, std::string_view v) {
  return Field{key, Field::Kind::kString, v};
}
inline Field Int(FieldKey key, int64_t v) {
  Field f{key, Field::Kind::kInt};
  f.i = v;
  return f;
}
inline Field Bool(FieldKey key, bool v) {
  Field f{key, Field::Kind::kBool};
  f.i = v ? 1 : 0;
  return f;
}
inline Field Double(FieldKey key, double v) {
  Field f{key, Field::Kind::kDouble};
  f.d = v;
  return f;
}
// Seconds as a double; a whole number of nanoseconds also keeps its count
// in `i` (kNoNanos otherwise), which is written without the double's
// shortest-text search.
inline constexpr int64_t kNoNanos = INT64_MIN;
template <class Rep, class Period>
inline Field Duration(FieldKey key, std::chrono::duration<Rep, Period> v) {
  Field f{key, Field::Kind::kDuration};
  f.d = std::chrono::duration<double>(v).count();
  f.i = kNoNanos;
  if constexpr (std::is_integral_v<Rep> && std::ratio_less_equal_v<std::nano, Period>) {
    f.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
  }
  return f;
}
inline Field Strings(FieldKey key, const std::vector<std::string>& v) {
  Field f{key, Field::Kind::kStrings};
  f.strings = &v;
  return f;
}
// The field "error" with the error's text.
Field Err(const ostrane::Error& e);
inline Field Err(std::string_view text) { return String("error", text); }

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Writes to standard output.
  Logger(Level min_level, Format format);
  // Writes every line to `sink` (tests), without its final line feed. The
  // sink may be called from several threads at once.
  Logger(Level min_level, Format format, Sink sink);
  ~Logger();

  bool Enabled(Level level) const { return level >= min_level_; }
  void Log(Level level, std::string_view msg, std::initializer_list<Field> fields,
           const SourceLocation& loc);

  void Debug(std::string_view msg, std::initializer_list<Field> fields = {},
             SourceLocation loc = SourceLocation::current()) {
    if (Enabled(Level::kDebug)) Log(Level::kDebug, msg, fields, loc);
  }
  void Info(std::string_view msg, std::initializer_list<Field> fields = {},
            SourceLocation loc = SourceLocation::current()) {
    if (Enabled(Level::kInfo)) Log(Level::kInfo, msg, fields, loc);
  }
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {},
            SourceLocation loc = SourceLocation::current()) {
    if (Enabled(Level::kWarn)) Log(Level::kWarn, msg, fields, loc);
  }
  void Error(std::string_view msg, std::initializer_list<Field> fields = {},
             SourceLocation loc = SourceLocation::current()) {
    if (Enabled(Level::kError)) Log(Level::kError, msg, fields, loc);
  }
  // Writes the line (whatever the level) and exits with status 1.
  [[noreturn]] void Fatal(std::string_view msg, std::initializer_list<Field> fields = {},
                          SourceLocation loc = SourceLocation::current());

  void Sync();

  // A logger that drops everything (tests, benchmarks).
  static Logger& Discard();

 private:
  Level min_level_;
  Format format_;
  Sink sink_;
};

// Standard-output lines logged on the calling thread are gathered and
// written together, in one write(2) of at most PIPE_BUF bytes, when the flush
// handed to `post` runs, when FlushGatheredLines is called, or as soon as
// they would pass PIPE_BUF. The HTTP server has each write to a client wait
// behind a pending flush (HasGatheredLines), so that what was logged before
// an answer is out before the answer.
// An event loop posts the flush behind the work already queued: a busy loop
// writes many lines at once, an idle one right away. For threads that run an
// event loop; other threads write each line as it comes. What is left when
// the thread ends is written then.
void GatherStdoutLines(std::function<void(std::function<void()>)> post);
// Writes what the calling thread has gathered (Logger::Sync does too).
void FlushGatheredLines();
// Whether the calling thread has gathered lines waiting for the posted
// flush: work queued behind that flush on the loop runs after they are out.
bool HasGatheredLines();

// Keeps every line in memory; for tests that check log output.
class CapturingSink {
 public:
  Logger::Sink sink();
  std::vector<std::string> Lines() const;
  bool Contains(std::string_view needle) const;

 private:
  struct State;
  std::shared_ptr<State> state_ = MakeState();
  static std::shared_ptr<State> MakeState();
};

}  // namespace ostrane::platform::log
