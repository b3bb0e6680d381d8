#include "platform/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/base/error.h"
#include "platform/json/writer.h"

namespace ostrane::platform::log {
namespace {

namespace bj = boost::json;

// A string member as text, anything else as its JSON.
std::string S(const bj::value& v) {
  // Serialising a string would put quotes around it, so strings are taken out directly; a number
  // such as 200 comes back as "200" and false as "false", which lets the tests compare any member
  // with plain text.
  return v.is_string() ? std::string(v.get_string()) : bj::serialize(v);
}

// "2026-01-05T10:30:00.123+01:00" (colon) or "...+0100" (no colon).
bool IsLogTimestamp(std::string_view s, bool colon) {
  // In the pattern 'd' stands for a digit and '+' for either sign, since the offset depends on the
  // local time zone; any other character must match itself. Only the form is checked, not whether
  // the date exists.
  std::string_view shape = colon ? "dddd-dd-ddTdd:dd:dd.ddd+dd:dd" : "dddd-dd-ddTdd:dd:dd.ddd+dddd";
  // This comes before the loop because the loop indexes `shape` with positions of `s`.
  if (s.size() != shape.size()) {
    return false;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    bool ok = shape[i] == 'd'   ? (s[i] >= '0' && s[i] <= '9')
              : shape[i] == '+' ? (s[i] == '+' || s[i] == '-')
                                : s[i] == shape[i];
    if (!ok) {
      return false;
    }
  }
  return true;
}

// Cuts at each separator and keeps empty parts, so "a\t\tb" gives three parts and an empty text
// gives one. The console test counts columns this way, and an unexpected empty column would show
// up in the count.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Runs one step past the last character: the end of the text acts as a final separator, which is
  // what emits the last part.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      parts.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Boost.JSON objects iterate in insertion order, so after parsing this is the order in which the
// keys stood in the line.
std::vector<std::string> Keys(const bj::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) {
    keys.emplace_back(kv.key());
  }
  return keys;
}

// The last rows pin the fallback to info: "warning" shows that a longer word is not taken for
// "warn", and " debug" that blanks are not trimmed.
TEST(ParseLevelTest, Names) {
  struct Case {
    const char* in;
    Level want;
  };
  const Case cases[] = {
      {"debug", Level::kDebug},   {"DEBUG", Level::kDebug},  {"Info", Level::kInfo},
      {"warn", Level::kWarn},     {"WaRn", Level::kWarn},    {"error", Level::kError},
      {"dpanic", Level::kDPanic}, {"panic", Level::kPanic},  {"FATAL", Level::kFatal},
      {"", Level::kInfo},         {"warning", Level::kInfo}, {"verbose", Level::kInfo},
      {" debug", Level::kInfo},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseLevel(c.in), c.want) << '"' << c.in << '"';
  }
  EXPECT_EQ(LevelName(Level::kWarn), "warn");
  EXPECT_EQ(LevelName(Level::kFatal), "fatal");
}

