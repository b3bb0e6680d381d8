#include "platform/log/log.h"

#include <cxxabi.h>
#include <errno.h>
#include <execinfo.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include "platform/base/error.h"
#include "platform/json/time.h"
#include "platform/json/writer.h"

namespace ostrane::platform::log {

namespace json = ostrane::platform::json;

namespace {

constexpr std::string_view kLowerNames[] = {"debug",  "info",  "warn", "error",
                                            "dpanic", "panic", "fatal"};
constexpr std::string_view kUpperNames[] = {"DEBUG",  "INFO",  "WARN", "ERROR",
                                            "DPANIC", "PANIC", "FATAL"};

// One mutex for standard output, shared by every logger, so lines from
// different loggers never interleave.
std::mutex& StdoutMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

void WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (fd != STDERR_FILENO) {
        std::string msg = "log: write to standard output failed: ";
        msg.append(std::strerror(errno));
        msg.push_back('\n');
        WriteAll(STDERR_FILENO, msg);
      }
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void WriteStdoutNow(std::string_view line) {
  // A line that fits PIPE_BUF leaves in one write(2), which the kernel keeps
  // whole on pipes and files: no lock, so I/O threads logging at once never
  // wait on each other's system calls. Longer lines, and the rest of a short
  // write, go out under the lock.
  if (line.size() <= PIPE_BUF) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n == static_cast<ssize_t>(line.size())) {
      return;
    }
    if (n > 0) {
      line.remove_prefix(static_cast<size_t>(n));
    }
  }
  std::lock_guard<std::mutex> lock(StdoutMutex());
  WriteAll(STDOUT_FILENO, line);
}

// The lines an event-loop thread has logged since its last flush.
struct Gathered {
  std::string lines;
  std::function<void(std::function<void()>)> post;
  bool scheduled = false;
  ~Gathered() {
    if (!lines.empty()) {
      WriteStdoutNow(lines);
    }
  }
};
thread_local Gathered gathered;

// Writes what is gathered; a flush already posted stays posted.
void FlushGathered() {
  Gathered& g = gathered;
  if (!g.lines.empty()) {
    WriteStdoutNow(g.lines);
    g.lines.clear();
  }
}

// A buffer that a long line (a stack trace, a large field) grew is not
// kept for the thread's life.
void ReleaseIfLarge(std::string& buf) {
  if (buf.capacity() > 4 * PIPE_BUF) {
    std::string().swap(buf);
  }
}

// Posts the flush of the gathered lines unless one is posted already.
void ScheduleFlush(Gathered& g) {
  if (!g.scheduled) {
    g.scheduled = true;
    g.post([] {
      gathered.scheduled = false;
      FlushGathered();
    });
  }
}

// "proxy/handler.cc:123" from ".../internal/proxy/handler.cc".
void AppendCaller(std::string& out, const SourceLocation& loc) {
  std::string_view file = loc.file_name();
  size_t last = file.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    size_t prev = file.rfind('/', last - 1);
    if (prev != std::string_view::npos) {
      file.remove_prefix(prev + 1);
    }
  }
  out.append(file);
  out.push_back(':');
  out.append(std::to_string(loc.line()));
}

// The caller as a JSON string ("\"proxy/handler.cc:123\""), kept per thread
// for the call sites seen last: a request's lines come from a few. A call
// site is its file name's address and its line.
const std::string& QuotedCaller(const SourceLocation& loc) {
  struct Slot {
    const char* file = nullptr;
    uint_least32_t line = 0;
    std::string quoted;
  };
  thread_local std::array<Slot, 16> slots;
  const uint64_t key = reinterpret_cast<uintptr_t>(loc.file_name()) ^ (uint64_t{loc.line()} << 40);
  Slot& slot = slots[(key * 0x9E3779B97F4A7C15ull) >> 60];
  if (slot.file != loc.file_name() || slot.line != loc.line()) {
    std::string text;
    AppendCaller(text, loc);
    slot.quoted.clear();
    json::AppendQuoted(slot.quoted, text);
    slot.file = loc.file_name();
    slot.line = loc.line();
  }
  return slot.quoted;
}