// Uses one field of each kind and checks both the parsed object and the raw text, since parsing
// hides how a number or an escape was written.
TEST(JsonLineTest, ShapeAndFieldOrder) {
  CapturingSink cap;
  Logger logger(Level::kDebug, Format::kJSON, cap.sink());
  std::vector<std::string> models = {"gpt-4o", "<mini>"};
  // The default argument SourceLocation::current() is evaluated where Info is called, so the
  // expected caller is the line on which the call below starts. Keep the two statements adjacent.
  const int line = __LINE__ + 1;
  logger.Info("request done",
              {String("request_id", "abc"), Int("status", 200), Bool("stream", false),
               Double("cost", 0.85f), Duration("latency", std::chrono::milliseconds(1500)),
               Strings("models", models), Err(Error("boom"))});
  std::vector<std::string> lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The sink gets the line without its final line feed, and a line feed inside a value would have
  // to be escaped, so none may be found.
  EXPECT_EQ(lines[0].find('\n'), std::string::npos) << "one line, no line feed";
  bj::object o = bj::parse(lines[0]).as_object();
  EXPECT_THAT(Keys(o),
              ::testing::ElementsAre("level", "timestamp", "caller", "msg", "request_id", "status",
                                     "stream", "cost", "latency", "models", "error"));
  EXPECT_EQ(S(o["level"]), "info");
  // The caller carries just the last directory and the file name, not the full path.
  EXPECT_EQ(S(o["caller"]), "log/log_test.cc:" + std::to_string(line));
  EXPECT_EQ(S(o["msg"]), "request done");
  EXPECT_EQ(S(o["status"]), "200");
  EXPECT_EQ(S(o["stream"]), "false");
  EXPECT_EQ(S(o["error"]), "boom");
  // Exact texts of numbers and escaping.
  EXPECT_NE(lines[0].find(R"("cost":0.8500000238418579)"), std::string::npos) << lines[0];
  // 1500 ms is written as 1.5 seconds. The trailing comma makes sure that the number ends there.
  EXPECT_NE(lines[0].find(R"("latency":1.5,)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("models":["gpt-4o","\u003cmini\u003e"])"), std::string::npos);
  EXPECT_TRUE(IsLogTimestamp(S(o["timestamp"]), true)) << S(o["timestamp"]);
}

// Whole nanoseconds are written without the double's shortest-text search:
// the text must be the one the double gives, at the edges of that path and
// across many magnitudes.
TEST(JsonLineTest, DurationsReadAsTheDoubleOfTheirSeconds) {
  std::vector<int64_t> nanos = {0,
                                1,
                                999,
                                1000,
                                1001,
                                10'000,
                                245'014,
                                1'000'000,
                                999'999'999,
                                1'000'000'000,
                                1'500'000'000,
                                2'000'000'001,
                                86'400'000'000'000,
                                999'999'999'999'999,
                                1'000'000'000'000'000,
                                -5'000'000};
  // A fixed seed makes the xorshift sequence below the same on each run, so a failing value can be
  // reproduced.
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Every magnitude from a nanosecond to some 30 years.
    nanos.push_back(static_cast<int64_t>(x % (uint64_t{1} << (i % 60))));
  }
  // All durations go through one logger and one sink, so line i belongs to nanos[i]; the size
  // check below guards that pairing.
  CapturingSink cap;
  Logger logger(Level::kDebug, Format::kJSON, cap.sink());
  for (int64_t n : nanos) {
    logger.Info("d", {Duration("latency", std::chrono::nanoseconds(n))});
  }
  std::vector<std::string> lines = cap.Lines();
  ASSERT_EQ(lines.size(), nanos.size());
  for (size_t i = 0; i < nanos.size(); ++i) {
    std::string want = R"("latency":)";
    // The reference text comes from the general double writer, applied to the same seconds value
    // that Duration() stores in `d`. For 1'500'000'000 ns that is 1.5.
    json::AppendDouble(want,
                       std::chrono::duration<double>(std::chrono::nanoseconds(nanos[i])).count());
    // The field is the last one, so the closing brace must follow the number; without it a text
    // with surplus digits, such as 1.50 for 1.5, would still match.
    ASSERT_NE(lines[i].find(want + "}"), std::string::npos) << nanos[i] << ": " << lines[i];
  }
}