// Best effort: one frame per line, C++ names demangled where the symbol
// table has them. The logger's own frames are left out.
__attribute__((noinline)) std::string StackTrace() {
  constexpr int kMaxFrames = 48;
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  char** symbols = ::backtrace_symbols(frames, n);
  if (symbols == nullptr) {
    return "";
  }
  // Demangled names, empty where the symbol table has none.
  std::vector<std::string> names(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::string_view sym = symbols[i];
    // Shape: "binary(mangled+0x1f) [0xaddr]".
    size_t open = sym.find('(');
    size_t plus = open == std::string_view::npos ? open : sym.find('+', open);
    if (plus != std::string_view::npos && plus > open + 1) {
      std::string mangled(sym.substr(open + 1, plus - open - 1));
      int status = 0;
      char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && demangled != nullptr) {
        names[static_cast<size_t>(i)] = demangled;
      }
      std::free(demangled);
    }
  }
  // Start after the last Logger method of the leading run of logger frames;
  // without symbols, after this function.
  constexpr std::string_view kOwn = "ostrane::platform::log::";
  int first = 1;
  int i = 0;
  while (i < n && names[static_cast<size_t>(i)].rfind(kOwn, 0) != 0) {
    ++i;
  }
  if (i < n) {
    while (i < n && names[static_cast<size_t>(i)].rfind(kOwn, 0) == 0) {
      ++i;
    }
    first = i;
  }
  std::string out;
  for (int k = first; k < n; ++k) {
    std::string_view sym = symbols[k];
    const std::string& name = names[static_cast<size_t>(k)];
    if (!out.empty()) {
      out.push_back('\n');
    }
    if (!name.empty()) {
      out.append(name);
      out.append("\n\t");
      out.append(sym.substr(0, sym.find('(')));
    } else {
      out.append(sym);
    }
  }
  std::free(symbols);
  return out;
}