// Callers are kept per call site: more sites than the cache holds, twice
// over, each line still names its own.
TEST(JsonLineTest, EachCallSiteNamesItsOwnLine) {
  // The expected numbers are counted from `first`, so the twenty calls must stay on consecutive
  // lines with no blank line or comment among them.
  CapturingSink cap;
  Logger logger(Level::kDebug, Format::kJSON, cap.sink());
  int first = 0;
  // The second pass meets sites that were already logged once, so both newly built and repeated
  // callers are compared.
  for (int pass = 0; pass < 2; ++pass) {
    // Twenty call sites, one per line: the lines are the fixture.
    first = __LINE__ + 1;
    logger.Info("x");
    logger.Info("x");
    logger.Info("x");
    logger.Info("x");
    logger.Info("x");
    logger.Info("x");
    logger.Info("x");
    logger.Info("x");
    logger.Info("x");
    logger.Info("x");
    logger.Info("x");
    logger.Info("x");
    logger.Info("x");
    logger.Info("x");
    logger.Info("x");
    logger.Info("x");
    logger.Info("x");
    logger.Info("x");
    logger.Info("x");
    logger.Info("x");
  }
  std::vector<std::string> lines = cap.Lines();
  ASSERT_EQ(lines.size(), 40u);
  for (size_t i = 0; i < lines.size(); ++i) {
    bj::object o = bj::parse(lines[i]).as_object();
    EXPECT_EQ(S(o["caller"]),
              "log/log_test.cc:" + std::to_string(first + static_cast<int>(i % 20)));
  }
}

// Goes through Log() directly, which takes the level as a value. kFatal is not in the table;
// LoggerDeathTest covers it in a child process.
TEST(JsonLineTest, StacktraceFromErrorUp) {
  struct Case {
    Level level;
    bool want_stack;
  };
  const Case cases[] = {
      {Level::kDebug, false}, {Level::kInfo, false},  {Level::kWarn, false},
      {Level::kError, true},  {Level::kDPanic, true}, {Level::kPanic, true},
  };
  for (const Case& c : cases) {
    CapturingSink cap;
    Logger logger(Level::kDebug, Format::kJSON, cap.sink());
    logger.Log(c.level, "m", {String("k", "v")}, SourceLocation::current());
    ASSERT_EQ(cap.Lines().size(), 1u);
    bj::object o = bj::parse(cap.Lines()[0]).as_object();
    EXPECT_EQ(S(o["level"]), LevelName(c.level));
    EXPECT_EQ(o.contains("stacktrace"), c.want_stack) << LevelName(c.level);
    if (c.want_stack) {
      // The trace comes after the caller's own fields, here after "k".
      EXPECT_EQ(Keys(o).back(), "stacktrace");
      EXPECT_TRUE(o["stacktrace"].is_string());
    }
  }
}

// The threshold is inclusive: at kWarn, Debug and Info are dropped and Warn itself is written, so
// exactly one line arrives.
TEST(LoggerTest, DisabledLevelsWriteNothing) {
  CapturingSink cap;
  Logger logger(Level::kWarn, Format::kJSON, cap.sink());
  logger.Debug("d");
  logger.Info("i", {Int("n", 1)});
  EXPECT_FALSE(logger.Enabled(Level::kInfo));
  EXPECT_TRUE(logger.Enabled(Level::kError));
  logger.Warn("w");
  ASSERT_EQ(cap.Lines().size(), 1u);
  EXPECT_TRUE(cap.Contains(R"("msg":"w")"));

  // Discard drops even errors without formatting them.
  EXPECT_FALSE(Logger::Discard().Enabled(Level::kFatal));
  // Discard has just refused kFatal, the highest level, so kError is below its threshold too and
  // Error() returns without calling Log().
  Logger::Discard().Error("nothing");
}

// Console columns are separated by tabs: time, level in capitals, caller, message and, when there
// are fields, a JSON object holding them.
TEST(ConsoleLineTest, Shape) {
  CapturingSink cap;
  Logger logger(Level::kInfo, Format::kConsole, cap.sink());
  // Same rule as in the JSON test: the call must stay on the very next line.
  const int line = __LINE__ + 1;
  logger.Info("server started", {String("addr", ":8090"), Int("n", 2)});
  logger.Warn("no fields");
  logger.Error("failed", {Err("bad")});
  std::vector<std::string> lines = cap.Lines();
  ASSERT_EQ(lines.size(), 3u);
  std::vector<std::string> info = Split(lines[0], '\t');
  ASSERT_EQ(info.size(), 5u) << lines[0];
  // The console form writes the zone offset without a colon, unlike JSON.
  EXPECT_TRUE(IsLogTimestamp(info[0], false)) << info[0];
  EXPECT_EQ(info[1], "INFO");
  EXPECT_EQ(info[2], "log/log_test.cc:" + std::to_string(line));
  EXPECT_EQ(info[3], "server started");
  EXPECT_EQ(info[4], R"({"addr":":8090","n":2})");
  std::vector<std::string> warn = Split(lines[1], '\t');
  ASSERT_EQ(warn.size(), 4u) << lines[1] << ": no empty fields column";
  EXPECT_EQ(warn[1], "WARN");
  EXPECT_EQ(warn[3], "no fields");
  // The stack trace follows the error line on lines of its own.
  std::vector<std::string> error = Split(lines[2].substr(0, lines[2].find('\n')), '\t');
  ASSERT_EQ(error.size(), 5u) << lines[2];
  EXPECT_EQ(error[1], "ERROR");
  EXPECT_EQ(error[4], R"({"error":"bad"})");
  // Unlike a JSON line, a console error reaches the sink as one call with line feeds inside,
  // because the trace is kept unescaped.
  EXPECT_NE(lines[2].find('\n'), std::string::npos);
}

TEST(LoggerDeathTest, FatalWritesThenExitsWithOne) {
  // A death test runs its statement in a child process and matches the pattern against the child's
  // standard error, so lines captured in memory would be lost to the parent. write(2) is
  // unbuffered, so the text is out before the process ends.
  auto to_stderr = [](std::string_view line) {
    std::string s(line);
    s.push_back('\n');
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    (void)n;
  };
  EXPECT_EXIT(
      {
        Logger logger(Level::kError, Format::kJSON, to_stderr);
        logger.Fatal("failed to open database", {Err("refused")});
      },
      ::testing::ExitedWithCode(1), R"("level":"fatal".*"msg":"failed to open database")");
}

// Checks two routes under contention: no line is lost in a sink called from many threads, and no
// two lines mix on standard output.
TEST(LoggerTest, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  // Long enough to make torn or interleaved output likely to show, yet each line stays below the
  // usual 4096-byte PIPE_BUF.
  const std::string payload(3000, 'x');

  // Capturing sink from many threads.
  CapturingSink cap;
  {
    Logger logger(Level::kInfo, Format::kJSON, cap.sink());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < kPerThread; ++i) {
          logger.Info("tick", {Int("t", t), Int("i", i)});
        }
      });
    }
    for (auto& th : threads) {
      th.join();
    }
  }
  EXPECT_EQ(cap.Lines().size(), static_cast<size_t>(kThreads * kPerThread));

  // Standard output redirected into a file: every line must parse on its own.
  std::FILE* tmp = std::tmpfile();
  ASSERT_NE(tmp, nullptr);
  // Text still buffered by stdio would otherwise land in the temporary file later and fail to
  // parse as JSON.
  std::fflush(stdout);
  // Keeps a second descriptor to the real standard output, since dup2 closes what descriptor 1
  // referred to.
  int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(::fileno(tmp), STDOUT_FILENO), 0);
  {
    Logger logger(Level::kInfo, Format::kJSON);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, &payload, t] {
        // A quarter of the count, as these lines are large: 8 threads times 50 gives 400 lines of
        // over 3000 bytes.
        for (int i = 0; i < kPerThread / 4; ++i) {
          logger.Info("big", {Int("t", t), String("payload", payload)});
        }
      });
    }
    for (auto& th : threads) {
      th.join();
    }
  }
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::rewind(tmp);
  std::string all;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), tmp)) > 0) {
    all.append(buf, n);
  }
  std::fclose(tmp);
  std::istringstream in(all);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    // boost::json::parse throws on malformed text, so a line broken by another thread fails the
    // test here; the payload size then shows that nothing inside it is missing.
    bj::object o = bj::parse(line).as_object();
    EXPECT_EQ(o["payload"].as_string().size(), payload.size());
    ++count;
  }
  EXPECT_EQ(count, kThreads * (kPerThread / 4));
}