// Whole nanoseconds as seconds into `buf` (at least 32 bytes), the text
// AppendDouble gives for nanos / 1e9: with at most 15 significant digits,
// the decimal itself is the shortest text that reads back to that double
// (any other decimal of no more digits lies a unit of its last digit away,
// farther than the double's rounding interval), written plain from 1e-6 s,
// trailing zeros dropped. Returns its length, 0 outside [1 µs, 1e15 ns).
size_t NanosAsSeconds(char* buf, int64_t nanos) {
  if (nanos < 1000 || nanos >= 1'000'000'000'000'000) {
    return 0;
  }
  char* p = std::to_chars(buf, buf + 16, nanos / 1'000'000'000).ptr;
  int64_t frac = nanos % 1'000'000'000;
  if (frac == 0) {
    return static_cast<size_t>(p - buf);
  }
  int digits = 9;
  while (frac % 10 == 0) {
    frac /= 10;
    --digits;
  }
  *p = '.';
  for (int k = digits; k >= 1; --k) {
    p[k] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  return static_cast<size_t>(p - buf) + static_cast<size_t>(digits) + 1;
}

void WriteFieldValue(json::Writer& w, const Field& f) {
  switch (f.kind) {
    case Field::Kind::kString:
      w.String(f.str);
      break;
    case Field::Kind::kInt:
      w.Int(f.i);
      break;
    case Field::Kind::kBool:
      w.Bool(f.i != 0);
      break;
    case Field::Kind::kDuration:
      if (f.i != kNoNanos) {
        char buf[32];
        if (size_t n = NanosAsSeconds(buf, f.i); n > 0) {
          w.Raw(std::string_view(buf, n));
          break;
        }
      }
      w.Double(f.d);
      break;
    case Field::Kind::kDouble:
      w.Double(f.d);
      break;
    case Field::Kind::kStrings:
      w.BeginArray();
      if (f.strings != nullptr) {
        for (const std::string& s : *f.strings) {
          w.String(s);
        }
      }
      w.EndArray();
      break;
  }
}

// Appends the line, with its final line feed, to `line`.
__attribute__((noinline)) void FormatLine(std::string& line, Format format, Level level,
                                          std::string_view msg, std::initializer_list<Field> fields,
                                          const SourceLocation& loc) {
  const size_t idx = static_cast<size_t>(level);
  const bool with_stack = level >= Level::kError;
  auto now = std::chrono::system_clock::now();
  if (format == Format::kConsole) {
    json::AppendLogTimestamp(line, now, /*offset_colon=*/false);
    line.push_back('\t');
    line.append(kUpperNames[idx]);
    line.push_back('\t');
    AppendCaller(line, loc);
    line.push_back('\t');
    line.append(msg);
    if (fields.size() > 0) {
      line.push_back('\t');
      json::Writer w;
      w.BeginObject();
      for (const Field& f : fields) {
        w.PlainKey(f.key);
        WriteFieldValue(w, f);
      }
      w.EndObject();
      line.append(w.str());
    }
    if (with_stack) {
      line.push_back('\n');
      line.append(StackTrace());
    }
    line.push_back('\n');
    return;
  }
  // The opening up to the time stamp's text is one piece per level; the
  // time stamp is plain text (digits and "-:T.+").
  static constexpr std::string_view kOpenings[] = {
      R"({"level":"debug","timestamp":")",  R"({"level":"info","timestamp":")",
      R"({"level":"warn","timestamp":")",   R"({"level":"error","timestamp":")",
      R"({"level":"dpanic","timestamp":")", R"({"level":"panic","timestamp":")",
      R"({"level":"fatal","timestamp":")"};
  static_assert(std::size(kOpenings) == std::size(kLowerNames));
  line.append(kOpenings[idx]);
  json::AppendLogTimestamp(line, now, /*offset_colon=*/true);
  line.append(R"(","caller":)");
  line.append(QuotedCaller(loc));
  json::Writer w(std::move(line), json::Writer::Continue{});
  w.PlainKey("msg").String(msg);
  for (const Field& f : fields) {
    w.PlainKey(f.key);
    WriteFieldValue(w, f);
  }
  if (with_stack) {
    w.PlainKey("stacktrace").String(StackTrace());
  }
  w.EndObject();
  w.Finish();
  line = w.Take();
}

}  // namespace

Level ParseLevel(std::string_view text) {
  for (size_t i = 0; i < std::size(kLowerNames); ++i) {
    std::string_view name = kLowerNames[i];
    if (text.size() != name.size()) {
      continue;
    }
    bool same = true;
    for (size_t k = 0; k < text.size(); ++k) {
      char c = text[k];
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
      if (c != name[k]) {
        same = false;
        break;
      }
    }
    if (same) {
      return static_cast<Level>(i);
    }
  }
  return Level::kInfo;
}

std::string_view LevelName(Level level) {
  size_t idx = static_cast<size_t>(level);
  return idx < std::size(kLowerNames) ? kLowerNames[idx] : "info";
}

Field Err(const ostrane::Error& e) { return String("error", e.message()); }

Logger::Logger(Level min_level, Format format) : min_level_(min_level), format_(format) {}

Logger::Logger(Level min_level, Format format, Sink sink)
    : min_level_(min_level), format_(format), sink_(std::move(sink)) {}

Logger::~Logger() = default;

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Field> fields,
                 const SourceLocation& loc) {
  if (sink_) {
    std::string line;
    FormatLine(line, format_, level, msg, fields, loc);
    // Sinks get the line without its final line feed.
    sink_(std::string_view(line.data(), line.size() - 1));
    return;
  }
  Gathered& g = gathered;
  if (!g.post) {
    thread_local std::string line;
    line.clear();
    FormatLine(line, format_, level, msg, fields, loc);
    WriteStdoutNow(line);
    ReleaseIfLarge(line);
    return;
  }
  // Formatted straight after the lines gathered so far; what would take
  // the batch past PIPE_BUF goes out first.
  const size_t at = g.lines.size();
  FormatLine(g.lines, format_, level, msg, fields, loc);
  const size_t n = g.lines.size() - at;
  if (g.lines.size() > PIPE_BUF) {
    if (at > 0) {
      WriteStdoutNow(std::string_view(g.lines.data(), at));
    }
    if (n > PIPE_BUF) {
      WriteStdoutNow(std::string_view(g.lines.data() + at, n));
      g.lines.clear();
      ReleaseIfLarge(g.lines);
      return;
    }
    g.lines.erase(0, at);
  }
  ScheduleFlush(g);
}

void Logger::Fatal(std::string_view msg, std::initializer_list<Field> fields, SourceLocation loc) {
  Log(Level::kFatal, msg, fields, loc);
  Sync();
  // No clean-up runs after a fatal line: no destructors, no atexit handlers.
  ::_exit(1);
}

void GatherStdoutLines(std::function<void(std::function<void()>)> post) {
  FlushGathered();
  gathered.scheduled = false;  // nothing is posted on the new loop yet
  gathered.post = std::move(post);
}

void FlushGatheredLines() { FlushGathered(); }

bool HasGatheredLines() {
  const Gathered& g = gathered;
  return g.scheduled && !g.lines.empty();
}

void Logger::Sync() {
  // Lines go out with write(2) (this thread's gathered ones now); flush what
  // other code left in stdio.
  FlushGatheredLines();
  std::fflush(stdout);
  std::fflush(stderr);
}

Logger& Logger::Discard() {
  // Above every level, so nothing is formatted; the sink is never called.
  static Logger* discard = new Logger(static_cast<Level>(static_cast<int>(Level::kFatal) + 1),
                                      Format::kJSON, [](std::string_view) {});
  return *discard;
}

struct CapturingSink::State {
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

std::shared_ptr<CapturingSink::State> CapturingSink::MakeState() {
  return std::make_shared<State>();
}

Logger::Sink CapturingSink::sink() {
  std::shared_ptr<State> state = state_;
  return [state](std::string_view line) {
    std::lock_guard<std::mutex> lock(state->mu);
    state->lines.emplace_back(line);
  };
}

std::vector<std::string> CapturingSink::Lines() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->lines;
}

bool CapturingSink::Contains(std::string_view needle) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  for (const std::string& line : state_->lines) {
    if (line.find(needle) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace ostrane::platform::log