// Standard output redirected into a temporary file for one test.
class StdoutCapture {
 public:
  // After dup2, descriptor 1 and tmp_ share one open file, including its position. The flush comes
  // first so that earlier stdio output still goes to the real standard output.
  StdoutCapture() : tmp_(std::tmpfile()) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(tmp_), STDOUT_FILENO);
  }
  // Standard output is put back before the file is closed; the destructor also covers a test that
  // leaves early.
  ~StdoutCapture() {
    Restore();
    std::fclose(tmp_);
  }
  void Restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
      // -1 marks the descriptor as given back, so a second call, such as the destructor's after an
      // explicit one, does nothing.
      saved_ = -1;
    }
  }
  // The "msg" of every line written so far.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    std::string all;
    char buf[65536];
    std::fflush(tmp_);
    // The rewind also moves the position at which descriptor 1 writes, as both share it. Reading
    // on to the end of the file brings it back, so the next log line is appended rather than
    // written over earlier ones.
    std::rewind(tmp_);
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), tmp_)) > 0) {
      all.append(buf, n);
    }
    std::istringstream in(all);
    std::string line;
    while (std::getline(in, line)) {
      out.emplace_back(bj::parse(line).as_object()["msg"].as_string());
    }
    return out;
  }

 private:
  std::FILE* tmp_;
  int saved_ = -1;
};

TEST(LoggerTest, GatheredLinesLeaveWhenTheLoopFlushesInOrder) {
  using Msgs = std::vector<std::string>;
  StdoutCapture out;
  std::vector<std::function<void()>> posted;
  const std::string big(PIPE_BUF, 'x');
  std::thread loop([&] {
    Logger logger(Level::kInfo, Format::kJSON);
    GatherStdoutLines([&posted](std::function<void()> f) { posted.push_back(std::move(f)); });
    EXPECT_FALSE(HasGatheredLines());
    logger.Info("a");
    logger.Info("b");
    EXPECT_EQ(out.Messages(), Msgs{}) << "held until the loop flushes";
    EXPECT_TRUE(HasGatheredLines());
    ASSERT_EQ(posted.size(), 1u) << "one flush scheduled for the batch";
    posted[0]();
    EXPECT_EQ(out.Messages(), (Msgs{"a", "b"}));
    EXPECT_FALSE(HasGatheredLines());

    // A line too long to gather pushes out what came before it, then itself.
    logger.Info("c");
    logger.Info("big", {String("payload", big)});
    EXPECT_EQ(out.Messages(), (Msgs{"a", "b", "c", "big"}));
    // Lines that fit one by one but not together: the batch leaves when the
    // next line would take it past PIPE_BUF, and that line waits.
    const std::string half(PIPE_BUF / 2, 'y');
    logger.Info("h1", {String("payload", half)});
    EXPECT_EQ(out.Messages(), (Msgs{"a", "b", "c", "big"}));
    logger.Info("h2", {String("payload", half)});
    EXPECT_EQ(out.Messages(), (Msgs{"a", "b", "c", "big", "h1"}));
    // An explicit flush and Sync write at once; the thread's end writes
    // what is left.
    logger.Info("c2");
    FlushGatheredLines();
    EXPECT_EQ(out.Messages(), (Msgs{"a", "b", "c", "big", "h1", "h2", "c2"}));
    logger.Info("d");
    logger.Sync();
    EXPECT_EQ(out.Messages(), (Msgs{"a", "b", "c", "big", "h1", "h2", "c2", "d"}));
    logger.Info("e");
  });
  loop.join();
  EXPECT_EQ(out.Messages(), (Msgs{"a", "b", "c", "big", "h1", "h2", "c2", "d", "e"}));
  // Threads without an event loop write each line as it comes.
  Logger logger(Level::kInfo, Format::kJSON);
  logger.Info("f");
  EXPECT_EQ(out.Messages().back(), "f");
}

}  // namespace
}  // namespace ostrane::platform::log
